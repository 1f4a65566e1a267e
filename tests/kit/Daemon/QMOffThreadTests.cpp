// Work handed to a thread of its own must not touch the context that awaited it
// once that context is gone: a lifetime that a plain build survives by luck, and
// the sanitizer run (make sanitize) checks.

#include "Core/Async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Starts `run(work)` on a context that is destroyed while the work still runs, then
// lets the work end: whether the awaiting side heard of it all the same.
bool heardOfAfterItsContextWasGone(const std::function<qm::async<int>(std::function<int()>)>& run) {
    std::atomic<bool> release = false;
    std::atomic<bool> finished = false;
    {
        asio::io_context context;
        std::function<int()> work = [&] {
            while (!release) std::this_thread::sleep_for(1ms);
            return 7;
        };
        asio::co_spawn(context, run(std::move(work)), [&](std::exception_ptr, int) { finished = true; });
        context.run_for(50ms);
    }
    release = true;
    std::this_thread::sleep_for(200ms);
    return finished;
}

}  // namespace

// Work handed to a thread of its own that ends after the context that awaited it
// was destroyed: the thread must not touch that context's executor any more.
TEST(QMOffThreadTests, AThreadThatOutlivesItsContextLeavesItAlone) {
    EXPECT_FALSE(heardOfAfterItsContextWasGone([](std::function<int()> work) { return qm::offThread(std::move(work)); }));

    // While the context runs, the result arrives as usual.
    asio::io_context context;
    std::function<int()> work = [] { return 42; };
    int answer = 0;
    asio::co_spawn(context, qm::offThread(std::move(work)), [&](std::exception_ptr, int value) { answer = value; });
    context.run();
    EXPECT_EQ(answer, 42);
}

// Work run on another context's executor: its value or its error comes back to
// the awaiting coroutine's thread, and once the awaiting context is gone, the
// other thread leaves it alone.
TEST(QMOnExecutorTests, WorkRunsOnTheOtherExecutorAndOnlyALiveContextHearsOfIt) {
    asio::io_context worker;
    auto guard = asio::make_work_guard(worker);
    std::thread workerThread([&] { worker.run(); });

    asio::io_context context;
    std::thread::id ranOn;
    std::function<int()> work = [&] {
        ranOn = std::this_thread::get_id();
        return 42;
    };
    std::function<int()> failing = []() -> int { throw std::runtime_error("no"); };
    int answer = 0;
    std::thread::id answeredOn;
    std::exception_ptr error;
    asio::co_spawn(context, qm::onExecutor(worker.get_executor(), std::move(work)), [&](std::exception_ptr, int value) {
        answer = value;
        answeredOn = std::this_thread::get_id();
    });
    asio::co_spawn(context, qm::onExecutor(worker.get_executor(), std::move(failing)),
                   [&](std::exception_ptr e, int) { error = e; });
    context.run();
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(ranOn, workerThread.get_id());
    EXPECT_EQ(answeredOn, std::this_thread::get_id());
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);

    EXPECT_FALSE(heardOfAfterItsContextWasGone(
        [&](std::function<int()> work) { return qm::onExecutor(worker.get_executor(), std::move(work)); }));
    guard.reset();
    workerThread.join();
}
