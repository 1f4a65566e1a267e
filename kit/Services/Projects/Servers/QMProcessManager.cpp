#include "Services/Projects/Servers/QMProcessManager.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/Process/QMProcessStat.hpp"
#include "Services/Projects/Toolchains/QMSwiftExecutable.hpp"

#include <nlohmann/json.hpp>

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

// The start time of a process (see QMProcessStat); none when it is gone.
std::optional<unsigned long long> startTime(pid_t pid) {
    if (const auto stat = readProcessStat(pid)) return stat->startTime;
    return std::nullopt;
}

constexpr std::size_t ledgerLimit = 1024 * 1024;

}  // namespace

QMProcessManager::QMProcessManager(qm::Executor executor, RootCheck isRoot, std::optional<std::filesystem::path> ledger)
    : executor_(executor), strand_(boost::asio::make_strand(executor)), isRoot_(std::move(isRoot)),
      ledger_(std::move(ledger)) {
    if (!isRoot_) isRoot_ = [](const QMPortScanner::ListeningProcess& p) { return p.isRoot; };
    // What an earlier run left is read now, before this run launches anything of its own.
    if (!ledger_) return;
    std::error_code error;
    auto text = qm::file::readBounded(*ledger_, ledgerLimit, error);
    if (!text) return;
    try {
        for (const auto& entry : nlohmann::json::parse(*text))
            leftovers_.emplace_back(entry.at("pid").get<pid_t>(), entry.at("startTime").get<unsigned long long>());
    } catch (const std::exception&) {
        // A damaged ledger names nobody.
        leftovers_.clear();
    }
}

void QMProcessManager::writeLedger() {
    if (!ledger_) return;
    nlohmann::json entries = nlohmann::json::array();
    {
        std::lock_guard lock(mutex_);
        // Leftovers not yet stopped stay written down, in case this run is killed too.
        for (const auto& [pid, started] : leftovers_)
            entries.push_back({{"pid", pid}, {"startTime", started}});
        for (const auto& [id, entry] : runningProcesses_) {
            const pid_t pid = entry.process->pid();
            auto started = startTime(pid);
            if (!started || entry.process->isReaped()) continue;
            entries.push_back({{"projectID", id.uuidString()}, {"pid", pid}, {"startTime", *started}});
        }
    }
    try {
        std::filesystem::create_directories(ledger_->parent_path());
        // Not flushed to disk: the ledger only matters while the machine stays up.
        qm::file::writeAtomicallyUnflushed(*ledger_, entries.dump(), 0600);
    } catch (const std::exception&) {
        // Without the ledger, only a host that is killed leaves its servers behind.
    }
}

qm::async<void> QMProcessManager::stopLeftoverServers() {
    std::vector<std::pair<pid_t, unsigned long long>> leftovers;
    {
        std::lock_guard lock(mutex_);
        leftovers.swap(leftovers_);
    }
    if (!ledger_) co_return;
    std::vector<pid_t> groups;
    // Only the very process that was started: a reused pid is somebody else's.
    for (const auto& [pid, started] : leftovers)
        if (pid > 1 && startTime(pid) == started) groups.push_back(pid);
    for (pid_t group : groups) ::kill(-group, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + stopGrace;
    auto anyAlive = [&] {
        for (pid_t group : groups)
            if (::kill(-group, 0) == 0) return true;
        return false;
    };
    while (anyAlive() && std::chrono::steady_clock::now() < deadline)
        co_await sleepFor(std::chrono::milliseconds(50));
    for (pid_t group : groups) ::kill(-group, SIGKILL);
    writeLedger();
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
    // A killed process lets go of its port a moment after the signal (later on a
    // busy machine): the new server must not lose the bind to the one it replaces.
    constexpr auto poll = std::chrono::milliseconds(20);
    for (auto waited = std::chrono::steady_clock::duration::zero(); waited < orphanRelease; waited += poll) {
        const auto left = co_await qm::offThread(find);
        if (left.empty()) break;
        co_await sleepFor(poll);
    }
}

qm::async<QMServerProcessManaging::LaunchedServer> QMProcessManager::launchServer(
    QMUUID projectID, std::filesystem::path projectPath, std::string executableTarget, int port,
    std::optional<std::filesystem::path> toolchainPath, std::map<std::string, std::string> environment,
    QMServerLaunchOptions options) {
    auto operation = launchOnStrand(projectID, std::move(projectPath), std::move(executableTarget), port,
                                    std::move(toolchainPath), std::move(environment), std::move(options));
    co_return co_await qm::onStrand(strand_, std::move(operation));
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
    launched.pid = static_cast<std::int32_t>(process->pid());
    boost::asio::co_spawn(executor_, watchExit(process, launched.termination), boost::asio::detached);
    {
        std::lock_guard lock(mutex_);
        runningProcesses_[projectID] = RunningServer{process, port, executableTarget};
    }
    writeLedger();
    co_return launched;
}

qm::async<void> QMProcessManager::stopServer(QMUUID projectID) {
    auto operation = stopOnStrand(projectID);
    co_await qm::onStrand(strand_, std::move(operation));
}

qm::async<void> QMProcessManager::stopAllServers() {
    auto operation = [](QMProcessManager* manager) -> qm::async<void> {
        std::vector<QMUUID> ids;
        {
            std::lock_guard lock(manager->mutex_);
            for (const auto& [id, entry] : manager->runningProcesses_) ids.push_back(id);
        }
        for (const auto& id : ids) co_await manager->stopOnStrand(id);
    };
    co_await qm::onStrand(strand_, operation(this));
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
    writeLedger();
    co_await reapOrphans(entry.port, entry.executableTarget);
}

void QMProcessManager::terminateAll() {
    std::map<QMUUID, RunningServer> entries;
    {
        std::lock_guard lock(mutex_);
        entries.swap(runningProcesses_);
    }
    // The ledger keeps naming them: whatever survives the signal is stopped by
    // the next run.
    for (const auto& [id, entry] : entries) {
        entry.process->signalGroup(SIGTERM);
        for (const auto& orphan : orphans(entry.port, entry.executableTarget, isRoot_)) ::kill(orphan.pid, SIGTERM);
    }
    // Dropping the entries hands every child still running to a reaper thread.
}
