// The application state's construction, its stored properties, config.json,
// the folder hand-off and the toolchains.

#include "ViewModels/App/QMAppViewModel.hpp"

#include "Services/Projects/Files/QMProjectDetector.hpp"
#include "Services/Projects/Toolchains/QMToolchainService.hpp"
#include "ViewModels/App/QMToolchainDiscoveryGate.hpp"
#include "ViewModels/QMProperty.hpp"

#include <cstdio>

// Only the sidebar arrangement is loaded here; projects and databases stay empty until
// loadConfiguration(). The body uses the member sidebarLayoutStore_, since the parameter of nearly
// the same name has been moved from by then.
QMAppViewModel::QMAppViewModel(std::shared_ptr<QMPersistenceService> persistenceService,
                               std::shared_ptr<QMSidebarLayoutStore> sidebarLayoutStore,
                               std::shared_ptr<QMUpdateCheckStore> updateCheckStore,
                               std::shared_ptr<QMPackageSnapshots> packageSnapshots, QObject* parent)
    : QObject(parent),
      persistenceService_(std::move(persistenceService)),
      sidebarLayoutStore_(std::move(sidebarLayoutStore)),
      updateCheckStore_(std::move(updateCheckStore)),
      packageSnapshots_(std::move(packageSnapshots)) {
    // The arrangement is read once; it is reconciled with the projects on their
    // first write, and nothing is saved here.
    setSidebarLayout(sidebarLayoutStore_->load());
}

// Cancels the two tasks with members of their own and whatever keepTask() still holds, before the
// state they were started for goes away.
QMAppViewModel::~QMAppViewModel() {
    daemonEventTask_.cancel();
    volumeWatchTask_.cancel();
    for (auto& task : tasks_) task.cancel();
}

