#include "Daemon/QMDaemonServer.hpp"

#include "Daemon/Transport/QMActorExecutor.hpp"
#include "Daemon/Process/QMDaemonLog.hpp"
#include "Daemon/Transport/QMRepeatedText.hpp"
#include "Daemon/Transport/QMSocketPath.hpp"
#include "Daemon/Transport/QMUUIDText.hpp"
#include "Protocol/QMConfigurationFit.hpp"
#include "Protocol/QMDaemonError.hpp"
#include "Protocol/QMDaemonResponseFrame.hpp"
#include "Core/Text/QMText.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/redirect_error.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

namespace asio = boost::asio;

namespace {

// Removes what a killed daemon left at the socket path. Only a socket is removed:
// any other kind of file there makes the start fail instead of being deleted.
void removeStaleSocket(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

void refuseOtherFiles(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
        throw std::system_error(std::make_error_code(std::errc::file_exists),
                                "cannot listen on " + path + ": a file that is not a socket is in the way");
}

std::string caseName(const QMEvent& event) {
    return std::string(std::visit([](const auto& c) { return std::decay_t<decltype(c)>::caseName; }, event.value));
}

// The frame of a reply, written by `encode`. A reply that cannot be encoded (too
// large for a frame, or holding a value JSON cannot express) is answered with a
// failure instead, under the same id, so the caller never waits for an answer that
// cannot come.
template <class Encode>
std::string encodeReplyWith(const QMUUID& id, const Encode& encode) {
    try {
        return encode();
    } catch (const QMDaemonError& error) {
        qm::daemonLog("the reply to request " + id.uuidString() + " cannot be sent: " + error.what());
        return qm::frame::encodeMessage(QMDaemonResponse{id, QMDaemonResult::failure(error)});
    } catch (const qm::json::EncodingError& error) {
        qm::daemonLog("the reply to request " + id.uuidString() + " cannot be encoded: " + error.what());
        return qm::frame::encodeMessage(
            QMDaemonResponse{id, QMDaemonResult::failure(QMDaemonError::operationFailed(error.what()))});
    }
}

// Says once per change of what was left out that an answer listed the
// configuration in part.
void noteLeftOut(const qm::fit::LeftOut& leftOut) {
    static std::atomic<std::uint64_t> lastNoted = 0;
    const auto noted = (static_cast<std::uint64_t>(leftOut.projects) << 32) | leftOut.databases;
    if (lastNoted.exchange(noted) == noted) return;
    qm::daemonLog("answers list the configuration without " + leftOut.inWords() +
                  ": it is larger than one answer can carry");
}

// Encodes what `encode` writes of `result`; a configuration too large for one
// frame is written again with what fits.
template <class Result, class Fit, class Encode>
std::string encodeFitting(const Result& result, const Fit& fit, const Encode& encode) {
    try {
        return encode(result);
    } catch (const QMDaemonError&) {
        auto fitted = result;
        const auto leftOut = fit(fitted);
        if (!leftOut.changed()) throw;
        if (leftOut.any()) noteLeftOut(leftOut);
        return encode(fitted);
    }
}

std::string encodeReply(const QMUUID& id, const QMDaemonResult& result) {
    return encodeReplyWith(id, [&] {
        return encodeFitting(result, qm::fit::fitResult,
                             [&](const QMDaemonResult& r) { return qm::frame::encodeResponse(id, r); });
    });
}

std::string encodeStatusReply(const QMUUID& id, const QMFullStatus& status) {
    return encodeReplyWith(id, [&] {
        return encodeFitting(status, qm::fit::fitStatus,
                             [&](const QMFullStatus& s) { return qm::frame::encodeStatusResponse(id, s); });
    });
}

// A reply that lists many things (each project with its variables, console lines,
// mail), whose encoding takes long enough to be worth another thread's time.
bool listsMany(const QMDaemonResult& result) {
    return std::holds_alternative<QMDaemonResult::Status>(result.value) ||
           std::holds_alternative<QMDaemonResult::Projects>(result.value) ||
           std::holds_alternative<QMDaemonResult::Databases>(result.value) ||
           std::holds_alternative<QMDaemonResult::LogLines>(result.value) ||
           std::holds_alternative<QMDaemonResult::Mail>(result.value);
}

// Puts `id` in place of the id of a response frame encoded for another: the id is the
// first member and a UUID's text has a fixed length, so only its characters change.
// False (nothing changed) when the frame does not start that way.
bool putResponseID(std::string& frame, const QMUUID& id) {
    constexpr std::string_view idPrefix = R"({"id":")";
    constexpr std::size_t at = qm::frame::headerByteCount + idPrefix.size();
    if (frame.size() < at + qm::uuidTextLength + 1 ||
        std::string_view(frame).substr(qm::frame::headerByteCount, idPrefix.size()) != idPrefix ||
        frame[at + qm::uuidTextLength] != '"')
        return false;
    qm::writeUUIDText(id, frame.data() + at);
    return true;
}

// The same on a copy; empty when the frame does not start that way.
std::string withResponseID(const std::string& frame, const QMUUID& id) {
    std::string copy = frame;
    if (!putResponseID(copy, id)) return {};
    return copy;
}

}  // namespace

// ---------------------------------------------------------------------------
// QMServerPeer

QMServerPeer::QMServerPeer(std::shared_ptr<QMFramedConnection> framed)
    : framed_(std::move(framed)), executor_(framed_->executor()) {}

