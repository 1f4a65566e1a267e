// The scheduled backup against the distribution's real MariaDB, run as an
// unprivileged user: a run that has to start the engine first.

#include "DaemonServiceTestSupport.hpp"
#include "QMEngineTestUser.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Backups/QMBackupSchedule.hpp"
#include "Services/Databases/Backups/QMBackupService.hpp"
#include "Services/Databases/Engines/QMDatabaseService.hpp"
#include "Services/Support/QMDefaults.hpp"

#include <gtest/gtest.h>

// The program's other files leave root before any test runs.

TEST(QMDaemonServiceBackupEngineTests, ARunThatStartsMariaDBDumpsOnceItAnswersStopsItAndSaysSo) {
    ServiceFixture f;
    std::string missing;
    if (!qmtest::EngineTestUser::installLinked(QMDatabaseType::mysql, missing)) GTEST_SKIP() << "MariaDB: " << missing;
    auto o = f.options();
    o.persistence = std::make_shared<QMPersistenceService>(f.state / "scratch/config.json");
    o.mailPort = qmtest::freeTCPPort();
    // One scheduled look at start-up; no reconciliation but the run's own.
    o.schedulePollInterval = std::chrono::hours(1);
    o.statusReconciliationInterval = std::chrono::hours(1);
    o.clock = [] { return qm::date::now(); };
    f.start(std::move(o));

    auto created = f.send(QMDaemonCommand::createDatabase("shop", QMDatabaseType::mysql));
    auto* database = std::get_if<QMDaemonResult::Database>(&created.value);
    ASSERT_TRUE(database) << f.failureText(QMDaemonCommand::createDatabase("shop", QMDatabaseType::mysql));
    const QMDatabase shop = database->_0;
    ASSERT_EQ(shop.status, QMDatabaseStatus::running);

    // The engine goes away behind the daemon's back: its record still says running.
    QMDatabaseService outside(f.io.get_executor(), QMSupportDirectory::url());
    qm::runBlocking(f.io.get_executor(), outside.stopEngine(QMDatabaseType::mysql));
    ASSERT_EQ(qm::runBlocking(f.io.get_executor(), outside.status(QMDatabaseType::mysql)), QMDatabaseStatus::stopped);
    f.drainEvents();

    auto& defaults = QMDefaults::store();
    defaults.set(QMPreferenceStore::Value(true), QMBackupSchedule::enabledKey);
    defaults.removeObject(QMBackupSchedule::lastRunKey);
    qm::runBlocking(f.io.get_executor(), f.service->bootstrap());
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    const auto lines = [&] {
        std::lock_guard lock(f.logMutex);
        std::vector<std::string> found;
        for (const auto& line : f.logLines)
            if (line.find("scheduled backup") != std::string::npos) found.push_back(line);
        return found;
    };
    while (lines().empty() || lines().back().find("succeeded") == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(50ms);
    }
    // A dump made before the engine answered fails; every failure says why.
    EXPECT_EQ(lines(), std::vector<std::string>{"scheduled backup \u2014 1 succeeded, 0 failed"});

    const auto dumps = QMBackupService().backups(shop);
    ASSERT_EQ(dumps.size(), 1u);
    const auto text = qmtest::readFile(dumps[0].url);
    EXPECT_TRUE(text.find("MariaDB dump") != std::string::npos || text.find("MySQL dump") != std::string::npos)
        << text.substr(0, 300);

    // The run stopped the engine it started, and the record says so.
    EXPECT_EQ(qm::runBlocking(f.io.get_executor(), outside.status(QMDatabaseType::mysql)), QMDatabaseStatus::stopped);
    const auto records = f.configuration().databases;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, QMDatabaseStatus::stopped);
}
