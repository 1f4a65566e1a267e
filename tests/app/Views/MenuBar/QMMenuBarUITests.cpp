// The tray panel and the tray item, offscreen: the locked panel, the notices
// with a group that folds, the status strip, the engine rows and their
// controls, the project rows with the overflow button and the project menu,
// the item's badge, its notifier hand-off and its window requests, and where
// the popup goes beside the tray.

#include "Models/Help/QMEULA.hpp"
#include "Services/Async/QMKitThread.hpp"
#include "Services/QMAppNotificationCenter.hpp"
#include "ViewModels/Databases/QMDatabaseViewModel.hpp"
#include "ViewModels/Mail/QMMailViewModel.hpp"
#include "ViewModels/Servers/QMServerViewModel.hpp"
#include "Views/MenuBar/QMMenuBarLabel.hpp"
#include "Views/MenuBar/QMMenuBarPanel.hpp"
#include "Views/MenuBar/QMMenuBarView.hpp"
#include "Models/MenuBar/QMMenuBarRules.hpp"
#include "Views/MenuBar/QMMenuBarWidgets.hpp"

#include "QMAppTestSupport.hpp"
#include "QMMemoryPreferenceStore.hpp"
#include "../../ViewModels/QMAppViewModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QToolButton>
#include <QUrl>

namespace qmtest {
// Sets just the fields these tests read back; the title is derived from the id, so "lone" becomes
// "Notice lone". Group and badge settings keep their defaults, and a test that needs them fills
// them in afterwards.
inline QMNotice notice(const std::string& id, QMNotice::Level level) {
    QMNotice n;
    n.id = id;
    n.level = level;
    n.title = "Notice " + id;
    n.systemImage = "exclamationmark.triangle";
    return n;
}
}  // namespace qmtest

namespace {

// One panel with its models and a record of whatever it asks the program to do. Members are
// destroyed in reverse order, so view, declared last, goes first, while the models, the store and
// the vectors its callbacks write to are still alive. Keep it last when adding members.
struct Panel {
    QMKitThread kit;  // first: the models below use its context until they go
    qmtest::AppStateFixture app;
    qmtest::MemoryPreferenceStore store;
    QMDatabaseViewModel databases;
    // Built from app.state and the kit's executor, so both must be declared above it.
    QMMailViewModel mail{QMMailStore(app.state / "mail"), kit.executor()};
    std::vector<QMNotice> notices;
    std::vector<std::string> calls;
    std::vector<QUrl> opened;
    std::vector<std::string> dismissed;
    // The answer given to the engine-stop prompt. It starts as a refusal, so a test that wants the
    // stop to go through must set it.
    bool confirmStop = false;
    std::unique_ptr<QMMenuBarView> view;

    explicit Panel(bool accepted = true) {
        // The view unlocks on the stored version, so this has to be in the store before make()
        // builds the view.
        if (accepted) store.set(QMEULA::currentVersion().toStdString(), QMEULA::acceptedVersionKey);
    }

    // Builds and shows the view. The tests call it once, after any state the first build should
    // already show, and before find() or texts(), which dereference view. A second call would
    // destroy the first view and leave references to it dangling. The callbacks record instead of
    // acting, so one comparison with calls checks both which requests were made and in what order.
    QMMenuBarView& make() {
        QMMenuBarView::Context context;
        context.appVM = app.model.get();
        context.dbVM = &databases;
        context.mail = &mail;
        context.store = &store;
        // Reads the vector afresh at each call, so a test can assign panel.notices and then
        // rebuild.
        context.notices = [this] { return notices; };
        context.dismiss = [this](const QMNotice& n) { dismissed.push_back(n.id); };
        context.openMainWindow = [this] { calls.push_back("main"); };
        context.openSettingsWindow = [this] { calls.push_back("settings"); };
        context.openWhatsNew = [this] { calls.push_back("whatsnew"); };
        context.checkForUpdates = [this] { calls.push_back("updates"); };
        context.quit = [this] { calls.push_back("quit"); };
        // Records the question before answering, so a refused stop still leaves an entry such as
        // "confirm shop".
        context.confirmEngineStop = [this](const QMDatabase& db) {
            calls.push_back("confirm " + db.name);
            return confirmStop;
        };
        context.openURL = [this](const QUrl& url) { opened.push_back(url); };
        view = std::make_unique<QMMenuBarView>(std::move(context));
        view->show();
        return *view;
    }

