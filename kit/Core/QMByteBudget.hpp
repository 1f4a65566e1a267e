#pragma once

// An allowance of bytes that many holders draw on at once, so that what they
// hold together stays bounded, not only what each holds. A holder keeps a
// Hold, which says how many bytes it has now (growing or shrinking), is refused
// when the sum would pass the limit, and gives its bytes back when it goes.
// Safe from any thread; the budget lives as long as the last hold on it.

#include <atomic>
#include <cstddef>
#include <memory>

class QMByteBudget : public std::enable_shared_from_this<QMByteBudget> {
public:
    explicit QMByteBudget(std::size_t limit) : limit_(limit) {}

    std::size_t limit() const { return limit_; }
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }

    class Hold {
    public:
        Hold() = default;
        explicit Hold(std::shared_ptr<QMByteBudget> budget) : budget_(std::move(budget)) {}
        Hold(Hold&& other) noexcept : budget_(std::move(other.budget_)), held_(other.held_) { other.held_ = 0; }
        Hold& operator=(Hold&& other) noexcept {
            if (this != &other) {
                release();
                budget_ = std::move(other.budget_);
                held_ = other.held_;
                other.held_ = 0;
            }
            return *this;
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { release(); }

        // Holds `bytes` from now on. Answers false, and keeps what it held, when
        // growing to that would take the budget past its limit. Without a budget
        // every size is taken.
        bool resize(std::size_t bytes) {
            if (!budget_) return true;
            if (bytes > held_) {
                if (!budget_->take(bytes - held_)) return false;
            } else {
                budget_->give(held_ - bytes);
            }
            held_ = bytes;
            return true;
        }
        void release() {
            if (budget_ && held_ > 0) budget_->give(held_);
            held_ = 0;
        }
        std::size_t held() const { return held_; }

    private:
        std::shared_ptr<QMByteBudget> budget_;
        std::size_t held_ = 0;
    };

    // A hold of nothing yet on this budget.
    Hold hold() { return Hold(shared_from_this()); }

private:
    bool take(std::size_t bytes) {
        std::size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (bytes > limit_ || used > limit_ - bytes) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }
    void give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};
