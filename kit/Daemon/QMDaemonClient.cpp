#include "Daemon/QMDaemonClient.hpp"

#include "Daemon/Transport/QMActorExecutor.hpp"
#include "Daemon/Transport/QMRepeatedText.hpp"
#include "Daemon/Transport/QMUUIDText.hpp"
#include "Protocol/QMDaemonError.hpp"
#include "Protocol/QMDaemonRequest.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <span>
#include <vector>

namespace asio = boost::asio;

namespace {

QMDaemonError foreignSocket(const std::string& path) {
    return QMDaemonError::operationFailed("The daemon socket " + path + " belongs to another user.");
}

// The socket must belong to this user: a socket put there by somebody else could
// answer in the daemon's name. (The process at the other end is checked as well,
// once connected.)
void checkSocketOwner(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;  // connecting reports the missing socket
    if (st.st_uid != ::geteuid()) throw foreignSocket(path);
}

}  // namespace

namespace {

// The daemon writes every response as {"id":"<UUID>","result":<result>}, and an event
// as the result {"event":{"_0":<event>}}: the envelope is matched as text and only
// what it holds goes through the JSON decoder. A body in any other form (other
// spacing, more members, escapes) or one whose parts do not decode takes the
// general path, which reads any JSON and reports what is wrong.
struct Envelope {
    std::string_view idText;
    std::string_view result;
    std::string_view event;  // empty unless the result is an event
};

constexpr std::size_t uuidLength = 36;

std::optional<Envelope> matchEnvelope(std::string_view body) {
    constexpr std::string_view idPrefix = R"({"id":")";
    constexpr std::string_view resultKey = R"(","result":)";
    constexpr std::string_view eventPrefix = R"({"event":{"_0":)";
    constexpr std::string_view eventSuffix = "}}";
    constexpr std::size_t resultAt = idPrefix.size() + uuidLength + resultKey.size();
    if (body.size() <= resultAt + 1 || !body.starts_with(idPrefix) ||
        !body.substr(idPrefix.size() + uuidLength).starts_with(resultKey) || body.back() != '}')
        return std::nullopt;
    Envelope envelope{body.substr(idPrefix.size(), uuidLength), body.substr(resultAt, body.size() - resultAt - 1), {}};
    const auto& result = envelope.result;
    if (result.size() > eventPrefix.size() + eventSuffix.size() && result.starts_with(eventPrefix) &&
        result.ends_with(eventSuffix))
        envelope.event = result.substr(eventPrefix.size(), result.size() - eventPrefix.size() - eventSuffix.size());
    return envelope;
}

}  // namespace

namespace {

// The frame of a ping differs from the last one only in the request id, its last
// member: later pings (of any client on this thread) reuse the first one's frame
// with their own id put in.
constexpr std::string_view requestIDPrefix = R"(,"id":")";
constexpr std::string_view requestIDEnd = R"("})";
thread_local std::string lastPingFrame;

std::size_t requestIDAt(const std::string& frame) {
    return frame.size() - requestIDEnd.size() - qm::uuidTextLength;
}

bool endsWithRequestID(const std::string& frame, const QMUUID& id) {
    if (frame.size() < qm::frame::headerByteCount + requestIDPrefix.size() + qm::uuidTextLength + requestIDEnd.size())
        return false;
    const std::string_view text(frame);
    const auto at = requestIDAt(frame);
    return text.substr(at - requestIDPrefix.size(), requestIDPrefix.size()) == requestIDPrefix &&
           text.substr(at, qm::uuidTextLength) == id.uuidString() && text.ends_with(requestIDEnd);
}

// Whether `executor` (an io_context's executor or a strand, as callers have them)
// runs on this thread now; false when that cannot be told.
bool runsInThisThread(const qm::Executor& executor) {
    using IoExecutor = asio::io_context::executor_type;
    using TrackedIoExecutor =
        decltype(asio::prefer(std::declval<IoExecutor>(), asio::execution::outstanding_work.tracked));
    if (auto* io = executor.target<TrackedIoExecutor>()) return io->running_in_this_thread();
    if (auto* io = executor.target<IoExecutor>()) return io->running_in_this_thread();
    if (auto* strand = executor.target<qm::Strand>()) return strand->running_in_this_thread();
    if (auto* strand = executor.target<asio::strand<IoExecutor>>()) return strand->running_in_this_thread();
    return false;
}

