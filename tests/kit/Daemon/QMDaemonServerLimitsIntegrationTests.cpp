// What a hostile or careless peer can make the server hold: open connections, frames
// left half sent, requests of a peer that has gone, replies nobody reads.

#include "DaemonTestSupport.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <utility>

using namespace std::chrono_literals;
using qmtest::RawPeer;
using qmtest::RunningServer;

namespace {

// True when the daemon closes the connection within `limit` (reading and discarding
// whatever it still sends); false when it stays open that long.
bool closedWithin(RawPeer& peer, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const int fd = peer.socket().native_handle();
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        pollfd descriptor{fd, POLLIN, 0};
        if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
    }
}

// True when the daemon has closed its end, whatever it sent before is still unread.
bool hasBeenClosed(RawPeer& peer) {
    pollfd descriptor{peer.socket().native_handle(), POLLRDHUP, 0};
    return ::poll(&descriptor, 1, 0) == 1 && (descriptor.revents & (POLLRDHUP | POLLHUP)) != 0;
}

bool answersPing(RawPeer& peer) {
    auto id = peer.request(QMDaemonCommand{QMDaemonCommand::Ping{}});
    auto response = peer.read();
    return response && response->id == id;
}

std::size_t queuedBytes(RunningServer& s) {
    return s.run([](std::shared_ptr<QMDaemonServer> server) -> qm::async<std::size_t> {
        co_return co_await qm::onStrand(server->strand(), [](std::shared_ptr<QMDaemonServer> server) -> qm::async<std::size_t> {
            co_return server->queuedBytes();
        }(server));
    }(s.server));
}

// `count` status requests in a row, as one pipelining client sends them.
std::string statusRequests(int count) {
    std::string frames;
    for (int i = 0; i < count; ++i)
        frames += qm::frame::encodeMessage(QMDaemonRequest{QMUUID::random(), QMDaemonCommand::status()});
    return frames;
}

// Every command holds the server's thread for `duration`, as a status with its port
// checks does.
void holdTheThread(RunningServer& s, std::chrono::milliseconds duration) {
    s.backend->answer = [duration](const QMDaemonCommand&) -> qm::async<QMDaemonResult> {
        std::this_thread::sleep_for(duration);
        co_return QMDaemonResult::ok();
    };
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace

TEST(QMDaemonServerLimitsTests, APeerStoppingInsideAFrameIsClosedButAnIdleOneIsNot) {
    QMDaemonServer::Options options;
    options.partialFrameTimeout = 200ms;
    RunningServer s(options);

    RawPeer halfHeader(s.socketPath());
    halfHeader.writeBytes(std::string("\0\0", 2));
    RawPeer halfBody(s.socketPath());
    const auto frame = qm::frame::encodeMessage(QMDaemonRequest{QMUUID::random(), QMDaemonCommand{QMDaemonCommand::Ping{}}});
    halfBody.writeBytes(frame.substr(0, frame.size() / 2));
    // Between frames nobody is idle: a subscriber waiting for events, or a peer that
    // has sent nothing yet.
    RawPeer subscriber(s.socketPath());
    subscriber.request(QMDaemonCommand::subscribe(QMEventKind::all));
    ASSERT_TRUE(subscriber.read());
    RawPeer silent(s.socketPath());

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(closedWithin(halfHeader, 5s));
    EXPECT_TRUE(closedWithin(halfBody, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(answersPing(subscriber));
    EXPECT_TRUE(answersPing(silent));
    s.backend->emit(qmtest::logLine("still subscribed"));
    auto event = subscriber.read();
    ASSERT_TRUE(event);
    EXPECT_EQ(qmtest::eventName(*event), "logLine");
}

TEST(QMDaemonServerLimitsTests, ConnectionsPastTheCapAreClosedAndRoomIsMadeWhenOneCloses) {
    QMDaemonServer::Options options;
    options.maxConnections = 3;
    RunningServer s(options);
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<RawPeer>(s.socketPath()));
        ASSERT_TRUE(answersPing(*peers.back()));
    }
    RawPeer refused(s.socketPath());
    EXPECT_TRUE(closedWithin(refused, 5s));
    EXPECT_EQ(s.peerCount(), 3u);

    peers.erase(peers.begin());
    ASSERT_TRUE(eventually([&] { return s.peerCount() == 2; }));
    RawPeer admitted(s.socketPath());
    EXPECT_TRUE(answersPing(admitted));
    for (auto& peer : peers) EXPECT_TRUE(answersPing(*peer));
}

// Past the cap a new connection takes the place of the one idle longest (no
// request under way, no subscription): a client is never locked out by idle
// connections. With none idle, its first request is answered with the
// refusal in words before it is closed.
TEST(QMDaemonServerLimitsTests, PastTheCapANewConnectionTakesThePlaceOfTheIdlestOrIsToldWhyNot) {
    QMDaemonServer::Options options;
    options.maxConnections = 3;
    options.idleBeforeMakingRoom = 0s;
    RunningServer s(options);
    RawPeer subscriber(s.socketPath());
    subscriber.request(QMDaemonCommand::subscribe(QMEventKind::logs));
    ASSERT_TRUE(subscriber.read());
    RawPeer idlest(s.socketPath());
    ASSERT_TRUE(answersPing(idlest));
    std::this_thread::sleep_for(10ms);
    RawPeer idle(s.socketPath());
    ASSERT_TRUE(answersPing(idle));

    RawPeer newcomer(s.socketPath());
    EXPECT_TRUE(answersPing(newcomer));
    EXPECT_TRUE(closedWithin(idlest, 5s));
    EXPECT_TRUE(answersPing(idle));
    EXPECT_EQ(s.peerCount(), 3u);

    // Every connection subscribed: none to make room with.
    for (auto* peer : {&idle, &newcomer}) {
        peer->request(QMDaemonCommand::subscribe(QMEventKind::logs));
        ASSERT_TRUE(peer->read());
    }
    RawPeer refused(s.socketPath());
    refused.request(QMDaemonCommand{QMDaemonCommand::Ping{}});
    auto answer = refused.read();
    ASSERT_TRUE(answer);
    auto* failure = std::get_if<QMDaemonResult::Failure>(&answer->result.value);
    ASSERT_TRUE(failure);
    EXPECT_NE(std::string(failure->_0.what()).find("connections, the most it serves at once"), std::string::npos)
        << failure->_0.what();
    EXPECT_TRUE(closedWithin(refused, 5s));
    EXPECT_TRUE(answersPing(subscriber));
}

TEST(QMDaemonServerLimitsTests, RequestsOfAPeerThatHasGoneAreDroppedAndOthersAreAnsweredMeanwhile) {
    RunningServer s;
    holdTheThread(s, 10ms);
    const auto pipelined = statusRequests(1000);
    RawPeer other(s.socketPath());
    ASSERT_TRUE(answersPing(other));
    {
        RawPeer pipeliner(s.socketPath());
        pipeliner.writeBytes(pipelined);
        ASSERT_TRUE(eventually([&] { return !s.backend->handled().empty(); }));
    }  // gone without reading a reply

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(answersPing(other));
    // What was read of the 1,000 would take seconds; a generous margin for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // Nothing more of the gone peer's requests runs.
    const auto executed = s.backend->handled().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.backend->handled().size(), executed);
    EXPECT_LT(executed, 20u);
}

