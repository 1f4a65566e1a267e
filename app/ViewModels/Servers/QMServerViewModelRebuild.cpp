// Rebuild on save: the server model watches the project's Swift sources and
// restarts the server shortly after a save. Watching and the wait happen in the
// application in both modes; the restart is the model's own (a restartServer
// command to the daemon).

#include "ViewModels/Servers/QMServerViewModel.hpp"

#include "Services/Projects/Watching/QMFileWatcher.hpp"
#include "ViewModels/QMProperty.hpp"

#include <QPointer>

std::string QMServerViewModel::AutoRebuild::summary() const {
    if (files.empty()) return {};
    if (files.size() == 1) return files.front();
    return files.front() + " +" + std::to_string(files.size() - 1);
}

void QMServerViewModel::setLastAutoRebuild(std::optional<AutoRebuild> value) {
    qm::assignProperty(this, lastAutoRebuild_, std::move(value), &QMServerViewModel::lastAutoRebuildChanged);
}

void QMServerViewModel::beginWatching(const QMProject& project) {
    if (watchTask_.isValid()) return;
    if (runFolder_.empty()) runFolder_ = project.path;
    ++watchGeneration_;
    // The folder is watched from here on, not from the task's first turn: a
    // save made in between is in the stream when the task reads it. A watch
    // that could not start is a finished stream.
    auto changes = std::make_shared<QMFileWatcher::Changes>(QMFileWatcher::sourceChanges(project.path, sourceEventLatency));
    watchTask_ = QMTask::spawn(watch(project, std::move(changes)));
}

void QMServerViewModel::followMove(const QMProject& project) {
    if (!runFolder_.empty()) runFolder_ = project.path;
    if (!isWatching()) return;
    endWatching();
    if (project.rebuildsOnFileChange()) beginWatching(project);
}

void QMServerViewModel::endWatching() {
    if (watchTask_.isValid()) ++watchGeneration_;
    watchTask_ = QMTask{};
    debounceTask_ = QMTask{};
    rebuildQueued_ = false;
    pendingChanges_.clear();
}

qm::async<void> QMServerViewModel::watch(QMProject project, std::shared_ptr<QMFileWatcher::Changes> changes) {
    QPointer<QMServerViewModel> self(this);
    // The watch ends with this task (cancelled by endWatching, or the model
    // going, also before its first turn); a watch that could not start ends at
    // once and the model still counts as watching until endWatching.
    for (;;) {
        auto next = changes->next();
        auto batch = co_await std::move(next);
        if (!batch || !self) co_return;
        sourceFilesChanged(*batch, project);
    }
}

void QMServerViewModel::sourceFilesChanged(const std::vector<std::filesystem::path>& files, const QMProject& project) {
    std::vector<std::string> names;
    names.reserve(files.size());
    for (const auto& file : files) names.push_back(file.filename().string());
    pendingChanges_ = std::move(names);
    // A new batch starts the wait again; it never cuts a rebuild short, since
    // the rebuild runs in a task of its own.
    debounceTask_ = QMTask::spawn(debounce(project));
}

qm::async<void> QMServerViewModel::debounce(QMProject project) {
    QPointer<QMServerViewModel> self(this);
    co_await qm::gui::sleep(rebuildDelay);
    if (!self || co_await qm::gui::isCancelled()) co_return;
    if (isRebuilding_) {
        // The rebuild under way makes one more pass when it ends.
        rebuildQueued_ = true;
        co_return;
    }
    isRebuilding_ = true;
    rebuildTask_ = QMTask::spawn(rebuild(std::move(project), watchGeneration_), [self] {
        if (self) self->isRebuilding_ = false;
    });
}

qm::async<void> QMServerViewModel::rebuild(QMProject project, std::uint64_t watch) {
    QPointer<QMServerViewModel> self(this);
    // A package update owns the build folder: wait for it to end.
    while (isUpdatingPackages_) {
        co_await qm::gui::sleep(std::chrono::milliseconds(300));
        if (!self || watch != watchGeneration_) co_return;
    }
    if (watch != watchGeneration_) co_return;
    do {
        rebuildQueued_ = false;
        setLastAutoRebuild(AutoRebuild{pendingChanges_, qm::date::now()});
        co_await restart(project);
        if (!self) co_return;
    } while (rebuildQueued_ && watch == watchGeneration_);
}
