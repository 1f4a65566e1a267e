/*
 * Words a server's state as one line of text, launches server actions, and styles the small
 * widgets around them. Both text functions let an unreachable folder's label take the place of a
 * stopped or failed server's words, then fall through to one shared switch; they differ in the
 * running text they pass to it. The actions share one shape: a coroutine holding a guarded model
 * pointer is spawned and detached, so the caller gets no result and shouldn't wait for one. The
 * style helpers work on palettes, so text colours follow the theme they are given.
 */
#include "Views/Common/QMServerStatusText.hpp"

#include "Services/Async/QMTask.hpp"
#include "Services/Launchers/QMWorkspace.hpp"
#include "ViewModels/Servers/QMServerViewModel.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QAbstractButton>
#include <QPalette>
#include <QProgressBar>
#include <QWidget>

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// The words shared by both rows; `running` is the running server's.
QString common(const QMServer& server, const std::string& buildProgress, const QString& running) {
    switch (server.status) {
    case QMServerStatus::stopped: return QStringLiteral("Stopped");
    case QMServerStatus::starting: return QStringLiteral("Starting\u2026");
    case QMServerStatus::building: return buildProgress.empty() ? QStringLiteral("Building\u2026") : text(buildProgress);
    case QMServerStatus::running: return running;
    case QMServerStatus::stopping: return QStringLiteral("Stopping\u2026");
    case QMServerStatus::error: return server.errorMessage ? text(*server.errorMessage) : QStringLiteral("Error");
    }
    // The switch has no default, so a compiler that warns about unhandled enumerators can point
    // out a newly added status. A value outside the enum ends here as a null string.
    return {};
}

bool stoppedOrFailed(QMServerStatus status) { return status == QMServerStatus::stopped || status == QMServerStatus::error; }

}  // namespace

QString QMServerStatusText::bar(const QMServer& server, const std::string& buildProgress,
                                const QMProjectReachability::Status& folder) {
    // Checked before the shared words, so a folder label also takes precedence over a failed
    // server's error message. Without a label the usual words follow.
    if (stoppedOrFailed(server.status))
        if (auto label = folder.stoppedLabel()) return text(*label);
    return common(server, buildProgress, QStringLiteral("Running"));
}

QString QMServerStatusText::controls(const QMServer& server, const std::string& buildProgress,
                                     const std::optional<QMProjectReachability::Status>& unreachableFolder) {
    if (stoppedOrFailed(server.status) && unreachableFolder)
        if (auto label = unreachableFolder->stoppedLabel()) return text(*label);
    return common(server, buildProgress, QStringLiteral("Running on port %1").arg(server.port));
}

void QMServerActions::start(QPointer<QMServerViewModel> model, const QMProject& project) {
    // The lambda captures nothing on purpose: its by-value parameters are copied into the
    // coroutine frame, while captures would die with this local lambda as soon as the function
    // returns.
    auto work = [](QPointer<QMServerViewModel> model, QMProject project) -> qm::async<void> {
        // Tested when the body runs, not when the task is spawned: a model destroyed in between
        // leaves the pointer null and the task does nothing.
        if (model) co_await model->start(project);
    };
    QMTask::spawn(work(std::move(model), project)).detach();
}

void QMServerActions::stop(QPointer<QMServerViewModel> model) {
    auto work = [](QPointer<QMServerViewModel> model) -> qm::async<void> {
        if (model) co_await model->stop();
    };
    QMTask::spawn(work(std::move(model))).detach();
}

void QMServerActions::restart(QPointer<QMServerViewModel> model, const QMProject& project) {
    auto work = [](QPointer<QMServerViewModel> model, QMProject project) -> qm::async<void> {
        if (model) co_await model->restart(project);
    };
    QMTask::spawn(work(std::move(model), project)).detach();
}

std::optional<QUrl> QMServerActions::projectURL(const QMProject& project, bool testRoutingEnabled) {
    auto address = project.browserURL("/", testRoutingEnabled);
    if (!address) return std::nullopt;
    // Strict parsing turns a malformed address into an invalid URL instead of quietly correcting
    // it.
    QUrl url(QString::fromStdString(*address), QUrl::StrictMode);
    if (!QMWorkspace::isBrowsable(url)) return std::nullopt;
    return url;
}

QColor qm::detailstyle::secondary(const QPalette& palette) {
    auto color = palette.color(QPalette::WindowText);
    color.setAlphaF(0.6);
    return color;
}

QColor qm::detailstyle::tertiary(const QPalette& palette) {
    auto color = palette.color(QPalette::WindowText);
    color.setAlphaF(0.4);
    return color;
}

void qm::detailstyle::setTextColor(QWidget* widget, const QColor& color) {
    // Disabled widgets keep the style's dimmed colour.
    auto palette = widget->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive})
        for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) palette.setColor(group, role, color);
    widget->setPalette(palette);
}

QWidget* qm::detailstyle::spinner(QWidget* parent) {
    auto* progress = new QProgressBar(parent);
    // Equal minimum and maximum put a QProgressBar into its busy state, which needs no value.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(40, 8);
    return progress;
}

void qm::detailstyle::decorate(QAbstractButton* button, const QString& symbol, const QColor& tint) {
    button->setProperty("symbol", symbol);
    // The tint is drawn into the pixmap, so a later palette change doesn't recolour the icon; that
    // takes another call.
    button->setIcon(QIcon(qm::symbols::pixmap(symbol, tint, 14)));
    setTextColor(button, tint);
}

QColor qm::detailstyle::destructive() { return QColor(200, 40, 40); }
