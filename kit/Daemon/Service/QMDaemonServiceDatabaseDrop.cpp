// Database records as the project removal and the status reconciliation change them.

#include "Daemon/Service/QMDaemonService.hpp"

qm::async<bool> QMDaemonService::dropDatabaseOfRemovedProject(std::optional<QMUUID> databaseID, QMUUID projectID) {
    // A database that another project still uses is kept; a drop that fails
    // leaves the record with its error.
    const bool forgot = co_await dropAndForget(databaseID, projectID);
    // A Redis record gone takes its password off the server (a failure is logged).
    if (forgot) co_await enforceRedisPasswords();
    co_return forgot;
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
