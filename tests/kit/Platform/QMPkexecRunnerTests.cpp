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

// pkexec's exit statuses and first lines tell a dismissed prompt, a refusal and
// a prompt that couldn't be shown apart; the script's own statuses stay its own.
TEST(QMPkexecRunner, WithoutRootThePromptDecides) {
    qmtest::TempDir dir{"qm-pkexec"};
    using Outcome = QMPrivilegedRun::Outcome;
    struct Case {
        std::string body;
        Outcome outcome;
        int status;
        std::string problem;  // a part of it; empty: none
    } cases[] = {
        {"exec \"$@\"", Outcome::finished, 0, ""},
        {"exit 126", Outcome::cancelled, 126, ""},
        {"echo 'Error executing command as another user: Request dismissed' >&2; exit 127", Outcome::cancelled, 127, ""},
        {"echo 'Error executing command as another user: Not authorized' >&2; echo; "
         "echo 'This incident has been reported.' >&2; exit 127",
         Outcome::refused, 127, "Error executing command as another user: Not authorized"},
        {"echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127",
         Outcome::noPrompt, 127, "no polkit authentication agent runs in this session"},
        {"echo 'Error getting authority: Error initializing authority: Could not connect: No such file or "
         "directory' >&2; exit 127",
         Outcome::noPrompt, 127,
         "polkit couldn't be reached (pkexec: Error getting authority: Error initializing authority: Could not "
         "connect: No such file or directory). Make sure the polkit service runs"},
        {"echo 'pkexec must be setuid root' >&2; exit 127", Outcome::noPrompt, 127,
         "(pkexec: pkexec must be setuid root)"},
        // The script itself ended with 127 (a program it ran is missing).
        {"exec \"$@\"", Outcome::finished, 127, ""},
        // Debian 12's pkexec with no agent and no terminal, word for word.
        {"echo \"Error creating textual authentication agent: Error opening current controlling terminal for the "
         "process (\\`/dev/tty'): No such device or address\" >&2; exit 127",
         Outcome::noPrompt, 127,
         "no polkit authentication agent runs in this session to ask for the password, and there is no terminal to "
         "ask in (pkexec: Error creating textual authentication agent: Error opening current controlling terminal "
         "for the process (`/dev/tty'): No such device or address). Start your desktop\u2019s polkit authentication "
         "agent"},
        // A wrong password typed in the terminal: the prompt's own lines come first.
        {"echo 'polkit-agent-helper-1: pam_authenticate failed: Authentication failure' >&2; "
         "echo '==== AUTHENTICATION FAILED ====' >&2; "
         "echo 'Error executing command as another user: Not authorized' >&2; exit 127",
         Outcome::refused, 127, "Error executing command as another user: Not authorized"},
    };
    for (const auto& c : cases) {
        qmtest::writeFile(dir / "pkexec", "#!/bin/bash\n" + c.body + "\n");
        std::filesystem::permissions(dir / "pkexec", std::filesystem::perms::owner_all);
        QMPkexecRunner runner({"/bin/bash", dir / "pkexec"}, [] { return false; });
        // The last case's script ends as when a program it runs is missing.
        std::string script = "exit 0\n";
        if (&c == &cases[7]) script = "echo 'bash: line 1: nft: command not found' >&2; exit 127\n";
        auto run = runner.run(script);
        EXPECT_EQ(run.outcome, c.outcome) << c.body;
        EXPECT_EQ(run.status, c.status) << c.body;
        if (c.problem.empty()) {
            EXPECT_EQ(run.problem, "") << c.body;
        } else {
            EXPECT_NE(run.problem.find(c.problem), std::string::npos) << run.problem;
        }
    }
    // Without pkexec no prompt can be shown, and the answer says what to install.
    QMPkexecRunner missing({"/bin/bash", dir / "absent"}, [] { return false; });
    auto run = missing.run("exit 0\n");
    EXPECT_EQ(run.outcome, Outcome::noPrompt);
    EXPECT_EQ(run.problem, "pkexec couldn't be started (" + (dir / "absent").string() +
                               ": No such file or directory). Install polkit's pkexec (the Debian package pkexec), "
                               "then try again.");
    // As root, a shell that can't be started is an error.
    QMPkexecRunner noShell({dir / "absent", dir / "pkexec"}, [] { return true; });
    EXPECT_THROW(noShell.run("exit 0\n"), std::system_error);
}

}  // namespace
