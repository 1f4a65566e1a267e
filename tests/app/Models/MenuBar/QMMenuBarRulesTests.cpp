// The tray item's and panel's rules: what the badge counts, the status
// strip's texts, the engine and project rows' lights and controls, and the
// project menu for each server status.

#include "Models/MenuBar/QMMenuBarRules.hpp"

#include <gtest/gtest.h>

using namespace QMMenuBarRules;

namespace {

QMNotice notice(const std::string& id, bool counts) {
    QMNotice n;
    n.id = id;
    n.countsTowardBadge = counts;
    return n;
}

// Each database gets a random id, so several built for one engine remain distinct.
QMDatabase database(QMDatabaseType type, QMDatabaseStatus status, std::int64_t port = 0) {
    QMDatabase d;
    d.id = QMUUID::random();
    d.type = type;
    d.status = status;
    d.port = port;
    return d;
}

// Ports count up from 5432 in the order of the statuses, so {error, running} gives databases on
// 5432 and 5433. Every database takes the engine's type, which keeps the two consistent.
QMEngineUse::Engine engine(QMDatabaseType type, std::vector<QMDatabaseStatus> statuses) {
    QMEngineUse::Engine e;
    e.type = type;
    std::int64_t port = 5432;
    for (auto status : statuses) e.databases.push_back(database(type, status, port++));
    return e;
}

}  // namespace

// The count is the notices that ask to be counted, plus one if any mail is unread, and zero while
// the agreement isn't accepted. In the third case two notices and one unread message give 2 + 1 =
// 3. The label names a number only when something waits.
TEST(QMMenuBarRulesTests, TheBadgeCountsNoticesThatCountAndAtMostOneForMailOnceAccepted) {
    const std::vector<QMNotice> two{notice("a", true), notice("b", true)};
    const std::vector<QMNotice> quiet{notice("c", false)};
    struct Case {
        std::vector<QMNotice> notices;
        bool accepted;
        std::int64_t unread;
        std::int64_t count;
        const char* label;
    } cases[] = {
        {two, false, 4, 0, "Quillmere"},           // nothing waits before the agreement
        {{}, true, 5, 1, "Quillmere, 1 waiting"},  // mail adds one however much is unread
        {{notice("a", true), notice("b", true)}, true, 1, 3, "Quillmere, 3 waiting"},
        {quiet, true, 0, 0, "Quillmere"},
    };
    for (const auto& c : cases) {
        const auto count = waitingCount(c.notices, c.accepted, c.unread);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(accessibilityLabel(count), c.label);
    }
}

// A pending update outranks the on/off state in the text, so both (true, true) and (false, true)
// say it needs updating. The light is green only when routing is on and current; off and outdated
// are both orange.
TEST(QMMenuBarRulesTests, StatusStripTexts) {
    EXPECT_EQ(routingStatusText(false, false), ".test routing off");
    EXPECT_EQ(routingStatusText(true, false), ".test routing on");
    EXPECT_EQ(routingStatusText(true, true), ".test routing needs updating");
    EXPECT_EQ(routingStatusText(false, true), ".test routing needs updating");
    EXPECT_EQ(routingHelp(true, true), ".test routing needs updating. Open Routing.");
    EXPECT_EQ(testRoutingLight(true, false), Light::green);
    EXPECT_EQ(testRoutingLight(true, true), Light::orange);
    EXPECT_EQ(testRoutingLight(false, false), Light::orange);

    // The port appears only while mail is being caught. The help text likewise drops the unread
    // part when the number is zero.
    EXPECT_EQ(mailLightText(true, 1025), "Mail :1025");
    EXPECT_EQ(mailLightText(false, 1025), "Mail off");
    EXPECT_EQ(mailHelp(3), "3 unread. Open Mail.");
    EXPECT_EQ(mailHelp(0), "Open Mail.");
}

