// The daemon service's background loops against the distribution's real
// PostgreSQL, run as an unprivileged user (PostgreSQL refuses root): the
// scheduled backup at start-up and the reconciliation of a record whose engine
// went away. The tests of the suite share one engine, provisioned before the
// daemon's start; the last one kills it.

#include "DaemonServiceTestSupport.hpp"
#include "QMEngineTestUser.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Backups/QMBackupSchedule.hpp"
#include "Services/Databases/Backups/QMBackupService.hpp"
#include "Services/Migration/QMMigrationDatabaseHost.hpp"
#include "Services/Migration/QMMigrationImporter.hpp"
#include "Services/Support/QMDefaults.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

struct QMDaemonServiceTestAccess {
    static void runScheduledBackup(ServiceFixture& f) {
        auto run = [](std::shared_ptr<QMDaemonService> s) -> qm::async<void> {
            co_await s->runScheduledBackupIfDue(nullptr);
        };
        qm::runBlocking(f.service->strand(), run(f.service));
    }
};

namespace {

// The program's other file leaves root before any test runs.

// How far the suite's clock is ahead of the machine's.
std::atomic<std::int64_t> clockAheadSeconds{0};

// What the migration import needs of the engines to file a dump: only where
// the backups live.
struct FilingHost : QMMigrationDatabaseHost {
    boost::asio::awaitable<bool> isInstalled(QMDatabaseType) override { co_return true; }
    boost::asio::awaitable<QMDatabase> provision(QMDatabase database, std::vector<std::string>) override {
        co_return database;
    }
    boost::asio::awaitable<void> restore(QMDatabase, std::filesystem::path) override { co_return; }
};

class QMDaemonServiceEngineLoopTests : public ::testing::Test {
protected:
    static inline ServiceFixture* f = nullptr;
    static inline std::optional<QMDatabase> database;
    static inline std::string missing;
    static inline bool bootstrapped = false;

    static void SetUpTestSuite() {
        f = new ServiceFixture;
        auto blog = projectAt(f->state / "blog");
        blog.name = "My Blog";
        QMProjectConfiguration configuration;
        configuration.projects = {blog};
        if (!qmtest::EngineTestUser::installLinked(QMDatabaseType::postgresql, missing)) return;
        auto o = f->options();
        o.configuration = configuration;
        o.persistence = std::make_shared<QMPersistenceService>(f->state / "scratch/config.json");
        o.mailPort = qmtest::freeTCPPort();
        // One scheduled look at start-up, none after it during the suite.
        o.schedulePollInterval = std::chrono::hours(1);
        // Passes close together: a killed server is on its way out for a few
        // milliseconds (no zombie yet, its program and its port already
        // gone), and the passes must meet that moment, as a pass of the daemon
        // does now and then.
        o.statusReconciliationInterval = std::chrono::milliseconds(2);
        o.clock = [] { return qm::date::now() + std::chrono::seconds(clockAheadSeconds.load()); };
        f->start(std::move(o));
        auto result = f->send(QMDaemonCommand::provisionDatabase(blog.id, QMDatabaseType::postgresql, false));
        if (auto* project = std::get_if<QMDaemonResult::Project>(&result.value); project && project->_0.databaseID) {
            for (const auto& d : f->configuration().databases)
                if (d.id == *project->_0.databaseID) database = d;
        } else {
            missing = "provisioning failed";
        }
        f->drainEvents();
    }
    static void TearDownTestSuite() {
        delete f;
        f = nullptr;
    }
    void SetUp() override {
        if (!database) GTEST_SKIP() << "PostgreSQL: " << missing;
    }
    static void bootstrap() {
        if (bootstrapped) return;
        bootstrapped = true;
        qm::runBlocking(f->io.get_executor(), f->service->bootstrap());
    }
    // Starts the database through the daemon and answers its server's pid
    // (0 when it didn't start).
    static pid_t startedServer() {
        bootstrap();
        if (!f->failureText(QMDaemonCommand::startDatabase(database->id)).empty()) return 0;
        if (f->configuration().databases.front().status != QMDatabaseStatus::running) return 0;
        f->drainEvents();
        std::ifstream pidFile(QMSupportDirectory::url() / "postgresql/data/postmaster.pid");
        pid_t pid = 0;
        pidFile >> pid;
        return pid;
    }
    static std::vector<std::string> logLinesWith(const std::string& text) {
        std::lock_guard lock(f->logMutex);
        std::vector<std::string> found;
        for (const auto& line : f->logLines)
            if (line.find(text) != std::string::npos) found.push_back(line);
        return found;
    }
};

}  // namespace

TEST_F(QMDaemonServiceEngineLoopTests, AStartWithBackupsOnAndNoLastRunDumpsTheDatabaseAndKeepsTheRetention) {
    auto& defaults = QMDefaults::store();
    defaults.set(QMPreferenceStore::Value(true), QMBackupSchedule::enabledKey);
    defaults.set(QMPreferenceStore::Value(1), QMBackupSchedule::retentionKey);
    defaults.removeObject(QMBackupSchedule::lastRunKey);

    // An older dump of the database, which the retention of one removes.
    QMBackupService backups;
    const auto folder = backups.directory(*database);
    EXPECT_EQ(folder.parent_path().filename(), "Backups");
    std::filesystem::create_directories(folder);
    const auto older = folder / (QMBackupService::slug(*database) + "-2020-01-01-000000.sql");
    std::ofstream(older) << "-- an older dump\n";
    std::filesystem::last_write_time(older, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));

    bootstrap();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (logLinesWith("scheduled backup").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(logLinesWith("scheduled backup"),
              std::vector<std::string>{"scheduled backup \u2014 1 succeeded, 0 failed"});

    const auto kept = backups.backups(*database);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(kept[0].url, older);
    EXPECT_FALSE(std::filesystem::exists(older));
    EXPECT_NE(qmtest::readFile(kept[0].url).find("PostgreSQL database dump"), std::string::npos);
    EXPECT_TRUE(QMBackupSchedule(defaults).lastRun());
    // The engine was already up from provisioning: the run leaves it running.
    EXPECT_TRUE(std::filesystem::exists(QMSupportDirectory::url() / "postgresql/data/postmaster.pid"));
}

