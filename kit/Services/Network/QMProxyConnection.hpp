#pragma once

// One client connection of the reverse proxy, from its first chunk to its close.
// Written over any client stream (a plain TCP socket, or a TLS stream whose
// handshake is done) so the HTTP and HTTPS listeners share it; the project's server
// is always reached over plain TCP on 127.0.0.1, or on ::1 when nothing takes the
// connection there.

#include "Core/QMArrivedWait.hpp"
#include "Core/QMByteBudget.hpp"
#include "Core/Text/QMText.hpp"
#include "Platform/QMListenerOwner.hpp"
#include "Services/Network/QMProxyQueuedReads.hpp"
#include "Services/Network/QMProxyServer.hpp"
#include "Services/Network/QMProxyTLSStream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qm::proxy {

// Relay buffers are lent out only while a chunk is read and sent, so idle
// connections hold none. A few spare ones are kept for the next chunk: one beside
// each thread that relays (taken and given back without a lock, as nearly every
// chunk is), the others in a list under a lock.
class BufferPool {
public:
    using Chunk = std::array<char, QMProxyServer::relayChunkLimit>;
    using Buffer = std::unique_ptr<Chunk>;
    static BufferPool& shared();
    Buffer take();
    void give(Buffer buffer);
    // Frees the spare buffers, the threads' own ones too.
    void releaseSpares();
    std::size_t spareCount();

private:
    // A thread's own spare; releaseSpares() may empty it from another thread.
    struct Slot {
        std::atomic<Chunk*> buffer{nullptr};
    };
    struct SlotHolder;
    Slot& threadSlot();

    std::mutex mutex_;
    std::vector<Buffer> spare_;
    std::vector<std::shared_ptr<Slot>> slots_;
};

template <class Stream>
void closeStream(Stream& stream) {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(stream).close(ignored);
}

// The end of what this side sends (a FIN), then close.
template <class Stream>
void finishStream(Stream& stream) {
    boost::system::error_code ignored;
    auto& socket = boost::beast::get_lowest_layer(stream);
    socket.shutdown(boost::asio::socket_base::shutdown_send, ignored);
    socket.close(ignored);
}

