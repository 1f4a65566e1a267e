#pragma once

// The Help menu. What each item does is handed in, so the menu works with
// whichever window system, browser and updater the application wires up:
//   "Quillmere Help"            opens the window "help"
//   "Welcome to Quillmere"      shows the welcome sheet again
//   "What’s New in Quillmere"   opens the window "whatsnew"
//   "Privacy Policy", "Terms of Service"   open the website's pages
//   "Check for Updates…"        asks the software-update controller to check
//   "About Quillmere"           opens the window "about"
// An item whose handler is missing is disabled.

#include <QString>
#include <QUrl>

#include <functional>

class QMenu;
class QWidget;

struct QMHelpCommands {
    std::function<void(const QString& windowID)> openWindow;
    std::function<void(const QUrl& url)> openURL;
    std::function<void()> showWelcome;
    std::function<void()> checkForUpdates;

    // The menu titled "Help", owned by `parent`.
    QMenu* makeMenu(QWidget* parent) const;
};
