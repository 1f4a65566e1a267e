// Which project folders are on disk, and the volume watch that re-checks it.

#include "ViewModels/App/QMAppViewModel.hpp"

#include "Platform/QMVolumeWatcher.hpp"

// Keeps the set of project ids whose folders can't be reached and answers questions from it. A
// refresh works out the set again and, when it differs, stores it and hands the ids that are new
// in it to stopServers. The volume watch refreshes once up front, then after each change the
// watcher reports. The queries take from the stored set which projects are unreachable, and look
// at a path again only to learn why.
void QMAppViewModel::refreshProjectReachability() {
    QMUUIDSet ids;
    for (const auto& project : QMProjectReachability::unreachable(projects_)) ids.insert(project.id);
    if (ids == unreachableProjectIDs_) return;
    QMUUIDSet newly;
    // With {A} stored and {A, B} found, only B is new, so A's server isn't stopped a second time.
    // This has to run before the setter replaces the old set.
    for (const auto& id : ids)
        if (!unreachableProjectIDs_.count(id)) newly.insert(id);
    setUnreachableProjectIDs(ids);
    stopServers(newly);
}

QMProjectList QMAppViewModel::unreachableProjects() const {
    QMProjectList list;
    for (const auto& project : projects_)
        if (unreachableProjectIDs_.count(project.id)) list.push_back(project);
    return list;
}

std::optional<std::string> QMAppViewModel::unreachableVolume() const {
    std::optional<std::string> volume;
    auto list = unreachableProjects();
    if (list.empty()) return std::nullopt;
    // A volume is named only if it explains every unreachable project: one other reason, or a
    // second volume, gives nullopt.
    for (const auto& project : list) {
        auto status = QMProjectReachability::status(project.path);
        if (status.kind != QMProjectReachability::Status::Kind::volumeUnmounted) return std::nullopt;
        if (!volume) volume = status.volume;
        else if (*volume != status.volume) return std::nullopt;
    }
    return volume;
}

QMProjectReachability::Status QMAppViewModel::reachability(const QMProject& project) const {
    if (!unreachableProjectIDs_.count(project.id)) return QMProjectReachability::Status::reachable();
    return QMProjectReachability::status(project.path);
}

QMProjectList QMAppViewModel::activeProjects(const std::filesystem::path& onVolumeAt) {
    return projects(QMProjectReachability::projects(projects_, onVolumeAt), ServerBatchAction::stop);
}

void QMAppViewModel::observeVolumeChanges() {
    refreshProjectReachability();
    // A repeated call replaces the earlier watch instead of adding a second one.
    volumeWatchTask_.cancel();
    auto changes = std::make_shared<QMAsyncStream<int>>();
    std::shared_ptr<QMVolumeWatcher> watcher = QMVolumeWatcher::make();
    if (!watcher->start([changes] { changes->yield(0); })) return;
    // The coroutine gets its state as parameters, which live in its frame; captures would die with
    // the lambda object when this method returns.
    auto watch = [](QPointer<QMAppViewModel> self, std::shared_ptr<QMVolumeWatcher> watcher,
                    std::shared_ptr<QMAsyncStream<int>> changes) -> qm::async<void> {
        struct StopOnExit {
            std::shared_ptr<QMVolumeWatcher> watcher;
            ~StopOnExit() { watcher->stop(); }
        } stopOnExit{watcher};
        for (;;) {
            auto change = co_await changes->next();
            if (!change || !self) co_return;
            if (co_await qm::gui::isCancelled()) co_return;
            self->refreshProjectReachability();
        }
    };
    volumeWatchTask_ = QMTask::spawn(watch(QPointer<QMAppViewModel>(this), watcher, changes));
}
