#pragma once

// One stream connection on the daemon socket, turned into a channel of whole frames
// (a 4-byte big-endian length and a JSON body of at most 4 MiB).
//
// A connection belongs to one actor: every member function runs on the executor of
// its socket (the actor's strand), except isOpen() and queuedBytes(), which another
// thread may read. Sends may overlap: frames are queued and written whole, one after
// another, so they never interleave. There is one reader at a time.
//
// Frames queued while a handler runs go out together: the queue is written with one
// gathering write (as much as the socket takes at once) when the handler is done, or
// at once on flush(); only what the socket cannot take waits for it to have room.
// Reading takes as much as has arrived, so several frames come from one read.

#include "Core/Async.hpp"
#include "Protocol/QMDaemonFraming.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

class QMFramedConnection : public std::enable_shared_from_this<QMFramedConnection> {
public:
    using Socket = boost::asio::local::stream_protocol::socket;

    // Wraps an open socket (for example one just accepted).
    explicit QMFramedConnection(Socket socket);
    ~QMFramedConnection();
    QMFramedConnection(const QMFramedConnection&) = delete;
    QMFramedConnection& operator=(const QMFramedConnection&) = delete;

    // Connects to the socket at `path`, with `executor` (a strand) for the connection.
    // Throws boost::system::system_error when nobody listens there (no waiting).
    static qm::async<std::shared_ptr<QMFramedConnection>> connect(qm::Executor executor, std::string path);

    qm::Executor executor() { return socket_.get_executor(); }

    // Writes one value as one frame and returns once it has been written.
    // A body above the maximum throws QMDaemonError::operationFailed("Frame exceeds
    // maximum size.") before anything is written; the connection stays usable.
    template <class T>
    qm::async<void> send(const T& value) {
        auto frame = qm::frame::encodeMessage(value);
        co_await sendFrame(std::move(frame));
    }
    // Writes one whole frame (header included) and returns once it has been written.
    qm::async<void> sendFrame(std::string frame);
    // The same in two steps: queues the frame and writes what the socket takes now;
    // the answer ends its wait once the frame has been written (or fails when it
    // cannot be).
    std::shared_ptr<QMOneShot<void>> startSending(std::string frame);

    // Queues a whole frame without waiting for it to be written; errors are dropped.
    // With `limit`, refuses (answers false, queues nothing) when the bytes waiting to
    // be written would exceed it. Answers false on a closed connection. The frame is
    // written, with whatever else is queued by then, once the running handler is
    // done (or at the next flush()).
    bool enqueueFrame(std::string frame, std::size_t limit = SIZE_MAX);
    // Writes what is queued now, as far as the socket takes it without waiting; the
    // rest is written as the socket has room.
    void flush();
    // Queues a whole frame and flushes at once (nothing waits for the running handler
    // to end). Answers false, queuing nothing, on a closed connection.
    bool writeFrame(std::string frame);
    // The same for a frame the caller keeps: with nothing queued, the socket takes it
    // straight from `frame`, and only what it does not take at once is copied.
    bool writeFrameCopy(std::string_view frame);

    // Reads one whole frame and decodes its body.
    template <class T>
    qm::async<T> receive() {
        auto body = co_await receiveView();
        co_return qm::frame::decodeMessage<T>(body);
    }
    // Reads one whole frame and answers its body. The peer closing the stream (also
    // in the middle of a frame) throws QMDaemonError::notConnected; a declared length
    // above the maximum throws before any body byte is read. The buffer grows with
    // the bytes that arrive, never to the length a header merely announces.
    qm::async<std::string> receiveBody();
    // The same body in place in the read buffer: valid until the next read.
    qm::async<std::string_view> receiveView();
    // The next frame's body, in place as with receiveView, when the whole frame has
    // arrived already; false (nothing taken) when it has not. Nothing is read, so the
    // bodies taken since the last read stay valid. A declared length above the
    // maximum throws as it does there.
    bool takeBufferedFrame(std::string_view& body);
    // True when the last frame read had arrived whole before it was asked for (the
    // peer sent it along with earlier ones), rather than being read for it.
    bool lastFrameWasBuffered() const { return lastFrameWasBuffered_; }

    // Closes the connection when it has sent part of a frame and then nothing for
    // `limit` (zero, the default: never). A peer between frames (a subscriber
    // waiting for events) is never idle in that sense.
    void setPartialFrameTimeout(std::chrono::steady_clock::duration limit) { partialFrameTimeout_ = limit; }
    // True once the connection was closed for that reason.
    bool timedOut() const { return timedOut_; }
    // True when bytes of a next frame have been read already.
    bool hasBufferedBytes() const { return available() > 0; }
    // True when the peer has closed its end entirely (it reads nothing more); what it
    // sent before may still be buffered here.
    bool peerHasGone();

    // Closes the connection at once; a waiting reader or sender ends with an error.
    void cancel();
    bool isOpen() const { return !closed_.load(std::memory_order_relaxed); }

    // Bytes queued and not yet written (none once the connection is closed).
    std::size_t queuedBytes() const { return queuedBytes_.load(std::memory_order_relaxed); }
    // A counter shared by several connections (on any executors) that follows the
    // bytes each of them has queued, so that their sum is known at once.
    void setQueueCounter(std::shared_ptr<std::atomic<std::size_t>> counter) { queueCounter_ = std::move(counter); }
    // Called (on the connection's executor) each time queued frames have been written.
    void setOnWritten(std::function<void()> callback) { onWritten_ = std::move(callback); }

    // The user id of the process at the other end (SO_PEERCRED); -1 when unknown.
    long peerUID();

    Socket& socket() { return socket_; }

private:
    struct Outgoing {
        std::string frame;
        std::shared_ptr<QMOneShot<void>> done;
    };

    void enqueue(Outgoing outgoing);
    void scheduleFlush();
    // Writes queued frames until the socket takes no more; answers the error that
    // ended writing (the connection is closed then) or none.
    boost::system::error_code writeAvailable();
    // The next frames to write (the first from where writing stopped), in gathered_.
    void gatherQueued();
    void writeFailed(const boost::system::error_code& ec);
    void consumeWritten(std::size_t bytes);
    void failQueued(std::size_t count, std::exception_ptr error);
    static qm::async<void> writeLoop(std::shared_ptr<QMFramedConnection> self);
    void makeRoom();
    std::optional<std::size_t> bufferedFrameLength() const;
    void shrinkBuffer();
    std::size_t available() const { return end_ - begin_; }
    void addQueued(std::size_t bytes);
    void removeQueued(std::size_t bytes);

    Socket socket_;
    std::atomic<bool> closed_ = false;

    // Bytes read but not yet handed out, between begin_ and end_ of buffer_.
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool lastFrameWasBuffered_ = false;
    std::chrono::steady_clock::duration partialFrameTimeout_{};
    boost::asio::steady_timer idleTimer_;
    bool timedOut_ = false;

    std::deque<Outgoing> outgoing_;
    std::size_t frontWritten_ = 0;  // bytes of the first queued frame already written
    std::vector<boost::asio::const_buffer> gathered_;
    std::size_t gatheredBytes_ = 0;
    std::atomic<std::size_t> queuedBytes_ = 0;  // written here only
    std::shared_ptr<std::atomic<std::size_t>> queueCounter_;
    bool writing_ = false;          // the writer waits for room in the socket
    bool flushScheduled_ = false;
    std::function<void()> onWritten_;
};
