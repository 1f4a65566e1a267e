// The proxy's HTTPS listener side by side with nginx terminating TLS with the
// same RSA-2048 certificate (made by our certificate authority), both relaying
// to one nginx that serves a 1 KiB file on a plain loopback port. It measures the
// proxy alone, on a context of its own; bench/daemon-proxy-vs-nginx.sh measures it
// as quillmered runs it.
//
// Targets:
//   - keep-alive requests/s (wrk -t4 -c100): at least nginx's;
//   - new handshakes/s (wrk with "Connection: close", one TLS handshake per
//     request): at least nginx's;
//   - reported, no target: how long the HTTPS port refuses connections while
//     startTLS replaces the listener.
//
// Run: make bench, or build the target bench_ProxyTLSBench and run
//   build/bench/bench_ProxyTLSBench [seconds per wrk run]
// Needs nginx and wrk (Debian packages); without them it says so and stops.

#include "lib/BenchPorts.hpp"
#include "Core/Process/QMChildProcess.hpp"
#include "Core/Process/QMSubprocess.hpp"
#include "Services/Network/QMCertificateService.hpp"
#include "Services/Network/QMProxyServer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Claims success for every change without making one and finds nothing on lookup, so the
// certificate service can make its authority and server certificate while the machine's own trust
// settings stay as they were. wrk doesn't verify certificates, so the runs need no trusted
// authority.
class TrustNothing : public QMTrustStore {
    std::int32_t addCertificate(const std::string&, const std::string&) override { return success; }
    std::int32_t deleteCertificate(const std::string&) override { return success; }
    std::int32_t copyTrustSettings(const std::string&) override { return itemNotFound; }
    std::int32_t setTrustSettings(const std::string&) override { return success; }
    std::int32_t removeTrustSettings(const std::string&) override { return success; }
};

using qmbench::freePort;