QMServerPeer::QMServerPeer(std::shared_ptr<QMFramedConnection> framed, qm::Executor executor, bool ownThread)
    : framed_(std::move(framed)), executor_(std::move(executor)), ownThread_(ownThread) {}

qm::async<QMDaemonRequest> QMServerPeer::receiveRequest() {
    auto body = co_await framed_->receiveView();
    co_return decodeRequest(body);
}

// Clients write a request as {"command":<command>,"id":"<UUID>"}: that envelope is
// matched as text and only the command goes through the JSON decoder. A body in any
// other form, or one whose parts do not decode, takes the general path, which reads
// any JSON and reports what is wrong.
QMDaemonRequest QMServerPeer::decodeRequest(std::string_view body) {
    qm::frame::refuseNul(body);
    constexpr std::string_view commandPrefix = R"({"command":)";
    constexpr std::string_view idKey = R"(,"id":")";
    constexpr std::string_view idEnd = R"("})";
    constexpr std::size_t uuidLength = 36;
    constexpr std::size_t tail = idKey.size() + uuidLength + idEnd.size();
    if (body.size() > commandPrefix.size() + tail && body.starts_with(commandPrefix) && body.ends_with(idEnd) &&
        body.substr(body.size() - tail).starts_with(idKey)) {
        if (auto id = QMUUID::parse(body.substr(body.size() - uuidLength - idEnd.size(), uuidLength))) {
            try {
                auto command = body.substr(commandPrefix.size(), body.size() - commandPrefix.size() - tail);
                return QMDaemonRequest{*id, qm::decodeRepeatedSocketText<QMDaemonCommand>(command)};
            } catch (...) {
                // read again below, as any JSON
            }
        }
    }
    return qm::frame::decodeMessage<QMDaemonRequest>(body);
}

std::optional<std::pair<QMUUID, QMDaemonResult>> QMServerPeer::unreadableRequestAnswer(std::string_view body,
                                                                                        const std::exception& error) {
    std::optional<QMUUID> id;
    try {
        const auto json = nlohmann::json::parse(body);
        if (json.is_object())
            if (auto found = json.find("id"); found != json.end() && found->is_string())
                id = QMUUID::parse(found->get<std::string>());
    } catch (const std::exception&) {
    }
    if (!id) return std::nullopt;
    auto failure = QMDaemonResult::failure(QMDaemonError::operationFailed(
        "The command couldn't be read: " + qm::text::quotable(error.what(), 400) + ". Nothing was done."));
    return std::make_pair(*id, std::move(failure));
}

QMServerPeer::Received QMServerPeer::receive(std::string_view body) {
    Received received;
    try {
        received.request = decodeRequest(body);
    } catch (const std::exception& error) {
        // A command that doesn't read is answered in words when its id does.
        received.unreadable = unreadableRequestAnswer(body, error);
        if (!received.unreadable) throw;
    }
    return received;
}

void QMServerPeer::subscribe(QMEventKind kind, const QMUUID& requestID) { subscriptions_[kind] = requestID; }

void QMServerPeer::unsubscribe(QMEventKind kind) { subscriptions_.erase(kind); }

std::optional<QMUUID> QMServerPeer::subscriptionID(QMEventKind kind) const {
    if (auto all = subscriptions_.find(QMEventKind::all); all != subscriptions_.end()) return all->second;
    if (auto one = subscriptions_.find(kind); one != subscriptions_.end()) return one->second;
    return std::nullopt;
}

std::vector<QMEventKind> QMServerPeer::subscribedKinds() const {
    std::vector<QMEventKind> kinds;
    for (const auto& [kind, id] : subscriptions_) kinds.push_back(kind);
    return kinds;
}

void QMServerPeer::cancel() {
    if (!ownThread_) {
        framed_->cancel();
        return;
    }
    asio::dispatch(executor_, [framed = framed_] { framed->cancel(); });
}

// ---------------------------------------------------------------------------
// QMDaemonServer

QMDaemonServer::QMDaemonServer(qm::Executor executor, std::shared_ptr<QMDaemonBackend> backend,
                               std::string socketPath, std::string version, std::string build)
    : QMDaemonServer(std::move(executor), std::move(backend), std::move(socketPath), std::move(version),
                     std::move(build), Options{}) {}

QMDaemonServer::QMDaemonServer(qm::Executor executor, std::shared_ptr<QMDaemonBackend> backend,
                               std::string socketPath, std::string version, std::string build, Options options)
    : strand_(asio::make_strand(executor)),
      connectionExecutor_(qm::actorExecutor(executor, strand_)),
      backend_(std::move(backend)),
      socketPath_(std::move(socketPath)),
      version_(std::move(version)),
      build_(std::move(build)),
      options_(options),
      stopped_(strand_),
      pacer_(strand_) {
    stopped_.expires_at(asio::steady_timer::time_point::max());
    if (!options_.connectionThreads.empty())
        pongTemplate_ = encodeReply(QMUUID(), QMDaemonResult::pong(version_, build_));
}

QMDaemonServer::~QMDaemonServer() = default;