    // Lets a rebuild asked for by a change run.
    void settle() { qmtest::spin(std::chrono::milliseconds(30)); }

    // Searches the whole tree under the view and gives null when no child has both the name and
    // the type. A rebuild can replace widgets, so look them up again after settle() instead of
    // keeping pointers across it.
    template <class T = QWidget>
    T* find(const QString& name) const {
        return view->findChild<T*>(name);
    }
    // Gathers the non-empty labels below the named widget. A label that itself bears the name is
    // not among its own children, so its text has to be read through find<QLabel>(). An absent
    // widget gives an empty list, which makes a contains() check fail rather than crash.
    QStringList texts(const QString& name) const {
        QStringList out;
        if (auto* widget = find(name))
            for (auto* label : widget->findChildren<QLabel*>())
                if (!label->text().isEmpty()) out << label->text();
        return out;
    }
};

// The assertion returns from this helper, not from the test that called it: a null widget is
// reported as a failure, the click is skipped and the test carries on. The press lands 4 pixels
// from the left edge at half height, so at (4, 12) on a row 24 high.
void click(QWidget* widget) {
    ASSERT_NE(widget, nullptr);
    QTest::mouseClick(widget, Qt::LeftButton, {}, QPoint(4, widget->height() / 2));
}

// Adds the port the engine rows display; the SQLite cases pass 0 because their row has none to
// show.
QMDatabase database(const std::string& name, QMDatabaseType type, QMDatabaseStatus status, std::int64_t port) {
    auto d = qmtest::database(name, type, status);
    d.port = port;
    return d;
}

// Swaps in a whole new server for the project through its view model, so the panel learns of it as
// a change in the state and needs settle() before its rows are checked.
void setStatus(QMAppViewModel& state, const QMProject& p, QMServerStatus status) {
    state.serverViewModel(p)->setServer(qmtest::server(p, status));
}

}  // namespace

// An acceptance of another version must count for nothing, so the lock has to hold with an older
// version stored as well.
TEST(QMMenuBarUITests, TheLockedPanelOffersOnlyOpeningAndQuittingUntilTheAgreementIsAccepted) {
    for (const char* stored : {"", "some-older-version"}) {
        Panel panel(false);
        if (*stored) panel.store.set(std::string(stored), QMEULA::acceptedVersionKey);
        // Gives the panel something it could show, so that the absence of the full menu below is
        // down to the lock and not to an empty state.
        panel.notices = {qmtest::notice("n1", QMNotice::Level::attention)};
        auto& view = panel.make();
        EXPECT_TRUE(view.isLocked());
        ASSERT_NE(panel.find("menuLocked"), nullptr);
        EXPECT_EQ(panel.find("menuFull"), nullptr);
        EXPECT_TRUE(panel.texts("menuLocked").contains("Review and accept the license agreement to start using Quillmere."));
        click(panel.find("menuOpenApp"));
        click(panel.find("menuQuit"));
        EXPECT_EQ(panel.calls, (std::vector<std::string>{"main", "quit"}));
    }
}

