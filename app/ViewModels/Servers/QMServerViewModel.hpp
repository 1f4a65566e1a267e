#pragma once

// The live model of one project's server: its server record as the owner of the
// services reports it, start, stop and restart, the console and the request log
// of the current run, the build's progress and expectation, the failure of a
// run, rebuilds when sources are saved, and the project's own commands.
// Commands go to the application's backend (the daemon, or the kit's services in
// this process), which runs the server; the model reads the run's console lines
// for what the build and the server are doing. Lives on the GUI thread.

#include "Core/Async.hpp"
#include "Core/QMDate.hpp"
#include "Core/QMUUID.hpp"
#include "Models/QMLogEntry.hpp"
#include "Models/QMProject.hpp"
#include "Models/QMServer.hpp"
#include "Models/QMServerFailure.hpp"
#include "Models/QMShareState.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Backend/QMAppBackend.hpp"
#include "Services/Projects/Files/QMBuildExpectation.hpp"
#include "Services/Projects/Files/QMProjectReachability.hpp"
#include "Services/Projects/Packages/QMPackageSnapshots.hpp"
#include "Services/Projects/Servers/QMLogParser.hpp"
#include "Services/Projects/Servers/QMVaporCommand.hpp"
#include "Services/Projects/Watching/QMFileWatcher.hpp"
#include "ViewModels/Servers/QMShareTunnel.hpp"

#include <QObject>

#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class QMAppViewModel;
class QMChildProcess;
class QMToolchainService;


class QMServerViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QMServer server READ server NOTIFY serverChanged)
    Q_PROPERTY(bool wasActiveThisSession READ wasActiveThisSession NOTIFY wasActiveThisSessionChanged)
    Q_PROPERTY(std::string buildProgress READ buildProgress NOTIFY buildProgressChanged)
    Q_PROPERTY(QMBuildExpectation buildExpectation READ buildExpectation NOTIFY buildExpectationChanged)
    Q_PROPERTY(std::optional<QMDate> buildStartedAt READ buildStartedAt NOTIFY buildStartedAtChanged)
    Q_PROPERTY(std::optional<QMServerViewModel::AutoRebuild> lastAutoRebuild READ lastAutoRebuild NOTIFY lastAutoRebuildChanged)
    Q_PROPERTY(std::vector<QMVaporSubcommand> vaporCommands READ vaporCommands NOTIFY vaporCommandsChanged)
    Q_PROPERTY(bool isDiscoveringCommands READ isDiscoveringCommands NOTIFY isDiscoveringCommandsChanged)
    Q_PROPERTY(std::optional<QMDate> discoveryStartedAt READ discoveryStartedAt NOTIFY discoveryStartedAtChanged)
    Q_PROPERTY(std::optional<std::string> commandsError READ commandsError NOTIFY commandsErrorChanged)
    Q_PROPERTY(std::optional<std::string> runningCommand READ runningCommand NOTIFY runningCommandChanged)
    Q_PROPERTY(std::optional<QMServerViewModel::CommandRun> lastCommandRun READ lastCommandRun NOTIFY lastCommandRunChanged)
    Q_PROPERTY(bool isUpdatingPackages READ isUpdatingPackages NOTIFY isUpdatingPackagesChanged)

