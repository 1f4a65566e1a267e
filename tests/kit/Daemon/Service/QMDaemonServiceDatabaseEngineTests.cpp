// The daemon service's database commands against the distribution's real
// PostgreSQL, run as an unprivileged user (PostgreSQL refuses root) in the
// test's own state folder on free ports.

#include "DaemonServiceTestSupport.hpp"
#include "QMEngineTestUser.hpp"

#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Catalogue/QMServiceRegistry.hpp"
#include "Services/Databases/Engines/QMEngineAdmin.hpp"
#include "Core/Json.hpp"
#include "Services/Migration/QMMigrationArchive.hpp"
#include "Services/Migration/QMMigrationEngineHost.hpp"
#include "Services/Migration/QMMigrationImporter.hpp"
#include "Services/Migration/QMMigrationManifest.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cerrno>
#include <future>
#include <cstring>
#include <iostream>
#include <set>

namespace {

const bool leftRoot = qmtest::EngineTestUser::leaveRoot();

const QMEnvironmentVariable* variable(const QMProject& project, const std::string& key) {
    for (const auto& v : project.environmentVariables)
        if (v.key == key) return &v;
    return nullptr;
}

std::string failureOf(const QMDaemonResult& result) {
    auto* failure = std::get_if<QMDaemonResult::Failure>(&result.value);
    return failure ? std::string(failure->_0.what()) : std::string("not a failure");
}

std::map<QMUUID, QMDatabaseStatus> statuses(const QMProjectConfiguration& configuration) {
    std::map<QMUUID, QMDatabaseStatus> result;
    for (const auto& d : configuration.databases) result[d.id] = d.status;
    return result;
}

}  // namespace

TEST(QMDaemonServiceDatabaseEngineTests, APostgreSQLDatabaseForAProjectFromProvisioningToRemoval) {
    ServiceFixture f;
    auto blog = projectAt(f.state / "blog");
    blog.name = "My Blog";
    QMProjectConfiguration configuration;
    configuration.projects = {blog};

    std::string missing;
    auto engine = qmtest::EngineTestUser::installLinked(QMDatabaseType::postgresql, missing);
    if (!engine) GTEST_SKIP() << "PostgreSQL: " << missing;
    const auto installed = *engine;
    f.start(configuration);
    auto psql = [&](const std::string& url, const std::string& sql) {
        return QMSubprocess::runSynchronously(installed.binaryURL("psql"), {url, "-X", "-tA", "-c", sql},
                                              std::nullopt, {{"PGPASSFILE", "/dev/null"}}, true, 60);
    };

    // Provisioning gives the project's .env the variables, and psql connects with exactly those.
    auto result = f.send(QMDaemonCommand::provisionDatabase(blog.id, QMDatabaseType::postgresql, false));
    auto* provisioned = std::get_if<QMDaemonResult::Project>(&result.value);
    ASSERT_TRUE(provisioned) << failureOf(result);
    const auto project = provisioned->_0;
    ASSERT_TRUE(project.databaseID);
    for (const auto* key : {"DB_HOST", "DB_PORT", "DB_USERNAME", "DB_PASSWORD", "DB_NAME", "DATABASE_URL"})
        ASSERT_TRUE(variable(project, key)) << key;
    EXPECT_EQ(variable(project, "DB_NAME")->value, "my_blog");
    EXPECT_EQ(variable(project, "DB_USERNAME")->value, "quillmere");
    const auto env = qmtest::readFile(blog.path / ".env");
    const auto url = variable(project, "DATABASE_URL")->value;
    EXPECT_NE(env.find("DATABASE_URL=" + url), std::string::npos) << env;
    EXPECT_NE(env.find("DB_PORT=" + variable(project, "DB_PORT")->value), std::string::npos) << env;
    auto connected = psql(url, "select current_database()");
    EXPECT_EQ(connected.status, 0) << connected.output;
    EXPECT_EQ(connected.output, "my_blog\n");
    const auto blogDatabase = *project.databaseID;

    // A second database of the engine; stopping one stops the engine and both records.
    auto created = f.send(QMDaemonCommand::createDatabase("second", QMDatabaseType::postgresql, std::nullopt,
                                                          std::nullopt, std::nullopt));
    auto* second = std::get_if<QMDaemonResult::Database>(&created.value);
    ASSERT_TRUE(second) << failureOf(created);
    const auto secondID = second->_0.id;
    f.drainEvents();
    EXPECT_EQ(f.failureText(QMDaemonCommand::stopDatabase(blogDatabase)), "");
    auto after = statuses(f.configuration());
    EXPECT_EQ(after[blogDatabase], QMDatabaseStatus::stopped);
    EXPECT_EQ(after[secondID], QMDatabaseStatus::stopped);
    EXPECT_NE(psql(url, "select 1").status, 0);

    // Starting the other brings both back, on the engine's port.
    EXPECT_EQ(f.failureText(QMDaemonCommand::startDatabase(secondID)), "");
    after = statuses(f.configuration());
    EXPECT_EQ(after[blogDatabase], QMDatabaseStatus::running);
    EXPECT_EQ(after[secondID], QMDatabaseStatus::running);
    EXPECT_EQ(psql(url, "select 1").output, "1\n");

    // Removal drops the engine's database.
    EXPECT_EQ(f.failureText(QMDaemonCommand::removeDatabase(secondID)), "");
    EXPECT_EQ(psql(url, "select count(*) from pg_database where datname = 'second'").output, "0\n");
    EXPECT_EQ(f.configuration().databases.size(), 1u);
}

