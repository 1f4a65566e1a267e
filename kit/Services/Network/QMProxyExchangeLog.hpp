#pragma once

// The request log of one routed proxy connection. It looks at the start of
// every chunk going each way, recognises request lines and final response
// status lines, pairs them first in, first out, and hands one log entry per
// answered request to the proxy's request handler. It never copies or holds
// a stream: only the first 2,048 bytes of a chunk are looked at, and only the
// small pending records are kept.
//
// Both relay directions call it, possibly at the same time; the pending list
// is guarded by a lock held only to add or take one record, and the handler
// is called outside it.
//
// While nobody wants entries (the `wanted` check answers false) requests and
// responses are still paired, so that the pairing stays right for later ones, but
// no entry is built and the handler is not called. A backlog, when there is one,
// keeps every exchange's few fields either way; an entry sent then carries the id
// the backlog gave it.

#include "Core/QMUUID.hpp"
#include "Models/QMLogEntry.hpp"
#include "Services/Network/QMRequestLogBacklog.hpp"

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
    static constexpr std::size_t inspectedBytes = 2048;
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
    QMProxyExchangeLog(std::string hostname, QMUUID projectID, std::shared_ptr<const Sinks> sinks);

    // The first chunk of the connection, and every later chunk from the client.
    void sawRequestData(std::string_view chunk);
    // Every chunk from the project's server.
    void sawResponseData(std::string_view chunk);

    // The Content-Length of a response head; none without one, or when it is
    // not a number.
    static std::optional<std::int64_t> contentLength(std::string_view head);

    std::size_t pendingCount() const;

private:
    std::string hostname_;
    QMUUID projectID_;
    std::shared_ptr<const Sinks> sinks_;
    mutable std::mutex mutex_;
    // Waiting requests, oldest first, from `firstPending_` on.
    std::vector<PendingRequest> pending_;
    std::size_t firstPending_ = 0;
};
