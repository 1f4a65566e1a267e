#include "QMDate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace qm::date {

using namespace std::chrono;

QMDate now() { return floor<microseconds>(system_clock::now()); }

QMDate referenceDate() {
    return QMDate(duration_cast<microseconds>(seconds(978307200)));
}

double secondsSinceReference(QMDate date) {
    auto us = (date - referenceDate()).count();
    // Whole seconds and the fraction are added separately so the sum is
    // rounded once.
    auto whole = us / 1'000'000;
    auto frac = us % 1'000'000;
    return static_cast<double>(whole) + static_cast<double>(frac) / 1e6;
}

// Dates from year 1 to year 9999: every one of them has an ISO 8601 text that
// reads back, and its microseconds fit the clock's 64-bit count.
static constexpr std::int64_t kEarliestSeconds = -62135596800;  // 0001-01-01T00:00:00Z
static constexpr std::int64_t kEndSeconds = 253402300800;       // 10000-01-01T00:00:00Z

std::optional<QMDate> fromSecondsSinceReference(double seconds) {
    if (!std::isfinite(seconds)) return std::nullopt;
    double since1970 = seconds + 978307200.0;
    if (since1970 < static_cast<double>(kEarliestSeconds) || since1970 >= static_cast<double>(kEndSeconds))
        return std::nullopt;
    double whole = std::floor(seconds);
    double frac = seconds - whole;
    auto us = static_cast<std::int64_t>(whole) * 1'000'000 + std::llround(frac * 1e6);
    QMDate date = referenceDate() + microseconds(us);
    if (date >= QMDate(microseconds(kEndSeconds * 1'000'000))) return std::nullopt;
    return date;
}

double secondsSince1970(QMDate date) {
    auto us = date.time_since_epoch().count();
    return static_cast<double>(us / 1'000'000) + static_cast<double>(us % 1'000'000) / 1e6;
}

QMDate fromSecondsSince1970(double seconds) {
    // Beyond the years 1 to 9999 the date is held at the nearest end.
    if (std::isnan(seconds)) seconds = 0;
    seconds = std::clamp(seconds, static_cast<double>(kEarliestSeconds), static_cast<double>(kEndSeconds - 1));
    double whole = std::floor(seconds);
    double frac = seconds - whole;
    return QMDate(microseconds(static_cast<std::int64_t>(whole) * 1'000'000 + std::llround(frac * 1e6)));
}

std::string formatUTC(QMDate date, const char* pattern) {
    auto secs = floor<std::chrono::seconds>(date).time_since_epoch().count();
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[128];
    std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

std::string iso8601(QMDate date) {
    // The year always has four digits (strftime writes year 1 as "1").
    auto secs = floor<std::chrono::seconds>(date).time_since_epoch().count();
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900LL, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(buf, static_cast<std::size_t>(std::max(n, 0)));
}

static bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

std::optional<QMDate> parseISO8601(std::string_view s) {
    int y, mo, d, h, mi, se;
    if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 60) return std::nullopt;
    auto ymd = year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)};
    if (!ymd.ok()) return std::nullopt;
    int offsetMinutes = 0;
    std::string_view zone = s.substr(19);
    if (zone == "Z") {
        offsetMinutes = 0;
    } else if ((zone.size() == 6 || zone.size() == 5) && (zone[0] == '+' || zone[0] == '-')) {
        int oh, om;
        if (!digits(zone, 1, 2, oh)) return std::nullopt;
        std::size_t mpos = zone.size() == 6 ? 4 : 3;
        if (zone.size() == 6 && zone[3] != ':') return std::nullopt;
        if (!digits(zone, mpos, 2, om) || oh > 23 || om > 59) return std::nullopt;
        offsetMinutes = (oh * 60 + om) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    auto tp = sys_days(ymd) + hours(h) + minutes(mi) + std::chrono::seconds(se) - minutes(offsetMinutes);
    return time_point_cast<microseconds>(tp);
}

}  // namespace qm::date
