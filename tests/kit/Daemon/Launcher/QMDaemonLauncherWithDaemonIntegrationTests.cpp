#include "LauncherTestSupport.hpp"

#include "Daemon/Process/QMDaemonBuild.hpp"
#include "Daemon/Process/QMOwnerLock.hpp"

#include <sys/stat.h>

using namespace launchertest;
using Error = QMDaemonLauncher::LaunchError;

namespace {

fs::path builtDaemon() { return qmtest::binaryDir() / "daemon" / "quillmered"; }

// A copy of the daemon whose modification time is `age` in the past, moved
// into place the way an update replaces the program.
void placeDaemon(const fs::path& executable, std::chrono::seconds age) {
    auto fresh = executable.parent_path() / "quillmered.new";
    fs::copy_file(builtDaemon(), fresh, fs::copy_options::overwrite_existing);
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age.count();
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), times, 0), 0);
    fs::rename(fresh, executable);
}

void stop(const std::shared_ptr<QMDaemonClient>& client) {
    try {
        client->callBlocking(QMDaemonCommand::shutdownDaemon());
    } catch (const std::exception&) {
        // The daemon may close the connection before it answers.
    }
    client->disconnectBlocking();
}

}  // namespace

TEST_F(LauncherTest, ReusesTheSameBuildAndReplacesAnotherOnceTheLockIsFree) {
    ASSERT_TRUE(fs::exists(builtDaemon())) << builtDaemon();
    // The daemons it starts check their exits for leaks (in a sanitizer build).
    qmtest::ScopedEnv leakChecks("ASAN_OPTIONS", qmtest::leakCheckingSanitizerOptions());
    auto executable = state / "bin" / "quillmered";
    fs::create_directories(executable.parent_path());
    placeDaemon(executable, std::chrono::hours(2));
    qmtest::writeFile(logPath, "earlier line\n");
    auto l = launcher(executable);

    auto first = ensureRunning(l, 10s, 10s);
    ASSERT_TRUE(first);
    const auto firstBuild = QMDaemonBuild::fingerprint(executable);
    EXPECT_EQ(first->pingBlocking().build, firstBuild);
    ASSERT_EQ(startedProcesses().size(), 1u);
    const pid_t firstPid = startedProcesses()[0];

    // The same build answers: it is kept and nothing is started.
    auto again = ensureRunning(l, 10s, 10s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pingBlocking().build, firstBuild);
    EXPECT_EQ(startedProcesses().size(), 1u);
    again->disconnectBlocking();

    // A new build on disk: the old daemon is asked to go, and the new one is
    // started once the old one has let go of the lock.
    placeDaemon(executable, std::chrono::hours(1));
    const auto secondBuild = QMDaemonBuild::fingerprint(executable);
    ASSERT_NE(secondBuild, firstBuild);
    auto replaced = ensureRunning(l, 10s, 10s);
    ASSERT_TRUE(replaced);
    ASSERT_EQ(startedProcesses().size(), 2u);
    EXPECT_TRUE(waitUntilGone(firstPid)) << "the old daemon ended and was reaped";
    EXPECT_EQ(replaced->pingBlocking().build, secondBuild);
    first->disconnectBlocking();

    const auto log = qmtest::readFile(logPath);
    EXPECT_EQ(log.rfind("earlier line\n", 0), 0u);
    EXPECT_NE(log.find("quillmered: "), std::string::npos) << log;

    stop(replaced);
    EXPECT_TRUE(waitUntilGone(startedProcesses()[1]));
    // Both ended as they were asked to, with nothing left behind.
    const auto ended = qmtest::readFile(logPath);
    EXPECT_EQ(ended.find("Sanitizer"), std::string::npos) << ended;
}

TEST_F(LauncherTest, RealDaemonBehindAHeldLockOrUnableToServe) {
    ASSERT_TRUE(fs::exists(builtDaemon())) << builtDaemon();
    auto executable = state / "bin" / "quillmered";
    fs::create_directories(executable.parent_path());
    placeDaemon(executable, std::chrono::hours(1));

    {
        // Another owner holds the lock for longer than the launcher waits.
        QMOwnerLock other(lockPath);
        ASSERT_TRUE(other.tryAcquire());
        auto l = launcher(executable);
        auto error = launchError([&] { ensureRunning(l, 2s, 300ms); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), Error::Case::ownerStillRunning);
        EXPECT_TRUE(startedProcesses().empty());
        other.release();
    }

    // A socket the daemon cannot create: it ends at once each time, is started
    // again while time remains, and never answers.
    qmtest::writeFile(state / "occupied", "");
    socketPath = (state / "occupied" / "daemon.sock").string();
    auto l = launcher(executable);
    auto error = launchError([&] { ensureRunning(l, 1500ms, 1s); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Error::Case::didNotBecomeReady);
    EXPECT_GE(startedProcesses().size(), 2u);
}
