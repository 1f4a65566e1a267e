// The package-update checks and the update-all sweep; build-folder usage and
// cleaning, one project or a sweep.

#include "ViewModels/App/QMAppViewModel.hpp"

#include "ViewModels/QMProperty.hpp"

// Keeps the stored update checks, and runs package updates and build-folder cleaning for one
// project or many. A sweep handles its projects one after another and tests for cancellation
// before each. Its progress and start time are members that also guard against a second run, and a
// local object clears them on every way out. Since this object can be deleted during a wait, a
// QPointer to it is tested before its members are used again.
void QMAppViewModel::loadUpdateChecks() { setUpdateChecks(updateCheckStore_->load()); }

void QMAppViewModel::recordUpdateCheck(const QMUpdateCheck& check, const QMUUID& projectID) {
    // The store returns the checks as they stand with the new one recorded, and that result
    // replaces the member, so the two stay in step.
    setUpdateChecks(updateCheckStore_->record(check, projectID));
}

QMProjectList QMAppViewModel::projectsWithUpdates() const {
    QMProjectList list;
    for (const auto& project : projects_)
        if (auto it = updateChecks_.find(project.id); it != updateChecks_.end() && !it->second.updates.empty())
            list.push_back(project);
    return list;
}

// Leaves out projects whose server is starting or building. Reading the status can create a server
// model, so unlike projectsWithUpdates this isn't const.
QMProjectList QMAppViewModel::projectsUpdatable() {
    QMProjectList list;
    for (const auto& project : projectsWithUpdates()) {
        auto status = serverViewModel(project)->status();
        if (status != QMServerStatus::starting && status != QMServerStatus::building) list.push_back(project);
    }
    return list;
}

qm::async<void> QMAppViewModel::updateAllProjects() {
    if (isUpdatingAllProjects_) co_return;
    // The list is fixed here, so a project whose updates are found during the sweep waits for the
    // next one.
    auto list = projectsUpdatable();
    if (list.empty()) co_return;
    QPointer<QMAppViewModel> self(this);
    setIsUpdatingAllProjects(true);
    setBulkUpdateStartedAt(qm::date::now());
    struct Reset {
        QPointer<QMAppViewModel> self;
        ~Reset() {
            if (!self) return;
            self->setIsUpdatingAllProjects(false);
            self->setBulkUpdateProgress(std::nullopt);
            self->setBulkUpdateStartedAt(std::nullopt);
            self->setBulkUpdateProjectID(std::nullopt);
        }
    } reset{self};
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The pointer test has to come first: the previous pass may have waited long enough for
        // this object to go, and the lines below use its members directly.
        if (!self || co_await qm::gui::isCancelled()) co_return;
        const auto& project = list[i];
        // The index counts the projects already finished, so the first of three reports 0 of 3 and
        // the last 2 of 3.
        setBulkUpdateProgress(QMSweepProgress{static_cast<std::int64_t>(i), static_cast<std::int64_t>(list.size()),
                                              project.name});
        setBulkUpdateProjectID(project.id);
        QPointer<QMServerViewModel> model = serverViewModel(project);
        co_await model->updatePackages(project, this);
    }
}

qm::async<void> QMAppViewModel::refreshBuildFolderUsage(QMProjectList list) {
    QPointer<QMAppViewModel> self(this);
    for (const auto& project : list) {
        if (!self || co_await qm::gui::isCancelled()) co_return;
        // The measurement runs on another thread, so the closure carries its own copy of the path.
        auto folder = project.path;
        // Named: g++ 12 destroys a temporary passed straight into co_await twice.
        std::function<std::optional<QMBuildFolder::Usage>()> measure = [folder] { return QMBuildFolder::usage(folder); };
        auto usage = co_await qm::offThread<std::optional<QMBuildFolder::Usage>>(std::move(measure));
        if (!self) co_return;
        // A folder that gives no measurement is stored as an empty Usage, which replaces an older
        // figure. Each project is announced as soon as it is measured.
        buildFolderUsage_[project.id] = usage.value_or(QMBuildFolder::Usage{});
        qm::notifyProperty(this, &QMAppViewModel::buildFolderUsageChanged);
    }
}

