// What a quit that ran out of time kills: the process groups led by this
// process's children (servers and engine tools), whole, also when they ignore
// SIGTERM; never a child that leads its own session (the daemon, the
// relaunch helper) nor one that stays in this process's group.

#include "Services/Support/QMChildSweep.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

TEST(QMChildSweepTests, StatLinesAreReadAfterTheProgramName) {
    using P = QMChildSweep::Process;
    const struct {
        const char* line;
        std::optional<P> expected;
    } cases[] = {
        {"4121 (Run) S 4000 4121 3900 0 -1 4194560", P{4121, 4000, 4121, 3900}},
        // A name with spaces and parentheses.
        {"77 (my (odd) name) R 1 77 77 0", P{77, 1, 77, 77}},
        {"12 (x)", std::nullopt},
        {"garbage", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(QMChildSweep::parseStat(c.line), c.expected) << c.line;

    const std::vector<P> processes{
        {10, 5, 10, 3},  // a child leading its group: stopped
        {11, 5, 11, 11}, // a child leading its session: left alone
        {12, 5, 5, 3},   // a child in the parent's group: left alone
        {13, 10, 10, 3}, // a grandchild (goes with its group)
        {14, 6, 14, 3},  // somebody else's child
    };
    EXPECT_EQ(QMChildSweep::groupsToStop(processes, 5), std::vector<pid_t>{10});
}

// An engine is never killed: one that is stopping (saving its data) is left
// alone, one that runs is asked to stop; every other group is killed.
TEST(QMChildSweepTests, EnginesAreNeverKilled) {
    const QMChildSweep::Engines engines{{20}, {21, 22}};
    EXPECT_EQ(QMChildSweep::signalFor(20, engines), 0);
    EXPECT_EQ(QMChildSweep::signalFor(21, engines), SIGTERM);
    EXPECT_EQ(QMChildSweep::signalFor(22, engines), SIGTERM);
    EXPECT_EQ(QMChildSweep::signalFor(23, engines), SIGKILL);
    EXPECT_EQ(QMChildSweep::signalFor(20, {}), SIGKILL);
}

namespace {

// Ended: reaped, or a zombie waiting for whoever adopted it.
bool isGone(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        if (auto close = line.rfind(')'); close != std::string::npos && line.substr(close + 1, 3) == " Z ") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Forks a child that runs `setup` and then sleeps until killed.
pid_t forkSleeper(void (*setup)()) {
    pid_t pid = ::fork();
    if (pid == 0) {
        setup();
        for (;;) ::pause();
    }
    return pid;
}

}  // namespace

TEST(QMChildSweepIntegrationTests, KillsChildGroupsAndLeavesSessionsAndTheOwnGroup) {
    // A group leader that ignores SIGTERM, with a member of its group whose pid is sent back.
    int pipeFDs[2];
    ASSERT_EQ(::pipe(pipeFDs), 0);
    pid_t leader = ::fork();
    if (leader == 0) {
        ::setpgid(0, 0);
        ::signal(SIGTERM, SIG_IGN);
        pid_t member = ::fork();
        if (member == 0)
            for (;;) ::pause();
        (void)!::write(pipeFDs[1], &member, sizeof member);
        for (;;) ::pause();
    }
    pid_t member = 0;
    ASSERT_EQ(::read(pipeFDs[0], &member, sizeof member), static_cast<ssize_t>(sizeof member));
    ::close(pipeFDs[0]);
    ::close(pipeFDs[1]);
    const pid_t session = forkSleeper([] { ::setsid(); });
    const pid_t sameGroup = forkSleeper([] {});
    // The children have set themselves up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    EXPECT_EQ(QMChildSweep::killChildGroups(), 1);
    EXPECT_TRUE(isGone(leader));
    EXPECT_TRUE(isGone(member));
    EXPECT_EQ(::kill(session, 0), 0);
    EXPECT_EQ(::kill(sameGroup, 0), 0);

    for (pid_t pid : {session, sameGroup}) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}
