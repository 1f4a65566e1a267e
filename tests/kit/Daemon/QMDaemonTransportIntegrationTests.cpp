// How the daemon's socket moves many messages: replies to pipelined requests and
// bursts of events are written together, byte for byte what the encoder gives, in
// order, and a subscriber that reads keeps up with a burst larger than its queue.

#include "Daemon/QMDaemonClient.hpp"

#include "DaemonTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using qmtest::RawPeer;
using qmtest::RunningServer;

namespace {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string readBytes(RawPeer& peer, std::size_t count) {
    std::string bytes(count, '\0');
    boost::system::error_code ec;
    auto n = boost::asio::read(peer.socket(), boost::asio::buffer(bytes), ec);
    bytes.resize(n);
    return bytes;
}

const auto service = QMServiceRef::server(*QMUUID::parse("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9"));

QMEvent numberedLine(int i) { return QMEvent::logLine(service, "line " + std::to_string(i) + std::string(120, '.')); }

}  // namespace

TEST(QMDaemonTransportTests, PipelinedPingsAreAnsweredInOrderWithTheEncodersBytes) {
    RunningServer s({}, "1.23.0", "1700000000-4242");
    RawPeer peer(s.socketPath());
    std::string requests, expected;
    for (int i = 0; i < 500; ++i) {
        auto id = QMUUID::random();
        requests += qm::frame::encodeMessage(QMDaemonRequest{id, QMDaemonCommand{QMDaemonCommand::Ping{}}});
        expected += qm::frame::encodeMessage(QMDaemonResponse{id, QMDaemonResult::pong("1.23.0", "1700000000-4242")});
    }
    // Sent in pieces cut at odd places, so that requests straddle the reads.
    for (std::size_t at = 0; at < requests.size(); at += 997) peer.writeBytes(requests.substr(at, 997));
    EXPECT_EQ(readBytes(peer, expected.size()), expected);
    EXPECT_TRUE(s.backend->handled().empty());
}

// Pings sent a byte at a time (each answered on its own, at once) and far more pipelined
// pings than the socket holds replies for (answers wait for room, then follow in order):
// every one is answered under its own id, byte for byte as the encoder writes it.
TEST(QMDaemonTransportTests, PingsCutAtEveryByteOrBeyondWhatTheSocketHoldsAreAllAnsweredInOrder) {
    struct Case {
        int pings;
        std::size_t piece;
    };
    for (auto [pings, piece] : {Case{3, 1}, Case{20000, 65536}}) {
        SCOPED_TRACE(std::to_string(pings) + " pings in pieces of " + std::to_string(piece));
        RunningServer s({}, "1.23.0", "1700000000-4242");
        RawPeer peer(s.socketPath());
        std::string requests, expected;
        for (int i = 0; i < pings; ++i) {
            auto id = QMUUID::random();
            requests += qm::frame::encodeMessage(QMDaemonRequest{id, QMDaemonCommand{QMDaemonCommand::Ping{}}});
            expected += qm::frame::encodeMessage(QMDaemonResponse{id, QMDaemonResult::pong("1.23.0", "1700000000-4242")});
        }
        for (std::size_t at = 0; at < requests.size(); at += piece) peer.writeBytes(requests.substr(at, piece));
        EXPECT_TRUE(readBytes(peer, expected.size()) == expected);
    }
}

