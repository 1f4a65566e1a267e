// Runs the reverse proxy and the DNS responder on their own, for the benchmark
// scripts bench/proxy-vs-nginx.sh and bench/dns-vs-dnsmasq.sh.
//
//   qm-network-bench-host --proxy-port P --dns-port D --route bench.test=8081 [--threads N]
//
// Prints "ready" once both listen, then serves until standard input closes.

#include "Core/Async.hpp"
#include "Services/Network/QMDNSServer.hpp"
#include "Services/Network/QMProxyServer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

// Parses the options, then builds a proxy and a DNS server that share one routing table: a name
// registered with the proxy is also what the DNS callback looks up. Listening runs on one
// io_context with its own thread, while the proxy is handed the executors of further
// single-threaded contexts for its connections. The main thread only starts the servers, reports
// readiness and waits on standard input.
int main(int argc, char** argv) {
    std::uint16_t proxyPort = 0, dnsPort = 0;
    int threads = static_cast<int>(std::thread::hardware_concurrency());
    std::vector<std::pair<std::string, int>> routes;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--proxy-port") proxyPort = static_cast<std::uint16_t>(std::stoi(value));
        else if (flag == "--dns-port") dnsPort = static_cast<std::uint16_t>(std::stoi(value));
        else if (flag == "--threads") threads = std::max(1, std::stoi(value));
        else if (flag == "--route") {
            // "bench.test=8081" splits at index 10 into the name "bench.test" and port 8081.
            auto eq = value.find('=');
            routes.emplace_back(value.substr(0, eq), std::stoi(value.substr(eq + 1)));
        } else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }

    // Listeners and the DNS responder on one thread.
    boost::asio::io_context context(1);
    // Without the guard, run() would return at once, as nothing is queued until the servers start.
    auto guard = boost::asio::make_work_guard(context);
    std::vector<std::thread> pool;
    pool.emplace_back([&] { context.run(); });

    // Connections spread over one single-threaded io_context per thread.
    std::vector<std::unique_ptr<boost::asio::io_context>> workers;
    QMProxyServer::Options options;
    for (int i = 0; i < threads; ++i) {
        // Held by pointer because an io_context cannot be moved when the vector grows.
        workers.push_back(std::make_unique<boost::asio::io_context>(1));
        options.connectionExecutors.push_back(workers.back()->get_executor());
    }
    for (auto& worker : workers)
        pool.emplace_back([w = worker.get()] {
            auto keep = boost::asio::make_work_guard(*w);
            w->run();
        });
    auto proxy = std::make_shared<QMProxyServer>(context.get_executor(), proxyPort, 0, options);
    for (const auto& [name, port] : routes) proxy->register_(name, port, QMUUID::random());
    auto dns = std::make_shared<QMDNSServer>(context.get_executor(), dnsPort,
                                             [proxy](const std::string& name) { return proxy->port(name).has_value(); });
    try {
        // get() blocks until start() finishes on the context's thread, which must already be
        // running, and rethrows its exception here. Port 0 skips the server.
        if (proxyPort) boost::asio::co_spawn(context, proxy->start(), boost::asio::use_future).get();
        if (dnsPort) boost::asio::co_spawn(context, dns->start(), boost::asio::use_future).get();
    } catch (const std::exception& error) {
        std::cerr << "cannot start: " << error.what() << "\n";
        // Leaving main normally would destroy joinable threads, which calls std::terminate.
        std::_Exit(1);
    }
    std::cout << "ready proxy=" << proxy->httpPort() << " dns=" << dns->boundPort() << std::endl;

    char byte;
    // Input bytes are discarded; end of file or a read error ends the loop.
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    std::_Exit(0);
}
