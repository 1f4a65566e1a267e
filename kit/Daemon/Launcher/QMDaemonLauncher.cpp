/*
 * Reuses or replaces the daemon behind a socket, with every public call hopping onto one strand
 * before it does any work. A running daemon is first asked for its build; unless that matches, it
 * is told to stop, and the owner lock has to come free before anything is spawned. Each spawned
 * process is then watched two ways: polling the socket tells when it serves, and a flag set by its
 * waiter thread tells when it has ended. Failed probes count as ordinary answers here, so their
 * exceptions stop inside the helpers.
 */
#include "Daemon/Launcher/QMDaemonLauncher.hpp"
#include "Core/Process/QMSpawnSupport.hpp"

#include "Daemon/Process/QMDaemonBuild.hpp"
#include "Daemon/Process/QMOwnerLock.hpp"
#include "Core/QMSupportDirectory.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>


namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Errors

QMDaemonLauncher::LaunchError QMDaemonLauncher::LaunchError::executableMissing(std::string path) {
    // Built before path is moved into the error, since the text needs it too.
    std::string message = "The quillmered executable wasn't found at " + path + ".";
    return LaunchError(Case::executableMissing, std::move(path), std::move(message));
}

QMDaemonLauncher::LaunchError QMDaemonLauncher::LaunchError::didNotBecomeReady() {
    return LaunchError(Case::didNotBecomeReady, {}, "The daemon was launched but didn't start serving in time.");
}

QMDaemonLauncher::LaunchError QMDaemonLauncher::LaunchError::ownerStillRunning() {
    return LaunchError(Case::ownerStillRunning, {},
                       "Another Quillmere process is still managing services \u2014 usually the previous daemon, "
                       "still stopping its databases and servers.");
}

// ---------------------------------------------------------------------------
// Started processes

// A started daemon. A waiter thread reaps it when it ends (the launcher never
// waits for it otherwise) and marks it ended.
struct QMDaemonLauncher::StartedProcess {
    pid_t pid = -1;
    // Atomic because the waiter thread sets it while the strand reads it.
    std::atomic<bool> ended{false};
};

namespace {

bool isExecutableFile(const fs::path& path) {
    // stat follows links, so a link to a program passes. The regular-file test is needed because
    // folders usually carry the execute bit as well.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

fs::path QMDaemonLauncher::daemonLogPath() { return QMSupportDirectory::appending("logs/daemon.log"); }

int QMDaemonLauncher::daemonLogHandle() {
    const auto path = daemonLogPath();
    try {
        qm::createPrivateDirectories(path.parent_path());
    } catch (const std::exception&) {
        // Opening the file below tells whether the folder is usable.
    }
    // Appending: the daemon's output goes after what the file holds; it is
    // never truncated.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
}

// Returns as soon as the process exists; whether it serves is left to the polling in
// ensureRunningHere.
std::shared_ptr<QMDaemonLauncher::StartedProcess> QMDaemonLauncher::startDaemonProcess() {
    auto environment =
        qm::spawn::environmentWith({{"QM_DAEMON_SOCKET", socketPath_}, {"QM_DAEMON_LOCK", lockPath_}});
    auto envp = qm::spawn::pointers(environment);

    std::string program = executableURL_.string();
    char* argv[] = {program.data(), nullptr};

    const int log = daemonLogHandle();
    qm::spawn::Setup setup;
    // File actions run in the child in the order they are added. The log must be duplicated onto 1
    // and 2 before the final close-from drops every descriptor from 3 up.
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (log >= 0) {
        posix_spawn_file_actions_adddup2(&setup.actions, log, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&setup.actions, log, STDERR_FILENO);
    } else {
        // Without a log the output is discarded. Standard output has to be opened first, as
        // standard error is a copy of it.
        posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
    }
    // Nothing else of this process reaches the daemon.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

    // A session of its own, no blocked signals, the usual dispositions.
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // A signal mask survives exec, so signals blocked in the calling thread would otherwise stay
    // blocked in the daemon.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    // Exec resets handlers but keeps ignored signals ignored; listing them here gives the daemon
    // the default action even where this process ignores one, such as SIGPIPE.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);

    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, so closing the log first
    // cannot disturb it, and the descriptor is released on both paths.
    int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv, envp.data());
    if (log >= 0) ::close(log);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "Cannot start " + program);

    auto process = std::make_shared<StartedProcess>();
    process->pid = pid;
    // The thread holds its own reference, so the record outlives a launch that has already
    // returned.
    std::thread([process] {
        int status = 0;
        // Only an interrupted wait is repeated. Any other failure, such as ECHILD, leaves the loop
        // too and counts as ended.
        while (::waitpid(process->pid, &status, 0) < 0 && errno == EINTR) {
        }
        process->ended = true;
    }).detach();
    // The process may already have ended and been reaped when the callback gets its id.
    if (options_.processStarted) options_.processStarted(pid);
    return process;
}

// ---------------------------------------------------------------------------

QMDaemonLauncher::QMDaemonLauncher(qm::Executor executor, fs::path executableURL, std::string socketPath,
                                   std::string lockPath, Options options)
    : strand_(boost::asio::make_strand(std::move(executor))),
      executableURL_(std::move(executableURL)),
      socketPath_(std::move(socketPath)),
      lockPath_(std::move(lockPath)),
      options_(std::move(options)) {}

