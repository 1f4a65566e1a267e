#pragma once

// One system notification per failing project (build failed, did not start,
// stopped unexpectedly) unless that project is in view; withdrawn when its
// server runs again. Sounds are limited to one every 5 s, so a run of
// failures makes one sound. A click brings the project up in the main window.

#include "Core/QMUUID.hpp"
#include "Models/QMProject.hpp"
#include "Services/Notifications/QMNotifierClock.hpp"
#include "Services/Notifications/QMUserNotifications.hpp"
#include "Models/QMServerFailure.hpp"

#include <QObject>

#include <functional>
#include <optional>
#include <string>

class QMServerNotifier : public QObject {
public:
    static constexpr const char* settingKey = "qm.serverNotifications";

    QMServerNotifier(QMUserNotifications& notifications, std::shared_ptr<QMNotifierClock> clock,
                     std::function<bool()> isEnabled, QObject* parent = nullptr);

    double soundCooldown = 5.0;
    std::function<bool(const QMUUID&)> isProjectVisible = [](const QMUUID&) { return false; };
    std::function<void(const QMUUID&)> openProject = [](const QMUUID&) {};

    void activate();
    static std::string identifier(const QMUUID& projectID) { return "qm.server." + projectID.uuidString(); }
    void failed(const QMProject& project, const QMServerFailure& failure);
    void recovered(const QMUUID& projectID);

    const std::optional<double>& lastSoundAt() const { return lastSoundAt_; }

private:
    QMUserNotifications& notifications_;
    std::shared_ptr<QMNotifierClock> clock_;
    std::function<bool()> isEnabled_;
    std::optional<double> lastSoundAt_;
};
