#include "Services/Projects/Packages/QMUpdateCheckSchedule.hpp"

#include "Core/Async.hpp"
#include "Services/Projects/Files/QMBuildFolder.hpp"
#include "Services/Projects/Packages/QMPackageUpdateChecker.hpp"
#include "Services/Projects/Packages/QMPackageVersions.hpp"
#include "Services/Databases/QMScheduleTiming.hpp"
#include "Core/QMPreferenceStore.hpp"

#include <limits>

bool QMUpdateCheckSchedule::isEnabled() const {
    auto value = defaults_.object(enabledKey);
    if (value && value->is_boolean()) return value->get<bool>();
    return true;
}

int QMUpdateCheckSchedule::intervalHours() const {
    auto value = defaults_.object(intervalKey);
    if (!value || !value->is_number_integer()) return defaultIntervalHours;
    if (value->is_number_unsigned()) {
        auto v = value->get<std::uint64_t>();
        return v < 2 ? 1 : static_cast<int>(std::min<std::uint64_t>(v, std::numeric_limits<int>::max()));
    }
    auto v = value->get<std::int64_t>();
    if (v < 2) return 1;
    return static_cast<int>(std::min<std::int64_t>(v, std::numeric_limits<int>::max()));
}

std::optional<QMDate> QMUpdateCheckSchedule::lastRun() const {
    double seconds = defaults_.doubleForKey(lastRunKey);
    if (!(seconds > 0) || seconds > 1e13) return std::nullopt;
    return qm::date::fromSecondsSince1970(seconds);
}

QMDate QMUpdateCheckSchedule::nextRun() const { return QMScheduleTiming::nextRun(lastRun(), intervalHours()); }

bool QMUpdateCheckSchedule::isDue() const { return QMScheduleTiming::isOverdue(lastRun(), intervalHours(), clock_()); }

void QMUpdateCheckSchedule::stamp(QMDate date) {
    try {
        defaults_.set(QMPreferenceStore::Value(qm::date::secondsSince1970(date)), lastRunKey);
    } catch (const std::exception&) {
        // A settings file that cannot be written: the run is not recorded and
        // the schedule stays due.
    }
}

bool QMUpdateCheckSchedule::isEligible(const QMProject& project, bool isBuilding) {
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
    if (failure) updates.clear();
    co_return QMUpdateCheck{clock(), std::move(updates), failure};
}
