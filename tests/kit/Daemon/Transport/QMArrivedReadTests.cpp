// A read that drained the socket lets the next one wait for the socket's readiness
// at once. Whatever arrives after it, while a read waits or while none does, and
// whatever fills a whole buffer, must still be read, in order and nothing twice;
// the end of the stream, cancel() and a cancellation signal end a read as they end
// async_read_some.

#include "Daemon/Transport/QMArrivedRead.hpp"

#include <gtest/gtest.h>

#include "QMTestSupport.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

struct Read {
    boost::system::error_code error;
    std::string bytes;
};

struct Pair {
    asio::io_context io;
    asio::local::stream_protocol::socket reader{io};
    asio::local::stream_protocol::socket writer{io};
    char buffer[64];

    Pair() {
        asio::local::connect_pair(reader, writer);
        reader.non_blocking(true);
    }
    void write(const std::string& bytes) { asio::write(writer, asio::buffer(bytes)); }
    // One byte out of band (MSG_OOB), which the reader's stream does not hold.
    void writeOutOfBand() { ASSERT_EQ(::send(writer.native_handle(), "!", 1, MSG_OOB), 1); }
    // Bytes with a descriptor (SCM_RIGHTS) beside them.
    void writeWithDescriptor(const std::string& bytes) {
        ASSERT_EQ(qmtest::sendWithDescriptor(writer.native_handle(), bytes), static_cast<long>(bytes.size()));
    }

    // Starts one read of up to `size` bytes; its outcome once it has completed.
    std::optional<Read>& start(std::optional<Read>& outcome, std::size_t size = sizeof buffer) {
        outcome.reset();
        qm::asyncReadArrived(reader, asio::buffer(buffer, size),
                             [this, &outcome](boost::system::error_code ec, std::size_t n) {
                                 outcome = Read{ec, std::string(buffer, n)};
                             });
        return outcome;
    }
    // Runs the context until the read has completed (or for at most two seconds).
    Read finish(std::optional<Read>& outcome) {
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        io.restart();
        while (!outcome && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
        EXPECT_TRUE(outcome.has_value()) << "the read never completed";
        return outcome.value_or(Read{asio::error::timed_out, {}});
    }
    Read read(std::size_t size = sizeof buffer) {
        std::optional<Read> outcome;
        start(outcome, size);
        return finish(outcome);
    }
};

}  // namespace

TEST(QMArrivedReadTests, WhatArrivesAfterAShortReadIsReadWhetherOrNotAReadWaits) {
    Pair p;
    p.write("hello");
    EXPECT_EQ(p.read().bytes, "hello");  // short: the socket is drained

    // Bytes that arrive while no read waits are read by the next one.
    p.write("while nobody reads");
    p.io.restart();
    p.io.poll();
    EXPECT_EQ(p.read().bytes, "while nobody reads");

    // Bytes that arrive while a read waits complete it.
    std::optional<Read> outcome;
    p.start(outcome);
    p.io.restart();
    p.io.poll();
    EXPECT_FALSE(outcome.has_value());
    std::thread later([&] {
        std::this_thread::sleep_for(20ms);
        p.write("later");
    });
    EXPECT_EQ(p.finish(outcome).bytes, "later");
    later.join();

    // Many short exchanges in a row lose nothing.
    for (int i = 0; i < 200; ++i) {
        p.write(std::to_string(i));
        EXPECT_EQ(p.read().bytes, std::to_string(i));
    }
}

TEST(QMArrivedReadTests, AReadThatFillsItsBufferIsFollowedByTheRest) {
    Pair p;
    std::string sent;
    for (int i = 0; i < 30; ++i) sent += static_cast<char>('a' + i % 26);
    p.write(sent);
    std::string received;
    for (int i = 0; i < 3; ++i) received += p.read(8).bytes;  // full reads: more may be there
    EXPECT_EQ(received, sent.substr(0, 24));
    received += p.read(8).bytes;  // the short one
    EXPECT_EQ(received, sent);
    p.write("next");
    EXPECT_EQ(p.read(8).bytes, "next");
}

TEST(QMArrivedReadTests, EndOfStreamCancelAndACancellationSignalEndARead) {
    {
        Pair p;
        p.write("last");
        EXPECT_EQ(p.read().bytes, "last");
        p.writer.close();
        EXPECT_EQ(p.read().error, asio::error::eof);
    }
    {
        Pair p;
        std::optional<Read> outcome;
        p.start(outcome);
        p.io.restart();
        p.io.poll();
        p.reader.cancel();
        EXPECT_EQ(p.finish(outcome).error, asio::error::operation_aborted);
        p.write("still usable");
        EXPECT_EQ(p.read().bytes, "still usable");
    }
    {
        Pair p;
        asio::cancellation_signal signal;
        std::optional<Read> outcome;
        qm::asyncReadArrived(p.reader, asio::buffer(p.buffer),
                             asio::bind_cancellation_slot(signal.slot(), [&](boost::system::error_code ec, std::size_t) {
                                 outcome = Read{ec, {}};
                             }));
        p.io.restart();
        p.io.poll();
        signal.emit(asio::cancellation_type::terminal);
        EXPECT_EQ(p.finish(outcome).error, asio::error::operation_aborted);
        p.write("after the signal");
        EXPECT_EQ(p.read().bytes, "after the signal");
    }
}

// A read stops short of an out-of-band mark and after a message that carried
// descriptors, although more bytes are queued behind them; no new readiness event
// comes for those, so the next read must not wait for one. Each case sends
// everything while a read waits, so that the one readiness event is spent on it.
TEST(QMArrivedReadTests, AShortReadBeforeAnOutOfBandMarkOrAfterDescriptorsIsNotTakenForDrained) {
    struct Case {
        const char* name;
        void (*send)(Pair&);
    };
    const Case cases[] = {
        {"an out-of-band byte between two requests",
         [](Pair& p) {
             p.write("first");
             p.writeOutOfBand();
             p.write("second");
         }},
        {"a descriptor between two requests",
         [](Pair& p) {
             p.write("first");
             p.writeWithDescriptor("+");
             p.write("second");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        std::optional<Read> outcome;
        p.start(outcome);
        p.io.restart();
        p.io.poll();
        ASSERT_FALSE(outcome.has_value());
        c.send(p);
        std::string received = p.finish(outcome).bytes;
        while (received.size() < std::strlen("first+second") && received != "firstsecond") {
            const auto read = p.read();
            if (read.error) break;
            received += read.bytes;
        }
        EXPECT_TRUE(received == "firstsecond" || received == "first+second") << received;

        // The connection goes on as before.
        p.write("next");
        EXPECT_EQ(p.read().bytes, "next");
    }
}
