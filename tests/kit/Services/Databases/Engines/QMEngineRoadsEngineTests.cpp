// Every road to the distribution's real PostgreSQL and MariaDB, each test on an
// engine of its own made in a fresh state folder: the set-up, the
// administration's statements, backups and restores run in our own
// environment; a first set-up that was cut short is made again; a server that
// goes down under a backup or a restore is told as such.

#include "QMDatabaseTestSupport.hpp"
#include "QMEngineTestUser.hpp"

#include "Core/Process/QMChildProcess.hpp"
#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Daemon/Launcher/QMUninstaller.hpp"
#include "Services/Databases/Catalogue/QMLinkedEngineInstaller.hpp"
#include "Services/Databases/Backups/QMBackupService.hpp"
#include "Services/Databases/Engines/QMEngineAdmin.hpp"
#include "Services/Databases/Engines/QMEngineProcesses.hpp"
#include "Services/Databases/Tools/QMDatabaseConsole.hpp"
#include "Services/Databases/Tools/QMDatabaseQuery.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <iostream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Q = QMDatabaseQuery;
using Kind = QMQueryOutcome::Kind;
using T = QMDatabaseType;

// An engine linked into a state folder of its own, which the tools find as
// they do in the programs.
struct FreshEngine {
    qmtest::DatabaseServiceHarness harness{false};
    qmtest::ScopedEnv stateFolder{"QM_STATE_DIR", harness.root().string()};
    QMInstalledService installed;
    std::string missing;

    explicit FreshEngine(T type) {
        if (auto linked = harness.installLinked(type, missing)) installed = *linked;
    }
    ~FreshEngine() {
        try {
            harness.run(harness.service().stopAll());
        } catch (const std::exception&) {
        }
    }

    template <class R>
    R run(boost::asio::awaitable<R> task) {
        return harness.run(std::move(task));
    }
    QMDatabase provision(T type, const std::string& name) {
        const QMDatabase record(QMUUID::random(), name, type, std::nullopt, QMDatabaseStatus::stopped, "127.0.0.1",
                                "dev", "pw 'x'", name);
        return run(harness.service().provision(record)).database;
    }
    QMQueryOutcome sql(const QMDatabase& database, const std::string& statement) {
        return run(Q::run(statement, database, std::nullopt));
    }
    // The one value a statement answers, or the failure's words.
    std::string cell(const QMDatabase& database, const std::string& statement) {
        const auto outcome = sql(database, statement);
        if (outcome.kind != Kind::result) return outcome.message;
        if (outcome.table.rows.size() != 1 || outcome.table.rows[0].size() != 1 || !outcome.table.rows[0][0])
            return "no single value";
        return *outcome.table.rows[0][0];
    }
    // Waits (as long as a loaded machine may need) until the statement answers `value`.
    bool waitFor(const QMDatabase& database, const std::string& statement, const std::string& value) {
        for (int i = 0; i < 1200; ++i) {
            if (cell(database, statement) == value) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // What redis-cli answers to `words` on the record's port.
    std::string redisCli(const QMDatabase& database, std::vector<std::string> words) {
        words.insert(words.begin(), {"-p", std::to_string(database.port)});
        return QMSubprocess::runSynchronously(installed.binaryURL("redis-cli"), words, std::nullopt, {}, true, 60)
            .output;
    }
    // A client of the engine as the record's login, running `statement` until
    // it ends (which a sleep in it delays).
    std::unique_ptr<QMChildProcess> client(const QMDatabase& database, const std::string& statement) {
        QMChildProcess::Options options;
        options.standardOutput = QMChildProcess::Stream::null;
        options.standardInput = std::string();
        const auto port = std::to_string(database.port);
        if (database.type == T::postgresql) {
            options.executable = installed.binaryURL("psql");
            options.arguments = {"-X", "-h", "127.0.0.1", "-p", port, "-U", "dev", "-d", *database.databaseName, "-c",
                                 statement};
            options.environment = {{"PGPASSWORD", *database.password}};
        } else {
            options.executable = installed.binaryURL("mysql");
            options.arguments = {"--no-defaults", "-h", "127.0.0.1", "-P", port, "-u", "dev", "-e", statement,
                                 *database.databaseName};
            options.environment = {{"MYSQL_PWD", *database.password}};
        }
        return std::make_unique<QMChildProcess>(options);
    }
};

// Runs an operation of a backup service on a thread of its own, so that the
// test can act while it waits.
template <class R>
std::future<R> inBackground(std::function<boost::asio::awaitable<R>()> operation) {
    return std::async(std::launch::async, [operation = std::move(operation)] {
        boost::asio::io_context io;
        auto result = boost::asio::co_spawn(io, operation(), boost::asio::use_future);
        io.run();
        return result.get();
    });
}

// Runs `body` for PostgreSQL and for MySQL, each on an engine of its own; an
// engine this machine lacks is left out.
void forEachEngine(const std::function<void(T, FreshEngine&)>& body) {
    for (const auto type : {T::postgresql, T::mysql}) {
        SCOPED_TRACE(std::string(qm::displayName(type)));
        FreshEngine engine(type);
        if (!engine.missing.empty()) {
            std::cout << qm::displayName(type) << " left out: " << engine.missing << std::endl;
            continue;
        }
        body(type, engine);
    }
}

std::optional<fs::path> setAsideFolder(const fs::path& engineFolder) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(engineFolder, error))
        if (entry.path().filename().string().starts_with("data.unfinished-")) return entry.path();
    return std::nullopt;
}

}  // namespace

