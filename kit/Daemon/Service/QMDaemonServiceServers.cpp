// Project servers in the daemon service: start and auto-start, the console lines
// of a run, readiness, and what the end of a run means.

#include "Daemon/Service/QMDaemonService.hpp"

#include "Core/Text/QMLineSplitter.hpp"
#include "Models/QMConfigurationBound.hpp"
#include "Models/Env/QMEnvFileDrift.hpp"
#include "Protocol/QMDaemonError.hpp"
#include "Services/Projects/Files/QMBuildFolder.hpp"
#include "Services/Projects/Files/QMProjectReachability.hpp"
#include "Services/Projects/Files/QMProjectRelocation.hpp"
#include "Services/Projects/Files/QMSwiftVersionFile.hpp"
#include "Services/Projects/Servers/QMBuildDatabaseRepair.hpp"
#include "Services/Projects/Servers/QMBuildOutput.hpp"
#include "Services/Projects/Servers/QMServerExit.hpp"
#include "Services/Projects/Servers/QMServerReadiness.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>

namespace asio = boost::asio;

// A process's output can still be in its pipes when its exit is seen. The exit
// waits for both pipes to end, but not for ever: a child the server started may
// hold them open after it.
struct QMDaemonService::OutputDrain {
    static constexpr auto longest = std::chrono::milliseconds(500);

    explicit OutputDrain(qm::Strand strand) : timer(std::move(strand)) {}

