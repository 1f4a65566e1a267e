#include "Platform/QMPkexecRunner.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <system_error>

namespace {

TEST(QMPkexecRunner, AsRootTheScriptRunsDirectlyFromStandardInput) {
    QMPkexecRunner runner({"/bin/bash", "/nonexistent/pkexec"}, [] { return true; });
    auto run = runner.run("echo \"$0\"; echo to-error >&2; exit 3\n");
    EXPECT_EQ(run.outcome, QMPrivilegedRun::Outcome::finished);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.output, "/bin/bash\nto-error\n");
    EXPECT_FALSE(run.succeeded());

    // A script larger than a pipe holds, with output flowing back meanwhile.
    std::string script;
    for (int i = 0; i < 20000; ++i) script += "echo line " + std::to_string(i) + "\n";
    auto big = runner.run(script);
    EXPECT_TRUE(big.succeeded());
    EXPECT_EQ(big.output.size(), QMPkexecRunner::outputLimit);

    // A script that stops reading early ends normally.
    auto early = runner.run("exit 0\n" + script);
    EXPECT_TRUE(early.succeeded());
}

TEST(QMPkexecRunner, WithoutRootThePromptDecides) {
    qmtest::TempDir dir{"qm-pkexec"};
    struct Case {
        std::string body;
        QMPrivilegedRun::Outcome outcome;
        int status;
    } cases[] = {
        {"exec \"$@\"", QMPrivilegedRun::Outcome::finished, 0},
        {"exit 126", QMPrivilegedRun::Outcome::cancelled, 126},
        {"echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127",
         QMPrivilegedRun::Outcome::noAgent, 127},
        {"echo 'Error executing command as another user: Not authorized' >&2; exit 127",
         QMPrivilegedRun::Outcome::cancelled, 127},
    };
    for (const auto& c : cases) {
        qmtest::writeFile(dir / "pkexec", "#!/bin/bash\n" + c.body + "\n");
        std::filesystem::permissions(dir / "pkexec", std::filesystem::perms::owner_all);
        QMPkexecRunner runner({"/bin/bash", dir / "pkexec"}, [] { return false; });
        auto run = runner.run("exit 0\n");
        EXPECT_EQ(run.outcome, c.outcome) << c.body;
        EXPECT_EQ(run.status, c.status) << c.body;
    }
    QMPkexecRunner missing({"/bin/bash", dir / "absent"}, [] { return false; });
    EXPECT_THROW(missing.run("exit 0\n"), std::system_error);
}

}  // namespace
