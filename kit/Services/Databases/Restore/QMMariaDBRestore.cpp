// A MySQL (MariaDB) restore: the dump loads into a new database as a login
// made for the restore alone; then the new database's tables take the old
// ones' place in one atomic RENAME TABLE, and its views, triggers, routines
// and events are made again in the target from the engine's own account of
// them (mariadb-dump, and SHOW CREATE EVENT for events), defined by a login
// of the database's own that has rights on it alone: the record's login when
// it has exactly those, else a locked login made for the database. Nothing
// the file defined ever runs with the administrator's rights. When a step of
// that fails, the old tables and objects are put back the same way; a
// restore cut short during the swap is finished or undone by the next sweep
// from the objects written down beside its mark.
//
// The swap waits for locks briefly (the target's sessions are ended first,
// as PostgreSQL's restore ends them), is inside the cancel and the time
// limit, and names the sessions that held it up when it gives up.

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/Text/QMText.hpp"
#include "Services/Databases/Backups/QMDumpSections.hpp"
#include "Services/Databases/Engines/QMDatabaseSQL.hpp"
#include "Services/Databases/Engines/QMNewDatabaseSQL.hpp"
#include "Services/Databases/Restore/QMDumpDefiners.hpp"
#include "Services/Databases/Restore/QMRestoreSteps.hpp"
#include "Services/Databases/Tools/QMClientArguments.hpp"

#include "Core/QMSupportDirectory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <charconv>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace qm::restore {

namespace {

using qm::sql::mysqlIdentifier;
using qm::sql::mysqlLiteral;

// A statement a little larger than its data still fits.
constexpr std::int64_t kStatementSlack = 1024;
// The names of a dump's tables, written down before its swap, are read back
// up to this size.
constexpr std::size_t kRestoredTablesBound = 64 * 1024 * 1024;

// How a client of the engine logs in, without option files; its password
// only in its environment, and an editor that does nothing (the client's
// edit command would start one on its own standard input).
std::vector<std::string> connection(const QMRestoreEngine::Login& login) {
    std::vector<std::string> arguments{"--no-defaults"};
    if (login.host.starts_with("/"))
        arguments.insert(arguments.end(), {"--protocol=SOCKET", "--socket=" + login.host});
    else
        arguments.insert(arguments.end(),
                         {"--protocol=TCP", "--host=" + login.host, "--port=" + std::to_string(login.port)});
    arguments.push_back("--user=" + login.user);
    return arguments;
}

std::map<std::string, std::string> environment(const QMRestoreEngine::Login& login) {
    std::map<std::string, std::string> values{{"EDITOR", "false"}, {"VISUAL", "false"}};
    if (login.password) values["MYSQL_PWD"] = *login.password;
    return values;
}

// A client that runs a file's statements into `database` as `login`: in its
// sandbox where it has one, with local files off.
RunRequest clientRun(const QMRestoreEngine& engine, const QMRestoreEngine::Login& login, const std::string& database,
                     bool sandbox) {
    auto arguments = connection(login);
    if (sandbox) arguments.insert(arguments.begin() + 1, "--sandbox");
    arguments.insert(arguments.end(),
                     {"--batch", "--comments", "--local-infile=0", qm::client::mysqlPacketOption, "--database=" + database});
    return RunRequest{engine.client, std::move(arguments), environment(login)};
}

// How long a statement of the swap waits for a lock another session holds.
constexpr int kLockWaitSeconds = 10;

// The mark that starts each statement of a swap.
std::string marked(const std::string& tag) { return "/* " + tag + " */ "; }

class Administrator {
public:
    Administrator(const QMRestoreEngine& engine, bool sandbox) : engine_(engine), sandbox_(sandbox) {}

    std::string run(const std::string& sql) const {
        auto arguments = connection(engine_.administrator);
        if (sandbox_) arguments.insert(arguments.begin() + 1, "--sandbox");
        arguments.insert(arguments.end(),
                         {"--batch", "--skip-column-names", "--local-infile=0", "--default-character-set=utf8mb4"});
        RunRequest request{engine_.client, std::move(arguments), environment(engine_.administrator)};
        request.input = sql + "\n";
        request.kept = 16 * 1024 * 1024;
        request.keepsStart = true;
        const auto result = qm::restore::run(request);
        if (result.status != 0) throw failure(failureText("mariadb", result));
        return result.output;
    }

    bool attempt(const std::string& sql) const noexcept {
        try {
            run(sql);
            return true;
        } catch (...) {
            return false;
        }
    }

