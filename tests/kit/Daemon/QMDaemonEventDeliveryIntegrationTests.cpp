// Events reach a client's streams in the order the daemon sent them, each stream
// with every event of its kind, while replies to the client's calls arrive between
// them; and a subscriber that reads too slowly is still let go at its limit, after
// a gap-free beginning.

#include "DaemonTestSupport.hpp"

#include "Daemon/QMDaemonClient.hpp"

#include <gtest/gtest.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using qmtest::RawPeer;
using qmtest::RunningServer;

namespace {

// Event `i` of a run: every fifth a projects event, the others log lines "<i>".
QMEvent numbered(int i) {
    if (i % 5 == 0) return QMEvent::projectsChanged({});
    return qmtest::logLine(std::to_string(i));
}

// The number a log line carries, or -1 for a projects event.
int numberOf(const QMEvent& event) {
    if (auto* line = std::get_if<QMEvent::LogLine>(&event.value)) return std::stoi(line->line);
    return std::holds_alternative<QMEvent::ProjectsChanged>(event.value) ? -1 : -2;
}

// A daemon on a socket of its own that answers the client's subscription and
// then sends what `burst` makes of the subscription's id in one write, so that
// the client reads it together; it stays connected until it goes.
class ScriptedDaemon {
public:
    explicit ScriptedDaemon(std::function<std::string(const QMUUID&)> burst)
        : acceptor_(io_, boost::asio::local::stream_protocol::endpoint(path())),
          thread_([this, burst = std::move(burst)] {
              namespace asio = boost::asio;
              asio::local::stream_protocol::socket socket(io_);
              acceptor_.accept(socket);
              std::string header(4, '\0');
              asio::read(socket, asio::buffer(header));
              std::string body(qm::frame::bodyLength(header), '\0');
              asio::read(socket, asio::buffer(body));
              const auto subscribe = qm::frame::decodeMessage<QMDaemonRequest>(body);
              asio::write(socket, asio::buffer(qm::frame::encodeMessage(
                                      QMDaemonResponse{subscribe.id, QMDaemonResult::ok()})));
              asio::write(socket, asio::buffer(burst(subscribe.id)));
              done_.get_future().wait();
          }) {}
    ~ScriptedDaemon() {
        done_.set_value();
        thread_.join();
    }
    std::string path() const { return (dir_ / "fake.sock").string(); }

private:
    qmtest::TempDir dir_;
    boost::asio::io_context io_;
    boost::asio::local::stream_protocol::acceptor acceptor_;
    std::promise<void> done_;
    std::thread thread_;
};

}  // namespace

TEST(QMDaemonEventDeliveryTests, EveryStreamGetsItsEventsInOrderWhileCallsAreAnswered) {
    RunningServer s;
    auto client = QMDaemonClient::create(s.socketPath());
    client->connectBlocking();
    auto logs = client->eventsBlocking(QMEventKind::logs);
    auto all = client->eventsBlocking(QMEventKind::all);

    constexpr int count = 30000;
    std::atomic<bool> calling = true;
    std::thread caller([&] {
        while (calling) EXPECT_EQ(client->pingBlocking().version, "1.23.0");
    });
    for (int i = 0; i < count; ++i) s.backend->emit(numbered(i));

    for (int i = 0; i < count; ++i) {
        auto event = all->nextBlocking(10s);
        ASSERT_TRUE(event) << "all: after " << i;
        ASSERT_EQ(numberOf(*event), i % 5 == 0 ? -1 : i);
    }
    for (int i = 0; i < count; ++i) {
        if (i % 5 == 0) continue;
        auto event = logs->nextBlocking(10s);
        ASSERT_TRUE(event) << "logs: before " << i;
        ASSERT_EQ(numberOf(*event), i);
    }
    calling = false;
    caller.join();
    EXPECT_EQ(all->pending(), 0u);
    EXPECT_EQ(logs->pending(), 0u);
}

TEST(QMDaemonEventDeliveryTests, EventsReadTogetherWithAFrameThatEndsTheConnectionAreNotLost) {
    // Events and an undecodable frame, in one write.
    ScriptedDaemon daemon([](const QMUUID& id) {
        std::string burst;
        for (int i = 1; i <= 100; ++i)
            burst += qm::frame::encodeMessage(QMDaemonResponse{id, QMDaemonResult::event(numbered(i))});
        return burst + qm::frame::encode(R"({"id":"x","result":{}})");
    });
    auto client = QMDaemonClient::create(daemon.path());
    client->connectBlocking();
    auto events = client->eventsBlocking(QMEventKind::all);
    for (int i = 1; i <= 100; ++i) {
        auto event = events->nextBlocking(10s);
        ASSERT_TRUE(event) << "before " << i;
        EXPECT_EQ(numberOf(*event), i % 5 == 0 ? -1 : i);
    }
    EXPECT_EQ(events->nextBlocking(10s), std::nullopt);
    EXPECT_TRUE(events->isFinished());
}

TEST(QMDaemonEventDeliveryTests, ASlowReaderIsLetGoAtItsLimitAfterAGapFreeBeginning) {
    QMDaemonServer::Options options;
    options.subscriberBacklogLimit = 256 * 1024;
    RunningServer s(options);
    RawPeer slow(s.socketPath());
    slow.request(QMDaemonCommand::subscribe(QMEventKind::logs));
    ASSERT_TRUE(slow.read());

    constexpr int count = 6000;
    for (int i = 0; i < count; ++i) s.backend->emit(qmtest::logLine(std::to_string(i) + std::string(500, '.')));
    int received = 0;
    auto expectNext = [&](const QMDaemonResponse& response) {
        auto* event = std::get_if<QMDaemonResult::Event>(&response.result.value);
        ASSERT_TRUE(event);
        const auto& line = std::get<QMEvent::LogLine>(event->_0.value).line;
        ASSERT_EQ(line.substr(0, line.find('.')), std::to_string(received));
        ++received;
    };
    // A few, then nothing while the rest pile up.
    for (int i = 0; i < 50; ++i) {
        auto response = slow.read();
        ASSERT_TRUE(response);
        expectNext(*response);
    }
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (s.peerCount() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(s.peerCount(), 0u);
    while (auto response = slow.read()) expectNext(*response);  // what was written before it was let go
    EXPECT_LT(received, count);
}

// A frame holding a NUL byte is no JSON text, also where only the event inside
// its envelope is read: the client takes the events before it and then ends the
// connection, as it does for any frame that does not decode.
TEST(QMDaemonEventDeliveryTests, AnEventFrameHoldingANulByteEndsTheConnection) {
    ScriptedDaemon daemon([](const QMUUID& id) {
        std::string burst = qm::frame::encodeMessage(QMDaemonResponse{id, QMDaemonResult::event(numbered(1))});
        // The event's text, then a NUL byte and more, inside the envelope.
        const std::string event = qm::json::toSocketText(numbered(2));
        burst += qm::frame::encode(R"({"id":")" + id.uuidString() + R"(","result":{"event":{"_0":)" + event +
                                   std::string(1, '\0') + R"(junk}}})");
        return burst + qm::frame::encodeMessage(QMDaemonResponse{id, QMDaemonResult::event(numbered(3))});
    });
    auto client = QMDaemonClient::create(daemon.path());
    client->connectBlocking();
    auto events = client->eventsBlocking(QMEventKind::all);
    auto first = events->nextBlocking(10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(numberOf(*first), 1);
    EXPECT_EQ(events->nextBlocking(10s), std::nullopt);
    EXPECT_TRUE(events->isFinished());
}
