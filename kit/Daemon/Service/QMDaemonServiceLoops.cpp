// The background loops of the daemon service: the volume watch that stops
// servers whose folder went away, the reconciliation of the stored database
// statuses with the engines, and the scheduled backups and package-update checks.

#include "Daemon/Service/QMDaemonService.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Models/Env/QMEngineUse.hpp"
#include "Models/QMConfigurationBound.hpp"
#include "Services/Databases/Backups/QMBackupSchedule.hpp"
#include "Services/Databases/Backups/QMBackupService.hpp"
#include "Services/Databases/Engines/QMDatabaseService.hpp"
#include "Services/Databases/Engines/QMEngineProcesses.hpp"
#include "Services/Databases/QMScheduleTiming.hpp"
#include "Services/Projects/Files/QMProjectReachability.hpp"
#include "Services/Projects/Files/QMSwiftVersionFile.hpp"
#include "Services/Projects/Packages/QMUpdateCheckSchedule.hpp"
#include "Services/Support/QMDefaults.hpp"

#include <boost/asio/steady_timer.hpp>

#include <map>
#include <set>

namespace asio = boost::asio;

// A loop's handle: cancelling it ends its sleep at once and stops what it waits on.
struct QMDaemonService::BackgroundTask {
    explicit BackgroundTask(qm::Strand strand) : timer(strand) {}

    std::atomic<bool> cancelled{false};
    asio::steady_timer timer;
    std::function<void()> onCancel;

