#pragma once

// The proxy's request-log entries of each project's current run, newest last,
// so that a window that attaches later shows every logged request with its own
// time, status and duration. Bounded per project; entries for projects that
// are forgotten go with them. Filled from the proxy's connection threads and
// read on the service's strand: every operation takes a lock of its own.

#include "Core/QMUUID.hpp"
#include "Models/QMLogEntry.hpp"

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

class QMRequestLogBacklog {
public:
    // Entries kept per project, as many as the console lines the daemon keeps.
    static constexpr std::size_t defaultLimit = 500;

    explicit QMRequestLogBacklog(std::size_t limit = defaultLimit) : limit_(limit) {}

    // Keeps the entry under its project; the oldest goes past the limit.
    void record(const QMLogEntry& entry);
    // The project's entries, oldest first.
    std::vector<QMLogEntry> entries(const QMUUID& projectID) const;
    // A new run, or a removed project, starts without entries.
    void forget(const QMUUID& projectID);

private:
    std::size_t limit_;
    mutable std::mutex mutex_;
    std::map<QMUUID, std::deque<QMLogEntry>> entries_;
};
