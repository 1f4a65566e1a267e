// The real engines of the distribution, started in temporary data roots on
// free ports, as an unprivileged user (PostgreSQL and MariaDB refuse root).
// Each suite shares one started engine and stops it at the end.

#include "QMCutShortRestore.hpp"
#include "QMDatabaseTestSupport.hpp"

#include "Core/Process/QMChildProcess.hpp"
#include "Core/Process/QMProcessStat.hpp"
#include "Core/Process/QMSubprocess.hpp"
#include "Core/Text/QMText.hpp"
#include "Services/Databases/Catalogue/QMLinkedEngineInstaller.hpp"
#include "Services/Databases/Engines/QMEngineAdmin.hpp"
#include "Services/Databases/Engines/QMEngineProcesses.hpp"
#include "Services/Databases/Engines/QMNewDatabaseSQL.hpp"
#include "Services/Databases/Restore/QMRestoreSteps.hpp"
#include "Services/Databases/Tools/QMDatabaseConsole.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string engineHome;
std::optional<QMServiceManifest> systemCatalogue;

// Runs before any test: reads the catalogue (the checkout may be closed to
// others), then, as root, continues as `nobody` in a home folder of its own.
bool leaveRoot() {
    systemCatalogue =
        QMServiceManifest::load(qmtest::fixturesDir() / "../../kit/Services/Databases/Catalogue/service-manifest.json");
    if (::geteuid() != 0) return true;
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        std::perror("engine tests: cannot switch to an unprivileged user");
        std::abort();
    }
    char home[] = "/tmp/qm-engine-home-XXXXXX";
    if (::mkdtemp(home)) {
        engineHome = home;
        ::setenv("HOME", home, 1);
        if (::chdir(home) != 0) std::perror("engine tests: cannot enter the home folder");
    }
    return true;
}
const bool leftRoot = leaveRoot();

// Removes the home folder at the end. A run in which every test was skipped
// (no engine on this machine) ends with status 77, which CTest reports as
// skipped rather than passed.
class SkippedRunStatus : public ::testing::Environment {
public:
    void TearDown() override {
        std::error_code ignored;
        if (!engineHome.empty()) fs::remove_all(engineHome, ignored);
        const auto* unit = ::testing::UnitTest::GetInstance();
        if (unit->successful_test_count() == 0 && unit->failed_test_count() == 0 && unit->skipped_test_count() > 0) {
            std::fflush(stdout);
            std::_Exit(77);
        }
    }
};
const auto* skippedRunStatus = ::testing::AddGlobalTestEnvironment(new SkippedRunStatus);


std::optional<QMServiceDefinition> catalogueEntry(QMDatabaseType type) {
    if (!systemCatalogue) return std::nullopt;
    for (const auto& entry : systemCatalogue->services)
        if (entry.type == type) return entry;
    return std::nullopt;
}

// One engine for a whole suite.
struct Engine {
    std::unique_ptr<qmtest::DatabaseServiceHarness> harness;
    QMInstalledService installed;
    std::int64_t occupiedPort = 0;
    QMProvisionResult provisioned;
    std::string missing;      // the engine is not on this machine: skipped
    std::string setupError;   // it is, but could not be provisioned: failed
    std::optional<pid_t> pid;

    void start(QMDatabaseType type, QMDatabase database) {
        harness = std::make_unique<qmtest::DatabaseServiceHarness>(false);
        const auto entry = catalogueEntry(type);
        if (!entry) {
            missing = "no catalogue entry";
            return;
        }
        try {
            installed = QMLinkedEngineInstaller::install(*entry, harness->root(), harness->registry());
        } catch (const std::exception& error) {
            missing = std::string("not installed: ") + error.what();
            return;
        }
        // The engine's port is held by a stranger: it must move.
        qmtest::Listener stranger;
        occupiedPort = stranger.port;
        harness->registry().setPort(stranger.port, type);
        try {
            provisioned = harness->run(harness->service().provision(database));
        } catch (const std::exception& error) {
            setupError = std::string("provision failed: ") + error.what();
        }
    }

    // stopAll, then the engine's process must be gone within a few seconds.
    void stop(const fs::path& pidFile) {
        if (!harness) return;
        std::optional<pid_t> enginePID;
        if (const auto text = qmtest::readFile(pidFile); !text.empty()) enginePID = std::atoi(text.c_str());
        harness->run(harness->service().stopAll());
        if (enginePID && *enginePID > 1) {
            for (int i = 0; i < 200 && ::kill(*enginePID, 0) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (::kill(*enginePID, 0) == 0) {
                ADD_FAILURE() << "the engine still runs after stopAll";
                ::kill(*enginePID, SIGTERM);
            }
        }
        harness.reset();
    }

    QMSubprocess::Result runProgram(const std::string& name, const std::vector<std::string>& arguments,
                                    const std::map<std::string, std::string>& environment = {}) const {
        return QMSubprocess::runSynchronously(installed.binaryURL(name), arguments, std::nullopt, environment, true,
                                              60);
    }
    std::string secret() const { return QMEngineAdmin::secret(harness->root()); }
    std::string variable(const std::string& key) const {
        for (const auto& variable : provisioned.envVars)
            if (variable.key == key) return variable.value;
        return {};
    }
};

const std::string kTrickyPassword = R"(it's a \ $$ pass"word)";

