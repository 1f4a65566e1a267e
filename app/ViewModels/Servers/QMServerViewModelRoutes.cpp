// The project's routes, as its executable lists them, and the request log's
// clearing.

#include "ViewModels/Servers/QMServerViewModel.hpp"

#include "Services/Projects/Files/QMProjectDetector.hpp"

#include <QPointer>

void QMServerViewModel::clearRequestLog() {
    if (requestLog_.empty()) return;
    // Moves the base on by the number of entries dropped, so base plus position never repeats: a
    // base of 40 with 10 entries becomes 50.
    requestLogFirst_ += requestLog_.size();
    requestLog_.clear();
    requestLogBytes_ = 0;
    unmatchedProxyEntries_.clear();
    unmatchedConsoleEntries_.clear();
    Q_EMIT requestLogChanged();
}

qm::async<QMVaporCommand::RoutesOutcome> QMServerViewModel::readRoutes(QMProject project) {
    QMSubprocess::Result launchFailed;
    launchFailed.status = -1;
    launchFailed.launchFailed = true;
    // With no kit executor nothing is launched, and the caller gets the message of a failed
    // launch.
    if (!kit_) co_return QMVaporCommand::RoutesOutcome::failed(QMVaporCommand::failureMessage(launchFailed));
    const auto target = QMProjectDetector().executableTargetName(project.path).value_or("App");
    QPointer<QMServerViewModel> self(this);
    auto lookUp = toolchainPath(project);
    auto toolchain = co_await std::move(lookUp);
    // The model may be destroyed during the toolchain lookup, so this test must come before kit_
    // is read again. After the next await no member is touched, so none is needed there.
    if (!self) co_return QMVaporCommand::RoutesOutcome::failed(QMVaporCommand::failureMessage(launchFailed));
    auto operation = QMVaporCommand::routes(std::move(project), target, std::move(toolchain));
    auto executor = *kit_;
    auto reading = qm::gui::awaitOn(executor, std::move(operation));
    auto outcome = co_await std::move(reading);
    co_return outcome;
}