    // Statements of the swap, each marked with `marked(tag)` (so that a
    // session left by a restore cut short is found and ended), waiting
    // briefly for locks, inside the cancel and the time limit when `watched`.
    void swap(const std::string& statements, const std::string& tag, bool watched) const {
        const std::string sql = "SET SESSION lock_wait_timeout = " + std::to_string(kLockWaitSeconds) + ";\n" + statements;
        auto arguments = connection(engine_.administrator);
        if (sandbox_) arguments.insert(arguments.begin() + 1, "--sandbox");
        arguments.insert(arguments.end(), {"--batch", "--comments", "--local-infile=0"});
        RunRequest request{engine_.client, std::move(arguments), environment(engine_.administrator)};
        request.input = sql;
        if (watched) {
            request.watched = &engine_;
            request.endServerSide = [this, tag] { endTagged(tag); };
        }
        throwUnlessSucceeded("mariadb", qm::restore::run(request), engine_);
    }

    // Ends the statements marked with `tag` that still run.
    void endTagged(const std::string& tag) const noexcept {
        try {
            const auto ids = run("SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND "
                                 "LOCATE(" + mysqlLiteral(marked(tag)) + ", INFO) = 1;");
            killEach(ids, "KILL HARD QUERY ");
        } catch (...) {
        }
    }

    // The file's statements run into `database` as `login`, keeping the
    // comments of bodies; each waits for a lock another session holds as
    // briefly as the swap's do (a trigger is made under the table's lock).
    void runFile(const fs::path& file, const std::string& database, const QMRestoreEngine::Login& login) const {
        InputFile input(file);
        auto request = clientRun(engine_, login, database, sandbox_);
        request.arguments.insert(request.arguments.end() - 1,
                                 "--init-command=SET SESSION lock_wait_timeout = " + std::to_string(kLockWaitSeconds));
        request.inputDescriptor = input.descriptor();
        const auto result = qm::restore::run(request);
        if (result.status != 0) throw failure(failureText("mariadb", result));
    }

    // mariadb-dump of the database's objects into `file`: its views when
    // `views` are given (each with the stand-in mariadb-dump makes first), else
    // its triggers and routines, then its events as SHOW CREATE EVENT tells
    // them (mariadb-dump --events never ends on an event holding ";;").
    void dump(const std::string& database, const std::vector<std::string>& views, const fs::path& file) const {
        auto arguments = connection(engine_.administrator);
        arguments.insert(arguments.end(), {"--skip-comments", "--no-data", qm::client::mysqlPacketOption,
                                           "--result-file=" + file.string()});
        if (views.empty())
            arguments.insert(arguments.end(), {"--no-create-info", "--triggers", "--routines", "--skip-events"});
        else
            arguments.push_back("--skip-triggers");
        arguments.push_back("--");
        arguments.push_back(database);
        arguments.insert(arguments.end(), views.begin(), views.end());
        RunRequest request{engine_.dumper, std::move(arguments), environment(engine_.administrator)};
        request.watched = &engine_;
        throwUnlessSucceeded("mariadb-dump", qm::restore::run(request), engine_);
        if (!views.empty()) return;
        const auto names = hexLines(run(qm::backup::mysqlEventNamesQuery(database)));
        if (names.empty()) return;
        const auto events = qm::backup::mysqlEventsFromOutput(run(qm::backup::mysqlShowCreateEvents(database, names)));
        if (events.size() != names.size()) throw failure("MySQL didn't tell every event of " + database + ".");
        const std::string text = qm::backup::mysqlEventsSection(events);
        std::FILE* out = std::fopen(file.c_str(), "ae");
        const bool written = out && std::fwrite(text.data(), 1, text.size(), out) == text.size();
        if (!out || std::fclose(out) != 0 || !written) throw failure("Couldn't write " + file.string() + ".");
    }

    // The sessions that use the database, ended (as a PostgreSQL restore
    // ends its database's sessions); other sessions of this administrator
    // are left alone.
    void endSessions(const std::string& database) const {
        killEach(run("SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND COMMAND <> "
                     "'Daemon' AND DB = " +
                     mysqlLiteral(database) + ";"),
                 "KILL HARD CONNECTION ");
    }

