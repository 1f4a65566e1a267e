// The daemon controller against the real quillmered in a private state folder,
// against a socket that never answers, and the command-line links in a
// temporary home folder.

#include "ViewModels/Shell/QMDaemonController.hpp"

#include "Daemon/Process/QMDaemonBuild.hpp"
#include "Daemon/QMDaemonClient.hpp"
#include "Services/Async/QMKitThread.hpp"

#include "QMAppTestSupport.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void makeExecutable(const fs::path& path, const std::string& text = "#!/bin/sh\nexit 0\n") {
    fs::create_directories(path.parent_path());
    qmtest::writeFile(path, text);
    fs::permissions(path, fs::perms::owner_all);
}

class DaemonControllerTest : public ::testing::Test {
protected:
    qmtest::TempStateDir state;
    qmtest::ScopedEnv proxyHTTPPort{"QM_PROXY_HTTP_PORT", std::to_string(qmtest::freeTCPPort())};
    qmtest::ScopedEnv proxyTLSPort{"QM_PROXY_TLS_PORT", std::to_string(qmtest::freeTCPPort())};
    qmtest::ScopedEnv dnsPort{"QM_DNS_PORT", std::to_string(qmtest::freeUDPPort())};
    qmtest::ScopedEnv mailPort{"QM_MAIL_PORT", std::to_string(qmtest::freeTCPPort())};
    qmtest::ScopedEnv daemon{"QM_DAEMON_EXECUTABLE", (qmtest::binaryDir() / "daemon/quillmered").string()};
    QMKitThread kit;
    QMDaemonController::Options options{(state / "daemon.sock").string(), (state / "owner.lock").string()};

    void TearDown() override {
        // Whatever daemon is still running is asked to stop.
        QMDaemonController cleanup(kit.executor(), options);
        if (qmtest::runOnGui(cleanup.connectIfRunning())) qmtest::runOnGui(cleanup.shutdownDaemon());
    }
};

}  // namespace

TEST_F(DaemonControllerTest, StartsAdoptsDisconnectsAndShutsDownTheRealDaemon) {
    QMDaemonController first(kit.executor(), options);
    int willDisconnect = 0;
    first.willDisconnect = [&] { ++willDisconnect; };

    EXPECT_FALSE(qmtest::runOnGui(first.connectIfRunning()));
    qmtest::runOnGui(first.start());
    ASSERT_TRUE(first.isConnected());
    const auto build = QMDaemonBuild::fingerprint(qmtest::binaryDir() / "daemon/quillmered");
    EXPECT_EQ(first.connectedDaemonBuild(), build);
    EXPECT_FALSE(first.lastError());
    EXPECT_FALSE(first.isDaemonOutdated());
    EXPECT_FALSE(first.cliLinkStatus());  // a scratch state makes no links

    // A second controller adopts the running daemon of the same build.
    QMDaemonController second(kit.executor(), options);
    EXPECT_TRUE(qmtest::runOnGui(second.connectIfRunning()));
    EXPECT_EQ(second.connectedDaemonBuild(), build);
    qmtest::runOnGui(second.disconnect());
    EXPECT_FALSE(second.isConnected());
    EXPECT_FALSE(second.connectedDaemonBuild());

    first.noteStoppedUnexpectedly();
    qmtest::runOnGui(first.shutdownDaemon());
    EXPECT_EQ(willDisconnect, 1);
    EXPECT_FALSE(first.isConnected());
    EXPECT_TRUE(first.stoppedUnexpectedly());  // kept across a disconnection
    qmtest::runOnGui(first.disconnect());       // without a client: nothing, no callback
    EXPECT_EQ(willDisconnect, 1);
    EXPECT_TRUE(qmtest::runUntil([&] { return !fs::exists(state / "daemon.sock"); }, 10s));
    EXPECT_FALSE(qmtest::runOnGui(second.connectIfRunning()));

    // A restart brings it back.
    qmtest::runOnGui(first.restartDaemon());
    EXPECT_TRUE(first.isConnected());
    EXPECT_FALSE(first.stoppedUnexpectedly());
    EXPECT_FALSE(first.isRestarting());
}

TEST_F(DaemonControllerTest, AStartWithoutADaemonProgramSaysWhatIsMissing) {
    {
        qmtest::ScopedEnv missing("QM_DAEMON_EXECUTABLE", (state / "nowhere/quillmered").string());
        QMDaemonController controller(kit.executor(), options);
        EXPECT_THROW(qmtest::runOnGui(controller.start()), std::exception);
        ASSERT_TRUE(controller.lastError());
        EXPECT_NE(controller.lastError()->find("nowhere/quillmered"), std::string::npos) << *controller.lastError();
        EXPECT_FALSE(controller.isConnected());
    }
    // Without an override and without a program beside this one, start()
    // fails with this text (a build tree always has one, so only the text is
    // checked here).
    EXPECT_STREQ(QMDaemonController::StartError().what(),
                 "Couldn't locate the quillmered executable. Bundle it alongside the app, or set "
                 "QM_DAEMON_EXECUTABLE to its path.");
}