TEST(QMMenuBarRulesTests, EngineRowsCountTheirDatabasesAndOfferTheRightControl) {
    // SQLite databases are files without a server, so they are counted as files, with the singular
    // handled separately for each noun.
    EXPECT_EQ(engineCountText(QMDatabaseType::sqlite, 1), "1 file");
    EXPECT_EQ(engineCountText(QMDatabaseType::sqlite, 3), "3 files");
    EXPECT_EQ(engineCountText(QMDatabaseType::postgresql, 1), "1 database");
    EXPECT_EQ(engineAccessibleLabel(QMDatabaseType::mysql, 2), "MySQL, 2 databases");

    using S = QMDatabaseStatus;
    // One row sums up several databases, so statuses are ranked. Starting or stopping wins and
    // shows progress; then a running one gives green and Stop, even beside a failed one; then an
    // error gives red but can still be started. SQLite stays dim without a control even when
    // marked running, as does an engine without databases.
    struct Case {
        QMEngineUse::Engine engine;
        Light light;
        Control control;
    } cases[] = {
        {engine(QMDatabaseType::sqlite, {S::running}), Light::dim, Control::none},
        {engine(QMDatabaseType::postgresql, {}), Light::dim, Control::none},
        {engine(QMDatabaseType::postgresql, {S::stopped}), Light::dim, Control::start},
        {engine(QMDatabaseType::postgresql, {S::error}), Light::red, Control::start},
        {engine(QMDatabaseType::postgresql, {S::error, S::running}), Light::green, Control::stop},
        {engine(QMDatabaseType::mysql, {S::running, S::starting}), Light::orange, Control::progress},
        {engine(QMDatabaseType::redis, {S::stopping}), Light::orange, Control::progress},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(engineLight(c.engine), c.light);
        EXPECT_EQ(engineControl(c.engine), c.control);
    }

    // Start All and Stop All need two engines with a server.
    EXPECT_FALSE(showsStartStopAll({engine(QMDatabaseType::postgresql, {S::stopped}),
                                    engine(QMDatabaseType::sqlite, {S::stopped})}));
    // SQLite didn't count towards the two above, but Redis does. One engine is stopped and the
    // other running, so the pair needn't share a status.
    EXPECT_TRUE(showsStartStopAll({engine(QMDatabaseType::postgresql, {S::stopped}),
                                   engine(QMDatabaseType::redis, {S::running})}));
}

TEST(QMMenuBarRulesTests, ProjectRowsAndTheirMenuFollowTheServerStatus) {
    using S = QMServerStatus;
    using A = ProjectAction;
    // While a server starts or stops, the menu has neither Start, Stop nor Restart, matching the
    // progress control in the row. A building server can already be stopped. An error shows the
    // same dim light and Start as a stopped server, unlike the red of a failed engine.
    struct Case {
        S status;
        Light light;
        Control control;
        std::vector<A> actions;  // as a non-favourite
    } cases[] = {
        {S::running, Light::green, Control::stop, {A::restart, A::stop, A::openInBrowser, A::divider, A::showInApp, A::addFavorite}},
        {S::building, Light::orange, Control::stop, {A::restart, A::stop, A::openInBrowser, A::divider, A::showInApp, A::addFavorite}},
        {S::starting, Light::orange, Control::progress, {A::openInBrowser, A::divider, A::showInApp, A::addFavorite}},
        {S::stopping, Light::dim, Control::progress, {A::openInBrowser, A::divider, A::showInApp, A::addFavorite}},
        {S::stopped, Light::dim, Control::start, {A::start, A::openInBrowser, A::divider, A::showInApp, A::addFavorite}},
        {S::error, Light::dim, Control::start, {A::start, A::openInBrowser, A::divider, A::showInApp, A::addFavorite}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(projectLight(c.status), c.light);
        EXPECT_EQ(serverControl(c.status), c.control);
        EXPECT_EQ(projectActions(c.status, false), c.actions);
        // Open in Browser is listed for every status so the menu keeps its shape, but it is
        // enabled only for a running server; a building one still has it greyed out.
        EXPECT_EQ(isEnabled(A::openInBrowser, c.status), c.status == S::running);
    }
    // The favourite entry is the last one and flips with the flag, so the loop above, which passes
    // false, covers only the adding side.
    EXPECT_EQ(projectActions(S::stopped, true).back(), A::removeFavorite);
    EXPECT_EQ(title(A::removeFavorite), "Remove from Favorites");
    EXPECT_EQ(symbol(A::removeFavorite), "star.slash");
}

TEST(QMMenuBarRulesTests, OverflowProjectsAreListedAfterTheOthersOnlyWhenAskedFor) {
    auto p = [](const std::string& name) {
        QMProject project;
        project.id = QMUUID::random();
        project.name = name;
        return project;
    };
    const std::vector<QMProject> shown{p("a"), p("b")}, overflow{p("c"), p("d"), p("e")};
    // The overflow count is the number of projects beyond the shown ones, whether or not they are
    // listed. It stays 3 in both calls, which leaves a label such as "3 more" correct after
    // expanding.
    auto fewer = listedProjects(shown, overflow, false);
    EXPECT_EQ(fewer.listed.size(), 2u);
    EXPECT_EQ(fewer.overflowCount, 3u);
    auto all = listedProjects(shown, overflow, true);
    ASSERT_EQ(all.listed.size(), 5u);
    // With two shown projects in front, index 2 is the first overflow project; the overflow is
    // appended, not merged in by name.
    EXPECT_EQ(all.listed[2].name, "c");
    EXPECT_EQ(all.overflowCount, 3u);
}