    qm::async<void> wait() {
        if (open == 0) co_return;
        timer.expires_after(longest);
        boost::system::error_code ec;  // the last pipe to end cancels the wait
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    void ended() {
        if (--open == 0) timer.cancel();
    }

    int open = 0;
    asio::steady_timer timer;
};

namespace {

QMDaemonError shuttingDown() { return QMDaemonError::operationFailed("The daemon is shutting down."); }

}  // namespace

qm::async<void> QMDaemonService::autoStartProjects() {
    co_await autoStartDatabases();
    auto projects = config_.projects;
    for (const auto& candidate : projects) {
        if (stopping_) co_return;
        if (!candidate.runsServerAtLogin()) continue;
        try {
            co_await startServer(candidate.id);
        } catch (const std::exception&) {
            // The project keeps the error record its start published.
        }
    }
}

qm::async<QMDaemonResult> QMDaemonService::startServer(QMUUID projectID) {
    if (stopping_) throw shuttingDown();
    startBegan();
    const auto generation = ++runGenerations_[projectID];
    auto previous = startChains_[projectID];
    auto mine = std::make_shared<QMOneShot<void>>();
    startChains_[projectID] = mine;

    std::exception_ptr failure;
    std::optional<QMDaemonResult> result;
    try {
        if (previous) co_await previous->wait();
        // A newer start or a stop came while this one waited: nothing to launch.
        if (runGenerations_[projectID] != generation) {
            if (!project(projectID)) throw QMDaemonError::projectNotFound(projectID.uuidString());
            result = QMDaemonResult::ok();
        } else if (stopping_) {
            throw shuttingDown();
        } else {
            result = co_await launchProjectServer(projectID, generation);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    mine->succeed();
    if (auto chain = startChains_.find(projectID); chain != startChains_.end() && chain->second == mine)
        startChains_.erase(chain);
    startEnded();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
}

void QMDaemonService::startEnded() {
    if (--startsUnderWay_ == 0) startsEnded_.cancel();
}

qm::async<void> QMDaemonService::waitForStartsToEnd() {
    // The timer never expires: the end of the last start cancels the wait.
    while (startsUnderWay_ > 0) {
        boost::system::error_code ended;
        co_await startsEnded_.async_wait(asio::redirect_error(asio::use_awaitable, ended));
    }
}

qm::async<QMDaemonResult> QMDaemonService::launchProjectServer(QMUUID projectID, std::uint64_t generation) {
    auto* found = project(projectID);
    if (!found) throw QMDaemonError::projectNotFound(projectID.uuidString());

    // A folder that is gone or a file, or that leads to another project's
    // folder: nothing is built or run there under this project's name.
    if (auto problem = QMProjectRelocation::ownFolderProblem(*found, config_.projects, false))
        throw QMDaemonError::operationFailed(*problem);

    auto linked = *found;
    co_await ensureLinkedDatabasesRunning(std::move(linked));
    co_await reconcileLinkedDatabases(projectID);
    found = project(projectID);
    if (!found) throw QMDaemonError::projectNotFound(projectID.uuidString());

    auto version = QMSwiftVersionFile::read(found->path);
    if (!version) version = found->swiftVersion;
    std::optional<std::filesystem::path> toolchain;
    try {
        toolchain = co_await toolchains_->toolchainPath(version);
    } catch (const QMToolchainError& error) {
        // No toolchain at all: the project shows why it cannot start.
        QMServer failed;
        failed.id = projectID;
        failed.status = QMServerStatus::error;
        auto* again = project(projectID);
        failed.port = again ? again->port : 8080;
        failed.errorMessage = error.what();
        if (again) updateServer(failed);
        throw QMDaemonError::operationFailed(error.what());
    }

    // Found again: other commands ran while the toolchains were looked up.
    found = project(projectID);
    if (!found) throw QMDaemonError::projectNotFound(projectID.uuidString());
    const QMProject current = *found;

    auto target = detector_.executableTargetName(current.path).value_or("App");
    std::map<std::string, std::string> environment;
    for (const auto& variable : current.environmentVariables)
        if (variable.isEnabled && !variable.key.empty()) environment[variable.key] = variable.value;
    auto options = current.launchOptions.value_or(QMServerLaunchOptions{});

    // The daemon began to stop while the project was prepared: nothing is launched.
    if (stopping_) throw shuttingDown();

    // The previous run's exit is not this run's business: its monitor goes before
    // the process manager stops that run for the new launch.
    cancelServerExitMonitor(projectID);

    QMServerProcessManaging::LaunchedServer launched;
    try {
        launched = co_await processManager_->launchServer(projectID, current.path, target,
                                                          static_cast<int>(current.port), toolchain,
                                                          std::move(environment), options);
    } catch (const std::exception& error) {
        std::string message = error.what();
        QMServer failed;
        failed.id = projectID;
        failed.status = QMServerStatus::error;
        auto* again = project(projectID);
        failed.port = again ? again->port : current.port;
        failed.errorMessage = message;
        updateServer(failed);
        throw QMDaemonError::operationFailed(message);
    }

    // The project was removed, the server stopped, or the daemon began to stop
    // while it was launched: the new process must not run on untracked.
    if (!project(projectID) || runGenerations_[projectID] != generation || stopping_) {
        launched = {};
        co_await processManager_->stopServer(projectID);
        if (!project(projectID)) throw QMDaemonError::projectNotFound(projectID.uuidString());
        if (stopping_) throw shuttingDown();
        co_return QMDaemonResult::ok();
    }

    QMServer building;
    building.id = projectID;
    building.status = QMServerStatus::building;
    building.port = current.port;
    building.pid = launched.pid;
    updateServer(building);
    logBuffers_.insert_or_assign(projectID, QMLineRing(static_cast<std::size_t>(maxLogLines)));
    unfetchedPackages_.erase(projectID);
    movedBuildFolders_.erase(projectID);
    requestBacklog_->forget(projectID);
    if (auto note = QMEnvFileDrift(current.environmentVariables, detector_.environmentVariables(current.path)).launchNote())
        appendLog(projectID, *note);
    auto drain = streamServerLogs(std::move(launched.standardOutput), std::move(launched.standardError), projectID);

    ExitMonitor monitor{std::make_shared<std::atomic<bool>>(false), launched.termination};
    serverExitTasks_[projectID] = monitor;
    auto watch = [](std::weak_ptr<QMDaemonService> weak, QMUUID id, ExitMonitor monitor,
                    std::shared_ptr<OutputDrain> drain) -> qm::async<void> {
        for (;;) {
            auto status = co_await monitor.termination->next();
            if (!status || monitor.cancelled->load()) co_return;
            co_await drain->wait();
            if (monitor.cancelled->load()) co_return;
            if (auto service = weak.lock()) service->handleServerExit(id, *status);
        }
    };
    asio::co_spawn(strand_, watch(weak_from_this(), projectID, monitor, std::move(drain)), asio::detached);
    co_return QMDaemonResult::ok();
}

qm::async<void> QMDaemonService::stopServerProcess(QMUUID projectID) {
    supersedeStarts(projectID);
    cancelServerExitMonitor(projectID);
    co_await processManager_->stopServer(projectID);
}

// --- Output

std::shared_ptr<QMDaemonService::OutputDrain> QMDaemonService::streamServerLogs(QMPipeEnd standardOutput,
                                                                                QMPipeEnd standardError,
                                                                                const QMUUID& projectID) {
    auto drain = std::make_shared<OutputDrain>(strand_);
    streamServerPipe(std::move(standardOutput), projectID, drain);
    streamServerPipe(std::move(standardError), projectID, drain);
    return drain;
}

void QMDaemonService::streamServerPipe(QMPipeEnd pipe, const QMUUID& projectID, std::shared_ptr<OutputDrain> drain) {
    if (pipe.fd() < 0) return;
    ++drain->open;
    auto read = [](std::weak_ptr<QMDaemonService> weak, qm::Strand strand, int fd, QMUUID id,
                   std::shared_ptr<OutputDrain> drain) -> qm::async<void> {
        asio::posix::stream_descriptor stream(strand, fd);
        QMLineSplitter splitter;
        std::array<char, 16384> chunk;
        for (;;) {
            boost::system::error_code ec;
            std::size_t n = co_await stream.async_read_some(asio::buffer(chunk),
                                                            asio::redirect_error(asio::use_awaitable, ec));
            if (n > 0)
                for (const auto& line : splitter.lines(std::string_view(chunk.data(), n)))
                    if (auto service = weak.lock()) service->appendLog(id, line);
            if (ec) break;
        }
        if (auto rest = splitter.finish())
            if (auto service = weak.lock()) service->appendLog(id, *rest);
        drain->ended();
    };
    asio::co_spawn(strand_, read(weak_from_this(), strand_, pipe.release(), projectID, std::move(drain)),
                   asio::detached);
}

void QMDaemonService::appendLog(const QMUUID& projectID, const std::string& line) {
    logBuffers_.try_emplace(projectID, static_cast<std::size_t>(maxLogLines)).first->second.push(line, qm::date::now());
    emit(QMEvent::logLine(QMServiceRef::server(projectID), line));

    if (auto* owner = project(projectID))
        if (auto note = QMBuildDatabaseRepair::repair(line, owner->path)) appendLog(projectID, *note);
    // Only the build's own lines: the server's log may say anything.
    if (auto server = servers_.find(projectID); server != servers_.end() &&
                                                server->second.status == QMServerStatus::building) {
        if (QMBuildOutput::isFetchFailure(line)) unfetchedPackages_.insert(projectID);
        if (QMBuildOutput::namesAnotherModuleCache(line)) movedBuildFolders_.insert(projectID);
    }

    if (QMServerReadiness::indicatesServerReady(line)) {
        auto server = servers_.find(projectID);
        if (server != servers_.end() && server->second.status == QMServerStatus::building) {
            auto ready = server->second;
            ready.status = QMServerStatus::running;
            ready.startedAt = qm::date::now();
            rebuiltAfterMove_.erase(projectID);
            updateServer(ready);
        }
    }
}

// --- Exit

void QMDaemonService::handleServerExit(const QMUUID& projectID, std::int32_t status) {
    serverExitTasks_.erase(projectID);
    auto server = servers_.find(projectID);
    if (server == servers_.end()) return;
    if (server->second.status != QMServerStatus::building && server->second.status != QMServerStatus::running) return;

    auto* owner = project(projectID);
    auto port = owner ? owner->port : server->second.port;
    auto reachability = owner ? QMProjectReachability::status(owner->path) : QMProjectReachability::Status::reachable();
    auto outcome = QMServerExit::outcome(status, reachability, unfetchedPackages_.erase(projectID) > 0);
    if (movedBuildFolders_.erase(projectID) > 0 && owner && status != 0 &&
        reachability.kind == QMProjectReachability::Status::Kind::reachable) {
        // Products made in the project's old folder fail every build until
        // they go: they are cleaned away (the packages stay), as a damaged
        // build database is, and the project is built afresh, once; a build
        // that fails again says why.
        auto clean = [](std::shared_ptr<QMDaemonService> self, QMUUID id, std::filesystem::path folder,
                        std::int32_t status, std::optional<std::int32_t> pid) -> qm::async<void> {
            const std::function<std::optional<std::string>()> work = [folder]() -> std::optional<std::string> {
                try {
                    QMBuildFolder::clean(folder, QMBuildFolderDepth::clean);
                } catch (const std::exception& error) {
                    return error.what();
                }
                return std::nullopt;
            };
            const auto failure = co_await qm::offThread(work);
            auto server = self->servers_.find(id);
            // A stop or another start came meanwhile: that one tells.
            if (server == self->servers_.end() || server->second.status != QMServerStatus::building ||
                server->second.pid != pid)
                co_return;
            if (!failure && self->rebuiltAfterMove_.insert(id).second) {
                self->appendLog(id, std::string(QMServerExit::movedBuildFolderCleanedLine));
                try {
                    co_await self->startServer(id);
                } catch (const std::exception&) {
                    // The start published its own error record.
                }
                co_return;
            }
            self->rebuiltAfterMove_.erase(id);
            const auto moved = QMServerExit::movedBuildFolder(status, failure);
            self->appendLog(id, moved.logLine);
            QMServer ended;
            ended.id = id;
            ended.status = moved.status;
            ended.port = server->second.port;
            ended.errorMessage = moved.errorMessage;
            self->updateServer(ended);
        };
        boost::asio::co_spawn(strand_, clean(shared_from_this(), projectID, owner->path, status, server->second.pid),
                              boost::asio::detached);
        return;
    }
    rebuiltAfterMove_.erase(projectID);
    appendLog(projectID, outcome.logLine);

    QMServer ended;
    ended.id = projectID;
    ended.status = outcome.status;
    ended.port = port;
    ended.errorMessage = outcome.errorMessage;
    updateServer(ended);
}

void QMDaemonService::cancelServerExitMonitor(const QMUUID& projectID) {
    auto monitor = serverExitTasks_.find(projectID);
    if (monitor == serverExitTasks_.end()) return;
    monitor->second.cancelled->store(true);
    monitor->second.termination->interrupt();
    serverExitTasks_.erase(monitor);
}

void QMDaemonService::updateServer(const QMServer& server) {
    auto& kept = servers_[server.id];
    kept = server;
    // A failure's text may be long (a program's output): the record keeps its start.
    if (kept.errorMessage) kept.errorMessage = QMConfigurationBound::keptError(*kept.errorMessage);
    emit(QMEvent::serverChanged(kept));
}
