// The real Quillmere program (offscreen): a termination signal ends it the way
// the Quit command does, within the five seconds the in-process shutdown may
// take, and nothing it started stays behind.

#include "../../../daemon/QuillmeredTestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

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
