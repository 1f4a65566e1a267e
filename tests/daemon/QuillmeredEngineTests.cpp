// The real quillmered with the distribution's real PostgreSQL, run as an
// unprivileged user (PostgreSQL refuses root) in a private state folder.

#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMSupportDirectory.hpp"

#include "QMEngineTestUser.hpp"
#include "QMTestSupport.hpp"
#include "QuillmeredTestSupport.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace {

const bool leftRoot = qmtest::EngineTestUser::leaveRoot();

// KEY=value lines of a .env file.
std::map<std::string, std::string> envValues(const std::string& text) {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        auto line = text.substr(start, end - start);
        auto equals = line.find('=');
        if (!line.empty() && line[0] != '#' && equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
        start = end + 1;
    }
    return values;
}

// A listening daemon with the fixture project added, and a client of it.
struct ProjectOnDaemon {
    std::filesystem::path app;
    std::unique_ptr<Process> daemon;
    std::shared_ptr<QMDaemonClient> client;
    QMProject project;
};

std::optional<ProjectOnDaemon> startWithProject(DaemonFixture& f) {
    ProjectOnDaemon started;
    started.app = f.state / "app";
    std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", started.app,
                          std::filesystem::copy_options::recursive);
    started.daemon = f.startListening();
    started.client = QMDaemonClient::create(f.socketPath);
    started.client->connectBlocking();
    auto added = started.client->sendBlocking(QMDaemonCommand::addProject(started.app.string()));
    auto* project = std::get_if<QMDaemonResult::Project>(&added.value);
    EXPECT_TRUE(project) << qm::json::encode(added).dump();
    if (!project) return std::nullopt;
    started.project = project->_0;
    return started;
}

// The fixture project on a listening daemon with a Redis database of its
// own, and redis-cli on that database's port.
struct RedisOnDaemon {
    ProjectOnDaemon on;
    QMInstalledService installed;
    QMUUID id;
    std::string port;

    std::string cli(std::vector<std::string> words) const {
        words.insert(words.begin(), {"-p", port});
        return QMSubprocess::runSynchronously(installed.binaryURL("redis-cli"), words, std::nullopt, {}, true, 60)
            .output;
    }
};

std::optional<RedisOnDaemon> startWithRedis(DaemonFixture& f, const QMInstalledService& installed) {
    auto onDaemon = startWithProject(f);
    if (!onDaemon) return std::nullopt;
    auto provisioned =
        onDaemon->client->callBlocking(QMDaemonCommand::provisionDatabase(onDaemon->project.id, QMDatabaseType::redis, true));
    auto* linked = std::get_if<QMDaemonResult::Project>(&provisioned.value);
    EXPECT_TRUE(linked && linked->_0.redisID) << qm::json::encode(provisioned).dump() << onDaemon->daemon->log();
    if (!linked || !linked->_0.redisID) return std::nullopt;
    const auto url = envValues(qmtest::readFile(onDaemon->app / ".env"))["REDIS_URL"];
    return RedisOnDaemon{std::move(*onDaemon), installed, *linked->_0.redisID, url.substr(url.rfind(':') + 1)};
}

}  // namespace

TEST(QuillmeredEngineTests, ProvisioningPostgreSQLGivesTheProjectsEnvValuesThatPsqlConnectsWith) {
    DaemonFixture f;
    std::string missing;
    auto engine = qmtest::EngineTestUser::installLinked(QMDatabaseType::postgresql, missing);
    if (!engine) GTEST_SKIP() << "PostgreSQL: " << missing;
    const auto installed = *engine;
    auto started = startWithProject(f);
    ASSERT_TRUE(started);
    auto& [app, daemon, client, project] = *started;
    auto provisioned =
        client->callBlocking(QMDaemonCommand::provisionDatabase(project.id, QMDatabaseType::postgresql, false));
    ASSERT_TRUE(std::holds_alternative<QMDaemonResult::Project>(provisioned.value))
        << qm::json::encode(provisioned).dump() << daemon->log();

    auto env = envValues(qmtest::readFile(app / ".env"));
    for (const auto* key : {"DB_HOST", "DB_PORT", "DB_USERNAME", "DB_PASSWORD", "DB_NAME", "DATABASE_URL"})
        ASSERT_TRUE(env.count(key)) << key;
    auto psql = [&](std::vector<std::string> arguments, std::map<std::string, std::string> environment) {
        environment["PGPASSFILE"] = "/dev/null";
        return QMSubprocess::runSynchronously(installed.binaryURL("psql"), std::move(arguments), std::nullopt,
                                              environment, true, 60);
    };
    // Exactly the separate values …
    auto bySeparateValues = psql({"-X", "-tA", "-h", env["DB_HOST"], "-p", env["DB_PORT"], "-U", env["DB_USERNAME"],
                                  "-d", env["DB_NAME"], "-c", "select current_database()"},
                                 {{"PGPASSWORD", env["DB_PASSWORD"]}});
    EXPECT_EQ(bySeparateValues.status, 0) << bySeparateValues.output;
    EXPECT_EQ(bySeparateValues.output, env["DB_NAME"] + "\n");
    // … and exactly the URL.
    auto byURL = psql({env["DATABASE_URL"], "-X", "-tA", "-c", "select current_user"}, {});
    EXPECT_EQ(byURL.status, 0) << byURL.output;
    EXPECT_EQ(byURL.output, env["DB_USERNAME"] + "\n");

    // The daemon stops the engine when it ends.
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(daemon->waitExit(30s), 0) << daemon->log();
    EXPECT_NE(psql({env["DATABASE_URL"], "-X", "-tA", "-c", "select 1"}, {}).status, 0);
}

