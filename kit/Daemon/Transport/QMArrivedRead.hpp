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

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/config.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define QM_ARRIVED_READ_ON_EPOLL 1
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>

#include <sys/ioctl.h>
#endif

#include <cstddef>
#include <utility>

namespace qm {

#if QM_ARRIVED_READ_ON_EPOLL
namespace arrived_read_detail {

namespace detail = boost::asio::detail;

// The socket's implementation (its descriptor, state and reactor registration),
// which basic_socket keeps to itself and its subclasses.
template <class Socket>
struct ImplementationAccess : Socket {
    static auto& of(Socket& socket) { return (socket.*(&ImplementationAccess::impl_)).get_implementation(); }
};

// The read itself: Asio's receive operation for one buffer, but a short read ends
// the reactor's attempts at once (done_and_exhausted).
template <class Handler, class IoExecutor>
class Operation : public detail::reactor_op {
public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(Operation);

    Operation(const boost::system::error_code& success, detail::socket_type socket, boost::asio::mutable_buffer buffer,
              Handler& handler, const IoExecutor& ioExecutor)
        : detail::reactor_op(success, &Operation::perform, &Operation::complete),
          socket_(socket),
          buffer_(buffer),
          handler_(std::move(handler)),
          work_(handler_, ioExecutor) {}

    static status perform(detail::reactor_op* base) {
        auto* o = static_cast<Operation*>(base);
        if (!detail::socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(), 0, true, o->ec_,
                                                    o->bytes_transferred_))
            return not_done;
        if (o->bytes_transferred_ == 0 || o->bytes_transferred_ >= o->buffer_.size()) return done;
        int queued = 0;
        return ::ioctl(o->socket_, FIONREAD, &queued) == 0 && queued == 0 ? done_and_exhausted : done;
    }

    static void complete(void* owner, detail::operation* base, const boost::system::error_code&, std::size_t) {
        auto* o = static_cast<Operation*>(base);
        ptr p = {boost::asio::detail::addressof(o->handler_), o, o};
        detail::handler_work<Handler, IoExecutor> work(std::move(o->work_));
        // The handler leaves the operation's memory before that is given back (a part
        // of the handler may own it); the call comes after.
        detail::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_,
                                                                                 o->bytes_transferred_);
        p.h = boost::asio::detail::addressof(handler.handler_);
        p.reset();
        if (owner) {
            detail::fenced_block b(detail::fenced_block::half);
            work.complete(handler, handler.handler_);
        }
    }

private:
    detail::socket_type socket_;
    boost::asio::mutable_buffer buffer_;
    Handler handler_;
    detail::handler_work<Handler, IoExecutor> work_;
};

// Cancels the waiting read when the handler's cancellation slot is signalled, as
// Asio's own reads do.
class Cancellation {
public:
    Cancellation(detail::epoll_reactor* reactor, detail::epoll_reactor::per_descriptor_data* data, int descriptor)
        : reactor_(reactor), data_(data), descriptor_(descriptor) {}
    void operator()(boost::asio::cancellation_type_t type) {
        using boost::asio::cancellation_type;
        if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)))
            reactor_->cancel_ops_by_key(descriptor_, *data_, detail::epoll_reactor::read_op, this);
    }

private:
    detail::epoll_reactor* reactor_;
    detail::epoll_reactor::per_descriptor_data* data_;
    int descriptor_;
};

template <class Socket>
struct Initiation {
    Socket* socket;

    using executor_type = typename Socket::executor_type;
    executor_type get_executor() const noexcept { return socket->get_executor(); }

    template <class Handler>
    void operator()(Handler&& handler, boost::asio::mutable_buffer buffer) const {
        using HandlerType = std::decay_t<Handler>;
        using Op = Operation<HandlerType, executor_type>;
        HandlerType ownHandler(std::forward<Handler>(handler));
        const executor_type ioExecutor = socket->get_executor();
        auto& implementation = ImplementationAccess<Socket>::of(*socket);
        auto& reactor = boost::asio::use_service<detail::epoll_reactor>(
            boost::asio::query(ioExecutor, boost::asio::execution::context));
        const bool isContinuation = boost_asio_handler_cont_helpers::is_continuation(ownHandler);
        auto slot = boost::asio::get_associated_cancellation_slot(ownHandler);

        typename Op::ptr p = {boost::asio::detail::addressof(ownHandler), Op::ptr::allocate(ownHandler), 0};
        boost::system::error_code success;
        p.p = new (p.v) Op(success, implementation.socket_, buffer, ownHandler, ioExecutor);
        if (slot.is_connected())
            p.p->cancellation_key_ = &slot.template emplace<Cancellation>(&reactor, &implementation.reactor_data_,
                                                                          implementation.socket_);
        // As Asio starts a read: an empty buffer completes at once, and the socket
        // is switched to non-blocking mode for the reactor if it is not already.
        if (buffer.size() == 0 ||
            !((implementation.state_ & detail::socket_ops::non_blocking) ||
              detail::socket_ops::set_internal_non_blocking(implementation.socket_, implementation.state_, true,
                                                            p.p->ec_))) {
            reactor.post_immediate_completion(p.p, isContinuation);
        } else {
            reactor.start_op(detail::epoll_reactor::read_op, implementation.socket_, implementation.reactor_data_, p.p,
                             isContinuation, true);
        }
        p.v = p.p = 0;
    }
};

}  // namespace arrived_read_detail
#endif

template <class Protocol, class Executor, class Token>
auto asyncReadArrived(boost::asio::basic_stream_socket<Protocol, Executor>& socket, boost::asio::mutable_buffer buffer,
                      Token&& token) {
#if QM_ARRIVED_READ_ON_EPOLL
    using Socket = boost::asio::basic_stream_socket<Protocol, Executor>;
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        arrived_read_detail::Initiation<Socket>{&socket}, token, buffer);
#else
    return socket.async_read_some(buffer, std::forward<Token>(token));
#endif
}

}  // namespace qm
