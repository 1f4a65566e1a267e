#pragma once

// The daemon's side of the socket protocol. It listens on the Unix-domain socket,
// serves any number of connections (requests of one connection one after another),
// answers `ping`, `subscribe`, `unsubscribe` and `shutdownDaemon` itself, hands every
// other command to the backend, and pushes the backend's events to the connections
// subscribed to their kind or to `all`. It keeps the backend told which kinds have
// subscribers, so that it can skip events nobody would receive.
//
// What a peer can make the daemon hold is bounded: at most `maxConnections` are open
// (past that, a new one takes the place of the one idle longest, or is refused in
// words and logged); a frame's buffer grows only with the
// bytes that arrive, and a peer that sends part of a frame and then nothing for
// `partialFrameTimeout` is closed; the requests of a peer that has gone are dropped
// unread; and the replies and events waiting to be written, summed over all
// connections, stay under `totalBacklogLimit` (past it the connection holding the
// most is closed and logged).
//
// The server is an actor: its state (the connections, their subscriptions, the
// event pump) lives on its strand, and every command other than `ping` is executed
// there, in the order the commands arrive. With connection threads (see Options),
// each connection's socket reads and writes, the decoding of its requests, the
// encoding of its replies and the `ping` answers run on a strand of one of them;
// the command hops to the server's strand and its result comes back to be
// encoded and written. Events reach a connection in the order the strand passed
// them on, after the replies the strand gave before them. Only connections of
// the daemon's own user are served; the socket is created with mode 0600 in a folder
// made with mode 0700. Each connection has a bounded queue of frames waiting to be
// written: a subscriber that falls that far behind is disconnected, so one slow peer
// never holds up the others nor makes memory grow without end.

#include "Core/Async.hpp"
#include "Core/QMUUID.hpp"
#include "Daemon/QMDaemonBackend.hpp"
#include "Daemon/Transport/QMFramedConnection.hpp"
#include "Protocol/QMDaemonRequest.hpp"
#include "Protocol/QMDaemonResponse.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One accepted connection and its event subscriptions.
class QMServerPeer {
public:
    explicit QMServerPeer(std::shared_ptr<QMFramedConnection> framed);
    // A connection served on `executor`; `ownThread` when that is not the server's
    // own (its framed connection is then touched only there).
    QMServerPeer(std::shared_ptr<QMFramedConnection> framed, qm::Executor executor, bool ownThread);

    const QMUUID& id() const { return id_; }
    QMFramedConnection& framed() { return *framed_; }

    qm::async<QMDaemonRequest> receiveRequest();
    // Decodes the body of a request frame (as qm::frame::decodeMessage does, with the
    // same result and the same errors).
    static QMDaemonRequest decodeRequest(std::string_view body);
    // For a body that is no request: the failure that answers it, under the
    // request id the body carries; none when it carries no readable id (its
    // sender can't be answered, and its connection ends).
    static std::optional<std::pair<QMUUID, QMDaemonResult>> unreadableRequestAnswer(std::string_view body,
                                                                                     const std::exception& error);
    // A body read: its request, or the failure that answers it (see above).
    // Throws for a body that carries no readable id.
    struct Received {
        std::optional<QMDaemonRequest> request;
        std::optional<std::pair<QMUUID, QMDaemonResult>> unreadable;
    };
    static Received receive(std::string_view body);

    // Remembers the id of the `subscribe` request for a kind, replacing an earlier one.
    void subscribe(QMEventKind kind, const QMUUID& requestID);
    void unsubscribe(QMEventKind kind);
    // The id of the `all` subscription when there is one, else that of the kind's.
    std::optional<QMUUID> subscriptionID(QMEventKind kind) const;
    bool hasSubscriptions() const { return !subscriptions_.empty(); }
    std::vector<QMEventKind> subscribedKinds() const;

    // When this connection was last up to date: bytes queued for it were written,
    // or an event found nothing waiting. A connection with bytes waiting and no
    // write for a while is stalled rather than slow.
    void noteWritten() {
        lastWritten_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    std::chrono::steady_clock::time_point lastWritten() const {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(lastWritten_.load(std::memory_order_relaxed)));
    }

