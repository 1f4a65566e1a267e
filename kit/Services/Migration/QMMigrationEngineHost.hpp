#pragma once

// The import's database jobs over the owner's database service: installed
// engines from the registry, new databases and logins made by the service
// (which starts the engine), and restores through QMDatabaseRestorer with the
// clients of the installed engines.

#include "Services/Databases/Catalogue/QMServiceRegistry.hpp"
#include "Services/Databases/Engines/QMDatabaseService.hpp"
#include "Services/Databases/Restore/QMDatabaseRestorer.hpp"
#include "Services/Migration/QMMigrationDatabaseHost.hpp"
#include "Services/Migration/QMMigrationStop.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

class QMMigrationEngineHost final : public QMMigrationDatabaseHost {
public:
    // The service must outlive the host. The registry reads services.json of
    // the given folder (the state folder when none).
    // A restore stops its client when `stop` is requested or when it has run
    // for `restoreTimeLimit`.
    explicit QMMigrationEngineHost(QMDatabaseService& service,
                                   std::optional<std::filesystem::path> supportDirectory = std::nullopt,
                                   std::shared_ptr<const QMMigrationStop> stop = nullptr,
                                   std::chrono::seconds restoreTimeLimit = QMRestoreEngine::defaultTimeLimit);

    boost::asio::awaitable<bool> isInstalled(QMDatabaseType type) override;
    boost::asio::awaitable<QMDatabase> provision(QMDatabase database, std::vector<std::string> namesInUse) override;
    boost::asio::awaitable<void> restore(QMDatabase database, std::filesystem::path dump) override;
    // In the engines' data root (madeFolderIn).
    std::optional<std::filesystem::path> madeFolder() const override;
    static std::filesystem::path madeFolderIn(const std::filesystem::path& dataRoot);
    boost::asio::awaitable<void> ensure(QMDatabase database) override;

private:
    QMDatabaseService& service_;
    QMServiceRegistry registry_;
    std::shared_ptr<const QMMigrationStop> stop_;
    std::chrono::seconds restoreTimeLimit_;
};
