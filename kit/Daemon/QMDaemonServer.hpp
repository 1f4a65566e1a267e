#pragma once

// The daemon's side of the socket protocol. It listens on the Unix-domain socket,
// serves any number of connections (requests of one connection one after another),
// answers `ping`, `subscribe`, `unsubscribe` and `shutdownDaemon` itself, hands every
// other command to the backend, and pushes the backend's events to the connections
// subscribed to their kind or to `all`. It keeps the backend told which kinds have
// subscribers, so that it can skip events nobody would receive.
//
// What a peer can make the daemon hold is bounded: at most `maxConnections` are open
// (past that, new ones are closed and logged); a frame's buffer grows only with the
// bytes that arrive, and a peer that sends part of a frame and then nothing for
// `partialFrameTimeout` is closed; the requests of a peer that has gone are dropped
// unread; and the replies and events waiting to be written, summed over all
// connections, stay under `totalBacklogLimit` (past it the connection holding the
// most is closed and logged).
//
// The server is an actor: everything it does runs on its strand. Only connections of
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

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One accepted connection and its event subscriptions.
class QMServerPeer {
public:
    explicit QMServerPeer(std::shared_ptr<QMFramedConnection> framed);

    const QMUUID& id() const { return id_; }
    QMFramedConnection& framed() { return *framed_; }

    qm::async<QMDaemonRequest> receiveRequest();
    // Decodes the body of a request frame (as qm::frame::decodeMessage does, with the
    // same result and the same errors).
    static QMDaemonRequest decodeRequest(std::string_view body);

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
    void noteWritten() { lastWritten_ = std::chrono::steady_clock::now(); }
    std::chrono::steady_clock::time_point lastWritten() const { return lastWritten_; }

    void cancel();

private:
    QMUUID id_ = QMUUID::random();
    std::shared_ptr<QMFramedConnection> framed_;
    std::map<QMEventKind, QMUUID> subscriptions_;
    std::chrono::steady_clock::time_point lastWritten_ = std::chrono::steady_clock::now();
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
        // Open connections at most; a connection past it is closed at once.
        std::size_t maxConnections = 1024;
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
    // whoever waits in waitUntilStopped(). Repeating it does nothing.
    qm::async<void> stop();
    // Returns once stop() has run and the event pump has ended; at once when
    // both have.
    qm::async<void> waitUntilStopped();

    const std::string& socketPath() const { return socketPath_; }
    const QMDaemonServer::Options& options() const { return options_; }
    qm::Strand strand() const { return strand_; }

    // Number of open connections (on the strand).
    std::size_t peerCount() const { return peers_.size(); }
    // Bytes waiting to be written over all connections (on the strand).
    std::size_t queuedBytes() const { return *queuedTotal_; }

private:
    using Acceptor = boost::asio::local::stream_protocol::acceptor;

    static qm::async<void> acceptLoop(std::shared_ptr<QMDaemonServer> self);
    static qm::async<void> serve(std::shared_ptr<QMDaemonServer> self, std::shared_ptr<QMServerPeer> peer);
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
    void refuseOverCap(QMFramedConnection& framed);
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
    bool hasStopped_ = false;
    // The event pump runs (from start() until it sees the server stopped).
    bool pumping_ = false;
    boost::asio::steady_timer stopped_;
    boost::asio::steady_timer pacer_;
    std::shared_ptr<std::size_t> queuedTotal_ = std::make_shared<std::size_t>(0);
    std::chrono::steady_clock::time_point lastCapLog_{};
    std::size_t refusedSinceLog_ = 0;
    std::string pongFrame_;  // the answer to `ping`, encoded once
    // The last status reply and the status it was written from, written again
    // (under another id) while the backend shares the same status.
    std::shared_ptr<const QMFullStatus> statusFrameSource_;
    std::string statusFrame_;
};
