#include "QMProcessTestSupport.hpp"
#include "QMTestSupport.hpp"
#include "QMTestAsync.hpp"

#include "Core/Process/QMChildProcess.hpp"
#include "Core/Process/QMSubprocess.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

using namespace std::chrono_literals;

extern char** environ;

namespace {

const std::filesystem::path kShell = "/bin/sh";
using Clock = std::chrono::steady_clock;

QMSubprocess::Result runBlocking(const std::string& script, double timeout = 10, bool capturesErrorOutput = true,
                                 const std::map<std::string, std::string>& environment = {},
                                 const std::optional<std::filesystem::path>& folder = std::nullopt) {
    return QMSubprocess::runSynchronously(kShell, {"-c", script}, folder, environment, capturesErrorOutput, timeout);
}

QMSubprocess::Result runAsync(const std::string& script, std::optional<double> timeout = 10.0,
                              bool capturesErrorOutput = true, bool separatesErrorOutput = false,
                              const std::map<std::string, std::string>& environment = {}) {
    return qmtest::runAwaitable(QMSubprocess::run(kShell, {"-c", script}, std::nullopt, environment,
                                                  capturesErrorOutput, separatesErrorOutput, timeout));
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// Both forms must agree on ordinary runs; each row runs through both.
TEST(QMSubprocess, OrdinaryRunsGiveTheSameResultInBothForms) {
    struct Case {
        std::string script;
        int status;
        std::string output;
    };
    const Case cases[] = {
        {"exit 1", 1, ""},
        {"printf 'a\\nb\\n'", 0, "a\nb\n"},
        {"printf 'x\\377y'", 0, "x\xEF\xBF\xBDy"},                // invalid UTF-8 replaced
        {"echo out; echo err >&2; exit 3", 3, "out\nerr\n"},      // standard error joins the output
        {"kill -KILL $$", SIGKILL, ""},                           // ended by a signal: its number
    };
    for (const auto& c : cases) {
        for (const bool async : {false, true}) {
            SCOPED_TRACE(c.script + (async ? " (async)" : " (blocking)"));
            const auto result = async ? runAsync(c.script) : runBlocking(c.script);
            EXPECT_EQ(result.status, c.status);
            EXPECT_EQ(result.output, c.output);
            EXPECT_EQ(result.errorOutput, "");
            EXPECT_FALSE(result.timedOut);
            EXPECT_FALSE(result.launchFailed);
            EXPECT_EQ(result.succeeded(), c.status == 0);
        }
    }
    EXPECT_TRUE(qmtest::zombieChildren().empty());
}

TEST(QMSubprocess, AProgramThatCannotStartIsAResult) {
    qmtest::TempDir dir;
    const auto notExecutable = dir / "plain-file";
    qmtest::writeFile(notExecutable, "#!/bin/sh\necho hi\n");
    for (const auto& program : {dir / "missing-tool", notExecutable}) {
        const auto name = program.filename().string();
        const auto blocking = QMSubprocess::runSynchronously(program, {}, std::nullopt, {}, true, 5);
        const auto async =
            qmtest::runAwaitable(QMSubprocess::run(program, {}, std::nullopt, {}, true, false, std::nullopt));
        for (const auto& result : {blocking, async}) {
            EXPECT_EQ(result.status, -1);
            EXPECT_TRUE(result.launchFailed);
            EXPECT_FALSE(result.succeeded());
            EXPECT_EQ(result.output, name + " is unavailable");
            EXPECT_EQ(result.lastMeaningfulLine(), name + " is unavailable");
        }
    }
    // A working folder that does not exist is a launch failure as well.
    const auto result = runBlocking("pwd", 5, true, {}, dir / "no-such-folder");
    EXPECT_TRUE(result.launchFailed);
}

TEST(QMSubprocess, AsyncRunStartedAfterItsArgumentsAreGone) {
    // The awaitable is made from temporaries and only run later.
    auto task = QMSubprocess::run(std::string("/bin/sh"), {"-c", std::string("echo late start")},
                                  std::filesystem::path("/"), {{"QM_LATE", "1"}}, true, false, 10.0);
    const auto result = qmtest::runAwaitable(std::move(task));
    EXPECT_EQ(result.output, "late start\n");
    EXPECT_FALSE(result.launchFailed);
}

TEST(QMSubprocess, EnvironmentAddsAndOverridesButNeverRemoves) {
    qmtest::ScopedEnv inherited("QM_SUBPROCESS_TEST_A", "inherited");
    qmtest::ScopedEnv kept("QM_SUBPROCESS_TEST_B", "kept");
    const std::string script = "echo \"$QM_SUBPROCESS_TEST_A|$QM_SUBPROCESS_TEST_B|$QM_SUBPROCESS_TEST_C\"";
    EXPECT_EQ(runBlocking(script).output, "inherited|kept|\n");
    EXPECT_EQ(runBlocking(script, 10, true, {{"QM_SUBPROCESS_TEST_A", "given"}, {"QM_SUBPROCESS_TEST_C", "new"}}).output,
              "given|kept|new\n");
}

TEST(QMSubprocess, WorkingFolderAndArgumentsPassUnchanged) {
    qmtest::TempDir dir;
    const auto canonical = std::filesystem::canonical(dir.path());
    EXPECT_EQ(runBlocking("pwd", 5, true, {}, dir.path()).output, canonical.string() + "\n");
    // Arguments reach the program as they are: no shell splits or expands them.
    const auto result = QMSubprocess::runSynchronously("/usr/bin/printf", {"[%s]", "two words", "$HOME", "*"},
                                                       std::nullopt, {}, false, 5);
    EXPECT_EQ(result.output, "[two words][$HOME][*]");
}

TEST(QMSubprocess, StandardErrorIsJoinedSeparatedOrDropped) {
    const std::string script = "echo out; echo err >&2";
    EXPECT_EQ(runBlocking(script, 5, false).output, "out\n");
    const auto apart = runAsync(script, 5.0, true, true);
    EXPECT_EQ(apart.output, "out\n");
    EXPECT_EQ(apart.errorOutput, "err\n");
    const auto dropped = runAsync(script, 5.0, false, false);
    EXPECT_EQ(dropped.output, "out\n");
    EXPECT_EQ(dropped.errorOutput, "");
}

TEST(QMSubprocess, OutputLargerThanAPipeIsReadWhole) {
    const std::string script = "head -c 3000000 /dev/zero | tr '\\0' 'x'";
    EXPECT_EQ(runBlocking(script).output.size(), 3000000u);
    EXPECT_EQ(runAsync(script).output.size(), 3000000u);
    // Beyond the limit the rest is read and dropped: the child still ends normally.
    const std::string flood = "head -c " + std::to_string(QMSubprocess::outputLimit + 1000000) + " /dev/zero; echo done >&2";
    for (const bool async : {false, true}) {
        const auto result = async ? runAsync(flood, 30.0, false, true) : runBlocking(flood, 30);
        EXPECT_EQ(result.output.size(), QMSubprocess::outputLimit);
        EXPECT_TRUE(result.outputCut) << "a cut output passes for whole";
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.errorOutput, async ? "done\n" : "");
    }
    EXPECT_FALSE(runBlocking(script).outputCut);
    EXPECT_FALSE(runAsync(script).outputCut);
}

// A caller's own bound, exactly at and just past what the child prints, and
// bytes that aren't UTF-8 kept as they are.
TEST(QMSubprocess, AReadingKeepsItsBoundAndTheBytes) {
    const auto read = [](const std::string& script, QMSubprocess::Reading reading) {
        QMChildProcess::Options options;
        options.executable = kShell;
        options.arguments = {"-c", script};
        options.standardError = QMChildProcess::Stream::pipe;
        return qmtest::runAwaitable(QMSubprocess::run(options, 10.0, reading));
    };
    const auto exact = read("printf 'abc\\377'; printf 'e\\377' >&2", {4, false});
    EXPECT_EQ(exact.output, "abc\xFF");
    EXPECT_EQ(exact.errorOutput, "e\xFF");
    EXPECT_FALSE(exact.outputCut);
    const auto over = read("printf 'abcde'", {4, false});
    EXPECT_EQ(over.output, "abcd");
    EXPECT_TRUE(over.outputCut);
    EXPECT_TRUE(read("printf 'ok'; printf 'abcde' >&2", {4, true}).outputCut);
    EXPECT_EQ(read("printf 'a\\377'", {}).output, "a\uFFFD");

    // Which stream was cut is told, and of a standard error past the bound
    // its last bytes are kept too (where a client's last error stands after a
    // flood of notices), bounded however much was printed.
    const auto flooded = read("printf 'ok'; i=0; while [ $i -lt 12000 ]; do printf 'notice %05d\\n' $i >&2; "
                              "i=$((i+1)); done; printf 'ERROR: the end\\n' >&2",
                              {16, true});
    EXPECT_EQ(flooded.output, "ok");
    EXPECT_TRUE(flooded.outputCut);
    EXPECT_FALSE(flooded.standardOutputCut);
    EXPECT_TRUE(flooded.errorOutputCut);
    EXPECT_EQ(flooded.errorOutput, "notice 00000\nnot");
    EXPECT_TRUE(flooded.errorOutputTail.ends_with("notice 11999\nERROR: the end\n")) << flooded.errorOutputTail.size();
    EXPECT_LE(flooded.errorOutputTail.size(), QMSubprocess::errorTailLimit);
    const auto cutOutput = read("printf 'abcde'; printf 'e' >&2", {4, true});
    EXPECT_TRUE(cutOutput.standardOutputCut);
    EXPECT_FALSE(cutOutput.errorOutputCut);
    EXPECT_TRUE(cutOutput.errorOutputTail.empty());
}

// A child started without this process's environment sees only what it is given.
TEST(QMSubprocess, AChildCanStartWithOnlyTheGivenEnvironment) {
    const qmtest::ScopedEnv hostile("PGSSLMODE", "require");
    QMChildProcess::Options options;
    options.executable = "/usr/bin/env";
    options.environment = {{"ONLY", "this"}};
    options.inheritsEnvironment = false;
    EXPECT_EQ(qmtest::runAwaitable(QMSubprocess::run(options, 10.0)).output, "ONLY=this\n");
    options.inheritsEnvironment = true;
    const auto inherited = qmtest::runAwaitable(QMSubprocess::run(options, 10.0)).output;
    EXPECT_NE(inherited.find("PGSSLMODE=require\n"), std::string::npos);
    EXPECT_NE(inherited.find("ONLY=this\n"), std::string::npos);
}

TEST(QMSubprocess, StandardInputCarriesGivenBytesOfAnySize) {
    // Larger than a pipe holds: the child reads it at its own pace.
    const std::string input = std::string(200000, 'x') + "\nend";
    QMChildProcess::Options options;
    options.executable = "/bin/sh";
    options.arguments = {"-c", "wc -c; cat >/dev/null; echo err >&2"};
    options.standardError = QMChildProcess::Stream::pipe;
    options.standardInput = input;
    const auto result = qmtest::runAwaitable(QMSubprocess::run(options, 10.0));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, std::to_string(input.size()) + "\n");
    EXPECT_EQ(result.errorOutput, "err\n");
}

