#pragma once

#include "Core/QMDate.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The last `capacity` lines of a stream (a server's console), oldest first,
// each with the time it was read.
//
// Once full, a new line takes the place of the oldest one: nothing is shifted
// (a console flood adds one line in constant time), and the line is copied into
// the storage of the line it replaces when that storage fits it and is not far
// larger (at most twice its size, or 256 bytes), so that a console printing
// lines of about the same length allocates nothing after its first `capacity`
// lines, and a slot that once held a long line does not keep that much for a
// short one.
class QMLineRing {
public:
    explicit QMLineRing(std::size_t capacity) : capacity_(capacity) {}

    void push(std::string_view line, QMDate readAt = {}) {
        if (capacity_ == 0) return;
        if (slots_.size() < capacity_) {
            slots_.emplace_back(line);
            times_.push_back(readAt);
            return;
        }
        times_[oldest_] = readAt;
        auto& slot = slots_[oldest_];
        oldest_ = (oldest_ + 1) % capacity_;
        if (line.size() <= slot.capacity() && slot.capacity() <= std::max<std::size_t>(2 * line.size(), 256)) {
            slot.assign(line);
        } else {
            // Swapped in, not assigned: assigning a short line would copy it into
            // the slot's old, larger storage.
            std::string(line).swap(slot);
        }
    }

    // The newest `count` lines (all when fewer are kept), oldest first.
    std::vector<std::string> last(std::size_t count) const {
        count = std::min(count, slots_.size());
        std::vector<std::string> lines;
        lines.reserve(count);
        for (std::size_t i = slots_.size() - count; i < slots_.size(); ++i) lines.push_back(at(i));
        return lines;
    }

    // The times the newest `count` lines were read, as `last(count)` lists them.
    std::vector<QMDate> lastTimes(std::size_t count) const {
        count = std::min(count, slots_.size());
        std::vector<QMDate> times;
        times.reserve(count);
        for (std::size_t i = slots_.size() - count; i < slots_.size(); ++i)
            times.push_back(times_[(oldest_ + i) % slots_.size()]);
        return times;
    }

    // The line at `index` counted from the oldest kept (index < size()).
    const std::string& at(std::size_t index) const { return slots_[(oldest_ + index) % slots_.size()]; }

    std::size_t size() const { return slots_.size(); }
    void clear() {
        slots_.clear();
        times_.clear();
        oldest_ = 0;
    }

private:
    std::size_t capacity_;
    std::vector<std::string> slots_;  // in arrival order from `oldest_` on, once full
    std::vector<QMDate> times_;       // the time each slot's line was read
    std::size_t oldest_ = 0;
};
