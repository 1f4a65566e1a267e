#include "Services/Network/QMProxyExchangeLog.hpp"

#include "Core/Text/QMLossyUTF8.hpp"
#include "Core/Text/QMText.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <vector>

namespace {

// The part of a chunk that is looked at.
std::string_view inspected(std::string_view chunk) { return chunk.substr(0, QMProxyExchangeLog::inspectedBytes); }

std::string_view firstLine(std::string_view text) { return text.substr(0, text.find("\r\n")); }

// Most chunks are neither a request line nor a status line: a look at their first
// bytes rules them out before anything is decoded.
// (A request line starts with a method in capitals, perhaps after blanks.)
bool mayStartRequest(std::string_view chunk) {
    return !chunk.empty() && ((chunk[0] >= 'A' && chunk[0] <= 'Z') || chunk[0] == ' ');
}

// The first words of a line (separated by blanks); `count` stops at the size of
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

std::optional<QMHTTPMethod> methodNamed(std::string_view text) {
    for (const auto& [method, name] : qm::json::EnumTexts<QMHTTPMethod>::table)
        if (name == text) return method;
    return std::nullopt;
}

std::optional<std::int64_t> integer(std::string_view text, bool allowSign) {
    if (allowSign && !text.empty() && text.front() == '+') text.remove_prefix(1);
    if (!allowSign && !text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

QMProxyExchangeLog::QMProxyExchangeLog(std::string hostname, QMUUID projectID,
                                       std::function<void(const QMLogEntry&)> record, std::function<bool()> wanted)
    : QMProxyExchangeLog(std::move(hostname), projectID,
                         std::make_shared<const Sinks>(Sinks{std::move(record), std::move(wanted), nullptr})) {}

QMProxyExchangeLog::QMProxyExchangeLog(std::string hostname, QMUUID projectID, std::shared_ptr<const Sinks> sinks)
    : hostname_(std::move(hostname)), projectID_(projectID), sinks_(std::move(sinks)) {}

void QMProxyExchangeLog::sawRequestData(std::string_view chunk) {
    if (!mayStartRequest(chunk)) return;
    // Invalid UTF-8 replaced; line ends are plain bytes, so the first line decodes
    // alone. A valid line (nearly every one) is read as it is.
    auto line = firstLine(inspected(chunk));
    std::string decoded;
    if (!qm::text::isValidUTF8(line)) {
        decoded = qm::decodeUTF8Lossy(line);
        line = decoded;
    }
    auto parts = words(line);
    if (parts.count != 3 || parts.part[2].rfind("HTTP/", 0) != 0) return;
    auto method = methodNamed(parts.part[0]);
    if (!method) return;
    auto path = parts.part[1].substr(0, parts.part[1].find('?'));
    PendingRequest request{*method, std::string(path), qm::date::now(), std::chrono::steady_clock::now()};
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(request));
}

void QMProxyExchangeLog::sawResponseData(std::string_view chunk) {
    // The status line and Content-Length are plain ASCII: read from the bytes as they are.
    if (chunk.substr(0, 5) != "HTTP/") return;
    auto text = inspected(chunk);
    auto parts = words(firstLine(text));
    if (parts.count < 2) return;
    auto status = integer(parts.part[1], false);
    if (!status || *status < smallestFinalStatus) return;
    PendingRequest request;
    {
        std::lock_guard lock(mutex_);
        if (firstPending_ == pending_.size()) return;
        request = std::move(pending_[firstPending_++]);
        if (firstPending_ == pending_.size()) {
            // Kept for the next request on the connection.
            pending_.clear();
            firstPending_ = 0;
        } else if (firstPending_ >= 32 && 2 * firstPending_ >= pending_.size()) {
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(firstPending_));
            firstPending_ = 0;
        }
    }
    if (!sinks_) return;
    QMRequestLogBacklog::Exchange exchange{request.timestamp, request.method, request.path, *status,
                                           std::chrono::steady_clock::now() - request.start, contentLength(text)};
    QMUUID id;
    if (sinks_->backlog) id = sinks_->backlog->record(projectID_, hostname_, exchange);
    if (!sinks_->record || (sinks_->wanted && !sinks_->wanted())) return;
    if (!sinks_->backlog) id = QMUUID::random();
    sinks_->record(QMRequestLogBacklog::entry(id, projectID_, hostname_, exchange));
}

std::optional<std::int64_t> QMProxyExchangeLog::contentLength(std::string_view head) {
    std::size_t pos = 0;
    while (pos <= head.size()) {
        auto end = head.find("\r\n", pos);
        auto line = head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (line.empty()) return std::nullopt;
        if (line.size() >= 15) {
            std::string lower(line.substr(0, 15));
            for (auto& c : lower)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (lower == "content-length:") {
                auto rest = qm::text::trimBlanks(line.substr(15));
                if (rest.empty()) return std::nullopt;
                return integer(rest, true);
            }
        }
        if (end == std::string_view::npos) break;
        pos = end + 2;
    }
    return std::nullopt;
}

std::size_t QMProxyExchangeLog::pendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size() - firstPending_;
}