    // A request was read (`began`) or answered: the connection is busy while
    // one is under way, and idle since the last of them otherwise.
    void noteRequest(bool began) {
        requestsUnderWay_.fetch_add(began ? 1 : -1, std::memory_order_relaxed);
        lastRequest_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    // A request under way while it lives.
    class RequestUnderWay {
    public:
        explicit RequestUnderWay(QMServerPeer& peer) : peer_(peer) { peer_.noteRequest(true); }
        RequestUnderWay(const RequestUnderWay&) = delete;
        RequestUnderWay& operator=(const RequestUnderWay&) = delete;
        ~RequestUnderWay() { peer_.noteRequest(false); }

    private:
        QMServerPeer& peer_;
    };
    // Since when the connection has had nothing to do: no request under way,
    // no subscription and nothing waiting to be written; none while it has.
    std::optional<std::chrono::steady_clock::time_point> idleSince() const {
        if (requestsUnderWay_.load(std::memory_order_relaxed) > 0 || hasSubscriptions() || waitingBytes() > 0)
            return std::nullopt;
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(lastRequest_.load(std::memory_order_relaxed)));
    }

    // Where the connection is served, and whether that is a thread of its own.
    const qm::Executor& executor() const { return executor_; }
    bool ownThread() const { return ownThread_; }
    // Bytes of events handed to the connection's thread and not yet queued there.
    std::atomic<std::size_t>& eventsInFlight() { return eventsInFlight_; }
    // Bytes waiting for the connection: queued, or on their way to its queue.
    std::size_t waitingBytes() const {
        return framed_->queuedBytes() + eventsInFlight_.load(std::memory_order_relaxed);
    }

    // Closes the connection (on its own thread, at once when called there).
    void cancel();

    // The last frames this connection's thread wrote that are written again under
    // another id (touched only on that thread).
    std::string pongFrame;
    std::shared_ptr<const QMFullStatus> statusFrameSource;
    std::string statusFrame;

private:
    QMUUID id_ = QMUUID::random();
    std::shared_ptr<QMFramedConnection> framed_;
    qm::Executor executor_;
    bool ownThread_ = false;
    std::map<QMEventKind, QMUUID> subscriptions_;
    std::atomic<std::chrono::steady_clock::rep> lastWritten_{
        std::chrono::steady_clock::now().time_since_epoch().count()};
    std::atomic<std::size_t> eventsInFlight_ = 0;
    std::atomic<int> requestsUnderWay_ = 0;
    std::atomic<std::chrono::steady_clock::rep> lastRequest_{std::chrono::steady_clock::now().time_since_epoch().count()};
};

