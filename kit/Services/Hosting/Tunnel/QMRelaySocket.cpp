/*
 * Implements the relay connection once for a plain and once for a TLS stream, with make() choosing
 * by the URL's scheme. open() resolves, connects, secures and upgrades, then starts watchEnding(),
 * which runs beside the reads. Bytes read pass through WatchedStream into the frame watch before
 * Beast parses them. The watch and watchEnding() record why a connection ended, and inWords()
 * combines that record with the error code of the failed operation to choose the text.
 */
#include "Services/Hosting/Tunnel/QMRelaySocket.hpp"

#include "Services/Hosting/API/QMPublishError.hpp"
#include "Services/Hosting/Tunnel/QMTCPProgress.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The stream below the WebSocket: what is read through it is shown to the
// relay's frame watch on the way up; everything else passes through.
template <class Next>
class WatchedStream {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    // The watch is held by pointer and must outlive the stream. In Socket it is a member of the
    // base class, so it exists before ws_ is built and goes after it.
    template <class... Args>
    explicit WatchedStream(QMRelayFrameWatch& watch, Args&&... args)
        : watch_(&watch), next_(std::forward<Args>(args)...) {}

    Next& next_layer() { return next_; }
    const Next& next_layer() const { return next_; }
    executor_type get_executor() { return next_.get_executor(); }

    // The lambda runs twice: first to start the read below with itself as the handler, then with
    // that read's result. The token is completed after the watch has seen the bytes, so the watch
    // is ahead of Beast's parser.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, boost::system::error_code ec = {},
                                             std::size_t n = 0) mutable {
                if (!started) {
                    started = true;
                    next_.async_read_some(buffers, std::move(self));
                    return;
                }
                // The n bytes lie across the buffer sequence in order: 10 bytes over parts of 4
                // and 8 are shown as 4 and then 6. The space past n holds nothing from this read
                // and must not reach the watch.
                std::size_t left = n;
                for (auto it = asio::buffer_sequence_begin(buffers);
                     left > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
                    const asio::const_buffer part(*it);
                    const std::size_t taken = std::min(left, part.size());
                    watch_->saw(static_cast<const char*>(part.data()), taken);
                    left -= taken;
                }
                self.complete(ec, n);
            },
            token, next_);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    QMRelayFrameWatch* watch_;
    Next next_;
};

