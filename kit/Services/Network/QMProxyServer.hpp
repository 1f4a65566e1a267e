#pragma once

// The reverse proxy that makes http://<name>.test reach a project's server.
//
// It listens on 127.0.0.1 (port 7080 by default; the HTTPS listener uses the TLS
// port). For every client connection it reads the request head (up to the empty
// line that ends it, at most `headLimit` bytes, within the first-read time limit),
// takes the host name from its Host header, looks the lower-cased name (without a
// trailing dot) up in its route table, connects to the project's server on
// 127.0.0.1 (or ::1, when nothing takes the connection on 127.0.0.1) at the
// route's port, forwards what it read and from then on copies bytes both ways
// without reading them: only the Host value has to be text, the rest of the head
// and the body pass as bytes. A connection is routed once: later requests on it
// (keep-alive) go to the same project, until the route it was routed by changes
// or goes; then the next request it carries (bytes from the client after the
// server's answer) is routed afresh, on a new connection to the server. A request
// it cannot read (a head past the limit gets 414 or 431), a host it does not know
// and a project that does not answer each get a small HTML page. So does a port whose listener
// belongs to another account on this machine: nothing of the request is sent there.
//
// The proxy is an actor for its listeners and flags (start and stop run on its
// strand; a generation counter makes a start that lost to a later stop or start
// harmless). The route table and the request handler are guarded by a lock of their
// own, so they can be read from any thread without waiting: the DNS responder asks
// `port(hostname)` for every question. Connections, plain and TLS alike, run on
// strands of the connection executors (else of the executor given at creation) and
// never touch the actor. Both sockets of a relay send without delay (TCP_NODELAY):
// a response written in two parts is passed on at once.
//
// Bounds: each relay direction has at most one chunk of 65,536 bytes in flight (a
// slow reader slows its writer), a request head is read up to `headLimit` bytes,
// a client whose head does not come is closed after a time limit, and at most
// `maxConnections` client connections are open at once; more are refused and
// logged. What all connections hold of heads not yet passed on (the proxy's own
// reads for routing, and the request log's) stays within `headBudget` in sum: a
// client whose head would take it past is answered 503, and the request log
// stops following a connection whose head it could not hold. A TLS client holds no TLS state until its first bytes arrive
// and is closed when its handshake takes longer than `handshakeTimeout`. When a
// burst of connections has ended, the freed heap is given back to the system.

#include "Core/Async.hpp"
#include "Core/QMUUID.hpp"
#include "Core/QMBurstTrim.hpp"
#include "Core/QMByteBudget.hpp"
#include "Models/QMLogEntry.hpp"
#include "Services/Network/QMLoopbackListener.hpp"
#include "Services/Network/QMProxyExchangeLog.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A route of the table: the project's server port on 127.0.0.1 and its project.
struct QMProxyRoute {
    std::int64_t port = 0;
    QMUUID projectID;
    bool operator==(const QMProxyRoute&) const = default;
};

// What watches the bytes of one routed connection (the request log): the request
// side sees the first chunk and every chunk from the client, the response side every
// chunk from the project's server, each before it is sent on. Either may be empty.
// `keep` owns what they point at: hold it as long as either may be called.
struct QMProxyInspectors {
    std::function<void(std::string_view)> request;
    std::function<void(std::string_view)> response;
    std::shared_ptr<void> keep;
};

// One admitted client connection; releases its place when destroyed, and tells
// the burst watch (when there is one) how many are still open.
class QMProxyConnectionTicket {
public:
    explicit QMProxyConnectionTicket(std::shared_ptr<std::atomic<std::size_t>> open,
                                     std::shared_ptr<QMBurstTrim> burst = nullptr)
        : open_(std::move(open)), burst_(std::move(burst)) {}
    QMProxyConnectionTicket(QMProxyConnectionTicket&& other) noexcept = default;
    QMProxyConnectionTicket& operator=(QMProxyConnectionTicket&&) = delete;
    ~QMProxyConnectionTicket() {
        if (!open_) return;
        auto left = open_->fetch_sub(1) - 1;
        if (burst_) burst_->ended(left);
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> open_;
    std::shared_ptr<QMBurstTrim> burst_;
};

class QMProxyServer : public std::enable_shared_from_this<QMProxyServer> {
public:
    static constexpr std::uint16_t defaultHTTPPort = 7080;
    static constexpr std::uint16_t defaultTLSPort = 7443;

