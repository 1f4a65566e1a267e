#pragma once

// Where each engine keeps its files below the data root, and how each
// engine's own programs are called. Everything that differs between the
// engines on this system (MariaDB for the MySQL type, the distribution's
// PostgreSQL and Redis) lives here; the database service above knows only the
// operations.

#include "Models/QMDatabaseType.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct QMEngineLayout {
    std::filesystem::path dataRoot;

    std::filesystem::path postgresFolder() const { return dataRoot / "postgresql"; }
    std::filesystem::path postgresData() const { return dataRoot / "postgresql/data"; }
    std::filesystem::path postgresMarker() const { return dataRoot / "postgresql/.quillmere-initialized"; }
    std::filesystem::path postgresPIDFile() const { return dataRoot / "postgresql/data/postmaster.pid"; }
    std::filesystem::path postgresLog() const { return dataRoot / "postgresql/postgres.log"; }
    // The server's Unix socket folder: its own folder, never a system one.
    std::filesystem::path postgresSocketFolder() const { return postgresFolder(); }

    std::filesystem::path mysqlFolder() const { return dataRoot / "mysql"; }
    std::filesystem::path mysqlData() const { return dataRoot / "mysql/data"; }
    std::filesystem::path mysqlMarker() const { return dataRoot / "mysql/.quillmere-initialized"; }
    // Written once mariadb-install-db has made the data folder to its end
    // (the set-up's first step; its start and login follow).
    std::filesystem::path mysqlInstalledMarker() const { return dataRoot / "mysql/.quillmere-installed"; }
    std::filesystem::path mysqlSocket() const { return dataRoot / "mysql/mysql.sock"; }
    // The server's own temporary folder: set-ups and servers of other data
    // roots never meet in the shared one.
    std::filesystem::path mysqlTemp() const { return dataRoot / "mysql/tmp"; }
    std::filesystem::path mysqlPIDFile() const { return dataRoot / "mysql/mysqld.pid"; }
    std::filesystem::path mysqlLog() const { return dataRoot / "mysql/mysql.log"; }

    std::filesystem::path redisFolder() const { return dataRoot / "redis"; }
    std::filesystem::path redisPIDFile() const { return dataRoot / "redis/redis.pid"; }
    std::filesystem::path redisLog() const { return dataRoot / "redis/redis.log"; }
    // The server's logins (Redis's own ACL file): the passwords of its
    // default login, kept only as hashes.
    std::filesystem::path redisACLFile() const { return dataRoot / "redis/users.acl"; }

    std::filesystem::path sqliteFolder() const { return dataRoot / "sqlite"; }
    std::filesystem::path servicesFolder() const { return dataRoot / "services"; }
};

// A program of an engine, its arguments, the text it reads on standard input
// and what its environment gains.
struct QMEngineCommand {
    std::string program;
    std::vector<std::string> arguments;
    std::optional<std::string> input;
    std::map<std::string, std::string> environment;
};

namespace qm::engines {

// Bounds of every administrative client session: its connection (the
// server's greeting and the login included) and each of its statements, which
// the server itself ends past its bound, so that a server that takes
// connections but never answers can't hold a caller for good. The client's
// whole run has a deadline of its own above both (the service's Timing).
inline constexpr int clientConnectSeconds = 10;
inline constexpr int statementSeconds = 60;

// The engine a program name belongs to (names outside the engines: SQLite).
QMDatabaseType typeOfProgram(const std::string& program);

// PostgreSQL: the cluster's superuser is the administrator, with the secret as
// its password (scram-sha-256 for every connection); the server listens on
// 127.0.0.1 only, with its socket in its own folder.
// `passwordFile` holds the administrator's secret (the data root's own file,
// or a copy the server's login may read).
QMEngineCommand postgresInitialize(const QMEngineLayout& layout, const std::filesystem::path& passwordFile);
// Lock slots per connection the server keeps (see postgresStart).
inline constexpr int postgresLocksPerTransaction = 1024;
QMEngineCommand postgresStart(const QMEngineLayout& layout, std::int64_t port);
QMEngineCommand postgresStop(const QMEngineLayout& layout);
// psql as the administrator in the maintenance database (or `database`); the
// statement on standard input, stopping at its first error.
QMEngineCommand postgresStatement(std::int64_t port, const std::string& secret, const std::string& statement,
                                  const std::string& database = "postgres");
QMEngineCommand postgresQuery(std::int64_t port, const std::string& secret, const std::string& query);

// MySQL type (MariaDB): no option file is read; the data folder is made with
// mariadb-install-db, whose only administrator is the current login over the
// server's socket, and that login creates "quillmere" with the secret. The
// server and every database it makes use utf8mb4, as the distribution's own
// configuration has it.
// `serverIsRoot`: the server itself will run as root (no other login was
// found), which the script is told with --user.
QMEngineCommand mysqlInitialize(const QMEngineLayout& layout, const std::string& loginName, bool serverIsRoot);
QMEngineCommand mysqlServer(const QMEngineLayout& layout, std::int64_t port);
QMEngineCommand mysqlCreateAdministrator(const QMEngineLayout& layout, const std::string& loginName,
                                         const std::string& secret);
QMEngineCommand mysqlStatement(const QMEngineLayout& layout, const std::string& secret, const std::string& statement);
QMEngineCommand mysqlQuery(std::int64_t port, const std::string& secret, const std::string& query);
QMEngineCommand mysqlShutdown(const QMEngineLayout& layout, const std::string& secret);

QMEngineCommand redisServer(const QMEngineLayout& layout, std::int64_t port);
// The ACL file of a server whose default login takes any of `passwords`
// (each kept as its SHA-256), or no password at all when there are none.
std::string redisACL(const std::vector<std::string>& passwords);
// The ACL words after "ACL SETUSER default" that give a running server the
// same default login as `redisACL(passwords)`.
std::vector<std::string> redisDefaultLogin(const std::vector<std::string>& passwords);
// redis-cli on the loopback port with `commands` on standard input, one per
// line (their words must be plain: no spaces, quotes or line ends), logging in
// with `password` through its environment, never its arguments.
QMEngineCommand redisCommands(std::int64_t port, const std::vector<std::vector<std::string>>& commands,
                              const std::optional<std::string>& password);

}  // namespace qm::engines
