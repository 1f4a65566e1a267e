#pragma once

// Automatic package-update checks while this application runs the services:
// every eligible project (its server neither starting nor building, its
// Package.resolved readable, its dependencies fetched once) is checked for
// available updates, one at a time, on the schedule kept in the shared
// settings. The settings' check-now action runs the same sweep and keeps
// failed checks too; the loop keeps a project's earlier result instead.

// Core/Async.hpp (through the scheduler) comes first: moc reads the models
// only after it.
#include "ViewModels/Schedules/QMSweepScheduler.hpp"

#include "Models/QMProject.hpp"
#include "Protocol/Records/QMUpdateCheck.hpp"
#include "Services/Projects/Packages/QMUpdateCheckSchedule.hpp"

#include <functional>
#include <memory>

class QMPreferenceStore;
class QMToolchainService;

class QMUpdateCheckScheduler : public QMSweepScheduler {
    Q_OBJECT
    Q_PROPERTY(bool isChecking READ isChecking NOTIFY isSweepingChanged)

public:
    static constexpr const char* enabledKey = QMUpdateCheckSchedule::enabledKey;
    static constexpr const char* intervalKey = QMUpdateCheckSchedule::intervalKey;

    // Checks one project; never throws (a failed check carries its text).
    using Check = std::function<qm::async<QMUpdateCheck>(QMProject project)>;

    explicit QMUpdateCheckScheduler(QMPreferenceStore& defaults, QMSchedulerClock clock = {},
                                    QObject* parent = nullptr);
    ~QMUpdateCheckScheduler() override;

    QMUpdateCheckSchedule schedule() const { return QMUpdateCheckSchedule(defaults_, clock().now); }
    bool isChecking() const { return isSweeping(); }
    bool isEnabled() const { return schedule().isEnabled(); }
    bool isDue() const { return schedule().isDue(); }
    QMDate nextRun() const override { return schedule().nextRun(); }

    // One sweep; returns at once while one runs. Failed checks are stored
    // only when `persistingFailures`.
    qm::async<void> checkAll(QMAppViewModel* state, bool persistingFailures);
    // Whether a project may take part in a sweep now.
    static bool isEligible(const QMProject& project, QMAppViewModel* state);

    // Tests replace the check (by default the project's toolchain and the
    // dry run of its update, on the kit thread).
    void setCheck(Check check) { check_ = std::move(check); }

protected:
    bool scheduleEnabled() const override { return isEnabled(); }
    bool scheduleDue() const override { return isDue(); }
    std::optional<QMDate> scheduleLastRun() const override { return schedule().lastRun(); }
    void stampSchedule(QMDate date) override { schedule().stamp(date); }
    qm::async<void> scheduledSweep(QMAppViewModel* state) override;

private:
    qm::async<QMUpdateCheck> check(QMProject project);

    QMPreferenceStore& defaults_;
    Check check_;
    std::shared_ptr<QMToolchainService> toolchainService_;
};
