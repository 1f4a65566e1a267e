#pragma once

#include <condition_variable>
#include <mutex>

namespace qmtest {

// Holds whoever waits at it (a reply, a keyring call) until the test opens
// it: each opening lets one waiter through.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return opened_ > 0; });
        --opened_;
        --waiting_;
    }
    void open(int count = 1) {
        std::lock_guard lock(mutex_);
        opened_ += count;
        changed_.notify_all();
    }
    int waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int opened_ = 0;
    int waiting_ = 0;
};

}  // namespace qmtest
