#pragma once

// Lasting notices become system notifications: an attention or blocking
// notice that counts toward the badge is posted once it has lasted 5 s, once
// per appearance, while notice notifications are on and the main window is not
// in front; it is withdrawn when the notice goes. Its button runs the notice's
// action; a click on it opens the main window.

#include "Models/Notices/QMNotice.hpp"
#include "Services/Notifications/QMNotifierClock.hpp"
#include "Services/Notifications/QMUserNotifications.hpp"

#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// When each eligible notice was first seen, and which were made due.
struct QMNoticeAlertTracker {
    double settle = 5.0;
    std::map<std::string, double> firstSeen;
    std::set<std::string> announced;

    // Records the current ids at `now`; answers the announced ids that left.
    std::set<std::string> observe(const std::vector<std::string>& ids, double now);
    // The ids due at `now`, earliest first (equal times by id); they become announced.
    std::vector<std::string> due(double now);
    std::optional<double> nextDue() const;
};

class QMNoticeNotifier : public QObject {
    Q_OBJECT
public:
    static constexpr const char* settingKey = "qm.noticeNotifications";
    static constexpr double wakeUpSlack = 0.1;

    QMNoticeNotifier(QMUserNotifications& notifications, std::shared_ptr<QMNotifierClock> clock,
                     std::function<bool()> isEnabled, QObject* parent = nullptr);

    std::function<bool()> isWindowShowingNotices = [] { return false; };
    std::function<void()> openMainWindow = [] {};
    std::function<void()> openSettings = [] {};

    void activate();
    void update(const std::vector<QMNotice>& notices);

    static bool isEligible(const QMNotice& notice);
    static std::string identifier(const QMNotice& notice) { return "qm.notice." + notice.id; }

    const QMNoticeAlertTracker& tracker() const { return tracker_; }

private:
    void scheduleCheck();
    void announceDue();
    void post(const QMNotice& notice);
    void respond(const std::string& actionIdentifier, const QMNotificationInfo& info);

    QMUserNotifications& notifications_;
    std::shared_ptr<QMNotifierClock> clock_;
    std::function<bool()> isEnabled_;
    QMNoticeAlertTracker tracker_;
    std::map<std::string, QMNotice> current_;
    QMNotifierClock::Timer checkTask_;
};
