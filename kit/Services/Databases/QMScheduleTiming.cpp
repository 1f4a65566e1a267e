#include "Services/Databases/QMScheduleTiming.hpp"

namespace QMScheduleTiming {

QMDate distantPast() { return QMDate(std::chrono::seconds(-62135596800LL)); }

QMDate nextRun(std::optional<QMDate> lastRun, int intervalHours) {
    if (!lastRun) return distantPast();
    long long hours = intervalHours < 2 ? 1 : intervalHours;
    return *lastRun + std::chrono::hours(hours);
}

bool isOverdue(std::optional<QMDate> lastRun, int intervalHours, QMDate now) {
    return nextRun(lastRun, intervalHours) <= now;
}

}  // namespace QMScheduleTiming
