#pragma once

// The schedule of the package-update checks: three settings in the shared
// settings store (on or off, hours between runs, last run), which projects may
// be checked, and one project's check turned into a recorded outcome.

#include "Core/QMDate.hpp"
#include "Models/QMProject.hpp"
#include "Protocol/Records/QMUpdateCheck.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QMPreferenceStore;

class QMUpdateCheckSchedule {
public:
    static constexpr const char* enabledKey = "qm.updateCheckEnabled";
    static constexpr const char* intervalKey = "qm.updateCheckIntervalHours";
    static constexpr const char* lastRunKey = "qm.updateCheckLastRun";
    static constexpr int defaultIntervalHours = 24;
    // Seconds a single dry run may take.
    static constexpr double checkTimeoutSeconds = 180;
    static constexpr const char* timedOutText = "The check timed out.";

    using Clock = std::function<QMDate()>;

    // `clock` answers the current time (tests pass their own).
    explicit QMUpdateCheckSchedule(QMPreferenceStore& defaults, Clock clock = qm::date::now)
        : defaults_(defaults), clock_(std::move(clock)) {}

    // On unless the setting holds false; anything but a Boolean reads as on.
    bool isEnabled() const;
    // The stored whole number of hours, below 2 reading as 1; 24 when absent
    // or not a whole number.
    int intervalHours() const;
    // None when never run (absent, 0 or less).
    std::optional<QMDate> lastRun() const;
    // The distant past when never run or last run later than now.
    QMDate nextRun() const;
    // The next run is now or past. Does not look at isEnabled.
    bool isDue() const;
    // Records a run at `date`.
    void stamp(QMDate date);

    // Not while its server builds; only with a readable Package.resolved and
    // fetched dependencies (built or resolved at least once).
    static bool isEligible(const QMProject& project, bool isBuilding);

    // Runs the dry run of the project's update and records every outcome, a
    // failure or time-out included. Never fails.
    static boost::asio::awaitable<QMUpdateCheck> check(QMProject project,
                                                       std::optional<std::filesystem::path> toolchainPath,
                                                       double timeout = checkTimeoutSeconds,
                                                       Clock clock = qm::date::now);

private:
    QMPreferenceStore& defaults_;
    Clock clock_;
};
