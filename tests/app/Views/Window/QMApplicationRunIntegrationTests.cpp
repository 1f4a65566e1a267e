// The real Quillmere program (offscreen): a termination signal ends it the way
// the Quit command does, within the five seconds the in-process shutdown may
// take, and nothing it started stays behind.

#include "Models/Help/QMEULA.hpp"
#include "Models/Help/QMResources.hpp"
#include "Services/Projects/Servers/QMPortScanner.hpp"
#include "Services/Support/QMDefaults.hpp"
#include "Services/Support/QMPersistenceService.hpp"
#include "Services/Support/QMSettingsSuite.hpp"

#include "../../../daemon/QuillmeredTestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>

namespace {

std::filesystem::path applicationBinary() { return qmtest::binaryDir() / "app" / "Quillmere"; }

// A private home, state folder, socket, lock and ports; no daemon to start.
struct ProgramFixture {
    DaemonFixture daemon;
    qmtest::TempDir home{"qm-home"};
    qmtest::ScopedEnv homeEnv{"HOME", home.path().string()};
    qmtest::ScopedEnv dataEnv{"XDG_DATA_HOME", (home / ".local/share").string()};
    qmtest::ScopedEnv noDaemon{"QM_DAEMON_EXECUTABLE", std::string()};
    qmtest::ScopedEnv platform{"QT_QPA_PLATFORM", "offscreen"};
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool groupIsEmpty(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

}  // namespace

class QMApplicationRunIntegrationTests : public ::testing::TestWithParam<int> {};

TEST_P(QMApplicationRunIntegrationTests, ATerminationSignalQuitsInOrder) {
    ProgramFixture f;
    Process app(applicationBinary(), {}, f.daemon.state / "quillmere.log");
    ASSERT_TRUE(app.waitForLog("Quillmere: running the services in this process", 30s)) << app.log();

    const auto sent = std::chrono::steady_clock::now();
    ::kill(app.pid(), GetParam());
    auto status = app.waitExit(5s);
    ASSERT_TRUE(status.has_value()) << "still running 5 s after the signal\n" << app.log();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    // The ordinary quit, not death by the signal.
    EXPECT_EQ(*status, 0) << app.log();
    EXPECT_TRUE(groupIsEmpty(app.pid())) << "a process of the program outlived it";
}

// The welcome sheet refuses every way of being dismissed but its own button:
// a signal still ends the program, within the same limit.
TEST_P(QMApplicationRunIntegrationTests, ASignalQuitsWhileTheWelcomeSheetIsOpen) {
    ProgramFixture f;
    QMResources::ensureLoaded();
    QMSettingsSuite(QMSettingsSuite::fileForSuite(QMDefaults::effectiveSuiteName()))
        .set(QMEULA::currentVersion().toStdString(), QMEULA::acceptedVersionKey);
    Process app(applicationBinary(), {}, f.daemon.state / "quillmere.log");
    ASSERT_TRUE(app.waitForLog("Quillmere: running the services in this process", 30s)) << app.log();

    ::kill(app.pid(), GetParam());
    auto status = app.waitExit(5s);
    ASSERT_TRUE(status.has_value()) << "still running 5 s after the signal\n" << app.log();
    EXPECT_EQ(*status, 0) << app.log();
    EXPECT_TRUE(groupIsEmpty(app.pid())) << "a process of the program outlived it";
}

// Servers that ignore SIGTERM take the in-process shutdown past its 5 s
// (each gets 2 s before SIGKILL, one after another): the quit still ends, and
// no server outlives the program.
TEST(QMApplicationRunIntegrationTests, AQuitPastItsTimeLimitLeavesNoServerBehind) {
    ProgramFixture f;
    auto toolchain = standInToolchainOnPath(f.daemon.state / "toolchain");
    qmtest::ScopedEnv stubborn{"STANDIN_SWIFT_SERVE", "ignore-sigterm"};
    QMProjectConfiguration configuration;
    for (int i = 0; i < 3; ++i) {
        const auto folder = f.daemon.state / ("app" + std::to_string(i));
        std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder,
                              std::filesystem::copy_options::recursive);
        qmtest::writeFile(folder / ".swift-version", "5.10.1\n");
        QMProject project;
        project.id = QMUUID::random();
        project.name = "app" + std::to_string(i);
        project.path = folder;
        project.port = qmtest::freeTCPPort();
        project.autoStartServerAtLogin = true;
        qmtest::writeFile(folder / ".env", "PORT=" + std::to_string(project.port) + "\n");
        configuration.projects.push_back(project);
    }
    std::filesystem::create_directories(f.daemon.state / "state");
    QMPersistenceService(f.daemon.state / "state/config.json").save(configuration);

    // A folder given at start is added once start-up is over: a quit before
    // that cuts the start short instead, and only sweeps what it began.
    const auto opened = f.daemon.state / "opened";
    std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", opened,
                          std::filesystem::copy_options::recursive);
    Process app(applicationBinary(), {opened.string()}, f.daemon.state / "quillmere.log");
    ASSERT_TRUE(app.waitForLog("Quillmere: running the services in this process", 30s)) << app.log();
    std::vector<int> servers;
    for (const auto& project : configuration.projects) {
        ASSERT_TRUE(eventually(
            [&] { return !QMPortScanner::listeningPIDs(static_cast<int>(project.port)).empty(); }, 30s))
            << app.log();
        for (auto pid : QMPortScanner::listeningPIDs(static_cast<int>(project.port))) servers.push_back(pid);
    }
    ASSERT_TRUE(eventually(
        [&] { return qmtest::readFile(f.daemon.state / "state/config.json").find("/opened\"") != std::string::npos; },
        30s))
        << app.log();

