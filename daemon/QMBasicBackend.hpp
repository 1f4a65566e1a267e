#pragma once

// The backend the daemon serves for now. It runs no services: it answers from the
// project configuration in config.json what can be answered without them (status,
// the project and database lists, a project, a server's state) and refuses every
// other command with operationFailed, saying it is not available yet.

#include "Daemon/QMDaemonBackend.hpp"
#include "Services/Support/QMProjectConfiguration.hpp"

#include <memory>
#include <string>

class QMBasicBackend : public QMDaemonBackend {
public:
    // Loads config.json from the state folder; a missing file gives an empty
    // configuration, an unreadable one is kept aside and reported in the log.
    explicit QMBasicBackend(std::string version);

    qm::async<QMDaemonResult> handle(QMDaemonCommand command) override;
    std::shared_ptr<QMEventStream> eventStream() override { return events_; }

    // Nothing to bring up or stop: no service runs here.
    qm::async<void> bootstrap();
    qm::async<void> shutdown();

    const QMProjectConfiguration& configuration() const { return configuration_; }

private:
    QMFullStatus fullStatus() const;

    std::string version_;
    QMProjectConfiguration configuration_;
    std::shared_ptr<QMEventStream> events_ = std::make_shared<QMEventStream>();
};
