#pragma once

// The application's single store: the projects, the sidebar arrangement and
// selection, the databases, one server model per project, the state of the
// network services, the package-update and build-folder sweeps, and the bridge
// to the owner of the services. One instance, made at launch, handed to every
// view; it lives on the GUI thread and every member runs there.
//
// Three modes:
// - a backend is set (`daemon()`): the daemon through its socket, or the kit's
//   own services run inside this process; every change becomes a command, and
//   the owner's replies, full status and events bring the state in line (the
//   owner of the services alone writes config.json);
// - no backend, owning the configuration: changes are made here and saved to
//   config.json;
// - observer (no backend, not owning, ownership refused): another instance
//   owns the services; the state shows the owner's last saved configuration
//   and refuses changes with QMProjectError::readOnly, writing nothing.
//
// Until the shell has settled who owns the services (no backend, neither
// owning nor refused: while starting up, or after the daemon went away) the
// state takes no changes either (QMProjectError::notSettled), so that nothing
// it holds meanwhile can replace the owner's config.json.
//
// Every observed member is a Q_PROPERTY whose setter notifies only when the
// value changes (qm::assignProperty); changes made in place notify always.

#include "Core/Async.hpp"
#include "Core/QMDate.hpp"
#include "Core/QMUUID.hpp"
#include "Models/QMDaemonUnsupported.hpp"
#include "Models/QMDatabase.hpp"
#include "Models/QMHandoffFailure.hpp"
#include "Models/QMProject.hpp"
#include "Models/QMProjectError.hpp"
#include "Models/QMProjectOperationFailure.hpp"
#include "Models/QMServer.hpp"
#include "Models/QMSidebarSelection.hpp"
#include "Models/QMSweepProgress.hpp"
#include "Models/QMToolchain.hpp"
#include "Models/Env/QMEnvFileDrift.hpp"
#include "Models/Env/QMEnvironmentListBound.hpp"
#include "Models/Sidebar/QMSidebarItem.hpp"
#include "Models/Sidebar/QMSidebarLayout.hpp"
#include "Protocol/QMEvent.hpp"
#include "Protocol/QMFullStatus.hpp"
#include "Protocol/QMNetworkStatus.hpp"
#include "Protocol/Records/QMEnginePortMove.hpp"
#include "Protocol/Records/QMPortAvailability.hpp"
#include "Protocol/Records/QMPortScannerListeningProcess.hpp"
#include "Protocol/Records/QMMigrationChoices.hpp"
#include "Protocol/Records/QMMigrationReport.hpp"
#include "Protocol/Records/QMUpdateCheck.hpp"
#include "Services/Async/QMTask.hpp"
#include "Platform/QMTrustStore.hpp"
#include "Services/Backend/QMAppBackend.hpp"
#include "Services/Network/QMPrivilegedHelper.hpp"
#include "Services/Projects/Files/QMBuildFolder.hpp"
#include "Services/Projects/Files/QMProjectReachability.hpp"
#include "Services/Projects/Packages/QMPackageSnapshots.hpp"
#include "Services/Projects/Packages/QMUpdateCheckStore.hpp"
#include "Services/Support/QMPersistenceService.hpp"
#include "Services/Support/QMSidebarLayoutStore.hpp"
#include "ViewModels/Servers/QMServerViewModel.hpp"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ViewModels/Databases/QMDatabaseViewModel.hpp"
#include "ViewModels/Services/QMServiceViewModel.hpp"

using QMProjectList = std::vector<QMProject>;
using QMDatabaseList = std::vector<QMDatabase>;
using QMSidebarSelectionSet = std::set<QMSidebarSelection>;
using QMOptionalInt = std::optional<std::int64_t>;
using QMOptionalPID = std::optional<std::int32_t>;
using QMOptionalText = std::optional<std::string>;
using QMOptionalUUID = std::optional<QMUUID>;
using QMOptionalDate = std::optional<QMDate>;
using QMOptionalSweepProgress = std::optional<QMSweepProgress>;
using QMOptionalHandoffFailure = std::optional<QMHandoffFailure>;
using QMListeningProcessList = std::vector<QMPortScannerListeningProcess>;
using QMUpdateCheckMap = std::map<QMUUID, QMUpdateCheck>;
using QMToolchainList = std::vector<QMToolchain>;
using QMBuildFolderUsageMap = std::map<QMUUID, QMBuildFolder::Usage>;
using QMUUIDSet = std::set<QMUUID>;
using QMServerMap = std::map<QMUUID, QMServer>;

// The outcome of a build-folder sweep.
struct QMBuildFolderCleanReport {
    struct Skipped {
        std::string name;
        std::string reason;
        bool operator==(const Skipped&) const = default;
    };
    std::int64_t freedBytes = 0;
    std::int64_t cleaned = 0;
    std::vector<Skipped> skipped;
    bool operator==(const QMBuildFolderCleanReport&) const = default;
};

class QMBuildFolderCleanError : public std::exception {
public:
    const char* what() const noexcept override {
        return "Another copy of Quillmere is running this project\u2019s services. Clean it from there.";
    }
};

// Where the trust of the local certificate authority is kept: the browsers'
// store (the user's NSS database) and the system bundle (through the
// administrator prompt). Tests put stand-ins in their place.
struct QMCATrustPlaces {
    std::filesystem::path sslFolder;           // none: the state folder's ssl folder
    std::shared_ptr<QMTrustStore> browsers;    // none: the user's NSS database
    QMPrivilegedHelperConfiguration system;   // the system bundle's root script
};

class QMAppViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QMProjectList projects READ projects NOTIFY projectsChanged)
    Q_PROPERTY(QMSidebarLayout sidebarLayout READ sidebarLayout NOTIFY sidebarLayoutChanged)
    Q_PROPERTY(QMSidebarSelectionSet selectedSidebarItems READ selectedSidebarItems NOTIFY selectedSidebarItemsChanged)
    Q_PROPERTY(QMDatabaseList databases READ databases NOTIFY databasesChanged)
    Q_PROPERTY(bool isStartupComplete READ isStartupComplete NOTIFY isStartupCompleteChanged)
    Q_PROPERTY(bool dnsRunning READ dnsRunning NOTIFY dnsRunningChanged)
    Q_PROPERTY(std::int64_t dnsPort READ dnsPort NOTIFY dnsPortChanged)
    Q_PROPERTY(bool proxyRunning READ proxyRunning NOTIFY proxyRunningChanged)
    Q_PROPERTY(bool proxyTLSRunning READ proxyTLSRunning NOTIFY proxyTLSRunningChanged)
    Q_PROPERTY(std::int64_t proxyHTTPPort READ proxyHTTPPort NOTIFY proxyHTTPPortChanged)
    Q_PROPERTY(std::int64_t proxyTLSPort READ proxyTLSPort NOTIFY proxyTLSPortChanged)
    Q_PROPERTY(bool testRoutingEnabled READ testRoutingEnabled NOTIFY testRoutingEnabledChanged)
    Q_PROPERTY(bool isUpdatingTestRouting READ isUpdatingTestRouting NOTIFY isUpdatingTestRoutingChanged)
    Q_PROPERTY(bool testRoutingPortConflict READ testRoutingPortConflict NOTIFY testRoutingPortConflictChanged)
    Q_PROPERTY(QMOptionalInt testRoutingExpectedPort READ testRoutingExpectedPort NOTIFY testRoutingExpectedPortChanged)
    Q_PROPERTY(QMPortAvailability httpPortStatus READ httpPortStatus NOTIFY httpPortStatusChanged)
    Q_PROPERTY(QMPortAvailability httpsPortStatus READ httpsPortStatus NOTIFY httpsPortStatusChanged)
    Q_PROPERTY(QMListeningProcessList conflictingProcesses READ conflictingProcesses NOTIFY conflictingProcessesChanged)
    Q_PROPERTY(bool testRoutingNeedsUpdate READ testRoutingNeedsUpdate NOTIFY testRoutingNeedsUpdateChanged)
    Q_PROPERTY(QMOptionalPID stoppingPID READ stoppingPID NOTIFY stoppingPIDChanged)
    Q_PROPERTY(QMOptionalText stopProcessMessage READ stopProcessMessage NOTIFY stopProcessMessageChanged)
    Q_PROPERTY(QMUpdateCheckMap updateChecks READ updateChecks NOTIFY updateChecksChanged)
    Q_PROPERTY(QMToolchainList installedToolchains READ installedToolchains NOTIFY installedToolchainsChanged)
    Q_PROPERTY(QMOptionalUUID projectSettingsRequest READ projectSettingsRequest NOTIFY projectSettingsRequestChanged)
    Q_PROPERTY(bool updateAllRequest READ updateAllRequest NOTIFY updateAllRequestChanged)
    Q_PROPERTY(bool isUpdatingAllProjects READ isUpdatingAllProjects NOTIFY isUpdatingAllProjectsChanged)
    Q_PROPERTY(QMOptionalSweepProgress bulkUpdateProgress READ bulkUpdateProgress NOTIFY bulkUpdateProgressChanged)
    Q_PROPERTY(QMOptionalDate bulkUpdateStartedAt READ bulkUpdateStartedAt NOTIFY bulkUpdateStartedAtChanged)
    Q_PROPERTY(QMOptionalUUID bulkUpdateProjectID READ bulkUpdateProjectID NOTIFY bulkUpdateProjectIDChanged)
    Q_PROPERTY(QMBuildFolderUsageMap buildFolderUsage READ buildFolderUsage NOTIFY buildFolderUsageChanged)
    Q_PROPERTY(QMUUIDSet cleaningBuildFolderIDs READ cleaningBuildFolderIDs NOTIFY cleaningBuildFolderIDsChanged)
    Q_PROPERTY(QMOptionalSweepProgress buildFolderSweepProgress READ buildFolderSweepProgress NOTIFY buildFolderSweepProgressChanged)
    Q_PROPERTY(QMOptionalDate buildFolderSweepStartedAt READ buildFolderSweepStartedAt NOTIFY buildFolderSweepStartedAtChanged)
    Q_PROPERTY(QMOptionalHandoffFailure handoffFailure READ handoffFailure NOTIFY handoffFailureChanged)
    Q_PROPERTY(bool ownsConfiguration READ ownsConfiguration NOTIFY ownsConfigurationChanged)
    Q_PROPERTY(bool ownershipRefused READ ownershipRefused NOTIFY ownershipRefusedChanged)
    Q_PROPERTY(QMUUIDSet unreachableProjectIDs READ unreachableProjectIDs NOTIFY unreachableProjectIDsChanged)
    Q_PROPERTY(bool caInstalled READ caInstalled NOTIFY caTrustChanged)
    Q_PROPERTY(bool caTrustedByBrowsers READ caTrustedByBrowsers NOTIFY caTrustChanged)
    Q_PROPERTY(bool caTrustedSystemWide READ caTrustedSystemWide NOTIFY caTrustChanged)
    Q_PROPERTY(bool isTrustingCA READ isTrustingCA NOTIFY isTrustingCAChanged)
    Q_PROPERTY(QMOptionalText caTrustFailure READ caTrustFailure NOTIFY caTrustFailureChanged)
    Q_PROPERTY(bool caTrustOfferRequest READ caTrustOfferRequest NOTIFY caTrustOfferRequestChanged)

