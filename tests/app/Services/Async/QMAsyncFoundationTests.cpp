// The application's asynchronous foundation: work posted into Qt's event loop,
// GUI coroutines that await kit work and come back to the GUI thread, task
// handles that cancel, and the kit thread.

#include "Services/Async/QMKitThread.hpp"
#include "Services/Async/QMQtExecutor.hpp"
#include "Services/Async/QMTask.hpp"

#include "QMAppTestSupport.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <QPointer>
#include <QThread>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

qm::async<std::thread::id> threadOfKitWork() { co_return std::this_thread::get_id(); }

qm::async<int> failingKitWork() {
    throw std::runtime_error("kit work failed");
    co_return 0;
}

}  // namespace

TEST(QMQtExecutorTests, WorkPostedFromAnyThreadRunsOnTheGuiThreadInOrder) {
    std::vector<int> order;
    std::vector<bool> onGui;
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i)
            boost::asio::post(QMQtExecutor{}, [&, i] {
                order.push_back(i);
                onGui.push_back(QMQtExecutor::runningInThisThread());
            });
    });
    poster.join();
    bool offGui = true;
    std::thread([&] { offGui = QMQtExecutor::runningInThisThread(); }).join();
    EXPECT_FALSE(offGui);
    ASSERT_TRUE(qmtest::runUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(onGui, (std::vector<bool>{true, true, true}));
}

TEST(QMQtExecutorTests, AGuiCoroutineAwaitsKitWorkAndResumesOnTheGuiThread) {
    QMKitThread kit;
    auto gui = std::this_thread::get_id();
    auto body = [](qm::Executor kit, std::thread::id gui) -> qm::async<std::pair<std::thread::id, bool>> {
        auto work = threadOfKitWork();
        auto worker = co_await qm::gui::awaitOn(kit, std::move(work));
        co_return std::make_pair(worker, std::this_thread::get_id() == gui);
    };
    auto [worker, resumedOnGui] = qmtest::runOnGui(body(kit.executor(), gui));
    EXPECT_NE(worker, gui);
    EXPECT_TRUE(resumedOnGui);

    // An error of the kit work reaches the awaiting coroutine.
    auto failing = [](qm::Executor kit) -> qm::async<int> {
        auto work = failingKitWork();
        co_return co_await qm::gui::awaitOn(kit, std::move(work));
    };
    EXPECT_THROW(qmtest::runOnGui(failing(kit.executor())), std::runtime_error);
}

TEST(QMTaskTests, DroppingOrReplacingTheHandleCancelsTheTask) {
    struct Probe {
        bool started = false, resumedAfterSleep = false, finished = false;
    };
    auto sleeper = [](Probe* probe) -> qm::async<void> {
        probe->started = true;
        co_await qm::gui::sleep(5s);
        probe->resumedAfterSleep = true;
    };

    Probe dropped;
    {
        auto task = QMTask::spawn(sleeper(&dropped), [&] { dropped.finished = true; });
        ASSERT_TRUE(qmtest::runUntil([&] { return dropped.started; }));
        EXPECT_FALSE(task.isFinished());
    }
    ASSERT_TRUE(qmtest::runUntil([&] { return dropped.finished; }, 2s));
    EXPECT_FALSE(dropped.resumedAfterSleep);

    Probe replaced, replacement;
    auto task = QMTask::spawn(sleeper(&replaced), [&] { replaced.finished = true; });
    auto firstIdentity = task.identity();
    ASSERT_TRUE(qmtest::runUntil([&] { return replaced.started; }));
    task = QMTask::spawn(sleeper(&replacement), [&] { replacement.finished = true; });
    EXPECT_NE(task.identity(), firstIdentity);
    ASSERT_TRUE(qmtest::runUntil([&] { return replaced.finished; }, 2s));
    EXPECT_FALSE(replaced.resumedAfterSleep);
    EXPECT_FALSE(replacement.finished);
    task.cancel();
    EXPECT_TRUE(task.isCancelled());
    ASSERT_TRUE(qmtest::runUntil([&] { return replacement.finished; }, 2s));
}

TEST(QMTaskTests, ATaskCancelledAsItEndsLeavesNothingBehind) {
    // A view that replaces its task (a new status check) can cancel one whose
    // body has just ended but whose completion has not run yet; the handle is
    // dropped at once and the cancellation is still on its way through the
    // event loop. Each round cancels a few turns later than the one before.
    int finished = 0, cancelled = 0;
    for (int round = 0; round < 40; ++round) {
        auto task = std::make_shared<QMTask>(
            QMTask::spawn([]() -> qm::async<void> { co_return; }(), [&] { ++finished; }));
        std::function<void(int)> later = [&, task](int turns) mutable {
            if (turns > 0) {
                boost::asio::post(QMQtExecutor{}, [later, turns]() mutable { later(turns - 1); });
                return;
            }
            task->cancel();
            *task = QMTask();
            ++cancelled;
        };
        later(round % 8);
        task.reset();
        ASSERT_TRUE(qmtest::runUntil([&] { return finished == round + 1 && cancelled == round + 1; }, 5s));
        qmtest::spin(2ms);
    }
}

