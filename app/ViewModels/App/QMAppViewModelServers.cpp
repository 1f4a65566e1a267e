// One server model per project, and the actions on many servers at once.

#include "ViewModels/App/QMAppViewModel.hpp"

#include "Core/QMPreferenceStore.hpp"
#include "ViewModels/Databases/QMDatabaseViewModel.hpp"
#include "ViewModels/QMProperty.hpp"

namespace {

// A batch action passes over projects whose status doesn't fit. A starting server can be stopped
// but not restarted, and one that is stopping fits none of the three actions.
bool isEligible(QMServerStatus status, QMAppViewModel::ServerBatchAction action) {
    using S = QMServerStatus;
    switch (action) {
    case QMAppViewModel::ServerBatchAction::start: return status == S::stopped || status == S::error;
    case QMAppViewModel::ServerBatchAction::stop:
        return status == S::starting || status == S::building || status == S::running;
    case QMAppViewModel::ServerBatchAction::restart: return status == S::building || status == S::running;
    }
    return false;
}

}  // namespace

void QMAppViewModel::setDatabaseViewModel(QMDatabaseViewModel* model) { databaseViewModel_ = model; }

QMServerViewModel* QMAppViewModel::existingServerViewModel(const QMUUID& projectID) const {
    auto it = serverViewModels_.find(projectID);
    return it == serverViewModels_.end() ? nullptr : it->second;
}

QMServerViewModel* QMAppViewModel::serverViewModel(const QMProject& project) {
    // The first request for a project creates its model and stores it; later requests get the same
    // one. Callers that only want to look without creating use existingServerViewModel.
    if (auto* model = existingServerViewModel(project.id)) return model;
    auto* model = makeServerViewModel(project);
    serverViewModels_[project.id] = model;
    return model;
}

QMServerViewModel* QMAppViewModel::makeServerViewModel(const QMProject& project) {
    auto* model = new QMServerViewModel(project.id, project.port, this);
    model->setDaemon(daemon_);
    if (kit_) model->setKitExecutor(*kit_);
    // The callbacks can fire after this object is gone, so they hold a QPointer and test it first.
    // The database callback then returns the project it was given, and the share tunnel throws.
    QPointer<QMAppViewModel> weak(this);
    model->startLinkedDatabases = [weak](QMProject p) -> qm::async<QMProject> {
        if (!weak) co_return p;
        co_return co_await weak->startLinkedDatabases(std::move(p));
    };
    const QMUUID id = project.id;
    model->onFailure = [weak, id](QMServerFailure failure) {
        if (!weak) return;
        // The project is looked up when the failure arrives, so the handler sees its current
        // record, and a project removed in the meantime reports nothing. Passing a copy keeps the
        // argument valid even if the handler changes the project list.
        auto* stored = weak->storedProject(id);
        if (!stored || !weak->onServerFailure) return;
        QMProject copy = *stored;
        weak->onServerFailure(copy, failure);
    };
    model->onRunning = [weak, id] {
        if (weak && weak->onServerRunning) weak->onServerRunning(id);
    };
    // Shares run on the kit thread, with the relay and tokens the settings choose.
    model->openShareTunnel = [weak](std::int64_t localPort, std::string apiKey) {
        if (!weak || !weak->kit_) throw std::runtime_error("sharing isn't available before the services are up.");
        return QMShareTunnel::opener(*weak->kit_)(localPort, std::move(apiKey));
    };
    // The daemon may have reported on this server before the model existed. The snapshot has to be
    // applied before the status is read, because that status decides whether file watching begins.
    if (auto it = daemonServers_.find(project.id); it != daemonServers_.end()) {
        model->applyDaemonSnapshot(it->second);
        if (project.rebuildsOnFileChange() && model->status() != QMServerStatus::stopped)
            model->beginWatching(project);
    }
    return model;
}

// Matches the models to projects_ in two passes: entries whose project is gone are dropped, then
// projects without a model get one. Models of projects that stay are kept, along with their state.
void QMAppViewModel::reconcileServerViewModels() {
    std::set<QMUUID> ids;
    for (const auto& project : projects_) ids.insert(project.id);
    for (auto it = serverViewModels_.begin(); it != serverViewModels_.end();) {
        if (ids.count(it->first)) {
            ++it;
            continue;
        }
        // Released without being stopped: the operation that took the project
        // away stops its server.
        it->second->deleteLater();
        // deleteLater defers the deletion to the event loop, so the entry has to go now or a
        // lookup could still return the dying model. erase also yields the next valid iterator.
        it = serverViewModels_.erase(it);
    }
    for (const auto& project : projects_)
        if (!serverViewModels_.count(project.id)) serverViewModels_[project.id] = makeServerViewModel(project);
}

