#pragma once

// Shares one locally running project server through the hosting service's
// share relay: a WebSocket to the relay as the local agent, the public URL the
// relay assigns, and every request the relay passes down answered by the
// project server on 127.0.0.1 and sent back up the same socket.
//
// Relayed requests go only to http://127.0.0.1:<port> of the project: a path
// must begin with "/" and the URL made from it must still name that host and
// port. No cookies are kept between visitors; redirects are passed back, not
// followed; a local body over 5,000,000 bytes is answered with a 502.
//
// Anyone can send requests down a share, so at most `maxActiveRequests` are
// served at a time; up to `maxWaitingRequests` more (and `maxWaitingBytes` of
// them) wait their turn, and any beyond that are answered with a 503 at once.
// Work that cannot be started is answered the same way; it never ends the
// process.
//
// Replies leave one frame at a time, as fast as the relay takes them. A request
// holds its place among the active ones until its reply has gone out, and while
// `maxQueuedBytes` or more of replies wait to go, no further request is read
// from the relay nor sent to the project server: a relay that stops reading, or
// visitors asking faster than the uplink carries, hold the client's memory at
// that queue plus one reply for each active request.
//
// close() sends the relay a close frame; a connection that has not ended
// `closeGrace` later (a write stuck on a relay that reads nothing) is torn down.
// Either way the replies still queued are let go of at once.

#include "Core/Async.hpp"
#include "Services/Hosting/API/QMHTTPSession.hpp"

#include <boost/url/url.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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
    static constexpr std::size_t maxWaitingBytes = 64 * 1024 * 1024;
    static constexpr std::size_t maxQueuedBytes = 16 * 1024 * 1024;
    static constexpr std::chrono::seconds closeGrace{3};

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

    struct Response;

private:
    QMTunnelClient(qm::Executor executor, int localPort, TokenProvider tokenProvider, boost::urls::url relayURL,
                   std::shared_ptr<boost::asio::ssl::context> tls);

    static qm::async<void> receiveLoop(std::weak_ptr<QMTunnelClient> weak, std::shared_ptr<QMRelaySocket> socket,
                                       std::string authorization);
    void dispatch(const std::string& text);
    // A relayed request: served now, kept waiting, or answered 503.
    void admit(std::int64_t rid, const std::string& text);
    // Starts serving one request (a slot is held for it); false when it could not be started.
    bool launch(const std::string& text);
    // A request's slot is free (its reply went out, or it has none): waiting requests may start.
    void releaseSlot();
    // Starts waiting requests while slots are free and the queue has room.
    void launchWaiting();
    // Under mutex_: replies enough wait to go out that nothing more is taken on.
    bool queueIsFull() const { return bufferedBytes_ + writingBytes_ >= maxQueuedBytes; }
    void sendBusy(std::int64_t rid);
    static qm::async<void> serve(std::weak_ptr<QMTunnelClient> weak, std::string requestText);
    static qm::async<std::optional<Response>> forward(std::weak_ptr<QMTunnelClient> weak, std::string requestText);
    // Queues a reply; `holdsSlot`: its request's slot is freed once it has gone out.
    void send(const Response& response, bool holdsSlot);
    // A frame of `bytes` left the queue (written or not).
    void frameDone(std::size_t bytes, bool holdsSlot);
    static qm::async<void> drain(std::weak_ptr<QMTunnelClient> weak, std::shared_ptr<QMRelaySocket> socket);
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
        std::string text;
        bool holdsSlot = false;
    };

    mutable std::mutex mutex_;
    CloseHandler onClose_;
    std::function<void()> onTokenRefused_;
    std::shared_ptr<QMRelaySocket> socket_;
    std::deque<Queued> sendBuffer_;
    std::size_t bufferedBytes_ = 0;  // in sendBuffer_
    std::size_t writingBytes_ = 0;   // the frame being written
    std::size_t mostQueuedBytes_ = 0;
    // Wakes the receive loop when the queue has room again, or the client closes.
    std::shared_ptr<qm::Wakeup> room_ = std::make_shared<qm::Wakeup>();
    std::size_t activeRequests_ = 0;
    std::deque<std::pair<std::int64_t, std::string>> waitingRequests_;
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
