/*
 * Checks how notices are ranked, dismissed, compared and folded into groups, and how the title of
 * a running update is worded. The helpers give each notice a title equal to its id, so
 * expectations can be written as lists of ids. Grouped notices share one group key; folding turns
 * two or more of them into a single notice that takes its title from the group's summary function
 * and its message from the subjects. Dismissal then depends on the folded notice's members.
 */
#include "Models/Notices/QMNotice.hpp"
#include "Models/Notices/QMSweepTitle.hpp"

#include <gtest/gtest.h>

namespace {

QMNotice notice(std::string id, QMNotice::Level level, bool badge = true) {
    QMNotice n;
    n.id = std::move(id);
    n.level = level;
    // Copied from n.id because the parameter was moved from two lines above and its content can no
    // longer be relied on.
    n.title = n.id;
    n.countsTowardBadge = badge;
    return n;
}

// The badge flag is off here, so a folded notice that counts towards the badge must have got that
// from a member the test changed.
QMNotice grouped(std::string id, std::string subject, std::int64_t count,
                 QMNotice::Level level = QMNotice::Level::informational) {
    auto n = notice(std::move(id), level, false);
    n.systemImage = "shippingbox";
    // The shared key "packages" is what makes these notices fold together, and it returns in the
    // folded id "group.packages". The counts are added up and the subjects joined.
    n.group = QMNotice::Group{"packages", std::move(subject), count,
                              [](std::int64_t total, std::int64_t members) {
                                  // The text has no full stop, so the tests can see folding add
                                  // one.
                                  return std::to_string(total) + " updates in " + std::to_string(members);
                              },
                              QMNotice::Action{"Update All\u2026", QMNotice::Action::Opens::mainWindow, [] {}}};
    return n;
}

std::vector<std::string> ids(const std::vector<QMNotice>& list) {
    std::vector<std::string> out;
    for (const auto& n : list) out.push_back(n.id);
    return out;
}

using L = QMNotice::Level;

TEST(QMNotice, LevelsHaveTheirTintDismissalAndRawValues) {
    // Raw values outside 0 to 2 give no level at all; they aren't clamped to the nearest one.
    EXPECT_EQ(QMNotice::levelFromRaw(0), L::informational);
    EXPECT_EQ(QMNotice::levelFromRaw(2), L::blocking);
    EXPECT_EQ(QMNotice::levelFromRaw(3), std::nullopt);
    EXPECT_EQ(QMNotice::levelFromRaw(-1), std::nullopt);
    EXPECT_EQ(QMNotice::dismissal(L::informational), QMNotice::Dismissal::permanent);
    EXPECT_EQ(QMNotice::dismissal(L::attention), QMNotice::Dismissal::untilRelaunch);
    EXPECT_EQ(QMNotice::dismissal(L::blocking), QMNotice::Dismissal::never);
    EXPECT_EQ(QMNotice::tint(L::attention), QMNotice::Tint::orange);
    EXPECT_EQ(QMNotice::tint(L::blocking), QMNotice::Tint::ember);
}

TEST(QMNotice, OrderingRanksBlockingThenProgressThenLevelAndIsStable) {
    EXPECT_TRUE(QMNotice::ordered({}).empty());
    auto progress = notice("progress", L::informational, false);
    progress.progress = QMNotice::Progress{"Updating", std::nullopt, std::nullopt};
    auto list = QMNotice::ordered({notice("i1", L::informational), notice("a", L::attention),
                                   notice("i2", L::informational), progress, notice("b", L::blocking)});
    // The progress notice is only informational but comes before attention, because running work
    // ranks just below blocking. "i1" and "i2" are equal in rank and keep the order they were
    // given in.
    EXPECT_EQ(ids(list), (std::vector<std::string>{"b", "progress", "a", "i1", "i2"}));
}

// A group is judged by its members, not by its own level. The informational group with a blocking
// member can't be dismissed, while the group marked blocking can, since each of its members could
// be. Running progress prevents dismissal even at a level that otherwise allows it.
TEST(QMNotice, DismissibilityFollowsLevelProgressAndMembers) {
    struct Case {
        const char* name;
        QMNotice n;
        bool dismissible;
    };
    auto withProgress = notice("p", L::attention);
    withProgress.progress = QMNotice::Progress{"Updating", QMSweepProgress{1, 3, "Blog"}, std::nullopt};
    auto groupWithBlocking = notice("g", L::informational);
    groupWithBlocking.members = {notice("m1", L::informational), notice("m2", L::blocking)};
    auto groupAllSoft = notice("g", L::blocking);
    groupAllSoft.members = {notice("m1", L::informational), notice("m2", L::attention)};
    for (const auto& c : std::vector<Case>{{"informational", notice("i", L::informational), true},
                                           {"attention", notice("a", L::attention), true},
                                           {"blocking", notice("b", L::blocking), false},
                                           {"progress", withProgress, false},
                                           {"group with a blocking member", groupWithBlocking, false},
                                           {"group of dismissible members", groupAllSoft, true}})
        EXPECT_EQ(c.n.isDismissible(), c.dismissible) << c.name;
}

// Equality covers what the notice says, not how it is drawn or what it triggers. The action and
// the group carry callables, for which C++ has no general comparison, so they have to stay out of
// it.
TEST(QMNotice, EqualityIgnoresImageActionGroupAndBadge) {
    auto a = notice("x", L::attention);
    auto b = a;
    b.systemImage = "eye";
    b.action = QMNotice::Action{"Go", QMNotice::Action::Opens::settings, [] {}};
    b.countsTowardBadge = !a.countsTowardBadge;
    b.group = grouped("x", "s", 1).group;
    EXPECT_EQ(a, b);
    b.message = "detail";
    EXPECT_NE(a, b);
    auto c = a;
    c.progress = QMNotice::Progress{"Updating", QMSweepProgress{0, 2, ""}, std::nullopt};
    auto d = c;
    EXPECT_EQ(c, d);
    // The change sits deep inside the progress value, so equality must compare the sweep's current
    // item as well, not just whether progress exists.
    d.progress->sweep->current = "Blog";
    EXPECT_NE(c, d);
    auto e = a;
    e.members = {notice("m", L::informational)};
    EXPECT_NE(a, e);
}

TEST(QMNoticeEntry, FoldsAGroupAtItsFirstMembersPlace) {
    EXPECT_TRUE(QMNoticeEntry::entries({}).empty());
    auto list = std::vector<QMNotice>{notice("a", L::attention), grouped("p1", "Blog", 3),
                                      notice("i", L::informational), grouped("p2", "Shop", 2, L::attention)};
    // Only the first member counts towards the badge and only the second has level attention. The
    // folded notice must show both, so it takes the badge from any member and the highest level
    // among them.
    list[1].countsTowardBadge = true;
    auto entries = QMNoticeEntry::entries(list);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].id(), "a");
    EXPECT_EQ(entries[1].id(), "group.packages");
    EXPECT_EQ(entries[2].id(), "i");

    auto folded = entries[1].notice();
    EXPECT_EQ(folded.id, "group.packages");
    // The total is 3 + 2 = 5 over two members, and the full stop is added by folding. The entry
    // sits at index 1, where the first member was; the second member's place disappears.
    EXPECT_EQ(folded.title, "5 updates in 2.");
    EXPECT_EQ(folded.message, "Blog and Shop");
    EXPECT_EQ(folded.level, L::attention);
    EXPECT_TRUE(folded.countsTowardBadge);
    EXPECT_EQ(folded.systemImage, "shippingbox");
    ASSERT_TRUE(folded.action);
    EXPECT_EQ(folded.action->label, "Update All\u2026");
    EXPECT_EQ(ids(folded.members), (std::vector<std::string>{"p1", "p2"}));
    // The parts live on as members, and the folded notice belongs to no group itself.
    EXPECT_FALSE(folded.group);
    EXPECT_EQ(ids(QMNoticeEntry::folded(list)), (std::vector<std::string>{"a", "group.packages", "i"}));
}

