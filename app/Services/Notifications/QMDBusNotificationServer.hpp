#pragma once

// org.freedesktop.Notifications on the session bus. Calls are asynchronous;
// no server (or no bus) means every notification is dropped without a word.
// Titles are plain text in the protocol and go as they are; the body is
// escaped only for a server that announces "body-markup" (asked once per
// server), since another shows it verbatim.
// The ActionInvoked and NotificationClosed signals are accepted only from the
// current owner of the bus name, so another program on the bus cannot invoke
// the application's actions.

#include "Services/Notifications/QMNotificationServer.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>

#include <functional>
#include <optional>
#include <vector>

class QDBusServiceWatcher;

class QMDBusNotificationServer : public QObject, public QMNotificationServer {
    Q_OBJECT
public:
    static constexpr const char* serviceName = "org.freedesktop.Notifications";
    static constexpr const char* objectPath = "/org/freedesktop/Notifications";

    explicit QMDBusNotificationServer(QDBusConnection connection = QDBusConnection::sessionBus(),
                                      QString applicationName = QStringLiteral("Quillmere"), QObject* parent = nullptr);

    void notify(const Request& request, std::function<void(std::optional<std::uint32_t>)> done) override;
    void close(std::uint32_t id) override;

    // The unique bus name signals are accepted from; empty while unknown.
    const QString& currentOwner() const { return owner_; }

    // The body as a server that reads markup must get it: "&", "<" and ">"
    // as entities.
    static QString markupEscaped(const QString& body);

private Q_SLOTS:
    void actionInvoked(const QDBusMessage& message);
    void notificationClosed(const QDBusMessage& message);

private:
    bool fromOwner(const QDBusMessage& message) const;
    void refreshOwner();
    void setOwner(const QString& owner);
    // Runs `send` with whether the server reads body markup, asking it first
    // when that is not known yet.
    void withBodyMarkup(std::function<void(bool)> send);
    void send(const Request& request, bool bodyMarkup, std::function<void(std::optional<std::uint32_t>)> done);

    QDBusConnection connection_;
    QString applicationName_;
    QString owner_;
    QDBusServiceWatcher* watcher_ = nullptr;
    std::optional<bool> bodyMarkup_;                    // unknown until asked
    std::vector<std::function<void(bool)>> waiting_;    // sends waiting for the answer
};