// Reads what the client or server sent, at most `size` bytes.
template <class Stream>
qm::async<std::size_t> readSome(Stream& stream, char* data, std::size_t size, boost::system::error_code& ec) {
    if constexpr (std::is_same_v<Stream, TLSStream>) {
        co_return co_await stream.readSome(data, size, ec);
    } else {
        co_return co_await stream.async_read_some(boost::asio::buffer(data, size),
                                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
}

// Sends all of it.
template <class Stream>
qm::async<void> writeAll(Stream& stream, const char* data, std::size_t size, boost::system::error_code& ec) {
    if constexpr (std::is_same_v<Stream, TLSStream>) {
        co_await stream.writeAll(data, size, ec);
    } else {
        co_await boost::asio::async_write(stream, boost::asio::buffer(data, size),
                                          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
}

// Reads and drops what a socket holds now (at most 4 KiB), without waiting;
// answers as recv does. The buffer is this call's, not the waiting caller's: a
// coroutine keeps what lives across its waits in a frame allocated per call.
inline ssize_t dropReady(int descriptor) {
    std::array<char, 4096> sink;
    return ::recv(descriptor, sink.data(), sink.size(), MSG_DONTWAIT);
}

// Ends what this side sends to a client (a FIN after everything written), then
// reads and drops what the client still sends for a moment (at most 1 s and
// `drainLimit` bytes) before it closes: closing a socket with unread bytes would
// reset the connection, and the client might lose the last answer with it.
template <class Stream>
qm::async<void> endClientGently(Stream& client, std::size_t drainLimit) {
    auto& socket = boost::beast::get_lowest_layer(client);
    boost::system::error_code ec;
    socket.shutdown(boost::asio::socket_base::shutdown_send, ec);
    if (!ec) {
        std::size_t drained = 0;
        // A client that has already closed is seen at once, without a timer (and
        // without switching the socket's mode: one call per read).
        // The timer's handler runs on this strand, possibly after this step has
        // ended and the socket is gone: it acts only while the step waits.
        struct Drain {
            bool waiting = true;
            bool expired = false;
        };
        const auto drain = std::make_shared<Drain>();
        std::optional<boost::asio::steady_timer> deadline;
        while (!ec && !drain->expired && drained < drainLimit) {
            const ssize_t n = dropReady(socket.native_handle());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!deadline) {
                    deadline.emplace(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
                    deadline->async_wait([&socket, drain](const boost::system::error_code& e) {
                        if (e || !drain->waiting) return;
                        drain->expired = true;
                        boost::system::error_code ignored;
                        socket.cancel(ignored);
                    });
                }
                co_await socket.async_wait(boost::asio::socket_base::wait_read,
                                           boost::asio::redirect_error(boost::asio::use_awaitable, ec));
                continue;
            }
            if (n <= 0) break;
            drained += static_cast<std::size_t>(n);
        }
        drain->waiting = false;
        if (deadline) deadline->cancel();
    }
    closeStream(client);
}

// Sends one of the proxy's own answers as the connection's last message and closes
// it the way endClientGently does (dropping at most 64 KiB the client still sends).
template <class Stream>
qm::async<void> sendFinal(Stream& client, const std::string& response) {
    boost::system::error_code ec;
    co_await writeAll(client, response.data(), response.size(), ec);
    if (ec) {
        closeStream(client);
        co_return;
    }
    co_await endClientGently(client, 65536);
}

// The two sockets of a routed connection, shared by its two relay directions.
template <class Stream>
struct Exchange {
    Exchange(Stream c, boost::asio::ip::tcp::socket b, std::shared_ptr<void> w = nullptr)
        : client(std::move(c)), backend(std::move(b)), watchers(std::move(w)) {}
    Stream client;
    boost::asio::ip::tcp::socket backend;
    // What the inspectors of both directions point at.
    std::shared_ptr<void> watchers;
    // The server would take no more of the request: the client is no longer read,
    // and the server's answer goes on to the client until the server ends.
    bool uploadStopped = false;
    // The server's side has ended: the response direction ends the client's side.
    bool responseEnded = false;
    // Raised when the route this connection was routed by changes or goes.
    std::shared_ptr<std::atomic<bool>> retired;
    // Who sent last: the client (its request) or the server (its answer, and
    // whether that began with an interim 1xx status, after which the same
    // request goes on).
    bool clientSentLast = true;
    bool interimAnswer = false;
    // The server switched protocols (a WebSocket): no HTTP request follows on
    // this connection, which stays with its server.
    bool upgraded = false;
    // The client's next request is to be routed afresh: both directions have
    // stopped, the client stays open, and `next` holds what came of it.
    bool rerouting = false;
    std::string next;
};

// Whether a client's bytes after the server's answer can begin a request: a
// method (a token of capitals) and a space. Anything else is the rest of the
// request in flight (a body the server answered early), which stays with the
// server it was sent to.
inline bool beginsRequest(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size() && i < 32 && bytes[i] >= 'A' && bytes[i] <= 'Z') ++i;
    return i > 0 && i < bytes.size() && bytes[i] == ' ';
}

// The direction a relay copies: the client's request to the server, or the
// server's response to the client.
enum class RelayDirection { upload, response };

// Ends a routed connection after the server's side ended: the server is let go,
// the request direction stops reading the client, and the client gets the end of
// everything the server sent, without a reset.
template <class Stream>
qm::async<void> endExchange(Exchange<Stream>& exchange) {
    exchange.responseEnded = true;
    closeStream(exchange.backend);
    if (!exchange.uploadStopped) {
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(exchange.client).cancel(ignored);
    }
    // Enough to take in what the kernel may still hold of an upload in flight.
    constexpr std::size_t drainLimit = std::size_t{16} << 20;
    co_await endClientGently(exchange.client, drainLimit);
}

// Connects to the project's server; `ec` tells whether the connection was made.
// On the loopback interface the kernel has usually finished the handshake by the
// time connect() returns, so the socket is asked at once whether it is writable,
// and only when it is not yet is the event loop waited for. That wait ends at
// `deadline` (`ec` then says timed out), and as soon as `client` (when given)
// closes its connection; a client that has sent more bytes meanwhile cannot be
// told apart from one that left, so for it the deadline alone holds.
inline qm::async<void> connectBackend(boost::asio::ip::tcp::socket& backend,
                                      const boost::asio::ip::tcp::endpoint& endpoint,
                                      std::chrono::steady_clock::time_point deadline,
                                      boost::asio::ip::tcp::socket* client, boost::system::error_code& ec) {
    backend.open(endpoint.protocol(), ec);
    if (!ec) backend.non_blocking(true, ec);
    if (ec) co_return;
    {
        // Each chunk goes on as it comes: no waiting for the peer's acknowledgement.
        boost::system::error_code ignored;
        backend.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    }
    const int fd = backend.native_handle();
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) co_return;
    if (errno != EINPROGRESS && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        co_return;
    }
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, 0) != 1) {
        // The handlers below run on this strand, possibly after this step has
        // ended and the sockets are gone: they act only while the step waits.
        struct Watch {
            bool waiting = true;
            bool expired = false;
        };
        const auto watch = std::make_shared<Watch>();
        boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, deadline);
        limit.async_wait([&backend, watch](const boost::system::error_code& e) {
            if (e || !watch->waiting) return;
            watch->expired = true;
            boost::system::error_code ignored;
            backend.cancel(ignored);
        });
        if (client) {
            client->async_wait(boost::asio::socket_base::wait_read,
                               [client, &backend, watch](const boost::system::error_code& e) {
                                   if (e || !watch->waiting) return;
                                   char byte = 0;
                                   const ssize_t n =
                                       ::recv(client->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                                   // Bytes of the request (or a spurious wake-up):
                                   // the client is still there.
                                   if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)))
                                       return;
                                   boost::system::error_code ignored;
                                   backend.cancel(ignored);
                               });
        }
        co_await backend.async_wait(boost::asio::socket_base::wait_write,
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        watch->waiting = false;
        limit.cancel();
        if (client) {
            boost::system::error_code ignored;
            client->cancel(ignored);
        }
        if (ec) {
            if (watch->expired) ec = boost::asio::error::timed_out;
            co_return;
        }
    } else if (ready.revents == POLLOUT) {
        // Writable with no error or hang-up pending: the connection is made.
        co_return;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) ec.assign(error, boost::system::system_category());
}

