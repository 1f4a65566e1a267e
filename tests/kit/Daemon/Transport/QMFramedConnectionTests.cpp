#include "Daemon/Transport/QMFramedConnection.hpp"
#include "Protocol/QMDaemonError.hpp"

#include "QMTestSupport.hpp"

#include "../DaemonTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;

using qmtest::runOn;

namespace {

std::string header(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// A framed connection on one end of a socket pair; the test writes raw bytes into the other.
struct Pair {
    asio::io_context io;
    std::shared_ptr<QMFramedConnection> framed;
    QMFramedConnection::Socket raw{io};

    Pair() {
        QMFramedConnection::Socket mine(io);
        asio::local::connect_pair(mine, raw);
        framed = std::make_shared<QMFramedConnection>(std::move(mine));
    }
    void write(const std::string& bytes) { asio::write(raw, asio::buffer(bytes)); }
    std::string readRaw(std::size_t n) {
        std::string out(n, '\0');
        asio::read(raw, asio::buffer(out));
        return out;
    }
    std::string receive() { return runOn(io, framed->receiveBody()); }
};

template <class F>
void expectDaemonError(F&& f, const QMDaemonError& expected) {
    try {
        f();
        ADD_FAILURE() << "no error";
    } catch (const QMDaemonError& e) {
        EXPECT_EQ(e, expected) << e.what();
    }
}

}  // namespace

TEST(QMFramedConnectionTests, ReassemblesFramesDeliveredByteByByteAndKeepsFramesApart) {
    Pair p;
    std::string first = header(5) + "hello";
    std::string second = header(3) + "abc";
    std::thread writer([&] {
        for (char c : first + second) {
            p.write(std::string(1, c));
            std::this_thread::sleep_for(1ms);
        }
    });
    EXPECT_EQ(p.receive(), "hello");
    EXPECT_EQ(p.receive(), "abc");
    writer.join();

    // Back to back in one write: still two frames.
    p.write(header(2) + "xy" + header(0) + header(1) + "z");
    EXPECT_EQ(p.receive(), "xy");
    EXPECT_EQ(p.receive(), "");
    EXPECT_EQ(p.receive(), "z");
}

// A run of frames (an empty one and one longer than a read among them) cut in two at
// every byte: each comes out whole and in order, and those that came along with
// earlier ones are known as such.
TEST(QMFramedConnectionTests, FramesCutAtAnyByteComeOutWholeAndInOrder) {
    const std::vector<std::string> bodies = {"first", "", std::string(70'000, 'L'), "x", "{\"last\":true}"};
    std::string stream;
    for (const auto& b : bodies) stream += header(static_cast<std::uint32_t>(b.size())) + b;
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at <= 40; ++at) cuts.push_back(at);
    for (std::size_t at = stream.size() - 40; at <= stream.size(); ++at) cuts.push_back(at);
    for (std::size_t at = 40; at < stream.size() - 40; at += 4099) cuts.push_back(at);
    for (auto cut : cuts) {
        SCOPED_TRACE(cut);
        Pair p;
        std::thread writer([&] {
            p.write(stream.substr(0, cut));
            std::this_thread::sleep_for(1ms);
            p.write(stream.substr(cut));
        });
        std::vector<bool> buffered;
        for (const auto& b : bodies) {
            auto view = runOn(p.io, p.framed->receiveView());
            ASSERT_EQ(view.size(), b.size());
            ASSERT_TRUE(view == b);
            buffered.push_back(p.framed->lastFrameWasBuffered());
        }
        writer.join();
        EXPECT_FALSE(p.framed->hasBufferedBytes());
        // Cut at the very start, the frame after the first one came along with it.
        if (cut == 0) EXPECT_TRUE(buffered[1]);
    }
}

// Far more than the socket takes at once, queued in one go and read slowly: every
// frame arrives whole and in order, and the queue empties.
TEST(QMFramedConnectionTests, AQueueLargerThanTheSocketIsWrittenWholeAndInOrder) {
    Pair p;
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        auto frame = qm::frame::encode(std::to_string(i) + std::string(static_cast<std::size_t>(500 + i % 1500), 'a' + i % 26));
        expected += frame;
        ASSERT_TRUE(p.framed->enqueueFrame(std::move(frame)));
    }
    std::string received;
    std::thread reader([&] {
        while (received.size() < expected.size()) {
            char chunk[7919];
            boost::system::error_code ec;
            auto n = p.raw.read_some(asio::buffer(chunk, std::min(sizeof chunk, expected.size() - received.size())), ec);
            if (ec) return;
            received.append(chunk, n);
            if (received.size() % 13 == 0) std::this_thread::sleep_for(1ms);
        }
    });
    p.io.run();
    reader.join();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    EXPECT_EQ(p.framed->queuedBytes(), 0u);
}

// Closing while frames wait for room in the socket fails whoever waits for them.
TEST(QMFramedConnectionTests, CancelFailsSendsWaitingForRoom) {
    Pair p;
    do {
        p.framed->enqueueFrame(qm::frame::encode(std::string(64 * 1024, 'f')));
        p.framed->flush();
    } while (p.framed->queuedBytes() == 0);
    auto waiting = asio::co_spawn(p.io, p.framed->sendFrame(qm::frame::encode("last")), asio::use_future);
    p.io.poll();
    ASSERT_NE(waiting.wait_for(0s), std::future_status::ready);
    p.framed->cancel();
    p.io.run();
    expectDaemonError([&] { waiting.get(); }, QMDaemonError::notConnected());
    EXPECT_EQ(p.framed->queuedBytes(), 0u);
}

TEST(QMFramedConnectionTests, PeerClosingBetweenOrInsideFramesIsNotConnected) {
    for (std::string partial : {std::string(), header(10).substr(0, 2), header(10) + "abc"}) {
        Pair p;
        p.write(partial);
        p.raw.close();
        expectDaemonError([&] { p.receive(); }, QMDaemonError::notConnected());
    }
}

TEST(QMFramedConnectionTests, DeclaredLengthAboveTheMaximumIsRefusedBeforeTheBody) {
    Pair p;
    p.write(header(4'194'305));
    expectDaemonError([&] { p.receive(); },
                      QMDaemonError::operationFailed("Declared frame length exceeds maximum size."));

    Pair q;
    std::string body(4'194'304, 'b');
    std::thread writer([&] { q.write(header(4'194'304) + body); });
    EXPECT_EQ(q.receive().size(), body.size());
    writer.join();
}

TEST(QMFramedConnectionTests, EmptyBodyFailsToDecodeAsAMessage) {
    Pair p;
    p.write(header(0));
    EXPECT_THROW(runOn(p.io, p.framed->receive<std::string>()), qm::json::DecodingError);
}

TEST(QMFramedConnectionTests, OversizeSendThrowsAndTheConnectionStaysUsable) {
    Pair p;
    std::string huge(4'194'304, 'x');  // its JSON text has two quotes more
    expectDaemonError([&] { runOn(p.io, p.framed->send(huge)); },
                      QMDaemonError::operationFailed("Frame exceeds maximum size."));
    runOn(p.io, p.framed->send(std::string("ok")));
    EXPECT_EQ(p.readRaw(8), header(4) + "\"ok\"");
}

TEST(QMFramedConnectionTests, ConcurrentSendsAreWrittenAsWholeFrames) {
    Pair p;
    auto sendMany = [](std::shared_ptr<QMFramedConnection> c, char letter) -> qm::async<void> {
        for (int i = 0; i < 50; ++i) co_await c->sendFrame(qm::frame::encode(std::string(1000 + i, letter)));
    };
    std::string received;
    std::thread reader([&] {
        std::size_t total = 0;
        for (int i = 0; i < 50; ++i) total += 2 * (4 + 1000 + i);
        received = p.readRaw(total);
    });
    asio::co_spawn(p.io, sendMany(p.framed, 'a'), asio::detached);
    asio::co_spawn(p.io, sendMany(p.framed, 'b'), asio::detached);
    p.io.run();
    reader.join();
    std::size_t pos = 0, frames = 0;
    while (pos < received.size()) {
        auto n = qm::frame::bodyLength(std::string_view(received).substr(pos, 4));
        auto body = received.substr(pos + 4, n);
        EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos);
        pos += 4 + n;
        ++frames;
    }
    EXPECT_EQ(frames, 100u);
}

