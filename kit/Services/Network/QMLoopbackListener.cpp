#include "Services/Network/QMLoopbackListener.hpp"

#include "Core/QMArrivedWait.hpp"

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <boost/version.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Opens and binds a listening socket as the parameters say; answers the bound port.
template <class Protocol, class Socket>
std::uint16_t bindSocket(Socket& socket, const QMListenerParameters& parameters, error_code& ec) {
    typename Protocol::endpoint endpoint(parameters.requiredLocalAddress, parameters.requiredLocalPort);
    socket.open(endpoint.protocol(), ec);
    // Address reuse on UDP would let two sockets share the port on Linux.
    if (!ec && parameters.allowLocalEndpointReuse && parameters.transport == QMListenerTransport::tcp)
        socket.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && parameters.noDelay && parameters.transport == QMListenerTransport::tcp)
        socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (!ec) socket.bind(endpoint, ec);
    if (ec) return 0;
    return socket.local_endpoint(ec).port();
}

}  // namespace

// ---------------------------------------------------------------------------
// QMAcceptedSocket

QMAcceptedSocket& QMAcceptedSocket::operator=(QMAcceptedSocket&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        protocol_ = other.protocol_;
    }
    return *this;
}

QMAcceptedSocket::~QMAcceptedSocket() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

asio::ip::tcp::socket QMAcceptedSocket::open(const qm::Executor& executor, error_code& ec) {
    asio::ip::tcp::socket socket(executor);
    socket.assign(protocol_, descriptor_, ec);
    if (ec) return socket;
    descriptor_ = -1;
#if QM_ARRIVED_ON_EPOLL
    // The socket implementation's state flags are Asio's internals: see the note
    // in Core/QMArrivedWait.hpp before moving to another Boost release.
    static_assert(BOOST_VERSION == 108100, "Asio's socket state flags used here are those of Boost 1.81: re-check them");
    // Asio takes an assigned descriptor for one that another may share, which it
    // removes from its reactor by hand before it closes it, and for a blocking
    // one, which the first wait switches to non-blocking mode. This one is the
    // accepting call's own and non-blocking from the start: Asio is told so, and
    // each connection is spared those two system calls.
    namespace ops = asio::detail::socket_ops;
    auto& state = qm::arrived_detail::ImplementationAccess<asio::ip::tcp::socket>::of(socket).state_;
    state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::non_blocking);
#endif
    return socket;
}

// ---------------------------------------------------------------------------
// QMListener

// What one executor's turn of accepting holds: nothing of the strand's but the
// outcome's slot, handed back through the strand's gate, so that a turn that ends
// (or is dropped unrun) after the strand's context has gone leaves it alone.
//
// A turn keeps taking connections for as long as they keep coming: it waits for
// the next arrival on its executor's reactor (through a descriptor of its own for
// the listening socket) and hands each connection on from there, so that neither
// the strand's thread nor another is woken on the way. It ends (drained) once a
// whole `idleTick` has passed without an arrival, which lets the executor's
// thread end when it has nothing else to do; and at a cancel, when the socket
// fails, when descriptors run short, or when the strand's context has gone.
struct QMListener::AcceptTurn : std::enable_shared_from_this<AcceptTurn> {
    std::shared_ptr<const ListeningCopy> copy;
    std::shared_ptr<const std::atomic<bool>> stopped;
    asio::ip::tcp protocol = asio::ip::tcp::v4();
    // The listener's handlers as they were when this turn last looked.
    std::shared_ptr<const AcceptHandlers> handlers;
    std::uint64_t handlersSeen = 0;
    Receivers receivers;
    qm::Executor executor;
    std::shared_ptr<qm::detail::ThreadGate::State> gate;
    std::shared_ptr<QMOneShot<AcceptOutcome>> slot;
    // On the executor only: the listening socket as its reactor watches it, the
    // tick that ends an idle turn, whether a connection came since the last tick,
    // and whether the turn is over.
    std::optional<asio::ip::tcp::acceptor> arrivals;
    std::optional<asio::steady_timer> tick;
    bool arrived = false;
    bool ended = false;

