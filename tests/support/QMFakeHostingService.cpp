/*
 * Runs a scripted HTTP server and a WebSocket relay on one background thread, which a test drives
 * from its own. acceptLoop gives each connection a coroutine; serve answers its requests through
 * the handler until an agent's upgrade hands the connection to acceptAgent, which queues the
 * agent's messages for the test. The state both threads use sits under a mutex, whose condition
 * variable wakes the waiting calls, or in atomics. The agent's socket and the outgoing queue
 * belong to the background thread, so calls that need them are posted to its io_context.
 */
#include "QMFakeHostingService.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace qmtest {

namespace {

// The relay's end of an agent's socket, plain or TLS.
struct AgentSocket {
    virtual ~AgentSocket() = default;
    virtual void write(std::shared_ptr<std::string> text, std::function<void()> done) = 0;
    // Bytes as they are, beneath the WebSocket (through TLS when it is on).
    virtual void writeRaw(std::shared_ptr<std::string> bytes, std::function<void()> done) = 0;
    virtual void drop() = 0;
    virtual int nativeHandle() = 0;
};

// Stream is a plain TCP stream or a TLS stream over one; the base class lets Impl hold either in a
// single pointer.
template <class Stream>
struct AgentSocketOf : AgentSocket {
    explicit AgentSocketOf(std::shared_ptr<websocket::stream<Stream>> ws) : ws(std::move(ws)) {}
    void write(std::shared_ptr<std::string> text, std::function<void()> done) override {
        ws->text(true);
        // The lambda holds text because async_write only refers to the bytes, which must live
        // until it completes. done runs on failure too, or drain would wait for this write
        // forever.
        ws->async_write(asio::buffer(*text), [text, done](boost::system::error_code, std::size_t) { done(); });
    }
    void writeRaw(std::shared_ptr<std::string> bytes, std::function<void()> done) override {
        // next_layer is the stream under the WebSocket, so the bytes get no frame header but are
        // still encrypted when that stream is TLS.
        asio::async_write(ws->next_layer(), asio::buffer(*bytes),
                          [bytes, done](boost::system::error_code, std::size_t) { done(); });
    }
    // Ends the TCP connection itself, with no WebSocket close frame and no TLS goodbye. Closing
    // also cancels a read in progress, which is how acceptAgent's loop learns of it. Errors are
    // ignored, since the peer may have gone first.
    void drop() override {
        boost::system::error_code ec;
        beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(*ws).socket().close(ec);
    }
    int nativeHandle() override { return beast::get_lowest_layer(*ws).socket().native_handle(); }
    std::shared_ptr<websocket::stream<Stream>> ws;
};

}  // namespace

// Shared state of the server, owned through a shared_ptr so that the thread, the connections and
// posted calls can each hold it. One thread runs the context, so coroutines and posted work never
// overlap and need no strand.
struct FakeHostingService::Impl : std::enable_shared_from_this<Impl> {
    asio::io_context context;
    tcp::acceptor acceptor{context};
    std::thread thread;

    // Guards handler, requests, agentRefusal, agentUpgrade, incoming, agentGone, agentCloseCode
    // and serverName.
    mutable std::mutex mutex;
    std::condition_variable changed;
    Handler handler;
    std::vector<FakeRequest> requests;
    std::optional<int> agentRefusal;

    std::optional<asio::ssl::context> tls;
    // The agent's socket (only touched on the context's thread).
    std::shared_ptr<AgentSocket> agent;
    // Frames to send, and whether each is raw bytes rather than a text message.
    std::deque<std::pair<bool, std::string>> outgoing;
    // Bytes a second the relay reads from the agent; 0: as fast as it comes.
    std::atomic<std::size_t> readRate{0};
    // True from the start of a write to its completion. Beast allows one write at a time on a
    // stream, and raw bytes must not land inside a frame.
    bool writing = false;
    bool dropWhenSent = false;
    // Counted up by the caller before posting and down when the write completes, so it also covers
    // frames not yet in outgoing and the one being written.
    std::atomic<std::size_t> unsent{0};
    std::atomic<bool> readingPaused{false};
    // Messages the relay still reads before it pauses; -1: no such limit.
    std::atomic<long> readsLeft{-1};
    // Under the mutex.
    std::optional<FakeRequest> agentUpgrade;
    std::deque<std::string> incoming;
    bool agentGone = false;
    std::optional<int> agentCloseCode;
    std::string serverName;  // the TLS client's SNI

