/*
 * Posts failures under an identifier built from the project id, so a later failure replaces the
 * earlier one and recovered() can withdraw it without stored state. The project id also travels in
 * the info, from which the click handler finds the project to open.
 */
#include "Services/Notifications/QMServerNotifier.hpp"

#include <QPointer>

QMServerNotifier::QMServerNotifier(QMUserNotifications& notifications, std::shared_ptr<QMNotifierClock> clock,
                                   std::function<bool()> isEnabled, QObject* parent)
    : QObject(parent), notifications_(notifications), clock_(std::move(clock)), isEnabled_(std::move(isEnabled)) {}

void QMServerNotifier::activate() {
    QPointer<QMServerNotifier> weak(this);
    notifications_.handle("server", [weak](const std::string&, const QMNotificationInfo& info) {
        if (!weak) return;
        auto it = info.find("projectID");
        if (it == info.end()) return;
        if (auto id = QMUUID::parse(it->second)) weak->openProject(*id);
    });
}

void QMServerNotifier::failed(const QMProject& project, const QMServerFailure& failure) {
    if (!isEnabled_() || isProjectVisible(project.id)) return;
    auto now = clock_->now();
    // Measured from the last failure that sounded, and suppressed failures don't count: of posts
    // at 0, 3 and 6 s, the first and third sound and the second is silent.
    bool sound = !lastSoundAt_ || now - *lastSoundAt_ >= soundCooldown;
    if (sound) lastSoundAt_ = now;
    QMNotificationContent content;
    auto label = QMUserNotifications::instanceLabel();
    content.title = (label ? "[" + *label + "] " : std::string()) + failure.title(project.name);
    content.body = failure.detail;
    content.threadIdentifier = "qm.servers";
    content.sound = sound;
    notifications_.post("server", identifier(project.id), content, {{"projectID", project.id.uuidString()}});
}

void QMServerNotifier::recovered(const QMUUID& projectID) { notifications_.withdraw({identifier(projectID)}); }
