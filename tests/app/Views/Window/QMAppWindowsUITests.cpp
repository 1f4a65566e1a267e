// Windows by identifier: made once on first opening, brought forward again
// (also after being closed), and the Help menu opening windows through the
// same table.

#include "Views/Help/QMHelpCommands.hpp"
#include "Views/Window/QMAppWindows.hpp"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include <gtest/gtest.h>

namespace {

// A plain window with a title.
QWidget* plainWindow(const QString& title) {
    // Without a parent this is a top-level window, and no Qt parent will delete it.
    auto* window = new QWidget(nullptr, Qt::Window);
    window->setWindowTitle(title);
    return window;
}

}  // namespace

TEST(QMAppWindowsUITests, AWindowIsMadeOnceAndBroughtForwardAgain) {
    QMAppWindows windows;
    int made = 0;
    // The factory runs on the first open, not here; it counts its runs in `made`, which must still
    // be 1 at the end.
    windows.add(QStringLiteral("settings"), [&] {
        ++made;
        return plainWindow(QStringLiteral("Quillmere Settings"));
    });
    // Looking a window up never makes it: a registered but unopened identifier gives null.
    EXPECT_EQ(windows.window(QStringLiteral("settings")), nullptr);
    EXPECT_EQ(windows.open(QStringLiteral("nothing")), nullptr);

    auto* first = windows.open(QStringLiteral("settings"));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->windowTitle(), QStringLiteral("Quillmere Settings"));
    // The factory sets only the title, so this name comes from the table: "settings" gives
    // "settingsWindow".
    EXPECT_EQ(first->objectName(), QStringLiteral("settingsWindow"));

    // Closing only hides the widget, as WA_DeleteOnClose is not set, so `first` stays valid for
    // the checks below.
    first->close();
    EXPECT_FALSE(first->isVisible());
    EXPECT_EQ(windows.open(QStringLiteral("settings")), first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(made, 1);
}

TEST(QMAppWindowsUITests, TheHelpMenuOpensWindowsByIdentifier) {
    QMAppWindows windows;
    QMainWindow main;
    // An adopted window needs no factory; opening its identifier returns the same object.
    windows.adopt(QStringLiteral("main"), &main);
    EXPECT_EQ(windows.open(QStringLiteral("main")), &main);
    for (const auto* id : {"about", "help", "whatsnew"})
        windows.add(QString::fromUtf8(id), [id] {
            // `id` is copied because the factory runs after the loop; it points to a string
            // literal, which outlives it.
            return plainWindow(QString::fromUtf8(id));
        });
    QMHelpCommands commands;
    commands.openWindow = [&](const QString& id) { windows.open(id); };
    auto* menu = commands.makeMenu(&main);
    main.menuBar()->addMenu(menu);
    // Actions are matched by their text, so a renamed entry triggers nothing and the assertions
    // below fail.
    for (auto* action : menu->actions()) {
        const auto text = action->text();
        if (text == QStringLiteral("About Quillmere")) action->trigger();
        if (text == QStringLiteral("Quillmere Help")) action->trigger();
    }
    ASSERT_TRUE(windows.window(QStringLiteral("about")));
    ASSERT_TRUE(windows.window(QStringLiteral("help")));
    EXPECT_TRUE(windows.window(QStringLiteral("about"))->isVisible());
    EXPECT_EQ(windows.window(QStringLiteral("whatsnew")), nullptr);
}
