#pragma once

// The application's one kit thread: it runs the io_context on which the daemon
// client and, in in-process mode, the kit's own services live. GUI code never
// blocks on it; it awaits kit work with qm::gui::awaitOn and resumes on the GUI
// thread.

#include "Core/Async.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <thread>

class QMKitThread {
public:
    QMKitThread();
    QMKitThread(const QMKitThread&) = delete;
    QMKitThread& operator=(const QMKitThread&) = delete;
    // Stops the thread (see stop()); on the GUI thread it then drops the GUI
    // work still queued, which may hold objects that live on this thread.
    ~QMKitThread();

    qm::Executor executor() { return context_.get_executor(); }
    bool isRunning() const { return thread_.joinable(); }
    bool runningInThisThread() const { return std::this_thread::get_id() == threadID_; }

    // Runs `operation` on the kit thread and waits for it, at most `timeout`
    // (none: without limit); false when the time ran out. For the quit path only,
    // after the GUI event loop has ended: it blocks the calling thread.
    bool runBlocking(qm::async<void> operation, std::optional<std::chrono::milliseconds> timeout);

    // Lets the work that is queued finish, stops the io_context and joins the
    // thread. Idempotent. Never call it from the kit thread itself.
    void stop();

private:
    boost::asio::io_context context_{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::thread thread_;
    std::thread::id threadID_;
};
