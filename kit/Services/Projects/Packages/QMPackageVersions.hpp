#pragma once

// What a project's package files say about its dependencies: the tools version
// of Package.swift, the pins of Package.resolved (file versions 1 to 3) with a
// readable name for each, and which of them the manifest names directly.
// Never runs the package manager and never fails: what cannot be read is absent.

#include "Protocol/Records/QMResolvedPackage.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct QMProjectVersions {
    std::optional<std::string> swiftToolsVersion;
    std::vector<QMResolvedPackage> packages;  // direct ones first, then by display name
    bool isResolved = false;                  // Package.resolved was read and its pins found

    std::vector<QMResolvedPackage> direct() const;
    // The first package whose identity equals `identity` exactly.
    std::optional<QMResolvedPackage> package(std::string_view identity) const;

    static QMProjectVersions empty() { return {}; }

    bool operator==(const QMProjectVersions&) const = default;
};

namespace QMPackageVersions {

QMProjectVersions read(const std::filesystem::path& projectDirectory);

// The pins of a Package.resolved in file order, with display names and
// isDirect false; empty when the bytes are not a readable Package.resolved.
std::vector<QMResolvedPackage> packages(std::string_view resolvedBytes);

std::string displayName(std::string_view identity);

// Identities of the `.package(url:|path:|id:)` dependencies of a manifest.
std::set<std::string> directIdentities(std::string_view manifest);

// The identity of a package location (address or path): its last path
// component without ".git", lower-cased; none when that is empty.
std::optional<std::string> identity(std::string_view location);

}  // namespace QMPackageVersions
