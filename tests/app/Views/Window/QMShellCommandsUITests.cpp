// The project command in the menu follows the state and hands the update of
// all projects to the main window; the eject guard's alerts answer the index
// of the pressed button, or -1 when withdrawn; the Quit key works from every
// window and sheet.

#include "Services/Support/QMQuit.hpp"
#include "Views/Databases/QMNewDatabaseSheet.hpp"
#include "Views/Help/QMOnboardingView.hpp"
#include "Views/Window/QMApplicationShortcut.hpp"
#include "Views/Window/QMEjectAlerts.hpp"
#include "Views/Window/QMProjectCommands.hpp"

#include "../../ViewModels/QMAppViewModelTestSupport.hpp"
#include "QMAppTestSupport.hpp"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

TEST(QMShellCommandsUITests, UpdateAllFollowsTheStateAndAsksTheMainWindow) {
    qmtest::AppStateFixture f;
    auto& state = *f.model;
    auto project = qmtest::project("shop", 8080, f.state / "shop");
    state.setProjects({project});

    std::vector<QString> opened;
    QMProjectCommands commands;
    commands.appVM = &state;
    commands.openWindow = [&](const QString& id) { opened.push_back(id); };
    QMenu menu;
    auto* item = commands.addTo(&menu);
    EXPECT_EQ(item->text(), QStringLiteral("Update All Project Dependencies\u2026"));

    // No project has updates: disabled, and a trigger asks nothing.
    EXPECT_FALSE(item->isEnabled());
    item->trigger();
    EXPECT_FALSE(state.updateAllRequest());

    QMUpdateCheck check;
    check.updates.push_back(QMAvailableUpdate{"vapor", "4.89.0", "4.92.1", QMAvailableUpdate::Kind::update});
    state.setUpdateChecks({{project.id, check}});
    EXPECT_TRUE(item->isEnabled());
    item->trigger();
    EXPECT_TRUE(state.updateAllRequest());
    EXPECT_EQ(opened, std::vector<QString>{QStringLiteral("main")});

    // While an update of all projects runs: disabled.
    state.setIsUpdatingAllProjects(true);
    EXPECT_FALSE(item->isEnabled());
    state.setIsUpdatingAllProjects(false);
    EXPECT_TRUE(item->isEnabled());
}

TEST(QMShellCommandsUITests, EjectAlertsAnswerTheButtonOrMinusOneWhenWithdrawn) {
    auto presenter = QMEjectAlerts::presenter();
    QMEjectGuard::Alert alert{QMEjectGuard::Alert::Style::warning, "“Disk” can’t be ejected yet.",
                              "2 projects are running from it.", {"Stop and Eject", "Cancel"}};
    auto findBox = [] {
        for (auto* widget : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) return box;
        return static_cast<QMessageBox*>(nullptr);
    };

    // The button to press; -1: the guard withdraws the alert.
    for (const int press : {1, 0, -1}) {
        std::optional<int> answer;
        presenter.present(alert, [&](int index) { answer = index; });
        QMessageBox* box = nullptr;
        ASSERT_TRUE(qmtest::runUntil([&] { return (box = findBox()) != nullptr; }));
        EXPECT_EQ(qmtest::shownText(box->text()), QString::fromUtf8("“Disk” can’t be ejected yet."));
        EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Stop and Eject"));
        if (press >= 0) {
            for (auto* button : box->buttons())
                if (button->text() == QString::fromStdString(alert.buttons[press])) button->click();
        } else {
            presenter.dismiss();
        }
        ASSERT_TRUE(qmtest::runUntil([&] { return answer.has_value(); })) << press;
        EXPECT_EQ(*answer, press);
        EXPECT_TRUE(qmtest::runUntil([&] { return findBox() == nullptr; }));
    }
}

// The Quit command's key works wherever the developer is: in the window, over
// the welcome sheet or the New Database sheet (whose name field has the
// focus), in a message box's own event loop, and in another window while the
// main window is hidden. Each time the open sheets are ended and the program
// asked to quit once; a Q without Control is typed as usual.
TEST(QMShellCommandsUITests, TheQuitKeyQuitsFromEveryWindowAndEndsOpenSheets) {
    qmtest::AppStateFixture f;
    int quits = 0;
    auto previous = QMQuit::terminate();
    QMQuit::terminate() = [&] { ++quits; };
    QMainWindow window;
    auto* quit = window.menuBar()->addMenu(QStringLiteral("&Quillmere"))
                     ->addAction(QStringLiteral("Quit Quillmere"), &window, [] { QMQuit::now(); });
    quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    new QMApplicationShortcut(quit);
    window.show();
    QApplication::setActiveWindow(&window);
    auto pressQuit = [](QWidget* target) { QTest::keyClick(target, Qt::Key_Q, Qt::ControlModifier); };

    pressQuit(&window);
    EXPECT_EQ(quits, 1) << "the menu's own shortcut, once";

    auto* welcome = new QMOnboardingView(&window);
    welcome->setWindowModality(Qt::WindowModal);
    welcome->open();
    pressQuit(welcome);
    EXPECT_EQ(quits, 2);
    EXPECT_FALSE(welcome->isVisible());

    auto* sheet = new QMNewDatabaseSheet(*f.model, std::nullopt, false, &window);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
    auto* field = sheet->findChild<QLineEdit*>();
    ASSERT_TRUE(field);
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Q);
    EXPECT_TRUE(field->text().endsWith(QLatin1Char('q')));
    EXPECT_EQ(quits, 2);
    pressQuit(field);
    EXPECT_EQ(quits, 3);
    EXPECT_FALSE(sheet->isVisible());

    QMessageBox box(QMessageBox::Question, QStringLiteral("Stop"), QStringLiteral("Stop it?"),
                    QMessageBox::Ok | QMessageBox::Cancel, &window);
    QTimer::singleShot(0, &box, [&] { pressQuit(&box); });
    box.exec();
    EXPECT_EQ(quits, 4);
    EXPECT_FALSE(box.isVisible());

    window.hide();
    QWidget other;
    other.show();
    pressQuit(&other);
    EXPECT_EQ(quits, 5);
    QMQuit::terminate() = previous;
}