class QMDaemonServer : public std::enable_shared_from_this<QMDaemonServer> {
public:
    struct Options {
        // The only user id whose connections are served; by default the daemon's own.
        std::optional<long> allowedUID;
        // Bytes that may wait to be written to one subscriber before it is dropped.
        std::size_t subscriberBacklogLimit = 16 * 1024 * 1024;
        // Events are passed on at the pace of the quickest subscriber that keeps
        // reading: while every such subscriber of an event's kind has more than this
        // waiting, the event waits.
        std::size_t eventPacingThreshold = 256 * 1024;
        // A subscriber with bytes waiting and nothing written to it for this long
        // is stalled: no event waits for it, so it reaches its own limit and is
        // dropped whatever the other connections do.
        std::chrono::steady_clock::duration subscriberStallTimeout = std::chrono::seconds(1);
        // With more events than this waiting to be passed on, none waits for any
        // subscriber: the backlog stays in the subscribers' bounded queues.
        std::size_t eventPacingBacklog = 4096;
        // Above this many waiting bytes, a connection's next request is read only
        // once its replies have been written.
        std::size_t replyBacklogLimit = 8 * 1024 * 1024;
        // Open connections at most. A new one past it takes the place of the
        // connection idle longest (no request under way, no subscription,
        // nothing to write, for at least `idleBeforeMakingRoom`); when there is
        // none, its first request is answered with the refusal in words and
        // the connection closed.
        std::size_t maxConnections = 1024;
        std::chrono::steady_clock::duration idleBeforeMakingRoom = std::chrono::seconds(5);
        // A connection that sent part of a frame and then nothing for this long is closed.
        std::chrono::steady_clock::duration partialFrameTimeout = std::chrono::seconds(30);
        // Bytes waiting to be written over all connections together (replies and
        // events): past it the connection holding the most is closed.
        std::size_t totalBacklogLimit = 256 * 1024 * 1024;
        // Threads of other contexts that encode the replies listing many things
        // (the status, projects, databases, console lines, mail), taken in turn, so
        // that the commands of other connections go on meanwhile; a lone connection's
        // replies are encoded on the server's strand. Without them every reply is.
        std::vector<qm::Executor> replyEncoders;
        // Threads (executors of other contexts) that serve the connections, each new
        // connection on a strand of the next one in turn: its socket reads and
        // writes, request decoding, reply encoding and `ping` run there, so that the
        // connections' traffic spreads over them instead of all passing through the
        // server's strand. Without them (the default) every connection is served
        // where the server runs, and long replies go to `replyEncoders`.
        std::vector<qm::Executor> connectionThreads;
    };

    QMDaemonServer(qm::Executor executor, std::shared_ptr<QMDaemonBackend> backend, std::string socketPath,
                   std::string version, std::string build);
    QMDaemonServer(qm::Executor executor, std::shared_ptr<QMDaemonBackend> backend, std::string socketPath,
                   std::string version, std::string build, Options options);
    ~QMDaemonServer();

    // Prepares the socket's folder, removes a stale socket file, listens and starts the
    // event pump. Throws std::system_error (or boost::system::system_error) of the
    // failing step; a failed start leaves nothing listening.
    qm::async<void> start();
    // Closes every connection and the listener, removes the socket file and releases
    // whoever waits in waitUntilStopped(); returns once every connection is closed.
    // Repeating it does nothing.
    qm::async<void> stop();
    // Returns once stop() has run, the event pump has ended and the connections
    // on threads of their own are closed; at once when all that has happened.
    qm::async<void> waitUntilStopped();

    const std::string& socketPath() const { return socketPath_; }
    const QMDaemonServer::Options& options() const { return options_; }
    qm::Strand strand() const { return strand_; }

    // Number of open connections (on the strand).
    std::size_t peerCount() const { return peers_.size(); }
    // Bytes waiting to be written over all connections.
    std::size_t queuedBytes() const { return queuedTotal_->load(std::memory_order_relaxed); }

private:
    using Acceptor = boost::asio::local::stream_protocol::acceptor;

    static qm::async<void> acceptLoop(std::shared_ptr<QMDaemonServer> self);
    static qm::async<void> serve(std::shared_ptr<QMDaemonServer> self, std::shared_ptr<QMServerPeer> peer);

