#pragma once

// Automatic backups while this application runs the services: every PostgreSQL
// and MySQL database is dumped and its old dumps pruned, on the schedule kept
// in the shared settings (on or off, hours between runs, dumps kept, last run).
// An engine the sweep had to start is stopped again afterwards unless a
// project using it has its server starting, building or running. The backups
// page runs the same sweep on demand.

// Core/Async.hpp (through the scheduler) comes first: moc reads the models
// only after it.
#include "ViewModels/Schedules/QMSweepScheduler.hpp"

#include "Models/QMDatabase.hpp"
#include "Services/Databases/Backups/QMBackupSchedule.hpp"

#include <functional>
#include <optional>
#include <utility>

class QMPreferenceStore;

class QMBackupScheduler : public QMSweepScheduler {
    Q_OBJECT
    Q_PROPERTY(bool isBackingUp READ isBackingUp NOTIFY isSweepingChanged)

public:
    // The outcome of a sweep: dumps that succeeded and that failed.
    using Outcome = std::pair<int, int>;
    // Dumps one database and keeps its `retention` newest dumps; throws when
    // the dump fails.
    using Dump = std::function<qm::async<void>(QMDatabase database, int retention)>;

    explicit QMBackupScheduler(QMPreferenceStore& defaults, QMSchedulerClock clock = {}, QObject* parent = nullptr);

    QMBackupSchedule schedule() const { return QMBackupSchedule(defaults_, clock().now); }
    bool isBackingUp() const { return isSweeping(); }
    QMDate nextRun() const override { return schedule().nextRun(); }

    // One sweep; none while a sweep runs. Never throws.
    qm::async<std::optional<Outcome>> backupAll(QMAppViewModel* state);

    // Tests replace the dump (by default the kit's backup service on the kit thread).
    void setDump(Dump dump) { dump_ = std::move(dump); }

protected:
    bool scheduleEnabled() const override { return schedule().isEnabled(); }
    bool scheduleDue() const override { return schedule().isDue(); }
    std::optional<QMDate> scheduleLastRun() const override { return schedule().lastRun(); }
    void stampSchedule(QMDate date) override { schedule().stamp(date); }
    qm::async<void> scheduledSweep(QMAppViewModel* state) override;

private:
    qm::async<void> dump(QMDatabase database, int retention);

    QMPreferenceStore& defaults_;
    Dump dump_;
};