public:
    enum class ServerBatchAction { start, stop, restart };
    // The proxy's ports unless its owner moved them.
    static constexpr std::int64_t defaultProxyHTTPPort = 7080;
    static constexpr std::int64_t defaultProxyTLSPort = 7443;
    static std::string verb(ServerBatchAction action);

    using HandoffFailure = QMHandoffFailure;

    QMAppViewModel(std::shared_ptr<QMPersistenceService> persistenceService,
                   std::shared_ptr<QMSidebarLayoutStore> sidebarLayoutStore,
                   std::shared_ptr<QMUpdateCheckStore> updateCheckStore,
                   std::shared_ptr<QMPackageSnapshots> packageSnapshots, QObject* parent = nullptr);
    ~QMAppViewModel() override;

    // ---- Stored, observed properties
    const QMProjectList& projects() const { return projects_; }
    const QMSidebarLayout& sidebarLayout() const { return sidebarLayout_; }
    const QMSidebarSelectionSet& selectedSidebarItems() const { return selectedSidebarItems_; }
    const QMDatabaseList& databases() const { return databases_; }
    const bool& isStartupComplete() const { return isStartupComplete_; }
    const bool& dnsRunning() const { return dnsRunning_; }
    const std::int64_t& dnsPort() const { return dnsPort_; }
    const bool& proxyRunning() const { return proxyRunning_; }
    const bool& proxyTLSRunning() const { return proxyTLSRunning_; }
    // The ports the proxy listens on, as its owner reports them.
    const std::int64_t& proxyHTTPPort() const { return proxyHTTPPort_; }
    const std::int64_t& proxyTLSPort() const { return proxyTLSPort_; }
    const bool& testRoutingEnabled() const { return testRoutingEnabled_; }
    const bool& isUpdatingTestRouting() const { return isUpdatingTestRouting_; }
    const bool& testRoutingPortConflict() const { return testRoutingPortConflict_; }
    const QMOptionalInt& testRoutingExpectedPort() const { return testRoutingExpectedPort_; }
    const QMPortAvailability& httpPortStatus() const { return httpPortStatus_; }
    const QMPortAvailability& httpsPortStatus() const { return httpsPortStatus_; }
    const QMListeningProcessList& conflictingProcesses() const { return conflictingProcesses_; }
    const bool& testRoutingNeedsUpdate() const { return testRoutingNeedsUpdate_; }
    const QMOptionalPID& stoppingPID() const { return stoppingPID_; }
    const QMOptionalText& stopProcessMessage() const { return stopProcessMessage_; }
    const QMUpdateCheckMap& updateChecks() const { return updateChecks_; }
    const QMToolchainList& installedToolchains() const { return installedToolchains_; }
    const QMOptionalUUID& projectSettingsRequest() const { return projectSettingsRequest_; }
    const bool& updateAllRequest() const { return updateAllRequest_; }
    const bool& isUpdatingAllProjects() const { return isUpdatingAllProjects_; }
    const QMOptionalSweepProgress& bulkUpdateProgress() const { return bulkUpdateProgress_; }
    const QMOptionalDate& bulkUpdateStartedAt() const { return bulkUpdateStartedAt_; }
    const QMOptionalUUID& bulkUpdateProjectID() const { return bulkUpdateProjectID_; }
    const QMBuildFolderUsageMap& buildFolderUsage() const { return buildFolderUsage_; }
    const QMUUIDSet& cleaningBuildFolderIDs() const { return cleaningBuildFolderIDs_; }
    const QMOptionalSweepProgress& buildFolderSweepProgress() const { return buildFolderSweepProgress_; }
    const QMOptionalDate& buildFolderSweepStartedAt() const { return buildFolderSweepStartedAt_; }
    const QMOptionalHandoffFailure& handoffFailure() const { return handoffFailure_; }
    const bool& ownsConfiguration() const { return ownsConfiguration_; }
    const bool& ownershipRefused() const { return ownershipRefused_; }
    const QMUUIDSet& unreachableProjectIDs() const { return unreachableProjectIDs_; }

    // Every write runs the change hook (server models, sidebar, reachability).
    void setProjects(QMProjectList value);
    void setSidebarLayout(QMSidebarLayout value);
    void setSelectedSidebarItems(QMSidebarSelectionSet value);
    void setDatabases(QMDatabaseList value);
    void setIsStartupComplete(bool value);
    void setDnsRunning(bool value);
    void setDnsPort(std::int64_t value);
    void setProxyRunning(bool value);
    void setProxyTLSRunning(bool value);
    void setProxyHTTPPort(std::int64_t value);
    void setProxyTLSPort(std::int64_t value);
    void setTestRoutingEnabled(bool value);
    void setIsUpdatingTestRouting(bool value);
    void setTestRoutingPortConflict(bool value);
    void setTestRoutingExpectedPort(QMOptionalInt value);
    void setHttpPortStatus(QMPortAvailability value);
    void setHttpsPortStatus(QMPortAvailability value);
    void setConflictingProcesses(QMListeningProcessList value);
    void setTestRoutingNeedsUpdate(bool value);
    void setStoppingPID(QMOptionalPID value);
    void setStopProcessMessage(QMOptionalText value);
    void setUpdateChecks(QMUpdateCheckMap value);
    void setInstalledToolchains(QMToolchainList value);
    void setProjectSettingsRequest(QMOptionalUUID value);
    void setUpdateAllRequest(bool value);
    void setIsUpdatingAllProjects(bool value);
    void setBulkUpdateProgress(QMOptionalSweepProgress value);
    void setBulkUpdateStartedAt(QMOptionalDate value);
    void setBulkUpdateProjectID(QMOptionalUUID value);
    void setBuildFolderUsage(QMBuildFolderUsageMap value);
    void setCleaningBuildFolderIDs(QMUUIDSet value);
    void setBuildFolderSweepProgress(QMOptionalSweepProgress value);
    void setBuildFolderSweepStartedAt(QMOptionalDate value);
    void setHandoffFailure(QMOptionalHandoffFailure value);
    void setOwnsConfiguration(bool value);
    void setOwnershipRefused(bool value);
    void setUnreachableProjectIDs(QMUUIDSet value);

    // ---- The owner of the services
    // The backend commands go to; none as an observer (or before start-up).
    const std::shared_ptr<QMAppBackend>& daemon() const { return daemon_; }
    // True while the daemon (not this process) runs the services.
    bool isDaemonMode() const { return daemon_ && daemon_->isDaemon(); }
    // False while it is not settled yet who runs the services (see above);
    // ownershipSettledChanged tells when that changes.
    bool isOwnershipSettled() const { return daemon_ || ownsConfiguration_ || ownershipRefused_ || uninstalled_; }
    // The services were stopped for an uninstall: the state stops waiting
    // for an owner, and every change is refused saying so.
    void markUninstalled();
    bool isUninstalled() const { return uninstalled_; }
    // Throws why the state takes no changes now (an observer's window, or
    // ownership not settled yet); returns when it takes them.
    void requireOwnerForChanges() const;
    const QMServerMap& daemonServers() const { return daemonServers_; }
    const QMTask& daemonEventTask() const { return daemonEventTask_; }
    // Events from the owner of the services wait for the window at most this
    // many at a time: while that many wait, further console lines and logged
    // requests are skipped, and the project's console says how many.
    static constexpr std::size_t maxPendingEvents = 10000;
    // The application's database model, used to start linked databases.
    void setDatabaseViewModel(QMDatabaseViewModel* model);
    QMDatabaseViewModel* databaseViewModel() const { return databaseViewModel_.data(); }
    // The application's engine catalogue model, which installs engines.
    void setServiceViewModel(QMServiceViewModel* model) { serviceViewModel_ = model; }
    QMServiceViewModel* serviceViewModel() const { return serviceViewModel_.data(); }

    // Hooks installed by the application shell.
    std::function<void()> onDaemonConnectionLost;
    std::function<void(const QMEvent&)> onMailEvent;
    // The mail catcher's state as each full status of the owner tells it.
    std::function<void(const QMMailStatus&)> onOwnerMailStatus;
    // The mail model's side of the owner of the services, installed by the
    // mail model: it starts once the owner is adopted or taken over (never in
    // observer mode) and reads "qm.mailEnabled" itself; it lets go of the
    // owner before every disconnection and at quit.
    std::function<qm::async<void>()> startMailModel;
    std::function<void()> mailModelDidDisconnect;
    std::function<void(const QMProject&, const QMServerFailure&)> onServerFailure;
    std::function<void(const QMUUID&)> onServerRunning;

    // ---- Configuration
    // Replaces projects and databases from config.json.
    void loadConfiguration();
    // The last error of saving config.json; none after a successful save.
    const std::optional<std::string>& configurationSaveError() const { return configurationSaveError_; }

    // ---- Folder hand-off
    void reportHandoffFailure(const std::filesystem::path& url, const std::string& message);
    void clearHandoffFailure();
    std::int64_t handoffAttempts() const { return handoffAttempts_; }

    // ---- Project changes that failed after their sheet closed
    // Logged, and kept for the notice until cleared.
    const std::optional<QMProjectOperationFailure>& projectOperationFailure() const { return projectOperationFailure_; }
    void reportProjectOperationFailure(const std::string& title, const std::string& message);
    void clearProjectOperationFailure();

    // ---- Engines that moved port
    // An engine found its port taken when it started and listens on another;
    // its databases and their projects' .env follow. Kept for the notice, one
    // per engine, until the application quits: the moves the owner of the
    // services tells (it alone knows which port was taken; a record whose
    // port changed may only have joined the port its engine is set to), read
    // again when a running record's port changes.
    using EnginePortMove = QMEnginePortMove;
    const std::vector<EnginePortMove>& enginePortMoves() const { return enginePortMoves_; }
    // Takes in the moves the owner of the services kept, or that the engines
    // this state starts itself made.
    void noteEnginePortMoves(const std::vector<EnginePortMove>& moves);

    // ---- Toolchains
    // The kit thread, on which the toolchain discovery runs.
    void setKitExecutor(qm::Executor executor) { kit_ = std::move(executor); }
    const std::optional<qm::Executor>& kitExecutor() const { return kit_; }
    qm::async<void> refreshToolchains();
    std::optional<std::string> defaultToolchainVersion() const;
    QMProjectList projectsWithMissingToolchain() const;
    std::string executableTargetName(const QMProject& project) const;

    // ---- Daemon bridge
    qm::async<void> connectToDaemon(std::shared_ptr<QMAppBackend> backend);
    qm::async<void> refreshFromDaemon();
    // Lets go of the owner of the services. With `servicesStopping` (a quit
    // or an uninstall that stops them), the engines that ran are shown
    // stopping (one may save for a while) until servicesStopped().
    void disconnectFromDaemon(bool servicesStopping = false);
    // The services let go of with servicesStopping have stopped.
    void servicesStopped();

    // ---- Sidebar
    std::vector<QMSidebarItem> sidebarItems() const;
    const std::vector<QMProjectGroup>& projectGroups() const { return sidebarLayout_.groups; }
    QMProjectList projects(const QMProjectGroup& group) const;
    bool isFavorite(const QMUUID& projectID) const;
    std::optional<QMProjectGroup> group(const QMUUID& containingProject) const;
    std::optional<QMSidebarSelection> sidebarSelection() const;
    void setSidebarSelection(std::optional<QMSidebarSelection> selection);
    std::optional<QMUUID> selectedProjectID() const;
    void setSelectedProjectID(std::optional<QMUUID> id);
    std::optional<QMProject> selectedProject() const;
    QMProjectList selectedProjects() const;
    QMProjectList menubarProjects() const;
    QMProjectList menubarOverflowProjects() const;
    QMProjectGroup addProjectGroup(const std::string& name);
    void renameProjectGroup(const QMUUID& id, const std::string& name);
    void removeProjectGroup(const QMUUID& id);
    void setProjectGroup(const QMUUID& id, bool expanded);
    bool fileProjects(const std::vector<QMUUID>& ids, const std::optional<QMUUID>& intoGroup);
    void moveSidebarItems(const std::set<int>& fromOffsets, int toOffset);
    void setFavorite(const std::vector<QMUUID>& ids, bool isFavorite);
    void mergeSidebarLayout(const QMSidebarLayout& imported, const std::map<QMUUID, QMUUID>& projectIDMap);

    // ---- Server models and batch actions
    QMServerViewModel* serverViewModel(const QMProject& project);
    // The model of a project when one exists; none is made.
    QMServerViewModel* existingServerViewModel(const QMUUID& projectID) const;
    qm::async<QMProject> startLinkedDatabases(QMProject project);
    QMProjectList projects(const QMProjectList& list, ServerBatchAction eligibleFor);
    void perform(ServerBatchAction action, const QMProjectList& list);
    qm::async<void> stopServers(QMProjectList list);

    // ---- Projects
    void addProject(const std::filesystem::path& url);
    // As addProject (throwing its refusals), then waits until the owner of
    // the services has stored the project: its record, or none when the owner
    // refused the folder (projectAddFailed then says why).
    qm::async<std::optional<QMProject>> addProjectAndWait(std::filesystem::path url);
    // The same, for one folder of several added together: the new project is
    // not selected; `added` is told its id (none when the owner of the
    // services refused the folder) once the add is done.
    void addProject(const std::filesystem::path& url, std::function<void(std::optional<QMUUID>)> added);
    // The project kept in this folder (compared as addProject compares them).
    std::optional<QMUUID> projectIDAt(const std::filesystem::path& folder) const;
    qm::async<QMProject> daemonCreateProject(QMProjectScaffoldOptions options);
    void updateProject(QMProject project);
    // An update of the project is on its way to the owner of the services:
    // its records here are ahead of its files (.env, config.json) until
    // projectStored says the update was answered.
    bool isStoringProject(const QMUUID& projectID) const { return storesInFlight_.contains(projectID); }
    void removeProject(const QMProject& project, bool dropDatabase, bool trashFolder);
    qm::async<void> renameProject(QMProject project, std::string newName);
    qm::async<void> relocateProject(QMProject project, std::filesystem::path url);
    bool projectNameExists(const std::string& name, const std::optional<QMUUID>& excluding) const;
    bool projectPortExists(std::int64_t port, const std::optional<QMUUID>& excluding) const;
    bool domainHostnameInUse(const std::string& hostname, const std::optional<QMUUID>& excluding) const;
    // The project other than `excluding` whose domain is `hostname` (in any case), or none.
    const QMProject* projectWithDomain(const std::string& hostname, const std::optional<QMUUID>& excluding) const;
    QMProjectList activeProjects(QMDatabaseType using_);

    // ---- Databases
    void addDatabase(QMDatabase database);
    // Records of databases that nothing provisions (the development
    // fixtures'): listed at once, and kept by the owner of the services when
    // it runs in this process. The daemon has no command that keeps a record
    // it did not make, so in daemon mode they are listed until its next list.
    qm::async<void> addDatabaseRecords(std::vector<QMDatabase> records);
    void updateDatabase(QMDatabase database);
    void setDatabaseStatusLocally(const QMUUID& id, QMDatabaseStatus status);
    void forgetDatabases(const std::set<QMUUID>& ids);
    void removeDatabase(const QMDatabase& database);
    qm::async<void> stopEngine(QMDatabaseType type);
    std::optional<QMDatabase> database(const QMProject& project) const;
    std::optional<QMDatabase> redis(const QMProject& project) const;
    std::string uniqueDatabaseName(const std::string& base, QMDatabaseType type) const;
    bool databaseExists(const std::string& name, QMDatabaseType type) const;
    void setEngineStatus(const QMDatabase& database, QMDatabaseStatus status);
    qm::async<QMDatabase> daemonCreateDatabase(std::string name, QMDatabaseType type, std::optional<std::int64_t> port,
                                               std::optional<std::string> username,
                                               std::optional<std::string> password);
    qm::async<QMProject> daemonProvisionDatabase(QMDatabaseType type, bool isRedis, QMProject project,
                                                 std::optional<std::string> username,
                                                 std::optional<std::string> password);

    // ---- Network services, domains and routing
    qm::async<void> retryNetworkServices();
    std::optional<std::string> proxyConflictMessage() const;
    bool hasProxyPortConflict() const;
    qm::async<void> addDomain(QMDomain domain, QMProject project);
    qm::async<void> removeDomain(QMDomain domain, QMProject project);
    qm::async<void> enableTestRouting();
    qm::async<void> disableTestRouting();
    // Why the last change of the `.test` routing could not be made (no prompt
    // can be shown in this session, or a step failed); none after a change
    // that went through or a prompt the developer cancelled.
    const QMOptionalText& testRoutingFailure() const { return testRoutingFailure_; }
    void setTestRoutingFailure(QMOptionalText value);
    qm::async<void> stopConflictingProcess(QMPortScannerListeningProcess process);

    // ---- Trust in the local certificate authority
    // Trusting changes what the machine's browsers and programs accept, so it
    // is the user's explicit action ("Trust…"), never a side effect: the same
    // in both modes, done by this process for this user (the owner of the
    // services made the authority in the shared state folder).
    // The authority exists (the owner makes it with the first HTTPS domain).
    bool caInstalled() const { return caInstalled_; }
    bool caTrustedByBrowsers() const { return caTrustedByBrowsers_; }
    bool caTrustedSystemWide() const { return caTrustedSystemWide_; }
    bool isCATrusted() const { return caTrustedByBrowsers_ && caTrustedSystemWide_; }
    bool isTrustingCA() const { return isTrustingCA_; }
    // Why the last "Trust…" left the authority less than fully trusted, in
    // words; none after one that went through.
    const QMOptionalText& caTrustFailure() const { return caTrustFailure_; }
    // An HTTPS domain was added while the authority is not trusted: the window
    // offers to trust it; answering clears the request.
    bool caTrustOfferRequest() const { return caTrustOfferRequest_; }
    void setCATrustOfferRequest(bool value);
    void setCATrustPlaces(QMCATrustPlaces places) { caTrustPlaces_ = std::move(places); }
    const QMCATrustPlaces& caTrustPlaces() const { return caTrustPlaces_; }
    // Reads whether the authority exists and who trusts it (off the GUI thread).
    qm::async<void> refreshCATrust();
    // Trusts the authority in the browsers' store and, after the administrator
    // prompt, in the system bundle; true when both trust it afterwards.
    qm::async<bool> trustLocalCertificateAuthority();

    // ---- Reachability
    void refreshProjectReachability();
    QMProjectList unreachableProjects() const;
    std::optional<std::string> unreachableVolume() const;
    void observeVolumeChanges();
    QMProjectReachability::Status reachability(const QMProject& project) const;
    QMProjectList activeProjects(const std::filesystem::path& onVolumeAt);

    // ---- Environment
    // A project's variables travel to the owner of the services in one
    // message and are stored with the project: together they take at most
    // this many bytes as they are written there (the kit's bound). An import
    // stops short of it; any other change that grows the list past it is
    // refused in words.
    static constexpr std::size_t maxEnvironmentBytes = QMEnvironmentListBound::maxBytes;
    static std::size_t environmentBytes(const std::vector<QMEnvironmentVariable>& variables) {
        return QMEnvironmentListBound::encodedBytes(variables);
    }
    QMEnvFileDrift environmentDrift(const QMProject& project) const;
    // What the Environment tab shows of a project's .env: the drift against
    // the stored list, the keyless lines, whether the file is there. Reads
    // only the record handed in and the file, so it runs on any thread.
    struct EnvironmentReading {
        QMEnvFileDrift drift;
        std::int64_t strayLineCount = 0;
        bool hasEnvFile = false;
    };
    static EnvironmentReading readEnvironment(const QMProject& project);
    // What "Import from .env" or "Update from .env" makes of the record
    // handed in and its .env, worked out from them only (so on any thread);
    // nothing is stored until it is handed to `storeEnvironment`.
    struct EnvironmentChange {
        // .env holds more than is read of it: nothing was taken.
        bool tooLarge = false;
        // The list to store, when it changes.
        std::optional<std::vector<QMEnvironmentVariable>> variables;
        // Import: the new variables taken and those that did not fit.
        // Update: the variables whose values or presence came from the file.
        std::int64_t taken = 0;
        std::int64_t leftOut = 0;
        // Import taking nothing: the values the file holds otherwise.
        std::optional<std::string> changedSummary;
        // Update past the bound: why nothing was changed.
        std::optional<std::string> refusal;
    };
    // Adds the variables only .env has, in file order, as many as fit.
    static EnvironmentChange readEnvironmentImport(const QMProject& project);
    // Takes the file's values and its new variables.
    static EnvironmentChange readEnvironmentUpdate(const QMProject& project);
    // Stores the change's list as the project's (throws in words as
    // updateProject does); false when there was nothing to store.
    bool storeEnvironment(QMProject project, EnvironmentChange& change);
    // Throws, in words, when `variables` take more than the bound and (with
    // the list they replace) more than that list did.
    static void requireEnvironmentFits(const std::vector<QMEnvironmentVariable>& variables,
                                       const std::vector<QMEnvironmentVariable>* before);
    // Reads .env and imports at once (see readEnvironmentImport): the number
    // added, and in `leftOut` the number that did not fit.
    std::int64_t importEnvironment(const QMProject& project, std::int64_t* leftOut = nullptr);
    std::int64_t strayEnvironmentLineCount(const QMProject& project) const;
    std::int64_t removeStrayEnvironmentLines(const QMProject& project);

    // ---- Migration import
    qm::async<QMMigrationReport> importMigration(std::filesystem::path from, QMMigrationChoices choices);
    // Asks the owner of the services to stop the import of that folder, beside
    // the import itself (which holds its connection to the daemon while it
    // runs). Never throws.
    qm::async<void> cancelMigrationImport(std::filesystem::path from);

    // ---- Package updates
    void loadUpdateChecks();
    void recordUpdateCheck(const QMUpdateCheck& check, const QMUUID& projectID);
    QMProjectList projectsWithUpdates() const;
    QMProjectList projectsUpdatable();
    qm::async<void> updateAllProjects();

    // ---- Build folders
    qm::async<void> refreshBuildFolderUsage(QMProjectList list);
    qm::async<std::int64_t> cleanBuildFolder(QMProject project, QMBuildFolder::Depth depth, bool stoppingServer);
    qm::async<QMBuildFolderCleanReport> cleanBuildFolders(QMProjectList list, QMBuildFolder::Depth depth,
                                                         bool stoppingServers);

