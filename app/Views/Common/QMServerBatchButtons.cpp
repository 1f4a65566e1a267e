/*
 * Offers start, restart and stop for a list of projects, as menu items or as push buttons. Both
 * builders walk the same table, ask the view model which projects each action applies to, and
 * leave out an action that has none. The entries are a snapshot: label and project list are fixed
 * when built and follow no later state change, so a caller has to build them again to update them.
 */
#include "Views/Common/QMServerBatchButtons.hpp"

#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QAction>
#include <QHBoxLayout>
#include <QMenu>
#include <QPointer>
#include <QPushButton>

namespace {

struct Kind {
    QMServerBatchButtons::Action action;
    const char* symbol;
};
// The order here is the order on screen, in the menu and in the row alike.
const Kind kinds[] = {{QMServerBatchButtons::Action::start, "play.fill"},
                      {QMServerBatchButtons::Action::restart, "arrow.clockwise"},
                      {QMServerBatchButtons::Action::stop, "stop.fill"}};

QString verb(QMServerBatchButtons::Action action) {
    switch (action) {
    case QMServerBatchButtons::Action::start: return QStringLiteral("Start");
    case QMServerBatchButtons::Action::stop: return QStringLiteral("Stop");
    case QMServerBatchButtons::Action::restart: return QStringLiteral("Restart");
    }
    return {};
}

}  // namespace

// `count` is the number of eligible projects, `given` the number asked about. One given project
// without a suffix yields just "Start"; 1 eligible of 3 yields "Start 1 Project", and 2 of 3
// "Start 2 Projects". The suffix is appended as is, so it must bring its own leading space.
QString QMServerBatchButtons::label(Action action, int count, std::size_t given, const QString& suffix) {
    if (given == 1 && suffix.isEmpty()) return verb(action);
    return verb(action) + QStringLiteral(" %1 ").arg(count) +
           (count == 1 ? QStringLiteral("Project") : QStringLiteral("Projects")) + suffix;
}

std::vector<QAction*> QMServerBatchButtons::addTo(QMenu* menu, QMAppViewModel& appVM,
                                                  const std::vector<QMProject>& projects, const QString& suffix) {
    std::vector<QAction*> added;
    QPointer<QMAppViewModel> state(&appVM);
    for (const auto& kind : kinds) {
        auto eligible = appVM.projects(projects, kind.action);
        if (eligible.empty()) continue;
        auto* action = menu->addAction(label(kind.action, static_cast<int>(eligible.size()), projects.size(), suffix));
        action->setIcon(QIcon(qm::symbols::pixmap(QString::fromLatin1(kind.symbol), menu->palette().color(QPalette::Text), 16)));
        // The eligible list is captured by value, so the action covers the projects counted in its
        // label; if the view model is gone by then, triggering does nothing.
        QObject::connect(action, &QAction::triggered, menu, [state, a = kind.action, eligible] {
            if (state) state->perform(a, eligible);
        });
        added.push_back(action);
    }
    return added;
}

void QMServerBatchButtons::addButtons(QHBoxLayout* row, QWidget* parent, QMAppViewModel& appVM,
                                      const std::vector<QMProject>& projects, const QString& suffix) {
    QPointer<QMAppViewModel> state(&appVM);
    for (const auto& kind : kinds) {
        auto eligible = appVM.projects(projects, kind.action);
        if (eligible.empty()) continue;
        auto* button = new QPushButton(label(kind.action, static_cast<int>(eligible.size()), projects.size(), suffix), parent);
        button->setObjectName(QStringLiteral("batch-") + verb(kind.action).toLower());
        button->setProperty("symbol", QString::fromLatin1(kind.symbol));
        button->setIcon(QIcon(qm::symbols::pixmap(QString::fromLatin1(kind.symbol),
                                                  button->palette().color(QPalette::ButtonText), 14)));
        QObject::connect(button, &QPushButton::clicked, parent, [state, a = kind.action, eligible] {
            if (state) state->perform(a, eligible);
        });
        row->addWidget(button);
    }
}
