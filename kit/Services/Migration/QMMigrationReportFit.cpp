#include "Services/Migration/QMMigrationReportFit.hpp"

#include "Core/Json.hpp"
#include "Core/Text/QMText.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <tuple>

namespace {

using Line = QMMigrationReport::Line;
using Outcome = Line::Outcome;

// "119990" as "119,990".
std::string grouped(std::size_t count) {
    std::string digits = std::to_string(count);
    for (std::ptrdiff_t at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), ",");
    return digits;
}

// What a summary says of the lines it stands for: the merge's skipped
// projects by their reason, every other line by its outcome.
std::string summaryDetail(std::string_view detail, Outcome outcome) {
    if (detail.starts_with("Folder not found on this machine")) return "Folders not found on this machine.";
    if (detail.starts_with("Another project here is already called")) return "Names already taken by projects here.";
    switch (outcome) {
        case Outcome::done: return "Imported as well.";
        case Outcome::attention: return "Need a look as well.";
        case Outcome::skipped: return "Skipped as well.";
        case Outcome::failed: return "Failed as well.";
    }
    return "Not listed.";
}

int priority(Outcome outcome) { return outcome == Outcome::failed || outcome == Outcome::attention ? 0 : 1; }

// At most `shown` lines of the list, failures and attention first but in
// their own order, and one summary line per kind of line left out.
std::vector<Line> capped(const std::vector<Line>& lines, std::size_t shown, const char* one, const char* many) {
    if (lines.size() <= shown) return lines;
    std::vector<std::size_t> order(lines.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return priority(lines[a].outcome) < priority(lines[b].outcome); });
    std::vector<bool> kept(lines.size(), false);
    for (std::size_t i = 0; i < shown; ++i) kept[order[i]] = true;

    std::vector<Line> out;
    // Summaries in the order their first left-out line had.
    std::vector<std::pair<std::string, Outcome>> kinds;
    std::map<std::pair<std::string, Outcome>, std::size_t> counts;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (kept[i]) {
            out.push_back(lines[i]);
            continue;
        }
        auto kind = std::make_pair(summaryDetail(lines[i].detail, lines[i].outcome), lines[i].outcome);
        if (counts[kind]++ == 0) kinds.push_back(kind);
    }
    for (const auto& kind : kinds) {
        const std::size_t count = counts[kind];
        out.emplace_back(grouped(count) + " more " + (count == 1 ? one : many), kind.first, kind.second);
    }
    return out;
}

std::size_t linesSize(const std::vector<Line>& lines) {
    std::string text;
    qm::json::writeSocketText(text, lines);
    return text.size();
}

// Leaves out entries of the id map until the report fits `budget`.
void trimMap(QMMigrationReport& report, std::size_t budget) {
    while (!report.projectIDMap.empty() && QMMigrationReportFit::encodedSize(report) > budget) {
        const std::size_t drop = std::max<std::size_t>(1, report.projectIDMap.size() / 8);
        for (std::size_t i = 0; i < drop && !report.projectIDMap.empty(); ++i)
            report.projectIDMap.erase(std::prev(report.projectIDMap.end()));
    }
}

}  // namespace

std::size_t QMMigrationReportFit::encodedSize(const QMMigrationReport& report) {
    std::string text;
    qm::json::writeSocketText(text, report);
    return text.size();
}

QMMigrationReport QMMigrationReportFit::fitted(QMMigrationReport report, std::size_t budget) {
    if (encodedSize(report) <= budget) return report;
    for (auto* list : {&report.projects, &report.databases})
        for (auto& line : *list) {
            line.subject = qm::text::shortened(line.subject, subjectLength);
            line.detail = qm::text::shortened(line.detail, detailLength);
        }
    // The id map places imported projects in the sidebar: it takes at most
    // half the room, so that the lines that tell what happened keep theirs;
    // the projects past it take their default place.
    QMMigrationReport candidate = report;
    candidate.projects.clear();
    candidate.databases.clear();
    trimMap(candidate, budget / 2);
    report.projectIDMap = candidate.projectIDMap;
    // Fewer lines until it fits, taken from the list that holds the more
    // bytes; the summaries alone always fit.
    std::size_t projectsShown = linesShown, databasesShown = linesShown;
    for (;;) {
        candidate.projects = capped(report.projects, projectsShown, "project", "projects");
        candidate.databases = capped(report.databases, databasesShown, "database", "databases");
        if (encodedSize(candidate) <= budget || (projectsShown == 0 && databasesShown == 0)) break;
        const bool projectsLarger = linesSize(candidate.projects) >= linesSize(candidate.databases);
        std::size_t& shown = (projectsLarger && projectsShown > 0) || databasesShown == 0 ? projectsShown : databasesShown;
        shown /= 2;
    }
    trimMap(candidate, budget);
    return candidate;
}
