#pragma once

// One stream connection on the daemon socket, turned into a channel of whole frames
// (a 4-byte big-endian length and a JSON body of at most 4 MiB).
//
// A connection belongs to one actor: every member function runs on the executor of
// its socket (the actor's strand). Sends may overlap: frames are queued and written
// whole, one after another, so they never interleave. There is one reader at a time.

#include "Core/Async.hpp"
#include "Protocol/QMDaemonFraming.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

    // Queues a whole frame without waiting for it to be written; errors are dropped.
    // With `limit`, refuses (answers false, queues nothing) when the bytes waiting to
    // be written would exceed it. Answers false on a closed connection.
    bool enqueueFrame(std::string frame, std::size_t limit = SIZE_MAX);

    // Reads one whole frame and decodes its body.
    template <class T>
    qm::async<T> receive() {
        auto body = co_await receiveBody();
        co_return qm::frame::decodeMessage<T>(body);
    }
    // Reads one whole frame and answers its body. The peer closing the stream (also
    // in the middle of a frame) throws QMDaemonError::notConnected; a declared length
    // above the maximum throws before any body byte is read. The buffer grows with
    // the bytes that arrive, never to the length a header merely announces.
    qm::async<std::string> receiveBody();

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
    bool isOpen() const { return !closed_; }

    // Bytes queued and not yet written (none once the connection is closed).
    std::size_t queuedBytes() const { return queuedBytes_; }
    // A counter shared by several connections (on one executor) that follows the
    // bytes each of them has queued, so that their sum is known at once.
    void setQueueCounter(std::shared_ptr<std::size_t> counter) { queueCounter_ = std::move(counter); }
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
    static qm::async<void> writeLoop(std::shared_ptr<QMFramedConnection> self);
    qm::async<void> fill(std::size_t count);
    std::size_t available() const { return end_ - begin_; }
    void addQueued(std::size_t bytes);
    void removeQueued(std::size_t bytes);

    Socket socket_;
    bool closed_ = false;

    // Bytes read but not yet handed out, between begin_ and end_ of buffer_.
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool inFrame_ = false;  // a header has been read, its body not yet
    std::chrono::steady_clock::duration partialFrameTimeout_{};
    boost::asio::steady_timer idleTimer_;
    bool timedOut_ = false;

    std::deque<Outgoing> outgoing_;
    std::size_t queuedBytes_ = 0;
    std::shared_ptr<std::size_t> queueCounter_;
    bool writing_ = false;
    std::function<void()> onWritten_;
};
