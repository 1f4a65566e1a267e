#include "SidebarTestSupport.hpp"

#include <gtest/gtest.h>

using namespace sidebartest;

namespace {

const auto kProjects = projects({"P1", "P2", "P3", "P4", "P5"});

QMSidebarLayout sample(bool g1Open = true) {
    return QMSidebarLayout{1, {group("G1", g1Open, {"P3", "P4"}), group("G2", true, {"P5"})}, ids({"P1", "P2"}), {}};
}

// The application's handling of a drag, step by step.
QMSidebarLayout drag(const QMSidebarLayout& layout, std::set<int> dragged, int drop) {
    auto rows = layout.items(kProjects);
    auto offsets = QMSidebarLayout::expandingGroupSelections(dragged, rows);
    auto destination = QMSidebarLayout::clampingGroupDestination(drop, offsets, rows);
    return layout.rebuilt(QMSidebarLayout::moving(rows, offsets, destination));
}

}  // namespace

TEST(SidebarRows, ResolveTheLayoutIntoRows) {
    struct Case {
        const char* what;
        QMSidebarLayout layout;
        std::vector<QMProject> projects;
        std::string rows;
    };
    const Case cases[] = {
        {"open groups show their projects", sample(), kProjects, "P1 P2 G1 P3@G1 P4@G1 G2 P5@G2"},
        {"a closed group has a row but no project rows", sample(false), kProjects, "P1 P2 G1 G2 P5@G2"},
        {"favourites lead their section",
         QMSidebarLayout{1, {group("G1", true, {"P3", "P4"})}, ids({"P1", "P2"}), ids({"P4", "P2"})}, kProjects,
         "P2 P1 G1 P4@G1 P3@G1"},
        {"ids without a project give no row, empty groups still do",
         QMSidebarLayout{1, {group("G1", true, {"X"}), group("G2", false, {})}, ids({"X", "P1"}), {}}, kProjects,
         "P1 G1 G2"},
        {"projects the layout does not place give no row", QMSidebarLayout{1, {}, ids({"P2"}), {}}, kProjects, "P2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(describe(c.layout.items(c.projects)), c.rows);
    }

    // Two projects with one id: the first of them is shown.
    auto twin = project("P1");
    twin.name = "second P1";
    auto rows = QMSidebarLayout{1, {}, ids({"P1"}), {}}.items({project("P1"), twin});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<QMSidebarItem::Project>(rows[0].value)._0.name, "P1");
}

TEST(SidebarRows, IdentityAndEqualityOfRows) {
    auto inGroup = QMSidebarItem::project(project("P3"), idOf("G1"));
    auto ungrouped = QMSidebarItem::project(project("P3"));
    EXPECT_EQ(inGroup.id(), idOf("P3"));
    EXPECT_EQ(ungrouped.id(), idOf("P3"));
    EXPECT_NE(inGroup, ungrouped);  // the group id counts, and so does its absence
    auto renamed = project("P3");
    renamed.name = "Shop";
    EXPECT_NE(QMSidebarItem::project(renamed), ungrouped);  // the whole record counts

    auto groupRow = QMSidebarItem::group(group("G1", true, {}));
    EXPECT_TRUE(groupRow.isGroup());
    EXPECT_FALSE(inGroup.isGroup());
    EXPECT_EQ(groupRow.id(), idOf("G1"));
    EXPECT_NE(groupRow, QMSidebarItem::group(group("G1", false, {})));
}

TEST(SidebarRows, ClosedGroupRowsRebuildTheSameLayout) {
    for (bool open : {true, false}) {
        auto layout = sample(open);
        layout.favoriteIDs = ids({"P3"});  // already first in its group
        layout.version = 9;
        EXPECT_EQ(layout.rebuilt(layout.items(kProjects)), layout) << "G1 open: " << open;
    }
}