    using Route = QMProxyRoute;
    // Receives one entry per answered request; called from any thread.
    using RequestHandler = std::function<void(const QMLogEntry&)>;
    // Whether anyone wants entries now; asked from any thread for every answered
    // request before its entry is built, so it must be cheap.
    using RequestInterest = std::function<bool()>;

    struct Options {
        // Client connections open at once; more are refused and logged.
        std::size_t maxConnections = 10000;
        // A client whose request head has not all arrived within this time is
        // closed: without a word when it sent nothing, with a 408 page otherwise.
        std::chrono::milliseconds firstChunkTimeout{30000};
        // A TLS client whose handshake has not finished within this time is closed.
        std::chrono::milliseconds handshakeTimeout{10000};
        // How long a connection to the project's server may take to be made. A
        // server whose queue of connections to accept stays full would otherwise
        // keep the client waiting for the kernel's whole SYN retry period (some two
        // minutes); past this bound the client is told the server is not running.
        std::chrono::milliseconds backendConnectTimeout{10000};
        // The bytes of request heads held at once by all connections together.
        std::size_t headBudget = std::size_t{32} << 20;
        // Executors that serve client connections, taken in turn (for example one
        // single-threaded io_context per core, so connections spread like worker
        // processes and none shares a reactor). Each runs one handler at a time (a
        // single thread or a strand), so a connection needs no strand of its own.
        // Empty: the proxy's own executor.
        std::vector<qm::Executor> connectionExecutors;
        // Where refusals are logged; by default a line on standard error that begins
        // with the program's name.
        std::function<void(std::string_view)> log;
    };

    // Fixed sizes of the relay: the first read of a client, the most a request
    // head may take, and each read while relaying.
    static constexpr std::size_t firstChunkLimit = 8192;
    static constexpr std::size_t headLimit = 65536;
    static constexpr std::size_t relayChunkLimit = 65536;

    // Relay buffers are lent to a chunk while it is read and sent; up to 64 spare
    // ones (4 MiB) stay kept for the next chunks once a burst of connections ends.
    // This frees them (any thread): a quiet daemon calls it before it gives its
    // free memory back. Buffers lent out are not touched.
    static void releaseSpareBuffers();
    // How many spare relay buffers are kept now.
    static std::size_t spareBufferCount();

    // `executor` runs the listeners and the connections (a multi-threaded io_context
    // spreads connections over its threads).
    QMProxyServer(qm::Executor executor, std::uint16_t port, std::uint16_t tlsPort);
    QMProxyServer(qm::Executor executor, std::uint16_t port, std::uint16_t tlsPort, Options options);
    ~QMProxyServer();

    // --- Route table (any thread, never waits)

    // Sets the route of the lower-cased host name, replacing an existing one. Nothing
    // is validated.
    void register_(const std::string& hostname, std::int64_t port, const QMUUID& projectID);
    // Removes the route of the lower-cased host name; an unknown name is no error.
    void unregister(const std::string& hostname);
    // A copy of the table: lower-cased host name to port.
    std::map<std::string, std::int64_t> registeredRoutes() const;
    // The route port of the lower-cased host name, or none.
    std::optional<std::int64_t> port(const std::string& hostname) const;
    std::optional<Route> route(const std::string& hostname) const;
    // A route with the flag that is raised when it changes or goes: the
    // connections it routed then route their next request afresh.
    struct RouteEntry {
        Route route;
        std::shared_ptr<std::atomic<bool>> retired;
    };
    std::optional<RouteEntry> routeEntry(const std::string& hostname) const;

    // Connections routed afterwards report to the new handler; those already routed
    // keep the one they were routed with. With `interest`, entries are built only
    // while it answers true. With `backlog`, every answered request is kept there
    // too, wanted or not, and an entry handed over carries the backlog's id.
    void setRequestHandler(RequestHandler handler, RequestInterest interest = {},
                           std::shared_ptr<QMRequestLogBacklog> backlog = {});

    // --- Listeners (on the proxy's strand)

