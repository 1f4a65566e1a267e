#pragma once

// Small building blocks for asynchronous code on Boost.Asio coroutines:
//
// - `QMResumeGuard`: lets exactly one of several racing callbacks complete a waiter.
// - `QMOneShot<T>`: a value or an error delivered once, awaited by one coroutine.
// - `qm::withTimeout(seconds, op)`: races an operation against a timer.
// - `QMAsyncStream<T>`: an unbounded, thread-safe stream of values with one reader,
//   read from a coroutine (`co_await next()`) or from a plain thread (`nextBlocking()`).
// - `qm::onStrand` / `qm::runBlocking`: enter an actor's strand from a coroutine, or
//   from a plain thread and wait for the result.
// - `qm::offThread` / `qm::onExecutor`: run work on a thread of its own, or on another
//   context's executor, and await its result.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qm {

template <class T = void>
using async = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;
using Strand = boost::asio::strand<boost::asio::any_io_executor>;

}  // namespace qm

// A lock and a claimed flag: `claim()` answers true exactly once.
class QMResumeGuard {
public:
    bool claim() {
        std::lock_guard lock(mutex_);
        if (claimed_) return false;
        claimed_ = true;
        return true;
    }
    bool isClaimed() const {
        std::lock_guard lock(mutex_);
        return claimed_;
    }

private:
    mutable std::mutex mutex_;
    bool claimed_ = false;
};

// The timer of `qm::withTimeout` fired before the operation finished.
class QMTimeoutError : public std::exception {
public:
    const char* what() const noexcept override { return "The operation timed out."; }
    bool operator==(const QMTimeoutError&) const { return true; }
};

namespace qm {

namespace detail {

// Whether an execution context still runs: a service of the context closes the
// gate when the context shuts down, under the lock that a thread holds while it
// hands a result to the context. So a thread of its own never touches an
// executor (nor destroys what belongs to it) once its context has stopped.
// (The lock may be taken again by the thread that holds it: a result handed
// over wakes its waiter, whose wake-up takes it too.)
class ThreadGate : public boost::asio::execution_context::service {
public:
    struct State {
        std::recursive_mutex mutex;
        bool open = true;
    };

    static inline boost::asio::execution_context::id id;
    explicit ThreadGate(boost::asio::execution_context& context) : service(context) {}
    std::shared_ptr<State> state() const { return state_; }

private:
    void shutdown() override {
        std::lock_guard lock(state_->mutex);
        state_->open = false;
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline std::shared_ptr<ThreadGate::State> threadGate(const boost::asio::any_io_executor& executor) {
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    return boost::asio::use_service<ThreadGate>(context).state();
}

// Hands `keep` to the context through `deliver` while its gate is open; once the
// context has stopped, `keep` is left alone for good (its wake-up channel and its
// handlers belong to a context that is gone, so even destroying them is unsafe).
template <class Keep, class Deliver>
void deliverThroughGate(const std::shared_ptr<ThreadGate::State>& gate, Keep keep, Deliver deliver) {
    std::lock_guard lock(gate->mutex);
    if (!gate->open) {
        new Keep(std::move(keep));
        return;
    }
    deliver(keep);
    Keep released(std::move(keep));
}

}  // namespace detail

// Wakes one waiting coroutine from any thread. A wake-up that comes before the
// wait is kept, so none is lost; a waiter may see a wake-up with nothing new and
// must look again (as the loops below do).
//
// The wake-up channel belongs to the context of the coroutine that waits. The
// Wakeup may outlive that context (a stream handed on after the reader's context
// is gone): the channel is then left alone for good, never sent to nor destroyed,
// and a reader on another context gets a channel of its own.
class Wakeup {
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    using Gate = std::shared_ptr<detail::ThreadGate::State>;

public:
    Wakeup() = default;
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    ~Wakeup() { releaseUnless(nullptr); }

