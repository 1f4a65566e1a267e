// The real Quillmere program, started as a user's shell starts it (its own
// process, offscreen) against a real quillmered: SIGTERM ends it by the
// ordinary quit while its GUI thread answers, and still ends it while the GUI
// thread is held fast (stopped on its own by ptrace, the other threads
// running), once the quit has waited its limit.

#include "Services/Support/QMTerminationSignals.hpp"

#include "../../daemon/QuillmeredTestSupport.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <sys/ptrace.h>
#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;

// Whether the program has ended by `deadline` (left to be reaped). Stops of
// the traced GUI thread are not ends.
bool hasEnded(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace

TEST(QMTerminationUITests, SigtermEndsTheProgramWhetherOrNotItsGUIThreadAnswers) {
    DaemonFixture f;
    auto daemon = f.startListening();
    ASSERT_TRUE(daemon->waitForLog("environment ready", 30s)) << daemon->log();
    qmtest::ScopedEnv executable("QM_DAEMON_EXECUTABLE", daemonBinary().string());
    qmtest::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    struct Case {
        const char* what;
        bool guiThreadHeld;
        int ending;        // the exit status, or -signal
        bool toldWhy;      // the log says the window did not take the quit
    };
    int run = 0;
    for (const auto& c : {Case{"the GUI thread answers", false, 0, false},
                          Case{"the GUI thread is held fast", true, -SIGTERM, true}}) {
        SCOPED_TRACE(c.what);
        Process app(qmtest::binaryDir() / "app" / "Quillmere", {}, f.state / ("quillmere-" + std::to_string(++run) + ".log"));
        ASSERT_TRUE(app.waitForLog("Quillmere: adopted the daemon on " + f.socketPath, 60s)) << app.log();
        if (c.guiThreadHeld) {
            // The main thread alone stops; the signal goes to another thread.
            if (::ptrace(PTRACE_SEIZE, app.pid(), nullptr, nullptr) != 0) {
                // Some containers forbid tracing even one's own child.
                const std::string why = std::strerror(errno);
                ::kill(app.pid(), SIGKILL);
                app.waitExit();
                GTEST_SKIP() << "can't hold the GUI thread here: ptrace: " << why;
            }
            ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, app.pid(), nullptr, nullptr), 0) << std::strerror(errno);
            int status = 0;
            ASSERT_EQ(::waitpid(app.pid(), &status, 0), app.pid());
            ASSERT_TRUE(WIFSTOPPED(status));
        }
        ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
        // The ordinary quit says goodbye within 3 s; the held one waits its limit.
        ASSERT_TRUE(hasEnded(app.pid(), std::chrono::steady_clock::now() + QMTerminationSignals::answerLimit + 60s))
            << "the program still runs\n" << app.log();
        EXPECT_EQ(app.waitExit(), c.ending) << app.log();
        EXPECT_EQ(app.log().find("did not take the quit") != std::string::npos, c.toldWhy) << app.log();
    }
    // The daemon outlives the program.
    EXPECT_FALSE(daemon->waitExit(200ms).has_value());
}
