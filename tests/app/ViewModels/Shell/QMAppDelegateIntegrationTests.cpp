// Who runs the services, against the real Quillmere program and the real
// quillmered: an application that finds another copy holding owner.lock only
// observes (writing nothing, catching no mail) and takes over once that copy
// has quit and a retry is posted; a lost daemon is replaced by the services
// run in process, never restarted, and the notices say why; a daemon that
// cannot start leaves the services in process with its reason shown.

#include "Services/Async/QMKitThread.hpp"
#include "Daemon/Launcher/QMUninstaller.hpp"
#include "Services/Backend/QMInProcessBackend.hpp"
#include "Services/Projects/Servers/QMPortScanner.hpp"
#include "Services/QMAppNotificationCenter.hpp"
#include "Services/Support/QMSettingsSuite.hpp"
#include "ViewModels/Shell/QMAppDelegate.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Shell/QMDaemonController.hpp"
#include "ViewModels/Notices/QMNoticeCenter.hpp"
#include "ViewModels/Notices/QMNoticeFeed.hpp"
#include "Views/Maintenance/QMUninstallSheet.hpp"

#include "../../../daemon/QuillmeredTestSupport.hpp"
#include "QMAppTestSupport.hpp"
#include "../QMAppViewModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <map>

namespace {

std::filesystem::path applicationBinary() { return qmtest::binaryDir() / "app" / "Quillmere"; }

using Owner = QMAppDelegate::QMServiceOwner;

// One copy of the application's start-up objects in this test process, with
// the services' socket and lock of the fixture.
struct Application {
    explicit Application(DaemonFixture& f)
        : settings(f.state / "application-settings.json"),
          state(std::make_unique<QMAppViewModel>(
              std::make_shared<QMPersistenceService>(f.state / "state/config.json"),
              std::make_shared<QMSidebarLayoutStore>(f.state / "state"),
              std::make_shared<QMUpdateCheckStore>(f.state / "state/package-updates.json"),
              std::make_shared<QMPackageSnapshots>(f.state / "state/package-snapshots"))),
          controller(kit.executor(), QMDaemonController::Options{f.socketPath, f.lockPath}),
          delegate(std::make_unique<QMAppDelegate>(*state, controller, settings, kit.executor(), f.lockPath)),
          center(settings) {
        state->setKitExecutor(kit.executor());
        delegate->syncSchedulers = [this](Owner owner) { schedulerModes.push_back(owner); };
        state->startMailModel = [this]() -> qm::async<void> {
            ++mailStarts;
            co_return;
        };
        delegate->wireModels();
        feed = std::make_unique<QMNoticeFeed>(*state, center, &controller, nullptr, nullptr, nullptr);
    }
    // The services this copy runs stop, and the kit thread with them, before
    // anything goes.
    ~Application() {
        feed.reset();
        auto backend = delegate->inProcessBackend();
        delegate.reset();
        state->disconnectFromDaemon();
        if (auto* services = dynamic_cast<QMInProcessBackend*>(backend.get()))
            kit.runBlocking(services->shutdownOnKit(), std::chrono::seconds(10));
        kit.stop();
    }
    bool showsNotice(const std::string& id) const {
        for (const auto& notice : feed->notices())
            if (notice.id == id) return true;
        return false;
    }

    QMKitThread kit;
    QMSettingsSuite settings;
    std::unique_ptr<QMAppViewModel> state;
    QMDaemonController controller;
    std::unique_ptr<QMAppDelegate> delegate;
    QMNoticeCenter center;
    std::unique_ptr<QMNoticeFeed> feed;
    int mailStarts = 0;
    std::vector<QMAppDelegate::QMServiceOwner> schedulerModes;
};

}  // namespace

