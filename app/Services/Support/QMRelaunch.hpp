#pragma once

// Moving the application to a better place, and starting it again.
//
// On Linux the program runs where its package put it: there is no disk-image
// or Downloads copy to move and no quarantine, so relocateIfNeeded() always
// answers that nothing needs doing. A pending eject (--qm-eject-volume <path>)
// is still honoured through udisksctl.
//
// A relaunch hands a small forked helper this process's id and the program
// with its arguments; the helper waits until this process has gone and then
// executes the program directly (no shell), and this process quits normally.

#include "Core/Async.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <functional>

struct QMAppRelocator {
    static constexpr std::string_view ejectArgument = "--qm-eject-volume";

    // The volume named after the first --qm-eject-volume, if any.
    static std::optional<std::filesystem::path> pendingEjectVolume(const std::vector<std::string>& arguments);
    // Ejects that volume (errors ignored); does nothing without one.
    static void handlePendingEject(const std::vector<std::string>& arguments);
    // Always false on Linux: nothing needs moving.
    static bool relocateIfNeeded() { return false; }
};

struct QMRelaunch {
    static constexpr double daemonShutdownLimitSeconds = 3;
    static constexpr std::chrono::seconds ownerLockWait{30};

    // Starts the helper that waits for `waitFor` to end and then executes
    // `program` with `arguments` (argument 0 is the program's path). The helper
    // runs detached, in a session of its own, with no descriptors of this
    // process besides the standard ones. Answers the helper's pid, or none when
    // it could not be started.
    static std::optional<pid_t> startHelper(pid_t waitFor, const std::filesystem::path& program,
                                            const std::vector<std::string>& arguments);

    // Restarts the application: stops the daemon first when asked (the daemon
    // controller's shutdownDaemon; waited for at most 3 s, then up to 30 s for
    // the owner lock), starts the helper with this program and its arguments,
    // and quits.
    static qm::async<void> relaunch(std::function<qm::async<void>()> stoppingDaemon);
};
