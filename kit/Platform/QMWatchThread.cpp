/*
 * Runs a watcher's loop on its own thread and ends it through an event descriptor, which stop
 * makes readable before waiting for the thread.
 */
#include "Platform/QMWatchThread.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

QMWatchThread::QMWatchThread() : wakeFD_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

QMWatchThread::~QMWatchThread() {
    stop();
    if (wakeFD_ >= 0) ::close(wakeFD_);
}

void QMWatchThread::start(std::function<void()> loop) { thread_ = std::thread(std::move(loop)); }

void QMWatchThread::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    if (wakeFD_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeFD_, &one, sizeof one);
    }
    if (!thread_.joinable()) return;
    // A thread cannot join itself, so a stop from inside the loop detaches.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
}
