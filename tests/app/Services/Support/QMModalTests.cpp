// An alert run from a task: the body runs on a later turn of the event loop,
// never inside the caller, and the task resumes with its answer.

#include "Services/Support/QMModal.hpp"

#include "QMAppTestSupport.hpp"

#include <gtest/gtest.h>

TEST(QMModalTests, TheBodyRunsOnALaterTurnAndItsAnswerComesBack) {
    bool ran = false;
    std::optional<int> answer;
    auto ask = [](bool* ran, std::optional<int>* answer) -> qm::async<void> {
        auto running = QMModal::run([ran] {
            *ran = true;
            return 2;
        });
        *answer = co_await std::move(running);
    };
    auto task = QMTask::spawn(ask(&ran, &answer));
    EXPECT_FALSE(ran);
    ASSERT_TRUE(qmtest::runUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(ran);
    EXPECT_EQ(*answer, 2);
}
