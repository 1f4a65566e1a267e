#pragma once

// The threads that serve the daemon's connections (the proxy's and the mail
// catcher's): one single-threaded io_context per usable core (at most 8), each run by a
// thread of its own, like the worker processes of a web server. Connections spread
// over the cores and none shares a reactor with the daemon's socket and commands.
//
// A worker's thread starts with the first work handed to it, so a daemon that has
// served nobody holds no threads for them, and it ends once its io_context has had
// no work (no handler to run, no operation under way, no timer) for `linger`. The
// next work handed to it starts a thread again. Ending gives back what a thread
// keeps for itself while it lives: its allocator cache of freed blocks, asio's
// recycled handler memory and the crypto library's per-thread state, all of which
// would otherwise hold heap pages that the idle release cannot return.

#include "Core/Async.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QMWorker {
public:
    explicit QMWorker(std::chrono::steady_clock::duration linger);
    ~QMWorker();
    QMWorker(const QMWorker&) = delete;
    QMWorker& operator=(const QMWorker&) = delete;

    boost::asio::io_context& context() { return context_; }

    // Called by another thread after it queued work on the context: makes sure a
    // thread runs it.
    void handedOver();

    // Whether a thread serves the worker now (also while it waits out `linger`).
    bool hasThread() const;

    // Stops the context and waits for the thread to end; no thread starts after it.
    void close();

    // Destroys what the context still holds (queued handlers, waiting
    // operations) and leaves the context itself in place. Only once closed.
    void discardQueued();

private:
    enum class State { none, running, lingering, ended };

    // An io_context whose held work can go before the context itself does.
    class Context : public boost::asio::io_context {
    public:
        using io_context::io_context;
        using execution_context::shutdown;
    };

    void serve();

    Context context_{1};
    std::chrono::steady_clock::duration linger_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    State state_ = State::none;
    // Work was handed over since the thread last started to run the context.
    bool handed_ = false;
    bool closing_ = false;
    std::thread thread_;
};

class QMWorkerPool {
public:
    static constexpr std::chrono::seconds defaultLinger{1};

    explicit QMWorkerPool(std::size_t workers = defaultWorkerCount(),
                          std::chrono::steady_clock::duration linger = defaultLinger);
    ~QMWorkerPool();
    QMWorkerPool(const QMWorkerPool&) = delete;
    QMWorkerPool& operator=(const QMWorkerPool&) = delete;

    // One executor per worker; work handed to one starts its thread when none runs.
    std::vector<qm::Executor> executors() const;

    // How many workers have a thread now.
    std::size_t threadCount() const;

    // Ends every thread (what runs finishes, nothing more starts), then lets go
    // of the work still queued while every worker's context exists: work queued
    // on one worker may hold the last hold on objects of another's (a service
    // with a listener on the first worker's strand), and those must go before
    // any context does.
    void close();

    // One per processor this process may use (its affinity and CPU quota), at most 8.
    static std::size_t defaultWorkerCount();

private:
    std::vector<std::unique_ptr<QMWorker>> workers_;
};
