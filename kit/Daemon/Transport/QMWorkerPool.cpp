#include "Daemon/Transport/QMWorkerPool.hpp"
#include "Core/Process/QMUsableCores.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace asio = boost::asio;

namespace {

// An executor of a worker's io_context that makes sure a thread runs what it
// hands over. Everything else is the io_context executor's own.
template <class Inner>
class WorkerExecutor {
public:
    WorkerExecutor(QMWorker* worker, Inner inner) : worker_(worker), inner_(std::move(inner)) {}

    template <class Function>
    void execute(Function&& function) const {
        // The worker's own thread is inside run(), which sees what it queues.
        const bool fromOwnThread = inner_.running_in_this_thread();
        inner_.execute(std::forward<Function>(function));
        if (!fromOwnThread) worker_->handedOver();
    }
    template <class Property>
    auto query(const Property& property) const -> decltype(asio::query(std::declval<const Inner&>(), property)) {
        return asio::query(inner_, property);
    }
    template <class Property>
    auto require(const Property& property) const
        -> WorkerExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), property))>> {
        return changed(asio::require(inner_, property), property);
    }
    template <class Property>
    auto prefer(const Property& property) const
        -> WorkerExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), property))>> {
        return changed(asio::prefer(inner_, property), property);
    }
    bool operator==(const WorkerExecutor& other) const noexcept {
        return worker_ == other.worker_ && inner_ == other.inner_;
    }
    bool operator!=(const WorkerExecutor& other) const noexcept { return !(*this == other); }

private:
    // The executor with `property` applied. An operation started on one of the
    // worker's objects (a socket's read, a timer's wait) asks here for an
    // executor that tracks work, rather than handing a function over: started
    // from another thread, it needs a thread to run the context too. The context
    // counts the work from then on, so the thread cannot run dry before the
    // operation ends.
    template <class Next, class Property>
    WorkerExecutor<Next> changed(Next next, const Property&) const {
        using Tracked = asio::execution::outstanding_work_t::tracked_t;
        if constexpr (std::is_same_v<Property, Tracked> ||
                      std::is_same_v<Property, asio::execution::prefer_only<Tracked>>)
            if (!next.running_in_this_thread()) worker_->handedOver();
        return {worker_, std::move(next)};
    }

    QMWorker* worker_;
    Inner inner_;
};

}  // namespace

QMWorker::QMWorker(std::chrono::steady_clock::duration linger) : linger_(linger) {}

QMWorker::~QMWorker() { close(); }

void QMWorker::close() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        context_.stop();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void QMWorker::discardQueued() {
    {
        std::lock_guard lock(mutex_);
        if (!closing_ || thread_.joinable()) return;
    }
    context_.shutdown();
}

void QMWorker::handedOver() {
    std::lock_guard lock(mutex_);
    handed_ = true;
    switch (state_) {
    case State::running:
        // The thread looks at handed_ before it stops.
        return;
    case State::lingering:
        wake_.notify_one();
        return;
    case State::none:
    case State::ended:
        if (closing_) return;
        // An ended thread has nothing left to do but return.
        if (thread_.joinable()) thread_.join();
        state_ = State::running;
        thread_ = std::thread([this] { serve(); });
        return;
    }
}

bool QMWorker::hasThread() const {
    std::lock_guard lock(mutex_);
    return state_ == State::running || state_ == State::lingering;
}

void QMWorker::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (closing_) return;
        // Whatever was handed over before this point is queued, so run() below
        // serves it; whatever comes later sets handed_ again.
        handed_ = false;
        context_.restart();
        lock.unlock();
        // Returns once the context has no work left at all.
        context_.run();
        lock.lock();
        if (closing_) return;
        if (!handed_) {
            state_ = State::lingering;
            wake_.wait_for(lock, linger_, [this] { return handed_ || closing_; });
            if (closing_) return;
            if (!handed_) {
                state_ = State::ended;
                return;
            }
        }
        state_ = State::running;
    }
}

QMWorkerPool::QMWorkerPool(std::size_t workers, std::chrono::steady_clock::duration linger) {
    for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i)
        workers_.push_back(std::make_unique<QMWorker>(linger));
}

QMWorkerPool::~QMWorkerPool() { close(); }

void QMWorkerPool::close() {
    // Every thread ends before any worker goes: a thread still running hands work
    // to the others (the proxy's accepting turns do).
    for (auto& worker : workers_) worker->close();
    for (auto& worker : workers_) worker->discardQueued();
}

std::vector<qm::Executor> QMWorkerPool::executors() const {
    std::vector<qm::Executor> list;
    for (const auto& worker : workers_)
        list.push_back(WorkerExecutor<asio::io_context::executor_type>(worker.get(), worker->context().get_executor()));
    return list;
}

std::size_t QMWorkerPool::threadCount() const {
    return static_cast<std::size_t>(
        std::count_if(workers_.begin(), workers_.end(), [](const auto& worker) { return worker->hasThread(); }));
}

std::size_t QMWorkerPool::defaultWorkerCount() {
    return std::clamp<std::size_t>(qm::cores::usable(), 1, 8);
}
