// The real Quillmere program (offscreen) running the services itself with the
// distribution's real Redis, as an unprivileged user in a private state
// folder: a quit never kills Redis while it saves its data.

#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Models/Env/QMEngineUse.hpp"
#include "Services/Support/QMDefaults.hpp"
#include "Services/Support/QMSettingsSuite.hpp"

#include "../../../daemon/QuillmeredTestSupport.hpp"
#include "QMEngineTestUser.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <thread>

namespace {

const bool leftRoot = qmtest::EngineTestUser::leaveRoot();

std::filesystem::path applicationBinary() { return qmtest::binaryDir() / "app" / "Quillmere"; }

// What the kernel says of a process and each of its threads: its state and
// its signals pending, blocked and caught, for a quit that was not taken.
std::string signalState(pid_t pid) {
    namespace fs = std::filesystem;
    std::string text;
    const auto lines = [](const fs::path& status) {
        std::string kept;
        std::istringstream in(qmtest::readFile(status));
        for (std::string line; std::getline(in, line);)
            for (const char* key : {"Name:", "State:", "SigPnd:", "ShdPnd:", "SigBlk:", "SigIgn:", "SigCgt:"})
                if (line.starts_with(key)) kept += line + "; ";
        return kept;
    };
    const fs::path process = fs::path("/proc") / std::to_string(pid);
    std::error_code error;
    if (!fs::exists(process, error)) return "the process is gone";
    text += lines(process / "status") + "\n";
    for (const auto& task : fs::directory_iterator(process / "task", error))
        text += task.path().filename().string() + ": " + lines(task.path() / "status") + "\n";
    return text;
}

// The window runs offscreen with a home folder of its own and the services
// in its own process.
struct WindowEnvironment {
    qmtest::TempDir home{"qm-home"};
    qmtest::ScopedEnv homeEnv{"HOME", home.path().string()};
    qmtest::ScopedEnv dataEnv{"XDG_DATA_HOME", (home / ".local/share").string()};
    qmtest::ScopedEnv noDaemon{"QM_DAEMON_EXECUTABLE", std::string()};
    qmtest::ScopedEnv platform{"QT_QPA_PLATFORM", "offscreen"};
};

// Redis holds keys written while the window ran it; its final save is slowed
// to take longer than the 5 s the other services get, the window quits (SIGTERM,
// as on a logout), and every key is there after a restart (by a daemon).
// `exitLimit`: how long the engines' stop waits, when not its own.
struct QuitWhileRedisSaves {
    std::string log;
    std::optional<int> status;
    std::string keysAfter;
    bool ranAfterQuit = false;

    void run(std::optional<std::string> exitLimit) {
        DaemonFixture f;
        const WindowEnvironment window;
        std::optional<qmtest::ScopedEnv> limit;
        if (exitLimit) limit.emplace("QM_TEST_ENGINE_EXIT_LIMIT", *exitLimit);
        std::string missing;
        auto engine = qmtest::EngineTestUser::installLinked(QMDatabaseType::redis, missing);
        if (!engine) {
            skipped = "Redis: " + missing;
            return;
        }
        const auto installed = *engine;

        // The database, made by a daemon that then quits.
        const auto folder = f.state / "app";
        std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder,
                              std::filesystem::copy_options::recursive);
        QMUUID id;
        std::string port;
        {
            auto daemon = f.startListening();
            auto client = QMDaemonClient::create(f.socketPath);
            client->connectBlocking();
            auto added = client->sendBlocking(QMDaemonCommand::addProject(folder.string()));
            auto* project = std::get_if<QMDaemonResult::Project>(&added.value);
            ASSERT_TRUE(project) << qm::json::encode(added).dump();
            auto provisioned =
                client->callBlocking(QMDaemonCommand::provisionDatabase(project->_0.id, QMDatabaseType::redis, true));
            auto* linked = std::get_if<QMDaemonResult::Project>(&provisioned.value);
            ASSERT_TRUE(linked && linked->_0.redisID) << qm::json::encode(provisioned).dump() << daemon->log();
            id = *linked->_0.redisID;
            client->disconnectBlocking();
            shutDownDaemon(f.socketPath, *daemon, std::chrono::seconds(120));
        }
        const auto env = qmtest::readFile(folder / ".env");
        const auto url = env.substr(env.find("REDIS_URL=") + 10, env.find('\n', env.find("REDIS_URL=")) - env.find("REDIS_URL=") - 10);
        port = url.substr(url.rfind(':') + 1);
        const auto cli = [&](std::vector<std::string> words) {
            words.insert(words.begin(), {"-p", port});
            return QMSubprocess::runSynchronously(installed.binaryURL("redis-cli"), words, std::nullopt, {}, true, 60)
                .output;
        };
        const auto answers = [&] {
            for (int i = 0; i < 1200; ++i) {
                if (cli({"ping"}) == "PONG\n") return true;
                std::this_thread::sleep_for(50ms);
            }
            return false;
        };

