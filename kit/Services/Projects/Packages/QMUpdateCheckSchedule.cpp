/*
 * Decides when package-update checks are due and which projects qualify, and runs a single check.
 * The timing methods combine the stored settings with the injected clock on each call, so nothing
 * is cached. The static check touches no settings: a finished check moves the next run only once
 * stamp is called.
 */
#include "Services/Projects/Packages/QMUpdateCheckSchedule.hpp"

#include "Core/Async.hpp"
#include "Services/Projects/Files/QMBuildFolder.hpp"
#include "Services/Projects/Packages/QMPackageUpdateChecker.hpp"
#include "Services/Projects/Packages/QMPackageVersions.hpp"
#include "Services/Databases/QMScheduleTiming.hpp"
#include "Core/QMPreferenceStore.hpp"


bool QMUpdateCheckSchedule::isEnabled() const {
    auto value = defaults_.object(enabledKey);
    if (value && value->is_boolean()) return value->get<bool>();
    return true;
}

int QMUpdateCheckSchedule::intervalHours() const {
    return QMScheduleTiming::storedAtLeastOne(defaults_, intervalKey, defaultIntervalHours);
}

std::optional<QMDate> QMUpdateCheckSchedule::lastRun() const { return QMScheduleTiming::storedDate(defaults_, lastRunKey); }

QMDate QMUpdateCheckSchedule::nextRun() const { return QMScheduleTiming::nextRun(lastRun(), intervalHours(), clock_()); }

bool QMUpdateCheckSchedule::isDue() const { return QMScheduleTiming::isOverdue(lastRun(), intervalHours(), clock_()); }

void QMUpdateCheckSchedule::stamp(QMDate date) { QMScheduleTiming::storeDate(defaults_, lastRunKey, date); }

bool QMUpdateCheckSchedule::isEligible(const QMProject& project, bool isBuilding) {
    // The building flag is tested first because it costs nothing, while the later tests look at
    // the project folder.
    if (isBuilding) return false;
    if (!QMPackageVersions::read(project.path).isResolved) return false;
    return QMBuildFolder::hasFetchedDependencies(project.path);
}

boost::asio::awaitable<QMUpdateCheck> QMUpdateCheckSchedule::check(QMProject project,
                                                                   std::optional<std::filesystem::path> toolchainPath,
                                                                   double timeout, Clock clock) {
    std::vector<QMAvailableUpdate> updates;
    std::optional<std::string> failure;
    try {
        updates = co_await QMPackageUpdateChecker::check(project.path, toolchainPath, timeout);
    } catch (const QMTimeoutError&) {
        failure = timedOutText;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "The check failed.";
    }
    // A recorded failure carries no updates. The clock is read only now, so the date is when the
    // check ended.
    if (failure) updates.clear();
    co_return QMUpdateCheck{clock(), std::move(updates), failure};
}
