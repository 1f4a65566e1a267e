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
#include "Daemon/QMDaemonBuild.hpp"
#include "Daemon/QMDaemonLog.hpp"
#include "Daemon/QMDaemonServer.hpp"
#include "Daemon/QMOwnerLock.hpp"
#include "Daemon/QMSocketPath.hpp"
#include "QMVersion.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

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

struct Daemon {
    asio::io_context& io;
    std::shared_ptr<QMBasicBackend> backend;
    std::shared_ptr<QMDaemonServer> server;
    std::string socketPath;
    int exitStatus = 0;
};

qm::async<void> run(Daemon& daemon) {
    try {
        co_await daemon.server->start();
    } catch (const std::exception& error) {
        qm::daemonLog(std::string("failed to start: ") + error.what());
        daemon.exitStatus = 1;
        daemon.io.stop();
        co_return;
    }
    qm::daemonLog("listening on " + daemon.socketPath);

    // The bootstrap runs beside the server; a shutdown stops it and waits for it
    // first, so that nothing it started is left running.
    asio::cancellation_signal stopBootstrap;
    bool stopping = false;
    auto bootstrapDone = std::make_shared<QMOneShot<void>>();
    asio::co_spawn(daemon.io, daemon.backend->bootstrap(),
                   asio::bind_cancellation_slot(stopBootstrap.slot(), [&stopping, bootstrapDone](std::exception_ptr error) {
                       if (!error && !stopping) qm::daemonLog("environment ready");
                       bootstrapDone->succeed();
                   }));

    // A service manager or a terminal stops a daemon with these; they run the same
    // clean shutdown as the shutdownDaemon command.
    asio::signal_set signals(daemon.io, SIGTERM, SIGINT);
    signals.async_wait([&daemon](const boost::system::error_code& ec, int number) {
        if (ec) return;
        qm::daemonLog(std::string("stopping on ") + (number == SIGTERM ? "SIGTERM" : "SIGINT"));
        asio::co_spawn(daemon.io, daemon.server->stop(), asio::detached);
    });

    co_await daemon.server->waitUntilStopped();
    signals.cancel();
    stopping = true;
    stopBootstrap.emit(asio::cancellation_type::terminal);
    co_await bootstrapDone->wait();
    co_await daemon.backend->shutdown();
    qm::daemonLog("shut down cleanly");
    daemon.exitStatus = 0;
    daemon.io.stop();
}

}  // namespace

int main() {
    // A client that goes away mid-write must not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);

    const std::string version = QMVersion::current;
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

    asio::io_context io(1);
    Daemon daemon{io, std::make_shared<QMBasicBackend>(version), nullptr, socketPath};
    daemon.server = std::make_shared<QMDaemonServer>(io.get_executor(), daemon.backend, socketPath, version,
                                                     QMDaemonBuild::current());
    asio::co_spawn(io, run(daemon), [&daemon](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            qm::daemonLog(std::string("stopped by an unexpected error: ") + e.what());
        }
        daemon.exitStatus = 1;
        daemon.io.stop();
    });
    io.run();
    return daemon.exitStatus;
}
