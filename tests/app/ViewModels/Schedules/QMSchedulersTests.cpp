// The backup and update-check schedulers with a clock the tests move: when
// the loop wakes, what the settings mean, the order of a backup sweep and the
// engines it starts and stops again, and which update checks are kept.

#include "ViewModels/Schedules/QMBackupScheduler.hpp"
#include "ViewModels/Schedules/QMUpdateCheckScheduler.hpp"

#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Databases/QMDatabaseViewModel.hpp"

#include "QMAppTestSupport.hpp"
#include "../QMAppViewModelTestSupport.hpp"
#include "QMFakeBackend.hpp"
#include "QMMemoryPreferenceStore.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Time that moves only when the test says; a wait ends once the time has come.
struct FakeClock {
    // A fixed start, so that expected stamps can be written as offsets from now.
    QMDate now = qm::date::fromSecondsSince1970(1'800'000'000);
    // Durations in the order the waits began, for all schedulers that share this clock. A test
    // reads it to learn that a loop has reached its wait.
    std::vector<std::chrono::milliseconds> waits;

    // The wake time is reckoned from the fake time at which the wait begins, so an advance made
    // before the loop gets here does not count towards it. The real 2 ms sleeps only let the event
    // loop turn between two looks at the fake time.
    static qm::async<void> waitUntil(FakeClock* clock, std::chrono::milliseconds duration) {
        clock->waits.push_back(duration);
        const auto wake = clock->now + duration;
        while (clock->now < wake) co_await qm::gui::sleep(2ms);
    }

    // Both functions keep a pointer to this clock, so it must outlive the schedulers that are
    // given them; the tests declare it first.
    QMSchedulerClock clock() {
        return {[this] { return now; }, [this](std::chrono::milliseconds d) { return waitUntil(this, d); }};
    }

    // After moving the time, runs the event loop for 60 real ms, many times the 2 ms poll, so that
    // a wait that is due can end and its sweep can run. advance(0s) moves nothing and lets a loop
    // that was just started reach its wait.
    void advance(std::chrono::seconds by) {
        now += by;
        qmtest::spin(60ms);
    }
};

// An application state whose services a fake owner runs, with the database
// model the sweeps start and stop engines through.
struct Services {
    qmtest::AppStateFixture f;
    std::shared_ptr<QMFakeBackend> backend = std::make_shared<QMFakeBackend>();
    // Refers into f, so f has to be declared before it.
    QMAppViewModel& state = *f.model;
    QMDatabaseViewModel databases;
    // Engine commands and dumps, in the order they happened.
    std::vector<std::string> steps;

    // The records and the answer are put into the backend before the connect, so that the state
    // finds them there from its first exchange on.
    Services(std::vector<QMDatabase> records, std::vector<QMProject> projects = {}, std::vector<QMServer> servers = {}) {
        backend->status.databases = std::move(records);
        backend->status.projects = std::move(projects);
        backend->status.servers = std::move(servers);
        // Each command succeeds, and only starts and stops leave a step. The database records are
        // not touched here, so a start does not mark its engine as running in the backend's
        // status.
        backend->answer = [this](const QMDaemonCommand& command) {
            if (auto* start = std::get_if<QMDaemonCommand::StartDatabase>(&command.value))
                steps.push_back("start " + name(start->id));
            if (auto* stop = std::get_if<QMDaemonCommand::StopDatabase>(&command.value))
                steps.push_back("stop " + name(stop->id));
            return QMDaemonResult::ok();
        };
        qmtest::runOnGui(state.connectToDaemon(backend));
        state.setDatabaseViewModel(&databases);
    }

    // An unknown id gives "?", so a command for a database the state does not hold still shows up
    // in the compared steps.
    std::string name(const QMUUID& id) const {
        for (const auto& d : state.databases())
            if (d.id == id) return d.name;
        return "?";
    }
};

// The default status makes the engine a stopped one, which a sweep has to start before it can
// dump.
QMDatabase record(const std::string& name, QMDatabaseType type) { return qmtest::database(name, type); }

// Writes a lock file without pins and a workspace state, which together let the update sweep take
// the project. A project with neither is passed over, as the last test here shows with Unresolved.
QMProject resolvedProject(const std::string& name, const std::filesystem::path& folder) {
    qmtest::writeFile(folder / "Package.resolved", R"({"pins":[],"version":2})");
    qmtest::writeFile(folder / ".build/workspace-state.json", "{}");
    return qmtest::project(name, 8080, folder);
}

}  // namespace

