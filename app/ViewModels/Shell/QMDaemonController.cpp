/*
 * Keeps one connection to the daemon and mirrors its state in observable properties. The public
 * coroutines hand the socket work (ping, launch, close) to kit_ through awaitOn, then record the
 * outcome through the setters. A connection comes in through adopt and goes out through
 * dropConnection, and client_ decides which calls do nothing: connecting or starting with a
 * client, or disconnecting without one, returns at once. Builds are compared by fingerprinting the
 * daemon program found on disk. The anonymous helpers hold no controller state, so they can
 * outlive the object.
 */
#include "ViewModels/Shell/QMDaemonController.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Daemon/Process/QMDaemonBuild.hpp"
#include "Daemon/QMDaemonClient.hpp"
#include "Daemon/Launcher/QMDaemonLauncher.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Backend/QMServiceOwnership.hpp"
#include "ViewModels/QMProperty.hpp"

#include <cstdlib>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Follows the link Linux keeps to the running program. A failed read gives an empty path, whose
// parent is empty too, and locateBundledExecutable then searches no folders.
fs::path ownExecutable() {
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path{} : path;
}

// Resolves symbolic links in the part of the path that exists, so two spellings of one file
// compare equal. On an error the path is only tidied as text.
fs::path standardized(const fs::path& path) {
    std::error_code error;
    auto result = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : result;
}

// An executable file spelled exactly `name` in its folder's listing, and not
// this program itself.
bool isHelperExecutable(const fs::path& candidate, std::string_view name) {
    std::error_code error;
    // Follows symbolic links, so a link to an executable file passes as well.
    if (!fs::is_regular_file(candidate, error) || ::access(candidate.c_str(), X_OK) != 0) return false;
    bool listed = false;
    // On a file system that ignores case, a lookup of "quillmere" also finds "Quillmere"; the
    // listing shows the spelling actually stored, and the comparison is exact.
    for (fs::directory_iterator it(candidate.parent_path(), error), end; !error && it != end; it.increment(error))
        if (it->path().filename() == name) listed = true;
    if (!listed) return false;
    // Both sides are resolved, so a link leading back to this program is refused too. When the own
    // path is unknown, the check is skipped and the candidate accepted.
    auto self = ownExecutable();
    return self.empty() || standardized(candidate) != standardized(self);
}

// A null client means that no usable daemon answered; build has a meaning only beside a client.
struct PingOutcome {
    std::shared_ptr<QMDaemonClient> client;
    std::string build;
};

// Connects and pings, bounded; none when nothing answers in time.
qm::async<PingOutcome> pingDaemon(std::string socketPath) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto client = QMDaemonClient::create(socketPath, executor);
    PingOutcome outcome;
    try {
        co_await client->connect();
        auto ping = [client]() { return client->call(QMDaemonCommand::ping()); };
        auto result = co_await qm::withTimeout(QMDaemonController::pingTimeoutSeconds, ping);
        // A reply of any other kind leaves the outcome without a client and is treated like a
        // failed ping.
        if (const auto* pong = std::get_if<QMDaemonResult::Pong>(&result.value)) {
            outcome.client = client;
            outcome.build = pong->build;
        }
    } catch (const std::exception&) {
    }
    // Stands after the try block because a coroutine cannot await inside a catch handler; errors
    // and unexpected replies both end here.
    if (!outcome.client) co_await client->disconnect();
    co_return outcome;
}

qm::async<std::shared_ptr<QMDaemonClient>> launch(qm::Executor executor, fs::path executable, std::string socketPath,
                                                  std::string lockPath) {
    // The parameters are copies and the launcher lives in the coroutine's frame, so nothing here
    // depends on the controller while the launch is suspended.
    auto launcher = std::make_shared<QMDaemonLauncher>(executor, executable, socketPath, lockPath);
    auto client = co_await launcher->ensureRunning(QMDaemonLauncher::defaultTimeout,
                                                   QMDaemonLauncher::defaultOwnerTimeout);
    co_return client;
}

// Asking for the shutdown is a best effort: an error or a timeout is swallowed and the connection
// is closed either way. The client is taken by value, which keeps it alive until the close is
// done.
qm::async<void> finishConnection(std::shared_ptr<QMDaemonClient> client, bool askingToShutDown) {
    if (askingToShutDown) {
        try {
            auto shutdown = [client]() { return client->call(QMDaemonCommand::shutdownDaemon()); };
            co_await qm::withTimeout(QMDaemonController::pingTimeoutSeconds, shutdown);
        } catch (const std::exception&) {
        }
    }
    co_await client->disconnect();
}

}  // namespace

QMDaemonController::QMDaemonController(qm::Executor kitExecutor, QObject* parent)
    : QMDaemonController(kitExecutor, [] {
          auto options = QMServiceOwnership::optionsFromEnvironment({});
          return Options{options.socketPath, options.lockPath};
      }(), parent) {}