TEST(QMTaskTests, WorkOfAnOwnerGoneBeforeTheTaskBeginsNeverStarts) {
    struct Owner : QObject {
        int* runs = nullptr;
        qm::async<void> work() {
            ++*runs;
            co_return;
        }
    };
    int runs = 0;
    bool finished = false;
    auto* gone = new Owner;
    gone->runs = &runs;
    QMTask::spawnFor(gone, gone->work(), [&] { finished = true; }).detach();
    delete gone;
    ASSERT_TRUE(qmtest::runUntil([&] { return finished; }));
    EXPECT_EQ(runs, 0);

    Owner kept;
    kept.runs = &runs;
    finished = false;
    QMTask::spawnFor(&kept, kept.work(), [&] { finished = true; }).detach();
    ASSERT_TRUE(qmtest::runUntil([&] { return finished; }));
    EXPECT_EQ(runs, 1);
}

TEST(QMTaskTests, ATaskCancelledBeforeItBeginsNeverStarts) {
    // A model holds the task of one of its member coroutines and goes in the
    // same turn it started it: dropping the handle cancels the task, and the
    // body (which would first read the gone model) must never run.
    struct Model : QObject {
        int* runs = nullptr;
        QMTask task;
        qm::async<void> work() {
            QPointer<Model> self(this);
            ++*runs;
            co_return;
        }
    };
    int runs = 0;
    bool finished = false;
    auto* gone = new Model;
    gone->runs = &runs;
    gone->task = QMTask::spawn(gone->work(), [&] { finished = true; });
    delete gone;
    ASSERT_TRUE(qmtest::runUntil([&] { return finished; }));
    EXPECT_EQ(runs, 0);

    // Replaced before its first turn: only the replacement runs.
    Model kept;
    kept.runs = &runs;
    int ended = 0;
    kept.task = QMTask::spawn(kept.work(), [&] { ++ended; });
    kept.task = QMTask::spawn(kept.work(), [&] { ++ended; });
    ASSERT_TRUE(qmtest::runUntil([&] { return ended == 2; }));
    EXPECT_EQ(runs, 1);
}

TEST(QMTaskTests, ACancelledTaskSeesItWhileKitWorkItWaitedForRunsToItsEnd) {
    QMKitThread kit;
    std::atomic<bool> kitWorkDone = false;
    bool sawAbort = false, wentOn = false, finished = false;
    auto slowKitWork = [](std::atomic<bool>* done) -> qm::async<void> {
        auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, 300ms);
        co_await timer->async_wait(boost::asio::use_awaitable);
        *done = true;
    };
    auto body = [](qm::Executor kit, qm::async<void> work, bool* sawAbort, bool* wentOn) -> qm::async<void> {
        try {
            co_await qm::gui::awaitOn(kit, std::move(work));
        } catch (const boost::system::system_error& error) {
            *sawAbort = error.code() == boost::asio::error::operation_aborted;
        }
        // Any further await of a cancelled task ends it.
        co_await qm::gui::isCancelled();
        *wentOn = true;
    };
    auto task = QMTask::spawn(body(kit.executor(), slowKitWork(&kitWorkDone), &sawAbort, &wentOn),
                              [&] { finished = true; });
    qmtest::spin(50ms);
    task.cancel();
    ASSERT_TRUE(qmtest::runUntil([&] { return finished; }, 2s));
    EXPECT_TRUE(sawAbort);
    EXPECT_FALSE(wentOn);
    EXPECT_FALSE(kitWorkDone.load());
    EXPECT_TRUE(qmtest::runUntil([&] { return kitWorkDone.load(); }, 2s));
}

TEST(QMKitThreadTests, RunsWorkOnItsOwnThreadAndStopsCleanly) {
    auto kit = std::make_unique<QMKitThread>();
    std::atomic<bool> ranOnKit = false;
    boost::asio::post(kit->executor(), [&] { ranOnKit = kit->runningInThisThread(); });
    ASSERT_TRUE(qmtest::runUntil([&] { return ranOnKit.load(); }, 2s));

    // The quit path waits for kit work, within a limit.
    auto quick = []() -> qm::async<void> { co_return; };
    EXPECT_TRUE(kit->runBlocking(quick(), 2s));
    auto slow = []() -> qm::async<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 2s);
        co_await timer.async_wait(boost::asio::use_awaitable);
    };
    EXPECT_FALSE(kit->runBlocking(slow(), 50ms));

    kit->stop();
    EXPECT_FALSE(kit->isRunning());
    kit->stop();  // idempotent
    kit.reset();
}

// At the end, the kit thread's context drops the work its strands still hold
// before it shuts its channels: a coroutine frame a strand drops may still
// wake a channel, whose waiters are there yet.
TEST(QMKitThreadTests, ChannelsOutliveTheWorkStrandsStillHold) {
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::vector<std::string> dropped;
    struct Noted {
        std::vector<std::string>* log;
        const char* name;
        Noted(std::vector<std::string>& log, const char* name) : log(&log), name(name) {}
        Noted(Noted&& other) noexcept : log(std::exchange(other.log, nullptr)), name(other.name) {}
        ~Noted() {
            if (log) log->push_back(name);
        }
    };
    {
        QMKitThread kit;
        kit.stop();  // nothing runs from here on: what waits goes with the context
        // A strand made before the context's first channel.
        const auto strand = boost::asio::make_strand(kit.executor());
        auto channel = std::make_shared<Channel>(kit.executor());
        // A receiver waiting on the channel, and work queued on the strand; both hold the channel.
        channel->async_receive([noted = Noted(dropped, "channel's waiter"), channel](boost::system::error_code) {});
        boost::asio::post(strand, [noted = Noted(dropped, "strand's work"), channel] {});
        EXPECT_TRUE(dropped.empty());
    }
    EXPECT_EQ(dropped, (std::vector<std::string>{"strand's work", "channel's waiter"}));
}
