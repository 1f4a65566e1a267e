// Importing an unpacked migration archive through the owner of the services.

#include "ViewModels/App/QMAppViewModel.hpp"

#include "Models/QMMigrationAppError.hpp"

qm::async<QMMigrationReport> QMAppViewModel::importMigration(std::filesystem::path from, QMMigrationChoices choices) {
    auto backend = daemon_;
    if (!backend) {
        if (!isOwnershipSettled()) throw QMProjectError::notSettled();
        if (!ownsConfiguration_) throw QMMigrationAppError::readOnly();
        throw QMDaemonUnsupported("Import");
    }
    QPointer<QMAppViewModel> self(this);
    auto command = QMDaemonCommand::importMigration(from.string(), std::move(choices));
    auto result = co_await backend->send(std::move(command));
    auto* imported = std::get_if<QMDaemonResult::MigrationImported>(&result.value);
    if (!imported) throw QMDaemonUnsupported("Import");
    auto report = imported->_0;
    if (self) co_await refreshFromDaemon();
    co_return report;
}
