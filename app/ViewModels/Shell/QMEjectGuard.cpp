/*
 * Decides whether a disk can be ejected and runs the steps around it. A request first asks the
 * application state for projects active on the volume: with none, the ejector runs at once;
 * otherwise the caller gets a refusal and a coroutine makes the offer, stops the servers, looks
 * again and ejects. prompting_ marks volumes whose offer is still being worked through, and
 * promptVolume_ is set while an offer waits for its answer. The mount watcher withdraws an offer
 * by clearing promptVolume_, which the waiting coroutine checks when its alert ends.
 */
#include "ViewModels/Shell/QMEjectGuard.hpp"

#include "Platform/QMMountTable.hpp"
#include "Platform/QMVolumeWatcher.hpp"
#include "Services/Projects/Files/QMProjectReachability.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>

namespace fs = std::filesystem;

QMEjectGuard::QMEjectGuard(QMAppViewModel& appVM, QObject* parent)
    : QObject(parent), appVM_(appVM) {
    ejector = [](fs::path volume) { return QMVolumeEject::eject(std::move(volume)); };
}

QMEjectGuard::~QMEjectGuard() {
    if (watcher_) watcher_->stop();
}

void QMEjectGuard::start() {
    // watcher_ is kept only when the watcher really started, so after a failed start isActive
    // stays false and a later call tries again.
    if (watcher_) return;
    auto watcher = QMVolumeWatcher::make();
    QPointer<QMEjectGuard> self(this);
    bool started = watcher->start([self] {
        // The work is queued to the application object's thread, and self is tested there because
        // the guard may be gone by the time the queued call runs.
        QMetaObject::invokeMethod(
            qApp, [self] { if (self) self->volumesChanged(); }, Qt::QueuedConnection);
    });
    if (started) watcher_ = std::move(watcher);
}

void QMEjectGuard::volumesChanged() {
    if (!promptVolume_) return;
    // Changes to other mounts arrive here too; while the volume is still mounted its offer stands.
    if (QMProjectReachability::isMountPoint(promptVolume_->string())) return;
    // Cleared before dismiss, because ending the alert can resume offerToStop, which must already
    // find the offer withdrawn.
    promptVolume_.reset();
    if (presenter.dismiss) presenter.dismiss();
}

// MARK: - Texts

std::string QMEjectGuard::countPhrase(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " project" : " projects");
}

std::string QMEjectGuard::namesList(const std::vector<std::string>& names) {
    if (names.empty()) return "";
    if (names.size() == 1) return names[0];
    std::string text;
    // Joins all but the last name with commas: A, B, C gives "A, B" here and "A, B and C" on
    // return.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) text += (i ? ", " : "") + names[i];
    return text + " and " + names.back();
}

std::string QMEjectGuard::refusalReason(std::size_t count) {
    return "Quillmere is running " + countPhrase(count) + " from this disk.";
}

namespace {

std::vector<std::string> names(const std::vector<QMProject>& projects) {
    std::vector<std::string> result;
    for (const auto& project : projects) result.push_back(project.name);
    return result;
}

std::string quoted(const std::string& name) { return "\u201C" + name + "\u201D"; }

}  // namespace

QMEjectGuard::Alert QMEjectGuard::offerAlert(const std::vector<QMProject>& projects, const std::string& volumeName) {
    const bool one = projects.size() == 1;
    Alert alert;
    alert.message = quoted(volumeName) + " has " + countPhrase(projects.size()) + " running";
    alert.informativeText = namesList(names(projects)) + " " + (one ? "is" : "are") +
                            " running from this disk, so it can\u2019t be ejected until " +
                            (one ? "it stops" : "they stop") + ". Stop " + (one ? "it" : "them") +
                            " and eject the disk?";
    // The order matters: offerToStop takes index 0 as consent to stop and eject.
    alert.buttons = {"Stop and Eject", "Cancel"};
    return alert;
}

QMEjectGuard::Alert QMEjectGuard::cameBackAlert(const std::vector<QMProject>& live, const std::string& volumeName) {
    return Alert{Alert::Style::warning, quoted(volumeName) + " wasn\u2019t ejected",
                 namesList(names(live)) + " started again before it could be.", {"OK"}};
}

QMEjectGuard::Alert QMEjectGuard::ejectFailedAlert(std::size_t offered, const std::string& volumeName) {
    return Alert{Alert::Style::warning, quoted(volumeName) + " still couldn\u2019t be ejected",
                 std::string("Quillmere stopped its ") + (offered == 1 ? "project" : "projects") +
                     ", but another app is still using the disk \u2014 a terminal or editor open in one of the "
                     "project folders, for example. Quit or move it, then eject again.",
                 {"OK"}};
}

