/*
 * Turns a moment into display text, either as a rounded-down distance from a given now or as a
 * local date and time. It keeps no state, and the caller supplies now for the relative form.
 */
#include "Models/Text/QMDateTexts.hpp"

#include <QDateTime>
#include <QLocale>

#include <chrono>

namespace qm::dateTexts {

QString relative(const QMDate& date, const QMDate& now) {
    using namespace std::chrono;
    const long long seconds = duration_cast<std::chrono::seconds>(now - date).count();
    const bool past = seconds >= 0;
    const long long span = past ? seconds : -seconds;
    auto words = [&](long long count, const char* unit) {
        const QString amount = QStringLiteral("%1 %2%3").arg(count).arg(QString::fromUtf8(unit)).arg(count == 1 ? "" : "s");
        return past ? amount + QStringLiteral(" ago") : QStringLiteral("in ") + amount;
    };
    if (span < 60) return QStringLiteral("now");
    if (span < 3600) return words(span / 60, "minute");
    if (span < 86400) return words(span / 3600, "hour");
    const long long days = span / 86400;
    // Days are elapsed 24-hour blocks, not calendar dates: 30 hours ago gives 108000 / 86400 = 1,
    // so "yesterday" even with two midnights between.
    if (days == 1) return past ? QStringLiteral("yesterday") : QStringLiteral("tomorrow");
    if (days < 7) return words(days, "day");
    if (days < 30) return words(days / 7, "week");
    // Months count as 30 days and years as 365, so 364 days give "12 months".
    if (days < 365) return words(days / 30, "month");
    return words(days / 365, "year");
}

QString dateAndTime(const QMDate& date) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(ms);
    QLocale locale;
    // The order of the date is fixed; month name and time format follow the default locale.
    return locale.toString(time.date(), QStringLiteral("MMM d, yyyy")) + QStringLiteral(", ") +
           locale.toString(time.time(), locale.timeFormat(QLocale::ShortFormat));
}

}  // namespace qm::dateTexts
