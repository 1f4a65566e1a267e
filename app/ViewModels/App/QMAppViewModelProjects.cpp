// Adding, changing, renaming, relocating and removing projects, and the checks
// the project sheets ask of the list.

#include "ViewModels/App/QMAppViewModel.hpp"

#include "Core/QMDate.hpp"
#include "Models/Env/QMEngineUse.hpp"
#include "Models/Env/QMSQLiteProjectFile.hpp"
#include "Platform/QMTrash.hpp"
#include "Protocol/QMDaemonError.hpp"
#include "Services/Projects/Files/QMEnvFileWriter.hpp"
#include "Services/Projects/Files/QMGitService.hpp"
#include "Services/Projects/Files/QMProjectDetector.hpp"
#include "Services/Projects/Files/QMProjectRelocation.hpp"
#include "Services/Projects/Files/QMSwiftVersionFile.hpp"
#include "Services/Projects/Scaffold/QMProjectScaffold.hpp"
#include "Services/Projects/Servers/QMPortAllocator.hpp"
#include "Services/Projects/Servers/QMPortScanner.hpp"
#include "ViewModels/QMProperty.hpp"

#include <algorithm>
#include <cctype>

namespace fs = std::filesystem;

namespace {

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// One folder is one project: the path with ".", ".." and a trailing "/"
// resolved, and symbolic links followed as far as the folder exists.
std::string standardised(const fs::path& path) {
    std::error_code error;
    auto resolved = fs::weakly_canonical(path, error);
    return QMProjectRelocation::normalized(error ? path : resolved);
}

// A project's new name without the spaces and tabs around it; line breaks stay.
std::string trimmedName(const std::string& name) {
    std::size_t start = 0, end = name.size();
    while (start < end && (name[start] == ' ' || name[start] == '\t')) ++start;
    while (end > start && (name[end - 1] == ' ' || name[end - 1] == '\t')) --end;
    return name.substr(start, end - start);
}

}  // namespace

bool QMAppViewModel::projectNameExists(const std::string& name, const std::optional<QMUUID>& excluding) const {
    const auto wanted = lowercased(name);
    return std::any_of(projects_.begin(), projects_.end(), [&](const QMProject& p) {
        return (!excluding || p.id != *excluding) && lowercased(p.name) == wanted;
    });
}

bool QMAppViewModel::projectPortExists(std::int64_t port, const std::optional<QMUUID>& excluding) const {
    return std::any_of(projects_.begin(), projects_.end(),
                       [&](const QMProject& p) { return (!excluding || p.id != *excluding) && p.port == port; });
}

bool QMAppViewModel::domainHostnameInUse(const std::string& hostname, const std::optional<QMUUID>& excluding) const {
    return projectWithDomain(hostname, excluding) != nullptr;
}

const QMProject* QMAppViewModel::projectWithDomain(const std::string& hostname,
                                                   const std::optional<QMUUID>& excluding) const {
    const auto wanted = lowercased(hostname);
    auto found = std::find_if(projects_.begin(), projects_.end(), [&](const QMProject& p) {
        return (!excluding || p.id != *excluding) && p.domain && lowercased(p.domain->hostname) == wanted;
    });
    return found == projects_.end() ? nullptr : &*found;
}

QMProjectList QMAppViewModel::activeProjects(QMDatabaseType using_) {
    QMProjectList active;
    for (const auto& project : QMEngineUse::projects(using_, projects_, databases_)) {
        auto status = serverViewModel(project)->status();
        if (status == QMServerStatus::starting || status == QMServerStatus::building ||
            status == QMServerStatus::running)
            active.push_back(project);
    }
    return active;
}

std::optional<QMUUID> QMAppViewModel::projectIDAt(const fs::path& folder) const {
    const auto wanted = standardised(folder);
    for (const auto& project : projects_)
        if (standardised(project.path) == wanted) return project.id;
    return std::nullopt;
}

std::string QMAppViewModel::nameOfProjectToAdd(const fs::path& url) const {
    QMProjectDetector detector;
    if (!detector.isVaporProject(url)) throw QMProjectError::notAVaporProject();
    const auto folder = standardised(url);
    for (const auto& project : projects_)
        if (standardised(project.path) == folder) throw QMProjectError::alreadyAdded();
    auto named = url.filename().empty() ? url.parent_path() : url;
    auto name = detector.projectName(url).value_or(named.filename().string());
    if (projectNameExists(name, std::nullopt)) throw QMProjectError::duplicateName(name);
    return name;
}

void QMAppViewModel::addProject(const fs::path& url) {
    QPointer<QMAppViewModel> self(this);
    addProject(url, [self](std::optional<QMUUID> id) {
        if (self && id) self->setSelectedProjectID(*id);
    });
}