TEST(SidebarRows, DragScenarios) {
    struct Case {
        const char* what;
        bool g1Open;
        std::set<int> dragged;
        int drop;
        std::string expected;
    };
    // Rows with G1 open:   P1 P2 G1 P3 P4 G2 P5   (offsets 0 to 6)
    // Rows with G1 closed: P1 P2 G1 G2 P5
    const Case cases[] = {
        {"a group moves with its projects to the first group boundary", true, {5}, 1, "P1 P2 | G2: P5 | G1: P3 P4"},
        {"a project dragged to the top becomes ungrouped", true, {6}, 0, "P5 P1 P2 | G1: P3 P4 | G2:"},
        {"a project dragged to the end joins the last group", true, {0}, 7, "P2 | G1: P3 P4 | G2: P5 P1"},
        {"a project dropped below a closed group joins its hidden projects", false, {0}, 3,
         "P2 | G1-: P3 P4 P1 | G2: P5"},
        {"a group dropped at the top lands before the first group", true, {2}, 0, "P1 P2 | G1: P3 P4 | G2: P5"},
        {"a group dropped inside another group's projects lands at a boundary", true, {2}, 7,
         "P1 P2 | G2: P5 | G1: P3 P4"},
        {"a closed group moves alone and keeps its projects", false, {2}, 5, "P1 P2 | G2: P5 | G1-: P3 P4"},
        {"several projects move as one block", true, {0, 4}, 6, "P2 | G1: P3 | G2: P1 P4 P5"},
        {"offsets beyond the rows are ignored", true, {9, -1}, 0, "P1 P2 | G1: P3 P4 | G2: P5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(describe(drag(sample(c.g1Open), c.dragged, c.drop)), c.expected);
    }
}

TEST(SidebarRows, SelectionsOfGroupsTakeTheirProjectRows) {
    auto rows = sample().items(kProjects);  // P1 P2 G1 P3 P4 G2 P5
    EXPECT_EQ(QMSidebarLayout::expandingGroupSelections({5}, rows), (std::set<int>{5, 6}));
    EXPECT_EQ(QMSidebarLayout::expandingGroupSelections({2}, rows), (std::set<int>{2, 3, 4}));
    EXPECT_EQ(QMSidebarLayout::expandingGroupSelections({0, 3, 7, -2}, rows), (std::set<int>{0, 3}));
    auto closed = sample(false).items(kProjects);  // P1 P2 G1 G2 P5
    EXPECT_EQ(QMSidebarLayout::expandingGroupSelections({2}, closed), (std::set<int>{2}));
}

TEST(SidebarRows, GroupDestinationsAreClampedToGroupBoundaries) {
    auto rows = sample().items(kProjects);  // P1 P2 G1 P3 P4 G2 P5
    struct Case {
        std::set<int> moving;
        int drop;
        int expected;
    };
    const Case cases[] = {
        {{0}, 1, 1},           // projects may land anywhere
        {{3}, 6, 6},
        {{5, 6}, 1, 2},        // never among the ungrouped projects
        {{5, 6}, 0, 2},
        {{5, 6}, -4, 2},
        {{2, 3, 4}, 6, 7},     // inside G2's projects: the end is nearer than G2's row
        {{2, 3, 4}, 5, 5},     // right before G2, which stays
        {{5, 6}, 3, 2},        // a tie between G1's row and G2's own row resolves to the first candidate
    };
    for (const auto& c : cases)
        EXPECT_EQ(QMSidebarLayout::clampingGroupDestination(c.drop, c.moving, rows), c.expected)
            << "drop " << c.drop << " of " << c.moving.size() << " rows";

    // Without any group row every destination ends at the end of the list.
    auto flat = QMSidebarLayout{1, {}, ids({"P1", "P2"}), {}}.items(kProjects);
    EXPECT_EQ(QMSidebarLayout::clampingGroupDestination(0, {0}, flat), 0);
}

TEST(SidebarRows, MovingElementsOfAList) {
    const std::vector<char> list{'a', 'b', 'c', 'd', 'e'};
    struct Case {
        std::set<int> offsets;
        int destination;
        std::string expected;
    };
    const Case cases[] = {
        {{1}, 4, "acdbe"},  {{1, 3}, 5, "acebd"}, {{3}, 0, "dabce"}, {{1}, 1, "abcde"}, {{1}, 2, "abcde"},
        {{7}, 0, "abcde"},  {{7}, 3, "abcde"},    {{1}, -3, "bacde"}, {{0}, 99, "bcdea"}, {{}, 2, "abcde"},
        {{-1, 4}, 0, "eabcd"},
    };
    for (const auto& c : cases) {
        auto moved = QMSidebarLayout::moving(list, c.offsets, c.destination);
        EXPECT_EQ(std::string(moved.begin(), moved.end()), c.expected) << "to " << c.destination;
    }
}
