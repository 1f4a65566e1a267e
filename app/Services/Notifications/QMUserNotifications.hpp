#pragma once

// The application's single gate to system notifications. The three notifiers
// (notices, server failures, caught mail) post through it; it keeps the
// categories (each with its one action) of all of them, remembers what each
// shown notification carries (its kind, request identifier and user info) in
// its own registry keyed by the server's notification id, and routes the
// user's responses back to the notifier of the notification's kind.
//
// A request identifier names one notification: posting the same identifier
// again replaces the shown one. Every text goes to the server as plain text,
// control characters removed, since the texts often come from outside (mail
// subjects); the server escapes the body where it reads markup. Without a
// notification server a post is dropped without a word.

#include "Services/Notifications/QMNotificationServer.hpp"

#include <QObject>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What a notifier fills in before it posts.
struct QMNotificationContent {
    std::string title;
    std::string subtitle;
    std::string body;
    std::string threadIdentifier;
    bool sound = false;
    std::string categoryIdentifier;  // empty: no action button
};

using QMNotificationInfo = std::map<std::string, std::string>;

class QMUserNotifications : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const std::string& actionIdentifier, const QMNotificationInfo& info)>;
    using Delivered = std::vector<std::pair<std::string, QMNotificationInfo>>;

    // The action identifier of a click on the notification itself.
    static constexpr const char* defaultActionIdentifier = "default";
    // The sound played for a notification with a sound.
    static constexpr const char* soundName = "message-new-instant";

    explicit QMUserNotifications(std::shared_ptr<QMNotificationServer> server, QObject* parent = nullptr);
    ~QMUserNotifications() override;

    // The label of this running copy when the state folder is a scratch one
    // (titles then begin with "[label] "); none otherwise.
    static std::optional<std::string> instanceLabel();

    // Starts listening to the server's responses.
    void activate();
    void handle(const std::string& kind, Handler handler);
    // The first registration of a category stays.
    void registerCategory(const std::string& category, const std::string& action, const std::string& title);
    bool hasCategory(const std::string& category) const { return categories_.contains(category); }

    // Shows the notification (replacing one of the same identifier); info gets
    // "qm.kind" = kind. Never fails; `posted` runs once the server answered
    // or the post was dropped.
    void post(const std::string& kind, const std::string& identifier, const QMNotificationContent& content,
              QMNotificationInfo info, std::function<void()> posted = {});
    // The shown notifications of a kind: (identifier, info), oldest first.
    Delivered delivered(const std::string& kind) const;
    // Closes the shown notifications with these identifiers.
    void withdraw(const std::vector<std::string>& identifiers);

    // Plain text for the server: control characters removed (tab and line
    // breaks become spaces).
    static QString plainText(const std::string& text);

private:
    struct Shown {
        std::string kind;
        std::string identifier;
        QMNotificationInfo info;
    };
    struct Operation {
        enum class Kind { post, withdraw } kind = Kind::post;
        std::string identifier;
        std::string notificationKind;
        QMNotificationContent content;
        QMNotificationInfo info;
        std::function<void()> posted;
    };

    void enqueue(Operation operation);
    void runNext();
    void actionInvoked(std::uint32_t id, const QString& actionKey);
    void closed(std::uint32_t id);
    std::optional<std::uint32_t> serverID(const std::string& identifier) const;

    std::shared_ptr<QMNotificationServer> server_;
    std::map<std::string, Handler> handlers_;
    std::map<std::string, std::pair<std::string, std::string>> categories_;  // id -> (action, title)
    std::map<std::uint32_t, Shown> shown_;
    std::vector<std::uint32_t> shownOrder_;
    std::deque<Operation> queue_;
    bool busy_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
