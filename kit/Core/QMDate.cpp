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

// Dates are kept within about 291,000 years of 1970, where their microseconds
// still fit the clock's 64-bit count; every one of them has an ISO 8601 text
// below that reads back.
static constexpr double kLimitSeconds = 9.2e12;

std::optional<QMDate> fromSecondsSinceReference(double seconds) {
    if (!std::isfinite(seconds) || std::fabs(seconds + 978307200.0) >= kLimitSeconds) return std::nullopt;
    double whole = std::floor(seconds);
    double frac = seconds - whole;
    auto us = static_cast<std::int64_t>(whole) * 1'000'000 + std::llround(frac * 1e6);
    return referenceDate() + microseconds(us);
}

double secondsSince1970(QMDate date) {
    auto us = date.time_since_epoch().count();
    return static_cast<double>(us / 1'000'000) + static_cast<double>(us % 1'000'000) / 1e6;
}

QMDate fromSecondsSince1970(double seconds) {
    // Beyond the range a date can hold it is held at the nearest end.
    if (std::isnan(seconds)) seconds = 0;
    seconds = std::clamp(seconds, -kLimitSeconds + 1, kLimitSeconds - 1);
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
    // The year has at least four digits (strftime writes year 1 as "1"), more
    // after 9999, and a minus sign before year 0.
    auto secs = floor<std::chrono::seconds>(date).time_since_epoch().count();
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    long long year = tm.tm_year + 1900LL;
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%s%04lld-%02d-%02dT%02d:%02d:%02dZ", year < 0 ? "-" : "",
                          year < 0 ? -year : year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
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

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
static long long daysFromCivil(long long y, int m, int d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

static int daysInMonth(long long y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

std::optional<QMDate> parseISO8601(std::string_view s) {
    // The year: four digits, more after 9999, a minus sign before year 0.
    std::size_t pos = 0;
    const bool negative = !s.empty() && s[0] == '-';
    if (negative) pos = 1;
    long long y = 0;
    std::size_t yearDigits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && yearDigits < 7) {
        y = y * 10 + (s[pos] - '0');
        ++pos, ++yearDigits;
    }
    if (yearDigits < 4 || yearDigits > 6) return std::nullopt;
    if (negative) y = -y;
    std::string_view r = s.substr(pos);  // "-MM-DDTHH:MM:SS" and the zone
    int mo, d, h, mi, se;
    if (r.size() < 16 || r[0] != '-' || !digits(r, 1, 2, mo) || r[3] != '-' || !digits(r, 4, 2, d) ||
        r[6] != 'T' || !digits(r, 7, 2, h) || r[9] != ':' || !digits(r, 10, 2, mi) || r[12] != ':' ||
        !digits(r, 13, 2, se))
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || se > 60)
        return std::nullopt;
    int offsetMinutes = 0;
    std::string_view zone = r.substr(15);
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
    long long seconds = daysFromCivil(y, mo, d) * 86400 + h * 3600LL + mi * 60LL + se - offsetMinutes * 60LL;
    if (std::fabs(static_cast<double>(seconds)) >= kLimitSeconds) return std::nullopt;
    return QMDate(microseconds(seconds * 1'000'000));
}

}  // namespace qm::date
