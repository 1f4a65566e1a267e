/*
 * Checks how the schedule reads its switch, interval and last run from a preference store, and
 * which projects it lets through. The settings are looked up at each call: the test changes
 * store.values and the same schedule object gives the new answer. The clock is passed in as a
 * function, so due times can be checked to the exact moment.
 */
#include "Services/Projects/Packages/QMUpdateCheckSchedule.hpp"

#include "Core/QMPreferenceStore.hpp"
#include "QMTestSupport.hpp"
#include "QMMemoryPreferenceStore.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using Kind = QMAvailableUpdate::Kind;

using MemoryStore = qmtest::MemoryPreferenceStore;

const QMDate kNow = qm::date::fromSecondsSince1970(1'800'000'000);

TEST(QMUpdateCheckSchedule, ReadsItsSettings) {
    MemoryStore store;
    QMUpdateCheckSchedule schedule(store, [] { return kNow; });
    // An empty store means enabled, every 24 hours and never run, and therefore due at once.
    EXPECT_TRUE(schedule.isEnabled());
    EXPECT_EQ(schedule.intervalHours(), 24);
    EXPECT_FALSE(schedule.lastRun());
    EXPECT_TRUE(schedule.isDue());

    struct Case {
        nlohmann::json stored;
        int hours;
    };
    // Whole numbers below 1 are raised to 1. Text, fractions and booleans are not taken as hours
    // at all, so 12.5 gives the default of 24 and not 12.
    const Case intervals[] = {{0, 1}, {1, 1}, {-3, 1}, {2, 2}, {48, 48}, {"12", 24}, {12.5, 24}, {true, 24}};
    for (const auto& c : intervals) {
        store.values[QMUpdateCheckSchedule::intervalKey] = c.stored;
        EXPECT_EQ(schedule.intervalHours(), c.hours) << c.stored.dump();
    }
    store.values.erase(QMUpdateCheckSchedule::intervalKey);

    // Only a stored boolean counts, so the text no and the number 0 both leave the check enabled.
    for (auto [stored, enabled] : std::vector<std::pair<nlohmann::json, bool>>{{false, false}, {true, true}, {"no", true}, {0, true}}) {
        store.values[QMUpdateCheckSchedule::enabledKey] = stored;
        EXPECT_EQ(schedule.isEnabled(), enabled) << stored.dump();
    }

    // A stored time of zero or less counts as never run.
    store.values[QMUpdateCheckSchedule::lastRunKey] = 0;
    EXPECT_FALSE(schedule.lastRun());
    EXPECT_TRUE(schedule.isDue());
    store.values[QMUpdateCheckSchedule::lastRunKey] = -5.0;
    EXPECT_FALSE(schedule.lastRun());

    schedule.stamp(kNow);
    // The stamp is kept as a floating-point number and must read back as exactly the same date.
    EXPECT_TRUE(store.values[QMUpdateCheckSchedule::lastRunKey].is_number_float());
    EXPECT_EQ(schedule.lastRun(), kNow);
    EXPECT_EQ(schedule.nextRun(), kNow + hours(24));
    EXPECT_FALSE(schedule.isDue());
    // This second schedule finds the stamp in the shared store. Exactly 24 hours after it the
    // check is due.
    QMUpdateCheckSchedule later(store, [] { return kNow + hours(24); });
    EXPECT_TRUE(later.isDue());
}

TEST(QMUpdateCheckSchedule, Eligibility) {
    qmtest::TempDir dir;
    QMProject project;
    project.path = dir.path();
    EXPECT_FALSE(QMUpdateCheckSchedule::isEligible(project, false));  // nothing resolved
    qmtest::writeFile(dir / "Package.resolved", R"({"pins":[],"version":2})");
    EXPECT_FALSE(QMUpdateCheckSchedule::isEligible(project, false));  // never built
    qmtest::writeFile(dir / ".build/workspace-state.json", "{}");
    EXPECT_TRUE(QMUpdateCheckSchedule::isEligible(project, false));
    // Nothing on disk has changed since the line above; the build flag alone rules the project
    // out.
    EXPECT_FALSE(QMUpdateCheckSchedule::isEligible(project, true));  // building
}

}  // namespace
