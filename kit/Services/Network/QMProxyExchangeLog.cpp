#include "Services/Network/QMProxyExchangeLog.hpp"

#include "Core/Text/QMLossyUTF8.hpp"
#include "Core/Text/QMText.hpp"

#include <array>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace {

std::optional<QMHTTPMethod> methodNamed(std::string_view text) {
    for (const auto& [method, name] : qm::json::EnumTexts<QMHTTPMethod>::table)
        if (name == text) return method;
    return std::nullopt;
}

// A whole number written in decimal digits alone (blanks around it allowed).
std::optional<std::int64_t> decimal(std::string_view text) {
    text = qm::text::trimBlanks(text);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The first words of a line (separated by spaces); `count` stops at the size of
// `part`, which is all any caller needs to tell the lines apart.
struct Words {
    std::array<std::string_view, 4> part;
    std::size_t count = 0;
};

Words words(std::string_view line) {
    Words out;
    std::size_t i = 0;
    while (i < line.size() && out.count < out.part.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        auto start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) out.part[out.count++] = line.substr(start, i - start);
    }
    return out;
}

// Takes the next line (without its CR LF or LF) off `text`.
std::string_view nextLine(std::string_view& text) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Whether `name` is `lowerName` in any ASCII case; read for every header line of
// every message, so without a copy.
bool namedAs(std::string_view name, std::string_view lowerName) {
    if (name.size() != lowerName.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerName[i]) return false;
    }
    return true;
}

// What frames a message, read from its header lines.
struct Framing {
    std::optional<std::int64_t> contentLength;
    bool chunked = false;
};

// The header lines of a head (after its start line); none when they cannot frame
// a message (a length that is no number, two lengths that differ).
std::optional<Framing> framingOf(std::string_view fields) {
    Framing framing;
    while (!fields.empty()) {
        const auto line = nextLine(fields);
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto name = qm::text::trimBlanks(line.substr(0, colon));
        const auto value = qm::text::trimBlanks(line.substr(colon + 1));
        if (namedAs(name, "content-length")) {
            const auto length = decimal(value);
            if (!length || (framing.contentLength && *framing.contentLength != *length)) return std::nullopt;
            framing.contentLength = length;
        } else if (namedAs(name, "transfer-encoding")) {
            auto last = value.substr(value.rfind(',') == std::string_view::npos ? 0 : value.rfind(',') + 1);
            framing.chunked = namedAs(qm::text::trimBlanks(last), "chunked");
        }
    }
    return framing;
}

}  // namespace

std::size_t QMProxyExchangeLog::headEnd(std::string_view data, std::size_t from) {
    for (std::size_t i = from; i < data.size();) {
        const void* found = std::memchr(data.data() + i, '\n', data.size() - i);
        if (!found) return std::string_view::npos;
        i = static_cast<std::size_t>(static_cast<const char*>(found) - data.data()) + 1;
        if (i < data.size() && data[i] == '\n') return i + 1;
        if (i + 1 < data.size() && data[i] == '\r' && data[i + 1] == '\n') return i + 2;
    }
    return std::string_view::npos;
}

// One direction of the connection: its bytes read as a stream of HTTP messages,
// each head handed to the log and each body counted off by the message's own
// framing. Only a head, or a chunk's size line, that has not all come yet waits
// here.
template <bool isRequest>
class QMProxyExchangeLog::Direction {
public:
    explicit Direction(QMProxyExchangeLog& log)
        : log_(log), hold_(log.headBudget_ ? log.headBudget_->hold() : QMByteBudget::Hold()) {}

    void feed(std::string_view chunk) {
        take(chunk);
        // What is held is counted against the budget as it is now; a connection
        // no longer followed holds nothing.
        if (log_.opaque_.load(std::memory_order_acquire)) {
            letGo();
        } else if (!charged()) {
            letGo();
            log_.stopWatching();
        }
    }

private:
    enum class Stage { head, body, chunkSize, chunkData, chunkEnd, trailers, untilClose };

