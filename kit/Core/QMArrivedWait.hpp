#pragma once

// qm::asyncWaitArrived(socket, token): waits until a stream socket has something
// to read, as socket.async_wait(wait_read, token) does (same completion, same
// cancellation), for a caller that has just read the socket dry.
//
// Asio's own wait asks the reactor to watch the socket again before every wait
// (an epoll_ctl), as it cannot know whether bytes are already there. Here the wait
// counts on the caller's last read having taken everything: it starts as a read
// does, which the reactor only queues when no readiness event has come since the
// last such wait ended, and which it completes at once otherwise. The reactor
// watches sockets edge-triggered, so bytes that arrive after the caller's read
// raise an event of their own, whether or not a wait is queued by then.
//
// So the caller must know the socket drained before it waits here: a read that
// found nothing, the end of the stream, or a read after which the socket reported
// nothing left (TCP_INQ). A short read alone is not enough: a read stops short of
// an out-of-band mark with more bytes queued behind it, which raise no new event.
// Where it does not know, the caller waits with async_wait.
//
// With a reactor other than epoll (io_uring as Asio's default), this is
// async_wait itself.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_socket.hpp>
#include <boost/asio/detail/config.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/socket_base.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define QM_ARRIVED_ON_EPOLL 1
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/version.hpp>

// What follows is made of Asio's reactor internals (epoll_reactor's start_op,
// cancel_ops_by_key and per_descriptor_data, reactor_op and its statuses,
// handler_work, BOOST_ASIO_DEFINE_HANDLER_PTR, basic_socket's impl_ and the
// reactive socket implementation's socket_, state_ and reactor_data_), which a
// Boost release may change without a word. It is written against Boost 1.81.
// Before moving to another release, compare those in its boost/asio/detail
// (epoll_reactor, reactor_op, reactive_socket_service_base,
// reactive_socket_recv_op, reactive_wait_op, socket_ops' state flags) with this
// file, Daemon/Transport/QMArrivedRead.hpp and QMAcceptedSocket::open in
// Services/Network/QMLoopbackListener.cpp; run QMArrivedWaitTests,
// QMArrivedReadTests and QMLoopbackListenerTests under the sanitizers; then
// change the version here.
static_assert(BOOST_VERSION == 108100, "Asio's reactor internals used here are those of Boost 1.81: re-check them");
#endif

#include <utility>

namespace qm {

#if QM_ARRIVED_ON_EPOLL
namespace arrived_detail {

namespace detail = boost::asio::detail;

// The socket's implementation (its descriptor, state and reactor registration),
// which basic_socket keeps to itself and its subclasses.
template <class Socket>
struct ImplementationAccess : Socket {
    static auto& of(Socket& socket) { return (socket.*(&ImplementationAccess::impl_)).get_implementation(); }
};

// Cancels the waiting operation when the handler's cancellation slot is signalled,
// as Asio's own reads and waits do.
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

// What the operations share: the handler, the work that keeps its executor going,
// and how the handler is called.
template <class Handler, class IoExecutor>
class HandlerOperation : public detail::reactor_op {
protected:
    HandlerOperation(const boost::system::error_code& success, perform_func_type perform, func_type complete,
                     Handler& handler, const IoExecutor& ioExecutor)
        : detail::reactor_op(success, perform, complete), handler_(std::move(handler)), work_(handler_, ioExecutor) {}

    // Gives the operation's memory back and calls the handler with `results`. The
    // handler leaves that memory before it is given back (a part of the handler may
    // own it); the call comes after.
    template <class Op, class... Results>
    static void finish(void* owner, Op* o, const Results&... results) {
        typename Op::ptr p = {boost::asio::detail::addressof(o->handler_), o, o};
        detail::handler_work<Handler, IoExecutor> work(std::move(o->work_));
        auto handler = detail::bind_handler(std::move(o->handler_), results...);
        p.h = boost::asio::detail::addressof(handler.handler_);
        p.reset();
        if (owner) {
            detail::fenced_block b(detail::fenced_block::half);
            work.complete(handler, handler.handler_);
        }
    }