public:
    // Console lines kept for one run; the oldest go first. Generous: a server
    // that logs every request for days still fits in a few megabytes.
    static constexpr std::size_t maxConsoleLines = 50000;
    // Request-log entries kept for one run.
    static constexpr std::size_t maxRequestLogEntries = 10000;
    // What the console's lines and the request log's entries may hold in all,
    // each: a server writing its longest lines, or requests with long paths
    // and many headers, reach it before the counts above; the oldest go first.
    static constexpr std::size_t maxConsoleBytes = 16 * 1024 * 1024;
    static constexpr std::size_t maxRequestLogBytes = 16 * 1024 * 1024;
    // What each side of the pairing of proxy entries with the server's own
    // lines may hold (paths and bookkeeping) while they wait for their other
    // half; past it the oldest are let go and show as rows of their own.
    static constexpr std::size_t maxAwaitingBytes = 2 * 1024 * 1024;

    QMServerViewModel(const QMUUID& projectID, std::int64_t port, QObject* parent = nullptr);
    ~QMServerViewModel() override;

    // The kit thread, on which toolchain look-ups and project commands run.
    void setKitExecutor(qm::Executor executor);

    // ---- Server record and lifecycle

    const QMUUID& projectID() const { return projectID_; }
    const QMServer& server() const { return server_; }
    QMServerStatus status() const { return server_.status; }
    // Writing the record runs the status handling: any status but stopped and
    // error marks the server active this session; becoming running calls
    // onRunning; an error after starting, building or running is classified
    // (after the writes that come with it) and handed to onFailure.
    void setServer(QMServer server);
    void applyDaemonSnapshot(QMServer server) { setServer(std::move(server)); }

    // The owner of the services the commands go to; none while nobody runs them.
    const std::shared_ptr<QMAppBackend>& daemon() const { return daemon_; }
    void setDaemon(std::shared_ptr<QMAppBackend> backend);
    // The owner of the services went away: a server neither stopped nor in error
    // becomes stopped, with a console line.
    void daemonDidDisconnect();

    // Hooks installed by the application state.
    std::function<qm::async<QMProject>(QMProject)> startLinkedDatabases;
    std::function<void(QMServerFailure)> onFailure;
    std::function<void()> onRunning;

    // Never throw; failures show on the record and the console. A stop (or a
    // newer start) that comes while a start is still waiting (toolchain,
    // linked databases) wins: the older start sends nothing more.
    qm::async<void> start(QMProject project);
    qm::async<void> stop();
    qm::async<void> restart(QMProject project);
    qm::async<void> stop(QMProjectReachability::Status becauseFolderIs);

    // True once the server has been starting, building, running or stopping
    // while this application runs.
    bool wasActiveThisSession() const { return wasActive_; }

    // ---- Console, build progress and request log of the current run

    // One console line of the run (from the owner's log events): shown, read for
    // the build's progress and the server's readiness, and logged when it is a
    // request line.
    void appendConsole(std::string line) { ingestConsoleLine(std::move(line)); }
    void ingestConsoleLine(std::string line);
    // The lines the owner kept of the run so far (the daemon's backlog, read
    // when the application adopts it): they replace the console and request
    // log, each read as a line of the run. `requests` are the proxy's entries
    // the owner kept of the same run: they keep their own time, status and
    // duration, and a request line they logged already adds no entry of its own.
    // `times` (one per line, when the owner sends them) are the times the lines
    // were read: a request made straight to the server is listed at its line's.
    void loadConsoleBacklog(const std::vector<std::string>& lines, const std::vector<QMLogEntry>& requests = {},
                            const std::vector<QMDate>& times = {});
    // How many of the first `following` lines repeat the end of `backlog`: the
    // most k for which following[0..k) equals the last k lines of the backlog.
    static std::size_t linesRepeatingBacklog(const std::vector<std::string>& backlog,
                                             const std::vector<std::string>& following);
    const std::deque<std::string>& consoleLines() const { return console_; }
    // Console lines and logged requests of the run were skipped on their way
    // to the window, which had fallen behind: the console says so where they
    // would have been.
    void noteSkippedOutput(std::uint64_t lines, std::uint64_t requests);
    static std::string skippedOutputLine(std::uint64_t lines, std::uint64_t requests);
    // The console lines of the newest gap still missing (0 when none is), and
    // how many lines the console shows after it: the owner's tail of that
    // many lines holds them.
    std::uint64_t missingLines() const { return gap_ ? gap_->lines : 0; }
    // Which gap that is (its note's place in the run's output).
    std::uint64_t gapPlace() const { return gap_ ? gap_->note : 0; }
    std::size_t linesAfterGap() const;
    // Puts the newest skipped lines back where they were missed (the gap at
    // `place`, when it is still the newest), from the owner's `tail` of the
    // run's output, read when the console showed `shownWhenAsked` lines after
    // the gap: those lines end the tail (the ones that came since follow it),
    // the lines before them fill the gap, whose note then counts only what is
    // still missing.
    void fillGap(std::uint64_t place, const std::vector<std::string>& tail, std::size_t shownWhenAsked);
    // A request the reverse proxy forwarded; merged with the server's own line
    // for the same request.
    void recordProxyEntry(QMLogEntry entry);
    const std::deque<QMLogEntry>& requestLog() const { return requestLog_; }
    // Empties the request log for every view that shows it; later requests
    // are logged again.
    void clearRequestLog();
    // Every entry logged in this model's life has a number, counting up: a
    // view that shows the log takes only what came since it last looked.
    // The first entry kept has the number requestLogFirst() (entries before
    // it were dropped, oldest first, or cleared); the entries kept are
    // numbered up to requestLogEnd(), exclusive.
    std::uint64_t requestLogFirst() const { return requestLogFirst_; }
    std::size_t consoleBytes() const { return consoleBytes_; }
    std::size_t requestLogBytes() const { return requestLogBytes_; }
    std::uint64_t requestLogEnd() const { return requestLogFirst_ + requestLog_.size(); }
    // The entry numbered `number`; none once it is gone.
    const QMLogEntry* requestLogEntry(std::uint64_t number) const;
    // Counts the entries changed in place (a proxy's entry merged into the
    // server's own line for the same request, which keeps its method and path).
    std::uint64_t requestLogRevision() const { return requestLogRevision_; }
    // What the pairing of the two sides holds while entries wait for their
    // other half: bytes, and entries waiting.
    std::size_t awaitingBytes() const { return unmatchedProxyEntries_.bytes() + unmatchedConsoleEntries_.bytes(); }
    std::size_t awaitingEntries() const { return unmatchedProxyEntries_.waiting() + unmatchedConsoleEntries_.waiting(); }

    const std::string& buildProgress() const { return buildProgress_; }
    QMBuildExpectation buildExpectation() const { return buildExpectation_; }
    const std::optional<QMDate>& buildStartedAt() const { return buildStartedAt_; }

    // ---- Rebuild on save

    // A batch of changed sources, gathered for 0.15 s, starts a 0.4 s wait;
    // each further batch starts it again; then the server restarts. A rebuild
    // under way is never cut short: a change during it queues one more.
    struct AutoRebuild {
        std::vector<std::string> files;  // file names behind the rebuild
        QMDate at;                       // when it began
        bool operator==(const AutoRebuild&) const = default;
        // "", "<name>", or "<first> +<others>".
        std::string summary() const;
    };
    static constexpr auto rebuildDelay = std::chrono::milliseconds(400);
    static constexpr double sourceEventLatency = 0.15;

    // The project's folder moved (it was located elsewhere): builds are read,
    // and sources watched, in the new one.
    void followMove(const QMProject& project);
    // Starts watching the project's sources; nothing while a watch runs. The
    // watch is in place when this returns: a save made right after it (before
    // the event loop turns again) rebuilds too.
    void beginWatching(const QMProject& project);
    // Stops watching and drops a pending or queued rebuild (a restart under way
    // ends, but starts no server once the watch was ended by a stop).
    void endWatching();
    bool isWatching() const { return watchTask_.isValid(); }
    // A restart in this process is under way: its stop's "stopped" record
    // ends neither the run nor its watch.
    bool isRestarting() const { return restartsUnderWay_ > 0; }
    const std::optional<AutoRebuild>& lastAutoRebuild() const { return lastAutoRebuild_; }
    // Shows a rebuild as the watch records one (previews and tests of views).
    void showAutoRebuild(std::optional<AutoRebuild> rebuild) { setLastAutoRebuild(std::move(rebuild)); }

    // ---- Project commands

    struct CommandRun {
        std::string name;    // what was run ("migrate --revert")
        std::string output;  // standard output and error, trimmed
        bool succeeded = false;
        QMDate finishedAt;
        bool operator==(const CommandRun&) const = default;
    };
    static constexpr double commandTimeout = 600;

    // Reads the commands the project's executable lists (`--help`).
    qm::async<void> discoverCommands(QMProject project, QMAppViewModel* appVM);
    // Runs one command of the executable with its arguments.
    qm::async<void> runCommand(std::string name, std::vector<std::string> arguments, QMProject project,
                               QMAppViewModel* appVM);

    const std::vector<QMVaporSubcommand>& vaporCommands() const { return vaporCommands_; }
    bool isDiscoveringCommands() const { return isDiscoveringCommands_; }
    const std::optional<QMDate>& discoveryStartedAt() const { return discoveryStartedAt_; }
    const std::optional<std::string>& commandsError() const { return commandsError_; }
    const std::optional<std::string>& runningCommand() const { return runningCommand_; }
    const std::optional<CommandRun>& lastCommandRun() const { return lastCommandRun_; }
    // The routes the project's executable registers (`routes`), read in this
    // application with the project's toolchain, in either mode.
    qm::async<QMVaporCommand::RoutesOutcome> readRoutes(QMProject project);
    // The listed commands without "serve" and "routes".
    std::vector<QMVaporSubcommand> runnableCommands() const;
    bool hasMigrateCommand() const;
    bool isBuildingOrStarting() const {
        return server_.status == QMServerStatus::building || server_.status == QMServerStatus::starting;
    }
    // Puts the command state as reads and runs leave it (previews and tests of
    // views); each part notifies as its own setter does.
    struct CommandsState {
        std::vector<QMVaporSubcommand> commands;
        bool discovering = false;
        std::optional<QMDate> discoveryStartedAt;
        std::optional<std::string> error;
        std::optional<std::string> running;
        std::optional<CommandRun> lastRun;
    };
    void showCommandsState(CommandsState state);

    // ---- Package updates (the state that rebuilds and commands wait for)

    bool isUpdatingPackages() const { return isUpdatingPackages_; }
    void setIsUpdatingPackages(bool value);

    // Updates the project's package dependencies and checks the project again;
    // never throws. The update itself is the `packageUpdater` hook's.
    std::function<qm::async<void>(QMProject, QMAppViewModel*)> packageUpdater;
    qm::async<void> updatePackages(QMProject project, QMAppViewModel* state);

    // ---- Sharing

    // Sharing the running server at a public address of the hosting service's
    // relay: at most one tunnel per model, reaching the server at 127.0.0.1 and
    // its port wherever the server runs. A share belongs to the run it exposes:
    // stopping the server through the model closes it (idle); a server that
    // stops, fails or goes away any other way, or runs again on another port or as
    // another process, ends it too (failed, in words). Every road comes through
    // setServer().
    const QMShareState& shareState() const { return shareState_; }
    void setShareState(QMShareState state);
    // Never throws; the outcome shows in shareState().
    qm::async<void> startSharing(std::string apiKey);
    void stopSharing();
    // Opens a share's tunnel (set by the application state).
    QMShareTunnel::Opener openShareTunnel;

