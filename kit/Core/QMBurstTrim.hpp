#pragma once

// Gives freed heap memory back to the system once a burst of work has ended.
//
// Work items report when they begin (with how many are under way now) and when they
// end (with how many are left). When the count falls to a quarter of the highest
// seen since the last trim, and that peak reached `burstSize`, `trim` runs once, on
// the thread that ended the item; the peak then starts again from what is left. By
// default `trim` is the C library's malloc_trim, which hands the free pages of
// every heap arena back; without one it does nothing. Safe from any thread.

#include <atomic>
#include <cstddef>
#include <functional>

class QMBurstTrim {
public:
    static constexpr std::size_t defaultBurstSize = 64;

    explicit QMBurstTrim(std::size_t burstSize = defaultBurstSize, std::function<void()> trim = {});

    void began(std::size_t underWay);
    void ended(std::size_t left);

    // The C library's trim of every heap arena.
    static void trimHeap();

private:
    std::size_t burstSize_;
    std::function<void()> trim_;
    std::atomic<std::size_t> peak_{0};
};
