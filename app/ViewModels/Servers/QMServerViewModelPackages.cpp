// A project's package dependencies from its server model: `swift package
// update` with a live status line, a snapshot of Package.resolved before every
// change so that it can be set back, update checks, and the commit of a
// changed Package.resolved. Everything runs in this application; the child
// processes and file work run on the kit thread, the state on the GUI thread.

#include "ViewModels/Servers/QMServerViewModel.hpp"

#include "Services/Projects/Servers/QMBuildOutput.hpp"

#include "Core/Files/QMProjectFileIO.hpp"
#include "Core/Process/QMChildProcess.hpp"
#include "Core/Process/QMSubprocess.hpp"
#include "Core/Text/QMLineSplitter.hpp"
#include "Services/Async/QMKitThread.hpp"
#include "Services/Projects/Files/QMGitService.hpp"
#include "Services/Projects/Packages/QMPackageUpdateChecker.hpp"
#include "Services/Projects/Packages/QMPackageVersions.hpp"
#include "Services/Projects/Packages/QMUpdateCheckSchedule.hpp"
#include "Services/Projects/Toolchains/QMSwiftExecutable.hpp"
#include "Services/Projects/Toolchains/QMToolchainService.hpp"
#include "Services/Support/QMDefaults.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/QMProperty.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <QPointer>
#include <QUrl>

#include <csignal>
#include <deque>

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The system's reason is appended, as in "Couldn’t restore that snapshot — No such file or
// directory".
constexpr const char* restoreFailurePrefix = "Couldn\u2019t restore that snapshot \u2014 ";
constexpr const char* defaultCommitMessage = "Update package dependencies";

// Answers a copy, so the result doesn't depend on the text passed in. A line of white space only
// comes back empty, which the update's line handler uses to skip it.
std::string trimmed(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return std::string(text);
}

bool containsIgnoringCase(const std::string& haystack, const char* needle) {
    return QString::fromStdString(haystack).contains(QLatin1String(needle), Qt::CaseInsensitive);
}

// The reason of a failed file operation as the system words it.
std::string reason(const std::exception& error) {
    // what() of a filesystem_error also carries the operation and the paths; the code's message is
    // the bare reason.
    if (auto* fileError = dynamic_cast<const fs::filesystem_error*>(&error)) return fileError->code().message();
    return error.what();
}

// Call this only inside a catch block, since both current_exception and the bare throw work on the
// exception being handled. Handlers call it first, so that a cancelled task isn't reported as a
// failed update.
void rethrowCancellation() {
    if (qm::gui::isCancellation(std::current_exception())) throw;
}

// The running update: the child, and its merged output on the kit thread.
struct UpdateRun {
    // Shared, because the model keeps the same child in packageUpdateProcess_ for
    // cancelPackageUpdate to signal.
    std::shared_ptr<QMChildProcess> child;
    std::shared_ptr<asio::posix::stream_descriptor> output;
};

// Meant to be run through awaitOn: the output stream is bound to whichever executor this coroutine
// runs on, and later reads are made on that same one.
qm::async<UpdateRun> launchUpdate(fs::path swift, fs::path directory) {
    QMChildProcess::Options options;
    options.executable = std::move(swift);
    options.arguments = {"package", "update"};
    options.workingDirectory = std::move(directory);
    options.standardOutput = QMChildProcess::Stream::pipe;
    // Errors join the normal output in one pipe, so a single reader sees both and the last lines
    // can explain a failure.
    options.standardError = QMChildProcess::Stream::toOutput;
    options.standardInput = std::string();
    UpdateRun run;
    run.child = std::make_shared<QMChildProcess>(options);
    auto executor = co_await asio::this_coro::executor;
    // The stream takes over the descriptor and closes it, either in exitStatus or when the last
    // holder lets go.
    run.output = std::make_shared<asio::posix::stream_descriptor>(executor, run.child->takeOutputDescriptor());
    co_return run;
}

// The next bytes of the output; empty at its end.
qm::async<std::string> readChunk(std::shared_ptr<asio::posix::stream_descriptor> output) {
    std::string buffer(64 * 1024, '\0');
    boost::system::error_code error;
    const auto count =
        co_await output->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    // The end of the output is an expected outcome and is told by an empty string; other errors
    // are thrown to the update's read loop.
    if (error == asio::error::eof) co_return std::string();
    if (error) throw boost::system::system_error(error);
    // Cut to the bytes that arrived. A successful read brings at least one, so an empty chunk
    // can't be mistaken for the end.
    buffer.resize(count);
    co_return buffer;
}

