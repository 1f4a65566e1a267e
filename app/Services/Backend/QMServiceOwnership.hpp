#pragma once

// Decides, as the application starts, who runs the services, and hands back the
// backend to use:
//
// 1. a daemon answering on the socket is adopted;
// 2. else, when a daemon program is at hand, it is started and adopted (the
//    launcher replaces a daemon of another build);
// 3. else this application takes the owner lock and runs the kit's services
//    itself (in-process backend);
// 4. else another instance owns the services, and this one only observes.
//
// Called from a GUI coroutine; the waiting happens on the kit thread.

#include "Core/Async.hpp"
#include "Daemon/QMOwnerLock.hpp"
#include "Services/Backend/QMAppBackend.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class QMServiceOwnership {
public:
    enum class Mode { daemon, inProcess, observer };

    struct Options {
        std::string socketPath;    // the daemon's socket
        std::string lockPath;      // the owner lock
        // The daemon program to start when none answers; none: never start one.
        std::optional<std::filesystem::path> daemonExecutable;
    };

    struct Outcome {
        Mode mode = Mode::observer;
        std::shared_ptr<QMAppBackend> backend;  // none for an observer
        std::string detail;                     // why this mode, for the log
    };

    // The options from the environment: QM_DAEMON_SOCKET and QM_DAEMON_LOCK as
    // the daemon reads them, and QM_DAEMON_EXECUTABLE, else the quillmered that
    // sits beside this program (or in the build tree's daemon folder).
    static Options optionsFromEnvironment(const std::filesystem::path& applicationDirectory);

    QMServiceOwnership(qm::Executor kitExecutor, Options options);

    qm::async<Outcome> resolve();

    // The owner lock held while this application runs the services itself.
    const std::shared_ptr<QMOwnerLock>& ownerLock() const { return ownerLock_; }

private:
    qm::Executor kit_;
    Options options_;
    std::shared_ptr<QMOwnerLock> ownerLock_;
};