Q_SIGNALS:
    void serverChanged();
    void daemonChanged();
    void wasActiveThisSessionChanged();
    void consoleLineAppended(const QString& line);
    // The console was emptied (a new run began).
    void consoleCleared();
    // Lines were put back in the console (not at its end): shown anew.
    void consoleRewritten();
    void requestLogChanged();
    void buildProgressChanged();
    void buildExpectationChanged();
    void buildStartedAtChanged();
    void lastAutoRebuildChanged();
    void vaporCommandsChanged();
    void isDiscoveringCommandsChanged();
    void discoveryStartedAtChanged();
    void commandsErrorChanged();
    void runningCommandChanged();
    void lastCommandRunChanged();
    void isUpdatingPackagesChanged();
    void shareStateChanged();

private:
    // ---- Lifecycle
    qm::async<void> sendServerCommand(QMDaemonCommand command);
    qm::async<void> stop(bool keepWatching);
    void statusChanged(QMServerStatus from);
    void setWasActive();
    // The toolchain folder for the project (none: the default one); looked up on
    // the kit thread, none without one.
    qm::async<std::optional<std::filesystem::path>> toolchainPath(QMProject project);

    // ---- Console
    void appendConsoleLine(std::string line);
    void clearRun();
    void detectStateTransition(const std::string& line);
    void pruneUnmatchedProxyEntries();
    void appendLogEntry(QMLogEntry entry);
    // Lets the oldest console lines and request-log entries go past their
    // bounds (the newest of each always stays).
    void trimConsole();
    void trimRequestLog();
    void resetBuildExpectations(const QMProject& project, const std::optional<std::filesystem::path>& toolchainPath);
    void setBuildProgress(std::string value);
    void setBuildExpectation(QMBuildExpectation value);
    void setBuildStartedAt(std::optional<QMDate> value);

    // ---- Rebuild on save
    qm::async<void> watch(QMProject project, std::shared_ptr<QMFileWatcher::Changes> changes);
    void sourceFilesChanged(const std::vector<std::filesystem::path>& files, const QMProject& project);
    qm::async<void> debounce(QMProject project);
    qm::async<void> rebuild(QMProject project, std::uint64_t watch);
    void setLastAutoRebuild(std::optional<AutoRebuild> value);

    // ---- Sharing
    // The tunnel ended by itself (with the error that ended it, if any).
    void handleShareClosed(const std::weak_ptr<QMTunnelClient>& closing, std::exception_ptr error);
    static std::string shareErrorMessage(const std::exception_ptr& error);
    // Ends a share whose run is over: the server no longer runs, or runs on
    // another port or as another process than the one shared.
    void endShareOfAnotherRun();

    // ---- Commands
    qm::async<QMSubprocess::Result> runVapor(std::vector<std::string> arguments, QMProject project,
                                             std::string target);
    void setVaporCommands(std::vector<QMVaporSubcommand> value);
    void setIsDiscoveringCommands(bool value);
    void setDiscoveryStartedAt(std::optional<QMDate> value);
    void setCommandsError(std::optional<std::string> value);
    void setRunningCommand(std::optional<std::string> value);
    void setLastCommandRun(std::optional<CommandRun> value);

    QMUUID projectID_;
    QMServer server_;
    std::shared_ptr<QMAppBackend> daemon_;
    std::optional<qm::Executor> kit_;
    // Finds the project's toolchain (on the kit thread); remembers what the
    // toolchains' programs report.
    std::shared_ptr<QMToolchainService> toolchains_;
    bool wasActive_ = false;
    // Counts starts and stops: a start that finds it moved on was superseded.
    std::uint64_t runGeneration_ = 0;

    // Requests one side logged that the other side's entry may still join,
    // found by method and path (as `samePath` compares them) and let go of in
    // the order they came: once older than the merge window, once the row they
    // stand for has left the request log, or when more wait than the entry and
    // byte bounds allow (the oldest first). Each key is held once, however many
    // items wait under it; its items are chained through the arrivals, so that
    // adding, taking and letting go each cost the same however many wait.
    class AwaitingEntries {
    public:
        struct Item {
            std::uint64_t number = 0;  // a console entry's place in the request log
            QMDate timestamp;          // the entry's own time
        };
        AwaitingEntries(std::size_t maxEntries, std::size_t maxBytes) : maxEntries_(maxEntries), maxBytes_(maxBytes) {}
        static std::string key(QMHTTPMethod method, const std::string& path);
        void add(std::string key, std::uint64_t number, QMDate timestamp, QMDate recordedAt);
        // The oldest item still waiting under this key, taken; none without one.
        std::optional<Item> take(const std::string& key);
        // Lets go of the items that came before `oldest`, and of those placed
        // before `firstNumber` (items are added in the order of their places).
        void prune(QMDate oldest, std::uint64_t firstNumber);
        void clear();
        // What the index holds, in bytes as counted against its bound.
        std::size_t bytes() const;
        std::size_t waiting() const { return waiting_; }

    private:
        struct Chain {
            std::uint64_t head = 0;  // the serial of the key's oldest waiting item
            std::uint64_t tail = 0;  // and of its newest
            std::size_t waiting = 0;
        };
        using Keys = std::unordered_map<std::string, Chain>;
        struct Arrival {
            Keys::value_type* key = nullptr;  // none once taken
            std::uint64_t next = 0;           // the serial of the key's next item
            Item item;
            QMDate recordedAt;
        };
        static constexpr std::size_t keyOverhead = sizeof(Keys::value_type) + 3 * sizeof(void*);
        Arrival& at(std::uint64_t serial) { return arrivals_[static_cast<std::size_t>(serial - firstSerial_)]; }
        // Unchains the arrival from its key, dropping the key when none is left.
        void unchain(Arrival& arrival);
        void popTaken();

        std::size_t maxEntries_;
        std::size_t maxBytes_;
        Keys byKey_;
        std::size_t keyBytes_ = 0;
        std::deque<Arrival> arrivals_;
        std::uint64_t firstSerial_ = 0;  // the serial of arrivals_.front()
        std::size_t waiting_ = 0;
    };
    // Console and request log of the current run.
    std::deque<std::string> console_;
    std::size_t consoleBytes_ = 0;
    // Lines the console let go of at its front, for the places below.
    std::uint64_t consoleDropped_ = 0;
    // The newest gap's note (its place counted from the run's first line) and
    // what it still misses.
    struct Gap {
        std::uint64_t note = 0;
        std::uint64_t lines = 0;
        std::uint64_t requests = 0;
    };
    std::optional<Gap> gap_;
    std::deque<QMLogEntry> requestLog_;
    std::uint64_t requestLogFirst_ = 0;
    std::size_t requestLogBytes_ = 0;
    std::uint64_t requestLogRevision_ = 0;
    // Proxy entries awaiting the server's own line of their request, and
    // server lines awaiting the proxy's entry.
    AwaitingEntries unmatchedProxyEntries_{maxRequestLogEntries, maxAwaitingBytes};
    AwaitingEntries unmatchedConsoleEntries_{maxRequestLogEntries, maxAwaitingBytes};
    // The proxy entries a backlog brought: their events may still come.
    std::unordered_set<QMUUID> backlogProxyIDs_;
    QMLogParser logParser_;
    std::string buildProgress_;
    QMBuildExpectation buildExpectation_ = QMBuildExpectation::incremental;
    std::optional<QMDate> buildStartedAt_;
    bool buildFinishedThisRun_ = false;
    bool nextBuildRecompilesEverything_ = false;
    // The folder of the project whose run the console shows, for reading
    // build-database reports.
    std::filesystem::path runFolder_;

    // Rebuild on save.
    QMTask watchTask_;
    QMTask debounceTask_;
    QMTask rebuildTask_;
    bool isRebuilding_ = false;
    bool rebuildQueued_ = false;
    int restartsUnderWay_ = 0;
    // Counts the watches begun and ended: a rebuild started under one watch
    // stops once it ends.
    std::uint64_t watchGeneration_ = 0;
    std::vector<std::string> pendingChanges_;
    std::optional<AutoRebuild> lastAutoRebuild_;

    // Project commands.
    std::vector<QMVaporSubcommand> vaporCommands_;
    bool isDiscoveringCommands_ = false;
    std::optional<QMDate> discoveryStartedAt_;
    std::optional<std::string> commandsError_;
    std::optional<std::string> runningCommand_;
    std::optional<CommandRun> lastCommandRun_;

    // Package updates.
    bool isUpdatingPackages_ = false;

    // Sharing, and the run it shares (its port, and its process once known).
    QMShareState shareState_;
    QMHeldTunnel tunnel_;
    std::int64_t sharedPort_ = 0;
    std::optional<std::int32_t> sharedPID_;

    // ==== Package updates, snapshots of Package.resolved and its commits
    // (QMServerViewModelPackages.cpp). All of it runs in this application, in
    // either mode; nothing goes to the owner of the services.