TEST(QMSubprocess, ChildSeesOnlyTheStandardDescriptors) {
    // A descriptor opened without close-on-exec must still not reach the child.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    const auto result = runBlocking("ls /proc/$$/fd");
    ::close(leaky);
    EXPECT_EQ(result.output, "0\n1\n2\n");
}

TEST(QMSubprocess, BlockingFormStopsTheWholeGroupAtTheLimit) {
    qmtest::TempDir dir;
    const auto pidFile = dir / "grandchild";
    const auto start = Clock::now();
    const auto result = runBlocking("sleep 30 & echo $! > " + pidFile.string() + "; echo started; wait", 0.5);
    EXPECT_LT(secondsSince(start), 4.0);
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.status, SIGTERM);
    EXPECT_EQ(result.output, "started\n");
    const pid_t grandchild = qmtest::readPidFile(pidFile);
    EXPECT_TRUE(qmtest::waitUntilGone(grandchild, 1s)) << "the child's background process survived";
    EXPECT_TRUE(qmtest::zombieChildren().empty());
}

TEST(QMSubprocess, ChildIgnoringSIGTERMIsKilledAfterTwoSeconds) {
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "blocking");
        const std::string script = "trap '' TERM; echo ready; while :; do sleep 0.1; done";
        const auto start = Clock::now();
        const auto result = async ? runAsync(script, 0.3) : runBlocking(script, 0.3);
        const double elapsed = secondsSince(start);
        EXPECT_TRUE(result.timedOut);
        EXPECT_EQ(result.status, SIGKILL);
        EXPECT_EQ(result.output, "ready\n");
        EXPECT_GT(elapsed, 2.0);
        EXPECT_LT(elapsed, 5.0);
    }
    EXPECT_TRUE(qmtest::zombieChildren().empty());
}

