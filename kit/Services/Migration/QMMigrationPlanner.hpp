#pragma once

// Decides, before anything changes, what an import does with each project and
// database of an archive: finds each project's folder on this machine (under
// a moved home folder, beside a project the user located, or in a fallback
// folder), merges projects that are already here, refuses names and folders
// that are taken, and matches databases to local ones by engine and name.

#include "Protocol/Records/QMMigrationChoices.hpp"
#include "Services/Migration/QMMigrationPlan.hpp"
#include "Services/Support/QMProjectConfiguration.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

struct QMMigrationPlanner {
    using FolderTest = std::function<bool(const std::filesystem::path&)>;
    // Whether an archived record names the database a local record names.
    using SameDatabase = std::function<bool(const QMDatabase& archived, const QMDatabase& local)>;

    // Never fails; touches the file system only through `isProjectFolder`,
    // `sameDatabase`, the checks of the archive's data files and the
    // comparison of folders by what they are (device and inode). Without
    // `sameDatabase` (and for Redis, whose records are named, not its
    // databases), records of one engine type name one database when their
    // names are equal but for letter case.
    static QMMigrationPlan plan(const QMMigrationManifest& manifest, const std::filesystem::path& archiveDirectory,
                                const QMProjectConfiguration& existing, const QMMigrationChoices& choices,
                                const std::filesystem::path& homeDirectory,
                                const FolderTest& isProjectFolder = hasPackageManifest,
                                const SameDatabase& sameDatabase = {});

    // An entry named Package.swift exists in the folder.
    static bool hasPackageManifest(const std::filesystem::path& folder);

    // The path with "~" expanded, "." and empty components removed and ".."
    // resolved in absolute paths; trailing "/" removed (but "/" stays).
    static std::string normalized(const std::string& path);

    // What locating one project at `to` says about where its neighbours went:
    // the two paths with their common trailing components removed (keeping at
    // least one); none when they are then equal.
    static std::optional<std::pair<std::string, std::string>> impliedRoot(const std::filesystem::path& from,
                                                                         const std::filesystem::path& to);

    // The archive's data file for a database entry: kept only when the
    // manifest names exactly the file the export gives that record and a
    // regular file (not a link) is there, inside the archive's folder.
    static std::optional<std::filesystem::path> acceptedDataFile(const QMMigrationManifest::Database& entry,
                                                                 const std::filesystem::path& archiveDirectory);
};