qm::async<void> QMDaemonServer::start() {
    auto self = shared_from_this();
    auto operation = [](std::shared_ptr<QMDaemonServer> self) -> qm::async<void> {
        if (self->started_ || self->hasStopped_) co_return;
        const auto& path = self->socketPath_;
        if (path.empty()) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "the socket path is empty");
        QMSocketPath::prepareFolder(path);
        refuseOtherFiles(path);
        removeStaleSocket(path);

        Acceptor acceptor(self->strand_);
        try {
            asio::local::stream_protocol::endpoint endpoint(path);
            acceptor.open(endpoint.protocol());
            acceptor.bind(endpoint);
        } catch (const boost::system::system_error& error) {
            throw std::system_error(error.code(), "cannot listen on " + path);
        }
        // Nobody can connect before listen(), so the socket is private from the start.
        if (::chmod(self->socketPath_.c_str(), 0600) != 0) {
            int error = errno;
            ::unlink(self->socketPath_.c_str());
            throw std::system_error(error, std::generic_category(), "cannot restrict " + self->socketPath_);
        }
        try {
            acceptor.listen(asio::socket_base::max_listen_connections);
        } catch (const boost::system::system_error& error) {
            ::unlink(self->socketPath_.c_str());
            throw std::system_error(error.code(), "cannot listen on " + path);
        }
        self->acceptor_.emplace(std::move(acceptor));
        self->started_ = true;
        self->events_ = self->backend_->eventStream();
        self->interest_ = self->backend_->eventInterest();
        self->publishInterest();
        asio::co_spawn(self->strand_, acceptLoop(self), asio::detached);
        if (self->events_) {
            // The pump ends once the server stops; waitUntilStopped waits for it,
            // so that it never outlives the loop it runs on, suspended.
            self->pumping_ = true;
            asio::co_spawn(self->strand_, pumpEvents(self, self->events_), [self](std::exception_ptr) {
                self->pumping_ = false;
                self->stopped_.cancel();
            });
        }
    }(std::move(self));
    co_await qm::onStrand(strand_, std::move(operation));
}

qm::async<void> QMDaemonServer::stop() {
    auto self = shared_from_this();
    auto operation = [](std::shared_ptr<QMDaemonServer> self) -> qm::async<void> {
        co_await self->stopOnStrand();
        while (self->closing_ > 0) {
            boost::system::error_code ec;
            co_await self->stopped_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }(std::move(self));
    co_await qm::onStrand(strand_, std::move(operation));
}

qm::async<void> QMDaemonServer::stopOnStrand() {
    if (hasStopped_) co_return;
    hasStopped_ = true;
    if (events_) events_->interrupt();
    pacer_.cancel();
    for (auto& [id, peer] : peers_) {
        if (!peer->ownThread()) {
            peer->cancel();
            continue;
        }
        // Closed on its own thread; the server counts as stopped once that has
        // happened, so that nothing of the connection waits there for a write
        // that can no longer come when its thread ends.
        ++closing_;
        asio::post(peer->executor(), [self = shared_from_this(), peer] {
            peer->framed().cancel();
            asio::post(self->strand_, [self] {
                if (--self->closing_ == 0) self->stopped_.cancel();
            });
        });
    }
    peers_.clear();
    publishInterest();
    if (acceptor_) {
        boost::system::error_code ec;
        acceptor_->close(ec);
        acceptor_.reset();
    }
    if (started_) removeStaleSocket(socketPath_);
    stopped_.cancel();
}

qm::async<void> QMDaemonServer::waitUntilStopped() {
    auto self = shared_from_this();
    auto operation = [](std::shared_ptr<QMDaemonServer> self) -> qm::async<void> {
        while (!self->hasStopped_ || self->pumping_ || self->closing_ > 0) {
            boost::system::error_code ec;
            co_await self->stopped_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }(std::move(self));
    co_await qm::onStrand(strand_, std::move(operation));
}

qm::async<void> QMDaemonServer::acceptLoop(std::shared_ptr<QMDaemonServer> self) {
    asio::steady_timer pause(self->strand_);
    while (!self->hasStopped_ && self->acceptor_) {
        boost::system::error_code ec;
        const auto& threads = self->options_.connectionThreads;
        const bool ownThread = !threads.empty();
        qm::Executor executor = self->connectionExecutor_;
        if (ownThread) executor = asio::make_strand(threads[self->nextConnectionThread_++ % threads.size()]);
        auto socket = co_await self->acceptor_->async_accept(executor, asio::redirect_error(asio::use_awaitable, ec));
        if (self->hasStopped_) break;
        if (ec) {
            if (ec == asio::error::operation_aborted) break;
            // For example out of descriptors: try again a little later instead of spinning.
            qm::daemonLog("accepting a connection failed: " + ec.message());
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        auto framed = std::make_shared<QMFramedConnection>(std::move(socket));
        long allowed = self->options_.allowedUID.value_or(static_cast<long>(::geteuid()));
        long uid = framed->peerUID();
        if (uid != allowed) {
            qm::daemonLog("refused a connection from user id " + std::to_string(uid) +
                          ": only the daemon's own user may connect");
            framed->cancel();
            continue;
        }
        if (self->peers_.size() >= self->options_.maxConnections && !self->makeRoom()) {
            self->refuseOverCap(std::move(framed));
            continue;
        }
        auto peer = std::make_shared<QMServerPeer>(framed, executor, ownThread);
        std::weak_ptr<QMDaemonServer> weak = self;
        std::weak_ptr<QMServerPeer> weakPeer = peer;
        framed->setOnWritten([weak, weakPeer, ownThread] {
            if (auto written = weakPeer.lock()) written->noteWritten();
            auto server = weak.lock();
            if (!server) return;
            if (!ownThread) {
                server->pacer_.cancel();
            } else if (server->pacing_.load(std::memory_order_relaxed)) {
                // The pump waits on the strand: it is woken there.
                asio::post(server->strand_, [server] { server->pacer_.cancel(); });
            }
        });
        framed->setPartialFrameTimeout(self->options_.partialFrameTimeout);
        framed->setQueueCounter(self->queuedTotal_);
        self->peers_.emplace(peer->id(), peer);
        if (ownThread)
            asio::co_spawn(executor, serveOnOwnThread(self, peer), asio::detached);
        else
            asio::co_spawn(self->connectionExecutor_, serve(self, peer), asio::detached);
    }
}

qm::async<void> QMDaemonServer::serve(std::shared_ptr<QMDaemonServer> self, std::shared_ptr<QMServerPeer> peer) {
    try {
        while (!self->hasStopped_) {
            auto body = co_await peer->framed().receiveView();
            QMServerPeer::RequestUnderWay underWay(*peer);
            auto [request, unreadable] = QMServerPeer::receive(body);
            // A peer that has gone reads no answer: what it left unread is dropped
            // instead of being executed. (A request that had to be read just now
            // comes from a peer that was there a moment ago.)
            if (peer->framed().lastFrameWasBuffered() && peer->framed().peerHasGone()) break;
            if (unreadable)
                co_await self->reply(*peer, unreadable->first, std::move(unreadable->second), false, false);
            else if (!self->answerAtOnce(*request, *peer))
                co_await self->dispatch(*request, *peer);
            // Pipelined requests already here wait for the other connections' turn
            // (their replies go out together meanwhile); a lone reply goes out now.
            if (peer->framed().hasBufferedBytes())
                co_await asio::post(self->connectionExecutor_, asio::use_awaitable);
            else
                peer->framed().flush();
        }
    } catch (...) {
        // A closed stream, a broken header or a body that is no request: this
        // connection ends, the others go on.
    }
    if (peer->framed().timedOut())
        qm::daemonLog("closed a connection that sent part of a frame and then nothing for " +
                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         self->options_.partialFrameTimeout).count()) + " ms");
    self->dropPeer(peer->id());
    peer->cancel();
}

bool QMDaemonServer::makeRoom() {
    const auto now = std::chrono::steady_clock::now();
    std::shared_ptr<QMServerPeer> idlest;
    std::chrono::steady_clock::time_point since{};
    for (const auto& [id, peer] : peers_) {
        const auto idle = peer->idleSince();
        if (!idle || now - *idle < options_.idleBeforeMakingRoom) continue;
        if (!idlest || *idle < since) {
            idlest = peer;
            since = *idle;
        }
    }
    if (!idlest) return false;
    qm::daemonLog("closed a connection idle for " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - since).count()) +
                  " s to make room for a new one: " + std::to_string(peers_.size()) + " are open, the most allowed");
    dropPeer(idlest->id());
    return true;
}