TEST(QMDaemonServerLimitsTests, PipelinedRequestsOfALivePeerTakeTurnsWithOthers) {
    RunningServer s;
    holdTheThread(s, 5ms);
    const auto pipelined = statusRequests(400);
    RawPeer other(s.socketPath());
    RawPeer pipeliner(s.socketPath());
    pipeliner.writeBytes(pipelined);
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(answersPing(other));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // 400 in a row would take 2 s
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(pipeliner.read()) << i;
}

TEST(QMDaemonServerLimitsTests, UnreadRepliesAcrossAllConnectionsStayBounded) {
    QMDaemonServer::Options options;
    options.replyBacklogLimit = 1024 * 1024;
    options.totalBacklogLimit = 3 * 1024 * 1024;
    RunningServer s(options);
    s.backend->answer = [](const QMDaemonCommand&) -> qm::async<QMDaemonResult> {
        co_return QMDaemonResult::failure(QMDaemonError::operationFailed(std::string(256 * 1024, 'x')));
    };
    const auto requests = statusRequests(40);
    std::vector<std::unique_ptr<RawPeer>> readers;  // that never read
    for (int i = 0; i < 5; ++i) {
        readers.push_back(std::make_unique<RawPeer>(s.socketPath()));
        readers.back()->writeBytes(requests);
    }
    // Each alone stays under its own limit; together they would hold about 6 MiB.
    // Until every connection waits with its replies unread.
    std::size_t handled = 0;
    ASSERT_TRUE(eventually([&] {
        const auto before = s.backend->handled().size();
        std::this_thread::sleep_for(300ms);
        return std::exchange(handled, s.backend->handled().size()) == before && handled == before && handled > 0;
    }, 10s));
    EXPECT_LE(queuedBytes(s), options.totalBacklogLimit);
    int closed = 0;
    for (auto& reader : readers) closed += hasBeenClosed(*reader) ? 1 : 0;
    EXPECT_GE(closed, 1);
    EXPECT_LT(closed, 5);
    RawPeer fresh(s.socketPath());
    EXPECT_TRUE(answersPing(fresh));
}