TEST(QMAppDelegateIntegrationTests, AnObserverWritesNothingAndTakesOverOnceTheOwnerQuits) {
    DaemonFixture f;
    qmtest::TempDir home{"qm-home"};
    qmtest::ScopedEnv homeEnv{"HOME", home.path().string()};
    qmtest::ScopedEnv dataEnv{"XDG_DATA_HOME", (home / ".local/share").string()};
    qmtest::ScopedEnv daemonProgram{"QM_DAEMON_EXECUTABLE", daemonBinary().string()};
    qmtest::ScopedEnv platform{"QT_QPA_PLATFORM", "offscreen"};

    // The first copy, the real program, owns the services.
    Process first(applicationBinary(), {}, f.state / "first.log");
    ASSERT_TRUE(first.waitForLog("Quillmere: running the services in this process", 30s)) << first.log();
    // What the owner keeps in the state folder (config.json, sidebar.json).
    auto stateFiles = [&] {
        std::map<std::string, std::string> files;
        for (const auto& name : {"config.json", "sidebar.json"})
            if (std::filesystem::exists(f.state / "state" / name))
                files[name] = qmtest::readFile(f.state / "state" / name);
        return files;
    };
    const auto filesBefore = stateFiles();

    // The second waits for the lock, finds no daemon and observes.
    Application second(f);
    second.delegate->startUp();
    ASSERT_TRUE(qmtest::runUntil([&] { return second.delegate->owner().has_value(); }, 20s));
    EXPECT_EQ(*second.delegate->owner(), Owner::observer);
    ASSERT_TRUE(qmtest::runUntil([&] { return second.state->ownershipRefused(); }));
    EXPECT_FALSE(second.state->ownsConfiguration());
    EXPECT_TRUE(second.state->isStartupComplete());
    EXPECT_FALSE(second.delegate->useDaemon());
    EXPECT_FALSE(second.delegate->ownerLock().isHeld());
    EXPECT_EQ(second.mailStarts, 0) << "an observer starts no mail catcher";
    EXPECT_THROW(second.state->addProject(qmtest::fixturesDir() / "projects/hello-vapor"), QMProjectError);
    ASSERT_TRUE(qmtest::runUntil([&] { return second.feed->notices().size() > 0; }));
    EXPECT_TRUE(second.showsNotice("ownership.refused"));
    qmtest::spin(200ms);
    EXPECT_EQ(stateFiles(), filesBefore);

    // The first quits; the notice's retry makes the second the owner.
    ::kill(first.pid(), SIGTERM);
    ASSERT_TRUE(first.waitExit(5s).has_value()) << first.log();
    QMAppNotificationCenter::shared().post(QMAppNotificationCenter::retryOwnership);
    ASSERT_TRUE(qmtest::runUntil([&] { return second.delegate->owner() == Owner::inProcess; }, 20s));
    EXPECT_TRUE(second.delegate->ownerLock().isHeld());
    // It owns the configuration once the services run here.
    EXPECT_TRUE(qmtest::runUntil([&] { return second.state->ownsConfiguration(); }));
    EXPECT_FALSE(second.state->ownershipRefused());
    ASSERT_TRUE(qmtest::runUntil([&] { return second.mailStarts == 1; }))
        << "the mail model follows the new owner of the catcher";
    EXPECT_TRUE(second.state->daemon() && !second.state->daemon()->isDaemon());
    EXPECT_TRUE(qmtest::runUntil([&] { return !second.showsNotice("ownership.refused"); }));
    // The schedulers run only once this copy owns the services; a second retry changes nothing.
    EXPECT_EQ(second.schedulerModes, (std::vector<Owner>{Owner::observer, Owner::inProcess}));
    QMAppNotificationCenter::shared().post(QMAppNotificationCenter::retryOwnership);
    qmtest::spin(300ms);
    EXPECT_EQ(second.mailStarts, 1);
    EXPECT_EQ(second.schedulerModes.size(), 2u);
}

