#include "Services/Hosting/Tunnel/QMTunnelClient.hpp"

#include "Core/Json.hpp"
#include "Core/QMBurstTrim.hpp"
#include "QMHostingEndpoints.hpp"
#include "Services/Hosting/API/QMEndpointOverride.hpp"
#include "Services/Hosting/API/QMHubTokenService.hpp"
#include "Services/Hosting/API/QMPublishError.hpp"
#include "Services/Hosting/Tunnel/QMRelaySocket.hpp"
#include "Services/Support/QMDefaults.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <malloc.h>

namespace asio = boost::asio;

namespace {

struct ReadyFrame {
    std::string type;
    std::string id;
    std::string url;
    double expiresAt = 0;
};

struct RequestFrame {
    std::int64_t rid = 0;
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::optional<std::string> bodyBase64;
};

struct Envelope {
    std::string type;
};

}  // namespace

QM_JSON_FIELDS(ReadyFrame, QM_FIELD(ReadyFrame, type), QM_FIELD(ReadyFrame, id), QM_FIELD(ReadyFrame, url),
               QM_FIELD(ReadyFrame, expiresAt))
QM_JSON_FIELDS(RequestFrame, QM_FIELD(RequestFrame, rid), QM_FIELD(RequestFrame, method), QM_FIELD(RequestFrame, path),
               QM_FIELD(RequestFrame, headers), QM_FIELD(RequestFrame, bodyBase64))
QM_JSON_FIELDS(Envelope, QM_FIELD(Envelope, type))

namespace {

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool isToken(const std::string& text) {
    if (text.empty()) return false;
    static const std::string extra = "!#$%&'*+-.^_`|~";
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string::npos;
    });
}