    Handler handler_;
    detail::handler_work<Handler, IoExecutor> work_;
};

// The wait: ready whenever the reactor runs it, and the reactor's attempts end with
// it (done_and_exhausted), so that the next one is queued until an event comes.
template <class Handler, class IoExecutor>
class WaitOperation : public HandlerOperation<Handler, IoExecutor> {
public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(WaitOperation);

    WaitOperation(const boost::system::error_code& success, detail::socket_type, Handler& handler,
                  const IoExecutor& ioExecutor)
        : HandlerOperation<Handler, IoExecutor>(success, &WaitOperation::perform, &WaitOperation::complete, handler,
                                                ioExecutor) {}

    static detail::reactor_op::status perform(detail::reactor_op*) { return detail::reactor_op::done_and_exhausted; }

    static void complete(void* owner, detail::operation* base, const boost::system::error_code&, std::size_t) {
        auto* o = static_cast<WaitOperation*>(base);
        WaitOperation::finish(owner, o, o->ec_);
    }
};

// Makes an `Operation` for the handler (from the success code, the socket's
// descriptor, `arguments`, the handler and the socket's executor), wires the
// handler's cancellation slot to it, and hands it to `start` with the reactor, the
// socket's implementation and whether it continues the caller's work.
template <template <class, class> class Operation, class Socket, class Handler, class Start, class... Arguments>
void startOperation(Socket& socket, Handler&& handler, Start start, Arguments&&... arguments) {
    using HandlerType = std::decay_t<Handler>;
    using Executor = typename Socket::executor_type;
    using Op = Operation<HandlerType, Executor>;
    HandlerType ownHandler(std::forward<Handler>(handler));
    const Executor ioExecutor = socket.get_executor();
    auto& implementation = ImplementationAccess<Socket>::of(socket);
    auto& reactor = boost::asio::use_service<detail::epoll_reactor>(
        boost::asio::query(ioExecutor, boost::asio::execution::context));
    const bool isContinuation = boost_asio_handler_cont_helpers::is_continuation(ownHandler);
    auto slot = boost::asio::get_associated_cancellation_slot(ownHandler);

    typename Op::ptr p = {boost::asio::detail::addressof(ownHandler), Op::ptr::allocate(ownHandler), 0};
    boost::system::error_code success;
    p.p = new (p.v) Op(success, implementation.socket_, std::forward<Arguments>(arguments)..., ownHandler, ioExecutor);
    if (slot.is_connected())
        p.p->cancellation_key_ =
            &slot.template emplace<Cancellation>(&reactor, &implementation.reactor_data_, implementation.socket_);
    start(reactor, implementation, p.p, isContinuation);
    p.v = p.p = 0;
}

// An initiation of an operation on `socket`, which runs on the socket's executor.
template <class Socket>
struct SocketInitiation {
    Socket* socket;

    using executor_type = typename Socket::executor_type;
    executor_type get_executor() const noexcept { return socket->get_executor(); }
};

template <class Socket>
struct WaitInitiation : SocketInitiation<Socket> {
    template <class Handler>
    void operator()(Handler&& handler) const {
        startOperation<WaitOperation>(*this->socket, std::forward<Handler>(handler),
                                      [](auto& reactor, auto& implementation, auto* op, bool isContinuation) {
                                          reactor.start_op(detail::epoll_reactor::read_op, implementation.socket_,
                                                           implementation.reactor_data_, op, isContinuation, true);
                                      });
    }
};

}  // namespace arrived_detail
#endif

template <class Protocol, class Executor, class Token>
auto asyncWaitArrived(boost::asio::basic_socket<Protocol, Executor>& socket, Token&& token) {
#if QM_ARRIVED_ON_EPOLL
    using Socket = boost::asio::basic_socket<Protocol, Executor>;
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        arrived_detail::WaitInitiation<Socket>{{&socket}}, token);
#else
    return socket.async_wait(boost::asio::socket_base::wait_read, std::forward<Token>(token));
#endif
}

}  // namespace qm
