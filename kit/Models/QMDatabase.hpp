#pragma once

#include "Core/Json.hpp"
#include "Models/QMDatabaseStatus.hpp"
#include "Models/QMDatabaseType.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// One database the system manages: a logical database inside the local
// PostgreSQL or MySQL engine, a Redis instance, or a SQLite file.
struct QMDatabase {
    QMUUID id;
    std::string name;  // display name; also the name inside the engine unless databaseName says otherwise
    QMDatabaseType type = QMDatabaseType::postgresql;
    std::int64_t port = 0;
    QMDatabaseStatus status = QMDatabaseStatus::stopped;
    std::string host;                         // "127.0.0.1" for every record the system creates
    std::optional<std::string> username;      // absent: the engine's default user
    std::optional<std::string> password;      // absent or empty: none
    std::optional<std::string> databaseName;  // name inside the engine, SQLite stem or absolute SQLite path
    std::optional<std::string> errorMessage;  // the last failure, set together with `error`

    QMDatabase() = default;
    // A record whose port defaults to the engine's default port; errorMessage starts absent.
    QMDatabase(QMUUID id, std::string name, QMDatabaseType type, std::optional<std::int64_t> port,
               QMDatabaseStatus status, std::string host, std::optional<std::string> username = std::nullopt,
               std::optional<std::string> password = std::nullopt,
               std::optional<std::string> databaseName = std::nullopt);

    bool operator==(const QMDatabase&) const = default;

    // A copy with the status changed. A record in `error` keeps its error
    // until the engine is seen running again, which also clears the message.
    QMDatabase settled(QMDatabaseStatus newStatus) const;

    // The connection URL handed to projects, password in clear (percent-encoded).
    std::string connectionString() const;
    // The same URL with the password masked, for display.
    std::string displayConnectionString() const;

    // The file of a SQLite database: an absolute name as it stands, else
    // "<stem>.sqlite" in the project folder when it exists there, else in the
    // state folder's "sqlite" folder. None for other engines.
    std::optional<std::filesystem::path> sqliteFileURL(
        const std::optional<std::filesystem::path>& projectDirectory = std::nullopt) const;

    // Whether the text names a host: an IPv4 or IPv6 literal (bare or in
    // brackets) or a host name of dot-separated labels of letters, digits,
    // "-" and "_" (no label empty, longer than 63 or starting or ending with
    // "-"; at most 253 characters, one trailing dot allowed).
    static bool isValidHost(std::string_view host);
    // Whether the record's host may be used: any host for SQLite (it has
    // none), a valid one for the engines.
    bool hasUsableHost() const;

private:
    std::string connectionURL(bool maskPassword) const;
    std::string userInfo(const std::string& defaultUser, bool mask) const;
};

QM_JSON_FIELDS(QMDatabase, QM_FIELD(QMDatabase, id), QM_FIELD(QMDatabase, name), QM_FIELD(QMDatabase, type),
               QM_FIELD(QMDatabase, port), QM_FIELD(QMDatabase, status), QM_FIELD(QMDatabase, host),
               QM_FIELD(QMDatabase, username), QM_FIELD(QMDatabase, password), QM_FIELD(QMDatabase, databaseName),
               QM_FIELD(QMDatabase, errorMessage))
