#pragma once

// The catalogue of database engines that can be installed, and the engines
// that are: whether each entry is installed or being installed, a download
// fraction and the last error per entry. Installs always run in this process,
// whoever owns the services; the owner's registry reads services.json again
// when it changes.
//
// An install fetches, verifies and unpacks the new engine into a staging
// folder first; only then is the installed engine of that type stopped (the
// `stopEngine` hook), removed and replaced, so a failed download leaves the
// engine that was there untouched. Installs of one engine type run one after
// another: a second entry of a type waits for the first; the same entry asked
// again while it installs is not started twice.
//
// No operation throws: failures become `errors[id]`.

#include "Core/Async.hpp"
#include "Services/Async/QMKitExecutorSlot.hpp"
#include "Models/QMDatabaseType.hpp"
#include "Services/Databases/Catalogue/QMInstalledService.hpp"
#include "Services/Databases/Catalogue/QMServiceDefinition.hpp"

#include <QObject>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QMServiceRegistry;

using QMServiceDefinitionList = std::vector<QMServiceDefinition>;
using QMInstalledServiceList = std::vector<QMInstalledService>;
using QMDownloadProgressMap = std::map<std::string, double>;
using QMServiceErrorMap = std::map<std::string, std::string>;

class QMServiceViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QMServiceDefinitionList availableServices READ availableServices NOTIFY availableServicesChanged)
    Q_PROPERTY(QMInstalledServiceList installedServices READ installedServices NOTIFY installedServicesChanged)
    Q_PROPERTY(QMDownloadProgressMap downloadProgress READ downloadProgress NOTIFY downloadProgressChanged)
    Q_PROPERTY(QMServiceErrorMap errors READ errors NOTIFY errorsChanged)

public:
    explicit QMServiceViewModel(QObject* parent = nullptr);
    ~QMServiceViewModel() override;

    // The thread downloads and unpacking run on (the application's kit
    // thread); without one the model starts a thread of its own when needed.
    void setKitExecutor(qm::Executor executor);
    // Where the catalogue file is looked for; by default the one installed
    // beside the program.
    void setManifestURL(std::filesystem::path url) { manifestURL_ = std::move(url); }

    const QMServiceDefinitionList& availableServices() const { return availableServices_; }
    const QMInstalledServiceList& installedServices() const { return installedServices_; }
    const QMDownloadProgressMap& downloadProgress() const { return downloadProgress_; }
    const QMServiceErrorMap& errors() const { return errors_; }

    // Stops the running engine of a type before it is replaced or removed;
    // unset, nothing is stopped. May throw: the install or uninstall fails.
    std::function<qm::async<void>(QMDatabaseType)> stopEngine;
    // The port the databases of a type are recorded on, if any: a new install
    // of the type listens there rather than on the default port, so that
    // uninstalling and installing again moves no record. Unset, or none: the
    // type's default port.
    std::function<std::optional<std::int64_t>(QMDatabaseType)> recordedPort;

    // Fills the catalogue (the catalogue file, else the built-in one, else
    // what an earlier call loaded) and the installed engines.
    void loadManifest();
    qm::async<void> install(QMServiceDefinition service);
    qm::async<void> uninstall(QMInstalledService service);

    // The first installed engine of the type, in registry order.
    std::optional<QMInstalledService> installed(QMDatabaseType type) const;
    bool isInstalled(QMDatabaseType type) const { return installed(type).has_value(); }
    // notInstalled, downloading or installed.
    QMServiceStatus status(const QMServiceDefinition& service) const;

    // The catalogue used when no catalogue file can be read.
    static const QMServiceDefinitionList& defaultManifest();

Q_SIGNALS:
    void availableServicesChanged();
    void installedServicesChanged();
    void downloadProgressChanged();
    void errorsChanged();

private:
    qm::Executor kit();
    void setProgress(const std::string& id, double fraction);
    void clearProgress(const std::string& id);
    void setError(const std::string& id, std::string text);
    void clearError(const std::string& id);
    void refreshInstalled();
    // Stops, removes and unregisters the installed engine; throws.
    qm::async<void> removeInstalled(QMInstalledService service);

    QMServiceDefinitionList availableServices_;
    QMInstalledServiceList installedServices_;
    QMDownloadProgressMap downloadProgress_;
    QMServiceErrorMap errors_;
    std::optional<std::filesystem::path> manifestURL_;
    std::shared_ptr<QMServiceRegistry> registry_;
    std::set<QMDatabaseType> installingTypes_;
    QMKitExecutorSlot kit_;
};
