/*
 * Runs the git command line in a project folder to inspect its repository, commit chosen files,
 * create a repository and repair work tree links. Commands go through the coroutine `git`, which
 * hands back an exit status and the output; callers judge success by the status and take failure
 * text from the last line of output. Plain checks of `.git` on disk come first, so a folder
 * without a repository costs no process. Failures come back as false, an empty optional or an
 * outcome value, and no state is kept between calls.
 */
#include "Services/Projects/Files/QMGitService.hpp"

#include "Core/Process/QMSubprocess.hpp"
#include "Core/Text/QMTextLines.hpp"
#include "Core/Text/QMText.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <initializer_list>
#include <unistd.h>
#include <map>
#include <thread>

namespace {

// The status starts at -1 because 0 means success to every caller.
struct GitResult {
    std::int32_t status = -1;
    std::string output;
};

// Git may not prompt for credentials, nor take its optional locks.
std::map<std::string, std::string> gitEnvironment() {
    // Without the second setting, a mere `git status` may lock the index to refresh it and get in
    // the way of a git the user runs at that moment.
    return {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}};
}

std::vector<std::string> list(std::initializer_list<std::string> items) { return items; }

// Arguments are taken by value: the coroutine suspends while git runs, and a reference to a
// caller's temporary could dangle by then.
boost::asio::awaitable<GitResult> git(std::vector<std::string> arguments, std::filesystem::path folder) {
    const auto environment = gitEnvironment();
    const std::filesystem::path program{std::string(QMGitService::executable)};
    const auto result =
        co_await QMSubprocess::run(program, arguments, folder, environment, true, false, QMGitService::commandTimeout);
    // A git stopped at the limit reports a non-zero status in any case.
    co_return GitResult{result.timedOut && result.status == 0 ? 15 : result.status, result.output};
}

// The `-c` options must stand before the subcommand, so they go in front: `commit -m x` becomes
// `-c user.name=… -c user.email=… commit -m x`. They hold for that one command and leave the
// user's configuration as it is.
std::vector<std::string> withIdentity(std::vector<std::string> arguments) {
    std::vector<std::string> result = {"-c", "user.name=" + std::string(QMGitService::fallbackName), "-c",
                                       "user.email=" + std::string(QMGitService::fallbackEmail)};
    result.insert(result.end(), arguments.begin(), arguments.end());
    return result;
}

// After `--` git reads everything as a path, so a file named `-m` isn't taken for an option.
std::vector<std::string> withPaths(std::vector<std::string> head, const std::vector<std::string>& paths) {
    head.push_back("--");
    head.insert(head.end(), paths.begin(), paths.end());
    return head;
}

// The last non-empty line of git's output, trimmed of blanks.
std::string lastLine(const std::string& output) {
    std::string_view last;
    for (const auto piece : qm::newlineSeparated(output))
        if (!piece.empty()) last = piece;
    return std::string(qm::text::trimBlanks(last));
}

bool isBlank(std::string_view s) {
    return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

}  // namespace

// Looks only in the folder itself, so a subfolder of a repository answers false. `.git` may be a
// folder, a file or a link, even one whose target is gone.
bool QMGitService::isRepository(const std::filesystem::path& folder) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(folder / ".git", ec));
}

bool QMGitService::hasWorktreeLinks(const std::filesystem::path& folder) {
    std::error_code ec;
    const auto dotGit = folder / ".git";
    const auto status = std::filesystem::symlink_status(dotGit, ec);
    // In a linked work tree `.git` is a small file pointing to the real repository; a submodule
    // has one too and also answers true.
    if (std::filesystem::is_regular_file(status)) return true;
    if (!std::filesystem::is_directory(status)) return false;
    // The main checkout lists its linked work trees here. A missing folder sets `ec` and an empty
    // one equals the end iterator; both mean no links.
    std::filesystem::directory_iterator entries(dotGit / "worktrees", ec);
    return !ec && entries != std::filesystem::directory_iterator();
}

bool QMGitService::isAvailable() { return ::access(std::string(executable).c_str(), X_OK) == 0; }

// An empty optional means success; otherwise it holds the reason, never an empty text.
boost::asio::awaitable<std::optional<std::string>> QMGitService::repairWorktreeLinks(std::filesystem::path folder) {
    std::optional<std::string> failure;
    if (!isAvailable()) {
        failure = "git isn't installed";
        co_return failure;
    }
    // Outside the co_await: GCC 12 can't take a braced list of literals there.
    const auto arguments = list({"worktree", "repair"});
    const auto result = co_await git(arguments, folder);
    if (result.status != 0) {
        failure = lastLine(result.output);
        if (failure->empty()) failure = "git worktree repair ended with status " + std::to_string(result.status);
    }
    co_return failure;
}

