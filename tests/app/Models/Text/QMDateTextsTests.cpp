// Moments in words relative to now: each unit starts at its boundary, one of a
// unit is singular, and the future reads "in …".

#include "Models/Text/QMDateTexts.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(QMDateTexts, RelativeWordsChangeUnitAtEachBoundaryBothWays) {
    const QMDate now = QMDate{} + std::chrono::hours(24 * 365 * 30);
    const struct {
        std::chrono::seconds ago;
        const char* text;
    } cases[] = {
        {0s, "now"},
        {59s, "now"},
        {-59s, "now"},
        {60s, "1 minute ago"},
        {-60s, "in 1 minute"},
        {119s, "1 minute ago"},
        {59min + 59s, "59 minutes ago"},
        {1h, "1 hour ago"},
        {-5h, "in 5 hours"},
        {24h, "yesterday"},
        {-24h, "tomorrow"},
        {47h, "yesterday"},
        {48h, "2 days ago"},
        {24h * 7, "1 week ago"},
        {24h * 30, "1 month ago"},
        {-24h * 90, "in 3 months"},
        {24h * 365, "1 year ago"},
        {24h * 365 * 3, "3 years ago"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qm::dateTexts::relative(now - c.ago, now), QString::fromUtf8(c.text)) << c.ago.count() << "s";
}
