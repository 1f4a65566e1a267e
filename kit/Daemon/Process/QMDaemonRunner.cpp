/*
 * Drives the daemon from start to exit status in one coroutine, with the bootstrap running as a
 * second one on the same executor. The two share a flag and a one-shot through shared pointers:
 * the flag keeps a late bootstrap from reporting ready, and the one-shot holds shutdown back until
 * the bootstrap has ended.
 */
#include "Daemon/Process/QMDaemonRunner.hpp"

#include "Daemon/Process/QMDaemonLog.hpp"

#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <csignal>

namespace asio = boost::asio;

qm::async<int> QMDaemonRunner::run(std::shared_ptr<QMDaemonServer> server, std::function<qm::async<void>()> bootstrap,
                                   std::function<void()> stopBootstrap, std::function<qm::async<void>()> shutdown,
                                   bool handleSignals) {
    auto executor = co_await asio::this_coro::executor;
    try {
        co_await server->start();
    } catch (const std::exception& error) {
        qm::daemonLog(std::string("failed to start: ") + error.what());
        co_return 1;
    }
    // Caught before anyone is told where the daemon listens: a SIGTERM sent on that
    // news stops it cleanly instead of killing it.
    std::optional<asio::signal_set> signals;
    if (handleSignals) {
        signals.emplace(executor, SIGTERM, SIGINT);
        // Waits for one signal. Cancelling the set later ends this wait with an error code, which
        // the handler ignores.
        signals->async_wait([server, executor](const boost::system::error_code& ec, int number) {
            if (ec) return;
            qm::daemonLog(std::string("stopping on ") + (number == SIGTERM ? "SIGTERM" : "SIGINT"));
            asio::co_spawn(executor, server->stop(), asio::detached);
        });
    }

    qm::daemonLog("listening on " + server->socketPath());

    auto stopping = std::make_shared<std::atomic<bool>>(false);
    auto bootstrapDone = std::make_shared<QMOneShot<void>>();
    auto operation = bootstrap();
    asio::co_spawn(executor, std::move(operation), [stopping, bootstrapDone](std::exception_ptr error) {
        if (!error && !*stopping) qm::daemonLog("environment ready");
        // Resolved on error as well as on success, so the wait before shutdown ends either way.
        bootstrapDone->succeed();
    });

    co_await server->waitUntilStopped();
    if (signals) signals->cancel();
    *stopping = true;
    // An empty stopBootstrap is allowed; the runner then just waits for the bootstrap to end.
    if (!bootstrapDone->isResolved() && stopBootstrap) stopBootstrap();
    co_await bootstrapDone->wait();
    co_await shutdown();
    qm::daemonLog("shut down cleanly");
    co_return 0;
}