void QMAppViewModel::addProject(const fs::path& url, std::function<void(std::optional<QMUUID>)> added) {
    auto name = nameOfProjectToAdd(url);
    requireOwnerForChanges();
    if (auto backend = daemon_) {
        auto work = [](QPointer<QMAppViewModel> self, std::shared_ptr<QMAppBackend> backend, std::string path,
                       std::function<void(std::optional<QMUUID>)> added) -> qm::async<void> {
            if (!self) co_return;
            auto adding = self->sendAddProject(std::move(backend), std::move(path));
            auto project = co_await std::move(adding);
            if (self && added) added(project ? std::optional<QMUUID>(project->id) : std::nullopt);
        };
        keepTask(QMTask::spawn(work(QPointer<QMAppViewModel>(this), backend, url.string(), std::move(added))));
        return;
    }
    auto record = addProjectHere(url, std::move(name));
    if (added) added(record.id);
}

qm::async<std::optional<QMProject>> QMAppViewModel::addProjectAndWait(fs::path url) {
    auto name = nameOfProjectToAdd(url);
    requireOwnerForChanges();
    std::optional<QMProject> project;
    if (auto backend = daemon_) {
        QPointer<QMAppViewModel> self(this);
        project = co_await sendAddProject(std::move(backend), url.string());
        if (!self) co_return project;
    } else {
        project = addProjectHere(url, std::move(name));
    }
    if (project) setSelectedProjectID(project->id);
    co_return project;
}

qm::async<std::optional<QMProject>> QMAppViewModel::sendAddProject(std::shared_ptr<QMAppBackend> backend,
                                                                   std::string path) {
    QPointer<QMAppViewModel> self(this);
    try {
        auto command = QMDaemonCommand::addProject(std::move(path));
        auto result = co_await backend->send(std::move(command));
        if (!self) co_return std::nullopt;
        if (auto* added = std::get_if<QMDaemonResult::Project>(&result.value)) {
            // The owner's event may still be on its way: the new record
            // is shown at once, and the event replaces the list.
            if (!storedProject(added->_0.id)) {
                auto list = projects();
                list.push_back(added->_0);
                setProjects(std::move(list));
            }
            co_return added->_0;
        }
    } catch (...) {
        if (qm::gui::isCancellation(std::current_exception())) throw;
        // The owner refused the folder: whoever asked is told why.
        if (self) Q_EMIT projectAddFailed(QString::fromStdString(qm::errorDescription(std::current_exception())));
    }
    co_return std::nullopt;
}

QMProject QMAppViewModel::addProjectHere(const fs::path& url, std::string name) {
    QMProjectDetector detector;
    std::set<int> taken;
    for (const auto& project : projects_) taken.insert(static_cast<int>(project.port));
    const auto variables = detector.environmentVariables(url);
    const int port = QMPortAllocator::nextAvailable(static_cast<int>(detector.detectPort(url)), taken,
                                                    QMPortScanner::isPortAvailable);
    QMProject record;
    record.id = QMUUID::random();
    record.name = std::move(name);
    record.path = url;
    record.swiftVersion = QMSwiftVersionFile::read(url);
    record.port = port;
    record.environmentVariables = variables;
    record.createdAt = qm::date::now();
    record.lastOpenedAt = record.createdAt;
    // The project is kept with what .env holds before a taken PORT moves in
    // the file: a stop in between leaves no .env changed for a project never added.
    auto list = projects_;
    list.push_back(record);
    setProjects(std::move(list));
    saveConfiguration();
    if (auto moved = QMPortAllocator::applying(port, variables)) {
        std::optional<std::string> failure;
        try {
            std::error_code error;
            QMEnvFileWriter::write(*moved, variables, url, 3, error);
            if (error) failure = "Couldn't write " + (url / ".env").string() + ": " + error.message();
        } catch (const std::exception& refusal) {
            failure = refusal.what();
        }
        if (failure) {
            // The record keeps the file's PORT; the server still gets the free port.
            reportProjectOperationFailure("PORT in .env of " + record.name + " couldn't be moved to " +
                                              std::to_string(port) + ", the port its server gets here.",
                                          *failure);
        } else {
            record.environmentVariables = std::move(*moved);
            auto updated = projects_;
            for (auto& p : updated)
                if (p.id == record.id) p.environmentVariables = record.environmentVariables;
            setProjects(std::move(updated));
            saveConfiguration();
        }
    }
    return record;
}

