/*
 * Turns the updater's callbacks into properties with change signals and forwards user commands to
 * it. The updater reports a found version, no update, or a change in whether it can check, and the
 * matching properties follow.
 */
#include "ViewModels/Shell/QMUpdaterController.hpp"

#include "ViewModels/QMProperty.hpp"

#include <QPointer>

QMUpdaterController::QMUpdaterController(std::unique_ptr<QMSoftwareUpdater> updater, QObject* parent)
    : QObject(parent), updater_(std::move(updater)) {
    // The callbacks reach the controller only while it exists.
    QPointer<QMUpdaterController> owner(this);
    updater_->delegate.updateFound = [owner](const std::string& version) {
        if (owner) owner->markUpdateFound(version);
    };
    updater_->delegate.noUpdateFound = [owner] {
        if (owner) owner->markNoUpdate();
    };
    updater_->delegate.canCheckChanged = [owner] {
        if (owner)
            qm::assignProperty(owner.data(), owner->canCheckForUpdates_, owner->updater_->canCheckForUpdates(),
                               &QMUpdaterController::canCheckForUpdatesChanged);
    };
    // Started only after the callbacks are in place, so a report made during the start is not
    // lost. The flag is then read directly, as nobody can be connected to the signal yet.
    updater_->start();
    canCheckForUpdates_ = updater_->canCheckForUpdates();
}

QMUpdaterController::~QMUpdaterController() {
    // Drops the callbacks before the members are destroyed.
    updater_->delegate = {};
}

void QMUpdaterController::checkForUpdates() { updater_->checkForUpdates(); }

bool QMUpdaterController::automaticallyChecksForUpdates() const { return updater_->automaticallyChecksForUpdates(); }

void QMUpdaterController::setAutomaticallyChecksForUpdates(bool value) {
    updater_->setAutomaticallyChecksForUpdates(value);
}

void QMUpdaterController::markUpdateFound(const std::string& version) {
    qm::assignProperty(this, updateAvailable_, true, &QMUpdaterController::updateAvailableChanged);
    qm::assignProperty(this, availableUpdateVersion_, std::optional<std::string>(version),
                       &QMUpdaterController::availableUpdateVersionChanged);
}

// Clears the version along with the flag, so an earlier find does not linger.
void QMUpdaterController::markNoUpdate() {
    qm::assignProperty(this, updateAvailable_, false, &QMUpdaterController::updateAvailableChanged);
    qm::assignProperty(this, availableUpdateVersion_, std::optional<std::string>(),
                       &QMUpdaterController::availableUpdateVersionChanged);
}
