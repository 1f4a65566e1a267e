#pragma once

// Finds the command-line client of a database engine and writes the shell
// command line that opens an interactive console on one database.
//
// Passwords are never part of a command line. The line shown to the user
// masks the password; the line a terminal runs leaves it out, and the
// terminal is given it through `environment(for:)` instead.

#include "Core/Async.hpp"
#include "Models/QMDatabase.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

struct QMDatabaseConsole {
    // "psql", "mysql", "sqlite3" or "redis-cli".
    static std::string clientName(QMDatabaseType type);

    // The client program: /usr/bin/sqlite3 for SQLite (whether it exists or
    // not); for the other engines the installed engine's program, else
    // bin/<client> in the folder of resources installed beside the programs,
    // else the client found on the program path; none when all fail.
    static qm::async<std::optional<std::filesystem::path>> clientURL(QMDatabaseType type);

    // The line shown to the user, with the client found by clientURL or, when
    // none is found, its bare name (the shell looks it up).
    static qm::async<std::string> command(QMDatabase database, std::optional<std::filesystem::path> projectDirectory);
    // The line shown to the user for the given client: every word quoted for
    // the shell, a password shown only masked.
    static std::string command(const QMDatabase& database, const std::string& clientPath,
                               const std::optional<std::filesystem::path>& projectDirectory);
    // The line a terminal runs: as `command` without any password word, and
    // for PostgreSQL without the variables of the terminal's environment
    // that would send the session elsewhere or refuse the local server
    // (PGSSLMODE, PGSERVICE, PGHOSTADDR, ...). Run it with
    // `environment(for:)` added to the terminal's environment.
    static std::string launchCommand(const QMDatabase& database, const std::string& clientPath,
                                     const std::optional<std::filesystem::path>& projectDirectory);
    // The password of a PostgreSQL, MySQL or Redis record as PGPASSWORD,
    // MYSQL_PWD or REDISCLI_AUTH; empty when there is none.
    static std::map<std::string, std::string> environment(const QMDatabase& database);

    // `/usr/bin/which <name>`: the executable file it names, or none.
    static qm::async<std::optional<std::filesystem::path>> pathClientURL(std::string name);

    // The folder whose bin/ may hold clients shipped with the programs
    // (share/quillmere above the running program's folder).
    static std::filesystem::path resourceDirectory();

    // The text as one shell word: unchanged when it is not empty and holds
    // only letters, numbers and . _ - / : @; else in single quotes, each
    // single quote written as '\''.
    static std::string quoted(std::string_view text);

    // What a masked password shows.
    static constexpr std::string_view passwordMask = "\u2022\u2022\u2022\u2022\u2022\u2022";
};
