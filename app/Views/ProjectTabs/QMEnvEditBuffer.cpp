/*
 * Collects typed key and value text per variable and writes it into the stored project when a
 * single-shot timer runs out, on Return, before another change, or when the project or the view
 * goes. Storing ends in store(), which empties the buffer, edits a copy of the stored project and
 * passes it to updateProject() only if a variable really changed.
 */
#include "Views/ProjectTabs/QMEnvEditBuffer.hpp"

#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Binding/QMStateAction.hpp"

QMEnvEditBuffer::QMEnvEditBuffer(QMAppViewModel& appVM, QObject* parent) : QObject(parent), appVM_(&appVM) {
    timer_.setSingleShot(true);
    timer_.setInterval(pause_);
    connect(&timer_, &QTimer::timeout, this, &QMEnvEditBuffer::flush);
}

QMEnvEditBuffer::~QMEnvEditBuffer() {
    // Nothing typed is lost when the view goes.
    flush();
}

void QMEnvEditBuffer::setPause(std::chrono::milliseconds pause) {
    pause_ = pause;
    timer_.setInterval(pause_);
}

void QMEnvEditBuffer::setProjectID(const QMUUID& projectID) {
    if (projectID == projectID_) return;
    // Must come before projectID_ changes, since store() looks the project up by that id.
    flush();
    projectID_ = projectID;
}

void QMEnvEditBuffer::stageKey(const QMUUID& variable, const std::string& key) {
    staged_[variable].key = key;
    // start() on a running timer begins the pause again: keys at 0, 300 and 600 ms with a pause of
    // 500 lead to one store at 1100.
    timer_.start();
}

void QMEnvEditBuffer::stageValue(const QMUUID& variable, const std::string& value) {
    staged_[variable].value = value;
    timer_.start();
}

std::optional<std::string> QMEnvEditBuffer::stagedKey(const QMUUID& variable) const {
    auto it = staged_.find(variable);
    return it == staged_.end() ? std::nullopt : it->second.key;
}

std::optional<std::string> QMEnvEditBuffer::stagedValue(const QMUUID& variable) const {
    auto it = staged_.find(variable);
    return it == staged_.end() ? std::nullopt : it->second.value;
}

void QMEnvEditBuffer::flush() { store({}); }

void QMEnvEditBuffer::storeNow(const QMUUID& variable, const std::function<void(QMEnvironmentVariable&)>& change) {
    store({{variable, change}});
}

void QMEnvEditBuffer::store(const std::map<QMUUID, std::function<void(QMEnvironmentVariable&)>>& changes) {
    timer_.stop();
    // Emptied before updateProject() runs, so a slot called during the store finds nothing staged.
    auto staged = std::move(staged_);
    staged_.clear();
    if ((staged.empty() && changes.empty()) || !appVM_) return;
    // The stored project, not a copy a view holds: only the edited fields change.
    std::optional<QMProject> project;
    for (const auto& candidate : appVM_->projects())
        if (candidate.id == projectID_) project = candidate;
    if (!project) return;
    bool changed = false;
    for (auto& variable : project->environmentVariables) {
        auto before = variable;
        if (auto it = staged.find(variable.id); it != staged.end()) {
            if (it->second.key) variable.key = *it->second.key;
            if (it->second.value) variable.value = *it->second.value;
        }
        if (auto it = changes.find(variable.id); it != changes.end()) it->second(variable);
        // Text typed and then taken back compares equal, and nothing is stored.
        changed = changed || variable != before;
    }
    if (!changed) return;
    QMStateAction::run([this](const std::string& message) { Q_EMIT storeFailed(QString::fromStdString(message)); },
                       [&] { appVM_->updateProject(std::move(*project)); });
}