// Reads what a plain socket holds now (at most `limit` bytes) into a lent buffer,
// without waiting. When it holds nothing yet the buffer goes back at once: no
// buffer and no error. With `queued`, what the socket still holds after the read
// when it reports that (TCP_INQ), 0 when it held nothing, -1 when not known.
inline std::size_t readReady(boost::asio::ip::tcp::socket& from, BufferPool::Buffer& buffer, std::size_t limit,
                             boost::system::error_code& ec, int* queued = nullptr) {
    buffer = BufferPool::shared().take();
    int noted = -1;
    const ssize_t n = receiveNotingQueued(from.native_handle(), buffer->data(), limit, MSG_DONTWAIT, noted);
    if (queued) *queued = noted;
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
        ec = boost::asio::error::eof;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BufferPool::shared().give(std::move(buffer));
    } else {
        ec.assign(errno, boost::system::system_category());
    }
    return 0;
}

// Reads one chunk (at most `limit` bytes, 65,536 at most) into a lent buffer. The
// stream waits for bytes before it borrows a buffer, so that an idle connection
// holds none (a TLS connection may still hold it while the rest of a record comes).
template <class From>
qm::async<std::size_t> readChunk(From& from, BufferPool::Buffer& buffer, boost::system::error_code& ec,
                                 std::size_t limit = QMProxyServer::relayChunkLimit) {
    using boost::asio::redirect_error;
    using boost::asio::use_awaitable;
    if constexpr (std::is_same_v<From, boost::asio::ip::tcp::socket>) {
        std::size_t n = 0;
        while (!buffer && !ec) {
            co_await from.async_wait(boost::asio::socket_base::wait_read, redirect_error(use_awaitable, ec));
            if (!ec) n = readReady(from, buffer, limit, ec);
        }
        co_return n;
    } else {
        // As for a plain socket in relay(): once a kept-alive connection's socket
        // reports what its reads leave queued, a read that left nothing is
        // followed by a wait that does not have the socket watched again, and
        // one that left bytes by the next read.
        if (!from.hasPending()) {
            const int queued = from.queuedAfterRead();
            if (queued == 0) {
                co_await qm::asyncWaitArrived(from.next_layer(), redirect_error(use_awaitable, ec));
            } else if (queued < 0) {
                from.countWait();
                co_await from.next_layer().async_wait(boost::asio::socket_base::wait_read,
                                                      redirect_error(use_awaitable, ec));
            }
            if (ec) co_return 0;
        }
        buffer = BufferPool::shared().take();
        co_return co_await from.readSome(buffer->data(), limit, ec);
    }
}