public:
    // How a proposed commit of Package.resolved is worded: set back to the
    // snapshot of a time, or changed by an update.
    struct ResolvedCommitPhrasing {
        std::optional<QMDate> revertedTo;  // none: an update

        static ResolvedCommitPhrasing update() { return {}; }
        static ResolvedCommitPhrasing revert(QMDate to) { return {to}; }
        bool operator==(const ResolvedCommitPhrasing&) const = default;
    };

    // Commit Package.resolved by itself after an update or a revert.
    static constexpr const char* commitResolvedAfterUpdateKey = "qm.commitResolvedAfterUpdate";
    // Output lines an update's failure shows.
    static constexpr std::size_t packageUpdateTailLines = 20;
    static constexpr std::chrono::milliseconds packageUpdateSuccessDuration{4000};
    static constexpr double packageResolveTimeout = 300;

    const std::optional<std::string>& packageUpdateError() const { return packageUpdateError_; }
    // The live status line of a running update.
    const std::optional<std::string>& packageUpdateStatus() const { return packageUpdateStatus_; }
    const std::optional<QMDate>& packageUpdateStartedAt() const { return packageUpdateStartedAt_; }
    // "Packages updated", "Packages already up to date", "Packages reverted",
    // shown for 4 s.
    const std::optional<std::string>& packageUpdateSuccess() const { return packageUpdateSuccess_; }
    bool isCheckingUpdates() const { return isCheckingUpdates_; }
    // Newest first.
    const std::vector<QMPackageSnapshot>& packageSnapshots() const { return packageSnapshots_; }
    void setPackageSnapshots(std::vector<QMPackageSnapshot> snapshots);
    bool isRevertingPackages() const { return isRevertingPackages_; }
    const std::optional<std::string>& packageRevertError() const { return packageRevertError_; }
    // The commit message proposed for an uncommitted change of Package.resolved.
    const std::optional<std::string>& pendingResolvedCommit() const { return pendingResolvedCommit_; }
    bool isCommittingResolved() const { return isCommittingResolved_; }
    const std::optional<std::string>& resolvedCommitError() const { return resolvedCommitError_; }
    const QMPackageSnapshots& snapshotStore() const { return snapshotStore_; }

    // Where the package tools look for `swift` (tests give the stand-in); by
    // default the toolchain service's choice for the project.
    std::function<qm::async<std::optional<std::filesystem::path>>(QMProject)> packageToolchain;
    // The kit thread the package tools and file work run on; by default the
    // application state's (this model's parent).
    std::optional<qm::Executor> packageExecutor;

    // Stops a running update: no error text, no closing check.
    void cancelPackageUpdate();
    // One update check, recorded in the application state.
    qm::async<void> checkForUpdates(QMProject project, QMAppViewModel* appVM);
    // Writes the snapshot back over Package.resolved and resolves.
    qm::async<void> revertPackages(QMProject project, QMPackageSnapshot snapshot, QMAppViewModel* appVM);
    qm::async<void> refreshResolvedCommitState(QMProject project, ResolvedCommitPhrasing phrasing);
    qm::async<void> commitResolved(QMProject project, std::optional<std::string> message);
    // Re-reads the project's snapshots.
    qm::async<void> refreshPackageSnapshots(QMUUID projectID);

    // "Fetching https://…/vapor.git" shows as "Fetching vapor"; other lines
    // unchanged.
    static std::string prettifyPackageLine(const std::string& line);
    // `swift <arguments>` in the folder, 300 s at most; the output, or
    // QMPackageUpdateError with the last output line.
    static qm::async<std::string> runSwiftPackage(std::vector<std::string> arguments, std::filesystem::path directory,
                                                  std::optional<std::filesystem::path> toolchainPath);