// Starts the linked database first and the Redis one after it. Either wait can outlast this object
// or the database model, so the pointers are tested again after each.
qm::async<QMProject> QMAppViewModel::startLinkedDatabases(QMProject project) {
    QPointer<QMAppViewModel> self(this);
    QPointer<QMDatabaseViewModel> databases = databaseViewModel_;
    if (!databases) co_return project;
    if (auto linked = database(project)) {
        co_await databases->ensureDatabaseRunning(*linked, this);
        if (!self || !databases) co_return project;
    }
    if (auto linked = redis(project)) {
        co_await databases->ensureDatabaseRunning(*linked, this);
        if (!self) co_return project;
    }
    // The record may have changed during the waits, so the stored one is preferred; the argument
    // is the fallback when the project is no longer stored.
    if (auto* stored = storedProject(project.id)) co_return *stored;
    co_return project;
}

// Keeps the order of the list and judges each project by its status at this moment. Asking for the
// status creates a missing server model, which is why this can't be const.
QMProjectList QMAppViewModel::projects(const QMProjectList& list, ServerBatchAction eligibleFor) {
    QMProjectList eligible;
    for (const auto& project : list)
        if (isEligible(serverViewModel(project)->status(), eligibleFor)) eligible.push_back(project);
    return eligible;
}

// Returns without waiting for the work; stopServers with a project list is the variant that waits.
// Eligibility is settled once, before the first task is spawned.
void QMAppViewModel::perform(ServerBatchAction action, const QMProjectList& list) {
    for (const auto& project : projects(list, action)) {
        QPointer<QMServerViewModel> model = serverViewModel(project);
        // The model may be deleted before the task gets to run, so it travels as a QPointer. It is
        // a parameter, not a capture, because the lambda object is gone by the end of this loop
        // pass.
        auto work = [](QPointer<QMServerViewModel> model, ServerBatchAction action, QMProject project) -> qm::async<void> {
            if (!model) co_return;
            switch (action) {
            case ServerBatchAction::start: co_await model->start(project); break;
            case ServerBatchAction::stop: co_await model->stop(); break;
            case ServerBatchAction::restart: co_await model->restart(project); break;
            }
        };
        keepTask(QMTask::spawn(work(model, action, project)));
    }
}

qm::async<void> QMAppViewModel::stopServers(QMProjectList list) {
    // Every stop runs at once; this waits for all of them.
    auto eligible = projects(list, ServerBatchAction::stop);
    std::vector<std::shared_ptr<QMOneShot<void>>> done;
    for (const auto& project : eligible) {
        QPointer<QMServerViewModel> model = serverViewModel(project);
        // One slot per stop, shared between this coroutine and the completion callback, so it
        // stays valid for whichever of them ends last.
        auto slot = std::make_shared<QMOneShot<void>>();
        done.push_back(slot);
        auto work = [](QPointer<QMServerViewModel> model) -> qm::async<void> {
            if (model) co_await model->stop();
        };
        auto task = QMTask::spawn(work(model), [slot] { slot->succeed(); });
        task.detach();
    }
    // Waiting in list order adds no time, since the stops overlap: two that need 2 and 5 seconds
    // take about 5 together.
    for (auto& slot : done) co_await slot->wait();
}

void QMAppViewModel::stopServers(const QMUUIDSet& whoseFoldersWentAway) {
    // The daemon watches its own folders; an observer runs nothing.
    if (isDaemonMode() || !ownsConfiguration_ || whoseFoldersWentAway.empty()) return;
    QMProjectList gone;
    for (const auto& project : projects_)
        if (whoseFoldersWentAway.count(project.id)) gone.push_back(project);
    for (const auto& project : projects(gone, ServerBatchAction::stop)) {
        QPointer<QMServerViewModel> model = serverViewModel(project);
        // The reason is read here, before the task runs, and goes along to stop, so the server
        // model is told why it was stopped.
        auto status = QMProjectReachability::status(project.path);
        auto work = [](QPointer<QMServerViewModel> model, QMProjectReachability::Status status) -> qm::async<void> {
            if (model) co_await model->stop(status);
        };
        keepTask(QMTask::spawn(work(model, status)));
    }
}
