// A MySQL (MariaDB) restore: the dump loads into a new database as a login
// made for the restore alone; then the new database's tables take the old
// ones' place in one atomic RENAME TABLE, and its views, triggers, routines
// and events are made again in the target from the engine's own account of
// them (mariadb-dump of the new database), as the record's own login. When a
// step of that fails, the old tables and objects are put back the same way.

#include "Core/Text/QMText.hpp"
#include "Services/Databases/Engines/QMDatabaseSQL.hpp"
#include "Services/Databases/Restore/QMDumpDefiners.hpp"
#include "Services/Databases/Restore/QMRestoreSteps.hpp"
#include "Services/Databases/Tools/QMClientArguments.hpp"

#include "Core/QMSupportDirectory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <iostream>
#include <system_error>
#include <memory>

namespace fs = std::filesystem;

namespace qm::restore {

namespace {

using qm::sql::mysqlIdentifier;
using qm::sql::mysqlLiteral;

// A statement a little larger than its data still fits.
constexpr std::int64_t kStatementSlack = 1024;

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
                     {"--batch", "--local-infile=0", qm::client::mysqlPacketOption, "--database=" + database});
    return RunRequest{engine.client, std::move(arguments), environment(login)};
}

class Administrator {
public:
    Administrator(const QMRestoreEngine& engine, bool sandbox) : engine_(engine), sandbox_(sandbox) {}

