// Work handed to a thread of its own must not touch the context that awaited it
// once that context is gone: a lifetime that a plain build survives by luck, and
// the sanitizer run (make sanitize) checks.

#include "Core/Async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Work handed to a thread of its own that ends after the context that awaited it
// was destroyed: the thread must not touch that context's executor any more.
TEST(QMOffThreadTests, AThreadThatOutlivesItsContextLeavesItAlone) {
    std::atomic<bool> release = false;
    std::atomic<bool> finished = false;
    {
        asio::io_context context;
        std::function<int()> work = [&] {
            while (!release) std::this_thread::sleep_for(1ms);
            return 7;
        };
        asio::co_spawn(context, qm::offThread(std::move(work)), [&](std::exception_ptr, int) { finished = true; });
        context.run_for(50ms);
    }
    release = true;
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(finished);

    // While the context runs, the result arrives as usual.
    asio::io_context context;
    std::function<int()> work = [] { return 42; };
    int answer = 0;
    asio::co_spawn(context, qm::offThread(std::move(work)), [&](std::exception_ptr, int value) { answer = value; });
    context.run();
    EXPECT_EQ(answer, 42);
}