// The client's actor executor. The strand of an io_context's executor is made of that
// executor's own type, not of the type-erased one: it is small enough to be held in
// place by the type-erased executor the socket and the coroutines carry, so the work
// tracking done on every completion copies it instead of allocating a boxed copy.
qm::Executor actorExecutorFor(const qm::Executor& executor) {
    if (qm::runsOnOneThread(executor)) return executor;
    using IoExecutor = asio::io_context::executor_type;
    if (auto* io = executor.target<IoExecutor>()) return asio::make_strand(*io);
    return asio::make_strand(executor);
}

}  // namespace

QMDaemonResponse QMDaemonClient::decodeResponse(std::string_view body) {
    qm::frame::refuseNul(body);
    if (auto envelope = matchEnvelope(body)) {
        if (auto id = QMUUID::parse(envelope->idText)) {
            try {
                if (!envelope->event.empty())
                    return QMDaemonResponse{
                        *id, QMDaemonResult{QMDaemonResult::Event{qm::json::fromSocketText<QMEvent>(envelope->event)}}};
                return QMDaemonResponse{*id, qm::decodeRepeatedSocketText<QMDaemonResult>(envelope->result)};
            } catch (...) {
                // read again below, as any JSON
            }
        }
    }
    return qm::frame::decodeMessage<QMDaemonResponse>(body);
}

// Events go to the streams by kind, so the id of an event's subscription is only
// checked, and the text of the last one that was is not parsed again.
std::optional<QMEvent> QMDaemonClient::decodeEvent(std::string_view body) {
    auto envelope = matchEnvelope(body);
    if (!envelope || envelope->event.empty()) return std::nullopt;
    // Not an event: decodeResponse refuses it.
    if (body.find('\0') != std::string_view::npos) return std::nullopt;
    const bool known = lastEventID_.known && std::memcmp(lastEventID_.text.data(), envelope->idText.data(), uuidLength) == 0;
    if (!known && !QMUUID::parse(envelope->idText)) return std::nullopt;
    std::optional<QMEvent> event;
    try {
        event.emplace(qm::json::fromSocketText<QMEvent>(envelope->event));
    } catch (...) {
        return std::nullopt;
    }
    if (!known) {
        std::memcpy(lastEventID_.text.data(), envelope->idText.data(), uuidLength);
        lastEventID_.known = true;
    }
    return event;
}

std::shared_ptr<QMDaemonClient> QMDaemonClient::create(std::string socketPath) {
    auto context = std::make_shared<asio::io_context>(1);
    auto executor = context->get_executor();
    return std::make_shared<QMDaemonClient>(Private{}, std::move(socketPath), executor, std::move(context));
}

std::shared_ptr<QMDaemonClient> QMDaemonClient::create(std::string socketPath, qm::Executor executor) {
    return std::make_shared<QMDaemonClient>(Private{}, std::move(socketPath), std::move(executor), nullptr);
}

QMDaemonClient::QMDaemonClient(Private, std::string socketPath, qm::Executor executor,
                               std::shared_ptr<asio::io_context> ownContext)
    : socketPath_(std::move(socketPath)),
      ownContext_(std::move(ownContext)),
      strand_(actorExecutorFor(executor)),
      idBase_(QMUUID::random().bytes()) {
    if (ownContext_) {
        ownThread_ = std::thread([context = ownContext_] {
            auto work = asio::make_work_guard(*context);
            context->run();
        });
    }
}