TEST(QMMenuBarUITests, HeaderMenuAndNoticesWithAGroupThatFolds) {
    Panel panel;
    auto& view = panel.make();
    // No notices: no section and no title for it.
    EXPECT_EQ(panel.find("menuNotices"), nullptr);
    // The menu is a child of the view, so its actions can be read and triggered without popping it
    // up, which would wait for input.
    auto* menu = panel.find<QMenu>("menuMoreMenu");
    ASSERT_NE(menu, nullptr);
    QStringList items;
    for (auto* action : menu->actions()) items << (action->isSeparator() ? "-" : action->text());
    EXPECT_EQ(items, (QStringList{"Check for Updates\u2026", "What\u2019s New\u2026", "Settings\u2026", "-", "Quit Quillmere"}));
    // Triggers the entries from top to bottom, so the recorded calls must follow the menu's order;
    // an entry wired to the wrong callback shows up as a swapped name.
    for (auto* action : menu->actions())
        if (!action->isSeparator()) action->trigger();
    EXPECT_EQ(panel.calls, (std::vector<std::string>{"updates", "whatsnew", "settings", "quit"}));
    EXPECT_EQ(panel.find<QToolButton>("menuMore")->accessibleName(), "More");
    EXPECT_TRUE(panel.texts("menuHeader").contains(QMMenuBarView::appVersionString()));

    // Two notices of one group fold into one entry; a lone one opens the main
    // window when it has no action.
    auto grouped = [](const std::string& id, const std::string& subject) {
        auto n = qmtest::notice(id, QMNotice::Level::informational);
        QMNotice::Group group;
        group.id = "updates";
        group.subject = subject;
        group.count = 2;
        // Receives the counts of the group's notices added up, and the number of notices: u1 and
        // u2 carry 2 each, which gives 4 and 2, hence "4 updates in 2 projects".
        group.summary = [](std::int64_t total, std::int64_t count) {
            return std::to_string(total) + " updates in " + std::to_string(count) + " projects";
        };
        n.group = group;
        return n;
    };
    panel.notices = {qmtest::notice("lone", QMNotice::Level::attention), grouped("u1", "shop"), grouped("u2", "blog")};
    // Drops the four calls the menu left, so the next comparison sees the click on the notice
    // alone.
    panel.calls.clear();
    // The notices here are a plain vector that announces no change, so the rebuild is asked for
    // directly instead of through settle().
    view.rebuild();
    ASSERT_NE(panel.find("menuNotices"), nullptr);
    EXPECT_TRUE(panel.texts("menuNotices").contains("Needs Attention"));
    click(panel.find("menuNotice:lone"));
    EXPECT_EQ(panel.calls, std::vector<std::string>{"main"});
    auto* group = panel.find("menuNoticeGroup:updates");
    ASSERT_NE(group, nullptr);
    EXPECT_TRUE(panel.texts("menuNoticeGroup:updates").contains("4 updates in 2 projects"));
    EXPECT_TRUE(panel.texts("menuNoticeGroup:updates").contains("shop and blog"));
    EXPECT_EQ(panel.find("menuNoticeMember:u1"), nullptr);
    // The group starts folded, with no member rows; the click unfolds it, but the rows appear only
    // once the rebuild has run.
    click(group->findChild<QWidget*>("menuNoticeGroupHeader"));
    panel.settle();
    EXPECT_NE(panel.find("menuNoticeMember:u1"), nullptr);
    EXPECT_EQ(panel.find("menuNoticeGroupHeader")->accessibleDescription(), "Hides the list");
    // Looked up again because the rebuild may have replaced the group found earlier.
    click(panel.find("menuNoticeGroup:updates")->findChild<QWidget*>("menuNoticeGroupHeader"));
    panel.settle();
    EXPECT_EQ(panel.find("menuNoticeMember:u1"), nullptr);
    // Folding must also take the group's id out of the view's own set, or the next rebuild would
    // unfold it again.
    EXPECT_TRUE(view.expandedNoticeGroups().empty());
}

TEST(QMMenuBarUITests, StatusStripShowsRoutingAndMailAndOpensTheirPages) {
    Panel panel;
    auto& state = *panel.app.model;
    // Set before make(), so the first build already shows them. Routing is enabled but out of
    // date, which turns its light orange rather than green, while the proxy light stays dim.
    state.setDnsRunning(true);
    state.setTestRoutingEnabled(true);
    state.setTestRoutingNeedsUpdate(true);
    panel.make();
    EXPECT_EQ(panel.find("menuRouting")->toolTip(), ".test routing needs updating. Open Routing.");
    EXPECT_EQ(panel.find("menuLightTest")->findChild<QMMenuDot*>("dot")->color(),
              qm::menubar::lightColor(QMMenuBarRules::Light::orange, panel.view.get()));
    EXPECT_EQ(panel.find("menuLightProxy")->findChild<QMMenuDot*>("dot")->color(),
              qm::menubar::lightColor(QMMenuBarRules::Light::dim, panel.view.get()));
    EXPECT_TRUE(panel.texts("menuMail").contains("Mail off"));
    EXPECT_EQ(panel.find("menuMailBadge"), nullptr);
    EXPECT_EQ(panel.find("menuMail")->toolTip(), "Open Mail.");

    QMMailStatus running;
    running.isRunning = true;
    running.port = 2525;
    panel.mail.applyDaemonMailStatus(running);
    // Each capture has an id of its own, so the three count as three unread messages, the number
    // that the badge and the tooltip must both show.
    for (int i = 0; i < 3; ++i) {
        QMMailMessage message;
        message.id = QMUUID::random();
        panel.mail.applyDaemonCapture(message);
    }
    panel.settle();
    EXPECT_TRUE(panel.texts("menuMail").contains("Mail :2525"));
    ASSERT_NE(panel.find<QLabel>("menuMailBadge"), nullptr);
    EXPECT_EQ(panel.find<QLabel>("menuMailBadge")->text(), "3");
    EXPECT_EQ(panel.find("menuMail")->toolTip(), "3 unread. Open Mail.");

    click(panel.find("menuMail"));
    EXPECT_EQ(state.sidebarSelection(), QMSidebarSelection::mail());
    click(panel.find("menuRouting"));
    EXPECT_EQ(state.sidebarSelection(), QMSidebarSelection::routing());
    // Each click does two things: it selects the page and asks for the main window, hence one
    // "main" per click.
    EXPECT_EQ(panel.calls, (std::vector<std::string>{"main", "main"}));
}

