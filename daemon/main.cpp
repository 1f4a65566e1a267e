// quillmered: the daemon that owns the running services so that they outlive the
// application. It takes the owner lock, listens on its socket, lets the backend bring
// its services up and serves until a client sends `shutdownDaemon` (or SIGTERM or
// SIGINT arrives), then shuts the backend down and exits.
//
// Environment: QM_DAEMON_SOCKET (the socket path) and QM_DAEMON_LOCK (the owner-lock
// file); a variable that is set is used as it stands. QM_STATE_DIR moves the state
// folder and with it both defaults.

#include "QMBasicBackend.hpp"

#include "Core/Async.hpp"
#include "Core/Files/QMAtomicFile.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Daemon/QMDaemonBuild.hpp"
#include "Daemon/QMDaemonLog.hpp"
#include "Daemon/QMDaemonRunner.hpp"
#include "Daemon/QMDaemonServer.hpp"
#include "Daemon/QMOwnerLock.hpp"
#include "Daemon/QMSocketPath.hpp"
#include "QMVersion.hpp"
#include "Services/Support/QMDefaults.hpp"

#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace asio = boost::asio;

namespace {

std::optional<std::string> environmentValue(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

}  // namespace

int main() {
    // A client that goes away mid-write must not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);

    const std::string version = QMVersion::marketing;
    const std::string socketPath = environmentValue("QM_DAEMON_SOCKET").value_or(QMSocketPath::defaultPath());
    const std::string lockPath = environmentValue("QM_DAEMON_LOCK").value_or(QMOwnerLock::defaultPath());

    // Held for the whole life of the process and never released: the system drops
    // it when the process ends.
    static QMOwnerLock ownerLock(lockPath);
    std::string reason;
    switch (ownerLock.acquire(&reason)) {
    case QMOwnerLock::Outcome::acquired:
        break;
    case QMOwnerLock::Outcome::busy:
        qm::daemonLog("another Quillmere owner is already managing services — exiting");
        return 0;
    case QMOwnerLock::Outcome::unavailable:
        qm::daemonLog("cannot take the owner lock: " + reason);
        return 1;
    }

    // Temporary files that writers killed in the middle of a write left behind.
    if (auto removed = qm::file::removeLeftoverTemporariesBelow(QMSupportDirectory::url(), 2); removed > 0)
        qm::daemonLog("removed " + std::to_string(removed) + " temporary file" + (removed == 1 ? "" : "s") +
                      " left by interrupted writes");

    // Both programs share one settings suite; the daemon opens it once here.
    QMDefaults::store();

    asio::io_context io(1);
    auto backend = std::make_shared<QMBasicBackend>(version);
    auto server = std::make_shared<QMDaemonServer>(io.get_executor(), backend, socketPath, version,
                                                   QMDaemonBuild::current());
    int exitStatus = 1;
    asio::co_spawn(
        io,
        QMDaemonRunner::run(
            server, [backend] { return backend->bootstrap(); }, [backend] { return backend->shutdown(); }, true),
        [&](std::exception_ptr error, int status) {
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    qm::daemonLog(std::string("stopped by an unexpected error: ") + e.what());
                }
            } else {
                exitStatus = status;
            }
            io.stop();
        });
    io.run();
    return exitStatus;
}
