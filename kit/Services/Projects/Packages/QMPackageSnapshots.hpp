#pragma once

// Copies of a project's Package.resolved, kept so that a dependency update can
// be undone: <directory>/<project id>/<UTC time with "-" for ":">.resolved,
// ten per project.

#include "Core/QMDate.hpp"
#include "Core/QMUUID.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

struct QMPackageSnapshot {
    std::filesystem::path url;  // the snapshot file
    QMDate takenAt;             // read back from the file name
    int packageCount = 0;       // pins in the file

    const std::filesystem::path& id() const { return url; }
    bool operator==(const QMPackageSnapshot&) const = default;
};

struct QMPackageSnapshots {
    static constexpr int keepCount = 10;

    std::filesystem::path directory;  // one subfolder per project

    explicit QMPackageSnapshots(std::filesystem::path directory) : directory(std::move(directory)) {}

    // package-snapshots in the state folder.
    static std::filesystem::path defaultDirectory();

    // Copies the project's Package.resolved and answers the copy; none (and
    // nothing created) when the project has no Package.resolved. Keeps the
    // newest ten. Throws std::filesystem::filesystem_error.
    std::optional<std::filesystem::path> snapshot(const QMUUID& projectID, const std::filesystem::path& projectDirectory,
                                                  QMDate at) const;

    // The project's snapshots, newest first; never fails.
    std::vector<QMPackageSnapshot> snapshots(const QMUUID& projectID) const;

    // Writes the snapshot back over the project's Package.resolved (atomically).
    // Throws std::filesystem::filesystem_error.
    void restore(const QMPackageSnapshot& snapshot, const std::filesystem::path& projectDirectory) const;

    // Deletes all of the project's snapshots; never fails.
    void forget(const QMUUID& projectID) const;

    // Number of pins of a Package.resolved (top-level "pins", or "object"."pins"
    // of file version 1); 0 for anything else.
    static int pinCount(std::string_view resolvedBytes);

    // The file name of a snapshot taken at `date`: 2026-01-05T14-03-22Z.resolved.
    static std::string fileName(QMDate date);

private:
    std::filesystem::path projectFolder(const QMUUID& projectID) const {
        return directory / projectID.uuidString();
    }
};
