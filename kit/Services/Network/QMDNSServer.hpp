#pragma once

// The small DNS responder for `.test` on 127.0.0.1 (UDP, port 5300 by default).
//
// It answers address (A/IN) questions only, from the question's own bytes and one
// call of the served-name lookup: a served `.test` name gets the loopback alias
// 127.0.0.86, any other `.test` name 127.0.0.1, both with a TTL of 60 s; a name
// outside `.test` gets NXDOMAIN, a `.test` name asked for another type or class an
// empty answer (NODATA), an unreadable question or a question count other than one
// FORMERR, an opcode other than a standard query NOTIMP. A datagram that is itself a
// response (QR set) gets no answer at all. It keeps no zone, no cache and nothing of
// earlier questions.
//
// One socket, answered in place: the receive loop runs on the listener's strand,
// reads the datagrams that wait with one call, answers them and sends the answers
// with one call, without a task, an allocation or a lock per datagram. An answer is
// gathered from its own header and record bytes and the question bytes of the query
// as received. The lookup is a plain function that must answer at once, from any
// thread and from several at a time (the owners' lookup reads the proxy's route
// table, which never waits).
//
// When more queries wait than one batch holds, up to two more threads (a crew, see
// the source) answer from the same socket beside the receive loop; they end after
// two quiet seconds, and stop (or the listener's end) waits for them. An idle
// responder runs no thread of its own.
//
// start and stop run on the responder's strand (it is an actor); a stop that comes
// while a start waits for its listener wins.

#include "Core/Async.hpp"
#include "Services/Network/QMLoopbackListener.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

class QMDNSServer : public std::enable_shared_from_this<QMDNSServer> {
public:
    // Given the question name lower-cased and without a trailing dot ("myapp.test"):
    // true when it is served. Called from the responder's threads, from several at
    // once under load; must not block.
    using ServedHostnameLookup = std::function<bool(const std::string&)>;

    static constexpr std::uint16_t defaultPort = 5300;
    // Ports tried from the preferred one upwards.
    static constexpr int portSearchLimit = 64;
    // Largest datagram read; longer ones are cut (only the first question is read).
    static constexpr std::size_t datagramLimit = 4096;

    QMDNSServer(qm::Executor executor, std::uint16_t port, ServedHostnameLookup servedHostnameLookup = nullptr);
    ~QMDNSServer();

    // The port of the last successful start (the configured one before); kept after stop.
    std::uint16_t boundPort() const { return boundPort_.load(); }
    bool isRunning() const { return isRunning_.load(); }
    qm::Strand strand() const { return strand_; }

    // Takes effect for the next question.
    void setServedHostnameLookup(ServedHostnameLookup lookup);

    // Listens on the first port from `preferred` (or the configured port) that a UDP
    // socket can bind on 127.0.0.1 within 64 ports, or on the candidate itself when
    // none can, with the address-in-use retries of startLoopbackListener. Does
    // nothing when running. Throws what startLoopbackListener throws; the responder
    // then stays as it was.
    qm::async<void> start(std::optional<std::uint16_t> preferred = std::nullopt);
    // Ends the crew's threads (waiting for them), closes the listener and marks the
    // responder stopped; boundPort keeps its value.
    qm::async<void> stop();

    // The answer to one query datagram; needs no socket. Empty for a datagram that
    // must not be answered (a response).
    std::string processQuery(std::string_view query) const;

private:
    // One answer in pieces, in the order they are sent: the header, then (unless the
    // answer is the header alone) the query's question, then for an address answer
    // the question's name again and the record's type, class, TTL, length and address.
    // The views point into the query.
    struct Answer {
        std::array<char, 12> header;
        std::string_view question;
        std::string_view name;
        std::array<char, 14> record;
        bool hasRecord = false;
    };
    // The buffers of a receive loop.
    struct DatagramBatch;
    // The served-name lookup a receive loop uses, taken again only after it changed.
    struct LookupInUse {
        std::shared_ptr<const ServedHostnameLookup> lookup;
        std::optional<std::uint64_t> version;
    };
    // Threads that answer from the same socket beside the receive loop while
    // queries come faster than one thread answers them.
    class Crew;

    // Fills `answer` for `query`; false when the query gets no answer. `name` is
    // scratch room for the question name; `lookup` the served-name lookup to ask
    // (none: every `.test` name is served).
    bool answerQuery(std::string_view query, const ServedHostnameLookup* lookup, std::string& name,
                     Answer& answer) const;
    std::shared_ptr<const ServedHostnameLookup> currentLookup() const;
    // Reads the datagrams waiting on `fd` (at most one batch, without waiting) and
    // sends their answers; the number read (0 when none or on an error).
    unsigned answerWaiting(int fd, DatagramBatch& batch, LookupInUse& lookup) const;

    static qm::async<void> startOnStrand(std::shared_ptr<QMDNSServer> self, std::optional<std::uint16_t> preferred);
    static qm::async<void> answerLoop(std::weak_ptr<QMDNSServer> weak, std::shared_ptr<QMListener> listener,
                                      std::shared_ptr<Crew> crew);
    void stopOnStrand();
    void stopCrew();
    static unsigned crewSize();
    void applyListenerState(const std::shared_ptr<QMListener>& listener, QMListenerState state);

    qm::Executor queue_;
    qm::Strand strand_;
    std::uint16_t preferredPort_;
    std::array<std::uint8_t, 4> servedAddress_;
    std::array<std::uint8_t, 4> otherAddress_{127, 0, 0, 1};

    // On the strand.
    std::shared_ptr<QMListener> listener_;
    // The crew of listener_; stopped before the listener closes.
    std::shared_ptr<Crew> crew_;
    std::uint64_t generation_ = 0;

    std::atomic<std::uint16_t> boundPort_;
    std::atomic<bool> isRunning_ = false;
    mutable std::mutex lookupMutex_;
    std::shared_ptr<const ServedHostnameLookup> isServed_;
    // Counts lookup changes, so the receive loop takes the lock only after one.
    std::atomic<std::uint64_t> lookupVersion_ = 0;
};