TEST(QMAppDelegateIntegrationTests, ALostDaemonIsReplacedInProcessAndNotRestarted) {
    DaemonFixture f;
    qmtest::ScopedEnv daemonProgram{"QM_DAEMON_EXECUTABLE", daemonBinary().string()};
    auto daemon = f.startListening();

    Application app(f);
    app.settings.set(true, QMAppDelegate::useDaemonKey);
    app.delegate->startUp();
    ASSERT_TRUE(qmtest::runUntil([&] { return app.state->isStartupComplete(); }, 20s));
    EXPECT_EQ(app.delegate->owner(), Owner::daemon);
    EXPECT_TRUE(app.delegate->useDaemon());
    EXPECT_TRUE(app.state->isDaemonMode());
    EXPECT_FALSE(app.state->ownsConfiguration());
    EXPECT_EQ(app.mailStarts, 1);

    ::kill(daemon->pid(), SIGKILL);
    ASSERT_TRUE(daemon->waitExit(5s).has_value());
    ASSERT_TRUE(qmtest::runUntil([&] { return app.delegate->owner() == Owner::inProcess; }, 10s));
    ASSERT_TRUE(qmtest::runUntil([&] { return app.controller.stoppedUnexpectedly(); }, 10s));
    EXPECT_FALSE(app.delegate->useDaemon());
    EXPECT_TRUE(app.delegate->ownerLock().isHeld());
    EXPECT_TRUE(qmtest::runUntil([&] { return app.state->ownsConfiguration(); }));
    ASSERT_TRUE(qmtest::runUntil([&] { return app.mailStarts == 2; }));
    EXPECT_EQ(app.schedulerModes, (std::vector<Owner>{Owner::daemon, Owner::inProcess}));
    // The notice tells why the services now run here.
    EXPECT_TRUE(qmtest::runUntil([&] { return app.showsNotice("daemon.stopped"); }));
    // Nobody started another daemon.
    auto client = QMDaemonClient::create(f.socketPath);
    EXPECT_ANY_THROW(client->connectBlocking());
}

TEST(QMAppDelegateIntegrationTests, ADaemonThatCannotStartLeavesTheServicesInProcessWithItsReason) {
    DaemonFixture f;
    qmtest::ScopedEnv daemonProgram{"QM_DAEMON_EXECUTABLE", (f.state / "no-such-quillmered").string()};

    Application app(f);
    app.settings.set(true, QMAppDelegate::useDaemonKey);
    app.delegate->startUp();
    ASSERT_TRUE(qmtest::runUntil([&] { return app.state->isStartupComplete(); }, 30s));
    EXPECT_EQ(app.delegate->owner(), Owner::inProcess);
    EXPECT_FALSE(app.delegate->useDaemon());
    EXPECT_TRUE(app.controller.lastError().has_value());
    EXPECT_TRUE(qmtest::runUntil([&] { return app.showsNotice("daemon.startFailed"); }));
    EXPECT_FALSE(app.controller.stoppedUnexpectedly());
}

namespace {

// A copy of the hello-vapor fixture in `parent`, on a free port.
std::filesystem::path helloVaporIn(const std::filesystem::path& parent) {
    const auto folder = parent / "hello-vapor";
    std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder,
                          std::filesystem::copy_options::recursive);
    qmtest::writeFile(folder / ".swift-version", "5.10.1\n");
    qmtest::writeFile(folder / ".env", "PORT=" + std::to_string(qmtest::freeTCPPort()) + "\n");
    return folder;
}

// The uninstall sheet as the settings window opens it, stopping the services
// through the delegate and deleting the data; started.
std::unique_ptr<QMUninstallSheet> uninstallDeletingTheData(Application& app) {
    auto sheet = std::make_unique<QMUninstallSheet>(app.kit.executor(), [&app](std::function<void()> done) {
        auto stop = [](QMAppDelegate* delegate, std::function<void()> done) -> qm::async<void> {
            co_await delegate->stopServices();
            done();
        };
        QMTask::spawn(stop(app.delegate.get(), std::move(done))).detach();
    });
    sheet->setOptions({false, false, false, true});
    sheet->startUninstall();
    return sheet;
}

}  // namespace