// Beast finds this overload and the one below by argument-dependent lookup when it ends the
// connection. It knows nothing of this wrapper type, so both pass the work to the layer beneath,
// for which Beast has its own versions.
template <class Next>
void teardown(beast::role_type role, WatchedStream<Next>& stream, boost::system::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, WatchedStream<Next>& stream, Handler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
class Socket : public QMRelaySocket {
public:
    template <class... Args>
    Socket(const boost::urls::url& url, std::size_t maxMessageBytes, std::shared_ptr<asio::ssl::context> tls,
           Args&&... args)
        : QMRelaySocket(maxMessageBytes), url_(url), tls_(std::move(tls)), ws_(frames_, std::forward<Args>(args)...) {
        // The limit is kept by read() itself, which tells it in its own
        // words. Beast refuses only a length that no frame can have (the
        // highest bit set).
        ws_.read_message_max(std::numeric_limits<std::uint64_t>::max() >> 1);
    }

    qm::async<void> open(std::string authorization, std::chrono::seconds timeout) override {
        std::string host(url_.encoded_host_address());
        // A port in the URL wins; otherwise wss gets 443 and ws gets 80.
        std::string port = url_.has_port() ? std::string(url_.port()) : (isTLS() ? "443" : "80");
        auto executor = co_await asio::this_coro::executor;
        tcp::resolver resolver(executor);
        auto endpoints = co_await resolver.async_resolve(host, port, asio::use_awaitable);
        auto& lowest = beast::get_lowest_layer(ws_);
        // One timer covers the TCP connection and the TLS handshake together; it is not renewed
        // between them.
        lowest.expires_after(timeout);
        co_await lowest.async_connect(endpoints, asio::use_awaitable);
        // The plain stream has no TLS layer, so this branch must be left out at compile time. The
        // server name has to be set before the handshake, since it travels in the client's first
        // message, and the certificate is checked against the same host.
        if constexpr (std::is_same_v<Next, beast::ssl_stream<beast::tcp_stream>>) {
            auto& tls = ws_.next_layer().next_layer();
            if (!SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()))
                throw boost::system::system_error(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
            tls.set_verify_mode(asio::ssl::verify_peer);
            tls.set_verify_callback(asio::ssl::host_name_verification(host));
            co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        }
        // The WebSocket stream keeps its own timeouts from here on; a timer left running below it
        // would cut a healthy connection.
        lowest.expires_never();
        websocket::stream_base::timeout limits = websocket::stream_base::timeout::suggested(beast::role_type::client);
        // Beast applies this limit to the closing handshake too, so it also bounds how long
        // close() waits for the relay.
        limits.handshake_timeout = timeout;
        ws_.set_option(limits);
        ws_.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& request) {
            request.set(beast::http::field::authorization, authorization);
            request.set(beast::http::field::user_agent, "Quillmere");
        }));
        std::string hostHeader(url_.encoded_host_and_port());
        std::string target(url_.encoded_path());
        if (target.empty()) target = "/";
        if (url_.has_query()) target += "?" + std::string(url_.encoded_query());
        websocket::response_type response;
        boost::system::error_code ec;
        // The error is caught in ec rather than thrown, so that the HTTP status can be looked at
        // first. A 401 or 403 becomes unauthorized(); any other failure is thrown as it came.
        co_await ws_.async_handshake(response, hostHeader, target, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == websocket::error::upgrade_declined &&
            (response.result() == beast::http::status::unauthorized ||
             response.result() == beast::http::status::forbidden))
            throw QMPublishError::unauthorized();
        if (ec) throw boost::system::system_error(ec);
        // Set after the upgrade has succeeded, since inWords() tells a failure to connect from a
        // later one by it. The watcher gets a weak pointer so that it does not keep the socket
        // alive.
        open_ = true;
        auto weak = std::weak_ptr<Socket>(std::static_pointer_cast<Socket>(shared_from_this()));
        asio::co_spawn(executor, watchEnding(std::move(weak)), asio::detached);
    }

    qm::async<Frame> read() override {
        Frame frame;
        auto buffer = asio::dynamic_buffer(frame.data);
        // The size check after each read keeps the data within the limit, so room is at least 1
        // here. With a limit of 100 and 100 bytes held, room is 1: a message of exactly 100
        // passes, and a 101st byte ends the connection.
        do {
            // At most one byte past the limit, enough to tell that it was passed.
            const std::size_t room = maxMessageBytes_ + 1 - frame.data.size();
            co_await ws_.async_read_some(buffer, std::min<std::size_t>(room, 64 * 1024), asio::use_awaitable);
            if (frame.data.size() > maxMessageBytes_) {
                abort();
                throw boost::system::system_error(websocket::error::message_too_big);
            }
        } while (!ws_.is_message_done());
        frame.isText = ws_.got_text();
        // Growing by doubling left up to twice the message in capacity.
        if (frame.data.capacity() > frame.data.size() + frame.data.size() / 4) frame.data.shrink_to_fit();
        co_return frame;
    }

    // The text is taken by value so that it lives in the coroutine until the write, which refers
    // to its bytes, has ended.
    qm::async<void> writeText(std::string text) override {
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(text), asio::use_awaitable);
    }

    qm::async<void> close(std::uint16_t code) override {
        // Set before the wait, so that watchEnding() stops at its next look and does not take this
        // close for one by the relay.
        closing_ = true;
        co_await ws_.async_close(websocket::close_reason(code), asio::use_awaitable);
    }

    qm::async<void> ping() override { co_await ws_.async_ping({}, asio::use_awaitable); }

    // May be called repeatedly: a closed socket is left alone. Errors go into ec and are dropped,
    // and closing the socket makes pending operations fail.
    void abort() override {
        auto& socket = beast::get_lowest_layer(ws_).socket();
        if (!socket.is_open()) return;
        boost::system::error_code ec;
        // A reset, not a close that waits behind data the relay never reads.
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
    }

    std::optional<std::uint64_t> bytesAcknowledged() const override {
        // Reading the socket's counters changes nothing of the stream.
        auto& socket = beast::get_lowest_layer(const_cast<websocket::stream<Watched>&>(ws_)).socket();
        if (!socket.is_open()) return std::nullopt;
        return qm::tcp::bytesAcknowledged(socket.native_handle());
    }

    std::optional<std::uint64_t> bytesReceived() const override {
        auto& socket = beast::get_lowest_layer(const_cast<websocket::stream<Watched>&>(ws_)).socket();
        if (!socket.is_open()) return std::nullopt;
        return qm::tcp::bytesReceived(socket.native_handle());
    }

private:
    // Beast ends a connection itself when a frame breaks the protocol (it
    // sends its close frame) or when the relay sends its close, and then waits
    // for the relay to end TCP, however long that takes, with the read still
    // pending. The relay gets a grace for it; then its connection is ended
    // for reading here (the read fails with Beast's reason), and a little
    // later torn down.
    static qm::async<void> watchEnding(std::weak_ptr<Socket> weak) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        boost::system::error_code ec;
        for (;;) {
            // Polled every 100 ms. The socket is locked anew after each wait and let go of before
            // the next, so the watcher never holds it while it sleeps.
            timer.expires_after(std::chrono::milliseconds(100));
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            auto self = weak.lock();
            if (!self || self->closing_ || !beast::get_lowest_layer(self->ws_).socket().is_open()) co_return;
            // A broken frame is seen as it is read, also while the stream still
            // waits to write its closing frame (behind a write the relay does not take).
            if (self->ws_.is_open() && !self->frames_.broken()) continue;
            // A close reason with a code is taken as the relay's close. The flag is set before the
            // connection is ended below, so that inWords() finds it when the pending read fails.
            if (self->frames_.broken() || self->ws_.reason().code == websocket::close_code::none)
                self->brokeProtocol_ = true;
            else
                self->endedByRelay_ = true;
            break;
        }
        // Reading is shut down 3 seconds after the ending was noticed, and the socket is aborted 1
        // second later, 4 in all. If the socket closes or is destroyed meanwhile, the loop stops.
        for (int step = 0; step < 2; ++step) {
            timer.expires_after(step == 0 ? failureGrace : std::chrono::seconds(1));
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            auto self = weak.lock();
            if (!self) co_return;
            auto& socket = beast::get_lowest_layer(self->ws_).socket();
            if (!socket.is_open()) co_return;
            if (step == 0)
                socket.shutdown(tcp::socket::shutdown_receive, ec);
            else
                self->abort();
        }
    }

    static constexpr bool isTLS() { return std::is_same_v<Next, beast::ssl_stream<beast::tcp_stream>>; }

    using Watched = WatchedStream<Next>;
    boost::urls::url url_;
    std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
    websocket::stream<Watched> ws_;
    bool closing_ = false;  // close() was called
};