qm::async<QMProject> QMAppViewModel::daemonCreateProject(QMProjectScaffoldOptions options) {
    requireOwnerForChanges();
    auto backend = daemon_;
    if (!backend) throw QMDaemonUnsupported("Project creation");
    QPointer<QMAppViewModel> self(this);
    auto command = QMDaemonCommand::createProject(std::move(options));
    auto result = co_await backend->send(std::move(command));
    auto* created = std::get_if<QMDaemonResult::Project>(&result.value);
    if (!created) throw QMDaemonUnsupported("Project creation");
    if (self) {
        if (!self->storedProject(created->_0.id)) {
            auto list = self->projects();
            list.push_back(created->_0);
            self->setProjects(std::move(list));
        }
        self->setSelectedProjectID(created->_0.id);
    }
    co_return created->_0;
}

void QMAppViewModel::updateProject(QMProject project) {
    requireOwnerForChanges();
    if (project.domain && project.domain->targetPort != project.port) project.domain->targetPort = project.port;
    if (auto* stored = storedProject(project.id); stored && stored->environmentVariables != project.environmentVariables)
        requireEnvironmentFits(project.environmentVariables, &stored->environmentVariables);
    // Counted before the list changes, so that whoever compares the records
    // with the files on that change knows the files are still on their way.
    projectStoreBegan(project.id);
    std::optional<std::vector<QMEnvironmentVariable>> previous;
    const auto replaceInList = [this](const QMProject& record) {
        auto list = projects_;
        for (auto& p : list)
            if (p.id == record.id) {
                p = record;
                break;
            }
        setProjects(std::move(list));
    };
    const bool stored = storedProject(project.id) != nullptr;
    if (auto* found = storedProject(project.id)) {
        project = QMProjectRelocation::keepingLocation(*found, project);
        previous = found->environmentVariables;
        replaceInList(project);
    }
    if (daemon_) {
        sendProjectUpdate(project);
        return;
    }
    // .env first, then the configuration that says so: a .env that can't be
    // written keeps what it holds, the record keeps it too, and the window
    // says why.
    std::optional<std::string> failure;
    try {
        std::error_code error;
        QMEnvFileWriter::write(project.environmentVariables, previous, project.path, 3, error);
        if (error) failure = "Couldn't write " + (project.path / ".env").string() + ": " + error.message();
    } catch (const std::exception& refusal) {
        failure = refusal.what();
    }
    if (failure && previous) {
        project.environmentVariables = *previous;
        replaceInList(project);
    }
    if (stored) saveConfiguration();
    if (failure) reportProjectOperationFailure("Couldn\u2019t save the changes to " + project.name + ".", *failure);
    projectStoreEnded(project.id);
    Q_EMIT projectStored(project.id);
}

void QMAppViewModel::projectStoreEnded(const QMUUID& id) {
    auto it = storesInFlight_.find(id);
    if (it != storesInFlight_.end() && --it->second <= 0) storesInFlight_.erase(it);
}

void QMAppViewModel::sendProjectUpdate(QMProject project) {
    // The list already shows the change. The owner's project lists that arrive
    // before it has answered may predate the change, so they wait (see apply)
    // and the owner's records are read once the last update is answered. When
    // the owner refuses an update, it was never stored: a notice says why, and
    // the records read back show what is stored.
    struct InFlight {
        QPointer<QMAppViewModel> self;
        QMUUID id;
        ~InFlight() {
            if (!self) return;
            --self->projectUpdatesInFlight_;
            self->projectStoreEnded(id);
        }
    };
    // The count goes down when the update is answered, or with the task.
    auto work = [](std::unique_ptr<InFlight> inFlight, QPointer<QMAppViewModel> self,
                   std::shared_ptr<QMAppBackend> backend, QMDaemonCommand command,
                   std::string name) -> qm::async<void> {
        bool refused = false;
        try {
            auto sending = backend->send(std::move(command));
            co_await std::move(sending);
        } catch (...) {
            if (qm::gui::isCancellation(std::current_exception())) throw;
            refused = true;
            if (self)
                self->reportProjectOperationFailure("Couldn\u2019t save the changes to " + name + ".",
                                                    qm::errorDescription(std::current_exception()));
        }
        const auto id = inFlight->id;
        inFlight.reset();
        if (!self) co_return;
        if (refused) self->projectsEventDeferred_ = true;
        if (self->projectUpdatesInFlight_ == 0 && self->projectsEventDeferred_ && self->daemon_) {
            self->projectsEventDeferred_ = false;
            auto reload = self->refreshFromDaemon();
            co_await std::move(reload);
            if (!self) co_return;
        }
        // Told once the records here are the owner's again.
        Q_EMIT self->projectStored(id);
    };
    ++projectUpdatesInFlight_;
    auto inFlight = std::make_unique<InFlight>();
    inFlight->self = this;
    inFlight->id = project.id;
    keepTask(QMTask::spawn(work(std::move(inFlight), QPointer<QMAppViewModel>(this), daemon_,
                                QMDaemonCommand::updateProject(project), project.name)));
}