QMDaemonController::QMDaemonController(qm::Executor kitExecutor, Options options, QObject* parent)
    : QObject(parent), kit_(std::move(kitExecutor)), options_(std::move(options)) {}

QMDaemonController::~QMDaemonController() {
    // A connection still open is closed on its own strand; nobody waits.
    if (client_) {
        // The coroutine gets its own reference and never touches this object, which is gone by the
        // time it ends. The daemon is not asked to shut down, and willDisconnect is not called.
        auto client = client_;
        boost::asio::co_spawn(kit_, finishConnection(client, false), boost::asio::detached);
    }
}

// MARK: - Locating the programs

std::vector<fs::path> QMDaemonController::searchFolders(const fs::path& programDirectory) {
    // For a program in /opt/q/bin this gives /opt/q/bin, /opt/q/daemon, /opt/q/bin again,
    // /opt/q/libexec/quillmere and /opt/q/libexec. The repeated folder merely repeats a check that
    // has already failed.
    const auto parent = programDirectory.parent_path();
    return {programDirectory, parent / "daemon", parent / "bin", parent / "libexec" / "quillmere",
            parent / "libexec"};
}

std::optional<fs::path> QMDaemonController::locateBundledExecutable(std::string_view name, std::string_view envOverride,
                                                                    const fs::path& programDirectory) {
    // The override skips the checks of isHelperExecutable, so its path may not even exist. The
    // name is copied into a string because getenv needs a terminating null, which a string_view
    // does not promise.
    if (const char* value = std::getenv(std::string(envOverride).c_str()); value && *value) return fs::path(value);
    // With an empty folder the candidates would be relative paths, looked up in the current
    // working directory.
    if (programDirectory.empty()) return std::nullopt;
    for (const auto& folder : searchFolders(programDirectory)) {
        auto candidate = folder / name;
        if (isHelperExecutable(candidate, name)) return standardized(candidate);
    }
    return std::nullopt;
}

// Nothing is cached: each call searches again, so a program replaced on disk while the application
// runs is noticed.
std::optional<fs::path> QMDaemonController::locateDaemonExecutable() {
    return locateBundledExecutable(daemonExecutableName, daemonOverrideVariable, ownExecutable().parent_path());
}

std::optional<fs::path> QMDaemonController::locateCLIExecutable() {
    return locateBundledExecutable(cliExecutableName, cliOverrideVariable, ownExecutable().parent_path());
}

// MARK: - Connecting

void QMDaemonController::adopt(std::shared_ptr<QMDaemonClient> client, std::string build) {
    // The client has to be set before refreshCLILink, which reports no status without one, and the
    // links are made before their status is read.
    setClient(std::move(client));
    setConnectedDaemonBuild(std::move(build));
    setShowsOutdatedNotice(false);
    setStoppedUnexpectedly(false);
    setLastError(std::nullopt);
    ensureCLIInstalled();
    refreshCLILink();
}

qm::async<bool> QMDaemonController::connectIfRunning() {
    if (client_) co_return true;
    auto pinging = pingDaemon(options_.socketPath);
    auto outcome = co_await qm::gui::awaitOn(kit_, std::move(pinging));
    if (!outcome.client) co_return false;
    // When no daemon program is found there is nothing to compare with, and the running daemon is
    // adopted whatever its build.
    if (auto executable = locateDaemonExecutable()) {
        if (QMDaemonBuild::fingerprint(*executable) != outcome.build) {
            // A stale daemon keeps running; start() replaces it.
            auto closing = finishConnection(outcome.client, false);
            co_await qm::gui::awaitOn(kit_, std::move(closing));
            co_return false;
        }
    }
    // Another coroutine may have connected meanwhile; keep the first client.
    if (client_) {
        auto closing = finishConnection(outcome.client, false);
        co_await qm::gui::awaitOn(kit_, std::move(closing));
        co_return true;
    }
    adopt(outcome.client, outcome.build);
    co_return true;
}

qm::async<void> QMDaemonController::start() {
    // An existing connection is kept without comparing builds, so replacing a connected daemon
    // takes restartDaemon, which drops the client first.
    if (client_) co_return;
    auto executable = locateDaemonExecutable();
    if (!executable) {
        StartError error;
        setLastError(error.what());
        throw error;
    }
    std::shared_ptr<QMDaemonClient> client;
    try {
        auto launching = launch(kit_, *executable, options_.socketPath, options_.lockPath);
        client = co_await qm::gui::awaitOn(kit_, std::move(launching));
    } catch (const std::exception& error) {
        setLastError(std::string(error.what()));
        throw;
    }
    // The build noted here is read from the program on disk after the launch, whereas
    // connectIfRunning notes the one the daemon gave in its answer.
    adopt(client, QMDaemonBuild::fingerprint(*executable));
}