// The events pile up while the server's thread is held; once it is free they go out
// at the pace of the subscriber, so one that reads gets every one although together
// they are well above its queue's limit. (Every event of the burst is paced and the
// reader is never taken for stalled: on a busy machine the reading thread may wait
// long for its turn, and the test is about pacing, not about how fast it reads.)
TEST(QMDaemonTransportTests, ABurstLargerThanTheQueueReachesASubscriberThatReads) {
    constexpr int count = 22000;
    QMDaemonServer::Options options;
    options.subscriberBacklogLimit = 4 * 1024 * 1024;
    options.eventPacingBacklog = count + 1;
    options.subscriberStallTimeout = 60s;
    RunningServer s(options);
    RawPeer subscriber(s.socketPath());
    auto subscription = subscriber.request(QMDaemonCommand::subscribe(QMEventKind::logs));
    ASSERT_TRUE(subscriber.read());

    std::string expected;
    for (int i = 0; i < count; ++i)
        expected += qm::frame::encodeMessage(QMDaemonResponse{subscription, QMDaemonResult{QMDaemonResult::Event{numberedLine(i)}}});
    ASSERT_GT(expected.size(), options.subscriberBacklogLimit * 3 / 2);

    std::string received;
    std::thread reader([&] { received = readBytes(subscriber, expected.size()); });
    s.backend->answer = [](const QMDaemonCommand&) -> qm::async<QMDaemonResult> {
        std::this_thread::sleep_for(300ms);
        co_return QMDaemonResult::ok();
    };
    RawPeer busy(s.socketPath());
    busy.request(QMDaemonCommand::status());
    ASSERT_TRUE(eventually([&] { return !s.backend->handled().empty(); }));
    for (int i = 0; i < count; ++i) s.backend->emit(numberedLine(i));
    reader.join();
    ASSERT_EQ(received.size(), expected.size()) << "the subscriber was dropped";
    EXPECT_TRUE(received == expected);
    EXPECT_TRUE(busy.read());
    EXPECT_EQ(s.peerCount(), 2u);
}

TEST(QMDaemonTransportTests, AClientStreamGetsABurstCompleteAndInOrder) {
    RunningServer s;
    auto client = QMDaemonClient::create(s.socketPath());
    client->connectBlocking();
    auto logs = client->eventsBlocking(QMEventKind::logs);
    constexpr int count = 20000;
    for (int i = 0; i < count; ++i) s.backend->emit(numberedLine(i));
    for (int i = 0; i < count; ++i) {
        auto event = logs->nextBlocking(10s);
        ASSERT_TRUE(event) << "after " << i;
        ASSERT_EQ(qm::json::toSocketText(*event), qm::json::toSocketText(numberedLine(i)));
    }
    // Replies still find their callers between the events.
    EXPECT_EQ(client->pingBlocking().version, "1.23.0");
    client->disconnectBlocking();
}

// While the daemon is busy with one request, the peer sends its next requests
// with an out-of-band byte, or descriptors beside one of them, in between. The
// daemon's read stops short at those, with the last request still queued and no
// new readiness event to come for it: every request is answered all the same.
TEST(QMDaemonTransportTests, RequestsAroundAnOutOfBandByteOrDescriptorsAreAllAnswered) {
    const auto ping = [](const QMUUID& id) {
        return qm::frame::encodeMessage(QMDaemonRequest{id, QMDaemonCommand{QMDaemonCommand::Ping{}}});
    };
    struct Case {
        const char* name;
        void (*between)(int socket, const std::string& request);
    };
    const Case cases[] = {
        {"an out-of-band byte",
         [](int socket, const std::string& request) {
             ASSERT_EQ(::send(socket, "!", 1, MSG_OOB), 1);
             ASSERT_EQ(::send(socket, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
         }},
        {"a request with a descriptor beside it",
         [](int socket, const std::string& request) {
             ASSERT_EQ(qmtest::sendWithDescriptor(socket, request), static_cast<long>(request.size()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningServer s;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        // The daemon's thread waits inside the first request until the others are sent.
        s.backend->answer = [released](const QMDaemonCommand&) -> qm::async<QMDaemonResult> {
            released.wait();
            co_return QMDaemonResult::ok();
        };
        RawPeer peer(s.socketPath());
        const auto busy = peer.request(QMDaemonCommand::status());
        const std::vector<QMUUID> ids = {QMUUID::random(), QMUUID::random(), QMUUID::random()};
        peer.writeBytes(ping(ids[0]));
        c.between(peer.socket().native_handle(), ping(ids[1]));
        peer.writeBytes(ping(ids[2]));
        release.set_value();

        std::vector<QMUUID> answered;
        while (answered.size() < 4) {
            pollfd readable{peer.socket().native_handle(), POLLIN, 0};
            if (::poll(&readable, 1, 10'000) != 1) break;  // no answer is coming
            auto response = peer.read();
            if (!response) break;
            answered.push_back(response->id);
        }
        EXPECT_EQ(answered, (std::vector<QMUUID>{busy, ids[0], ids[1], ids[2]}));
    }
}
