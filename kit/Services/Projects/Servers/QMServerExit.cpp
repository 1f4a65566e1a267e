#include "Services/Projects/Servers/QMServerExit.hpp"

QMServerExit::Outcome QMServerExit::outcome(std::int32_t exitCode, const QMProjectReachability::Status& reachability,
                                            bool packagesUnfetched) {
    using Kind = QMProjectReachability::Status::Kind;
    switch (reachability.kind) {
        case Kind::missing:
            return {QMServerStatus::stopped, "[Server stopped: the project folder is missing]", std::nullopt};
        case Kind::volumeUnmounted:
            return {QMServerStatus::stopped,
                    "[Server stopped: \xE2\x80\x9C" + reachability.volume + "\xE2\x80\x9D was disconnected]",
                    std::nullopt};
        case Kind::reachable:
            break;
    }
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
