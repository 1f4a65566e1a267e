#pragma once

#include "Models/QMDatabaseType.hpp"
#include "Models/Env/QMEnvironmentVariable.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

// A database that a project declares in its environment: a connection URL
// (DATABASE_URL, REDIS_URL) with optional separate overrides (DB_HOST, ...).
struct QMEnvDatabaseReference {
    QMDatabaseType type = QMDatabaseType::postgresql;
    std::string name;  // the database name; SQLite: the file's base name; Redis: empty
    std::string host;  // as declared; SQLite: empty
    std::int64_t port = 0;
    std::optional<std::string> username;  // none for SQLite and Redis
    std::optional<std::string> password;  // none for SQLite
    // SQLite: the file the URL names, as it names it (relative to the
    // project's folder when it does not begin with "/"); none for the others.
    std::optional<std::string> file;

    bool operator==(const QMEnvDatabaseReference&) const = default;

    // Host texts that mean this machine: "", "localhost", "127.0.0.1", "::1", "0.0.0.0".
    static const std::set<std::string>& localHosts();
    bool isLocalHost() const;

    // At most one SQL database and one Redis server, SQL first, found among
    // the enabled variables (keys compared in upper case).
    static std::vector<QMEnvDatabaseReference> detect(const std::vector<QMEnvironmentVariable>& variables);
};
