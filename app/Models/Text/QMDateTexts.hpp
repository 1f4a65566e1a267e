#pragma once

// How the window writes a moment: in words relative to now ("2 hours ago",
// "in 3 days", "yesterday"), or as a date with the locale's short time.
//
// Nothing here touches a widget; view models use it too.

#include "Core/QMDate.hpp"

#include <QString>

namespace qm::dateTexts {

// A date relative to now in words: "now", "5 minutes ago", "in 2 hours",
// "yesterday", "tomorrow", then days, weeks, months and years.
QString relative(const QMDate& date, const QMDate& now);
// "Mar 4, 2026, 14:05": the date and the locale's short time, local time.
QString dateAndTime(const QMDate& date);

}  // namespace qm::dateTexts