void QMAppViewModel::forgetPackageState(const QMUUID& id) {
    packageSnapshots_->forget(id);
    if (updateChecks_.erase(id) > 0) qm::notifyProperty(this, &QMAppViewModel::updateChecksChanged);
    std::set<QMUUID> keeping;
    for (const auto& project : projects_)
        if (project.id != id) keeping.insert(project.id);
    updateCheckStore_->prune(keeping);
}

void QMAppViewModel::removeProject(const QMProject& project, bool dropDatabase, bool trashFolder) {
    requireOwnerForChanges();
    // The Trash takes a folder with all it holds: never one that is, or holds,
    // another project's folder (the daemon, when it runs, holds this rule).
    if (trashFolder && !daemon_)
        if (auto refusal = QMProjectRelocation::trashRefusal(project, projects_)) {
            reportProjectOperationFailure("Couldn\u2019t remove " + project.name + ".",
                                          *refusal + " Nothing was removed. Remove the project without moving its "
                                                     "folder to the Trash.");
            return;
        }
    if (auto it = serverViewModels_.find(project.id); it != serverViewModels_.end()) {
        QPointer<QMServerViewModel> model = it->second;
        serverViewModels_.erase(it);
        auto work = [](QPointer<QMServerViewModel> model) -> qm::async<void> {
            if (model) co_await model->stop();
            if (model) model->deleteLater();
        };
        keepTask(QMTask::spawn(work(model)));
    }
    forgetPackageState(project.id);

    auto moveSelection = [this, &project] {
        if (selectedProjectID() != project.id) return;
        std::optional<QMUUID> next;
        for (const auto& p : projects_)
            if (p.id != project.id) {
                next = p.id;
                break;
            }
        setSelectedProjectID(next);
    };

    if (auto backend = daemon_) {
        // The sheet that asked has closed: a refusal becomes a notice.
        auto work = [](QPointer<QMAppViewModel> self, std::shared_ptr<QMAppBackend> backend, QMDaemonCommand command,
                       std::string name) -> qm::async<void> {
            try {
                co_await backend->send(std::move(command));
            } catch (...) {
                if (qm::gui::isCancellation(std::current_exception())) throw;
                if (self)
                    self->reportProjectOperationFailure("Couldn\u2019t remove " + name + ".",
                                                        qm::errorDescription(std::current_exception()));
            }
        };
        keepTask(QMTask::spawn(work(QPointer<QMAppViewModel>(this), backend,
                                    QMDaemonCommand::removeProject(project.id, dropDatabase, trashFolder), project.name)));
        moveSelection();
        return;
    }
    if (trashFolder && QMProjectReachability::isReachable(project)) {
        try {
            QMTrash::standard()->trashItem(project.path);
        } catch (const std::exception& error) {
            reportProjectOperationFailure("Couldn\u2019t move " + project.name + " to the Trash.", error.what());
        }
    }
    auto list = projects_;
    std::erase_if(list, [&](const QMProject& p) { return p.id == project.id; });
    moveSelection();
    setProjects(std::move(list));
    saveConfiguration();
}

void QMAppViewModel::applyStoredProject(const QMProject& project) {
    auto list = projects_;
    for (auto& p : list)
        if (p.id == project.id) {
            p = project;
            setProjects(std::move(list));
            break;
        }
    refreshProjectReachability();
}

qm::async<std::optional<std::string>> QMAppViewModel::repairWorktreeLinks(fs::path folder) {
    // Git runs on the kit thread, never on this one.
    if (!kit_) co_return std::string("git can't be run before the services are up");
    auto repairing = QMGitService::repairWorktreeLinks(std::move(folder));
    co_return co_await qm::gui::awaitOn(*kit_, std::move(repairing));
}

