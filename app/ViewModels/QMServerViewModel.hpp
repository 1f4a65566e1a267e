#pragma once

// The live model of one project's server: its server record as the owner of the
// services reports it, start, stop and restart, the console and the request log.
// Commands go to the application's backend (the daemon, or the kit's services in
// this process). Lives on the GUI thread.

#include "Core/Async.hpp"
#include "Core/QMUUID.hpp"
#include "Models/QMLogEntry.hpp"
#include "Models/QMProject.hpp"
#include "Models/QMServer.hpp"
#include "Models/QMServerFailure.hpp"
#include "Models/QMShareState.hpp"
#include "Services/Backend/QMAppBackend.hpp"
#include "Services/Projects/Files/QMProjectReachability.hpp"
#include "ViewModels/QMShareTunnel.hpp"

#include <QObject>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QMAppViewModel;


class QMServerViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QMServer server READ server NOTIFY serverChanged)

public:
    // Console lines kept; older lines are dropped.
    static constexpr std::size_t maxConsoleLines = 2000;
    // Request-log entries kept.
    static constexpr std::size_t maxRequestLogEntries = 1000;

    QMServerViewModel(const QMUUID& projectID, std::int64_t port, QObject* parent = nullptr);
    ~QMServerViewModel() override;

    const QMUUID& projectID() const { return projectID_; }
    const QMServer& server() const { return server_; }
    QMServerStatus status() const { return server_.status; }
    // Writing the record runs the status handling: becoming running calls
    // onRunning; an error after starting, building or running calls onFailure.
    void setServer(QMServer server);
    void applyDaemonSnapshot(QMServer server) { setServer(std::move(server)); }

    // The owner of the services the commands go to; none while nobody runs them.
    const std::shared_ptr<QMAppBackend>& daemon() const { return daemon_; }
    void setDaemon(std::shared_ptr<QMAppBackend> backend);
    // The owner of the services went away: a server neither stopped nor in error
    // becomes stopped, with a console line.
    void daemonDidDisconnect();

    // Hooks installed by the application state.
    std::function<qm::async<QMProject>(QMProject)> startLinkedDatabases;
    std::function<void(QMServerFailure)> onFailure;
    std::function<void()> onRunning;

    // Never throw; failures show on the record and the console.
    qm::async<void> start(QMProject project);
    qm::async<void> stop();
    qm::async<void> restart(QMProject project);
    qm::async<void> stop(QMProjectReachability::Status becauseFolderIs);

    // Rebuild-on-change watch. The owner of the services watches the sources of
    // the servers it runs; the model keeps whether a watch is wanted.
    void beginWatching(const QMProject& project);
    void endWatching();
    bool isWatching() const { return watching_; }

    void ingestConsoleLine(std::string line);
    const std::deque<std::string>& consoleLines() const { return console_; }
    void recordProxyEntry(QMLogEntry entry);
    const std::deque<QMLogEntry>& requestLog() const { return requestLog_; }

    // Updates the project's package dependencies and checks the project again;
    // never throws. The update itself is the `packageUpdater` hook's.
    std::function<qm::async<void>(QMProject, QMAppViewModel*)> packageUpdater;
    qm::async<void> updatePackages(QMProject project, QMAppViewModel* state);

    // True once the server has run while this application runs.
    bool wasActiveThisSession() const { return wasActive_; }

    // Sharing the running server at a public address of the hosting service's
    // relay: at most one tunnel per model, reaching the server at 127.0.0.1 and
    // its port wherever the server runs. Stopping the server closes the share.
    const QMShareState& shareState() const { return shareState_; }
    void setShareState(QMShareState state);
    // Never throws; the outcome shows in shareState().
    qm::async<void> startSharing(std::string apiKey);
    void stopSharing();
    // Opens a share's tunnel (set by the application state).
    QMShareTunnel::Opener openShareTunnel;

Q_SIGNALS:
    void serverChanged();
    void daemonChanged();
    void consoleLineAppended(const QString& line);
    void requestLogChanged();
    void shareStateChanged();

private:
    qm::async<void> sendServerCommand(QMDaemonCommand command);
    // The linked databases first, then the start (or restart) command.
    qm::async<void> runProject(QMProject project, bool restarting);
    // The tunnel ended by itself (with the error that ended it, if any).
    void handleShareClosed(const std::weak_ptr<QMTunnelClient>& closing, std::exception_ptr error);
    static std::string shareErrorMessage(const std::exception_ptr& error);

    QMUUID projectID_;
    QMServer server_;
    std::shared_ptr<QMAppBackend> daemon_;
    std::deque<std::string> console_;
    std::deque<QMLogEntry> requestLog_;
    bool watching_ = false;
    bool wasActive_ = false;
    QMShareState shareState_;
    QMHeldTunnel tunnel_;
};
