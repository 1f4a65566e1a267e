/*
 * Runs real git in a throwaway folder and checks both what QMGitService answers and what it leaves
 * in the history. The fixture first empties git's surroundings of settings and identities, so an
 * author's name in a commit can only come from the service. A test then writes files, calls the
 * service through runAwaitable, which turns the awaitable into a plain result, and mostly reads
 * the outcome back with git commands of its own. The last test enters through QMEnvFileWriter
 * instead and polls for a commit made in the background.
 */
#include "QMProcessTestSupport.hpp"
#include "QMTestSupport.hpp"

#include "Services/Projects/Files/QMEnvFileWriter.hpp"
#include "Services/Projects/Files/QMGitService.hpp"
#include "Core/Process/QMSubprocess.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace {

using Outcome = QMGitService::CommitOutcome;

// Git with no identity of the user's: an empty HOME, no system settings, and
// git told not to guess one from the host name.
class QMGitServiceTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the folders must exist before the
    // variables that point to them, and outlive them.
    qmtest::TempDir home{"qm-git-home"};
    qmtest::TempDir repo{"qm-git-repo"};
    qmtest::ScopedEnv homeEnv{"HOME", home.path().string()};
    qmtest::ScopedEnv xdg{"XDG_CONFIG_HOME", home.path().string()};
    qmtest::ScopedEnv noSystem{"GIT_CONFIG_NOSYSTEM", "1"};
    // Git reads as many KEY_n and VALUE_n pairs as this count says, so 1 means the pair numbered
    // 0. With user.useConfigOnly set, a commit without an explicit identity fails instead of
    // getting one made from the user and host names.
    qmtest::ScopedEnv count{"GIT_CONFIG_COUNT", "1"};
    qmtest::ScopedEnv key{"GIT_CONFIG_KEY_0", "user.useConfigOnly"};
    qmtest::ScopedEnv value{"GIT_CONFIG_VALUE_0", "true"};
    // An identity inherited from the developer's shell would show up in the commits, so these
    // variables are given no value.
    qmtest::ScopedEnv author{"GIT_AUTHOR_NAME", std::nullopt};
    qmtest::ScopedEnv authorMail{"GIT_AUTHOR_EMAIL", std::nullopt};
    qmtest::ScopedEnv committer{"GIT_COMMITTER_NAME", std::nullopt};
    qmtest::ScopedEnv committerMail{"GIT_COMMITTER_EMAIL", std::nullopt};
    qmtest::ScopedEnv email{"EMAIL", std::nullopt};

    // Returns the text with its final line feed, which is why the expected strings end in one. The
    // exit status is dropped: a failing command shows only as unexpected text.
    std::string gitOutput(const std::vector<std::string>& arguments) {
        return QMSubprocess::runSynchronously("/usr/bin/git", arguments, repo.path(), {}, true, 30).output;
    }
    // atoi stops at the line feed and gives 0 for text that is no number, such as git's complaint
    // when there is no HEAD yet.
    int commitCount() { return std::atoi(gitOutput({"rev-list", "--count", "HEAD"}).c_str()); }
    void initialize() {
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(qmtest::runAwaitable(QMGitService::initializeRepository(repo.path(), "Initial commit")));
    }
    Outcome commit(std::vector<std::string> paths, std::string message = "Change") {
        return qmtest::runAwaitable(QMGitService::commit(std::move(paths), std::move(message), repo.path()));
    }
};

}  // namespace

TEST_F(QMGitServiceTest, OutsideARepository) {
    EXPECT_FALSE(QMGitService::isRepository(repo.path()));
    // An empty list is answered before the repository is looked for: the same folder gives
    // notARepository as soon as a path is named.
    EXPECT_EQ(commit({}), Outcome::nothingToCommit());
    EXPECT_EQ(commit({"a.txt"}), Outcome::notARepository());
    EXPECT_FALSE(qmtest::runAwaitable(QMGitService::hasUncommittedChanges("a.txt", repo.path())));
    EXPECT_EQ(qmtest::runAwaitable(QMGitService::contentsAtHead("a.txt", repo.path())), std::nullopt);
    // A .git file, as in a linked work tree, counts as a repository.
    qmtest::writeFile(repo / ".git", "gitdir: /elsewhere\n");
    EXPECT_TRUE(QMGitService::isRepository(repo.path()));
}

TEST_F(QMGitServiceTest, InitializeCommitsEverythingNotIgnoredUnderTheFallbackIdentity) {
    // The ignore rules must be on disk before the first commit, which would otherwise take in .env
    // and the build folder too.
    qmtest::writeFile(repo / ".gitignore", std::string(QMGitService::vaporGitignore));
    qmtest::writeFile(repo / "Package.swift", "// package\n");
    qmtest::writeFile(repo / ".env", "SECRET=1\n");
    qmtest::writeFile(repo / ".build" / "debug" / "App", "binary");
    initialize();
    EXPECT_EQ(gitOutput({"branch", "--show-current"}), "main\n");
    EXPECT_EQ(commitCount(), 1);
    EXPECT_EQ(gitOutput({"log", "-1", "--format=%an <%ae>|%s"}),
              "Quillmere <" + std::string(QMGitService::fallbackEmail) + ">|Initial commit\n");
    EXPECT_EQ(gitOutput({"ls-files"}), ".gitignore\nPackage.swift\n");

    // A second initialisation leaves the repository alone.
    qmtest::writeFile(repo / "new.txt", "x\n");
    EXPECT_FALSE(qmtest::runAwaitable(QMGitService::initializeRepository(repo.path(), "Again")));
    EXPECT_EQ(commitCount(), 1);
}