qm::async<void> QMAppViewModel::renameProject(QMProject project, std::string newName) {
    auto name = trimmedName(newName);
    if (name.empty() || name == project.name) co_return;
    // The name becomes the folder's name: one plain path component.
    if (!QMProjectScaffold::isUsableName(name)) throw QMScaffoldError::invalidName(name);
    if (projectNameExists(name, project.id)) throw QMProjectError::duplicateName(name);
    auto destination = project.path.parent_path() / name;
    if (project.path.filename().empty()) destination = project.path.parent_path().parent_path() / name;
    std::error_code error;
    if (fs::exists(fs::symlink_status(destination, error))) throw QMProjectError::folderExists(name);
    // An observer refuses before anything is stopped or moved.
    requireOwnerForChanges();
    // Git links a checkout and its other work trees by their paths: here (the
    // owner does it on its side) a move is followed by git's own repair of
    // the links, which needs git.
    const bool worktrees = !daemon_ && QMGitService::hasWorktreeLinks(project.path);
    if (worktrees && !QMGitService::isAvailable())
        throw QMDaemonError::operationFailed(QMGitService::worktreeLinksNeedGit(project.name));

    QPointer<QMAppViewModel> self(this);
    bool wasRunning = false;
    if (auto it = serverViewModels_.find(project.id); it != serverViewModels_.end()) {
        QPointer<QMServerViewModel> model = it->second;
        wasRunning = model->status() == QMServerStatus::running;
        serverViewModels_.erase(it);
        co_await model->stop();
        if (model) model->deleteLater();
        if (!self) co_return;
    }

    if (auto backend = daemon_) {
        auto command = QMDaemonCommand::renameProject(project.id, name);
        auto result = co_await backend->send(std::move(command));
        if (!self) co_return;
        if (auto* renamed = std::get_if<QMDaemonResult::Project>(&result.value)) applyStoredProject(renamed->_0);
        co_return;
    }

    const auto oldFolder = project.path;
    fs::rename(project.path, destination);  // throws; nothing else has changed
    if (worktrees) {
        auto failure = co_await repairWorktreeLinks(destination);
        if (!self) co_return;
        if (failure) {
            // Git couldn't follow the move: the folder goes back, where its
            // links lead. Where it can't, the record follows the folder.
            bool movedBack = false;
            try {
                qmRenameNoReplace(destination, oldFolder);
                movedBack = true;
            } catch (const fs::filesystem_error&) {
            }
            if (movedBack) {
                co_await repairWorktreeLinks(oldFolder);
                if (wasRunning && self) {
                    auto restart = [](QPointer<QMAppViewModel> self, QMProject project) -> qm::async<void> {
                        if (self) co_await self->serverViewModel(project)->start(project);
                    };
                    keepTask(QMTask::spawn(restart(self, project)));
                }
                throw QMDaemonError::operationFailed(QMGitService::worktreeLinksNotKept(*failure));
            }
        }
    }
    try {
        QMProjectScaffold::rewritePackageName(destination, name);
    } catch (const std::exception&) {
    }
    // The SQLite files in the folder moved with it: their records follow.
    for (auto& database : QMSQLiteProjectFile::following(databases(), oldFolder, destination))
        updateDatabase(std::move(database));
    project.name = name;
    project.path = destination;
    project.bookmarkData.reset();
    // Written back by id: other work may have changed the list meanwhile.
    if (storedProject(project.id)) {
        auto list = projects_;
        for (auto& p : list)
            if (p.id == project.id) p = project;
        setProjects(std::move(list));
    }
    saveConfiguration();
    if (wasRunning) {
        auto restart = [](QPointer<QMAppViewModel> self, QMProject project) -> qm::async<void> {
            if (self) co_await self->serverViewModel(project)->start(project);
        };
        keepTask(QMTask::spawn(restart(self, project)));
    }
}

qm::async<void> QMAppViewModel::relocateProject(QMProject project, fs::path url) {
    QPointer<QMAppViewModel> self(this);
    if (auto backend = daemon_) {
        auto command = QMDaemonCommand::relocateProject(project.id, url.string());
        auto result = co_await backend->send(std::move(command));
        if (!self) co_return;
        if (auto* moved = std::get_if<QMDaemonResult::Project>(&result.value)) {
            applyStoredProject(moved->_0);
            // The owner stopped what ran from the old folder and runs it again
            // from the new one; the model reads its builds and watches there.
            if (auto* model = existingServerViewModel(project.id)) model->followMove(moved->_0);
        }
        co_return;
    }
    requireOwnerForChanges();
    auto relocated = QMProjectRelocation::relocated(project, url, projects_);
    relocated.bookmarkData.reset();
    if (auto it = serverViewModels_.find(project.id); it != serverViewModels_.end()) {
        QPointer<QMServerViewModel> model = it->second;
        serverViewModels_.erase(it);
        co_await model->stop();
        if (model) model->deleteLater();
        if (!self) co_return;
    }
    // The SQLite files the folder holds are found where it is now.
    for (auto& database : QMSQLiteProjectFile::following(databases(), project.path, relocated.path))
        updateDatabase(std::move(database));
    applyStoredProject(relocated);
    saveConfiguration();
}