// No control character but the tab (CR, LF and NUL would end or cut the line;
// the others, VT and DEL among them, have no place in a value either).
bool isSafeHeaderValue(const std::string& value) {
    return std::none_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

// Framing and connection headers belong to each hop, not to the relayed request.
bool isHopHeader(const std::string& lowerName) {
    static const std::unordered_set<std::string_view> names{
        "connection", "content-length", "transfer-encoding", "keep-alive", "upgrade", "te", "proxy-connection",
        "expect"};
    return names.contains(lowerName);
}

// "1 second", "30 seconds": a limit rounded up to whole seconds.
std::string secondsText(std::chrono::milliseconds limit) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

template <class T>
std::optional<T> decodeFrame(const qm::json::Json& json) {
    try {
        return qm::json::decode<T>(json);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

namespace qm::tunnel {

std::optional<std::string> localURL(int port, const std::string& path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string text = "http://127.0.0.1:" + std::to_string(port) + path;
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    if (parsed->scheme() != "http" || parsed->has_userinfo() || parsed->host_type() != boost::urls::host_type::ipv4 ||
        parsed->encoded_host() != "127.0.0.1" || !parsed->has_port() || parsed->port_number() != port)
        return std::nullopt;
    return text;
}

}  // namespace qm::tunnel

boost::urls::url QMTunnelClient::productionRelayURL() {
    return boost::urls::url(std::string("wss://") + QMHostingEndpoints::relayHost);
}

boost::urls::url QMTunnelClient::resolvedRelayURL() {
    return QMEndpointOverride::resolved(relayURLDefaultsKey, productionRelayURL(), QMDefaults::store());
}

QMTunnelClient::QMTunnelClient(qm::Executor executor, int localPort, TokenProvider tokenProvider,
                               boost::urls::url relayURL, std::shared_ptr<boost::asio::ssl::context> tls)
    : executor_(executor), strand_(asio::make_strand(executor)), localPort_(localPort),
      tokenProvider_(std::move(tokenProvider)), relayURL_(std::move(relayURL)),
      localBaseURL_("http://127.0.0.1:" + std::to_string(localPort)), tls_(std::move(tls)) {
    localSession_.requestTimeoutSeconds = requestTimeoutSeconds;
    localSession_.maxResponseBytes = maxResponseBytes;
    localSession_.keepCounting = true;
    localSession_.protocols = "http";
    localSession_.bypassProxy = true;
    // A visitor's request never reaches a program of another account that took the port.
    localSession_.onlyOwnLoopbackListeners = true;
    localSession_.logsFailures = false;
}

std::shared_ptr<QMTunnelClient> QMTunnelClient::create(qm::Executor executor, int localPort,
                                                       TokenProvider tokenProvider,
                                                       std::optional<boost::urls::url> relayURL,
                                                       std::shared_ptr<boost::asio::ssl::context> tls) {
    // A share moves bodies of megabytes. The C library would, after the first
    // of them is freed, keep blocks of that size in its heap, where they stay
    // resident and scattered long after: blocks of a megabyte and more are
    // mapped on their own instead, and go back to the system when freed.
    static const bool mapsLargeBlocks = ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024) == 1;
    (void)mapsLargeBlocks;
    auto url = relayURL ? std::move(*relayURL) : resolvedRelayURL();
    return std::shared_ptr<QMTunnelClient>(
        new QMTunnelClient(std::move(executor), localPort, std::move(tokenProvider), std::move(url), std::move(tls)));
}

std::shared_ptr<QMTunnelClient> QMTunnelClient::create(qm::Executor executor, int localPort, std::string apiKey,
                                                       std::optional<boost::urls::url> relayURL) {
    TokenProvider tokens = [apiKey]() { return QMHubTokenService::shared().jwt(apiKey); };
    auto client = create(std::move(executor), localPort, std::move(tokens), std::move(relayURL));
    client->setOnTokenRefused([apiKey] { QMHubTokenService::shared().invalidate(apiKey); });
    return client;
}

QMTunnelClient::~QMTunnelClient() {
    // A receive loop that waits for room ends once it sees the client gone.
    room_->notify();
    // What the share held is free now: the heap gives it back.
    QMBurstTrim::trimHeap();
}

void QMTunnelClient::setOnClose(CloseHandler handler) {
    std::lock_guard lock(mutex_);
    onClose_ = std::move(handler);
}

void QMTunnelClient::setWriteStallLimit(std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    writeStallLimit_ = limit;
}

void QMTunnelClient::setReadyTimeout(std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    readyTimeout_ = limit;
}

void QMTunnelClient::setIdleLimit(std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    idleLimit_ = limit;
}

std::size_t QMTunnelClient::requestsInFlight() const {
    std::lock_guard lock(mutex_);
    return inFlight_.size();
}

void QMTunnelClient::setOnTokenRefused(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    onTokenRefused_ = std::move(handler);
}

std::size_t QMTunnelClient::queuedBytes() const {
    std::lock_guard lock(mutex_);
    return bufferedBytes_ + writingBytes_;
}

std::size_t QMTunnelClient::mostQueuedBytes() const {
    std::lock_guard lock(mutex_);
    return mostQueuedBytes_;
}

std::size_t QMTunnelClient::heldBytes() const {
    std::lock_guard lock(mutex_);
    return activeBytes_ + waitingBytes_ + bufferedBytes_ + writingBytes_;
}

std::size_t QMTunnelClient::mostHeldBytes() const {
    std::lock_guard lock(mutex_);
    return mostHeldBytes_;
}

void QMTunnelClient::noteHeld() {
    mostQueuedBytes_ = std::max(mostQueuedBytes_, bufferedBytes_ + writingBytes_);
    mostHeldBytes_ = std::max(mostHeldBytes_, activeBytes_ + waitingBytes_ + bufferedBytes_ + writingBytes_);
}

qm::async<boost::urls::url> QMTunnelClient::start() {
    std::string token = co_await tokenProvider_();
    auto url = qm::hosting::appendingPath(relayURL_, {"_agent"});
    auto socket = QMRelaySocket::make(strand_, url, maxMessageBytes, tls_);
    auto waiter = std::make_shared<QMOneShot<boost::urls::url>>();
    {
        std::lock_guard lock(mutex_);
        if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
        readyWaiter_ = waiter;
        socket_ = socket;
    }
    asio::co_spawn(strand_, receiveLoop(weak_from_this(), socket, "Bearer " + token), asio::detached);
    co_return co_await waiter->wait();
}

qm::async<void> QMTunnelClient::receiveLoop(std::weak_ptr<QMTunnelClient> weak, std::shared_ptr<QMRelaySocket> socket,
                                            std::string authorization) {
    std::exception_ptr failure;
    try {
        const std::chrono::seconds limit(requestTimeoutSeconds);
        co_await socket->open(std::move(authorization), limit);
        if (socket->closeRequested) {
            // close() came during the handshake.
            asio::co_spawn(co_await asio::this_coro::executor, closeSocket(socket), asio::detached);
        }
        if (auto self = weak.lock()) {
            std::chrono::milliseconds readyLimit, idle;
            {
                std::lock_guard lock(self->mutex_);
                readyLimit = self->readyTimeout_;
                idle = self->idleLimit_;
            }
            asio::co_spawn(co_await asio::this_coro::executor, watchReady(weak, socket, readyLimit), asio::detached);
            asio::co_spawn(co_await asio::this_coro::executor, watchLiveness(weak, socket, idle), asio::detached);
        }
        for (;;) {
            // While the replies queued for the relay are at their bound, no
            // request is taken: the relay's frames wait in the socket. The
            // wait ends when the queue has room, or when the client ends (a
            // write that failed or made no progress ends it too).
            for (;;) {
                auto self = weak.lock();
                if (!self) co_return;
                auto room = self->room_;
                bool full = false;
                {
                    std::lock_guard lock(self->mutex_);
                    if (self->closed_) throw boost::system::system_error(asio::error::operation_aborted);
                    full = self->queueIsFull();
                }
                if (!full) break;
                self.reset();
                co_await room->wait();
            }
            auto frame = co_await socket->read();
            auto self = weak.lock();
            if (!self) co_return;
            if (frame.isText) self->dispatch(std::move(frame.data));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (auto self = weak.lock()) {
        bool closedHere = false;
        {
            std::lock_guard lock(self->mutex_);
            closedHere = self->closed_;
        }
        // After close() (the owner's, or the client's own on a failed write)
        // the failure is the cancellation itself; otherwise it is told in words.
        if (!closedHere) failure = socket->failure ? socket->failure : socket->inWords(failure);
        self->end(socket, failure);
    }
}

qm::async<void> QMTunnelClient::watchReady(std::weak_ptr<QMTunnelClient> weak, std::shared_ptr<QMRelaySocket> socket,
                                           std::chrono::milliseconds limit) {
    std::weak_ptr<QMRelaySocket> weakSocket = socket;
    socket.reset();
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto self = weak.lock();
    auto relay = weakSocket.lock();
    if (!self || !relay) co_return;
    {
        std::lock_guard lock(self->mutex_);
        if (self->didFinishStart_ || self->closed_) co_return;
    }
    // The pending read fails at once and tells this.
    if (!relay->failure)
        relay->failure = std::make_exception_ptr(QMRelayError(
            asio::error::timed_out, "The share relay didn't send the share's address within " + secondsText(limit) + "."));
    relay->abort();
}

qm::async<void> QMTunnelClient::watchLiveness(std::weak_ptr<QMTunnelClient> weak, std::shared_ptr<QMRelaySocket> socket,
                                              std::chrono::milliseconds limit) {
    std::weak_ptr<QMRelaySocket> weakSocket = socket;
    auto received = socket->bytesReceived();
    socket.reset();
    // Where the system does not tell what came, a quiet link is not taken for a dead one.
    if (!received) co_return;
    const auto period = std::max<std::chrono::milliseconds>(limit / 15, std::chrono::milliseconds(10));
    auto heardAt = std::chrono::steady_clock::now();
    bool pinged = false;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(period);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto self = weak.lock();
        auto relay = weakSocket.lock();
        if (!self || !relay || !relay->isOpen() || relay->closeRequested || relay->failure) co_return;
        {
            std::lock_guard lock(self->mutex_);
            if (self->closed_) co_return;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto came = relay->bytesReceived();
        if (!came) co_return;
        // While a write is under way its own watch judges the link.
        if (*came != *received || relay->writing) {
            received = came;
            heardAt = now;
            pinged = false;
            continue;
        }
        if (now - heardAt >= limit) {
            relay->failure = std::make_exception_ptr(
                QMRelayError(asio::error::timed_out, "The share relay stopped answering: nothing came from it for " +
                                                         secondsText(limit) + "."));
            relay->abort();
            co_return;
        }
        if (!pinged && now - heardAt >= limit / 3) {
            pinged = true;
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [](std::shared_ptr<QMRelaySocket> relay) -> qm::async<void> {
                    // A ping that fails leaves it to the read to tell why.
                    try {
                        co_await relay->ping();
                    } catch (...) {
                    }
                }(relay),
                asio::detached);
        }
    }
}

void QMTunnelClient::end(const std::shared_ptr<QMRelaySocket>& socket, std::exception_ptr failure) {
    bool closedBefore = false;
    {
        std::lock_guard lock(mutex_);
        closedBefore = closed_;
    }
    if (qm::hosting::isUnauthorized(failure)) {
        std::function<void()> refused;
        {
            std::lock_guard lock(mutex_);
            refused = onTokenRefused_;
        }
        if (refused) refused();
    }
    finishStart(std::nullopt, failure);
    // A socket whose write failed or stalled may still be open: nothing more
    // goes through it. One that the owner closed is left to its close.
    if (!closedBefore) socket->abort();
    fireClose(failure);
}

void QMTunnelClient::finishStart(std::optional<boost::urls::url> url, std::exception_ptr error) {
    std::shared_ptr<QMOneShot<boost::urls::url>> waiter;
    {
        std::lock_guard lock(mutex_);
        if (didFinishStart_) return;
        didFinishStart_ = true;
        waiter = std::move(readyWaiter_);
    }
    if (!waiter) return;
    if (url)
        waiter->succeed(std::move(*url));
    else
        waiter->fail(error);
}

void QMTunnelClient::fireClose(std::exception_ptr error) {
    CloseHandler handler;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        markClosed();
        handler = onClose_;
    }
    room_->notify();
    cancelInFlight();
    if (handler) handler(error);
}

void QMTunnelClient::cancelInFlight() {
    // Emitted on the strand the requests are served on, to those still being
    // served there (a served one leaves the map before it ends).
    asio::post(strand_, [self = shared_from_this()] {
        std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
        {
            std::lock_guard lock(self->mutex_);
            for (const auto& entry : self->inFlight_) signals.push_back(entry.second);
        }
        for (const auto& signal : signals) signal->emit(asio::cancellation_type::terminal);
    });
}

void QMTunnelClient::markClosed() {
    closed_ = true;
    waitingRequests_.clear();
    waitingBytes_ = 0;
    sendBuffer_.clear();
    bufferedBytes_ = 0;
}

std::size_t QMTunnelClient::Relayed::bytes() const {
    std::size_t total = method.size() + path.size() + (body ? body->size() : 0);
    for (const auto& [name, value] : headers) total += name.size() + value.size();
    return total;
}

std::size_t QMTunnelClient::Response::bytes() const {
    std::size_t total = body ? body->size() : 0;
    for (const auto& [name, value] : headers) total += name.size() + value.size();
    return total;
}

std::string QMTunnelClient::Response::frame() && {
    nlohmann::json fields = nlohmann::json::object();
    for (const auto& [name, value] : headers) fields[name] = value;
    nlohmann::json head{{"type", "response"}, {"rid", rid}, {"status", status}, {"headers", fields}};
    std::string text = head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!body) return text;
    // The body goes into the text directly, not through a JSON value that would
    // hold a further copy of it.
    std::string encoded = qm::base64::encode(*body);
    body.reset();
    text.pop_back();  // the closing brace
    static constexpr std::string_view key = R"(,"bodyBase64":")";
    text.reserve(text.size() + key.size() + encoded.size() + 2);
    text += key;
    text += encoded;
    text += "\"}";
    return text;
}