QMDaemonClient::~QMDaemonClient() {
    if (!ownContext_) return;
    ownContext_->stop();
    if (!ownThread_.joinable()) return;
    if (ownThread_.get_id() == std::this_thread::get_id())
        ownThread_.detach();  // the thread ends, and frees the context, once this handler returns
    else
        ownThread_.join();
}

// A call goes to the strand once (at once when it is there already) and comes back
// once, to the caller's executor: no coroutine of its own, no wake-up channel.
template <class Token>
auto QMDaemonClient::startCall(QMDaemonCommand command, Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr, QMDaemonResult)>(
        [self = shared_from_this()](auto handler, QMDaemonCommand command) {
            qm::Executor executor =
                asio::prefer(asio::get_associated_executor(handler, self->strand_), asio::execution::outstanding_work.tracked);
            PendingCall call{std::move(handler), std::move(executor)};
            asio::dispatch(self->strand_, [self, command = std::move(command), call = std::move(call)]() mutable {
                self->issue(std::move(command), std::move(call));
            });
        },
        token, std::move(command));
}

// ---------------------------------------------------------------------------
// Coroutine interface

qm::async<void> QMDaemonClient::connect() {
    auto self = shared_from_this();
    auto operation = connectOnStrand(std::move(self));
    co_await qm::onStrand(strand_, std::move(operation));
}

// The awaitable of the call itself (no coroutine around it): it starts when awaited.
qm::async<QMDaemonResult> QMDaemonClient::call(QMDaemonCommand command) {
    return startCall(std::move(command), asio::use_awaitable);
}

qm::async<QMDaemonResult> QMDaemonClient::send(QMDaemonCommand command) {
    auto result = co_await call(std::move(command));
    if (auto* failure = std::get_if<QMDaemonResult::Failure>(&result.value)) throw failure->_0;
    co_return result;
}

qm::async<std::shared_ptr<QMEventStream>> QMDaemonClient::events(QMEventKind kind) {
    auto self = shared_from_this();
    auto operation = eventsOnStrand(std::move(self), kind);
    co_return co_await qm::onStrand(strand_, std::move(operation));
}

qm::async<QMDaemonResult::Pong> QMDaemonClient::ping() {
    QMDaemonCommand ping{QMDaemonCommand::Ping{}};
    auto result = co_await send(std::move(ping));
    if (auto* pong = std::get_if<QMDaemonResult::Pong>(&result.value)) co_return *pong;
    throw QMDaemonError::invalidResponse();
}

qm::async<void> QMDaemonClient::disconnect() {
    auto self = shared_from_this();
    auto operation = disconnectOnStrand(std::move(self));
    co_await qm::onStrand(strand_, std::move(operation));
}

// ---------------------------------------------------------------------------
// Plain-thread interface

void QMDaemonClient::connectBlocking() { qm::runBlocking(strand_, connectOnStrand(shared_from_this())); }

QMDaemonResult QMDaemonClient::callBlocking(QMDaemonCommand command) {
    std::promise<QMDaemonResult> promise;
    auto future = promise.get_future();
    startCall(std::move(command), [promise = std::move(promise)](std::exception_ptr error, QMDaemonResult result) mutable {
        if (error)
            promise.set_exception(error);
        else
            promise.set_value(std::move(result));
    });
    return future.get();
}

QMDaemonResult QMDaemonClient::sendBlocking(QMDaemonCommand command) {
    auto result = callBlocking(std::move(command));
    if (auto* failure = std::get_if<QMDaemonResult::Failure>(&result.value)) throw failure->_0;
    return result;
}

std::shared_ptr<QMEventStream> QMDaemonClient::eventsBlocking(QMEventKind kind) {
    return qm::runBlocking(strand_, eventsOnStrand(shared_from_this(), kind));
}

QMDaemonResult::Pong QMDaemonClient::pingBlocking() {
    auto result = sendBlocking(QMDaemonCommand{QMDaemonCommand::Ping{}});
    if (auto* pong = std::get_if<QMDaemonResult::Pong>(&result.value)) return *pong;
    throw QMDaemonError::invalidResponse();
}

