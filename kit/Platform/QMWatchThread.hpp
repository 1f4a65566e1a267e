#pragma once

// The thread of a platform watcher: runs a poll loop until it is told to stop
// through an event descriptor that the loop includes in its poll.

#include <functional>
#include <mutex>
#include <thread>

class QMWatchThread {
public:
    QMWatchThread();
    ~QMWatchThread();
    QMWatchThread(const QMWatchThread&) = delete;
    QMWatchThread& operator=(const QMWatchThread&) = delete;

    // False when the event descriptor could not be made.
    bool isValid() const { return wakeFD_ >= 0; }
    // Becomes readable once stop() was called; the loop then returns.
    int wakeDescriptor() const { return wakeFD_; }

    void start(std::function<void()> loop);
    // Wakes the loop and waits for its end (unless called from the loop itself).
    // Idempotent.
    void stop();

private:
    int wakeFD_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    bool stopped_ = false;
};
