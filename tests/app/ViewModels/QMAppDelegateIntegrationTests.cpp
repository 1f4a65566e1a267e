// Who runs the services, against the real Quillmere program and the real
// quillmered: an application that finds another copy holding owner.lock only
// observes (writing nothing, catching no mail) and takes over once that copy
// has quit and a retry is posted; a lost daemon is replaced by the services
// run in process, never restarted, and the notices say why; a daemon that
// cannot start leaves the services in process with its reason shown.

#include "Services/Async/QMKitThread.hpp"
#include "Services/Backend/QMInProcessBackend.hpp"
#include "Services/QMAppNotificationCenter.hpp"
#include "Services/Support/QMSettingsSuite.hpp"
#include "ViewModels/QMAppDelegate.hpp"
#include "ViewModels/QMAppViewModel.hpp"
#include "ViewModels/QMDaemonController.hpp"
#include "ViewModels/QMNoticeCenter.hpp"
#include "ViewModels/QMNoticeFeed.hpp"

#include "../../daemon/QuillmeredTestSupport.hpp"
#include "QMAppTestSupport.hpp"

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
    EXPECT_TRUE(second.state->ownsConfiguration());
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
    EXPECT_TRUE(app.state->ownsConfiguration());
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
