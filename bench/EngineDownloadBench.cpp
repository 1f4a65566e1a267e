// Engine download: throughput and peak memory of fetching a 300 MB archive
// from a local HTTP server, side by side with `curl -o` fetching the same file.
//
// Targets:
//   - our transfer, which also computes the archive's SHA-256 as it goes (the
//     install refuses an unverified archive), runs at no less than 0.9 times
//     the throughput of plain `curl -o`: ratio = curl's time / ours >= 0.90.
//     `curl -o` followed by `openssl dgst -sha256`, the same work done one
//     step after the other, is shown beside it;
//   - memory stays flat while the archive streams to disk: the process's peak
//     resident size grows by less than 64 MB over the transfers and a whole
//     install.
//
// Run: make bench, or build the target bench_EngineDownloadBench and run
//   build/bench/bench_EngineDownloadBench [megabytes] [rounds]
// It makes an archive of random bytes with /usr/bin/tar in a temporary folder,
// serves it from 127.0.0.1 on a free port and runs /usr/bin/curl against it.
// Each round runs both sides one after the other; the best time of each side
// counts, and the median of the rounds' own ratios is shown for the noise.

#include "Services/Databases/Downloads/QMArchiveDownload.hpp"
#include "Services/Databases/Downloads/QMServiceDownloader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

long peakKilobytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string sha256Of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    std::string text;
    char pair[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text;
}

// Serves one file to every request until the acceptor is closed.
class FileServer {
public:
    explicit FileServer(fs::path file) : file_(std::move(file)) {
        const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.bind(endpoint);
        acceptor_.listen();
        thread_ = std::thread([this] {
            for (;;) {
                tcp::socket socket(context_);
                boost::system::error_code error;
                acceptor_.accept(socket, error);
                if (error) return;
                boost::beast::flat_buffer buffer;
                http::request<http::empty_body> request;
                http::read(socket, buffer, request, error);
                if (error) continue;
                http::response<http::file_body> response(http::status::ok, request.version());
                response.body().open(file_.c_str(), boost::beast::file_mode::scan, error);
                response.prepare_payload();
                http::write(socket, response, error);
                socket.shutdown(tcp::socket::shutdown_both, error);
            }
        });
    }
    ~FileServer() {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        thread_.join();
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/engine.tar.gz";
    }

private:
    fs::path file_;
    boost::asio::io_context context_;
    tcp::acceptor acceptor_{context_};
    std::thread thread_;
};

