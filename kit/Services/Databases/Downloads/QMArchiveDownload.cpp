#include "Services/Databases/Downloads/QMArchiveDownload.hpp"

#include "Core/QMTransferFailure.hpp"
#include "Core/QMURLParts.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string hex(const unsigned char* bytes, unsigned length) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

// The body on its way to the file. The receiving thread only gathers what
// arrives into large blocks; one thread writes the full blocks to the file
// and another computes their SHA-256, so receiving, writing and hashing
// overlap instead of adding up. A block is used again once it is both written
// and hashed; at most `blockCount` exist, so memory stays flat whatever the
// archive's size, and a receiver that runs ahead waits for a free block.
class BodyPipeline {
public:
    // Blocks small enough to stay in a core's cache while they pass between
    // the threads, and enough of them (8 MiB in all) to ride out a thread
    // that waits its turn for the processor.
    static constexpr std::size_t blockSize = QMArchiveDownload::blockSize;
    static constexpr std::size_t blockCount = 32;
    // A sleeping thread is woken only once this many blocks wait for it, so
    // the threads take turns in batches rather than block by block.
    static constexpr std::size_t wakeBatch = 8;

    BodyPipeline() : digest_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("Couldn't start the download.");
        try {
            writer_ = std::thread([this] { drain(toWrite_, [this](const Block& block) { return writeOut(block); }); });
            hasher_ = std::thread([this] {
                drain(toHash_, [this](const Block& block) {
                    EVP_DigestUpdate(digest_.get(), block.bytes.get(), block.size);
                    return 0;
                });
            });
        } catch (...) {
            abandon();
            throw;
        }
    }
    // Stops both threads at once when `finish` was not reached (the transfer
    // failed or was refused): what is still queued is dropped.
    ~BodyPipeline() { abandon(); }
    BodyPipeline(const BodyPipeline&) = delete;
    BodyPipeline& operator=(const BodyPipeline&) = delete;

    // The file the blocks go to; set before the first byte is appended.
    void writeTo(int fd) {
        std::lock_guard lock(mutex_);
        fd_ = fd;
    }

    // Takes received bytes. Returns 0, or the errno of a failed write, after
    // which nothing more is written.
    int append(const char* data, std::size_t length) {
        while (length > 0) {
            if (!current_) {
                current_ = takeFreeBlock();
                if (!current_) return writeError();
            }
            const std::size_t taken = std::min(blockSize - current_->size, length);
            std::memcpy(current_->bytes.get() + current_->size, data, taken);
            current_->size += taken;
            data += taken;
            length -= taken;
            if (current_->size == blockSize)
                if (const int error = submit()) return error;
        }
        return 0;
    }

    // Hands over the last, partly filled block and waits until everything is
    // written and hashed. Returns 0 or the errno of a failed write.
    int finish() {
        if (current_ && current_->size > 0) submit();
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        queued_.notify_all();
        writer_.join();
        hasher_.join();
        return writeError_;
    }

    // The digest as 64 lower-case hex digits; only after `finish`.
    std::string digest() {
        unsigned char bytes[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(digest_.get(), bytes, &length);
        return hex(bytes, length);
    }

private:
    void abandon() {
        {
            std::lock_guard lock(mutex_);
            abandoned_ = true;
        }
        queued_.notify_all();
        if (writer_.joinable()) writer_.join();
        if (hasher_.joinable()) hasher_.join();
    }

    struct Block {
        std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(blockSize);
        std::size_t size = 0;
        int stagesLeft = 0;  // of writing and hashing
    };

    int writeError() {
        std::lock_guard lock(mutex_);
        return writeError_;
    }

    // A free block, made when fewer than `blockCount` exist; none once a
    // write failed.
    Block* takeFreeBlock() {
        std::unique_lock lock(mutex_);
        if (free_.empty() && blocks_.size() < blockCount) {
            blocks_.push_back(std::make_unique<Block>());
            return blocks_.back().get();
        }
        if (free_.empty()) {
            receiverWaiting_ = true;
            queued_.notify_all();  // whatever is queued gets done, however little
            returned_.wait(lock, [&] { return receiverMayGoOn(); });
            receiverWaiting_ = false;
        }
        if (writeError_ != 0) return nullptr;
        Block* block = free_.back();
        free_.pop_back();
        return block;
    }

    bool receiverMayGoOn() const {
        return writeError_ != 0 || free_.size() >= wakeBatch || (!free_.empty() && toWrite_.empty() && toHash_.empty());
    }

    int submit() {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (writeError_ != 0) return writeError_;
            current_->stagesLeft = 2;
            toWrite_.push_back(current_);
            toHash_.push_back(current_);
            wake = toWrite_.size() == wakeBatch || toHash_.size() == wakeBatch;
        }
        current_ = nullptr;
        if (wake) queued_.notify_all();
        return 0;
    }

    int writeOut(const Block& block) {
        int fd = -1;
        {
            std::lock_guard lock(mutex_);
            if (writeError_ != 0) return writeError_;
            fd = fd_;
        }
        for (std::size_t written = 0; written < block.size;) {
            const ssize_t n = ::write(fd, block.bytes.get() + written, block.size - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n < 0 ? errno : EIO;
            written += static_cast<std::size_t>(n);
        }
        return 0;
    }

    // One stage's thread: takes the blocks queued for it in order until the
    // body is complete or abandoned.
    template <class Work>
    void drain(std::deque<Block*>& queue, Work work) {
        for (;;) {
            Block* block = nullptr;
            {
                std::unique_lock lock(mutex_);
                queued_.wait(lock, [&] { return abandoned_ || closed_ || !queue.empty(); });
                if (abandoned_ || queue.empty()) return;
                block = queue.front();
                queue.pop_front();
            }
            const int error = work(*block);
            bool wake = false;
            {
                std::lock_guard lock(mutex_);
                if (error != 0 && writeError_ == 0) writeError_ = error;
                if (--block->stagesLeft == 0) {
                    block->size = 0;
                    free_.push_back(block);
                }
                wake = receiverWaiting_ && receiverMayGoOn();
            }
            if (wake) returned_.notify_one();
        }
    }

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest_;
    Block* current_ = nullptr;  // being filled by the receiving thread
    std::mutex mutex_;
    std::condition_variable queued_;    // blocks were queued, or the end came
    std::condition_variable returned_;  // blocks are free again, or a write failed
    std::vector<std::unique_ptr<Block>> blocks_;
    std::vector<Block*> free_;
    std::deque<Block*> toWrite_;
    std::deque<Block*> toHash_;
    int fd_ = -1;
    int writeError_ = 0;
    bool receiverWaiting_ = false;
    bool closed_ = false;
    bool abandoned_ = false;
    std::thread writer_;
    std::thread hasher_;
};

