#pragma once

// org.freedesktop.Notifications on the session bus. Calls are asynchronous;
// no server (or no bus) means every notification is dropped without a word.
// The ActionInvoked and NotificationClosed signals are accepted only from the
// current owner of the bus name, so another program on the bus cannot invoke
// the application's actions.

#include "Services/Notifications/QMNotificationServer.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>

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

private Q_SLOTS:
    void actionInvoked(const QDBusMessage& message);
    void notificationClosed(const QDBusMessage& message);

private:
    bool fromOwner(const QDBusMessage& message) const;
    void refreshOwner();

    QDBusConnection connection_;
    QString applicationName_;
    QString owner_;
    QDBusServiceWatcher* watcher_ = nullptr;
};
