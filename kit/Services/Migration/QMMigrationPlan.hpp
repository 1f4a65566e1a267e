#pragma once

// What an import will do with each project and database of an archive,
// decided before anything changes (see QMMigrationPlanner). Made on each side
// that needs it and never sent over the socket.

#include "Core/QMUUID.hpp"
#include "Services/Migration/QMMigrationManifest.hpp"

#include <filesystem>
#include <optional>
#include <vector>

struct QMMigrationPlan {
    struct ProjectDisposition {
        enum class Kind {
            merge,      // already here (same id or folder): settings go into `existingID`
            newProject, // added as a new local project ("new")
            missing,    // no folder found
            nameTaken,  // its name or folder is taken here
            excluded,   // the user left it out
        };
        Kind kind = Kind::missing;
        QMUUID existingID;  // merge only

        static ProjectDisposition merge(QMUUID existingID) { return {Kind::merge, existingID}; }
        static ProjectDisposition newProject() { return {Kind::newProject, {}}; }
        static ProjectDisposition missing() { return {Kind::missing, {}}; }
        static ProjectDisposition nameTaken() { return {Kind::nameTaken, {}}; }
        static ProjectDisposition excluded() { return {Kind::excluded, {}}; }

        bool isMerge() const { return kind == Kind::merge; }
        bool operator==(const ProjectDisposition&) const = default;
    };

    struct ProjectItem {
        QMMigrationManifest::Project exported;
        std::optional<std::filesystem::path> resolvedPath;  // its folder on this machine
        ProjectDisposition disposition;

        const QMUUID& id() const { return exported.record.id; }
        bool operator==(const ProjectItem&) const = default;
    };

    struct DatabaseDisposition {
        enum class Kind { existing, newDatabase };
        Kind kind = Kind::newDatabase;
        QMUUID id;  // existing only: the matching local database

        static DatabaseDisposition existing(QMUUID id) { return {Kind::existing, id}; }
        static DatabaseDisposition newDatabase() { return {Kind::newDatabase, {}}; }
        bool operator==(const DatabaseDisposition&) const = default;
    };

    struct DatabaseItem {
        QMMigrationManifest::Database exported;
        std::optional<std::filesystem::path> dataFile;  // inside the extracted archive
        DatabaseDisposition disposition;

        const QMUUID& id() const { return exported.record.id; }
        bool operator==(const DatabaseItem&) const = default;
    };

    std::vector<ProjectItem> projects;
    std::vector<DatabaseItem> databases;

    // The items that merge or are added, in plan order.
    std::vector<ProjectItem> importableProjects() const {
        std::vector<ProjectItem> out;
        for (const auto& item : projects)
            if (item.disposition.kind == ProjectDisposition::Kind::merge ||
                item.disposition.kind == ProjectDisposition::Kind::newProject)
                out.push_back(item);
        return out;
    }

    bool operator==(const QMMigrationPlan&) const = default;
};