// This setter and the one-line ones after it hand qm::assignProperty the field, the new value and
// the field's own change signal. A new property needs the same matching trio: a signal copied from
// a neighbouring line would compile and tell the wrong listeners.
void QMAppViewModel::setSidebarLayout(QMSidebarLayout value) { qm::assignProperty(this, sidebarLayout_, std::move(value), &QMAppViewModel::sidebarLayoutChanged); }
void QMAppViewModel::setSelectedSidebarItems(QMSidebarSelectionSet value) { qm::assignProperty(this, selectedSidebarItems_, std::move(value), &QMAppViewModel::selectedSidebarItemsChanged); }
void QMAppViewModel::setDatabases(QMDatabaseList value) { qm::assignProperty(this, databases_, std::move(value), &QMAppViewModel::databasesChanged); }
void QMAppViewModel::setIsStartupComplete(bool value) { qm::assignProperty(this, isStartupComplete_, std::move(value), &QMAppViewModel::isStartupCompleteChanged); }
void QMAppViewModel::setDnsRunning(bool value) { qm::assignProperty(this, dnsRunning_, std::move(value), &QMAppViewModel::dnsRunningChanged); }
void QMAppViewModel::setDnsPort(std::int64_t value) { qm::assignProperty(this, dnsPort_, std::move(value), &QMAppViewModel::dnsPortChanged); }
void QMAppViewModel::setProxyRunning(bool value) { qm::assignProperty(this, proxyRunning_, std::move(value), &QMAppViewModel::proxyRunningChanged); }
void QMAppViewModel::setProxyTLSRunning(bool value) { qm::assignProperty(this, proxyTLSRunning_, std::move(value), &QMAppViewModel::proxyTLSRunningChanged); }
void QMAppViewModel::setProxyHTTPPort(std::int64_t value) { qm::assignProperty(this, proxyHTTPPort_, std::move(value), &QMAppViewModel::proxyHTTPPortChanged); }
void QMAppViewModel::setProxyTLSPort(std::int64_t value) { qm::assignProperty(this, proxyTLSPort_, std::move(value), &QMAppViewModel::proxyTLSPortChanged); }
void QMAppViewModel::setTestRoutingEnabled(bool value) { qm::assignProperty(this, testRoutingEnabled_, std::move(value), &QMAppViewModel::testRoutingEnabledChanged); }
void QMAppViewModel::setIsUpdatingTestRouting(bool value) { qm::assignProperty(this, isUpdatingTestRouting_, std::move(value), &QMAppViewModel::isUpdatingTestRoutingChanged); }
void QMAppViewModel::setTestRoutingPortConflict(bool value) { qm::assignProperty(this, testRoutingPortConflict_, std::move(value), &QMAppViewModel::testRoutingPortConflictChanged); }
void QMAppViewModel::setTestRoutingExpectedPort(QMOptionalInt value) { qm::assignProperty(this, testRoutingExpectedPort_, std::move(value), &QMAppViewModel::testRoutingExpectedPortChanged); }
void QMAppViewModel::setHttpPortStatus(QMPortAvailability value) { qm::assignProperty(this, httpPortStatus_, std::move(value), &QMAppViewModel::httpPortStatusChanged); }
void QMAppViewModel::setHttpsPortStatus(QMPortAvailability value) { qm::assignProperty(this, httpsPortStatus_, std::move(value), &QMAppViewModel::httpsPortStatusChanged); }
void QMAppViewModel::setConflictingProcesses(QMListeningProcessList value) { qm::assignProperty(this, conflictingProcesses_, std::move(value), &QMAppViewModel::conflictingProcessesChanged); }
void QMAppViewModel::setTestRoutingNeedsUpdate(bool value) { qm::assignProperty(this, testRoutingNeedsUpdate_, std::move(value), &QMAppViewModel::testRoutingNeedsUpdateChanged); }
void QMAppViewModel::setStoppingPID(QMOptionalPID value) { qm::assignProperty(this, stoppingPID_, std::move(value), &QMAppViewModel::stoppingPIDChanged); }
void QMAppViewModel::setStopProcessMessage(QMOptionalText value) { qm::assignProperty(this, stopProcessMessage_, std::move(value), &QMAppViewModel::stopProcessMessageChanged); }
void QMAppViewModel::setUpdateChecks(QMUpdateCheckMap value) { qm::assignProperty(this, updateChecks_, std::move(value), &QMAppViewModel::updateChecksChanged); }
void QMAppViewModel::setInstalledToolchains(QMToolchainList value) { qm::assignProperty(this, installedToolchains_, std::move(value), &QMAppViewModel::installedToolchainsChanged); }
void QMAppViewModel::setProjectSettingsRequest(QMOptionalUUID value) { qm::assignProperty(this, projectSettingsRequest_, std::move(value), &QMAppViewModel::projectSettingsRequestChanged); }
void QMAppViewModel::setUpdateAllRequest(bool value) { qm::assignProperty(this, updateAllRequest_, std::move(value), &QMAppViewModel::updateAllRequestChanged); }
void QMAppViewModel::setIsUpdatingAllProjects(bool value) { qm::assignProperty(this, isUpdatingAllProjects_, std::move(value), &QMAppViewModel::isUpdatingAllProjectsChanged); }
void QMAppViewModel::setBulkUpdateProgress(QMOptionalSweepProgress value) { qm::assignProperty(this, bulkUpdateProgress_, std::move(value), &QMAppViewModel::bulkUpdateProgressChanged); }
void QMAppViewModel::setBulkUpdateStartedAt(QMOptionalDate value) { qm::assignProperty(this, bulkUpdateStartedAt_, std::move(value), &QMAppViewModel::bulkUpdateStartedAtChanged); }
void QMAppViewModel::setBulkUpdateProjectID(QMOptionalUUID value) { qm::assignProperty(this, bulkUpdateProjectID_, std::move(value), &QMAppViewModel::bulkUpdateProjectIDChanged); }
void QMAppViewModel::setBuildFolderUsage(QMBuildFolderUsageMap value) { qm::assignProperty(this, buildFolderUsage_, std::move(value), &QMAppViewModel::buildFolderUsageChanged); }
void QMAppViewModel::setCleaningBuildFolderIDs(QMUUIDSet value) { qm::assignProperty(this, cleaningBuildFolderIDs_, std::move(value), &QMAppViewModel::cleaningBuildFolderIDsChanged); }
void QMAppViewModel::setBuildFolderSweepProgress(QMOptionalSweepProgress value) { qm::assignProperty(this, buildFolderSweepProgress_, std::move(value), &QMAppViewModel::buildFolderSweepProgressChanged); }
void QMAppViewModel::setBuildFolderSweepStartedAt(QMOptionalDate value) { qm::assignProperty(this, buildFolderSweepStartedAt_, std::move(value), &QMAppViewModel::buildFolderSweepStartedAtChanged); }
void QMAppViewModel::setHandoffFailure(QMOptionalHandoffFailure value) { qm::assignProperty(this, handoffFailure_, std::move(value), &QMAppViewModel::handoffFailureChanged); }
// Whether ownership is settled is derived from other state but has a signal of its own. It is
// therefore read before and after the assignment, and the signal goes out only when the answer
// differs.
void QMAppViewModel::setOwnsConfiguration(bool value) {
    const bool settled = isOwnershipSettled();
    qm::assignProperty(this, ownsConfiguration_, std::move(value), &QMAppViewModel::ownsConfigurationChanged);
    if (settled != isOwnershipSettled()) Q_EMIT ownershipSettledChanged();
}
// Does the same for a refusal. The property's own signal comes first, so its listeners run before
// those of ownershipSettledChanged.
void QMAppViewModel::setOwnershipRefused(bool value) {
    const bool settled = isOwnershipSettled();
    qm::assignProperty(this, ownershipRefused_, std::move(value), &QMAppViewModel::ownershipRefusedChanged);
    if (settled != isOwnershipSettled()) Q_EMIT ownershipSettledChanged();
}
void QMAppViewModel::setUnreachableProjectIDs(QMUUIDSet value) { qm::assignProperty(this, unreachableProjectIDs_, std::move(value), &QMAppViewModel::unreachableProjectIDsChanged); }