    // Takes what is waiting, hands it on, and waits for more.
    void run() {
        if (ended) return;
        if (stopped->load()) return finish(AcceptOutcome::closed);
        std::vector<QMAcceptedSocket> accepted;
        accepted.reserve(acceptBatchLimit);
        const auto outcome = acceptWaiting(copy->descriptor, protocol, accepted);
        if (!accepted.empty()) {
            arrived = true;
            takeNewHandlers();
        }
        handOver(std::move(accepted), receivers, &executor);
        if (stopped->load()) return finish(AcceptOutcome::closed);
        switch (outcome) {
            case AcceptOutcome::more:
                // More are waiting: the executor's other work runs first.
                asio::post(executor, [self = shared_from_this()] { self->run(); });
                return;
            case AcceptOutcome::drained: break;
            case AcceptOutcome::shortage:
            case AcceptOutcome::closed: return finish(outcome);
        }
        if (!strandRuns()) return finish(AcceptOutcome::closed);
        if (!arrivals && !watch()) return finish(AcceptOutcome::shortage);
        // The socket was emptied just now: the next arrival raises an event.
        arrivals->async_wait(asio::ip::tcp::acceptor::wait_read, [self = shared_from_this()](const error_code& ec) {
            if (self->ended) return;
            if (ec && ec != asio::error::operation_aborted) return self->finish(AcceptOutcome::closed);
            self->run();
        });
    }

    bool watch() {
        const int descriptor = ::fcntl(copy->descriptor, F_DUPFD_CLOEXEC, 0);
        if (descriptor < 0) return false;
        error_code ec;
        arrivals.emplace(executor);
        arrivals->assign(protocol, descriptor, ec);
        if (ec) {
            ::close(descriptor);
            arrivals.reset();
            return false;
        }
        tick.emplace(executor);
        awaitTick();
        return true;
    }

    void awaitTick() {
        tick->expires_after(idleTick);
        tick->async_wait([self = shared_from_this()](const error_code& ec) {
            if (ec || self->ended) return;
            if (self->stopped->load() || !self->strandRuns()) return self->finish(AcceptOutcome::closed);
            if (!self->arrived) return self->finish(AcceptOutcome::drained);
            self->arrived = false;
            self->awaitTick();
        });
    }

    void takeNewHandlers() {
        const auto changes = handlers->changes.load();
        if (changes == handlersSeen) return;
        handlersSeen = changes;
        receivers = receiversOf(*handlers);
    }

    // Whether the strand's context still runs: a turn of a listener that has gone
    // with it ends.
    bool strandRuns() const {
        std::lock_guard lock(gate->mutex);
        return gate->open;
    }

    // A cancel came.
    void stopWaiting() {
        if (arrivals) arrivals->cancel();
    }

    void finish(AcceptOutcome outcome) {
        ended = true;
        // The listening socket is the strand's again before it hears the outcome.
        arrivals.reset();
        tick.reset();
        copy.reset();
        if (slot)
            qm::detail::deliverThroughGate(gate, std::move(slot),
                                           [outcome](const auto& target) { target->succeed(outcome); });
    }
    ~AcceptTurn() {
        if (slot) qm::detail::deliverThroughGate(gate, std::move(slot), [](const auto&) {});
    }
};

std::shared_ptr<QMListener> QMListener::create(QMListenerParameters parameters) {
    return std::shared_ptr<QMListener>(new QMListener(std::move(parameters)));
}

QMListener::QMListener(QMListenerParameters parameters) : parameters_(std::move(parameters)) {}

QMListener::~QMListener() = default;

void QMListener::setStateUpdateHandler(StateHandler handler) {
    std::lock_guard lock(mutex_);
    stateHandler_ = std::move(handler);
}

void QMListener::setNewConnectionHandler(ConnectionHandler handler) {
    std::lock_guard lock(acceptHandlers_->mutex);
    acceptHandlers_->each = std::move(handler);
    acceptHandlers_->changes.fetch_add(1);
}

void QMListener::setAcceptedBatchHandler(AcceptedBatchHandler handler) {
    std::lock_guard lock(acceptHandlers_->mutex);
    acceptHandlers_->batch = std::move(handler);
    acceptHandlers_->changes.fetch_add(1);
}

void QMListener::setAcceptExecutors(std::vector<qm::Executor> executors) {
    std::lock_guard lock(mutex_);
    acceptExecutors_ = std::move(executors);
}

QMListenerState QMListener::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::uint16_t QMListener::port() const {
    std::lock_guard lock(mutex_);
    return boundPort_;
}

