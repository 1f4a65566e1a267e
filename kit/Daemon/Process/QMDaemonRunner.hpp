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
    // A bootstrap still running is then asked to stop (`stopBootstrap`, called once
    // on the runner's executor) and waited for, so nothing it started is left
    // behind; `shutdown` runs after it and "shut down cleanly" is logged. Answers
    // the exit status, 0 after a clean shutdown.
    //
    // The bootstrap stops of its own accord, at its next step. It is never
    // cancelled through Asio's per-operation cancellation: the backend's entry
    // points hop onto its strand through `co_spawn`, whose cancellation handler
    // (Boost 1.81) hands the cancellation on through memory that the finished
    // hop has already freed.
    static qm::async<int> run(std::shared_ptr<QMDaemonServer> server, std::function<qm::async<void>()> bootstrap,
                              std::function<void()> stopBootstrap, std::function<qm::async<void>()> shutdown,
                              bool handleSignals);
};