    void take(std::string_view chunk) {
        std::size_t i = 0;
        while (i < chunk.size() && !log_.opaque_.load(std::memory_order_acquire)) {
            switch (stage_) {
                case Stage::head: i += takeHead(chunk.substr(i)); break;
                case Stage::body:
                case Stage::chunkData: {
                    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, chunk.size() - i));
                    i += n;
                    left_ -= n;
                    if (left_ == 0) stage_ = stage_ == Stage::body ? Stage::head : Stage::chunkEnd;
                    break;
                }
                case Stage::untilClose: return;
                case Stage::chunkSize:
                case Stage::chunkEnd:
                case Stage::trailers: {
                    const auto end = chunk.find('\n', i);
                    line_.append(chunk.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
                    if (line_.size() > headLimit || !charged()) return log_.stopWatching();
                    if (end == std::string_view::npos) return;
                    i = end + 1;
                    std::string_view line = line_;
                    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                    takeChunkLine(line);
                    line_.clear();
                    break;
                }
            }
        }
    }

    // Counts what the held head and line take on the heap now; false when the
    // budget cannot take that much.
    bool charged() {
        static const std::size_t inPlace = std::string().capacity();
        const auto onHeap = [](const std::string& text) { return text.capacity() > inPlace ? text.capacity() : 0; };
        return hold_.resize(onHeap(held_) + onHeap(line_));
    }

    void letGo() {
        std::string().swap(held_);
        std::string().swap(line_);
        hold_.release();
    }

    // Takes what comes of a head; answers how many bytes of `rest` it took.
    std::size_t takeHead(std::string_view rest) {
        if (held_.empty()) {
            // Nearly always the whole head is in one chunk: read where it is.
            if (const auto end = headEnd(rest); end != std::string_view::npos) {
                readHead(rest.substr(0, end));
                return end;
            }
            if (rest.size() > headLimit) {
                log_.stopWatching();
            } else {
                held_.assign(rest);
            }
            return rest.size();
        }
        const std::size_t before = held_.size();
        held_.append(rest);
        const auto end = headEnd(held_, before > 2 ? before - 2 : 0);
        if (end == std::string_view::npos) {
            if (held_.size() > headLimit) log_.stopWatching();
            return rest.size();
        }
        const std::string head = std::exchange(held_, std::string());
        readHead(std::string_view(head).substr(0, end));
        return end - before;
    }

    void readHead(std::string_view head) {
        const auto startLine = nextLine(head);
        const auto parts = words(startLine);
        const auto framing = framingOf(head);
        if (!framing) return log_.stopWatching();
        if constexpr (isRequest) {
            if (parts.count != 3 || !parts.part[2].starts_with("HTTP/")) return log_.stopWatching();
            log_.requestHead(parts.part[0], parts.part[1]);
            // A request without a length has no body.
            startBody(*framing, framing->contentLength || framing->chunked);
        } else {
            const auto status = parts.count >= 2 && parts.part[0].starts_with("HTTP/") && parts.part[1].size() == 3
                                    ? decimal(parts.part[1])
                                    : std::nullopt;
            if (!status || *status < 100) return log_.stopWatching();
            // Interim replies, 204, 304 and replies to HEAD have no body.
            const bool bodiless = *status < 200 || *status == 204 || *status == 304 || log_.answersHead();
            log_.responseHead(static_cast<int>(*status), framing->contentLength);
            startBody(*framing, !bodiless);
        }
    }

    void startBody(const Framing& framing, bool hasBody) {
        if (!hasBody) {
            stage_ = Stage::head;
        } else if (framing.chunked) {
            stage_ = Stage::chunkSize;
        } else if (framing.contentLength) {
            left_ = static_cast<std::uint64_t>(*framing.contentLength);
            stage_ = left_ > 0 ? Stage::body : Stage::head;
        } else {
            // A reply without a length lasts until the connection closes.
            stage_ = Stage::untilClose;
        }
    }

    void takeChunkLine(std::string_view line) {
        switch (stage_) {
            case Stage::chunkSize: {
                std::uint64_t size = 0;
                const auto digits = line.substr(0, line.find_first_of(" \t;"));
                auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
                if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
                    return log_.stopWatching();
                left_ = size;
                stage_ = size == 0 ? Stage::trailers : Stage::chunkData;
                break;
            }
            case Stage::chunkEnd:
                if (!line.empty()) return log_.stopWatching();
                stage_ = Stage::chunkSize;
                break;
            case Stage::trailers:
                if (line.empty()) stage_ = Stage::head;
                break;
            default: break;
        }
    }

    QMProxyExchangeLog& log_;
    Stage stage_ = Stage::head;
    std::uint64_t left_ = 0;
    std::string held_;
    std::string line_;
    // What held_ and line_ take of the heads' budget.
    QMByteBudget::Hold hold_;
};