TEST_F(QMGitServiceTest, ChangesAndContentsAtHead) {
    qmtest::writeFile(repo / "Package.resolved", "{\"pins\":[]}\n");
    // A repository without commits has nothing at HEAD.
    ASSERT_EQ(gitOutput({"init", "-q"}), "");
    EXPECT_EQ(qmtest::runAwaitable(QMGitService::contentsAtHead("Package.resolved", repo.path())), std::nullopt);
    // initializeRepository answers false where a repository already exists, so the bare one has to
    // go before the helper's assertion can hold.
    std::filesystem::remove_all(repo / ".git");
    initialize();

    const auto changed = [&](const std::string& path) {
        return qmtest::runAwaitable(QMGitService::hasUncommittedChanges(path, repo.path()));
    };
    EXPECT_FALSE(changed("Package.resolved"));
    qmtest::writeFile(repo / "Package.resolved", "{\"pins\":[1]}\n");
    EXPECT_TRUE(changed("Package.resolved"));
    qmtest::writeFile(repo / "untracked.txt", "new\n");
    EXPECT_TRUE(changed("untracked.txt"));

    // The answer comes from the commit, not the disk, where the file now holds [1].
    EXPECT_EQ(qmtest::runAwaitable(QMGitService::contentsAtHead("Package.resolved", repo.path())), "{\"pins\":[]}\n");
    EXPECT_EQ(qmtest::runAwaitable(QMGitService::contentsAtHead("untracked.txt", repo.path())), std::nullopt);
}

TEST_F(QMGitServiceTest, CommitsOnlyTheGivenPaths) {
    qmtest::writeFile(repo / "a.txt", "a\n");
    qmtest::writeFile(repo / "b.txt", "b\n");
    initialize();
    // Unchanged content: nothing to commit, and no commit made.
    EXPECT_EQ(commit({"a.txt"}), Outcome::nothingToCommit());
    EXPECT_EQ(commitCount(), 1);

    qmtest::writeFile(repo / "a.txt", "a2\n");
    qmtest::writeFile(repo / "b.txt", "b2\n");
    gitOutput({"add", "b.txt"});  // staged by someone else; must stay out of our commit
    EXPECT_EQ(commit({"a.txt"}, "Update a"), Outcome::committed());
    EXPECT_EQ(commitCount(), 2);
    EXPECT_EQ(gitOutput({"show", "--name-only", "--format=%an|%s", "HEAD"}), "Quillmere|Update a\n\na.txt\n");
    // b.txt is still staged afterwards, so the commit neither took it nor reset the index.
    EXPECT_EQ(gitOutput({"diff", "--cached", "--name-only"}), "b.txt\n");
}

TEST_F(QMGitServiceTest, ARejectedCommitReportsGitsLastLine) {
    qmtest::writeFile(repo / "a.txt", "a\n");
    initialize();
    // The hook is installed after the first commit, which needs to succeed and which creates the
    // .git folder. Git skips a hook that isn't executable, hence the chmod.
    const auto hook = repo / ".git" / "hooks" / "pre-commit";
    qmtest::writeFile(hook, "#!/bin/sh\necho 'checking files'\necho '  rejected by policy  ' >&2\n\nexit 1\n");
    ::chmod(hook.c_str(), 0755);
    qmtest::writeFile(repo / "a.txt", "changed\n");
    // The reason is the last line printed, without the blanks around it; 'checking files' is left
    // out.
    EXPECT_EQ(commit({"a.txt"}), Outcome::failed("rejected by policy"));
    EXPECT_EQ(commitCount(), 1);
}

TEST_F(QMGitServiceTest, EnvWriterCommitsTheIgnoreLinesInTheBackground) {
    // This ignore file has no line for .env, so the writer has something to add and commit.
    qmtest::writeFile(repo / ".gitignore", ".build/\n");
    initialize();
    const std::vector vars = {QMEnvironmentVariable{QMUUID::random(), "PORT", "8080", std::nullopt, true}};
    ASSERT_TRUE(QMEnvFileWriter::write(vars, std::nullopt, repo.path(), 3));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // write returns without waiting for the commit. The loop ends at the second commit or after
    // ten seconds, and the checks below decide which it was.
    while (commitCount() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(gitOutput({"log", "-1", "--format=%s"}), "Ignore .env and its credential backups\n");
    EXPECT_EQ(gitOutput({"status", "--porcelain"}), "");  // .env itself is ignored
}
