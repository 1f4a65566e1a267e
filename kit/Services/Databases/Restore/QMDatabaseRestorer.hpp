#pragma once

// The one way a dump becomes a PostgreSQL or MySQL database's contents: the
// Backups page, a restore from a file the user picks and the migration
// import all come here.
//
// What a dump may do is decided by the engine and its client, never by
// reading the dump:
// - it is loaded by a login made for this restore alone, with a random
//   password, that reaches nothing but a new, empty database made for it
//   (never the engine's administrator, whatever the record's login is), over
//   TCP, its password in the client's environment;
// - psql runs without a startup file, stops at the first error and is in its
//   restricted mode (\restrict with a key the dump cannot know), which
//   refuses every meta-command; the MariaDB client reads no option file, runs
//   in its sandbox with local files off, and gets an editor that does
//   nothing. A client that lacks its restricted mode runs only a dump this
//   system's backup wrote and marked (QMDumpSeal); any other is refused in
//   words before anything is made.
// - every client runs with only the environment given here.
//
// The database is replaced only when the whole dump has loaded: the new
// database takes the old one's place (PostgreSQL: the two are renamed in one
// transaction once the old one's sessions have ended; MySQL, which can't
// rename a database: its tables move over in one atomic RENAME TABLE, and its
// views, triggers, routines and events are made again in the target from the
// engine's own account of them, by a login of that database's own: the
// record's login when its rights are exactly that database's, else a locked
// login made for the database; never the administrator). A restore that
// fails, is cancelled or runs past its time limit leaves the database exactly
// as it was, whatever the dump held. The result is what the dump makes and
// nothing else: what the database held before is gone.
//
// The objects end up owned by the database's owner (PostgreSQL; when that
// login has rights outside the database, such as the engine's administrator,
// by a role of the database's own that the owner is a member of) or defined
// by that login of the database's own (MySQL). What the dump made is never
// read by the PostgreSQL administrator: what it left for the administrator is
// read by the restore's own login, and every administrator session has a
// fixed search path. The MySQL server itself ignores a table's DATA DIRECTORY
// and INDEX DIRECTORY (it runs without symbolic links), so no file writes
// outside its data folder.

#include "Core/Async.hpp"
#include "Models/QMDatabase.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class QMServiceRegistry;

// How a restore reaches an engine.
struct QMRestoreEngine {
    static constexpr std::chrono::seconds defaultTimeLimit{6 * 60 * 60};

    // A login on the engine: `host` is 127.0.0.1 or an absolute path (the
    // MySQL server's socket file, PostgreSQL's socket folder).
    struct Login {
        std::string host = "127.0.0.1";
        std::int64_t port = 0;
        std::string user;
        std::optional<std::string> password;
    };

    std::filesystem::path client;  // psql, or mariadb (mysql)
    std::filesystem::path dumper;  // MySQL only: mariadb-dump (mysqldump)
    std::int64_t port = 0;          // the engine's TCP port on 127.0.0.1
    Login administrator;
    // The data root whose key marks this system's dumps (QMDumpSeal).
    std::filesystem::path dataRoot;
    // Looked at while the dump loads: true stops it (the client is ended)
    // and the restore fails as cancelled.
    std::function<bool()> cancelled;
    // The longest the dump may take to load before it is stopped and the
    // restore fails: far longer than loading the largest dump takes.
    std::chrono::seconds timeLimit = defaultTimeLimit;

    // The engine's administrator in the data root: PostgreSQL's over TCP,
    // MySQL's over the server's socket, with the data root's secret.
    static Login administratorOf(QMDatabaseType type, const std::filesystem::path& dataRoot, std::int64_t port);
    // The installed engine of the type in the data root, its clients found
    // through the registry, its administrator the data root's own. Throws
    // QMRestoreError (refused) when a program is missing.
    static QMRestoreEngine installed(QMDatabaseType type, const std::filesystem::path& dataRoot,
                                     QMServiceRegistry& registry, std::int64_t port);
};

class QMRestoreError : public std::runtime_error {
public:
    enum class Kind {
        refused,    // nothing was made: the dump or the client can't be used
        failed,     // the dump didn't load; the database is as it was
        cancelled,  // stopped by a cancel; the database is as it was
        timedOut,   // stopped at the time limit; the database is as it was
        unsettled,  // the swap failed and the database could not be put back whole
    };
    QMRestoreError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }
    // True when the database is exactly as it was before the restore.
    bool leftAsItWas() const { return kind_ != Kind::unsettled; }

private:
    Kind kind_;
};

struct QMDatabaseRestorer {
    // Replaces the database's contents with what the dump makes. Throws
    // QMRestoreError, whose text names the cause (a client's error line, a
    // refusal, the cancel or the time limit). Runs on a thread of its own.
    static qm::async<void> restore(QMDatabase database, std::filesystem::path dump, QMRestoreEngine engine);
    static void restoreSynchronously(const QMDatabase& database, const std::filesystem::path& dump,
                                     const QMRestoreEngine& engine);

    // Sweeps away what restores of the engine cut short (a kill, a crash)
    // left: the database and login each made, the old database it replaced
    // (MySQL: only once it holds no table), and the target closed to new
    // sessions during the swap. Every restore does this first; an engine does
    // it once it has started. What can't be swept now stays marked for the
    // next time. Answers the restores swept; never throws.
    static std::vector<std::string> sweepLeftovers(QMDatabaseType type, const QMRestoreEngine& engine) noexcept;
    // Some restore in the data root is marked (under way, or cut short).
    static bool hasLeftovers(const std::filesystem::path& dataRoot);

    // Why the dump will not be restored into a database of the type without
    // trying it: it is the other engine's, or the installed client lacks its
    // restricted mode and the dump is not one this system marked. None when
    // it will be tried. Never throws.
    static std::optional<std::string> refusal(QMDatabaseType type, const std::filesystem::path& dump,
                                              const QMRestoreEngine& engine);

    // The engine whose dump program wrote the file, by its first lines; none
    // when they don't say.
    static std::optional<QMDatabaseType> dumpEngine(const std::filesystem::path& file);

    // psql has \restrict from 13.22, 14.19, 15.14, 16.10, 17.6 and 18 on;
    // `versionOutput` is what `psql --version` prints.
    static bool psqlSupportsRestrictedMode(std::string_view versionOutput);
    // The client lists --sandbox in its help.
    static bool mariadbSupportsSandbox(std::string_view helpOutput);
};