QMDaemonLauncher::QMDaemonLauncher(qm::Executor executor, fs::path executableURL, std::string socketPath,
                                   std::string lockPath)
    : QMDaemonLauncher(std::move(executor), std::move(executableURL), std::move(socketPath), std::move(lockPath),
                       Options{}) {}

qm::async<void> QMDaemonLauncher::sleep(std::chrono::milliseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(duration);
    // A cancelled wait ends early instead of throwing.
    boost::system::error_code ignored;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

qm::async<QMDaemonResult> QMDaemonLauncher::boundedCall(std::shared_ptr<QMDaemonClient> client,
                                                        QMDaemonCommand command) {
    // Keeps fractions: 10'000 ms becomes 10.0 and 250 ms would become 0.25.
    const double seconds = std::chrono::duration<double>(options_.answerTimeout).count();
    // Named, not a temporary: g++ 12 destroys a lambda temporary that is an
    // argument inside a co_await expression twice.
    auto operation = [client, command]() { return client->call(command); };
    co_return co_await qm::withTimeout(seconds, operation);
}

// A failed call and an unexpected reply both give none, which ensureRunningHere treats like a
// different build.
qm::async<std::optional<std::string>> QMDaemonLauncher::runningBuild(std::shared_ptr<QMDaemonClient> client) {
    std::optional<QMDaemonResult> result;
    try {
        auto ping = QMDaemonCommand::ping();
        result = co_await boundedCall(client, std::move(ping));
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    if (const auto* pong = std::get_if<QMDaemonResult::Pong>(&result->value)) co_return pong->build;
    co_return std::nullopt;
}

// The launcher must outlive the returned operation, which uses its members after each suspension.
// The strand keeps handlers from running at once, but other work on it can run while this
// coroutine is suspended.
qm::async<std::shared_ptr<QMDaemonClient>> QMDaemonLauncher::ensureRunning(std::chrono::milliseconds timeout,
                                                                           std::chrono::milliseconds ownerTimeout) {
    auto operation = ensureRunningHere(timeout, ownerTimeout);
    co_return co_await qm::onStrand(strand_, std::move(operation));
}

// Compares no builds, so a daemon of any build counts.
qm::async<std::shared_ptr<QMDaemonClient>> QMDaemonLauncher::tryConnect() {
    auto operation = tryConnectHere();
    co_return co_await qm::onStrand(strand_, std::move(operation));
}

qm::async<std::shared_ptr<QMDaemonClient>> QMDaemonLauncher::ensureRunningHere(std::chrono::milliseconds timeout,
                                                                               std::chrono::milliseconds ownerTimeout) {
    const std::string expected = QMDaemonBuild::fingerprint(executableURL_);

    // A daemon that answers: the same build is kept, any other asked to go.
    std::shared_ptr<QMDaemonClient> running = QMDaemonClient::create(socketPath_, strand_.get_inner_executor());
    bool connected = false;
    try {
        co_await running->connect();
        connected = true;
    } catch (const std::exception&) {
    }
    if (connected) {
        auto build = co_await runningBuild(running);
        if (build && *build == expected) co_return running;
        // A failed request is ignored, because the lock wait below decides whether the old daemon
        // has gone.
        try {
            auto shutdown = QMDaemonCommand::shutdownDaemon();
            co_await boundedCall(running, std::move(shutdown));
        } catch (const std::exception&) {
        }
    }
    co_await running->disconnect();
    running.reset();

    // Whoever owns the services (an old daemon still stopping, or an
    // application running them itself) must let go first.
    if (!co_await QMOwnerLock::waitUntilFree(lockPath_, ownerTimeout)) throw LaunchError::ownerStillRunning();
    if (!isExecutableFile(executableURL_)) throw LaunchError::executableMissing(executableURL_.string());

    // The clock starts after the owner has let go, so with the defaults the lock may take 30 s and
    // the start another 10 s. A timeout of zero starts nothing and throws at once.
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        auto process = startDaemonProcess();
        while (Clock::now() < deadline) {
            // Sleeping before each probe also spaces out restarts of a daemon that dies
            // immediately. With the defaults, at most 67 probes begin before the deadline (at 0,
            // 150, ... 9900 ms).
            co_await sleep(options_.pollInterval);
            // Probed before ended is checked, so if this process gave way to another daemon that
            // answers, that one is used and no new start follows.
            auto ready = co_await tryConnectHere();
            if (ready) co_return ready;
            // A daemon that ended (another owner took the lock, say) is
            // started again while time remains.
            if (process->ended) break;
        }
    }
    throw LaunchError::didNotBecomeReady();
}

qm::async<std::shared_ptr<QMDaemonClient>> QMDaemonLauncher::tryConnectHere() {
    auto client = QMDaemonClient::create(socketPath_, strand_.get_inner_executor());
    // co_await is not allowed inside a catch handler, so the outcome is carried out in a flag and
    // the disconnect awaited afterwards.
    bool answered = false;
    try {
        co_await client->connect();
        auto ping = QMDaemonCommand::ping();
        auto result = co_await boundedCall(client, std::move(ping));
        // An accepted connection is not enough; only a pong shows that the daemon is serving.
        answered = std::holds_alternative<QMDaemonResult::Pong>(result.value);
    } catch (const std::exception&) {
    }
    if (!answered) {
        co_await client->disconnect();
        client.reset();
    }
    co_return client;
}
