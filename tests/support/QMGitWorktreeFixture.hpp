#pragma once

// A git checkout with a linked work tree holding a staged change, made and
// checked with the machine's git as a user runs it (its own identity, none of
// the machine's settings).

#include "Core/Process/QMSubprocess.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qmtest {

inline bool hasGit() { return std::filesystem::exists("/usr/bin/git"); }

// Git's output and whether it succeeded.
inline std::pair<bool, std::string> git(const std::filesystem::path& folder, std::vector<std::string> arguments) {
    std::vector<std::string> all = {"-c", "user.name=Test", "-c", "user.email=test@example.invalid"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const auto result = QMSubprocess::runSynchronously(
        "/usr/bin/git", all, folder, {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}}, true, 30);
    return {result.status == 0, result.output};
}

// A checkout at `checkout` (its Package.swift committed) with a linked work
// tree at `worktree` on a branch of its own, holding a staged change whose
// index lives in the checkout's .git.
inline void makeCheckoutWithWorkTree(const std::filesystem::path& checkout, const std::filesystem::path& worktree) {
    std::filesystem::create_directories(checkout);
    writeFile(checkout / "Package.swift", "let package = Package(name: \"" + checkout.filename().string() + "\")\n");
    EXPECT_TRUE(git(checkout, {"init", "-q", "-b", "main"}).first);
    EXPECT_TRUE(git(checkout, {"add", "Package.swift"}).first);
    EXPECT_TRUE(git(checkout, {"commit", "-q", "-m", "first"}).first);
    auto [added, said] = git(checkout, {"worktree", "add", "-q", worktree.string(), "-b", "feature"});
    EXPECT_TRUE(added) << said;
    writeFile(worktree / "staged.txt", "staged\n");
    EXPECT_TRUE(git(worktree, {"add", "staged.txt"}).first);
}

// Git links the checkout and its work tree both ways: the work tree is a
// repository with its staged change, and a prune keeps it.
inline void expectLinked(const std::filesystem::path& checkout, const std::filesystem::path& worktree) {
    SCOPED_TRACE(checkout.string() + " and " + worktree.string());
    auto [ok, output] = git(worktree, {"status", "--porcelain"});
    EXPECT_TRUE(ok) << output;
    EXPECT_NE(output.find("A  staged.txt"), std::string::npos) << output;
    EXPECT_TRUE(git(checkout, {"worktree", "prune"}).first);
    auto [listed, list] = git(checkout, {"worktree", "list", "--porcelain"});
    EXPECT_TRUE(listed) << list;
    EXPECT_NE(list.find("worktree " + worktree.string() + "\n"), std::string::npos) << list;
    EXPECT_NE(list.find("worktree " + checkout.string() + "\n"), std::string::npos) << list;
    auto [cached, diff] = git(worktree, {"diff", "--cached", "--name-only"});
    EXPECT_TRUE(cached);
    EXPECT_EQ(diff, "staged.txt\n");
}

}  // namespace qmtest
