#pragma once

// Start, restart and stop for several projects at once. Each action is offered
// only when at least one of the projects can take it, and its title counts
// those projects ("Start 3 Projects", "Stop 1 Project in Group"); a single
// project without a suffix gets the bare verb.

#include "Models/QMProject.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"

#include <QString>

#include <vector>

class QAction;
class QHBoxLayout;
class QMenu;
class QWidget;

namespace QMServerBatchButtons {

using Action = QMAppViewModel::ServerBatchAction;

QString label(Action action, int count, std::size_t given, const QString& suffix);
// The actions that apply, in the order start, restart, stop, added to `menu`.
std::vector<QAction*> addTo(QMenu* menu, QMAppViewModel& appVM, const std::vector<QMProject>& projects,
                            const QString& suffix);
// The same as push buttons in `row` (the caller clears the row before).
void addButtons(QHBoxLayout* row, QWidget* parent, QMAppViewModel& appVM, const std::vector<QMProject>& projects,
                const QString& suffix);

}  // namespace QMServerBatchButtons
