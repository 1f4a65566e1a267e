/*
 * Carries length-prefixed frames both ways over a Unix domain stream socket, with no locks because
 * the executor serialises access to the state. Outgoing frames pass through enqueue into a queue
 * that a single write loop drains in batches, settling the one-shot of each sender that waits.
 * Incoming bytes collect in one buffer, which fill tops up and receiveBody cuts into bodies.
 * Failed writes and the partial-frame timer both end in cancel, whose closed_ flag turns later
 * sends away and stops the write loop, while closing the socket makes a pending read fail.
 */
#include "Daemon/QMFramedConnection.hpp"

#include "Protocol/QMDaemonError.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace asio = boost::asio;

namespace {

constexpr std::size_t readChunk = 64 * 1024;
constexpr std::size_t writeBatchFrames = 256;
// Tested before a frame joins the batch, so the last one may carry it past this size: a large
// frame is still taken whole when the batch holds one byte less than the limit.
constexpr std::size_t writeBatchBytes = 1024 * 1024;

// Includes the errors our own cancel causes (operation_aborted, bad_descriptor), so a reader or
// sender sees notConnected whichever side closed.
bool meansClosed(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec == asio::error::bad_descriptor || ec == asio::error::broken_pipe || ec == asio::error::not_connected;
}

}  // namespace

QMFramedConnection::QMFramedConnection(Socket socket)
    : socket_(std::move(socket)), idleTimer_(socket_.get_executor()) {}

QMFramedConnection::~QMFramedConnection() {
    boost::system::error_code ec;
    socket_.close(ec);
}

qm::async<std::shared_ptr<QMFramedConnection>> QMFramedConnection::connect(qm::Executor executor, std::string path) {
    Socket socket(executor);
    co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), asio::use_awaitable);
    co_return std::make_shared<QMFramedConnection>(std::move(socket));
}

qm::async<void> QMFramedConnection::sendFrame(std::string frame) {
    auto done = std::make_shared<QMOneShot<void>>();
    enqueue(Outgoing{std::move(frame), done});
    co_await done->wait();
}

void QMFramedConnection::addQueued(std::size_t bytes) {
    queuedBytes_ += bytes;
    if (queueCounter_) *queueCounter_ += bytes;
}

// The clamp keeps bytes from being subtracted twice. With 300 bytes in flight and 200 waiting,
// cancel removes all 500; when the write then ends, the loop's removeQueued(300) becomes 0 and the
// shared counter keeps what the other connections have queued.
void QMFramedConnection::removeQueued(std::size_t bytes) {
    bytes = std::min(bytes, queuedBytes_);
    queuedBytes_ -= bytes;
    if (queueCounter_) *queueCounter_ -= std::min(bytes, *queueCounter_);
}

bool QMFramedConnection::enqueueFrame(std::string frame, std::size_t limit) {
    if (closed_) return false;
    // Bytes of the batch being written still count here. With 900 queued and a limit of 1000, a
    // frame of 100 is accepted and one of 101 refused.
    if (queuedBytes_ + frame.size() > limit) return false;
    enqueue(Outgoing{std::move(frame), nullptr});
    return true;
}

void QMFramedConnection::enqueue(Outgoing outgoing) {
    if (closed_) {
        if (outgoing.done) outgoing.done->fail(std::make_exception_ptr(QMDaemonError::notConnected()));
        return;
    }
    addQueued(outgoing.frame.size());
    outgoing_.push_back(std::move(outgoing));
    if (!writing_) {
        // Set before the loop is spawned, so a second enqueue that comes before the coroutine
        // first runs doesn't start another loop, whose writes could mix with this one's.
        writing_ = true;
        asio::co_spawn(socket_.get_executor(), writeLoop(shared_from_this()), asio::detached);
    }
}

qm::async<void> QMFramedConnection::writeLoop(std::shared_ptr<QMFramedConnection> self) {
    std::vector<Outgoing> batch;
    std::vector<asio::const_buffer> buffers;
    while (!self->outgoing_.empty() && !self->closed_) {
        batch.clear();
        buffers.clear();
        std::size_t bytes = 0;
        while (!self->outgoing_.empty() && batch.size() < writeBatchFrames && bytes < writeBatchBytes) {
            batch.push_back(std::move(self->outgoing_.front()));
            self->outgoing_.pop_front();
            bytes += batch.back().frame.size();
        }
        // The buffers point into the strings of batch, so they are built only once it is complete:
        // a growing vector moves its strings, and short ones keep their characters inside the
        // object. The batch must also stay untouched until the write ends.
        for (auto& item : batch) buffers.emplace_back(asio::buffer(item.frame));
        boost::system::error_code ec;
        co_await asio::async_write(self->socket_, buffers, asio::redirect_error(asio::use_awaitable, ec));
        self->removeQueued(bytes);
        std::exception_ptr error;
        if (ec) {
            error = meansClosed(ec) ? std::make_exception_ptr(QMDaemonError::notConnected())
                                    : std::make_exception_ptr(boost::system::system_error(ec));
        }
        for (auto& item : batch) {
            if (!item.done) continue;
            if (error)
                item.done->fail(error);
            else
                item.done->succeed();
        }
        if (ec) {
            // Part of a frame may already be on the stream, and the peer could not find the start
            // of a next one, so the connection ends here.
            self->cancel();
            break;
        }
        if (self->onWritten_) self->onWritten_();
    }
    // Whatever is left can no longer be written.
    for (auto& item : self->outgoing_)
        if (item.done) item.done->fail(std::make_exception_ptr(QMDaemonError::notConnected()));
    self->outgoing_.clear();
    if (self->closed_) self->removeQueued(self->queuedBytes_);
    // Nothing suspends between finding the queue empty and this line, so no frame can be queued in
    // between and left without a loop to write it.
    self->writing_ = false;
}

