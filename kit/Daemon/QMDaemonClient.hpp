#pragma once

// The calling end of the daemon socket. One connection per client; each call sends a
// request with a fresh id and waits for the response with that id; events are handed
// to one stream per kind. There are no time-outs here: a call ends with its response,
// with the error that stopped its request from being sent, or with the loss of the
// connection (every waiting call then fails with the error that ended it, and every
// event stream ends).
//
// The client is an actor on a strand of its own. Use it from coroutines (`connect`,
// `call`, `send`, `events`, `disconnect`) or from a plain thread (the `...Blocking`
// forms; never from a thread that runs the client's own executor). A client made
// without an executor runs its connection on a thread of its own.

#include "Core/Async.hpp"
#include "Core/QMUUID.hpp"
#include "Daemon/QMDaemonBackend.hpp"
#include "Daemon/Transport/QMFramedConnection.hpp"
#include "Protocol/QMDaemonCommand.hpp"
#include "Protocol/QMDaemonResponse.hpp"
#include "Protocol/QMDaemonResult.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class QMDaemonClient : public std::enable_shared_from_this<QMDaemonClient> {
public:
    // A client whose connection runs on a thread of its own.
    static std::shared_ptr<QMDaemonClient> create(std::string socketPath);
    // A client on a strand of `executor`.
    static std::shared_ptr<QMDaemonClient> create(std::string socketPath, qm::Executor executor);
    ~QMDaemonClient();

    const std::string& socketPath() const { return socketPath_; }

    // Opens the connection and starts reading; does nothing when a connection was
    // opened already (also when it has been lost since). The socket must belong to
    // this user. Throws boost::system::system_error when nobody listens.
    qm::async<void> connect();
    // Sends the command and answers the daemon's result, `failure` included.
    qm::async<QMDaemonResult> call(QMDaemonCommand command);
    // Like call, but a `failure` result is thrown as its QMDaemonError.
    qm::async<QMDaemonResult> send(QMDaemonCommand command);
    // Subscribes to a kind and answers a stream of its events (every event for `all`).
    // The stream ends when the connection ends; it keeps every event until read.
    qm::async<std::shared_ptr<QMEventStream>> events(QMEventKind kind);
    // `ping`: the daemon's version and build fingerprint.
    qm::async<QMDaemonResult::Pong> ping();
    // Stops reading, fails every waiting call with notConnected, ends every stream and
    // closes the connection. Never throws; may be repeated.
    qm::async<void> disconnect();

    void connectBlocking();
    QMDaemonResult callBlocking(QMDaemonCommand command);
    QMDaemonResult sendBlocking(QMDaemonCommand command);
    std::shared_ptr<QMEventStream> eventsBlocking(QMEventKind kind);
    QMDaemonResult::Pong pingBlocking();
    void disconnectBlocking();

    // Where the client's work runs: a strand of the executor it was made with, or that
    // executor itself when its context runs on one thread (see QMActorExecutor.hpp).
    qm::Executor strand() const { return strand_; }

    // Decodes the body of a frame from the daemon (as qm::frame::decodeMessage does,
    // with the same result and the same errors).
    static QMDaemonResponse decodeResponse(std::string_view body);

private:
    struct Private {};

public:
    QMDaemonClient(Private, std::string socketPath, qm::Executor executor,
                   std::shared_ptr<boost::asio::io_context> ownContext);

private:
    // A call waiting for its response: what to resume, and where (an executor that
    // keeps the caller's context running meanwhile).
    struct PendingCall {
        boost::asio::any_completion_handler<void(std::exception_ptr, QMDaemonResult)> handler;
        qm::Executor executor;
    };
    // The text of the last event's id that was checked: a subscription's events all
    // carry the same one.
    struct LastID {
        std::array<char, 36> text{};
        bool known = false;
    };

    static qm::async<void> connectOnStrand(std::shared_ptr<QMDaemonClient> self);
    // Sends the command from the strand and hands the result (or the error) to the
    // completion handler through its executor, never from within this call.
    template <class Token>
    auto startCall(QMDaemonCommand command, Token&& token);
    void issue(QMDaemonCommand command, PendingCall call);
    // Completes a call through its executor: posted, or with `mayRunHere` (never while
    // a call is being started) at once when the executor runs on this thread.
    static void finish(PendingCall call, std::exception_ptr error, QMDaemonResult result, bool mayRunHere = false);
    QMUUID nextRequestID();
    // An event in the daemon's own form, decoded; none for any other body and for one
    // whose parts do not decode (decodeResponse reads those).
    std::optional<QMEvent> decodeEvent(std::string_view body);
    static qm::async<std::shared_ptr<QMEventStream>> eventsOnStrand(std::shared_ptr<QMDaemonClient> self,
                                                                    QMEventKind kind);
    static qm::async<void> disconnectOnStrand(std::shared_ptr<QMDaemonClient> self);
    static qm::async<void> readLoop(std::weak_ptr<QMDaemonClient> weak, std::shared_ptr<QMFramedConnection> framed);
    void deliver(QMDaemonResponse response);
    void deliverEvent(QMEvent event);
    // Hands the events decoded from the last read to their streams.
    void deliverQueuedEvents();
    void failAllPending(std::exception_ptr error);
    void finishStreams();

    std::string socketPath_;
    // Shared with its thread: when the last reference to the client goes away on that
    // very thread, the context must outlive the handler that is running.
    std::shared_ptr<boost::asio::io_context> ownContext_;
    std::thread ownThread_;
    qm::Executor strand_;

    std::shared_ptr<QMFramedConnection> framed_;
    bool lost_ = false;
    // Waiting calls in the order they were sent: the daemon answers a connection's
    // requests in that order, so a response is nearly always for the first.
    std::deque<std::pair<QMUUID, PendingCall>> pending_;
    std::map<QMEventKind, std::shared_ptr<QMEventStream>> streams_;
    // Request ids: a random one, with a counter in its last six bytes (unique for the
    // client's lifetime without asking the random source for every request).
    std::array<std::uint8_t, 16> idBase_{};
    std::uint64_t idCounter_ = 0;
    LastID lastEventID_;
    std::vector<QMEvent> queuedEvents_;
};
