#pragma once

// Turns one console line of a project's server into a request-log entry, when
// the line reports a request ("[ INFO ] GET /users 200 (12.5ms)").

#include "Models/QMLogEntry.hpp"

#include <optional>
#include <string_view>

class QMLogParser {
public:
    // The entry of a request line, stamped now; none for any other line.
    std::optional<QMLogEntry> parse(std::string_view line, const QMUUID& projectID) const;
};