// The dump a migration import filed for a database it left as it was is the
// only copy of the old machine's rows: a week of daily scheduled backups
// with a retention of 3 prunes only the schedule's own dumps.
TEST_F(QMDaemonServiceEngineLoopTests, AWeekOfScheduledBackupsKeepsTheDumpTheImportFiled) {
    auto& defaults = QMDefaults::store();
    // Not due for the loop's own look at start-up: the runs below are the week's.
    QMBackupSchedule(defaults).stamp(qm::date::now());
    bootstrap();
    defaults.set(QMPreferenceStore::Value(true), QMBackupSchedule::enabledKey);
    defaults.set(QMPreferenceStore::Value(24), QMBackupSchedule::intervalKey);
    defaults.set(QMPreferenceStore::Value(3), QMBackupSchedule::retentionKey);

    qmtest::TempDir archive("qm-archive");
    const auto dump = archive / "dump.sql";
    qmtest::writeFile(dump, "-- the old machine's rows\n");
    FilingHost host;
    const auto filed = QMMigrationImporter::fileUnderBackups(dump, *database, host);
    ASSERT_TRUE(filed);
    // Older than any dump the schedule makes: the first a prune of every dump would take.
    std::filesystem::last_write_time(*filed,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 8));

    const auto runs = [&] { return logLinesWith("scheduled backup \u2014 1 succeeded, 0 failed").size(); };
    const auto before = runs();
    for (int day = 1; day <= 7; ++day) {
        clockAheadSeconds = day * 86400;
        QMDaemonServiceTestAccess::runScheduledBackup(*f);
        EXPECT_EQ(runs(), before + static_cast<std::size_t>(day)) << "day " << day;
        // Stamped by the run's own clock, once it ended.
        const auto lastRun = QMBackupSchedule(defaults).lastRun();
        ASSERT_TRUE(lastRun);
        EXPECT_GE(*lastRun, qm::date::now() + std::chrono::hours(24 * day) - std::chrono::minutes(5));
    }
    clockAheadSeconds = 0;

    const auto kept = QMBackupService().backups(*database);
    std::size_t own = 0;
    for (const auto& file : kept)
        if (QMBackupService::isOwnDumpName(*database, file.url.filename().string())) ++own;
    EXPECT_EQ(own, 3u);
    ASSERT_TRUE(std::filesystem::exists(*filed));
    EXPECT_EQ(qmtest::readFile(*filed), "-- the old machine's rows\n");
    EXPECT_EQ(kept.size(), 4u);
}

TEST_F(QMDaemonServiceEngineLoopTests, AKilledEngineTurnsItsRecordStoppedThroughTheReconciliation) {
    const pid_t pid = startedServer();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);

    auto events = f->eventsUntil([&](const QMEvent& event) {
        auto* changed = std::get_if<QMEvent::DatabaseChanged>(&event.value);
        return changed && changed->_0.id == database->id && changed->_0.status == QMDatabaseStatus::stopped;
    });
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(f->configuration().databases.front().status, QMDatabaseStatus::stopped);
}

// An engine killed outright (or crashed) leaves its PID file behind: the
// reconciliation tells its record, in words, that it ended by itself, with
// its log's last words. A pass that looks while the server is still on its
// way out says so too, rather than "stopped" without a word (after which no
// later pass would tell it).
TEST_F(QMDaemonServiceEngineLoopTests, AnEngineThatEndsByItselfIsSaidOnItsRecord) {
    const pid_t pid = startedServer();
    ASSERT_GT(pid, 0);
    const auto port = f->configuration().databases.front().port;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);

    auto events = f->eventsUntil([&](const QMEvent& event) {
        auto* changed = std::get_if<QMEvent::DatabaseChanged>(&event.value);
        return changed && changed->_0.id == database->id && changed->_0.status == QMDatabaseStatus::error;
    });
    ASSERT_FALSE(events.empty());
    const auto record = f->configuration().databases.front();
    EXPECT_EQ(record.status, QMDatabaseStatus::error);
    ASSERT_TRUE(record.errorMessage);
    EXPECT_TRUE(record.errorMessage->starts_with("PostgreSQL ended by itself")) << *record.errorMessage;
    EXPECT_NE(record.errorMessage->find("The last words of its log ("), std::string::npos) << *record.errorMessage;
    // Started again, at once, it runs on the port it had (the one the killed
    // server let go of) and its record says so.
    EXPECT_EQ(f->failureText(QMDaemonCommand::startDatabase(database->id)), "");
    EXPECT_EQ(f->configuration().databases.front().status, QMDatabaseStatus::running);
    EXPECT_EQ(f->configuration().databases.front().port, port);
}
