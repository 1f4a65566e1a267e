#include "Services/Migration/QMMigrationEngineHost.hpp"

#include "Services/Migration/QMDumpRestorer.hpp"

QMMigrationEngineHost::QMMigrationEngineHost(QMDatabaseService& service,
                                             std::optional<std::filesystem::path> supportDirectory)
    : service_(service), registry_(std::move(supportDirectory)) {}

boost::asio::awaitable<bool> QMMigrationEngineHost::isInstalled(QMDatabaseType type) {
    auto asking = service_.isInstalled(type);
    co_return co_await std::move(asking);
}

boost::asio::awaitable<QMDatabase> QMMigrationEngineHost::provision(QMDatabase database) {
    auto provisioning = service_.provision(std::move(database));
    QMProvisionResult result = co_await std::move(provisioning);
    co_return result.database;
}

boost::asio::awaitable<void> QMMigrationEngineHost::restore(QMDatabase database, std::filesystem::path dump) {
    QMDumpRestorer::Programs programs;
    auto client = [this](QMDatabaseType type, std::initializer_list<const char*> names) -> std::filesystem::path {
        for (const char* name : names)
            if (auto path = registry_.binaryPath(type, name)) return *path;
        throw QMDumpRestoreError(std::string(qm::displayName(type)) + "'s client isn't installed.");
    };
    if (database.type == QMDatabaseType::postgresql) programs.psql = client(database.type, {"psql"});
    if (database.type == QMDatabaseType::mysql) programs.mariadb = client(database.type, {"mariadb", "mysql"});
    auto restoring = QMDumpRestorer::restore(std::move(database), std::move(dump), std::move(programs));
    co_await std::move(restoring);
}
