// Importing an unpacked migration archive through the owner of the services.

#include "ViewModels/App/QMAppViewModel.hpp"

#include "Models/QMMigrationAppError.hpp"

#include <cstdio>

// Hands the import of an archive, and its cancel, to the backend held in daemon_; nothing is
// imported here. With no backend the import throws the error of the first state that matches,
// while the cancel simply returns. The report goes back to the caller after the refresh, so the
// view model has been read anew by then.
qm::async<QMMigrationReport> QMAppViewModel::importMigration(std::filesystem::path from, QMMigrationChoices choices) {
    auto backend = daemon_;
    if (!backend) {
        if (!isOwnershipSettled()) throw QMProjectError::notSettled();
        if (uninstalled_ && !daemon_ && !ownsConfiguration_) throw QMProjectError::uninstalled();
        if (!ownsConfiguration_) throw QMMigrationAppError::readOnly();
        throw QMDaemonUnsupported("Import");
    }
    QPointer<QMAppViewModel> self(this);
    auto command = QMDaemonCommand::importMigration(from.string(), std::move(choices));
    auto result = co_await backend->send(std::move(command));
    auto* imported = std::get_if<QMDaemonResult::MigrationImported>(&result.value);
    if (!imported) throw QMDaemonUnsupported("Import");
    auto report = imported->_0;
    // The view model may be gone after the send; the report is still returned then, without a
    // refresh.
    if (self) co_await refreshFromDaemon();
    co_return report;
}

qm::async<void> QMAppViewModel::cancelMigrationImport(std::filesystem::path from) {
    auto backend = daemon_;
    if (!backend) co_return;
    try {
        co_await backend->sendBeside(QMDaemonCommand::cancelMigrationImport(from.string()));
    } catch (const std::exception& error) {
        // Only a cancellation of this call passes on.
        if (qm::gui::isCancellation(std::current_exception())) throw;
        // The import then runs to its end; its report comes as ever.
        std::fprintf(stderr, "Quillmere: the import's cancel didn't reach the owner of the services: %s\n", error.what());
    }
}
