/*
 * Dumps the supported databases engine by engine, starting an engine that is not running and
 * stopping it again when no active project needs it. The timer loop enters through scheduledSweep,
 * which discards the outcome that backupAll returns to direct callers. Both share the sweep frame,
 * so a second sweep cannot overlap the first. After each await the scheduler and the application
 * state are tested again, and the sweep ends with the counts so far if either is gone.
 */
#include "ViewModels/Schedules/QMBackupScheduler.hpp"

#include "Services/Databases/Backups/QMBackupService.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Databases/QMDatabaseViewModel.hpp"

namespace {

qm::async<void> dumpAndPrune(QMDatabase database, int retention) {
    QMBackupService service;
    auto backup = service.backup(database, std::nullopt);
    co_await std::move(backup);
    // Reached only when the dump succeeded: a failed dump throws first and leaves the older dumps
    // in place.
    service.prune(database, retention);
}

}  // namespace

QMBackupScheduler::QMBackupScheduler(QMPreferenceStore& defaults, QMSchedulerClock clock, QObject* parent)
    : QMSweepScheduler(std::move(clock), parent), defaults_(defaults) {}

qm::async<void> QMBackupScheduler::dump(QMDatabase database, int retention) {
    if (dump_) {
        auto custom = dump_(std::move(database), retention);
        co_await std::move(custom);
        co_return;
    }
    auto work = dumpAndPrune(std::move(database), retention);
    auto waiting = qm::gui::awaitOn(kit(), std::move(work));
    co_await std::move(waiting);
}

qm::async<void> QMBackupScheduler::scheduledSweep(QMAppViewModel* state) {
    auto sweep = backupAll(state);
    co_await std::move(sweep);
}

qm::async<std::optional<QMBackupScheduler::Outcome>> QMBackupScheduler::backupAll(QMAppViewModel* state) {
    // Declared before the other locals so that it is destroyed last, on every way out of the
    // sweep.
    Frame frame(this);
    if (!state || !frame.begin()) co_return std::nullopt;
    QPointer<QMBackupScheduler> self(this);
    QPointer<QMAppViewModel> guard(state);
    const int retention = schedule().retention();

    // The databases as they stand now are the sweep's items.
    std::vector<QMDatabase> targets;
    for (const auto& database : state->databases())
        if (QMBackupService::supports(database.type)) targets.push_back(database);
    // Counts databases, not engines: two PostgreSQL and one MySQL database give a total of 3, with
    // progress reported at 0, 1 and 2.
    const auto total = static_cast<std::int64_t>(targets.size());
    Outcome outcome{0, 0};
    std::int64_t completed = 0;

    for (const auto& engine : QMDatabaseViewModel::onePerEngine(targets)) {
        const bool wasRunning = engine.status == QMDatabaseStatus::running;
        if (!wasRunning) {
            QPointer<QMDatabaseViewModel> databases = state->databaseViewModel();
            if (databases) {
                auto ensuring = databases->ensureDatabaseRunning(engine, state);
                co_await std::move(ensuring);
            }
            if (!self || !guard) co_return outcome;
        }
        for (const auto& target : targets) {
            if (target.type != engine.type) continue;
            setProgress(completed, total, target.name);
            try {
                auto dumping = dump(target, retention);
                co_await std::move(dumping);
                ++outcome.first;
            } catch (...) {
                // One failed dump is counted and the sweep goes on to the next database; only
                // cancellation ends it from here.
                if (qm::gui::isCancellation(std::current_exception())) throw;
                ++outcome.second;
            }
            if (!self || !guard) co_return outcome;
            ++completed;
        }
        if (wasRunning || !state->activeProjects(engine.type).empty()) continue;
        // The engine was stopped before the sweep and nobody needs it: stopped again.
        QPointer<QMDatabaseViewModel> databases = state->databaseViewModel();
        // The entry is looked up again by id because the copy in engine still has the status from
        // before the start. The break also avoids walking the list further after an await during
        // which it may have changed.
        for (const auto& current : state->databases())
            if (current.id == engine.id && databases) {
                auto stopping = databases->stopDatabase(current, state);
                co_await std::move(stopping);
                break;
            }
        if (!self || !guard) co_return outcome;
    }
    co_return outcome;
}