TEST(QMSubprocess, AGroupMemberIgnoringSIGTERMIsKilledToo) {
    // The child ends on SIGTERM, but a background process of its group that
    // ignores it (and no longer holds the output) must still go.
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "blocking");
        qmtest::TempDir dir;
        const auto pidFile = dir / "stubborn";
        const std::string script = "sh -c 'trap \"\" TERM; exec sleep 30' >/dev/null 2>&1 & echo $! > " +
                                   pidFile.string() + "; sleep 30";
        const auto result = async ? runAsync(script, 0.3) : runBlocking(script, 0.3);
        EXPECT_TRUE(result.timedOut);
        EXPECT_EQ(result.status, SIGTERM);
        const pid_t stubborn = qmtest::readPidFile(pidFile);
        EXPECT_TRUE(qmtest::waitUntilGone(stubborn, 500ms)) << "the group member survived";
        if (stubborn > 0) ::kill(stubborn, SIGKILL);
    }
}

TEST(QMSubprocess, AsyncFormTerminatesAChildPastItsLimit) {
    const auto start = Clock::now();
    const auto result = runAsync("sleep 30", 0.3);
    EXPECT_LT(secondsSince(start), 2.0);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.status, SIGTERM);
    // Without a limit nothing is cut short.
    const auto unlimited = runAsync("sleep 0.4; echo done", std::nullopt);
    EXPECT_FALSE(unlimited.timedOut);
    EXPECT_EQ(unlimited.output, "done\n");
}

