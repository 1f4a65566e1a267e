#pragma once

// The installed engines, kept in services.json of the state folder. Every
// operation first looks at the file's modification time and reads it again
// when it changed, so registries of the daemon, the application and the
// database services see each other's changes without a restart. Nothing locks
// the file across instances: the last writer wins.
//
// One operation at a time runs in each instance (they are serialised by a
// lock); none throws.

#include "Services/Databases/Catalogue/QMInstalledService.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QMServiceRegistry {
public:
    // The file lives in `supportDirectory`; by default in the state folder as
    // it is at each operation.
    explicit QMServiceRegistry(std::optional<std::filesystem::path> supportDirectory = std::nullopt);

    std::vector<QMInstalledService> installedServices();
    // The first entry of the engine type, in file order.
    std::optional<QMInstalledService> service(QMDatabaseType type);
    // bin/<binary> of the type's install when something exists there.
    std::optional<std::filesystem::path> binaryPath(QMDatabaseType type, const std::string& binary);
    bool isInstalled(QMDatabaseType type);

    // Replaces every entry of the new entry's type with it (appended last).
    void registerService(const QMInstalledService& service);
    // Moves the first entry of the type to a new port; nothing is written when
    // the type has no entry.
    void setPort(std::int64_t port, QMDatabaseType type);
    void unregister(QMDatabaseType type);
    void unregister(const std::string& id);

    std::filesystem::path fileURL() const;

private:
    using Stamp = std::optional<std::pair<long long, long long>>;  // seconds and nanoseconds

    void ensureLoaded();
    void save();
    Stamp fileModificationDate() const;
    std::filesystem::path supportDirectory() const;

    std::optional<std::filesystem::path> supportDirectory_;
    std::mutex mutex_;
    std::vector<QMInstalledService> services_;
    bool loaded_ = false;
    Stamp loadedModificationDate_;
};