std::string QMDaemonServer::overCapText() const {
    return "The daemon already serves " + std::to_string(options_.maxConnections) +
           " connections, the most it serves at once, and none of them is idle: close another client's "
           "connection and try again.";
}

void QMDaemonServer::refuseOverCap(std::shared_ptr<QMFramedConnection> framed) {
    ++refusedSinceLog_;
    // The first request of the connection is answered with the refusal (a
    // few such connections at a time, each for a moment); past that it is
    // closed at once.
    constexpr int answeredAtOnce = 8;
    if (refusing_->fetch_add(1) < answeredAtOnce) {
        auto refuse = [](std::shared_ptr<QMFramedConnection> framed, std::string text,
                         std::shared_ptr<std::atomic<int>> count) -> qm::async<void> {
            asio::steady_timer deadline(framed->executor());
            deadline.expires_after(std::chrono::seconds(2));
            deadline.async_wait([weak = std::weak_ptr<QMFramedConnection>(framed)](boost::system::error_code ec) {
                if (auto open = weak.lock(); open && !ec) open->cancel();
            });
            try {
                auto body = co_await framed->receiveView();
                const auto received = QMServerPeer::receive(body);
                const auto id = received.request ? received.request->id : received.unreadable->first;
                auto frame = encodeReply(id, QMDaemonResult::failure(QMDaemonError::operationFailed(text)));
                co_await framed->sendFrame(std::move(frame));
            } catch (...) {
                // Gone, or nothing came in time.
            }
            deadline.cancel();
            framed->cancel();
            count->fetch_sub(1);
        };
        auto executor = framed->executor();
        asio::co_spawn(executor, refuse(std::move(framed), overCapText(), refusing_), asio::detached);
    } else {
        refusing_->fetch_sub(1);
        framed->cancel();
    }
    // A flood of connections logs once in a while, not once each.
    const auto now = std::chrono::steady_clock::now();
    if (now - lastCapLog_ < std::chrono::seconds(10)) return;
    lastCapLog_ = now;
    qm::daemonLog("refused " + std::to_string(refusedSinceLog_) + " new connection" +
                  (refusedSinceLog_ == 1 ? "" : "s") + ": " + std::to_string(peers_.size()) +
                  " are open, the most allowed, and none is idle");
    refusedSinceLog_ = 0;
}