        // The window starts the engine with the services.
        QMSettingsSuite(QMSettingsSuite::fileForSuite(QMDefaults::effectiveSuiteName()))
            .set(true, std::string(QMEngineUse::startAtLoginKey));
        Process app(applicationBinary(), {}, f.state / "quillmere.log");
        ASSERT_TRUE(app.waitForLog("Quillmere: running the services in this process", 30s)) << app.log();
        ASSERT_TRUE(answers()) << app.log();
        // The quit below is one of services that have started, not of their start.
        ASSERT_TRUE(app.waitForLog("Quillmere: the services started in this process", 120s)) << app.log();
        // 80,000 keys at 100 microseconds each: a save of eight seconds.
        ASSERT_EQ(cli({"eval", "for i = 1, 80000 do redis.call('set', 'key:' .. i, i) end return 1", "0"}), "1\n");
        ASSERT_EQ(cli({"config", "set", "rdb-key-save-delay", "100"}), "OK\n");
        const auto redisPID = std::stoi(qmtest::readFile(QMSupportDirectory::url() / "redis/redis.pid"));

        ::kill(app.pid(), SIGTERM);
        EXPECT_TRUE(app.waitForLog("Quillmere: waiting for Redis to save before quitting", 30s))
            << app.log() << signalState(app.pid());
        status = app.waitExit(240s);
        log = app.log();
        ASSERT_TRUE(status.has_value()) << log;
        // Redis was never ended by force: it finishes (or has finished) its save.
        for (int i = 0; i < 2400 && ::kill(redisPID, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
        EXPECT_NE(cli({"ping"}), "PONG\n") << "Redis outlived its save";

        // Started again (by a daemon), every key is back.
        auto daemon = f.startListening();
        auto client = QMDaemonClient::create(f.socketPath);
        client->connectBlocking();
        auto started = client->callBlocking(QMDaemonCommand::startDatabase(id));
        EXPECT_FALSE(std::holds_alternative<QMDaemonResult::Failure>(started.value)) << qm::json::encode(started).dump();
        ASSERT_TRUE(answers()) << daemon->log();
        keysAfter = cli({"dbsize"});
        client->disconnectBlocking();
        client.reset();
        shutDownDaemon(f.socketPath, *daemon, std::chrono::seconds(120));
    }
    std::string skipped;
};

}  // namespace

// The quit waits for the save, however long the services' 5 s.
TEST(QMApplicationRunEngineTests, QuittingWaitsForRedisToSaveEveryKey) {
    QuitWhileRedisSaves run;
    run.run(std::nullopt);
    if (::testing::Test::HasFatalFailure()) return;
    if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
    ASSERT_TRUE(run.status);
    EXPECT_EQ(*run.status, 0) << run.log;
    EXPECT_EQ(run.log.find("did not stop within 5 s"), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("left to finish on its own"), std::string::npos) << run.log;
    EXPECT_EQ(run.keysAfter, "80000\n") << run.log;
}

// A save longer than the stop's own limit (made short here): the quit leaves
// Redis to finish on its own, says so, and never kills it.
TEST(QMApplicationRunEngineTests, ASavePastTheStopsLimitIsLeftToFinishNeverKilled) {
    QuitWhileRedisSaves run;
    run.run(std::string("2"));
    if (::testing::Test::HasFatalFailure()) return;
    if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
    ASSERT_TRUE(run.status);
    EXPECT_EQ(*run.status, 0) << run.log;
    EXPECT_NE(run.log.find("Redis was still saving its data after 2 seconds, so it was left to finish on its own"),
              std::string::npos)
        << run.log;
    EXPECT_EQ(run.log.find("ended by force"), std::string::npos) << run.log;
    EXPECT_EQ(run.keysAfter, "80000\n") << run.log;
}

// MariaDB held so that its stop takes longer than the stop's own limit (made
// short here): the window's quit leaves it to finish on its own, says so, and
// neither the stop nor the quit's sweep of what the services left kills it;
// once it has finished, every row is there again.
TEST(QMApplicationRunEngineTests, AMariaDBStopPastTheLimitIsLeftToFinishNeverKilled) {
    DaemonFixture f;
    const WindowEnvironment window;
    qmtest::ScopedEnv limit{"QM_TEST_ENGINE_EXIT_LIMIT", "2"};
    std::string missing;
    auto engine = qmtest::EngineTestUser::installLinked(QMDatabaseType::mysql, missing);
    if (!engine) GTEST_SKIP() << "MySQL: " << missing;
    const auto installed = *engine;
    const auto sql = [&](const QMDatabase& record, const std::string& statement) {
        return QMSubprocess::runSynchronously(
            installed.binaryURL("mysql"),
            {"--no-defaults", "-N", "-B", "-h", "127.0.0.1", "-P", std::to_string(record.port), "-u",
             record.username.value_or("quillmere"), record.databaseName.value_or(record.name), "-e", statement},
            std::nullopt, {{"MYSQL_PWD", record.password.value_or("")}}, true, 60);
    };
    const auto counted = [&](const QMDatabase& record) {
        QMSubprocess::Result result;
        for (int i = 0; i < 1200 && (result = sql(record, "SELECT COUNT(*) FROM kept;")).status != 0; ++i)
            std::this_thread::sleep_for(50ms);
        return result.output;
    };

    // The database, made by a daemon that then quits.
    QMDatabase record;
    {
        auto daemon = f.startListening();
        auto client = QMDaemonClient::create(f.socketPath);
        client->connectBlocking();
        auto created = client->callBlocking(QMDaemonCommand::createDatabase("kept", QMDatabaseType::mysql));
        auto* made = std::get_if<QMDaemonResult::Database>(&created.value);
        ASSERT_TRUE(made) << qm::json::encode(created).dump() << daemon->log();
        record = made->_0;
        const auto wrote = sql(record, "CREATE TABLE kept (k INT); INSERT INTO kept VALUES (1), (2), (3);");
        ASSERT_EQ(wrote.status, 0) << wrote.output;
        client->disconnectBlocking();
        shutDownDaemon(f.socketPath, *daemon, std::chrono::seconds(120));
    }

    // The window starts the engine with the services.
    QMSettingsSuite(QMSettingsSuite::fileForSuite(QMDefaults::effectiveSuiteName()))
        .set(true, std::string(QMEngineUse::startAtLoginKey));
    Process app(applicationBinary(), {}, f.state / "quillmere.log");
    ASSERT_TRUE(app.waitForLog("Quillmere: the services started in this process", 120s)) << app.log();
    ASSERT_EQ(counted(record), "3\n") << app.log();
    const auto mysqlLog = QMSupportDirectory::url() / "mysql/mysql.log";
    const auto logFrom = qmtest::readFile(mysqlLog).size();
    const pid_t server = std::stoi(qmtest::readFile(QMSupportDirectory::url() / "mysql/mysqld.pid"));
    {
        const qmtest::HeldProcess held(server);
        ::kill(app.pid(), SIGTERM);
        const auto status = app.waitExit(240s);
        ASSERT_TRUE(status) << app.log() << signalState(app.pid());
        EXPECT_EQ(*status, 0) << app.log();
        EXPECT_NE(app.log().find("MySQL was still saving its data after 2 seconds, so it was left to finish on its own"),
                  std::string::npos)
            << app.log();
        EXPECT_NE(app.log().find("quit while MySQL still saved; left to finish on its own"), std::string::npos)
            << app.log();
        EXPECT_TRUE(qmtest::processLives(server)) << "MySQL was killed while it saved";
    }
    for (int i = 0; i < 1200 && qmtest::processLives(server); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_NE(qmtest::readFile(mysqlLog).find("Shutdown complete", logFrom), std::string::npos);

    // Started again (by a daemon), every row is back.
    auto daemon = f.startListening();
    auto client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();
    auto started = client->callBlocking(QMDaemonCommand::startDatabase(record.id));
    EXPECT_FALSE(std::holds_alternative<QMDaemonResult::Failure>(started.value)) << qm::json::encode(started).dump();
    EXPECT_EQ(counted(record), "3\n") << daemon->log();
    client->disconnectBlocking();
    client.reset();
    shutDownDaemon(f.socketPath, *daemon, std::chrono::seconds(120));
}
