/*
 * Asks the backend to start a project's database unless it is SQLite or already recorded as
 * running; without a state or a backend it returns quietly.
 */
#include "ViewModels/QMDatabaseViewModel.hpp"

#include "ViewModels/QMAppViewModel.hpp"

qm::async<void> QMDatabaseViewModel::ensureDatabaseRunning(QMDatabase database, QMAppViewModel* state) {
    if (database.type == QMDatabaseType::sqlite || !state) co_return;
    // The state's record decides, not the status in the passed copy, which may be out of date.
    for (const auto& stored : state->databases())
        if (stored.id == database.id && stored.status == QMDatabaseStatus::running) co_return;
    auto backend = state->daemon();
    if (!backend) co_return;
    try {
        auto command = QMDaemonCommand::startDatabase(database.id);
        co_await backend->send(std::move(command));
    } catch (const boost::system::system_error& error) {
        // Cancellation does reach the caller.
        if (error.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
        // The owner of the services records the failure on the database.
    }
}
