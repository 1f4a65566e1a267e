#include "Services/Projects/Servers/QMProcessManager.hpp"

#include "Services/Projects/Toolchains/QMSwiftExecutable.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>

#include <thread>

namespace {

qm::async<void> sleepFor(std::chrono::steady_clock::duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(duration);
    boost::system::error_code ec;  // cancellation ends the sleep early
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

// Delivers the child's status once it has ended; collects the child at once
// unless other members of its group are still alive (the unreaped leader
// keeps the group id reserved for the stop that will signal them).
qm::async<void> watchExit(std::shared_ptr<QMChildProcess> child,
                          std::shared_ptr<QMAsyncStream<std::int32_t>> termination) {
    try {
        co_await child->asyncWait();
    } catch (...) {
    }
    if (const auto status = child->status()) termination->yield(*status);
    termination->finish();
    if (!child->groupHasOtherMembers()) child->reap();
}

}  // namespace

QMProcessManager::QMProcessManager(qm::Executor executor, RootCheck isRoot)
    : executor_(executor), strand_(boost::asio::make_strand(executor)), isRoot_(std::move(isRoot)) {
    if (!isRoot_) isRoot_ = [](const QMPortScanner::ListeningProcess& p) { return p.isRoot; };
}

QMProcessManager::~QMProcessManager() = default;

bool QMProcessManager::isRunning(const QMUUID& projectID) const {
    std::lock_guard lock(mutex_);
    const auto found = runningProcesses_.find(projectID);
    return found != runningProcesses_.end() && !found->second.process->poll();
}

std::optional<std::int32_t> QMProcessManager::processID(const QMUUID& projectID) const {
    std::lock_guard lock(mutex_);
    const auto found = runningProcesses_.find(projectID);
    if (found == runningProcesses_.end()) return std::nullopt;
    return static_cast<std::int32_t>(found->second.process->pid());
}

std::vector<QMPortScanner::ListeningProcess> QMProcessManager::orphans(int port, const std::string& name,
                                                                      const RootCheck& isRoot) {
    std::vector<QMPortScanner::ListeningProcess> result;
    // A quick probe first: nobody listening means no orphan, without running lsof.
    if (!QMPortScanner::hasListener(port)) return result;
    for (const auto& listener : QMPortScanner::processesListening(port))
        if (!isRoot(listener) && listener.name == name) result.push_back(listener);
    return result;
}

qm::async<void> QMProcessManager::reapOrphans(int port, std::string name) {
    // The scan holds nothing of the manager: it may outlive it.
    const std::function<std::vector<QMPortScanner::ListeningProcess>()> find = [isRoot = isRoot_, port, name] {
        return orphans(port, name, isRoot);
    };
    const auto found = co_await qm::offThread(find);
    if (found.empty()) co_return;
    for (const auto& orphan : found) ::kill(orphan.pid, SIGTERM);
    co_await sleepFor(orphanGrace);
    for (const auto& orphan : found)
        if (::kill(orphan.pid, 0) == 0) ::kill(orphan.pid, SIGKILL);
}

qm::async<QMServerProcessManaging::LaunchedServer> QMProcessManager::launchServer(
    QMUUID projectID, std::filesystem::path projectPath, std::string executableTarget, int port,
    std::optional<std::filesystem::path> toolchainPath, std::map<std::string, std::string> environment,
    QMServerLaunchOptions options) {
    co_return co_await qm::onStrand(
        strand_, launchOnStrand(projectID, std::move(projectPath), std::move(executableTarget), port,
                                std::move(toolchainPath), std::move(environment), std::move(options)));
}

qm::async<QMServerProcessManaging::LaunchedServer> QMProcessManager::launchOnStrand(
    QMUUID projectID, std::filesystem::path projectPath, std::string executableTarget, int port,
    std::optional<std::filesystem::path> toolchainPath, std::map<std::string, std::string> environment,
    QMServerLaunchOptions options) {
    if (isRunning(projectID)) co_await stopOnStrand(projectID);
    co_await reapOrphans(port, executableTarget);

    QMChildProcess::Options child;
    child.executable = QMSwiftExecutable::url(toolchainPath);
    child.arguments = options.arguments(executableTarget, port);
    child.workingDirectory = projectPath;
    child.environment = std::move(environment);
    child.standardOutput = QMChildProcess::Stream::pipe;
    child.standardError = QMChildProcess::Stream::pipe;
    // Throws the launch error; the table stays as it was.
    auto process = std::make_shared<QMChildProcess>(child);

    LaunchedServer launched;
    launched.standardOutput = QMPipeEnd(process->takeOutputDescriptor());
    launched.standardError = QMPipeEnd(process->takeErrorDescriptor());
    launched.termination = std::make_shared<QMAsyncStream<std::int32_t>>();
    boost::asio::co_spawn(executor_, watchExit(process, launched.termination), boost::asio::detached);
    {
        std::lock_guard lock(mutex_);
        runningProcesses_[projectID] = RunningServer{process, port, executableTarget};
    }
    co_return launched;
}

qm::async<void> QMProcessManager::stopServer(QMUUID projectID) {
    co_await qm::onStrand(strand_, stopOnStrand(projectID));
}

qm::async<void> QMProcessManager::stopOnStrand(QMUUID projectID) {
    RunningServer entry;
    {
        std::lock_guard lock(mutex_);
        const auto found = runningProcesses_.find(projectID);
        if (found == runningProcesses_.end()) co_return;
        entry = found->second;
    }
    // SIGTERM to the group; SIGKILL after the grace to whatever is left of it.
    co_await entry.process->asyncTerminateGroup(stopGrace);
    {
        std::lock_guard lock(mutex_);
        const auto found = runningProcesses_.find(projectID);
        if (found != runningProcesses_.end() && found->second.process == entry.process) runningProcesses_.erase(found);
    }
    co_await reapOrphans(entry.port, entry.executableTarget);
}

void QMProcessManager::terminateAll() {
    std::map<QMUUID, RunningServer> entries;
    {
        std::lock_guard lock(mutex_);
        entries.swap(runningProcesses_);
    }
    for (const auto& [id, entry] : entries) {
        entry.process->signalGroup(SIGTERM);
        for (const auto& orphan : orphans(entry.port, entry.executableTarget, isRoot_)) ::kill(orphan.pid, SIGTERM);
    }
    // Dropping the entries hands every child still running to a reaper thread.
}
