#include "Core/Process/QMDescriptorLimit.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <tuple>
#include <vector>

// A listener's cap leaves a quarter of the descriptors (at least 256) to the
// rest of the process: with the common 1,024, two descriptors a connection
// allow 384 connections, never the 10,000 wanted.
TEST(QMDescriptorLimit, TheConnectionCapLeavesRoomForTheRestOfTheProcess) {
    const std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> cases = {
        // limit, descriptors per connection, wanted, cap
        {1024, 2, 10000, 384},
        {4096, 2, 10000, 1536},
        {524288, 2, 10000, 10000},
        {1024, 1, 100, 100},
        {256, 2, 10000, 16},   // nothing left after the reserve: the least
        {300, 2, 10000, 22},
    };
    for (const auto& [limit, per, wanted, cap] : cases)
        EXPECT_EQ(qm::descriptors::connectionCap(limit, per, wanted), cap) << limit << " " << per << " " << wanted;
}

TEST(QMDescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max < 512) GTEST_SKIP() << "the hard limit leaves nothing to raise";
    rlimit lowered = before;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(qm::descriptors::softLimit(), 256u);
    const auto raised = qm::descriptors::raiseSoftLimitToHard();
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(raised, qm::descriptors::softLimit());
    ::setrlimit(RLIMIT_NOFILE, &before);
}