TEST_F(DaemonControllerTest, ADaemonThatDoesNotAnswerCountsAsNotRunning) {
    // Something listens on the socket but never answers.
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", options.socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    QMDaemonController controller(kit.executor(), options);
    auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(qmtest::runOnGui(controller.connectIfRunning(), 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 8s);
    EXPECT_FALSE(controller.isConnected());
    ::close(listener);
}

TEST(QMDaemonControllerTests, ProgramsAreFoundBesideTheRunningProgram) {
    qmtest::TempDir root("qm-locate");
    qmtest::ScopedEnv unsetDaemon("QM_DAEMON_EXECUTABLE", std::nullopt);
    // A build tree: build/app/Quillmere and build/daemon/quillmered.
    makeExecutable(root / "build/daemon/quillmered");
    EXPECT_EQ(QMDaemonController::locateBundledExecutable("quillmered", "QM_DAEMON_EXECUTABLE", root / "build/app"),
              root / "build/daemon/quillmered");
    // An installation: prefix/bin/Quillmere and prefix/libexec/quillmere/quillmered.
    makeExecutable(root / "prefix/libexec/quillmere/quillmered");
    EXPECT_EQ(QMDaemonController::locateBundledExecutable("quillmered", "QM_DAEMON_EXECUTABLE", root / "prefix/bin"),
              root / "prefix/libexec/quillmere/quillmered");
    // Beside the program wins; a file that is not executable, or is spelled
    // differently, does not count.
    makeExecutable(root / "prefix/bin/quillmered");
    EXPECT_EQ(QMDaemonController::locateBundledExecutable("quillmered", "QM_DAEMON_EXECUTABLE", root / "prefix/bin"),
              root / "prefix/bin/quillmered");
    makeExecutable(root / "other/bin/Quillmered");
    qmtest::writeFile(root / "other/libexec/quillmered", "not a program");
    EXPECT_FALSE(QMDaemonController::locateBundledExecutable("quillmered", "QM_DAEMON_EXECUTABLE", root / "other/bin"));

    // The override is taken as it stands; an empty one is ignored.
    {
        qmtest::ScopedEnv empty("QM_DAEMON_EXECUTABLE", "");
        EXPECT_EQ(QMDaemonController::locateBundledExecutable("quillmered", "QM_DAEMON_EXECUTABLE", root / "prefix/bin"),
                  root / "prefix/bin/quillmered");
    }
    qmtest::ScopedEnv set("QM_DAEMON_EXECUTABLE", "relative/missing");
    EXPECT_EQ(QMDaemonController::locateBundledExecutable("quillmered", "QM_DAEMON_EXECUTABLE", root / "prefix/bin"),
              fs::path("relative/missing"));
}

TEST(QMDaemonControllerTests, LinksReplaceOnlySymbolicLinksInTheHomeFolder) {
    qmtest::TempDir root("qm-links");
    qmtest::ScopedEnv home("HOME", (root / "home").string());
    qmtest::ScopedEnv notScratch("QM_STATE_DIR", std::nullopt);
    qmtest::ScopedEnv dataHome("XDG_DATA_HOME", (root / "home/.local/share").string());
    makeExecutable(root / "app/quillmere");
    makeExecutable(root / "app/quillmered");
    qmtest::ScopedEnv tool("QM_CLI_EXECUTABLE", (root / "app/quillmere").string());
    qmtest::ScopedEnv daemon("QM_DAEMON_EXECUTABLE", (root / "app/quillmered").string());
    const auto bin = root / "home/.local/bin";

    // An old link (dangling) is replaced.
    fs::create_directories(bin);
    fs::create_symlink(root / "old/quillmere", bin / "qm");
    QMDaemonController::ensureCLIInstalled();
    for (auto name : {"qm", "quillmere"}) EXPECT_EQ(fs::read_symlink(bin / name), root / "app/quillmere") << name;
    EXPECT_EQ(fs::read_symlink(bin / "quillmered"), root / "app/quillmered");
    EXPECT_EQ(QMDaemonInstaller().cliLinkStatus(root / "app/quillmere", bin), QMDaemonInstaller::CLILinkStatus::linked());

    // A user's own file under the name is left alone and reported elsewhere.
    fs::remove(bin / "qm");
    qmtest::writeFile(bin / "qm", "#!/bin/sh\necho mine\n");
    QMDaemonController::ensureCLIInstalled();
    EXPECT_FALSE(fs::is_symlink(bin / "qm"));
    EXPECT_EQ(qmtest::readFile(bin / "qm"), "#!/bin/sh\necho mine\n");
    auto status = QMDaemonInstaller().cliLinkStatus(root / "app/quillmere", bin);
    EXPECT_TRUE(std::holds_alternative<QMDaemonInstaller::CLILinkStatus::Elsewhere>(status.value));

    // In a scratch state nothing is touched.
    fs::remove_all(bin);
    qmtest::ScopedEnv scratch("QM_STATE_DIR", (root / "scratch").string());
    QMDaemonController::ensureCLIInstalled();
    EXPECT_FALSE(fs::exists(bin));
}