    // Brings the HTTP listener up on 127.0.0.1 at the HTTP port; does nothing when it
    // runs. Throws what startLoopbackListener throws.
    qm::async<void> start();
    // Takes the HTTP and then the HTTPS listener down, and returns once they have
    // ended (cancelListenerAndWait's limit each at most). Routes, the request handler
    // and connections already accepted stay.
    qm::async<void> stop();
    // Takes the HTTPS listener down, the same way.
    qm::async<void> stopTLS();

    // --- HTTPS (on the proxy's strand)

    // Makes the HTTPS listener on the TLS port serve the identity in the PKCS#12
    // bundle: a listener that runs keeps running and secures every connection
    // served from then on with the new identity (those already secured keep
    // theirs); otherwise a new listener is brought up. Returns when this
    // request's rebuild has finished and throws what it threw. A bundle that cannot be read throws
    // QMProxyError::tlsIdentityImportFailed at once and changes nothing. Rebuilds run
    // one after another; only the newest request's listener survives.
    qm::async<void> startTLS(std::string pkcs12, std::string password);
    // A TLS server context holding the certificate and key of the bundle (and the
    // other certificates in it as the chain). Throws QMProxyError: status -25293
    // for a wrong password, -26275 for data that is no bundle, 0 for a bundle
    // without a key and certificate, -50 when they do not make a usable identity.
    static std::shared_ptr<boost::asio::ssl::context> importIdentity(const std::string& pkcs12,
                                                                     const std::string& password);

    bool isRunning() const { return isRunning_.load(); }
    bool isTLSRunning() const { return isTLSRunning_.load(); }
    std::uint16_t httpPort() const { return port_; }
    std::uint16_t tlsPort() const { return tlsPort_; }
    qm::Strand strand() const { return strand_; }
    qm::Executor executor() const { return queue_; }
    // Client connections open now.
    std::size_t openConnections() const { return openConnections_->load(); }
    // What the connections' heads draw on (Options::headBudget).
    const std::shared_ptr<QMByteBudget>& headBudget() const { return headBudget_; }

    // --- Connections

    // A place for one more client connection, or none (logged) at the limit.
    std::optional<QMProxyConnectionTicket> admitConnection();
    // What a listener accepted in one go: each admitted connection goes to the
    // next connection executor (the proxy's own without any), one hand-over per
    // executor, and is registered and served there, wherever it was accepted
    // (`acceptedOn`); the HTTPS
    // listener's (with `identity`) after the TLS handshake, within the first-chunk
    // time limit.
    void handleAccepted(std::vector<QMAcceptedSocket> accepted, std::shared_ptr<boost::asio::ssl::context> identity,
                        const qm::Executor* acceptedOn);
    // The watchers of a connection being routed now; empty without a request handler.
    QMProxyInspectors exchangeInspectors(const std::string& hostname, const QMUUID& projectID) const;
    const Options& options() const { return options_; }

    // --- The proxy's own answers (pure)

    // The host of the Host header of a request head, letter case kept, without its
    // port; none without one, and none when a server could read another host there
    // (two Host lines that differ, a Host line folded onto the next). Lines end at
    // LF, a CR before it dropped.
    static std::optional<std::string> extractHost(std::string_view head);
    static std::string htmlEscape(std::string_view text);
    static std::string diagnosisHTML(std::string_view title, std::string_view heading,
                                     const std::vector<std::string>& paragraphs,
                                     const std::vector<std::string>& causes);
    // Whole HTTP responses with "Connection: close".
    static std::string pageResponse(const std::string& html, int status, std::string_view reason);
    static std::string errorResponse(int status, std::string_view message);
    static std::string unknownHostResponse(std::string_view hostname);
    static std::string backendDownResponse(std::string_view hostname, std::int64_t port);
    // A port whose listener belongs to another account (`foreign`; `rootOwned`
    // when that account is root, as for a container's published port), or whose
    // owner could not be told.
    static std::string foreignListenerResponse(std::string_view hostname, std::int64_t port, bool foreign,
                                               bool rootOwned = false);
    // 414, 431 and 408 for a request head past the limits.
    static std::string lineTooLongResponse();
    static std::string headTooLongResponse();
    static std::string headTimeoutResponse(std::chrono::milliseconds limit);
    // 400 for plain HTTP sent to the HTTPS port.
    static std::string plainHTTPOnTLSPortResponse();
    // 503 for a head that would take the heads held at once past their budget.
    static std::string headsOverBudgetResponse();