Q_SIGNALS:
    // Any of the package fields above changed (isUpdatingPackages has its own
    // signal).
    void packageStateChanged();

private:
    qm::async<void> runPackageUpdate(QMProject project, QMAppViewModel* appVM);
    void showPackageUpdateSuccess(std::string text);
    qm::async<void> settleResolvedFile(QMProject project, ResolvedCommitPhrasing phrasing);
    qm::async<std::optional<std::filesystem::path>> packageToolchainPath(const QMProject& project);
    qm::Executor packageKit(QMAppViewModel* appVM) const;
    template <class T>
    void setPackageField(T& field, T value);

    std::optional<std::string> packageUpdateError_;
    std::optional<std::string> packageUpdateStatus_;
    std::optional<QMDate> packageUpdateStartedAt_;
    std::shared_ptr<QMChildProcess> packageUpdateProcess_;
    bool packageUpdateCancelled_ = false;
    std::optional<std::string> packageUpdateSuccess_;
    QMTask packageUpdateSuccessTask_;
    bool isCheckingUpdates_ = false;
    std::vector<QMPackageSnapshot> packageSnapshots_;
    bool isRevertingPackages_ = false;
    std::optional<std::string> packageRevertError_;
    std::optional<std::string> pendingResolvedCommit_;
    bool isCommittingResolved_ = false;
    std::optional<std::string> resolvedCommitError_;
    QMPackageSnapshots snapshotStore_{QMPackageSnapshots::defaultDirectory()};
};