// A login shell set up for a database elsewhere exports what libpq and the
// MariaDB client read: none of it reaches the engines' programs. The set-up,
// the administration's statements, a backup (whose client encoding can't hold
// the value) and a restore all run as they do without it.
TEST(QMEngineRoadsEngineTests, TheUsersEnvironmentChangesNothingAnEngineRoadRuns) {
    const qmtest::ScopedEnv ssl("PGSSLMODE", "require");
    const qmtest::ScopedEnv service("PGSERVICE", "nowhere");
    const qmtest::ScopedEnv standby("PGTARGETSESSIONATTRS", "standby");
    const qmtest::ScopedEnv readOnly("PGOPTIONS", "-c default_transaction_read_only=on");
    const qmtest::ScopedEnv encoding("PGCLIENTENCODING", "LATIN1");
    const qmtest::ScopedEnv host("MYSQL_HOST", "127.0.0.2");
    const qmtest::ScopedEnv port("MYSQL_TCP_PORT", "1");
    const qmtest::ScopedEnv socket("MYSQL_UNIX_PORT", "/nowhere/mysql.sock");
    const qmtest::ScopedEnv password("MYSQL_PWD", "not ours");
    forEachEngine([&](T type, FreshEngine& engine) {
        QMDatabase database;
        ASSERT_NO_THROW(database = engine.provision(type, "env_shop"));
        const std::string text = type == T::mysql ? "VARCHAR(20)" : "TEXT";
        ASSERT_EQ(engine.sql(database, "CREATE TABLE kept (k " + text + " PRIMARY KEY); INSERT INTO kept VALUES "
                                       "('\u00e9\U0001F600');")
                      .kind,
                  Kind::acknowledged);
        QMBackupService backups;
        fs::path dump;
        ASSERT_NO_THROW(dump = engine.run(backups.backup(database)));
        ASSERT_EQ(engine.sql(database, "DROP TABLE kept;").kind, Kind::acknowledged);
        ASSERT_NO_THROW(engine.run(backups.restore(database, dump)));
        EXPECT_EQ(engine.cell(database, "SELECT k FROM kept;"), "\u00e9\U0001F600");
    });
}

// The console opened in the user's terminal keeps the terminal's environment,
// but what a login shell set up for a database elsewhere sets (libpq's
// variables, a ~/.my.cnf with its own password and a certificate check)
// doesn't keep it from the local database, as the record's login.
TEST(QMEngineRoadsEngineTests, TheConsoleReachesItsDatabaseWhateverTheUsersShellSets) {
    forEachEngine([&](T type, FreshEngine& engine) {
        const auto database = engine.provision(type, "console_shop");
        qmtest::TempDir home("qm-console-home");
        qmtest::writeFile(home / ".my.cnf", "[client]\npassword=not-this-one\nssl-verify-server-cert\n");
        auto environment = QMDatabaseConsole::environment(database);
        for (const auto& [key, value] : std::map<std::string, std::string>{
                 {"HOME", home.path().string()},
                 {"PGSSLMODE", "require"},
                 {"PGSERVICE", "elsewhere"},
                 {"PGHOSTADDR", "127.0.0.2"},
                 {"PGTARGETSESSIONATTRS", "standby"},
                 {"PGOPTIONS", "-c default_transaction_read_only=on"}})
            environment[key] = value;
        const auto line = QMDatabaseConsole::launchCommand(
            database, engine.installed.binaryURL(type == T::postgresql ? "psql" : "mysql").string(), std::nullopt);
        QMChildProcess::Options options;
        options.executable = "/bin/sh";
        options.arguments = {"-c", line};
        options.environment = environment;
        options.standardInput = std::string("CREATE TABLE made_here (x INT); SELECT 6 * 7 AS answer;\n");
        options.standardError = QMChildProcess::Stream::toOutput;
        const auto result = QMSubprocess::runSynchronously(std::move(options), 60);
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find("42"), std::string::npos) << result.output;
        EXPECT_EQ(engine.cell(database, "SELECT COUNT(*) FROM made_here;"), "0");
    });
}

// A data folder whose first set-up was cut short (its program killed before
// the set-up's mark was written) never works: it is moved aside, kept, and
// the set-up made again, after which the engine answers.
TEST(QMEngineRoadsEngineTests, ACutShortFirstSetUpIsSetAsideAndMadeAgain) {
    forEachEngine([&](T type, FreshEngine& engine) {
        const QMEngineLayout layout{engine.harness.root()};
        ASSERT_NO_THROW(engine.run(engine.harness.service().initialize(type)));
        // What the set-up program had not yet written when it was killed.
        const bool postgres = type == T::postgresql;
        const auto folder = postgres ? layout.postgresFolder() : layout.mysqlFolder();
        const auto data = postgres ? layout.postgresData() : layout.mysqlData();
        fs::remove(postgres ? layout.postgresMarker() : layout.mysqlMarker());
        fs::remove(layout.mysqlInstalledMarker());
        fs::remove(postgres ? data / "global/pg_filenode.map" : data / "ibdata1");

        QMDatabase database;
        ASSERT_NO_THROW(database = engine.provision(type, "made_again"));
        EXPECT_EQ(engine.cell(database, "SELECT 6 * 7;"), "42");
        const auto aside = setAsideFolder(folder);
        ASSERT_TRUE(aside);
        EXPECT_TRUE(fs::exists(*aside / (postgres ? "PG_VERSION" : "mysql"))) << *aside;
        EXPECT_TRUE(fs::exists(postgres ? layout.postgresMarker() : layout.mysqlMarker()));

        // Set up to the end, it is used as it is from then on.
        ASSERT_NO_THROW(engine.run(engine.harness.service().stopAll()));
        ASSERT_NO_THROW(engine.run(engine.harness.service().start(database)));
        EXPECT_TRUE(engine.waitFor(database, "SELECT 6 * 7;", "42"));
        std::size_t asideCount = 0;
        for (const auto& entry : fs::directory_iterator(folder))
            asideCount += entry.path().filename().string().starts_with("data.unfinished-");
        EXPECT_EQ(asideCount, 1u);
    });
}

