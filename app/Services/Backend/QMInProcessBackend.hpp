#pragma once

// The in-process form of the application's backend: the kit's daemon service
// (project servers, database engines, DNS responder, proxy, certificate
// authority, mail catcher) run inside the application on the kit thread; the
// backup and update-check schedules are the application's own schedulers.
// The application must hold the owner lock before it starts one.
//
// The same environment variables as the daemon's move its listeners:
// QM_PROXY_HTTP_PORT, QM_PROXY_TLS_PORT, QM_DNS_PORT and QM_MAIL_PORT.

#include "Services/Backend/QMAppBackend.hpp"

#include "Daemon/Service/QMDaemonService.hpp"

class QMInProcessBackend final : public QMAppBackend {
public:
    QMInProcessBackend(std::shared_ptr<QMDaemonService> service, qm::Executor kitExecutor);

    // The service options from the environment (see above); a variable that is
    // not a port number is ignored with a log line.
    static QMDaemonService::Options optionsFromEnvironment();
    // The mail catcher's port when the user has set none: QM_MAIL_PORT, else 1025.
    static std::uint16_t mailPortFromEnvironment();

    // Makes the service on the kit thread and brings its services up (network
    // services, the servers marked to start at login).
    static qm::async<std::shared_ptr<QMInProcessBackend>> start(qm::Executor kitExecutor,
                                                                QMDaemonService::Options options);

    Form form() const override { return Form::inProcess; }
    qm::async<QMDaemonResult> send(QMDaemonCommand command) override;
    qm::async<std::shared_ptr<QMEventStream>> events() override;
    qm::async<void> disconnect() override;

    // Records of databases that nothing provisions, kept by the services.
    qm::async<void> addDatabaseRecords(std::vector<QMDatabase> records);

    // The shutdown itself, to run on the kit thread (the quit path awaits it there
    // once the GUI loop has ended).
    qm::async<void> shutdownOnKit();

    const std::shared_ptr<QMDaemonService>& service() const { return service_; }

private:
    std::shared_ptr<QMDaemonService> service_;
    qm::Executor kit_;
    bool shutDown_ = false;
};
