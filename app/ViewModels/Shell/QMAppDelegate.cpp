#include "ViewModels/Shell/QMAppDelegate.hpp"

#include "Core/QMPreferenceStore.hpp"
#include "Services/Backend/QMDaemonClientBackend.hpp"
#include "Services/Backend/QMInProcessBackend.hpp"
#include "Services/Backend/QMServiceOwnership.hpp"
#include "Services/QMAppNotificationCenter.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Shell/QMDaemonController.hpp"

#include <QPointer>

#include <cstdio>

const char* QMAppDelegate::name(QMServiceOwner owner) {
    switch (owner) {
    case QMServiceOwner::daemon: return "daemon";
    case QMServiceOwner::inProcess: return "inProcess";
    case QMServiceOwner::observer: return "observer";
    }
    return "";
}

QMAppDelegate::QMAppDelegate(QMAppViewModel& appVM, QMDaemonController& daemonController,
                             QMPreferenceStore& defaults, qm::Executor kitExecutor, std::string ownerLockPath,
                             QObject* parent)
    : QObject(parent),
      appVM_(appVM),
      daemonController_(daemonController),
      defaults_(defaults),
      kit_(std::move(kitExecutor)),
      ownerLock_(std::move(ownerLockPath)) {
    inProcessOptions = [] { return QMInProcessBackend::optionsFromEnvironment(); };
    // Until start-up has settled who runs the services the state writes no
    // config.json and takes no changes: what it holds meanwhile is not the
    // owner's configuration.
    appVM_.setOwnsConfiguration(false);
}

QMAppDelegate::~QMAppDelegate() {
    appVM_.onDaemonConnectionLost = nullptr;
    daemonController_.willDisconnect = nullptr;
}

std::shared_ptr<QMAppBackend> QMAppDelegate::forState(std::shared_ptr<QMAppBackend> backend) const {
    return backendForState ? backendForState(std::move(backend)) : backend;
}

void QMAppDelegate::log(const std::string& line) const { std::fprintf(stderr, "Quillmere: %s\n", line.c_str()); }

void QMAppDelegate::wireModels() {
    QPointer<QMAppDelegate> self(this);
    daemonController_.willDisconnect = [self] {
        if (!self) return;
        self->appVM_.disconnectFromDaemon();
        if (self->appVM_.mailModelDidDisconnect) self->appVM_.mailModelDidDisconnect();
    };
    appVM_.onDaemonConnectionLost = [self] {
        if (!self) return;
        // The services this process ran end only when it quits; their stream
        // ending then is no loss.
        if (self->owner_ == QMServiceOwner::inProcess) return;
        self->recovery_ = QMTask::spawn(self->daemonConnectionLost());
    };
    connect(&QMAppNotificationCenter::shared(), &QMAppNotificationCenter::posted, this, [this](const QString& name) {
        if (name == QLatin1String(QMAppNotificationCenter::retryOwnership)) retryOwnership();
    });
}

void QMAppDelegate::startUp() {
    useDaemon_ = defaults_.boolForKey(useDaemonKey);
    startUp_ = QMTask::spawn(startUpSequence());
}

qm::async<void> QMAppDelegate::startUpSequence() {
    const auto owner = co_await resolveOwnership(useDaemon_);
    switch (owner) {
    case QMServiceOwner::daemon: co_await adoptDaemonIfConnected(); break;
    case QMServiceOwner::inProcess: co_await startInProcessServices(); break;
    case QMServiceOwner::observer: co_await enterObserverMode(); break;
    }
    syncAppOwnedSchedulers(owner);
}

// MARK: - Resolving

qm::async<QMAppDelegate::QMServiceOwner> QMAppDelegate::resolveOwnership(bool spawningDaemon) {
    if (co_await daemonController_.connectIfRunning()) {
        useDaemon_ = true;
        co_return QMServiceOwner::daemon;
    }
    if (spawningDaemon) {
        try {
            co_await daemonController_.start();
        } catch (const boost::system::system_error& error) {
            if (error.code() == boost::asio::error::operation_aborted) throw;
            log(std::string("daemon start failed \u2014 ") + error.what());
        } catch (const std::exception& error) {
            log(std::string("daemon start failed \u2014 ") + error.what());
        }
        if (daemonController_.client()) {
            useDaemon_ = true;
            co_return QMServiceOwner::daemon;
        }
        log("daemon unavailable \u2014 running in-process instead");
    }
    useDaemon_ = false;
    if (co_await acquireOwnership(timing.ownerLockWait)) co_return QMServiceOwner::inProcess;
    if (co_await daemonController_.connectIfRunning()) {
        useDaemon_ = true;
        co_return QMServiceOwner::daemon;
    }
    co_return QMServiceOwner::observer;
}