    // Locks are taken in one order: the gate of the channel's context, then the
    // wake-up's own (a thread that hands a result over holds the gate already).
    void notify() {
        for (;;) {
            Gate gate;
            {
                std::lock_guard lock(mutex_);
                if (!channel_) {
                    early_ = true;
                    return;
                }
                gate = gate_;
            }
            std::lock_guard open(gate->mutex);
            std::lock_guard lock(mutex_);
            if (gate_ != gate) continue;  // bound to another context meanwhile
            if (gate->open)
                channel_->try_send(boost::system::error_code{});
            else
                early_ = true;
            return;
        }
    }

    async<void> wait() {
        auto ex = co_await boost::asio::this_coro::executor;
        auto gate = detail::threadGate(ex);
        // A channel of another context (one that is gone, or another reader's):
        // what it held counts as a wake-up for the new one.
        releaseUnless(gate);
        Channel* channel;
        {
            std::lock_guard lock(mutex_);
            if (!channel_) {
                channel_ = std::make_unique<Channel>(ex, 1);
                gate_ = std::move(gate);
                if (early_) channel_->try_send(boost::system::error_code{});
                early_ = false;
            }
            channel = channel_.get();
        }
        boost::system::error_code ec;
        co_await channel->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }

private:
    // Lets go of the channel unless it belongs to `keep`'s context: destroyed
    // while its context runs, left alone for good once that has gone.
    void releaseUnless(const Gate& keep) {
        Gate gate;
        {
            std::lock_guard lock(mutex_);
            if (!channel_ || gate_ == keep) return;
            gate = gate_;
        }
        std::lock_guard open(gate->mutex);
        std::lock_guard lock(mutex_);
        if (gate_ != gate) return;
        if (gate->open)
            channel_.reset();
        else
            static_cast<void>(channel_.release());
        gate_.reset();
        early_ = true;
    }

    std::mutex mutex_;
    std::unique_ptr<Channel> channel_;
    Gate gate_;
    bool early_ = false;
};

}  // namespace qm

// One outcome, delivered once (later deliveries are ignored), awaited by one coroutine.
// `succeed` and `fail` may be called from any thread.
template <class T>
class QMOneShot {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

public:
    bool succeed(Value value) { return resolve(nullptr, std::move(value)); }
    template <class U = T>
        requires std::is_void_v<U>
    bool succeed() {
        return resolve(nullptr, std::monostate{});
    }
    bool fail(std::exception_ptr error) { return resolve(std::move(error), std::nullopt); }
    bool isResolved() const { return guard_.isClaimed(); }

    // Waits for the outcome; only one coroutine may wait.
    qm::async<T> wait() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (outcome_) {
                    if (outcome_->first) std::rethrow_exception(outcome_->first);
                    if constexpr (std::is_void_v<T>)
                        co_return;
                    else
                        co_return std::move(*outcome_->second);
                }
            }
            co_await wakeup_.wait();
        }
    }

private:
    bool resolve(std::exception_ptr error, std::optional<Value> value) {
        if (!guard_.claim()) return false;
        {
            std::lock_guard lock(mutex_);
            outcome_.emplace(std::move(error), std::move(value));
        }
        wakeup_.notify();
        return true;
    }

    QMResumeGuard guard_;
    mutable std::mutex mutex_;
    std::optional<std::pair<std::exception_ptr, std::optional<Value>>> outcome_;
    qm::Wakeup wakeup_;
};

namespace qm {

namespace detail {

template <class Awaitable>
struct AwaitableValue;
template <class T, class E>
struct AwaitableValue<boost::asio::awaitable<T, E>> {
    using type = T;
};

template <class T, class Op>
async<void> runInto(std::shared_ptr<QMOneShot<T>> slot, Op operation, std::shared_ptr<boost::asio::steady_timer> timer) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await operation();
            slot->succeed();
        } else {
            slot->succeed(co_await operation());
        }
    } catch (...) {
        slot->fail(std::current_exception());
    }
    // The outcome is settled: the timer has nothing left to decide.
    boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

