#pragma once

// The small file that marks a project as part of the hosting service's own
// platform: such a project deploys another way and is never published from here.

#include <filesystem>
#include <optional>
#include <string>

struct QMPlatformMarker {
    std::optional<std::string> role;
    std::optional<std::string> deployedBy;

    static constexpr const char* relativePath = ".nimbrost/platform.json";

    // None when nothing exists at the path. A file that cannot be read or is
    // not an object of texts (or nulls) still marks the project, with neither
    // role nor deployer. Members are trimmed; an empty one counts as absent.
    static std::optional<QMPlatformMarker> read(const std::filesystem::path& projectDirectory);

    // Why publishing is refused, built from the role and the deployer.
    std::string publishBlockedMessage() const;

    bool operator==(const QMPlatformMarker&) const = default;
};
