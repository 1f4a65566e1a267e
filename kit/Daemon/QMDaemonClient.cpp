#include "Daemon/QMDaemonClient.hpp"

#include "Protocol/QMDaemonError.hpp"
#include "Protocol/QMDaemonRequest.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

// The daemon writes every response as {"id":"<UUID>","result":<result>}, and an event
// as the result {"event":{"_0":<event>}}: the envelope is matched as text and only
// what it holds goes through the JSON decoder. A body in any other form (other
// spacing, more members, escapes) or one whose parts do not decode takes the
// general path, which reads any JSON and reports what is wrong.
QMDaemonResponse QMDaemonClient::decodeResponse(std::string_view body) {
    constexpr std::string_view idPrefix = R"({"id":")";
    constexpr std::string_view resultKey = R"(","result":)";
    constexpr std::string_view eventPrefix = R"({"event":{"_0":)";
    constexpr std::string_view eventSuffix = "}}";
    constexpr std::size_t uuidLength = 36;
    constexpr std::size_t resultAt = idPrefix.size() + uuidLength + resultKey.size();
    if (body.size() > resultAt + 1 && body.starts_with(idPrefix) &&
        body.substr(idPrefix.size() + uuidLength).starts_with(resultKey) && body.back() == '}') {
        if (auto id = QMUUID::parse(body.substr(idPrefix.size(), uuidLength))) {
            auto result = body.substr(resultAt, body.size() - resultAt - 1);
            try {
                if (result.size() > eventPrefix.size() + eventSuffix.size() && result.starts_with(eventPrefix) &&
                    result.ends_with(eventSuffix)) {
                    auto event = result.substr(eventPrefix.size(), result.size() - eventPrefix.size() - eventSuffix.size());
                    return QMDaemonResponse{*id, QMDaemonResult{QMDaemonResult::Event{qm::json::fromSocketText<QMEvent>(event)}}};
                }
                return QMDaemonResponse{*id, qm::json::fromSocketText<QMDaemonResult>(result)};
            } catch (...) {
                // read again below, as any JSON
            }
        }
    }
    return qm::frame::decodeMessage<QMDaemonResponse>(body);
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
    : socketPath_(std::move(socketPath)), ownContext_(std::move(ownContext)), strand_(asio::make_strand(executor)) {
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

// ---------------------------------------------------------------------------
// Coroutine interface

qm::async<void> QMDaemonClient::connect() {
    auto self = shared_from_this();
    auto operation = connectOnStrand(std::move(self));
    co_await qm::onStrand(strand_, std::move(operation));
}

qm::async<QMDaemonResult> QMDaemonClient::call(QMDaemonCommand command) {
    auto self = shared_from_this();
    auto operation = callOnStrand(std::move(self), std::move(command));
    co_return co_await qm::onStrand(strand_, std::move(operation));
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
    return qm::runBlocking(strand_, callOnStrand(shared_from_this(), std::move(command)));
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

qm::async<QMDaemonResult> QMDaemonClient::callOnStrand(std::shared_ptr<QMDaemonClient> self,
                                                       QMDaemonCommand command) {
    // After a loss nothing reads the answers any more: fail at once.
    if (!self->framed_ || self->lost_) throw QMDaemonError::notConnected();
    auto id = QMUUID::random();
    // Encoding errors (too large, not expressible) reach the caller; nothing is registered.
    auto frame = qm::frame::encodeMessage(QMDaemonRequest{id, std::move(command)});
    auto slot = std::make_shared<QMOneShot<QMDaemonResult>>();
    self->pending_.emplace(id, slot);
    if (!self->framed_->enqueueFrame(std::move(frame))) {
        self->pending_.erase(id);
        throw QMDaemonError::notConnected();
    }
    self->framed_->flush();
    co_return co_await slot->wait();
}

qm::async<std::shared_ptr<QMEventStream>> QMDaemonClient::eventsOnStrand(std::shared_ptr<QMDaemonClient> self,
                                                                         QMEventKind kind) {
    QMDaemonCommand subscribe{QMDaemonCommand::Subscribe{kind}};
    auto result = co_await callOnStrand(self, std::move(subscribe));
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

qm::async<void> QMDaemonClient::readLoop(std::weak_ptr<QMDaemonClient> weak,
                                         std::shared_ptr<QMFramedConnection> framed) {
    std::exception_ptr error;
    try {
        for (;;) {
            auto body = co_await framed->receiveView();
            auto response = decodeResponse(body);
            auto self = weak.lock();
            if (!self || self->framed_ != framed) co_return;
            self->deliver(std::move(response));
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

void QMDaemonClient::deliver(QMDaemonResponse response) {
    if (auto* event = std::get_if<QMDaemonResult::Event>(&response.result.value)) {
        auto kind = event->_0.kind();
        for (auto& [streamKind, stream] : streams_)
            if (streamKind == QMEventKind::all || streamKind == kind) stream->yield(event->_0);
        return;
    }
    auto it = pending_.find(response.id);
    if (it == pending_.end()) return;
    auto slot = std::move(it->second);
    pending_.erase(it);
    slot->succeed(std::move(response.result));
}

void QMDaemonClient::failAllPending(std::exception_ptr error) {
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, slot] : pending) slot->fail(error);
}

void QMDaemonClient::finishStreams() {
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [kind, stream] : streams) stream->finish();
}