    asio::awaitable<void> acceptLoop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            if (tls)
                asio::co_spawn(context, serveTLS(std::move(socket)), asio::detached);
            else
                asio::co_spawn(context, serve(beast::tcp_stream(std::move(socket))), asio::detached);
        }
    }

    // Header names are lower-cased for lookup by FakeRequest::header; when a name is repeated, the
    // last value stays.
    static FakeRequest record(const http::request<http::string_body>& req) {
        FakeRequest r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        for (const auto& field : req) {
            std::string name(field.name_string());
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            r.headers[name] = std::string(field.value());
        }
        r.body = req.body();
        return r;
    }

    asio::awaitable<void> serveTLS(tcp::socket socket) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
        boost::system::error_code ec;
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // The name is known only after the handshake; it is null when the client sent none, which
        // is stored as an empty string.
        const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        {
            std::lock_guard lock(mutex);
            serverName = name ? name : "";
        }
        co_await serve(std::move(stream));
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream stream) {
        // Keeps Impl alive while this coroutine is suspended; acceptAgent is awaited from here and
        // so is covered too.
        auto self = shared_from_this();
        // Lives outside the loop because a read may take in the start of the next request on a
        // kept-alive connection.
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // Raised from Beast's default of 1 MB for requests, so that larger uploads reach the
            // handler.
            parser.body_limit(64 * 1024 * 1024);
            boost::system::error_code ec;
            co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            auto req = parser.release();
            FakeRequest recorded = record(req);
            if (websocket::is_upgrade(req) && recorded.target.ends_with("_agent")) {
                co_await acceptAgent(std::move(stream), std::move(req), std::move(recorded));
                co_return;
            }
            Handler h;
            {
                std::lock_guard lock(mutex);
                // Recorded before the handler runs, so a client that has its reply can rely on
                // requests() holding the request. Agent upgrades are not listed here; waitForAgent
                // returns them.
                requests.push_back(recorded);
                h = handler;
            }
            changed.notify_all();
            // The handler is a copy called without the lock, so it may call setHandler or requests
            // itself. It runs on the context's thread: until it returns, no other connection or
            // relay traffic moves.
            FakeReply reply = h ? h(recorded) : FakeReply::json(404, R"({"error":true,"reason":"Not Found"})");
            if (reply.drop) co_return;
            http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
            if (!reply.contentType.empty()) res.set(http::field::content_type, reply.contentType);
            // insert keeps repeated names, such as several Set-Cookie headers, where set would
            // replace them.
            for (const auto& [name, value] : reply.headers) res.insert(name, value);
            res.body() = std::move(reply.body);
            res.keep_alive(req.keep_alive());
            // Must follow the body, from whose size it sets Content-Length.
            res.prepare_payload();
            co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || !req.keep_alive()) co_return;
        }
    }

    // Answers the upgrade, then reads the agent's messages until the socket ends. A new agent
    // takes over the relay from an earlier one, and the close state and unread messages are reset
    // for it.
    template <class Stream>
    asio::awaitable<void> acceptAgent(Stream stream, http::request<http::string_body> req, FakeRequest recorded) {
        std::optional<int> refusal;
        {
            std::lock_guard lock(mutex);
            refusal = agentRefusal;
        }
        boost::system::error_code ec;
        if (refusal) {
            http::response<http::string_body> res{static_cast<http::status>(*refusal), req.version()};
            res.body() = R"({"error":true,"reason":"refused"})";
            res.prepare_payload();
            co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
            co_return;
        }
        auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
        ws->read_message_max(16 * 1024 * 1024);
        // The upgrade request was already read by serve, so it is passed in rather than read from
        // the stream again.
        co_await ws->async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        auto handle = std::make_shared<AgentSocketOf<Stream>>(ws);
        agent = handle;
        dropWhenSent = false;
        {
            std::lock_guard lock(mutex);
            agentUpgrade = std::move(recorded);
            agentGone = false;
            agentCloseCode.reset();
            incoming.clear();
        }
        changed.notify_all();
        beast::flat_buffer buffer;
        for (;;) {
            // Checked before each read, so a read already waiting still completes. While paused,
            // the loop does not notice that the connection ended either.
            while (readingPaused || readsLeft == 0) {
                asio::steady_timer pause(context, std::chrono::milliseconds(5));
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            // At 1000 bytes a second this reads up to 100 bytes, then sleeps 100 ms. The minimum
            // of 1 matters below 10 bytes a second, where the division gives 0, which Beast takes
            // as leave to choose a size itself.
            if (const std::size_t rate = readRate) {
                // A tenth of a second's worth at a time.
                co_await ws->async_read_some(buffer, std::max<std::size_t>(rate / 10, 1),
                                             asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
                asio::steady_timer pause(context, std::chrono::milliseconds(100));
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                // The slice ended inside a message: its bytes stay in buffer and the next slice is
                // appended to them.
                if (!ws->is_message_done()) continue;
            } else {
                co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            }
            if (ec) break;
            std::string text = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            // Counts whole messages: with 2 left, two messages bring it to 0 and the loop above
            // pauses. The value -1 is left alone.
            if (long left = readsLeft; left > 0) readsLeft = left - 1;
            {
                std::lock_guard lock(mutex);
                incoming.push_back(std::move(text));
            }
            changed.notify_all();
        }
        {
            std::lock_guard lock(mutex);
            agentGone = true;
            // The code from the agent's close frame, or 0 when the connection ended without one.
            agentCloseCode = static_cast<int>(ws->reason().code);
        }
        changed.notify_all();
        // A newer agent may have taken the place by now; only this connection's own handle is
        // cleared.
        if (agent == handle) agent.reset();
    }

    // Starts the next write if none is running; each completion calls it again until the queue is
    // empty. A drop asked for after sending waits for that point: with one frame being written,
    // dropAgent(true) returns here without effect, and the frame's completion then drops the
    // socket. Without an agent, frames stay queued.
    void drain() {
        if (!writing && outgoing.empty() && dropWhenSent && agent) {
            dropWhenSent = false;
            agent->drop();
            return;
        }
        if (writing || outgoing.empty() || !agent) return;
        writing = true;
        const bool raw = outgoing.front().first;
        auto text = std::make_shared<std::string>(std::move(outgoing.front().second));
        outgoing.pop_front();
        auto done = [self = shared_from_this()] {
            self->writing = false;
            --self->unsent;
            self->drain();
        };
        if (raw)
            agent->writeRaw(text, std::move(done));
        else
            agent->write(text, std::move(done));
    }
};

// Listens before returning, so a client can connect at once. Failures to load the certificate or
// key, or to bind, throw before the thread starts.
FakeHostingService::FakeHostingService(Handler handler, std::optional<TLSIdentity> tls)
    : impl_(std::make_shared<Impl>()) {
    impl_->handler = std::move(handler);
    if (tls) {
        impl_->tls.emplace(asio::ssl::context::tls_server);
        impl_->tls->use_certificate_chain_file(tls->certificateFile.string());
        impl_->tls->use_private_key_file(tls->keyFile.string(), asio::ssl::context::pem);
    }
    // Port 0 lets the kernel pick a free one, read back below once bound.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    // Spawned before the thread starts, because run() returns at once when the context has no
    // work.
    asio::co_spawn(impl_->context, impl_->acceptLoop(), asio::detached);
    impl_->thread = std::thread([impl = impl_] { impl->context.run(); });
}

FakeHostingService::~FakeHostingService() {
    // The accept loop always has work pending, so run() would not return by itself and join would
    // hang without this.
    impl_->context.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeHostingService::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeHostingService::relayURL() const { return "ws://127.0.0.1:" + std::to_string(port_); }

std::string FakeHostingService::serverName() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->serverName;
}

// Takes effect from the next request; one being answered keeps the handler it copied.
void FakeHostingService::setHandler(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

std::vector<FakeRequest> FakeHostingService::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

void FakeHostingService::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
}

void FakeHostingService::refuseAgents(std::optional<int> status) {
    std::lock_guard lock(impl_->mutex);
    impl_->agentRefusal = status;
}

// Returns at once when an agent has connected before, even if it has left since, with the latest
// upgrade request.
std::optional<FakeRequest> FakeHostingService::waitForAgent(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, timeout, [&] { return impl_->agentUpgrade.has_value(); });
    return impl_->agentUpgrade;
}

