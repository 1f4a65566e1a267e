#pragma once

// A TLS server connection run straight over its non-blocking socket: OpenSSL
// reads and writes the descriptor itself, and the event loop is asked only when
// the socket has nothing to read or no room. Records are neither copied through
// an intermediate buffer pair nor handed between composed operations, and a call
// that can finish at once finishes without a turn of the event loop.
//
// One connection's reads and writes run on one strand: a read may wait while a
// write waits, as OpenSSL allows on a non-blocking descriptor.

#include "Core/Async.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace qm::proxy {

class TLSStream {
public:
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = next_layer_type::lowest_layer_type;
    using executor_type = next_layer_type::executor_type;

    // Takes the socket (switched to non-blocking if it is not) and the server
    // identity to answer with. Nothing is sent until handshake().
    TLSStream(boost::asio::ip::tcp::socket socket, SSL_CTX* identity);
    TLSStream(TLSStream&& other) noexcept;
    TLSStream& operator=(TLSStream&&) = delete;
    TLSStream(const TLSStream&) = delete;
    TLSStream& operator=(const TLSStream&) = delete;
    ~TLSStream();

    next_layer_type& next_layer() { return socket_; }
    lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
    executor_type get_executor() { return socket_.get_executor(); }

    // The server side of the handshake.
    qm::async<void> handshake(boost::system::error_code& ec);
    // Whether decrypted or received bytes wait inside the connection, so that a
    // read can go on without the socket.
    bool hasPending() const;
    // Reads what is there, at most `size` bytes, waiting for the socket only when
    // nothing is. The end of the client's stream is boost::asio::error::eof after
    // its close_notify, boost::asio::ssl::error::stream_truncated without one.
    qm::async<std::size_t> readSome(char* data, std::size_t size, boost::system::error_code& ec);
    // Sends all of it, waiting for the socket only when it has no room.
    qm::async<void> writeAll(const char* data, std::size_t size, boost::system::error_code& ec);

    // What the socket still held after the connection's last read of it: 0
    // nothing, more than 0 that many bytes, -1 not known (a socket reports it
    // only once asked to, see countWait()).
    int queuedAfterRead() const;
    // Counts a wait for the client's next bytes (QueuedReportWaits).
    void countWait();

    // What the connection's BIO reads and writes through.
    struct Raw;

private:

    // After an OpenSSL call that did not finish: waits for what it needs and
    // answers true, or sets `ec` and answers false.
    qm::async<bool> await(int result, boost::system::error_code& ec);

    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<Raw> raw_;
    SSL* ssl_ = nullptr;
};

}  // namespace qm::proxy
