#include "QMDatabaseTestSupport.hpp"

#include "Services/Databases/Engines/QMEngineAdmin.hpp"
#include "Services/Databases/Engines/QMEngineProcesses.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace fs = std::filesystem;
using qmtest::DatabaseServiceHarness;

namespace {

// A process running /usr/bin/sleep through the given path (a link to it).
struct Sleeper {
    pid_t pid = -1;
    explicit Sleeper(const fs::path& program = "/usr/bin/sleep") {
        pid = ::fork();
        if (pid == 0) {
            ::execl(program.c_str(), program.c_str(), "30", nullptr);
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bool alive() {
        int status = 0;
        return ::waitpid(pid, &status, WNOHANG) == 0;
    }
    ~Sleeper() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};


QMDatabase record(QMDatabaseType type, const std::string& name) {
    return QMDatabase(QMUUID::random(), name, type, std::nullopt, QMDatabaseStatus::stopped, "127.0.0.1");
}

}  // namespace

TEST(QMDatabaseServiceStatus, PIDFilesDecideOnlyForOurOwnLiveEngines) {
    DatabaseServiceHarness h;
    h.install(QMDatabaseType::redis, {{"redis-server", "/usr/bin/sleep"}}, 6379);
    Sleeper engine;  // runs the program our install links to
    const auto pidFile = h.root() / "redis/redis.pid";
    auto status = [&] { return h.run(h.service().status(QMDatabaseType::redis)); };

    EXPECT_EQ(status(), QMDatabaseStatus::stopped);  // no file
    qmtest::writeFile(pidFile, std::to_string(engine.pid) + "\n");
    EXPECT_EQ(status(), QMDatabaseStatus::running);  // live, one line, not launched here

    // A live process that runs something else: the number was reused.
    qmtest::writeFile(pidFile, std::to_string(::getpid()) + "\n");
    EXPECT_EQ(status(), QMDatabaseStatus::stopped);
    EXPECT_TRUE(fs::exists(pidFile));

    for (const std::string text : {"abc\n", "0\n", "-1\n", "1\n", ""}) {
        qmtest::writeFile(pidFile, text);
        EXPECT_EQ(status(), QMDatabaseStatus::stopped) << text;
        EXPECT_TRUE(fs::exists(pidFile)) << text;
    }

    // A dead process: the file goes.
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    qmtest::writeFile(pidFile, std::to_string(dead) + "\n");
    EXPECT_EQ(status(), QMDatabaseStatus::stopped);
    EXPECT_FALSE(fs::exists(pidFile));

    // PostgreSQL's fourth line is its port: running only while it is taken.
    h.install(QMDatabaseType::postgresql, {{"postgres", "/usr/bin/sleep"}}, 5432);
    const auto postmaster = h.root() / "postgresql/data/postmaster.pid";
    const auto free = qmtest::freeTCPPort();
    qmtest::writeFile(postmaster, std::to_string(engine.pid) + "\n/data\n1700000000\n" + std::to_string(free) + "\n");
    EXPECT_EQ(h.run(h.service().status(QMDatabaseType::postgresql)), QMDatabaseStatus::stopped);
    EXPECT_TRUE(fs::exists(postmaster));
    qmtest::Listener taken;
    qmtest::writeFile(postmaster, std::to_string(engine.pid) + "\n/data\n1700000000\n" + std::to_string(taken.port) + "\n");
    EXPECT_EQ(h.run(h.service().status(QMDatabaseType::postgresql)), QMDatabaseStatus::running);

    EXPECT_EQ(h.run(h.service().status(QMDatabaseType::sqlite)), QMDatabaseStatus::stopped);
}

TEST(QMDatabaseServiceStatus, InstalledAndInitialised) {
    DatabaseServiceHarness h;
    auto& s = h.service();
    EXPECT_TRUE(h.run(s.isInstalled(QMDatabaseType::sqlite)));
    EXPECT_FALSE(h.run(s.isInstalled(QMDatabaseType::postgresql)));
    h.install(QMDatabaseType::postgresql, {}, 5432);
    EXPECT_TRUE(h.run(s.isInstalled(QMDatabaseType::postgresql)));

    EXPECT_TRUE(h.run(s.isInitialized(QMDatabaseType::sqlite)));
    qmtest::writeFile(h.root() / "postgresql/data/PG_VERSION", "15\n");
    EXPECT_FALSE(h.run(s.isInitialized(QMDatabaseType::postgresql)));  // no marker
    qmtest::writeFile(h.root() / "postgresql/.quillmere-initialized", "");
    EXPECT_TRUE(h.run(s.isInitialized(QMDatabaseType::postgresql)));
    EXPECT_FALSE(h.run(s.isInitialized(QMDatabaseType::redis)));
    fs::create_directories(h.root() / "redis");
    EXPECT_TRUE(h.run(s.isInitialized(QMDatabaseType::redis)));
    EXPECT_EQ(h.run(s.clusterPort(QMDatabaseType::sqlite)), 0);
}

TEST(QMDatabaseServicePorts, AStoppedEngineMovesOffAForeignListenerAndSavesIt) {
    DatabaseServiceHarness h;
    qmtest::Listener foreign;
    h.install(QMDatabaseType::redis, {{"redis-server", "/usr/bin/sleep"}}, foreign.port);
    const auto moved = h.run(h.service().clusterPort(QMDatabaseType::redis));
    EXPECT_NE(moved, foreign.port);
    EXPECT_GT(moved, foreign.port);
    EXPECT_LT(moved, foreign.port + 256);
    EXPECT_EQ(QMServiceRegistry(h.root()).service(QMDatabaseType::redis)->port, moved);
    EXPECT_EQ(h.run(h.service().clusterPort(QMDatabaseType::redis)), moved);

    // While the engine runs its port never moves, even when something else
    // listens there too.
    Sleeper engine;
    h.registry().setPort(foreign.port, QMDatabaseType::redis);
    qmtest::writeFile(h.root() / "redis/redis.pid", std::to_string(engine.pid));
    EXPECT_EQ(h.run(h.service().clusterPort(QMDatabaseType::redis)), foreign.port);

    // Without an install: the type's default port when free.
    EXPECT_GE(h.run(h.service().clusterPort(QMDatabaseType::mysql)), 3306);
}

TEST(QMDatabaseServiceProcesses, PostgresStartFailuresReadTheLogAndTheClusterVersion) {
    DatabaseServiceHarness h;
    const auto ran = h.root() / "pg_ctl-ran";
    h.install(QMDatabaseType::postgresql,
              {{"pg_ctl", "#!/bin/sh\ntouch '" + ran.string() + "'\necho 'pg_ctl: could not start server' >&2\nexit 1\n"}},
              qmtest::freeTCPPort(), "17.2");
    qmtest::writeFile(h.root() / "postgresql/postgres.log",
                      "LOG:  starting\n2025-01-01 FATAL:  lock file exists\n2025-01-01 DETAIL:  other postmaster\nLOG: x\n");
    auto db = record(QMDatabaseType::postgresql, "app");
    try {
        h.run(h.service().start(db));
        FAIL();
    } catch (const QMDatabaseError& error) {
        EXPECT_STREQ(error.what(), "PostgreSQL initialization failed: FATAL:  lock file exists DETAIL:  other postmaster");
    }
    EXPECT_TRUE(fs::exists(ran));

    // Without a log line the program's own failure comes through, its name once.
    fs::remove(h.root() / "postgresql/postgres.log");
    try {
        h.run(h.service().start(db));
        FAIL();
    } catch (const QMDatabaseError& error) {
        EXPECT_STREQ(error.what(), "pg_ctl: could not start server");
    }

    fs::remove(ran);
    qmtest::writeFile(h.root() / "postgresql/data/PG_VERSION", "16\n");
    try {
        h.run(h.service().start(db));
        FAIL();
    } catch (const QMDatabaseError& error) {
        EXPECT_EQ(error.kind(), QMDatabaseError::Kind::clusterVersionMismatch);
        EXPECT_EQ(error.onDisk(), "16");
        EXPECT_EQ(error.binary(), "17");
    }
    EXPECT_FALSE(fs::exists(ran));
}

TEST(QMDatabaseServiceProcesses, MissingProgramsAndAnEngineThatNeverBecomesReady) {
    DatabaseServiceHarness h;
    try {
        h.run(h.service().provision(record(QMDatabaseType::mysql, "app")));
        FAIL();
    } catch (const QMDatabaseError& error) {
        EXPECT_EQ(error.kind(), QMDatabaseError::Kind::serviceNotInstalled) << error.what();
    }
    // pg_ctl claims success but no server ever writes its PID file.
    h.install(QMDatabaseType::postgresql, {{"pg_ctl", "#!/bin/sh\nexit 0\n"}}, qmtest::freeTCPPort());
    qmtest::writeFile(h.root() / "postgresql/data/PG_VERSION", "15\n");
    qmtest::writeFile(h.root() / "postgresql/.quillmere-initialized", "");
    try {
        h.run(h.service().provision(record(QMDatabaseType::postgresql, "app")));
        FAIL();
    } catch (const QMDatabaseError& error) {
        EXPECT_STREQ(error.what(),
                     "PostgreSQL initialization failed: PostgreSQL did not become ready within 10 seconds");
    }
    // Nothing to do for engines without databases or servers.
    h.run(h.service().ensureClusterRunning(QMDatabaseType::redis, 1));
    h.run(h.service().ensureClusterRunning(QMDatabaseType::sqlite, 1));
    EXPECT_FALSE(h.run(h.service().startEngineIfStopped(QMDatabaseType::sqlite)));
    h.run(h.service().stopAll());
}

// Stopping every engine asks pg_ctl to stop PostgreSQL only when the PID file
// names a server of ours, still starting (its port not yet taken) or running,
// and marks it as saving only for that stop: a quit does not wait for, or name,
// a server that is not there, and pg_ctl never signals a stranger whose number
// a stale file holds.
TEST(QMDatabaseServiceProcesses, StoppingEveryEngineStopsPostgreSQLOnlyWhereItsServerIsThere) {
    enum class Holder { none, stranger, ownStarting };
    struct Case {
        const char* name;
        Holder holder;
        bool stopped;
    };
    for (const auto& c : {Case{"no PID file", Holder::none, false},
                          Case{"a stranger's number", Holder::stranger, false},
                          Case{"our server, still starting", Holder::ownStarting, true}}) {
        SCOPED_TRACE(c.name);
        // The stop command's usual limit: the test's look comes well within it.
        DatabaseServiceHarness h(false);
        h.service().setRunningAsRoot(false);
        const auto asked = h.root() / "asked";
        const auto release = h.root() / "release";
        // pg_ctl says it was asked, then stops until the test has looked.
        h.install(QMDatabaseType::postgresql,
                  {{"postgres", "/usr/bin/sleep"},
                   {"pg_ctl", "#!/bin/sh\necho \"$1\" >> '" + asked.string() + "'\nwhile [ ! -e '" +
                                  release.string() + "' ]; do sleep 0.02; done\n"}},
                  qmtest::freeTCPPort());
        Sleeper engine;
        if (c.holder != Holder::none) {
            const auto pid = c.holder == Holder::stranger ? ::getpid() : engine.pid;
            qmtest::writeFile(h.root() / "postgresql/data/postmaster.pid",
                              std::to_string(pid) + "\n/data\n1700000000\n" + std::to_string(qmtest::freeTCPPort()) + "\n");
        }
        bool marked = false;
        std::atomic<bool> done = false;
        std::string failure;
        std::thread stopping([&] {
            try {
                h.run(h.service().stopAll());
            } catch (const std::exception& error) {
                failure = error.what();
            }
            done = true;
        });
        while (!done) {
            for (const auto type : QMEngineProcesses::stopping()) marked = marked || type == QMDatabaseType::postgresql;
            if (marked) qmtest::writeFile(release, "");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stopping.join();
        EXPECT_EQ(failure, "");
        EXPECT_EQ(fs::exists(asked), c.stopped);
        if (c.stopped) EXPECT_EQ(qmtest::readFile(asked), "stop\n");
        EXPECT_EQ(marked, c.stopped);
        EXPECT_TRUE(QMEngineProcesses::stopping().empty());
    }
}

TEST(QMDatabaseServiceProcesses, RedisThatExitsAtOnceReportsItsLog) {
    DatabaseServiceHarness h;
    // --port P --bind B --dir D --pidfile F --logfile L: the log is the tenth argument.
    h.install(QMDatabaseType::redis,
              {{"redis-server", "#!/bin/sh\necho '1:M 01 Jan 00:00:00 # Fatal: bad config' >> \"${10}\"\nexit 1\n"}},
              qmtest::freeTCPPort());
    try {
        h.run(h.service().provision(record(QMDatabaseType::redis, "cache")));
        FAIL();
    } catch (const QMDatabaseError& error) {
        EXPECT_STREQ(error.what(), "Redis initialization failed: Fatal: bad config");
    }
    h.install(QMDatabaseType::redis, {{"redis-server", "#!/bin/sh\necho '1:M #   ' >> \"${10}\"\nexit 1\n"}},
              qmtest::freeTCPPort());
    try {
        h.run(h.service().provision(record(QMDatabaseType::redis, "cache")));
        FAIL();
    } catch (const QMDatabaseError& error) {
        EXPECT_STREQ(error.what(), "Redis initialization failed: redis-server exited immediately");
    }
}

// Redis saves on SIGTERM and takes a second signal as "exit without saving":
// the stop signals once, waits, and says when the data was not saved. One
// still saving past the wait is left to finish on its own, never killed nor
// signalled again.
TEST(QMDatabaseServiceProcesses, RedisIsSignalledOnceAndAStopThatDidNotSaveIsNoSuccess) {
    struct Case {
        const char* name;
        const char* onTerm;  // shell run by the stand-in's TERM trap
        const char* error;   // part of the stop's error; empty for none
        QMDatabaseStatus after;
    };
    const Case cases[] = {
        // Saves for longer than a look between signals, then exits well.
        {"saves", "sleep 1; exit 0", "", QMDatabaseStatus::stopped},
        {"fails", "exit 1", "Redis stopped without saving its data. What was written since its last snapshot may be lost.",
         QMDatabaseStatus::stopped},
        {"saves for long", "echo \"$$:signal-handler (1) Received SIGTERM scheduling shutdown...\" >> \"$log\"",
         "Redis was still saving its data after 4 seconds, so it was left to finish on its own.",
         QMDatabaseStatus::stopped},
        // Cannot save: says so in its log and keeps running; the next stop ends it.
        {"refuses", "if [ -e \"$log.refused\" ]; then exit 0; fi; touch \"$log.refused\"; "
                    "echo \"1:M 01 Jan # Errors trying to shut down the server.\" >> \"$log\"",
         "Redis couldn't save its data, so it keeps running with it.", QMDatabaseStatus::running},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DatabaseServiceHarness h;
        const auto signals = h.root() / "signals";
        const std::string script = "#!/bin/bash\nlog=\"${10}\"\ntrap 'echo TERM >> \"" + signals.string() + "\"; " +
                                   c.onTerm + "' TERM\ntrap 'echo INT >> \"" + signals.string() +
                                   "\"; exit 0' INT\nwhile true; do sleep 0.05; done\n";
        h.install(QMDatabaseType::redis, {{"redis-server", script}}, qmtest::freeTCPPort());
        ASSERT_TRUE(h.run(h.service().startEngineIfStopped(QMDatabaseType::redis)));
        std::string error;
        try {
            h.run(h.service().stopEngine(QMDatabaseType::redis));
        } catch (const QMDatabaseError& stopError) {
            EXPECT_EQ(stopError.kind(), QMDatabaseError::Kind::stopFailed);
            error = stopError.what();
        }
        if (*c.error)
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        else
            EXPECT_EQ(error, "");
        EXPECT_EQ(qmtest::readFile(signals), "TERM\n");
        EXPECT_EQ(h.run(h.service().status(QMDatabaseType::redis)), c.after);
        if (c.after == QMDatabaseStatus::running) {
            h.run(h.service().stopAll());
            EXPECT_EQ(qmtest::readFile(signals), "TERM\nTERM\n");
            EXPECT_EQ(h.run(h.service().status(QMDatabaseType::redis)), QMDatabaseStatus::stopped);
        }
        if (std::string_view(c.name) != "saves for long") continue;
        // Left saving: another stop only waits for it.
        EXPECT_EQ(QMEngineProcesses::leftToFinish(), std::vector<QMDatabaseType>{QMDatabaseType::redis});
        EXPECT_THROW(h.run(h.service().stopAll()), QMDatabaseError);
        EXPECT_EQ(qmtest::readFile(signals), "TERM\n");
        for (const auto& engine : QMEngineProcesses::running())
            if (engine.type == QMDatabaseType::redis && engine.stopping) ::kill(engine.pid, SIGKILL);
        for (int i = 0; i < 600 && !QMEngineProcesses::leftToFinish().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TEST(QMDatabaseServiceDatabases, SQLiteNamesStayInsideTheirFolder) {
    DatabaseServiceHarness h;
    auto& s = h.service();
    const auto folder = h.root() / "sqlite";
    h.run(s.createDatabase("team/app", QMDatabaseType::sqlite, 0, std::nullopt, std::nullopt));
    EXPECT_TRUE(fs::exists(folder / "team/app.sqlite"));
    qmtest::writeFile(folder / "team/app.sqlite", "data");
    auto provisioned = h.run(s.provision(record(QMDatabaseType::sqlite, "team/app")));
    EXPECT_EQ(qmtest::readFile(folder / "team/app.sqlite"), "data");  // content survives
    EXPECT_EQ(provisioned.database.port, 0);
    EXPECT_EQ(provisioned.envVars.size(), 2u);

    qmtest::TempDir outside;
    qmtest::writeFile(outside / "victim.sqlite", "keep");
    fs::create_directory_symlink(outside.path(), folder / "link");
    for (const std::string& name : std::vector<std::string>{"../escape", "/tmp/abs", std::string("a\0b", 3), "", "team/../../x", "link/victim"}) {
        EXPECT_THROW(h.run(s.createDatabase(name, QMDatabaseType::sqlite, 0, std::nullopt, std::nullopt)),
                     QMDatabaseError)
            << name;
        h.run(s.dropDatabase(name, QMDatabaseType::sqlite, 0));  // never fails, never deletes outside
    }
    EXPECT_EQ(qmtest::readFile(outside / "victim.sqlite"), "keep");
    EXPECT_FALSE(fs::exists(h.root() / "escape.sqlite"));

    h.run(s.dropDatabase("team/app", QMDatabaseType::sqlite, 0));
    EXPECT_FALSE(fs::exists(folder / "team/app.sqlite"));
    h.run(s.dropDatabase("team/app", QMDatabaseType::sqlite, 0));  // already gone
    // Redis has no databases.
    h.run(s.createDatabase("x", QMDatabaseType::redis, 0, std::nullopt, std::nullopt));
    h.run(s.dropDatabase("x", QMDatabaseType::redis, 0));
}

TEST(QMDatabaseServiceProvisioning, AdoptsOnlyLocalDatabasesThatExist) {
    DatabaseServiceHarness h;
    qmtest::writeFile(h.root() / "sqlite/blog.sqlite", "");
    h.install(QMDatabaseType::redis, {{"redis-server", "/usr/bin/sleep"}}, 6390);
    const std::vector<QMEnvDatabaseReference> references = {
        {QMDatabaseType::sqlite, "blog", "", 0, std::nullopt, std::nullopt},
        {QMDatabaseType::sqlite, "missing", "", 0, std::nullopt, std::nullopt},
        {QMDatabaseType::sqlite, "blog", "db.example.com", 0, std::nullopt, std::nullopt},
        {QMDatabaseType::redis, "", "localhost", 6379, std::nullopt, std::nullopt},  // another server's port
        {QMDatabaseType::redis, "", "LOCALHOST", 6390, std::nullopt, std::string("pw")},
        {QMDatabaseType::postgresql, "shop", "127.0.0.1", 5432, std::string("dev"), std::nullopt},  // not installed
        {QMDatabaseType::sqlite, "../etc/passwd", "", 0, std::nullopt, std::nullopt},
        {QMDatabaseType::sqlite, "blog", "::1", 0, std::nullopt, std::nullopt},
    };
    const auto adopted = h.run(h.service().adoptableDatabases(references, "My Shop 2"));
    ASSERT_EQ(adopted.size(), 3u);
    EXPECT_EQ(adopted[0].name, "blog");
    EXPECT_EQ(adopted[0].databaseName, "blog");
    EXPECT_EQ(adopted[0].port, 0);
    EXPECT_EQ(adopted[0].status, QMDatabaseStatus::stopped);
    EXPECT_EQ(adopted[1].name, "my_shop_2_redis");
    EXPECT_EQ(adopted[1].databaseName, std::nullopt);
    EXPECT_EQ(adopted[1].port, 6390);
    EXPECT_EQ(adopted[1].password, "pw");
    EXPECT_EQ(adopted[1].host, "127.0.0.1");
    EXPECT_NE(adopted[0].id, adopted[2].id);
}

TEST(QMDatabaseServiceProcesses, ReapingSignalsOnlyOurEnginesCommands) {
    DatabaseServiceHarness h;
    const auto installed = h.install(QMDatabaseType::redis, {{"redis-server", "/usr/bin/sleep"}}, 6379);
    Sleeper orphan(installed.binaryURL("redis-server"));  // its command names the services folder
    Sleeper bystander;                                      // the same program, started elsewhere
    h.run(h.service().reapOrphanedProcesses());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(orphan.alive());
    EXPECT_TRUE(bystander.alive());
}

TEST(QMDatabaseServiceProcesses, MySQLWithoutItsSocketOrItsAdminToolStopsBySignal) {
    DatabaseServiceHarness h;
    const auto ended = h.root() / "ended";
    // A server that never opens its socket and ends on SIGTERM; an admin tool that always fails.
    h.install(QMDatabaseType::mysql,
              {{"mariadb-install-db", "#!/bin/sh\nfor a; do case $a in --datadir=*) mkdir -p \"${a#--datadir=}\";; esac; done\n"},
               {"mariadbd", "#!/bin/bash\ntrap 'echo TERM > \"" + ended.string() + "\"; exit 0' TERM\nwhile true; do sleep 0.05; done\n"},
               {"mysqladmin", "#!/bin/sh\necho 'mysqladmin: connect failed' >&2\nexit 1\n"}},
              qmtest::freeTCPPort());
    try {
        h.run(h.service().initialize(QMDatabaseType::mysql));
        FAIL();
    } catch (const QMDatabaseError& error) {
        EXPECT_STREQ(error.what(), "MySQL initialization failed: MySQL did not start within 10 seconds");
    }
    for (int i = 0; i < 100 && !fs::exists(ended); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(ended));
    EXPECT_TRUE(fs::is_directory(h.root() / "mysql/data"));
    EXPECT_FALSE(fs::exists(h.root() / "mysql/.quillmere-initialized"));
    EXPECT_EQ(h.run(h.service().status(QMDatabaseType::mysql)), QMDatabaseStatus::stopped);
}

TEST(QMDatabaseServiceProcesses, StoppingNeverWaitsForAnEngineThatDoesNotAnswer) {
    DatabaseServiceHarness h;
    const auto ended = h.root() / "ended";
    // Stop commands that never come back, as against a hung server.
    h.install(QMDatabaseType::postgresql, {{"pg_ctl", "#!/bin/sh\nexec sleep 60\n"}}, qmtest::freeTCPPort());
    // The server takes connections on its port (so that its start counts as
    // ready) and ends on SIGTERM.
    h.install(QMDatabaseType::mysql,
              {{"mariadbd", "#!/usr/bin/python3\n"
                            "import signal, socket, sys\n"
                            "port = int([a.split('=', 1)[1] for a in sys.argv if a.startswith('--port=')][0])\n"
                            "def stop(*_):\n"
                            "    open('" + ended.string() + "', 'w').write('TERM')\n"
                            "    sys.exit(0)\n"
                            "signal.signal(signal.SIGTERM, stop)\n"
                            "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                            "s.bind(('127.0.0.1', port)); s.listen(8)\n"
                            "while True: signal.pause()\n"},
               {"mysqladmin", "#!/bin/sh\nexec sleep 60\n"}},
              qmtest::freeTCPPort());
    qmtest::writeFile(h.root() / "mysql/.quillmere-initialized", "");
    std::filesystem::create_directories(h.root() / "mysql/data");
    ASSERT_TRUE(h.run(h.service().startEngineIfStopped(QMDatabaseType::mysql)));
    const auto started = std::chrono::steady_clock::now();
    h.run(h.service().stopAll());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    // The server that did not answer was asked to stop by signal instead.
    for (int i = 0; i < 100 && !fs::exists(ended); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(ended));
    EXPECT_EQ(h.run(h.service().status(QMDatabaseType::mysql)), QMDatabaseStatus::stopped);
}

// mariadb-install-db that fails leaves a data folder that never starts: made
// by that set-up alone, it goes with it, so that tries again and again (a disk
// that is nearly full) never pile up such folders beside the next one.
TEST(QMDatabaseServiceProcesses, AFailedMySQLSetUpLeavesNoFolderBehind) {
    DatabaseServiceHarness h;
    h.install(QMDatabaseType::mysql,
              {{"mariadb-install-db", "#!/bin/sh\nfor a; do case $a in --datadir=*) mkdir -p \"${a#--datadir=}/mysql\" "
                                      "&& touch \"${a#--datadir=}/ibdata1\";; esac; done\n"
                                      "echo 'ERROR: 28  Error on write (errno: 28 \"No space left on device\")' >&2\n"
                                      "exit 1\n"}},
              qmtest::freeTCPPort());
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            h.run(h.service().initialize(QMDatabaseType::mysql));
            ADD_FAILURE() << "a failed set-up succeeded";
        } catch (const QMDatabaseError& error) {
            EXPECT_NE(std::string(error.what()).find("No space left on device"), std::string::npos) << error.what();
        }
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(h.root() / "mysql")) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, std::vector<std::string>{"tmp"});
}
