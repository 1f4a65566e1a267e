#pragma once

// qm::asyncReadArrived(socket, buffer, token): reads what has arrived on a stream
// socket, as socket.async_read_some(buffer, token) does (same completion, same
// errors, same cancellation), with one difference in how the next read starts.
//
// Asio's reactor tries every read at once before it waits for the socket to become
// readable, and only stops trying after a read that found the stream closed. A
// request-and-answer peer therefore costs a read that finds nothing after every
// message. Here a read that fills less than its buffer and leaves nothing queued
// counts as having drained the socket: the next read waits for the readiness event
// straight away. Nothing is missed by that: the reactor watches sockets
// edge-triggered, so bytes that arrive after the read raise an event of their own,
// and an event that comes while no read waits makes the next read try at once again.
//
// A short read alone does not tell that the socket is drained: a read stops short
// of an out-of-band mark and after a message that carried descriptors, with more
// bytes queued behind them that raise no new event. So the socket is asked what it
// still holds (FIONREAD); when that is anything, or the question fails, the next
// read tries at once as Asio's own does.
//
// With a reactor other than epoll (io_uring as Asio's default), this is
// async_read_some itself.

#include "Core/QMArrivedWait.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>

// The reactor's own operations (QM_ARRIVED_ON_EPOLL) come with QMArrivedWait.hpp.
#if QM_ARRIVED_ON_EPOLL
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/version.hpp>

#include <sys/ioctl.h>

// Asio's receive operation rebuilt from its internals (socket_ops'
// non_blocking_recv1 and set_internal_non_blocking, the reactor's start_op and
// post_immediate_completion): see the note in Core/QMArrivedWait.hpp before
// moving to another Boost release.
static_assert(BOOST_VERSION == 108100, "Asio's receive internals used here are those of Boost 1.81: re-check them");
#endif

#include <cstddef>
#include <utility>

namespace qm {

#if QM_ARRIVED_ON_EPOLL
namespace arrived_read_detail {

namespace detail = boost::asio::detail;

// The read itself: Asio's receive operation for one buffer, but a short read ends
// the reactor's attempts at once (done_and_exhausted).
template <class Handler, class IoExecutor>
class Operation : public arrived_detail::HandlerOperation<Handler, IoExecutor> {
public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(Operation);

    Operation(const boost::system::error_code& success, detail::socket_type socket, boost::asio::mutable_buffer buffer,
              Handler& handler, const IoExecutor& ioExecutor)
        : arrived_detail::HandlerOperation<Handler, IoExecutor>(success, &Operation::perform, &Operation::complete,
                                                                handler, ioExecutor),
          socket_(socket),
          buffer_(buffer) {}

    static detail::reactor_op::status perform(detail::reactor_op* base) {
        auto* o = static_cast<Operation*>(base);
        if (!detail::socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(), 0, true, o->ec_,
                                                    o->bytes_transferred_))
            return detail::reactor_op::not_done;
        if (o->bytes_transferred_ == 0 || o->bytes_transferred_ >= o->buffer_.size()) return detail::reactor_op::done;
        int queued = 0;
        return ::ioctl(o->socket_, FIONREAD, &queued) == 0 && queued == 0 ? detail::reactor_op::done_and_exhausted
                                                                           : detail::reactor_op::done;
    }

    static void complete(void* owner, detail::operation* base, const boost::system::error_code&, std::size_t) {
        auto* o = static_cast<Operation*>(base);
        Operation::finish(owner, o, o->ec_, o->bytes_transferred_);
    }

private:
    detail::socket_type socket_;
    boost::asio::mutable_buffer buffer_;
};

template <class Socket>
struct Initiation : arrived_detail::SocketInitiation<Socket> {
    template <class Handler>
    void operator()(Handler&& handler, boost::asio::mutable_buffer buffer) const {
        arrived_detail::startOperation<Operation>(
            *this->socket, std::forward<Handler>(handler),
            [buffer](auto& reactor, auto& implementation, auto* op, bool isContinuation) {
                // As Asio starts a read: an empty buffer completes at once, and the
                // socket is switched to non-blocking mode for the reactor if it is not
                // already.
                if (buffer.size() == 0 ||
                    !((implementation.state_ & detail::socket_ops::non_blocking) ||
                      detail::socket_ops::set_internal_non_blocking(implementation.socket_, implementation.state_,
                                                                    true, op->ec_))) {
                    reactor.post_immediate_completion(op, isContinuation);
                } else {
                    reactor.start_op(detail::epoll_reactor::read_op, implementation.socket_,
                                     implementation.reactor_data_, op, isContinuation, true);
                }
            },
            buffer);
    }
};

}  // namespace arrived_read_detail
#endif

template <class Protocol, class Executor, class Token>
auto asyncReadArrived(boost::asio::basic_stream_socket<Protocol, Executor>& socket, boost::asio::mutable_buffer buffer,
                      Token&& token) {
#if QM_ARRIVED_ON_EPOLL
    using Socket = boost::asio::basic_stream_socket<Protocol, Executor>;
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        arrived_read_detail::Initiation<Socket>{{&socket}}, token, buffer);
#else
    return socket.async_read_some(buffer, std::forward<Token>(token));
#endif
}

}  // namespace qm
