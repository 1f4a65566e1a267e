#include "Services/Network/QMProxyTLSStream.hpp"

#include "Core/QMArrivedWait.hpp"
#include "Services/Network/QMProxyQueuedReads.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

namespace asio = boost::asio;

struct qm::proxy::TLSStream::Raw {
    int descriptor = -1;
    int queued = -1;
    QueuedReportWaits waits;
};

namespace {

// The descriptor's own BIO: like OpenSSL's socket BIO, but its sends never raise
// SIGPIPE on a connection the client has reset (whatever the process does with
// that signal), its reads note the end of the stream for BIO_eof, and what each
// leaves queued (QMProxyQueuedReads.hpp).
qm::proxy::TLSStream::Raw& rawOf(BIO* bio) { return *static_cast<qm::proxy::TLSStream::Raw*>(BIO_get_data(bio)); }

int bioWrite(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    ssize_t n = ::send(rawOf(bio).descriptor, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    auto& raw = rawOf(bio);
    const ssize_t n = qm::proxy::receiveNotingQueued(raw.descriptor, data, static_cast<std::size_t>(size), 0, raw.queued);
    if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

long bioControl(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
        default:
            return 0;
    }
}

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* descriptorMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "qm-proxy-socket");
        if (m) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_ctrl(m, bioControl);
            BIO_meth_set_create(m, bioCreate);
        }
        return m;
    }();
    return method;
}

// A chunk at most as large as OpenSSL's int-sized calls take.
int clamp(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

}  // namespace

namespace qm::proxy {

TLSStream::TLSStream(asio::ip::tcp::socket socket, SSL_CTX* identity)
    : socket_(std::move(socket)), raw_(std::make_unique<Raw>()) {
    boost::system::error_code ignored;
    if (!socket_.non_blocking()) socket_.non_blocking(true, ignored);
    raw_->descriptor = socket_.native_handle();
    BIO_METHOD* method = descriptorMethod();
    ssl_ = identity && method ? SSL_new(identity) : nullptr;
    BIO* bio = ssl_ ? BIO_new(method) : nullptr;
    if (!bio) {
        SSL_free(ssl_);
        ssl_ = nullptr;
        ERR_clear_error();
        return;
    }
    BIO_set_data(bio, raw_.get());
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The record buffers stay with the connection between records: given back
    // after each one, they would be taken from the allocator again (whose locks
    // the connection threads contend for) at every request.
    SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    // Takes what the socket holds in one read rather than a record header first.
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_accept_state(ssl_);
}

TLSStream::TLSStream(TLSStream&& other) noexcept
    : socket_(std::move(other.socket_)), raw_(std::move(other.raw_)), ssl_(std::exchange(other.ssl_, nullptr)) {}

TLSStream::~TLSStream() {
    // The socket (closed after this by its own destructor) belongs to the stream,
    // not to the BIO.
    SSL_free(ssl_);
}

bool TLSStream::hasPending() const { return ssl_ && SSL_has_pending(ssl_) == 1; }

int TLSStream::queuedAfterRead() const { return raw_ ? raw_->queued : -1; }

void TLSStream::countWait() {
    if (raw_) raw_->waits.count(raw_->descriptor);
}

qm::async<bool> TLSStream::await(int result, boost::system::error_code& ec) {
    const int error = SSL_get_error(ssl_, result);
    const int saved = errno;
    switch (error) {
        case SSL_ERROR_WANT_READ:
            // A kept-alive connection's read that found the socket empty: the next
            // bytes raise an event of their own, and the socket need not be watched
            // again for them. (A new connection's first waits follow its
            // registration with the reactor, which has them try a read first.)
            if (raw_ && raw_->waits.reporting() && raw_->queued == 0)
                co_await qm::asyncWaitArrived(socket_, asio::redirect_error(asio::use_awaitable, ec));
            else
                co_await socket_.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            co_return !ec;
        case SSL_ERROR_WANT_WRITE:
            co_await socket_.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
            co_return !ec;
        case SSL_ERROR_ZERO_RETURN:
            ec = asio::error::eof;
            break;
        case SSL_ERROR_SYSCALL:
            if (ERR_peek_error() == 0 && saved != 0)
                ec.assign(saved, boost::system::system_category());
            else
                ec = asio::ssl::error::stream_truncated;
            break;
        default: {
            const unsigned long reason = ERR_peek_error();
            if (ERR_GET_LIB(reason) == ERR_LIB_SSL && ERR_GET_REASON(reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                ec = asio::ssl::error::stream_truncated;
            else
                ec.assign(static_cast<int>(reason != 0 ? reason : static_cast<unsigned long>(error)),
                          asio::error::get_ssl_category());
            break;
        }
    }
    ERR_clear_error();
    co_return false;
}

qm::async<void> TLSStream::handshake(boost::system::error_code& ec) {
    if (!ssl_) {
        ec = asio::error::no_memory;
        co_return;
    }
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int result = SSL_do_handshake(ssl_);
        if (result == 1) co_return;
        if (!co_await await(result, ec)) co_return;
    }
}

qm::async<std::size_t> TLSStream::readSome(char* data, std::size_t size, boost::system::error_code& ec) {
    if (!ssl_) {
        ec = asio::error::bad_descriptor;
        co_return 0;
    }
    if (size == 0) co_return 0;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        std::size_t n = 0;
        const int result = SSL_read_ex(ssl_, data, static_cast<std::size_t>(clamp(size)), &n);
        if (result == 1) co_return n;
        if (!co_await await(result, ec)) co_return 0;
    }
}

qm::async<void> TLSStream::writeAll(const char* data, std::size_t size, boost::system::error_code& ec) {
    if (!ssl_) {
        ec = asio::error::bad_descriptor;
        co_return;
    }
    while (size > 0) {
        ERR_clear_error();
        errno = 0;
        std::size_t n = 0;
        const int result = SSL_write_ex(ssl_, data, static_cast<std::size_t>(clamp(size)), &n);
        if (result == 1) {
            data += n;
            size -= n;
            continue;
        }
        if (!co_await await(result, ec)) co_return;
    }
}

}  // namespace qm::proxy
