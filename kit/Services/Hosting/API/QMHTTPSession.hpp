#pragma once

// Outbound HTTP through libcurl: one easy handle per request, performed on a
// thread of its own while the calling coroutine waits. TLS peers are always
// verified, no cookies are kept, redirects are answered, not followed, and the
// reply body is bounded.

#include "Core/Async.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// A transfer that did not complete: no connection, a timeout, an oversized
// reply, a cancelled task, a listener of another account. The text says what
// happened in this program's words, as the end of a sentence about the peer
// ("it didn't answer in time."); what curl said goes to the log.
class QMTransportError : public std::runtime_error {
public:
    enum class Kind { failed, timedOut, tooLarge, cancelled, foreignListener };
    QMTransportError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

struct QMHTTPRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // Longest wait for a connection or for the next bytes, in seconds.
    double timeoutSeconds = 60;
};

struct QMHTTPResponse {
    int status = 0;
    // The final response's headers in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;
    // The body, whole or up to the limit (see QMHTTPSession::keepCounting).
    std::string body;
    // The number of body bytes received (equal to body.size() unless counted past the limit).
    std::uint64_t bodyByteCount = 0;
};

class QMHTTPSession {
public:
    // Request timeout 300 s (a request may ask for less), whole transfer 600 s.
    QMHTTPSession() = default;

    double requestTimeoutSeconds = 300;
    double resourceTimeoutSeconds = 600;
    // The largest reply body kept in memory.
    std::size_t maxResponseBytes = 64 * 1024 * 1024;
    // Past the limit: false fails the transfer; true drops the rest and only counts it.
    bool keepCounting = false;
    // Plain HTTP and HTTPS only.
    std::string protocols = "http,https";
    // Ignore proxy settings of the environment (for requests to this machine).
    bool bypassProxy = false;
    // Send a request to a loopback port only when its listener belongs to the
    // account this process runs as (QMListenerOwner); otherwise the transfer
    // fails with Kind::foreignListener before anything is sent.
    bool onlyOwnLoopbackListeners = false;
    // What curl said of a failed transfer goes to standard error (off where
    // anyone may cause failures at will, as the visitors of a share).
    bool logsFailures = true;

    // Performs the request on a thread of its own. Throws QMTransportError;
    // cancelling the awaiting task aborts the transfer.
    qm::async<QMHTTPResponse> perform(QMHTTPRequest request) const;

    // The same, blocking the calling thread.
    QMHTTPResponse performSynchronously(const QMHTTPRequest& request) const;
};
