// The bridge to the owner of the services: adopting a backend, its full status,
// its events, the certificate authority and the loss of the connection.

#include "ViewModels/QMAppViewModel.hpp"

#include "ViewModels/QMProperty.hpp"

#include <cstdio>

namespace {

// Events applied per turn of the GUI event loop before it gets control back.
constexpr std::size_t eventBatch = 256;

}  // namespace

void QMAppViewModel::setDaemon(std::shared_ptr<QMAppBackend> backend) {
    qm::assertGuiThread();
    // Setting the same backend again emits nothing.
    if (daemon_ == backend) return;
    daemon_ = std::move(backend);
    Q_EMIT daemonChanged();
}

qm::async<void> QMAppViewModel::connectToDaemon(std::shared_ptr<QMAppBackend> backend) {
    // An existing connection is not replaced: disconnectFromDaemon() or a reported loss has to
    // clear daemon_ first.
    if (daemon_ || !backend) co_return;
    QPointer<QMAppViewModel> self(this);
    setDaemon(backend);
    // Server models that exist already get the backend here, before the first await, so they can
    // use it while the subscription is still pending.
    for (auto& [id, model] : serverViewModels_) model->setDaemon(backend);
    // Subscribe first, then take the full status: an event the owner publishes
    // in between is kept in the stream and applied after the status.
    std::shared_ptr<QMEventStream> stream;
    try {
        stream = co_await backend->events();
    } catch (const boost::system::system_error& error) {
        // Cancellation is passed on to the caller. Any other failure leaves the stream null and is
        // dealt with below.
        if (error.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
    // The model may have been destroyed during the await, so the guard is tested before any member
    // is touched.
    if (!self) co_return;
    if (!stream) {
        // A failed subscription counts as a lost connection.
        if (daemon_ == backend) handleDaemonConnectionLost();
        co_return;
    }
    co_await refreshFromDaemon();
    // While the status was on its way the connection may have been lost or replaced; reading the
    // old stream would then feed events of the wrong backend into the state.
    if (!self || daemon_ != backend) co_return;
    subscribeToDaemonEvents(stream);
}

qm::async<void> QMAppViewModel::refreshFromDaemon() {
    // The local copy keeps the backend alive across the await, even if daemon_ is cleared
    // meanwhile.
    auto backend = daemon_;
    if (!backend) co_return;
    QPointer<QMAppViewModel> self(this);
    try {
        auto command = QMDaemonCommand::status();
        auto result = co_await backend->send(std::move(command));
        if (!self) co_return;
        // A reply of another kind is ignored, and the state stays as it was.
        if (auto* status = std::get_if<QMDaemonResult::Status>(&result.value)) applyStatus(status->_0);
    } catch (const boost::system::system_error& error) {
        if (error.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
        // The state stays as it was.
    }
}

void QMAppViewModel::subscribeToDaemonEvents(std::shared_ptr<QMEventStream> stream) {
    if (!daemon_) return;
    // The previous reader is cancelled before the new one starts, so that two readers don't apply
    // events side by side.
    daemonEventTask_.cancel();
    daemonEventTask_ = QMTask::spawn(readDaemonEvents(std::move(stream)));
}

qm::async<void> QMAppViewModel::readDaemonEvents(std::shared_ptr<QMEventStream> stream) {
    // Holds the stream; `this` only through the guard, since the model may go.
    QPointer<QMAppViewModel> self(this);
    for (;;) {
        std::vector<QMEvent> batch;
        try {
            batch = co_await stream->nextBatch(eventBatch);
        } catch (const boost::system::system_error&) {
            co_return;  // cancelled: end silently
        }
        // An empty batch is taken as the end of the stream, which leads to the connection-lost
        // handling after the loop.
        if (batch.empty()) break;
        for (const auto& event : batch) {
            // Tested before each event, not once per batch: if the task is cancelled after 10 of
            // 256 events, the other 246 are dropped. The guard is tested as often because applying
            // an event runs handlers that may destroy the model.
            if (co_await qm::gui::isCancelled()) co_return;
            if (!self) co_return;
            apply(event);
        }
    }
    // A cancelled reader must not report a loss, since whoever cancelled it is already
    // disconnecting or has started another reader.
    if (co_await qm::gui::isCancelled()) co_return;
    if (self) handleDaemonConnectionLost();
}

void QMAppViewModel::apply(const QMEvent& event) {
    std::visit(
        [this, &event](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, QMEvent::ProjectsChanged>) {
                // A list sent before this application's own updates were stored
                // would undo them for a while; it is read again once they are.
                if (projectUpdatesInFlight_ > 0)
                    projectsEventDeferred_ = true;
                else
                    setProjects(e._0);
            } else if constexpr (std::is_same_v<E, QMEvent::DatabaseChanged>) {
                // Replaces the record with the same id in place, which keeps its position, or
                // appends an unknown one. The list is edited directly, so the signal is sent by
                // hand.
                bool replaced = false;
                for (auto& database : databases_)
                    if (database.id == e._0.id) {
                        database = e._0;
                        replaced = true;
                        break;
                    }
                if (!replaced) databases_.push_back(e._0);
                qm::notifyProperty(this, &QMAppViewModel::databasesChanged);
            } else if constexpr (std::is_same_v<E, QMEvent::DatabasesChanged>) {
                setDatabases(e._0);
            } else if constexpr (std::is_same_v<E, QMEvent::ServerChanged>) {
                applyServer(e._0);
            } else if constexpr (std::is_same_v<E, QMEvent::NetworkChanged>) {
                // This event goes through applyStatus(), so it refreshes projects, databases and
                // servers along with the network fields.
                applyStatus(e._0);
            } else if constexpr (std::is_same_v<E, QMEvent::LogLine>) {
                // Lines from services other than a project's server are dropped here, as are lines
                // for a project that has no server model yet.
                if (auto* server = std::get_if<QMServiceRef::Server>(&e._0.value))
                    if (auto* model = existingServerViewModel(server->projectID)) model->ingestConsoleLine(e.line);
            } else if constexpr (std::is_same_v<E, QMEvent::RequestLogged>) {
                recordProxyRequest(e._0);
            } else if constexpr (std::is_same_v<E, QMEvent::UpdateChecksChanged>) {
                setUpdateChecks(e._0);
            } else {
                // Every event type not named above ends up here, so a new one needs its own branch
                // unless it is meant for the mail handler.
                if (onMailEvent) onMailEvent(event);
            }
        },
        event.value);
}

void QMAppViewModel::applyStatus(const QMFullStatus& status) {
    // Projects go first because applyServer() ends in reconcileWatch(), which looks up the stored
    // project and gives up if it isn't there.
    setProjects(status.projects);
    setDatabases(status.databases);
    for (const auto& record : status.servers) applyServer(record);
    applyNetwork(status.network);
}

void QMAppViewModel::applyServer(const QMServer& record) {
    // The record is kept even when the project has no server model. The model, if there is one, is
    // updated before reconcileWatch(), which reads its status.
    daemonServers_[record.id] = record;
    qm::notifyProperty(this, &QMAppViewModel::daemonServersChanged);
    if (auto* model = existingServerViewModel(record.id)) model->setServer(record);
    reconcileWatch(record.id);
}

void QMAppViewModel::reconcileWatch(const QMUUID& projectID) {
    auto* project = storedProject(projectID);
    if (!project) return;
    auto* model = existingServerViewModel(projectID);
    if (!model) return;
    // Any status but stopped keeps the watch on, so a project that rebuilds on file changes is
    // still watched while its server is in error. Turning the option off ends the watch at the
    // next reconcile.
    if (project->rebuildsOnFileChange() && model->status() != QMServerStatus::stopped)
        model->beginWatching(*project);
    else
        model->endWatching();
}

void QMAppViewModel::applyNetwork(const QMNetworkStatus& network) {
    setDnsRunning(network.dnsRunning);
    setDnsPort(network.dnsPort);
    setProxyRunning(network.proxyRunning);
    setProxyTLSRunning(network.proxyTLSRunning);
    setTestRoutingEnabled(network.testRoutingEnabled);
    setTestRoutingPortConflict(network.testRoutingPortConflict);
    setTestRoutingExpectedPort(network.testRoutingExpectedPort);
    setHttpPortStatus(network.httpPortStatus);
    setHttpsPortStatus(network.httpsPortStatus);
    setConflictingProcesses(network.conflictingProcesses);
    setTestRoutingNeedsUpdate(network.testRoutingNeedsUpdate);
    // A status without a port resets the property to the default and doesn't keep the last known
    // value.
    setProxyHTTPPort(network.proxyHTTPPort.value_or(defaultProxyHTTPPort));
    setProxyTLSPort(network.proxyTLSPort.value_or(defaultProxyTLSPort));
}

void QMAppViewModel::recordProxyRequest(const QMLogEntry& entry) {
    auto* project = storedProject(entry.projectID);
    if (!project) return;
    // The copy means that nothing below depends on the pointer into the stored list staying valid.
    QMProject copy = *project;
    serverViewModel(copy)->recordProxyEntry(entry);
}

void QMAppViewModel::handleDaemonConnectionLost() {
    if (!daemon_) return;  // a second report of the same loss
    // Cleared first, so that a handler of the signals below sees no backend and a nested report
    // returns at the check above.
    setDaemon(nullptr);
    daemonEventTask_.cancel();
    daemonEventTask_ = QMTask{};
    for (auto& [id, model] : serverViewModels_) model->daemonDidDisconnect();
    daemonServers_.clear();
    qm::notifyProperty(this, &QMAppViewModel::daemonServersChanged);
    // Only databases that were starting, running or stopping become stopped; other states are
    // kept, and the signal is sent just when at least one changed.
    bool changed = false;
    for (auto& database : databases_)
        if (database.status == QMDatabaseStatus::starting || database.status == QMDatabaseStatus::running ||
            database.status == QMDatabaseStatus::stopping) {
            database.status = QMDatabaseStatus::stopped;
            changed = true;
        }
    if (changed) qm::notifyProperty(this, &QMAppViewModel::databasesChanged);
    setDnsRunning(false);
    setProxyRunning(false);
    setProxyTLSRunning(false);
    setTestRoutingEnabled(false);
    // Called last, when the state already shows everything as down.
    if (onDaemonConnectionLost) onDaemonConnectionLost();
}

void QMAppViewModel::disconnectFromDaemon() {
    // The reader is cancelled first so that the end of its stream isn't reported as a loss. Unlike
    // handleDaemonConnectionLost(), this leaves servers, databases and network flags as they are
    // and doesn't call onDaemonConnectionLost.
    daemonEventTask_.cancel();
    daemonEventTask_ = QMTask{};
    setDaemon(nullptr);
}

void QMAppViewModel::sendInBackground(QMDaemonCommand command) {
    auto backend = daemon_;
    if (!backend) return;
    // The lambda takes its data as parameters, not captures: parameters are copied into the
    // coroutine frame, while captures would die with the closure when this function returns.
    auto work = [](std::shared_ptr<QMAppBackend> backend, QMDaemonCommand command) -> qm::async<void> {
        try {
            co_await backend->send(std::move(command));
        } catch (...) {
            // The reply and any error are ignored: the owner's events tell.
        }
    };
    keepTask(QMTask::spawn(work(backend, std::move(command))));
}