// Written out instead of using qm::assignProperty because projectsDidChange() needs the old list
// to compare with. The signal is sent only for a list that differs, but the follow-up work runs on
// every call, even with an equal list.
void QMAppViewModel::setProjects(QMProjectList value) {
    qm::assertGuiThread();
    QMProjectList before = std::move(projects_);
    projects_ = std::move(value);
    // Listeners run before projectsDidChange(): they see the new projects, while the server view
    // models and the sidebar layout have not been reconciled with them yet.
    if (projects_ != before) Q_EMIT projectsChanged();
    projectsDidChange(before);
}

void QMAppViewModel::projectsDidChange(const QMProjectList& before) {
    reconcileServerViewModels();
    reconcileSidebarLayout();
    // Only paths matter for reachability, so a change to another field of a project starts no new
    // look. Paths are compared by position: going from /a, /b to /b, /a counts as a change.
    bool foldersChanged = before.size() != projects_.size();
    // The loop runs only when both lists have the same size, which keeps the index valid in each.
    for (std::size_t i = 0; !foldersChanged && i < before.size(); ++i)
        foldersChanged = before[i].path != projects_[i].path;
    if (foldersChanged) refreshProjectReachability();
}

// The pointer leads into projects_ itself and is null for an unknown id. Don't keep it across
// setProjects(), which replaces the list. A write through it sends no projectsChanged and runs
// none of the follow-up work.
QMProject* QMAppViewModel::storedProject(const QMUUID& id) {
    for (auto& project : projects_)
        if (project.id == id) return &project;
    return nullptr;
}

void QMAppViewModel::keepTask(QMTask task) {
    // Finished tasks are dropped whenever a new one arrives, so the list does not grow with every
    // task ever started. What remains is cancelled by the destructor.
    std::erase_if(tasks_, [](const QMTask& t) { return t.isFinished(); });
    tasks_.push_back(std::move(task));
}

// ---------------------------------------------------------------------------
// config.json

