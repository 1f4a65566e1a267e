/*
 * Formats log entries for export, with `plainText` and `csv` sharing the same local timestamps and
 * the same rounding of durations. A status code below 1 means that no status is known; the
 * duration is then withheld as well, shown as a dash in text and as an empty cell in CSV. Both
 * outputs put line feeds between lines and none after the last.
 */
#include "Services/Projects/Servers/QMLogExport.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

struct LocalTime {
    std::tm fields{};
    long milliseconds = 0;
};

LocalTime localTime(QMDate date) {
    using namespace std::chrono;
    const auto sinceEpoch = date.time_since_epoch();
    auto seconds = duration_cast<std::chrono::seconds>(sinceEpoch);
    // The cast cuts toward zero, so -0.25 s gives second 0. Stepping back to -1 leaves 750
    // milliseconds, which keeps the remainder between 0 and 999.
    if (seconds > sinceEpoch) seconds -= std::chrono::seconds(1);  // floor for times before 1970
    LocalTime result;
    result.milliseconds = static_cast<long>(duration_cast<milliseconds>(sinceEpoch - seconds).count());
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    localtime_r(&t, &result.fields);
    return result;
}

std::string format(const char* pattern, const std::tm& fields) {
    char buffer[64];
    // `strftime` answers 0 when the text does not fit, which gives an empty string. The longest
    // pattern used here needs 19 characters for a four-digit year.
    const auto length = std::strftime(buffer, sizeof buffer, pattern, &fields);
    return std::string(buffer, length);
}

std::string millisecondsText(double seconds) {
    char buffer[64];
    // Rounds to whole milliseconds: 0.0128 seconds become "13".
    std::snprintf(buffer, sizeof buffer, "%.0f", seconds * 1000.0);
    return buffer;
}

// A cell as CSV writes it: neutralised when a spreadsheet would take it for a
// formula, quoted when it holds a comma, a double quote or a line feed.
std::string csvField(std::string value) {
    // The apostrophe goes in before the quoting, so it ends up inside the quotes: =A1,B1 is
    // written as "'=A1,B1".
    if (!value.empty() && (value.front() == '=' || value.front() == '+' || value.front() == '-' || value.front() == '@'))
        value.insert(value.begin(), '\'');
    if (value.find_first_of(",\"\n") == std::string::npos) return value;
    std::string quoted = "\"";
    for (const char c : value) {
        // A quote inside a quoted cell is doubled: a"b becomes "a""b".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

}  // namespace

namespace QMLogExport {

std::string timestamp(QMDate date) {
    const auto time = localTime(date);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03ld", time.milliseconds);
    return format("%Y-%m-%d %H:%M:%S", time.fields) + millis;
}

std::string plainText(const std::vector<QMLogEntry>& entries) {
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        if (i > 0) out += '\n';
        std::string method(qm::json::toText(entry.method));
        // `resize` pads and also cuts: "GET" gains three spaces, while a seven-letter method such
        // as "OPTIONS" keeps only six letters.
        method.resize(6, ' ');
        const bool hasStatus = entry.statusCode >= 1;
        out += timestamp(entry.timestamp);
        out += "  " + method + " " + entry.path;
        out += "  " + (hasStatus ? std::to_string(entry.statusCode) : std::string("\u2014"));
        out += "  " + (hasStatus ? millisecondsText(entry.duration) + "ms" : std::string("\u2014"));
    }
    return out;
}

std::string csv(const std::vector<QMLogEntry>& entries) {
    std::string out = "Time,Method,Path,Status,Duration (ms),Source,Error";
    for (const auto& entry : entries) {
        const bool hasStatus = entry.statusCode >= 1;
        // The order must match the header line above; nothing else ties a cell to its column.
        const std::string fields[] = {
            timestamp(entry.timestamp),
            std::string(qm::json::toText(entry.method)),
            entry.path,
            hasStatus ? std::to_string(entry.statusCode) : std::string(),
            hasStatus ? millisecondsText(entry.duration) : std::string(),
            entry.source ? std::string(qm::json::toText(*entry.source)) : std::string(),
            entry.errorMessage.value_or(""),
        };
        out += '\n';
        for (std::size_t i = 0; i < std::size(fields); ++i) {
            if (i > 0) out += ',';
            out += csvField(fields[i]);
        }
    }
    return out;
}

std::string suggestedFilename(std::string_view projectName, QMDate date, std::string_view fileExtension) {
    std::string name(projectName);
    // A slash would split the name into folders. Working byte by byte is fine for UTF-8, whose
    // multi-byte characters contain no ASCII bytes.
    for (char& c : name)
        if (c == '/' || c == ':') c = '-';
    return name + "-requests-" + format("%Y-%m-%d-%H%M%S", localTime(date).fields) + "." + std::string(fileExtension);
}

}  // namespace QMLogExport