// A time limit in seconds as the steady timer's duration: a negative one (or
// NaN) counts as 0, one longer than the clock can hold as the longest it can.
inline boost::asio::steady_timer::duration timerDuration(double seconds) {
    using Duration = boost::asio::steady_timer::duration;
    const double ticks = seconds * static_cast<double>(Duration::period::den) / static_cast<double>(Duration::period::num);
    if (!(ticks > 0)) return Duration::zero();
    // The largest count as a double rounds up to 2^63, which no longer fits.
    if (ticks >= static_cast<double>(Duration::max().count())) return Duration::max();
    return Duration(static_cast<Duration::rep>(ticks));
}

}  // namespace detail

// Runs `operation()` (a callable returning an awaitable) and answers its value or error,
// or throws QMTimeoutError when `seconds` pass first. Nothing is cancelled on a timeout:
// the operation runs to its end in the background and its outcome is dropped.
// A negative time-out counts as 0.
template <class Op>
auto withTimeout(double seconds, Op operation) -> async<typename detail::AwaitableValue<std::invoke_result_t<Op&>>::type> {
    using T = typename detail::AwaitableValue<std::invoke_result_t<Op&>>::type;
    auto ex = co_await boost::asio::this_coro::executor;
    auto slot = std::make_shared<QMOneShot<T>>();
    auto timer = std::make_shared<boost::asio::steady_timer>(ex);
    timer->expires_after(detail::timerDuration(seconds));
    timer->async_wait([slot, timer](const boost::system::error_code& ec) {
        if (!ec) slot->fail(std::make_exception_ptr(QMTimeoutError{}));
    });
    boost::asio::co_spawn(ex, detail::runInto<T, Op>(slot, std::move(operation), timer), boost::asio::detached);
    co_return co_await slot->wait();
}

// Runs an awaitable on an actor's strand (or any executor) and waits for it.
template <class T, class Ex>
async<T> onStrand(const Ex& strand, async<T> operation) {
    co_return co_await boost::asio::co_spawn(strand, std::move(operation), boost::asio::use_awaitable);
}

// From a plain thread: runs the awaitable on the executor and blocks until it is done.
// Never call it from a thread that runs that executor's io_context.
template <class T, class Ex>
T runBlocking(const Ex& executor, async<T> operation) {
    return boost::asio::co_spawn(executor, std::move(operation), boost::asio::use_future).get();
}


namespace detail {

// Runs `work` where it is called and hands what came of it (its value, or what it
// threw) to `slot`, through `gate`: only while the awaiting coroutine's context
// still runs. The work and what it holds are let go of first, on this thread.
template <class T>
void runAndDeliver(std::function<T()>& work, const std::shared_ptr<ThreadGate::State>& gate,
                   std::shared_ptr<QMOneShot<T>> slot) {
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    try {
        if constexpr (std::is_void_v<T>) {
            work();
            value.emplace();
        } else {
            value.emplace(work());
        }
    } catch (...) {
        error = std::current_exception();
    }
    work = nullptr;
    deliverThroughGate(gate, std::move(slot), [&](const std::shared_ptr<QMOneShot<T>>& target) {
        if (error)
            target->fail(error);
        else if constexpr (std::is_void_v<T>)
            target->succeed();
        else
            target->succeed(std::move(*value));
    });
}

}  // namespace detail

// Runs blocking work (file-system walks, process scans) on a thread of its own,
// so that no executor thread waits for it. The thread hands its result back only
// while the awaiting coroutine's context still runs.
template <class T>
async<T> offThread(std::function<T()> work) {
    auto gate = detail::threadGate(co_await boost::asio::this_coro::executor);
    auto slot = std::make_shared<QMOneShot<T>>();
    std::thread([slot, gate, work = std::move(work)]() mutable {
        detail::runAndDeliver(work, gate, std::move(slot));
    }).detach();
    co_return co_await slot->wait();
}