void QMAppViewModel::loadConfiguration() {
    // LoadError is caught ahead of std::exception because its handler does more: it starts from
    // empty lists. The general handler only logs and calls no setter, so the lists stay as they
    // were when the exception came.
    try {
        auto configuration = persistenceService_->load();
        setProjects(std::move(configuration.projects));
        setDatabases(std::move(configuration.databases));
    } catch (const QMPersistenceService::LoadError& error) {
        // Other kinds of LoadError are not logged here, yet they end in the same empty state.
        if (error.kind() == QMPersistenceService::LoadError::Kind::unreadable) {
            std::string backup = error.backupURL() ? error.backupURL()->string() : std::string("(backup failed)");
            std::fprintf(stderr,
                         "Quillmere: config.json couldn't be loaded (%s); preserved a copy at %s and started with "
                         "empty state.\n",
                         error.underlyingDescription().c_str(), backup.c_str());
        }
        // Emptied through the setters, so that listeners and the follow-up work in
        // projectsDidChange() take part as after a good load.
        setProjects({});
        setDatabases({});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Quillmere: unexpected error loading config.json \u2014 %s\n", error.what());
    }
}

void QMAppViewModel::saveConfiguration() {
    // The owner of the services (the daemon, or the kit's services in this
    // process) keeps config.json; an observer never writes it.
    if (daemon_ || !ownsConfiguration_) return;
    // Each save builds the whole configuration from the current lists; nothing is merged with what
    // the file held before.
    QMProjectConfiguration configuration;
    configuration.version = 1;
    configuration.projects = projects_;
    configuration.databases = databases_;
    try {
        persistenceService_->save(configuration);
        // Reached only when save() did not throw, so an earlier error stays recorded until a save
        // works.
        configurationSaveError_.reset();
    } catch (const std::exception& error) {
        // A failed save is logged and shown, never dropped.
        std::string message = std::string("config.json couldn't be saved: ") + error.what();
        std::fprintf(stderr, "Quillmere: %s\n", message.c_str());
        // Recorded before the signal, so a directly connected slot can already read it.
        configurationSaveError_ = message;
        Q_EMIT configurationSaveFailed(QString::fromStdString(message));
    }
}

// Works once: a second call returns before any signal. As in the ownership setters, the settled
// state is compared around the change, since it may turn with it.
void QMAppViewModel::markUninstalled() {
    if (uninstalled_) return;
    const bool settled = isOwnershipSettled();
    uninstalled_ = true;
    Q_EMIT uninstalledChanged();
    if (settled != isOwnershipSettled()) Q_EMIT ownershipSettledChanged();
}

// Throws unless a daemon or this process owns the services; otherwise the order of the tests picks
// the reason. With uninstalled_ and ownershipRefused_ both set and no owner, the caller gets the
// uninstalled error, not the read-only one. With neither set, ownership is still open and the
// error says so.
void QMAppViewModel::requireOwnerForChanges() const {
    if (uninstalled_ && !daemon_ && !ownsConfiguration_) throw QMProjectError::uninstalled();
    if (daemon_ || ownsConfiguration_) return;
    if (ownershipRefused_) throw QMProjectError::readOnly();
    throw QMProjectError::notSettled();
}

// ---------------------------------------------------------------------------
// Folder hand-off

void QMAppViewModel::reportHandoffFailure(const std::filesystem::path& url, const std::string& message) {
    // The number goes into the failure value, so two attempts with the same folder and message can
    // still be told apart.
    ++handoffAttempts_;
    // A path with a trailing slash has an empty filename: "/home/me/App/" takes "App" from its
    // parent path, while "/home/me/App" gives it directly.
    auto name = url.filename().empty() ? url.parent_path().filename() : url.filename();
    setHandoffFailure(QMHandoffFailure{handoffAttempts_, name.string(), message, url});
}

// The attempt counter is left alone, so the next failure gets a number not used before.
void QMAppViewModel::clearHandoffFailure() { setHandoffFailure(std::nullopt); }

