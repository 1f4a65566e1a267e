#pragma once

// The proxy's request-log entries of each project's current run, newest last,
// so that a window that attaches later shows every logged request with its own
// time, status and duration. Bounded per project; entries for projects that
// are forgotten go with them.
//
// Filled from the proxy's connection threads for every answered request, watched
// or not, so recording is cheap: only the few fields of the exchange are kept, in
// slots that are reused, and the log entry (its id, its headers) is built when the
// backlog is read. Each recording thread keeps its exchanges in a shard of its own
// (a lock that only it and a reader take); a read gathers the shards in the order
// the exchanges finished. Ids come from a seed drawn once and a count, so an
// exchange keeps the same id in every read and in the entry sent live.
//
// Each shard keeps up to the limit of a project's exchanges, as one thread may
// record all of the newest; after a burst that spread a project's requests
// over many threads the shards hold many times what a read answers (their
// threads, which end when quiet and start again, take a new shard each time).
// compact() lets go of what no read would answer, once the daemon is quiet.

#include "Core/QMDate.hpp"
#include "Core/QMUUID.hpp"
#include "Models/QMLogEntry.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QMRequestLogBacklog {
public:
    // Entries kept per project, as many as the console lines the daemon keeps.
    static constexpr std::size_t defaultLimit = 500;

    // The fields of one answered request the backlog keeps.
    struct Exchange {
        QMDate timestamp;
        QMHTTPMethod method = QMHTTPMethod::get;
        std::string_view path;
        std::int64_t statusCode = 0;
        std::chrono::steady_clock::duration duration{};
        std::optional<std::int64_t> responseSize;
    };

    explicit QMRequestLogBacklog(std::size_t limit = defaultLimit);
    ~QMRequestLogBacklog();
    QMRequestLogBacklog(const QMRequestLogBacklog&) = delete;
    QMRequestLogBacklog& operator=(const QMRequestLogBacklog&) = delete;

    // Keeps the exchange under its project (any thread); past the limit the oldest
    // goes. Answers the id its entry has in every read.
    QMUUID record(const QMUUID& projectID, std::string_view hostname, const Exchange& exchange);
    // The project's entries, oldest first, at most the limit.
    std::vector<QMLogEntry> entries(const QMUUID& projectID) const;
    // A new run, or a removed project, starts without entries.
    void forget(const QMUUID& projectID);
    // Keeps of each project only the exchanges a read answers (the newest up to
    // the limit, over every shard), in rings no larger than they are, and gives
    // back the rest. What reads answer stays the same. Any thread; it holds one
    // shard at a time, and reads them all, so it is for quiet times.
    void compact();
    // How many exchanges the shards hold now, all projects together.
    std::size_t keptCount() const;

    // The entry of an exchange as the request log shows it.
    static QMLogEntry entry(const QMUUID& id, const QMUUID& projectID, std::string_view hostname,
                            const Exchange& exchange);

private:
    struct Kept;
    struct Shard;
    static constexpr std::size_t shardCount = 32;

    std::size_t limit_;
    std::array<std::uint8_t, 16> seed_;
    std::unique_ptr<Shard[]> shards_;

    QMUUID idOf(std::size_t shard, std::uint64_t sequence) const;
};