std::optional<qm::Strand> QMListener::strand() const {
    std::lock_guard lock(mutex_);
    return strand_;
}

asio::ip::udp::socket* QMListener::datagramSocket() { return datagram_ ? &*datagram_ : nullptr; }

void QMListener::start(qm::Executor queue) {
    {
        std::lock_guard lock(mutex_);
        if (started_) return;
        started_ = true;
        queue_ = queue;
        strand_ = asio::make_strand(queue);
    }
    asio::post(*strand_, [self = shared_from_this()] { self->open(); });
}

void QMListener::open() {
    bool cancelled;
    {
        std::lock_guard lock(mutex_);
        cancelled = cancelRequested_;
    }
    if (cancelled) {
        report(QMListenerState::cancelled);
        return;
    }

    error_code ec;
    std::uint16_t bound = 0;
    if (parameters_.transport == QMListenerTransport::tcp) {
        asio::ip::tcp::acceptor acceptor(*strand_);
        bound = bindSocket<asio::ip::tcp>(acceptor, parameters_, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        // The accept loop takes what is waiting until the queue is empty.
        if (!ec) acceptor.non_blocking(true, ec);
        bool acceptsElsewhere;
        {
            std::lock_guard lock(mutex_);
            acceptsElsewhere = !acceptExecutors_.empty();
        }
        if (!ec && acceptsElsewhere) {
            // The accepting executors wait for arrivals on their own reactors: this
            // thread's reactor stops watching the socket (it would wake this thread
            // for every arrival), and the socket is kept by its descriptor alone.
            auto copy = std::make_shared<ListeningCopy>();
            copy->descriptor = acceptor.release(ec);
            if (!ec) listeningCopy_ = std::move(copy);
        }
        if (!ec && !listeningCopy_) acceptor_.emplace(std::move(acceptor));
    } else {
        asio::ip::udp::socket socket(*strand_);
        bound = bindSocket<asio::ip::udp>(socket, parameters_, ec);
        if (!ec) datagram_.emplace(std::move(socket));
    }
    if (ec) {
        report(QMListenerState::failed, ec);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        boundPort_ = bound;
    }
    report(QMListenerState::ready);
    if (acceptor_ || listeningCopy_) {
        acceptLoopRunning_ = true;
        asio::co_spawn(*strand_, acceptLoop(shared_from_this()), asio::detached);
    }
}

void QMListener::cancel() {
    std::optional<qm::Strand> strand;
    {
        std::lock_guard lock(mutex_);
        if (cancelRequested_) return;
        cancelRequested_ = true;
        strand = strand_;
    }
    stopAccepting_->store(true);
    // Not started yet: start() will find the request and report cancelled.
    if (!strand) return;
    asio::dispatch(*strand, [self = shared_from_this()] {
        QMListenerState state = self->state();
        if (state == QMListenerState::failed || state == QMListenerState::cancelled) return;
        if (state == QMListenerState::setup) return;  // open() is queued and will report cancelled
        if (!self->acceptLoopRunning_) {
            self->closeSockets();
            self->report(QMListenerState::cancelled);
            return;
        }
        // The accept loop reports the cancel as it ends. Another thread taking
        // connections from the socket is waited for (the socket is closed once it
        // is done with it, not under its feet), but not for longer than the
        // limit: its executor may be too busy to get to it, or already closed.
        if (self->acceptingElsewhere_) {
            self->turnLimit_.emplace(*self->strand_, turnCancelLimit);
            self->turnLimit_->async_wait([outcome = self->turnOutcome_](const error_code& ec) {
                if (!ec && outcome) outcome->succeed(AcceptOutcome::closed);
            });
            // Ends the turn's wait for an arrival, on its own executor.
            // (Only while that executor's context runs: it may have gone first.)
            if (self->turnExecutor_ && self->turnExecutorGate_) {
                std::lock_guard lock(self->turnExecutorGate_->mutex);
                if (self->turnExecutorGate_->open)
                    asio::post(*self->turnExecutor_, [turn = self->currentTurn_] {
                        if (auto running = turn.lock()) running->stopWaiting();
                    });
            }
            return;
        }
        // Ends the loop's wait for an arrival.
        self->closeSockets();
    });
}

bool QMListener::cancelRequested() const {
    std::lock_guard lock(mutex_);
    return cancelRequested_;
}

QMListener::ListeningCopy::~ListeningCopy() {
    if (descriptor >= 0) ::close(descriptor);
}

void QMListener::closeSockets() {
    listeningCopy_.reset();
    error_code ignored;
    if (arrivalWatch_) arrivalWatch_->close(ignored);
    if (acceptor_) acceptor_->close(ignored);
    if (datagram_) datagram_->close(ignored);
}

void QMListener::report(QMListenerState state, const error_code& error) {
    StateHandler handler;
    {
        std::lock_guard lock(mutex_);
        if (state_ == QMListenerState::failed || state_ == QMListenerState::cancelled) return;
        state_ = state;
        handler = stateHandler_;
    }
    if (state == QMListenerState::failed) closeSockets();
    if (handler) handler(state, error);
}

asio::ip::tcp QMListener::protocol() const {
    return parameters_.requiredLocalAddress.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6();
}

QMListener::AcceptOutcome QMListener::acceptWaiting(int listening, asio::ip::tcp protocol,
                                                    std::vector<QMAcceptedSocket>& accepted) {
    while (accepted.size() < acceptBatchLimit) {
        int descriptor = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor >= 0) {
            accepted.emplace_back(descriptor, protocol);
            continue;
        }
        switch (errno) {
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
                return AcceptOutcome::drained;
            case EINTR:
            // A connection that went away before it was taken, or a network error
            // Linux passes on for the new connection: the next one is fine.
            case ECONNABORTED:
            case EPROTO:
            case ENETDOWN:
            case ENOPROTOOPT:
            case EHOSTDOWN:
            case ENONET:
            case EHOSTUNREACH:
            case EOPNOTSUPP:
            case ENETUNREACH:
            case EPERM:
                continue;
            case EBADF:
            case EINVAL:
            case ENOTSOCK:
                return AcceptOutcome::closed;
            default:
                // Out of descriptors or memory.
                return AcceptOutcome::shortage;
        }
    }
    return AcceptOutcome::more;
}