Q_SIGNALS:
    void projectsChanged();
    void sidebarLayoutChanged();
    void selectedSidebarItemsChanged();
    void databasesChanged();
    void isStartupCompleteChanged();
    void dnsRunningChanged();
    void dnsPortChanged();
    void proxyRunningChanged();
    void proxyTLSRunningChanged();
    void proxyHTTPPortChanged();
    void proxyTLSPortChanged();
    void testRoutingEnabledChanged();
    void isUpdatingTestRoutingChanged();
    void testRoutingPortConflictChanged();
    void testRoutingExpectedPortChanged();
    void httpPortStatusChanged();
    void httpsPortStatusChanged();
    void conflictingProcessesChanged();
    void testRoutingNeedsUpdateChanged();
    void stoppingPIDChanged();
    void stopProcessMessageChanged();
    void updateChecksChanged();
    void installedToolchainsChanged();
    void projectSettingsRequestChanged();
    void updateAllRequestChanged();
    void isUpdatingAllProjectsChanged();
    void bulkUpdateProgressChanged();
    void bulkUpdateStartedAtChanged();
    void bulkUpdateProjectIDChanged();
    void buildFolderUsageChanged();
    void cleaningBuildFolderIDsChanged();
    void buildFolderSweepProgressChanged();
    void buildFolderSweepStartedAtChanged();
    void handoffFailureChanged();
    void ownsConfigurationChanged();
    void ownershipRefusedChanged();
    void ownershipSettledChanged();
    void uninstalledChanged();
    void unreachableProjectIDsChanged();
    void daemonChanged();
    void daemonServersChanged();
    // A save of config.json failed; the text says why.
    void configurationSaveFailed(const QString& message);
    // The owner of the services refused a folder given to addProject.
    void projectAddFailed(const QString& message);
    // An update of the project was answered: stored with its files written,
    // or refused (its records are then read back).
    void projectStored(const QMUUID& projectID);
    void projectOperationFailureChanged();
    void testRoutingFailureChanged();
    void caTrustChanged();
    void isTrustingCAChanged();
    void caTrustFailureChanged();
    void caTrustOfferRequestChanged();

