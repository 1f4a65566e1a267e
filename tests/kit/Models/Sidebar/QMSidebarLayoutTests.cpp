/*
 * Checks the sidebar layout in two parts: its JSON form and file handling, then the operations
 * that reconcile, order and pick project ids. The operation tests build layouts from short names
 * through ids() and projects(), and turn results back into text with describe() and names(), so a
 * failure shows the arrangement itself. In that text the ungrouped ids come first, each group
 * follows a bar, and a minus marks a closed group. The menubar tests chain two calls: the ids that
 * menubarProjectIDs() picks are handed to menubarOverflowIDs(), which returns the rest.
 */
#include "SidebarTestSupport.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

using namespace sidebartest;
namespace json = qm::json;

namespace {

const std::string kA = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";
const std::string kB = "00000000-0000-0000-0000-00000000000B";

}  // namespace

// ---------------------------------------------------------------------------
// sidebar.json

TEST(SidebarLayoutFile, DecodesOrRefusesByTheRequiredKeys) {
    const std::string group = R"({"id":")" + kB + R"(","name":"Work","isExpanded":false,"projectIDs":[")" + kA + R"("]})";
    struct Case {
        const char* what;
        std::string text;
        bool decodes;
    };
    // favoriteIDs is the one key that may be missing; each "without" case that fails lacks a
    // single required key, so a failure points at that key. The first two entries are used again
    // by index after the loop and must stay in front.
    const Case cases[] = {
        {"complete", R"({"version":1,"groups":[)" + group + R"(],"ungroupedIDs":[],"favoriteIDs":[")" + kA + R"("]})", true},
        {"without favourites", R"({"version":1,"groups":[],"ungroupedIDs":[")" + kA + R"("]})", true},
        {"unknown keys", R"({"version":1,"groups":[],"ungroupedIDs":[],"theme":"dark"})", true},
        {"lower-case UUID", R"({"version":1,"groups":[],"ungroupedIDs":["6ba7b810-9dad-11d1-80b4-00c04fd430c8"]})", true},
        {"without version", R"({"groups":[],"ungroupedIDs":[]})", false},
        {"without groups", R"({"version":1,"ungroupedIDs":[]})", false},
        {"without ungroupedIDs", R"({"version":1,"groups":[]})", false},
        {"group without id", R"({"version":1,"ungroupedIDs":[],"groups":[{"name":"W","isExpanded":true,"projectIDs":[]}]})", false},
        {"group without name", R"({"version":1,"ungroupedIDs":[],"groups":[{"id":")" + kB + R"(","isExpanded":true,"projectIDs":[]}]})", false},
        {"group without isExpanded", R"({"version":1,"ungroupedIDs":[],"groups":[{"id":")" + kB + R"(","name":"W","projectIDs":[]}]})", false},
        {"group without projectIDs", R"({"version":1,"ungroupedIDs":[],"groups":[{"id":")" + kB + R"(","name":"W","isExpanded":true}]})", false},
        {"id that is no UUID", R"({"version":1,"groups":[],"ungroupedIDs":["not-a-uuid"]})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.decodes)
            EXPECT_NO_THROW(json::fromConfigText<QMSidebarLayout>(c.text));
        else
            EXPECT_THROW(json::fromConfigText<QMSidebarLayout>(c.text), json::DecodingError);
    }

    auto layout = json::fromConfigText<QMSidebarLayout>(cases[0].text);
    // Asserted rather than expected, because the next checks index groups[0].
    ASSERT_EQ(layout.groups.size(), 1u);
    EXPECT_EQ(layout.groups[0].name, "Work");
    EXPECT_FALSE(layout.groups[0].isExpanded);
    EXPECT_EQ(layout.favoriteIDs, std::vector<QMUUID>{*QMUUID::parse(kA)});
    EXPECT_TRUE(json::fromConfigText<QMSidebarLayout>(cases[1].text).favoriteIDs.empty());
}

TEST(SidebarLayoutFile, WritesAllKeysWithUpperCaseIDsAndKeepsTheVersion) {
    auto layout = json::fromConfigText<QMSidebarLayout>(
        R"({"version":7,"groups":[],"ungroupedIDs":["6ba7b810-9dad-11d1-80b4-00c04fd430c8"]})");
    EXPECT_EQ(layout.version, 7);
    // The written text is parsed again so that key order and spacing do not affect the checks.
    auto written = json::parse(json::toConfigText(layout));
    EXPECT_EQ(written["version"], 7);
    EXPECT_EQ(written["groups"], json::Json::array());
    EXPECT_EQ(written["favoriteIDs"], json::Json::array());  // written even when empty
    // The id was read in lower case and kA is upper case, so this fails if the input spelling is
    // simply passed through.
    EXPECT_EQ(written["ungroupedIDs"][0], kA);
}

TEST(SidebarLayoutFile, SaveAndLoadKeepTheLayoutAndNeverLoseAnUnreadableFile) {
    qmtest::TempDir dir;
    // The state folder is not made here: load() has to cope with its absence and save() has to
    // create it.
    auto path = dir / "state" / "sidebar.json";

    EXPECT_EQ(QMSidebarLayout::load(path), QMSidebarLayout{});  // missing: the empty layout

    QMSidebarLayout layout{3, {group("G1", false, {"A", "B"})}, ids({"C"}), ids({"B"})};
    layout.save(path);
    EXPECT_EQ(QMSidebarLayout::load(path), layout);
    // The state folder it creates is private to its owner.
    EXPECT_EQ(std::filesystem::status(path.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    layout.ungroupedIDs.clear();
    layout.save(path);  // replaces the earlier file
    EXPECT_EQ(QMSidebarLayout::load(path), layout);

    // Cut off in the middle of the groups array, so it cannot be parsed. load() then answers with
    // the empty layout and the file leaves its path but stays in the same folder with its bytes
    // unchanged, where a later save() to that path does not overwrite it.
    qmtest::writeFile(path, R"({"version":1,"groups":[)");
    EXPECT_EQ(QMSidebarLayout::load(path), QMSidebarLayout{});
    EXPECT_FALSE(std::filesystem::exists(path));
    std::vector<std::filesystem::path> left;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) left.push_back(entry.path());
    // One entry also shows that the two earlier saves left no extra file behind.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(qmtest::readFile(left[0]), R"({"version":1,"groups":[)");
}

// ---------------------------------------------------------------------------
// Operations

TEST(SidebarLayout, ReconcilesWithTheProjectList) {
    struct Case {
        const char* what;
        QMSidebarLayout layout;
        std::vector<std::string> projects;
        std::string expected;     // describe() of the result
        std::string favourites;   // names() of the result's favourites
    };
    // Ungrouped ids claim their place before groups do, and earlier groups before later ones. In
    // the second case B is listed both ungrouped and in G1 and stays ungrouped, X has no project
    // and goes, and C is new and goes in front, giving "C B | G1: A".
    const Case cases[] = {
        {"empty layout", QMSidebarLayout{}, {"A", "B", "C"}, "A B C", ""},
        {"first claim wins, unknown dropped, new projects first",
         QMSidebarLayout{1, {group("G1", true, {"A", "B"})}, ids({"X", "B"}), {}}, {"A", "B", "C"}, "C B | G1: A", ""},
        {"an id in two groups stays in the earlier one",
         QMSidebarLayout{1, {group("G1", true, {"A"}), group("G2", false, {"A", "B"})}, {}, {}}, {"A", "B"},
         " | G1: A | G2-: B", ""},
        {"unknown and repeated favourites go, empty group stays",
         QMSidebarLayout{1, {group("G1", false, {"Z"})}, ids({"A", "B"}), ids({"B", "Z", "A", "B"})}, {"A", "B"},
         "A B | G1-:", "B A"},
        {"new projects keep the list's order and come before the placed ones",
         QMSidebarLayout{1, {}, ids({"B"}), {}}, {"C", "B", "A"}, "C A B", ""},
        {"a project list repeating an id places it once", QMSidebarLayout{}, {"A", "B", "A"}, "A B", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = c.layout.reconciled(projects(c.projects));
        EXPECT_EQ(describe(result), c.expected);
        EXPECT_EQ(names(result.favoriteIDs), c.favourites);
        EXPECT_EQ(result.version, c.layout.version);
    }

    // Ungrouped C, A keep their own order although the project list has A first, and the empty
    // group and the closed state survive, so reconciling a consistent layout is a no-op.
    QMSidebarLayout consistent{4, {group("G1", false, {"B"}), group("G2", true, {})}, ids({"C", "A"}), ids({"A"})};
    EXPECT_EQ(consistent.reconciled(projects({"A", "B", "C"})), consistent);
}

TEST(SidebarLayout, MarksAndUnmarksFavourites) {
    // The layout places no projects at all, so marking does not depend on placement. A is given
    // twice but added once, at the end, and B keeps its position; unmarking Z, which was never
    // marked, does nothing.
    QMSidebarLayout layout{1, {}, {}, ids({"B"})};
    layout.setFavorite(ids({"A", "A", "B"}), true);
    EXPECT_EQ(names(layout.favoriteIDs), "B A");
    EXPECT_TRUE(layout.isFavorite(idOf("A")));
    layout.setFavorite(ids({"B", "Z"}), false);
    EXPECT_EQ(names(layout.favoriteIDs), "A");
    EXPECT_FALSE(layout.isFavorite(idOf("B")));
}

TEST(SidebarLayout, DisplayOrderPutsFavouritesFirstInTheirOwnSection) {
    // Within a section favourites follow the section's order, not the order of the favourites
    // list: F is marked before C, yet C leads because its section comes first. The closed group
    // still contributes its ids.
    QMSidebarLayout layout{1, {group("G1", false, {"D", "E", "F"}), group("G2", true, {"G", "H"})},
                           ids({"A", "B", "C"}), ids({"F", "C", "H"})};
    EXPECT_EQ(names(layout.displayOrderIDs()), "C A B F D E H G");
    EXPECT_EQ(names(layout.placedIDs()), "A B C D E F G H");
    // Repeated ids are kept, and each half keeps its relative order.
    EXPECT_EQ(names(layout.favoritesFirst(ids({"A", "C", "A", "C"}))), "C C A A");
}

TEST(SidebarLayout, ChoosesTheMenubarProjects) {
    const auto all = projects({"A", "B", "C", "D", "E", "F", "G", "H"});
    // Reconciling an empty layout places all eight projects ungrouped in list order, which gives
    // every case the same starting point.
    QMSidebarLayout plain = QMSidebarLayout{}.reconciled(all);

    struct Case {
        const char* what;
        std::vector<std::string> favourites, active, touched;
        std::string shown, overflow;
    };
    // Favourites, active and touched projects are pinned, and the baseline of five is a minimum,
    // not a limit. The second case pins seven, F G H as favourites and A B C D as live, so all
    // seven show and only E overflows. The third pins E and G, then takes A B C to reach five.
    const Case cases[] = {
        {"nothing pinned: the first five", {}, {}, {}, "A B C D E", "F G H"},
        {"favourites and live ones are all listed, no filler",
         {"H", "G", "F"}, {"A", "B", "C"}, {"D"}, "F G H A B C D", "E"},
        {"fewer pinned than the baseline are topped up in order", {"E"}, {}, {"G"}, "E G A B C", "D F H"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QMSidebarLayout layout = plain;
        layout.setFavorite(ids(c.favourites), true);
        // Named variables are needed because both iterators of each pair must come from the same
        // vector.
        auto activeIDs = ids(c.active), touchedIDs = ids(c.touched);
        auto shown = layout.menubarProjectIDs(all, {activeIDs.begin(), activeIDs.end()},
                                              {touchedIDs.begin(), touchedIDs.end()}, QMSidebarLayout::menubarBaseline);
        EXPECT_EQ(names(shown), c.shown);
        EXPECT_EQ(names(layout.menubarOverflowIDs(all, shown)), c.overflow);
    }

    // A baseline of zero lists only the pinned projects.
    EXPECT_EQ(names(plain.menubarProjectIDs(all, {idOf("C")}, {}, 0)), "C");
}

TEST(SidebarLayout, MenubarListsProjectsTheLayoutDoesNotPlaceAfterThePlacedOnes) {
    // X is placed but has no project, so it is skipped; C has a project but no place, so it
    // follows B and A even though it leads the given list.
    QMSidebarLayout layout{1, {group("G1", true, {"A"})}, ids({"B", "X"}), {}};
    const auto given = projects({"C", "A", "B"});
    EXPECT_EQ(names(layout.menubarProjectIDs(given, {}, {}, 5)), "B A C");
    EXPECT_EQ(names(layout.menubarOverflowIDs(given, ids({"A"}))), "B C");
}