QMListener::Receivers QMListener::receivers() const {
    auto found = receiversOf(*acceptHandlers_);
    std::lock_guard lock(mutex_);
    found.queue = queue_;
    return found;
}

QMListener::Receivers QMListener::receiversOf(const AcceptHandlers& handlers) {
    std::lock_guard lock(handlers.mutex);
    return {handlers.batch, handlers.each, std::nullopt};
}

void QMListener::handOver(std::vector<QMAcceptedSocket> accepted, const Receivers& receivers,
                          const qm::Executor* acceptedOn) {
    if (accepted.empty()) return;
    if (receivers.batch) {
        receivers.batch(std::move(accepted), acceptedOn);
        return;
    }
    // Without a handler the connections are closed with the batch.
    if (!receivers.each) return;
    for (auto& connection : accepted) {
        error_code ec;
        auto socket = connection.open(acceptedOn ? *acceptedOn : *receivers.queue, ec);
        if (!ec) receivers.each(std::move(socket));
    }
}

qm::async<QMListener::AcceptOutcome> QMListener::acceptOn(std::shared_ptr<QMListener> self, qm::Executor executor) {
    // Named locals only around co_await (see QMProxyServer::start).
    const qm::Executor strand = co_await asio::this_coro::executor;
    auto turn = std::make_shared<AcceptTurn>();
    turn->copy = self->listeningCopy_;
    turn->stopped = self->stopAccepting_;
    turn->protocol = self->protocol();
    turn->handlers = self->acceptHandlers_;
    turn->handlersSeen = self->acceptHandlers_->changes.load();
    turn->receivers = self->receivers();
    // What it accepts opens on `executor`, never on the strand's context.
    turn->receivers.queue.reset();
    turn->executor = executor;
    turn->gate = qm::detail::threadGate(strand);
    turn->slot = std::make_shared<QMOneShot<AcceptOutcome>>();
    auto slot = turn->slot;
    self->turnOutcome_ = slot;
    self->currentTurn_ = turn;
    self->turnExecutor_ = executor;
    self->turnExecutorGate_ = qm::detail::threadGate(executor);
    asio::post(executor, [turn = std::move(turn)] { turn->run(); });
    co_return co_await slot->wait();
}