// Sends what a plain socket takes now, without waiting (nearly always all of it);
// answers how much. Sends nothing to a TLS stream, whose records are written
// whole by writeAll.
template <class To>
std::size_t sendReady(To& to, const char* data, std::size_t size, boost::system::error_code& ec) {
    if constexpr (std::is_same_v<To, boost::asio::ip::tcp::socket>) {
        if (!to.non_blocking()) to.non_blocking(true, ec);
        std::size_t written = ec ? 0 : to.write_some(boost::asio::buffer(data, size), ec);
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
        return written;
    } else {
        return 0;
    }
}

// Copies one direction until it ends. Each chunk is shown to `inspect`, then sent;
// the next read waits for that send. When the client ends its stream, the end is
// passed on and both sides are closed; a client that fails closes both. When the
// server's side ends or fails, everything it sent has been passed on and the
// client's side is ended without a reset (endExchange). When the server takes no
// more of the request, the client is no longer read and the server's answer still
// reaches it. Half-closed connections are not kept.
template <class Shared, class From, class To>
qm::async<void> relay(std::shared_ptr<Shared> keep, RelayDirection direction, From& from, To& to,
                      std::function<void(std::string_view)> inspect) {
    const bool upload = direction == RelayDirection::upload;
    bool filled = false;
    int queued = -1;
    QueuedReportWaits waits;
    for (;;) {
        boost::system::error_code ec;
        BufferPool::Buffer buffer;
        std::size_t n = 0;
        // A plain socket is waited for and read here rather than through readChunk,
        // whose frame each chunk would cost. It is read before it is waited for
        // while it may hold more: after a read that filled the buffer, or one after
        // which it reported bytes still queued. Once a connection is seen to be kept
        // alive (a third wait), the socket is asked to report what a read leaves
        // queued; then a wait after a read that left nothing need not have the
        // socket watched again (asyncWaitArrived).
        if constexpr (std::is_same_v<From, boost::asio::ip::tcp::socket>) {
            if (filled || queued > 0) n = readReady(from, buffer, QMProxyServer::relayChunkLimit, ec, &queued);
            while (!buffer && !ec) {
                if (queued == 0) {
                    co_await qm::asyncWaitArrived(from, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
                } else {
                    waits.count(from.native_handle());
                    co_await from.async_wait(boost::asio::socket_base::wait_read,
                                             boost::asio::redirect_error(boost::asio::use_awaitable, ec));
                }
                if (!ec) n = readReady(from, buffer, QMProxyServer::relayChunkLimit, ec, &queued);
            }
        } else {
            n = co_await readChunk(from, buffer, ec);
        }
        filled = n == QMProxyServer::relayChunkLimit;
        if (n > 0) {
            if (upload) {
                // A new request after the server's answer, on a route that has
                // changed or gone since: it goes to the route of now.
                if (!keep->clientSentLast && !keep->interimAnswer && !keep->upgraded && keep->retired &&
                    keep->retired->load(std::memory_order_relaxed) &&
                    beginsRequest(std::string_view(buffer->data(), n))) {
                    keep->next.assign(buffer->data(), n);
                    BufferPool::shared().give(std::move(buffer));
                    keep->rerouting = true;
                    closeStream(keep->backend);
                    co_return;
                }
                keep->clientSentLast = true;
            } else {
                constexpr std::string_view interim = "HTTP/1.1 1", switching = "HTTP/1.1 101";
                const std::string_view chunk(buffer->data(), n);
                keep->clientSentLast = false;
                keep->interimAnswer = chunk.starts_with(interim);
                if (chunk.starts_with(switching)) keep->upgraded = true;
            }
            if (inspect) inspect(std::string_view(buffer->data(), n));
            boost::system::error_code writeError;
            const std::size_t sent = sendReady(to, buffer->data(), n, writeError);
            if (sent < n && !writeError) co_await writeAll(to, buffer->data() + sent, n - sent, writeError);
            BufferPool::shared().give(std::move(buffer));
            if (writeError) {
                if (upload) {
                    // The server ended its side or refused the rest: what it sent
                    // before still goes to the client (the response direction
                    // reads it), which is no longer read here.
                    if (!keep->responseEnded) {
                        keep->uploadStopped = true;
                        boost::system::error_code ignored;
                        keep->backend.shutdown(boost::asio::socket_base::shutdown_send, ignored);
                    }
                    co_return;
                }
                closeStream(to);
                closeStream(from);
                co_return;
            }
        } else if (buffer) {
            BufferPool::shared().give(std::move(buffer));
        }
        if (ec) {
            if (!upload) {
                // The request direction hands the client on to be routed afresh.
                if (keep->rerouting) co_return;
                co_await endExchange(*keep);
                co_return;
            }
            // The response direction ends the client itself.
            if (keep->responseEnded) co_return;
            if (ec == boost::asio::error::eof) finishStream(to);
            closeStream(to);
            closeStream(from);
            co_return;
        }
    }
}

// What the first reads of a client brought: its request head (and whatever of
// the body came with it), or why there is none.
struct RequestHead {
    enum class Outcome {
        complete,     // the head ended within the limit
        lineTooLong,  // the request line alone did not end within the limit
        headTooLong,  // the head did not end within the limit
        cut,          // the client ended its stream before its head ended
        timedOut,     // the head did not come within the time limit
        overBudget,   // the heads held by all connections would pass their budget
        nothing,      // nothing to answer: no bytes came, or the connection failed
        tlsHandshake, // a TLS client on the plain HTTP port (its first byte a handshake record)
    };
    Outcome outcome = Outcome::nothing;
    // All bytes read; on `complete` the head is the first `headSize` of them.
    std::string bytes;
    std::size_t headSize = 0;
    // What `bytes` takes of the proxy's budget for heads.
    QMByteBudget::Hold hold;
    std::string_view head() const { return std::string_view(bytes).substr(0, headSize); }
};

// Adds what was read to a head being read. It grows as a string does, by
// doubling, but never past the head limit (a string's own growth may take twice
// that), so that what it holds is what the budget counts.
inline void appendToHead(std::string& bytes, const char* data, std::size_t n) {
    if (bytes.size() + n > bytes.capacity()) {
        std::string grown;
        grown.reserve(std::max(bytes.size() + n, std::min(2 * bytes.capacity(), QMProxyServer::headLimit)));
        grown.append(bytes);
        bytes.swap(grown);
    }
    bytes.append(data, n);
}

// The record type that begins a TLS client's first flight.
inline constexpr unsigned char tlsHandshakeRecord = 0x16;

// Reads a new client's request head: up to the empty line that ends it, at most
// QMProxyServer::headLimit bytes, all within `timeout`, and no more than `hold`
// can take of the budget all connections share. A client's request is nearly
// always there by the time its connection is served: it is read at once, and
// only a client whose head has not all come yet is waited for.
template <class Stream>
qm::async<RequestHead> readRequestHead(Stream& client, std::chrono::milliseconds timeout, QMByteBudget::Hold hold,
                                       std::string already = {}) {
    RequestHead head;
    head.hold = std::move(hold);
    if (!already.empty()) {
        // What a kept-alive connection brought of its next request: read on only
        // when the head has not all come.
        head.bytes = std::move(already);
        if (!head.hold.resize(head.bytes.capacity())) {
            head.outcome = RequestHead::Outcome::overBudget;
            std::string().swap(head.bytes);
            head.hold.release();
            co_return head;
        }
        if (const auto end = QMProxyExchangeLog::headEnd(head.bytes, 0); end != std::string_view::npos) {
            head.outcome = RequestHead::Outcome::complete;
            head.headSize = end;
            co_return head;
        }
    }
    boost::system::error_code ec;
    BufferPool::Buffer buffer;
    std::size_t n = 0;
    if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>)
        n = readReady(client, buffer, QMProxyServer::firstChunkLimit, ec);
    // The time limit runs from the first wait. Its handler and this coroutine run
    // on the connection's strand; `live` keeps a late handler off the socket.
    std::optional<boost::asio::steady_timer> deadline;
    auto live = std::make_shared<bool>(true);
    auto expired = std::make_shared<bool>(false);
    auto& socket = boost::beast::get_lowest_layer(client);
    for (;;) {
        if (!buffer && !ec) {
            if (!deadline) {
                deadline.emplace(co_await boost::asio::this_coro::executor, timeout);
                deadline->async_wait([&socket, live, expired](const boost::system::error_code& e) {
                    if (e || !*live) return;
                    *expired = true;
                    boost::system::error_code ignored;
                    socket.cancel(ignored);
                });
            }
            const std::size_t room = head.bytes.empty() ? QMProxyServer::firstChunkLimit
                                                        : QMProxyServer::headLimit - head.bytes.size();
            n = co_await readChunk(client, buffer, ec, std::min(room, QMProxyServer::relayChunkLimit));
        }
        const std::size_t searched = head.bytes.size() > 2 ? head.bytes.size() - 2 : 0;
        if (buffer) {
            appendToHead(head.bytes, buffer->data(), n);
            BufferPool::shared().give(std::move(buffer));
            if (!head.hold.resize(head.bytes.capacity())) {
                head.outcome = RequestHead::Outcome::overBudget;
                std::string().swap(head.bytes);
                head.hold.release();
                break;
            }
        }
        // A TLS client's first record on the plain port: no HTTP head will come.
        if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
            if (!head.bytes.empty() && static_cast<unsigned char>(head.bytes.front()) == tlsHandshakeRecord) {
                head.outcome = RequestHead::Outcome::tlsHandshake;
                break;
            }
        }
        if (const auto end = QMProxyExchangeLog::headEnd(head.bytes, searched); end != std::string_view::npos) {
            head.outcome = RequestHead::Outcome::complete;
            head.headSize = end;
            break;
        }
        if (head.bytes.size() >= QMProxyServer::headLimit) {
            head.outcome = head.bytes.find('\n') == std::string::npos ? RequestHead::Outcome::lineTooLong
                                                                      : RequestHead::Outcome::headTooLong;
            break;
        }
        if (ec) {
            const bool ended = ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated;
            if (head.bytes.empty())
                head.outcome = RequestHead::Outcome::nothing;
            else if (*expired)
                head.outcome = RequestHead::Outcome::timedOut;
            else
                head.outcome = ended ? RequestHead::Outcome::cut : RequestHead::Outcome::nothing;
            break;
        }
        n = 0;
    }
    *live = false;
    if (deadline) deadline->cancel();
    co_return head;
}