void QMTunnelClient::dispatch(std::string text) {
    auto json = qm::json::Json::parse(text, nullptr, false);
    // The parsed value holds all of it now: the text goes at once.
    std::string().swap(text);
    if (json.is_discarded()) return;
    auto envelope = decodeFrame<Envelope>(json);
    if (!envelope) return;
    if (envelope->type == "ready") {
        auto ready = decodeFrame<ReadyFrame>(json);
        // An address longer than any a relay gives is not one to keep or show.
        if (!ready || ready->url.size() > maxAddressBytes) return;
        auto url = QMEndpointOverride::parse(ready->url);
        if (!url) return;
        finishStart(std::move(*url), nullptr);
    } else if (envelope->type == "request") {
        // The body is taken out of the value rather than copied with the rest.
        std::optional<std::string> bodyBase64;
        if (json.is_object()) {
            auto body = json.find("bodyBase64");
            if (body != json.end()) {
                if (!body->is_string()) return;
                bodyBase64 = std::move(body->get_ref<std::string&>());
                json.erase(body);
            }
        }
        // Headers past the bound are not decoded, nor passed on.
        std::optional<std::int64_t> tooManyHeaders;
        if (json.is_object()) {
            auto headers = json.find("headers");
            auto rid = json.find("rid");
            if (headers != json.end() && headers->is_object() && headers->size() > maxRequestHeaders &&
                rid != json.end() && rid->is_number_integer())
                tooManyHeaders = rid->get<std::int64_t>();
        }
        if (tooManyHeaders) {
            json = nullptr;
            sendHeadersTooLarge(*tooManyHeaders);
            return;
        }
        auto frame = decodeFrame<RequestFrame>(json);
        json = nullptr;
        if (!frame) return;
        std::size_t headerBytes = 0;
        for (const auto& [name, value] : frame->headers) headerBytes += name.size() + value.size();
        if (headerBytes > maxRequestHeaderBytes) {
            sendHeadersTooLarge(frame->rid);
            return;
        }
        Relayed request;
        request.rid = frame->rid;
        request.method = std::move(frame->method);
        request.path = std::move(frame->path);
        request.headers.assign(std::make_move_iterator(frame->headers.begin()),
                               std::make_move_iterator(frame->headers.end()));
        // A body that does not decode is left out.
        if (bodyBase64) request.body = qm::base64::decode(*bodyBase64);
        admit(std::move(request));
    }
}

