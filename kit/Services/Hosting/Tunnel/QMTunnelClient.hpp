#pragma once

// Shares one locally running project server through the hosting service's
// share relay: a WebSocket to the relay as the local agent, the public URL the
// relay assigns, and every request the relay passes down answered by the
// project server on 127.0.0.1 and sent back up the same socket.
//
// Relayed requests go only to http://127.0.0.1:<port> of the project: a path
// must begin with "/" and the URL made from it must still name that host and
// port, and the listener there must belong to this account (another account
// may take the port while the project's server is stopped). Header values with
// control characters (other than tab) are left out. No cookies are kept between visitors; redirects are passed back, not
// followed; a local body over 5,000,000 bytes is answered with a 502.
//
// Anyone can send requests down a share, so at most `maxActiveRequests` are
// served at a time, and together they hold at most `maxActiveBytes` of bodies
// (one alone may hold more); up to `maxWaitingRequests` more (and
// `maxWaitingBytes` of them) wait their turn, and any beyond that are answered
// with a 503 at once. A request is held once, decoded, from the moment its
// frame has been read. Work that cannot be started is answered the same way;
// it never ends the process.
//
// Replies leave one frame at a time, as fast as the relay takes them; a reply
// waits as it came from the project server and becomes a frame only when its
// turn comes. A request holds its place among the active ones until its reply
// has gone out, and while `maxQueuedBytes` or more of replies wait to go, no
// further request is read from the relay nor sent to the project server.
//
// So the memory of a share is bounded by: the replies waiting
// (`maxQueuedBytes` plus one local body of at most `maxResponseBytes` for each
// active request), the request bodies (`maxActiveBytes` + `maxWaitingBytes`),
// the one frame being written (with its reply's Base64 while it is made) and
// the one message being read (with its parsed form while it is dispatched):
// about 300 MB at the very worst, with floods of large requests and of large
// replies at once.
//
// A relayed request with more than `maxRequestHeaders` headers, or more than
// `maxRequestHeaderBytes` of names and values, is answered with a 431 and not
// passed on.
//
// The share ends, and the close handler hears of it in words, as soon as a write
// to the relay fails or the relay acknowledges nothing of a pending write for
// `writeStallLimit`: a relay that went away is noticed even while the queue is
// full and nothing is read. While nothing is being written, a link that brings
// nothing from the relay for a third of `idleLimit` is sent a ping, and one that
// still brings nothing (not even the pong) by `idleLimit` ends the share: a relay
// whose link died without a word (no FIN, no reset) is noticed within 45 s. A connection the client fails itself (a frame that
// breaks the protocol) ends within the socket's grace; a relay that sends no
// usable "ready" within `readyTimeout` of the upgrade fails start().
//
// close() sends the relay a close frame; a connection that has not ended
// `closeGrace` later (a write stuck on a relay that reads nothing) is torn down.
// Either way the replies still queued are let go of at once, and the requests
// still on their way to the project server are cancelled; the share's ending
// in failure does the same.

#include "Core/Async.hpp"
#include "Services/Hosting/API/QMHTTPSession.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QMRelaySocket;
namespace boost::asio::ssl {
class context;
}

class QMTunnelClient : public std::enable_shared_from_this<QMTunnelClient> {
public:
    using TokenProvider = std::function<qm::async<std::string>()>;
    using CloseHandler = std::function<void(std::exception_ptr)>;

    static constexpr const char* relayURLDefaultsKey = "qm.previewRelayURL";
    static constexpr std::size_t maxResponseBytes = 5'000'000;
    static constexpr std::size_t maxMessageBytes = 8 * 1024 * 1024;
    static constexpr int requestTimeoutSeconds = 60;
    static constexpr std::size_t maxActiveRequests = 32;
    static constexpr std::size_t maxWaitingRequests = 256;
    static constexpr std::size_t maxActiveBytes = 48 * 1024 * 1024;
    static constexpr std::size_t maxWaitingBytes = 32 * 1024 * 1024;
    static constexpr std::size_t maxQueuedBytes = 16 * 1024 * 1024;
    static constexpr std::chrono::seconds closeGrace{3};
    static constexpr std::chrono::seconds writeStallLimit{60};
    static constexpr std::chrono::seconds readyTimeout{30};
    static constexpr std::chrono::seconds idleLimit{45};
    static constexpr std::size_t maxRequestHeaders = 256;
    static constexpr std::size_t maxRequestHeaderBytes = 64 * 1024;
    // The longest public address taken from a "ready" frame.
    static constexpr std::size_t maxAddressBytes = 2048;

