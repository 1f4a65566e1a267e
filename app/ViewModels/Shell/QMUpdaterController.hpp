#pragma once

// The application's view of its software updater: whether a check can start
// now, whether the last check found an update and which version, the check
// action and the automatic-check setting (kept by the updater itself).

#include "Services/Updates/QMSoftwareUpdater.hpp"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <string>

class QMUpdaterController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
    Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY updateAvailableChanged)
    Q_PROPERTY(QString availableUpdateVersion READ availableUpdateVersionText NOTIFY availableUpdateVersionChanged)

public:
    // Starts the updater at once.
    explicit QMUpdaterController(std::unique_ptr<QMSoftwareUpdater> updater, QObject* parent = nullptr);
    ~QMUpdaterController() override;

    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    bool updateAvailable() const { return updateAvailable_; }
    const std::optional<std::string>& availableUpdateVersion() const { return availableUpdateVersion_; }
    QString availableUpdateVersionText() const { return QString::fromStdString(availableUpdateVersion_.value_or("")); }

    void checkForUpdates();
    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool value);

    QMSoftwareUpdater& updater() { return *updater_; }

Q_SIGNALS:
    void canCheckForUpdatesChanged();
    void updateAvailableChanged();
    void availableUpdateVersionChanged();

private:
    void markUpdateFound(const std::string& version);
    void markNoUpdate();

    bool canCheckForUpdates_ = false;
    bool updateAvailable_ = false;
    std::optional<std::string> availableUpdateVersion_;
    std::unique_ptr<QMSoftwareUpdater> updater_;
};