TEST(QMNoticeEntry, AGroupOfOneStaysSingleAndTitlesKeepOneFullStop) {
    auto single = QMNoticeEntry::entries({grouped("p1", "Blog", 1)});
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].id(), "p1");
    EXPECT_EQ(single[0].notice().title, "p1");

    auto a = grouped("p1", "A", 1), b = grouped("p2", "B", 1), c = grouped("p3", "C", 1);
    // Only the first member's summary is replaced, so the title also shows whose function is used.
    // It already ends with a full stop, and folding must not add a second.
    a.group->summary = [](std::int64_t, std::int64_t) { return std::string("Done."); };
    auto folded = QMNoticeEntry::folded({a, b, c});
    ASSERT_EQ(folded.size(), 1u);
    EXPECT_EQ(folded[0].title, "Done.");
    EXPECT_EQ(folded[0].message, "A, B, and C");
}

// The sweep holds the number of finished items, so the one in progress is that plus one: {1, 5}
// reads "2 of 5". At {5, 5} it is capped, since "6 of 5" would make no sense. A total of one drops
// the count, and a missing or zero total drops the name too.
TEST(QMSweepTitle, CountsTheItemInProgress) {
    struct Case {
        std::optional<QMSweepProgress> progress;
        const char* expected;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, "Updating\u2026"},
                                           {QMSweepProgress{0, 0, "Blog"}, "Updating\u2026"},
                                           {QMSweepProgress{0, 1, "Blog"}, "Updating Blog\u2026"},
                                           {QMSweepProgress{1, 5, "Blog"}, "Updating Blog (2 of 5)\u2026"},
                                           {QMSweepProgress{5, 5, ""}, "Updating 5 of 5\u2026"}})
        EXPECT_EQ(qm::sweepTitle("Updating", c.progress), c.expected);
}

}  // namespace