void FakeHostingService::sendToAgent(const std::string& text) {
    ++impl_->unsent;
    asio::post(impl_->context, [impl = impl_, text] {
        impl->outgoing.emplace_back(false, text);
        impl->drain();
    });
}

void FakeHostingService::sendRawToAgent(const std::string& bytes) {
    ++impl_->unsent;
    asio::post(impl_->context, [impl = impl_, bytes] {
        impl->outgoing.emplace_back(true, bytes);
        impl->drain();
    });
}

void FakeHostingService::readFromAgentAtRate(std::size_t bytesPerSecond) { impl_->readRate = bytesPerSecond; }

// Messages that arrived before the agent left are still handed out, oldest first; only then does
// its leaving give none.
std::optional<std::string> FakeHostingService::nextFromAgent(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, timeout, [&] { return !impl_->incoming.empty() || impl_->agentGone; });
    if (impl_->incoming.empty()) return std::nullopt;
    auto text = std::move(impl_->incoming.front());
    impl_->incoming.pop_front();
    return text;
}

// None means the timeout passed, while 0 means the agent ended without a close code. The end is
// seen by reading, so it goes unnoticed while reading is paused.
std::optional<int> FakeHostingService::waitForAgentClose(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, timeout, [&] { return impl_->agentGone; });
    if (!impl_->agentGone) return std::nullopt;
    return impl_->agentCloseCode.value_or(0);
}

