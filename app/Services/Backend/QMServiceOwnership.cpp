/*
 * Gathers the socket path, the lock path and the daemon program from the environment, with
 * defaults for what is unset. It only collects these values and neither takes the lock nor starts
 * anything.
 */
#include "Services/Backend/QMServiceOwnership.hpp"

#include "Daemon/Process/QMOwnerLock.hpp"
#include "Daemon/Transport/QMSocketPath.hpp"

#include <cstdlib>

namespace {

std::optional<std::string> environmentValue(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

}  // namespace

QMServiceOwnership::Options QMServiceOwnership::optionsFromEnvironment(const std::filesystem::path& applicationDirectory) {
    Options options;
    options.socketPath = environmentValue("QM_DAEMON_SOCKET").value_or(QMSocketPath::defaultPath());
    options.lockPath = environmentValue("QM_DAEMON_LOCK").value_or(QMOwnerLock::defaultPath());
    if (auto executable = environmentValue("QM_DAEMON_EXECUTABLE")) {
        // A variable that is set but empty leaves the program unset and still skips the search
        // below, which is how starting a daemon is turned off.
        if (!executable->empty()) options.daemonExecutable = *executable;
        return options;
    }
    for (const auto& candidate : {applicationDirectory / "quillmered", applicationDirectory / ".." / "daemon" / "quillmered"}) {
        std::error_code error;
        // The error_code form makes a missing candidate count as false instead of throwing.
        if (std::filesystem::is_regular_file(candidate, error)) {
            options.daemonExecutable = std::filesystem::weakly_canonical(candidate, error);
            break;
        }
    }
    return options;
}
