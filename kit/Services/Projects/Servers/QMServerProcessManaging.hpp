#pragma once

// What the daemon service needs of a process manager: start a project's
// server and stop it. `QMProcessManager` is the implementation; tests and
// other hosts may put another in its place.

#include "Core/Async.hpp"
#include "Core/QMUUID.hpp"
#include "Models/QMServerLaunchOptions.hpp"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

// The read end of a pipe, closed when dropped.
class QMPipeEnd {
public:
    QMPipeEnd() = default;
    explicit QMPipeEnd(int fd) : fd_(fd) {}
    QMPipeEnd(QMPipeEnd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    QMPipeEnd& operator=(QMPipeEnd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    QMPipeEnd(const QMPipeEnd&) = delete;
    QMPipeEnd& operator=(const QMPipeEnd&) = delete;
    ~QMPipeEnd() { reset(); }

    int fd() const { return fd_; }
    // Hands the descriptor over; the caller closes it.
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

class QMServerProcessManaging {
public:
    // A started server: its standard output and standard error, which the
    // caller must read for as long as it runs (a full pipe blocks the server),
    // and a stream that delivers its termination status once and then ends
    // (the exit code, or the signal's number for a server ended by a signal).
    struct LaunchedServer {
        QMPipeEnd standardOutput;
        QMPipeEnd standardError;
        std::shared_ptr<QMAsyncStream<std::int32_t>> termination;
        // The started process's id, when the manager knows it.
        std::optional<std::int32_t> pid;
    };

    virtual ~QMServerProcessManaging() = default;

    // Throws std::system_error when the server cannot be started.
    virtual qm::async<LaunchedServer> launchServer(QMUUID projectID, std::filesystem::path projectPath,
                                                   std::string executableTarget, int port,
                                                   std::optional<std::filesystem::path> toolchainPath,
                                                   std::map<std::string, std::string> environment,
                                                   QMServerLaunchOptions options) = 0;
    virtual qm::async<void> stopServer(QMUUID projectID) = 0;
    // Stops every server the manager still runs; returns when they are gone.
    // Nothing by default.
    virtual qm::async<void> stopAllServers() { co_return; }
    // Stops the servers that an earlier run of the host started and could not
    // stop (it was killed); returns when they are gone. Nothing by default.
    virtual qm::async<void> stopLeftoverServers() { co_return; }
};
