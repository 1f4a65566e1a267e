// Daemon socket transport: ping round trips and logLine event delivery, side by side
// with Redis's PING over a Unix-domain socket on the same machine.
//
// Targets:
//   - ping round trips over one connection: at least 1.0x Redis's PING rate with one
//     client;
//   - ping round trips over sixteen connections: at least 1.0x Redis's PING rate with
//     sixteen clients;
//   - logLine events to one subscriber: at least 500,000 per second, none lost;
//   - a stalled subscriber (subscribed, never reading) leaves the rate of the others
//     unchanged (it is dropped once its queue is full);
//   - a client that pipelines 1,000 requests (each holding the daemon's thread for
//     1 ms, as a status does) and disconnects delays another client's ping by under
//     50 ms (the requests of a peer that has gone are dropped).
//
// Each ping figure is the best of three runs of each side, taken in turns.
// Like with like: redis-benchmark drives all its connections from one thread (its
// default), and so does this side: every daemon client of a ping run shares one
// client thread, and the server has one thread, as redis-server does.
//
// Run: make bench, or build the target bench_DaemonTransportBench and run
//   build/bench/bench_DaemonTransportBench [round trips per connection] [events]
// It starts its own redis-server (Debian's redis-server and redis-tools) on a socket
// in a temporary folder and runs redis-benchmark against it.

#include "Core/Async.hpp"
#include "Daemon/QMDaemonClient.hpp"
#include "Daemon/QMDaemonServer.hpp"
#include "Protocol/QMDaemonRequest.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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

extern char** environ;

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------------------
// Redis, the well-known peer

pid_t spawn(const std::vector<std::string>& args, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Requests per second of redis-benchmark's PING_MBULK line; 0 when it cannot be run.
double redisPingRate(const std::string& socket, const std::string& folder, int clients, int requests) {
    auto out = folder + "/redis-benchmark-" + std::to_string(clients) + ".txt";
    pid_t pid = spawn({"/usr/bin/redis-benchmark", "-s", socket, "-t", "ping", "-c", std::to_string(clients), "-n",
                       std::to_string(requests), "-q"},
                      out);
    if (pid < 0) return 0;
    int status;
    waitpid(pid, &status, 0);
    // Lines look like "PING_MBULK: 61349.69 requests per second, p50=0.015 msec" (after
    // carriage-return progress updates).
    auto text = readAll(out);
    auto at = text.rfind("PING_MBULK: ");
    if (at == std::string::npos) return 0;
    return std::atof(text.c_str() + at + 12);
}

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

qm::async<void> pingLoop(std::shared_ptr<QMDaemonClient> client, int count) {
    for (int i = 0; i < count; ++i) co_await client->call(QMDaemonCommand{QMDaemonCommand::Ping{}});
}

// Round trips per second over `connections` connections, each making `perConnection` pings.
double pingRate(const std::string& path, int connections, int perConnection) {
    Server server(path);
    ClientSide side(1);
    std::vector<std::shared_ptr<QMDaemonClient>> clients;
    for (int i = 0; i < connections; ++i) {
        auto client = QMDaemonClient::create(path, side.io.get_executor());
        asio::co_spawn(side.io, client->connect(), asio::use_future).get();
        clients.push_back(client);
    }
    auto start = Clock::now();
    std::vector<std::future<void>> done;
    for (auto& client : clients) done.push_back(asio::co_spawn(side.io, pingLoop(client, perConnection), asio::use_future));
    for (auto& f : done) f.get();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& client : clients) asio::co_spawn(side.io, client->disconnect(), asio::use_future).get();
    return connections * perConnection / seconds;
}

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
    int pings = argc > 1 ? std::atoi(argv[1]) : 50000;
    int events = argc > 2 ? std::atoi(argv[2]) : 200000;

    char folderTemplate[] = "/tmp/qm-bench-XXXXXX";
    std::string folder = mkdtemp(folderTemplate);
    std::string redisSocket = folder + "/redis.sock";
    pid_t redis = spawn({"/usr/bin/redis-server", "--port", "0", "--unixsocket", redisSocket, "--save", "",
                         "--appendonly", "no", "--dir", folder},
                        folder + "/redis.log");
    for (int i = 0; i < 200 && !std::filesystem::exists(redisSocket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string path = folder + "/daemon.sock";
    // Each side's best of three runs, taken in turns, so that a burst of load on a
    // shared machine does not fall on one side only.
    double redis1 = 0, redis16 = 0, ping1 = 0, ping16 = 0;
    for (int run = 0; run < 3; ++run) {
        redis1 = std::max(redis1, redisPingRate(redisSocket, folder, 1, pings));
        ping1 = std::max(ping1, pingRate(path, 1, pings));
        redis16 = std::max(redis16, redisPingRate(redisSocket, folder, 16, pings * 4));
        ping16 = std::max(ping16, pingRate(path, 16, pings / 4));
    }
    if (redis > 0) {
        kill(redis, SIGTERM);
        waitpid(redis, nullptr, 0);
    }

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
    std::printf("daemon transport (Unix-domain socket)           quillmered      redis PING   ratio\n");
    std::printf("ping round trips/s, 1 connection         %14.0f  %14.0f   %5.2f  (target >= 1.00)\n", ping1, redis1,
                ratio(ping1, redis1));
    std::printf("ping round trips/s, 16 connections       %14.0f  %14.0f   %5.2f  (target >= 1.00)\n", ping16, redis16,
                ratio(ping16, redis16));
    std::printf("logLine events/s, 1 subscriber           %14.0f                  (target >= 500000, none lost; %d/1 complete, %d of %d in order)\n",
                events1.perSubscriber, events1.complete, events1.fewest, events);
    std::printf("logLine events/s each, 4 subscribers     %14.0f  %14.0f          (%d/4 complete)\n",
                events4.perSubscriber, redis16, events4.complete);
    std::printf("logLine events/s each, 16 subscribers    %14.0f  %14.0f          (%d/16 complete)\n",
                events16.perSubscriber, redis16, events16.complete);
    std::printf("logLine events/s each, 4 + 1 stalled     %14.0f  %14.0f   %5.2f  of the rate without it (%d/4 complete)\n",
                events4Stalled.perSubscriber, redis16, ratio(events4Stalled.perSubscriber, events4.perSubscriber),
                events4Stalled.complete);
    std::printf("ping delay while a pipelining client disconnects  %8.1f ms        (target < 50; worst of 5)\n",
                pipelineDelay);
    std::filesystem::remove_all(folder);
    bool met = ratio(ping1, redis1) >= 1.0 && ratio(ping16, redis16) >= 1.0 && events1.perSubscriber >= 500000 &&
               events1.complete == 1 &&
               events4Stalled.complete == 4 && pipelineDelay < 50;
    std::printf("targets %s\n", met ? "met" : "NOT met");
    return 0;
}
