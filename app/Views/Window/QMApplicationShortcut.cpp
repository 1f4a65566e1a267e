/*
 * Filters the whole application's key presses and runs the action when one matches its shortcut
 * while it is enabled, swallowing that press.
 */
#include "Views/Window/QMApplicationShortcut.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QKeyEvent>

QMApplicationShortcut::QMApplicationShortcut(QAction* action) : QObject(action), action_(action) {
    QCoreApplication::instance()->installEventFilter(this);
}

bool QMApplicationShortcut::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    const QKeySequence pressed(key->keyCombination());
    if (action_->shortcut().isEmpty() || pressed != action_->shortcut() || !action_->isEnabled()) return false;
    // The repeats of a held key are swallowed too, without triggering again.
    if (!key->isAutoRepeat()) action_->trigger();
    return true;
}
