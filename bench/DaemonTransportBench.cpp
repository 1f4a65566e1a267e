// Daemon socket transport in process: logLine event delivery to subscribers and a
// pipelining client that disconnects. (Ping round trips and `status` are measured
// through the real daemon beside Redis in bench/daemon-socket.sh.)
//
// Targets:
//   - logLine events to one subscriber: at least 500,000 per second, none lost;
//   - a stalled subscriber (subscribed, never reading) leaves the rate of the others
//     unchanged (it is dropped once its queue is full);
//   - a client that pipelines 1,000 requests (each holding the daemon's thread for
//     1 ms, as a status does) and disconnects delays another client's ping by under
//     50 ms (the requests of a peer that has gone are dropped).
//
// Run: make bench, or build the target bench_DaemonTransportBench and run
//   build/bench/bench_DaemonTransportBench [events]

#include "Core/Async.hpp"
#include "Daemon/QMDaemonClient.hpp"
#include "Daemon/QMDaemonServer.hpp"
#include "Protocol/QMDaemonRequest.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------------------
// The daemon's transport, in process

class BenchBackend : public QMDaemonBackend {
public:
    qm::async<QMDaemonResult> handle(QMDaemonCommand) override {
        if (hold.count() > 0) std::this_thread::sleep_for(hold);
        co_return QMDaemonResult::ok();
    }
    std::chrono::microseconds hold{0};  // how long each command holds the thread
    std::shared_ptr<QMEventStream> eventStream() override { return stream; }
    std::shared_ptr<QMEventStream> stream = std::make_shared<QMEventStream>();
};

struct Server {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::shared_ptr<BenchBackend> backend = std::make_shared<BenchBackend>();
    std::shared_ptr<QMDaemonServer> server;
    std::thread thread;

    explicit Server(const std::string& path) {
        server = std::make_shared<QMDaemonServer>(io.get_executor(), backend, path, "1.23.0", "0-0");
        thread = std::thread([this] { io.run(); });
        asio::co_spawn(io, server->start(), asio::use_future).get();
    }
    ~Server() {
        asio::co_spawn(io, server->stop(), asio::use_future).get();
        work.reset();
        io.stop();
        thread.join();
        server.reset();
        backend.reset();
    }
};

