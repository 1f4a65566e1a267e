#pragma once

// An import's report made to fit one answer on the daemon socket, whatever
// the archive held: each list shows at most `linesShown` lines (failures and
// lines that need attention first), the rest are counted in a few summary
// lines ("119,990 more projects — Folders not found on this machine."), and
// the texts of a line are shortened. The id map is kept whole unless even
// that does not fit. Nothing the import did is left unsaid: a summary stands
// for every line it replaces.

#include "Protocol/Records/QMMigrationReport.hpp"

#include <cstddef>

struct QMMigrationReportFit {
    static constexpr std::size_t linesShown = 200;      // per list
    static constexpr std::size_t subjectLength = 200;   // scalars
    static constexpr std::size_t detailLength = 1'000;  // scalars

    // The report in at most `budget` bytes of its socket JSON (a report that
    // fits already comes back as it was).
    static QMMigrationReport fitted(QMMigrationReport report, std::size_t budget);

    // The size of the report's socket JSON.
    static std::size_t encodedSize(const QMMigrationReport& report);
};
