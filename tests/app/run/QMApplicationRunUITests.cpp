// The real application in this test program (the main road's harness, with
// the services in the window, or through the daemon): the window shows with the
// daemon's projects, the window's menu bar carries the platform's
// application commands, Close Window closes the window, and a quit ends the
// program whatever sheet is open, from the menu-bar panel and on SIGTERM, and
// ends the clients the window itself started, also when a daemon runs the
// services.

#include "../mainroad/QMMainRoad.hpp"

#include "ViewModels/Databases/QMDatabaseBrowserModel.hpp"
#include "Views/Databases/QMDatabaseBrowserSheet.hpp"
#include "Views/Databases/QMDatabaseRow.hpp"
#include "Views/Databases/QMStatementEditor.hpp"
#include "Views/Help/QMOnboardingView.hpp"
#include "Views/MenuBar/QMMenuBarPanel.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <csignal>
#include <fstream>
#include <sys/wait.h>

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

// The children of this process whose program is `name`, by pid.
std::vector<pid_t> childrenNamed(const std::string& name) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string line;
        std::getline(std::ifstream(entry.path() / "stat"), line);
        const auto open = line.find(" ("), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
        if (line.substr(open + 2, close - open - 2) != name) continue;
        if (std::stoi(line.substr(close + 4)) == ::getpid()) found.push_back(std::stoi(pid));
    }
    return found;
}

// Whether the process still runs: one that ended and waits to be reaped does not.
bool running(pid_t pid) {
    std::string line;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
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

// A statement typed in the table browser runs in a client the window starts
// itself (sqlite3 here, counting without end), whoever runs the services.
// Quitting while it runs ends that client with the window, also when the
// window only adopted the daemon that runs the services.
TEST(QMApplicationRunUITests, QuittingWhileADaemonRunsTheServicesEndsATypedStatementsClient) {
    if (!Road::firstOfThisProcess()) GTEST_SKIP() << "one application run per process";
    qmtest::TempDir files;
    const QMDatabase notes(QMUUID::random(), "Notes", QMDatabaseType::sqlite, std::nullopt, QMDatabaseStatus::running,
                           "", std::nullopt, std::nullopt, (files.path() / "notes.sqlite").string());
    Road road(Mode::daemon, {.postgres = false, .storedDatabases = {notes}});
    pid_t client = 0;
    const int status = road.run([&](Road& road) {
        ASSERT_TRUE(qmtest::runUntil([&] { return road.state().isStartupComplete(); }, 30s));
        ASSERT_TRUE(road.state().isDaemonMode());
        road.selectDestination("servicesRow");
        const QString rowName = QStringLiteral("databaseRow_") + QString::fromStdString(notes.id.uuidString());
        QMDatabaseRow* row = nullptr;
        ASSERT_TRUE(qmtest::runUntil([&] {
            row = road.window().findChild<QMDatabaseRow*>(rowName);
            return row && row->isVisible();
        }, 30s)) << road.log();
        auto* browse = row->findChild<QAction*>(QStringLiteral("browseData"));
        ASSERT_TRUE(browse);
        browse->trigger();
        QMDatabaseBrowserSheet* sheet = nullptr;
        ASSERT_TRUE(qmtest::runUntil([&] {
            sheet = road.window().findChild<QMDatabaseBrowserSheet*>();
            return sheet && sheet->isVisible() && !sheet->model()->isLoading();
        }, 30s));
        auto* editor = sheet->findChild<QMStatementEditor*>(QStringLiteral("statement"));
        ASSERT_TRUE(editor);
        QTest::keyClicks(editor, QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                                "SELECT count(*) FROM c;"));
        QTest::mouseClick(sheet->findChild<QPushButton*>(QStringLiteral("run")), Qt::LeftButton);
        ASSERT_TRUE(qmtest::runUntil([&] {
            const auto found = childrenNamed("sqlite3");
            if (sheet->model()->isRunningStatement() && found.size() == 1) client = found.front();
            return client != 0;
        }, 30s)) << "the statement's client did not start";
        road.chooseFromTheApplicationMenu("quitQuillmere");
    });
    EXPECT_EQ(status, 0);
    ASSERT_NE(client, 0);
    const bool outlived = running(client);
    if (outlived) ::kill(client, SIGKILL);
    ::waitpid(client, nullptr, 0);
    EXPECT_FALSE(outlived) << "the statement's sqlite3 outlived the window";
}