// One blocking TCP connect over loopback, closed at once with no TLS handshake: true means only
// that a listener holds the port. A refused connect returns false, which the gap watcher in main
// counts as the port being down.
bool accepts(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// Up to 200 tries with 25 ms between them, so it gives up after about 5 s.
bool waitUntilAccepting(std::uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        if (accepts(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// Requests per second that wrk reports; 0 when it failed.
double wrkRate(std::uint16_t port, int seconds, bool closeEach) {
    // The URL names the server by address, so this Host header is what carries bench.test, the
    // name main registers with the proxy. Both sides get the same header and so the same request.
    std::vector<std::string> arguments{"-t4", "-c100", "-d" + std::to_string(seconds) + "s", "-H", "Host: bench.test"};
    if (closeEach) arguments.insert(arguments.end(), {"-H", "Connection: close"});
    arguments.push_back("https://127.0.0.1:" + std::to_string(port) + "/file.bin");
    auto result = QMSubprocess::runSynchronously("/usr/bin/wrk", arguments, std::nullopt, {}, true, seconds + 60);
    std::smatch match;
    static const std::regex rate(R"(Requests/sec:\s+([0-9.]+))");
    // Without a rate line the run counts as 0, and wrk's own output goes to stderr to show why.
    // The std::max in main then keeps the other round's figure.
    if (!std::regex_search(result.output, match, rate)) {
        std::fprintf(stderr, "wrk: %s\n", result.output.c_str());
        return 0;
    }
    return std::stod(match[1]);
}

// One nginx plays two parts: the plain server on backendPort that both proxies relay to, and the
// TLS front on tlsPort. HTTP/1.1 with an empty Connection header lets that front reuse its backend
// connections; otherwise it would pay for a new one per request and the comparison would be
// skewed. "daemon off" keeps nginx in the foreground as the child that main started, and the temp
// paths lie in the folder so that it runs without root.
std::string nginxConfiguration(const fs::path& folder, std::uint16_t backendPort, std::uint16_t tlsPort,
                               const fs::path& certificate, const fs::path& key) {
    auto f = folder.string();
    // Started as root, nginx would switch its workers to an unprivileged user, who can't enter the
    // folder: mkdtemp creates it with mode 0700.
    return std::string(geteuid() == 0 ? "user root;\n" : "") +
           "worker_processes auto;\n"
           "daemon off;\n"
           "pid " + f + "/nginx.pid;\n"
           "error_log " + f + "/error.log;\n"
           "events { worker_connections 4096; }\n"
           "http {\n"
           "  access_log off;\n"
           "  client_body_temp_path " + f + "/tmp; proxy_temp_path " + f + "/tmp;\n"
           "  fastcgi_temp_path " + f + "/tmp; uwsgi_temp_path " + f + "/tmp; scgi_temp_path " + f + "/tmp;\n"
           "  upstream backend { server 127.0.0.1:" + std::to_string(backendPort) + "; keepalive 64; }\n"
           "  server { listen 127.0.0.1:" + std::to_string(backendPort) + "; root " + f + "/www; }\n"
           "  server {\n"
           "    listen 127.0.0.1:" + std::to_string(tlsPort) + " ssl;\n"
           "    ssl_protocols TLSv1.2 TLSv1.3;\n"
           "    ssl_certificate " + certificate.string() + ";\n"
           "    ssl_certificate_key " + key.string() + ";\n"
           "    location / { proxy_pass http://backend; proxy_http_version 1.1;\n"
           "                 proxy_set_header Connection \"\"; proxy_set_header Host $host; }\n"
           "  }\n"
           "}\n";
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    if (!fs::exists("/usr/sbin/nginx") || !fs::exists("/usr/bin/wrk")) {
        std::printf("proxy TLS benchmark skipped: nginx and wrk are needed\n");
        return 0;
    }
    char pattern[] = "/tmp/qm-tls-bench-XXXXXX";
    fs::path folder = mkdtemp(pattern);
    fs::create_directories(folder / "www");
    fs::create_directories(folder / "tmp");
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before nginx starts. The same holds for nginx.conf below.
    std::ofstream(folder / "www" / "file.bin") << std::string(1024, 'x');

    // hardware_concurrency may return 0 when the count is unknown; the pool still gets two
    // threads.
    unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    asio::io_context context(static_cast<int>(threads));
    // Keeps run() from returning while nothing is queued. Without it the pool threads could end
    // before the first co_spawn, and the get() on its future would wait forever.
    auto guard = asio::make_work_guard(context);
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&] { context.run(); });

    // One certificate for both: ours reads the bundle, nginx the PEM files of it.
    QMCertificateService certificates(context.get_executor(), folder / "ssl",
                                      {.trustStore = std::make_shared<TrustNothing>(), .log = {}});
    // get() blocks this thread, which isn't in the pool, until the coroutine ends, and rethrows
    // what it threw. It has to finish before nginx starts, whose configuration names the PEM files
    // under ssl/server.
    auto bundle = asio::co_spawn(context, certificates.serverCertificatePKCS12({"bench.test"}), asio::use_future).get();
    // Fetched ahead for the listener swap further down, so that the rebuild time there covers
    // startTLS alone.
    auto second = asio::co_spawn(context, certificates.serverCertificatePKCS12({"bench.test"}), asio::use_future).get();

    const auto backendPort = freePort(), nginxPort = freePort(), ourPort = freePort();
    std::ofstream(folder / "nginx.conf") << nginxConfiguration(folder, backendPort, nginxPort,
                                                               folder / "ssl/server/server-cert.pem",
                                                               folder / "ssl/server/server-key.pem");
    QMChildProcess nginx({"/usr/sbin/nginx", {"-c", (folder / "nginx.conf").string(), "-p", folder.string()},
                          std::nullopt, {}, true, QMChildProcess::Stream::null, QMChildProcess::Stream::null,
                          std::nullopt, -1});

    auto proxy = std::make_shared<QMProxyServer>(context.get_executor(), freePort(), ourPort);
    proxy->register_("bench.test", backendPort, QMUUID::random());
    asio::co_spawn(context, proxy->startTLS(bundle.data, bundle.password), asio::use_future).get();

    if (!waitUntilAccepting(nginxPort) || !waitUntilAccepting(backendPort)) {
        std::printf("proxy TLS benchmark: nginx did not start (see %s/error.log)\n", folder.c_str());
        return 1;
    }

    // Keep-alive and new handshakes; each side twice, alternating, best run kept.
    double ours = 0, theirs = 0, oursNew = 0, theirsNew = 0;
    // Eight wrk runs in all, about 40 s with the default of 5 s each.
    for (int round = 0; round < 2; ++round) {
        ours = std::max(ours, wrkRate(ourPort, seconds, false));
        theirs = std::max(theirs, wrkRate(nginxPort, seconds, false));
        oursNew = std::max(oursNew, wrkRate(ourPort, seconds, true));
        theirsNew = std::max(theirsNew, wrkRate(nginxPort, seconds, true));
    }

    // The gap: how long the port refuses while startTLS swaps the listener.
    std::atomic<bool> watching = true;
    // In microseconds; divided by 1000 when printed, so 1500 shows as 1.5 ms.
    std::atomic<long long> longestGap = 0;
    // Probes without a pause. A gap runs from the first refused probe to the next accepted one:
    // refused at 10.0 ms and accepted at 10.4 ms stores 400. An outage that falls between two
    // probes isn't seen.
    std::thread watcher([&] {
        std::optional<Clock::time_point> downSince;
        while (watching) {
            auto now = Clock::now();
            if (accepts(ourPort)) {
                if (downSince)
                    longestGap = std::max<long long>(
                        longestGap, std::chrono::duration_cast<std::chrono::microseconds>(now - *downSince).count());
                downSince.reset();
            } else if (!downSince) {
                downSince = now;
            }
        }
    });
    // Gives the watcher time to see the old listener accepting before the swap begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto rebuildStart = Clock::now();
    asio::co_spawn(context, proxy->startTLS(second.data, second.password), asio::use_future).get();
    auto rebuild = std::chrono::duration<double, std::milli>(Clock::now() - rebuildStart).count();
    // A gap is recorded only once the port accepts again, so the watcher needs time to see the new
    // listener.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    watching = false;
    // The watcher must end before the proxy stops, or the closed port would count as a gap.
    watcher.join();

    // stop() runs on the pool, so the context must still be running here. Only then is the guard
    // released and the context stopped, which makes run() return in each thread and lets the joins
    // finish.
    asio::co_spawn(context, proxy->stop(), asio::use_future).get();
    nginx.terminateGroup();
    guard.reset();
    context.stop();
    for (auto& t : pool) t.join();
    std::error_code ignored;
    fs::remove_all(folder, ignored);

    // A rate of 0 for nginx gives 0 rather than a division by zero, so a side whose runs all
    // failed can't meet the target.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("HTTPS front (RSA-2048, 1 KiB file)      quillmere        nginx   ratio\n");
    std::printf("keep-alive requests/s, wrk -t4 -c100  %11.0f  %11.0f   %5.2f  (target >= 1.00)\n", ours, theirs,
                ratio(ours, theirs));
    std::printf("new handshakes/s (Connection: close)  %11.0f  %11.0f   %5.2f  (target >= 1.00)\n", oursNew,
                theirsNew, ratio(oursNew, theirsNew));
    std::printf("startTLS rebuild: %.1f ms, port refusing for %.1f ms at most\n", rebuild, longestGap / 1000.0);
    // Both ratios must reach 1: 45000 against 50000 requests/s gives 0.90 and prints NOT met. The
    // exit status is 0 either way.
    bool met = ratio(ours, theirs) >= 1.0 && ratio(oursNew, theirsNew) >= 1.0;
    std::printf("targets %s\n", met ? "met" : "NOT met");
    return 0;
}