    // The wss root of the share relay host.
    static boost::urls::url productionRelayURL();
    // The allowed override of the settings, else production.
    static boost::urls::url resolvedRelayURL();

    // `relayURL` none: resolvedRelayURL() now. Work runs on `executor`. A wss
    // relay must present a certificate for its host name that the system's
    // authorities (or those of `tls`, when given) vouch for.
    static std::shared_ptr<QMTunnelClient> create(qm::Executor executor, int localPort, TokenProvider tokenProvider,
                                                  std::optional<boost::urls::url> relayURL,
                                                  std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
    // With a token for the API key from the shared token service on every call.
    static std::shared_ptr<QMTunnelClient> create(qm::Executor executor, int localPort, std::string apiKey,
                                                  std::optional<boost::urls::url> relayURL);

    ~QMTunnelClient();

    // Called once when the relay connection fails or ends without close()
    // having been called. Set it before start().
    void setOnClose(CloseHandler handler);
    // Called when the relay refuses the token (QMPublishError::unauthorized
    // from start()), so that the next token is a new one. Set it before start().
    void setOnTokenRefused(std::function<void()> handler);
    // How long a write may go without the relay acknowledging anything (writeStallLimit unless set).
    void setWriteStallLimit(std::chrono::milliseconds limit);
    // How long the relay may take to send "ready" after the upgrade (readyTimeout unless set).
    void setReadyTimeout(std::chrono::milliseconds limit);
    // How long the link may bring nothing while nothing is written (idleLimit unless set).
    void setIdleLimit(std::chrono::milliseconds limit);
    // The relayed requests being served now (on their way to the project server or back).
    std::size_t requestsInFlight() const;

    // Connects and answers the public URL of the share from the relay's first
    // usable "ready" frame; throws the token provider's or the socket's error.
    qm::async<boost::urls::url> start();
    // Ends the tunnel (close code 1001); safe to call repeatedly, from any thread.
    void close();

    const boost::urls::url& relayURL() const { return relayURL_; }
    const std::string& localBaseURL() const { return localBaseURL_; }
    // The bytes of replies that have not gone out yet (the one being written
    // included), and the most there have been at once.
    std::size_t queuedBytes() const;
    std::size_t mostQueuedBytes() const;
    // The bytes of relayed requests and of their replies that the client
    // holds now (those queued included), and the most it has held at once.
    std::size_t heldBytes() const;
    std::size_t mostHeldBytes() const;

    // A reply to one relayed request.
    struct Response {
        std::int64_t rid = 0;
        int status = 502;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> body;
        // The bytes it holds.
        std::size_t bytes() const;
        // Its frame for the relay; the body is let go of on the way.
        std::string frame() &&;
    };

private:
    // A relayed request, its body decoded.
    struct Relayed {
        std::int64_t rid = 0;
        std::string method;
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> body;
        std::size_t bytes() const;
    };

    QMTunnelClient(qm::Executor executor, int localPort, TokenProvider tokenProvider, boost::urls::url relayURL,
                   std::shared_ptr<boost::asio::ssl::context> tls);

    static qm::async<void> receiveLoop(std::weak_ptr<QMTunnelClient> weak, std::shared_ptr<QMRelaySocket> socket,
                                       std::string authorization);
    // Ends the share after the socket failed: start() and the close handler hear of `failure`.
    void end(const std::shared_ptr<QMRelaySocket>& socket, std::exception_ptr failure);
    void dispatch(std::string text);
    // A relayed request: served now, kept waiting, or answered 503.
    void admit(Relayed request);
    // Under mutex_: a request of `bytes` may start now.
    bool canStart(std::size_t bytes) const;
    // Starts serving one request (a slot and its bytes are held for it); false when it could not be started.
    bool launch(Relayed request, std::size_t bytes);
    // A started request of `bytes` no longer holds its body.
    void requestDone(std::size_t bytes);
    // A request's slot is free (its reply went out, or it has none): waiting requests may start.
    void releaseSlot();
    // Starts waiting requests while slots are free and the queue has room.
    void launchWaiting();
    // Under mutex_: replies enough wait to go out that nothing more is taken on.
    bool queueIsFull() const { return bufferedBytes_ + writingBytes_ >= maxQueuedBytes; }
    // Under mutex_: notes what is held now among the most held.
    void noteHeld();
    // Answers a request with a plain text of this program's own.
    void sendPlain(std::int64_t rid, int status, std::string text, bool retry);
    void sendBusy(std::int64_t rid);
    void sendHeadersTooLarge(std::int64_t rid);
    static qm::async<void> serve(std::weak_ptr<QMTunnelClient> weak, Relayed request, std::size_t bytes,
                                 std::uint64_t id);
    // Cancels the requests being served: their transfers to the project server end.
    void cancelInFlight();
    // Pings a quiet link, and fails it when nothing at all comes within the idle limit.
    static qm::async<void> watchLiveness(std::weak_ptr<QMTunnelClient> weak, std::shared_ptr<QMRelaySocket> socket,
                                         std::chrono::milliseconds limit);
    // Fails the connection when no usable "ready" came within the ready timeout.
    static qm::async<void> watchReady(std::weak_ptr<QMTunnelClient> weak, std::shared_ptr<QMRelaySocket> socket,
                                      std::chrono::milliseconds limit);
    static qm::async<std::optional<Response>> forward(std::weak_ptr<QMTunnelClient> weak, Relayed request);
    // Queues a reply; `holdsSlot`: its request's slot is freed once it has gone out.
    void send(Response response, bool holdsSlot);
    // A frame of `bytes` left the queue (written or not).
    void frameDone(std::size_t bytes, bool holdsSlot);
    static qm::async<void> drain(std::weak_ptr<QMTunnelClient> weak, std::shared_ptr<QMRelaySocket> socket);
    struct WriteWatch {
        explicit WriteWatch(const boost::asio::any_io_executor& executor) : timer(executor) {}
        boost::asio::steady_timer timer;
        bool done = false;
    };
    // Tears the socket down when a write has made no progress for `stallLimit`.
    static qm::async<void> watchWrite(std::shared_ptr<QMRelaySocket> socket, std::shared_ptr<WriteWatch> watch,
                                      std::chrono::milliseconds stallLimit);
    static qm::async<void> closeSocket(std::shared_ptr<QMRelaySocket> socket);
    static qm::async<void> abortAfterGrace(std::shared_ptr<QMRelaySocket> socket);
    // Under mutex_: ends the client's part (no more frames, nothing waiting).
    void markClosed();
    void finishStart(std::optional<boost::urls::url> url, std::exception_ptr error);
    void fireClose(std::exception_ptr error);

    qm::Executor executor_;
    qm::Strand strand_;
    int localPort_;
    TokenProvider tokenProvider_;
    boost::urls::url relayURL_;
    std::string localBaseURL_;
    QMHTTPSession localSession_;
    std::shared_ptr<boost::asio::ssl::context> tls_;

    struct Queued {
        Response response;
        std::size_t bytes = 0;
        bool holdsSlot = false;
    };

    mutable std::mutex mutex_;
    CloseHandler onClose_;
    std::function<void()> onTokenRefused_;
    std::chrono::milliseconds writeStallLimit_ = writeStallLimit;
    std::chrono::milliseconds readyTimeout_ = readyTimeout;
    std::chrono::milliseconds idleLimit_ = idleLimit;
    // The requests being served, by id, each with the signal that cancels it.
    std::map<std::uint64_t, std::shared_ptr<boost::asio::cancellation_signal>> inFlight_;
    std::uint64_t nextServeID_ = 0;
    std::shared_ptr<QMRelaySocket> socket_;
    std::deque<Queued> sendBuffer_;
    std::size_t bufferedBytes_ = 0;  // in sendBuffer_
    std::size_t writingBytes_ = 0;   // the frame being written
    std::size_t mostQueuedBytes_ = 0;
    std::size_t mostHeldBytes_ = 0;
    // Wakes the receive loop when the queue has room again, or the client closes.
    std::shared_ptr<qm::Wakeup> room_ = std::make_shared<qm::Wakeup>();
    std::size_t activeRequests_ = 0;
    std::size_t activeBytes_ = 0;  // of the started requests that still hold their bodies
    std::deque<Relayed> waitingRequests_;
    std::size_t waitingBytes_ = 0;
    bool draining_ = false;
    std::shared_ptr<QMOneShot<boost::urls::url>> readyWaiter_;
    bool didFinishStart_ = false;
    bool closed_ = false;
};

namespace qm::tunnel {
// The local URL for a relayed path, or none when the path does not begin with
// "/" or the URL would name another host, port or scheme.
std::optional<std::string> localURL(int port, const std::string& path);
}  // namespace qm::tunnel