TEST(QMSubprocess, OutputHeldOpenByALeftoverProcess) {
    qmtest::TempDir dir;
    const auto pidFile = dir / "leftover";
    // The child exits at once; its background process keeps the pipe for a while.
    const std::string lateWriter = "(sleep 1.5; echo late) & echo early";
    // Blocking: the grace period after the limit still collects the late text,
    // and the child itself did not time out.
    auto start = Clock::now();
    auto result = runBlocking(lateWriter, 0.2);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "early\nlate\n");
    EXPECT_LT(secondsSince(start), 4.0);

    // Asynchronous without a limit: returns only when the pipe closes.
    result = runAsync(lateWriter, std::nullopt);
    EXPECT_EQ(result.output, "early\nlate\n");

    // Asynchronous with a limit: not waited for beyond it.
    start = Clock::now();
    result = runAsync("sleep 30 & echo $! > " + pidFile.string() + "; echo early", 0.5);
    EXPECT_LT(secondsSince(start), 3.0);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "early\n");
    const pid_t leftover = qmtest::readPidFile(pidFile);
    if (leftover > 0) ::kill(leftover, SIGKILL);
}

// A run that its caller cancels while the time-limit watch still runs: the
// child's group is stopped, the run ends only after the watch has ended, and
// the caller sees the cancellation. The cancellation comes while the child
// runs, and while the watch is stopping a child that ignores SIGTERM.
TEST(QMSubprocess, ACancelledRunStopsItsChildAndEndsAfterItsWatch) {
    struct Case {
        std::string name;
        std::string script;  // writes its pid to $1, then the marker $2 once it is where the case wants it
        double limit;
    };
    const std::vector<Case> cases{
        {"while the child runs", "echo $$ > \"$1\"; echo > \"$2\"; exec sleep 30", 3},
        {"while the watch stops the child",
         "echo $$ > \"$1\"; trap 'echo > \"$2\"' TERM; while :; do sleep 0.05; done", 0.2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qmtest::TempDir dir;
        const auto pidFile = dir / "pid";
        const auto marker = dir / "marker";
        boost::asio::io_context context;
        boost::asio::cancellation_signal cancel;
        bool finished = false;
        bool childGoneAtTheEnd = false;
        std::exception_ptr error;
        boost::asio::co_spawn(
            context,
            QMSubprocess::run(kShell, {"-c", c.script, "sh", pidFile.string(), marker.string()}, std::nullopt, {},
                              true, false, c.limit),
            boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, QMSubprocess::Result) {
                finished = true;
                error = e;
                const pid_t child = qmtest::readPidFile(pidFile, 0ms);
                childGoneAtTheEnd = child > 0 && !qmtest::processIsLive(child);
            }));
        // The cancellation goes out on the context's own thread once the marker is there.
        boost::asio::steady_timer poll(context);
        std::function<void()> look = [&] {
            if (finished) return;
            if (std::filesystem::exists(marker)) {
                cancel.emit(boost::asio::cancellation_type::terminal);
                return;
            }
            poll.expires_after(10ms);
            poll.async_wait([&](const boost::system::error_code&) { look(); });
        };
        look();
        const auto start = Clock::now();
        context.run();  // until nothing of the run is left, its watch included
        EXPECT_LT(secondsSince(start), 5.0);
        ASSERT_TRUE(finished);
        ASSERT_TRUE(error);
        try {
            std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
        } catch (...) {
            ADD_FAILURE() << "not the cancellation";
        }
        EXPECT_TRUE(childGoneAtTheEnd) << "the cancelled run left its child running";
        EXPECT_TRUE(qmtest::zombieChildren().empty());
    }
}

