#pragma once

// A run of engine tests in which every test was skipped (no engine on this
// machine) ends with status 77, which CTest reports as skipped, not passed.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace enginetest {

class SkippedRunStatus : public ::testing::Environment {
public:
    void TearDown() override {
        const auto* unit = ::testing::UnitTest::GetInstance();
        if (unit->successful_test_count() == 0 && unit->failed_test_count() == 0 && unit->skipped_test_count() > 0) {
            std::fflush(stdout);
            std::_Exit(77);
        }
    }
};

inline const auto* skippedRunStatus = ::testing::AddGlobalTestEnvironment(new SkippedRunStatus);

}  // namespace enginetest
