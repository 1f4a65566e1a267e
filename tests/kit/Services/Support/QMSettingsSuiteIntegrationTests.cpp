// Two real processes sharing one settings suite through the same QM_STATE_DIR:
// the test process and tests/fixtures/settings-peer.

#include "Services/Support/QMDefaults.hpp"
#include "Services/Support/QMSettingsSuite.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

fs::path peerProgram() { return qmtest::binaryDir() / "tests/fixtures/settings-peer/settings-peer"; }

// A running peer with its standard output on a pipe.
struct Peer {
    pid_t pid = -1;
    int out = -1;

    // If execv fails, the child leaves through _exit with 127, which wait() then reports, so it
    // never goes on running the tests as a second copy.
    explicit Peer(std::vector<std::string> args) {
        args.insert(args.begin(), peerProgram().string());
        int fds[2];
        // Close-on-exec keeps both pipe ends out of the programs started here, while the copy dup2
        // puts on standard output lacks the flag and survives execv.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out = fds[0];
    }
    // Ends a peer that is still running, for instance after a failed assertion. The check on pid
    // matters: kill with -1 would signal every process this user may signal.
    ~Peer() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }

    // One line of output, waiting at most 10 s.
    std::string readLine() {
        std::string line;
        char c;
        while (true) {
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return line;
            // Reading byte by byte leaves whatever follows the newline in the pipe for the next
            // call. End of output, like a timeout, returns what has arrived so far, perhaps an
            // empty string.
            if (::read(out, &c, 1) != 1 || c == '\n') return line;
            line.push_back(c);
        }
    }
    int wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Once reaped, the number may belong to another process, so the destructor must not signal
        // it.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Runs the peer to its end and returns its first output line.
std::string runPeer(std::vector<std::string> args, int* exitStatus = nullptr) {
    Peer peer(std::move(args));
    std::string line = peer.readLine();
    int status = peer.wait();
    if (exitStatus) *exitStatus = status;
    EXPECT_EQ(status, 0);
    return line;
}

}  // namespace

TEST(SettingsBetweenProcesses, BothSidesOpenTheSameScratchSuite) {
    qmtest::TempStateDir state;
    ASSERT_TRUE(fs::exists(peerProgram())) << peerProgram();
    const std::string first = runPeer({"suite"});
    EXPECT_EQ(first, QMSettingsSuite::fileForSuite(QMDefaults::effectiveSuiteName()).string());
    EXPECT_NE(QMDefaults::effectiveSuiteName(), std::string(QMDefaults::fallbackBundleIdentifier));

    // Another scratch folder of another name: another suite.
    qmtest::TempDir base;
    // Must be set before runPeer, since the peer inherits the environment at fork. The space in
    // "other run" becomes a hyphen in the suite's file name.
    qmtest::ScopedEnv otherState("QM_STATE_DIR", (base / "other run").string());
    const std::string second = runPeer({"suite"});
    EXPECT_NE(second, first);
    EXPECT_TRUE(second.ends_with("/app.glimra.Quillmere.other-run.json")) << second;
}

TEST(SettingsBetweenProcesses, WritesAreSeenWithTheirTypes) {
    qmtest::TempStateDir state;
    QMSettingsSuite mine(QMSettingsSuite::fileForSuite(QMDefaults::effectiveSuiteName()));

    mine.set(Json(true), "qm.mailEnabled");
    // The peer prints values as JSON text, so this string comes back with its quotes and can be
    // told from a boolean.
    mine.set(Json("true"), "qm.autoStartDatabases");
    mine.set(Json(2.5), "qm.backupIntervalHours");
    EXPECT_EQ(runPeer({"get", "qm.mailEnabled"}), "true");
    EXPECT_EQ(runPeer({"get", "qm.autoStartDatabases"}), "\"true\"");
    EXPECT_EQ(runPeer({"get", "qm.backupIntervalHours"}), "2.5");

    runPeer({"set", "qm.useDaemon", "false"});
    runPeer({"set", "qm.mailEnabled", "null"});  // removes
    EXPECT_EQ(mine.object("qm.useDaemon"), Json(false));
    EXPECT_FALSE(mine.object("qm.mailEnabled").has_value());
    EXPECT_EQ(runPeer({"get", "qm.mailEnabled"}), "absent");
}

TEST(SettingsBetweenProcesses, ALongRunningReaderNoticesAnotherProcesssWrite) {
    qmtest::TempStateDir state;
    QMSettingsSuite mine(QMSettingsSuite::fileForSuite(QMDefaults::effectiveSuiteName()));
    mine.set(Json(false), "qm.mailEnabled");

    Peer waiter({"wait-for", "qm.mailEnabled", "true", "10000"});
    // Without this handshake the write could come first; the peer would then find true at its
    // first read and prove nothing about noticing a change.
    ASSERT_EQ(waiter.readLine(), "ready");  // it has read the old value
    mine.set(Json(true), "qm.mailEnabled");
    EXPECT_EQ(waiter.wait(), 0);
}

// Three writers add 40 keys each to one file under separate prefixes. Writing back a stale copy
// would drop another writer's keys and leave fewer than 3 * 40 = 120.
TEST(SettingsBetweenProcesses, ConcurrentWritersLoseNothing) {
    qmtest::TempStateDir state;
    const int count = 40;
    Peer a({"write-many", "a", std::to_string(count)});
    Peer b({"write-many", "b", std::to_string(count)});
    QMSettingsSuite mine(QMSettingsSuite::fileForSuite(QMDefaults::effectiveSuiteName()));
    for (int i = 0; i < count; ++i) mine.set(Json(i), std::string("c").append(std::to_string(i)));
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);

    auto all = mine.dictionaryRepresentation();
    EXPECT_EQ(all.size(), static_cast<std::size_t>(3 * count));
    // A missing key yields null from value() and so fails its comparison instead of throwing.
    for (const char* prefix : {"a", "b", "c"})
        for (int i = 0; i < count; ++i) EXPECT_EQ(all.value(std::string(prefix).append(std::to_string(i)), Json()), Json(i));
}
