#include "Daemon/Transport/QMWorkerPool.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Runs a handler on `executor` and waits for it.
void runOn(const qm::Executor& executor) {
    std::promise<void> ran;
    asio::post(executor, [&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
}

}  // namespace

TEST(QMWorkerPoolTests, AWorkerThreadStartsWithWorkEndsWhenIdleAndStartsAgainForMore) {
    QMWorkerPool pool(2, 5ms);
    auto executors = pool.executors();
    ASSERT_EQ(executors.size(), 2u);
    EXPECT_EQ(pool.threadCount(), 0u) << "no thread before any work";

    for (int round = 0; round < 3; ++round) {
        runOn(executors[1]);
        ASSERT_TRUE(qmtest::eventually([&] { return pool.threadCount() == 0; })) << "round " << round;
    }
    // Work handed over from the worker's own thread runs there, and keeps it.
    std::promise<bool> sameThread;
    asio::post(executors[0], [&] {
        auto id = std::this_thread::get_id();
        asio::post(executors[0], [&, id] { sameThread.set_value(std::this_thread::get_id() == id); });
    });
    auto result = sameThread.get_future();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

TEST(QMWorkerPoolTests, AnOperationUnderWayKeepsTheThreadUntilItCompletes) {
    QMWorkerPool pool(1, 1ms);
    auto executor = pool.executors().front();
    asio::steady_timer timer(executor, 60s);
    std::promise<boost::system::error_code> fired;
    timer.async_wait([&](const boost::system::error_code& error) { fired.set_value(error); });
    auto result = fired.get_future();
    ASSERT_TRUE(qmtest::eventually([&] { return pool.threadCount() == 1; }));
    // Far past the linger: a thread that ended now would never deliver the wait.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pool.threadCount(), 1u);
    asio::post(executor, [&] { timer.cancel(); });
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(result.get(), asio::error::operation_aborted);
    EXPECT_TRUE(qmtest::eventually([&] { return pool.threadCount() == 0; }));
}

TEST(QMWorkerPoolTests, NothingHandedOverWhileThreadsEndIsLost) {
    // No linger: a thread ends whenever its context runs dry, so work keeps
    // arriving just as a thread ends.
    QMWorkerPool pool(3, 0ms);
    auto executors = pool.executors();
    constexpr int senders = 4;
    constexpr int perSender = 3000;
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s)
        threads.emplace_back([&, s] {
            for (int i = 0; i < perSender; ++i) {
                asio::post(executors[(s + i) % executors.size()], [&] { ran.fetch_add(1); });
                if (i % 64 == 0) std::this_thread::yield();
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(qmtest::eventually([&] { return ran.load() == senders * perSender; })) << ran.load();
}

TEST(QMWorkerPoolTests, APoolIsDestroyedWithoutWaitingOutTheLinger) {
    auto pool = std::make_unique<QMWorkerPool>(2, 1h);
    runOn(pool->executors().front());
    ASSERT_EQ(pool->threadCount(), 1u);
    auto destroyed = std::async(std::launch::async, [&] { pool.reset(); });
    EXPECT_EQ(destroyed.wait_for(20s), std::future_status::ready);
}

// A pool that goes while its threads hand work to each other ends every thread
// before any worker goes: no thread hands work to a worker that is already gone
// (the sanitizer build catches one that does).
TEST(QMWorkerPoolTests, APoolGoingWhileItsThreadsHandWorkToEachOtherEndsThemAllFirst) {
    std::vector<qm::Executor> executors;
    std::function<void(std::size_t)> bounce;
    std::atomic<int> handed{0};
    auto pool = std::make_unique<QMWorkerPool>(2, 1h);
    executors = pool->executors();
    // Each thread keeps itself busy and hands a little work to the other.
    bounce = [&](std::size_t at) {
        asio::post(executors[1 - at], [&handed] { handed.fetch_add(1); });
        asio::post(executors[at], [&bounce, at] { bounce(at); });
    };
    for (std::size_t at : {0u, 1u}) asio::post(executors[at], [&bounce, at] { bounce(at); });
    ASSERT_TRUE(qmtest::eventually([&] { return handed.load() >= 1000; }));
    pool.reset();
    EXPECT_GE(handed.load(), 1000);
}

// Work a worker still had queued when its thread stopped may hold the last hold
// on objects of another worker's context (a service whose listener sits on the
// first worker's strand). The pool lets go of it while every context exists
// (the sanitizer build catches a strand or timer that outlives its context).
TEST(QMWorkerPoolTests, WorkLeftQueuedGoesWhileEveryWorkersContextStillExists) {
    auto pool = std::make_unique<QMWorkerPool>(2, 1h);
    const auto executors = pool->executors();
    auto& second = static_cast<asio::io_context&>(asio::query(executors[1], asio::execution::context));

    // Bound to the first worker's context.
    struct Bound {
        explicit Bound(const qm::Executor& executor) : strand(asio::make_strand(executor)), timer(strand) {}
        qm::Strand strand;
        asio::steady_timer timer;
    };
    auto bound = std::make_shared<Bound>(executors[0]);
    bound->timer.expires_after(1h);
    bound->timer.async_wait([](boost::system::error_code) {});
    std::weak_ptr<Bound> watched = bound;

    // The second worker is busy until its context is stopped; the work holding
    // the bound objects waits behind it and never runs.
    std::promise<void> busy;
    asio::post(executors[1], [&] {
        busy.set_value();
        while (!second.stopped()) std::this_thread::yield();
    });
    ASSERT_EQ(busy.get_future().wait_for(20s), std::future_status::ready);
    asio::post(executors[1], [bound = std::move(bound)] { ADD_FAILURE() << "ran after the pool closed"; });

    pool.reset();
    EXPECT_TRUE(watched.expired());
}