    // The route table's key for a host name: lower-cased, one trailing dot (a
    // fully qualified name) dropped.
    static std::string routeKey(std::string_view hostname);

    static std::string lowercased(std::string_view text);

private:
    enum class ListenerSlot { http, tls };
    struct TLSRebuild;

    static qm::async<void> startTLSOnStrand(std::shared_ptr<QMProxyServer> self, std::string pkcs12,
                                            std::string password);
    static qm::async<void> runTLSRebuild(std::shared_ptr<QMProxyServer> self, std::shared_ptr<TLSRebuild> previous,
                                         std::shared_ptr<TLSRebuild> rebuild, std::string pkcs12, std::string password,
                                         std::uint64_t generation);
    // One rebuild, unless a newer request or a stop has superseded it: the
    // running HTTPS listener takes the new identity, or a new listener is brought
    // up in place of one that does not run.
    static qm::async<void> replaceTLSListener(std::shared_ptr<QMProxyServer> self, std::string pkcs12,
                                              std::string password, std::uint64_t generation);

    // The settings of both listeners (the HTTPS one adds its identity).
    static QMListenerParameters proxyListenerParameters();
    static qm::async<void> startOnStrand(std::shared_ptr<QMProxyServer> self);
    // Takes listeners down on the strand (`step` cancels them and answers them),
    // then waits until each has ended.
    using Listeners = std::vector<std::shared_ptr<QMListener>>;
    qm::async<void> takeDown(Listeners (QMProxyServer::*step)());
    Listeners stopOnStrand();
    Listeners stopTLSOnStrand();
    // Reports of a stored listener: ready sets its running flag, failed clears it and
    // forgets the listener, cancelled clears the flag. Reports of a listener that is
    // no longer the stored one are ignored.
    void watchListener(const std::shared_ptr<QMListener>& listener, ListenerSlot slot);
    void applyListenerState(ListenerSlot slot, const std::shared_ptr<QMListener>& listener, QMListenerState state);
    void log(std::string_view message) const;
    // Has `listener` hand its connections over to handleAccepted (those of the
    // HTTPS listener are secured with `identity`).
    void installConnectionHandler(const std::shared_ptr<QMListener>& listener,
                                  std::shared_ptr<boost::asio::ssl::context> identity);
    // The identity new TLS connections are secured with (any thread).
    void setTLSIdentity(std::shared_ptr<boost::asio::ssl::context> identity);
    std::shared_ptr<boost::asio::ssl::context> currentTLSIdentity(
        std::shared_ptr<boost::asio::ssl::context> fallback) const;
    // Serves an admitted client on its socket's executor (a strand of it when the
    // proxy's own executor serves connections).
    void serve(boost::asio::ip::tcp::socket client, QMProxyConnectionTicket ticket,
               std::shared_ptr<boost::asio::ssl::context> identity);

    qm::Executor queue_;
    qm::Strand strand_;
    std::uint16_t port_;
    std::uint16_t tlsPort_;
    Options options_;

    // On the strand.
    std::shared_ptr<QMListener> listener_;
    std::shared_ptr<QMListener> tlsListener_;
    std::uint64_t httpGeneration_ = 0;
    std::uint64_t tlsGeneration_ = 0;
    // The newest HTTPS rebuild; the next one waits for it.
    std::shared_ptr<TLSRebuild> tlsRebuild_;
    std::atomic<bool> isRunning_ = false;
    std::atomic<bool> isTLSRunning_ = false;

    mutable std::mutex tableMutex_;
    std::map<std::string, RouteEntry> routes_;
    // The request log's handler and interest, shared by every connection.
    std::shared_ptr<const QMProxyExchangeLog::Sinks> requestSinks_;
    // The HTTPS listener's current identity; none before its first listener.
    std::shared_ptr<boost::asio::ssl::context> tlsIdentity_;

    std::shared_ptr<std::atomic<std::size_t>> openConnections_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<QMBurstTrim> burst_ = std::make_shared<QMBurstTrim>();
    std::shared_ptr<QMByteBudget> headBudget_;
    std::atomic<bool> refusing_ = false;
    std::atomic<std::size_t> nextExecutor_ = 0;
};
