/*
 * Carries commands and event subscriptions to the daemon's socket for callers on the GUI thread.
 * Each call builds a small coroutine around a client operation and hands it to awaitOn, which runs
 * it on the kit executor and brings the value or error back. The calls share one connected client,
 * except sendBeside, which opens a second one for a single command.
 */
#include "Services/Backend/QMDaemonClientBackend.hpp"

#include "Services/Async/QMTask.hpp"

QMDaemonClientBackend::QMDaemonClientBackend(std::shared_ptr<QMDaemonClient> client, qm::Executor kitExecutor)
    : client_(std::move(client)), kit_(std::move(kitExecutor)) {}

namespace {
// Takes the client by value, as the helpers below do, so the coroutine frame shares ownership: an
// operation whose waiter was cancelled still runs to its end, perhaps after the backend is gone.
qm::async<void> connectClient(std::shared_ptr<QMDaemonClient> client) { co_await client->connect(); }
qm::async<QMDaemonResult> sendOnKit(std::shared_ptr<QMDaemonClient> client, QMDaemonCommand command) {
    co_return co_await client->send(std::move(command));
}
qm::async<std::shared_ptr<QMEventStream>> eventsOnKit(std::shared_ptr<QMDaemonClient> client) {
    co_return co_await client->events(QMEventKind::all);
}
qm::async<void> disconnectOnKit(std::shared_ptr<QMDaemonClient> client) { co_await client->disconnect(); }
}  // namespace

qm::async<std::shared_ptr<QMDaemonClientBackend>> QMDaemonClientBackend::connect(std::string socketPath,
                                                                                   qm::Executor kitExecutor) {
    auto client = QMDaemonClient::create(std::move(socketPath), kitExecutor);
    auto connecting = connectClient(client);
    co_await qm::gui::awaitOn(kitExecutor, std::move(connecting));
    co_return std::make_shared<QMDaemonClientBackend>(client, kitExecutor);
}

qm::async<QMDaemonResult> QMDaemonClientBackend::send(QMDaemonCommand command) {
    auto operation = sendOnKit(client_, std::move(command));
    co_return co_await qm::gui::awaitOn(kit_, std::move(operation));
}

qm::async<QMDaemonResult> QMDaemonClientBackend::sendBeside(QMDaemonCommand command) {
    // The lambda captures nothing and gets everything as parameters, which are kept in the
    // coroutine frame; captures would die with the temporary closure while the coroutine still
    // runs.
    auto operation = [](std::string socketPath, qm::Executor executor,
                        QMDaemonCommand command) -> qm::async<QMDaemonResult> {
        auto beside = QMDaemonClient::create(std::move(socketPath), executor);
        std::optional<QMDaemonResult> result;
        // A catch block cannot contain co_await, so the error is kept here and rethrown once the
        // extra connection has been closed on either path.
        std::exception_ptr failure;
        try {
            co_await beside->connect();
            result = co_await beside->send(std::move(command));
        } catch (...) {
            failure = std::current_exception();
        }
        co_await beside->disconnect();
        if (failure) std::rethrow_exception(failure);
        // Without a failure the send has returned, so the result is set.
        co_return std::move(*result);
    }(client_->socketPath(), kit_, std::move(command));
    co_return co_await qm::gui::awaitOn(kit_, std::move(operation));
}

qm::async<std::shared_ptr<QMEventStream>> QMDaemonClientBackend::events() {
    auto operation = eventsOnKit(client_);
    co_return co_await qm::gui::awaitOn(kit_, std::move(operation));
}

qm::async<void> QMDaemonClientBackend::disconnect() {
    auto operation = disconnectOnKit(client_);
    co_await qm::gui::awaitOn(kit_, std::move(operation));
}