// The children started here are known by their pids until collected: a
// signal to them reaches each one's whole group (a process its shell left
// running too), and never a child started otherwise, though it leads a group
// of its own, nor one already collected.
TEST(QMChildProcess, StartedGroupsAreSignalledByIdentityUntilCollected) {
    qmtest::TempDir dir;
    const auto pidFile = dir / "background";
    QMChildProcess::Options running;
    running.executable = kShell;
    running.arguments = {"-c", "sleep 60 & echo $! > " + pidFile.string() + "; wait"};
    running.standardOutput = QMChildProcess::Stream::null;
    QMChildProcess started(running);
    const pid_t background = qmtest::readPidFile(pidFile);

    QMChildProcess::Options quick;
    quick.executable = "/bin/true";
    quick.standardOutput = QMChildProcess::Stream::null;
    QMChildProcess collected(quick);
    ASSERT_TRUE(collected.waitFor(10s));
    collected.reap();

    // Started otherwise, as a program hosting the window starts one.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t other = -1;
    char sleepProgram[] = "/bin/sleep", sixty[] = "60";
    char* argv[] = {sleepProgram, sixty, nullptr};
    ASSERT_EQ(::posix_spawn(&other, "/bin/sleep", nullptr, &attributes, argv, environ), 0);
    posix_spawnattr_destroy(&attributes);

    std::vector<pid_t> asked;
    const int signalled = QMChildProcess::signalStartedGroups([&](pid_t pid) {
        asked.push_back(pid);
        return pid == started.pid() ? SIGKILL : 0;
    });
    EXPECT_EQ(signalled, 1);
    EXPECT_NE(std::find(asked.begin(), asked.end(), started.pid()), asked.end());
    EXPECT_EQ(std::find(asked.begin(), asked.end(), collected.pid()), asked.end());
    EXPECT_EQ(std::find(asked.begin(), asked.end(), other), asked.end());
    EXPECT_TRUE(started.waitFor(10s));
    EXPECT_TRUE(qmtest::waitUntilGone(background, 5s)) << "the child's background process survived";
    EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "a child started otherwise was signalled";
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    started.reap();
    // Once collected, a child is asked about no more.
    asked.clear();
    QMChildProcess::signalStartedGroups([&](pid_t pid) {
        asked.push_back(pid);
        return 0;
    });
    EXPECT_EQ(std::find(asked.begin(), asked.end(), started.pid()), asked.end());
}
