#pragma once

// The options of a new project made from the built-in scaffold, as the
// application builds them and as they travel in the `createProject` command.

#include "Core/Json.hpp"
#include "Models/QMDatabaseType.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

struct QMProjectScaffoldOptions {
    std::string name;                          // folder name and package name
    std::filesystem::path parentDirectory;     // where the project folder is made
    std::optional<QMDatabaseType> databaseType;  // the database the caller means to link
    std::int64_t port = 0;                     // written into .env as PORT
    bool initializeGitRepository = false;
    bool includeErrorPages = false;
    // Written into .env as MAIL_PORT: the port of the mail catcher of whoever
    // makes the folder, which sets it (it does not travel).
    std::int64_t mailPort = 1025;

    bool operator==(const QMProjectScaffoldOptions&) const = default;
};

QM_JSON_FIELDS(QMProjectScaffoldOptions, QM_FIELD(QMProjectScaffoldOptions, name),
               QM_FIELD(QMProjectScaffoldOptions, parentDirectory), QM_FIELD(QMProjectScaffoldOptions, databaseType),
               QM_FIELD(QMProjectScaffoldOptions, port), QM_FIELD(QMProjectScaffoldOptions, initializeGitRepository),
               QM_FIELD(QMProjectScaffoldOptions, includeErrorPages))