    // The other sessions there are, in words: who, where and since when.
    std::string sessions() const {
        std::string said;
        int count = 0;
        for (const auto& row : hexLines(run(
                 "SELECT HEX(CONCAT('session ', ID, ' of ', USER, '@', SUBSTRING_INDEX(HOST, ':', 1), IFNULL(CONCAT(' "
                 "in ', DB), ''), ' (', IFNULL(NULLIF(STATE, ''), COMMAND), ', for ', TIME, ' s)')) FROM "
                 "information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND COMMAND NOT IN ('Daemon', "
                 "'Binlog Dump') ORDER BY TIME DESC;"))) {
            if (++count > 5) {
                said += ", …";
                break;
            }
            said += (said.empty() ? "" : ", ") + qm::text::quotable(row, 120);
        }
        return said;
    }

private:
    void killEach(const std::string& ids, const std::string& kill) const {
        for (std::size_t from = 0; from < ids.size();) {
            std::size_t end = ids.find('\n', from);
            if (end == std::string::npos) end = ids.size();
            const std::string id(qm::text::trimWhitespace(std::string_view(ids).substr(from, end - from)));
            from = end + 1;
            if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) attempt(kill + id + ";");
        }
    }

    const QMRestoreEngine& engine_;
    bool sandbox_;
};

// What a database holds besides its tables' rows.
struct Contents {
    std::vector<std::string> tables;  // base tables and sequences
    std::vector<std::string> views;
    std::vector<std::string> triggers;
    std::vector<std::pair<std::string, std::string>> routines;  // PROCEDURE or FUNCTION, name
    std::vector<std::string> events;
};

bool hasObjects(const Contents& what) {
    return !what.views.empty() || !what.triggers.empty() || !what.routines.empty() || !what.events.empty();
}

Contents contents(const Administrator& admin, const std::string& database) {
    const std::string schema = mysqlLiteral(database);
    Contents found;
    found.tables = hexLines(admin.run("SELECT HEX(TABLE_NAME) FROM information_schema.TABLES WHERE TABLE_SCHEMA = " +
                                      schema + " AND TABLE_TYPE <> 'VIEW';"));
    found.views = hexLines(admin.run("SELECT HEX(TABLE_NAME) FROM information_schema.TABLES WHERE TABLE_SCHEMA = " +
                                     schema + " AND TABLE_TYPE = 'VIEW';"));
    found.triggers = hexLines(
        admin.run("SELECT HEX(TRIGGER_NAME) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = " + schema + ";"));
    for (const auto& kind : {"PROCEDURE", "FUNCTION"})
        for (auto& name : hexLines(admin.run("SELECT HEX(ROUTINE_NAME) FROM information_schema.ROUTINES WHERE "
                                             "ROUTINE_SCHEMA = " +
                                             schema + " AND ROUTINE_TYPE = '" + kind + "';")))
            found.routines.emplace_back(kind, std::move(name));
    found.events = hexLines(
        admin.run("SELECT HEX(EVENT_NAME) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = " + schema + ";"));
    return found;
}

// The statements that drop the database's triggers, views, routines and events.
// (Each statement starts with `mark`.)
std::string dropObjects(const std::string& database, const Contents& what, const std::string& mark,
                        bool triggersOnly = false) {
    const std::string schema = mysqlIdentifier(database) + ".";
    std::string sql;
    for (const auto& name : what.triggers) sql += mark + "DROP TRIGGER IF EXISTS " + schema + mysqlIdentifier(name) + ";\n";
    if (triggersOnly) return sql;
    for (const auto& name : what.views) sql += mark + "DROP VIEW IF EXISTS " + schema + mysqlIdentifier(name) + ";\n";
    for (const auto& [kind, name] : what.routines)
        sql += mark + "DROP " + kind + " IF EXISTS " + schema + mysqlIdentifier(name) + ";\n";
    for (const auto& name : what.events) sql += mark + "DROP EVENT IF EXISTS " + schema + mysqlIdentifier(name) + ";\n";
    return sql;
}

// One RENAME TABLE, which the engine does whole or not at all.
std::string moveTables(const std::vector<std::pair<std::string, std::vector<std::string>>>& moves,
                       const std::vector<std::string>& into, const std::string& mark) {
    std::string list;
    for (std::size_t i = 0; i < moves.size(); ++i)
        for (const auto& table : moves[i].second)
            list += std::string(list.empty() ? "" : ", ") + mysqlIdentifier(moves[i].first) + "." +
                    mysqlIdentifier(table) + " TO " + mysqlIdentifier(into[i]) + "." + mysqlIdentifier(table);
    return list.empty() ? std::string() : mark + "RENAME TABLE " + list + ";";
}

