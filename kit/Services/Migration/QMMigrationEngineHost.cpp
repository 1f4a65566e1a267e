#include "Services/Migration/QMMigrationEngineHost.hpp"

#include "Services/Migration/QMDumpRestorer.hpp"

QMMigrationEngineHost::QMMigrationEngineHost(QMDatabaseService& service,
                                             std::optional<std::filesystem::path> supportDirectory,
                                             std::shared_ptr<const QMMigrationStop> stop,
                                             std::chrono::seconds restoreTimeLimit)
    : service_(service),
      registry_(std::move(supportDirectory)),
      stop_(std::move(stop)),
      restoreTimeLimit_(restoreTimeLimit) {}

boost::asio::awaitable<bool> QMMigrationEngineHost::isInstalled(QMDatabaseType type) {
    auto asking = service_.isInstalled(type);
    co_return co_await std::move(asking);
}

boost::asio::awaitable<QMDatabase> QMMigrationEngineHost::provision(QMDatabase database,
                                                                    std::vector<std::string> namesInUse) {
    auto provisioning = service_.provisionNew(std::move(database), std::move(namesInUse));
    co_return co_await std::move(provisioning);
}

boost::asio::awaitable<void> QMMigrationEngineHost::restore(QMDatabase database, std::filesystem::path dump) {
    QMDumpRestorer::Programs programs;
    programs.stop = stop_;
    programs.timeLimit = restoreTimeLimit_;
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
