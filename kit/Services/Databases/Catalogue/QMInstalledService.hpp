#pragma once

// One installed engine as services.json keeps it.

#include "Core/Json.hpp"
#include "Models/QMDatabaseType.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

struct QMInstalledService {
    std::string id;  // the catalogue build that was installed
    QMDatabaseType type = QMDatabaseType::postgresql;
    std::string version;
    std::filesystem::path installPath;  // services/<id> in the state folder
    QMDate installedAt;
    std::int64_t port = 0;  // the engine's TCP port on 127.0.0.1

    bool operator==(const QMInstalledService&) const = default;

    // installPath/bin/<name>; whether it exists is not checked.
    std::filesystem::path binaryURL(const std::string& name) const { return installPath / "bin" / name; }
};

QM_JSON_FIELDS(QMInstalledService, QM_FIELD(QMInstalledService, id), QM_FIELD(QMInstalledService, type),
               QM_FIELD(QMInstalledService, version), QM_FIELD(QMInstalledService, installPath),
               QM_FIELD(QMInstalledService, installedAt), QM_FIELD(QMInstalledService, port))