// Seconds and peak kilobytes of `curl -s -o target url`.
std::pair<double, long> runCurl(const std::string& url, const fs::path& target) {
    std::vector<std::string> words{"/usr/bin/curl", "-s", "-o", target.string(), url};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {0, 0};
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    return {std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
    const long megabytes = argc > 1 ? std::atol(argv[1]) : 300;
    const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
    char pattern[] = "/tmp/qm-download-bench-XXXXXX";
    const fs::path work = ::mkdtemp(pattern);
    ::setenv("QM_STATE_DIR", (work / "state").c_str(), 1);

    // An archive of random bytes (gzip can't shrink them): pkg/bin/blob.
    fs::create_directories(work / "src" / "pkg" / "bin");
    {
        std::ofstream blob(work / "src" / "pkg" / "bin" / "blob", std::ios::binary);
        std::mt19937_64 random(42);
        std::vector<std::uint64_t> block(1 << 17);
        for (long written = 0; written < megabytes; ++written) {
            for (auto& word : block) word = random();
            blob.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
        }
    }
    const fs::path archive = work / "engine.tar.gz";
    const std::string make = "cd '" + (work / "src").string() + "' && /usr/bin/tar -cf - pkg | /bin/gzip -1 > '" + archive.string() + "'";
    if (std::system(make.c_str()) != 0) return 1;
    fs::remove_all(work / "src");
    const auto size = static_cast<double>(fs::file_size(archive));
    FileServer server(archive);

    // curl first, to warm the page cache the same way for both.
    const auto [curlFirst, curlPeak] = runCurl(server.url(), work / "curl.tar.gz");
    fs::remove(work / "curl.tar.gz");

    const long before = peakKilobytes();
    QMDownloadProgress quiet([](double) {});
    const std::string expected = sha256Of(archive);
    double fetchSeconds = 1e9;
    double curlSeconds = curlFirst;
    double hashSeconds = 1e9;
    std::vector<double> roundRatios;
    auto start = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        start = Clock::now();
        const auto outcome = QMArchiveDownload::fetch(server.url(), work / "fetch.tar.gz", quiet, true);
        const double fetched = std::chrono::duration<double>(Clock::now() - start).count();
        fs::remove(work / "fetch.tar.gz");
        if (outcome.sha256 != expected) {
            std::printf("our transfer computed a wrong SHA-256: %s, expected %s\n", outcome.sha256.c_str(),
                        expected.c_str());
            return 1;
        }
        const double curled = runCurl(server.url(), work / "curl.tar.gz").first;
        const auto hashStart = Clock::now();
        const std::string hash = "/usr/bin/openssl dgst -sha256 '" + (work / "curl.tar.gz").string() + "' >/dev/null";
        if (std::system(hash.c_str()) != 0) return 1;
        hashSeconds = std::min(hashSeconds, std::chrono::duration<double>(Clock::now() - hashStart).count());
        fs::remove(work / "curl.tar.gz");
        fetchSeconds = std::min(fetchSeconds, fetched);
        curlSeconds = std::min(curlSeconds, curled);
        roundRatios.push_back(curled / fetched);
    }
    std::sort(roundRatios.begin(), roundRatios.end());
    const double medianRatio = roundRatios[roundRatios.size() / 2];

    QMServiceDefinition definition;
    definition.id = "bench-engine";
    definition.type = QMDatabaseType::redis;
    definition.version = "bench";
    definition.downloadURL = server.url();
    definition.checksum = expected;
    definition.binaryNames = {"blob"};
    boost::asio::io_context context;
    QMServiceDownloader downloader;
    start = Clock::now();
    auto done = boost::asio::co_spawn(context, downloader.install(definition, [](double) {}), boost::asio::use_future);
    context.run();
    done.get();
    const double installSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long growth = peakKilobytes() - before;

    const double mb = size / 1e6;
    const double ratio = curlSeconds / fetchSeconds;
    std::printf("archive: %.0f MB, best of %d rounds\n", mb, rounds);
    std::printf("curl -o:          %.2f s, %.0f MB/s, peak RSS %ld MB\n", curlSeconds, mb / curlSeconds, curlPeak / 1024);
    std::printf("curl -o + openssl dgst -sha256: %.2f s, %.0f MB/s\n", curlSeconds + hashSeconds,
                mb / (curlSeconds + hashSeconds));
    std::printf("our transfer with its SHA-256: %.2f s, %.0f MB/s (%.2f x curl -o + digest)\n", fetchSeconds,
                mb / fetchSeconds, (curlSeconds + hashSeconds) / fetchSeconds);
    std::printf("transfer with SHA-256 vs curl -o: %.0f MB/s vs %.0f MB/s, ratio %.2f (target >= 0.90; median of rounds %.2f)\n",
                mb / fetchSeconds, mb / curlSeconds, ratio, medianRatio);
    std::printf("our whole install (transfer, verify, unpack): %.2f s\n", installSeconds);
    std::printf("peak RSS growth over transfer and install: %ld MB (target < 64 MB)\n", growth / 1024);
    fs::remove_all(work);
    const bool flat = growth < 64 * 1024;
    std::printf("memory: %s; throughput vs curl -o: %s\n", flat ? "met" : "MISSED", ratio >= 0.9 ? "met" : "MISSED");
    return 0;
}
