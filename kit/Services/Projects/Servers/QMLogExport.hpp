#pragma once

// Writes request-log entries as plain text or CSV, and proposes a file name
// for the export. Times are written in the local time zone.

#include "Models/QMLogEntry.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace QMLogExport {

// One line per entry: time, method in six columns, path, status, duration.
std::string plainText(const std::vector<QMLogEntry>& entries);

// A header line and one line per entry. Cells that a spreadsheet would read
// as a formula (beginning with =, +, - or @) are written with a leading '.
std::string csv(const std::vector<QMLogEntry>& entries);

// "<project>-requests-<yyyy-MM-dd-HHmmss>.<extension>", with "/" and ":" in the
// project name turned into "-".
std::string suggestedFilename(std::string_view projectName, QMDate date, std::string_view fileExtension);

// The time as the export writes it: "yyyy-MM-dd HH:mm:ss.SSS", local time.
std::string timestamp(QMDate date);

}  // namespace QMLogExport