void QMTunnelClient::admit(Relayed request) {
    enum class Decision { serve, wait, busy };
    Decision decision = Decision::busy;
    const std::int64_t rid = request.rid;
    const std::size_t bytes = request.bytes();
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // Requests start in the order they came: none overtakes one that waits.
        if (waitingRequests_.empty() && canStart(bytes)) {
            ++activeRequests_;
            activeBytes_ += bytes;
            decision = Decision::serve;
        } else if (waitingRequests_.size() < maxWaitingRequests && waitingBytes_ + bytes <= maxWaitingBytes) {
            waitingBytes_ += bytes;
            waitingRequests_.push_back(std::move(request));
            decision = Decision::wait;
        }
        noteHeld();
    }
    if (decision == Decision::busy) {
        sendBusy(rid);
    } else if (decision == Decision::serve && !launch(std::move(request), bytes)) {
        sendBusy(rid);
        requestDone(bytes);
        releaseSlot();
    }
}

bool QMTunnelClient::canStart(std::size_t bytes) const {
    if (activeRequests_ >= maxActiveRequests || queueIsFull()) return false;
    // One request alone always may start, however large.
    return activeRequests_ == 0 || activeBytes_ + bytes <= maxActiveBytes;
}

bool QMTunnelClient::launch(Relayed request, std::size_t bytes) {
    std::uint64_t id = 0;
    try {
        // Served on the strand, where close() can cancel it.
        auto signal = std::make_shared<asio::cancellation_signal>();
        {
            std::lock_guard lock(mutex_);
            id = nextServeID_++;
            inFlight_.emplace(id, signal);
        }
        asio::co_spawn(strand_, serve(weak_from_this(), std::move(request), bytes, id),
                       asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
        return true;
    } catch (const std::exception&) {
        std::lock_guard lock(mutex_);
        inFlight_.erase(id);
        return false;
    }
}

void QMTunnelClient::requestDone(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    activeBytes_ -= std::min(activeBytes_, bytes);
}

void QMTunnelClient::releaseSlot() {
    {
        std::lock_guard lock(mutex_);
        if (activeRequests_ > 0) --activeRequests_;
    }
    launchWaiting();
}

void QMTunnelClient::launchWaiting() {
    for (;;) {
        Relayed next;
        std::size_t bytes = 0;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || waitingRequests_.empty()) return;
            bytes = waitingRequests_.front().bytes();
            if (!canStart(bytes)) return;
            next = std::move(waitingRequests_.front());
            waitingRequests_.pop_front();
            waitingBytes_ -= std::min(waitingBytes_, bytes);
            ++activeRequests_;
            activeBytes_ += bytes;
        }
        const std::int64_t rid = next.rid;
        if (launch(std::move(next), bytes)) continue;
        sendBusy(rid);
        requestDone(bytes);
        std::lock_guard lock(mutex_);
        if (activeRequests_ > 0) --activeRequests_;
    }
}

