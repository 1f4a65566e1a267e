#pragma once

// Listening sockets of the local services (reverse proxy, DNS responder, mail
// catcher) and the waits around them.
//
// A `QMListener` is made from parameters that carry the local endpoint it must
// bind and whether the address may be reused; it is started on an executor (its
// "queue"), reports its progress to a state handler (ready, failed with an error,
// cancelled) and, for TCP, hands every accepted connection to its new-connection
// handler. It is replaced, never reconfigured: an owner that wants another port or
// other parameters cancels it and makes a new one.
//
// The free functions turn that callback style into coroutines with time limits:
//
// - `startLoopbackListener` opens a listener on 127.0.0.1 and rides out the moment
//   in which a port that was just closed is still held (address in use), with a
//   bounded number of retries;
// - `awaitListenerReady` starts a listener and waits until it is ready or failed;
// - `cancelListenerAndWait` cancels a listener and waits until it has stopped.
//
// Callbacks race a timer to complete one wait; `QMResumeOnce` decides which of them
// does.

#include "Core/Async.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace boost::asio::ssl {
class context;
}

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The one-shot guard shared by the callbacks of one wait: `claim()` answers true
// to its first caller only.
using QMResumeOnce = QMResumeGuard;

// A wait for a listener ran out of time.
class QMListenerError : public std::exception {
public:
    enum class Kind { startTimedOut };

    explicit QMListenerError(Kind kind = Kind::startTimedOut) : kind_(kind) {}
    static QMListenerError startTimedOut() { return QMListenerError(Kind::startTimedOut); }