qm::async<bool> QMAppDelegate::acquireOwnership(std::chrono::milliseconds timeout) {
    if (ownerLock_.tryAcquire()) co_return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        co_await qm::gui::sleep(timing.ownerLockRetry);
        if (ownerLock_.tryAcquire()) co_return true;
    }
    co_return false;
}

void QMAppDelegate::resolved(QMServiceOwner owner, const std::string& detail) {
    owner_ = owner;
    log(detail);
    Q_EMIT ownerResolved(owner, QString::fromStdString(detail));
    if (owner == QMServiceOwner::observer) watchWhileObserver();
}

void QMAppDelegate::watchWhileObserver() {
    if (observerWatch_.isValid() && !observerWatch_.isFinished()) return;
    // Tasks die with this object, so the raw pointer never outlives it.
    auto watch = [](QMAppDelegate* self) -> qm::async<void> {
        while (self->owner_ == QMServiceOwner::observer) {
            co_await qm::gui::sleep(self->timing.observerRetry);
            if (self->owner_ != QMServiceOwner::observer) co_return;
            if (self->retry_.isValid() && !self->retry_.isFinished()) continue;
            if (!co_await self->daemonController_.connectIfRunning()) continue;
            if (self->owner_ != QMServiceOwner::observer) co_return;
            self->useDaemon_ = true;
            co_await self->adoptDaemonIfConnected();
            self->syncAppOwnedSchedulers(QMServiceOwner::daemon);
            co_return;
        }
    };
    observerWatch_ = QMTask::spawn(watch(this));
}

// MARK: - The three modes

qm::async<void> QMAppDelegate::startMailModel() {
    // The mail model reads "qm.mailEnabled" itself; a disabled catcher still
    // shows the stored inbox.
    if (appVM_.startMailModel) {
        auto starting = appVM_.startMailModel();
        co_await std::move(starting);
    }
}

qm::async<void> QMAppDelegate::adoptDaemonIfConnected() {
    QPointer<QMAppDelegate> self(this);
    if (auto client = daemonController_.client()) {
        // The retry of an observer that finds a daemon works through it: the
        // read-only state ends.
        appVM_.setOwnsConfiguration(false);
        appVM_.setOwnershipRefused(false);
        auto backend = std::make_shared<QMDaemonClientBackend>(client, kit_);
        resolved(QMServiceOwner::daemon, "adopted the daemon on " + QMServiceOwnership::optionsFromEnvironment({}).socketPath);
        co_await appVM_.connectToDaemon(forState(backend));
        if (!self) co_return;
        co_await startMailModel();
        if (!self) co_return;
    }
    co_await appVM_.refreshToolchains();
    if (!self) co_return;
    appVM_.setIsStartupComplete(true);
}

qm::async<bool> QMAppDelegate::startInProcessBackend() {
    QPointer<QMAppDelegate> self(this);
    if (inProcessBackend_) co_return true;
    std::shared_ptr<QMInProcessBackend> backend;
    std::string failure;
    try {
        auto options = inProcessOptions();
        auto starting = QMInProcessBackend::start(kit_, std::move(options));
        backend = co_await std::move(starting);
    } catch (const boost::system::system_error& error) {
        if (error.code() == boost::asio::error::operation_aborted) throw;
        failure = error.what();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!self) co_return false;
    if (!backend) {
        // The lock is held: the state keeps config.json itself.
        log("the services could not start in this process: " + failure);
        appVM_.loadConfiguration();
        co_return false;
    }
    inProcessBackend_ = backend;
    co_await appVM_.connectToDaemon(forState(backend));
    co_return true;
}

qm::async<void> QMAppDelegate::startInProcessServices() {
    QPointer<QMAppDelegate> self(this);
    appVM_.setOwnershipRefused(false);
    resolved(QMServiceOwner::inProcess, "running the services in this process");
    // The state owns config.json once it holds the configuration: the
    // services' own, or the file itself when they could not start.
    const bool started = co_await startInProcessBackend();
    if (!self) co_return;
    // From here a quit stops the services through their owner, waiting for
    // an engine's save.
    if (started) log("the services started in this process");
    appVM_.setOwnsConfiguration(true);
    co_await appVM_.refreshToolchains();
    if (!self) co_return;
    if (started) co_await startMailModel();
    if (!self) co_return;
    appVM_.setIsStartupComplete(true);
}

