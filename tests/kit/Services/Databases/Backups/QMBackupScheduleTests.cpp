/*
 * Checks how the backup schedule reads its settings from a preference store and works out when a
 * backup is due. Each test drives it through an in-memory store and a clock function, so no real
 * time passes. Values are put in the store after the schedule is built, so its getters must look
 * them up afresh rather than keep what they saw at construction.
 */
#include "Services/Databases/Backups/QMBackupSchedule.hpp"

#include "QMMemoryPreferenceStore.hpp"
#include "Services/Databases/QMScheduleTiming.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace std::chrono;

const QMDate kNow = qm::date::fromSecondsSince1970(1'800'000'000);

TEST(QMBackupSchedule, DefaultsWithNothingStored) {
    qmtest::MemoryPreferenceStore store;
    QMBackupSchedule schedule(store, [] { return kNow; });
    EXPECT_FALSE(schedule.isEnabled());
    EXPECT_EQ(schedule.intervalHours(), 24);
    EXPECT_EQ(schedule.retention(), 7);
    EXPECT_FALSE(schedule.lastRun());
    // With no last run the next one lies in the distant past, which makes the first backup due at
    // once.
    EXPECT_EQ(schedule.nextRun(), QMScheduleTiming::distantPast());
    EXPECT_TRUE(schedule.isDue());
}

TEST(QMBackupSchedule, ClampsStoredNumbers) {
    qmtest::MemoryPreferenceStore store;
    QMBackupSchedule schedule(store, [] { return kNow; });
    struct Case {
        nlohmann::json stored;
        // A negative value here marks input that is no whole number and must give the defaults, 24
        // and 7.
        int value;  // as hours and as retention
    };
    // Whole numbers are clamped: 0 and -5 become 1, and the largest 64-bit value becomes the
    // largest int. Text, fractions, booleans and arrays are not converted, so even "12" falls back
    // to the defaults.
    const Case cases[] = {{0, 1},    {1, 1},        {-5, 1},    {-1, 1},     {2, 2},
                          {48, 48},  {"12", -1},    {12.5, -1}, {true, -1},  {nlohmann::json::array(), -1},
                          {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<int>::max()}};
    for (const auto& c : cases) {
        store.values[QMBackupSchedule::intervalKey] = c.stored;
        store.values[QMBackupSchedule::retentionKey] = c.stored;
        EXPECT_EQ(schedule.intervalHours(), c.value < 0 ? 24 : c.value) << c.stored.dump();
        EXPECT_EQ(schedule.retention(), c.value < 0 ? 7 : c.value) << c.stored.dump();
    }

    // Unlike the numbers, the switch does accept other types: 1 and "yes" turn it on, 0 and "off"
    // turn it off.
    for (auto [stored, enabled] : std::vector<std::pair<nlohmann::json, bool>>{
             {true, true}, {false, false}, {1, true}, {0, false}, {"yes", true}, {"off", false}}) {
        store.values[QMBackupSchedule::enabledKey] = stored;
        EXPECT_EQ(schedule.isEnabled(), enabled) << stored.dump();
    }
}

TEST(QMBackupSchedule, DueTimesFollowTheLastRun) {
    qmtest::MemoryPreferenceStore store;
    QMDate now = kNow;
    // Captures the clock by reference, so assigning to now later moves the schedule's time as
    // well.
    QMBackupSchedule schedule(store, [&] { return now; });
    store.values[QMBackupSchedule::intervalKey] = 6;

    // A stamp of zero or below counts as never having run.
    for (double stored : {0.0, -100.0}) {
        store.values[QMBackupSchedule::lastRunKey] = stored;
        EXPECT_FALSE(schedule.lastRun()) << stored;
        EXPECT_TRUE(schedule.isDue()) << stored;
    }

    struct Case {
        const char* title;
        QMDate lastRun;
        bool due;
    };
    // With a 6 hour interval, 21600 seconds ago is due and 21599 is not. A stamp in the future is
    // due as well; otherwise one made 400 days ahead would hold up backups for that long.
    const Case cases[] = {
        {"exactly the interval ago", kNow - hours(6), true},
        {"one second less", kNow - hours(6) + seconds(1), false},
        {"in the future (stamped while the clock was ahead)", kNow + hours(1), true},
        {"400 days in the future", kNow + hours(24 * 400), true},
    };
    for (const auto& c : cases) {
        store.values[QMBackupSchedule::lastRunKey] = qm::date::secondsSince1970(c.lastRun);
        EXPECT_EQ(schedule.isDue(), c.due) << c.title;
        // nextRun must agree with isDue in every row, including those with a future stamp.
        EXPECT_EQ(schedule.nextRun() <= now, c.due) << c.title;
    }
    now = kNow + hours(7);

    // The last row left a stamp 400 days ahead, which stamping has to overwrite.
    schedule.stamp(now);
    EXPECT_EQ(store.values[QMBackupSchedule::lastRunKey].get<double>(), qm::date::secondsSince1970(now));
    EXPECT_EQ(schedule.lastRun(), now);
    EXPECT_FALSE(schedule.isDue());
    EXPECT_EQ(schedule.nextRun(), now + hours(6));
}

}  // namespace
