// Database records as the project removal and the status reconciliation change them.

#include "Daemon/Service/QMDaemonService.hpp"

qm::async<bool> QMDaemonService::dropDatabaseOfRemovedProject(std::optional<QMUUID> databaseID, QMUUID projectID) {
    if (!databaseID) co_return false;
    for (const auto& other : config_.projects)
        if (other.id != projectID && (other.databaseID == databaseID || other.redisID == databaseID)) co_return false;
    // This daemon does not run the database engines yet, so it cannot drop the
    // engine's database; the record stays so that nothing is left unseen in
    // the engine.
    co_return false;
}

bool QMDaemonService::storeReconciledDatabase(const QMDatabase& database) {
    for (auto& record : config_.databases)
        if (record.id == database.id) {
            record = database;
            persist();
            return true;
        }
    // Removed while the engine was asked: nothing to store.
    return false;
}