// Keeps the bytes waiting over all connections, with `extra` more about to be queued
// for `adding`, under the bound by closing the connections that hold the most. False
// when `adding` itself was closed.
bool QMDaemonServer::holdBacklogBound(const QMServerPeer* adding, std::size_t extra) {
    if (queuedBytes() + extra <= options_.totalBacklogLimit) return true;
    // A connection on a thread of its own lets go of its bytes there, a moment after
    // it is closed: only the connections still open count.
    std::size_t total = extra;
    for (const auto& [id, peer] : peers_) total += peer->waitingBytes();
    while (total > options_.totalBacklogLimit) {
        std::shared_ptr<QMServerPeer> largest;
        std::size_t largestBytes = 0;
        for (const auto& [id, peer] : peers_) {
            std::size_t bytes = peer->waitingBytes() + (peer.get() == adding ? extra : 0);
            if (!largest || bytes > largestBytes) {
                largest = peer;
                largestBytes = bytes;
            }
        }
        if (!largest) return true;
        qm::daemonLog("closed the connection holding the most unwritten replies (" + std::to_string(largestBytes) +
                      " bytes): all connections together held " + std::to_string(total) +
                      " bytes, above the bound of " + std::to_string(options_.totalBacklogLimit));
        total -= std::min(total, largestBytes);
        const bool self = largest.get() == adding;
        dropPeer(largest->id());
        if (self) return false;
    }
    return true;
}

void QMDaemonServer::dropPeer(const QMUUID& id) {
    if (auto it = peers_.find(id); it != peers_.end()) {
        it->second->cancel();
        const bool subscribed = it->second->hasSubscriptions();
        peers_.erase(it);
        pacer_.cancel();
        if (subscribed) publishInterest();
    }
}

void QMDaemonServer::publishInterest() {
    if (!interest_) return;
    std::vector<QMEventKind> kinds;
    for (const auto& [id, peer] : peers_)
        for (auto kind : peer->subscribedKinds()) kinds.push_back(kind);
    interest_->set(kinds);
}

// A ping is answered right here, without a coroutine, unless its answer has to wait
// (the connection holds too much unwritten) or cannot take the encoded form.
bool QMDaemonServer::answerAtOnce(const QMDaemonRequest& request, QMServerPeer& peer) {
    if (!std::holds_alternative<QMDaemonCommand::Ping>(request.command.value)) return false;
    auto& framed = peer.framed();
    if (framed.queuedBytes() > options_.replyBacklogLimit) return false;
    if (pongFrame_.empty()) pongFrame_ = encodeReply(QMUUID(), QMDaemonResult::pong(version_, build_));
    if (!putResponseID(pongFrame_, request.id)) return false;
    if (!framed.isOpen()) return true;
    if (!holdBacklogBound(&peer, pongFrame_.size())) return true;
    if (framed.hasBufferedBytes())
        framed.enqueueFrame(pongFrame_);  // goes out with the replies to the requests already here
    else
        framed.writeFrameCopy(pongFrame_);
    return true;
}

qm::async<void> QMDaemonServer::dispatch(const QMDaemonRequest& request, QMServerPeer& peer) {
    const auto& command = request.command.value;
    std::shared_ptr<const QMFullStatus> status;
    if (auto* subscribe = std::get_if<QMDaemonCommand::Subscribe>(&command)) {
        peer.subscribe(subscribe->_0, request.id);
        publishInterest();
        auto ok = QMDaemonResult::ok();
        co_await reply(peer, request.id, std::move(ok), false, false);
    } else if (auto* unsubscribe = std::get_if<QMDaemonCommand::Unsubscribe>(&command)) {
        peer.unsubscribe(unsubscribe->_0);
        publishInterest();
        auto ok = QMDaemonResult::ok();
        co_await reply(peer, request.id, std::move(ok), false, false);
    } else if (std::holds_alternative<QMDaemonCommand::Ping>(command)) {
        // The answer is always the same but for the id: it is encoded once.
        if (pongFrame_.empty()) pongFrame_ = encodeReply(QMUUID(), QMDaemonResult::pong(version_, build_));
        auto frame = withResponseID(pongFrame_, request.id);
        if (!frame.empty()) {
            if (peer.framed().isOpen()) co_await replyFrame(peer, std::move(frame), false);
        } else {
            auto pong = QMDaemonResult::pong(version_, build_);
            co_await reply(peer, request.id, std::move(pong), false, false);
        }
    } else if (std::holds_alternative<QMDaemonCommand::ShutdownDaemon>(command)) {
        auto ok = QMDaemonResult::ok();
        co_await reply(peer, request.id, std::move(ok), true, true);
        co_await stopOnStrand();
    } else {
        if (std::holds_alternative<QMDaemonCommand::Status>(command)) {
            try {
                status = co_await backend_->statusSnapshot();
            } catch (const std::exception&) {
                // Asked the ordinary way below, which answers the failure.
            }
        }
        if (status) {
            // Nothing is encoded for a peer that has gone meanwhile.
            if (!peer.framed().isOpen() || peer.framed().peerHasGone()) co_return;
            // The status last written is written again under this request's id,
            // straight from where it is kept when the socket takes it at once.
            if (status == statusFrameSource_ && putResponseID(statusFrame_, request.id)) {
                auto& framed = peer.framed();
                if (!holdBacklogBound(&peer, statusFrame_.size())) co_return;
                if (framed.queuedBytes() <= options_.replyBacklogLimit && !framed.hasBufferedBytes()) {
                    framed.writeFrameCopy(statusFrame_);
                    co_return;
                }
            }
            std::string frame;
            if (status == statusFrameSource_) frame = withResponseID(statusFrame_, request.id);
            if (frame.empty()) {
                std::function<std::string()> encode = [id = request.id, status] {
                    return encodeStatusReply(id, *status);
                };
                frame = co_await encodeFrame(std::move(encode));
                if (hasStopped_ || !peer.framed().isOpen()) co_return;
                statusFrameSource_ = status;
                statusFrame_ = frame;
            }
            co_await replyFrame(peer, std::move(frame), false);
            co_return;
        }
        std::optional<QMDaemonResult> result;
        try {
            result = co_await backend_->handle(request.command);
        } catch (const std::exception& error) {
            result = QMDaemonResult::failure(QMDaemonError::wrapping(error));
        }
        co_await reply(peer, request.id, std::move(*result), false, true);
    }
}