qm::async<void> QMListener::acceptLoop(std::shared_ptr<QMListener> self) {
    // Named locals only around co_await (see QMProxyServer::start).
    auto accepting = acceptUntilStopped(self);
    co_await std::move(accepting);
    self->acceptLoopRunning_ = false;
    if (self->cancelRequested()) {
        self->closeSockets();
        self->report(QMListenerState::cancelled);
    }
}

qm::async<void> QMListener::acceptUntilStopped(std::shared_ptr<QMListener> self) {
    asio::steady_timer pause(*self->strand_);
    // The acceptor's readiness is reported once per arrival: after a wait, every
    // connection that is waiting is taken before the next wait.
    bool waitFirst = true;
    std::vector<qm::Executor> executors;
    {
        std::lock_guard lock(self->mutex_);
        executors = self->acceptExecutors_;
    }
    for (;;) {
        if (self->cancelRequested() || self->state() != QMListenerState::ready) co_return;
        // Accepted elsewhere, the strand only waits for each turn to end.
        const bool elsewhere = !executors.empty() && self->listeningCopy_;
        if (!elsewhere && (!self->acceptor_ || !self->acceptor_->is_open())) co_return;
        error_code ec;
        if (waitFirst && elsewhere) {
            // This thread's reactor watches the socket only while no turn runs: a
            // descriptor of its own, registered for this wait and closed after it.
            const int descriptor = ::fcntl(self->listeningCopy_->descriptor, F_DUPFD_CLOEXEC, 0);
            if (descriptor >= 0) {
                self->arrivalWatch_.emplace(*self->strand_);
                self->arrivalWatch_->assign(self->protocol(), descriptor, ec);
                if (ec) ::close(descriptor);
            }
            if (descriptor < 0 || ec) {
                // Out of descriptors: try again shortly.
                self->arrivalWatch_.reset();
                pause.expires_after(std::chrono::milliseconds(100));
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            co_await self->arrivalWatch_->async_wait(asio::ip::tcp::acceptor::wait_read,
                                                     asio::redirect_error(asio::use_awaitable, ec));
            self->arrivalWatch_.reset();
            if (self->cancelRequested() || self->state() != QMListenerState::ready) co_return;
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
            if (!self->listeningCopy_) co_return;
        } else if (waitFirst) {
            co_await self->acceptor_->async_wait(asio::ip::tcp::acceptor::wait_read,
                                                 asio::redirect_error(asio::use_awaitable, ec));
            if (self->cancelRequested() || self->state() != QMListenerState::ready) co_return;
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
            if (!self->acceptor_->is_open()) co_return;
        }
        AcceptOutcome outcome;
        if (executors.empty() || !self->listeningCopy_) {
            if (!self->acceptor_) co_return;
            std::vector<QMAcceptedSocket> accepted;
            accepted.reserve(acceptBatchLimit);
            outcome = acceptWaiting(self->acceptor_->native_handle(), self->protocol(), accepted);
            handOver(std::move(accepted), self->receivers(), nullptr);
        } else {
            // The next executor takes this turn's connections; the strand waits for
            // it before it looks at the socket again.
            const auto& executor = executors[self->nextAcceptExecutor_++ % executors.size()];
            self->acceptingElsewhere_ = true;
            outcome = co_await acceptOn(self, executor);
            self->acceptingElsewhere_ = false;
            self->turnOutcome_.reset();
            self->currentTurn_.reset();
            self->turnExecutor_.reset();
            self->turnExecutorGate_.reset();
            self->turnLimit_.reset();
            if (self->cancelRequested()) co_return;
        }
        switch (outcome) {
            case AcceptOutcome::drained: waitFirst = true; break;
            case AcceptOutcome::more:
                // More are waiting: let the strand's other work run first.
                waitFirst = false;
                co_await asio::post(*self->strand_, asio::use_awaitable);
                break;
            case AcceptOutcome::shortage:
                // Out of descriptors: try again shortly instead of spinning.
                waitFirst = false;
                pause.expires_after(std::chrono::milliseconds(100));
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                break;
            case AcceptOutcome::closed: co_return;
        }
    }
}

// ---------------------------------------------------------------------------
// The waits

namespace qm::listener {

bool isAddressInUse(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == std::errc::address_in_use;
    } catch (const std::system_error& e) {
        return e.code() == std::errc::address_in_use;
    } catch (...) {
        return false;
    }
}

std::string errorText(const std::exception& error) {
    if (auto* system = dynamic_cast<const boost::system::system_error*>(&error)) return system->code().message();
    if (auto* system = dynamic_cast<const std::system_error*>(&error)) return system->code().message();
    return error.what();
}

}  // namespace qm::listener

