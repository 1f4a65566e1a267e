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
// Servers must not outlive the host that started them unnoticed. With a ledger
// file, every running server's process group is written down (its leader's pid
// and start time, which together name that one process) and struck off when it
// stops; the next host run stops what the ledger still names and is still alive
// (`stopLeftoverServers`), for example after the host was killed.
//
// An actor: launch and stop run on the manager's strand, one at a time except
// while one of them sleeps.

#include "Core/Process/QMChildProcess.hpp"
#include "Services/Projects/Servers/QMPortScanner.hpp"
#include "Services/Projects/Servers/QMServerProcessManaging.hpp"

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

class QMProcessManager : public QMServerProcessManaging {
public:
    // Whether a listener counts as root's (root's processes are never
    // treated as orphans); by default the scanner's verdict.
    using RootCheck = std::function<bool(const QMPortScanner::ListeningProcess&)>;

    static constexpr auto stopGrace = std::chrono::seconds(2);
    static constexpr auto orphanGrace = std::chrono::milliseconds(500);
    // How long a relaunch waits for killed orphans to let go of the port.
    static constexpr auto orphanRelease = std::chrono::seconds(2);

    explicit QMProcessManager(qm::Executor executor, RootCheck isRoot = nullptr,
                              std::optional<std::filesystem::path> ledger = std::nullopt);
    ~QMProcessManager() override;

    qm::async<LaunchedServer> launchServer(QMUUID projectID, std::filesystem::path projectPath,
                                           std::string executableTarget, int port,
                                           std::optional<std::filesystem::path> toolchainPath,
                                           std::map<std::string, std::string> environment,
                                           QMServerLaunchOptions options) override;
    // Stops the project's server and forgets it; returns when it is gone.
    // Nothing happens for a project without a server.
    qm::async<void> stopServer(QMUUID projectID) override;
    qm::async<void> stopAllServers() override;
    // Stops (SIGTERM, SIGKILL after the grace) every process group the ledger
    // names whose leader is still the process that was started, then empties it.
    qm::async<void> stopLeftoverServers() override;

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
    // Rewrites the ledger from the table (on the strand or under the lock).
    void writeLedger();
    qm::async<void> reapOrphans(int port, std::string name);
    static std::vector<QMPortScanner::ListeningProcess> orphans(int port, const std::string& name,
                                                                const RootCheck& isRoot);

    qm::Executor executor_;
    qm::Strand strand_;
    RootCheck isRoot_;
    std::optional<std::filesystem::path> ledger_;
    // Process groups an earlier run wrote down (leader pid and start time), read
    // when the manager was made; under the lock.
    std::vector<std::pair<pid_t, unsigned long long>> leftovers_;
    mutable std::mutex mutex_;
    std::map<QMUUID, RunningServer> runningProcesses_;
};
