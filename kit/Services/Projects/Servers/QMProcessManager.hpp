#pragma once

// Starts and stops the server process of each project. A server is always
// run as `swift run … <target> serve`, which builds the package when needed
// and then runs the target; the one child first prints the build, then the
// server's console. The child runs in a process group of its own; stopping
// sends SIGTERM to the group and SIGKILL 2 seconds later to whatever is left.
// Orphans — earlier server processes of the same target, not run by root,
// still listening on the project's port — are cleaned up before a launch and
// after a stop.
//
// An actor: launch and stop run on the manager's strand, one at a time except
// while one of them sleeps.

#include "Core/Process/QMChildProcess.hpp"
#include "Services/Projects/Servers/QMPortScanner.hpp"
#include "Services/Projects/Servers/QMServerProcessManaging.hpp"

#include <functional>
#include <mutex>

class QMProcessManager : public QMServerProcessManaging {
public:
    // Whether a listener counts as root's (root's processes are never
    // treated as orphans); by default the scanner's verdict.
    using RootCheck = std::function<bool(const QMPortScanner::ListeningProcess&)>;

    static constexpr auto stopGrace = std::chrono::seconds(2);
    static constexpr auto orphanGrace = std::chrono::milliseconds(500);

    explicit QMProcessManager(qm::Executor executor, RootCheck isRoot = nullptr);
    ~QMProcessManager() override;

    qm::async<LaunchedServer> launchServer(QMUUID projectID, std::filesystem::path projectPath,
                                           std::string executableTarget, int port,
                                           std::optional<std::filesystem::path> toolchainPath,
                                           std::map<std::string, std::string> environment,
                                           QMServerLaunchOptions options) override;
    // Stops the project's server and forgets it; returns when it is gone.
    // Nothing happens for a project without a server.
    qm::async<void> stopServer(QMUUID projectID) override;

    // The project has a server and its process still runs.
    bool isRunning(const QMUUID& projectID) const;
    // The process id of the project's server, also after it exited by itself
    // (until it is stopped); none without a server.
    std::optional<std::int32_t> processID(const QMUUID& projectID) const;
    // Signals every server (SIGTERM to its group) and its orphans and forgets
    // them all, without waiting.
    void terminateAll();

private:
    struct RunningServer {
        std::shared_ptr<QMChildProcess> process;
        int port = 0;
        std::string executableTarget;
    };

    qm::async<LaunchedServer> launchOnStrand(QMUUID projectID, std::filesystem::path projectPath,
                                             std::string executableTarget, int port,
                                             std::optional<std::filesystem::path> toolchainPath,
                                             std::map<std::string, std::string> environment,
                                             QMServerLaunchOptions options);
    qm::async<void> stopOnStrand(QMUUID projectID);
    qm::async<void> reapOrphans(int port, std::string name);
    static std::vector<QMPortScanner::ListeningProcess> orphans(int port, const std::string& name,
                                                                const RootCheck& isRoot);

    qm::Executor executor_;
    qm::Strand strand_;
    RootCheck isRoot_;
    mutable std::mutex mutex_;
    std::map<QMUUID, RunningServer> runningProcesses_;
};
