#pragma once

// The request log of one routed proxy connection. It follows the HTTP messages
// going each way, as their own framing delimits them (Content-Length, chunked
// bodies, replies without a body), however the bytes were cut into chunks: a
// head split over several chunks, several messages in one chunk (pipelined
// requests, an interim 100 Continue written together with the final reply).
// Requests and final replies are paired first in, first out, and each answered
// request gives one log entry to the proxy's request handler. Bodies are only
// counted off, never copied or held; a head that has not all come yet is held,
// up to `headLimit`. Heads are read as leniently as servers read them (any bytes
// in a path); only what frames the messages must make sense. After a protocol
// switch (101) or a CONNECT tunnel the connection is no longer HTTP and nothing
// more is read; bytes that cannot be framed as HTTP (a start line that is none,
// a Content-Length that is no number, a head past the limit) end the watching
// of the connection.
//
// At most `maxPendingRequests` requests (with `maxPendingPathBytes` of paths) wait
// for their replies; a connection that leaves more unanswered stops being logged.
// The heads held while they come (and a chunked body's size lines) draw on a
// budget shared with the other connections when one is given: a connection whose
// head the budget cannot take stops being logged, and its bytes still pass.
//
// Both relay directions call it, possibly at the same time: each direction's
// parsing is its own, the pending list is guarded by a lock held only to add or
// take one record, and the handler is called outside it.
//
// While nobody wants entries (the `wanted` check answers false) requests and
// responses are still paired, so that the pairing stays right for later ones, but
// no entry is built and the handler is not called. A backlog, when there is one,
// keeps every exchange's few fields either way; an entry sent then carries the id
// the backlog gave it.

#include "Core/QMUUID.hpp"
#include "Core/QMByteBudget.hpp"
#include "Models/QMLogEntry.hpp"
#include "Services/Network/QMRequestLogBacklog.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QMProxyExchangeLog {
public:
    // The largest head followed (as large as the proxy reads for routing).
    static constexpr std::size_t headLimit = 65536;
    static constexpr std::size_t maxPendingRequests = 256;
    static constexpr std::size_t maxPendingPathBytes = 256 * 1024;
    // Responses below this status (100 Continue, 101 Switching Protocols) leave
    // their request waiting.
    static constexpr std::int64_t smallestFinalStatus = 200;

    struct PendingRequest {
        QMHTTPMethod method = QMHTTPMethod::get;
        std::string path;
        QMDate timestamp;
        std::chrono::steady_clock::time_point start;
    };

    // Where finished exchanges go, and whether they are wanted now (none asked:
    // always). One set serves every connection of a proxy.
    struct Sinks {
        std::function<void(const QMLogEntry&)> record;
        std::function<bool()> wanted;
        std::shared_ptr<QMRequestLogBacklog> backlog;
    };

    QMProxyExchangeLog(std::string hostname, QMUUID projectID, std::function<void(const QMLogEntry&)> record,
                       std::function<bool()> wanted = {});
    QMProxyExchangeLog(std::string hostname, QMUUID projectID, std::shared_ptr<const Sinks> sinks,
                       std::shared_ptr<QMByteBudget> headBudget = {});
    ~QMProxyExchangeLog();
    QMProxyExchangeLog(const QMProxyExchangeLog&) = delete;
    QMProxyExchangeLog& operator=(const QMProxyExchangeLog&) = delete;

    // The bytes the client sends (from its first), in order.
    void sawRequestData(std::string_view chunk);
    // The bytes the project's server sends, in order.
    void sawResponseData(std::string_view chunk);

    std::size_t pendingCount() const;

    // One direction's parsing (defined with the log).
    template <bool isRequest>
    class Direction;

    // The end of the empty line that ends an HTTP head (CR LF CR LF, or LF LF
    // from a peer that ends its lines with LF alone), searched from `from`; npos
    // when the head has not ended yet.
    static std::size_t headEnd(std::string_view data, std::size_t from = 0);

private:
    // A request seen and not yet answered.
    struct Waiting {
        std::optional<PendingRequest> request;  // none: a request the log makes no entry for
        bool head = false;                      // its reply has no body
        bool connect = false;                   // a 2xx reply turns the connection into a tunnel
    };

    void requestHead(std::string_view method, std::string_view target);
    // Answers whether the reply now beginning answers a HEAD request.
    bool answersHead() const;
    // A reply's head: its status, and its Content-Length (none without one).
    void responseHead(int status, std::optional<std::int64_t> contentLength);
    // Nothing more is HTTP: both directions stop.
    void stopWatching();

    std::string hostname_;
    QMUUID projectID_;
    std::shared_ptr<const Sinks> sinks_;
    std::shared_ptr<QMByteBudget> headBudget_;
    std::unique_ptr<Direction<true>> requests_;
    std::unique_ptr<Direction<false>> responses_;
    std::atomic<bool> opaque_{false};
    mutable std::mutex mutex_;
    // Waiting requests, oldest first, from `firstPending_` on.
    std::vector<Waiting> pending_;
    std::size_t firstPending_ = 0;
    std::size_t pendingPathBytes_ = 0;
};