void QMTunnelClient::sendPlain(std::int64_t rid, int status, std::string text, bool retry) {
    Response response;
    response.rid = rid;
    response.status = status;
    response.headers = {{"Content-Type", "text/plain"}};
    if (retry) response.headers.emplace_back("Retry-After", "1");
    response.body = std::move(text);
    try {
        send(std::move(response), false);
    } catch (const std::exception&) {
        // Nothing more can be done for this request.
    }
}

void QMTunnelClient::sendBusy(std::int64_t rid) {
    sendPlain(rid, 503, "Too many requests are waiting for this app. Try again in a moment.", true);
}

void QMTunnelClient::sendHeadersTooLarge(std::int64_t rid) {
    sendPlain(rid, 431,
              "The request has more headers than a share passes on (at most " + std::to_string(maxRequestHeaders) +
                  ", " + std::to_string(maxRequestHeaderBytes / 1024) + " KB in all).",
              false);
}

qm::async<void> QMTunnelClient::serve(std::weak_ptr<QMTunnelClient> weak, Relayed request, std::size_t bytes,
                                      std::uint64_t id) {
    std::optional<Response> response;
    try {
        auto forwarding = forward(weak, std::move(request));
        response = co_await std::move(forwarding);
    } catch (const std::exception&) {
        // A request that fails on its own leaves the others alone.
    }
    auto self = weak.lock();
    if (!self) co_return;
    {
        std::lock_guard lock(self->mutex_);
        self->inFlight_.erase(id);
    }
    // The request's body has been let go of; its reply is counted in the queue.
    self->requestDone(bytes);
    if (response) {
        try {
            // The slot goes with the reply: it is freed once the reply has gone out.
            self->send(std::move(*response), true);
            co_return;
        } catch (const std::exception&) {
        }
    }
    self->releaseSlot();
}

