#pragma once

// How a running import is told to stop. The owner of the import holds one;
// a cancel sets it from any thread, and the database jobs and the client
// that restores a dump look at it: the client is stopped, and the jobs not
// yet begun are left out.

#include <atomic>

class QMMigrationStop {
public:
    void request() { requested_.store(true, std::memory_order_release); }
    bool requested() const { return requested_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> requested_{false};
};