std::string QMGitService::worktreeLinksNeedGit(const std::string& projectName) {
    return "\u201C" + projectName +
           "\u201D is a git checkout linked to other work trees, and git isn't installed to keep those links when its "
           "folder moves. Nothing was renamed.";
}

std::string QMGitService::worktreeLinksNotKept(const std::string& failure) {
    return "Couldn't rename the project: git couldn't keep the links to its other work trees (" + failure +
           "). Nothing was renamed.";
}

boost::asio::awaitable<bool> QMGitService::hasUncommittedChanges(std::string path, std::filesystem::path folder) {
    if (!isRepository(folder)) co_return false;
    const auto arguments = list({"status", "--porcelain", "--", path});
    const auto result = co_await git(arguments, folder);
    // Untracked files count as changes. A git that failed answers false, just like an unchanged
    // path.
    co_return result.status == 0 && !isBlank(result.output);
}

// An empty file at HEAD gives an empty string; no value means that there is no repository or git
// couldn't show the path, for instance before the first commit.
boost::asio::awaitable<std::optional<std::string>> QMGitService::contentsAtHead(std::string path,
                                                                                std::filesystem::path folder) {
    if (!isRepository(folder)) co_return std::nullopt;
    const auto arguments = list({"show", "HEAD:" + path});
    auto result = co_await git(arguments, folder);
    if (result.status != 0) co_return std::nullopt;
    co_return std::move(result.output);
}

boost::asio::awaitable<QMGitService::CommitOutcome> QMGitService::commit(std::vector<std::string> paths,
                                                                         std::string message,
                                                                         std::filesystem::path folder) {
    if (paths.empty()) co_return CommitOutcome::nothingToCommit();
    if (!isRepository(folder)) co_return CommitOutcome::notARepository();
    // Needed for new files, since `git commit -- path` refuses a path git doesn't know. The status
    // isn't checked: the diff that follows shows whether anything got staged.
    const auto addArguments = withPaths(list({"add"}), paths);
    co_await git(addArguments, folder);
    const auto diffArguments = withPaths(list({"diff", "--cached", "--quiet"}), paths);
    const auto staged = co_await git(diffArguments, folder);
    // `--quiet` exits with 0 when nothing is staged and 1 when something is. An error status goes
    // on to the commit too, whose own failure is then reported.
    if (staged.status == 0) co_return CommitOutcome::nothingToCommit();
    // Naming the paths again keeps other changes the user has staged out of this commit; they stay
    // staged.
    const auto commitArguments = withPaths(list({"commit", "-m", message}), paths);
    if ((co_await git(commitArguments, folder)).status == 0) co_return CommitOutcome::committed();
    // Any failure leads here, not just a missing name or email, so a commit hook that refuses runs
    // twice. The reported line is from this second try.
    auto withName = withIdentity(commitArguments);
    const auto retry = co_await git(std::move(withName), folder);
    if (retry.status == 0) co_return CommitOutcome::committed();
    const auto line = lastLine(retry.output);
    co_return CommitOutcome::failed(line.empty() ? "git commit failed" : line);
}

boost::asio::awaitable<bool> QMGitService::initializeRepository(std::filesystem::path folder,
                                                                std::string commitMessage) {
    if (isRepository(folder)) co_return false;
    const auto initMain = list({"init", "-b", "main"});
    const auto initPlain = list({"init"});
    // A git that doesn't know `-b` fails the first command; the plain one then uses git's default
    // branch name.
    if ((co_await git(initMain, folder)).status != 0 && (co_await git(initPlain, folder)).status != 0)
        co_return false;
    const auto addAll = list({"add", "-A"});
    co_await git(addAll, folder);
    const auto commitArguments = list({"commit", "-m", commitMessage});
    if ((co_await git(commitArguments, folder)).status != 0) {
        auto withName = withIdentity(commitArguments);
        co_await git(std::move(withName), folder);
    }
    // True says that the repository was created, even when the first commit failed, as it does in
    // an empty folder.
    co_return true;
}

void QMGitService::commitInBackground(std::vector<std::string> paths, std::string message,
                                      std::filesystem::path folder) {
    // The thread owns its copies and its own `io_context`, so the caller may return at once;
    // `mutable` lets the captures be moved on into the coroutine. `run` returns when the commit
    // has ended, and its outcome is dropped.
    std::thread([paths = std::move(paths), message = std::move(message), folder = std::move(folder)]() mutable {
        boost::asio::io_context context;
        boost::asio::co_spawn(context, commit(std::move(paths), std::move(message), std::move(folder)),
                              boost::asio::detached);
        context.run();
    }).detach();
}
