#pragma once

// The catch-all SMTP server for the mail that local projects send while they
// are developed. It accepts every connection and every message: it checks no
// sender, no recipient and no credential, and relays nothing. Each message is
// parsed into a QMMailMessage and handed on through `messages()`, a stream that
// lives as long as the server (stop and start feed the same stream).
//
// It listens on 127.0.0.1 (the address project servers reach it at), on the
// first free port from the one asked for. Its bounds keep a misbehaving client
// from taking the machine: a command line longer than `maxLineBytes` is
// answered "500 5.5.2" and the connection closed; a message over
// `maxMessageBytes` is answered "552 5.3.4" and not kept (its data are read and
// dropped); more than `maxSessions` connections at once are answered "421" and
// closed; a connection silent for `idleTimeout` is closed.
//
// An owner that keeps caught mail sets a keeper: each message is kept before
// the client hears "250"; a message the keeper could not keep (a full disk, a
// mail folder that cannot be written) is answered "452 4.3.1" and is not
// handed on, so the client tries again later and nothing is announced that
// is not there.
//
// All operations may be called from any thread. Each connection runs on a
// strand of its own, on the server's executor or, when the options give
// session executors, on one of the first few of those (the first also accepts
// connections).

#include "Core/Async.hpp"
#include "Services/Mail/QMMailMessageStream.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QMListener;
class QMSMTPSession;

class QMSMTPServer : public std::enable_shared_from_this<QMSMTPServer> {
public:
    struct Options {
        boost::asio::ip::address bindAddress = boost::asio::ip::address_v4::loopback();
        std::size_t maxLineBytes = 1024 * 1024;
        std::size_t maxMessageBytes = 50 * 1024 * 1024;
        std::size_t maxSessions = 64;
        std::chrono::milliseconds idleTimeout = std::chrono::minutes(5);
        std::size_t streamMemoryBudget = QMMailMessageStream::defaultMemoryBudget;
        // Executors the connections run on, each connection on a strand of
        // its own; none: the server's executor.
        std::vector<qm::Executor> sessionExecutors;
        // How many of them (from the first) the connections are spread over.
        // A dialogue is command and answer: spread over many threads, nearly
        // every command wakes a sleeping thread, while a few threads that
        // share the connections find several waiting at each wake-up.
        std::size_t sessionThreads = 2;
        // Ask the port scanner for the first free port before binding; tests
        // turn it off to see the bind's own retry on a port in use.
        bool probeFirst = true;
    };

    // Ports tried after the scanner's choice when a bind finds the port in use.
    static constexpr int addressInUseRetries = 31;
    // Ports the scanner looks at from the one asked for.
    static constexpr int scanLimit = 64;

    // Keeps one caught message; false when it could not be kept.
    using Keeper = std::function<bool(const QMMailMessage&)>;

    static std::shared_ptr<QMSMTPServer> create(qm::Executor executor, std::uint16_t port);
    static std::shared_ptr<QMSMTPServer> create(qm::Executor executor, std::uint16_t port, Options options);
    ~QMSMTPServer();

    // Listens on the first free port from `preferred` (the port given at
    // creation when none) and returns once the listener is ready. Does nothing
    // while running. Throws the listener's error (the last port in use after
    // the retries, another bind error) or QMListenerError on a time-out; the
    // server is then unchanged.
    qm::async<void> start(std::optional<std::uint16_t> preferred = std::nullopt);
    // Cancels the listener and closes every open connection (their messages in
    // progress are lost: a connection of before the stop has no message
    // acknowledged any more). Returns once the messages being kept are in the
    // stream, so that a reader that empties the stream then has every message
    // acknowledged. The stream stays open. Safe in any state, but not from a
    // keeper.
    void stop();

    bool isRunning() const;
    // The port of the last successful start; the port given at creation before.
    std::uint16_t boundPort() const;
    std::uint16_t preferredPort() const { return preferredPort_; }
    const std::shared_ptr<QMMailMessageStream>& messages() const { return messages_; }
    // Connections open now.
    std::size_t sessionCount() const;
    const Options& options() const { return options_; }
    // Replaces the keeper (none: every message is handed on unkept). A keeper
    // that needs no parsed message (`parsedFirst` false) is given the message
    // as QMMailMessageStream::unparsed() makes it, and the parse waits for the
    // stream's reader instead of holding up the client's answer.
    void setKeeper(Keeper keeper, bool parsedFirst = true);

private:
    QMSMTPServer(qm::Executor executor, std::uint16_t port, Options options);
    qm::async<void> startOnStrand(std::optional<std::uint16_t> preferred);
    void accept(boost::asio::ip::tcp::socket socket);
    void removeSession(std::uint64_t id);
    // A message of a session of `generation`: kept, then handed on; false
    // when it is refused (also when the server was stopped since).
    bool deliver(std::uint64_t generation, std::string raw, std::string envelopeFrom);
    // The socket on the executor its session runs on.
    std::optional<boost::asio::ip::tcp::socket> takeOver(boost::asio::ip::tcp::socket socket);

    qm::Executor executor_;
    qm::Strand strand_;
    const std::uint16_t preferredPort_;
    const Options options_;
    const std::shared_ptr<QMMailMessageStream> messages_;

    mutable std::mutex mutex_;
    std::shared_ptr<QMListener> listener_;
    // Listeners stopped and maybe not closed yet; the next start waits for them.
    std::vector<std::shared_ptr<QMListener>> closing_;
    std::uint16_t boundPort_;
    bool isRunning_ = false;
    std::uint64_t generation_ = 0;
    std::uint64_t nextSessionID_ = 1;
    std::map<std::uint64_t, std::shared_ptr<QMSMTPSession>> sessions_;
    std::shared_ptr<const Keeper> keeper_;
    bool keeperParsesFirst_ = true;
    // Messages being kept and handed on now; stop() waits for them.
    std::size_t delivering_ = 0;
    std::condition_variable delivered_;
    std::atomic<std::size_t> nextExecutor_{0};
};