qm::async<std::optional<QMTunnelClient::Response>> QMTunnelClient::forward(std::weak_ptr<QMTunnelClient> weak,
                                                                           Relayed request) {
    auto self = weak.lock();
    if (!self) co_return std::nullopt;
    Response response;
    response.rid = request.rid;
    auto url = qm::tunnel::localURL(self->localPort_, request.path);
    if (!url || !isToken(request.method)) co_return response;  // 502, no headers, no body
    QMHTTPRequest local;
    local.method = std::move(request.method);
    local.url = *url;
    local.timeoutSeconds = requestTimeoutSeconds;
    // One value per name, whatever its case: a later one takes the earlier one's place.
    std::unordered_map<std::string, std::size_t> places;
    places.reserve(request.headers.size());
    for (auto& [name, value] : request.headers) {
        if (!isToken(name) || !isSafeHeaderValue(value)) continue;
        std::string lower = lowered(name);
        if (isHopHeader(lower)) continue;
        auto [place, isNew] = places.try_emplace(std::move(lower), local.headers.size());
        if (isNew)
            local.headers.emplace_back(std::move(name), std::move(value));
        else
            local.headers[place->second] = {std::move(name), std::move(value)};
    }
    local.body = std::move(request.body);
    QMHTTPSession session = self->localSession_;
    int port = self->localPort_;
    self.reset();  // the client may go while the local server answers

    std::optional<QMHTTPResponse> reply;
    bool foreign = false;
    try {
        reply = co_await session.perform(std::move(local));
    } catch (const QMTransportError& e) {
        foreign = e.kind() == QMTransportError::Kind::foreignListener;
    } catch (const std::exception&) {
    }
    if (foreign) {
        response.headers = {{"Content-Type", "text/plain"}};
        response.body = "The app on 127.0.0.1:" + std::to_string(port) +
                        " isn't this account's: a share passes requests only to the sharer's own app.";
    } else if (!reply) {
        response.headers = {{"Content-Type", "text/plain"}};
        response.body = "The local app isn't reachable on 127.0.0.1:" + std::to_string(port) + ".";
    } else if (reply->bodyByteCount > maxResponseBytes) {
        response.headers = {{"Content-Type", "text/plain"}};
        response.body = "Response too large to tunnel (" + std::to_string(reply->bodyByteCount) + " bytes).";
    } else {
        response.status = reply->status;
        // Values of one name, whatever its case, are joined into one.
        std::unordered_map<std::string, std::size_t> places;
        places.reserve(reply->headers.size());
        for (auto& [name, value] : reply->headers) {
            auto [place, isNew] = places.try_emplace(lowered(name), response.headers.size());
            if (isNew)
                response.headers.emplace_back(std::move(name), std::move(value));
            else
                response.headers[place->second].second += ", " + value;
        }
        response.body = std::move(reply->body);
    }
    co_return response;
}