// Where a connection's request goes, or the page the proxy answers it with.
struct FirstChunkRoute {
    std::string page;
    std::string host;
    std::int64_t port = 0;
    QMProxyInspectors inspectors;
    std::shared_ptr<std::atomic<bool>> retired;
};

// Routes by the Host header of a complete request head. Only the Host value has
// to be text (UTF-8); the rest of the head and the body pass as bytes.
inline FirstChunkRoute routeRequestHead(const QMProxyServer& proxy, std::string_view head) {
    FirstChunkRoute outcome;
    auto host = QMProxyServer::extractHost(head);
    if (!host || !qm::text::isValidUTF8(*host)) {
        outcome.page = QMProxyServer::errorResponse(400, "Bad Request");
        return outcome;
    }
    outcome.host = std::move(*host);
    auto key = QMProxyServer::routeKey(outcome.host);
    auto entry = proxy.routeEntry(key);
    if (!entry) {
        outcome.page = QMProxyServer::unknownHostResponse(outcome.host);
        return outcome;
    }
    outcome.port = entry->route.port;
    outcome.inspectors = proxy.exchangeInspectors(key, entry->route.projectID);
    outcome.retired = std::move(entry->retired);
    return outcome;
}

// The route of what the first reads brought, or the page that answers it; no
// page and no port when the connection is closed without an answer.
inline FirstChunkRoute routeFirstReads(const QMProxyServer& proxy, const RequestHead& head) {
    using Outcome = RequestHead::Outcome;
    FirstChunkRoute outcome;
    switch (head.outcome) {
        case Outcome::complete: return routeRequestHead(proxy, head.head());
        case Outcome::lineTooLong: outcome.page = QMProxyServer::lineTooLongResponse(); break;
        case Outcome::headTooLong: outcome.page = QMProxyServer::headTooLongResponse(); break;
        case Outcome::cut: outcome.page = QMProxyServer::errorResponse(400, "Bad Request"); break;
        case Outcome::timedOut:
            outcome.page = QMProxyServer::headTimeoutResponse(proxy.options().firstChunkTimeout);
            break;
        case Outcome::overBudget: outcome.page = QMProxyServer::headsOverBudgetResponse(); break;
        case Outcome::nothing:
        case Outcome::tlsHandshake: break;
    }
    return outcome;
}

