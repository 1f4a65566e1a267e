#pragma once

// The way the proxy's request log reaches the windows that watch it. A busy
// server answers tens of thousands of requests a second; an event, a frame and
// a write for each of them would cost the daemon, and the window reading them,
// more than relaying the requests did. So the entries wait here, a moment at
// most, and go out together: one `requestLogged` event per `interval`, or as
// soon as `batchEntries` (or `batchBytes` of text) are waiting.
//
// The outbox has one send in the stream at a time: the next goes once the
// reader (the socket server's event pump) has taken the last. What waits
// meanwhile is bounded; past the bound the oldest entries are let go of and
// counted per project, and the next event says how many were left out (`cut`),
// so a window that fell behind knows what it is missing. Nothing is kept once
// nobody watches the logs: entries waiting then are dropped (the daemon's
// request-log backlog still has them for a window that attaches later).
//
// add() is called from the proxy's connection threads; the timer runs on the
// executor the outbox was given.

#include "Core/Async.hpp"
#include "Core/QMUUID.hpp"
#include "Daemon/QMDaemonBackend.hpp"
#include "Daemon/QMEventInterest.hpp"
#include "Models/QMLogEntry.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

class QMRequestLogOutbox : public std::enable_shared_from_this<QMRequestLogOutbox> {
public:
    struct Limits {
        // Entries, and their text (reckoned generously), in one event at most.
        std::size_t batchEntries = 1024;
        std::size_t batchBytes = 1024 * 1024;
        // Entries, and text, that may wait while the reader is behind.
        std::size_t waitingEntries = 8 * 1024;
        std::size_t waitingBytes = 8 * 1024 * 1024;
        // The longest an entry waits for others to travel with.
        std::chrono::steady_clock::duration interval = std::chrono::milliseconds(20);
    };

    QMRequestLogOutbox(qm::Executor executor, std::shared_ptr<QMEventStream> events,
                       std::shared_ptr<QMEventInterest> interest, Limits limits);
    QMRequestLogOutbox(qm::Executor executor, std::shared_ptr<QMEventStream> events,
                       std::shared_ptr<QMEventInterest> interest)
        : QMRequestLogOutbox(std::move(executor), std::move(events), std::move(interest), Limits{}) {}

    // Queues one entry (any thread).
    void add(QMLogEntry entry);
    // Drops what waits and sends nothing more.
    void close();
    // Entries waiting to be sent.
    std::size_t waitingCount() const;

    // The text one entry may take in an event, at most (each byte of its path
    // and host escaped, and the fixed fields).
    static std::size_t reckonedBytes(const QMLogEntry& entry);

private:
    // Sends what waits when the reader has taken the last event; answers
    // whether anything still waits. Under the lock.
    bool sendLocked();
    void dropLocked();
    void armLocked();
    void tick();

    const Limits limits_;
    std::shared_ptr<QMEventStream> events_;
    std::shared_ptr<QMEventInterest> interest_;
    boost::asio::steady_timer timer_;

    mutable std::mutex mutex_;
    std::deque<QMLogEntry> waiting_;
    std::size_t waitingBytes_ = 0;
    // Entries let go of since the last event, per project.
    std::map<QMUUID, std::int64_t> cut_;
    // What the stream had been given once the last event was in it.
    std::uint64_t sentMark_ = 0;
    bool armed_ = false;
    bool closed_ = false;
};