// The objects a swap writes down, in a folder beside the restore's mark:
// the restored database's and the target's own, each with its definers
// rewritten to the login that makes it again. Removed with the object
// unless a step that put them back failed: then they stay for the sweep,
// which puts them back.
class KeptObjects {
public:
    static constexpr const char* swappingName = "swapping";
    // The names of the tables the dump made, one a line in hexadecimal,
    // written down before the swap: where they stand tells its side.
    static constexpr const char* restoredTablesName = "restored-tables";
    static fs::path folderOf(const fs::path& dataRoot, const std::string& made) {
        return dataRoot / "restores" / (made + ".d");
    }
    // The files of one side ("restored" or "before"), in the order they are made.
    static std::vector<fs::path> files(const fs::path& folder, const std::string& side) {
        std::vector<fs::path> found;
        for (const char* kind : {"-objects.sql", "-views.sql"}) {
            std::error_code missing;
            if (fs::exists(folder / (side + kind), missing)) found.push_back(folder / (side + kind));
        }
        return found;
    }
    KeptObjects(const fs::path& dataRoot, const std::string& made) : path_(folderOf(dataRoot, made)) {
        try {
            qm::createPrivateDirectories(path_);
        } catch (const std::exception& error) {
            throw failure(std::string("Couldn't make a folder for the database's objects: ") + error.what());
        }
    }
    ~KeptObjects() {
        if (kept_) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    KeptObjects(const KeptObjects&) = delete;
    KeptObjects& operator=(const KeptObjects&) = delete;
    const fs::path& path() const { return path_; }
    // The tables the dump made, written down before the swap.
    void noteRestoredTables(const std::vector<std::string>& tables) const {
        std::string lines;
        for (const auto& table : tables) lines += toHex(table) + "\n";
        try {
            qm::file::writeAtomically(path_ / restoredTablesName, lines, 0600);
        } catch (const std::exception& error) {
            throw failure(std::string("Couldn't write down the restored tables: ") + error.what());
        }
    }
    // From here on the two databases change places.
    void swapping() const {
        const fs::path file = path_ / swappingName;
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const bool made = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        if (!made) throw failure("Couldn't write " + file.string() + ": " + std::generic_category().message(errno));
    }
    // The objects aren't all back: they stay written down for the sweep.
    void keep() { kept_ = true; }

    // Writes down the database's objects as `side`.
    void capture(const Administrator& admin, const std::string& database, const Contents& what,
                 const std::string& side) const {
        auto write = [&](const std::vector<std::string>& views, const char* kind) {
            const fs::path file = path_ / (side + kind);
            const fs::path raw = path_ / (side + kind + ".raw");
            admin.dump(database, views, raw);
            try {
                QMDumpDefiners::writeCopy(raw, file);
            } catch (const std::exception& error) {
                throw failure(error.what());
            }
            std::error_code ignored;
            fs::remove(raw, ignored);
        };
        if (!what.triggers.empty() || !what.routines.empty() || !what.events.empty()) write({}, "-objects.sql");
        if (!what.views.empty()) write(what.views, "-views.sql");
    }

private:
    fs::path path_;
    bool kept_ = false;
};

// The login that makes the objects again in the target, and so defines
// them: the record's own login when it has every right they need on
// exactly this database and none elsewhere (no global right, no role,
// nothing on another database) and logs in; else the database's own login,
// made or given its rights here and opened with a new random password
// until `close`. Never the administrator. None at all when there is
// nothing to make (`needed` false): a database whose name no grant can hold
// alone still restores its tables.
class Maker {
public:
    Maker(const Administrator& admin, const std::string& target, const QMRestoreEngine& engine,
          const QMDatabase* record, bool needed = true)
        : admin_(admin), target_(target) {
        if (!needed) return;
        if (record && eligible(*record, engine)) {
            login_ = {"127.0.0.1", engine.port, qm::client::user(*record), record->password};
            return;
        }
        if (auto problem = qm::sql::mysqlGrantProblem(target))
            throw failure(*problem + " Its views, triggers, routines and events can't be made again there.");
        login_ = {"127.0.0.1", engine.port, qm::sql::mysqlObjectsLogin(target), randomHex(32)};
        opened_ = true;
        try {
            admin.run(qm::sql::mysqlObjectsLoginSQL(target, *login_.password));
        } catch (...) {
            close();
            throw;
        }
    }
    ~Maker() { close(); }
    Maker(const Maker&) = delete;
    Maker& operator=(const Maker&) = delete;
    const QMRestoreEngine::Login& login() const { return login_; }
    // The database's own login is locked again.
    void close() noexcept {
        if (opened_)
            admin_.attempt("ALTER USER IF EXISTS " + mysqlLiteral(login_.user) + "@'%' ACCOUNT LOCK;");
        opened_ = false;
    }

private:
    bool eligible(const QMDatabase& record, const QMRestoreEngine& engine) const {
        const std::string user = qm::client::user(record);
        auto plain = [](const std::string& text) { return text.find_first_of("'\\\"`") == std::string::npos; };
        if (user == engine.administrator.user || !plain(user) || !record.password) return false;
        const auto hosts = hexLines(admin_.run("SELECT HEX(Host) FROM mysql.user WHERE User = " + mysqlLiteral(user) + ";"));
        if (hosts.size() != 1 || !plain(hosts[0])) return false;
        const std::string grantee = mysqlLiteral("'" + user + "'@'" + hosts[0] + "'");
        // A database-wide grant names a pattern ("_" and "%" match any
        // character unless escaped): only the escaped name is this database
        // alone. A grant on a table, column or routine names it as it is.
        const std::string pattern = "(" + mysqlLiteral(qm::sql::mysqlGrantPattern(target_)) + ")";
        const std::string here = "(" + mysqlLiteral(target_) + ")";
        const std::string answer(qm::text::trimWhitespace(admin_.run(
            "SELECT (SELECT COUNT(*) FROM information_schema.USER_PRIVILEGES WHERE GRANTEE = " + grantee +
            " AND PRIVILEGE_TYPE <> 'USAGE') + (SELECT COUNT(*) FROM information_schema.SCHEMA_PRIVILEGES WHERE "
            "GRANTEE = " + grantee + " AND TABLE_SCHEMA NOT IN " + pattern +
            ") + (SELECT COUNT(*) FROM information_schema.TABLE_PRIVILEGES WHERE GRANTEE = " + grantee +
            " AND TABLE_SCHEMA NOT IN " + here +
            ") + (SELECT COUNT(*) FROM information_schema.COLUMN_PRIVILEGES WHERE GRANTEE = " + grantee +
            " AND TABLE_SCHEMA NOT IN " + here + ") + (SELECT COUNT(*) FROM mysql.procs_priv WHERE User = " +
            mysqlLiteral(user) + " AND Db NOT IN " + here + ") + (SELECT COUNT(*) FROM mysql.roles_mapping WHERE User = " +
            mysqlLiteral(user) + "), (SELECT COUNT(DISTINCT PRIVILEGE_TYPE) FROM information_schema.SCHEMA_PRIVILEGES "
            "WHERE GRANTEE = " + grantee + " AND TABLE_SCHEMA IN " + pattern +
            " AND PRIVILEGE_TYPE IN ('SELECT', 'INSERT', 'UPDATE', 'DELETE', 'CREATE', 'DROP', 'INDEX', 'ALTER', "
            "'CREATE TEMPORARY TABLES', 'LOCK TABLES', 'EXECUTE', 'CREATE VIEW', 'SHOW VIEW', 'CREATE ROUTINE', "
            "'ALTER ROUTINE', 'EVENT', 'TRIGGER'));")));
        if (answer != "0\t17") return false;
        // It logs in.
        RunRequest request{engine.client, connection({"127.0.0.1", engine.port, user, record.password}),
                           environment({"127.0.0.1", engine.port, user, record.password})};
        request.arguments.insert(request.arguments.end(), {"--batch", "--skip-column-names"});
        request.input = "SELECT 1;\n";
        try {
            return qm::restore::run(request).status == 0;
        } catch (const QMRestoreError&) {
            return false;
        }
    }