TEST(QMFramedConnectionTests, BoundedQueueRefusesWhatWouldExceedItsLimit) {
    Pair p;
    EXPECT_TRUE(p.framed->enqueueFrame(std::string(600, 'a'), 1000));
    EXPECT_FALSE(p.framed->enqueueFrame(std::string(600, 'b'), 1000));
    p.io.run();
    EXPECT_EQ(p.framed->queuedBytes(), 0u);
    EXPECT_EQ(p.readRaw(600), std::string(600, 'a'));
    p.framed->cancel();
    EXPECT_FALSE(p.framed->enqueueFrame("x"));
}

TEST(QMFramedConnectionTests, ConnectingWhereNobodyListensFailsAtOnce) {
    qmtest::TempDir dir;
    asio::io_context io;
    EXPECT_THROW(runOn(io, QMFramedConnection::connect(io.get_executor(), (dir / "none.sock").string())),
                 boost::system::system_error);
}

TEST(QMFramedConnectionTests, CancelEndsAWaitingReader) {
    Pair p;
    asio::steady_timer later(p.io, 50ms);
    later.async_wait([&](auto) { p.framed->cancel(); });
    expectDaemonError([&] { p.receive(); }, QMDaemonError::notConnected());
    EXPECT_EQ(p.framed->peerUID(), -1);  // closed: nothing to ask
}