std::shared_ptr<asio::ssl::context> systemContext() {
    // Built at the first call and shared by later ones, so the system's certificates are loaded
    // once. If loading throws, the next call tries again.
    static auto context = [] {
        auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        c->set_default_verify_paths();
        c->set_verify_mode(asio::ssl::verify_peer);
        return c;
    }();
    return context;
}

}  // namespace

// Rethrows the error to learn its type; anything but a system_error comes back unchanged, a
// QMRelayError included, so words already chosen are kept. The order of the tests matters, as
// several can match one error.
std::exception_ptr QMRelaySocket::inWords(std::exception_ptr error) const {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        const auto code = e.code();
        auto told = [&](const std::string& text) {
            // What the library said stays in the log.
            std::fprintf(stderr, "%s: share relay: %s (%s: %s)\n", program_invocation_short_name, text.c_str(),
                         code.category().name(), code.message().c_str());
            return std::make_exception_ptr(QMRelayError(code, text));
        };
        // Tested first, because this code is in the WebSocket category and would otherwise be told
        // as a broken protocol.
        if (code == websocket::error::message_too_big)
            return told("The share relay sent a message over the limit of " +
                        std::to_string(maxMessageBytes_ / (1024 * 1024)) + " MB.");
        const auto& websocketErrors = make_error_code(websocket::error::closed).category();
        const bool secure = code.category() == asio::error::get_ssl_category() ||
                            code.category() == asio::ssl::error::get_stream_category();
        if (!open_ && code.category() == websocketErrors)
            return told("The share relay didn't accept the connection.");
        if (!open_ && secure) return told("Couldn't set up a secure connection to the share relay.");
        // The recorded flags come before the general codes: once watchEnding() has ended the
        // connection, the read may report no more than an end of file or an aborted operation.
        if (brokeProtocol_ || frames_.broken() ||
            (code.category() == websocketErrors && code != websocket::error::closed))
            return told("The share relay sent a message that breaks the WebSocket protocol.");
        if (endedByRelay_ || code == websocket::error::closed) return told("The share relay closed the connection.");
        if (code == asio::error::operation_aborted || code == asio::error::bad_descriptor)
            return told("The connection to the share relay ended.");
        if (secure)
            return told("The secure connection to the share relay failed.");
        if (code == beast::error::timeout) return told("The share relay didn't answer in time.");
        if (code == asio::error::eof) return told("The share relay ended the connection.");
        // Codes from the system and from name lookup go on to keep their own text; other
        // categories get a general sentence.
        if (code.category() != boost::system::system_category() &&
            code.category() != asio::error::get_netdb_category() && code.category() != asio::error::get_addrinfo_category())
            return told("The connection to the share relay failed.");
        // The system's own words (a refused connection, an unknown host).
        std::string text = code.message();
        if (text.empty()) return told("The connection to the share relay failed.");
        // Made without told(), so nothing is logged for it: the error itself already carries the
        // system's text.
        return std::make_exception_ptr(QMRelayError(code, text));
    } catch (...) {
        return error;
    }
}

std::shared_ptr<QMRelaySocket> QMRelaySocket::make(const qm::Executor& executor, const boost::urls::url& url,
                                                   std::size_t maxMessageBytes,
                                                   std::shared_ptr<asio::ssl::context> tls) {
    std::string scheme(url.scheme());
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "wss") {
        if (!tls) tls = systemContext();
        // The reference stays valid when the pointer is moved, as the context itself does not move
        // and the new socket keeps it in tls_.
        auto& context = *tls;
        return std::make_shared<Socket<beast::ssl_stream<beast::tcp_stream>>>(url, maxMessageBytes, std::move(tls),
                                                                            executor, context);
    }
    // A context passed in for a ws URL goes unused.
    if (scheme == "ws") return std::make_shared<Socket<beast::tcp_stream>>(url, maxMessageBytes, nullptr, executor);
    throw std::invalid_argument("The share relay's address must start with ws:// or wss://.");
}