QMProxyExchangeLog::QMProxyExchangeLog(std::string hostname, QMUUID projectID,
                                       std::function<void(const QMLogEntry&)> record, std::function<bool()> wanted)
    : QMProxyExchangeLog(std::move(hostname), projectID,
                         std::make_shared<const Sinks>(Sinks{std::move(record), std::move(wanted), nullptr})) {}

QMProxyExchangeLog::QMProxyExchangeLog(std::string hostname, QMUUID projectID, std::shared_ptr<const Sinks> sinks,
                                       std::shared_ptr<QMByteBudget> headBudget)
    : hostname_(std::move(hostname)),
      projectID_(projectID),
      sinks_(std::move(sinks)),
      headBudget_(std::move(headBudget)) {}

QMProxyExchangeLog::~QMProxyExchangeLog() = default;

void QMProxyExchangeLog::sawRequestData(std::string_view chunk) {
    if (chunk.empty()) return;
    if (!requests_) requests_ = std::make_unique<Direction<true>>(*this);
    requests_->feed(chunk);
}

void QMProxyExchangeLog::sawResponseData(std::string_view chunk) {
    if (chunk.empty()) return;
    if (!responses_) responses_ = std::make_unique<Direction<false>>(*this);
    responses_->feed(chunk);
}

void QMProxyExchangeLog::stopWatching() {
    opaque_.store(true, std::memory_order_release);
    std::lock_guard lock(mutex_);
    std::vector<Waiting>().swap(pending_);
    firstPending_ = 0;
    pendingPathBytes_ = 0;
}

void QMProxyExchangeLog::requestHead(std::string_view methodText, std::string_view target) {
    Waiting waiting;
    waiting.head = methodText == "HEAD";
    waiting.connect = methodText == "CONNECT";
    if (auto method = methodNamed(methodText)) {
        // Bytes that are not UTF-8 are replaced; a valid path (nearly every one) is read as it is.
        auto path = target.substr(0, target.find('?'));
        std::string decoded = qm::text::isValidUTF8(path) ? std::string(path) : qm::decodeUTF8Lossy(path);
        waiting.request = PendingRequest{*method, std::move(decoded), qm::date::now(), std::chrono::steady_clock::now()};
    }
    const std::size_t pathBytes = waiting.request ? waiting.request->path.size() : 0;
    {
        std::lock_guard lock(mutex_);
        if (opaque_.load(std::memory_order_relaxed)) return;
        const bool full = pending_.size() - firstPending_ >= maxPendingRequests ||
                          pendingPathBytes_ + pathBytes > maxPendingPathBytes;
        if (!full) {
            pendingPathBytes_ += pathBytes;
            pending_.push_back(std::move(waiting));
            return;
        }
    }
    // A client that leaves this many requests unanswered is no longer followed.
    stopWatching();
}

bool QMProxyExchangeLog::answersHead() const {
    std::lock_guard lock(mutex_);
    return firstPending_ < pending_.size() && pending_[firstPending_].head;
}

void QMProxyExchangeLog::responseHead(int status, std::optional<std::int64_t> contentLength) {
    if (status < smallestFinalStatus) {
        // 101: what follows is another protocol.
        if (status == 101) stopWatching();
        return;
    }
    Waiting waiting;
    {
        std::lock_guard lock(mutex_);
        if (firstPending_ == pending_.size()) return;
        waiting = std::move(pending_[firstPending_++]);
        if (waiting.request) pendingPathBytes_ -= std::min(pendingPathBytes_, waiting.request->path.size());
        if (firstPending_ == pending_.size()) {
            // Kept for the next request on the connection.
            pending_.clear();
            firstPending_ = 0;
        } else if (firstPending_ >= 32 && 2 * firstPending_ >= pending_.size()) {
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(firstPending_));
            firstPending_ = 0;
        }
    }
    if (waiting.connect && status / 100 == 2) stopWatching();
    if (!waiting.request || !sinks_) return;
    const auto& request = *waiting.request;
    QMRequestLogBacklog::Exchange exchange{request.timestamp, request.method, request.path, status,
                                           std::chrono::steady_clock::now() - request.start, contentLength};
    QMUUID id;
    if (sinks_->backlog) id = sinks_->backlog->record(projectID_, hostname_, exchange);
    if (!sinks_->record || (sinks_->wanted && !sinks_->wanted())) return;
    if (!sinks_->backlog) id = QMUUID::random();
    sinks_->record(QMRequestLogBacklog::entry(id, projectID_, hostname_, exchange));
}

std::size_t QMProxyExchangeLog::pendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size() - firstPending_;
}