TEST(QMMenuBarUITests, EngineRowsInOrderWithCountsPortsAndControls) {
    Panel panel;
    auto& state = *panel.app.model;
    panel.make();
    EXPECT_TRUE(panel.texts("menuServices").contains("No databases configured"));
    EXPECT_EQ(panel.find("menuStartAll"), nullptr);

    // Only SQLite: a row counted in files, without port, control or Start All.
    state.setDatabases({database("a.sqlite", QMDatabaseType::sqlite, QMDatabaseStatus::stopped, 0),
                        database("b.sqlite", QMDatabaseType::sqlite, QMDatabaseStatus::stopped, 0),
                        database("c.sqlite", QMDatabaseType::sqlite, QMDatabaseStatus::stopped, 0)});
    panel.settle();
    auto* sqlite = panel.find("menuEngine:SQLite");
    ASSERT_NE(sqlite, nullptr);
    EXPECT_EQ(sqlite->findChild<QLabel*>("menuEngineCount")->text(), "3 files");
    EXPECT_EQ(sqlite->findChild<QLabel*>("menuEnginePort"), nullptr);
    // With no name given, this matches a button of whatever name, so it rules out start and stop
    // controls alike.
    EXPECT_EQ(sqlite->findChild<QToolButton*>(), nullptr);
    EXPECT_EQ(panel.find("menuStartAll"), nullptr);

    // MySQL, PostgreSQL, MySQL: rows in first-occurrence order; the running
    // database's port; a stop that the prompt declines does nothing.
    state.setDatabases({database("auth", QMDatabaseType::mysql, QMDatabaseStatus::stopped, 3306),
                        database("shop", QMDatabaseType::postgresql, QMDatabaseStatus::running, 5433),
                        database("blog", QMDatabaseType::mysql, QMDatabaseStatus::error, 3307)});
    panel.settle();
    // Keeps just the row containers. The colon in the prefix matters: inner widgets such as
    // menuEngineRow and menuEngineCount start with the same letters and would otherwise be listed
    // too.
    QStringList order;
    for (auto* row : panel.find("menuEngineList")->findChildren<QWidget*>(Qt::FindChildrenRecursively))
        if (row->objectName().startsWith("menuEngine:")) order << row->objectName();
    EXPECT_EQ(order, (QStringList{"menuEngine:MySQL", "menuEngine:PostgreSQL"}));
    auto* mysql = panel.find("menuEngine:MySQL");
    EXPECT_EQ(mysql->findChild<QLabel*>("menuEngineCount")->text(), "2 databases");
    EXPECT_EQ(mysql->findChild<QMMenuRow*>("menuEngineRow")->accessibleName(), "MySQL, 2 databases");
    // One MySQL database is stopped and the other has an error: the error decides the light of the
    // shared row.
    EXPECT_EQ(mysql->findChild<QMMenuDot*>("dot")->color(), qm::menubar::lightColor(QMMenuBarRules::Light::red, mysql));
    auto* start = mysql->findChild<QToolButton*>("startGlyph");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->toolTip(), "Start MySQL");
    auto* postgres = panel.find("menuEngine:PostgreSQL");
    EXPECT_EQ(postgres->findChild<QLabel*>("menuEnginePort")->text(), ":5433");
    auto* stop = postgres->findChild<QToolButton*>("stopGlyph");
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->toolTip(), "Stop PostgreSQL");
    stop->click();
    EXPECT_EQ(panel.calls, std::vector<std::string>{"confirm shop"});
    // Index 1 is shop, as the state keeps the order given to setDatabases(). It still runs because
    // confirmStop is false.
    EXPECT_EQ(state.databases()[1].status, QMDatabaseStatus::running);
    // Both buttons are expected together, since PostgreSQL is running while MySQL has databases to
    // start.
    ASSERT_NE(panel.find("menuStartAll"), nullptr);
    ASSERT_NE(panel.find("menuStopAll"), nullptr);

    // A row unfolds to its databases' names and folds again.
    click(mysql->findChild<QMMenuRow*>("menuEngineRow"));
    panel.settle();
    ASSERT_NE(panel.find("menuEngineDatabases"), nullptr);
    // The unfolded row lists its own engine's databases whatever their status, so the stopped auth
    // and the failed blog appear and shop does not.
    EXPECT_EQ(panel.texts("menuEngineDatabases"), (QStringList{"auth", "blog"}));
    EXPECT_EQ(panel.find("menuEngine:MySQL")->findChild<QMMenuRow*>("menuEngineRow")->accessibleDescription(),
              "Hides the list");
    click(panel.find("menuEngine:MySQL")->findChild<QMMenuRow*>("menuEngineRow"));
    panel.settle();
    EXPECT_EQ(panel.find("menuEngineDatabases"), nullptr);
}