qm::async<int> exitStatus(std::shared_ptr<QMChildProcess> child, std::shared_ptr<asio::posix::stream_descriptor> output) {
    // Closed before the wait: if reading stopped early on an error, a child still writing would
    // otherwise block on a full pipe and its exit would not come.
    output->close();
    co_await child->asyncWait();
    child->reap();
    // A child that has no exit status to give counts as -1, which the update treats as a failure.
    co_return child->status().value_or(-1);
}

qm::async<void> takeSnapshot(QMPackageSnapshots store, QMUUID projectID, fs::path directory) {
    try {
        store.snapshot(projectID, directory, qm::date::now());
    } catch (const std::exception&) {
        // A project without a snapshot still updates.
    }
    // Makes this function a coroutine, so that awaitOn can run the file work on the kit's
    // executor.
    co_return;
}

qm::async<std::vector<QMPackageSnapshot>> listSnapshots(QMPackageSnapshots store, QMUUID projectID) {
    co_return store.snapshots(projectID);
}

// The chosen snapshot's bytes are read first, then the current file is kept
// as a snapshot of its own (which may push the oldest, possibly the chosen
// one, out), then the bytes are written back. Answers the failure's reason.
qm::async<std::optional<std::string>> restoreSnapshot(QMPackageSnapshots store, QMUUID projectID,
                                                      QMPackageSnapshot snapshot, fs::path directory) {
    std::error_code error;
    auto bytes = qm::projectfile::readBytes(snapshot.url, qm::projectfile::maxReadBytes, error);
    // A read can fail without setting an error code; the generic input/output error then supplies
    // the reason.
    if (!bytes) co_return (error ? error : std::make_error_code(std::errc::io_error)).message();
    try {
        // A failure to keep the current file is ignored and the restore goes on.
        store.snapshot(projectID, directory, qm::date::now());
    } catch (const std::exception&) {
    }
    try {
        qm::projectfile::writeAtomically(directory / "Package.resolved", *bytes);
    } catch (const std::exception& failure) {
        co_return reason(failure);
    }
    co_return std::nullopt;
}

// What git holds and what the folder holds, as pinned package lists.
struct ResolvedPins {
    std::vector<QMResolvedPackage> committed;
    std::vector<QMResolvedPackage> current;
};

qm::async<ResolvedPins> readPins(fs::path directory) {
    ResolvedPins pins;
    auto reading = QMGitService::contentsAtHead(std::string("Package.resolved"), directory);
    auto head = co_await std::move(reading);
    // Without contents at HEAD the committed list stays empty, and the comparison then runs
    // against no packages at all.
    if (head) pins.committed = QMPackageVersions::packages(*head);
    pins.current = QMPackageVersions::read(directory).packages;
    co_return pins;
}

qm::async<bool> hasChangedResolved(fs::path directory) {
    auto asking = QMGitService::hasUncommittedChanges(std::string("Package.resolved"), directory);
    co_return co_await std::move(asking);
}

qm::async<QMGitService::CommitOutcome> commitResolvedFile(fs::path directory, std::string message) {
    // Only this path is handed to the commit.
    std::vector<std::string> paths{std::string("Package.resolved")};
    auto committing = QMGitService::commit(std::move(paths), std::move(message), directory);
    co_return co_await std::move(committing);
}