qm::async<void> QMAppDelegate::enterObserverMode() {
    QPointer<QMAppDelegate> self(this);
    resolved(QMServiceOwner::observer,
             "another instance owns the services \u2014 showing projects read-only and not writing config.json.");
    appVM_.setOwnsConfiguration(false);
    appVM_.loadConfiguration();
    // No mail catcher here: the owner's catcher has the port, and a second
    // one would catch mail the owner's inbox never sees.
    co_await appVM_.refreshToolchains();
    if (!self) co_return;
    appVM_.setIsStartupComplete(true);
    // A daemon adopted meanwhile (see watchWhileObserver) leaves nothing read-only.
    if (owner_ == QMServiceOwner::observer) appVM_.setOwnershipRefused(true);
}

qm::async<void> QMAppDelegate::takeOverInProcess() {
    QPointer<QMAppDelegate> self(this);
    appVM_.setOwnsConfiguration(false);
    appVM_.setOwnershipRefused(false);
    resolved(QMServiceOwner::inProcess, "took over the services in this process");
    const bool started = co_await startInProcessBackend();
    if (!self) co_return;
    // From here a quit stops the services through their owner, waiting for
    // an engine's save.
    if (started) log("the services started in this process");
    appVM_.setOwnsConfiguration(true);
    // The mail model follows the new owner of the catcher.
    if (started) co_await startMailModel();
}

void QMAppDelegate::syncAppOwnedSchedulers(QMServiceOwner owner) {
    if (syncSchedulers) syncSchedulers(owner);
    if (showsUpdateChecks(owner)) appVM_.loadUpdateChecks();
}

// MARK: - Retrying

void QMAppDelegate::retryOwnership() {
    // Running the services already, or a retry under way: nothing to do.
    if (owner_ == QMServiceOwner::inProcess || (retry_.isValid() && !retry_.isFinished())) return;
    auto retry = [](QMAppDelegate* self) -> qm::async<void> {
        const auto owner = co_await self->resolveOwnership(false);
        switch (owner) {
        case QMServiceOwner::daemon: co_await self->adoptDaemonIfConnected(); break;
        case QMServiceOwner::inProcess: co_await self->takeOverInProcess(); break;
        case QMServiceOwner::observer:
            self->appVM_.setOwnsConfiguration(false);
            self->appVM_.setOwnershipRefused(true);
            self->resolved(QMServiceOwner::observer, "another instance still owns the services");
            break;
        }
        self->syncAppOwnedSchedulers(owner);
    };
    // Tasks die with this object, so the raw pointer never outlives it.
    retry_ = QMTask::spawn(retry(this));
}

qm::async<void> QMAppDelegate::stopServices() {
    if (owner_ != QMServiceOwner::inProcess || !inProcessBackend_) {
        co_await daemonController_.shutdownDaemon();
        co_return;
    }
    log("stopping the services in this process");
    if (syncSchedulers) syncSchedulers(QMServiceOwner::observer);
    // The state lets go first: the end of the services' events is no loss to
    // recover from, and nothing writes into the folder about to go.
    QPointer<QMAppDelegate> self(this);
    appVM_.disconnectFromDaemon(true);
    if (appVM_.mailModelDidDisconnect) appVM_.mailModelDidDisconnect();
    appVM_.setOwnsConfiguration(false);
    auto backend = inProcessBackend_;
    co_await backend->disconnect();
    if (self) appVM_.servicesStopped();
}

qm::async<void> QMAppDelegate::daemonConnectionLost() {
    QPointer<QMAppDelegate> self(this);
    log("the connection to the daemon was lost");
    co_await daemonController_.disconnect();
    if (!self) co_return;
    co_await qm::gui::sleep(timing.lostConnectionPause);
    if (!self) co_return;
    const auto owner = co_await resolveOwnership(false);
    if (!self) co_return;
    switch (owner) {
    case QMServiceOwner::daemon:
        if (auto client = daemonController_.client()) {
            resolved(QMServiceOwner::daemon,
                     "adopted the daemon on " + QMServiceOwnership::optionsFromEnvironment({}).socketPath);
            auto backend = std::make_shared<QMDaemonClientBackend>(client, kit_);
            co_await appVM_.connectToDaemon(forState(backend));
            if (!self) co_return;
            co_await startMailModel();
            if (!self) co_return;
        }
        break;
    case QMServiceOwner::inProcess:
        co_await takeOverInProcess();
        if (!self) co_return;
        daemonController_.noteStoppedUnexpectedly();
        break;
    case QMServiceOwner::observer:
        appVM_.setOwnsConfiguration(false);
        appVM_.setOwnershipRefused(true);
        resolved(QMServiceOwner::observer, "another instance owns the services");
        break;
    }
    syncAppOwnedSchedulers(owner);
}