TEST(QMMenuBarUITests, ProjectRowsStarsOverflowAndTheProjectMenu) {
    Panel panel;
    auto& state = *panel.app.model;
    // Names count from 1 but indexes, ports and folders from 0: projects[3] is "p4" on port 8083
    // in folder "p3". The checks below mix names and indexes, so keep the two apart.
    std::vector<QMProject> projects;
    for (int i = 0; i < 6; ++i)
        projects.push_back(qmtest::project("p" + std::to_string(i + 1), 8080 + i, panel.app.state / ("p" + std::to_string(i))));
    state.setProjects(projects);
    auto& view = panel.make();

    // Five rows, none with a star column; the sixth is overflow.
    auto rows = [&] {
        // The prefix "menuProject:" is 12 characters long, so mid(12) leaves the project's name.
        QStringList names;
        for (auto* row : panel.find("menuProjectList")->findChildren<QMMenuRow*>())
            if (row->objectName().startsWith("menuProject:")) names << row->objectName().mid(12);
        return names;
    };
    EXPECT_EQ(rows(), (QStringList{"p1", "p2", "p3", "p4", "p5"}));
    EXPECT_EQ(panel.find("menuProjectStar"), nullptr);
    EXPECT_EQ(panel.find<QLabel>("menuShowAllCount")->text(), "+1");
    click(panel.find("menuShowAll"));
    panel.settle();
    EXPECT_EQ(rows().size(), 6);
    EXPECT_EQ(panel.find<QLabel>("menuShowAllTitle")->text(), "Show Fewer");
    EXPECT_EQ(panel.find("menuShowAllCount"), nullptr);

    // A favourite gives every row the star column; only its star shows.
    state.setFavorite({projects[5].id}, true);
    panel.settle();
    EXPECT_EQ(rows().front(), "p6");
    // Counts what still belongs to the view, so rows left over from an earlier build would push
    // this above six. Each row has a star label; the tooltip tells the one that shows its star
    // from those that hold the space.
    const auto stars = panel.view->findChildren<QLabel*>("menuProjectStar");
    EXPECT_EQ(stars.size(), 6);
    EXPECT_EQ(std::count_if(stars.begin(), stars.end(), [](QLabel* star) { return star->toolTip() == "Favorite"; }), 1);

    // The overflow goes away (one project fewer); the choice stays.
    state.setProjects({projects[0], projects[1], projects[2], projects[3], projects[5]});
    panel.settle();
    EXPECT_EQ(rows().size(), 5);
    EXPECT_EQ(panel.find("menuShowAll"), nullptr);
    EXPECT_TRUE(view.showsAllProjects());

    // Statuses: a first build shows its note; an error offers Start.
    setStatus(state, projects[0], QMServerStatus::starting);
    // The build note comes from console output during a start: p1 gets these lines and shows the
    // note, while p3, also starting but with an empty console, is checked for its progress bar.
    state.serverViewModel(projects[0])->appendConsole("Building for debugging...");
    state.serverViewModel(projects[0])->appendConsole("Fetching https://github.com/vapor/vapor.git");
    setStatus(state, projects[1], QMServerStatus::error);
    setStatus(state, projects[2], QMServerStatus::starting);
    panel.settle();
    auto* building = panel.find("menuProject:p1");
    ASSERT_NE(building->findChild<QLabel*>("menuProjectBuildNote"), nullptr);
    EXPECT_NE(building->findChild<QToolButton*>("stopGlyph"), nullptr);
    EXPECT_NE(panel.find("menuProject:p2")->findChild<QToolButton*>("startGlyph"), nullptr);
    EXPECT_NE(panel.find("menuProject:p3")->findChild<QWidget*>("miniProgress"), nullptr);

    auto menuOf = [&](const QMProject& p) {
        // Made without a parent, so the caller owns the menu and the unique_ptr must delete it.
        std::unique_ptr<QMenu> menu(view.projectMenu(p, nullptr));
        QStringList items;
        for (auto* action : menu->actions())
            items << (action->isSeparator() ? "-" : action->text() + (action->isEnabled() ? "" : " (off)"));
        return items;
    };
    EXPECT_EQ(menuOf(projects[1]), (QStringList{"Start", "Open in Browser (off)", "-", "Show in Quillmere", "Add to Favorites"}));
    // A project that is still starting offers neither Start nor Stop in its menu, unlike p2 above,
    // whose error makes Start available.
    EXPECT_EQ(menuOf(projects[2]), (QStringList{"Open in Browser (off)", "-", "Show in Quillmere", "Add to Favorites"}));
    EXPECT_EQ(menuOf(projects[5]).back(), "Remove from Favorites");

    // Open in Browser on a running project, Show in Quillmere, favourite.
    setStatus(state, projects[3], QMServerStatus::running);
    // Built after the status change, because the entries are enabled or not according to the state
    // when the menu is made. Triggering a disabled action does nothing, so a browser entry that
    // stayed off would leave panel.opened empty.
    std::unique_ptr<QMenu> menu(view.projectMenu(projects[3], nullptr));
    for (auto* action : menu->actions()) {
        if (action->text() == "Open in Browser" || action->text() == "Show in Quillmere" ||
            action->text() == "Add to Favorites")
            action->trigger();
    }
    ASSERT_EQ(panel.opened.size(), 1u);
    EXPECT_EQ(panel.opened[0].toString(), "http://localhost:8083");
    EXPECT_EQ(state.selectedProjectID(), projects[3].id);
    // Opening the browser and adding a favourite must not bring up the main window; the single
    // "main" is from Show in Quillmere.
    EXPECT_EQ(panel.calls, std::vector<std::string>{"main"});
    EXPECT_TRUE(state.isFavorite(projects[3].id));
}