qm::async<std::optional<fs::path>> toolchainFromService(qm::Executor executor, QMProject project) {
    try {
        // The shared pointer lives in this frame, which keeps the service in existence until its
        // answer arrives.
        auto service = std::make_shared<QMToolchainService>(executor);
        co_return co_await service->toolchainPath(std::move(project));
    } catch (const QMToolchainError&) {
        // The system's swift then; its absence shows as a launch failure.
        co_return std::nullopt;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// State

template <class T>
void QMServerViewModel::setPackageField(T& field, T value) {
    // One signal covers the package fields set through here. T is deduced from both arguments, so
    // the value must have the field's exact type: a plain string for an optional field doesn't
    // compile, while {} takes its type from the field and clears an optional.
    qm::assignProperty(this, field, std::move(value), &QMServerViewModel::packageStateChanged);
}

void QMServerViewModel::setPackageSnapshots(std::vector<QMPackageSnapshot> snapshots) {
    setPackageField(packageSnapshots_, std::move(snapshots));
}

// Picks the executor by precedence: the one set on the model, then the application's, given or
// found as the parent, then the fallback. Passing null is therefore allowed.
qm::Executor QMServerViewModel::packageKit(QMAppViewModel* appVM) const {
    if (packageExecutor) return *packageExecutor;
    if (!appVM) appVM = qobject_cast<QMAppViewModel*>(parent());
    if (appVM)
        if (auto executor = appVM->kitExecutor()) return *executor;
    // A model without an application state (a tool, a test): one thread of
    // its own for the package tools, made on first use.
    static auto* fallback = new QMKitThread;
    // The static is created once and not deleted, so models that get this far share one thread and
    // its executor stays valid until the process ends.
    return fallback->executor();
}

// The project is a reference held across suspensions, so a caller must keep it alive until the
// answer. The callers here have it in their own coroutine frames.
qm::async<std::optional<fs::path>> QMServerViewModel::packageToolchainPath(const QMProject& project) {
    if (packageToolchain) {
        // A copy, so the callable outlives its own suspended coroutine even if the member is
        // replaced meanwhile.
        auto lookup = packageToolchain;
        co_return co_await lookup(project);
    }
    auto executor = packageKit(nullptr);
    auto lookup = toolchainFromService(executor, project);
    co_return co_await qm::gui::awaitOn(executor, std::move(lookup));
}

qm::async<void> QMServerViewModel::refreshPackageSnapshots(QMUUID projectID) {
    QPointer<QMServerViewModel> self(this);
    auto executor = packageKit(nullptr);
    auto listing = listSnapshots(snapshotStore_, projectID);
    auto snapshots = co_await qm::gui::awaitOn(executor, std::move(listing));
    if (self) setPackageSnapshots(std::move(snapshots));
}

// Shortens a line made of one word and a URL to the word and the repository's name: "Fetching"
// followed by a URL with the path /vapor/fluent.git becomes "Fetching fluent". Lines of another
// form come back unchanged.
std::string QMServerViewModel::prettifyPackageLine(const std::string& line) {
    const auto blank = line.find(' ');
    if (blank == std::string::npos) return line;
    const std::string verb = line.substr(0, blank);
    const std::string rest = line.substr(blank + 1);
    if (rest.empty()) return line;
    // Strict mode rejects a rest with blanks in it, so ordinary sentences fall out at the next
    // check.
    const QUrl url(QString::fromStdString(rest), QUrl::StrictMode);
    // A single plain word, as in "Updated dependencies", parses as a valid relative URL; the
    // missing scheme is what tells it apart.
    if (!url.isValid() || url.scheme().isEmpty()) return line;
    auto path = url.path().toStdString();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    auto name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    for (auto at = name.find(".git"); at != std::string::npos; at = name.find(".git")) name.erase(at, 4);
    // A URL whose path is empty or just "/" leaves no name, so the full line is more use.
    if (name.empty()) return line;
    return verb + " " + name;
}

// ---------------------------------------------------------------------------
// Update

qm::async<void> QMServerViewModel::runPackageUpdate(QMProject project, QMAppViewModel* appVM) {
    // One update at a time: a second one would run `swift package update`
    // twice over the same folder.
    if (isUpdatingPackages_) co_return;
    // The model can be destroyed during any wait, so this pointer is tested after each one before
    // a member is touched. The application's model is held the same way.
    QPointer<QMServerViewModel> self(this);
    QPointer<QMAppViewModel> app(appVM);
    // Set before the first suspension, so the guard above already holds when another call comes in
    // during a wait.
    setIsUpdatingPackages(true);
    setPackageField(packageUpdateError_, {});
    setPackageField(packageUpdateStatus_, {});
    packageUpdateCancelled_ = false;
    setPackageField(packageUpdateStartedAt_, std::optional<QMDate>(qm::date::now()));
    // Dropping the old handle cancels its timer, which could otherwise clear the note of this
    // update too early.
    packageUpdateSuccessTask_ = QMTask();
    setPackageField(packageUpdateSuccess_, {});
    setPackageField(packageRevertError_, {});

    const auto executor = packageKit(appVM);
    auto snapshotting = takeSnapshot(snapshotStore_, project.id, project.path);
    // Awaited before the launch, because the update may rewrite the very file being kept.
    co_await qm::gui::awaitOn(executor, std::move(snapshotting));
    if (!self) co_return;
    auto toolchain = co_await packageToolchainPath(project);
    if (!self) co_return;

    // Tells apart a run that couldn't be started or read from one that ended by itself. When the
    // outcome is judged below, status is set whenever failure is empty, so it can be dereferenced
    // there.
    std::optional<std::string> failure;
    // Only the last packageUpdateTailLines lines are kept. They serve as the error text and are
    // also searched for the network and up-to-date wordings.
    std::deque<std::string> tail;
    std::optional<int> status;
    try {
        auto launching = launchUpdate(QMSwiftExecutable::url(toolchain), project.path);
        auto run = co_await qm::gui::awaitOn(executor, std::move(launching));
        if (!self) {
            // With the model gone nobody would follow or cancel the child, so it is told to stop.
            run.child->signalGroup(SIGTERM);
            co_return;
        }
        // From here on cancelPackageUpdate has a process to signal.
        packageUpdateProcess_ = run.child;
        QMLineSplitter splitter;
        // Captures this frame and the model by reference, so it may only be called directly after
        // self has been tested, as both calls below do.
        auto take = [&](const std::string& raw) {
            auto line = trimmed(raw);
            if (line.empty()) return;
            tail.push_back(line);
            if (tail.size() > packageUpdateTailLines) tail.pop_front();
            setPackageField(packageUpdateStatus_, std::optional<std::string>(prettifyPackageLine(line)));
        };
        try {
            while (true) {
                auto reading = readChunk(run.output);
                auto chunk = co_await qm::gui::awaitOn(executor, std::move(reading));
                if (!self) {
                    run.child->signalGroup(SIGTERM);
                    co_return;
                }
                if (chunk.empty()) break;
                // A chunk can end in the middle of a line; the splitter holds that part back until
                // the rest comes, and finish hands over a last line without a line break.
                for (const auto& line : splitter.lines(chunk)) take(line);
            }
            if (auto last = splitter.finish()) take(*last);
        } catch (const std::exception& error) {
            // A read error is only noted here, so the code goes on to wait for the child and reap
            // it.
            rethrowCancellation();
            failure = error.what();
        }
        auto waiting = exitStatus(run.child, run.output);
        const int exit = co_await qm::gui::awaitOn(executor, std::move(waiting));
        if (!self) co_return;
        // After a read error the exit code is left out, and the read error is what gets reported.
        if (!failure) status = exit;
    } catch (const std::exception& error) {
        rethrowCancellation();
        if (!self) co_return;
        failure = error.what();
    }

    if (failure) {
        // Stopping the child makes the run look failed; after a cancel requested by the user that
        // is expected, so no error is shown.
        if (!packageUpdateCancelled_) setPackageField(packageUpdateError_, std::move(failure));
    } else if (*status != 0) {
        if (!packageUpdateCancelled_) {
            std::string text;
            for (const auto& line : tail) text += (text.empty() ? "" : "\n") + line;
            // For a child that said nothing, exit code 1 gives "swift package update failed (exit
            // 1)".
            if (text.empty()) text = "swift package update failed (exit " + std::to_string(*status) + ")";
            // Offline, or a host out of reach: said in words, as a start says it.
            if (std::any_of(tail.begin(), tail.end(), [](const std::string& line) { return QMBuildOutput::isFetchFailure(line); }))
                text = "The project's packages couldn't be fetched, so they couldn't be updated (swift package update "
                       "exited with code " + std::to_string(*status) +
                       "). Check this computer's internet connection, then try again.";
            setPackageField(packageUpdateError_, std::optional<std::string>(std::move(text)));
        }
    } else {
        const bool upToDate =
            std::any_of(tail.begin(), tail.end(), [](const std::string& line) { return containsIgnoringCase(line, "already up-to-date"); });
        showPackageUpdateSuccess(upToDate ? "Packages already up to date" : "Packages updated");
        // Brings the snapshot taken before this update into the visible list.
        co_await refreshPackageSnapshots(project.id);
        if (!self) co_return;
        // Awaited while the update still counts as running, so a new one can't change
        // Package.resolved during the commit.
        co_await settleResolvedFile(project, ResolvedCommitPhrasing::update());
        if (!self) co_return;
    }

    packageUpdateProcess_.reset();
    setPackageField(packageUpdateStatus_, {});
    setPackageField(packageUpdateStartedAt_, {});
    // Must come before the check below, which returns at once while an update is marked as
    // running.
    setIsUpdatingPackages(false);
    // A cancelled update ends here, whereas a failed one still goes on to the check.
    if (packageUpdateCancelled_) co_return;
    // The pointer is null if the application's model has gone; checkForUpdates accepts that and
    // skips the recording.
    co_await checkForUpdates(std::move(project), app.data());
}

void QMServerViewModel::cancelPackageUpdate() {
    // Nothing happens before the child has been launched, nor once poll reports it as over.
    if (!packageUpdateProcess_ || packageUpdateProcess_->poll()) return;
    // Set before the signal, so that the flag is in place when the update sees the child's end and
    // decides whether to show an error.
    packageUpdateCancelled_ = true;
    packageUpdateProcess_->signalGroup(SIGTERM);
}

void QMServerViewModel::showPackageUpdateSuccess(std::string text) {
    setPackageField(packageUpdateSuccess_, std::optional<std::string>(std::move(text)));
    // The model comes in as a parameter, not a capture: parameters are kept in the coroutine's
    // frame, while captures would vanish with the lambda when this method returns.
    auto clear = [](QPointer<QMServerViewModel> self) -> qm::async<void> {
        co_await qm::gui::sleep(packageUpdateSuccessDuration);
        if (self) self->setPackageField(self->packageUpdateSuccess_, {});
    };
    // Replacing the handle cancels an earlier note's timer.
    packageUpdateSuccessTask_ = QMTask::spawn(clear(QPointer<QMServerViewModel>(this)));
}

// ---------------------------------------------------------------------------
// Update check

qm::async<void> QMServerViewModel::checkForUpdates(QMProject project, QMAppViewModel* appVM) {
    const bool building = server_.status == QMServerStatus::starting || server_.status == QMServerStatus::building;
    // Skips the check, without an error, while another check, an update or a build is under way.
    if (isCheckingUpdates_ || isUpdatingPackages_ || building) co_return;
    QPointer<QMServerViewModel> self(this);
    QPointer<QMAppViewModel> app(appVM);
    setPackageField(isCheckingUpdates_, true);
    const auto executor = packageKit(appVM);
    auto toolchain = co_await packageToolchainPath(project);
    if (!self) co_return;
    auto checking = QMUpdateCheckSchedule::check(project, toolchain);
    auto check = co_await qm::gui::awaitOn(executor, std::move(checking));
    if (!self) co_return;
    if (app) app->recordUpdateCheck(check, project.id);
    setPackageField(isCheckingUpdates_, false);
}

// ---------------------------------------------------------------------------
// Revert

qm::async<void> QMServerViewModel::revertPackages(QMProject project, QMPackageSnapshot snapshot,
                                                  QMAppViewModel* appVM) {
    // Refused during an update as well, since both rewrite Package.resolved in the same folder.
    if (isRevertingPackages_ || isUpdatingPackages_) co_return;
    QPointer<QMServerViewModel> self(this);
    QPointer<QMAppViewModel> app(appVM);
    setPackageField(isRevertingPackages_, true);
    setPackageField(packageRevertError_, {});
    setPackageField(packageUpdateError_, {});

    const auto executor = packageKit(appVM);
    // The file comes first and the resolve after it, because the resolve reads the pins that were
    // just put back.
    auto restoring = restoreSnapshot(snapshotStore_, project.id, snapshot, project.path);
    auto failure = co_await qm::gui::awaitOn(executor, std::move(restoring));
    if (!self) co_return;
    // With the old pins not restored there is nothing to resolve, so the revert ends here and its
    // flag is cleared.
    if (failure) {
        setPackageField(packageRevertError_, std::optional<std::string>(restoreFailurePrefix + *failure));
        setPackageField(isRevertingPackages_, false);
        co_return;
    }

    auto toolchain = co_await packageToolchainPath(project);
    if (!self) co_return;
    std::optional<std::string> resolveFailure;
    try {
        auto resolving = runSwiftPackage({"package", "resolve"}, project.path, toolchain);
        co_await qm::gui::awaitOn(executor, std::move(resolving));
    } catch (const std::exception& error) {
        rethrowCancellation();
        resolveFailure = error.what();
    }
    if (!self) co_return;
    if (resolveFailure) {
        // The restored file stays in place when only the resolve fails; the error is shown and the
        // update check still follows.
        setPackageField(packageRevertError_, std::move(resolveFailure));
    } else {
        co_await refreshPackageSnapshots(project.id);
        if (!self) co_return;
        showPackageUpdateSuccess("Packages reverted");
        co_await settleResolvedFile(project, ResolvedCommitPhrasing::revert(snapshot.takenAt));
        if (!self) co_return;
    }
    co_await checkForUpdates(std::move(project), app.data());
    if (!self) co_return;
    // Cleared after the update check, so a second revert is refused until that has ended too.
    setPackageField(isRevertingPackages_, false);
}

// Answers the output of a successful run and throws for any other. The message is the last
// meaningful line of output or, without one, the command itself: "swift package resolve failed".
qm::async<std::string> QMServerViewModel::runSwiftPackage(std::vector<std::string> arguments, fs::path directory,
                                                          std::optional<fs::path> toolchainPath) {
    auto result = co_await QMSubprocess::run(QMSwiftExecutable::url(toolchainPath), arguments, directory, {}, true,
                                             false, packageResolveTimeout);
    if (result.succeeded()) co_return result.output;
    if (auto line = result.lastMeaningfulLine()) throw QMPackageUpdateError::checkFailed(*line);
    std::string command = "swift";
    for (const auto& argument : arguments) command += " " + argument;
    throw QMPackageUpdateError::checkFailed(command + " failed");
}

// ---------------------------------------------------------------------------
// Package.resolved in git

qm::async<void> QMServerViewModel::refreshResolvedCommitState(QMProject project, ResolvedCommitPhrasing phrasing) {
    QPointer<QMServerViewModel> self(this);
    // pendingResolvedCommit_ is both a flag and a text: a value means Package.resolved has
    // uncommitted changes and holds the message suggested for them. Outside a repository, or with
    // no change, it is cleared.
    if (!QMGitService::isRepository(project.path)) {
        setPackageField(pendingResolvedCommit_, {});
        co_return;
    }
    const auto executor = packageKit(nullptr);
    auto asking = hasChangedResolved(project.path);
    const bool changed = co_await qm::gui::awaitOn(executor, std::move(asking));
    if (!self) co_return;
    if (!changed) {
        setPackageField(pendingResolvedCommit_, {});
        co_return;
    }
    auto reading = readPins(project.path);
    auto pins = co_await qm::gui::awaitOn(executor, std::move(reading));
    if (!self) co_return;
    const auto changes = qm::packageupdates::diff(pins.committed, pins.current);
    // A date in the phrasing marks a revert and is named in the message; without one the changes
    // are worded as an update.
    auto message = phrasing.revertedTo ? QMPackageCommitMessage::revert(changes, *phrasing.revertedTo)
                                       : QMPackageCommitMessage::update(changes);
    setPackageField(pendingResolvedCommit_, std::optional<std::string>(std::move(message)));
}

qm::async<void> QMServerViewModel::settleResolvedFile(QMProject project, ResolvedCommitPhrasing phrasing) {
    QPointer<QMServerViewModel> self(this);
    co_await refreshResolvedCommitState(project, phrasing);
    // Relies on the refresh just awaited: no pending message means there is nothing to commit.
    if (!self || !pendingResolvedCommit_) co_return;
    // With the setting off, the pending message stays for a later commit by hand.
    if (!QMDefaults::store().boolForKey(commitResolvedAfterUpdateKey)) co_return;
    co_await commitResolved(std::move(project), std::nullopt);
}

qm::async<void> QMServerViewModel::commitResolved(QMProject project, std::optional<std::string> message) {
    if (isCommittingResolved_) co_return;
    QPointer<QMServerViewModel> self(this);
    setPackageField(isCommittingResolved_, true);
    setPackageField(resolvedCommitError_, {});
    // A given message wins, then the suggested one, then the default. It is settled before the
    // wait, so later changes to the pending text don't affect this commit.
    auto text = message ? *message : pendingResolvedCommit_.value_or(defaultCommitMessage);
    const auto executor = packageKit(nullptr);
    auto committing = commitResolvedFile(project.path, std::move(text));
    auto outcome = co_await qm::gui::awaitOn(executor, std::move(committing));
    if (!self) co_return;
    // Only a failure keeps the pending message, so the commit can be tried again; the other
    // outcomes clear it.
    if (outcome.kind == QMGitService::CommitOutcome::Kind::failed)
        setPackageField(resolvedCommitError_, std::optional<std::string>(outcome.message));
    else
        setPackageField(pendingResolvedCommit_, {});
    setPackageField(isCommittingResolved_, false);
}