qm::async<void> QMDaemonServer::reply(QMServerPeer& peer, const QMUUID& id, QMDaemonResult result,
                                      bool waitUntilWritten, bool peerMayHaveGone) {
    auto& framed = peer.framed();
    // Nothing is encoded for a peer that has gone (while its request was executed;
    // an answer given at once goes to a peer that was just there).
    if (!framed.isOpen() || (peerMayHaveGone && framed.peerHasGone())) co_return;
    if (!listsMany(result)) {
        auto frame = encodeReply(id, result);
        co_await replyFrame(peer, std::move(frame), waitUntilWritten);
        co_return;
    }
    // The encoder reads the result where it lies; it goes back to this thread to be
    // freed, where it was made (made before the co_await: no temporary with a
    // destructor in its expression).
    auto shared = std::make_shared<const QMDaemonResult>(std::move(result));
    std::function<std::string()> encode = [id, shared] { return encodeReply(id, *shared); };
    auto frame = co_await encodeFrame(std::move(encode));
    // The peer may have gone, or the server stopped, meanwhile.
    if (hasStopped_ || !framed.isOpen()) co_return;
    co_await replyFrame(peer, std::move(frame), waitUntilWritten);
}

qm::async<std::string> QMDaemonServer::encodeFrame(std::function<std::string()> encode) {
    // With no other connection, nobody's command waits for this thread: the reply
    // is encoded here, without the hand-over to another thread and back.
    if (options_.replyEncoders.empty() || peers_.size() <= 1) co_return encode();
    const auto& encoder = options_.replyEncoders[nextEncoder_++ % options_.replyEncoders.size()];
    co_return co_await qm::onExecutor(encoder, std::move(encode));
}

qm::async<void> QMDaemonServer::replyFrame(QMServerPeer& peer, std::string frame, bool waitUntilWritten) {
    auto& framed = peer.framed();
    if (!holdBacklogBound(&peer, frame.size())) co_return;
    if (waitUntilWritten || framed.queuedBytes() > options_.replyBacklogLimit) {
        // Also keeps a peer that sends requests without reading the replies from
        // piling them up here: its next request is read once this one is written.
        try {
            co_await framed.sendFrame(std::move(frame));
        } catch (...) {
        }
    } else if (framed.hasBufferedBytes()) {
        framed.enqueueFrame(std::move(frame));  // goes out with the replies to the requests already here
    } else {
        framed.writeFrame(std::move(frame));
    }
}

qm::async<void> QMDaemonServer::pumpEvents(std::shared_ptr<QMDaemonServer> self,
                                           std::shared_ptr<QMEventStream> stream) {
    while (!self->hasStopped_) {
        auto batch = co_await stream->nextBatch(256);
        if (self->hasStopped_) break;
        if (batch.empty()) {
            if (stream->isFinished()) break;
            continue;
        }
        for (const auto& event : batch) {
            // Wait for the quickest subscriber that keeps reading. A stalled one is
            // not waited for (what other connections do does not matter): it fills
            // its own queue until it is dropped. Nor does anything wait while events
            // pile up behind this one, so the other kinds keep flowing.
            while (!self->hasStopped_ && stream->pending() < self->options_.eventPacingBacklog &&
                   self->everySubscriberIsBusy(event.kind())) {
                self->pacer_.expires_after(self->options_.subscriberStallTimeout);
                boost::system::error_code ec;
                self->pacing_.store(true, std::memory_order_relaxed);
                co_await self->pacer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                self->pacing_.store(false, std::memory_order_relaxed);
            }
            if (self->hasStopped_) break;
            self->broadcast(event);
        }
        // The events just queued are written, and the other connections served,
        // before the next batch.
        co_await asio::post(self->strand_, asio::use_awaitable);
    }
}

bool QMDaemonServer::everySubscriberIsBusy(QMEventKind kind) const {
    const auto threshold = std::min(options_.eventPacingThreshold, options_.subscriberBacklogLimit / 4);
    const auto now = std::chrono::steady_clock::now();
    bool any = false;
    for (const auto& [id, peer] : peers_) {
        if (!peer->subscriptionID(kind)) continue;
        if (peer->waitingBytes() <= threshold) return false;
        if (now - peer->lastWritten() >= options_.subscriberStallTimeout) continue;  // stalled
        any = true;
    }
    return any;
}