qm::async<void> QMDaemonController::dropConnection(bool askingToShutDown) {
    if (!client_) co_return;
    // Runs while client_ is still set, so those working through the connection can let go before
    // it closes.
    if (willDisconnect) willDisconnect();
    auto client = client_;
    auto closing = finishConnection(client, askingToShutDown);
    // client_ stays set during this wait, so connectIfRunning and start still see a connection and
    // open no second one. The properties are cleared once the close has ended.
    co_await qm::gui::awaitOn(kit_, std::move(closing));
    setClient(nullptr);
    setConnectedDaemonBuild(std::nullopt);
    setShowsOutdatedNotice(false);
    setCLILinkStatus(std::nullopt);
}

qm::async<void> QMDaemonController::disconnect() { co_await dropConnection(false); }

qm::async<void> QMDaemonController::shutdownDaemon() { co_await dropConnection(true); }

qm::async<void> QMDaemonController::restartDaemon() {
    // The flag turns away a second call while the first is suspended. Without a connection the
    // shutdown step does nothing and the start still runs.
    if (isRestarting_) co_return;
    setIsRestarting(true);
    try {
        co_await shutdownDaemon();
        co_await start();
    } catch (const std::exception&) {
        // The text is in lastError already.
    }
    setIsRestarting(false);
}

bool QMDaemonController::isDaemonOutdated() const {
    // Without a connection, a noted build or a program on disk the answer is false: unknown does
    // not count as outdated.
    if (!client_ || !connectedDaemonBuild_) return false;
    auto executable = locateDaemonExecutable();
    return executable && QMDaemonBuild::fingerprint(*executable) != *connectedDaemonBuild_;
}

void QMDaemonController::refreshOutdatedNotice() { setShowsOutdatedNotice(isDaemonOutdated()); }

void QMDaemonController::noteStoppedUnexpectedly() { setStoppedUnexpectedly(true); }

// MARK: - Command-line links

void QMDaemonController::ensureCLIInstalled() {
    // A scratch run leaves the links in the user's bin folder alone. Otherwise both programs must
    // be found, or neither is linked.
    if (QMSupportDirectory::isScratch()) return;
    auto tool = locateCLIExecutable();
    auto daemon = locateDaemonExecutable();
    if (!tool || !daemon) return;
    try {
        QMDaemonInstaller().install(*tool, *daemon, QMDaemonInstaller::defaultBinDirectory(), false);
    } catch (...) {
        // A user's own file in the way, an unwritable folder: the status
        // below reports the links as they are.
    }
}

void QMDaemonController::refreshCLILink() {
    // Starts empty and is assigned at the end in every case, so a status from an earlier
    // connection does not linger after a failed look-up.
    std::optional<QMDaemonInstaller::CLILinkStatus> status;
    if (client_ && !QMSupportDirectory::isScratch()) {
        if (auto tool = locateCLIExecutable()) {
            try {
                status = QMDaemonInstaller().cliLinkStatus(*tool, QMDaemonInstaller::defaultBinDirectory());
            } catch (...) {
            }
        }
    }
    setCLILinkStatus(std::move(status));
}

void QMDaemonController::relinkCLI() {
    ensureCLIInstalled();
    refreshCLILink();
}

// MARK: - Properties

void QMDaemonController::setClient(std::shared_ptr<QMDaemonClient> client) {
    // This setter and those below pair each field with its change signal; a field written directly
    // would leave bindings with the old value.
    qm::assignProperty(this, client_, std::move(client), &QMDaemonController::clientChanged);
}
void QMDaemonController::setLastError(std::optional<std::string> value) {
    qm::assignProperty(this, lastError_, std::move(value), &QMDaemonController::lastErrorChanged);
}
void QMDaemonController::setConnectedDaemonBuild(std::optional<std::string> value) {
    qm::assignProperty(this, connectedDaemonBuild_, std::move(value), &QMDaemonController::connectedDaemonBuildChanged);
}
void QMDaemonController::setShowsOutdatedNotice(bool value) {
    qm::assignProperty(this, showsOutdatedNotice_, value, &QMDaemonController::showsOutdatedNoticeChanged);
}
void QMDaemonController::setCLILinkStatus(std::optional<QMDaemonInstaller::CLILinkStatus> value) {
    qm::assignProperty(this, cliLinkStatus_, std::move(value), &QMDaemonController::cliLinkStatusChanged);
}
void QMDaemonController::setStoppedUnexpectedly(bool value) {
    qm::assignProperty(this, stoppedUnexpectedly_, value, &QMDaemonController::stoppedUnexpectedlyChanged);
}
void QMDaemonController::setIsRestarting(bool value) {
    qm::assignProperty(this, isRestarting_, value, &QMDaemonController::isRestartingChanged);
}