    const Administrator& admin_;
    std::string target_;
    QMRestoreEngine::Login login_;
    bool opened_ = false;
};

// The target's objects dropped, then those written down as `side` made
// again by `maker`: the database's objects are then whole.
void makeAgain(const Administrator& admin, const Maker& maker, const std::string& target, const fs::path& folder,
               const std::string& side) {
    const std::string tag = fs::path(folder).stem().string();
    admin.swap(dropObjects(target, contents(admin, target), marked(tag)), tag, false);
    for (const auto& file : KeptObjects::files(folder, side)) admin.runFile(file, target, maker.login());
}

// The target still has every trigger it had.
bool sameTriggers(const Administrator& admin, const std::string& target, const Contents& before) {
    try {
        auto now = contents(admin, target).triggers;
        auto then = before.triggers;
        std::sort(now.begin(), now.end());
        std::sort(then.begin(), then.end());
        return now == then;
    } catch (const QMRestoreError&) {
        return false;
    }
}

bool isLockWait(const QMRestoreError& error) {
    return std::string_view(error.what()).find("Lock wait timeout") != std::string_view::npos;
}

// A swap's statement that gave up waiting for a lock, in words naming the
// sessions there are.
QMRestoreError lockWaitFailure(const Administrator& admin) {
    std::string others;
    try {
        others = admin.sessions();
    } catch (const QMRestoreError&) {
    }
    return failure("MySQL waited " + std::to_string(kLockWaitSeconds) +
                   " seconds for the database's tables, which another session holds, so the restore gave up" +
                   (others.empty() ? std::string(".") : " (sessions now: " + others + ").") +
                   " End that session or its open transaction, then restore again.");
}

// Which side of a swap cut short stands: "restored" or "before", or none
// when that can't be told. The RENAME TABLE is done whole or not at all: the
// target's own tables in the replaced database, or the dump's tables gone
// from the restore's own database into the target, mean it was done; the
// dump's tables still in the restore's own database mean it wasn't. A target
// without tables of its own leaves the replaced database empty either way,
// so the dump's tables, written down before the swap, tell.
std::optional<std::string> standingSide(const Administrator& admin, const RestoreMark::Names& names,
                                        const fs::path& kept) {
    if (!contents(admin, names.replaced).tables.empty()) return "restored";
    std::error_code unread;
    const auto written = qm::file::readBounded(kept / KeptObjects::restoredTablesName, kRestoredTablesBound, unread);
    const auto inMade = contents(admin, names.made).tables;
    if (!written) {
        // Written down by a version that didn't note the dump's tables.
        if (!inMade.empty()) return "before";
        return std::nullopt;
    }
    const auto restored = hexLines(*written);
    // A dump without tables moved none: the target stands as it was.
    if (restored.empty()) return "before";
    const std::set<std::string> made(inMade.begin(), inMade.end());
    if (std::any_of(restored.begin(), restored.end(), [&](const auto& table) { return made.contains(table); }))
        return "before";
    const auto inTarget = contents(admin, names.target).tables;
    const std::set<std::string> target(inTarget.begin(), inTarget.end());
    if (std::all_of(restored.begin(), restored.end(), [&](const auto& table) { return target.contains(table); }))
        return "restored";
    return std::nullopt;
}

}  // namespace