TEST(QMFramedConnectionTests, PeerUIDIsThatOfTheOtherProcess) {
    Pair p;
    EXPECT_EQ(p.framed->peerUID(), static_cast<long>(::geteuid()));
}

// Taking the frames that one read brought, without reading again: each whole frame
// comes out in order and stays valid until the next read; a partial one is left for
// receiveView, and an oversized header is refused as there.
TEST(QMFramedConnectionTests, FramesAlreadyReadAreTakenWithoutReading) {
    Pair p;
    p.write(header(3) + "one" + header(0) + header(5) + "three" + header(4) + "fo");
    auto first = runOn(p.io, p.framed->receiveView());
    std::vector<std::string_view> taken{first};
    std::string_view next;
    while (p.framed->takeBufferedFrame(next)) taken.push_back(next);
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0], "one");
    EXPECT_EQ(taken[1], "");
    EXPECT_EQ(taken[2], "three");
    EXPECT_TRUE(p.framed->lastFrameWasBuffered());
    EXPECT_FALSE(p.framed->takeBufferedFrame(next));  // "fo" of four bytes: not whole yet
    p.write("ur" + header(4'194'305));
    EXPECT_EQ(p.receive(), "four");
    expectDaemonError([&] { p.framed->takeBufferedFrame(next); },
                      QMDaemonError::operationFailed("Declared frame length exceeds maximum size."));
}

// A frame written at once goes out without waiting for the handler to end, behind
// what was queued before it; a closed connection refuses it.
TEST(QMFramedConnectionTests, AFrameWrittenAtOnceFollowsTheQueueAndAClosedConnectionRefusesIt) {
    Pair p;
    EXPECT_TRUE(p.framed->enqueueFrame(header(1) + "a"));
    EXPECT_TRUE(p.framed->writeFrame(header(1) + "b"));
    EXPECT_EQ(p.readRaw(10), header(1) + "a" + header(1) + "b");  // nothing ran on the io_context
    EXPECT_EQ(p.framed->queuedBytes(), 0u);
    p.framed->cancel();
    EXPECT_FALSE(p.framed->writeFrame(header(1) + "c"));
}

// A frame written from the caller's own bytes: what the socket takes at once is not
// copied, the rest is, so the caller may reuse its bytes at once; frames written or
// queued after it follow it whole. One larger than the socket takes shows the rest
// waiting; small ones behind a queue show the order.
TEST(QMFramedConnectionTests, AFrameWrittenFromTheCallersBytesArrivesWholeWhateverTheSocketTakes) {
    struct Case {
        std::size_t size;
        bool queuedBefore;
    };
    for (auto [size, queuedBefore] : {Case{10, false}, Case{10, true}, Case{3 * 1024 * 1024, false}, Case{3 * 1024 * 1024, true}}) {
        SCOPED_TRACE(std::to_string(size) + (queuedBefore ? " behind a queued frame" : ""));
        Pair p;
        std::string expected;
        if (queuedBefore) {
            EXPECT_TRUE(p.framed->enqueueFrame(header(1) + "q"));
            expected += header(1) + "q";
        }
        std::string mine = qm::frame::encode(std::string(size, 'x'));
        expected += mine;
        EXPECT_TRUE(p.framed->writeFrameCopy(mine));
        std::fill(mine.begin() + qm::frame::headerByteCount, mine.end(), 'y');  // the caller's bytes change
        EXPECT_TRUE(p.framed->writeFrame(header(1) + "b"));
        EXPECT_TRUE(p.framed->enqueueFrame(header(1) + "c"));
        expected += header(1) + "b" + header(1) + "c";
        std::string received;
        std::thread reader([&] { received = p.readRaw(expected.size()); });
        p.io.run();
        reader.join();
        EXPECT_TRUE(received == expected);
        EXPECT_EQ(p.framed->queuedBytes(), 0u);
    }
    Pair closed;
    closed.framed->cancel();
    EXPECT_FALSE(closed.framed->writeFrameCopy(header(1) + "d"));
}
