#pragma once

// An action whose shortcut works from anywhere in the program: from a sheet or
// dialog open over the window (which Qt's shortcuts of a blocked window never
// see), from another window, or with the main window hidden. Where the
// action's own shortcut fires, nothing else happens; a key press that reaches
// a widget with the shortcut triggers the action instead.

#include <QObject>

class QAction;

class QMApplicationShortcut : public QObject {
public:
    // Watches the application's key presses for `action`'s shortcut; lives as
    // long as the action.
    explicit QMApplicationShortcut(QAction* action);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAction* action_;
};
