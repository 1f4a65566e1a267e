// Values handed to a stream one at a time and in runs come out once each, in the
// order they went in, however the reader takes them.

#include "Core/Async.hpp"

#include "DaemonTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using qmtest::runOn;

namespace {

// Hands 0, 1, 2, … to the stream, alone and in runs of many sizes (empty ones
// too), until `count` values went in.
void produce(QMAsyncStream<int>& stream, int count, unsigned seed) {
    std::mt19937 random(seed);
    int next = 0;
    while (next < count) {
        const int run = static_cast<int>(random() % 7 == 0 ? random() % 200 : random() % 3);
        if (run == 1) {
            stream.yield(next++);
            continue;
        }
        std::vector<int> values;
        for (int i = 0; i < run && next < count; ++i) values.push_back(next++);
        stream.yieldAll(std::move(values));
    }
}

}  // namespace

TEST(QMAsyncStreamBatchTests, RunsAndSingleValuesComeOutInOrderWhateverTheReadersLimit) {
    asio::io_context io;
    for (std::size_t limit : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{65}, SIZE_MAX}) {
        SCOPED_TRACE(limit);
        QMAsyncStream<int> stream;
        produce(stream, 5000, static_cast<unsigned>(limit));
        EXPECT_EQ(stream.pending(), 5000u);
        std::vector<int> seen;
        auto first = stream.tryNext();
        ASSERT_TRUE(first);
        seen.push_back(*first);
        while (stream.pending() > 0) {
            const auto before = stream.pending();
            auto batch = runOn(io, stream.nextBatch(limit));
            ASSERT_FALSE(batch.empty());
            EXPECT_LE(batch.size(), limit);
            EXPECT_EQ(stream.pending(), before - batch.size());
            seen.insert(seen.end(), batch.begin(), batch.end());
        }
        ASSERT_EQ(seen.size(), 5000u);
        for (int i = 0; i < 5000; ++i) ASSERT_EQ(seen[i], i);
        stream.finish();
        stream.yieldAll({1, 2, 3});  // after the end: ignored
        EXPECT_TRUE(runOn(io, stream.nextBatch()).empty());
    }
}

TEST(QMAsyncStreamBatchTests, AReaderOnAnotherThreadGetsEveryValueOnce) {
    constexpr int count = 200000;
    // The reader's context outlives the stream it waited on.
    asio::io_context io;
    auto stream = std::make_shared<QMAsyncStream<int>>();
    std::thread producer([stream] {
        produce(*stream, count, 3);
        stream->finish();
    });
    auto read = [](std::shared_ptr<QMAsyncStream<int>> s) -> qm::async<int> {
        int expected = 0;
        for (;;) {
            auto batch = co_await s->nextBatch(100);
            if (batch.empty()) co_return expected;
            for (int v : batch) {
                if (v != expected) co_return -expected - 1;
                ++expected;
            }
        }
    };
    EXPECT_EQ(runOn(io, read(stream)), count);
    producer.join();

    // The same through the blocking reader.
    auto blocking = std::make_shared<QMAsyncStream<int>>();
    std::thread second([blocking] {
        produce(*blocking, count, 4);
        blocking->finish();
    });
    int expected = 0;
    while (auto v = blocking->nextBlocking()) ASSERT_EQ(*v, expected++);
    second.join();
    EXPECT_EQ(expected, count);
}

TEST(QMAsyncStreamBatchTests, AWaitingReaderWakesForARunAndForAnInterrupt) {
    asio::io_context io;
    auto stream = std::make_shared<QMAsyncStream<std::unique_ptr<int>>>();
    std::thread producer([stream] {
        std::vector<std::unique_ptr<int>> run;
        for (int i = 0; i < 3; ++i) run.push_back(std::make_unique<int>(i));
        stream->yieldAll(std::move(run));
    });
    auto batch = runOn(io, stream->nextBatch());
    producer.join();
    ASSERT_EQ(batch.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(*batch[i], i);

    std::thread interrupter([stream] { stream->interrupt(); });
    EXPECT_TRUE(runOn(io, stream->nextBatch()).empty());
    interrupter.join();
}

namespace {

// Reads one value that another thread yields, on a context that is gone afterwards.
void readOnceOnAContextThatGoes(const std::shared_ptr<QMAsyncStream<int>>& stream) {
    asio::io_context gone;
    std::thread producer([stream] { stream->yield(1); });
    EXPECT_EQ(runOn(gone, stream->nextBatch()), std::vector<int>{1});
    producer.join();
}

}  // namespace

// A stream handed on once its first reader's context is gone (the events of a
// connection whose client has shut down): values still go in, a reader on another
// context gets them, and the stream goes away without touching the old context.
TEST(QMAsyncStreamBatchTests, AStreamOutlivesTheContextOfItsFirstReader) {
    auto stream = std::make_shared<QMAsyncStream<int>>();
    readOnceOnAContextThatGoes(stream);
    stream->yield(2);
    std::thread producer([stream] {
        stream->yield(3);
        stream->finish();
    });
    asio::io_context second;
    std::vector<int> seen;
    for (;;) {
        auto batch = runOn(second, stream->nextBatch());
        if (batch.empty()) break;
        seen.insert(seen.end(), batch.begin(), batch.end());
    }
    producer.join();
    EXPECT_EQ(seen, (std::vector<int>{2, 3}));

    // Neither waking nor dropping a stream whose reader's context is gone
    // touches that context.
    auto orphan = std::make_shared<QMAsyncStream<int>>();
    readOnceOnAContextThatGoes(orphan);
    orphan->yield(2);
    orphan->finish();
    orphan.reset();
}