    std::string run(const std::string& sql) const {
        auto arguments = connection(engine_.administrator);
        if (sandbox_) arguments.insert(arguments.begin() + 1, "--sandbox");
        arguments.insert(arguments.end(), {"--batch", "--skip-column-names", "--local-infile=0"});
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

    // mariadb-dump of the database's objects into `file`: its views when
    // `views` are given (each with the stand-in mariadb-dump makes first), else
    // its triggers, routines and events.
    void dump(const std::string& database, const std::vector<std::string>& views, const fs::path& file) const {
        auto arguments = connection(engine_.administrator);
        arguments.insert(arguments.end(), {"--skip-comments", "--no-data", qm::client::mysqlPacketOption,
                                           "--result-file=" + file.string()});
        if (views.empty())
            arguments.insert(arguments.end(), {"--no-create-info", "--triggers", "--routines", "--events"});
        else
            arguments.push_back("--skip-triggers");
        arguments.push_back("--");
        arguments.push_back(database);
        arguments.insert(arguments.end(), views.begin(), views.end());
        RunRequest request{engine_.dumper, std::move(arguments), environment(engine_.administrator)};
        const auto result = qm::restore::run(request);
        if (result.status != 0) throw failure(failureText("mariadb-dump", result));
    }

private:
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
std::string dropObjects(const std::string& database, const Contents& what, bool triggersOnly = false) {
    const std::string schema = mysqlIdentifier(database) + ".";
    std::string sql;
    for (const auto& name : what.triggers) sql += "DROP TRIGGER IF EXISTS " + schema + mysqlIdentifier(name) + ";\n";
    if (triggersOnly) return sql;
    for (const auto& name : what.views) sql += "DROP VIEW IF EXISTS " + schema + mysqlIdentifier(name) + ";\n";
    for (const auto& [kind, name] : what.routines)
        sql += std::string("DROP ") + kind + " IF EXISTS " + schema + mysqlIdentifier(name) + ";\n";
    for (const auto& name : what.events) sql += "DROP EVENT IF EXISTS " + schema + mysqlIdentifier(name) + ";\n";
    return sql;
}

// One RENAME TABLE, which the engine does whole or not at all.
std::string moveTables(const std::vector<std::pair<std::string, std::vector<std::string>>>& moves,
                       const std::vector<std::string>& into) {
    std::string list;
    for (std::size_t i = 0; i < moves.size(); ++i)
        for (const auto& table : moves[i].second)
            list += std::string(list.empty() ? "" : ", ") + mysqlIdentifier(moves[i].first) + "." +
                    mysqlIdentifier(table) + " TO " + mysqlIdentifier(into[i]) + "." + mysqlIdentifier(table);
    return list.empty() ? std::string() : "RENAME TABLE " + list + ";";
}

// A database's views and other objects as mariadb-dump writes them, ready to
// be made again by another login (their definer becomes that login).
struct Objects {
    std::unique_ptr<QMDumpDefiners::Copy> views;
    std::unique_ptr<QMDumpDefiners::Copy> others;
};

Objects capture(const Administrator& admin, const std::string& database, const Contents& what,
                const fs::path& folder, const std::string& tag) {
    auto copied = [](const fs::path& file) {
        try {
            return std::make_unique<QMDumpDefiners::Copy>(file);
        } catch (const std::exception& error) {
            throw failure(error.what());
        }
    };
    Objects objects;
    if (!what.triggers.empty() || !what.routines.empty() || !what.events.empty()) {
        const fs::path file = folder / (tag + "-objects.sql");
        admin.dump(database, {}, file);
        objects.others = copied(file);
    }
    if (!what.views.empty()) {
        const fs::path file = folder / (tag + "-views.sql");
        admin.dump(database, what.views, file);
        objects.views = copied(file);
    }
    return objects;
}

// The objects a swap writes down, in a folder beside the restore's mark,
// removed with the object unless the restore is cut short.
class KeptObjects {
public:
    static constexpr const char* swappingName = "swapping";
    static fs::path folderOf(const fs::path& dataRoot, const std::string& made) {
        return dataRoot / "restores" / (made + ".d");
    }
    KeptObjects(const fs::path& dataRoot, const std::string& made) : path_(folderOf(dataRoot, made)) {
        try {
            qm::createPrivateDirectories(path_);
        } catch (const std::exception& error) {
            throw failure(std::string("Couldn't make a folder for the database's objects: ") + error.what());
        }
    }
    ~KeptObjects() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    KeptObjects(const KeptObjects&) = delete;
    KeptObjects& operator=(const KeptObjects&) = delete;
    const fs::path& path() const { return path_; }
    // From here on the two databases change places.
    void swapping() const {
        const fs::path file = path_ / swappingName;
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const bool made = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        if (!made) throw failure("Couldn't write " + file.string() + ": " + std::generic_category().message(errno));
    }

private:
    fs::path path_;
};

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
    // Marked before anything is made: a restore cut short here on is swept away later.
    RestoreMark mark(engine.dataRoot, {QMDatabaseType::mysql, name, replaced, target, false});
    struct Cleanup {
        const Administrator& admin;
        const std::string& name;
        const std::string& account;
        const std::string& replaced;
        const bool& done;
        const bool& oldMade;
        RestoreMark& mark;
        ~Cleanup() {
            if (!done) admin.attempt("KILL HARD USER " + mysqlLiteral(name) + ";");
            bool cleared = !oldMade || admin.attempt("DROP DATABASE IF EXISTS " + mysqlIdentifier(replaced) + ";");
            cleared = admin.attempt("DROP DATABASE IF EXISTS " + mysqlIdentifier(name) + ";") && cleared;
            cleared = admin.attempt("DROP USER IF EXISTS " + account + ";") && cleared;
            if (cleared) mark.settle();
        }
    } cleanup{admin, name, account, replaced, done, oldMade, mark};

    admin.run("CREATE USER " + account + " IDENTIFIED BY " + mysqlLiteral(password) +
              " WITH MAX_USER_CONNECTIONS 1;\nCREATE DATABASE " + mysqlIdentifier(name) + " CHARACTER SET " +
              mysqlIdentifier(described[0]) + " COLLATE " + mysqlIdentifier(described[1]) +
              ";\nGRANT ALL PRIVILEGES ON " + mysqlIdentifier(qm::sql::mysqlGrantPattern(name)) + ".* TO " + account +
              ";");

    {
        InputFile input(copy->file());
        auto request = clientRun(engine, QMRestoreEngine::Login{"127.0.0.1", engine.port, name, password}, name, sandbox);
        request.inputDescriptor = input.descriptor();
        request.watched = &engine;
        request.endServerSide = [&] { admin.attempt("KILL HARD USER " + mysqlLiteral(name) + ";"); };
        throwUnlessSucceeded("mariadb", run(request), engine);
    }
    copy.reset();

    // The swap. The objects of both databases are written down first, as the
    // engine tells them, so that either set can be made again.
    // They are kept beside the restore's mark, so that a restore cut short
    // during the swap leaves them where the sweep finds them.
    KeptObjects folder(engine.dataRoot, name);
    const Contents fresh = contents(admin, name);
    const Contents before = contents(admin, target);
    Objects made = capture(admin, name, fresh, folder.path(), "restored");
    Objects kept = capture(admin, target, before, folder.path(), "before");

    // The record's own login makes the objects, so that each is its own.
    QMRestoreEngine::Login owner{"127.0.0.1", engine.port, qm::client::user(database), database.password};
    if ((!owner.password || owner.password->empty()) && owner.user == engine.administrator.user)
        owner.password = engine.administrator.password;
    auto makeAgain = [&](const Objects& objects) {
        for (const auto* file : {&objects.others, &objects.views}) {
            if (!*file) continue;
            InputFile input((*file)->file());
            auto request = clientRun(engine, owner, target, sandbox);
            request.inputDescriptor = input.descriptor();
            const auto result = run(request);
            if (result.status != 0) throw failure(failureText("mariadb", result));
        }
    };
    // The target's own objects made again, after whatever stands there now is dropped.
    auto putBack = [&]() {
        try {
            admin.run(dropObjects(target, contents(admin, target)));
            makeAgain(kept);
        } catch (const QMRestoreError&) {
            return false;
        }
        return true;
    };

    // Triggers hold a table to its database: both sides lose theirs here
    // (the target its views, routines and events too) and get them back below.
    folder.swapping();
    admin.run("CREATE DATABASE " + mysqlIdentifier(replaced) + ";");
    oldMade = true;
    try {
        admin.run(dropObjects(name, fresh, true) + dropObjects(target, before));
        const std::string swap = moveTables({{target, before.tables}, {name, fresh.tables}}, {replaced, target});
        if (!swap.empty()) admin.run(swap);
    } catch (const QMRestoreError& error) {
        if (putBack()) throw;
        done = true;
        throw QMRestoreError(QMRestoreError::Kind::unsettled,
                             std::string(error.what()) +
                                 "\nThe database's views, triggers, routines and events couldn't all be made again.");
    }
    try {
        makeAgain(made);
    } catch (const QMRestoreError& error) {
        // Back as it was: the restored tables out, the old ones in, the old objects made again.
        const std::string back = moveTables({{target, fresh.tables}, {replaced, before.tables}}, {name, target});
        bool tablesBack = false;
        try {
            admin.run(dropObjects(target, contents(admin, target)));
            if (!back.empty()) admin.run(back);
            tablesBack = true;
        } catch (const QMRestoreError&) {
        }
        if (tablesBack && putBack()) throw;
        done = true;
        oldMade = tablesBack;
        throw QMRestoreError(QMRestoreError::Kind::unsettled,
                             std::string(error.what()) +
                                 (tablesBack ? "\nThe database's old views, triggers, routines and events couldn't all "
                                               "be made again."
                                             : "\nThe old tables couldn't be put back: they are in the database " +
                                                   replaced + "."));
    }
    done = true;
}

bool clearMariaDB(const RestoreMark::Names& names, const QMRestoreEngine& engine) {
    // Cut short while the tables and objects changed places: what stands
    // where can't be told from here, so nothing is dropped; the database's
    // own objects stay written down beside the mark.
    const fs::path kept = KeptObjects::folderOf(engine.dataRoot, names.made);
    std::error_code unread;
    if (fs::exists(kept / KeptObjects::swappingName, unread)) {
        std::cerr << "Quillmere: a MySQL restore into " << names.target
                  << " was cut short while its tables changed places; nothing of it was swept. The database's views, "
                     "triggers, routines and events as they were are written down in "
                  << kept.string() << ", its former tables are in the database " << names.replaced
                  << " if they had moved, and the restored ones in " << names.made << ".\n";
        return false;
    }
    fs::remove_all(kept, unread);
    const Administrator admin(engine, mariadbHasSandbox(engine.client));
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