    ::kill(app.pid(), SIGTERM);
    auto status = app.waitExit(15s);
    ASSERT_TRUE(status.has_value()) << app.log();
    EXPECT_EQ(*status, 0) << app.log();
    EXPECT_NE(app.log().find("did not stop within 5 s"), std::string::npos) << app.log();
    for (int pid : servers)
        EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 3s))
            << "server " << pid << " outlived the program";
    for (const auto& project : configuration.projects)
        EXPECT_TRUE(QMPortScanner::listeningPIDs(static_cast<int>(project.port)).empty());
}

// Two copies of the program over the same owner lock: the first runs the
// services, the second waits for the lock, finds no daemon and only observes;
// it quits at once, leaving the first's services alone.
TEST(QMApplicationRunIntegrationTests, ASecondOwnerOfTheSameLockObserves) {
    ProgramFixture f;
    Process first(applicationBinary(), {}, f.daemon.state / "first.log");
    ASSERT_TRUE(first.waitForLog("Quillmere: running the services in this process", 30s)) << first.log();

    // Its own state folder (so no hand-over), the same lock and socket.
    qmtest::TempDir other{"qm-other-state"};
    std::unique_ptr<Process> second;
    {
        qmtest::ScopedEnv state{"QM_STATE_DIR", (other / "state").string()};
        second = std::make_unique<Process>(applicationBinary(), std::vector<std::string>{},
                                           f.daemon.state / "second.log");
    }
    EXPECT_TRUE(second->waitForLog("Quillmere: another instance owns the services \u2014 showing projects read-only "
                                   "and not writing config.json.",
                                   20s))
        << second->log();
    EXPECT_EQ(second->log().find("running the services in this process"), std::string::npos);

    ::kill(second->pid(), SIGTERM);
    ASSERT_TRUE(second->waitExit(5s).has_value()) << second->log();
    EXPECT_FALSE(first.waitExit(200ms).has_value()) << "the owner keeps running";
    ::kill(first.pid(), SIGTERM);
    EXPECT_TRUE(first.waitExit(5s).has_value());
}

// With daemon mode on, the program works through the daemon; when the daemon
// is killed it takes the services over in process and starts no new daemon.
TEST(QMApplicationRunIntegrationTests, AKilledDaemonIsTakenOverInProcess) {
    ProgramFixture f;
    qmtest::ScopedEnv daemonProgram{"QM_DAEMON_EXECUTABLE", daemonBinary().string()};
    QMSettingsSuite(QMSettingsSuite::fileForSuite(QMDefaults::effectiveSuiteName())).set(true, "qm.useDaemon");
    auto daemon = f.daemon.startListening();

    Process app(applicationBinary(), {}, f.daemon.state / "quillmere.log");
    ASSERT_TRUE(app.waitForLog("Quillmere: adopted the daemon on " + f.daemon.socketPath, 30s)) << app.log();
    ::kill(daemon->pid(), SIGKILL);
    ASSERT_TRUE(daemon->waitExit(5s).has_value());
    EXPECT_TRUE(app.waitForLog("Quillmere: the connection to the daemon was lost", 10s)) << app.log();
    EXPECT_TRUE(app.waitForLog("Quillmere: took over the services in this process", 10s)) << app.log();
    auto client = QMDaemonClient::create(f.daemon.socketPath);
    EXPECT_ANY_THROW(client->connectBlocking()) << "a lost daemon is not restarted";

    ::kill(app.pid(), SIGTERM);
    EXPECT_TRUE(app.waitExit(5s).has_value()) << app.log();
}

INSTANTIATE_TEST_SUITE_P(Signals, QMApplicationRunIntegrationTests, ::testing::Values(SIGTERM, SIGINT));

// A second start hands its folder and its quillmere:// link to the first and
// ends; the first adds the folder as a project and hears the link. The first
// start also registered the program for quillmere:// links.
TEST(QMApplicationRunIntegrationTests, ASecondStartHandsOverToTheFirst) {
    ProgramFixture f;
    Process first(applicationBinary(), {}, f.daemon.state / "first.log");
    ASSERT_TRUE(first.waitForLog("Quillmere: running the services in this process", 30s)) << first.log();

    const auto desktop = qmtest::readFile(f.home / ".local/share/applications/quillmere.desktop");
    EXPECT_NE(desktop.find("MimeType=x-scheme-handler/quillmere;"), std::string::npos) << desktop;
    EXPECT_NE(desktop.find("Exec=\"" + applicationBinary().string() + "\" %u"), std::string::npos) << desktop;

    const auto project = f.home / "hello vapor";
    std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", project,
                          std::filesystem::copy_options::recursive);
    Process second(applicationBinary(), {project.string(), "quillmere://auth/callback?code=secret"},
                   f.daemon.state / "second.log");
    auto status = second.waitExit(10s);
    ASSERT_TRUE(status.has_value()) << second.log();
    EXPECT_EQ(*status, 0) << second.log();
    EXPECT_NE(second.log().find("Quillmere: handed over to the running copy"), std::string::npos) << second.log();

    EXPECT_TRUE(first.waitForLog("Quillmere: received a quillmere:// link for \"auth\"", 10s)) << first.log();
    // The one-time code stays out of the log.
    EXPECT_EQ(first.log().find("secret"), std::string::npos);
    // config.json keeps the folder as a file URL.
    const auto config = f.daemon.state / "state/config.json";
    const std::string stored = "hello%20vapor\"";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && qmtest::readFile(config).find(stored) == std::string::npos)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(qmtest::readFile(config).find(stored), std::string::npos) << first.log();

    ::kill(first.pid(), SIGTERM);
    EXPECT_TRUE(first.waitExit(5s).has_value());
}