// A set-up of an earlier run whose caller was killed (initdb, or
// mariadb-install-db and the server it runs) goes on by itself: the next
// set-up waits until it has ended before it moves that folder aside and makes
// its own, so that nothing writes into the new one.
TEST(QMEngineRoadsEngineTests, ASetUpStillRunningFromAnEarlierRunIsWaitedFor) {
    forEachEngine([&](T type, FreshEngine& engine) {
        const bool postgres = type == T::postgresql;
        const QMEngineLayout layout{engine.harness.root()};
        const auto data = postgres ? layout.postgresData() : layout.mysqlData();
        fs::create_directories(data.parent_path());
        // The earlier run's set-up, as the service starts it, with nobody to wait for it.
        auto command = postgres ? qm::engines::postgresInitialize(layout, QMEngineAdmin::secretFile(layout.dataRoot))
                                : qm::engines::mysqlInitialize(layout, "nobody", false);
        QMEngineAdmin::secret(layout.dataRoot);
        QMChildProcess::Options options;
        options.executable = engine.installed.binaryURL(command.program);
        options.arguments = command.arguments;
        options.standardInput = std::string();
        options.standardOutput = QMChildProcess::Stream::null;
        auto earlier = std::make_unique<QMChildProcess>(options);
        for (int i = 0; i < 1200 && !fs::exists(data); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(data));

        QMDatabase database;
        ASSERT_NO_THROW(database = engine.provision(type, "after_earlier"));
        EXPECT_TRUE(earlier->poll()) << "the set-up began while the earlier one ran";
        EXPECT_EQ(engine.cell(database, "SELECT 6 * 7;"), "42");
        earlier->reap();
    });
}