// Runs work on another context's executor (a worker thread's), so that the
// awaiting coroutine's own thread goes on with other things meanwhile, and hands
// its result back only while the awaiting coroutine's context still runs. Work
// that the other executor drops unrun (its context going away) goes with what it
// holds, and the awaiting coroutine with its own context.
template <class T>
async<T> onExecutor(Executor executor, std::function<T()> work) {
    auto gate = detail::threadGate(co_await boost::asio::this_coro::executor);
    auto slot = std::make_shared<QMOneShot<T>>();
    boost::asio::post(executor, [slot, gate, work = std::move(work)]() mutable {
        detail::runAndDeliver(work, gate, std::move(slot));
    });
    co_return co_await slot->wait();
}

}  // namespace qm

// An unbounded, thread-safe stream of values with one reader. Producers `yield` and,
// at the end, `finish`; the reader takes values in order until it gets none, which
// means the stream has finished and everything was read.
//
// The values wait in chunks: neither adding nor taking one moves the others, a run
// of values handed over at once (`yieldAll`) is kept as it came, and memory goes back
// as values are read. The reader is woken when values arrive in an empty stream
// (a reader waits only then), not for every value.
//
// A reader that may fall behind bounds the stream with `shedWhenFull`: once `limit`
// values wait, each further value that `shed` accepts is not kept (what `shed`
// does with it, counting it for instance, is up to the reader). `shed` is told
// where the value would have been: the number of values the stream took in
// before it, which is the place of the next value kept (see `taken`).
//
// A stream (like a QMOneShot) that has been awaited from a coroutine keeps a wake-up
// channel of that coroutine's io_context: destroy it before that io_context.
template <class T>
class QMAsyncStream : public std::enable_shared_from_this<QMAsyncStream<T>> {
public:
    // `shed` runs on the producer's thread while the stream is locked: it must be
    // quick and must not touch the stream.
    void shedWhenFull(std::size_t limit, std::function<bool(const T&, std::uint64_t)> shed) {
        std::lock_guard lock(mutex_);
        shedLimit_ = limit;
        shed_ = std::move(shed);
    }

    void yield(T value) {
        {
            std::lock_guard lock(mutex_);
            if (finished_ || shedLocked(value)) return;
            const bool wasEmpty = count_ == 0;
            pushLocked(std::move(value));
            if (!wasEmpty) return;
        }
        changed_.notify_one();
        wakeup_.notify();
    }

