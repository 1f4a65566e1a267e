#include "Daemon/Transport/QMFramedConnection.hpp"

#include "Daemon/Transport/QMArrivedRead.hpp"
#include "Protocol/QMDaemonError.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace asio = boost::asio;

namespace {

constexpr std::size_t readChunk = 64 * 1024;
// Asio hands at most 64 buffers to one sendmsg: a gathered write of more frames is cut
// short there although the socket has room, and would be taken for a full socket.
constexpr std::size_t writeBatchFrames = 64;
constexpr std::size_t writeBatchBytes = 1024 * 1024;

bool meansClosed(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec == asio::error::bad_descriptor || ec == asio::error::broken_pipe || ec == asio::error::not_connected;
}

}  // namespace

QMFramedConnection::QMFramedConnection(Socket socket)
    : socket_(std::move(socket)), idleTimer_(socket_.get_executor()) {
    // Writes are tried at once and only wait when the socket has no room.
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
}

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
    auto done = startSending(std::move(frame));
    co_await done->wait();
}

std::shared_ptr<QMOneShot<void>> QMFramedConnection::startSending(std::string frame) {
    auto done = std::make_shared<QMOneShot<void>>();
    enqueue(Outgoing{std::move(frame), done});
    flush();
    return done;
}

void QMFramedConnection::addQueued(std::size_t bytes) {
    queuedBytes_.store(queuedBytes_.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
    if (queueCounter_) queueCounter_->fetch_add(bytes, std::memory_order_relaxed);
}

// Only what this connection added comes off the shared counter.
void QMFramedConnection::removeQueued(std::size_t bytes) {
    const std::size_t queued = queuedBytes_.load(std::memory_order_relaxed);
    bytes = std::min(bytes, queued);
    queuedBytes_.store(queued - bytes, std::memory_order_relaxed);
    if (queueCounter_) queueCounter_->fetch_sub(bytes, std::memory_order_relaxed);
}

bool QMFramedConnection::enqueueFrame(std::string frame, std::size_t limit) {
    if (closed_) return false;
    if (queuedBytes() + frame.size() > limit) return false;
    enqueue(Outgoing{std::move(frame), nullptr});
    return true;
}

bool QMFramedConnection::writeFrame(std::string frame) {
    if (closed_) return false;
    addQueued(frame.size());
    outgoing_.push_back(Outgoing{std::move(frame), nullptr});
    flush();
    return true;
}

bool QMFramedConnection::writeFrameCopy(std::string_view frame) {
    if (closed_) return false;
    if (writing_ || !outgoing_.empty()) return writeFrame(std::string(frame));
    boost::system::error_code ec;
    std::size_t n = socket_.write_some(asio::buffer(frame), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        n = 0;
    } else if (ec) {
        cancel();
        return true;
    }
    if (n > 0 && onWritten_) onWritten_();
    if (n < frame.size() && !closed_) {
        // The rest waits for room, as any queued frame does.
        addQueued(frame.size() - n);
        outgoing_.push_back(Outgoing{std::string(frame.substr(n)), nullptr});
        writing_ = true;
        asio::co_spawn(socket_.get_executor(), writeLoop(shared_from_this()), asio::detached);
    }
    return true;
}

void QMFramedConnection::enqueue(Outgoing outgoing) {
    if (closed_) {
        if (outgoing.done) outgoing.done->fail(std::make_exception_ptr(QMDaemonError::notConnected()));
        return;
    }
    addQueued(outgoing.frame.size());
    outgoing_.push_back(std::move(outgoing));
    scheduleFlush();
}

void QMFramedConnection::scheduleFlush() {
    if (writing_ || flushScheduled_) return;
    flushScheduled_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->flushScheduled_ = false;
        self->flush();
    });
}

void QMFramedConnection::flush() {
    if (writing_ || closed_ || outgoing_.empty()) return;
    if (writeAvailable()) return;  // closed
    if (outgoing_.empty()) return;
    writing_ = true;
    asio::co_spawn(socket_.get_executor(), writeLoop(shared_from_this()), asio::detached);
}

void QMFramedConnection::consumeWritten(std::size_t bytes) {
    removeQueued(bytes);
    while (bytes > 0 && !outgoing_.empty()) {
        auto& front = outgoing_.front();
        const std::size_t left = front.frame.size() - frontWritten_;
        if (bytes < left) {
            frontWritten_ += bytes;
            return;
        }
        bytes -= left;
        auto done = std::move(front.done);
        outgoing_.pop_front();
        frontWritten_ = 0;
        if (done) done->succeed();
    }
}

void QMFramedConnection::failQueued(std::size_t count, std::exception_ptr error) {
    const auto closedError = std::make_exception_ptr(QMDaemonError::notConnected());
    std::size_t index = 0;
    for (auto& item : outgoing_) {
        if (item.done) item.done->fail(index < count ? error : closedError);
        ++index;
    }
    outgoing_.clear();
    frontWritten_ = 0;
}

void QMFramedConnection::gatherQueued() {
    gathered_.clear();
    std::size_t bytes = 0;
    for (auto& item : outgoing_) {
        if (gathered_.size() >= writeBatchFrames || bytes >= writeBatchBytes) break;
        auto buffer = asio::const_buffer(asio::buffer(item.frame)) + (gathered_.empty() ? frontWritten_ : 0);
        gathered_.push_back(buffer);
        bytes += buffer.size();
    }
    gatheredBytes_ = bytes;
}