namespace {

// A timer on the waiting coroutine's executor that claims `once` and runs `onFire`
// when it goes off. It is cancelled once the wait is over: it would find the guard
// claimed and do nothing, and a pending timer would keep its io_context busy.
std::shared_ptr<asio::steady_timer> armTimer(const qm::Executor& executor, double seconds,
                                             std::function<void()> onFire) {
    auto timer = std::make_shared<asio::steady_timer>(executor);
    auto nanos = static_cast<long long>((seconds > 0 ? seconds : 0.0) * 1e9);
    timer->expires_after(std::chrono::nanoseconds(nanos));
    timer->async_wait([onFire = std::move(onFire)](const error_code& ec) {
        if (!ec) onFire();
    });
    return timer;
}

}  // namespace

qm::async<void> awaitListenerReady(std::shared_ptr<QMListener> listener, qm::Executor queue, double timeout) {
    auto once = std::make_shared<QMResumeOnce>();
    auto outcome = std::make_shared<QMOneShot<void>>();
    auto executor = co_await asio::this_coro::executor;
    auto timer = armTimer(executor, timeout, [once, outcome] {
        if (once->claim()) outcome->fail(std::make_exception_ptr(QMListenerError::startTimedOut()));
    });
    listener->setStateUpdateHandler([once, outcome](QMListenerState state, const error_code& error) {
        if (state == QMListenerState::ready) {
            if (once->claim()) outcome->succeed();
        } else if (state == QMListenerState::failed) {
            if (once->claim()) outcome->fail(std::make_exception_ptr(boost::system::system_error(error)));
        }
    });
    listener->start(queue);
    std::exception_ptr failure;
    try {
        co_await outcome->wait();
    } catch (...) {
        failure = std::current_exception();
    }
    timer->cancel();
    if (failure) std::rethrow_exception(failure);
}

qm::async<void> cancelListenerAndWait(std::shared_ptr<QMListener> listener, qm::Executor queue, double timeout) {
    (void)queue;  // the listener runs on the strand it was started on
    auto once = std::make_shared<QMResumeOnce>();
    auto outcome = std::make_shared<QMOneShot<void>>();
    auto executor = co_await asio::this_coro::executor;
    auto timer = armTimer(executor, timeout, [once, outcome] {
        if (once->claim()) outcome->succeed();
    });
    listener->setStateUpdateHandler([once, outcome](QMListenerState state, const error_code&) {
        if (state == QMListenerState::cancelled || state == QMListenerState::failed) {
            if (once->claim()) outcome->succeed();
        }
    });
    // A listener that has already stopped reports nothing more: it is stopped.
    auto state = listener->state();
    if (state == QMListenerState::cancelled || state == QMListenerState::failed) {
        if (once->claim()) outcome->succeed();
    }
    listener->cancel();
    co_await outcome->wait();
    timer->cancel();
}

qm::async<std::shared_ptr<QMListener>> startLoopbackListener(
    std::uint16_t port, qm::Executor queue, std::function<QMListenerParameters()> parameters,
    std::function<void(const std::shared_ptr<QMListener>&)> configure) {
    auto executor = co_await asio::this_coro::executor;
    for (int attempt = 0;; ++attempt) {
        QMListenerParameters p = parameters();
        p.requiredLocalAddress = asio::ip::address_v4::loopback();
        p.requiredLocalPort = port;
        auto listener = QMListener::create(std::move(p));
        if (configure) configure(listener);

        std::exception_ptr failure;
        try {
            co_await awaitListenerReady(listener, queue, qm::listener::readyTimeout);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) co_return listener;

        listener->cancel();
        if (!qm::listener::isAddressInUse(failure) || attempt == qm::listener::addressInUseRetries)
            std::rethrow_exception(failure);
        asio::steady_timer pause(executor);
        pause.expires_after(qm::listener::addressInUseDelay);
        co_await pause.async_wait(asio::use_awaitable);
    }
}
