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

#include "Core/Async.hpp"
#include "Services/Hosting/API/QMHTTPSession.hpp"

#include <boost/url/url.hpp>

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

    // Called once when the relay connection fails or ends without close()
    // having been called. Set it before start().
    void setOnClose(CloseHandler handler);

    // Connects and answers the public URL of the share from the relay's first
    // usable "ready" frame; throws the token provider's or the socket's error.
    qm::async<boost::urls::url> start();
    // Ends the tunnel (close code 1001); safe to call repeatedly, from any thread.
    void close();

    const boost::urls::url& relayURL() const { return relayURL_; }
    const std::string& localBaseURL() const { return localBaseURL_; }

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
    // A request ended: the next waiting one takes its slot, or the slot is freed.
    void requestFinished();
    void sendBusy(std::int64_t rid);
    static qm::async<void> serve(std::weak_ptr<QMTunnelClient> weak, std::string requestText);
    static qm::async<void> forward(std::weak_ptr<QMTunnelClient> weak, std::string requestText);
    Response answer(const std::string& requestText, std::int64_t& rid, bool& ok) const;
    void send(const Response& response);
    static qm::async<void> drain(std::weak_ptr<QMTunnelClient> weak, std::shared_ptr<QMRelaySocket> socket);
    static qm::async<void> closeSocket(std::shared_ptr<QMRelaySocket> socket);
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

    std::mutex mutex_;
    CloseHandler onClose_;
    std::shared_ptr<QMRelaySocket> socket_;
    std::deque<std::string> sendBuffer_;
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