void QMDaemonServer::broadcast(const QMEvent& event) {
    const auto kind = event.kind();
    std::optional<std::string> eventText;
    std::vector<QMUUID> fallenBehind;
    for (auto& [peerID, peer] : peers_) {
        auto subscription = peer->subscriptionID(kind);
        if (!subscription) continue;
        if (!eventText) {
            try {
                eventText = qm::json::toSocketText(event);
                // The envelope takes less than this.
                constexpr std::size_t envelopeRoom = 256;
                if (eventText->size() + envelopeRoom > qm::frame::maxFrameBytes) {
                    auto fitted = event;
                    const auto leftOut = qm::fit::fitEvent(fitted);
                    if (leftOut.changed()) {
                        if (leftOut.any()) noteLeftOut(leftOut);
                        eventText = qm::json::toSocketText(fitted);
                    }
                }
            } catch (const std::exception& error) {
                qm::daemonLog("dropped a " + caseName(event) + " event that cannot be encoded: " + error.what());
                return;
            }
        }
        // The response envelope around the event, written once per subscription id,
        // straight after the frame's header.
        std::string frame;
        frame.reserve(qm::frame::headerByteCount + eventText->size() + 80);
        frame.append(qm::frame::headerByteCount, '\0');
        frame += R"({"id":)";
        qm::json::TextWriter(frame).uuid(*subscription);  // quoted
        frame += R"(,"result":{"event":{"_0":)";
        frame += *eventText;
        frame += "}}}";
        if (frame.size() - qm::frame::headerByteCount > qm::frame::maxFrameBytes) {
            qm::daemonLog("dropped a " + caseName(event) + " event larger than the maximum frame size");
            return;
        }
        qm::frame::finishFrame(frame);
        // A connection with nothing waiting is up to date: its stall clock starts now.
        if (peer->waitingBytes() == 0) peer->noteWritten();
        if (!deliverEvent(peer, std::move(frame))) {
            if (peer->framed().isOpen())
                qm::daemonLog("disconnected a subscriber that fell too far behind (" +
                              std::to_string(peer->waitingBytes()) + " bytes waiting)");
            fallenBehind.push_back(peerID);
        }
    }
    for (const auto& id : fallenBehind) dropPeer(id);
    holdBacklogBound(nullptr, 0);
}

// ---------------------------------------------------------------------------
// Connections served on threads of their own

bool QMDaemonServer::deliverEvent(const std::shared_ptr<QMServerPeer>& peer, std::string frame) {
    const auto limit = options_.subscriberBacklogLimit;
    if (!peer->ownThread()) return peer->framed().enqueueFrame(std::move(frame), limit);
    const std::size_t bytes = frame.size();
    if (!peer->framed().isOpen() || peer->waitingBytes() + bytes > limit) return false;
    // Counted here at once, where the bounds are kept, until the connection's thread
    // has queued it. The events handed over reach the connection in this order.
    peer->eventsInFlight().fetch_add(bytes, std::memory_order_relaxed);
    queuedTotal_->fetch_add(bytes, std::memory_order_relaxed);
    asio::post(peer->executor(), [peer, frame = std::move(frame), bytes, total = queuedTotal_, limit]() mutable {
        peer->eventsInFlight().fetch_sub(bytes, std::memory_order_relaxed);
        total->fetch_sub(bytes, std::memory_order_relaxed);
        auto& framed = peer->framed();
        if (framed.enqueueFrame(std::move(frame), limit) || !framed.isOpen()) return;
        qm::daemonLog("disconnected a subscriber that fell too far behind (" + std::to_string(framed.queuedBytes()) +
                      " bytes waiting)");
        framed.cancel();  // its reader ends, and with it the connection
    });
    return true;
}

// Runs on the connection's own strand. The server is held only while a request is
// answered, so that a connection waiting for its peer never keeps it.
qm::async<void> QMDaemonServer::serveOnOwnThread(std::weak_ptr<QMDaemonServer> weak,
                                                 std::shared_ptr<QMServerPeer> peer) {
    auto& framed = peer->framed();
    try {
        for (;;) {
            auto body = co_await framed.receiveView();
            QMServerPeer::RequestUnderWay underWay(*peer);
            auto [decoded, unreadable] = QMServerPeer::receive(body);
            // A peer that has gone reads no answer: what it left unread is dropped.
            if (framed.lastFrameWasBuffered() && framed.peerHasGone()) break;
            auto self = weak.lock();
            if (!self || self->hasStopped_) break;
            if (unreadable) {
                Answer failure;
                failure.result = std::move(unreadable->second);
                failure.peerMayHaveGone = false;
                co_await self->answerOnOwnThread(*peer, unreadable->first, std::move(failure));
                self.reset();
                if (framed.hasBufferedBytes())
                    co_await asio::post(peer->executor(), asio::use_awaitable);
                else
                    framed.flush();
                continue;
            }
            auto& request = *decoded;
            if (std::holds_alternative<QMDaemonCommand::Ping>(request.command.value)) {
                // Answered here: the answer is always the same but for the id.
                if (peer->pongFrame.empty()) peer->pongFrame = self->pongTemplate_;
                if (putResponseID(peer->pongFrame, request.id)) {
                    co_await self->writeOnOwnThread(*peer, peer->pongFrame, false);
                } else {
                    Answer pong;
                    pong.result = QMDaemonResult::pong(self->version_, self->build_);
                    pong.peerMayHaveGone = false;
                    co_await self->answerOnOwnThread(*peer, request.id, std::move(pong));
                }
            } else if (auto status = std::holds_alternative<QMDaemonCommand::Status>(request.command.value)
                                         ? self->backend_->publishedStatus()
                                         : nullptr) {
                // A status the backend has published is answered here, as current as
                // the one its thread would give.
                Answer answer;
                answer.status = std::move(status);
                co_await self->answerOnOwnThread(*peer, request.id, std::move(answer));
            } else {
                // Executed on the server's strand, in the order commands arrive there.
                const auto id = request.id;
                auto strand = self->strand_;
                auto operation = execute(std::move(self), std::move(request), peer);
                auto answer = co_await qm::onStrand(strand, std::move(operation));
                self = weak.lock();
                if (!self) break;
                const bool stop = answer.stopAfterwards;
                co_await self->answerOnOwnThread(*peer, id, std::move(answer));
                if (stop) co_await self->stop();
            }
            if (self->hasStopped_) break;
            self.reset();
            // Pipelined requests already here wait for the other connections' turn on
            // this thread (their replies go out together meanwhile); a lone reply goes
            // out now.
            if (framed.hasBufferedBytes())
                co_await asio::post(peer->executor(), asio::use_awaitable);
            else
                framed.flush();
        }
    } catch (...) {
        // A closed stream, a broken header or a body that is no request: this
        // connection ends, the others go on.
    }
    if (auto self = weak.lock()) {
        if (framed.timedOut())
            qm::daemonLog("closed a connection that sent part of a frame and then nothing for " +
                          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             self->options_.partialFrameTimeout).count()) + " ms");
        asio::post(self->strand_, [self, id = peer->id()] { self->dropPeer(id); });
    }
    peer->cancel();
}