void restoreMariaDB(const QMDatabase& database, const fs::path& dump, const QMRestoreEngine& engine) {
    const std::string target = engineName(database);
    const bool sandbox = mariadbHasSandbox(engine.client);
    const Administrator admin(engine, sandbox);
    const auto described = hexLines(admin.run(
        "SELECT HEX(DEFAULT_CHARACTER_SET_NAME) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = " +
        mysqlLiteral(target) + ";\nSELECT HEX(DEFAULT_COLLATION_NAME) FROM information_schema.SCHEMATA WHERE "
                               "SCHEMA_NAME = " +
        mysqlLiteral(target) + ";"));
    if (described.size() != 2) throw failure("The database " + target + " doesn't exist in MySQL.");
    // A server started without our switch (by an earlier version) would
    // write a table's DATA DIRECTORY or INDEX DIRECTORY wherever a file says.
    if (qm::text::trimWhitespace(admin.run("SELECT @@have_symlink;")) == "YES")
        throw QMRestoreError(QMRestoreError::Kind::refused,
                             "This MySQL server follows a table's DATA DIRECTORY and INDEX DIRECTORY outside its data "
                             "folder (it was started before Quillmere turned that off), so nothing was restored: the "
                             "database is as it was. Stop and start MySQL in Quillmere, then restore again.");

    // The copy the client reads: each object's definer becomes the login
    // that loads it. A statement larger than the server takes is told
    // before anything is made.
    std::optional<QMDumpDefiners::Copy> copy;
    try {
        copy.emplace(dump);
    } catch (const std::exception& error) {
        throw QMRestoreError(QMRestoreError::Kind::refused, error.what());
    }
    const std::string packet(qm::text::trimWhitespace(admin.run("SELECT @@max_allowed_packet;")));
    std::int64_t limit = 0;
    const auto parsed = std::from_chars(packet.data(), packet.data() + packet.size(), limit);
    const auto longest = static_cast<std::int64_t>(copy->longestStatement());
    if (parsed.ec == std::errc() && limit > 0 && longest + kStatementSlack > limit)
        throw QMRestoreError(
            QMRestoreError::Kind::refused,
            "The dump holds a statement of " + qm::text::byteCount(longest) +
                ", more than this MySQL server takes at once (its max_allowed_packet is " + qm::text::byteCount(limit) +
                "). Nothing was restored: the database is as it was. Stop and start MySQL in Quillmere so that it "
                "takes statements up to 1 GB.");

    // A login and a database for this restore alone: the login reaches that
    // database only, once at a time.
    const std::string name = "qm_restore_" + randomHex(16);
    const std::string password = randomHex(32);
    const std::string account = mysqlLiteral(name) + "@'%'";
    const std::string replaced = "qm_replaced_" + randomHex(16);
    bool done = false;
    bool oldMade = false;
    bool leftForSweep = false;
    // Marked before anything is made: a restore cut short here on is swept away later.
    RestoreMark mark(engine.dataRoot, {QMDatabaseType::mysql, name, replaced, target, false});
    struct Cleanup {
        const Administrator& admin;
        const std::string& name;
        const std::string& account;
        const std::string& replaced;
        const bool& done;
        const bool& oldMade;
        const bool& leftForSweep;
        RestoreMark& mark;
        ~Cleanup() {
            if (leftForSweep) return;
            if (!done) admin.attempt("KILL HARD USER " + mysqlLiteral(name) + ";");
            bool cleared = !oldMade || admin.attempt("DROP DATABASE IF EXISTS " + mysqlIdentifier(replaced) + ";");
            cleared = admin.attempt("DROP DATABASE IF EXISTS " + mysqlIdentifier(name) + ";") && cleared;
            cleared = admin.attempt("DROP USER IF EXISTS " + account + ";") && cleared;
            if (cleared) mark.settle();
        }
    } cleanup{admin, name, account, replaced, done, oldMade, leftForSweep, mark};

    admin.run("CREATE USER " + account + " IDENTIFIED BY " + mysqlLiteral(password) +
              " WITH MAX_USER_CONNECTIONS 1;\nCREATE DATABASE " + mysqlIdentifier(name) + " CHARACTER SET " +
              mysqlIdentifier(described[0]) + " COLLATE " + mysqlIdentifier(described[1]) +
              ";\nGRANT ALL PRIVILEGES ON " + mysqlIdentifier(qm::sql::mysqlGrantPattern(name)) + ".* TO " + account +
              ";");

    {
        auto request = clientRun(engine, QMRestoreEngine::Login{"127.0.0.1", engine.port, name, password}, name, sandbox);
        request.inputDescriptor = copy->descriptor();
        request.watched = &engine;
        request.endServerSide = [&] { admin.attempt("KILL HARD USER " + mysqlLiteral(name) + ";"); };
        throwUnlessSucceeded("mariadb", run(request), engine);
    }
    copy.reset();

    // The swap. The objects of both databases are written down first, as the
    // engine tells them, so that either set can be made again by the
    // administrator: the restored ones defined by the database's own login,
    // the target's own as they were. They are kept beside the restore's
    // mark, so that a restore cut short during the swap leaves them where
    // the sweep finds them.
    KeptObjects folder(engine.dataRoot, name);
    const Contents fresh = contents(admin, name);
    const Contents before = contents(admin, target);
    const Maker maker(admin, target, engine, &database, hasObjects(fresh) || hasObjects(before));
    folder.capture(admin, name, fresh, "restored");
    folder.capture(admin, target, before, "before");

    // Whatever stands in the target now dropped, and `side` made again;
    // false when that failed (the objects then stay written down).
    auto putBack = [&](const std::string& side) {
        try {
            makeAgain(admin, maker, target, folder.path(), side);
        } catch (const QMRestoreError&) {
            return false;
        }
        return true;
    };
    auto leftWrittenDown = [&](const QMRestoreError& error, const std::string& why) {
        folder.keep();
        leftForSweep = true;
        done = true;
        return QMRestoreError(QMRestoreError::Kind::unsettled,
                              std::string(error.what()) + "\n" + why +
                                  " They are written down and are made again when MySQL next starts in Quillmere or "
                                  "the database is next restored.");
    };

    // Triggers hold a table to its database: both sides lose theirs here
    // and get them back below; the target's other objects stay until its
    // tables have moved.
    folder.noteRestoredTables(fresh.tables);
    folder.swapping();
    admin.run("CREATE DATABASE " + mysqlIdentifier(replaced) + ";");
    oldMade = true;
    admin.endSessions(target);
    try {
        admin.swap(dropObjects(name, fresh, marked(name), true) + dropObjects(target, before, marked(name), true) +
                       moveTables({{target, before.tables}, {name, fresh.tables}}, {replaced, target}, marked(name)),
                   name, true);
    } catch (const QMRestoreError& error) {
        // Nothing moved: the target's triggers made again.
        std::optional<QMRestoreError> told;
        if (isLockWait(error)) told = lockWaitFailure(admin);
        // (A statement that waited dropped nothing of the target.)
        if (before.triggers.empty() || sameTriggers(admin, target, before) || putBack("before")) {
            if (told) throw *told;
            throw;
        }
        throw leftWrittenDown(told ? *told : error, "The database's triggers couldn't all be made again.");
    }
    try {
        makeAgain(admin, maker, target, folder.path(), "restored");
    } catch (const QMRestoreError& made) {
        // (A session that took a table's lock after the swap held a trigger up.)
        const QMRestoreError error = isLockWait(made) ? lockWaitFailure(admin) : made;
        // Back as it was: the restored tables out, the old ones in, the old objects made again.
        const std::string back =
            moveTables({{target, fresh.tables}, {replaced, before.tables}}, {name, target}, marked(name));
        bool tablesBack = false;
        try {
            admin.swap(dropObjects(target, contents(admin, target), marked(name), true) + back, name, false);
            tablesBack = true;
        } catch (const QMRestoreError&) {
        }
        if (tablesBack && putBack("before")) throw error;
        if (tablesBack) throw leftWrittenDown(error, "The database's old views, triggers, routines and events couldn't all be made again.");
        done = true;
        oldMade = false;
        throw QMRestoreError(QMRestoreError::Kind::unsettled,
                             std::string(error.what()) + "\nThe old tables couldn't be put back: they are in the database " +
                                 replaced + ".");
    }
    done = true;
}

