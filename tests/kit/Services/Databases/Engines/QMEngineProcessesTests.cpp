// The process-wide record of launched engine servers and of the engines being
// stopped, which a quit reads to never kill an engine while it saves.

#include "Services/Databases/Engines/QMEngineProcesses.hpp"

#include "Core/Process/QMChildProcess.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

TEST(QMEngineProcessesTests, AStopIsMarkedWhileItRunsAndALaunchedServerUntilItIsReaped) {
    using T = QMDatabaseType;
    QMChildProcess::Options options;
    options.executable = "/bin/sleep";
    options.arguments = {"60"};
    options.standardOutput = QMChildProcess::Stream::null;
    auto child = std::make_shared<QMChildProcess>(options);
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
