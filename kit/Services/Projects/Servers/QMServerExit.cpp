/*
 * Turns the way a project's server ended into a status, a bracketed console line and, for errors
 * only, the same message without brackets. Both functions work from their arguments alone, so the
 * caller chooses which one fits the exit.
 */
#include "Services/Projects/Servers/QMServerExit.hpp"

QMServerExit::Outcome QMServerExit::outcome(std::int32_t exitCode, const QMProjectReachability::Status& reachability,
                                            bool packagesUnfetched) {
    using Kind = QMProjectReachability::Status::Kind;
    // The folder's state outranks the exit code: with the folder missing, even code 1 gives a
    // plain stop without an error message.
    switch (reachability.kind) {
        case Kind::missing:
            return {QMServerStatus::stopped, "[Server stopped: the project folder is missing]", std::nullopt};
        case Kind::volumeUnmounted:
            // The escapes are UTF-8 curly quotes; a hex digit directly after one would be read
            // into it.
            return {QMServerStatus::stopped,
                    "[Server stopped: \xE2\x80\x9C" + reachability.volume + "\xE2\x80\x9D was disconnected]",
                    std::nullopt};
        case Kind::reachable:
            break;
    }
    // Must precede the general non-zero check, which would otherwise catch this case; with code 0
    // the flag is ignored.
    if (exitCode != 0 && packagesUnfetched) {
        const std::string message = "The project's packages couldn't be fetched, so it couldn't be built (process "
                                    "exited with code " + std::to_string(exitCode) +
                                    "). Check this computer's internet connection, then start it again.";
        return {QMServerStatus::error, "[" + message + "]", message};
    }
    if (exitCode != 0) {
        const std::string message = "Process exited with code " + std::to_string(exitCode);
        return {QMServerStatus::error, "[" + message + "]", message};
    }
    return {QMServerStatus::stopped, "[Server stopped]", std::nullopt};
}

// The exit code is only quoted, not tested: even 0 yields an error here.
QMServerExit::Outcome QMServerExit::movedBuildFolder(std::int32_t exitCode, const std::optional<std::string>& cleanFailure) {
    const std::string code = " (process exited with code " + std::to_string(exitCode) + ").";
    const std::string message =
        cleanFailure
            ? "The build folder was made before the project moved, so the project couldn't be built" + code +
                  " Its build folder couldn't be cleaned (" + *cleanFailure +
                  "): clean it from the project's Overview, then start it again."
            : "The build folder was made before the project moved, so the project couldn't be built" + code +
                  " It was cleaned and built afresh, and that build failed too: see the console.";
    return {QMServerStatus::error, "[" + message + "]", message};
}
