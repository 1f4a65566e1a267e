// The process-wide record of launched engine servers and of the engines being
// stopped, which a quit reads to never kill an engine while it saves.

#include "Services/Databases/Engines/QMEngineProcesses.hpp"

#include "Core/Process/QMChildProcess.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

namespace {

// A child that stands for a launched server.
std::shared_ptr<QMChildProcess> sleeper() {
    QMChildProcess::Options options;
    options.executable = "/bin/sleep";
    options.arguments = {"60"};
    options.standardOutput = QMChildProcess::Stream::null;
    return std::make_shared<QMChildProcess>(options);
}

}  // namespace

TEST(QMEngineProcessesTests, AStopIsMarkedWhileItRunsAndALaunchedServerUntilItIsReaped) {
    using T = QMDatabaseType;
    auto child = sleeper();
    QMEngineProcesses::launched(T::redis, child);
    const auto listed = [&] {
        const auto running = QMEngineProcesses::running();
        const auto found = std::find_if(running.begin(), running.end(),
                                        [&](const auto& entry) { return entry.pid == child->pid(); });
        return found == running.end() ? std::optional<QMEngineProcesses::Entry>{} : *found;
    };
    EXPECT_EQ(listed(), (QMEngineProcesses::Entry{T::redis, child->pid(), false}));
    EXPECT_TRUE(QMEngineProcesses::stopping().empty());
    {
        const QMEngineProcesses::Stopping outer(T::redis);
        {
            const QMEngineProcesses::Stopping inner(T::redis);
            const QMEngineProcesses::Stopping other(T::mysql);
            EXPECT_EQ(QMEngineProcesses::stopping(), (std::vector<T>{T::mysql, T::redis}));
        }
        // A stop that ended within another of the same engine leaves it marked.
        EXPECT_EQ(QMEngineProcesses::stopping(), std::vector<T>{T::redis});
        EXPECT_EQ(listed(), (QMEngineProcesses::Entry{T::redis, child->pid(), true}));
    }
    EXPECT_TRUE(QMEngineProcesses::stopping().empty());

    child->signalGroup(SIGKILL);
    ASSERT_TRUE(child->waitFor(std::chrono::seconds(30)));
    // Ended but not reaped: its pid is still its own.
    EXPECT_TRUE(listed());
    child->reap();
    EXPECT_FALSE(listed());
}

// A server a stop left to finish saving counts as stopping for as long as it
// runs (the quit's sweep never signals it), and is named among those left;
// once it has ended it is forgotten.
TEST(QMEngineProcessesTests, AServerLeftToFinishCountsAsStoppingWhileItRuns) {
    using T = QMDatabaseType;
    auto child = sleeper();
    QMEngineProcesses::launched(T::redis, child);
    const auto entry = [&] {
        for (const auto& running : QMEngineProcesses::running())
            if (running.pid == child->pid()) return std::optional<QMEngineProcesses::Entry>(running);
        return std::optional<QMEngineProcesses::Entry>();
    };
    EXPECT_TRUE(QMEngineProcesses::leftToFinish().empty());
    QMEngineProcesses::leftToFinish(T::redis, child->pid());
    QMEngineProcesses::leftToFinish(T::redis, child->pid());
    EXPECT_EQ(QMEngineProcesses::leftToFinish(), std::vector<T>{T::redis});
    const pid_t pid = child->pid();
    EXPECT_EQ(entry(), (QMEngineProcesses::Entry{T::redis, pid, true}));
    EXPECT_TRUE(QMEngineProcesses::stopping().empty());
    // Named still once the service that launched it has let go of it.
    child.reset();
    const auto running = QMEngineProcesses::running();
    EXPECT_NE(std::find(running.begin(), running.end(), QMEngineProcesses::Entry{T::redis, pid, true}), running.end());

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    for (int i = 0; i < 600 && !QMEngineProcesses::leftToFinish().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(QMEngineProcesses::leftToFinish().empty());
}

// A server its service let go of while it still ran (asked to stop, and on its
// way out) stays named as an engine, never as just any child a quit kills,
// until it has ended.
TEST(QMEngineProcessesTests, AServerLetGoOfStaysNamedUntilItEnds) {
    using T = QMDatabaseType;
    auto child = sleeper();
    const pid_t pid = child->pid();
    QMEngineProcesses::launched(T::mysql, child);
    const auto named = [pid] {
        const auto running = QMEngineProcesses::running();
        return std::any_of(running.begin(), running.end(), [pid](const auto& entry) { return entry.pid == pid; });
    };
    child.reset();
    EXPECT_TRUE(named());
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    for (int i = 0; i < 600 && named(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(named());
}