void QMTunnelClient::send(Response response, bool holdsSlot) {
    // The reply waits as it is and becomes a frame only when its turn to be
    // written comes: a reply held back by a slow relay is not held twice.
    const std::size_t bytes = response.bytes();
    std::shared_ptr<QMRelaySocket> socket;
    {
        std::lock_guard lock(mutex_);
        // After close() nothing more reaches the relay.
        if (closed_) return;
        bufferedBytes_ += bytes;
        noteHeld();
        sendBuffer_.push_back(Queued{std::move(response), bytes, holdsSlot});
        if (draining_) return;
        draining_ = true;
        socket = socket_;
    }
    asio::co_spawn(strand_, drain(weak_from_this(), socket), asio::detached);
}

void QMTunnelClient::frameDone(std::size_t bytes, bool holdsSlot) {
    {
        std::lock_guard lock(mutex_);
        writingBytes_ -= std::min(writingBytes_, bytes);
    }
    if (holdsSlot)
        releaseSlot();
    else
        launchWaiting();
    room_->notify();
}

qm::async<void> QMTunnelClient::drain(std::weak_ptr<QMTunnelClient> weak, std::shared_ptr<QMRelaySocket> socket) {
    for (;;) {
        auto self = weak.lock();
        if (!self) co_return;
        Queued frame;
        std::chrono::milliseconds stallLimit;
        {
            std::lock_guard lock(self->mutex_);
            if (self->closed_ || self->sendBuffer_.empty() || !socket) {
                self->draining_ = false;
                // A share that ended gives back what its replies held.
                if (self->closed_) QMBurstTrim::trimHeap();
                co_return;
            }
            frame = std::move(self->sendBuffer_.front());
            self->sendBuffer_.pop_front();
            self->bufferedBytes_ -= std::min(self->bufferedBytes_, frame.bytes);
            // The reply and then its frame are counted until the write has ended.
            self->writingBytes_ = frame.bytes;
            stallLimit = self->writeStallLimit_;
        }
        std::string text;
        try {
            text = std::move(frame.response).frame();
        } catch (const std::exception&) {
            // A reply that cannot be put into words is dropped, as one that fails to go out.
        }
        {
            std::lock_guard lock(self->mutex_);
            self->writingBytes_ = text.size();
            self->noteHeld();
        }
        self.reset();
        const std::size_t bytes = text.size();
        std::exception_ptr failure;
        auto watch = std::make_shared<WriteWatch>(co_await asio::this_coro::executor);
        asio::co_spawn(co_await asio::this_coro::executor, watchWrite(socket, watch, stallLimit), asio::detached);
        socket->writing = true;
        try {
            if (!text.empty()) co_await socket->writeText(std::move(text));
        } catch (...) {
            failure = std::current_exception();
        }
        socket->writing = false;
        watch->done = true;
        watch->timer.cancel();
        if (auto done = weak.lock()) done->frameDone(bytes, frame.holdsSlot);
        if (socket->closeRequested) co_await closeSocket(socket);
        if (failure) {
            // The relay is gone, or takes nothing: the share ends now, in words,
            // and what waits for it is let go of.
            if (auto again = weak.lock()) {
                {
                    std::lock_guard lock(again->mutex_);
                    again->draining_ = false;
                }
                if (!socket->failure) socket->failure = socket->inWords(failure);
                again->end(socket, socket->failure);
            }
            QMBurstTrim::trimHeap();
            co_return;
        }
    }
}