void QMDaemonClient::disconnectBlocking() { qm::runBlocking(strand_, disconnectOnStrand(shared_from_this())); }

// ---------------------------------------------------------------------------
// On the strand

qm::async<void> QMDaemonClient::connectOnStrand(std::shared_ptr<QMDaemonClient> self) {
    if (self->framed_) co_return;
    checkSocketOwner(self->socketPath_);
    auto framed = co_await QMFramedConnection::connect(self->strand_, self->socketPath_);
    if (framed->peerUID() != static_cast<long>(::geteuid())) {
        framed->cancel();
        throw foreignSocket(self->socketPath_);
    }
    if (self->framed_) {  // another connect won the race while this one waited
        framed->cancel();
        co_return;
    }
    self->framed_ = framed;
    self->lost_ = false;
    asio::co_spawn(self->strand_, readLoop(self, framed), asio::detached);
}

void QMDaemonClient::issue(QMDaemonCommand command, PendingCall call) {
    // After a loss nothing reads the answers any more: fail at once.
    if (!framed_ || lost_) return finish(std::move(call), std::make_exception_ptr(QMDaemonError::notConnected()), {});
    auto id = nextRequestID();
    const bool ping = std::holds_alternative<QMDaemonCommand::Ping>(command.value);
    auto& pingFrame = lastPingFrame;
    const bool reusePing = ping && !pingFrame.empty();
    // Encoding errors (too large, not expressible) reach the caller; nothing is registered.
    std::string frame;
    if (reusePing) {
        qm::writeUUIDText(id, pingFrame.data() + requestIDAt(pingFrame));
    } else {
        try {
            frame = qm::frame::encodeMessage(QMDaemonRequest{id, std::move(command)});
        } catch (...) {
            return finish(std::move(call), std::current_exception(), {});
        }
        if (ping && endsWithRequestID(frame, id)) pingFrame = frame;
    }
    pending_.emplace_back(id, std::move(call));
    if (!(reusePing ? framed_->writeFrameCopy(pingFrame) : framed_->writeFrame(std::move(frame)))) {
        auto refused = std::move(pending_.back().second);
        pending_.pop_back();
        finish(std::move(refused), std::make_exception_ptr(QMDaemonError::notConnected()), {});
    }
}

void QMDaemonClient::finish(PendingCall call, std::exception_ptr error, QMDaemonResult result, bool mayRunHere) {
    auto executor = std::move(call.executor);
    // A response resumes a caller that runs on this very thread at once, rather
    // than through another turn of its context (as asio::dispatch would, without
    // wrapping the call for the type-erased executor first).
    if (mayRunHere && runsInThisThread(executor)) {
        std::move(call.handler)(error, std::move(result));
        return;
    }
    auto complete = [handler = std::move(call.handler), error, result = std::move(result)]() mutable {
        std::move(handler)(error, std::move(result));
    };
    if (mayRunHere)
        asio::dispatch(executor, std::move(complete));
    else
        asio::post(executor, std::move(complete));
}

QMUUID QMDaemonClient::nextRequestID() {
    auto bytes = idBase_;
    std::uint64_t count = ++idCounter_;
    for (std::size_t i = 15; i >= 10; --i) {
        bytes[i] ^= static_cast<std::uint8_t>(count);
        count >>= 8;
    }
    return QMUUID(bytes);
}

qm::async<std::shared_ptr<QMEventStream>> QMDaemonClient::eventsOnStrand(std::shared_ptr<QMDaemonClient> self,
                                                                         QMEventKind kind) {
    QMDaemonCommand subscribe{QMDaemonCommand::Subscribe{kind}};
    auto result = co_await self->startCall(std::move(subscribe), asio::use_awaitable);
    if (auto* failure = std::get_if<QMDaemonResult::Failure>(&result.value)) throw failure->_0;
    auto stream = std::make_shared<QMEventStream>();
    if (self->lost_ || !self->framed_) {
        stream->finish();
        co_return stream;
    }
    // A stream replaced by a later subscription to the same kind ends here.
    if (auto it = self->streams_.find(kind); it != self->streams_.end()) it->second->finish();
    self->streams_[kind] = stream;
    co_return stream;
}