struct Transfer {
    CURL* curl = nullptr;
    fs::path file;
    int fd = -1;
    bool started = false;
    bool refused = false;  // the answer was not a 200; nothing is written
    std::optional<std::system_error> writeError;
    QMDownloadProgress* progress = nullptr;
    BodyPipeline* body = nullptr;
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
        transfer.body->writeTo(transfer.fd);
        curl_off_t announced = -1;
        curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        transfer.progress->expect(announced);
    }
    if (const int error = transfer.body->append(data, length)) {
        transfer.writeError.emplace(error, std::generic_category(), "Couldn't write " + transfer.file.string());
        return 0;
    }
    transfer.bytes += static_cast<std::int64_t>(length);
    transfer.progress->received(static_cast<std::int64_t>(length));
    return length;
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
    if (!curl) throw std::runtime_error("Couldn't start the download.");

    BodyPipeline body;
    Transfer transfer;
    transfer.curl = curl.get();
    transfer.file = file;
    transfer.progress = &progress;
    transfer.body = &body;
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
    // Reads of a whole block at a time: fewer calls into the kernel.
    curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, static_cast<long>(BodyPipeline::blockSize));

    const CURLcode code = curl_easy_perform(curl.get());
    Outcome outcome;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &outcome.status);
    // What a failed transfer wrote is removed; the caller gets no partial archive.
    const auto removePartial = [&] {
        std::error_code ignored;
        if (transfer.fd >= 0) fs::remove(file, ignored);
    };
    if (!transfer.writeError && code == CURLE_OK && outcome.status == 200)
        if (const int error = body.finish())
            transfer.writeError.emplace(error, std::generic_category(), "Couldn't write " + file.string());
    if (transfer.writeError) {
        removePartial();
        throw *transfer.writeError;
    }
    if (code != CURLE_OK && !transfer.refused) {
        removePartial();
        throw std::runtime_error("Couldn't download the engine from its server: " +
                                 qm::transfer::failureInWords(curl.get(), code, errorText, "engine download"));
    }
    if (outcome.status != 200) {
        removePartial();
        return outcome;
    }
    // A 200 with an empty body still leaves an (empty) archive.
    if (transfer.fd < 0 && !openFile(transfer)) throw *transfer.writeError;
    progress.finish();
    outcome.sha256 = body.digest();
    outcome.bytes = transfer.bytes;
    return outcome;
}