qm::async<void> QMTunnelClient::watchWrite(std::shared_ptr<QMRelaySocket> socket, std::shared_ptr<WriteWatch> watch,
                                           std::chrono::milliseconds stallLimit) {
    // Progress is what the relay acknowledges: a slow relay that takes a frame
    // bit by bit keeps it going, one that takes nothing does not.
    const auto period = std::max<std::chrono::milliseconds>(stallLimit / 8, std::chrono::milliseconds(10));
    auto acknowledged = socket->bytesAcknowledged();
    auto progressAt = std::chrono::steady_clock::now();
    while (!watch->done) {
        watch->timer.expires_after(period);
        boost::system::error_code ec;
        co_await watch->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (watch->done) co_return;
        auto now = socket->bytesAcknowledged();
        // Where the system does not tell, a slow relay is not taken for a gone one.
        if (!now) continue;
        if (now != acknowledged) {
            acknowledged = now;
            progressAt = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - progressAt >= stallLimit) {
            // A relay that reads slowly and one that reads nothing look alike
            // here: on a link with large segments the window the relay
            // offers opens only after it has read a whole segment's worth.
            socket->failure = std::make_exception_ptr(
                QMRelayError(asio::error::timed_out, "The share relay was too slow: no reply got through to it for " +
                                                         secondsText(stallLimit) + "."));
            socket->abort();
            co_return;
        }
    }
}

qm::async<void> QMTunnelClient::closeSocket(std::shared_ptr<QMRelaySocket> socket) {
    socket->closeRequested = true;
    if (!socket->abortArmed) {
        // A relay that reads nothing never takes the close frame, nor the
        // write before it: the connection is torn down after a grace.
        socket->abortArmed = true;
        asio::co_spawn(co_await asio::this_coro::executor, abortAfterGrace(socket), asio::detached);
    }
    if (socket->closeStarted || socket->writing) co_return;
    if (!socket->isOpen()) {
        socket->abort();
        co_return;
    }
    socket->closeStarted = true;
    try {
        co_await socket->close(1001);
    } catch (...) {
        socket->abort();
    }
}

qm::async<void> QMTunnelClient::abortAfterGrace(std::shared_ptr<QMRelaySocket> socket) {
    asio::steady_timer grace(co_await asio::this_coro::executor, closeGrace);
    boost::system::error_code ec;
    co_await grace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // After a close that completed this changes nothing.
    socket->abort();
}

void QMTunnelClient::close() {
    std::shared_ptr<QMRelaySocket> socket;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        markClosed();
        socket = socket_;
    }
    room_->notify();
    cancelInFlight();
    if (socket) asio::co_spawn(strand_, closeSocket(socket), asio::detached);
}