void QMAppViewModel::reportProjectOperationFailure(const std::string& title, const std::string& message) {
    std::fprintf(stderr, "Quillmere: %s %s\n", title.c_str(), message.c_str());
    // Static, so the count runs on for the whole process instead of starting again with another
    // view model. The first failure is number 1.
    static std::int64_t failures = 0;
    projectOperationFailure_ = QMProjectOperationFailure{++failures, title, message};
    // Sent without a comparison, since each report carries a new number.
    Q_EMIT projectOperationFailureChanged();
}

void QMAppViewModel::clearProjectOperationFailure() {
    // With nothing to clear, no signal goes out.
    if (!projectOperationFailure_) return;
    projectOperationFailure_.reset();
    Q_EMIT projectOperationFailureChanged();
}

// ---------------------------------------------------------------------------
// Toolchains

qm::async<void> QMAppViewModel::refreshToolchains() {
    // Without the kit's executor there is nothing to run the discovery on, and the list stays as
    // it is.
    if (!kit_) co_return;
    // The object may be destroyed while the discovery runs. The pointer then turns null, and no
    // member may be used after the await until it has been tested.
    QPointer<QMAppViewModel> self(this);
    auto executor = *kit_;
    // With projects to show, the window shows them first (QMToolchainDiscoveryGate).
    const bool afterFirstPaint = !projects_.empty();
    // Captures nothing and takes its values as parameters, which the coroutine keeps in its own
    // frame. The discovery therefore reads no member of this object while it runs on the executor.
    auto discover = [](qm::Executor executor, bool afterFirstPaint) -> qm::async<std::vector<QMToolchain>> {
        // With an empty project list this wait is skipped and the discovery starts at once.
        if (afterFirstPaint) co_await qm::toolchains::discoveryReleased();
        auto service = std::make_shared<QMToolchainService>(executor);
        co_return co_await service->discoverToolchains();
    };
    auto operation = discover(executor, afterFirstPaint);
    auto found = co_await qm::gui::awaitOn(executor, std::move(operation));
    // The whole list is replaced by what was found, so a toolchain that is gone from the result
    // disappears here too.
    if (self) setInstalledToolchains(std::move(found));
}

// The first toolchain marked as default wins. None comes back when no entry is marked, and also
// before a discovery has filled the list.
std::optional<std::string> QMAppViewModel::defaultToolchainVersion() const {
    for (const auto& toolchain : installedToolchains_)
        if (toolchain.isDefault) return toolchain.version;
    return std::nullopt;
}

QMProjectList QMAppViewModel::projectsWithMissingToolchain() const {
    QMProjectList missing;
    // An empty list may only mean that the discovery has not finished. Without this return, every
    // project that names a version would be reported as missing its toolchain.
    if (installedToolchains_.empty()) return missing;
    for (const auto& project : projects_) {
        // A project that names no version asks for no particular toolchain and cannot miss one.
        if (!project.swiftVersion || project.swiftVersion->empty()) continue;
        bool installed = false;
        // The texts must be equal: a project asking for "6.0" is reported when only "6.0.1" is
        // installed.
        for (const auto& toolchain : installedToolchains_) installed = installed || toolchain.version == *project.swiftVersion;
        if (!installed) missing.push_back(project);
    }
    return missing;
}

std::string QMAppViewModel::executableTargetName(const QMProject& project) const {
    // The detector works from the project's path on every call, and nothing is kept between calls.
    // "App" stands in when it finds no name.
    return QMProjectDetector{}.executableTargetName(project.path).value_or("App");
}

std::string QMAppViewModel::verb(ServerBatchAction action) {
    // The switch has no default, so a compiler that warns about unhandled enumerators can point
    // here when an action is added.
    switch (action) {
    case ServerBatchAction::start: return "Start";
    case ServerBatchAction::stop: return "Stop";
    case ServerBatchAction::restart: return "Restart";
    }
    // Reached only by a value outside the cases above; it also gives the function a result on
    // every path.
    return "";
}