TEST(QMAppDelegateIntegrationTests, UninstallStopsTheServicesThisProcessRunsBeforeItDeletesTheirData) {
    DaemonFixture f;
    auto toolchain = standInToolchainOnPath(f.state / "toolchain");
    qmtest::TempDir projects{"qm-projects"};
    const auto folder = helloVaporIn(projects.path());

    Application app(f);
    app.delegate->startUp();
    ASSERT_TRUE(qmtest::runUntil([&] { return app.state->isStartupComplete(); }, 30s));
    ASSERT_EQ(app.delegate->owner(), Owner::inProcess);
    app.state->addProject(folder);
    ASSERT_TRUE(qmtest::runUntil([&] { return app.state->projects().size() == 1; }));
    const auto project = app.state->projects()[0];
    auto* server = app.state->serverViewModel(project);
    app.state->perform(QMAppViewModel::ServerBatchAction::start, {project});
    ASSERT_TRUE(qmtest::runUntil([&] { return server->status() == QMServerStatus::running; }, 30s));
    // The server, the proxy, the mail catcher and the DNS responder run here.
    ASSERT_TRUE(QMPortScanner::hasListener(static_cast<int>(project.port)));
    ASSERT_TRUE(QMPortScanner::hasListener(f.ports.http));
    ASSERT_TRUE(qmtest::runUntil([&] { return QMPortScanner::hasListener(f.ports.mail); }));
    ASSERT_FALSE(QMPortScanner::isUDPPortAvailable(f.ports.dns));

    auto sheet = uninstallDeletingTheData(app);
    ASSERT_TRUE(qmtest::runUntil([&] { return sheet->phase() == QMUninstallSheet::Phase::finished; }, 60s));
    ASSERT_EQ(sheet->results().size(), 1u);
    EXPECT_TRUE(sheet->results()[0].succeeded) << sheet->results()[0].detail.value_or("");
    EXPECT_FALSE(std::filesystem::exists(QMUninstaller::dataDirectory()));

    EXPECT_FALSE(QMPortScanner::hasListener(static_cast<int>(project.port)));
    EXPECT_FALSE(QMPortScanner::hasListener(f.ports.http));
    EXPECT_FALSE(QMPortScanner::hasListener(f.ports.mail));
    EXPECT_TRUE(QMPortScanner::isUDPPortAvailable(f.ports.dns));
    // Nothing takes the services over again, and nothing writes the state.
    EXPECT_FALSE(app.state->daemon());
    EXPECT_FALSE(app.state->ownsConfiguration());
    EXPECT_EQ(app.schedulerModes.back(), Owner::observer);
    EXPECT_THROW(app.state->updateProject(project), QMProjectError);
    EXPECT_FALSE(std::filesystem::exists(QMUninstaller::dataDirectory()));
}

// In daemon mode the uninstall shuts the daemon down, and its servers and
// network services with it: the window open meanwhile says so instead of
// showing what the daemon last reported.
TEST(QMAppDelegateIntegrationTests, AfterAnUninstallInDaemonModeTheStateShowsNothingRunning) {
    DaemonFixture f;
    auto toolchain = standInToolchainOnPath(f.state / "toolchain");
    qmtest::TempDir projects{"qm-projects"};
    const auto folder = helloVaporIn(projects.path());
    auto daemon = f.startListening();

    Application app(f);
    app.settings.set(true, QMAppDelegate::useDaemonKey);
    app.delegate->startUp();
    ASSERT_TRUE(qmtest::runUntil([&] { return app.state->isStartupComplete(); }, 30s));
    ASSERT_EQ(app.delegate->owner(), Owner::daemon);
    app.state->addProject(folder);
    ASSERT_TRUE(qmtest::runUntil([&] { return app.state->projects().size() == 1; }, 20s)) << daemon->log();
    const auto project = app.state->projects()[0];
    auto* server = app.state->serverViewModel(project);
    app.state->perform(QMAppViewModel::ServerBatchAction::start, {project});
    ASSERT_TRUE(qmtest::runUntil([&] { return server->status() == QMServerStatus::running; }, 30s)) << daemon->log();
    ASSERT_TRUE(qmtest::runUntil([&] { return app.state->proxyRunning(); }, 20s));

    auto sheet = uninstallDeletingTheData(app);
    ASSERT_TRUE(qmtest::runUntil([&] { return sheet->phase() == QMUninstallSheet::Phase::finished; }, 60s));
    ASSERT_TRUE(daemon->waitExit(20s).has_value()) << daemon->log();
    EXPECT_FALSE(QMPortScanner::hasListener(static_cast<int>(project.port)));

    // What the window shows: nothing runs.
    EXPECT_FALSE(app.state->daemon());
    EXPECT_EQ(server->status(), QMServerStatus::stopped);
    EXPECT_FALSE(app.state->proxyRunning());
    EXPECT_FALSE(app.state->dnsRunning());
    for (const auto& database : app.state->databases()) EXPECT_NE(database.status, QMDatabaseStatus::running);
}

