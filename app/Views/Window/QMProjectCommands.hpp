#pragma once

// The application menu's project command "Update All Project Dependencies…":
// disabled while no project has updates that can be applied, and while an
// update of all projects runs. It asks the main window to confirm the update
// (the state's updateAllRequest) and brings the main window up.

#include <QString>

#include <functional>

class QAction;
class QMAppViewModel;
class QMenu;

struct QMProjectCommands {
    static constexpr const char* updateAllTitle = "Update All Project Dependencies\u2026";

    std::function<void(const QString& windowID)> openWindow;
    QMAppViewModel* appVM = nullptr;

    // Adds a separator and the item to `menu`; the item follows the state.
    QAction* addTo(QMenu* menu) const;
    static bool isUpdateAllEnabled(QMAppViewModel& appVM);
};
