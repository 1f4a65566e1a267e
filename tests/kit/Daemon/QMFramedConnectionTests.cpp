/*
 * Checks message framing over a connected pair of local sockets: a four-byte length, then the
 * body. The test plays the peer with raw blocking reads and writes on one end, while the framed
 * connection on the other end runs on an io_context driven from the test's thread. Because that
 * thread is busy while the context runs, a peer that must act at the same time gets a thread of
 * its own. The cases cover reassembly, the size limit, whole-frame writes, the bounded queue,
 * closing and the peer's user id.
 */
#include "Daemon/QMFramedConnection.hpp"
#include "Protocol/QMDaemonError.hpp"

#include "QMTestSupport.hpp"

#include "DaemonTestSupport.hpp"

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

// Big-endian length prefix, built by hand so that the tests do not rely on the encoder they check.
// For example, 4'194'305 is 0x00400001 and gives the bytes 00 40 00 01.
std::string header(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// A framed connection on one end of a socket pair; the test writes raw bytes into the other.
struct Pair {
    // Declared first so that it is destroyed last: both sockets belong to this context and must go
    // before it.
    asio::io_context io;
    std::shared_ptr<QMFramedConnection> framed;
    QMFramedConnection::Socket raw{io};

    Pair() {
        QMFramedConnection::Socket mine(io);
        asio::local::connect_pair(mine, raw);
        framed = std::make_shared<QMFramedConnection>(std::move(mine));
    }
    void write(const std::string& bytes) { asio::write(raw, asio::buffer(bytes)); }
    // Blocks until exactly n bytes have come, and throws if the other end closes sooner.
    std::string readRaw(std::size_t n) {
        std::string out(n, '\0');
        asio::read(raw, asio::buffer(out));
        return out;
    }
    std::string receive() { return runOn(io, framed->receiveBody()); }
};

// Other exception types are not caught here, so they escape and fail the test.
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
    // Sixteen bytes go out one at a time, so the reader meets headers as well as bodies in pieces.
    // The pauses make it likely that each byte is read on its own.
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
    // An empty body is a valid frame and must not be taken for the end of the connection.
    EXPECT_EQ(p.receive(), "");
    EXPECT_EQ(p.receive(), "z");
}

TEST(QMFramedConnectionTests, PeerClosingBetweenOrInsideFramesIsNotConnected) {
    // Three places to stop: before any byte, after 2 of the 4 header bytes, and after 3 of the 10
    // declared body bytes. All give the same error, and no partial body is handed out.
    for (std::string partial : {std::string(), header(10).substr(0, 2), header(10) + "abc"}) {
        Pair p;
        p.write(partial);
        p.raw.close();
        expectDaemonError([&] { p.receive(); }, QMDaemonError::notConnected());
    }
}

TEST(QMFramedConnectionTests, DeclaredLengthAboveTheMaximumIsRefusedBeforeTheBody) {
    Pair p;
    // One byte above the limit of 4 MiB, and no body follows. A receiver that waited for the body
    // before checking the length would hang here.
    p.write(header(4'194'305));
    expectDaemonError([&] { p.receive(); },
                      QMDaemonError::operationFailed("Declared frame length exceeds maximum size."));

    Pair q;
    std::string body(4'194'304, 'b');
    // Exactly the limit is accepted. The write needs its own thread, because it can block until
    // the reader makes room for so large a body.
    std::thread writer([&] { q.write(header(4'194'304) + body); });
    EXPECT_EQ(q.receive().size(), body.size());
    writer.join();
}

TEST(QMFramedConnectionTests, EmptyBodyFailsToDecodeAsAMessage) {
    Pair p;
    p.write(header(0));
    // The frame itself is accepted; decoding fails because empty text is not a JSON value.
    EXPECT_THROW(runOn(p.io, p.framed->receive<std::string>()), qm::json::DecodingError);
}

TEST(QMFramedConnectionTests, OversizeSendThrowsAndTheConnectionStaysUsable) {
    Pair p;
    std::string huge(4'194'304, 'x');  // its JSON text has two quotes more
    expectDaemonError([&] { runOn(p.io, p.framed->send(huge)); },
                      QMDaemonError::operationFailed("Frame exceeds maximum size."));
    runOn(p.io, p.framed->send(std::string("ok")));
    // The 8 bytes are the header and the four characters of "ok" with its quotes. That they come
    // first shows that nothing of the refused frame was written.
    EXPECT_EQ(p.readRaw(8), header(4) + "\"ok\"");
}

// Two coroutines send on one connection at once, each frame filled with a single letter. A body
// with both letters, or a length read from the wrong place, would show that frames had been mixed.
TEST(QMFramedConnectionTests, ConcurrentSendsAreWrittenAsWholeFrames) {
    Pair p;
    auto sendMany = [](std::shared_ptr<QMFramedConnection> c, char letter) -> qm::async<void> {
        for (int i = 0; i < 50; ++i) co_await c->sendFrame(qm::frame::encode(std::string(1000 + i, letter)));
    };
    std::string received;
    std::thread reader([&] {
        std::size_t total = 0;
        // Both senders use the same sizes, 1000 to 1049 bytes plus the header, so the total is 2 *
        // (50 * 1004 + 1225) = 102,850 bytes.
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
    // The first 600 bytes are still queued because the context has not run yet, and 600 + 600
    // would exceed 1000. The refused frame leaves the queue as it was: only the first one arrives
    // below.
    EXPECT_FALSE(p.framed->enqueueFrame(std::string(600, 'b'), 1000));
    p.io.run();
    EXPECT_EQ(p.framed->queuedBytes(), 0u);
    EXPECT_EQ(p.readRaw(600), std::string(600, 'a'));
    p.framed->cancel();
    // After cancel() even a small frame is refused.
    EXPECT_FALSE(p.framed->enqueueFrame("x"));
}

TEST(QMFramedConnectionTests, ConnectingWhereNobodyListensFailsAtOnce) {
    qmtest::TempDir dir;
    asio::io_context io;
    // The directory is new and holds no such socket. The failure surfaces as the system's error,
    // not as a QMDaemonError.
    EXPECT_THROW(runOn(io, QMFramedConnection::connect(io.get_executor(), (dir / "none.sock").string())),
                 boost::system::system_error);
}

TEST(QMFramedConnectionTests, CancelEndsAWaitingReader) {
    Pair p;
    // The timer shares the context with the reader, so it fires while receive() is running it; the
    // delay lets the read begin waiting first.
    asio::steady_timer later(p.io, 50ms);
    later.async_wait([&](auto) { p.framed->cancel(); });
    expectDaemonError([&] { p.receive(); }, QMDaemonError::notConnected());
    EXPECT_EQ(p.framed->peerUID(), -1);  // closed: nothing to ask
}

TEST(QMFramedConnectionTests, PeerUIDIsThatOfTheOtherProcess) {
    Pair p;
    // Both ends of the pair belong to this process, so the peer's id is the test's own effective
    // user id.
    EXPECT_EQ(p.framed->peerUID(), static_cast<long>(::geteuid()));
}
