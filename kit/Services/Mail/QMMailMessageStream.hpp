#pragma once

// The stream of caught messages of the SMTP catcher. It lives as long as the
// server: stops and starts of the server feed the same stream, a reader may go
// away and a later reader receives what was caught from then on; messages
// caught while nobody reads wait.
//
// Waiting messages never take more than `memoryBudget` bytes of memory: a
// message that would pass it is written to a private spool folder as its raw
// text and parsed when it is read, so a slow reader never stalls a client and
// never makes memory grow without end. The spool folder (mode 0700 below the
// temporary folder) is removed with the stream.

#include "Core/Async.hpp"
#include "Core/QMDate.hpp"
#include "Core/QMUUID.hpp"
#include "Models/QMMailMessage.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

class QMMailMessageStream {
public:
    static constexpr std::size_t defaultMemoryBudget = 64 * 1024 * 1024;

    explicit QMMailMessageStream(std::size_t memoryBudget = defaultMemoryBudget);
    ~QMMailMessageStream();
    QMMailMessageStream(const QMMailMessageStream&) = delete;
    QMMailMessageStream& operator=(const QMMailMessageStream&) = delete;

    // Producer side: parses the message and queues it, or spools its raw text
    // when memory is used up. False when it could be neither kept in memory
    // nor spooled (the spool folder could not be written); nothing is queued.
    bool push(std::string raw, std::string envelopeFrom, QMDate receivedAt);
    // The same for a message already parsed (its id stays).
    bool push(QMMailMessage message);
    // The same for a message not parsed yet: `caught` holds its raw text,
    // envelope sender, id and time (as unparsed() makes it); it is parsed
    // when it is read, keeping those.
    bool pushUnparsed(QMMailMessage caught);

    // A message as caught, before its parse: the raw text, the envelope
    // sender, a new id, its size and the time a parse gives it (its Date
    // header's, else `caughtAt`). Enough for the store to name and hold it.
    static QMMailMessage unparsed(std::string raw, std::string envelopeFrom, QMDate caughtAt);

    // The next caught message, waiting until there is one; none only when the
    // reader was interrupted.
    qm::async<std::optional<QMMailMessage>> next();
    // From a plain thread: the next message, or none after `timeout`.
    std::optional<QMMailMessage> nextBlocking(std::chrono::milliseconds timeout);
    std::optional<QMMailMessage> tryNext();
    // Wakes a reader waiting in next() with none; the stream goes on. This is
    // how a reader is ended before another one takes over (with no reader
    // waiting, the next call of next() answers none at once).
    void interrupt();

    // Messages waiting to be read.
    std::size_t pending() const;
    // Bytes that waiting messages hold in memory (an estimate).
    std::size_t bytesInMemory() const { return bytesInMemory_.load(); }

private:
    struct InMemory {
        QMMailMessage message;
        std::size_t cost = 0;
    };
    struct Unparsed {
        QMMailMessage caught;
        std::size_t cost = 0;
    };
    struct Spooled {
        std::filesystem::path file;
        std::string envelopeFrom;
        QMDate receivedAt;
        QMUUID id;
    };
    using Entry = std::variant<InMemory, Unparsed, Spooled>;

public:
    // A message taken from the stream and not parsed yet: message() parses it
    // (or reads it back from the spool) on whatever thread calls it, so that
    // a reader can take messages where it waits and parse them elsewhere.
    class Pending {
    public:
        QMMailMessage message() && { return parsed(std::move(entry_)); }

    private:
        friend class QMMailMessageStream;
        explicit Pending(Entry entry) : entry_(std::move(entry)) {}
        Entry entry_;
    };
    // next() and tryNext() without the parse.
    qm::async<std::optional<Pending>> nextPending();
    std::optional<Pending> tryNextPending();

private:
    std::optional<QMMailMessage> materialize(std::optional<Entry> entry);
    std::optional<Pending> taken(std::optional<Entry> entry);
    // Gives back the memory budget an entry taken from the stream held.
    void release(const Entry& entry);
    // The entry's message, parsed when it was not yet; touches nothing of the stream.
    static QMMailMessage parsed(Entry entry);
    // Claims `cost` bytes of the memory budget; false when they don't fit.
    bool reserve(std::size_t cost);
    bool spool(const std::string& raw, std::string envelopeFrom, QMDate receivedAt, QMUUID id);
    std::optional<std::filesystem::path> spoolFolder();

    std::size_t memoryBudget_;
    std::atomic<std::size_t> bytesInMemory_{0};
    std::shared_ptr<QMAsyncStream<Entry>> entries_ = std::make_shared<QMAsyncStream<Entry>>();
    std::mutex spoolMutex_;
    std::optional<std::filesystem::path> spool_;
};