// Connects `backend` to the project's server of `route`, on 127.0.0.1 (else ::1)
// whatever the Host header said. A port that cannot exist is answered like a
// server that is not running, and so is a server that has not taken the
// connection within `timeout` (or by the time `client` closed). Nothing is sent
// to a listener of another account: a connection whose server end is not this
// account's is closed, and the route gets the page that says why. (A step of its own: what it holds while it waits
// is not kept for the connection's life.)
inline qm::async<void> connectOwnServer(boost::asio::ip::tcp::socket& backend, FirstChunkRoute& route,
                                        std::chrono::milliseconds timeout, boost::asio::ip::tcp::socket* client) {
    boost::system::error_code ec;
    // One bound for both addresses tried.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The address the connection is made to.
    boost::asio::ip::tcp::endpoint target;
    if (route.port < 0 || route.port > 65535) {
        ec = boost::asio::error::connection_refused;
    } else {
        const auto port = static_cast<std::uint16_t>(route.port);
        target = {boost::asio::ip::address_v4::loopback(), port};
        co_await connectBackend(backend, target, deadline, client, ec);
        // A server that listens on the IPv6 loopback address alone.
        if (ec == boost::asio::error::connection_refused) {
            closeStream(backend);
            ec = {};
            target = {boost::asio::ip::address_v6::loopback(), port};
            co_await connectBackend(backend, target, deadline, client, ec);
        }
    }
    if (ec) {
        closeStream(backend);
        route.page = QMProxyServer::backendDownResponse(route.host, route.port);
        co_return;
    }
    // The daemon's account never changes while it runs.
    static const uid_t self = ::geteuid();
    const auto verdict = QMListenerOwner::connectedPeer(backend.native_handle(), target.data(),
                                                        static_cast<socklen_t>(target.size()), self);
    if (verdict == QMListenerOwner::Verdict::own) co_return;
    const auto owner = verdict == QMListenerOwner::Verdict::foreign
                           ? QMListenerOwner::connectionPeerOwner(backend.native_handle())
                           : std::nullopt;
    closeStream(backend);
    route.page = QMProxyServer::foreignListenerResponse(route.host, route.port,
                                                        verdict == QMListenerOwner::Verdict::foreign, owner == uid_t{0});
}

