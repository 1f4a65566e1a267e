#pragma once

// The daemon's life after it holds the owner lock: start the socket server, bring the
// backend's services up beside it, serve until the server stops, then shut down.

#include "Core/Async.hpp"
#include "Daemon/QMDaemonServer.hpp"

#include <functional>
#include <memory>

struct QMDaemonRunner {
    // Starts `server` and logs "listening on <path>" (or "failed to start: …" and
    // answers 1). Then runs `bootstrap` beside the server and logs "environment ready"
    // when it returns. Waits until the server stops: a `shutdownDaemon` request, or,
    // with `handleSignals`, SIGTERM or SIGINT, which stop the server the same way.
    // A bootstrap still running is then cancelled and waited for, so nothing it
    // started is left behind; `shutdown` runs after it and "shut down cleanly" is
    // logged. Answers the exit status, 0 after a clean shutdown.
    //
    // The bootstrap is cancelled through Asio's per-operation cancellation: the
    // operation it is waiting in ends with operation_aborted.
    static qm::async<int> run(std::shared_ptr<QMDaemonServer> server, std::function<qm::async<void>()> bootstrap,
                              std::function<qm::async<void>()> shutdown, bool handleSignals);
};