TEST(QMAppDelegateIntegrationTests, NothingIsWrittenUntilStartUpHasSettledWhoRunsTheServices) {
    DaemonFixture f;
    qmtest::ScopedEnv daemonProgram{"QM_DAEMON_EXECUTABLE", daemonBinary().string()};
    // The user's projects, and another process that holds owner.lock for now
    // (a copy of the application quitting, say).
    QMProjectConfiguration saved;
    for (const auto* name : {"blog", "shop"}) {
        std::filesystem::create_directories(f.state / name);
        saved.projects.push_back(qmtest::project(name, qmtest::freeTCPPort(), f.state / name));
    }
    const auto config = QMPersistenceService::defaultConfigURL();
    QMPersistenceService(config).save(saved);
    const auto before = qmtest::readFile(config);
    QMOwnerLock other(f.lockPath);
    ASSERT_TRUE(other.tryAcquire());

    Application app(f);
    QStringList settledChanges;
    QObject::connect(app.state.get(), &QMAppViewModel::ownershipSettledChanged, [&] {
        settledChanges << (app.state->isOwnershipSettled() ? "settled" : "unsettled");
    });
    app.delegate->timing.ownerLockWait = 20s;
    app.delegate->startUp();
    // The window shows no projects yet and the state takes none.
    qmtest::spin(300ms);
    ASSERT_FALSE(app.delegate->owner().has_value());
    EXPECT_FALSE(app.state->isOwnershipSettled());
    EXPECT_TRUE(app.state->projects().empty());
    auto folder = f.state / "hello-vapor";
    std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder, std::filesystem::copy_options::recursive);
    try {
        app.state->addProject(folder);
        ADD_FAILURE() << "a project was added before ownership was settled";
    } catch (const QMProjectError& error) {
        EXPECT_EQ(error.kind(), QMProjectError::Case::notSettled);
        EXPECT_STREQ(error.what(), QMProjectError::notSettledText);
    }
    EXPECT_THROW(app.state->addDatabase(qmtest::database("notes", QMDatabaseType::sqlite)), QMProjectError);
    EXPECT_EQ(qmtest::readFile(config), before);

    // The other process lets go: this one runs the services with the
    // projects as they were, and takes changes from then on.
    other.release();
    ASSERT_TRUE(qmtest::runUntil([&] { return app.state->isStartupComplete(); }, 30s));
    EXPECT_EQ(app.delegate->owner(), Owner::inProcess);
    EXPECT_TRUE(app.state->isOwnershipSettled());
    EXPECT_EQ(settledChanges, QStringList{"settled"});
    ASSERT_EQ(app.state->projects().size(), 2u);
    app.state->addProject(folder);
    ASSERT_TRUE(qmtest::runUntil([&] { return app.state->projects().size() == 3; }, 10s));
    auto stored = QMPersistenceService(config).load();
    EXPECT_EQ(stored.projects.size(), 3u);
}

// A daemon that takes no connection for a while (here: stopped, as one that
// serves as many connections as it serves does for a new one) leaves a
// window read-only only that long: once it takes the window's connection, the
// window adopts it without a retry being asked for.
TEST(QMAppDelegateIntegrationTests, AReadOnlyWindowAdoptsTheDaemonOnceItTakesItsConnection) {
    DaemonFixture f;
    qmtest::TempDir home{"qm-home"};
    qmtest::ScopedEnv homeEnv{"HOME", home.path().string()};
    qmtest::ScopedEnv dataEnv{"XDG_DATA_HOME", (home / ".local/share").string()};
    qmtest::ScopedEnv daemonProgram{"QM_DAEMON_EXECUTABLE", daemonBinary().string()};
    auto daemon = f.startListening();
    ::kill(daemon->pid(), SIGSTOP);

    Application window(f);
    window.delegate->timing.ownerLockWait = 300ms;
    window.delegate->timing.observerRetry = 100ms;
    window.delegate->startUp();
    ASSERT_TRUE(qmtest::runUntil([&] { return window.delegate->owner().has_value(); }, 60s));
    EXPECT_EQ(*window.delegate->owner(), Owner::observer);
    ASSERT_TRUE(qmtest::runUntil([&] { return window.state->ownershipRefused(); }));

    ::kill(daemon->pid(), SIGCONT);
    ASSERT_TRUE(qmtest::runUntil([&] { return window.delegate->owner() == Owner::daemon; }, 60s)) << daemon->log();
    EXPECT_FALSE(window.state->ownershipRefused());
    EXPECT_TRUE(window.delegate->useDaemon());
    EXPECT_TRUE(qmtest::runUntil([&] { return window.state->daemon() && window.state->daemon()->isDaemon(); }));
    window.state->disconnectFromDaemon();
    shutDownDaemon(f.socketPath, *daemon);
}