// On the strand: what a command of a connection served on its own thread is answered.
qm::async<QMDaemonServer::Answer> QMDaemonServer::execute(std::shared_ptr<QMDaemonServer> self,
                                                          QMDaemonRequest request,
                                                          std::shared_ptr<QMServerPeer> peer) {
    const auto& command = request.command.value;
    Answer answer;
    if (auto* subscribe = std::get_if<QMDaemonCommand::Subscribe>(&command)) {
        peer->subscribe(subscribe->_0, request.id);
        self->publishInterest();
        answer.result = QMDaemonResult::ok();
        answer.peerMayHaveGone = false;
    } else if (auto* unsubscribe = std::get_if<QMDaemonCommand::Unsubscribe>(&command)) {
        peer->unsubscribe(unsubscribe->_0);
        self->publishInterest();
        answer.result = QMDaemonResult::ok();
        answer.peerMayHaveGone = false;
    } else if (std::holds_alternative<QMDaemonCommand::ShutdownDaemon>(command)) {
        answer.result = QMDaemonResult::ok();
        answer.waitUntilWritten = true;
        answer.stopAfterwards = true;
    } else {
        if (std::holds_alternative<QMDaemonCommand::Status>(command)) {
            try {
                answer.status = co_await self->backend_->statusSnapshot();
            } catch (const std::exception&) {
                // Asked the ordinary way below, which answers the failure.
            }
            if (answer.status) co_return answer;
        }
        try {
            answer.result = co_await self->backend_->handle(request.command);
        } catch (const std::exception& error) {
            answer.result = QMDaemonResult::failure(QMDaemonError::wrapping(error));
        }
    }
    co_return answer;
}

qm::async<void> QMDaemonServer::answerOnOwnThread(QMServerPeer& peer, QMUUID id, Answer answer) {
    auto& framed = peer.framed();
    // Nothing is encoded for a peer that has gone while its request was executed.
    if (!framed.isOpen() || (answer.peerMayHaveGone && framed.peerHasGone())) co_return;
    if (answer.status) {
        prepareStatusFrame(peer, id, answer.status);
        co_await writeOnOwnThread(peer, peer.statusFrame, answer.waitUntilWritten);
    } else if (answer.result) {
        auto frame = encodeReply(id, *answer.result);
        co_await writeOnOwnThread(peer, frame, answer.waitUntilWritten);
    }
}

// The connection keeps the last status frame it wrote and puts each request's id in
// place; a status it has not written yet is copied from the one the last connection
// encoded, or encoded here and left for the others.
void QMDaemonServer::prepareStatusFrame(QMServerPeer& peer, const QMUUID& id,
                                        const std::shared_ptr<const QMFullStatus>& status) {
    if (peer.statusFrameSource == status && putResponseID(peer.statusFrame, id)) return;
    std::shared_ptr<const std::string> shared;
    {
        std::lock_guard lock(sharedStatusMutex_);
        if (sharedStatusSource_ == status) shared = sharedStatusFrame_;
    }
    if (shared && (peer.statusFrame = *shared, putResponseID(peer.statusFrame, id))) {
        peer.statusFrameSource = status;
        return;
    }
    peer.statusFrame = encodeStatusReply(id, *status);
    peer.statusFrameSource = status;
    auto encoded = std::make_shared<const std::string>(peer.statusFrame);
    std::lock_guard lock(sharedStatusMutex_);
    sharedStatusSource_ = status;
    sharedStatusFrame_ = std::move(encoded);
}

qm::async<void> QMDaemonServer::writeOnOwnThread(QMServerPeer& peer, std::string_view frame, bool waitUntilWritten) {
    auto& framed = peer.framed();
    if (!framed.isOpen()) co_return;
    std::shared_ptr<QMOneShot<void>> sent;
    if (waitUntilWritten || framed.queuedBytes() > options_.replyBacklogLimit) {
        // Also keeps a peer that sends requests without reading the replies from
        // piling them up here: its next request is read once this one is written.
        sent = framed.startSending(std::string(frame));
    } else if (framed.hasBufferedBytes()) {
        framed.enqueueFrame(std::string(frame));  // goes out with the replies to the requests already here
    } else {
        framed.writeFrameCopy(frame);  // straight from where it lies when the socket takes it at once
    }
    // Past the bound over all connections, the strand closes those holding the most
    // (this one, maybe), counting what was just queued.
    if (queuedBytes() > options_.totalBacklogLimit)
        asio::post(strand_, [self = shared_from_this()] { self->holdBacklogBound(nullptr, 0); });
    if (!sent) co_return;
    try {
        co_await sent->wait();
    } catch (...) {
    }
}
