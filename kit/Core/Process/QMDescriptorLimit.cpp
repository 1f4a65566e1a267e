/*
 * Reads or raises this process's limit on open descriptors and works out how many connections fit
 * under such a limit once a reserve is set aside.
 */
#include "Core/Process/QMDescriptorLimit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace qm::descriptors {

namespace {

// Unlimited becomes the largest size_t.
std::size_t asCount(rlim_t value) {
    if (value == RLIM_INFINITY || value > std::numeric_limits<std::size_t>::max())
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(value);
}

}  // namespace

std::size_t softLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    return asCount(limit.rlim_cur);
}

// If raising fails, the unchanged soft limit is returned.
std::size_t raiseSoftLimitToHard() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return asCount(limit.rlim_cur);
}

// 1024 gives 256, 4096 gives 1024.
std::size_t reserveFor(std::size_t limit) { return std::max<std::size_t>(256, limit / 4); }

std::size_t connectionCap(std::size_t limit, std::size_t perConnection, std::size_t wanted) {
    constexpr std::size_t least = 16;
    const auto reserve = reserveFor(limit);
    // The test keeps the unsigned subtraction from wrapping. Limit 1024 with 2 per connection
    // leaves room for 384; limit 200 leaves 0, so the answer is 16.
    const std::size_t room = limit > reserve ? (limit - reserve) / std::max<std::size_t>(perConnection, 1) : 0;
    return std::max(least, std::min(room, wanted));
}

}  // namespace qm::descriptors
