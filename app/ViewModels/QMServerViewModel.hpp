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
#include "Services/Async/QMTask.hpp"
#include "Services/Projects/Packages/QMPackageSnapshots.hpp"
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
class QMChildProcess;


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

    // ==== Package updates, snapshots of Package.resolved and its commits
    // (QMServerViewModelPackages.cpp). All of it runs in this application, in
    // either mode; nothing goes to the owner of the services.
public:
    // How a proposed commit of Package.resolved is worded: set back to the
    // snapshot of a time, or changed by an update.
    struct ResolvedCommitPhrasing {
        std::optional<QMDate> revertedTo;  // none: an update

        static ResolvedCommitPhrasing update() { return {}; }
        static ResolvedCommitPhrasing revert(QMDate to) { return {to}; }
        bool operator==(const ResolvedCommitPhrasing&) const = default;
    };

    // Commit Package.resolved by itself after an update or a revert.
    static constexpr const char* commitResolvedAfterUpdateKey = "qm.commitResolvedAfterUpdate";
    // Output lines an update's failure shows.
    static constexpr std::size_t packageUpdateTailLines = 20;
    static constexpr std::chrono::milliseconds packageUpdateSuccessDuration{4000};
    static constexpr double packageResolveTimeout = 300;

    bool isUpdatingPackages() const { return isUpdatingPackages_; }
    void setIsUpdatingPackages(bool value);
    const std::optional<std::string>& packageUpdateError() const { return packageUpdateError_; }
    // The live status line of a running update.
    const std::optional<std::string>& packageUpdateStatus() const { return packageUpdateStatus_; }
    const std::optional<QMDate>& packageUpdateStartedAt() const { return packageUpdateStartedAt_; }
    // "Packages updated", "Packages already up to date", "Packages reverted",
    // shown for 4 s.
    const std::optional<std::string>& packageUpdateSuccess() const { return packageUpdateSuccess_; }
    bool isCheckingUpdates() const { return isCheckingUpdates_; }
    // Newest first.
    const std::vector<QMPackageSnapshot>& packageSnapshots() const { return packageSnapshots_; }
    void setPackageSnapshots(std::vector<QMPackageSnapshot> snapshots);
    bool isRevertingPackages() const { return isRevertingPackages_; }
    const std::optional<std::string>& packageRevertError() const { return packageRevertError_; }
    // The commit message proposed for an uncommitted change of Package.resolved.
    const std::optional<std::string>& pendingResolvedCommit() const { return pendingResolvedCommit_; }
    bool isCommittingResolved() const { return isCommittingResolved_; }
    const std::optional<std::string>& resolvedCommitError() const { return resolvedCommitError_; }
    const QMPackageSnapshots& snapshotStore() const { return snapshotStore_; }

    // Where the package tools look for `swift` (tests give the stand-in); by
    // default the toolchain service's choice for the project.
    std::function<qm::async<std::optional<std::filesystem::path>>(QMProject)> packageToolchain;
    // The kit thread the package tools and file work run on; by default the
    // application state's (this model's parent).
    std::optional<qm::Executor> packageExecutor;

    // Stops a running update: no error text, no closing check.
    void cancelPackageUpdate();
    // One update check, recorded in the application state.
    qm::async<void> checkForUpdates(QMProject project, QMAppViewModel* appVM);
    // Writes the snapshot back over Package.resolved and resolves.
    qm::async<void> revertPackages(QMProject project, QMPackageSnapshot snapshot, QMAppViewModel* appVM);
    qm::async<void> refreshResolvedCommitState(QMProject project, ResolvedCommitPhrasing phrasing);
    qm::async<void> commitResolved(QMProject project, std::optional<std::string> message);
    // Re-reads the project's snapshots.
    qm::async<void> refreshPackageSnapshots(QMUUID projectID);

    // "Fetching https://…/vapor.git" shows as "Fetching vapor"; other lines
    // unchanged.
    static std::string prettifyPackageLine(const std::string& line);
    // `swift <arguments>` in the folder, 300 s at most; the output, or
    // QMPackageUpdateError with the last output line.
    static qm::async<std::string> runSwiftPackage(std::vector<std::string> arguments, std::filesystem::path directory,
                                                  std::optional<std::filesystem::path> toolchainPath);

Q_SIGNALS:
    void isUpdatingPackagesChanged();
    // Any other of the package fields above changed.
    void packageStateChanged();

private:
    qm::async<void> runPackageUpdate(QMProject project, QMAppViewModel* appVM);
    void showPackageUpdateSuccess(std::string text);
    qm::async<void> settleResolvedFile(QMProject project, ResolvedCommitPhrasing phrasing);
    qm::async<std::optional<std::filesystem::path>> packageToolchainPath(const QMProject& project);
    qm::Executor packageKit(QMAppViewModel* appVM) const;
    template <class T>
    void setPackageField(T& field, T value);

    bool isUpdatingPackages_ = false;
    std::optional<std::string> packageUpdateError_;
    std::optional<std::string> packageUpdateStatus_;
    std::optional<QMDate> packageUpdateStartedAt_;
    std::shared_ptr<QMChildProcess> packageUpdateProcess_;
    bool packageUpdateCancelled_ = false;
    std::optional<std::string> packageUpdateSuccess_;
    QMTask packageUpdateSuccessTask_;
    bool isCheckingUpdates_ = false;
    std::vector<QMPackageSnapshot> packageSnapshots_;
    bool isRevertingPackages_ = false;
    std::optional<std::string> packageRevertError_;
    std::optional<std::string> pendingResolvedCommit_;
    bool isCommittingResolved_ = false;
    std::optional<std::string> resolvedCommitError_;
    QMPackageSnapshots snapshotStore_{QMPackageSnapshots::defaultDirectory()};
};