// With a thousand projects a rebuild is costly: the hidden panel does none,
// and shows what changed meanwhile once it is shown again.
TEST(QMMenuBarUITests, AHiddenPanelDoesNoWorkAndIsCurrentWhenShown) {
    Panel panel;
    auto& state = *panel.app.model;
    std::vector<QMProject> projects;
    for (int i = 0; i < 1000; ++i)
        projects.push_back(qmtest::project("p" + std::to_string(i), 9000 + i, panel.app.state / ("p" + std::to_string(i))));
    state.setProjects(projects);
    auto& view = panel.make();
    // Connected after make(), so the first build is not counted and the count starts at zero for
    // the hidden period.
    int rebuilds = 0;
    QObject::connect(&view, &QMMenuBarView::rebuilt, [&] { ++rebuilds; });
    view.hide();
    for (int i = 0; i < 50; ++i) setStatus(state, projects[static_cast<std::size_t>(i)], QMServerStatus::running);
    state.setFavorite({projects[999].id}, true);
    // Leaves time for a deferred rebuild to run; without this wait the zero below would hold even
    // if one had been queued.
    panel.settle();
    EXPECT_EQ(rebuilds, 0);

    view.show();
    // The 51 changes made while hidden collapse into one rebuild, and it happens within show():
    // nothing spins the event loop in between.
    EXPECT_EQ(rebuilds, 1);
    // The folded list has room for five of the thousand projects; p999 is among them because its
    // new favourite mark moves it to the front.
    EXPECT_TRUE(panel.find(QStringLiteral("menuProject:p999")));
    EXPECT_TRUE(panel.find(QStringLiteral("menuProject:p0")));
}