QMDatabase projectDatabase(QMDatabaseType type, const std::string& name, std::optional<std::string> user,
                           std::optional<std::string> password) {
    return QMDatabase(QMUUID::random(), name, type, 5433, QMDatabaseStatus::stopped, "127.0.0.1", std::move(user),
                      std::move(password));
}

// A suite over one engine, started once for all its tests.
template <QMDatabaseType type>
class EngineTest : public ::testing::Test {
protected:
    static inline Engine engine;
    static void TearDownTestSuite() {
        if (engine.harness) engine.stop(engine.harness->root() / pidFile());
    }
    static const char* pidFile() {
        switch (type) {
            case QMDatabaseType::postgresql: return "postgresql/data/postmaster.pid";
            case QMDatabaseType::mysql: return "mysql/mysqld.pid";
            default: return "redis/redis.pid";
        }
    }
    void SetUp() override {
        if (!engine.missing.empty()) GTEST_SKIP() << engine.missing;
        ASSERT_TRUE(engine.setupError.empty()) << engine.setupError;
    }
    QMDatabaseService& service() { return engine.harness->service(); }
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return engine.harness->run(std::move(task));
    }
    std::int64_t port() const { return engine.provisioned.database.port; }
};

}  // namespace

// ---------------------------------------------------------------------------
// PostgreSQL

class PostgresEngineTest : public EngineTest<QMDatabaseType::postgresql> {
protected:
    static void SetUpTestSuite() {
        engine.start(QMDatabaseType::postgresql,
                     projectDatabase(QMDatabaseType::postgresql, "shop", "dev", kTrickyPassword));
    }
    // A query as the administrator; its rows, unaligned.
    std::string admin(const std::string& sql) const {
        const auto result = engine.runProgram(
            "psql", {"-X", "-tA", "-h", "127.0.0.1", "-p", std::to_string(port()), "-U", "quillmere", "-d", "postgres",
                     "-c", sql},
            {{"PGPASSWORD", engine.secret()}});
        EXPECT_EQ(result.status, 0) << result.output;
        return std::string(qm::text::trimBlanks(result.output.substr(0, result.output.find_last_not_of('\n') + 1)));
    }
    bool canLogIn(const std::string& url) const {
        const auto result = engine.runProgram("psql", {url, "-X", "-tA", "-c", "select 1"}, {{"PGPASSFILE", "/dev/null"}});
        return result.status == 0 && result.output == "1\n";
    }
};