// Runs both schedulers on one clock and looks at the counts at 0, 299, 300 and 600 s. There is one
// database and one project, so a count of 1 stands for one sweep.
TEST(QMSchedulersTests, TheFirstDueCheckComesOneIntervalAfterStartAndOnlyWhenTheScheduleIsOn) {
    struct Case {
        const char* title;
        std::map<std::string, QMPreferenceStore::Value> settings;
        bool backupSweeps;
        bool checkSweeps;
    } cases[] = {
        {"nothing set: backups off, checks on", {}, false, true},
        {"both on", {{"qm.backupEnabled", true}, {"qm.updateCheckEnabled", true}}, true, true},
        {"both off", {{"qm.backupEnabled", false}, {"qm.updateCheckEnabled", false}}, false, false},
        {"a check setting that is not a Boolean reads as on", {{"qm.updateCheckEnabled", "no"}}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        qmtest::TempDir folder("qm-sched");
        auto project = resolvedProject("Blog", folder.path());
        Services services({record("blog", QMDatabaseType::postgresql)}, {project});
        qmtest::MemoryPreferenceStore store;
        store.values = c.settings;
        FakeClock time;
        int dumps = 0, checks = 0;
        QMBackupScheduler backups(store, time.clock());
        backups.setDump([&](QMDatabase, int) -> qm::async<void> {
            ++dumps;
            co_return;
        });
        QMUpdateCheckScheduler updates(store, time.clock());
        updates.setCheck([&](QMProject) -> qm::async<QMUpdateCheck> {
            ++checks;
            co_return QMUpdateCheck{};
        });
        backups.start(&services.state);
        updates.start(&services.state);

        // A schedule never run is due, yet nothing runs at start or before 300 s.
        time.advance(0s);
        // One second short of the wake. The next step reaches exactly 300 s, which is enough,
        // since the wait ends as soon as now is no longer before the wake time.
        time.advance(299s);
        EXPECT_EQ(dumps + checks, 0);
        time.advance(1s);
        EXPECT_EQ(dumps, c.backupSweeps ? 1 : 0);
        EXPECT_EQ(checks, c.checkSweeps ? 1 : 0);
        // Both loops write into the same list, so this is the wait of whichever began first.
        EXPECT_EQ(time.waits.front(), std::chrono::milliseconds(300'000));

        // A sweep stamps the schedule; the next wake finds it not due.
        time.advance(300s);
        EXPECT_EQ(dumps, c.backupSweeps ? 1 : 0);
        EXPECT_EQ(checks, c.checkSweeps ? 1 : 0);
        // The sweep ran at 300 s and the clock stands at 600 s, so the stamp lies 300 s back.
        if (c.backupSweeps) EXPECT_EQ(backups.lastRun(), time.now - 300s);
    }
}

// A last run stamped in the future (the clock was once ahead) is due at the
// loop's first wake, and the window says so; the sweep stamps the schedule
// only once it has ended, so that one cut short (the program killed during a
// dump) leaves the schedule due.
TEST(QMSchedulersTests, AFutureStampIsDueAndASweepStampsOnlyOnceItHasEnded) {
    Services services({record("blog", QMDatabaseType::postgresql)});
    qmtest::MemoryPreferenceStore store;
    FakeClock time;
    // 400 days ahead. Adding the interval to this stamp would put the next run more than a year
    // away, so being due now has to come from noticing that the stamp is in the future.
    const QMDate ahead = time.now + std::chrono::hours(24 * 400);
    store.values[QMBackupSchedule::enabledKey] = true;
    store.values[QMBackupSchedule::lastRunKey] = qm::date::secondsSince1970(ahead);
    QMBackupScheduler backups(store, time.clock());
    bool dumping = false;
    bool release = false;
    // Holds the sweep open inside its only dump, so that the stamp can be read midway.
    backups.setDump([&](QMDatabase, int) -> qm::async<void> {
        dumping = true;
        while (!release) co_await qm::gui::sleep(2ms);
    });
    EXPECT_TRUE(backups.schedule().isDue());
    EXPECT_LE(backups.nextRun(), time.now);

    backups.start(&services.state);
    // The loop's wait has begun; then its first wake.
    ASSERT_TRUE(qmtest::runUntil([&] { return !time.waits.empty(); }));
    time.advance(300s);
    ASSERT_TRUE(qmtest::runUntil([&] { return dumping; }));
    // Still the old stamp while the dump hangs; one written at the start of the sweep would
    // already read 300 s after the test's start.
    EXPECT_EQ(backups.schedule().lastRun(), ahead);
    // Separates the end of the sweep from its beginning: it starts at 300 s and ends at 360 s, so
    // the stamp checked below can only be that of the end.
    time.advance(60s);
    const QMDate ended = time.now;
    release = true;
    ASSERT_TRUE(qmtest::runUntil([&] { return !backups.isBackingUp(); }));
    EXPECT_EQ(backups.schedule().lastRun(), ended);
    EXPECT_FALSE(backups.schedule().isDue());
    // No interval is stored, so the default of 24 hours applies.
    EXPECT_EQ(backups.nextRun(), ended + 24h);
    backups.stop();
}

TEST(QMSchedulersTests, StopDuringTheWaitEndsTheLoopAndAStartRestartsTheWait) {
    Services services({record("blog", QMDatabaseType::postgresql)});
    qmtest::MemoryPreferenceStore store;
    store.values["qm.backupEnabled"] = true;
    FakeClock time;
    int dumps = 0;
    QMBackupScheduler backups(store, time.clock());
    backups.setDump([&](QMDatabase, int) -> qm::async<void> {
        ++dumps;
        co_return;
    });
    backups.start(&services.state);
    time.advance(0s);
    time.advance(200s);
    backups.stop();
    EXPECT_FALSE(backups.isScheduled());
    // The first wait was due at 300 s and the clock now stands at 400 s. The stopped loop must not
    // sweep although that time has passed.
    time.advance(200s);
    EXPECT_EQ(dumps, 0);

    backups.start(&services.state);
    time.advance(0s);
    time.advance(200s);
    EXPECT_EQ(dumps, 0) << "the wait starts again at start";
    // The second start came at 400 s, so its wait is due at 700 s: the 600 s reached above were
    // too early, and this step gets there.
    time.advance(100s);
    EXPECT_EQ(dumps, 1);
}

// Zero and negative numbers are raised to 1, so -5 means every hour and one dump kept. A value of
// the wrong type gives the defaults instead, 24 hours and 7 dumps.
TEST(QMSchedulersTests, StoredIntervalsAndRetentionBelowTwoReadAsOne) {
    struct Case {
        QMPreferenceStore::Value interval;
        QMPreferenceStore::Value retention;
        int hours;
        int kept;
    } cases[] = {{0, 0, 1, 1}, {1, 1, 1, 1}, {-5, -5, 1, 1}, {6, 3, 6, 3}, {"x", "x", 24, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval.dump());
        Services services({record("blog", QMDatabaseType::postgresql)});
        qmtest::MemoryPreferenceStore store;
        store.values["qm.backupIntervalHours"] = c.interval;
        store.values["qm.backupRetention"] = c.retention;
        store.values["qm.updateCheckIntervalHours"] = c.interval;
        FakeClock time;
        std::vector<int> retentions;
        QMBackupScheduler backups(store, time.clock());
        backups.setDump([&](QMDatabase, int keeping) -> qm::async<void> {
            retentions.push_back(keeping);
            co_return;
        });
        QMUpdateCheckScheduler updates(store, time.clock());

        // Calls the sweep directly and not through start(), so it runs although qm.backupEnabled
        // is not set, which would keep the loop from sweeping.
        const auto outcome = qmtest::runOnGui(backups.backupAll(&services.state));
        ASSERT_TRUE(outcome);
        EXPECT_EQ(retentions, std::vector<int>{c.kept});
        EXPECT_EQ(backups.nextRun(), time.now + std::chrono::hours(c.hours));
        // There are no projects, so no check function is needed; the sweep still stamps its
        // schedule, and nextRun() is reckoned from that stamp.
        qmtest::runOnGui(updates.checkAll(&services.state, false));
        EXPECT_EQ(updates.nextRun(), time.now + std::chrono::hours(c.hours));
    }
}

TEST(QMSchedulersTests, ABackupSweepDumpsEngineByEngineAndStopsAgainWhatItStarted) {
    auto first = record("first", QMDatabaseType::postgresql);
    auto second = record("second", QMDatabaseType::mysql);
    auto third = record("third", QMDatabaseType::postgresql);
    auto cache = record("cache", QMDatabaseType::redis);
    auto file = record("file", QMDatabaseType::sqlite);
    // The two PostgreSQL records stand apart here but are dumped one after the other. The Redis
    // and SQLite records are not dumped at all, so the sweep counts three databases, not five.
    Services services({first, cache, second, file, third});
    qmtest::MemoryPreferenceStore store;
    FakeClock time;
    QMBackupScheduler backups(store, time.clock());
    std::vector<QMSweepProgress> progress;
    // The guard passes over a signal that comes when there is no progress to read, such as after
    // the end of the sweep.
    QObject::connect(&backups, &QMSweepScheduler::progressChanged, [&] {
        if (backups.progress()) progress.push_back(*backups.progress());
    });
    backups.setDump([&](QMDatabase database, int) -> qm::async<void> {
        services.steps.push_back("dump " + database.name);
        EXPECT_TRUE(backups.isBackingUp());
        EXPECT_EQ(backups.sweepStartedAt(), time.now);
        // A dump that throws counts as failed and does not end the sweep: the engine is still
        // stopped and the next one still gets its turn, which gives two successes and one failure.
        if (database.name == "third") throw std::runtime_error("pg_dump failed");
        co_return;
    });

    const auto outcome = qmtest::runOnGui(backups.backupAll(&services.state));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (QMBackupScheduler::Outcome{2, 1}));
    // One start serves both PostgreSQL databases, and the stop names the database that was
    // started, not the one dumped last.
    EXPECT_EQ(services.steps, (std::vector<std::string>{"start first", "dump first", "dump third", "stop first",
                                                        "start second", "dump second", "stop second"}));
    // The first number counts the databases already dealt with, failed ones included: third fails,
    // yet second begins at 2.
    EXPECT_EQ(progress, (std::vector<QMSweepProgress>{{0, 3, "first"}, {1, 3, "third"}, {2, 3, "second"}}));
    EXPECT_FALSE(backups.isBackingUp());
    EXPECT_FALSE(backups.progress());
    EXPECT_FALSE(backups.sweepStartedAt());
    // A sweep in which a dump failed still counts as a run, so the schedule is stamped.
    EXPECT_EQ(backups.lastRun(), time.now);
    EXPECT_EQ(backups.schedule().lastRun(), time.now);
}

TEST(QMSchedulersTests, AnEngineThatRanOrThatAServerUsesIsLeftRunning) {
    qmtest::TempDir folder("qm-sched");
    auto shop = qmtest::database("shop", QMDatabaseType::postgresql);
    auto running = qmtest::database("orders", QMDatabaseType::mysql, QMDatabaseStatus::running);
    auto project = qmtest::project("Shop", 8080, folder.path());
    // Ties the running server to shop. Without this link the steps would end with a stop of shop,
    // as in the test above.
    project.databaseID = shop.id;
    Services services({shop, running}, {project}, {qmtest::server(project, QMServerStatus::running)});
    qmtest::MemoryPreferenceStore store;
    FakeClock time;
    QMBackupScheduler backups(store, time.clock());
    backups.setDump([&](QMDatabase database, int) -> qm::async<void> {
        services.steps.push_back("dump " + database.name);
        co_return;
    });
    qmtest::runOnGui(backups.backupAll(&services.state));
    // shop was stopped, so it is started, but it stays up for the server that uses it. orders was
    // running before the sweep and gets neither a start nor a stop.
    EXPECT_EQ(services.steps, (std::vector<std::string>{"start shop", "dump shop", "dump orders"}));
}

TEST(QMSchedulersTests, ASecondSweepWhileOneRunsIsRefusedAndAnEmptySweepStillCounts) {
    Services services({record("blog", QMDatabaseType::postgresql)});
    qmtest::MemoryPreferenceStore store;
    FakeClock time;
    QMBackupScheduler backups(store, time.clock());
    bool release = false;
    backups.setDump([&](QMDatabase, int) -> qm::async<void> {
        while (!release) co_await qm::gui::sleep(2ms);
    });
    std::optional<QMBackupScheduler::Outcome> firstOutcome;
    // The lambda captures nothing and takes pointers as parameters, because a coroutine copies its
    // parameters into its frame but not the captures. The lambda itself is gone at the end of this
    // statement, while the coroutine runs on.
    auto first = QMTask::spawn([](QMBackupScheduler* b, QMAppViewModel* s,
                                  std::optional<QMBackupScheduler::Outcome>* out) -> qm::async<void> {
        *out = co_await b->backupAll(s);
    }(&backups, &services.state, &firstOutcome));
    ASSERT_TRUE(qmtest::runUntil([&] { return backups.isBackingUp(); }));
    // No value means refused, as against Outcome{0, 0} below for a sweep that ran and found
    // nothing to dump.
    EXPECT_EQ(qmtest::runOnGui(backups.backupAll(&services.state)), std::nullopt);
    release = true;
    ASSERT_TRUE(qmtest::runUntil([&] { return first.isFinished(); }));
    EXPECT_EQ(firstOutcome, (QMBackupScheduler::Outcome{1, 0}));

    Services empty({record("cache", QMDatabaseType::redis), record("file", QMDatabaseType::sqlite)});
    qmtest::MemoryPreferenceStore clean;
    // Needs no dump function, since neither a Redis nor an SQLite record gets as far as a dump.
    QMBackupScheduler none(clean, time.clock());
    EXPECT_EQ(qmtest::runOnGui(none.backupAll(&empty.state)), (QMBackupScheduler::Outcome{0, 0}));
    EXPECT_EQ(none.schedule().lastRun(), time.now);
    EXPECT_TRUE(empty.steps.empty());
}

TEST(QMSchedulersTests, UpdateChecksSkipBusyProjectsAndKeepFailuresOnlyWhenAsked) {
    qmtest::TempDir folder("qm-sched");
    auto quiet = resolvedProject("Quiet", folder / "quiet");
    auto busy = resolvedProject("Busy", folder / "busy");
    auto later = resolvedProject("Later", folder / "later");
    auto unresolved = qmtest::project("Unresolved", 8083, folder / "unresolved");
    // The folder exists, so it is the lack of resolved packages and not a missing folder that
    // keeps this project out.
    std::filesystem::create_directories(unresolved.path);
    Services services({}, {quiet, busy, later, unresolved}, {qmtest::server(busy, QMServerStatus::building)});
    qmtest::MemoryPreferenceStore store;
    FakeClock time;
    QMUpdateCheckScheduler updates(store, time.clock());
    std::vector<std::string> checked;
    // Cleared by the first use, so the second sweep does not set the server to building again and
    // can check Later.
    bool laterStarts = true;
    std::vector<QMSweepProgress> progress;
    QObject::connect(&updates, &QMSweepScheduler::progressChanged, [&] {
        if (updates.progress()) progress.push_back(*updates.progress());
    });
    updates.setCheck([&](QMProject project) -> qm::async<QMUpdateCheck> {
        checked.push_back(project.name);
        // The next project's server starts building while this one is checked.
        if (project.name == "Quiet" && std::exchange(laterStarts, false))
            services.state.serverViewModel(later)->setServer(qmtest::server(later, QMServerStatus::building));
        // Each check ends in a failure, so whether a result is kept depends only on the flag
        // passed to checkAll.
        QMUpdateCheck check;
        check.checkedAt = time.now;
        check.failure = std::string(QMUpdateCheckSchedule::timedOutText);
        co_return check;
    });

    qmtest::runOnGui(updates.checkAll(&services.state, false));
    EXPECT_EQ(checked, std::vector<std::string>{"Quiet"});
    // Busy and Unresolved are left out before the count, which makes two. Later is counted while
    // still idle and looked at again when its turn comes; by then its server is building, so it
    // shows in the progress but is not checked.
    EXPECT_EQ(progress, (std::vector<QMSweepProgress>{{0, 2, "Quiet"}, {1, 2, "Later"}}));
    EXPECT_TRUE(services.state.updateChecks().empty()) << "the automatic sweep drops a failed check";
    EXPECT_EQ(updates.lastRun(), time.now);

    services.state.serverViewModel(later)->setServer(qmtest::server(later, QMServerStatus::stopped));
    // With true, failed checks are recorded as well.
    qmtest::runOnGui(updates.checkAll(&services.state, true));
    ASSERT_EQ(services.state.updateChecks().count(quiet.id), 1u);
    EXPECT_EQ(services.state.updateChecks().at(quiet.id).failure, QMUpdateCheckSchedule::timedOutText);
    EXPECT_EQ(services.state.updateChecks().count(later.id), 1u);
    EXPECT_EQ(services.state.updateChecks().count(unresolved.id), 0u);
}