bool clearMariaDB(const RestoreMark::Names& names, const QMRestoreEngine& engine) {
    const Administrator admin(engine, mariadbHasSandbox(engine.client));
    const fs::path kept = KeptObjects::folderOf(engine.dataRoot, names.made);
    std::error_code unread;
    if (fs::exists(kept / KeptObjects::swappingName, unread)) {
        // Cut short while the tables and objects changed places. Its
        // statements still waiting end first; then the RENAME TABLE, whole or
        // not at all, tells which side stands: the restored tables (the old
        // ones are in the replaced database) get the restored objects, the
        // old tables their own.
        admin.endTagged(names.made);
        try {
            const auto side = standingSide(admin, names, kept);
            if (!side) {
                std::cerr << "Quillmere: a MySQL restore into " << names.target
                          << " was cut short while its tables changed places, and where its tables stand doesn't "
                             "tell which views, triggers, routines and events belong there; they stay written down in "
                          << kept.string() << ", and what the restore made stays.\n";
                return false;
            }
            const Maker maker(admin, names.target, engine, nullptr, !KeptObjects::files(kept, *side).empty());
            makeAgain(admin, maker, names.target, kept, *side);
        } catch (const QMRestoreError& error) {
            std::cerr << "Quillmere: a MySQL restore into " << names.target
                      << " was cut short while its tables changed places, and its views, triggers, routines and "
                         "events couldn't be made again yet ("
                      << error.what() << "); they stay written down in " << kept.string() << ".\n";
            return false;
        }
        admin.attempt("SET SESSION lock_wait_timeout = 10;\nDROP DATABASE IF EXISTS " + mysqlIdentifier(names.replaced) + ";");
    }
    fs::remove_all(kept, unread);
    // A lock held elsewhere ends a statement of the sweep, not the sweep's
    // wait: what isn't cleared now stays marked for the next time.
    const std::string bounded = "SET SESSION lock_wait_timeout = 10;\n";
    admin.attempt("KILL HARD USER " + mysqlLiteral(names.made) + ";");
    // The restore's own database holds only what the dump made; the replaced
    // one holds the old tables once they were moved out, and is kept while
    // it holds any (the restore's error named it).
    bool cleared = admin.attempt(bounded + "DROP DATABASE IF EXISTS " + mysqlIdentifier(names.made) + ";");
    try {
        const auto tables = admin.run("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = " +
                                      mysqlLiteral(names.replaced) + ";");
        if (qm::text::trimWhitespace(tables) == "0")
            cleared = admin.attempt(bounded + "DROP DATABASE IF EXISTS " + mysqlIdentifier(names.replaced) + ";") && cleared;
    } catch (const QMRestoreError&) {
        cleared = false;
    }
    return admin.attempt(bounded + "DROP USER IF EXISTS " + mysqlLiteral(names.made) + "@'%';") && cleared;
}

}  // namespace qm::restore
