#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A point in time. Kept to the microsecond so that a date survives the trip
// through the socket's floating-point form unchanged.
using QMDate = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

namespace qm::date {

// The current time.
QMDate now();

// 2001-01-01T00:00:00Z, the reference date of the socket's date form.
QMDate referenceDate();

// Seconds since the reference date, as the socket writes them.
double secondsSinceReference(QMDate date);
// The inverse; none for a non-finite number or a date too far from 1970 for
// the clock (about 291,000 years).
std::optional<QMDate> fromSecondsSinceReference(double seconds);

// Seconds since 1970-01-01T00:00:00Z.
double secondsSince1970(QMDate date);
// Held within the clock's range (a NaN reads as the epoch).
QMDate fromSecondsSince1970(double seconds);

// ISO 8601 in UTC with whole seconds and the zone letter: 2025-03-01T09:30:00Z
// (years after 9999 have more digits, years before 0 a minus sign).
std::string iso8601(QMDate date);
// Reads 2025-03-01T09:30:00Z or 2025-03-01T10:30:00+01:00 (also +0100), and
// the longer years iso8601 writes; none for anything else.
std::optional<QMDate> parseISO8601(std::string_view text);

// Formats in UTC with a strftime-style pattern (whole seconds).
std::string formatUTC(QMDate date, const char* pattern);

}  // namespace qm::date