void FakeHostingService::dropAgent(bool afterSent) {
    asio::post(impl_->context, [impl = impl_, afterSent] {
        if (afterSent) {
            impl->dropWhenSent = true;
            impl->drain();
        } else if (impl->agent) {
            impl->agent->drop();
        }
    });
}

// Resuming also lifts a limit set by pauseReadingFromAgentAfter, which would otherwise keep the
// loop paused at 0.
void FakeHostingService::pauseReadingFromAgent(bool paused) {
    if (!paused) impl_->readsLeft = -1;
    impl_->readingPaused = paused;
}

void FakeHostingService::pauseReadingFromAgentAfter(long messages) { impl_->readsLeft = messages; }

// Waits until the option is set, so an agent connecting after the return gets it. Like
// agentConnectionEnded, it must not be called from a handler: that would block the very thread it
// waits for.
void FakeHostingService::limitAgentReceiveBuffer(int bytes) {
    // Set on the listening socket, it is what accepted sockets start with.
    asio::post(impl_->context, asio::use_future([impl = impl_, bytes] {
        boost::system::error_code ec;
        impl->acceptor.set_option(asio::socket_base::receive_buffer_size(bytes), ec);
    })).get();
}

std::size_t FakeHostingService::framesWaitingForAgent() const { return impl_->unsent; }

// Polls without waiting, on the context's thread, where the socket cannot be replaced meanwhile.
// POLLRDHUP reports the peer's close even with unread data before it, so this works while reading
// is paused. No agent counts as ended.
bool FakeHostingService::agentConnectionEnded() {
    return asio::post(impl_->context, asio::use_future([impl = impl_] {
               if (!impl->agent) return true;
               pollfd p{impl->agent->nativeHandle(), POLLRDHUP, 0};
               if (::poll(&p, 1, 0) < 0) return false;
               return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
           })).get();
}

// Built through the JSON library so that quotes in reason are escaped: 404 with "Not Found" gives
// the same body as serve's answer without a handler.
FakeReply vaporError(int status, const std::string& reason) {
    nlohmann::json body{{"error", true}, {"reason", reason}};
    return FakeReply::json(status, body.dump());
}

}  // namespace qmtest
