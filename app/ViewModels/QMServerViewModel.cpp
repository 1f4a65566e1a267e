/*
 * Keeps one project's server record in step with what the backend answers and turns status changes
 * into callbacks, signals and console lines. Start and restart pass through runProject, which
 * gives the linked-databases hook its turn first; they and stop then send their command through
 * sendServerCommand, and a server record in the reply goes into setServer, where the status
 * handling sits. Coroutines that touch members after an await hold a QPointer and test it first,
 * because the model can be destroyed while they are suspended.
 */
#include "ViewModels/QMServerViewModel.hpp"

#include "ViewModels/QMProperty.hpp"

#include <QPointer>

QMServerViewModel::QMServerViewModel(const QMUUID& projectID, std::int64_t port, QObject* parent)
    : QObject(parent), projectID_(projectID) {
    server_.id = projectID;
    server_.port = port;
}

QMServerViewModel::~QMServerViewModel() = default;

void QMServerViewModel::setServer(QMServer server) {
    // The old status must be read before the assignment overwrites the record. A running server
    // reported again with another pid emits serverChanged but calls no hook, since the status is
    // the same.
    const auto previous = server_.status;
    if (!qm::assignProperty(this, server_, std::move(server), &QMServerViewModel::serverChanged)) return;
    const auto now = server_.status;
    if (now == previous) return;
    if (now == QMServerStatus::running) {
        wasActive_ = true;
        if (onRunning) onRunning();
    } else if (now == QMServerStatus::error &&
               (previous == QMServerStatus::starting || previous == QMServerStatus::building ||
                previous == QMServerStatus::running)) {
        QMServerFailure failure;
        // The status left behind picks the kind: building to error gives buildFailed, running to
        // error gives crashed, starting to error gives didNotStart. An error reached from stopped
        // calls no hook.
        failure.kind = previous == QMServerStatus::building  ? QMServerFailure::Kind::buildFailed
                       : previous == QMServerStatus::running ? QMServerFailure::Kind::crashed
                                                             : QMServerFailure::Kind::didNotStart;
        failure.detail = server_.errorMessage.value_or("");
        if (onFailure) onFailure(failure);
    }
}

void QMServerViewModel::setDaemon(std::shared_ptr<QMAppBackend> backend) {
    qm::assertGuiThread();
    if (daemon_ == backend) return;
    daemon_ = std::move(backend);
    Q_EMIT daemonChanged();
}

void QMServerViewModel::daemonDidDisconnect() {
    setDaemon(nullptr);
    if (server_.status == QMServerStatus::stopped || server_.status == QMServerStatus::error) return;
    // A changed copy goes through setServer so that observers are notified; a change to stopped
    // calls neither onRunning nor onFailure.
    QMServer stopped = server_;
    stopped.status = QMServerStatus::stopped;
    stopped.pid.reset();
    stopped.startedAt.reset();
    setServer(std::move(stopped));
    ingestConsoleLine("[Quillmere daemon stopped \u2014 server is no longer running]");
}

qm::async<void> QMServerViewModel::sendServerCommand(QMDaemonCommand command) {
    // The local pointer keeps the backend alive until its answer arrives, even if setDaemon
    // replaces it meanwhile. Without a backend the command is dropped silently.
    auto backend = daemon_;
    if (!backend) co_return;
    QPointer<QMServerViewModel> self(this);
    try {
        auto result = co_await backend->send(std::move(command));
        if (!self) co_return;
        if (auto* server = std::get_if<QMDaemonResult::Server>(&result.value)) setServer(server->_0);
    } catch (const boost::system::system_error& error) {
        // Cancellation travels on to the awaiting coroutine; other failures end here as a
        // bracketed console line.
        if (error.code() == boost::asio::error::operation_aborted) throw;
        if (self) ingestConsoleLine(std::string("[") + error.what() + "]");
    } catch (const std::exception& error) {
        if (self) ingestConsoleLine(std::string("[") + error.what() + "]");
    }
}

qm::async<void> QMServerViewModel::runProject(QMProject project, bool restarting) {
    QPointer<QMServerViewModel> self(this);
    if (startLinkedDatabases) {
        // A copy of the hook keeps its captures alive while its coroutine is suspended, even if
        // the member is reassigned or the model goes.
        auto hook = startLinkedDatabases;
        project = co_await hook(project);
        if (!self) co_return;
    }
    auto command = restarting ? QMDaemonCommand::restartServer(project.id) : QMDaemonCommand::startServer(project.id);
    co_await sendServerCommand(std::move(command));
}

qm::async<void> QMServerViewModel::start(QMProject project) {
    if (!QMProjectReachability::isReachable(project)) co_return;
    co_await runProject(std::move(project), false);
}

qm::async<void> QMServerViewModel::stop() {
    // Share and watch end before the command is sent, so they end even when no backend is set or
    // the command fails.
    stopSharing();
    endWatching();
    auto command = QMDaemonCommand::stopServer(projectID_);
    co_await sendServerCommand(std::move(command));
}

qm::async<void> QMServerViewModel::restart(QMProject project) { co_await runProject(std::move(project), true); }

qm::async<void> QMServerViewModel::stop(QMProjectReachability::Status becauseFolderIs) {
    QPointer<QMServerViewModel> self(this);
    co_await stop();
    if (!self) co_return;
    if (auto line = becauseFolderIs.stoppedLogLine()) ingestConsoleLine(*line);
}

void QMServerViewModel::beginWatching(const QMProject&) { watching_ = true; }
void QMServerViewModel::endWatching() { watching_ = false; }

void QMServerViewModel::ingestConsoleLine(std::string line) {
    qm::assertGuiThread();
    console_.push_back(std::move(line));
    while (console_.size() > maxConsoleLines) console_.pop_front();
    Q_EMIT consoleLineAppended(QString::fromStdString(console_.back()));
}

void QMServerViewModel::recordProxyEntry(QMLogEntry entry) {
    qm::assertGuiThread();
    requestLog_.push_back(std::move(entry));
    while (requestLog_.size() > maxRequestLogEntries) requestLog_.pop_front();
    Q_EMIT requestLogChanged();
}

// ---- Package updates

void QMServerViewModel::setIsUpdatingPackages(bool value) {
    qm::assignProperty(this, isUpdatingPackages_, value, &QMServerViewModel::isUpdatingPackagesChanged);
}

qm::async<void> QMServerViewModel::updatePackages(QMProject project, QMAppViewModel* state) {
    if (!packageUpdater) co_return co_await runPackageUpdate(std::move(project), state);
    // Copied for the same reason as the hook in runProject. Failures of the updater other than
    // cancellation are swallowed.
    auto updater = packageUpdater;
    try {
        co_await updater(std::move(project), state);
    } catch (const boost::system::system_error& error) {
        if (error.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
}
