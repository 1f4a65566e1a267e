// The background loops of the daemon service: the volume watch that stops
// servers whose folder went away, and the scheduled package-update checks.

#include "Daemon/Service/QMDaemonService.hpp"

#include "Services/Databases/QMScheduleTiming.hpp"
#include "Services/Projects/Files/QMProjectReachability.hpp"
#include "Services/Projects/Files/QMSwiftVersionFile.hpp"
#include "Services/Projects/Packages/QMUpdateCheckSchedule.hpp"
#include "Services/Support/QMDefaults.hpp"

#include <boost/asio/steady_timer.hpp>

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
    cancelBackgroundTask(volumeWatchTask_);
    cancelBackgroundTask(updateCheckTask_);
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
    if (updateCheckTask_) return;
    auto task = std::make_shared<BackgroundTask>(strand_);
    updateCheckTask_ = task;
    auto loop = [](std::weak_ptr<QMDaemonService> weak, std::shared_ptr<BackgroundTask> task,
                   std::chrono::steady_clock::duration interval) -> qm::async<void> {
        while (!task->cancelled) {
            if (auto service = weak.lock()) co_await service->runScheduledUpdateCheckIfDue(task);
            co_await task->sleep(interval);
        }
    };
    asio::co_spawn(strand_, loop(weak_from_this(), task, schedulePollInterval_), asio::detached);
}

qm::async<void> QMDaemonService::runScheduledUpdateCheckIfDue(std::shared_ptr<BackgroundTask> task) {
    auto& defaults = QMDefaults::store();
    auto enabled = defaults.object(QMUpdateCheckSchedule::enabledKey);
    if (enabled && enabled->is_boolean() && !enabled->get<bool>()) co_return;
    QMUpdateCheckSchedule schedule(defaults, clock_);
    if (!schedule.isDue()) co_return;
    schedule.stamp(clock_());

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
