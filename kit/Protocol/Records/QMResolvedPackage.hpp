#pragma once

#include <optional>
#include <string>

// One package pinned in a project's Package.resolved.
struct QMResolvedPackage {
    std::string identity;  // lower case
    std::string name;      // display name of the identity
    std::optional<std::string> version;
    std::optional<std::string> revision;
    bool isDirect = false;  // the manifest names it as a dependency

    const std::string& id() const { return identity; }

    // The version text shown and compared everywhere: the version, else the
    // first 7 characters of the revision, else "—".
    std::string label() const {
        if (version) return *version;
        if (revision) return revision->substr(0, 7);
        return "\u2014";
    }

    bool operator==(const QMResolvedPackage&) const = default;
};