TEST(QMMenuBarUITests, TheTrayItemCountsWhatWaitsTellsTheNotifierAndOpensWindows) {
    std::vector<QMNotice> notices;
    bool accepted = false;
    std::int64_t unread = 2;
    // One entry per call to the notifier, each holding the ids it was given, so the size tells
    // whether it was called again.
    std::vector<std::vector<std::string>> notified;
    std::vector<std::string> opened;
    QMMenuBarLabel::Inputs inputs;
    // The inputs capture the locals by reference: the test changes a local, then calls refresh()
    // to have the label read it. The label is declared after them, so it is destroyed before they
    // are.
    inputs.notices = [&] { return notices; };
    inputs.accepted = [&] { return accepted; };
    inputs.unreadMail = [&] { return unread; };
    inputs.notify = [&](const std::vector<QMNotice>& list) {
        std::vector<std::string> ids;
        for (const auto& n : list) ids.push_back(n.id);
        notified.push_back(ids);
    };
    inputs.openMainWindow = [&] { opened.push_back("main"); };
    inputs.openSettingsWindow = [&] { opened.push_back("settings"); };
    auto counting = [](const std::string& id, bool counts) {
        auto n = qmtest::notice(id, QMNotice::Level::attention);
        n.countsTowardBadge = counts;
        return n;
    };
    notices = {counting("a", true), counting("b", true)};

    QMMenuBarLabel label(inputs, false);
    // Not accepted: nothing waits, and the notifier hears an empty list once.
    EXPECT_EQ(label.accessibilityLabel(), "Quillmere");
    EXPECT_FALSE(label.isBadged());
    EXPECT_EQ(notified, (std::vector<std::vector<std::string>>{{}}));

    accepted = true;
    label.refresh();
    // Two counting notices plus one for mail make 3: unread mail adds a single item, not one for
    // each of its 2 messages.
    EXPECT_EQ(label.accessibilityLabel(), "Quillmere, 3 waiting");
    EXPECT_TRUE(label.isBadged());
    ASSERT_EQ(notified.size(), 2u);
    EXPECT_EQ(notified.back(), (std::vector<std::string>{"a", "b"}));
    // The same ids again tell the notifier nothing new; a notice that does
    // not count still reaches it.
    label.refresh();
    EXPECT_EQ(notified.size(), 2u);
    // The notice doesn't count and no mail is unread, so the number disappears, yet the changed id
    // list still goes to the notifier.
    notices = {counting("c", false)};
    unread = 0;
    label.refresh();
    EXPECT_EQ(label.accessibilityLabel(), "Quillmere");
    EXPECT_EQ(notified.back(), std::vector<std::string>{"c"});

    // Requests are delivered within post(), as nothing waits before the check, and two equal ones
    // in a row are not merged.
    QMAppNotificationCenter::shared().post(QMAppNotificationCenter::openMainWindow);
    QMAppNotificationCenter::shared().post(QMAppNotificationCenter::openMainWindow);
    QMAppNotificationCenter::shared().post(QMAppNotificationCenter::openSettingsWindow);
    EXPECT_EQ(opened, (std::vector<std::string>{"main", "main", "settings"}));
}

TEST(QMMenuBarUITests, ThePopupSitsBesideTheTrayItemAndStaysOnTheScreen) {
    const QRect screen(0, 0, 1920, 1080);
    const QSize size(260, 400);
    // In the first case the item's centre is x 1811; half the popup's 260 to the left gives 1681,
    // whose right edge would pass 1920, so x becomes 1920 - 260 = 1660. QRect's bottom() is 23
    // there, and a gap of 4 gives y 27. Above a bottom bar, y is 1056 - 400 - 4 = 652. In the
    // corner, 11 - 130 is negative and x is held at 0. An empty anchor gets neither centring nor
    // gap.
    struct Case {
        QRect anchor;
        QPoint at;
    } cases[] = {
        {QRect(1800, 0, 24, 24), QPoint(1660, 27)},      // top bar, near the right edge: kept on screen
        {QRect(900, 1056, 24, 24), QPoint(781, 652)},    // bottom bar: above the item
        {QRect(0, 1056, 24, 24), QPoint(0, 652)},        // bottom-left corner
        {QRect(QPoint(50, 60), QSize()), QPoint(50, 60)},  // no geometry: at the pointer
    };
    for (const auto& c : cases) EXPECT_EQ(QMMenuBarPanel::placement(c.anchor, size, screen), c.at);
}
