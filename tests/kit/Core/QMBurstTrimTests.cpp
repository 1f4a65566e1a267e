#include "Core/QMBurstTrim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(QMBurstTrim, TrimsOnceWhenABurstHasMostlyEnded) {
    int trims = 0;
    QMBurstTrim burst(16, [&] { ++trims; });
    // Below the burst size nothing is ever trimmed.
    for (std::size_t n = 1; n <= 15; ++n) burst.began(n);
    for (std::size_t n = 15; n-- > 0;) burst.ended(n);
    EXPECT_EQ(trims, 0);

    for (std::size_t n = 1; n <= 40; ++n) burst.began(n);
    for (std::size_t n = 40; n-- > 11;) burst.ended(n);
    EXPECT_EQ(trims, 0) << "still more than a quarter of the peak under way";
    burst.ended(10);
    EXPECT_EQ(trims, 1);
    // The peak starts again from what was left: the rest of the burst ending does
    // not trim again, since fewer than the burst size remained.
    for (std::size_t n = 10; n-- > 0;) burst.ended(n);
    EXPECT_EQ(trims, 1);

    // The next burst trims again.
    for (std::size_t n = 1; n <= 16; ++n) burst.began(n);
    for (std::size_t n = 16; n-- > 0;) burst.ended(n);
    EXPECT_EQ(trims, 2);
}

TEST(QMBurstTrim, ThreadsEndingTogetherTrimOnce) {
    std::atomic<int> trims = 0;
    QMBurstTrim burst(64, [&] { ++trims; });
    burst.began(1000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) burst.ended(0);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(trims.load(), 1);
}

}  // namespace