void QMFramedConnection::writeFailed(const boost::system::error_code& ec) {
    auto error = meansClosed(ec) ? std::make_exception_ptr(QMDaemonError::notConnected())
                                 : std::make_exception_ptr(boost::system::system_error(ec));
    failQueued(gathered_.size(), error);
    cancel();
}

boost::system::error_code QMFramedConnection::writeAvailable() {
    bool wrote = false;
    boost::system::error_code ec;
    while (!outgoing_.empty() && !closed_) {
        gatherQueued();
        std::size_t n = socket_.write_some(gathered_, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec.clear();
            break;
        }
        if (ec) {
            writeFailed(ec);
            return ec;
        }
        consumeWritten(n);
        wrote = true;
        if (n < gatheredBytes_) break;  // the socket is full
    }
    if (wrote && onWritten_) onWritten_();
    if (closed_ && !ec) return asio::error::operation_aborted;
    return ec;
}

// Writes what the socket had no room for as it makes room (the wait for room and the
// write are one operation, so no wake-up is missed), then whatever else it takes.
qm::async<void> QMFramedConnection::writeLoop(std::shared_ptr<QMFramedConnection> self) {
    while (!self->outgoing_.empty() && !self->closed_) {
        self->gatherQueued();
        boost::system::error_code ec;
        std::size_t n = co_await self->socket_.async_write_some(self->gathered_, asio::redirect_error(asio::use_awaitable, ec));
        if (self->closed_) break;
        if (ec) {
            self->writeFailed(ec);
            break;
        }
        self->consumeWritten(n);
        if (self->onWritten_) self->onWritten_();
        if (self->writeAvailable()) break;
    }
    // Whatever is left can no longer be written.
    self->failQueued(0, nullptr);
    if (self->closed_) self->removeQueued(self->queuedBytes());
    self->writing_ = false;
}

// Room for one more chunk after what has arrived: the buffer grows with what arrives
// (doubling), so a header announcing 4 MiB costs nothing until the bytes are really sent.
void QMFramedConnection::makeRoom() {
    if (capacity_ - end_ >= readChunk) return;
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

// The length of the frame whose header starts the buffered bytes, when the whole frame
// is there; none when it is not (yet). A declared length above the maximum throws.
std::optional<std::size_t> QMFramedConnection::bufferedFrameLength() const {
    if (available() < qm::frame::headerByteCount) return std::nullopt;
    std::size_t length = qm::frame::bodyLength(std::string_view(buffer_.get() + begin_, qm::frame::headerByteCount));
    if (available() - qm::frame::headerByteCount < length) return std::nullopt;
    return length;
}

qm::async<std::string> QMFramedConnection::receiveBody() {
    auto body = co_await receiveView();
    co_return std::string(body);
}

// Reads until a whole frame is there, in this one coroutine (the read is awaited right
// here, without a coroutine of its own per read).
qm::async<std::string_view> QMFramedConnection::receiveView() {
    if (begin_ == end_) begin_ = end_ = 0;
    shrinkBuffer();
    bool read = false;
    std::optional<std::size_t> length;
    while (!(length = bufferedFrameLength())) {
        if (closed_) throw QMDaemonError::notConnected();
        makeRoom();
        // A peer that stops in the middle of a frame is closed after the time limit.
        const bool armed = partialFrameTimeout_ > std::chrono::steady_clock::duration::zero() && available() > 0;
        if (armed) {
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
        std::size_t n = co_await qm::asyncReadArrived(socket_, asio::buffer(buffer_.get() + end_, capacity_ - end_),
                                                      asio::redirect_error(asio::use_awaitable, ec));
        if (armed) idleTimer_.cancel();
        end_ += n;
        read = true;
        if (ec && n == 0) {
            if (meansClosed(ec)) throw QMDaemonError::notConnected();
            throw boost::system::system_error(ec);
        }
    }
    lastFrameWasBuffered_ = !read;
    begin_ += qm::frame::headerByteCount;
    std::string_view body(buffer_.get() + begin_, *length);
    begin_ += *length;
    co_return body;
}

bool QMFramedConnection::takeBufferedFrame(std::string_view& body) {
    auto length = bufferedFrameLength();
    if (!length) return false;
    begin_ += qm::frame::headerByteCount;
    lastFrameWasBuffered_ = true;
    body = std::string_view(buffer_.get() + begin_, *length);
    begin_ += *length;
    return true;
}

// A large frame leaves a large buffer behind; it is given back once read.
void QMFramedConnection::shrinkBuffer() {
    if (capacity_ <= 4 * readChunk || available() >= readChunk) return;
    std::unique_ptr<char[]> smaller(new char[readChunk]);
    if (available() > 0) std::memcpy(smaller.get(), buffer_.get() + begin_, available());
    end_ = available();
    begin_ = 0;
    buffer_ = std::move(smaller);
    capacity_ = readChunk;
}

void QMFramedConnection::cancel() {
    if (closed_) return;
    closed_ = true;
    idleTimer_.cancel();
    // What waits can no longer be written: it counts no more (the write loop lets
    // go of the frames as it ends).
    removeQueued(queuedBytes());
    if (!writing_) {
        failQueued(0, nullptr);
    } else {
        // The frames stay until the write under way has ended (it writes from
        // them); whoever waits for one is told at once.
        const auto closedError = std::make_exception_ptr(QMDaemonError::notConnected());
        for (auto& item : outgoing_)
            if (auto done = std::exchange(item.done, nullptr)) done->fail(closedError);
    }
    boost::system::error_code ec;
    socket_.cancel(ec);
    socket_.close(ec);
}

bool QMFramedConnection::peerHasGone() {
    if (closed_) return true;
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
