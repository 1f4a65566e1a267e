/*
 * Carries out the import's database jobs on the running app's database service. Creating and
 * starting go to the service, while a restore looks up the installed engine for the record's type
 * and port and hands it to QMDatabaseRestorer with the import's stop flag and time limit. Naming a
 * folder under the data root turns on the base class's notes of made databases.
 */
#include "Services/Migration/QMMigrationEngineHost.hpp"

#include "Services/Databases/Restore/QMDatabaseRestorer.hpp"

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
    QMRestoreEngine engine;
    try {
        engine = QMRestoreEngine::installed(database.type, service_.dataRoot(), registry_, database.port);
    } catch (const QMRestoreError&) {
        // Rethrown as it is to keep its kind; other exceptions become a refusal with the same
        // text.
        throw;
    } catch (const std::exception& error) {
        throw QMRestoreError(QMRestoreError::Kind::refused, error.what());
    }
    // The lambda holds its own share of the stop flag, and a null flag means the restore is never
    // cancelled this way.
    engine.cancelled = [stop = stop_] { return stop && stop->requested(); };
    engine.timeLimit = restoreTimeLimit_;
    auto restoring = QMDatabaseRestorer::restore(std::move(database), std::move(dump), std::move(engine));
    co_await std::move(restoring);
}

std::optional<std::filesystem::path> QMMigrationEngineHost::madeFolder() const {
    return madeFolderIn(service_.dataRoot());
}

std::filesystem::path QMMigrationEngineHost::madeFolderIn(const std::filesystem::path& dataRoot) {
    return dataRoot / "imports-under-way";
}

boost::asio::awaitable<void> QMMigrationEngineHost::ensure(QMDatabase database) {
    // The engine must run before a database can be made in it. If either step throws, the import
    // job makes a new database through provision instead.
    auto starting = service_.ensureClusterRunning(database.type, database.port);
    co_await std::move(starting);
    auto ensuring = service_.ensureDatabase(std::move(database));
    co_await std::move(ensuring);
}
