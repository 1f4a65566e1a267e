/*
 * Checks three asynchronous building blocks: a guard that lets one claim through, a time limit
 * around a coroutine, and a stream from a producer thread to a reader. The timeout tests run small
 * coroutines on a local io_context and compare result and elapsed time. A shared flag tells
 * whether the wrapped operation reached its end after its caller already had the timeout. The
 * stream tests fill a stream from a plain thread and read it once with co_await and once with
 * blocking calls.
 */
#include "Core/Async.hpp"

#include "DaemonTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

using qmtest::runOn;

namespace {

// The flag is set only after the wait completes. A cancelled wait would throw out of the co_await
// and leave it false, which is how a test can tell the two apart.
qm::async<int> sleepThen(std::chrono::milliseconds delay, int value, std::shared_ptr<std::atomic<bool>> finished) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    finished->store(true);
    co_return value;
}

qm::async<int> failing() {
    throw std::runtime_error("boom");
    // Never reached, but it makes this function a coroutine: the error is then stored and rethrown
    // to whoever awaits it, not thrown by the call itself.
    co_return 0;
}

}  // namespace

TEST(QMResumeGuardTests, ExactlyOneClaimWinsAcrossThreads) {
    for (int round = 0; round < 20; ++round) {
        QMResumeGuard guard;
        std::atomic<int> winners = 0;
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                for (int j = 0; j < 100; ++j)
                    if (guard.claim()) ++winners;
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(winners.load(), 1);
    }
}

TEST(QMWithTimeoutTests, TimesOutWhileTheOperationRunsOn) {
    asio::io_context io;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(runOn(io, qm::withTimeout(0.05, [&] { return sleepThen(300ms, 1, finished); })), QMTimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_FALSE(finished->load());
    // The operation was not cancelled: it runs to its end.
    io.restart();
    // A stopped io_context returns from run() at once, hence the restart before it.
    io.run();
    EXPECT_TRUE(finished->load());
}

TEST(QMWithTimeoutTests, AnswersValueOrErrorOfAQuickOperation) {
    asio::io_context io;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runOn(io, qm::withTimeout(30, [&] { return sleepThen(1ms, 42, finished); })), 42);
    // The timer was let go once the outcome was settled.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_THROW(runOn(io, qm::withTimeout(30, [] { return failing(); })), std::runtime_error);
}

TEST(QMWithTimeoutTests, NegativeTimeoutCountsAsZero) {
    asio::io_context io;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    EXPECT_THROW(runOn(io, qm::withTimeout(-5, [&] { return sleepThen(50ms, 1, finished); })), QMTimeoutError);
}

TEST(QMWithTimeoutTests, LimitsLongerThanTheClockHoldsNeverFireEarly) {
    asio::io_context io;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // Limits past what a 64-bit count of nanoseconds holds (about 9.2e9 s).
    for (double seconds : {9.3e9, 1e10, 1e300, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(seconds);
        // The 20 ms sleep gives a wrongly converted limit time to fire first: a deadline that
        // overflowed into the past would show up as QMTimeoutError, not 7.
        EXPECT_EQ(runOn(io, qm::withTimeout(seconds, [&] { return sleepThen(20ms, 7, finished); })), 7);
    }
    // Not a number is no limit to wait for: it counts as 0, like a negative one.
    EXPECT_THROW(runOn(io, qm::withTimeout(std::numeric_limits<double>::quiet_NaN(),
                                           [&] { return sleepThen(200ms, 1, finished); })),
                 QMTimeoutError);
}

TEST(QMAsyncStreamTests, DeliversInOrderToACoroutineAndEndsAfterFinish) {
    asio::io_context io;
    auto stream = std::make_shared<QMAsyncStream<int>>();
    std::thread producer([stream] {
        for (int i = 0; i < 1000; ++i) stream->yield(i);
        stream->finish();
        stream->yield(9999);  // after finish: ignored
    });
    auto read = [](std::shared_ptr<QMAsyncStream<int>> s) -> qm::async<std::vector<int>> {
        std::vector<int> seen;
        while (auto v = co_await s->next()) seen.push_back(*v);
        co_return seen;
    };
    auto seen = runOn(io, read(stream));
    producer.join();
    // Exactly 1000 also shows that 9999 was dropped, and the assertion guards the indexing below.
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
}

TEST(QMAsyncStreamTests, BlockingReaderSeesValuesThenTheEnd) {
    auto stream = std::make_shared<QMAsyncStream<std::string>>();
    // Here nullopt means the 10 ms ran out on an open stream; the last read below gets the same
    // value for a finished one.
    EXPECT_EQ(stream->nextBlocking(10ms), std::nullopt);
    std::thread producer([stream] {
        stream->yield("a");
        stream->yield("b");
        stream->finish();
    });
    EXPECT_EQ(stream->nextBlocking(), "a");
    EXPECT_EQ(stream->nextBlocking(), "b");
    EXPECT_EQ(stream->nextBlocking(), std::nullopt);
    producer.join();
}