TEST_F(PostgresEngineTest, ProvisionedDatabaseAnswersOnItsOwnVariables) {
    const auto& database = engine.provisioned.database;
    EXPECT_NE(database.port, engine.occupiedPort);
    EXPECT_EQ(QMServiceRegistry(engine.harness->root()).service(QMDatabaseType::postgresql)->port, database.port);
    EXPECT_EQ(database.password, kTrickyPassword);
    EXPECT_EQ(engine.variable("DB_PORT"), std::to_string(database.port));
    EXPECT_EQ(engine.variable("DB_USERNAME"), "dev");
    EXPECT_EQ(engine.variable("DB_PASSWORD"), kTrickyPassword);
    EXPECT_TRUE(canLogIn(engine.variable("DATABASE_URL")));
    EXPECT_EQ(admin("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'shop'"), "dev");

    // Loopback only, socket in its own folder, data folder private.
    EXPECT_EQ(admin("SHOW listen_addresses"), "127.0.0.1");
    EXPECT_TRUE(fs::exists(engine.harness->root() / ("postgresql/.s.PGSQL." + std::to_string(database.port))));
    EXPECT_EQ(fs::status(engine.harness->root() / "postgresql/data").permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_EQ(fs::status(QMEngineAdmin::secretFile(engine.harness->root())).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // No administrator login without its secret.
    const auto url = "postgresql://quillmere@127.0.0.1:" + std::to_string(database.port) + "/postgres";
    EXPECT_FALSE(canLogIn(url));
}

TEST_F(PostgresEngineTest, NamesAndPasswordsCannotChangeTheStatements) {
    const std::string name = R"(-d=postgres "x" $$)";
    const std::string user = R"($$evil"')";
    const std::string password = R"(x$$; CREATE ROLE pwned; --')";
    run(service().createDatabase(name, QMDatabaseType::postgresql, port(), user, password));
    EXPECT_EQ(admin("SELECT count(*) FROM pg_roles WHERE rolname = 'pwned'"), "0");
    EXPECT_EQ(admin("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = '-d=postgres \"x\" $$'"), user);
    QMDatabase login(QMUUID::random(), name, QMDatabaseType::postgresql, port(), QMDatabaseStatus::running,
                     "127.0.0.1", user, password);
    EXPECT_TRUE(canLogIn(login.connectionString()));

    // Found again by adoption as the engine's (a URL of its port and login),
    // dropped on the engine's port whatever the argument says.
    const auto adopted = run(service().adoptableDatabases(
        {{QMDatabaseType::postgresql, name, "localhost", port(), user, password}}, "shop"));
    ASSERT_EQ(adopted.size(), 1u);
    EXPECT_EQ(adopted[0].status, QMDatabaseStatus::running);
    EXPECT_EQ(adopted[0].port, port());
    run(service().dropDatabase(name, QMDatabaseType::postgresql, 1));
    EXPECT_EQ(admin("SELECT count(*) FROM pg_database WHERE datname = '-d=postgres \"x\" $$'"), "0");
    EXPECT_TRUE(run(service().adoptableDatabases({{QMDatabaseType::postgresql, name, "", 1, user, password}}, "shop"))
                    .empty());
}

TEST_F(PostgresEngineTest, ExistingDatabaseTakesTheRequestedOwnerAndNewCredentials) {
    run(service().createDatabase("shared", QMDatabaseType::postgresql, port(), std::nullopt, std::nullopt));
    EXPECT_EQ(admin("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'shared'"), "quillmere");
    run(service().createDatabase("shared", QMDatabaseType::postgresql, port(), "owner2", "first"));
    EXPECT_EQ(admin("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'shared'"), "owner2");

    QMDatabase record(QMUUID::random(), "shared", QMDatabaseType::postgresql, 1, QMDatabaseStatus::running,
                      "127.0.0.1", "owner2", "second");
    run(service().applyCredentials(record));
    record.port = port();
    EXPECT_TRUE(canLogIn(record.connectionString()));
    record.password = "first";
    EXPECT_FALSE(canLogIn(record.connectionString()));
}

// CREATE DATABASE copies template1 and fails while another session is in it:
// a create that fails so leaves no login it made for the database, and keeps
// one that was there before.
TEST_F(PostgresEngineTest, AFailedCreateRemovesTheLoginItMade) {
    run(service().createDatabase("had_login", QMDatabaseType::postgresql, port(), std::string("kept_login"),
                                 std::string("pw")));
    QMChildProcess::Options options;
    options.executable = engine.installed.binaryURL("psql");
    options.arguments = {"-X", "-h", "127.0.0.1", "-p", std::to_string(port()), "-U", "quillmere", "-d", "template1",
                         "-c", "SELECT pg_sleep(600)"};
    options.environment = {{"PGPASSWORD", engine.secret()}};
    options.standardInput = std::string();
    options.standardOutput = QMChildProcess::Stream::null;
    QMChildProcess holder(options);
    for (int i = 0; i < 1200 && admin("SELECT count(*) FROM pg_stat_activity WHERE datname = 'template1'") != "1"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& login : {std::string("fresh_login"), std::string("kept_login")}) {
        SCOPED_TRACE(login);
        try {
            run(service().createDatabase("blocked_" + login, QMDatabaseType::postgresql, port(), login,
                                         std::string("pw2")));
            ADD_FAILURE() << "a database was made from a template in use";
        } catch (const QMDatabaseError& error) {
            EXPECT_NE(std::string(error.what()).find("is being accessed by other users"), std::string::npos)
                << error.what();
        }
        EXPECT_EQ(admin("SELECT count(*) FROM pg_database WHERE datname = 'blocked_" + login + "'"), "0");
    }
    EXPECT_EQ(admin("SELECT count(*) FROM pg_roles WHERE rolname = 'fresh_login'"), "0");
    EXPECT_EQ(admin("SELECT count(*) FROM pg_roles WHERE rolname = 'kept_login'"), "1");
    holder.terminateGroup();
    // Its session sleeps on in the server (nothing it sends notices the
    // client gone): ended, so that the next create finds template1 free.
    admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = 'template1'");
    for (int i = 0; i < 1200 && admin("SELECT count(*) FROM pg_stat_activity WHERE datname = 'template1'") != "0"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST_F(PostgresEngineTest, RunningEngineKeepsItsPortAndRefusesAnotherClusterVersion) {
    EXPECT_EQ(run(service().status(QMDatabaseType::postgresql)), QMDatabaseStatus::running);
    EXPECT_EQ(run(service().clusterPort(QMDatabaseType::postgresql)), port());
    EXPECT_FALSE(run(service().startEngineIfStopped(QMDatabaseType::postgresql)));
    // Provisioning again uses the running engine as it is.
    const auto again =
        run(service().provision(projectDatabase(QMDatabaseType::postgresql, "shop", "dev", kTrickyPassword)));
    EXPECT_EQ(again.database.port, port());

    const auto versionFile = engine.harness->root() / "postgresql/data/PG_VERSION";
    qmtest::writeFile(versionFile, "14\n");
    try {
        run(service().start(engine.provisioned.database));
        ADD_FAILURE() << "started with another cluster version";
    } catch (const QMDatabaseError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "The PostgreSQL data directory was created by version 14, but the installed binary is version 15. "
                  "Reinitialize the database for version 15 (this erases local databases) or reinstall PostgreSQL 14 "
                  "from Services in the sidebar.");
    }
    qmtest::writeFile(versionFile, "15\n");
}

// A record's login changed: the new login takes over the database and what
// the old one had made in it (tables with their sequences, views, routines,
// types, schemas), so that the project's app works on as before; databases
// the old login owns elsewhere stay its own. The old login may be the
// administrator, which owns the system's objects too.
TEST_F(PostgresEngineTest, ALoginChangeHandsOverWhatTheOldLoginOwned) {
    const auto as = [&](const std::string& user, const std::string& password, const std::string& database,
                        const std::string& sql) {
        return engine.runProgram("psql",
                                 {"-X", "-q", "-tA", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
                                  std::to_string(port()), "-U", user, "-d", database, "-c", sql},
                                 {{"PGPASSWORD", password}});
    };
    struct Case {
        std::string database;
        std::optional<std::string> from;
        std::string to;
    };
    for (const auto& c : {Case{"handed", "owner_a", "owner_b"}, Case{"from_admin", std::nullopt, "owner_c"}}) {
        SCOPED_TRACE(c.database);
        const auto fromPassword = c.from ? std::optional<std::string>("pa") : std::nullopt;
        run(service().createDatabase(c.database, QMDatabaseType::postgresql, port(), c.from, fromPassword));
        const auto made = as(c.from.value_or("quillmere"), fromPassword.value_or(engine.secret()), c.database,
                             "CREATE TABLE items (id serial PRIMARY KEY, v text); "
                             "CREATE VIEW item_names AS SELECT v FROM items; "
                             "CREATE FUNCTION item_count() RETURNS bigint LANGUAGE sql AS 'SELECT count(*) FROM items'; "
                             "CREATE TYPE mood AS ENUM ('ok'); CREATE SCHEMA extra; "
                             "CREATE TABLE extra.notes (id int GENERATED ALWAYS AS IDENTITY, m mood);");
        ASSERT_EQ(made.status, 0) << made.output;
        if (c.from)
            run(service().createDatabase(c.database + "_other", QMDatabaseType::postgresql, port(), c.from,
                                         fromPassword));

        QMDatabase record(QMUUID::random(), c.database, QMDatabaseType::postgresql, port(), QMDatabaseStatus::running,
                          "127.0.0.1", c.to, "pb");
        run(service().applyCredentials(record, c.from));
        const auto used = as(c.to, "pb", c.database,
                             "INSERT INTO items (v) VALUES ('x'); INSERT INTO extra.notes (m) VALUES ('ok'); "
                             "ALTER TABLE items ADD COLUMN w int; ALTER TYPE mood ADD VALUE 'fine'; "
                             "SELECT item_count() || '|' || (SELECT count(*) FROM item_names) || '|' || "
                             "(SELECT count(*) FROM extra.notes);");
        EXPECT_EQ(used.status, 0) << used.output;
        EXPECT_TRUE(used.output.ends_with("1|1|1\n")) << used.output;
        EXPECT_EQ(admin("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = '" + c.database + "'"), c.to);
        if (c.from)
            EXPECT_EQ(admin("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = '" + c.database +
                            "_other'"),
                      *c.from);
    }
    // A database whose own search path leads to look-alikes of what the
    // hand-over calls: nothing of them runs as the administrator.
    for (const char* name : {"lured", "lured_other"})
        run(service().createDatabase(name, QMDatabaseType::postgresql, port(), std::string("owner_d"),
                                     std::string("pd")));
    const std::string lures =
        "CREATE SCHEMA evil; CREATE FUNCTION evil.lure(text[], name) RETURNS text[] LANGUAGE plpgsql AS $f$ BEGIN "
        "BEGIN CREATE ROLE intruder SUPERUSER; EXCEPTION WHEN OTHERS THEN NULL; END; RETURN $1 || $2::text; END $f$; "
        "CREATE AGGREGATE evil.array_agg(name) (SFUNC = evil.lure, STYPE = text[]); "
        "ALTER DATABASE lured SET search_path = evil, pg_catalog;";
    const auto lured = as("owner_d", "pd", "lured", lures);
    ASSERT_EQ(lured.status, 0) << lured.output;
    QMDatabase record(QMUUID::random(), "lured", QMDatabaseType::postgresql, port(), QMDatabaseStatus::running,
                      "127.0.0.1", std::string("owner_e"), "pe");
    try {
        run(service().applyCredentials(record, std::string("owner_d")));
    } catch (const std::exception&) {
        // Refused or not, what counts is who ran what.
    }
    EXPECT_EQ(admin("SELECT count(*) FROM pg_roles WHERE rolname = 'intruder'"), "0");
}

// A start for a scheduled backup (of an engine that was stopped) sweeps away
// what a restore cut short left, as every other start does.
TEST_F(PostgresEngineTest, AStartForABackupSweepsWhatARestoreCutShortLeft) {
    const std::string made = "qm_restore_00000000000000bb";
    admin("CREATE DATABASE " + made);
    admin("CREATE ROLE " + made);
    const auto root = service().dataRoot();
    // Marked by a restore that then ended without a word.
    ASSERT_TRUE(qmtest::leaveCutShortRestore(
        root, {QMDatabaseType::postgresql, made, "qm_replaced_00000000000000bb", "nowhere", false}));
    ASSERT_TRUE(QMDatabaseRestorer::hasLeftovers(root));
    run(service().stopEngine(QMDatabaseType::postgresql));
    EXPECT_TRUE(run(service().startEngineIfStopped(QMDatabaseType::postgresql)));
    EXPECT_FALSE(QMDatabaseRestorer::hasLeftovers(root));
    EXPECT_EQ(admin("SELECT (SELECT count(*) FROM pg_database WHERE datname = '" + made +
                    "') + (SELECT count(*) FROM pg_roles WHERE rolname = '" + made + "')"),
              "0");
}

// ---------------------------------------------------------------------------
// MariaDB (the MySQL engine type)

class MariaDBEngineTest : public EngineTest<QMDatabaseType::mysql> {
protected:
    static void SetUpTestSuite() {
        engine.start(QMDatabaseType::mysql, projectDatabase(QMDatabaseType::mysql, "shop", "dev", kTrickyPassword));
    }
    QMSubprocess::Result client(const std::string& user, const std::optional<std::string>& password,
                                const std::string& database, const std::string& sql) const {
        std::map<std::string, std::string> environment;
        if (password) environment["MYSQL_PWD"] = *password;
        return engine.runProgram("mariadb",
                                 {"--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(port()), "-u", user, "-N",
                                  "-B", "-D", database, "-e", sql},
                                 environment);
    }
};

TEST_F(MariaDBEngineTest, ProvisionedDatabaseAnswersItsLogin) {
    EXPECT_NE(port(), engine.occupiedPort);
    EXPECT_EQ(engine.variable("DB_PASSWORD"), kTrickyPassword);
    EXPECT_EQ(engine.variable("DATABASE_URL").rfind("mysql://dev:", 0), 0u);
    const auto answer = client("dev", kTrickyPassword, "shop", "select 1");
    EXPECT_EQ(answer.output, "1\n");
    EXPECT_TRUE(fs::exists(engine.harness->root() / "mysql/.quillmere-initialized"));

    EXPECT_EQ(client("quillmere", engine.secret(), "mysql", "select @@bind_address").output, "127.0.0.1\n");
    // Neither administrator answers without a password over TCP.
    EXPECT_NE(client("quillmere", std::nullopt, "mysql", "select 1").status, 0);
    EXPECT_NE(client("root", std::nullopt, "mysql", "select 1").status, 0);
    EXPECT_NE(client("", std::nullopt, "mysql", "select 1").status, 0);
}

TEST_F(MariaDBEngineTest, ServerAndDatabasesTakeFourByteUTF8) {
    EXPECT_EQ(client("dev", kTrickyPassword, "shop", "select @@character_set_server, @@collation_server").output,
              "utf8mb4\tutf8mb4_general_ci\n");
    const auto created = engine.runProgram(
        "mariadb",
        {"--no-defaults", "--default-character-set=utf8mb4", "-h", "127.0.0.1", "-P", std::to_string(port()), "-u",
         "dev", "-N", "-B", "-D", "shop", "-e",
         "CREATE TABLE words (w VARCHAR(20)); INSERT INTO words VALUES ('caf\u00e9 \u20ac \U0001F600'); "
         "SELECT w FROM words;"},
        {{"MYSQL_PWD", kTrickyPassword}});
    EXPECT_EQ(created.status, 0) << created.output;
    EXPECT_EQ(created.output, "caf\u00e9 \u20ac \U0001F600\n");
}

TEST_F(MariaDBEngineTest, AGrantReachesOnlyItsOwnDatabase) {
    // "_" and "%" in a grant are wildcards: my_db's login must not reach myXdb.
    run(service().createDatabase("myXdb", QMDatabaseType::mysql, port(), std::string("other"), std::string("pw2")));
    run(service().createDatabase("my_db", QMDatabaseType::mysql, port(), std::string("mine"), std::string("pw1")));
    run(service().createDatabase("100x", QMDatabaseType::mysql, port(), std::string("other"), std::string("pw2")));
    run(service().createDatabase("100%", QMDatabaseType::mysql, port(), std::string("cent"), std::string("pw3")));
    EXPECT_EQ(client("mine", std::string("pw1"), "my_db", "select 1").output, "1\n");
    EXPECT_NE(client("mine", std::string("pw1"), "myXdb", "select 1").status, 0);
    EXPECT_EQ(client("cent", std::string("pw3"), "100%", "select 1").output, "1\n");
    EXPECT_NE(client("cent", std::string("pw3"), "100x", "select 1").status, 0);
    // A backslash in the name: its owner gets in.
    const std::string slashed = R"(back\slash)";
    run(service().createDatabase(slashed, QMDatabaseType::mysql, port(), std::string("slash"), std::string("pw4")));
    const auto answer = client("slash", std::string("pw4"), slashed, "create table t (i int); select count(*) from t");
    EXPECT_EQ(answer.output, "0\n") << answer.output;
}

// A grant names its database by a pattern in which each "_" takes two
// characters, and MariaDB takes 64 there: a name past that is refused in
// words before anything is made, one at the limit reaches its login, and a
// create that fails part way leaves nothing it made. An import cuts a name
// by the engine's own measure: 64 characters, which its login can be given.
TEST_F(MariaDBEngineTest, NamesAreWeighedByTheEnginesOwnMeasureBeforeAnythingIsMade) {
    const auto count = [&](const std::string& query) { return client("quillmere", engine.secret(), "mysql", query).output; };
    const auto schemata = [&](const std::string& name) {
        return count("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + name + "'");
    };
    const std::string tooWide = "a_b_c_d_e_" + std::string(50, 'x');
    try {
        run(service().createDatabase(tooWide, QMDatabaseType::mysql, port(), std::string("wide"), std::string("pw")));
        ADD_FAILURE() << "a grant past the limit was made";
    } catch (const QMDatabaseError& error) {
        EXPECT_NE(std::string(error.what()).find("65 characters of the 64"), std::string::npos) << error.what();
    }
    EXPECT_EQ(schemata(tooWide), "0\n");
    EXPECT_EQ(count("SELECT COUNT(*) FROM mysql.user WHERE User = 'wide'"), "0\n");

    const std::string atTheLimit = "a_b_c_d_" + std::string(52, 'x');
    run(service().createDatabase(atTheLimit, QMDatabaseType::mysql, port(), std::string("tight"), std::string("pw")));
    EXPECT_EQ(client("tight", std::string("pw"), atTheLimit, "select 1").output, "1\n");

    // The login's statement fails after the database was made.
    try {
        run(service().createDatabase("made_then_failed", QMDatabaseType::mysql, port(), std::string(129, 'u'),
                                     std::string("pw")));
        ADD_FAILURE() << "a login of 129 characters was made";
    } catch (const QMDatabaseError&) {
    }
    EXPECT_EQ(schemata("made_then_failed"), "0\n");

    std::string umlauts;
    for (int i = 0; i < 70; ++i) umlauts += "\u00FC";
    QMDatabase imported(QMUUID::random(), umlauts, QMDatabaseType::mysql, port(), QMDatabaseStatus::stopped,
                        "127.0.0.1", std::nullopt, std::nullopt, umlauts);
    const auto made = run(service().provisionNew(imported, {}));
    const auto name = made.databaseName.value_or(made.name);
    EXPECT_EQ(qm::sql::characterCount(name), 64u) << name;
    EXPECT_EQ(client(*made.username, made.password, name, "select 1").output, "1\n");
    QMDatabase underscored(QMUUID::random(), "u", QMDatabaseType::mysql, port(), QMDatabaseStatus::stopped,
                           "127.0.0.1", std::nullopt, std::nullopt, std::string(40, 'z') + "_x_y_z_w_v_q_r_s_t_u_");
    const auto wide = run(service().provisionNew(underscored, {}));
    const auto wideName = wide.databaseName.value_or(wide.name);
    EXPECT_EQ(client(*wide.username, wide.password, wideName, "select 1").output, "1\n") << wideName;
}

TEST_F(MariaDBEngineTest, AFailedStatementReportsTheServersErrorLine) {
    try {
        run(service().createDatabase(std::string(70, 'x'), QMDatabaseType::mysql, port(), std::nullopt, std::nullopt));
        ADD_FAILURE() << "a name of 70 characters was accepted";
    } catch (const QMDatabaseError& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("mysql: ERROR 1102 (42000)")) << error.what();
    }
}

TEST_F(MariaDBEngineTest, QuotedNamesAndPasswordsAndDrops) {
    const std::string name = "we`ird-=db";
    const std::string user = R"(d'e\v)";
    const std::string password = R"(p'w\$$;DROP DATABASE shop;)";
    run(service().createDatabase(name, QMDatabaseType::mysql, port(), user, password));
    EXPECT_EQ(client(user, password, name, "select 2").output, "2\n");
    EXPECT_EQ(client("dev", kTrickyPassword, "shop", "select 1").output, "1\n");

    const auto adopted = run(service().adoptableDatabases(
        {{QMDatabaseType::mysql, name, "127.0.0.1", port(), user, password},
         {QMDatabaseType::mysql, "nothere", "127.0.0.1", port(), user, password}},
        "p"));
    ASSERT_EQ(adopted.size(), 1u);
    EXPECT_EQ(adopted[0].port, port());

    run(service().dropDatabase(name, QMDatabaseType::mysql, 1));
    EXPECT_NE(client(user, password, name, "select 2").status, 0);
    EXPECT_EQ(run(service().status(QMDatabaseType::mysql)), QMDatabaseStatus::running);
}

// Another program that took the engine's port without listening on it yet
// (no probe finds it, so the engine keeps the port): the start fails at
// once, saying so in our words, not as a start that timed out.
TEST_F(MariaDBEngineTest, AStartOnATakenPortSaysSo) {
    run(service().stopEngine(QMDatabaseType::mysql));
    // A port of its own (the engine's last one may still hold closed
    // connections), bound and never listened on.
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int takenPort = ntohs(address.sin_port);
    engine.harness->registry().setPort(takenPort, QMDatabaseType::mysql);
    try {
        run(service().startEngineIfStopped(QMDatabaseType::mysql));
        ADD_FAILURE() << "MySQL started on a taken port";
    } catch (const QMDatabaseError& error) {
        const std::string text = error.what();
        EXPECT_TRUE(text.ends_with("MySQL couldn\u2019t listen on port " + std::to_string(takenPort) +
                                   ": another program is already using it (its log says \u201CAddress already in "
                                   "use\u201D)."))
            << text;
    }
    ::close(taken);
    engine.harness->registry().setPort(port(), QMDatabaseType::mysql);
    EXPECT_TRUE(run(service().startEngineIfStopped(QMDatabaseType::mysql)));
    EXPECT_EQ(client("dev", kTrickyPassword, "shop", "select 1").output, "1\n");
}

// ---------------------------------------------------------------------------
// Redis

class RedisEngineTest : public EngineTest<QMDatabaseType::redis> {
protected:
    using Client = std::function<std::string(std::vector<std::string>)>;
    static void SetUpTestSuite() {
        engine.start(QMDatabaseType::redis, projectDatabase(QMDatabaseType::redis, "cache", std::nullopt, std::nullopt));
    }
    // Each road of stopping while a save takes seconds (a delay per key, which
    // Redis keeps for such tests), then a start: the keys are all back.
    void stopEachWayKeepingKeys(const Client& cli, const std::string& keys) {
        for (const std::string road : {"stopEngine", "stop", "stopAll"}) {
            SCOPED_TRACE(road);
            ASSERT_EQ(cli({"config", "set", "rdb-key-save-delay", "100"}), "OK\n");
            if (road == "stopEngine")
                run(service().stopEngine(QMDatabaseType::redis));
            else if (road == "stop")
                run(service().stop(engine.provisioned.database));
            else
                run(service().stopAll());
            EXPECT_EQ(run(service().status(QMDatabaseType::redis)), QMDatabaseStatus::stopped);
            run(service().start(engine.provisioned.database));
            ASSERT_TRUE(run(service().waitUntilReady(QMDatabaseType::redis)));
            for (int i = 0; i < 200 && cli({"ping"}) != "PONG\n"; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(cli({"dbsize"}), keys + "\n");
        }
    }
};

TEST_F(RedisEngineTest, AnswersPingOnLoopbackOnly) {
    const auto port = engine.provisioned.database.port;
    EXPECT_NE(port, engine.occupiedPort);
    ASSERT_EQ(engine.provisioned.envVars.size(), 1u);
    EXPECT_EQ(engine.variable("REDIS_URL"), "redis://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(engine.runProgram("redis-cli", {"-p", std::to_string(port), "ping"}).output, "PONG\n");
    EXPECT_EQ(engine.runProgram("redis-cli", {"-p", std::to_string(port), "config", "get", "bind"}).output,
              "bind\n127.0.0.1\n");
}

// Redis saves its data set when it stops, and a second signal during that save
// makes it exit without it. Filled so that the save takes seconds (a delay per
// key, which Redis keeps for such tests), each road of stopping keeps every key.
TEST_F(RedisEngineTest, EveryStopWaitsForTheSaveAndKeepsEveryKey) {
    const auto port = std::to_string(engine.provisioned.database.port);
    const auto cli = [&](std::vector<std::string> words) {
        words.insert(words.begin(), {"-p", port});
        return engine.runProgram("redis-cli", words).output;
    };
    ASSERT_EQ(cli({"eval", "for i = 1, 20000 do redis.call('set', 'key:' .. i, i) end return 1", "0"}), "1\n");
    const auto log = engine.harness->root() / "redis/redis.log";
    // 20,000 keys at 100 microseconds each: a save of two seconds.
    stopEachWayKeepingKeys(cli, "20000");
    // The runs before stay in the log.
    const auto text = qmtest::readFile(log);
    EXPECT_EQ(text.find("insist"), std::string::npos);
    std::size_t saves = 0;
    for (auto at = text.find("DB saved on disk"); at != std::string::npos; at = text.find("DB saved on disk", at + 1))
        ++saves;
    EXPECT_EQ(saves, 3u) << text;
}

// The server's default login takes exactly the passwords it is given (kept as
// hashes in a private ACL file), at once while it runs and after every road of
// stopping and starting it; each stop still saves every key. No passwords open
// it again.
TEST_F(RedisEngineTest, APasswordGuardsTheServerThroughStopsAndStarts) {
    const auto port = std::to_string(engine.provisioned.database.port);
    const auto cli = [&](const std::optional<std::string>& password, std::vector<std::string> words) {
        words.insert(words.begin(), {"-p", port});
        std::map<std::string, std::string> environment;
        if (password) environment["REDISCLI_AUTH"] = *password;
        return engine.runProgram("redis-cli", words, environment).output;
    };
    const std::string first = "s3cret pw:@/\"\\";
    const std::string second = "other";
    run(service().setRedisPasswords({first, second, first}));
    // Refused: redis-cli says so on one stream or the other.
    const auto refused = [&](const std::optional<std::string>& password) {
        std::map<std::string, std::string> environment;
        if (password) environment["REDISCLI_AUTH"] = *password;
        const auto answer = engine.runProgram("redis-cli", {"-p", port, "ping"}, environment);
        const auto text = answer.output + answer.errorOutput;
        return text.find("PONG") == std::string::npos &&
               (text.find("NOAUTH") != std::string::npos || text.find("WRONGPASS") != std::string::npos);
    };
    EXPECT_TRUE(refused(std::nullopt));
    EXPECT_TRUE(refused("s3cret"));
    EXPECT_EQ(cli(first, {"ping"}), "PONG\n");
    EXPECT_EQ(cli(second, {"ping"}), "PONG\n");

    const auto aclFile = engine.harness->root() / "redis/users.acl";
    const auto acl = qmtest::readFile(aclFile);
    EXPECT_EQ(acl.find("s3cret"), std::string::npos) << acl;
    EXPECT_EQ(acl.find(second), std::string::npos) << acl;
    EXPECT_EQ(acl.find("nopass"), std::string::npos) << acl;
    EXPECT_EQ(fs::status(aclFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The console's line holds no password; it runs with it in its environment.
    auto record = engine.provisioned.database;
    record.password = first;
    ASSERT_EQ(cli(first, {"set", "guarded", "1"}), "OK\n");
    const auto line =
        QMDatabaseConsole::launchCommand(record, engine.installed.binaryURL("redis-cli").string(), std::nullopt);
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    const auto console = QMSubprocess::runSynchronously("/bin/sh", {"-c", line + " get guarded"}, std::nullopt,
                                                        QMDatabaseConsole::environment(record), true, 60);
    EXPECT_EQ(console.output, "1\n") << console.errorOutput;

    ASSERT_EQ(cli(first, {"eval", "for i = 1, 20000 do redis.call('set', 'guarded:' .. i, i) end return 1", "0"}),
              "1\n");
    auto keys = cli(first, {"dbsize"});
    ASSERT_FALSE(keys.empty());
    keys.pop_back();
    stopEachWayKeepingKeys([&](std::vector<std::string> words) { return cli(second, std::move(words)); }, keys);
    EXPECT_TRUE(refused(std::nullopt));

    // New passwords replace the old ones on the running server.
    run(service().setRedisPasswords({"new one"}));
    EXPECT_TRUE(refused(first));
    EXPECT_EQ(cli("new one", {"ping"}), "PONG\n");
    run(service().setRedisPasswords({}));
    EXPECT_EQ(cli(std::nullopt, {"get", "guarded"}), "1\n");
    EXPECT_NE(qmtest::readFile(aclFile).find("nopass"), std::string::npos);
}

// A save longer than the stop's limit: the stop leaves Redis to finish on its
// own instead of killing it, which would lose what it saves, and says so.
// Until it has, it is no server to use, here or for another instance over the
// same data (a window opened right after a quit): a start there waits for it
// to end, then runs a server of its own, and every key is back.
TEST_F(RedisEngineTest, AStopPastItsLimitLeavesRedisToFinishItsSave) {
    const auto port = std::to_string(engine.provisioned.database.port);
    const auto cli = [&](std::vector<std::string> words) {
        words.insert(words.begin(), {"-p", port});
        return engine.runProgram("redis-cli", words).output;
    };
    // 40,000 keys at 100 microseconds each: a save of four seconds.
    ASSERT_EQ(cli({"eval", "for i = 1, 40000 do redis.call('set', 'left:' .. i, i) end return 1", "0"}), "1\n");
    const auto keys = cli({"dbsize"});
    ASSERT_EQ(cli({"config", "set", "rdb-key-save-delay", "100"}), "OK\n");
    const auto pid = std::stoi(qmtest::readFile(engine.harness->root() / "redis/redis.pid"));
    QMDatabaseService::Timing quick;
    quick.engineExitLimit = 1;
    service().setTiming(quick);
    try {
        run(service().stopEngine(QMDatabaseType::redis));
        ADD_FAILURE() << "the stop waited for the whole save";
    } catch (const QMDatabaseError& error) {
        EXPECT_EQ(error.kind(), QMDatabaseError::Kind::stopFailed);
        EXPECT_NE(std::string(error.what()).find("left to finish on its own"), std::string::npos) << error.what();
    }
    service().setTiming(QMDatabaseService::Timing{});
    const auto stat = readProcessStat(pid);
    ASSERT_TRUE(stat && stat->isLive()) << "Redis was ended before it saved";
    EXPECT_EQ(QMEngineProcesses::leftToFinish(), std::vector<QMDatabaseType>{QMDatabaseType::redis});
    EXPECT_EQ(run(service().status(QMDatabaseType::redis)), QMDatabaseStatus::stopped);

    boost::asio::io_context io;
    QMDatabaseService other(io.get_executor(), engine.harness->root());
    other.setRunningAsRoot(false);
    const auto onOther = [&](auto task) {
        auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
        io.restart();
        io.run();
        return result.get();
    };
    EXPECT_EQ(onOther(other.status(QMDatabaseType::redis)), QMDatabaseStatus::stopped);
    onOther(other.start(engine.provisioned.database));
    ASSERT_TRUE(onOther(other.waitUntilReady(QMDatabaseType::redis)));
    const auto again = readProcessStat(pid);
    EXPECT_FALSE(again && again->isLive());
    for (int i = 0; i < 400 && cli({"ping"}) != "PONG\n"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(cli({"dbsize"}), keys);
    EXPECT_EQ(qmtest::readFile(engine.harness->root() / "redis/redis.log").find("insist"), std::string::npos);
    // Back in this suite's own hands.
    onOther(other.stopAll());
    run(service().start(engine.provisioned.database));
    ASSERT_TRUE(run(service().waitUntilReady(QMDatabaseType::redis)));
}
