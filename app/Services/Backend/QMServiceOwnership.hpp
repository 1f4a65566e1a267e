#pragma once

// Where the owner of the services is found: the daemon's socket, the owner
// lock and the daemon program, as the environment and this program's place
// name them. Who owns the services is decided by QMAppDelegate.

#include <filesystem>
#include <optional>
#include <string>

class QMServiceOwnership {
public:
    struct Options {
        std::string socketPath;    // the daemon's socket
        std::string lockPath;      // the owner lock
        // The daemon program to start when none answers; none: never start one.
        std::optional<std::filesystem::path> daemonExecutable;
    };

    // The options from the environment: QM_DAEMON_SOCKET and QM_DAEMON_LOCK as
    // the daemon reads them, and QM_DAEMON_EXECUTABLE, else the quillmered that
    // sits beside this program (or in the build tree's daemon folder).
    static Options optionsFromEnvironment(const std::filesystem::path& applicationDirectory);
};
