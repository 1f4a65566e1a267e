// The real quillmered with the distribution's real PostgreSQL, run as an
// unprivileged user (PostgreSQL refuses root) in a private state folder.

#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Engines/QMEngineAdmin.hpp"

#include "QMEngineTestUser.hpp"
#include "QMTestSupport.hpp"
#include "QuillmeredTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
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

// The daemon's shutdown while Redis saves longer than the stop's own limit
// (made short here): Redis is left to finish on its own, never killed, the
// log says so, and every key comes back once it has.
TEST(QuillmeredEngineTests, AShutdownPastTheStopsLimitLeavesRedisToFinishItsSave) {
    DaemonFixture f;
    const qmtest::ScopedEnv limit{"QM_TEST_ENGINE_EXIT_LIMIT", "1"};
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
    const auto redisPID = std::stoi(qmtest::readFile(QMSupportDirectory::url() / "redis/redis.pid"));

    client->disconnectBlocking();
    client.reset();
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(daemon->waitExit(120s), 0) << daemon->log();
    EXPECT_NE(daemon->log().find("left to finish on its own"), std::string::npos) << daemon->log();
    for (int i = 0; i < 2400 && ::kill(redisPID, 0) == 0; ++i) std::this_thread::sleep_for(50ms);

    daemon = f.startListening();
    client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();
    auto started = client->callBlocking(QMDaemonCommand::startDatabase(id));
    EXPECT_FALSE(std::holds_alternative<QMDaemonResult::Failure>(started.value)) << qm::json::encode(started).dump();
    for (int i = 0; i < 400 && cli({"ping"}) != "PONG\n"; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(cli({"dbsize"}), "40000\n") << daemon->log();
    client->disconnectBlocking();
    client.reset();
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(daemon->waitExit(120s), 0) << daemon->log();
}

// The daemon's shutdown while PostgreSQL and MariaDB take longer to stop than
// the stop's own limit (made short here; each held, PostgreSQL's checkpointer
// that writes its last checkpoint and MariaDB itself): neither is killed, the
// log says each was left to finish on its own, and once they have finished,
// every row is there again.
TEST(QuillmeredEngineTests, AShutdownPastTheStopsLimitLeavesPostgreSQLAndMariaDBToFinish) {
    DaemonFixture f;
    const qmtest::ScopedEnv limit{"QM_TEST_ENGINE_EXIT_LIMIT", "1"};
    std::map<QMDatabaseType, QMInstalledService> installed;
    for (const auto type : {QMDatabaseType::postgresql, QMDatabaseType::mysql}) {
        std::string missing;
        auto engine = qmtest::EngineTestUser::installLinked(type, missing);
        if (!engine) GTEST_SKIP() << qm::displayName(type) << ": " << missing;
        installed[type] = *engine;
    }
    auto daemon = f.startListening();
    auto client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();
    // A statement as the record's login, through the engine's own client.
    const auto sql = [&](const QMDatabase& record, const std::string& statement) {
        const bool postgres = record.type == QMDatabaseType::postgresql;
        const auto port = std::to_string(record.port);
        const auto user = record.username.value_or("quillmere");
        const auto name = record.databaseName.value_or(record.name);
        return postgres ? QMSubprocess::runSynchronously(
                              installed[record.type].binaryURL("psql"),
                              {"-X", "-tA", "-h", "127.0.0.1", "-p", port, "-U", user, "-d", name, "-c", statement},
                              std::nullopt, {{"PGPASSWORD", record.password.value_or("")}}, true, 60)
                        : QMSubprocess::runSynchronously(
                              installed[record.type].binaryURL("mysql"),
                              {"--no-defaults", "-N", "-B", "-h", "127.0.0.1", "-P", port, "-u", user, name, "-e",
                               statement},
                              std::nullopt, {{"MYSQL_PWD", record.password.value_or("")}}, true, 60);
    };
    std::vector<QMDatabase> records;
    std::vector<pid_t> servers;
    for (const auto type : {QMDatabaseType::postgresql, QMDatabaseType::mysql}) {
        auto created = client->callBlocking(QMDaemonCommand::createDatabase("kept", type));
        auto* made = std::get_if<QMDaemonResult::Database>(&created.value);
        ASSERT_TRUE(made) << qm::json::encode(created).dump() << daemon->log();
        records.push_back(made->_0);
        const auto wrote = sql(made->_0, "CREATE TABLE kept (k INT); INSERT INTO kept VALUES (1), (2), (3);");
        ASSERT_EQ(wrote.status, 0) << wrote.output;
        const auto pidFile = type == QMDatabaseType::postgresql ? "postgresql/data/postmaster.pid" : "mysql/mysqld.pid";
        servers.push_back(std::stoi(qmtest::readFile(QMSupportDirectory::url() / pidFile)));
    }
    {
        const qmtest::HeldProcess postgres(qmtest::slowToStop(QMDatabaseType::postgresql, servers[0]));
        const qmtest::HeldProcess mariadb(qmtest::slowToStop(QMDatabaseType::mysql, servers[1]));
        ASSERT_GT(postgres.pid, 0);
        client->disconnectBlocking();
        client.reset();
        ::kill(daemon->pid(), SIGTERM);
        EXPECT_EQ(daemon->waitExit(240s), 0) << daemon->log();
        for (const char* name : {"PostgreSQL", "MySQL"})
            EXPECT_NE(daemon->log().find(std::string(name) + " was still saving its data after 1 seconds, so it was "
                                                              "left to finish on its own"),
                      std::string::npos)
                << daemon->log();
        for (const pid_t server : servers) EXPECT_TRUE(qmtest::processLives(server)) << "an engine was killed";
    }
    for (const pid_t server : servers)
        for (int i = 0; i < 1200 && qmtest::processLives(server); ++i) std::this_thread::sleep_for(100ms);

    daemon = f.startListening();
    client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();
    for (const auto& record : records) {
        auto started = client->callBlocking(QMDaemonCommand::startDatabase(record.id));
        EXPECT_FALSE(std::holds_alternative<QMDaemonResult::Failure>(started.value))
            << qm::json::encode(started).dump() << daemon->log();
        QMSubprocess::Result counted;
        for (int i = 0; i < 600 && (counted = sql(record, "SELECT COUNT(*) FROM kept;")).status != 0; ++i)
            std::this_thread::sleep_for(100ms);
        EXPECT_EQ(counted.output, "3\n") << counted.output;
    }
    client->disconnectBlocking();
    client.reset();
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(daemon->waitExit(240s), 0) << daemon->log();
}

// What a project's .env names is adopted only when it is the database the
// daemon keeps, compared as the engine compares it: MariaDB (which the daemon
// runs with lower_case_table_names 0) by its exact name, an SQLite file by
// what it is (not its last name), a URL of another host, port or login not at
// all; and a folder another project has is refused in any spelling. Removing
// a project with its database then never drops another record's database.
TEST(QuillmeredEngineTests, AProjectAdoptsOnlyTheDatabaseItsEnvNamesAndOnlyFolderOfItsOwn) {
    DaemonFixture f;
    namespace fs = std::filesystem;
    std::string missing;
    auto mariadb = qmtest::EngineTestUser::installLinked(QMDatabaseType::mysql, missing);
    if (!mariadb) std::cout << "MariaDB rows left out: " << missing << std::endl;
    auto daemon = f.startListening();
    auto client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();
    auto record = [&](const std::string& name, QMDatabaseType type) {
        auto created = client->callBlocking(QMDaemonCommand::createDatabase(name, type));
        auto* database = std::get_if<QMDaemonResult::Database>(&created.value);
        EXPECT_TRUE(database) << name << ": " << qm::json::encode(created).dump() << daemon->log();
        return database ? database->_0 : QMDatabase();
    };
    const std::string secret = QMEngineAdmin::secret(QMSupportDirectory::url());
    auto mariadbSQL = [&](std::int64_t port, const std::string& database, const std::string& statement) {
        auto result = QMSubprocess::runSynchronously(
            mariadb->binaryURL("mariadb"),
            {"--no-defaults", "--batch", "--skip-column-names", "--protocol=TCP", "--host=127.0.0.1",
             "--port=" + std::to_string(port), "--user=quillmere", "--database=" + database, "-e", statement},
            std::nullopt, {{"MYSQL_PWD", secret}}, true, 60);
        EXPECT_EQ(result.status, 0) << statement << ": " << result.output;
        return result.output;
    };

    // The daemon's records: MariaDB's Shop with rows, and shop beside it; SQLite
    // files db, shop and team/shop in the state folder.
    std::optional<QMDatabase> upperShop, lowerShop;
    if (mariadb) {
        upperShop = record("Shop", QMDatabaseType::mysql);
        mariadbSQL(upperShop->port, "Shop", "CREATE TABLE t (n INT); INSERT INTO t VALUES (1), (2);");
        // Another database to the engine: made, not refused.
        lowerShop = record("shop", QMDatabaseType::mysql);
        ASSERT_NE(lowerShop->id, QMUUID());
    }
    const auto sqliteDB = record("db", QMDatabaseType::sqlite);
    record("shop", QMDatabaseType::sqlite);
    const auto teamShop = record("team/shop", QMDatabaseType::sqlite);
    const auto sqliteFolder = QMSupportDirectory::url() / "sqlite";

    struct Row {
        const char* name;
        bool needsMariaDB;
        std::string env;  // "{app}" stands for the project's folder
        // The record it links: by id, a new one of this file, or none.
        std::optional<QMUUID> linked;
        std::optional<std::string> newFile;
    };
    const std::string mysqlPort = mariadb ? std::to_string(upperShop->port) : "0";
    const std::string otherPort = mariadb ? std::to_string(upperShop->port + 1) : "0";
    const std::vector<Row> rows = {
        {"MariaDB: the other case is the other database", true,
         "DATABASE_URL=mysql://quillmere:" + secret + "@127.0.0.1:" + mysqlPort + "/shop\n",
         mariadb ? std::optional(lowerShop->id) : std::nullopt, std::nullopt},
        {"MariaDB: another login", true, "DATABASE_URL=mysql://app:apppw@localhost:" + mysqlPort + "/Shop\n",
         std::nullopt, std::nullopt},
        {"MariaDB: another port", true,
         "DATABASE_URL=mysql://quillmere:" + secret + "@127.0.0.1:" + otherPort + "/Shop\n", std::nullopt,
         std::nullopt},
        {"MariaDB: another host", true,
         "DATABASE_URL=mysql://quillmere:" + secret + "@db.example.com:" + mysqlPort + "/Shop\n", std::nullopt,
         std::nullopt},
        {"SQLite: db.sqlite in the app folder is not the state folder's db", false,
         "DATABASE_URL=sqlite://{app}/db.sqlite\n", std::nullopt, std::string("db.sqlite")},
        {"SQLite: a path relative to the app folder", false, "DATABASE_URL=sqlite://db.sqlite\n", std::nullopt,
         std::string("db.sqlite")},
        {"SQLite: the daemon's own team/shop is not shop", false,
         "DATABASE_URL=sqlite://" + (sqliteFolder / "team/shop.sqlite").string() + "\n", teamShop.id, std::nullopt},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsMariaDB && !mariadb) continue;
        const auto app = f.state / ("app-" + std::to_string(++index));
        fs::copy(qmtest::fixturesDir() / "projects/hello-vapor", app, fs::copy_options::recursive);
        std::string env = row.env;
        if (auto at = env.find("{app}"); at != std::string::npos) env.replace(at, 5, app.string());
        qmtest::writeFile(app / ".env", env);
        if (row.newFile) qmtest::writeFile(app / *row.newFile, "SQLite format 3 rows of the app");
        const auto before = client->callBlocking(QMDaemonCommand::listDatabases());
        auto added = client->callBlocking(QMDaemonCommand::addProject(app.string()));
        auto* project = std::get_if<QMDaemonResult::Project>(&added.value);
        ASSERT_TRUE(project) << qm::json::encode(added).dump() << daemon->log();
        auto listed = client->callBlocking(QMDaemonCommand::listDatabases());
        const auto& databases = std::get<QMDaemonResult::Databases>(listed.value)._0;
        if (row.linked) {
            EXPECT_EQ(project->_0.databaseID, row.linked);
            EXPECT_EQ(databases, std::get<QMDaemonResult::Databases>(before.value)._0);
        } else if (row.newFile) {
            // A record of its own, naming the app's file by its path.
            ASSERT_TRUE(project->_0.databaseID);
            auto found = std::find_if(databases.begin(), databases.end(),
                                      [&](const QMDatabase& d) { return d.id == *project->_0.databaseID; });
            ASSERT_NE(found, databases.end());
            EXPECT_NE(found->id, sqliteDB.id);
            EXPECT_EQ(found->databaseName, (app / *row.newFile).string());
        } else {
            EXPECT_FALSE(project->_0.databaseID);
            EXPECT_EQ(databases, std::get<QMDaemonResult::Databases>(before.value)._0);
            // Nothing rewrites it to name ours.
            EXPECT_EQ(qmtest::readFile(app / ".env"), env);
        }
        // Removed with its database: whatever it linked goes, nothing else.
        EXPECT_TRUE(std::holds_alternative<QMDaemonResult::Ok>(
            client->callBlocking(QMDaemonCommand::removeProject(project->_0.id, true, false)).value));
        EXPECT_TRUE(fs::exists(sqliteFolder / "db.sqlite"));
        EXPECT_TRUE(fs::exists(sqliteFolder / "shop.sqlite"));
        if (row.newFile) EXPECT_EQ(qmtest::readFile(app / *row.newFile), "SQLite format 3 rows of the app");
        if (mariadb) EXPECT_EQ(mariadbSQL(upperShop->port, "Shop", "SELECT count(*) FROM t;"), "2\n");
    }

    // One folder, one project, in every spelling of it.
    const auto app = f.state / "code/app";
    fs::create_directories(app.parent_path());
    fs::copy(qmtest::fixturesDir() / "projects/hello-vapor", app, fs::copy_options::recursive);
    qmtest::writeFile(app / ".env", "PORT=" + std::to_string(qmtest::freeTCPPort()) + "\n");
    auto first = client->callBlocking(QMDaemonCommand::addProject(app.string()));
    ASSERT_TRUE(std::holds_alternative<QMDaemonResult::Project>(first.value)) << qm::json::encode(first).dump();
    const auto env = qmtest::readFile(app / ".env");
    fs::create_directory_symlink(app, f.state / "link-to-app");
    for (const auto& spelling : {app.string() + "/", (f.state / "code").string() + "//app",
                                 (f.state / "code").string() + "/./app", (f.state / "link-to-app").string(),
                                 (f.state / "code/../code/app").string()}) {
        auto again = client->callBlocking(QMDaemonCommand::addProject(spelling));
        auto* failure = std::get_if<QMDaemonResult::Failure>(&again.value);
        ASSERT_TRUE(failure) << spelling;
        EXPECT_NE(std::string(failure->_0.what()).find("is already the folder of"), std::string::npos)
            << failure->_0.what();
    }
    EXPECT_EQ(qmtest::readFile(app / ".env"), env);
    auto projects = client->callBlocking(QMDaemonCommand::listProjects());
    EXPECT_EQ(std::get<QMDaemonResult::Projects>(projects.value)._0.size(), 1u);
    shutDownDaemon(f.socketPath, *daemon, 60s);
}
