/*
 * Adapts the application's controllers to the small interfaces the notice catalogue reads, and
 * keeps the resulting list up to date. A change signal from a followed object reaches
 * scheduleRefresh(), which queues one refresh() for the next event loop turn; that asks the centre
 * for the list and emits noticesChanged() if it differs. The adapters hold references, so the
 * controllers must outlive the feed.
 */
#include "ViewModels/Notices/QMNoticeFeed.hpp"

#include "KZWhatsNew.hpp"
#include "Services/Async/QMTask.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Shell/QMDaemonController.hpp"
#include "ViewModels/Mail/QMMailViewModel.hpp"
#include "ViewModels/Notices/QMNoticeCenter.hpp"
#include "ViewModels/Shell/QMUpdaterController.hpp"

#include <QMetaMethod>
#include <QTimer>

// MARK: - Sources

bool QMDaemonNoticeSource::showsOutdatedNotice() const { return controller_.showsOutdatedNotice(); }

std::optional<QMCLILinkStatus> QMDaemonNoticeSource::cliLinkStatus() const {
    const auto& status = controller_.cliLinkStatus();
    // No status from the controller stays "no status" and isn't turned into a missing link.
    if (!status) return std::nullopt;
    using Installer = QMDaemonInstaller::CLILinkStatus;
    if (std::holds_alternative<Installer::Linked>(status->value)) return QMCLILinkStatus{QMCLILinkStatus::Kind::linked, {}};
    if (std::holds_alternative<Installer::Missing>(status->value))
        return QMCLILinkStatus{QMCLILinkStatus::Kind::missing, {}};
    // Linked and Missing are ruled out above, so this std::get relies on Elsewhere being the only
    // alternative left; a new one would make it throw.
    return QMCLILinkStatus{QMCLILinkStatus::Kind::elsewhere, std::get<Installer::Elsewhere>(status->value)._0};
}

bool QMDaemonNoticeSource::stoppedUnexpectedly() const { return controller_.stoppedUnexpectedly(); }

std::optional<std::string> QMDaemonNoticeSource::lastError() const { return controller_.lastError(); }

void QMDaemonNoticeSource::restartDaemon() {
    QMTask::spawn(controller_.restartDaemon()).detach();
}

void QMDaemonNoticeSource::relinkCLI() { controller_.relinkCLI(); }

void QMDaemonNoticeSource::relaunch() {
    if (onRelaunch) onRelaunch();
}

std::optional<std::string> QMMailNoticeSource::startError() const { return mail_.startError(); }
std::optional<std::int64_t> QMMailNoticeSource::requestedPort() const { return mail_.requestedPort(); }
std::optional<std::int64_t> QMMailNoticeSource::listeningPort() const {
    // The bound port is passed on only while the catcher runs, so a port from an earlier run can't
    // show up as the current one.
    if (!mail_.isRunning()) return std::nullopt;
    return mail_.boundPort();
}

bool QMUpdaterNoticeSource::updateAvailable() const { return updater_.updateAvailable(); }

std::optional<std::string> QMUpdaterNoticeSource::availableUpdateVersion() const {
    return updater_.availableUpdateVersion();
}

void QMUpdaterNoticeSource::checkForUpdates() { updater_.checkForUpdates(); }

std::optional<std::string> QMWhatsNewNoticeSource::pendingVersion() const {
    if (auto version = whatsNew_.pendingVersion()) return version->toStdString();
    return std::nullopt;
}

std::optional<std::string> QMWhatsNewNoticeSource::sinceVersion() const {
    if (auto version = whatsNew_.sinceVersion()) return version->toStdString();
    return std::nullopt;
}

// MARK: - The feed

namespace {

// Every change signal of `source` schedules a refresh of `feed`.
void follow(QObject* source, QMNoticeFeed* feed) {
    if (!source) return;
    // The slot is looked up by its text, so renaming scheduleRefresh() or taking it out of the
    // slots section would still compile, but the connections would fail. As it takes no arguments,
    // it fits signals of any signature.
    const QMetaMethod slot = feed->metaObject()->method(feed->metaObject()->indexOfSlot("scheduleRefresh()"));
    const QMetaObject* meta = source->metaObject();
    // Starting after QObject's own methods leaves out destroyed and objectNameChanged; signals
    // inherited from classes in between are included.
    for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() == QMetaMethod::Signal) QObject::connect(source, method, feed, slot);
    }
}

}  // namespace

QMNoticeFeed::QMNoticeFeed(QMAppViewModel& appVM, QMNoticeCenter& center, QMDaemonController* daemon,
                           QMMailViewModel* mail, QMUpdaterController* updater, KZWhatsNew* whatsNew, QObject* parent)
    : QObject(parent), appVM_(appVM), center_(center) {
    // The adapters must exist before refresh() below passes them on. There is none for the release
    // notes: the centre holds its own source for them, and the feed just follows their signals.
    if (daemon) daemonSource_ = std::make_unique<QMDaemonNoticeSource>(*daemon);
    if (mail) mailSource_ = std::make_unique<QMMailNoticeSource>(*mail);
    if (updater) updaterSource_ = std::make_unique<QMUpdaterNoticeSource>(*updater);
    follow(&appVM, this);
    follow(&center, this);
    follow(daemon, this);
    follow(mail, this);
    follow(updater, this);
    follow(whatsNew, this);
    // Called directly and not scheduled, so notices() is filled as soon as the constructor
    // returns.
    refresh();
}

QMNoticeFeed::~QMNoticeFeed() = default;

void QMNoticeFeed::setShell(QMNoticeShell* shell) {
    shell_ = shell;
    scheduleRefresh();
}

void QMNoticeFeed::scheduleRefresh() {
    if (refreshScheduled_) return;
    refreshScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the refresh, so that a change signalled while it runs can queue another
        // pass. Five signals in one turn give one refresh, as the last four find the flag set.
        refreshScheduled_ = false;
        refresh();
    });
}

void QMNoticeFeed::refresh() {
    auto notices = center_.notices(appVM_, daemonSource_.get(), mailSource_.get(), updaterSource_.get(), shell_);
    // Many signals don't alter the list; the comparison keeps listeners from being told about
    // those.
    if (notices == notices_) return;
    notices_ = std::move(notices);
    Q_EMIT noticesChanged();
}