qm::async<std::int64_t> QMAppViewModel::cleanBuildFolder(QMProject project, QMBuildFolder::Depth depth,
                                                         bool stoppingServer) {
    // Without a daemon to ask, only the instance that owns the configuration may clean; any other
    // gets an exception.
    if (!daemon_ && !ownsConfiguration_) throw QMBuildFolderCleanError();
    // A project that is already being cleaned isn't cleaned twice at once; the second call reports
    // 0 bytes freed.
    if (cleaningBuildFolderIDs_.count(project.id)) co_return 0;
    QPointer<QMAppViewModel> self(this);
    cleaningBuildFolderIDs_.insert(project.id);
    qm::notifyProperty(this, &QMAppViewModel::cleaningBuildFolderIDsChanged);
    // Takes the id out again however the coroutine ends, exceptions included; an id left behind
    // would make each later clean of this project return 0.
    struct Done {
        QPointer<QMAppViewModel> self;
        QMUUID id;
        ~Done() {
            if (self && self->cleaningBuildFolderIDs_.erase(id))
                qm::notifyProperty(self.data(), &QMAppViewModel::cleaningBuildFolderIDsChanged);
        }
    } done{self, project.id};

    std::int64_t freed = 0;
    if (auto backend = daemon_) {
        auto command = QMDaemonCommand::cleanBuildFolder(project.id, depth, stoppingServer);
        auto result = co_await backend->send(std::move(command));
        // A reply of any other kind counts as an error, not as 0 bytes freed.
        auto* cleaned = std::get_if<QMDaemonResult::BuildFolderCleaned>(&result.value);
        if (!cleaned) throw QMDaemonError::invalidResponse();
        freed = cleaned->freedBytes;
    } else {
        QPointer<QMServerViewModel> model = serverViewModel(project);
        // The stop is awaited to its end, so cleaning begins only after it has finished.
        if (QMBuildFolder::mustStopServer(model->status(), stoppingServer)) {
            co_await model->stop();
            if (!self) co_return 0;
        }
        auto folder = project.path;
        std::function<std::int64_t()> clean = [folder, depth] { return QMBuildFolder::clean(folder, depth); };
        freed = co_await qm::offThread<std::int64_t>(std::move(clean));
    }
    if (!self) co_return freed;
    // Measured again so that the usage shown matches the cleaned folder. The list is a named
    // variable for the same g++ 12 reason as the closure in refreshBuildFolderUsage.
    QMProjectList measured{project};
    co_await refreshBuildFolderUsage(std::move(measured));
    co_return freed;
}

qm::async<QMBuildFolderCleanReport> QMAppViewModel::cleanBuildFolders(QMProjectList list, QMBuildFolder::Depth depth,
                                                                     bool stoppingServers) {
    QMBuildFolderCleanReport report;
    // Progress doubles as the busy flag: a call during a running sweep gets an empty report at
    // once.
    if (buildFolderSweepProgress_ || list.empty()) co_return report;
    QPointer<QMAppViewModel> self(this);
    setBuildFolderSweepStartedAt(qm::date::now());
    // However the sweep ends (done, or its task cancelled), no progress is left.
    struct Reset {
        QPointer<QMAppViewModel> self;
        ~Reset() {
            if (!self) return;
            self->setBuildFolderSweepProgress(std::nullopt);
            self->setBuildFolderSweepStartedAt(std::nullopt);
        }
    } reset{self};
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Breaks instead of throwing, so a sweep cancelled between two projects still returns what
        // it has cleaned so far.
        if (!self || co_await qm::gui::isCancelled()) break;
        const auto& project = list[i];
        setBuildFolderSweepProgress(QMSweepProgress{static_cast<std::int64_t>(i),
                                                    static_cast<std::int64_t>(list.size()), project.name});
        try {
            report.freedBytes += co_await cleanBuildFolder(project, depth, stoppingServers);
            ++report.cleaned;
        } catch (const boost::system::system_error& error) {
            // An aborted operation means the task was cancelled, so it ends the sweep; other
            // errors only put the project on the skipped list. This handler has to stand first,
            // because system_error is also a std::exception and the general one would swallow the
            // cancellation.
            if (error.code() == boost::asio::error::operation_aborted) throw;
            report.skipped.push_back({project.name, error.what()});
        } catch (const std::exception& error) {
            report.skipped.push_back({project.name, error.what()});
        }
    }
    co_return report;
}
