#pragma once

// The due-time arithmetic shared by the scheduled backups and the scheduled
// package-update checks, and the wake-up period of the loops that poll them.

#include "Core/QMDate.hpp"

#include <optional>
#include <string>

class QMPreferenceStore;

namespace QMScheduleTiming {

// Seconds between two due checks of the schedule loops.
inline constexpr int pollIntervalSeconds = 300;

// A date before any real one (0001-01-01T00:00:00Z): the next run of a
// schedule that never ran.
QMDate distantPast();

// The last run plus the interval in hours (an interval below 2 counts as 1);
// the distant past when there was no last run.
QMDate nextRun(std::optional<QMDate> lastRun, int intervalHours);
// The same as seen at `now`: a last run stamped later than `now` (by a clock
// that was ahead) gives the distant past, a run due at once.
QMDate nextRun(std::optional<QMDate> lastRun, int intervalHours, QMDate now);

// True when the next run is at or before `now`; a schedule that never ran, or
// whose last run is stamped later than `now` (by a clock that was ahead), is
// overdue.
bool isOverdue(std::optional<QMDate> lastRun, int intervalHours, QMDate now);

// How the schedules keep their settings.
//
// A stored whole number read as hours or as a count: below 2 reads as 1; a
// missing value or anything but a whole number reads as `fallback`.
int storedAtLeastOne(const QMPreferenceStore& defaults, const std::string& key, int fallback);
// A stored number of seconds since 1970 read as a date; none when missing, 0,
// negative or past any date the clock can hold.
std::optional<QMDate> storedDate(const QMPreferenceStore& defaults, const std::string& key);
// Stores `date` as seconds since 1970. A settings file that cannot be written
// leaves the run unrecorded (the schedule stays due) rather than failing.
void storeDate(QMPreferenceStore& defaults, const std::string& key, QMDate date);

}  // namespace QMScheduleTiming
