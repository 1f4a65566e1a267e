// A wait after a read that emptied the socket is queued without the socket being
// watched again. Whatever arrives after that read must still end it, while it
// waits and while none does; the end of the stream, cancel() and a cancellation
// signal end it as they end async_wait.

#include "Core/QMArrivedWait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

struct Pair {
    asio::io_context io;
    asio::local::stream_protocol::socket reader{io};
    asio::local::stream_protocol::socket writer{io};

    Pair() {
        asio::local::connect_pair(reader, writer);
        reader.non_blocking(true);
    }
    void write(const std::string& bytes) { asio::write(writer, asio::buffer(bytes)); }
    // Reads until the socket has nothing more, as the waits' callers do.
    std::string drain() {
        std::string out;
        char buffer[64];
        for (;;) {
            boost::system::error_code ec;
            std::size_t n = reader.read_some(asio::buffer(buffer), ec);
            out.append(buffer, n);
            if (ec) return out;
        }
    }
    void start(std::optional<boost::system::error_code>& outcome) {
        outcome.reset();
        qm::asyncWaitArrived(reader, [&outcome](boost::system::error_code ec) { outcome = ec; });
    }
    // Runs the context until the wait has ended (or for at most two seconds).
    boost::system::error_code finish(std::optional<boost::system::error_code>& outcome) {
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        io.restart();
        while (!outcome && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
        EXPECT_TRUE(outcome.has_value()) << "the wait never ended";
        return outcome.value_or(asio::error::timed_out);
    }
    // Whether the wait is still queued after the context ran what it could.
    bool stillWaiting(std::optional<boost::system::error_code>& outcome) {
        io.restart();
        io.poll();
        return !outcome.has_value();
    }
    // Starts a wait on an emptied socket, which must stay queued. A readiness
    // event that came before the socket was emptied may end one wait at once (its
    // caller then reads nothing and waits again), never a second.
    bool waitsQuietly(std::optional<boost::system::error_code>& outcome) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            start(outcome);
            if (stillWaiting(outcome)) return true;
            EXPECT_EQ(drain(), "");
        }
        return false;
    }
};

}  // namespace

TEST(QMArrivedWaitTests, WhatArrivesAfterTheSocketWasEmptiedEndsAWaitWhetherOrNotOneWaits) {
    Pair p;
    std::optional<boost::system::error_code> outcome;

    // Bytes that arrive while a wait is queued end it.
    p.write("first");
    p.start(outcome);
    EXPECT_FALSE(p.finish(outcome));
    EXPECT_EQ(p.drain(), "first");
    ASSERT_TRUE(p.waitsQuietly(outcome)) << "an emptied socket is waited for";
    std::thread later([&] {
        std::this_thread::sleep_for(20ms);
        p.write("later");
    });
    EXPECT_FALSE(p.finish(outcome));
    later.join();
    EXPECT_EQ(p.drain(), "later");

    // Bytes that arrive while none waits end the next wait at once.
    p.write("while nobody waits");
    p.io.restart();
    p.io.poll();
    p.start(outcome);
    EXPECT_FALSE(p.finish(outcome));
    EXPECT_EQ(p.drain(), "while nobody waits");

    // Many short exchanges in a row lose nothing.
    for (int i = 0; i < 200; ++i) {
        p.write(std::to_string(i));
        p.start(outcome);
        EXPECT_FALSE(p.finish(outcome));
        EXPECT_EQ(p.drain(), std::to_string(i));
    }
}

TEST(QMArrivedWaitTests, EndOfStreamCancelAndACancellationSignalEndAWait) {
    {
        Pair p;
        std::optional<boost::system::error_code> outcome;
        p.start(outcome);
        EXPECT_FALSE(p.finish(outcome));  // nothing read yet: it may hold something
        p.drain();
        ASSERT_TRUE(p.waitsQuietly(outcome));
        p.writer.close();
        EXPECT_FALSE(p.finish(outcome));
        boost::system::error_code ec;
        char byte;
        p.reader.read_some(asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::eof);
    }
    {
        Pair p;
        std::optional<boost::system::error_code> outcome;
        p.start(outcome);
        p.finish(outcome);
        p.drain();
        ASSERT_TRUE(p.waitsQuietly(outcome));
        p.reader.cancel();
        EXPECT_EQ(p.finish(outcome), asio::error::operation_aborted);
        p.write("still usable");
        p.start(outcome);
        EXPECT_FALSE(p.finish(outcome));
        EXPECT_EQ(p.drain(), "still usable");
    }
    {
        Pair p;
        std::optional<boost::system::error_code> outcome;
        p.start(outcome);
        p.finish(outcome);
        p.drain();
        asio::cancellation_signal signal;
        ASSERT_TRUE(p.waitsQuietly(outcome));
        p.reader.cancel();
        p.finish(outcome);
        outcome.reset();
        qm::asyncWaitArrived(p.reader, asio::bind_cancellation_slot(signal.slot(), [&](boost::system::error_code ec) {
                                 outcome = ec;
                             }));
        ASSERT_TRUE(p.stillWaiting(outcome));
        signal.emit(asio::cancellation_type::terminal);
        EXPECT_EQ(p.finish(outcome), asio::error::operation_aborted);
    }
}