QMEjectGuard::Alert QMEjectGuard::ejectRefusedAlert(const std::string& volumeName, const std::string& reason) {
    return Alert{Alert::Style::warning, quoted(volumeName) + " couldn\u2019t be ejected", reason, {"OK"}};
}

std::optional<QMEjectGuard::Volume> QMEjectGuard::removableVolume(const fs::path& folder) {
    const auto table = QMMountTable::current();
    // Normalised as text only, so "." and ".." go but symbolic links are not followed.
    const auto path = folder.lexically_normal().string();
    const auto mounts = table->mountPoints();
    for (const auto& root : table->mediaRoots()) {
        // The slash keeps /media/u from matching /media/u2/disk. For /media/u/USB/site the rest is
        // "USB/site", the name "USB" and the mount point /media/u/USB.
        const auto prefix = root + "/";
        if (path.rfind(prefix, 0) != 0) continue;
        const auto rest = path.substr(prefix.size());
        const auto name = rest.substr(0, rest.find('/'));
        if (name.empty()) continue;
        const auto mountPoint = prefix + name;
        // A plain directory in a media folder, with nothing mounted on it, is passed over.
        if (std::find(mounts.begin(), mounts.end(), mountPoint) == mounts.end()) continue;
        return Volume{mountPoint, name};
    }
    return std::nullopt;
}

// MARK: - Refusing and offering

std::optional<std::string> QMEjectGuard::refusal(const fs::path& volume, const std::string& name) {
    auto live = appVM_.activeProjects(volume);
    if (live.empty()) return std::nullopt;
    if (!prompting_.count(volume)) {
        // Entered before the task is spawned, since offerToStop removes the entry at its end.
        // Attempts made in between get the reason but no second offer.
        prompting_.insert(volume);
        offers_[volume] = QMTask::spawn(offerToStop(live, volume, name));
    }
    return refusalReason(live.size());
}

std::optional<std::string> QMEjectGuard::requestEject(const fs::path& volume, const std::string& name) {
    auto reason = refusal(volume, name);
    if (reason) return reason;
    QPointer<QMEjectGuard> self(this);
    // The lambda captures nothing and takes its values as parameters, which live in the coroutine
    // frame; captures would be lost with the lambda object while the eject is still running.
    auto ejecting = [](QPointer<QMEjectGuard> self, Ejector ejector, fs::path volume,
                       std::string name) -> qm::async<void> {
        auto outcome = co_await ejector(volume);
        // After the wait the guard is reached only through self, and a successful eject ends
        // silently.
        if (outcome.ejected || !self) co_return;
        auto reporting = self->show(ejectRefusedAlert(name, outcome.error));
        co_await std::move(reporting);
    };
    ejects_.push_back(QMTask::spawn(ejecting(self, ejector, volume, name)));
    return std::nullopt;
}

qm::async<int> QMEjectGuard::show(Alert alert) {
    auto slot = std::make_shared<QMOneShot<int>>();
    // With no presenter the answer is -1, which no caller takes as consent.
    if (!presenter.present) co_return -1;
    presenter.present(alert, [slot](int button) { slot->succeed(button); });
    int button = co_await slot->wait();
    co_return button;
}

qm::async<void> QMEjectGuard::offerToStop(std::vector<QMProject> projects, fs::path volume, std::string name) {
    promptVolume_ = volume;
    auto asking = show(offerAlert(projects, name));
    int response = co_await std::move(asking);
    // Read before the reset below, which would make every offer look withdrawn. A withdrawn offer
    // stops nothing, even if the answer was 0.
    const bool withdrawn = !promptVolume_;
    promptVolume_.reset();
    if (response == 0 && !withdrawn) {
        auto acting = stopAndEject(projects, volume, name);
        co_await std::move(acting);
    }
    // Released only after stopping, ejecting and any report have finished, so the volume can be
    // offered again from here on.
    prompting_.erase(volume);
    Q_EMIT offerFinished(QString::fromStdString(volume.string()));
}

qm::async<void> QMEjectGuard::stopAndEject(std::vector<QMProject> projects, fs::path volume, std::string name) {
    auto stopping = appVM_.stopServers(projects);
    co_await std::move(stopping);
    // Asked afresh by volume, not from the list that was offered: a project may have started while
    // the coroutine was suspended, and then the disk is left alone.
    auto live = appVM_.activeProjects(volume);
    if (!live.empty()) {
        auto reporting = show(cameBackAlert(live, name));
        co_await std::move(reporting);
        co_return;
    }
    auto ejecting = ejector(volume);
    auto outcome = co_await std::move(ejecting);
    if (!outcome.ejected) {
        auto reporting = show(ejectFailedAlert(projects.size(), name));
        co_await std::move(reporting);
    }
}