// Clients on their own io threads.
struct ClientSide {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::vector<std::thread> threads;
    explicit ClientSide(int threadCount) {
        for (int i = 0; i < threadCount; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~ClientSide() {
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
};

// Reads up to `count` logLine events and answers how many arrived in order before the
// first one missing (all of them when none was lost).
qm::async<int> readEvents(std::shared_ptr<QMEventStream> stream, int count) {
    int expected = 0;
    while (expected < count) {
        auto batch = co_await stream->nextBatch(1024);
        if (batch.empty()) co_return expected;
        for (auto& event : batch) {
            auto* line = std::get_if<QMEvent::LogLine>(&event.value);
            if (!line || line->line != std::to_string(expected)) co_return expected;
            ++expected;
        }
    }
    co_return expected;
}

struct Delivery {
    double perSubscriber = 0;  // events per second that each subscriber received
    int complete = 0;          // subscribers that received every event in order
    int fewest = 0;            // events in order that the least served subscriber got
};

// Events per second to each of `subscribers` subscribers; `stalled` more subscribe and
// never read.
Delivery eventRate(const std::string& path, int subscribers, int stalled, int events) {
    Server server(path);
    ClientSide side(std::min(subscribers, 4));
    std::vector<std::shared_ptr<QMDaemonClient>> clients;
    std::vector<std::future<int>> readers;
    for (int i = 0; i < subscribers; ++i) {
        auto client = QMDaemonClient::create(path, side.io.get_executor());
        asio::co_spawn(side.io, client->connect(), asio::use_future).get();
        auto stream = asio::co_spawn(side.io, client->events(QMEventKind::logs), asio::use_future).get();
        clients.push_back(client);
        readers.push_back(asio::co_spawn(side.io, readEvents(stream, events), asio::use_future));
    }
    asio::io_context rawIO;
    std::vector<asio::local::stream_protocol::socket> sleepers;
    for (int i = 0; i < stalled; ++i) {
        sleepers.emplace_back(rawIO);
        sleepers.back().connect(asio::local::stream_protocol::endpoint(path));
        auto frame = qm::frame::encodeMessage(QMDaemonRequest{QMUUID::random(), QMDaemonCommand::subscribe(QMEventKind::all)});
        asio::write(sleepers.back(), asio::buffer(frame));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the subscriptions land

    auto service = QMServiceRef::server(QMUUID::random());
    auto start = Clock::now();
    for (int i = 0; i < events; ++i) server.backend->stream->yield(QMEvent::logLine(service, std::to_string(i)));
    Delivery delivery;
    delivery.fewest = events;
    for (auto& r : readers) {
        int received = r.get();
        delivery.complete += received == events ? 1 : 0;
        delivery.fewest = std::min(delivery.fewest, received);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    delivery.perSubscriber = events / seconds;
    for (auto& client : clients) asio::co_spawn(side.io, client->disconnect(), asio::use_future).get();
    return delivery;
}

// The longest delay (ms) of another client's ping, sent as a client that pipelined
// 1,000 requests disconnects, over `runs` runs.
double pipelineDisconnectDelay(const std::string& path, int runs) {
    double worst = 0;
    for (int run = 0; run < runs; ++run) {
        Server server(path);
        server.backend->hold = std::chrono::milliseconds(1);
        ClientSide side(1);
        auto client = QMDaemonClient::create(path, side.io.get_executor());
        asio::co_spawn(side.io, client->connect(), asio::use_future).get();
        std::string pipelined;
        for (int i = 0; i < 1000; ++i)
            pipelined += qm::frame::encodeMessage(QMDaemonRequest{QMUUID::random(), QMDaemonCommand::status()});
        {
            asio::io_context rawIO;
            asio::local::stream_protocol::socket pipeliner(rawIO);
            pipeliner.connect(asio::local::stream_protocol::endpoint(path));
            asio::write(pipeliner, asio::buffer(pipelined));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // its requests are being executed
        }
        auto start = Clock::now();
        asio::co_spawn(side.io, client->call(QMDaemonCommand{QMDaemonCommand::Ping{}}), asio::use_future).get();
        worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        asio::co_spawn(side.io, client->disconnect(), asio::use_future).get();
    }
    return worst;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    int events = argc > 1 ? std::atoi(argv[1]) : 200000;

    char folderTemplate[] = "/tmp/qm-bench-XXXXXX";
    std::string folder = mkdtemp(folderTemplate);
    std::string path = folder + "/daemon.sock";
    auto events1 = eventRate(path, 1, 0, events);
    // The comparison with and without a stalled subscriber takes the best of three
    // runs of each, which keeps the noise of a busy machine out of the ratio.
    auto best = [&](int subscribers, int stalled) {
        Delivery top{0, subscribers};
        for (int run = 0; run < 3; ++run) {
            auto d = eventRate(path, subscribers, stalled, events);
            top.perSubscriber = std::max(top.perSubscriber, d.perSubscriber);
            top.complete = std::min(top.complete, d.complete);  // a loss in any run shows
        }
        return top;
    };
    auto events4 = best(4, 0);
    auto events16 = eventRate(path, 16, 0, events / 4);
    auto events4Stalled = best(4, 1);
    double pipelineDelay = pipelineDisconnectDelay(path, 5);

    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("daemon transport (Unix-domain socket, in process)\n");
    std::printf("logLine events/s, 1 subscriber           %14.0f                  (target >= 500000, none lost; %d/1 complete, %d of %d in order)\n",
                events1.perSubscriber, events1.complete, events1.fewest, events);
    std::printf("logLine events/s each, 4 subscribers     %14.0f          (%d/4 complete)\n",
                events4.perSubscriber, events4.complete);
    std::printf("logLine events/s each, 16 subscribers    %14.0f          (%d/16 complete)\n",
                events16.perSubscriber, events16.complete);
    std::printf("logLine events/s each, 4 + 1 stalled     %14.0f   %5.2f  of the rate without it (%d/4 complete)\n",
                events4Stalled.perSubscriber, ratio(events4Stalled.perSubscriber, events4.perSubscriber),
                events4Stalled.complete);
    std::printf("ping delay while a pipelining client disconnects  %8.1f ms        (target < 50; worst of 5)\n",
                pipelineDelay);
    std::filesystem::remove_all(folder);
    bool met = events1.perSubscriber >= 500000 && events1.complete == 1 && events4Stalled.complete == 4 &&
               pipelineDelay < 50;
    std::printf("targets %s\n", met ? "met" : "NOT met");
    return 0;
}