    // Adds every value of `values` in their order, as one run: the reader is woken
    // once for all of them.
    void yieldAll(std::vector<T> values) {
        if (values.empty()) return;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            if (shed_ && count_ + values.size() > shedLimit_) {
                // Keeps the run's values in order while there is room, and those
                // `shed` refuses to drop.
                std::size_t kept = 0;
                for (auto& value : values) {
                    if (count_ + kept >= shedLimit_ && shed_(value, added_ + kept)) continue;
                    if (&values[kept] != &value) values[kept] = std::move(value);
                    ++kept;
                }
                values.resize(kept);
                if (values.empty()) return;
            }
            const bool wasEmpty = count_ == 0;
            count_ += values.size();
            added_ += values.size();
            if (!chunks_.empty() && chunks_.back().values.size() + values.size() <= chunkCapacity) {
                auto& last = chunks_.back().values;
                for (auto& value : values) last.push_back(std::move(value));
            } else {
                chunks_.push_back(Chunk{std::move(values), 0});
            }
            if (!wasEmpty) return;
        }
        changed_.notify_one();
        wakeup_.notify();
    }

    void finish() {
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            finished_ = true;
        }
        changed_.notify_all();
        wakeup_.notify();
    }

    bool isFinished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }

    // Wakes a reader waiting in next() with none, without finishing the stream:
    // lets the reader look at its own stop condition.
    void interrupt() {
        {
            std::lock_guard lock(mutex_);
            interrupted_ = true;
        }
        wakeup_.notify();
    }

    // Number of values waiting to be read.
    std::size_t pending() const {
        std::lock_guard lock(mutex_);
        return count_;
    }

    // Number of values read so far: the place in the stream of the next one.
    std::uint64_t taken() const {
        std::lock_guard lock(mutex_);
        return added_ - count_;
    }

    // The next value, or none once the stream has finished and is drained (or the
    // reader was interrupted).
    qm::async<std::optional<T>> next() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (auto value = popLocked()) co_return value;
                if (finished_) co_return std::nullopt;
                if (interrupted_) {
                    interrupted_ = false;
                    co_return std::nullopt;
                }
            }
            co_await wakeup_.wait();
        }
    }

    // Takes everything that is waiting, up to `limit` values (at least one unless the
    // stream has finished or the reader was interrupted).
    qm::async<std::vector<T>> nextBatch(std::size_t limit = SIZE_MAX) {
        std::vector<T> batch;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (count_ > 0) {
                    takeLocked(batch, std::max<std::size_t>(limit, 1));
                    co_return batch;
                }
                if (finished_) co_return batch;
                if (interrupted_) {
                    interrupted_ = false;
                    co_return batch;
                }
            }
            co_await wakeup_.wait();
        }
    }

    // From a plain thread: waits for the next value; none once finished and drained.
    std::optional<T> nextBlocking() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ > 0 || finished_; });
        return popLocked();
    }

    // Like nextBlocking, but gives up after `timeout` and answers none.
    template <class Rep, class Period>
    std::optional<T> nextBlocking(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return count_ > 0 || finished_; });
        return popLocked();
    }

    std::optional<T> tryNext() {
        std::lock_guard lock(mutex_);
        return popLocked();
    }

private:
    // Values added one at a time go into chunks of this many.
    static constexpr std::size_t chunkCapacity = 64;

    // A run of values, read from `head` on.
    struct Chunk {
        std::vector<T> values;
        std::size_t head = 0;
    };

    bool shedLocked(const T& value) { return shed_ && count_ >= shedLimit_ && shed_(value, added_); }

    void pushLocked(T&& value) {
        if (chunks_.empty() || chunks_.back().values.size() >= chunkCapacity) {
            chunks_.emplace_back();
            chunks_.back().values.reserve(chunkCapacity);
        }
        chunks_.back().values.push_back(std::move(value));
        ++count_;
        ++added_;
    }

    std::optional<T> popLocked() {
        if (count_ == 0) return std::nullopt;
        auto& front = chunks_.front();
        std::optional<T> value(std::move(front.values[front.head++]));
        --count_;
        if (front.head == front.values.size()) chunks_.pop_front();
        return value;
    }

    // Moves up to `limit` values (some waiting) into `batch`; a whole run that fits
    // is handed over as it is.
    void takeLocked(std::vector<T>& batch, std::size_t limit) {
        while (count_ > 0 && batch.size() < limit) {
            auto& front = chunks_.front();
            const std::size_t left = front.values.size() - front.head;
            if (batch.empty() && front.head == 0 && left <= limit) {
                batch = std::move(front.values);
            } else {
                const std::size_t n = std::min(left, limit - batch.size());
                if (batch.capacity() < batch.size() + n)
                    batch.reserve(batch.size() + std::min(count_, limit - batch.size()));
                for (std::size_t i = 0; i < n; ++i) batch.push_back(std::move(front.values[front.head++]));
                if (front.head < front.values.size()) {
                    count_ -= n;
                    return;
                }
            }
            count_ -= left;
            chunks_.pop_front();
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Chunk> chunks_;
    std::size_t count_ = 0;
    bool finished_ = false;
    bool interrupted_ = false;
    std::uint64_t added_ = 0;
    std::size_t shedLimit_ = SIZE_MAX;
    std::function<bool(const T&, std::uint64_t)> shed_;
    qm::Wakeup wakeup_;
};
