#pragma once

// Who runs the services, decided at launch and again when asked: the
// application's side of the owner lock.
//
// - daemon: a daemon of this program's build answers (or was started because
//   "qm.useDaemon" is on); the application works through its socket;
// - inProcess: this application holds owner.lock and runs the kit's services
//   itself (in-process backend); it alone writes config.json;
// - observer: another copy holds the lock and no daemon answers; the projects
//   are shown read-only, nothing is written and no mail catcher starts.
//
// Resolution: adopt a running daemon of the same build (bounded ping); else,
// when a daemon should be started, start it; else take the owner lock (one try
// at once, then every 150 ms for 5 s); else a daemon after all; else observe.
// It runs again on "qm.retryOwnership" (the observer notice's action) and
// 0.6 s after the connection to the daemon is lost, never starting a daemon
// then: a lost daemon is replaced by the services run in this process, and the
// daemon controller's stoppedUnexpectedly tells the notices why.
//
// Until a resolution has put the state into its mode, the state writes no
// config.json and takes no changes (its ownsConfiguration is false, and it is
// no observer): at launch, after the daemon went away and during a takeover.
//
// Everything runs on the GUI thread. Models built elsewhere are reached through
// hooks: the mail model through the application state's mail hooks, and the
// backup and update-check schedulers through syncSchedulers.

#include "Core/Async.hpp"
#include "Daemon/Process/QMOwnerLock.hpp"
#include "Daemon/Service/QMDaemonService.hpp"
#include "Services/Async/QMTask.hpp"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QMAppBackend;
class QMAppViewModel;
class QMDaemonController;
class QMPreferenceStore;

class QMAppDelegate : public QObject {
    Q_OBJECT
public:
    enum class QMServiceOwner { daemon, inProcess, observer };
    // This application's backup and update-check schedulers run.
    static bool runsBackgroundSchedules(QMServiceOwner owner) { return owner == QMServiceOwner::inProcess; }
    // The stored package-update results are loaded into the state.
    static bool showsUpdateChecks(QMServiceOwner owner) { return owner != QMServiceOwner::observer; }
    static const char* name(QMServiceOwner owner);

    static constexpr const char* useDaemonKey = "qm.useDaemon";
    static constexpr const char* mailEnabledKey = "qm.mailEnabled";

    struct Timing {
        std::chrono::milliseconds ownerLockWait{5000};
        std::chrono::milliseconds ownerLockRetry{150};
        std::chrono::milliseconds lostConnectionPause{600};
        // How often a read-only window looks again for a daemon that takes
        // its connection (one that served as many connections as it serves,
        // say, until some closed).
        std::chrono::milliseconds observerRetry{3000};
    };

    QMAppDelegate(QMAppViewModel& appVM, QMDaemonController& daemonController, QMPreferenceStore& defaults,
                  qm::Executor kitExecutor, std::string ownerLockPath, QObject* parent = nullptr);
    ~QMAppDelegate() override;

    Timing timing;
    // The options of the services run in this process (ports, state folder).
    std::function<QMDaemonService::Options()> inProcessOptions;
    // Runs or stops the backup and update-check schedulers (their models call
    // runsBackgroundSchedules); none until they exist.
    std::function<void(QMServiceOwner)> syncSchedulers;
    // What the state works through, given the owner's backend: that backend
    // unless a test puts something between them (to keep the machine's `.test`
    // routing out of its reach, say).
    std::function<std::shared_ptr<QMAppBackend>(std::shared_ptr<QMAppBackend>)> backendForState;

    // Links the models: the daemon controller lets the state and the mail model
    // go before every disconnection, a lost daemon connection is resolved
    // again, and "qm.retryOwnership" retries.
    void wireModels();
    // The start-up task: useDaemon from the setting, then resolve and start
    // the mode. Held here; the windows can show before it ends.
    void startUp();
    const QMTask& startUpTask() const { return startUp_; }

    // True while the application works through the daemon; before resolution
    // it holds the setting "qm.useDaemon".
    bool useDaemon() const { return useDaemon_; }
    std::optional<QMServiceOwner> owner() const { return owner_; }
    const QMOwnerLock& ownerLock() const { return ownerLock_; }
    // The backend this application started itself (in process), if any.
    const std::shared_ptr<QMAppBackend>& inProcessBackend() const { return inProcessBackend_; }

    qm::async<QMServiceOwner> resolveOwnership(bool spawningDaemon);
    qm::async<bool> acquireOwnership(std::chrono::milliseconds timeout);
    qm::async<void> adoptDaemonIfConnected();
    qm::async<void> startInProcessServices();
    qm::async<void> enterObserverMode();
    qm::async<void> takeOverInProcess();
    void syncAppOwnedSchedulers(QMServiceOwner owner);
    void retryOwnership();
    qm::async<void> daemonConnectionLost();
    // Before the uninstaller deletes the state folder: the owner of the
    // services stops. The daemon is asked to shut down; or the services this
    // process runs (servers, engines, DNS responder, proxy, mail catcher)
    // shut down with the schedulers, nothing takes them over again, and
    // config.json is no longer written. Never throws.
    qm::async<void> stopServices();

Q_SIGNALS:
    // A resolution ended in this mode; `detail` says why, for the log and the window.
    void ownerResolved(QMAppDelegate::QMServiceOwner owner, const QString& detail);

private:
    qm::async<void> startUpSequence();
    qm::async<bool> startInProcessBackend();
    qm::async<void> startMailModel();
    void resolved(QMServiceOwner owner, const std::string& detail);
    std::shared_ptr<QMAppBackend> forState(std::shared_ptr<QMAppBackend> backend) const;
    void log(const std::string& line) const;

    QMAppViewModel& appVM_;
    QMDaemonController& daemonController_;
    QMPreferenceStore& defaults_;
    qm::Executor kit_;
    QMOwnerLock ownerLock_;
    bool useDaemon_ = false;
    std::optional<QMServiceOwner> owner_;
    std::shared_ptr<QMAppBackend> inProcessBackend_;
    QMTask startUp_;
    QMTask retry_;
    QMTask recovery_;
    QMTask observerWatch_;
    // While this window only observes: adopts the daemon once it takes the
    // window's connection.
    void watchWhileObserver();
};
