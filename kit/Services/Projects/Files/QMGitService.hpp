#pragma once

// The system's only use of git: is a folder a repository, has a file
// uncommitted changes, what did a file hold at the last commit, commit chosen
// files, and create a repository with a first commit for a new project. Every
// command runs non-interactively (git may not prompt) with a limit of 30
// seconds. Nothing here throws: every problem is a plain answer or an outcome.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct QMGitService {
    struct CommitOutcome {
        enum class Kind { committed, nothingToCommit, notARepository, failed };
        Kind kind = Kind::committed;
        std::string message;  // only for `failed`: git's last output line

        static CommitOutcome committed() { return {Kind::committed, {}}; }
        static CommitOutcome nothingToCommit() { return {Kind::nothingToCommit, {}}; }
        static CommitOutcome notARepository() { return {Kind::notARepository, {}}; }
        static CommitOutcome failed(std::string message) { return {Kind::failed, std::move(message)}; }

        bool operator==(const CommitOutcome&) const = default;
    };

    // The .gitignore of a new project.
    static constexpr std::string_view vaporGitignore =
        ".DS_Store\n.build/\n.swiftpm/\nPackages/\n*.xcodeproj/\n*.xcworkspace/\nDerivedData/\n.env\n.env.bak.*\n";

    // The author used when git knows no identity of the user's.
    static constexpr std::string_view fallbackName = "Quillmere";
    static constexpr std::string_view fallbackEmail = "noreply@quillmere.invalid";

    static constexpr double commandTimeout = 30;

    // An item named .git (a folder, or a file as in a linked work tree) exists
    // in the folder. No git command runs.
    static bool isRepository(const std::filesystem::path& folder);

    // `path` and `paths` are relative to the folder, as git's pathspecs.
    static boost::asio::awaitable<bool> hasUncommittedChanges(std::string path, std::filesystem::path folder);
    static boost::asio::awaitable<std::optional<std::string>> contentsAtHead(std::string path,
                                                                             std::filesystem::path folder);
    static boost::asio::awaitable<CommitOutcome> commit(std::vector<std::string> paths, std::string message,
                                                        std::filesystem::path folder);
    static boost::asio::awaitable<bool> initializeRepository(std::filesystem::path folder, std::string commitMessage);

    // Starts `commit` on a thread of its own and returns at once; the outcome
    // is dropped. For callers that must not wait for git.
    static void commitInBackground(std::vector<std::string> paths, std::string message, std::filesystem::path folder);

    // The folder is a checkout that git links to other work trees: a linked
    // work tree (its .git is a file), or a checkout with linked work trees
    // (its .git/worktrees holds an entry). No git command runs.
    static bool hasWorktreeLinks(const std::filesystem::path& folder);
    // The git program can be run.
    static bool isAvailable();
    // `git worktree repair` in the folder, after the folder moved: git points
    // the links between it and its other work trees at its new place. None
    // when git did; else what went wrong, in git's words when it said any.
    static boost::asio::awaitable<std::optional<std::string>> repairWorktreeLinks(std::filesystem::path folder);
    // Why a project named `projectName` whose folder git links to other work
    // trees isn't renamed: git can't be run to keep the links.
    static std::string worktreeLinksNeedGit(const std::string& projectName);
    // Why a rename was taken back: git couldn't keep the links (`failure`,
    // as repairWorktreeLinks said it).
    static std::string worktreeLinksNotKept(const std::string& failure);

    // The git program.
    static constexpr std::string_view executable = "/usr/bin/git";
};
