#pragma once

// One archive fetched over HTTP(S) with libcurl and streamed straight into a
// file (never held whole in memory), its SHA-256 computed on the way, on a
// thread of its own beside the one that writes the file. TLS peers and host
// names are always verified.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// Progress of a transfer as the engine pages show it: a fraction between 0
// and 1, reported each time the received count reaches a multiple of 65,536
// bytes (received / announced length, capped at 1; 0 when no length was
// announced) and once with 1 at the end.
class QMDownloadProgress {
public:
    static constexpr std::int64_t step = 65536;

    explicit QMDownloadProgress(std::function<void(double)> report) : report_(std::move(report)) {}

    // The length the server announced; below 1 means unknown.
    void expect(std::int64_t length) { expected_ = length; }
    void received(std::int64_t bytes);
    void finish();

private:
    std::function<void(double)> report_;
    std::int64_t expected_ = -1;
    std::int64_t received_ = 0;
};

struct QMArchiveDownload {
    // The body is written and hashed in blocks of this many bytes.
    static constexpr std::size_t blockSize = std::size_t{256} << 10;

    struct Outcome {
        long status = 0;               // the HTTP status of the last response
        std::string sha256;            // 64 lower-case hex digits of what was written
        std::int64_t bytes = 0;
    };

    // Fetches `url` into `file` (created 0600, replacing what was there) and
    // reports progress. Only a 200 answer writes the file; any other status is
    // returned without one. Redirects are followed over HTTPS only (and over
    // plain HTTP when `allowPlainHTTP`, used for loopback sources). Blocks the
    // calling thread; throws std::runtime_error saying in this program's words
    // what went wrong with the transfer (a body cut short among them; curl's
    // own text goes to standard error) and std::system_error for the file. A
    // failed transfer leaves no file.
    static Outcome fetch(const std::string& url, const std::filesystem::path& file, QMDownloadProgress& progress,
                         bool allowPlainHTTP);

    // True for http(s) URLs whose host is a loopback address or "localhost".
    static bool isLoopbackURL(const std::string& url);
    // The scheme of the URL in lower case, or empty when it doesn't parse.
    static std::string scheme(const std::string& url);
};
