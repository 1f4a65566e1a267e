#pragma once

// The daemon form of the application's backend: a connected QMDaemonClient whose
// connection lives on the kit thread.

#include "Services/Backend/QMAppBackend.hpp"

#include "Daemon/QMDaemonClient.hpp"

class QMDaemonClientBackend final : public QMAppBackend {
public:
    // `client` is connected and lives on the kit thread's executor.
    QMDaemonClientBackend(std::shared_ptr<QMDaemonClient> client, qm::Executor kitExecutor);

    // Connects a new client to the socket on the kit thread; throws when nobody
    // answers there.
    static qm::async<std::shared_ptr<QMDaemonClientBackend>> connect(std::string socketPath,
                                                                      qm::Executor kitExecutor);

    Form form() const override { return Form::daemon; }
    qm::async<QMDaemonResult> send(QMDaemonCommand command) override;
    qm::async<QMDaemonResult> sendBeside(QMDaemonCommand command) override;
    qm::async<std::shared_ptr<QMEventStream>> events() override;
    qm::async<void> disconnect() override;

    const std::shared_ptr<QMDaemonClient>& client() const { return client_; }

private:
    std::shared_ptr<QMDaemonClient> client_;
    qm::Executor kit_;
};