// A data folder with a file of the engine's own gone: PostgreSQL's cluster,
// which pg_ctl starts, fails every session, and MariaDB ends as it starts.
// Neither is taken for a started engine: the start says why and names the
// data folder.
TEST(QMEngineRoadsEngineTests, AServerThatCantServeHasNotStarted) {
    forEachEngine([&](T type, FreshEngine& engine) {
        const bool postgres = type == T::postgresql;
        const QMEngineLayout layout{engine.harness.root()};
        const auto database = engine.provision(type, "damaged");
        engine.run(engine.harness.service().stopAll());
        const auto data = postgres ? layout.postgresData() : layout.mysqlData();
        fs::remove(data / (postgres ? "global/pg_filenode.map" : "ibdata1"));
        try {
            engine.run(engine.harness.service().start(database));
            ADD_FAILURE() << "a server that can't serve has started";
        } catch (const QMDatabaseError& error) {
            const std::string text = error.what();
            EXPECT_NE(text.find(postgres ? "fails every session" : "MySQL stopped as it started: InnoDB:"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find(data.string()), std::string::npos) << text;
        }
        if (!postgres) EXPECT_EQ(engine.run(engine.harness.service().status(type)), QMDatabaseStatus::stopped);
        // The damaged PostgreSQL can't write its last checkpoint, so a stop
        // leaves it to finish; it is ended at once here, leaving nothing
        // running (or left to finish) for the tests after this one.
        if (const auto pgctl = postgres ? engine.harness.registry().binaryPath(type, "pg_ctl") : std::nullopt)
            QMSubprocess::runSynchronously(*pgctl, {"-D", data.string(), "stop", "-m", "immediate", "-w"}, std::nullopt,
                                           {}, true, 60);
    });
}

// MariaDB killed while a backup waits on a table: the backup says the server
// stopped, in words, and keeps nothing.
TEST(QMEngineRoadsEngineTests, ABackupWhoseServerStopsSaysSo) {
    FreshEngine engine(T::mysql);
    if (!engine.missing.empty()) GTEST_SKIP() << engine.missing;
    const auto database = engine.provision(T::mysql, "cut_short");
    ASSERT_EQ(engine.sql(database, "CREATE TABLE t (id INT PRIMARY KEY); INSERT INTO t VALUES (1), (2);").kind,
              Kind::acknowledged);
    // The dump waits for the table another session holds.
    auto holder = engine.client(database, "LOCK TABLES t WRITE; SELECT SLEEP(600);");
    ASSERT_TRUE(engine.waitFor(database,
                               "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP%';",
                               "1"));
    auto backup = inBackground<fs::path>([database]() -> boost::asio::awaitable<fs::path> {
        QMBackupService backups;
        co_return co_await backups.backup(database);
    });
    ASSERT_TRUE(engine.waitFor(database,
                               "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'LOCK TABLES%' "
                               "AND ID <> CONNECTION_ID();",
                               "1"));
    const auto pid = std::stoi(qmtest::readFile(QMEngineLayout{engine.harness.root()}.mysqlPIDFile()));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    try {
        backup.get();
        ADD_FAILURE() << "the backup of a server that stopped succeeded";
    } catch (const QMBackupError& error) {
        const std::string text = error.what();
        EXPECT_TRUE(text.starts_with("MySQL stopped while the backup was being made, so no backup was saved")) << text;
    }
    EXPECT_TRUE(QMBackupService().backups(database).empty());
    holder->terminateGroup();
}

// A session of the restore killed by the system (as a PANIC ends one) takes
// the whole server down: into recovery, after which it takes connections
// again, or (as after a full disk, here with restart_after_crash off) to a
// stop. A server stopped at once leaves no crash in its log (nor does one
// whose disk is too full to write it) and is down all the same. The restore
// says which, and that nothing was restored, which holds once the server is
// back.
TEST(QMEngineRoadsEngineTests, ARestoreThatTakesPostgreSQLDownSaysWhetherItRecoversOrIsDown) {
    enum class Ending { recovers, shutsDown, stoppedAtOnce };
    for (const auto ending : {Ending::recovers, Ending::shutsDown, Ending::stoppedAtOnce}) {
        const bool restarts = ending == Ending::recovers;
        SCOPED_TRACE(restarts ? "it recovers" : ending == Ending::shutsDown ? "it shuts down" : "it is stopped at once");
        FreshEngine engine(T::postgresql);
        if (!engine.missing.empty()) GTEST_SKIP() << engine.missing;
        const auto database = engine.provision(T::postgresql, "restore_crash");
        ASSERT_EQ(engine.sql(database, "CREATE TABLE t (id INT PRIMARY KEY); INSERT INTO t VALUES (1), (2);").kind,
                  Kind::acknowledged);
        const auto backup = engine.run(QMBackupService().backup(database));
        ASSERT_EQ(engine.sql(database, "INSERT INTO t VALUES (3);").kind, Kind::acknowledged);
        // The restore's session is another login's: the administrator sees it.
        QMDatabase admin = database;
        admin.username = "quillmere";
        admin.password = QMEngineAdmin::secret(QMSupportDirectory::url());
        admin.databaseName = "postgres";
        if (ending == Ending::shutsDown) {
            ASSERT_EQ(engine.sql(admin, "ALTER SYSTEM SET restart_after_crash = off;").kind, Kind::acknowledged);
            ASSERT_EQ(engine.cell(admin, "SELECT pg_reload_conf();"), "t");
            ASSERT_TRUE(engine.waitFor(admin, "SHOW restart_after_crash;", "off"));
        }
        // The dump ends with a statement that waits, as a long one does.
        qmtest::TempDir folder;
        const auto dump = folder / "slow.sql";
        qmtest::writeFile(dump, qmtest::readFile(backup) + "\nSELECT pg_sleep(600);\n");
        auto restore = inBackground<void>([database, dump]() -> boost::asio::awaitable<void> {
            QMBackupService backups;
            co_await backups.restore(database, dump);
        });
        const std::string loading = "SELECT pid FROM pg_stat_activity WHERE query LIKE '%pg_sleep(600)%' AND "
                                    "pid <> pg_backend_pid()";
        ASSERT_TRUE(engine.waitFor(admin, "SELECT count(*) FROM (" + loading + ") s;", "1"));
        if (ending == Ending::stoppedAtOnce) {
            // The server's own immediate stop: no crash, no recovery.
            const auto pid = qmtest::readFile(QMEngineLayout{engine.harness.root()}.postgresPIDFile());
            ASSERT_EQ(::kill(std::stoi(pid.substr(0, pid.find('\n'))), SIGQUIT), 0);
        } else {
            ASSERT_EQ(::kill(std::stoi(engine.cell(admin, loading + ";")), SIGKILL), 0);
        }
        try {
            restore.get();
            ADD_FAILURE() << "a restore whose server went down succeeded";
        } catch (const QMBackupError& error) {
            const std::string text = error.what();
            EXPECT_NE(text.find("PostgreSQL went down during the restore"), std::string::npos) << text;
            if (restarts)
                EXPECT_TRUE(text.find("has recovered") != std::string::npos ||
                            text.find("is recovering") != std::string::npos)
                    << text;
            else
                EXPECT_NE(text.find("has shut down: it stays down until it is started again"), std::string::npos)
                    << text;
            EXPECT_EQ(text.find(restarts ? "shut down" : "recover"), std::string::npos) << text;
            EXPECT_NE(text.find("Nothing was restored"), std::string::npos) << text;
        }
        if (restarts) EXPECT_TRUE(engine.waitFor(database, "SELECT count(*) FROM t;", "3"));
    }
}

// A stop that outlasts its limit (the engine made slow to stop: PostgreSQL's
// checkpointer, which writes the last checkpoint, or MariaDB itself, held)
// never kills the engine: the stop says it was left to finish on its own, and
// until it has, it is no server to use nor one a quit signals. An engine on its
// way out is known as such by another instance over the same data too (a
// window opened after a quit) from the engine's own record, and a start there
// waits for it; once it has ended cleanly, it starts again with every row.
TEST(QMEngineRoadsEngineTests, AStopPastItsLimitLeavesTheEngineToFinishNeverKilled) {
    forEachEngine([&](T type, FreshEngine& engine) {
        const bool postgres = type == T::postgresql;
        const QMEngineLayout layout{engine.harness.root()};
        auto& service = engine.harness.service();
        const auto database = engine.provision(type, "left_alone");
        ASSERT_EQ(engine.sql(database, "CREATE TABLE kept (k INT PRIMARY KEY); INSERT INTO kept VALUES (1), (2), (3);")
                      .kind,
                  Kind::acknowledged);
        const auto pidFile = postgres ? layout.postgresPIDFile() : layout.mysqlPIDFile();
        const auto log = postgres ? layout.postgresLog() : layout.mysqlLog();
        // Waits until the server has ended, then for its clean end in its log.
        const auto endedCleanly = [&](pid_t server, std::uintmax_t logFrom) {
            for (int i = 0; i < 1200 && qmtest::processLives(server); ++i) std::this_thread::sleep_for(100ms);
            const auto said = qmtest::readFile(log).substr(logFrom);
            return !qmtest::processLives(server) &&
                   said.find(postgres ? "database system is shut down" : "Shutdown complete") != std::string::npos;
        };

        // A stop of this instance gives up waiting (before the bound past
        // which an engine that shows no shutdown of its own counts as not
        // answering, which MariaDB, held itself, would).
        pid_t server = std::stoi(qmtest::readFile(pidFile));
        auto logFrom = fs::file_size(log);
        {
            qmtest::HeldProcess held(qmtest::slowToStop(type, server));
            ASSERT_GT(held.pid, 0);
            QMDatabaseService::Timing quick;
            quick.engineExitLimit = 1;
            quick.stopCommandLimit = 2;
            quick.shutdownBeginLimit = 600;
            service.setTiming(quick);
            try {
                engine.run(service.stopEngine(type));
                ADD_FAILURE() << "the stop waited for the engine";
            } catch (const QMDatabaseError& error) {
                EXPECT_EQ(error.kind(), QMDatabaseError::Kind::stopFailed);
                EXPECT_NE(std::string(error.what()).find(std::string(qm::displayName(type)) +
                                                         " was still saving its data after 1 seconds, so it was left "
                                                         "to finish on its own"),
                          std::string::npos)
                    << error.what();
            }
            ASSERT_TRUE(qmtest::processLives(server)) << "the engine was ended while it saved";
            EXPECT_EQ(QMEngineProcesses::leftToFinish(), std::vector<T>{type});
            const auto listed = QMEngineProcesses::running();
            EXPECT_NE(std::find(listed.begin(), listed.end(), QMEngineProcesses::Entry{type, server, true}),
                      listed.end());
            EXPECT_EQ(engine.run(service.status(type)), QMDatabaseStatus::stopped);
            try {
                engine.run(service.start(database));
                ADD_FAILURE() << "a start took the engine on its way out for one that runs";
            } catch (const QMDatabaseError& error) {
                EXPECT_NE(std::string(error.what()).find("is still saving its data before it stops"),
                          std::string::npos)
                    << error.what();
            }
            service.setTiming(QMDatabaseService::Timing{});
        }
        ASSERT_TRUE(endedCleanly(server, logFrom));
        EXPECT_TRUE(QMEngineProcesses::leftToFinish().empty());
        ASSERT_NO_THROW(engine.run(service.start(database)));
        ASSERT_TRUE(engine.waitFor(database, "SELECT COUNT(*) FROM kept;", "3"));

        // Asked to stop by another program: only the engine's own record says so
        // (PostgreSQL's PID file, MariaDB's log, whose line is written here for
        // the held server, which writes it once it gets to its shutdown).
        server = std::stoi(qmtest::readFile(pidFile));
        logFrom = fs::file_size(log);
        {
            qmtest::HeldProcess held(qmtest::slowToStop(type, server));
            ASSERT_GT(held.pid, 0);
            ASSERT_EQ(::kill(server, postgres ? SIGINT : SIGTERM), 0);
            if (postgres) {
                const auto stopping = [&] { return qmtest::readFile(pidFile).find("\nstopping") != std::string::npos; };
                for (int i = 0; i < 1200 && !stopping(); ++i) std::this_thread::sleep_for(50ms);
                ASSERT_TRUE(stopping());
            } else {
                std::ofstream out(log, std::ios::app);
                out << "2026-01-01  0:00:00 0 [Note] /usr/sbin/mariadbd (initiated by: unknown): Normal shutdown\n";
            }
            std::promise<void> looked;
            auto other = std::async(std::launch::async, [&] {
                boost::asio::io_context io;
                QMDatabaseService instance(io.get_executor(), engine.harness.root());
                instance.setRunningAsRoot(false);
                const auto onIt = [&](auto task) {
                    auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
                    io.restart();
                    io.run();
                    return result.get();
                };
                const auto status = onIt(instance.status(type));
                looked.set_value();
                onIt(instance.start(database));
                onIt(instance.waitUntilReady(type));
                onIt(instance.stopAll());
                return status;
            });
            looked.get_future().wait();
            ASSERT_TRUE(qmtest::processLives(server));
            held.release();
            EXPECT_EQ(other.get(), QMDatabaseStatus::stopped);
        }
        EXPECT_TRUE(endedCleanly(server, logFrom));
        ASSERT_NO_THROW(engine.run(service.start(database)));
        EXPECT_TRUE(engine.waitFor(database, "SELECT COUNT(*) FROM kept;", "3"));
    });
}

namespace {

// The server of an engine that runs, by its PID file.
pid_t serverOf(T type, const QMEngineLayout& layout) {
    const auto file = type == T::postgresql ? layout.postgresPIDFile()
                      : type == T::mysql    ? layout.mysqlPIDFile()
                                            : layout.redisPIDFile();
    const auto text = qmtest::readFile(file);
    return text.empty() ? 0 : std::stoi(text);
}

// Runs `body` for every engine this machine has, each on an engine of its
// own, set up and running (Redis with a record of its own).
void forEveryEngine(const std::function<void(T, FreshEngine&, const QMDatabase&)>& body) {
    for (const auto type : {T::postgresql, T::mysql, T::redis}) {
        SCOPED_TRACE(std::string(qm::displayName(type)));
        FreshEngine engine(type);
        if (!engine.missing.empty()) {
            std::cout << qm::displayName(type) << " left out: " << engine.missing << std::endl;
            continue;
        }
        QMDatabase database;
        if (type == T::redis) {
            database = QMDatabase(QMUUID::random(), "cache", type, std::nullopt, QMDatabaseStatus::stopped,
                                  "127.0.0.1", std::nullopt, std::nullopt, std::nullopt);
            database = engine.run(engine.harness.service().provision(database)).database;
        } else {
            database = engine.provision(type, "paused_shop");
        }
        body(type, engine, database);
    }
}

}  // namespace

// A server that takes connections and answers nothing (paused here with
// SIGSTOP, as a hung one behaves): a start says it hasn't started, a
// statement ends at its bound, both in words; a stop, seeing no shutdown
// begin in the engine's own records, ends it after saying so, and it starts
// again with its data. Its end is no end "by itself".
TEST(QMEngineRoadsEngineTests, APausedEngineIsToldInWordsAndEndedByItsStop) {
    forEveryEngine([&](T type, FreshEngine& engine, const QMDatabase& database) {
        auto& service = engine.harness.service();
        const QMEngineLayout layout{engine.harness.root()};
        const pid_t server = serverOf(type, layout);
        ASSERT_GT(server, 1);
        // (What earlier tests' engines left noted is not this one's.)
        QMEngineProcesses::takeEndedByItself(type);
        QMDatabaseService::Timing quick;
        quick.answerLimit = 2;
        quick.clientLimit = 4;
        quick.stopCommandLimit = 2;
        quick.shutdownBeginLimit = 2;
        quick.engineExitLimit = 600;
        service.setTiming(quick);
        {
            qmtest::HeldProcess held(server);
            try {
                engine.run(service.ensureAnswering(type));
                ADD_FAILURE() << "a paused engine counted as started";
            } catch (const QMDatabaseError& error) {
                EXPECT_NE(std::string(error.what()).find("runs (process " + std::to_string(server) +
                                                         ") but didn\u2019t answer within 2 seconds"),
                          std::string::npos)
                    << error.what();
            }
            if (type != T::redis) {
                try {
                    engine.run(service.dropDatabase("not_there", type, 0));
                    ADD_FAILURE() << "a statement to a paused engine answered";
                } catch (const QMDatabaseError& error) {
                    EXPECT_NE(std::string(error.what()).find("didn\u2019t answer within 4 seconds"), std::string::npos)
                        << error.what();
                }
            }
            try {
                engine.run(service.stopEngine(type));
                ADD_FAILURE() << "the stop of a paused engine said nothing";
            } catch (const QMDatabaseError& error) {
                EXPECT_EQ(error.kind(), QMDatabaseError::Kind::stopFailed);
                EXPECT_NE(std::string(error.what()).find("didn\u2019t begin to stop within 2 seconds of being asked "
                                                         "and wasn\u2019t saving"),
                          std::string::npos)
                    << error.what();
                EXPECT_EQ(std::string(error.what()).find("last save is gone") != std::string::npos, type == T::redis)
                    << error.what();
            }
            EXPECT_FALSE(qmtest::processLives(server));
        }
        EXPECT_EQ(engine.run(service.status(type)), QMDatabaseStatus::stopped);
        EXPECT_FALSE(QMEngineProcesses::takeEndedByItself(type));
        service.setTiming(QMDatabaseService::Timing{});
        ASSERT_TRUE(engine.run(service.startEngineIfStopped(type)));
        ASSERT_TRUE(engine.run(service.waitUntilReady(type)));
        EXPECT_NO_THROW(engine.run(service.ensureAnswering(type)));
        if (type != T::redis) EXPECT_TRUE(engine.waitFor(database, "SELECT 6 * 7;", "42"));
    });
}

// An engine killed (or crashed) is noticed by the next look at it, which tells
// it once, with its log's last words and, for Redis, what was lost.
TEST(QMEngineRoadsEngineTests, AnEngineThatEndsByItselfIsToldWithItsLogsLastWords) {
    forEveryEngine([&](T type, FreshEngine& engine, const QMDatabase&) {
        auto& service = engine.harness.service();
        const QMEngineLayout layout{engine.harness.root()};
        const pid_t server = serverOf(type, layout);
        ASSERT_GT(server, 1);
        ASSERT_EQ(::kill(server, SIGKILL), 0);
        for (int i = 0; i < 1200 && engine.run(service.status(type)) == QMDatabaseStatus::running; ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_EQ(engine.run(service.status(type)), QMDatabaseStatus::stopped);
        const auto words = QMEngineProcesses::takeEndedByItself(type);
        ASSERT_TRUE(words);
        EXPECT_TRUE(words->starts_with(std::string(qm::displayName(type)) + " ended by itself")) << *words;
        EXPECT_NE(words->find("The last words of its log ("), std::string::npos) << *words;
        EXPECT_EQ(words->find("last save is gone") != std::string::npos, type == T::redis) << *words;
        EXPECT_FALSE(QMEngineProcesses::takeEndedByItself(type));
    });
}

// Removing a MySQL database that a session holds a transaction on ends that
// session, as PostgreSQL's removal does, instead of waiting for it to let go.
TEST(QMEngineRoadsEngineTests, RemovingAMySQLDatabaseEndsItsSessions) {
    FreshEngine engine(T::mysql);
    if (!engine.missing.empty()) GTEST_SKIP() << engine.missing;
    const auto database = engine.provision(T::mysql, "held_shop");
    ASSERT_EQ(engine.sql(database, "CREATE TABLE t (k INT PRIMARY KEY) ENGINE=InnoDB; INSERT INTO t VALUES (1);").kind,
              Kind::acknowledged);
    // A database whose name differs by case only is another one: its
    // session, and the transaction it holds, stay.
    const auto twin = engine.provision(T::mysql, "Held_Shop");
    ASSERT_EQ(twin.databaseName, std::optional<std::string>("Held_Shop"));
    ASSERT_EQ(engine.sql(twin, "CREATE TABLE t (k INT PRIMARY KEY) ENGINE=InnoDB;").kind, Kind::acknowledged);
    auto twinHolder = engine.client(twin, "BEGIN; INSERT INTO t VALUES (7); SELECT SLEEP(600);");
    auto holder = engine.client(database, "BEGIN; SELECT * FROM t FOR UPDATE; SELECT SLEEP(600);");
    ASSERT_TRUE(engine.waitFor(database,
                               "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP%';",
                               "2"));
    ASSERT_NO_THROW(engine.run(engine.harness.service().dropDatabase("held_shop", T::mysql, 0)));
    EXPECT_NE(engine.sql(database, "SELECT 1;").kind, Kind::result) << "the database outlived its removal";
    for (int i = 0; i < 1200 && !holder->poll(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(holder->poll()) << "the session holding the database lives on";
    holder->reap();
    EXPECT_FALSE(twinHolder->poll()) << "the session of another database was ended";
    EXPECT_EQ(engine.cell(twin, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE BINARY DB = 'Held_Shop' "
                                "AND INFO LIKE 'SELECT SLEEP%';"),
              "1");
    twinHolder->signalGroup(SIGKILL);
    twinHolder->reap();
}

// MariaDB's set-up, start and statements in a state folder whose path holds
// spaces (a home folder such as "/home/John Smith"), as the other engines.
TEST(QMEngineRoadsEngineTests, MariaDBSetsUpInAFolderWhosePathHoldsASpace) {
    qmtest::TempDir spaced("qm engine state");
    const auto root = spaced.path() / "John Smith" / "Quillmere";
    fs::create_directories(root);
    const qmtest::ScopedEnv stateFolder("QM_STATE_DIR", root.string());
    std::optional<QMServiceDefinition> entry;
    if (const auto manifest = QMServiceManifest::bundled())
        for (const auto& candidate : manifest->services)
            if (candidate.type == T::mysql) entry = candidate;
    if (!entry) GTEST_SKIP() << "no catalogue entry";
    QMServiceRegistry registry(root);
    try {
        QMLinkedEngineInstaller::install(*entry, root, registry);
    } catch (const std::exception& error) {
        GTEST_SKIP() << "not on this machine: " << error.what();
    }
    registry.setPort(qmtest::freeTCPPort(), T::mysql);
    boost::asio::io_context io;
    QMDatabaseService service(io.get_executor(), root);
    const auto run = [&](auto task) {
        auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
        io.restart();
        io.run();
        return result.get();
    };
    const QMDatabase record(QMUUID::random(), "spaced", T::mysql, std::nullopt, QMDatabaseStatus::stopped, "127.0.0.1",
                            "dev", "pw", "spaced");
    QMDatabase made;
    ASSERT_NO_THROW(made = run(service.provision(record)).database);
    EXPECT_EQ(run(service.status(T::mysql)), QMDatabaseStatus::running);
    EXPECT_TRUE(fs::exists(QMEngineLayout{root}.mysqlData() / "mysql"));
    const auto answer = run(Q::run("SELECT 6 * 7;", made, std::nullopt));
    ASSERT_EQ(answer.kind, Kind::result) << answer.message;
    ASSERT_EQ(answer.table.rows.size(), 1u);
    EXPECT_EQ(answer.table.rows[0][0], std::optional<std::string>("42"));
    run(service.stopAll());
}

// The uninstaller's "delete data" while Redis saves a data set that takes
// longer than the stop waits: Redis's folder is never deleted under it. It
// stays, with the state folder's own files, the step says so instead of done,
// and Redis finishes its save there.
TEST(QMEngineRoadsEngineTests, UninstallingDuringASlowSaveKeepsTheEnginesFolder) {
    FreshEngine engine(T::redis);
    if (!engine.missing.empty()) GTEST_SKIP() << engine.missing;
    const QMEngineLayout layout{engine.harness.root()};
    QMDatabase database(QMUUID::random(), "cache", T::redis, std::nullopt, QMDatabaseStatus::stopped, "127.0.0.1",
                        std::nullopt, std::nullopt, std::nullopt);
    database = engine.run(engine.harness.service().provision(database)).database;
    const auto cli = [&](std::vector<std::string> words) { return engine.redisCli(database, std::move(words)); };
    // 40,000 keys at 100 microseconds each: a save of four seconds, past the
    // stop's limit of one.
    ASSERT_EQ(cli({"eval", "for i = 1, 40000 do redis.call('set', 'kept:' .. i, i) end return 1", "0"}), "1\n");
    ASSERT_EQ(cli({"config", "set", "rdb-key-save-delay", "100"}), "OK\n");
    const pid_t server = serverOf(T::redis, layout);
    qmtest::writeFile(layout.dataRoot / "config.json", "{}");
    qmtest::writeFile(layout.dataRoot / "notes/other.txt", "goes");
    const qmtest::ScopedEnv limit("QM_TEST_ENGINE_EXIT_LIMIT", "1");
    QMUninstaller::Platform platform;
    platform.removeCommandLineTools = [](const fs::path&) {};
    QMUninstaller::Options options;
    options.deleteData = true;
    boost::asio::io_context io;
    auto answered = boost::asio::co_spawn(io, QMUninstaller(platform).run(options), boost::asio::use_future);
    io.run();
    const auto results = answered.get();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].succeeded);
    ASSERT_TRUE(results[0].detail);
    EXPECT_NE(results[0].detail->find("Redis (process " + std::to_string(server) + ") still runs from \u201C" +
                                      layout.redisFolder().string() + "\u201D"),
              std::string::npos)
        << *results[0].detail;
    EXPECT_NE(results[0].detail->find("so that folder was kept"), std::string::npos) << *results[0].detail;
    EXPECT_TRUE(fs::is_directory(layout.redisFolder()));
    EXPECT_TRUE(fs::exists(layout.dataRoot / "config.json"));
    EXPECT_FALSE(fs::exists(layout.dataRoot / "notes"));
    ASSERT_TRUE(qmtest::processLives(server)) << "the stop didn't outlast its limit";
    for (int i = 0; i < 2400 && qmtest::processLives(server); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(qmtest::processLives(server));
    EXPECT_GT(fs::file_size(layout.redisFolder() / "dump.rdb"), 40000u);
}

// A Redis that can't write its snapshot (its folder closed to it here, as a
// full disk does) refuses to stop and runs on with its data in memory: the
// stop says so, and the engine is named for a quit to tell, until it ends.
TEST(QMEngineRoadsEngineTests, ARedisThatCantSaveIsNamedForTheQuit) {
    FreshEngine engine(T::redis);
    if (!engine.missing.empty()) GTEST_SKIP() << engine.missing;
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
    const QMEngineLayout layout{engine.harness.root()};
    QMDatabase database(QMUUID::random(), "cache", T::redis, std::nullopt, QMDatabaseStatus::stopped, "127.0.0.1",
                        std::nullopt, std::nullopt, std::nullopt);
    database = engine.run(engine.harness.service().provision(database)).database;
    const pid_t server = serverOf(T::redis, layout);
    ASSERT_GT(server, 1);
    EXPECT_TRUE(QMEngineProcesses::unableToSave().empty());
    fs::permissions(layout.redisFolder(), fs::perms::owner_read | fs::perms::owner_exec);
    try {
        engine.run(engine.harness.service().stopEngine(T::redis));
        ADD_FAILURE() << "a Redis that can't save stopped";
    } catch (const QMDatabaseError& error) {
        EXPECT_NE(std::string(error.what()).find("Redis couldn't save its data, so it keeps running with it"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_TRUE(qmtest::processLives(server));
    EXPECT_EQ(QMEngineProcesses::unableToSave(), std::vector<T>{T::redis});
    fs::permissions(layout.redisFolder(), fs::perms::owner_all);
    ASSERT_NO_THROW(engine.run(engine.harness.service().stopEngine(T::redis)));
    EXPECT_TRUE(QMEngineProcesses::unableToSave().empty());
}

// A Redis whose log is out of its reach (moved away, or unwritable on a full
// disk: a folder stands at its path here) says nothing of its shutdown there.
// One still writing its snapshot past the bound is saving, and is waited for
// to the end; one that refused to stop (its snapshot can't be put in place)
// answers again, and runs on with its data. Neither is ever killed.
TEST(QMEngineRoadsEngineTests, ARedisWhoseLogIsOutOfReachIsNeverKilledWhileItSavesOrRefuses) {
    FreshEngine engine(T::redis);
    if (!engine.missing.empty()) GTEST_SKIP() << engine.missing;
    const QMEngineLayout layout{engine.harness.root()};
    auto& service = engine.harness.service();
    QMDatabase database(QMUUID::random(), "cache", T::redis, std::nullopt, QMDatabaseStatus::stopped, "127.0.0.1",
                        std::nullopt, std::nullopt, std::nullopt);
    database = engine.run(service.provision(database)).database;
    const auto cli = [&](std::vector<std::string> words) { return engine.redisCli(database, std::move(words)); };
    const auto log = layout.redisLog();
    const auto snapshot = layout.redisFolder() / "dump.rdb";
    const auto logOutOfReach = [&] {
        std::error_code ignored;
        fs::remove_all(log, ignored);
        fs::create_directories(log / "rotated");
    };
    QMDatabaseService::Timing quick;
    quick.shutdownBeginLimit = 2;
    quick.answerLimit = 2;
    quick.engineExitLimit = 600;

    // Refused: its snapshot can't take the place of the old one.
    pid_t server = serverOf(T::redis, layout);
    ASSERT_GT(server, 1);
    ASSERT_EQ(cli({"set", "kept", "1"}), "OK\n");
    {
        std::error_code ignored;
        fs::remove(snapshot, ignored);
    }
    fs::create_directories(snapshot / "in-the-way");
    logOutOfReach();
    service.setTiming(quick);
    try {
        engine.run(service.stopEngine(T::redis));
        ADD_FAILURE() << "a Redis that can't save stopped";
    } catch (const QMDatabaseError& error) {
        EXPECT_NE(std::string(error.what()).find("Redis couldn't save its data, so it keeps running with it"),
                  std::string::npos)
            << error.what();
    }
    ASSERT_TRUE(qmtest::processLives(server)) << "a Redis that refused to stop was killed with its data";
    EXPECT_EQ(QMEngineProcesses::unableToSave(), std::vector<T>{T::redis});
    EXPECT_EQ(cli({"get", "kept"}), "1\n");
    fs::remove_all(snapshot);

    // Saving: 100,000 keys at 100 microseconds each, a save of ten seconds,
    // well past the bound.
    ASSERT_EQ(cli({"eval", "for i = 1, 100000 do redis.call('set', 'kept:' .. i, i) end return 1", "0"}), "1\n");
    ASSERT_EQ(cli({"config", "set", "rdb-key-save-delay", "100"}), "OK\n");
    try {
        engine.run(service.stopEngine(T::redis));
    } catch (const QMDatabaseError& error) {
        EXPECT_EQ(std::string(error.what()).find("so it was ended"), std::string::npos) << error.what();
    }
    for (int i = 0; i < 2400 && qmtest::processLives(server); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(qmtest::processLives(server));
    ASSERT_TRUE(fs::is_regular_file(snapshot)) << "the save was cut short";
    EXPECT_GT(fs::file_size(snapshot), 100000u);
    service.setTiming(QMDatabaseService::Timing{});
    fs::remove_all(log);
}

// An app whose pool logs in as the engine's administrator (a record's default
// login) can take every connection PostgreSQL has, its reserved ones too: the
// administration's statement then says so, with what holds them and what to
// do, not the engine's words alone.
TEST(QMEngineRoadsEngineTests, AnEngineWhoseConnectionsAnAppHoldsSaysSoToItsAdministration) {
    FreshEngine engine(T::postgresql);
    if (!engine.missing.empty()) GTEST_SKIP() << engine.missing;
    auto& service = engine.harness.service();
    const auto database = engine.provision(T::postgresql, "pooled");
    const auto port = std::to_string(database.port);
    const auto secret = QMEngineAdmin::secret(engine.harness.root());
    const auto asAdmin = [&](const std::string& statement) {
        return QMSubprocess::runSynchronously(engine.installed.binaryURL("psql"),
                                              {"-X", "-h", "127.0.0.1", "-p", port, "-U", "quillmere", "-d",
                                               "postgres", "-c", statement},
                                              std::nullopt, {{"PGPASSWORD", secret}}, true, 60);
    };
    // Five connections in all, three of them kept for superusers.
    ASSERT_EQ(asAdmin("ALTER SYSTEM SET max_connections = 5;").status, 0);
    engine.run(service.stopEngine(T::postgresql));
    ASSERT_TRUE(engine.run(service.startEngineIfStopped(T::postgresql)));
    const pid_t server = serverOf(T::postgresql, QMEngineLayout{engine.harness.root()});
    ASSERT_GT(server, 1);
    std::vector<std::unique_ptr<QMChildProcess>> pool;
    const auto full = [&] {
        return asAdmin("SELECT 1;").output.find("too many clients") != std::string::npos;
    };
    // The pool's sessions busy in their statement, as the server's process
    // titles show them: counted without a connection of the test's own, which
    // taken while the pool still logs in would leave one of its clients
    // refused and a connection free.
    const auto sessionsInStatement = [&] {
        int sessions = 0;
        for (const auto& title : qmtest::childTitles(server))
            if (title.starts_with("postgres: quillmere postgres ") && title.find(") SELECT") != std::string::npos)
                ++sessions;
        return sessions;
    };
    const auto poolEnded = [&] {
        return std::any_of(pool.begin(), pool.end(), [](const auto& client) { return client->poll(); });
    };
    for (int i = 0; i < 5; ++i) {
        QMChildProcess::Options options;
        options.executable = engine.installed.binaryURL("psql");
        options.arguments = {"-X", "-h", "127.0.0.1", "-p", port, "-U", "quillmere", "-d", "postgres", "-c",
                             "SELECT pg_sleep(600);"};
        options.environment = {{"PGPASSWORD", secret}};
        options.standardInput = std::string();
        options.standardOutput = QMChildProcess::Stream::null;
        pool.push_back(std::make_unique<QMChildProcess>(options));
    }
    for (int i = 0; i < 1200 && sessionsInStatement() < 5 && !poolEnded(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(poolEnded()) << "a client of the pool couldn't hold its connection";
    ASSERT_EQ(sessionsInStatement(), 5);
    ASSERT_TRUE(full()) << "the administrator got a connection past the pool's five";
    try {
        engine.run(service.dropDatabase("pooled", T::postgresql, 0));
        ADD_FAILURE() << "a statement went through with every connection taken";
    } catch (const QMDatabaseError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("too many clients"), std::string::npos) << text;
        EXPECT_NE(text.find("every connection PostgreSQL allows is taken ("), std::string::npos) << text;
        EXPECT_NE(text.find("Make the app\u2019s pool smaller or stop the app"), std::string::npos) << text;
    }
    // The pool goes: its clients, and their sessions, which a server busy in
    // a statement would keep until the statement ends.
    for (auto& client : pool) client->signalGroup(SIGKILL);
    for (auto& client : pool) client->reap();
    for (int i = 0; i < 1200; ++i) {
        const auto session = qmtest::childNamed(server, "postgres: quillmere");
        if (!session) break;
        ::kill(*session, SIGTERM);
        std::this_thread::sleep_for(20ms);
    }
    for (int i = 0; i < 1200 && full(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_NO_THROW(engine.run(service.dropDatabase("pooled", T::postgresql, 0)));
}
