/*
 * Runs view actions and coroutines that may throw, and hands the text of a failure to a report
 * callback. The overloads taking the state and a title build that callback with notice() and pass
 * it to the general form; spawn() wraps its work in reporting() and detaches the task. Separately,
 * enableOnceSettled() ties a control's enabled state and tooltip to the state's ownership signal.
 */
#include "Views/Binding/QMStateAction.hpp"

#include "Models/QMProjectError.hpp"
#include "Services/Async/QMFailureText.hpp"
#include "Services/Async/QMTask.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"

#include <QAction>
#include <QPointer>
#include <QWidget>

#include <optional>

QMStateAction::Report QMStateAction::notice(QMAppViewModel& state, std::string title) {
    // The callback may be called long after it was made, by a detached task for instance, so it
    // guards the state and does nothing once that is gone.
    return [state = QPointer<QMAppViewModel>(&state), title = std::move(title)](const std::string& message) {
        if (state) state->reportProjectOperationFailure(title, message);
    };
}

bool QMStateAction::run(const Report& report, const std::function<void()>& action) {
    std::optional<std::string> failure;
    try {
        action();
        return true;
    } catch (...) {
        failure = qm::gui::failureText(std::current_exception());
    }
    // An empty callback is allowed: the failure is then dropped, and the caller learns of it only
    // from the result.
    if (report) report(*failure);
    return false;
}

bool QMStateAction::run(QMAppViewModel& state, std::string title, const std::function<void()>& action) {
    return run(notice(state, std::move(title)), action);
}

qm::async<void> QMStateAction::reporting(Report report, qm::async<void> work) {
    std::optional<std::string> failure;
    try {
        co_await std::move(work);
    } catch (...) {
        // A cancellation is thrown on: the task ends as cancelled.
        failure = qm::gui::failureText(std::current_exception());
    }
    if (failure && report) report(*failure);
}

void QMStateAction::spawn(Report report, qm::async<void> work) {
    QMTask::spawn(reporting(std::move(report), std::move(work))).detach();
}

void QMStateAction::spawn(QMAppViewModel& state, std::string title, qm::async<void> work) {
    spawn(notice(state, std::move(title)), std::move(work));
}

namespace {

template <class Control>
void followOwnership(QMAppViewModel& state, Control* control) {
    if (!control) return;
    // The control's own tooltip is captured before the first apply() can replace it, so it can be
    // put back later.
    auto apply = [control = QPointer<Control>(control), own = control->toolTip(),
                  state = QPointer<QMAppViewModel>(&state)] {
        if (!control || !state) return;
        const bool settled = state->isOwnershipSettled();
        control->setEnabled(settled);
        control->setToolTip(settled ? own : QString::fromUtf8(QMProjectError::notSettledText));
    };
    // The signal tells only of later changes, so the present state is applied at once.
    apply();
    QObject::connect(&state, &QMAppViewModel::ownershipSettledChanged, control, apply);
}

}  // namespace

void QMStateAction::enableOnceSettled(QMAppViewModel& state, QWidget* control) { followOwnership(state, control); }
void QMStateAction::enableOnceSettled(QMAppViewModel& state, QAction* control) { followOwnership(state, control); }
