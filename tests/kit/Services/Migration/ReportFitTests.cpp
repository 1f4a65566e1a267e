/*
 * Checks that a report is shrunk to a byte budget without hiding anything. A small report must
 * come back equal. A huge one goes through fitted, and its lines are then added up again: a line
 * of its own counts as one, and a summary line counts as the number it names.
 */
#include "Services/Migration/QMMigrationReportFit.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Line = QMMigrationReport::Line;
using Outcome = Line::Outcome;

// Adds up the items that the lines stand for. A subject such as "1,234 more projects" has its
// number before " more project"; without the comma it is read as 1234. A subject without that
// phrase counts as 1.
std::size_t counted(const std::vector<Line>& lines, const char* noun) {
    std::size_t total = 0;
    for (const auto& line : lines) {
        const auto more = line.subject.find(std::string(" more ") + noun);
        if (more == std::string::npos) {
            ++total;
            continue;
        }
        std::string digits = line.subject.substr(0, more);
        digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
        total += std::stoul(digits);
    }
    return total;
}

}  // namespace

TEST(MigrationReportFit, AReportThatFitsStaysAsItIsAndALargeOneKeepsItsFailuresAndCountsTheRest) {
    QMMigrationReport small;
    small.projects.emplace_back("shop", "Added.", Outcome::done);
    small.databases.emplace_back("db (PostgreSQL)", std::string(5000, 'x'), Outcome::failed);
    // The budget is 1,048,576 bytes, far above this report, so even the detail of 5000 characters
    // must stay uncut.
    EXPECT_EQ(QMMigrationReportFit::fitted(small, 1 << 20), small);

    QMMigrationReport large;
    for (int i = 0; i < 3000; ++i) large.projects.emplace_back("p" + std::to_string(i), "Added.", Outcome::done);
    for (int i = 0; i < 1000; ++i)
        large.projects.emplace_back("m" + std::to_string(i), "Folder not found on this machine (was /x).",
                                    Outcome::skipped);
    for (int i = 0; i < 3; ++i)
        large.projects.emplace_back("f" + std::to_string(i), "Its .env file was left as it was: no.", Outcome::failed);
    // These details alone hold 50 million characters, so both shortening and counting are needed
    // to reach the budget of 204,800 bytes.
    for (int i = 0; i < 500; ++i)
        large.databases.emplace_back("d" + std::to_string(i), std::string(100'000, 'y'), Outcome::attention);
    for (int i = 0; i < 4000; ++i) large.projectIDMap[QMUUID::random()] = QMUUID::random();

    const std::size_t budget = 200 * 1024;
    const auto fitted = QMMigrationReportFit::fitted(large, budget);
    EXPECT_LE(QMMigrationReportFit::encodedSize(fitted), budget);
    // Nothing goes unsaid: the lines and the counts add up.
    EXPECT_EQ(counted(fitted.projects, "project"), large.projects.size());
    EXPECT_EQ(counted(fitted.databases, "database"), large.databases.size());
    // The failures are shown one by one, the rest by kind.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(std::any_of(fitted.projects.begin(), fitted.projects.end(),
                                [&](const Line& l) { return l.subject == "f" + std::to_string(i); }));
    // Collects the summary lines alone. There must be one for the done and one for the skipped
    // projects, in that order, and none for failures, since all three are listed singly.
    std::vector<std::pair<std::string, Outcome>> kinds;
    for (const auto& line : fitted.projects)
        if (line.subject.find(" more ") != std::string::npos) kinds.emplace_back(line.detail, line.outcome);
    EXPECT_EQ(kinds, (std::vector<std::pair<std::string, Outcome>>{{"Imported as well.", Outcome::done},
                                                                   {"Folders not found on this machine.", Outcome::skipped}}));
    // The allowance of 3 bytes leaves room for a mark where a detail was cut.
    for (const auto& line : fitted.databases) EXPECT_LE(line.detail.size(), QMMigrationReportFit::detailLength + 3);
    EXPECT_FALSE(fitted.projectIDMap.empty());
    // The map may lose entries to the budget, but a pair that is kept must be one of the original
    // pairs; at throws if its key is not.
    for (const auto& [from, to] : fitted.projectIDMap) EXPECT_EQ(large.projectIDMap.at(from), to);
}
