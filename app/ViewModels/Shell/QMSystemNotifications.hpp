#pragma once

// The application's system notifications, made and wired in their fixed
// order: the gate over the desktop's notification server, then the mail, the
// notice and the server notifiers. The server notifier hears the application
// state's failures and recoveries; the shell gives each notifier its window
// callbacks (what is in front, what to open) and feeds the mail notifier the
// caught and removed messages, and the notice notifier the notice list.

#include "Core/QMPreferenceStore.hpp"
#include "Services/Notifications/QMMailNotifier.hpp"
#include "Services/Notifications/QMNoticeNotifier.hpp"
#include "Services/Notifications/QMServerNotifier.hpp"
#include "Services/Notifications/QMUserNotifications.hpp"

#include <functional>
#include <memory>

class QMAppViewModel;

class QMSystemNotifications {
public:
    // `licenceAccepted` answers whether the licence agreement is accepted; the
    // server and mail notifiers stay quiet until it is.
    QMSystemNotifications(std::shared_ptr<QMNotificationServer> server, QMPreferenceStore& store,
                          std::function<bool()> licenceAccepted,
                          std::shared_ptr<QMNotifierClock> clock = QMNotifierClock::system());

    // Registers the three settings (on by default), activates the gate, then
    // the mail, notice and server notifiers, and hooks the server notifier to
    // the application state's failure and running reports.
    void activate(QMAppViewModel& appVM);

    QMUserNotifications& notifications() { return notifications_; }
    QMMailNotifier& mail() { return mail_; }
    QMNoticeNotifier& notices() { return notices_; }
    QMServerNotifier& servers() { return servers_; }

private:
    QMPreferenceStore& store_;
    QMUserNotifications notifications_;
    QMMailNotifier mail_;
    QMNoticeNotifier notices_;
    QMServerNotifier servers_;
};
