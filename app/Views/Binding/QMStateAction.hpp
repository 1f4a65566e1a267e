#pragma once

// The one way a view's action asks the application state for a change.
//
// The state refuses changes in an observer's window and until start-up has
// settled who runs the services, and the owner of the services may refuse a
// command; none of these errors may reach Qt's event loop, which ends the
// program. A failure is shown where the action shows its failures: by
// default as the notice of a project change that failed, titled by the
// action; a sheet or a tab passes its own error line or alert instead.
//
// The controls that add projects or databases are also kept disabled until
// ownership is settled, with the reason as their tooltip.

#include "Core/Async.hpp"

#include <functional>
#include <string>

class QAction;
class QWidget;
class QMAppViewModel;

class QMStateAction {
public:
    // Shows the text of a failure.
    using Report = std::function<void(const std::string& message)>;

    // Shows a failure as the notice of a failed project change, titled `title`.
    static Report notice(QMAppViewModel& state, std::string title);

    // Runs `action` now; answers whether it went through.
    static bool run(const Report& report, const std::function<void()>& action);
    static bool run(QMAppViewModel& state, std::string title, const std::function<void()>& action);

    // Runs `work` as a task of its own to its end (the view that started it
    // may go meanwhile); a failure goes to `report`, a cancellation nowhere.
    static void spawn(Report report, qm::async<void> work);
    static void spawn(QMAppViewModel& state, std::string title, qm::async<void> work);
    // `work` with its failure going to `report`, for a caller that keeps the task.
    static qm::async<void> reporting(Report report, qm::async<void> work);

    // Keeps the control disabled, saying why, while ownership is not settled.
    static void enableOnceSettled(QMAppViewModel& state, QWidget* control);
    static void enableOnceSettled(QMAppViewModel& state, QAction* control);
};