    // Serving a connection on a thread of its own (see Options::connectionThreads).
    // What the strand answers to a command, encoded and written on that thread.
    struct Answer {
        std::optional<QMDaemonResult> result;
        std::shared_ptr<const QMFullStatus> status;  // a status the backend shares
        bool waitUntilWritten = false;
        bool peerMayHaveGone = true;
        bool stopAfterwards = false;
    };
    static qm::async<void> serveOnOwnThread(std::weak_ptr<QMDaemonServer> weak, std::shared_ptr<QMServerPeer> peer);
    static qm::async<Answer> execute(std::shared_ptr<QMDaemonServer> self, QMDaemonRequest request,
                                     std::shared_ptr<QMServerPeer> peer);
    qm::async<void> answerOnOwnThread(QMServerPeer& peer, QMUUID id, Answer answer);
    // The status frame under `id`, in the connection's own copy.
    void prepareStatusFrame(QMServerPeer& peer, const QMUUID& id, const std::shared_ptr<const QMFullStatus>& status);
    qm::async<void> writeOnOwnThread(QMServerPeer& peer, std::string_view frame, bool waitUntilWritten);
    // Hands an event's frame to a subscriber; false when it has fallen too far behind.
    bool deliverEvent(const std::shared_ptr<QMServerPeer>& peer, std::string frame);
    static qm::async<void> pumpEvents(std::shared_ptr<QMDaemonServer> self, std::shared_ptr<QMEventStream> stream);
    bool answerAtOnce(const QMDaemonRequest& request, QMServerPeer& peer);
    qm::async<void> dispatch(const QMDaemonRequest& request, QMServerPeer& peer);
    qm::async<void> reply(QMServerPeer& peer, const QMUUID& id, QMDaemonResult result, bool waitUntilWritten,
                          bool peerMayHaveGone);
    // The frame `encode` makes: on a reply encoder when other connections could
    // wait meanwhile, else here.
    qm::async<std::string> encodeFrame(std::function<std::string()> encode);
    qm::async<void> replyFrame(QMServerPeer& peer, std::string frame, bool waitUntilWritten);
    void broadcast(const QMEvent& event);
    bool everySubscriberIsBusy(QMEventKind kind) const;
    qm::async<void> stopOnStrand();
    void dropPeer(const QMUUID& id);
    bool holdBacklogBound(const QMServerPeer* adding, std::size_t extra);
    // Closes the connection idle longest to make room for a new one; false
    // when none is idle.
    bool makeRoom();
    void refuseOverCap(std::shared_ptr<QMFramedConnection> framed);
    // The refusal a connection past the bound is answered with.
    std::string overCapText() const;
    // Tells the backend which kinds of event have a subscriber now.
    void publishInterest();

    qm::Strand strand_;
    // Where the connections run: the strand, or the executor itself when it runs on
    // one thread (see QMActorExecutor.hpp); either way never beside the strand's work.
    qm::Executor connectionExecutor_;
    std::shared_ptr<QMDaemonBackend> backend_;
    std::string socketPath_;
    std::string version_;
    std::string build_;
    Options options_;
    // The encoder that takes the next long reply.
    std::size_t nextEncoder_ = 0;

    std::optional<Acceptor> acceptor_;
    std::map<QMUUID, std::shared_ptr<QMServerPeer>> peers_;
    std::shared_ptr<QMEventStream> events_;
    std::shared_ptr<QMEventInterest> interest_;
    bool started_ = false;
    std::atomic<bool> hasStopped_ = false;
    // The event pump runs (from start() until it sees the server stopped).
    bool pumping_ = false;
    // Connections on threads of their own that the stop is closing there.
    std::size_t closing_ = 0;
    boost::asio::steady_timer stopped_;
    boost::asio::steady_timer pacer_;
    std::shared_ptr<std::atomic<std::size_t>> queuedTotal_ = std::make_shared<std::atomic<std::size_t>>(0);
    // The event pump waits for a subscriber to write (connection threads wake it).
    std::atomic<bool> pacing_ = false;
    // The connection thread the next connection goes to.
    std::size_t nextConnectionThread_ = 0;
    std::chrono::steady_clock::time_point lastCapLog_{};
    std::size_t refusedSinceLog_ = 0;
    // Connections past the bound waiting to read the request their refusal answers.
    std::shared_ptr<std::atomic<int>> refusing_ = std::make_shared<std::atomic<int>>(0);
    std::string pongFrame_;  // the answer to `ping`, encoded once
    // The last status reply and the status it was written from, written again
    // (under another id) while the backend shares the same status.
    std::shared_ptr<const QMFullStatus> statusFrameSource_;
    std::string statusFrame_;
    // The same for the connection threads: the answer to `ping` (never changed once
    // made) and the last status encoded there, which the others copy.
    std::string pongTemplate_;
    std::mutex sharedStatusMutex_;
    std::shared_ptr<const QMFullStatus> sharedStatusSource_;
    std::shared_ptr<const std::string> sharedStatusFrame_;
};