private:
    // `git worktree repair` in the folder, on the kit thread; what went wrong, if anything.
    qm::async<std::optional<std::string>> repairWorktreeLinks(std::filesystem::path folder);
    void saveConfiguration();
    void projectsDidChange(const QMProjectList& before);
    void reconcileServerViewModels();
    QMServerViewModel* makeServerViewModel(const QMProject& project);
    void reconcileSidebarLayout();
    void saveSidebarLayout();
    void setDaemon(std::shared_ptr<QMAppBackend> backend);
    struct SkippedOutput;
    void subscribeToDaemonEvents(std::shared_ptr<QMEventStream> stream);
    qm::async<void> readDaemonEvents(std::shared_ptr<QMEventStream> stream, std::shared_ptr<SkippedOutput> skipped);
    // The console lines the daemon kept of each server it reports, read into
    // the server models before its log events are followed.
    qm::async<void> loadConsoleBacklogs(std::shared_ptr<QMAppBackend> backend);
    // Which events of `batch` (among its first `count`) are log lines the
    // loaded backlogs showed already.
    std::vector<bool> linesTheBacklogsShowed(const std::vector<QMEvent>& batch, std::size_t count) const;
    void apply(const QMEvent& event);
    void applyStatus(const QMFullStatus& status);
    void applyServer(const QMServer& record);
    void reconcileWatch(const QMUUID& projectID);
    void applyNetwork(const QMNetworkStatus& network);
    void recordProxyRequests(const QMEvent::RequestLogged& requests);
    void handleDaemonConnectionLost();
    void stopServers(const QMUUIDSet& whoseFoldersWentAway);
    void applyStoredProject(const QMProject& project);
    void forgetPackageState(const QMUUID& id);
    // addProject's checks; the name the project will carry.
    std::string nameOfProjectToAdd(const std::filesystem::path& url) const;
    QMProject addProjectHere(const std::filesystem::path& url, std::string name);
    qm::async<std::optional<QMProject>> sendAddProject(std::shared_ptr<QMAppBackend> backend, std::string path);
    void sendInBackground(QMDaemonCommand command);
    void sendProjectUpdate(QMProject project);
    qm::async<void> changeTestRouting(QMDaemonCommand command);
    // After an HTTPS domain was added: asks the window to offer trusting the
    // authority when it is not trusted yet.
    qm::async<void> offerCATrustIfNeeded();
    struct CATrustState {
        bool installed = false;
        bool browsers = false;
        bool systemWide = false;
    };
    void setCATrust(CATrustState state);
    void setIsTrustingCA(bool value);
    void setCATrustFailure(QMOptionalText value);
    void keepTask(QMTask task);
    QMProject* storedProject(const QMUUID& id);

    QMProjectList projects_;
    QMSidebarLayout sidebarLayout_;
    QMSidebarSelectionSet selectedSidebarItems_;
    QMDatabaseList databases_;
    bool isStartupComplete_ = false;
    bool dnsRunning_ = false;
    std::int64_t dnsPort_ = 5300;
    bool proxyRunning_ = false;
    bool proxyTLSRunning_ = false;
    std::int64_t proxyHTTPPort_ = defaultProxyHTTPPort;
    std::int64_t proxyTLSPort_ = defaultProxyTLSPort;
    bool testRoutingEnabled_ = false;
    bool isUpdatingTestRouting_ = false;
    bool testRoutingPortConflict_ = false;
    QMOptionalInt testRoutingExpectedPort_;
    QMPortAvailability httpPortStatus_ = QMPortAvailability::available();
    QMPortAvailability httpsPortStatus_ = QMPortAvailability::available();
    QMListeningProcessList conflictingProcesses_;
    bool testRoutingNeedsUpdate_ = false;
    QMOptionalPID stoppingPID_;
    QMOptionalText stopProcessMessage_;
    QMUpdateCheckMap updateChecks_;
    QMToolchainList installedToolchains_;
    QMOptionalUUID projectSettingsRequest_;
    bool updateAllRequest_ = false;
    bool isUpdatingAllProjects_ = false;
    QMOptionalSweepProgress bulkUpdateProgress_;
    QMOptionalDate bulkUpdateStartedAt_;
    QMOptionalUUID bulkUpdateProjectID_;
    QMBuildFolderUsageMap buildFolderUsage_;
    QMUUIDSet cleaningBuildFolderIDs_;
    QMOptionalSweepProgress buildFolderSweepProgress_;
    QMOptionalDate buildFolderSweepStartedAt_;
    QMOptionalHandoffFailure handoffFailure_;
    bool ownsConfiguration_ = true;
    bool ownershipRefused_ = false;
    bool uninstalled_ = false;
    QMUUIDSet unreachableProjectIDs_;

    std::shared_ptr<QMPersistenceService> persistenceService_;
    std::shared_ptr<QMSidebarLayoutStore> sidebarLayoutStore_;
    std::shared_ptr<QMUpdateCheckStore> updateCheckStore_;
    std::shared_ptr<QMPackageSnapshots> packageSnapshots_;
    std::map<QMUUID, QMServerViewModel*> serverViewModels_;
    QPointer<QMDatabaseViewModel> databaseViewModel_;
    QPointer<QMServiceViewModel> serviceViewModel_;
    std::shared_ptr<QMAppBackend> daemon_;
    QMServerMap daemonServers_;
    QMTask daemonEventTask_;
    // The backlogs read at the last attach, by project, until the events that
    // were waiting then have been applied.
    std::map<QMUUID, std::vector<std::string>> consoleBacklogs_;
    QMTask volumeWatchTask_;
    std::int64_t handoffAttempts_ = 0;
    std::optional<qm::Executor> kit_;
    std::optional<std::string> configurationSaveError_;
    std::optional<QMProjectOperationFailure> projectOperationFailure_;
    std::vector<EnginePortMove> enginePortMoves_;
    // Asks the owner's status after an engine's record moved port.
    void askAfterEngineMove();
    enum class EngineMoveAsk { idle, asking, again };
    EngineMoveAsk engineMoveAsk_ = EngineMoveAsk::idle;
    std::uint64_t engineMoveAsks_ = 0;
    // Project updates sent and not answered yet, and whether a project list
    // from the owner waited for them.
    int projectUpdatesInFlight_ = 0;
    bool projectsEventDeferred_ = false;
    // Updates not answered yet, by project.
    std::map<QMUUID, int> storesInFlight_;
    void projectStoreBegan(const QMUUID& id) { ++storesInFlight_[id]; }
    void projectStoreEnded(const QMUUID& id);
    // Fire-and-forget work started by operations; cancelled with the model.
    std::vector<QMTask> tasks_;
    QMOptionalText testRoutingFailure_;
    QMCATrustPlaces caTrustPlaces_;
    bool caInstalled_ = false;
    bool caTrustedByBrowsers_ = false;
    bool caTrustedSystemWide_ = false;
    bool isTrustingCA_ = false;
    QMOptionalText caTrustFailure_;
    bool caTrustOfferRequest_ = false;
};