    // On the service's strand.
    void cancel() {
        cancelled = true;
        timer.cancel();
        if (onCancel) onCancel();
    }
    // A sleep that cancellation ends early.
    qm::async<void> sleep(std::chrono::steady_clock::duration duration) {
        if (cancelled) co_return;
        timer.expires_after(duration);
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
};

void QMDaemonService::cancelBackgroundTask(std::shared_ptr<BackgroundTask>& task) {
    if (!task) return;
    task->cancel();
    task.reset();
}

void QMDaemonService::cancelBackgroundTasks() {
    cancelBackgroundTask(statusReconciliationTask_);
    cancelBackgroundTask(volumeWatchTask_);
    cancelBackgroundTask(backupTask_);
    cancelBackgroundTask(updateCheckTask_);
}

// A schedule's loop: a due check at once, then one every poll interval.
void QMDaemonService::startScheduleLoop(std::shared_ptr<BackgroundTask>& field, ScheduledRun run) {
    if (field) return;
    auto task = std::make_shared<BackgroundTask>(strand_);
    field = task;
    auto loop = [](std::weak_ptr<QMDaemonService> weak, std::shared_ptr<BackgroundTask> task, ScheduledRun run,
                   std::chrono::steady_clock::duration interval) -> qm::async<void> {
        while (!task->cancelled) {
            if (auto service = weak.lock()) co_await ((*service).*run)(task);
            co_await task->sleep(interval);
        }
    };
    asio::co_spawn(strand_, loop(weak_from_this(), task, run, schedulePollInterval_), asio::detached);
}

// --- Saves that failed

void QMDaemonService::retrySavesLater() {
    // At shutdown the last try is its own.
    if (saveRetryTask_ || stopping_) return;
    auto task = std::make_shared<BackgroundTask>(strand_);
    saveRetryTask_ = task;
    auto loop = [](std::weak_ptr<QMDaemonService> weak, std::shared_ptr<BackgroundTask> task,
                   std::chrono::steady_clock::duration interval) -> qm::async<void> {
        while (!task->cancelled) {
            co_await task->sleep(interval);
            if (task->cancelled) co_return;
            auto service = weak.lock();
            if (!service || !service->savePending_) co_return;
            // A success ends this loop.
            co_await service->save();
        }
    };
    asio::co_spawn(strand_, loop(weak_from_this(), task, saveRetryInterval_), asio::detached);
}

// --- Volume watch

void QMDaemonService::watchProjectVolumes() {
    if (volumeWatchTask_) volumeWatchTask_->cancel();
    auto task = std::make_shared<BackgroundTask>(strand_);
    auto changes = std::make_shared<QMVolumeEvents::Changes>(QMVolumeEvents::changes(volumeWatcherFactory_));
    task->onCancel = [changes] { changes->stop(); };
    volumeWatchTask_ = task;

    auto loop = [](std::weak_ptr<QMDaemonService> weak, std::shared_ptr<BackgroundTask> task,
                   std::shared_ptr<QMVolumeEvents::Changes> changes,
                   std::chrono::steady_clock::duration recheckDelay) -> qm::async<void> {
        for (;;) {
            auto event = co_await changes->next();
            if (!event || task->cancelled) co_return;
            if (auto service = weak.lock()) co_await service->stopServersWithUnreachableFolders();
            // Some volumes take a moment to go away: a second look.
            co_await task->sleep(recheckDelay);
            if (task->cancelled) co_return;
            if (auto service = weak.lock()) co_await service->stopServersWithUnreachableFolders();
        }
    };
    asio::co_spawn(strand_, loop(weak_from_this(), task, changes, volumeRecheckDelay_), asio::detached);
}

qm::async<void> QMDaemonService::stopServersWithUnreachableFolders() {
    const auto snapshot = servers_;
    for (const auto& [id, server] : snapshot) {
        if (server.status != QMServerStatus::starting && server.status != QMServerStatus::building &&
            server.status != QMServerStatus::running)
            continue;
        auto* owner = project(id);
        if (!owner) continue;
        auto line = QMProjectReachability::status(owner->path).stoppedLogLine();
        if (!line) continue;
        cancelServerExitMonitor(id);
        co_await processManager_->stopServer(id);
        appendLog(id, *line);
        updateServer(placeholderServer(id));
    }
}

// --- Package-update checks

void QMDaemonService::startUpdateCheckSchedule() {
    startScheduleLoop(updateCheckTask_, &QMDaemonService::runScheduledUpdateCheckIfDue);
}

qm::async<void> QMDaemonService::runScheduledUpdateCheckIfDue(std::shared_ptr<BackgroundTask> task) {
    auto& defaults = QMDefaults::store();
    auto enabled = defaults.object(QMUpdateCheckSchedule::enabledKey);
    if (enabled && enabled->is_boolean() && !enabled->get<bool>()) co_return;
    QMUpdateCheckSchedule schedule(defaults, clock_);
    if (!schedule.isDue()) co_return;
    // Stamped once the run is over: a run cut short (the daemon killed) is no run.

    bool stored = false;
    const auto projects = config_.projects;
    for (const auto& candidate : projects) {
        if (task && task->cancelled) break;
        auto server = servers_.find(candidate.id);
        bool building = server != servers_.end() && (server->second.status == QMServerStatus::starting ||
                                                      server->second.status == QMServerStatus::building);
        if (!QMUpdateCheckSchedule::isEligible(candidate, building)) continue;
        auto version = QMSwiftVersionFile::read(candidate.path);
        if (!version) version = candidate.swiftVersion;
        auto toolchain = co_await toolchains_->toolchainPath(version);
        auto check = co_await QMUpdateCheckSchedule::check(candidate, toolchain);
        // A failed check keeps the project's earlier result.
        if (check.failure) continue;
        try {
            updateChecks_.record(check, candidate.id);
            stored = true;
        } catch (const std::exception& error) {
            log(std::string("couldn't save package-updates.json: ") + error.what());
        }
    }
    schedule.stamp(clock_());
    if (stored) emit(QMEvent::updateChecksChanged(updateChecks_.load()));
}

// --- Scheduled backups

void QMDaemonService::startBackupSchedule() {
    startScheduleLoop(backupTask_, &QMDaemonService::runScheduledBackupIfDue);
}

qm::async<void> QMDaemonService::runScheduledBackupIfDue(std::shared_ptr<BackgroundTask>) {
    QMBackupSchedule schedule(QMDefaults::store(), clock_);
    if (!schedule.isEnabled() || !schedule.isDue()) co_return;
    // Stamped once the run is over, failures and all, so that a failing run
    // is not tried again at every wake-up; a run cut short (the daemon killed
    // during a dump) is no run and is made at the next start.
    const int retention = schedule.retention();

    std::vector<QMDatabase> candidates;
    std::set<QMDatabaseType> types;
    for (const auto& database : config_.databases)
        if (database.type == QMDatabaseType::postgresql || database.type == QMDatabaseType::mysql) {
            candidates.push_back(database);
            types.insert(database.type);
        }
    auto engines = databaseEngines();
    QMBackupService backups;

    int succeeded = 0, failed = 0;
    for (auto type : types) {
        const std::string engine(qm::displayName(type));
        bool wasRunning = false;
        try {
            wasRunning = co_await engines->status(type) == QMDatabaseStatus::running;
        } catch (const std::exception&) {
        }
        bool started = false;
        bool startFailed = false;
        try {
            started = co_await engines->startEngineIfStopped(type);
        } catch (const std::exception& error) {
            startFailed = true;
            log("scheduled backup couldn't start " + engine + " \u2014 " + error.what());
        }
        // A start that failed half way may still have left the engine up.
        if (startFailed && !wasRunning) {
            try {
                started = co_await engines->status(type) == QMDatabaseStatus::running;
            } catch (const std::exception&) {
            }
        }
        for (const auto& database : candidates) {
            if (database.type != type) continue;
            try {
                co_await backups.backup(database, std::nullopt);
                backups.prune(database, retention);
                ++succeeded;
            } catch (const std::exception& error) {
                ++failed;
                log("scheduled backup of " + database.name + " (" + engine + ") failed \u2014 " + error.what());
            }
        }
        if (!started) continue;
        // An engine this run started goes again unless a linked project's server is up.
        bool inUse = false;
        for (const auto& user : QMEngineUse::projects(type, config_.projects, config_.databases)) {
            auto server = servers_.find(user.id);
            if (server != servers_.end() && (server->second.status == QMServerStatus::starting ||
                                             server->second.status == QMServerStatus::building ||
                                             server->second.status == QMServerStatus::running))
                inUse = true;
        }
        if (inUse) continue;
        // Only an engine that takes connections is stopped: one still starting
        // may hang when it is signalled, holding its port.
        bool ready = false;
        try {
            ready = co_await engines->waitUntilReady(type);
        } catch (const std::exception&) {
        }
        if (!ready) {
            log("scheduled backup left " + engine + " running \u2014 it did not become ready to be stopped");
            continue;
        }
        try {
            co_await engines->stopEngine(type);
        } catch (const std::exception& error) {
            log("scheduled backup couldn't stop " + engine + " \u2014 " + error.what());
        }
    }
    schedule.stamp(clock_());
    // The records say what the engines now do, not what they did during the run.
    if (!types.empty()) co_await reconcileDatabaseStatuses();
    if (succeeded + failed > 0)
        log("scheduled backup \u2014 " + std::to_string(succeeded) + " succeeded, " + std::to_string(failed) +
            " failed");
}

// --- Status reconciliation

void QMDaemonService::startStatusReconciliation() {
    if (statusReconciliationTask_) return;
    auto task = std::make_shared<BackgroundTask>(strand_);
    statusReconciliationTask_ = task;
    auto loop = [](std::weak_ptr<QMDaemonService> weak, std::shared_ptr<BackgroundTask> task,
                   std::chrono::steady_clock::duration interval) -> qm::async<void> {
        while (!task->cancelled) {
            co_await task->sleep(interval);
            if (task->cancelled) co_return;
            if (auto service = weak.lock()) co_await service->reconcileDatabaseStatuses();
        }
    };
    asio::co_spawn(strand_, loop(weak_from_this(), task, statusReconciliationInterval_), asio::detached);
}

qm::async<void> QMDaemonService::reconcileDatabaseStatuses() {
    // Redis takes the passwords its records have now, whatever road changed them.
    co_await enforceRedisPasswords();
    const auto snapshot = config_.databases;
    auto engines = databaseEngines();
    // Engines that ended without being asked (killed, crashed), in the words
    // their records take, each told once.
    std::map<QMDatabaseType, std::string> endedByItself;
    for (const auto& asked : snapshot) {
        if (asked.type == QMDatabaseType::sqlite) continue;
        QMDatabaseStatus engine = QMDatabaseStatus::stopped;
        std::optional<std::int64_t> port;
        try {
            engine = co_await engines->status(asked.type);
            // A running engine listens on the port it is set to, which moved
            // when the one its records knew was taken.
            if (engine == QMDatabaseStatus::running) port = co_await engines->configuredPort(asked.type);
        } catch (const std::exception&) {
            continue;
        }
        // The records follow the engine's port before they say it runs.
        if (port) co_await recordEnginePort(asked.id, *port);
        // The record as it is now: a start, a stop or a move may have changed
        // it while the engine was asked. Only its status is settled here.
        const auto* stored = storedDatabase(asked.id);
        if (!stored) continue;
        auto settled = *stored;
        if (engine == QMDatabaseStatus::stopped && !endedByItself.contains(asked.type))
            if (auto words = QMEngineProcesses::takeEndedByItself(asked.type))
                endedByItself.emplace(asked.type, std::move(*words));
        const auto ended = endedByItself.find(asked.type);
        if (ended != endedByItself.end() && stored->status == QMDatabaseStatus::running &&
            engine == QMDatabaseStatus::stopped) {
            settled.status = QMDatabaseStatus::error;
            settled.errorMessage = QMConfigurationBound::keptError(ended->second);
        } else if (stored->status == QMDatabaseStatus::error) {
            // An error stays until the engine is seen running.
            if (engine == QMDatabaseStatus::running) {
                settled.status = QMDatabaseStatus::running;
                settled.errorMessage.reset();
            }
        } else {
            settled.status = engine;
        }
        if (settled == *stored) continue;
        if (storeReconciledDatabase(settled)) emit(QMEvent::databaseChanged(settled));
    }
}

std::shared_ptr<QMDatabaseService> QMDaemonService::databaseEngines() {
    return database_;
}
