/*
 * Keeps the highest count of items under way in one atomic, which began raises and ended lowers
 * when its exchange wins the right to trim.
 */
#include "Core/QMBurstTrim.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

QMBurstTrim::QMBurstTrim(std::size_t burstSize, std::function<void()> trim)
    : burstSize_(burstSize), trim_(trim ? std::move(trim) : std::function<void()>(&QMBurstTrim::trimHeap)) {}

void QMBurstTrim::began(std::size_t underWay) {
    auto peak = peak_.load(std::memory_order_relaxed);
    while (underWay > peak && !peak_.compare_exchange_weak(peak, underWay, std::memory_order_relaxed)) {
    }
}

void QMBurstTrim::ended(std::size_t left) {
    auto peak = peak_.load(std::memory_order_relaxed);
    // With a burst size of 64, a peak of 64 trims at 16 left, not at 17. A failed exchange reloads
    // peak, so the test is made again.
    while (peak >= burstSize_ && left <= peak / 4) {
        // Exactly one of the threads ending items at this moment trims.
        if (peak_.compare_exchange_weak(peak, left, std::memory_order_relaxed)) {
            trim_();
            return;
        }
    }
}

void QMBurstTrim::trimHeap() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}
