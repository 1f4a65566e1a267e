#pragma once

// The automatic-backup schedule: four settings in the shared settings store
// (on or off, hours between runs, dumps kept per database, end of the last
// scheduled run). Nothing is cached; every read asks the store, so a run
// stamped by the daemon is seen by the application and the other way round.

#include "Core/QMDate.hpp"

#include <functional>
#include <optional>

class QMPreferenceStore;

class QMBackupSchedule {
public:
    static constexpr const char* enabledKey = "qm.backupEnabled";
    static constexpr const char* intervalKey = "qm.backupIntervalHours";
    static constexpr const char* retentionKey = "qm.backupRetention";
    static constexpr const char* lastRunKey = "qm.backupLastRun";
    static constexpr int defaultIntervalHours = 24;
    static constexpr int defaultRetention = 7;

    using Clock = std::function<QMDate()>;

    // `clock` answers the current time (tests pass their own).
    explicit QMBackupSchedule(QMPreferenceStore& defaults, Clock clock = qm::date::now)
        : defaults_(defaults), clock_(std::move(clock)) {}

    // Off unless the setting says on.
    bool isEnabled() const;
    // The stored whole number of hours, below 2 reading as 1; 24 when absent
    // or not a whole number.
    int intervalHours() const;
    // Dumps kept per database, by the same rule; 7 when absent. The newest
    // dump is always kept.
    int retention() const;
    // None when never run (absent, 0 or less).
    std::optional<QMDate> lastRun() const;
    // The distant past when never run or last run later than now (stamped
    // by a clock that was ahead).
    QMDate nextRun() const;
    // The next run is now or past. Does not look at isEnabled: callers test both.
    bool isDue() const;
    // Records a run; stamped when the run has ended, so that a run cut short
    // (a kill) is no run.
    void stamp(QMDate date);

private:
    QMPreferenceStore& defaults_;
    Clock clock_;
};
