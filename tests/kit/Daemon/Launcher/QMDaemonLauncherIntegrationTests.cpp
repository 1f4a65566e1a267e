/*
 * These tests give the launcher small shell scripts in place of a daemon. No script ever serves
 * the socket, so each ensureRunning call here is expected to end in a LaunchError, whose kind is
 * then checked. Scripts that need to report what they inherited append it to a record file, which
 * the test reads back once the launch has failed. The fixture's startedProcesses() then shows
 * whether a child was started, and how many.
 */
#include "LauncherTestSupport.hpp"

#include "Daemon/Process/QMOwnerLock.hpp"

#include <fcntl.h>

#include <sstream>

using namespace launchertest;
using Error = QMDaemonLauncher::LaunchError;

namespace {

// A file that can't be opened gives an empty vector, so a script that never ran shows up as
// missing records, not as an exception.
std::vector<std::string> lines(const fs::path& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

TEST_F(LauncherTest, StartsTheDaemonInItsOwnSessionWithItsOwnSocketLockAndLogAndStartsItAgainWhenItEnds) {
    // A descriptor this process leaves open across exec: the daemon must not get it.
    constexpr int leaked = 57;
    int fd = ::open("/dev/null", O_RDONLY);
    // dup2 leaves close-on-exec off on the copy, so 57 would survive into the child unless the
    // launcher prevents it. The number must match the fd/57 path in the script below.
    ASSERT_EQ(::dup2(fd, leaked), leaked);
    ::close(fd);
    // Both inherited values are wrong on purpose: the records can match socketPath and lockPath
    // only if the child gets its own values.
    qmtest::ScopedEnv socketEnv("QM_DAEMON_SOCKET", "/elsewhere/daemon.sock");
    qmtest::ScopedEnv lockEnv("QM_DAEMON_LOCK", "/elsewhere/owner.lock");
    qmtest::writeFile(logPath, "earlier line\n");

    auto record = state / "record";
    // The sixth field of /proc/PID/stat is the session id: "412 (name) S 400 412 412" makes $6
    // equal 412, the script's own pid, when it leads its session. The script ends right after
    // writing, which leaves time for another start within 800ms.
    auto l = launcher(fakeDaemon("set -- $(cat /proc/$$/stat)\n"
                                 "fd=closed; [ -e /proc/$$/fd/57 ] && fd=open\n"
                                 "echo \"$$ $6 $QM_DAEMON_SOCKET $QM_DAEMON_LOCK $fd $(readlink /proc/$$/fd/0)\" >> '" +
                                 record.string() + "'\n"
                                 "echo \"out $$\"\n"
                                 "echo \"err $$\" >&2\n"));
    auto error = launchError([&] { ensureRunning(l, 800ms); });
    ::close(leaked);

    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Error::Case::didNotBecomeReady);
    EXPECT_STREQ(error->what(), "The daemon was launched but didn't start serving in time.");

    auto records = lines(record);
    ASSERT_GE(records.size(), 2u) << "a daemon that ends is started again while time remains";
    auto log = qmtest::readFile(logPath);
    EXPECT_EQ(log.rfind("earlier line\n", 0), 0u) << "the log is appended to, never truncated";
    for (const auto& line : records) {
        // Extraction splits on whitespace, so an empty variable in the script would shift the
        // later fields and fail the checks on them.
        std::istringstream in(line);
        std::string pid, session, socket, lock, descriptor, input;
        in >> pid >> session >> socket >> lock >> descriptor >> input;
        EXPECT_EQ(session, pid) << "leads a session of its own";
        EXPECT_EQ(socket, socketPath);
        EXPECT_EQ(lock, lockPath);
        EXPECT_EQ(descriptor, "closed");
        EXPECT_EQ(input, "/dev/null");
        // The newline ends the pid, so that pid 41 can't be found inside "out 412".
        EXPECT_NE(log.find("out " + pid + "\n"), std::string::npos) << "standard output in the log";
        EXPECT_NE(log.find("err " + pid + "\n"), std::string::npos) << "standard error in the log";
    }
    // Every started daemon that ended has been reaped.
    for (pid_t pid : startedProcesses()) EXPECT_TRUE(waitUntilGone(pid, 3s)) << pid;
}

TEST_F(LauncherTest, ADaemonThatNeverAnswersIsLeftRunning) {
    // exec keeps the shell's pid, so the child itself becomes the sleep and far outlasts the 400ms
    // wait.
    auto l = launcher(fakeDaemon("exec sleep 30\n"));
    auto error = launchError([&] { ensureRunning(l, 400ms); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Error::Case::didNotBecomeReady);
    auto pids = startedProcesses();
    ASSERT_EQ(pids.size(), 1u) << "a running child is not started twice";
    EXPECT_TRUE(isAlive(pids[0]));
}

TEST_F(LauncherTest, PreconditionsStopTheLaunchBeforeAnythingStarts) {
    auto script = fakeDaemon("exit 0\n");
    auto plainFile = state / "not-executable";
    qmtest::writeFile(plainFile, "#!/bin/sh\n");
    const auto missing = state / "no" / "quillmered";

    struct Case {
        const char* what;
        fs::path executable;
        std::chrono::milliseconds timeout;
        bool holdLock;
        Error::Case expected;
        std::string text;
    };
    // The 0ms row expects the same kind and text as a daemon that started but never served,
    // although nothing is started.
    const Case cases[] = {
        {"missing executable", missing, 1s, false, Error::Case::executableMissing,
         "The quillmered executable wasn't found at " + missing.string() + "."},
        {"not executable", plainFile, 1s, false, Error::Case::executableMissing,
         "The quillmered executable wasn't found at " + plainFile.string() + "."},
        {"a folder", state.path(), 1s, false, Error::Case::executableMissing,
         "The quillmered executable wasn't found at " + state.path().string() + "."},
        {"no time to wait", script, 0ms, false, Error::Case::didNotBecomeReady,
         "The daemon was launched but didn't start serving in time."},
        {"lock held by another owner", script, 1s, true, Error::Case::ownerStillRunning,
         "Another Quillmere process is still managing services \u2014 usually the previous daemon, still stopping "
         "its databases and servers."},
        {"the lock wait comes before the executable check", missing, 1s, true, Error::Case::ownerStillRunning, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QMOwnerLock other(lockPath);
        if (c.holdLock) {
            ASSERT_TRUE(other.tryAcquire());
        }
        auto l = launcher(c.executable);
        // A held lock stays held across the whole call, so the launcher's shorter 300ms wait for
        // it runs out first.
        auto error = launchError([&] { ensureRunning(l, c.timeout, 300ms); });
        other.release();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.expected);
        if (!c.text.empty()) {
            EXPECT_EQ(std::string(error->what()), c.text);
        }
        EXPECT_TRUE(startedProcesses().empty());
    }
}

TEST_F(LauncherTest, ALogThatCannotBeOpenedSendsTheOutputNowhere) {
    qmtest::writeFile(state / "occupied", "a file where the state folder's parent should be");
    // The path runs through a regular file, so no folder or log can be created there. The record
    // lies outside it and stays writable.
    qmtest::ScopedEnv stateDir("QM_STATE_DIR", (state / "occupied" / "state").string());
    auto record = state / "record";
    // $$ remains the script's pid inside $(...), so readlink inspects the script's descriptors and
    // not its own output pipe.
    auto l = launcher(fakeDaemon("echo \"$(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\" >> '" +
                                 record.string() + "'\nexec sleep 30\n"));
    auto error = launchError([&] { ensureRunning(l, 300ms); });
    ASSERT_TRUE(error);
    ASSERT_EQ(startedProcesses().size(), 1u);
    // One line only: a second start would have appended another.
    EXPECT_EQ(lines(record), std::vector<std::string>{"/dev/null /dev/null"});
}

TEST_F(LauncherTest, TryConnectFindsNothingWhereNothingListens) {
    auto l = launcher(fakeDaemon("exit 0\n"));
    EXPECT_EQ(qm::runBlocking(io.get_executor(), l.tryConnect()), nullptr);
    EXPECT_TRUE(startedProcesses().empty());
}
