#include "Services/Databases/QMScheduleTiming.hpp"

#include "Core/QMPreferenceStore.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace QMScheduleTiming {

QMDate distantPast() { return QMDate(std::chrono::seconds(-62135596800LL)); }

QMDate nextRun(std::optional<QMDate> lastRun, int intervalHours) {
    if (!lastRun) return distantPast();
    long long hours = intervalHours < 2 ? 1 : intervalHours;
    return *lastRun + std::chrono::hours(hours);
}

QMDate nextRun(std::optional<QMDate> lastRun, int intervalHours, QMDate now) {
    // A run stamped later than now was stamped by a clock that was ahead: it
    // says nothing about when the job last ran here, and waiting for it could
    // silence the schedule for as long as the clock was wrong.
    if (lastRun && *lastRun > now) return distantPast();
    return nextRun(lastRun, intervalHours);
}

bool isOverdue(std::optional<QMDate> lastRun, int intervalHours, QMDate now) {
    return nextRun(lastRun, intervalHours, now) <= now;
}

int storedAtLeastOne(const QMPreferenceStore& defaults, const std::string& key, int fallback) {
    const auto value = defaults.object(key);
    if (!value || !value->is_number_integer()) return fallback;
    constexpr auto most = std::numeric_limits<int>::max();
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        return v < 2 ? 1 : static_cast<int>(std::min<std::uint64_t>(v, most));
    }
    const auto v = value->get<std::int64_t>();
    return v < 2 ? 1 : static_cast<int>(std::min<std::int64_t>(v, most));
}

std::optional<QMDate> storedDate(const QMPreferenceStore& defaults, const std::string& key) {
    const double seconds = defaults.doubleForKey(key);
    if (!(seconds > 0) || seconds > 1e13) return std::nullopt;
    return qm::date::fromSecondsSince1970(seconds);
}

void storeDate(QMPreferenceStore& defaults, const std::string& key, QMDate date) {
    try {
        defaults.set(QMPreferenceStore::Value(qm::date::secondsSince1970(date)), key);
    } catch (const std::exception&) {
    }
}

}  // namespace QMScheduleTiming