// Redis saves its data set when it stops, and a second signal during that save
// makes it exit without it. Filled so that the save takes seconds (a delay per
// key, which Redis keeps for such tests), every key comes back after a stop
// command and after the daemon's own shutdown on SIGTERM.
TEST(QuillmeredEngineTests, RedisKeepsEveryKeyThroughAStopAndTheDaemonsShutdown) {
    DaemonFixture f;
    std::string missing;
    auto engine = qmtest::EngineTestUser::installLinked(QMDatabaseType::redis, missing);
    if (!engine) GTEST_SKIP() << "Redis: " << missing;
    auto redis = startWithRedis(f, *engine);
    ASSERT_TRUE(redis);
    auto& [app, daemon, client, project] = redis->on;
    const auto id = redis->id;
    const auto cli = [&](std::vector<std::string> words) { return redis->cli(std::move(words)); };
    const auto slowSave = [&] {
        // 20,000 keys at 100 microseconds each: a save of two seconds.
        ASSERT_EQ(cli({"config", "set", "rdb-key-save-delay", "100"}), "OK\n");
    };
    const auto allKeysBack = [&] {
        for (int i = 0; i < 400 && cli({"ping"}) != "PONG\n"; ++i) std::this_thread::sleep_for(50ms);
        EXPECT_EQ(cli({"dbsize"}), "20000\n") << daemon->log();
    };
    ASSERT_EQ(cli({"eval", "for i = 1, 20000 do redis.call('set', 'key:' .. i, i) end return 1", "0"}), "1\n");

    slowSave();
    auto stopped = client->callBlocking(QMDaemonCommand::stopDatabase(id));
    EXPECT_FALSE(std::holds_alternative<QMDaemonResult::Failure>(stopped.value)) << qm::json::encode(stopped).dump();
    auto started = client->callBlocking(QMDaemonCommand::startDatabase(id));
    EXPECT_FALSE(std::holds_alternative<QMDaemonResult::Failure>(started.value)) << qm::json::encode(started).dump();
    allKeysBack();

    slowSave();
    client->disconnectBlocking();
    client.reset();
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(daemon->waitExit(120s), 0) << daemon->log();
    EXPECT_EQ(daemon->log().find("did not stop cleanly"), std::string::npos) << daemon->log();
    daemon = f.startListening();
    client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();
    started = client->callBlocking(QMDaemonCommand::startDatabase(id));
    EXPECT_FALSE(std::holds_alternative<QMDaemonResult::Failure>(started.value)) << qm::json::encode(started).dump();
    allKeysBack();
    client->disconnectBlocking();
    client.reset();
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(daemon->waitExit(120s), 0) << daemon->log();
}

// A start while Redis saves during a stop waits for the stop and then starts
// it again: it never answers while the engine it found is about to end.
TEST(QuillmeredEngineTests, AStartDuringASlowRedisStopStartsItAgain) {
    DaemonFixture f;
    std::string missing;
    auto engine = qmtest::EngineTestUser::installLinked(QMDatabaseType::redis, missing);
    if (!engine) GTEST_SKIP() << "Redis: " << missing;
    auto redis = startWithRedis(f, *engine);
    ASSERT_TRUE(redis);
    auto& [app, daemon, client, project] = redis->on;
    const auto id = redis->id;
    const auto cli = [&](std::vector<std::string> words) { return redis->cli(std::move(words)); };
    // 40,000 keys at 100 microseconds each: a save of four seconds.
    ASSERT_EQ(cli({"eval", "for i = 1, 40000 do redis.call('set', 'key:' .. i, i) end return 1", "0"}), "1\n");
    ASSERT_EQ(cli({"config", "set", "rdb-key-save-delay", "100"}), "OK\n");
    const auto redisLog = QMSupportDirectory::url() / "redis/redis.log";
    const auto logBefore = qmtest::readFile(redisLog).size();

    std::optional<QMDaemonResult> stopped;
    std::thread stopping([&] {
        auto other = QMDaemonClient::create(f.socketPath);
        other->connectBlocking();
        stopped = other->callBlocking(QMDaemonCommand::stopDatabase(id));
        other->disconnectBlocking();
    });
    // The start comes once Redis has begun its final save.
    bool saving = false;
    for (int i = 0; i < 1200 && !saving; ++i) {
        saving = qmtest::readFile(redisLog).find("Saving the final RDB snapshot", logBefore) != std::string::npos;
        if (!saving) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(saving) << qmtest::readFile(redisLog);
    auto started = client->callBlocking(QMDaemonCommand::startDatabase(id));
    stopping.join();
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(std::holds_alternative<QMDaemonResult::Failure>(stopped->value)) << qm::json::encode(*stopped).dump();
    EXPECT_FALSE(std::holds_alternative<QMDaemonResult::Failure>(started.value)) << qm::json::encode(started).dump();
    // It runs, with every key, and its record says so.
    EXPECT_EQ(cli({"ping"}), "PONG\n") << daemon->log();
    EXPECT_EQ(cli({"dbsize"}), "40000\n");
    auto listed = client->callBlocking(QMDaemonCommand::listDatabases());
    auto* databases = std::get_if<QMDaemonResult::Databases>(&listed.value);
    ASSERT_TRUE(databases);
    for (const auto& record : databases->_0) {
        if (record.id == id) EXPECT_EQ(record.status, QMDatabaseStatus::running);
    }
    client->disconnectBlocking();
    client.reset();
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(daemon->waitExit(120s), 0) << daemon->log();
}