qm::async<void> QMFramedConnection::fill(std::size_t count) {
    while (available() < count) {
        if (closed_) throw QMDaemonError::notConnected();
        // Room for one more chunk: the buffer grows with what arrives (doubling), so a
        // header announcing 4 MiB costs nothing until the bytes are really sent.
        if (capacity_ - end_ < readChunk) {
            // Sliding the unread bytes to the front is enough when that frees a whole chunk. With
            // 128 KiB of capacity, begin_ at 100 KiB and end_ at 110 KiB, only 18 KiB are free at
            // the end, but 118 KiB are after the move. An empty buffer takes the other branch and
            // starts at 64 KiB.
            if (begin_ > 0 && capacity_ - available() >= readChunk) {
                std::memmove(buffer_.get(), buffer_.get() + begin_, available());
            } else {
                std::size_t newCapacity = std::max(capacity_ * 2, available() + readChunk);
                std::unique_ptr<char[]> grown(new char[newCapacity]);  // left uninitialised: pages come as bytes do
                if (available() > 0) std::memcpy(grown.get(), buffer_.get() + begin_, available());
                buffer_ = std::move(grown);
                capacity_ = newCapacity;
            }
            end_ -= begin_;
            begin_ = 0;
        }
        // A peer that stops in the middle of a frame is closed after the time limit.
        const bool armed = partialFrameTimeout_ > std::chrono::steady_clock::duration::zero() &&
                           (inFrame_ || available() > 0);
        if (armed) {
            // Restarted for each read, so it measures silence and not the time a whole frame
            // takes. inFrame_ is needed beside available(), which may be 0 once the header has
            // been consumed.
            idleTimer_.expires_after(partialFrameTimeout_);
            idleTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
                if (ec) return;
                if (auto self = weak.lock()) {
                    self->timedOut_ = true;
                    self->cancel();
                }
            });
        }
        boost::system::error_code ec;
        std::size_t n = co_await socket_.async_read_some(asio::buffer(buffer_.get() + end_, capacity_ - end_),
                                                         asio::redirect_error(asio::use_awaitable, ec));
        if (armed) idleTimer_.cancel();
        end_ += n;
        if (ec && n == 0) {
            if (meansClosed(ec)) throw QMDaemonError::notConnected();
            throw boost::system::system_error(ec);
        }
    }
}

qm::async<std::string> QMFramedConnection::receiveBody() {
    co_await fill(qm::frame::headerByteCount);
    std::size_t length = qm::frame::bodyLength(std::string_view(buffer_.get() + begin_, qm::frame::headerByteCount));
    begin_ += qm::frame::headerByteCount;
    if (length == 0) co_return std::string();
    inFrame_ = true;
    co_await fill(length);
    inFrame_ = false;
    std::string body(buffer_.get() + begin_, length);
    begin_ += length;
    if (begin_ == end_) begin_ = end_ = 0;
    // A large frame leaves a large buffer behind; give it back.
    if (capacity_ > 4 * readChunk && available() < readChunk) {
        // Fewer than 64 KiB are left unread here, so they fit the new buffer. The body was copied
        // out above and doesn't depend on the old one.
        std::unique_ptr<char[]> smaller(new char[readChunk]);
        if (available() > 0) std::memcpy(smaller.get(), buffer_.get() + begin_, available());
        end_ = available();
        begin_ = 0;
        buffer_ = std::move(smaller);
        capacity_ = readChunk;
    }
    co_return body;
}

void QMFramedConnection::cancel() {
    if (closed_) return;
    // Set first, so a repeated call returns at once and no new frame is counted after the queue's
    // bytes are taken off.
    closed_ = true;
    idleTimer_.cancel();
    // What waits can no longer be written: it counts no more (the write loop lets
    // go of the frames as it ends).
    removeQueued(queuedBytes_);
    boost::system::error_code ec;
    socket_.cancel(ec);
    socket_.close(ec);
}

bool QMFramedConnection::peerHasGone() {
    if (closed_) return true;
    // No events are requested because poll reports these three conditions regardless, and the zero
    // timeout keeps it from blocking. Unread data alone therefore doesn't count as gone.
    pollfd descriptor{socket_.native_handle(), 0, 0};
    if (::poll(&descriptor, 1, 0) != 1) return false;
    return (descriptor.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

long QMFramedConnection::peerUID() {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return -1;
    return static_cast<long>(credentials.uid);
}
