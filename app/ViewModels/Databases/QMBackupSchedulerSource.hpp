/*
 * Adapts the backup scheduler to the interface the backups page reads. The scheduler is not owned:
 * it is held through a QPointer, which turns null when the scheduler is destroyed, so the getters
 * then answer false, no value or a default date. `backupAll` passes the sweep on and turns the
 * resulting pair into `Counts`, or gives none when the scheduler is gone or refuses.
 */
#pragma once

// The backups page's view of the application's backup scheduler: the
// scheduler's values read through, each of its changes passed on as one
// `sweepChanged`.

#include "ViewModels/Databases/QMBackupSweepSource.hpp"
#include "ViewModels/Schedules/QMBackupScheduler.hpp"

#include <QPointer>

class QMBackupSchedulerSource final : public QMBackupSweepSource {
public:
    explicit QMBackupSchedulerSource(QMBackupScheduler& scheduler, QObject* parent = nullptr)
        : QMBackupSweepSource(parent), scheduler_(&scheduler) {
        // The braced list works because the four signals share one signature. Connecting signal to
        // signal needs no slot here.
        for (auto signal : {&QMSweepScheduler::isSweepingChanged, &QMSweepScheduler::progressChanged,
                            &QMSweepScheduler::sweepStartedAtChanged, &QMSweepScheduler::lastRunChanged})
            connect(&scheduler, signal, this, &QMBackupSweepSource::sweepChanged);
    }

    bool isBackingUp() const override { return scheduler_ && scheduler_->isBackingUp(); }
    std::optional<QMSweepProgress> progress() const override {
        return scheduler_ ? scheduler_->progress() : std::nullopt;
    }
    std::optional<QMDate> sweepStartedAt() const override {
        return scheduler_ ? scheduler_->sweepStartedAt() : std::nullopt;
    }
    std::optional<QMDate> lastRun() const override { return scheduler_ ? scheduler_->lastRun() : std::nullopt; }
    QMDate nextRun() const override { return scheduler_ ? scheduler_->nextRun() : QMDate(); }
    qm::async<std::optional<Counts>> backupAll(QMAppViewModel* state) override {
        QPointer<QMBackupScheduler> scheduler = scheduler_;
        if (!scheduler) co_return std::nullopt;
        auto outcome = co_await scheduler->backupAll(state);
        if (!outcome) co_return std::nullopt;
        co_return Counts{outcome->first, outcome->second};
    }

private:
    QPointer<QMBackupScheduler> scheduler_;
};
