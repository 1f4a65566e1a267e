#pragma once

// Makes sure that a daemon built from a given executable runs and answers on
// the socket, and hands back a client connected to it. A daemon that reports
// the same build as the executable on disk is reused; any other is asked to
// shut down, the launcher waits until it has given up the owner lock, starts
// the executable with its output appended to logs/daemon.log and waits until
// the new daemon answers.
//
// Started daemons run in a session of their own, inherit no descriptors
// beyond their standard streams, outlive the launcher, and are reaped by a
// small waiter thread when they end. The launcher never stops a daemon it
// started.

#include "Core/Async.hpp"
#include "Daemon/QMDaemonClient.hpp"

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QMDaemonLauncher {
public:
    class LaunchError : public std::exception {
    public:
        enum class Case { executableMissing, didNotBecomeReady, ownerStillRunning };

        static LaunchError executableMissing(std::string path);
        static LaunchError didNotBecomeReady();
        static LaunchError ownerStillRunning();

        Case kind() const noexcept { return kind_; }
        // The executable's path (executableMissing).
        const std::string& path() const noexcept { return path_; }
        const char* what() const noexcept override { return message_.c_str(); }

    private:
        LaunchError(Case kind, std::string path, std::string message)
            : kind_(kind), path_(std::move(path)), message_(std::move(message)) {}
        Case kind_;
        std::string path_;
        std::string message_;
    };

    // The waits the application uses.
    static constexpr std::chrono::milliseconds defaultTimeout{10'000};
    static constexpr std::chrono::milliseconds defaultOwnerTimeout{30'000};

    struct Options {
        // Pause between two attempts to reach a newly started daemon.
        std::chrono::milliseconds pollInterval{150};
        // Longest wait for one answer of a daemon that accepted the connection.
        std::chrono::milliseconds answerTimeout{10'000};
        // Told the process id of every daemon started (for tests and diagnostics).
        std::function<void(pid_t)> processStarted;
    };

    QMDaemonLauncher(qm::Executor executor, std::filesystem::path executableURL, std::string socketPath,
                     std::string lockPath);
    QMDaemonLauncher(qm::Executor executor, std::filesystem::path executableURL, std::string socketPath,
                     std::string lockPath, Options options);

    const std::filesystem::path& executableURL() const { return executableURL_; }
    const std::string& socketPath() const { return socketPath_; }
    const std::string& lockPath() const { return lockPath_; }

    // A connected client of a daemon of the executable's build. Throws
    // LaunchError, or std::system_error when the executable cannot be started.
    qm::async<std::shared_ptr<QMDaemonClient>> ensureRunning(std::chrono::milliseconds timeout = defaultTimeout,
                                                             std::chrono::milliseconds ownerTimeout = defaultOwnerTimeout);

    // A connected client when a daemon answers ping on the socket, else none.
    qm::async<std::shared_ptr<QMDaemonClient>> tryConnect();

    // "logs/daemon.log" in the state folder.
    static std::filesystem::path daemonLogPath();

private:
    struct StartedProcess;

    qm::async<std::shared_ptr<QMDaemonClient>> ensureRunningHere(std::chrono::milliseconds timeout,
                                                                 std::chrono::milliseconds ownerTimeout);
    qm::async<std::shared_ptr<QMDaemonClient>> tryConnectHere();
    // The build the daemon reports in its pong; none for anything else.
    qm::async<std::optional<std::string>> runningBuild(std::shared_ptr<QMDaemonClient> client);
    // One call, bounded by answerTimeout.
    qm::async<QMDaemonResult> boundedCall(std::shared_ptr<QMDaemonClient> client, QMDaemonCommand command);
    qm::async<void> sleep(std::chrono::milliseconds duration);

    // Starts the executable; throws std::system_error when it cannot.
    std::shared_ptr<StartedProcess> startDaemonProcess();
    // A descriptor open for appending to the daemon log; -1 when there is none.
    static int daemonLogHandle();

    qm::Strand strand_;
    std::filesystem::path executableURL_;
    std::string socketPath_;
    std::string lockPath_;
    Options options_;
};
