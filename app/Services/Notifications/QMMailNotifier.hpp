#pragma once

// Caught mail as system notifications. Messages caught within 1 s of the
// first are gathered into one notification ("3 messages caught", counting
// every message that arrived, also those the inbox no longer keeps); a single
// message gets its own, with an "Open Link" button when it holds exactly one
// link that opens in the browser and leads to this machine. Sounds are limited
// to one every 5 s. A notification is withdrawn once all its messages have
// left the inbox. A click opens the message in the mailbox.
//
// Everything here comes from whoever talks to the SMTP port, so it is sent as
// plain text (the notification server's form escapes the body where the
// server reads markup), and a link is opened only when,
// at the moment of the click, it is http or https to this machine.

#include "Core/QMUUID.hpp"
#include "Models/QMMailMessage.hpp"
#include "Services/Notifications/QMNotifierClock.hpp"
#include "Services/Notifications/QMUserNotifications.hpp"

#include <QObject>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct QMMailNotificationContent {
    std::string identifier;
    std::string title;
    std::string subtitle;
    std::string body;
    bool playsSound = false;
    QMUUID messageID;
    std::vector<QMUUID> messageIDs;
    std::optional<std::string> actionLink;

    bool operator==(const QMMailNotificationContent&) const = default;

    // `messages`: those of the burst the inbox still holds, oldest first;
    // `arrived`: how many the burst brought (at least messages.size()).
    static QMMailNotificationContent make(const std::vector<QMMailMessage>& messages, bool soundAllowed,
                                          const std::optional<std::string>& instanceLabel, std::size_t arrived = 0);
    QMNotificationInfo info() const;
    static std::vector<std::string> staleIdentifiers(const QMUserNotifications::Delivered& delivered,
                                                     const std::set<QMUUID>& remaining);

    // The subject, trimmed and cut to a notification's length.
    static std::string subject(const QMMailMessage& message);
    // The text body with white space collapsed, cut after `limit` user-perceived
    // characters with "…".
    static std::string snippet(const QMMailMessage& message, int limit = 160);
    static std::string senders(const std::vector<QMMailMessage>& batch);
    // True when the link is http or https and its host is this machine.
    static bool isLocalWebLink(const std::string& link);
};

class QMMailNotifier : public QObject {
public:
    static constexpr const char* settingKey = "qm.mailNotifications";

    QMMailNotifier(QMUserNotifications& notifications, std::shared_ptr<QMNotifierClock> clock,
                   std::function<bool()> isEnabled, QObject* parent = nullptr);

    double burstWindow = 1.0;
    double soundCooldown = 5.0;
    std::function<bool()> isInboxVisible = [] { return false; };
    std::function<void(const QMUUID&)> openMessage = [](const QMUUID&) {};
    // Receives only links that passed isLocalWebLink at the time of the click.
    std::function<void(const QMUUID&, const std::string&)> openLink = [](const QMUUID&, const std::string&) {};

    void activate();
    void caught(const QMMailMessage& message);
    void inboxChanged(const std::set<QMUUID>& remaining);

    // The newest messages of the burst being gathered that the inbox still
    // holds (at most maxPending, and only the first one whole), and how many
    // arrived in it.
    static constexpr std::size_t maxPending = 500;
    const std::vector<QMMailMessage>& pending() const { return pending_; }
    std::size_t arrived() const { return arrived_; }

private:
    void flush();
    void respond(const std::string& actionIdentifier, const QMNotificationInfo& info);

    QMUserNotifications& notifications_;
    std::shared_ptr<QMNotifierClock> clock_;
    std::function<bool()> isEnabled_;
    std::vector<QMMailMessage> pending_;
    std::size_t arrived_ = 0;
    QMNotifierClock::Timer flushTask_;
    std::optional<double> lastSoundAt_;
};