qm::async<void> QMDaemonClient::disconnectOnStrand(std::shared_ptr<QMDaemonClient> self) {
    self->failAllPending(std::make_exception_ptr(QMDaemonError::notConnected()));
    self->finishStreams();
    if (self->framed_) {
        self->framed_->cancel();
        self->framed_.reset();
    }
    self->lost_ = false;
    co_return;
}

// Every whole frame that one read brought is handled before the next read. Its events
// go to the streams together, once the read is handled or before a response is
// delivered, so that each stream is woken once per read and sees them in order.
qm::async<void> QMDaemonClient::readLoop(std::weak_ptr<QMDaemonClient> weak,
                                         std::shared_ptr<QMFramedConnection> framed) {
    std::exception_ptr error;
    try {
        for (;;) {
            auto body = co_await framed->receiveView();
            auto self = weak.lock();
            if (!self || self->framed_ != framed) co_return;
            try {
                do {
                    if (auto event = self->decodeEvent(body)) {
                        self->queuedEvents_.push_back(std::move(*event));
                    } else {
                        self->deliverQueuedEvents();
                        self->deliver(decodeResponse(body));
                    }
                } while (framed->takeBufferedFrame(body));
            } catch (...) {
                self->deliverQueuedEvents();  // what came before a frame that ends the connection
                throw;
            }
            self->deliverQueuedEvents();
        }
    } catch (...) {
        error = std::current_exception();
    }
    auto self = weak.lock();
    // A loop of a connection that was replaced or closed has nobody left to tell.
    if (!self || self->framed_ != framed) co_return;
    self->lost_ = true;
    self->failAllPending(error);
    self->finishStreams();
}

void QMDaemonClient::deliverEvent(QMEvent event) {
    queuedEvents_.push_back(std::move(event));
    deliverQueuedEvents();
}

void QMDaemonClient::deliverQueuedEvents() {
    if (queuedEvents_.empty()) return;
    auto events = std::move(queuedEvents_);
    queuedEvents_.clear();
    // Each stream gets the events of its kind in order; the last stream an event
    // goes to gets it without a copy.
    std::vector<std::pair<QMEventKind, QMEventStream*>> targets;
    for (auto& [kind, stream] : streams_) targets.emplace_back(kind, stream.get());
    auto takes = [](QMEventKind streamKind, QMEventKind kind) {
        return streamKind == QMEventKind::all || streamKind == kind;
    };
    if (targets.size() == 1 &&
        std::all_of(events.begin(), events.end(), [&](const QMEvent& e) { return takes(targets[0].first, e.kind()); }))
        return targets[0].second->yieldAll(std::move(events));
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const auto later = std::span(targets).subspan(i + 1);
        std::vector<QMEvent> batch;
        for (auto& event : events) {
            const auto kind = event.kind();
            if (!takes(targets[i].first, kind)) continue;
            if (std::any_of(later.begin(), later.end(), [&](const auto& t) { return takes(t.first, kind); }))
                batch.push_back(event);
            else
                batch.push_back(std::move(event));
        }
        targets[i].second->yieldAll(std::move(batch));
    }
}

void QMDaemonClient::deliver(QMDaemonResponse response) {
    if (auto* event = std::get_if<QMDaemonResult::Event>(&response.result.value)) return deliverEvent(std::move(event->_0));
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& entry) { return entry.first == response.id; });
    if (it == pending_.end()) return;
    auto call = std::move(it->second);
    pending_.erase(it);
    finish(std::move(call), nullptr, std::move(response.result), true);
}

void QMDaemonClient::failAllPending(std::exception_ptr error) {
    if (!error) error = std::make_exception_ptr(QMDaemonError::notConnected());
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, call] : pending) finish(std::move(call), error, {});
}

void QMDaemonClient::finishStreams() {
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [kind, stream] : streams) stream->finish();
}
