// The real application in this test program (the main road's harness, with
// the services in the window, or through the daemon): the window shows with the
// daemon's projects, the window's menu bar carries the platform's
// application commands, Close Window closes the window, and a quit ends the
// program whatever sheet is open, from the menu-bar panel and on SIGTERM.

#include "../mainroad/QMMainRoad.hpp"

#include "Views/Help/QMOnboardingView.hpp"
#include "Views/MenuBar/QMMenuBarPanel.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QTimer>
#include <QToolButton>

#include <csignal>

namespace {

using qmroad::Mode;
using qmroad::Road;
using namespace std::chrono_literals;

// The menu's commands as "text [shortcut]", separators as "-", hidden ones left out.
QStringList commands(QMenu* menu) {
    QStringList list;
    for (auto* action : menu->actions()) {
        if (!action->isVisible()) continue;
        if (action->isSeparator()) {
            list << QStringLiteral("-");
            continue;
        }
        auto text = action->text();
        if (!action->shortcut().isEmpty()) text += QStringLiteral(" [") + action->shortcut().toString() + QStringLiteral("]");
        list << text;
    }
    return list;
}

QAction* command(QMenu* menu, const char* objectName) {
    for (auto* action : menu->actions())
        if (action->objectName() == QLatin1String(objectName)) return action;
    return nullptr;
}

// Waits until start-up has settled and the welcome sheet shows.
void waitForTheWelcomeSheet(Road& road) {
    ASSERT_TRUE(qmtest::runUntil([&] { return road.state().isStartupComplete(); }, 30s));
    ASSERT_TRUE(qmtest::runUntil([&] { return road.window().welcomeSheet() && road.window().welcomeSheet()->isVisible(); }));
    // The window's close button leaves the sheet open (its button and Escape end it).
    road.window().welcomeSheet()->close();
    ASSERT_TRUE(road.window().welcomeSheet()->isVisible());
}

}  // namespace

TEST(QMApplicationRunUITests, TheMenuBarCarriesTheApplicationCommandsAndCloseWindowClosesIt) {
    if (!Road::firstOfThisProcess()) GTEST_SKIP() << "one application run per process";
    Road road(Mode::inWindow, {.welcomeDeclined = true, .postgres = false});
    bool closed = false;
    const int status = road.run([&](Road& road) {
        ASSERT_TRUE(qmtest::runUntil([&] { return road.state().isStartupComplete(); }, 30s));
        auto* bar = road.window().menuBar();
        auto* app = bar->findChild<QMenu*>(QStringLiteral("appMenu"));
        ASSERT_TRUE(app);
        EXPECT_EQ(app->title(), QStringLiteral("&Quillmere"));
        // The panel's window is offered here only where the desktop has no tray.
        QStringList expected{QStringLiteral("Settings\u2026 [Ctrl+,]")};
        if (auto* panel = command(app, "openMenuBarPanel"); panel && panel->isVisible())
            expected << QStringLiteral("Menu Bar Panel");
        expected << QStringLiteral("-") << QStringLiteral("Close Window [Ctrl+W]") << QStringLiteral("Quit Quillmere [Ctrl+Q]");
        EXPECT_EQ(commands(app), expected);
        auto* help = road.window().findChild<QMenu*>(QStringLiteral("helpMenu"));
        ASSERT_TRUE(help);
        EXPECT_TRUE(commands(help).contains(QStringLiteral("About Quillmere")));

        road.chooseFromTheApplicationMenu("closeWindow");
        closed = qmtest::runUntil([&] { return !road.window().isVisible(); });
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(closed);
}

// The window shows once the daemon's projects are in: its first paint already
// has their rows, not an empty sidebar that fills a moment later. (The wait is
// long here, so that a loaded machine cannot end it before the daemon answers.)
TEST(QMApplicationRunUITests, TheWindowShowsFirstWithTheProjectsTheDaemonHolds) {
    if (!Road::firstOfThisProcess()) GTEST_SKIP() << "one application run per process";
    Road road(Mode::daemon, {.postgres = false, .storedProject = true, .projectsWait = 60s});
    bool walked = false;
    const int status = road.run([&](Road& road) {
        walked = true;
        EXPECT_TRUE(road.window().isVisible());
        EXPECT_EQ(road.state().projects().size(), 1u);
        EXPECT_GE(road.row(QStringLiteral("hello")), 0) << "the sidebar had no row for the project when the window showed";
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(walked);
}

TEST(QMApplicationRunUITests, TheMenuBarPanelsQuitEndsTheProgramWhileTheWelcomeSheetIsOpen) {
    if (!Road::firstOfThisProcess()) GTEST_SKIP() << "one application run per process";
    Road road(Mode::inWindow, {.welcomeDeclined = false, .postgres = false});
    bool quitClicked = false;
    const int status = road.run([&](Road& road) {
        waitForTheWelcomeSheet(road);
        if (testing::Test::HasFatalFailure()) return;
        // The tray item opens the panel (here, without a tray, its window).
        auto* app = road.window().menuBar()->findChild<QMenu*>(QStringLiteral("appMenu"));
        auto* openPanel = command(app, "openMenuBarPanel");
        ASSERT_TRUE(openPanel);
        openPanel->trigger();
        QMMenuBarPanel* panel = nullptr;
        ASSERT_TRUE(qmtest::runUntil([&] {
            for (auto* widget : QApplication::topLevelWidgets())
                if (auto* candidate = qobject_cast<QMMenuBarPanel*>(widget); candidate && candidate->isVisible())
                    panel = candidate;
            return panel != nullptr;
        }));
        // Its "Quit Quillmere", in the menu behind its More button.
        QToolButton* more = nullptr;
        for (auto* button : panel->findChildren<QToolButton*>(QStringLiteral("menuMore")))
            if (button->isVisible()) more = button;
        ASSERT_TRUE(more && more->menu());
        auto* menu = more->menu();
        auto* quit = command(menu, "menuQuitItem");
        ASSERT_TRUE(quit);
        EXPECT_EQ(quit->text(), QStringLiteral("Quit Quillmere"));
        QTimer::singleShot(0, [&] {
            // The menu is open now (its popup runs a loop of its own).
            road.expectQuit();
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(quit).center());
            quitClicked = true;
        });
        QTest::mouseClick(more, Qt::LeftButton);
        EXPECT_TRUE(qmtest::runUntil([&] { return quitClicked; }));
        EXPECT_FALSE(road.window().welcomeSheet() && road.window().welcomeSheet()->isVisible());
    });
    EXPECT_TRUE(quitClicked);
    EXPECT_EQ(status, 0);
}

TEST(QMApplicationRunUITests, ATerminationSignalEndsTheProgramWhileTheWelcomeSheetIsOpen) {
    if (!Road::firstOfThisProcess()) GTEST_SKIP() << "one application run per process";
    Road road(Mode::inWindow, {.welcomeDeclined = false, .postgres = false});
    bool signalled = false;
    const int status = road.run([&](Road& road) {
        waitForTheWelcomeSheet(road);
        if (testing::Test::HasFatalFailure()) return;
        road.expectQuit();
        ASSERT_EQ(::raise(SIGTERM), 0);
        signalled = true;
        // The signal reaches the event loop, which ends the sheet and the loop.
        EXPECT_TRUE(qmtest::runUntil(
            [&] { return !road.window().welcomeSheet() || !road.window().welcomeSheet()->isVisible(); }));
    });
    EXPECT_TRUE(signalled);
    EXPECT_EQ(status, 0);
}