TEST(QMDaemonServiceDatabaseEngineTests, ALoginKeepsOnePasswordAcrossItsRecords) {
    ServiceFixture f;
    auto shop = projectAt(f.state / "shop");
    shop.name = "Shop";
    auto blog = projectAt(f.state / "blog");
    blog.name = "Blog";
    auto wiki = projectAt(f.state / "wiki");
    wiki.name = "Wiki";
    QMProjectConfiguration configuration;
    configuration.projects = {shop, blog, wiki};

    std::string missing;
    auto engine = qmtest::EngineTestUser::installLinked(QMDatabaseType::postgresql, missing);
    if (!engine) GTEST_SKIP() << "PostgreSQL: " << missing;
    const auto installed = *engine;
    f.start(configuration);
    auto connects = [&](const QMProject& project) {
        const auto url = variable(project, "DATABASE_URL");
        if (!url) return false;
        const auto result = QMSubprocess::runSynchronously(installed.binaryURL("psql"), {url->value, "-X", "-tA", "-c", "select 1"},
                                                           std::nullopt, {{"PGPASSFILE", "/dev/null"}}, true, 60);
        return result.status == 0 && result.output == "1\n";
    };
    auto provision = [&](const QMProject& project, std::optional<std::string> password) {
        auto result = f.send(
            QMDaemonCommand::provisionDatabase(project.id, QMDatabaseType::postgresql, false, "dev", std::move(password)));
        auto* provisioned = std::get_if<QMDaemonResult::Project>(&result.value);
        EXPECT_TRUE(provisioned) << failureOf(result);
        return provisioned ? provisioned->_0 : QMProject{};
    };
    auto current = [&](const QMUUID& id) {
        for (const auto& p : f.configuration().projects)
            if (p.id == id) return p;
        return QMProject{};
    };

    // The .env the daemon makes holds the password: only its owner may read it.
    const auto first = provision(shop, std::string("one"));
    EXPECT_EQ(std::filesystem::status(shop.path / ".env").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(connects(first));

    // The same login with another password: every record of it follows, and
    // the first project still gets in with its own variables and .env.
    const auto second = provision(blog, std::string("two"));
    EXPECT_TRUE(connects(second));
    const auto shopNow = current(shop.id);
    EXPECT_EQ(variable(shopNow, "DB_PASSWORD")->value, "two");
    EXPECT_TRUE(connects(shopNow));
    EXPECT_NE(qmtest::readFile(shop.path / ".env").find("DB_PASSWORD=two\n"), std::string::npos);
    for (const auto& d : f.configuration().databases) EXPECT_EQ(d.password, "two") << d.name;

    // Without a password the login keeps the one it has.
    const auto third = provision(wiki, std::nullopt);
    EXPECT_EQ(variable(third, "DB_PASSWORD")->value, "two");
    EXPECT_TRUE(connects(third));
    EXPECT_TRUE(connects(current(shop.id)));
}

// Two projects' databases on one engine whose port a stranger took while it
// was stopped: starting either moves the engine, and both records and both
// projects' .env files follow it to the new port. The move is kept for the
// status that a window attaching later reads. The status reconciliation runs
// all along and never says a record runs on the port it left.
TEST(QMDaemonServiceDatabaseEngineTests, AnEngineThatMovesPortTakesAllItsDatabasesAndProjectsAlong) {
    struct Case {
        QMDatabaseType type;
        const char* portVariable;
    };
    for (const auto& c : {Case{QMDatabaseType::redis, "REDIS_URL"}, Case{QMDatabaseType::postgresql, "DB_PORT"},
                          Case{QMDatabaseType::mysql, "DB_PORT"}}) {
        SCOPED_TRACE(std::string(qm::displayName(c.type)));
        ServiceFixture f;
        auto shop = projectAt(f.state / "shop");
        auto blog = projectAt(f.state / "blog");
        QMProjectConfiguration configuration;
        configuration.projects = {shop, blog};
        std::string missing;
        auto engine = qmtest::EngineTestUser::installLinked(c.type, missing);
        if (!engine) {
            std::cout << qm::displayName(c.type) << " left out: " << missing << std::endl;
            continue;
        }
        auto o = f.options();
        o.configuration = configuration;
        o.persistence = std::make_shared<QMPersistenceService>(f.state / "scratch/config.json");
        o.statusReconciliationInterval = std::chrono::milliseconds(50);
        // No scheduled backup or update check: they would start and stop the
        // engine beside the test (other tests of this program turn backups on).
        o.runsSchedules = false;
        f.start(std::move(o));
        qm::runBlocking(f.io.get_executor(), f.service->bootstrap());
        const bool redis = c.type == QMDatabaseType::redis;
        for (const auto& project : {shop, blog}) {
            auto result = f.send(QMDaemonCommand::provisionDatabase(project.id, c.type, redis, {}, {}));
            ASSERT_TRUE(std::get_if<QMDaemonResult::Project>(&result.value)) << failureOf(result);
        }
        const auto before = f.configuration().databases;
        ASSERT_EQ(before.size(), 2u);
        const auto oldPort = before[0].port;
        ASSERT_EQ(before[1].port, oldPort);
        EXPECT_EQ(f.failureText(QMDaemonCommand::stopEngine(c.type)), "");

        // A stranger listens on the engine's port.
        qmtest::LoopbackListener stranger(static_cast<std::uint16_t>(oldPort));
        ASSERT_TRUE(stranger.isListening()) << std::strerror(errno);
        f.drainEvents();

        // Starting the blog's database starts the engine elsewhere.
        std::optional<QMUUID> blogDatabase;
        for (const auto& project : f.configuration().projects)
            if (project.id == blog.id) blogDatabase = redis ? project.redisID : project.databaseID;
        ASSERT_TRUE(blogDatabase);
        EXPECT_EQ(f.failureText(QMDaemonCommand::startDatabase(*blogDatabase)), "");
        const auto after = f.configuration();
        const auto newPort = after.databases[0].port;
        EXPECT_NE(newPort, oldPort);
        for (const auto& record : after.databases) {
            EXPECT_EQ(record.port, newPort) << record.name;
            EXPECT_EQ(record.status, QMDatabaseStatus::running) << record.name;
        }
        for (const auto& project : after.projects) {
            const auto* value = variable(project, c.portVariable);
            ASSERT_TRUE(value) << project.name;
            EXPECT_NE(value->value.find(std::to_string(newPort)), std::string::npos) << project.name << ": " << value->value;
            const auto env = qmtest::readFile(project.path / ".env");
            EXPECT_NE(env.find(std::string(c.portVariable) + "=" + value->value), std::string::npos) << env;
            EXPECT_EQ(env.find(":" + std::to_string(oldPort)), std::string::npos) << env;
        }
        // The window hears of every record that moved, and of none running
        // where the engine no longer is.
        std::set<QMUUID> told;
        for (const auto& event : f.drainEvents())
            if (auto* changed = std::get_if<QMEvent::DatabaseChanged>(&event.value)) {
                if (changed->_0.port == newPort) told.insert(changed->_0.id);
                if (changed->_0.status == QMDatabaseStatus::running) {
                    EXPECT_NE(changed->_0.port, oldPort) << changed->_0.name;
                }
            }
        EXPECT_EQ(told.size(), 2u);
        // The move is kept for a window that attaches later, naming both ports.
        auto status = f.send(QMDaemonCommand::status());
        auto* full = std::get_if<QMDaemonResult::Status>(&status.value);
        ASSERT_TRUE(full);
        EXPECT_EQ(full->_0.enginePortMoves, (std::vector<QMEnginePortMove>{{c.type, oldPort, newPort}}));
        EXPECT_EQ(f.failureText(QMDaemonCommand::stopEngine(c.type)), "");
    }
}

// Records that take the port their engine is set to (records imported from a
// machine whose engine had another port) follow it, .env files included, but
// no port was taken: no move is kept for a notice.
TEST(QMDaemonServiceDatabaseEngineTests, RecordsJoiningTheirEnginesPortAreNoMove) {
    ServiceFixture f;
    auto shop = projectAt(f.state / "shop");
    QMProjectConfiguration configuration;
    configuration.projects = {shop};
    std::string missing;
    auto engine = qmtest::EngineTestUser::installLinked(QMDatabaseType::postgresql, missing);
    if (!engine) GTEST_SKIP() << "PostgreSQL: " << missing;
    auto o = f.options();
    o.configuration = configuration;
    o.persistence = std::make_shared<QMPersistenceService>(f.state / "scratch/config.json");
    o.runsSchedules = false;
    f.start(std::move(o));
    qm::runBlocking(f.io.get_executor(), f.service->bootstrap());
    auto result = f.send(QMDaemonCommand::provisionDatabase(shop.id, QMDatabaseType::postgresql, false, {}, {}));
    ASSERT_TRUE(std::get_if<QMDaemonResult::Project>(&result.value)) << failureOf(result);
    const auto oldPort = f.configuration().databases.at(0).port;
    EXPECT_EQ(f.failureText(QMDaemonCommand::stopEngine(QMDatabaseType::postgresql)), "");

    // The engine is set to another port, which nothing holds.
    const std::int64_t enginePort = qmtest::freeTCPPort();
    QMServiceRegistry().setPort(enginePort, QMDatabaseType::postgresql);
    EXPECT_EQ(f.failureText(QMDaemonCommand::startDatabase(f.configuration().databases.at(0).id)), "");
    const auto after = f.configuration();
    EXPECT_EQ(after.databases.at(0).port, enginePort);
    EXPECT_NE(qmtest::readFile(shop.path / ".env").find("DB_PORT=" + std::to_string(enginePort)), std::string::npos);
    auto status = f.send(QMDaemonCommand::status());
    auto* full = std::get_if<QMDaemonResult::Status>(&status.value);
    ASSERT_TRUE(full);
    EXPECT_FALSE(full->_0.enginePortMoves) << oldPort << " was never taken";
    EXPECT_EQ(f.failureText(QMDaemonCommand::stopEngine(QMDatabaseType::postgresql)), "");
}

// A database of an engine has one record, compared as the engine tells names
// apart (PostgreSQL keeps the case of the names it is given, and so does the
// MariaDB the daemon runs, whose lower_case_table_names is 0): a second record
// for it is refused on create and on update, and a
// second record stored before that was refused goes alone, by removal or with
// its project, leaving the database and its rows to the other record.
TEST(QMDaemonServiceDatabaseEngineTests, AnEngineDatabaseHasOneRecordAndKeepsItsRowsWhenASecondRecordGoes) {
    ServiceFixture f;
    std::string missing;
    auto postgres = qmtest::EngineTestUser::installLinked(QMDatabaseType::postgresql, missing);
    if (!postgres) GTEST_SKIP() << "PostgreSQL: " << missing;
    auto mariadb = qmtest::EngineTestUser::installLinked(QMDatabaseType::mysql, missing);
    if (!mariadb) GTEST_SKIP() << "MariaDB: " << missing;

    // On the engines' own ports, as records of a running setup are.
    auto storedTwice = [&](QMDatabaseType type) {
        const auto port = type == QMDatabaseType::postgresql ? postgres->port : mariadb->port;
        QMDatabase first(QMUUID::random(), "legacy", type, port, QMDatabaseStatus::stopped, "127.0.0.1",
                         std::string("quillmere"), std::nullopt, std::string("legacy"));
        auto second = first;
        second.id = QMUUID::random();
        second.name = "legacy again";
        return std::pair{first, second};
    };
    const auto [pgLegacy, pgLegacyAgain] = storedTwice(QMDatabaseType::postgresql);
    const auto [myLegacy, myLegacyAgain] = storedTwice(QMDatabaseType::mysql);
    auto app = projectAt(f.state / "app");
    app.databaseID = myLegacyAgain.id;
    QMProjectConfiguration configuration;
    configuration.projects = {app};
    configuration.databases = {pgLegacy, pgLegacyAgain, myLegacy, myLegacyAgain};
    f.start(configuration);

    const std::string secret = QMEngineAdmin::secret(QMSupportDirectory::url());
    // An administrator's statement in a database of the engine; its output.
    auto sql = [&](QMDatabaseType type, std::int64_t port, const std::string& database, const std::string& statement) {
        const bool pg = type == QMDatabaseType::postgresql;
        auto result = pg ? QMSubprocess::runSynchronously(
                               postgres->binaryURL("psql"), {"-X", "-tA", "-v", "ON_ERROR_STOP=1", "-c", statement},
                               std::nullopt,
                               {{"PGHOST", "127.0.0.1"}, {"PGPORT", std::to_string(port)}, {"PGUSER", "quillmere"},
                                {"PGPASSWORD", secret}, {"PGDATABASE", database}, {"PGPASSFILE", "/dev/null"}},
                               true, 60)
                         : QMSubprocess::runSynchronously(
                               mariadb->binaryURL("mariadb"),
                               {"--no-defaults", "--batch", "--skip-column-names", "--protocol=TCP",
                                "--host=127.0.0.1", "--port=" + std::to_string(port), "--user=quillmere",
                                "--database=" + database, "-e", statement},
                               std::nullopt, {{"MYSQL_PWD", secret}}, true, 60);
        EXPECT_EQ(result.status, 0) << statement << ": " << result.output;
        return result.output;
    };
    auto records = [&](QMDatabaseType type) {
        std::vector<std::string> names;
        for (const auto& d : f.configuration().databases)
            if (d.type == type) names.push_back(d.databaseName.value_or(d.name));
        std::sort(names.begin(), names.end());
        return names;
    };

    struct Engine {
        QMDatabaseType type;
        std::string system;                   // a database to connect to for making others
        std::vector<std::string> refused;     // spellings of "dupe" the engine takes for it
        std::optional<std::string> distinct;  // a spelling it takes for another database
    };
    const std::vector<Engine> engines = {
        {QMDatabaseType::postgresql, "postgres", {"dupe"}, std::string("Dupe")},
        {QMDatabaseType::mysql, "mysql", {"dupe"}, std::string("Dupe")},
    };
    std::map<QMDatabaseType, std::int64_t> ports;
    for (const auto& engine : engines) {
        SCOPED_TRACE(std::string(qm::displayName(engine.type)));
        auto created = f.send(QMDaemonCommand::createDatabase("dupe", engine.type));
        auto* dupe = std::get_if<QMDaemonResult::Database>(&created.value);
        ASSERT_TRUE(dupe) << failureOf(created);
        const auto port = dupe->_0.port;
        ports[engine.type] = port;
        sql(engine.type, port, "dupe", "CREATE TABLE t (n INT); INSERT INTO t VALUES (1), (2), (3);");
        sql(engine.type, port, engine.system, "CREATE DATABASE legacy;");
        sql(engine.type, port, "legacy", "CREATE TABLE t (n INT); INSERT INTO t VALUES (1), (2);");

        for (const auto& spelling : engine.refused) {
            const auto again = failureOf(f.send(QMDaemonCommand::createDatabase(spelling, engine.type)));
            EXPECT_EQ(again, "The " + std::string(qm::displayName(engine.type)) + " database \u201C" + spelling +
                                 "\u201D already has a record.");
        }
        auto other = f.send(QMDaemonCommand::createDatabase("other", engine.type));
        ASSERT_TRUE(std::get_if<QMDaemonResult::Database>(&other.value)) << failureOf(other);
        auto renamed = std::get<QMDaemonResult::Database>(other.value)._0;
        for (const auto& spelling : engine.refused) {
            renamed.name = spelling;
            renamed.databaseName = spelling;
            EXPECT_NE(failureOf(f.send(QMDaemonCommand::updateDatabase(renamed))).find("already has a record"),
                      std::string::npos);
        }
        if (engine.distinct) {
            // Another database to the engine: made, and removed without touching dupe.
            auto made = f.send(QMDaemonCommand::createDatabase(*engine.distinct, engine.type));
            auto* distinct = std::get_if<QMDaemonResult::Database>(&made.value);
            ASSERT_TRUE(distinct) << failureOf(made);
            EXPECT_EQ(f.failureText(QMDaemonCommand::removeDatabase(distinct->_0.id)), "");
        }
        EXPECT_EQ(sql(engine.type, port, "dupe", "SELECT count(*) FROM t;"), "3\n");
        EXPECT_EQ(records(engine.type), (std::vector<std::string>{"dupe", "legacy", "legacy", "other"}));
    }

    // The second records stored before: one removed, one going with its project.
    const auto pgPort = ports[QMDatabaseType::postgresql];
    const auto myPort = ports[QMDatabaseType::mysql];
    EXPECT_EQ(f.failureText(QMDaemonCommand::removeDatabase(pgLegacyAgain.id)), "");
    EXPECT_EQ(f.failureText(QMDaemonCommand::removeProject(app.id, true, false)), "");
    EXPECT_EQ(sql(QMDatabaseType::postgresql, pgPort, "legacy", "SELECT count(*) FROM t;"), "2\n");
    EXPECT_EQ(sql(QMDatabaseType::mysql, myPort, "legacy", "SELECT count(*) FROM t;"), "2\n");
    for (auto type : {QMDatabaseType::postgresql, QMDatabaseType::mysql})
        EXPECT_EQ(records(type), (std::vector<std::string>{"dupe", "legacy", "other"}));
    // The one record left of legacy drops it.
    EXPECT_EQ(f.failureText(QMDaemonCommand::removeDatabase(pgLegacy.id)), "");
    EXPECT_EQ(sql(QMDatabaseType::postgresql, pgPort, "postgres",
                  "SELECT count(*) FROM pg_database WHERE datname = 'legacy';"),
              "0\n");
}

// An import cut short leaves its record waiting for the next import and,
// written down beside the engines' data, the database it made for it: under
// another name when the archive's was taken by a database of the user's. The
// look at start keeps only what records still waiting need; removing such a
// record drops what its import made, never the database of the archive's
// name, and drops nothing when its import made nothing.
TEST(QMDaemonServiceDatabaseEngineTests, ARecordWhoseImportWasCutShortTakesOnlyWhatItsImportMade) {
    ServiceFixture f;
    std::string missing;
    auto postgres = qmtest::EngineTestUser::installLinked(QMDatabaseType::postgresql, missing);
    if (!postgres) GTEST_SKIP() << "PostgreSQL: " << missing;

    auto waitingRecord = [&](const std::string& name) {
        QMDatabase record(QMUUID::random(), name, QMDatabaseType::postgresql, postgres->port,
                          QMDatabaseStatus::stopped, "127.0.0.1", std::string(name + "_owner"),
                          std::string("secret-" + name), name);
        record.errorMessage = std::string(QMMigrationImporter::unfinishedImport);
        return record;
    };
    const auto cutShort = waitingRecord("imported");  // made imported_2, imported being the user's
    const auto neverMade = waitingRecord("lonely");   // killed before it made anything
    auto finished = waitingRecord("finished");        // saved done, its note not yet forgotten
    finished.errorMessage.reset();
    const auto gone = QMUUID::random();                // removed by an earlier version

    const auto folder = QMMigrationEngineHost::madeFolderIn(QMSupportDirectory::url());
    auto writeDown = [&](const QMUUID& record, QMDatabase made) {
        made.id = record;
        qmtest::writeFile(folder / (record.uuidString() + ".json"), qm::json::toConfigText(made));
    };
    auto madeForCutShort = cutShort;
    madeForCutShort.databaseName = "imported_2";
    writeDown(cutShort.id, madeForCutShort);
    writeDown(finished.id, finished);
    auto madeForGone = waitingRecord("gone_db");
    writeDown(gone, madeForGone);

    QMProjectConfiguration configuration;
    configuration.databases = {cutShort, neverMade, finished};
    auto o = f.options();
    o.configuration = configuration;
    o.persistence = std::make_shared<QMPersistenceService>(f.state / "scratch/config.json");
    o.mailPort = qmtest::freeTCPPort();
    o.schedulePollInterval = std::chrono::hours(1);
    f.start(std::move(o));
    qm::runBlocking(f.io.get_executor(), f.service->bootstrap());

    auto noted = [&] {
        std::vector<QMUUID> ids = QMMigrationDatabaseHost::madeRecords(folder);
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    EXPECT_EQ(noted(), std::vector<QMUUID>{cutShort.id});
    {
        std::lock_guard lock(f.logMutex);
        EXPECT_TRUE(std::any_of(f.logLines.begin(), f.logLines.end(), [](const std::string& line) {
            return line.find("gone_db, which no record names now") != std::string::npos;
        }));
    }

    // The engine runs, with the user's imported and lonely and the import's imported_2.
    auto created = f.send(QMDaemonCommand::createDatabase("keep", QMDatabaseType::postgresql));
    auto* keep = std::get_if<QMDaemonResult::Database>(&created.value);
    ASSERT_TRUE(keep) << failureOf(created);
    const std::string secret = QMEngineAdmin::secret(QMSupportDirectory::url());
    auto sql = [&](const std::string& statement) {
        auto result = QMSubprocess::runSynchronously(
            postgres->binaryURL("psql"), {"-X", "-tA", "-v", "ON_ERROR_STOP=1", "-c", statement}, std::nullopt,
            {{"PGHOST", "127.0.0.1"}, {"PGPORT", std::to_string(keep->_0.port)}, {"PGUSER", "quillmere"},
             {"PGPASSWORD", secret}, {"PGDATABASE", "postgres"}, {"PGPASSFILE", "/dev/null"}},
            true, 60);
        EXPECT_EQ(result.status, 0) << statement << ": " << result.output;
        return result.output;
    };
    for (const char* name : {"imported", "imported_2", "lonely"}) sql(std::string("CREATE DATABASE ") + name + ";");

    struct Case {
        const char* title;
        QMUUID record;
        std::vector<std::string> left;  // of the three, once the record is removed
    };
    const Case cases[] = {
        {"what its import made goes, the user's database of the archive's name stays", cutShort.id,
         {"imported", "lonely"}},
        {"an import that made nothing drops nothing", neverMade.id, {"imported", "lonely"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(f.failureText(QMDaemonCommand::removeDatabase(c.record)), "");
        const auto left = sql("SELECT datname FROM pg_database WHERE datname IN ('imported', 'imported_2', 'lonely') "
                              "ORDER BY datname;");
        std::string expected;
        for (const auto& name : c.left) expected += name + "\n";
        EXPECT_EQ(left, expected);
        const auto records = f.configuration().databases;
        EXPECT_TRUE(std::none_of(records.begin(), records.end(), [&](const QMDatabase& d) { return d.id == c.record; }));
    }
    EXPECT_TRUE(noted().empty());
}

// Projects whose names pass the engine's limit get databases whose names fit
// it, each its own, made in one go.
TEST(QMDaemonServiceDatabaseEngineTests, LongProjectNamesGetDatabaseNamesWithinTheEnginesLimit) {
    ServiceFixture f;
    const std::string longName = "Quarterly Revenue Reconciliation Dashboard for the Finance Team staging env";
    ASSERT_GT(longName.size(), 70u);
    auto first = projectAt(f.state / "first");
    first.name = longName;
    auto second = projectAt(f.state / "second");
    second.name = longName + " two";
    QMProjectConfiguration configuration;
    configuration.projects = {first, second};

    std::string missing;
    auto engine = qmtest::EngineTestUser::installLinked(QMDatabaseType::postgresql, missing);
    if (!engine) GTEST_SKIP() << "PostgreSQL: " << missing;
    const auto installed = *engine;
    f.start(configuration);

    std::vector<std::string> names;
    for (const auto& project : {first, second}) {
        auto result = f.send(QMDaemonCommand::provisionDatabase(project.id, QMDatabaseType::postgresql, false));
        auto* provisioned = std::get_if<QMDaemonResult::Project>(&result.value);
        ASSERT_TRUE(provisioned) << failureOf(result);
        ASSERT_TRUE(variable(provisioned->_0, "DATABASE_URL"));
        const auto url = variable(provisioned->_0, "DATABASE_URL")->value;
        auto connected = QMSubprocess::runSynchronously(installed.binaryURL("psql"),
                                                        {url, "-X", "-tA", "-c", "select current_database()"},
                                                        std::nullopt, {{"PGPASSFILE", "/dev/null"}}, true, 60);
        EXPECT_EQ(connected.status, 0) << connected.output;
        names.push_back(variable(provisioned->_0, "DB_NAME")->value);
        EXPECT_EQ(connected.output, names.back() + "\n");
    }
    const std::string cut = "quarterly_revenue_reconciliation_dashboard_for_the_finance_team";
    ASSERT_EQ(cut.size(), 63u);
    EXPECT_EQ(names, (std::vector<std::string>{cut, cut.substr(0, 61) + "_2"}));
}

namespace {

// Redis's own client given a REDIS_URL as it stands (redis-cli -u): its
// answer, or "refused" when the server refuses the URL's login. Only a URL on
// the loopback is asked.
std::string redisAnswerByURL(const QMInstalledService& installed, const std::string& url,
                             std::vector<std::string> words) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed || parsed->scheme() != "redis" || parsed->host() != "127.0.0.1")
        return "not a Redis URL on the loopback: " + url;
    words.insert(words.begin(), {"--no-auth-warning", "-u", url});
    const auto result =
        QMSubprocess::runSynchronously(installed.binaryURL("redis-cli"), words, std::nullopt, {}, true, 60);
    if (result.output.find("NOAUTH") != std::string::npos || result.output.find("WRONGPASS") != std::string::npos)
        return "refused";
    return result.output;
}

QMDatabase redisRecord(const std::string& name, std::optional<std::string> password) {
    return QMDatabase(QMUUID::random(), name, QMDatabaseType::redis, 6379, QMDatabaseStatus::stopped, "127.0.0.1",
                      std::nullopt, std::move(password));
}

}  // namespace

// Redis is one server for every Redis record: the passwords of its records are
// the server's, from the record's creation to its removal, through restarts
// of the engine; a change that would leave some records without one is
// refused before anything is kept, and a project's new Redis takes the
// password the others have.
TEST(QMDaemonServiceDatabaseEngineTests, RedisRecordsWithPasswordsGuardTheirSharedServer) {
    ServiceFixture f;
    auto shop = projectAt(f.state / "shop");
    shop.name = "Shop";
    QMProjectConfiguration configuration;
    configuration.projects = {shop};
    std::string missing;
    auto engine = qmtest::EngineTestUser::installLinked(QMDatabaseType::redis, missing);
    if (!engine) GTEST_SKIP() << "Redis: " << missing;
    const auto installed = *engine;
    f.start(configuration);

    const std::string password = "s3cret pw:@/";
    auto created = f.send(QMDaemonCommand::createDatabase("secured", QMDatabaseType::redis, std::nullopt, std::nullopt,
                                                          password));
    auto* secured = std::get_if<QMDaemonResult::Database>(&created.value);
    ASSERT_TRUE(secured) << failureOf(created);
    const auto port = secured->_0.port;
    const auto hostPort = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(secured->_0.connectionString(), "redis://default:s3cret%20pw%3A%40%2F@" + hostPort);
    EXPECT_EQ(secured->_0.displayConnectionString(), "redis://default:\u2022\u2022\u2022\u2022\u2022\u2022@" + hostPort);
    const auto cli = [&](const std::optional<std::string>& given, std::vector<std::string> words) {
        return qmtest::redisAnswer(installed, port, given, std::move(words));
    };
    EXPECT_EQ(cli(std::nullopt, {"ping"}), "refused");
    EXPECT_EQ(cli(password, {"set", "kept", "1"}), "OK\n");
    EXPECT_EQ(redisAnswerByURL(installed, secured->_0.connectionString(), {"get", "kept"}), "1\n");

    // A second record with a password of its own: both are taken.
    created = f.send(QMDaemonCommand::createDatabase("second", QMDatabaseType::redis, std::nullopt, std::nullopt,
                                                     std::string("other")));
    auto* second = std::get_if<QMDaemonResult::Database>(&created.value);
    ASSERT_TRUE(second) << failureOf(created);
    EXPECT_EQ(cli("other", {"get", "kept"}), "1\n");
    EXPECT_EQ(cli(password, {"get", "kept"}), "1\n");

    // Mixed changes are refused in words, and nothing is kept.
    const std::string shared = "Redis here is one server that every Redis database shares, so a password protects "
                               "all of them or none: ";
    EXPECT_EQ(f.failureText(QMDaemonCommand::createDatabase("cache", QMDatabaseType::redis)),
              shared + "\u201Csecured\u201D has one.");
    auto opened = second->_0;
    opened.password.reset();
    EXPECT_EQ(f.failureText(QMDaemonCommand::updateDatabase(opened)), shared + "\u201Csecured\u201D has one.");
    EXPECT_EQ(f.failureText(QMDaemonCommand::createDatabase("nul", QMDatabaseType::redis, std::nullopt, std::nullopt,
                                                            std::string("pass\0word", 9))),
              "The password of \u201Cnul\u201D holds a NUL character, which Redis's clients can't pass on.");
    EXPECT_EQ(f.failureText(QMDaemonCommand::createDatabase("long", QMDatabaseType::redis, std::nullopt, std::nullopt,
                                                            std::string(16 * 1024 + 1, 'p'))),
              "The password of \u201Clong\u201D is longer than 16384 bytes, which Redis's clients can't pass on.");
    EXPECT_EQ(f.configuration().databases.size(), 2u);
    EXPECT_EQ(cli(std::nullopt, {"ping"}), "refused");

    // A project's Redis takes the password the others have; its .env says it.
    auto provisioned = f.send(QMDaemonCommand::provisionDatabase(shop.id, QMDatabaseType::redis, true, {}, {}));
    auto* linked = std::get_if<QMDaemonResult::Project>(&provisioned.value);
    ASSERT_TRUE(linked) << failureOf(provisioned);
    const auto url = variable(linked->_0, "REDIS_URL");
    ASSERT_TRUE(url);
    EXPECT_NE(qmtest::readFile(shop.path / ".env").find("REDIS_URL=" + url->value), std::string::npos);
    EXPECT_EQ(redisAnswerByURL(installed, url->value, {"get", "kept"}), "1\n");

    // A new password replaces the record's old one, on the server and in .env.
    std::optional<QMDatabase> shopRedis;
    for (const auto& record : f.configuration().databases)
        if (linked->_0.redisID == record.id) shopRedis = record;
    ASSERT_TRUE(shopRedis);
    shopRedis->password = "fresh";
    EXPECT_EQ(f.failureText(QMDaemonCommand::updateDatabase(*shopRedis)), "");
    EXPECT_EQ(cli("fresh", {"get", "kept"}), "1\n");
    EXPECT_NE(qmtest::readFile(shop.path / ".env").find("REDIS_URL=redis://default:fresh@" + hostPort), std::string::npos);

    // A restart of the engine keeps them.
    EXPECT_EQ(f.failureText(QMDaemonCommand::stopEngine(QMDatabaseType::redis)), "");
    EXPECT_EQ(f.failureText(QMDaemonCommand::startDatabase(secured->_0.id)), "");
    for (int i = 0; i < 200 && cli(password, {"ping"}) != "PONG\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(cli(password, {"get", "kept"}), "1\n");
    EXPECT_EQ(cli(std::nullopt, {"ping"}), "refused");
    EXPECT_EQ(cli("other", {"ping"}), "PONG\n");

    // The ACL file keeps none of them in the clear.
    const auto acl = qmtest::readFile(f.state / "redis/users.acl");
    for (const auto& clear : {std::string("s3cret"), std::string("other"), std::string("fresh")})
        EXPECT_EQ(acl.find(clear), std::string::npos) << acl;

    // With every record with a password gone, the server is open again.
    for (const auto& record : f.configuration().databases)
        EXPECT_EQ(f.failureText(QMDaemonCommand::removeDatabase(record.id)), "");
    EXPECT_EQ(cli(std::nullopt, {"ping"}), "PONG\n");
}

// A configuration kept from before, with Redis records with and without a
// password, still loads: the server stays open, and the records with a
// password and the log say so and why, until the records agree.
TEST(QMDaemonServiceDatabaseEngineTests, AStoredMixOfRedisRecordsLeavesTheServerOpenAndSaysWhy) {
    ServiceFixture f;
    QMProjectConfiguration configuration;
    configuration.databases = {redisRecord("secured", "s3cret"), redisRecord("cache", std::nullopt)};
    std::string missing;
    auto engine = qmtest::EngineTestUser::installLinked(QMDatabaseType::redis, missing);
    if (!engine) GTEST_SKIP() << "Redis: " << missing;
    const auto installed = *engine;
    f.start(configuration);
    const auto secured = configuration.databases[0];
    auto cache = configuration.databases[1];

    EXPECT_EQ(f.failureText(QMDaemonCommand::startDatabase(secured.id)), "");
    const auto port = f.configuration().databases[0].port;
    EXPECT_EQ(qmtest::redisAnswer(installed, port, std::nullopt, {"ping"}), "PONG\n");
    const auto stored = f.configuration().databases;
    ASSERT_TRUE(stored[0].errorMessage);
    EXPECT_EQ(*stored[0].errorMessage,
              "Its password isn't enforced: Redis here is one server that every Redis database shares, and "
              "\u201Ccache\u201D has no password, so the server takes every connection without one.");
    EXPECT_FALSE(stored[1].errorMessage);
    {
        std::lock_guard lock(f.logMutex);
        EXPECT_TRUE(std::any_of(f.logLines.begin(), f.logLines.end(), [](const std::string& line) {
            return line.find("aren't enforced") != std::string::npos && line.find("s3cret") == std::string::npos;
        }));
    }

    // Once the records agree, the server takes only their passwords.
    cache = stored[1];
    cache.password = "another";
    EXPECT_EQ(f.failureText(QMDaemonCommand::updateDatabase(cache)), "");
    EXPECT_EQ(qmtest::redisAnswer(installed, port, std::nullopt, {"ping"}), "refused");
    EXPECT_EQ(qmtest::redisAnswer(installed, port, "s3cret", {"ping"}), "PONG\n");
    EXPECT_EQ(qmtest::redisAnswer(installed, port, "another", {"ping"}), "PONG\n");
    EXPECT_FALSE(f.configuration().databases[0].errorMessage);
}

// Two Redis records asked for together, one with a password and one without,
// while the engine is still starting: the one that finishes second is weighed
// against the first, so the stored records never mix.
TEST(QMDaemonServiceDatabaseEngineTests, RedisRecordsMadeTogetherWhileTheEngineStartsNeverMix) {
    ServiceFixture f;
    std::string missing;
    auto engine = qmtest::EngineTestUser::installLinked(QMDatabaseType::redis, missing);
    if (!engine) GTEST_SKIP() << "Redis: " << missing;
    f.start(QMProjectConfiguration{});

    std::string securedFailure;
    std::string openFailure;
    std::thread secured([&] {
        securedFailure = f.failureText(QMDaemonCommand::createDatabase("secured", QMDatabaseType::redis, std::nullopt,
                                                                       std::nullopt, std::string("s3cret")));
    });
    std::thread open([&] { openFailure = f.failureText(QMDaemonCommand::createDatabase("open", QMDatabaseType::redis)); });
    secured.join();
    open.join();

    const auto stored = f.configuration().databases;
    const auto withPassword = std::count_if(stored.begin(), stored.end(), [](const QMDatabase& d) {
        return d.password && !d.password->empty();
    });
    EXPECT_TRUE(withPassword == 0 || withPassword == static_cast<long>(stored.size()))
        << "secured: " << securedFailure << "; open: " << openFailure;
    EXPECT_EQ(stored.size() + (securedFailure.empty() ? 0 : 1) + (openFailure.empty() ? 0 : 1), 2u);
    for (const auto& failure : {securedFailure, openFailure})
        if (!failure.empty()) EXPECT_NE(failure.find("a password protects all of them or none"), std::string::npos) << failure;
}

namespace {

// The value of a key in a .env file's text.
std::string envValue(const std::string& text, const std::string& key) {
    const auto at = text.find("\n" + key + "=") != std::string::npos ? text.find("\n" + key + "=") + 1
                                                                      : (text.starts_with(key + "=") ? 0 : std::string::npos);
    if (at == std::string::npos) return {};
    const auto from = at + key.size() + 1;
    return text.substr(from, text.find('\n', from) - from);
}

// The service started on the real Redis with one record, "here", with the
// password (if any); the engine and the record's port, or why there are none.
struct RedisHere {
    std::optional<QMInstalledService> installed;
    std::int64_t port = 0;
    std::string missing;
    std::string failure;
};
RedisHere startWithRedis(ServiceFixture& f, const std::optional<std::string>& password) {
    RedisHere here;
    here.installed = qmtest::EngineTestUser::installLinked(QMDatabaseType::redis, here.missing);
    if (!here.installed) return here;
    f.start(QMProjectConfiguration{});
    auto created =
        f.send(QMDaemonCommand::createDatabase("here", QMDatabaseType::redis, std::nullopt, std::nullopt, password));
    if (auto* record = std::get_if<QMDaemonResult::Database>(&created.value))
        here.port = record->_0.port;
    else
        here.failure = failureOf(created);
    return here;
}

std::string projectLog(ServiceFixture& f, const QMUUID& project) {
    auto logs = f.send(QMDaemonCommand::logs(QMServiceRef::server(project), 100, false));
    std::string text;
    if (auto* lines = std::get_if<QMDaemonResult::LogLines>(&logs.value))
        for (const auto& line : lines->_0) text += line + "\n";
    return text;
}

}  // namespace

// A project whose .env names a local Redis without a password (the
// template's REDIS_URL) joins the Redis records here as a new one does: it
// takes the password they have, and its .env now carries it in a URL that
// Redis's own client takes. One whose Redis has a password while the records
// here have none is added without that link, as its log says. Neither opens
// the server, and neither project is refused.
TEST(QMDaemonServiceDatabaseEngineTests, AnAdoptedRedisTakesThePasswordTheOthersHaveOrIsLeftOut) {
    struct Case {
        std::optional<std::string> here;
        std::string url;
        bool linked;
        // .env can't be written (a full disk): the project's log says so once.
        bool envFull = false;
    };
    // The URL names the port our Redis listens on (`{port}`).
    for (const auto& c : {Case{"s3cret:@", "redis://localhost:{port}", true},
                          Case{"s3cret:@", "redis://localhost:{port}", true, true},
                          Case{std::nullopt, "redis://default:own@localhost:{port}", false}}) {
        SCOPED_TRACE(c.url);
        ServiceFixture f;
        const auto here = startWithRedis(f, c.here);
        if (!here.installed) GTEST_SKIP() << "Redis: " << here.missing;
        ASSERT_EQ(here.failure, "");
        const auto installed = *here.installed;
        const auto port = here.port;

        const auto app = f.state / "app";
        std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", app,
                              std::filesystem::copy_options::recursive);
        auto url = c.url;
        url.replace(url.find("{port}"), 6, std::to_string(port));
        // A comment that only the file holds makes it larger than a write may be.
        const std::string env = "REDIS_URL=" + url + "\n" + (c.envFull ? "\n# " + std::string(6000, 'x') + "\n" : "");
        qmtest::writeFile(app / ".env", env);
        QMDaemonResult added;
        {
            std::optional<FileSizeLimit> full;
            if (c.envFull) full.emplace(4096);
            added = f.send(QMDaemonCommand::addProject(app.string()));
        }
        auto* project = std::get_if<QMDaemonResult::Project>(&added.value);
        ASSERT_TRUE(project) << failureOf(added);
        const auto log = projectLog(f, project->_0.id);
        if (c.envFull) {
            EXPECT_EQ(qmtest::readFile(app / ".env"), env);
            std::size_t told = 0;
            for (std::size_t at = log.find("File too large"); at != std::string::npos;
                 at = log.find("File too large", at + 1))
                ++told;
            EXPECT_EQ(told, 1u) << log;
            EXPECT_NE(log.find("REDIS_URL in .env couldn't be updated: "), std::string::npos) << log;
            continue;
        }
        const auto databases = f.configuration().databases;
        const auto redisRecords = std::count_if(databases.begin(), databases.end(),
                                                [](const QMDatabase& d) { return d.type == QMDatabaseType::redis; });
        if (c.linked) {
            ASSERT_TRUE(project->_0.redisID);
            EXPECT_EQ(redisRecords, 2);
            for (const auto& record : databases) EXPECT_EQ(record.password, c.here) << record.name;
            const auto url = envValue(qmtest::readFile(app / ".env"), "REDIS_URL");
            EXPECT_EQ(redisAnswerByURL(installed, url, {"ping"}), "PONG\n") << url;
            EXPECT_EQ(qmtest::redisAnswer(installed, port, std::nullopt, {"ping"}), "refused");
            EXPECT_NE(log.find("takes the password the other Redis databases here have"), std::string::npos) << log;
        } else {
            EXPECT_FALSE(project->_0.redisID);
            EXPECT_EQ(redisRecords, 1);
            EXPECT_NE(log.find("wasn't linked to the project: Redis here is one server that every Redis database "
                               "shares"),
                      std::string::npos)
                << log;
            EXPECT_EQ(qmtest::redisAnswer(installed, port, std::nullopt, {"ping"}), "PONG\n");
        }
    }
}

// An archive exported before Redis records had passwords, imported where
// they have one: its Redis record takes theirs, the server stays closed to
// every connection without it, and the imported project's .env carries it.
// A Redis record with a password of its own, imported where the records have
// none, is left out in words.
TEST(QMDaemonServiceDatabaseEngineTests, AnImportNeverLeavesTheRedisRecordsMixed) {
    struct Case {
        std::optional<std::string> here;
        std::optional<std::string> archived;
        bool added;
    };
    for (const auto& c : {Case{"s3cret", std::nullopt, true}, Case{std::nullopt, "theirs", false}}) {
        SCOPED_TRACE(c.here.value_or("open here"));
        qmtest::TempDir work{"qm-redis-import"};
        ServiceFixture f;
        const auto here = startWithRedis(f, c.here);
        if (!here.installed) GTEST_SKIP() << "Redis: " << here.missing;
        ASSERT_EQ(here.failure, "");
        const auto installed = *here.installed;
        const auto port = here.port;

        QMProject shop = projectAt(work / "code/shop", 8301);
        qmtest::writeFile(shop.path / "Package.swift", "// swift-tools-version:5.9\n");
        const auto cache = redisRecord("shop_redis", c.archived);
        shop.redisID = cache.id;
        QMEnvironmentVariable url;
        url.id = QMUUID::random();
        url.key = "REDIS_URL";
        url.value = "redis://127.0.0.1:6379";
        shop.environmentVariables = {url};
        QMMigrationManifest manifest;
        manifest.exportedAt = *qm::date::parseISO8601("2025-03-01T10:00:00Z");
        manifest.appVersion = "1.23.0";
        manifest.homeDirectory = "/home/elsewhere";
        manifest.projects.push_back({QMMigrationManifest::exportable(shop)});
        manifest.databases.push_back({QMMigrationManifest::exportable(cache), std::nullopt});
        qmtest::writeFile(work / "export/manifest.json", manifest.encoded());
        QMMigrationArchive::zipSynchronously(work / "export", work / "old.zip");
        const auto unpacked = QMMigrationArchive::extractSynchronously(work / "old.zip", work / "Imports");

        auto result = f.send(QMDaemonCommand::importMigration(unpacked.string(), QMMigrationChoices{}));
        auto* imported = std::get_if<QMDaemonResult::MigrationImported>(&result.value);
        ASSERT_TRUE(imported) << failureOf(result);
        std::string report;
        for (const auto& line : imported->_0.databases) report += line.subject + " | " + line.detail + "\n";
        const auto config = f.configuration();
        const auto shopHere = std::find_if(config.projects.begin(), config.projects.end(),
                                           [](const QMProject& p) { return p.name == "shop"; });
        ASSERT_NE(shopHere, config.projects.end());
        if (c.added) {
            ASSERT_EQ(config.databases.size(), 2u);
            for (const auto& record : config.databases) EXPECT_EQ(record.password, c.here) << record.name;
            EXPECT_TRUE(shopHere->redisID);
            EXPECT_NE(report.find("takes the password the other Redis databases here have"), std::string::npos)
                << report;
            const auto env = envValue(qmtest::readFile(shopHere->path / ".env"), "REDIS_URL");
            EXPECT_TRUE(env.starts_with("redis://default:s3cret@")) << env;
            EXPECT_EQ(qmtest::redisAnswer(installed, port, std::nullopt, {"ping"}), "refused");
        } else {
            ASSERT_EQ(config.databases.size(), 1u);
            EXPECT_FALSE(shopHere->redisID);
            EXPECT_NE(report.find("Not added: Redis here is one server that every Redis database shares"),
                      std::string::npos)
                << report;
            EXPECT_EQ(qmtest::redisAnswer(installed, port, std::nullopt, {"ping"}), "PONG\n");
        }
    }
}

// An engine that moves port while 200 projects are linked to it rewrites
// their .env files off the strand: held at the file thread half way, the
// start is still under way while another command is answered; let go, every
// project's .env names the new port.
TEST(QMDaemonServiceDatabaseEngineTests, AMoveOfAnEngineWith200LinkedProjectsLeavesTheStrandToOtherCommands) {
    FileThreadGate gate;  // outlives the service
    ServiceFixture f;
    std::string missing;
    auto engine = qmtest::EngineTestUser::installLinked(QMDatabaseType::postgresql, missing);
    if (!engine) GTEST_SKIP() << "PostgreSQL: " << missing;
    const auto oldPort = engine->port;
    QMDatabase shared(QMUUID::random(), "shared", QMDatabaseType::postgresql, oldPort, QMDatabaseStatus::stopped,
                      "127.0.0.1", std::string("quillmere"), std::nullopt, std::string("shared"));
    QMProjectConfiguration configuration;
    configuration.databases = {shared};
    constexpr int count = 200;
    for (int i = 0; i < count; ++i) {
        auto project = projectAt(f.state / ("app" + std::to_string(i)), 9000 + i);
        project.databaseID = shared.id;
        QMEnvironmentVariable port;
        port.id = QMUUID::random();
        port.key = "DB_PORT";
        port.value = std::to_string(oldPort);
        project.environmentVariables = {port};
        qmtest::writeFile(project.path / ".env", "DB_PORT=" + std::to_string(oldPort) + "\nOWN=" + std::to_string(i) + "\n");
        configuration.projects.push_back(project);
    }
    auto o = f.options();
    o.configuration = configuration;
    o.persistence = std::make_shared<QMPersistenceService>(f.state / "scratch/config.json");
    o.runsSchedules = false;
    o.beforeFileWork = gate.hook();
    f.start(std::move(o));

    // A stranger holds the engine's port: the start moves it.
    qmtest::LoopbackListener stranger(static_cast<std::uint16_t>(oldPort));
    ASSERT_TRUE(stranger.isListening()) << std::strerror(errno);
    gate.close();
    auto starting = boost::asio::co_spawn(f.io.get_executor(), f.service->handle(QMDaemonCommand::startDatabase(shared.id)),
                                          boost::asio::use_future);
    gate.awaitWaiting();
    auto listed = f.send(QMDaemonCommand::listProjects());
    EXPECT_TRUE(std::holds_alternative<QMDaemonResult::Projects>(listed.value));
    EXPECT_EQ(starting.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the start ended before the other command was answered";
    gate.open();
    EXPECT_EQ(failureOf(starting.get()), "not a failure");
    const auto newPort = f.configuration().databases.at(0).port;
    EXPECT_NE(newPort, oldPort);
    for (const auto& project : f.configuration().projects) {
        const auto own = std::to_string(project.port - 9000);
        EXPECT_EQ(qmtest::readFile(project.path / ".env").rfind("DB_PORT=" + std::to_string(newPort) + "\nOWN=" + own + "\n", 0), 0u)
            << project.path;
    }
    EXPECT_EQ(f.failureText(QMDaemonCommand::stopEngine(QMDatabaseType::postgresql)), "");
}
