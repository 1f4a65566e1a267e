#pragma once

// Loads a dump from an archive into its database with the engine's own
// client, with everything a dump from another machine must not do taken away:
//
// - it logs in over TCP as the database's own login (never an administrator;
//   see QMMigrationLogin), the connection settings and the password in the
//   client's environment, never on its command line;
// - psql runs without a startup file (-X), stops at the first error and, where
//   the installed psql has it (checked at run time), in its restricted mode,
//   which refuses every meta-command: the dump's own \restrict, \unrestrict
//   and \connect lines are left out of the script it reads;
// - the MariaDB client runs without option files, with local files off and
//   in its sandbox, which refuses commands that touch files, where the
//   installed client has it (checked at run time).

#include "Models/QMDatabase.hpp"
#include "Services/Migration/QMMigrationStop.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QMDumpRestoreError : public std::exception {
public:
    explicit QMDumpRestoreError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

struct QMDumpRestorer {
    // The longest one client may run before it is stopped and the restore
    // fails: far longer than loading the largest dump an archive holds takes.
    static constexpr std::chrono::seconds defaultTimeLimit{6 * 60 * 60};

    struct Programs {
        std::filesystem::path psql;     // PostgreSQL's client
        std::filesystem::path mariadb;  // the MySQL-family client
        // When it is requested, the running client is stopped (its whole
        // process group) and the restore fails as cancelled.
        std::shared_ptr<const QMMigrationStop> stop;
        std::chrono::seconds timeLimit = defaultTimeLimit;
    };

    // Throws QMDumpRestoreError naming the cause: the client's error, a
    // cancel ("The restore was cancelled.") or the time limit. Runs on a
    // thread of its own.
    static boost::asio::awaitable<void> restore(QMDatabase database, std::filesystem::path dump, Programs programs);
    static void restoreSynchronously(const QMDatabase& database, const std::filesystem::path& dump,
                                     const Programs& programs);

    // psql has \restrict from 13.22, 14.19, 15.14, 16.10, 17.6 and 18 on;
    // `versionOutput` is what `psql --version` prints.
    static bool psqlSupportsRestrictedMode(std::string_view versionOutput);
    // The client lists --sandbox in its help.
    static bool mariadbSupportsSandbox(std::string_view helpOutput);

    // Writes the script psql reads: "\restrict <key>" first when `key` is
    // given, then the dump without its own \restrict, \unrestrict, \connect
    // and \c lines. Throws QMDumpRestoreError when the dump cannot be read or
    // holds what the dump screen refuses.
    // `inOneTransaction`: the script is restored as one transaction, so a
    // \connect is refused rather than left out.
    static void writePostgresScript(const std::filesystem::path& dump, const std::filesystem::path& script,
                                    const std::optional<std::string>& key, bool inOneTransaction = false);

    // The key of psql's restricted mode for a restore, or none when the
    // installed `psql` has no such mode.
    static std::optional<std::string> restrictKey(const std::filesystem::path& psql);

    // The script of a restore as `writePostgresScript` writes it, with a key
    // when `psql` has the restricted mode, in a temporary folder only this
    // user can reach, removed with it. psql reads this copy, never the dump:
    // a dump changed after the screen read it changes nothing, and where the
    // screen and psql read a line differently, psql still runs no command.
    class PostgresScript {
    public:
        PostgresScript(const std::filesystem::path& dump, const std::filesystem::path& psql, bool inOneTransaction);
        ~PostgresScript();
        PostgresScript(const PostgresScript&) = delete;
        PostgresScript& operator=(const PostgresScript&) = delete;
        const std::filesystem::path& file() const { return file_; }

    private:
        std::filesystem::path folder_;
        std::filesystem::path file_;
    };

    static std::vector<std::string> psqlArguments(const std::filesystem::path& script);
    static std::map<std::string, std::string> psqlEnvironment(const QMDatabase& database);
    static std::vector<std::string> mariadbArguments(const QMDatabase& database, bool sandbox);
    static std::map<std::string, std::string> mariadbEnvironment(const QMDatabase& database);
    // The MariaDB client's edit command starts $EDITOR (or vi) on the
    // client's own standard input, the dump: a restore's client gets an
    // editor that does nothing.
    static void withoutEditor(std::map<std::string, std::string>& environment);
};