    Kind kind() const { return kind_; }
    const char* what() const noexcept override { return "The listener did not start in time."; }
    bool operator==(const QMListenerError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

enum class QMListenerTransport { tcp, udp };

// What a listener is made from. A fresh value is made for every attempt.
struct QMListenerParameters {
    QMListenerTransport transport = QMListenerTransport::tcp;
    // SO_REUSEADDR on the listening socket. Applied to TCP only: on Linux it would
    // let two UDP sockets share one port, so a UDP listener never sets it.
    bool allowLocalEndpointReuse = false;
    // The address and port the listener must bind; port 0 picks a free one.
    boost::asio::ip::address requiredLocalAddress = boost::asio::ip::address_v4::loopback();
    std::uint16_t requiredLocalPort = 0;
    // TCP_NODELAY on the listening socket, which the kernel copies to every
    // connection it accepts: their small writes go out at once.
    bool noDelay = false;
    // TLS over TCP: the server identity and options the connections are secured
    // with. The listener itself only accepts: its connections arrive as plain TCP
    // sockets, and the owner's new-connection handler completes the handshake with
    // this context (read back through QMListener::parameters()).
    std::shared_ptr<boost::asio::ssl::context> tls;

    static QMListenerParameters tcp() {
        QMListenerParameters p;
        p.allowLocalEndpointReuse = true;
        return p;
    }
    static QMListenerParameters udp() {
        QMListenerParameters p;
        p.transport = QMListenerTransport::udp;
        return p;
    }
};

enum class QMListenerState { setup, waiting, ready, failed, cancelled };

// A connection a TCP listener accepted, as its bare descriptor (non-blocking and
// closed on exec), for an owner that gives it to an executor of its own. Closed
// with this value unless released.
class QMAcceptedSocket {
public:
    QMAcceptedSocket(int descriptor, boost::asio::ip::tcp protocol) : descriptor_(descriptor), protocol_(protocol) {}
    QMAcceptedSocket(QMAcceptedSocket&& other) noexcept
        : descriptor_(std::exchange(other.descriptor_, -1)), protocol_(other.protocol_) {}
    QMAcceptedSocket& operator=(QMAcceptedSocket&& other) noexcept;
    QMAcceptedSocket(const QMAcceptedSocket&) = delete;
    QMAcceptedSocket& operator=(const QMAcceptedSocket&) = delete;
    ~QMAcceptedSocket();

    int descriptor() const { return descriptor_; }
    boost::asio::ip::tcp protocol() const { return protocol_; }
    // The connection as a socket of `executor`; the descriptor is closed (and `ec`
    // set) when the executor's reactor cannot take it.
    boost::asio::ip::tcp::socket open(const qm::Executor& executor, boost::system::error_code& ec);

private:
    int descriptor_;
    boost::asio::ip::tcp protocol_;
};

class QMListener : public std::enable_shared_from_this<QMListener> {
public:
    // Every report; the error is set for `failed` only. Runs on the listener's strand.
    using StateHandler = std::function<void(QMListenerState, const boost::system::error_code&)>;
    // Each accepted TCP connection; its socket runs on the executor the listener was
    // started on.
    using ConnectionHandler = std::function<void(boost::asio::ip::tcp::socket)>;
    // The connections accepted in one turn (up to `acceptBatchLimit`), before any
    // executor's reactor has seen them; when set it is used instead of the
    // new-connection handler. Runs where they were accepted: on the listener's
    // strand (`acceptedOn` null), or on the accepting executor it names.
    using AcceptedBatchHandler = std::function<void(std::vector<QMAcceptedSocket>, const qm::Executor* acceptedOn)>;
    static constexpr std::size_t acceptBatchLimit = 64;

    static std::shared_ptr<QMListener> create(QMListenerParameters parameters);
    ~QMListener();

    // Handlers may be set or replaced at any time, from any thread; the latest one
    // hears the next report.
    void setStateUpdateHandler(StateHandler handler);
    void setNewConnectionHandler(ConnectionHandler handler);
    void setAcceptedBatchHandler(AcceptedBatchHandler handler);
    // Where a TCP listener takes its waiting connections: on these executors in
    // turn, one turn at a time. The listener's strand waits for an arrival and
    // gives the turn to the next executor, which takes connections and hands
    // them over on its own thread, waiting for further arrivals on its own
    // reactor, for as long as they keep coming; the strand's thread is not woken
    // meanwhile. Without any, the strand takes them itself. Set before start().
    void setAcceptExecutors(std::vector<qm::Executor> executors);
    // How long a turn of accepting on an executor goes on without an arrival
    // before it ends and the strand waits for the next one.
    static constexpr std::chrono::milliseconds idleTick{100};

    // Binds and listens on a strand of `queue`; the outcome reaches the state
    // handler. A second start does nothing.
    void start(qm::Executor queue);
    // Closes the socket and reports `cancelled` once; after a failure, or a second
    // time, it does nothing more. A TCP listener reports it once its accept loop
    // has ended, so that nothing of the listener is still waiting then. A turn of
    // accepting under way on another executor is waited for (the port is free
    // when the cancel is reported), but for `turnCancelLimit` at most: a turn its
    // executor has not got to by then is left to take nothing when it runs, and
    // the port is free once it has run or been dropped.
    void cancel();
    static constexpr std::chrono::milliseconds turnCancelLimit{500};

    QMListenerState state() const;
    const QMListenerParameters& parameters() const { return parameters_; }
    // The bound port once ready (the required one, or the one the system picked).
    std::uint16_t port() const;
    // The strand the listener runs on; none before start().
    std::optional<qm::Strand> strand() const;
    // A UDP listener's bound socket. Use it only on strand(), and only while the
    // listener is ready; cancel() closes it.
    boost::asio::ip::udp::socket* datagramSocket();

private:
    explicit QMListener(QMListenerParameters parameters);
    void open();
    void report(QMListenerState state, const boost::system::error_code& error = {});
    void closeSockets();
    enum class AcceptOutcome { drained, more, shortage, closed };
    // Accepts what is waiting, up to acceptBatchLimit connections, without waiting.
    static AcceptOutcome acceptWaiting(int listening, boost::asio::ip::tcp protocol,
                                       std::vector<QMAcceptedSocket>& accepted);
    // Who the accepted connections go to, as the handlers are now.
    struct Receivers {
        AcceptedBatchHandler batch;
        ConnectionHandler each;
        std::optional<qm::Executor> queue;
    };
    Receivers receivers() const;
    struct AcceptHandlers;
    static Receivers receiversOf(const AcceptHandlers& handlers);
    static void handOver(std::vector<QMAcceptedSocket> accepted, const Receivers& receivers,
                         const qm::Executor* acceptedOn);
    // Accepts until the listener is cancelled or its socket fails, then reports a
    // cancel that came meanwhile.
    static qm::async<void> acceptLoop(std::shared_ptr<QMListener> self);
    static qm::async<void> acceptUntilStopped(std::shared_ptr<QMListener> self);
    bool cancelRequested() const;
    // One turn of accepting on `executor`; the strand's coroutine resumes after it.
    struct AcceptTurn;
    static qm::async<AcceptOutcome> acceptOn(std::shared_ptr<QMListener> self, qm::Executor executor);
    boost::asio::ip::tcp protocol() const;

    QMListenerParameters parameters_;
    mutable std::mutex mutex_;
    QMListenerState state_ = QMListenerState::setup;
    bool started_ = false;
    bool cancelRequested_ = false;
    std::uint16_t boundPort_ = 0;
    StateHandler stateHandler_;
    // The handlers of accepted connections, apart from the listener so that a
    // turn of accepting can look at them without holding the listener; with a
    // count of their changes, so that a turn that keeps a copy knows when to take
    // them again.
    struct AcceptHandlers {
        mutable std::mutex mutex;
        ConnectionHandler each;
        AcceptedBatchHandler batch;
        std::atomic<std::uint64_t> changes = 0;
    };
    const std::shared_ptr<AcceptHandlers> acceptHandlers_ = std::make_shared<AcceptHandlers>();
    std::optional<qm::Executor> queue_;
    std::optional<qm::Strand> strand_;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    std::optional<boost::asio::ip::udp::socket> datagram_;
    std::vector<qm::Executor> acceptExecutors_;
    // The listening socket as the accepting executors take from it: a descriptor of
    // its own, so that a turn never uses a number the strand has closed (and so
    // perhaps given to another file). Closed with the listening socket.
    struct ListeningCopy {
        int descriptor = -1;
        ~ListeningCopy();
    };
    std::shared_ptr<const ListeningCopy> listeningCopy_;
    // Set by cancel(), from any thread: a turn that runs after it takes nothing.
    std::shared_ptr<std::atomic<bool>> stopAccepting_ = std::make_shared<std::atomic<bool>>(false);
    // Strand only: the accept loop runs (and will report a cancel as it ends); an
    // executor is taking connections from the listening socket, which is closed
    // once it is done; that turn's outcome, and the limit a cancel puts on the
    // wait for it.
    std::size_t nextAcceptExecutor_ = 0;
    bool acceptLoopRunning_ = false;
    bool acceptingElsewhere_ = false;
    std::shared_ptr<QMOneShot<AcceptOutcome>> turnOutcome_;
    std::weak_ptr<AcceptTurn> currentTurn_;
    std::optional<qm::Executor> turnExecutor_;
    std::shared_ptr<qm::detail::ThreadGate::State> turnExecutorGate_;
    // Strand only, with accepting executors: the listening socket as the strand's
    // reactor watches it while no turn runs.
    std::optional<boost::asio::ip::tcp::acceptor> arrivalWatch_;
    std::optional<boost::asio::steady_timer> turnLimit_;
};

namespace qm::listener {

// Time limits and retry rule of the functions below.
inline constexpr double readyTimeout = 5.0;
inline constexpr double cancelTimeout = 2.0;
inline constexpr int addressInUseRetries = 20;
inline constexpr std::chrono::milliseconds addressInUseDelay{100};

// True for the error a listener reports when its port is held by another socket.
bool isAddressInUse(const std::exception_ptr& error);

// The text of a failure to show a person: a system error's own message
// ("Address already in use"), without the source location Boost adds to it.
std::string errorText(const std::exception& error);

}  // namespace qm::listener

// Starts `listener` on `queue` and returns once it is ready. Throws the listener's
// own failure (a boost::system::system_error), or QMListenerError::startTimedOut
// when `timeout` seconds pass first; the listener is not cancelled on a time-out.
qm::async<void> awaitListenerReady(std::shared_ptr<QMListener> listener, qm::Executor queue,
                                   double timeout = qm::listener::readyTimeout);

// Cancels `listener` and returns once it reports cancelled or failed, or after
// `timeout` seconds, whichever comes first. Never throws. The listener's previous
// state handler is replaced, so its owner hears no more of it.
qm::async<void> cancelListenerAndWait(std::shared_ptr<QMListener> listener, qm::Executor queue,
                                      double timeout = qm::listener::cancelTimeout);

// A listener ready on 127.0.0.1:`port`. `parameters` is called once per attempt for
// fresh parameters (its error ends the call); `configure` sees each new listener
// before it starts (install the new-connection handler there). While the port is in
// use the attempt is cancelled and repeated every 100 ms, 20 times at most; any other
// error, the 21st address in use or a time-out cancels the listener and is thrown.
// Cancelling the calling coroutine during a pause ends it with operation_aborted.
qm::async<std::shared_ptr<QMListener>> startLoopbackListener(
    std::uint16_t port, qm::Executor queue, std::function<QMListenerParameters()> parameters,
    std::function<void(const std::shared_ptr<QMListener>&)> configure);