// Serves a client connection on the current strand, from a request head (with
// what came of it already) on: routing, then the relay or one of the proxy's
// pages. What waits here lives as long as the connection, so the slow and rare
// steps keep their state in steps of their own. Answers the exchange when the
// client's next request is to be routed afresh, none when the connection ended.
template <class Stream>
qm::async<std::shared_ptr<Exchange<Stream>>> serveRoute(std::weak_ptr<QMProxyServer> weakProxy, Stream client,
                                                        std::string already) {
    auto strand = co_await boost::asio::this_coro::executor;

    std::chrono::milliseconds timeout{30000};
    std::chrono::milliseconds connectTimeout = QMProxyServer::Options().backendConnectTimeout;
    QMByteBudget::Hold hold;
    if (auto proxy = weakProxy.lock()) {
        timeout = proxy->options().firstChunkTimeout;
        connectTimeout = proxy->options().backendConnectTimeout;
        hold = proxy->headBudget()->hold();
    }
    RequestHead head = co_await readRequestHead(client, timeout, std::move(hold), std::move(already));
    if (head.outcome == RequestHead::Outcome::tlsHandshake) {
        // No plain-text page a TLS client could read: the connection ends at once,
        // which the client reports as a failed handshake.
        head = RequestHead();
        co_await endClientGently(client, 65536);
        co_return nullptr;
    }
    FirstChunkRoute route;
    {
        auto proxy = weakProxy.lock();
        if (proxy) route = routeFirstReads(*proxy, head);
        if (!proxy || (route.page.empty() && head.outcome != RequestHead::Outcome::complete)) {
            closeStream(client);
            co_return nullptr;
        }
    }
    // Only a routed connection has inspectors.
    if (route.inspectors.request) route.inspectors.request(head.bytes);

    boost::asio::ip::tcp::socket backend(strand);
    if (route.page.empty())
        co_await connectOwnServer(backend, route, connectTimeout, &boost::beast::get_lowest_layer(client));
    if (!route.page.empty()) {
        head = RequestHead();
        co_await sendFinal(client, route.page);
        co_return nullptr;
    }
    {
        // What came with the head goes first, whole; the relay finds a server that
        // dropped the connection by itself.
        boost::system::error_code ignored;
        const std::size_t sent = sendReady(backend, head.bytes.data(), head.bytes.size(), ignored);
        if (sent < head.bytes.size() && !ignored)
            co_await writeAll(backend, head.bytes.data() + sent, head.bytes.size() - sent, ignored);
    }
    head = RequestHead();

    auto exchange =
        std::make_shared<Exchange<Stream>>(std::move(client), std::move(backend), std::move(route.inspectors.keep));
    exchange->retired = std::move(route.retired);
    boost::asio::co_spawn(strand,
                          relay(exchange, RelayDirection::upload, exchange->client, exchange->backend,
                                std::move(route.inspectors.request)),
                          boost::asio::detached);
    co_await relay(exchange, RelayDirection::response, exchange->backend, exchange->client,
                   std::move(route.inspectors.response));
    if (!exchange->rerouting) co_return nullptr;
    co_return exchange;
}

// Serves one client connection on the current strand, routing it again when its
// route changed or went between two requests.
template <class Stream>
qm::async<void> serveClient(std::weak_ptr<QMProxyServer> weakProxy, Stream client, QMProxyConnectionTicket ticket) {
    auto exchange = co_await serveRoute(weakProxy, std::move(client), std::string());
    while (exchange) {
        std::string next = std::move(exchange->next);
        Stream again(std::move(exchange->client));
        exchange.reset();
        exchange = co_await serveRoute(weakProxy, std::move(again), std::move(next));
    }
    (void)ticket;
}

}  // namespace qm::proxy
