#include "Services/Databases/Downloads/QMArchiveDownload.hpp"

#include "Core/QMURLParts.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace {

namespace fs = std::filesystem;

struct Transfer {
    CURL* curl = nullptr;
    fs::path file;
    int fd = -1;
    bool started = false;
    bool refused = false;  // the answer was not a 200; nothing is written
    std::optional<std::system_error> writeError;
    QMDownloadProgress* progress = nullptr;
    EVP_MD_CTX* digest = nullptr;
    std::int64_t bytes = 0;
};

bool openFile(Transfer& transfer) {
    transfer.fd = ::open(transfer.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (transfer.fd < 0) {
        transfer.writeError.emplace(errno, std::generic_category(), "Couldn't write " + transfer.file.string());
        return false;
    }
    return true;
}

std::size_t receive(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    if (!transfer.started) {
        transfer.started = true;
        long status = 0;
        curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) {
            transfer.refused = true;
            return 0;
        }
        if (!openFile(transfer)) return 0;
        curl_off_t announced = -1;
        curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        transfer.progress->expect(announced);
    }
    EVP_DigestUpdate(transfer.digest, data, length);
    for (std::size_t written = 0; written < length;) {
        const ssize_t n = ::write(transfer.fd, data + written, length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            transfer.writeError.emplace(n < 0 ? errno : EIO, std::generic_category(),
                                        "Couldn't write " + transfer.file.string());
            return 0;
        }
        written += static_cast<std::size_t>(n);
    }
    transfer.bytes += static_cast<std::int64_t>(length);
    transfer.progress->received(static_cast<std::int64_t>(length));
    return length;
}

std::string hex(const unsigned char* bytes, unsigned length) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

}  // namespace

void QMDownloadProgress::received(std::int64_t bytes) {
    const std::int64_t before = received_;
    received_ += bytes;
    for (std::int64_t mark = (before / step + 1) * step; mark <= received_; mark += step) {
        if (expected_ < 1)
            report_(0);
        else
            report_(std::min(1.0, static_cast<double>(mark) / static_cast<double>(expected_)));
    }
}

void QMDownloadProgress::finish() { report_(1); }

// The checks below judge the URL as libcurl itself reads it, so that they
// concern the address the transfer will really use.
std::string QMArchiveDownload::scheme(const std::string& url) {
    auto parts = QMURLParts::read(url);
    return parts ? parts->scheme : std::string();
}

bool QMArchiveDownload::isLoopbackURL(const std::string& url) {
    auto parts = QMURLParts::read(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return false;
    const std::string& host = parts->host;
    if (host == "localhost") return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr address{};
        return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) == 1 &&
               IN6_IS_ADDR_LOOPBACK(&address);
    }
    in_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

QMArchiveDownload::Outcome QMArchiveDownload::fetch(const std::string& url, const fs::path& file,
                                                    QMDownloadProgress& progress, bool allowPlainHTTP) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!curl || !digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("Couldn't start the download.");

    Transfer transfer;
    transfer.curl = curl.get();
    transfer.file = file;
    transfer.progress = &progress;
    transfer.digest = digest.get();
    struct FileCloser {
        int& fd;
        ~FileCloser() {
            if (fd >= 0) ::close(fd);
        }
    } closer{transfer.fd};

    char errorText[CURL_ERROR_SIZE] = {0};
    const char* protocols = allowPlainHTTP ? "http,https" : "https";
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 60L);
    // A stalled transfer (under 1 byte a second for two minutes) ends.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 120L);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, 64L * 1024);

    const CURLcode code = curl_easy_perform(curl.get());
    Outcome outcome;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &outcome.status);
    if (transfer.writeError) throw *transfer.writeError;
    if (code != CURLE_OK && !transfer.refused) {
        std::error_code ignored;
        if (transfer.fd >= 0) fs::remove(file, ignored);
        throw std::runtime_error(errorText[0] ? errorText : curl_easy_strerror(code));
    }
    if (outcome.status != 200) {
        std::error_code ignored;
        if (transfer.fd >= 0) fs::remove(file, ignored);
        return outcome;
    }
    // A 200 with an empty body still leaves an (empty) archive.
    if (transfer.fd < 0 && !openFile(transfer)) throw *transfer.writeError;
    progress.finish();
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(digest.get(), bytes, &length);
    outcome.sha256 = hex(bytes, length);
    outcome.bytes = transfer.bytes;
    return outcome;
}
