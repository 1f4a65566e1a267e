#include "Services/Databases/QMScheduleTiming.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

TEST(QMScheduleTiming, DueTimes) {
    const QMDate now = qm::date::fromSecondsSince1970(1'800'000'000);
    EXPECT_TRUE(QMScheduleTiming::isOverdue(std::nullopt, 24, now));
    EXPECT_LT(QMScheduleTiming::nextRun(std::nullopt, 24), qm::date::fromSecondsSince1970(-1e10));

    struct Case {
        const char* title;
        QMDate lastRun;
        int hours;
        bool due;
    };
    const Case cases[] = {
        {"exactly the interval ago is due", now - hours(24), 24, true},
        {"a second less is not", now - hours(24) + seconds(1), 24, false},
        {"0 hours counts as 1", now - hours(1), 0, true},
        {"-5 hours counts as 1", now - minutes(59), -5, false},
        {"1 hour", now - hours(1), 1, true},
        {"48 hours stays 48", now - hours(47), 48, false},
        // A clock that was once ahead stamped it: waiting for it would keep
        // the schedule silent for as long as the clock was wrong.
        {"a last run a second in the future is due", now + seconds(1), 24, true},
        {"a last run 400 days in the future is due", now + hours(24 * 400), 24, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QMScheduleTiming::isOverdue(c.lastRun, c.hours, now), c.due) << c.title;
        // What the window shows as the next run says the same.
        EXPECT_EQ(QMScheduleTiming::nextRun(c.lastRun, c.hours, now) <= now, c.due) << c.title;
    }
    EXPECT_EQ(QMScheduleTiming::nextRun(now, 48), now + hours(48));
    EXPECT_EQ(QMScheduleTiming::pollIntervalSeconds, 300);
}

}  // namespace
