#pragma once

// The desktop's notification server as the application's notifications see
// it: show (or replace) one notification, close one, and the two things the
// server reports back, an action the user invoked and a notification that
// closed. The Linux form speaks org.freedesktop.Notifications on the session
// bus (QMDBusNotificationServer); tests use a fake.

#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <optional>

class QMNotificationServer {
public:
    struct Request {
        std::uint32_t replacesID = 0;  // 0 = a new notification
        QString summary;               // plain text, as the protocol has it
        QString body;                  // plain text; escaped where the server reads markup
        QStringList actions;           // key, label, key, label, …
        QVariantMap hints;
    };

    virtual ~QMNotificationServer() = default;
    // Shows the notification; `done` receives the server's id, or none when
    // no server answered (then nothing was shown). Runs on the GUI thread.
    virtual void notify(const Request& request, std::function<void(std::optional<std::uint32_t>)> done) = 0;
    virtual void close(std::uint32_t id) = 0;

    // Set by the owner; called on the GUI thread.
    std::function<void(std::uint32_t id, const QString& actionKey)> onActionInvoked;
    std::function<void(std::uint32_t id)> onClosed;
};
