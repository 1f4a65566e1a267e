/*
 * Reads and writes the schedule's settings through the shared timing helpers, which hold the
 * parsing and date rules.
 */
#include "Services/Databases/Backups/QMBackupSchedule.hpp"

#include "Core/QMPreferenceStore.hpp"
#include "Services/Databases/QMScheduleTiming.hpp"

bool QMBackupSchedule::isEnabled() const { return defaults_.boolForKey(enabledKey); }

int QMBackupSchedule::intervalHours() const {
    return QMScheduleTiming::storedAtLeastOne(defaults_, intervalKey, defaultIntervalHours);
}

int QMBackupSchedule::retention() const {
    return QMScheduleTiming::storedAtLeastOne(defaults_, retentionKey, defaultRetention);
}

std::optional<QMDate> QMBackupSchedule::lastRun() const { return QMScheduleTiming::storedDate(defaults_, lastRunKey); }

// Last run, interval and clock are fetched anew on each call, so a changed interval moves the next
// run at once.
QMDate QMBackupSchedule::nextRun() const { return QMScheduleTiming::nextRun(lastRun(), intervalHours(), clock_()); }

// Passes the same three inputs as `nextRun`, so change both together.
bool QMBackupSchedule::isDue() const { return QMScheduleTiming::isOverdue(lastRun(), intervalHours(), clock_()); }

void QMBackupSchedule::stamp(QMDate date) { QMScheduleTiming::storeDate(defaults_, lastRunKey, date); }
