/*
 * Searches a console line for a bracketed word followed by an HTTP method and a path, and builds a
 * log entry from the captured parts. Status and duration are optional and filled in only when
 * present.
 */
#include "Services/Projects/Servers/QMLogParser.hpp"

#include <boost/regex.hpp>

#include <charconv>
#include <string>

std::optional<QMLogEntry> QMLogParser::parse(std::string_view line, const QMUUID& projectID) const {
    // Compiled once, on first use. It is searched for, not matched whole, so text may stand before
    // the bracket.
    static const boost::regex request(
        R"re(\[\s*\w+\s*\]\s*(GET|POST|PUT|PATCH|DELETE|HEAD|OPTIONS)\s+(\S+)(?:\s+(\d{3})\b)?\s*(?:\((\d+(?:\.\d+)?)ms\))?)re");
    boost::match_results<std::string_view::const_iterator> match;
    // Boost.Regex throws when a search grows too complex; such a line counts as no request.
    try {
        if (!boost::regex_search(line.begin(), line.end(), match, request)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto method = qm::json::fromText<QMHTTPMethod>(match[1].str());
    if (!method) return std::nullopt;

    QMLogEntry entry;
    entry.id = QMUUID::random();
    entry.timestamp = qm::date::now();
    entry.method = *method;
    entry.path = match[2].str();
    if (match[3].matched) {
        const std::string status = match[3].str();
        std::int64_t value = 0;
        if (std::from_chars(status.data(), status.data() + status.size(), value).ec == std::errc()) entry.statusCode = value;
    }
    if (match[4].matched) {
        const std::string millis = match[4].str();
        double value = 0;
        const auto [end, error] = std::from_chars(millis.data(), millis.data() + millis.size(), value);
        // The log states milliseconds and the entry holds seconds: "12.5" becomes 0.0125.
        if (error == std::errc() && end == millis.data() + millis.size()) entry.duration = value / 1000.0;
    }
    entry.projectID = projectID;
    entry.source = QMLogSource::console;
    return entry;
}
