/*
 * Keeps one menu item in step with the application state and turns a click on it into a request
 * flag and a window to raise. The same test decides whether the item is enabled and whether a
 * click counts.
 */
#include "Views/Window/QMProjectCommands.hpp"

#include "ViewModels/App/QMAppViewModel.hpp"

#include <QAction>
#include <QMenu>
#include <QPointer>

bool QMProjectCommands::isUpdateAllEnabled(QMAppViewModel& appVM) {
    return !appVM.isUpdatingAllProjects() && !appVM.projectsUpdatable().empty();
}

QAction* QMProjectCommands::addTo(QMenu* menu) const {
    menu->addSeparator();
    QAction* action = menu->addAction(QString::fromUtf8(updateAllTitle));
    action->setObjectName(QStringLiteral("updateAllProjects"));
    // The lambdas hold a guarded pointer, so once the state is destroyed the item stays as it was.
    QPointer<QMAppViewModel> state(appVM);
    auto follow = [action, state] {
        if (state) action->setEnabled(isUpdateAllEnabled(*state));
    };
    follow();
    if (state) {
        QObject::connect(state, &QMAppViewModel::updateChecksChanged, action, follow);
        QObject::connect(state, &QMAppViewModel::isUpdatingAllProjectsChanged, action, follow);
        QObject::connect(state, &QMAppViewModel::projectsChanged, action, follow);
    }
    // A server that started building since changes what can be updated.
    QObject::connect(menu, &QMenu::aboutToShow, action, follow);
    // The test runs again here because the state may have changed since the item was last
    // refreshed. `openWindow` is copied, so the action doesn't need this struct to live on.
    QObject::connect(action, &QAction::triggered, action, [state, open = openWindow] {
        if (!state || !isUpdateAllEnabled(*state)) return;
        state->setUpdateAllRequest(true);
        if (open) open(QStringLiteral("main"));
    });
    return action;
}
