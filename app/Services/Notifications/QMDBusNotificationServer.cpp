/*
 * Sends notifications over D-Bus and hands the notification server's signals back through
 * callbacks. A request goes from notify() through withBodyMarkup(), which learns how the server
 * reads the body, to send(), which makes the call and reports the id. owner_ ties both directions
 * together: incoming signals are matched against it, and a change from one owner to another drops
 * the cached bodyMarkup_. Reply watchers are children of this object, so no reply is handled after
 * it is destroyed.
 */
#include "Services/Notifications/QMDBusNotificationServer.hpp"

#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QPointer>

namespace {
constexpr const char* interfaceName = "org.freedesktop.Notifications";
}

QMDBusNotificationServer::QMDBusNotificationServer(QDBusConnection connection, QString applicationName,
                                                   QObject* parent)
    : QObject(parent), connection_(std::move(connection)), applicationName_(std::move(applicationName)) {
    // Without a bus nothing is subscribed and owner_ stays empty; notify() and close() check the
    // connection themselves.
    if (!connection_.isConnected()) return;
    // Signals from any sender are delivered here; fromOwner() decides.
    connection_.connect(QString(), objectPath, interfaceName, "ActionInvoked", this,
                        SLOT(actionInvoked(QDBusMessage)));
    connection_.connect(QString(), objectPath, interfaceName, "NotificationClosed", this,
                        SLOT(notificationClosed(QDBusMessage)));
    watcher_ = new QDBusServiceWatcher(serviceName, connection_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) { setOwner(newOwner); });
    // The watcher tells of changes only, so a server already running has to be asked for. Asking
    // after the watcher exists leaves no gap in which a change goes unseen.
    refreshOwner();
}

void QMDBusNotificationServer::refreshOwner() {
    auto message = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner");
    message << QString(serviceName);
    auto* watch = new QDBusPendingCallWatcher(connection_.asyncCall(message), this);
    connect(watch, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        QDBusPendingReply<QString> reply = *call;
        if (!reply.isError()) setOwner(reply.value());
        call->deleteLater();
    });
}

// An empty `owner` means the name was given up, and signals are refused until a new one is known.
// Going from ":1.20" to ":1.31" forgets the markup answer; going from empty to ":1.31" keeps it.
void QMDBusNotificationServer::setOwner(const QString& owner) {
    // Another server may read markup differently (one found where none was
    // known yet is the one that was asked).
    if (!owner_.isEmpty() && owner != owner_) bodyMarkup_.reset();
    owner_ = owner;
}

QString QMDBusNotificationServer::markupEscaped(const QString& body) {
    QString out;
    out.reserve(body.size());
    // One pass, so the "&" of an entity just written is not escaped again: "a<b" becomes "a&lt;b".
    for (QChar c : body) {
        if (c == QLatin1Char('&'))
            out += QLatin1String("&amp;");
        else if (c == QLatin1Char('<'))
            out += QLatin1String("&lt;");
        else if (c == QLatin1Char('>'))
            out += QLatin1String("&gt;");
        else
            out += c;
    }
    return out;
}

void QMDBusNotificationServer::withBodyMarkup(std::function<void(bool)> send) {
    if (bodyMarkup_) {
        send(*bodyMarkup_);
        return;
    }
    // waiting_ holds something just while a question is under way, so the first entry asks and
    // later ones join it.
    waiting_.push_back(std::move(send));
    if (waiting_.size() > 1) return;  // asked already
    auto message = QDBusMessage::createMethodCall(serviceName, objectPath, interfaceName, "GetCapabilities");
    auto* watch = new QDBusPendingCallWatcher(connection_.asyncCall(message, 5000), this);
    connect(watch, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        QDBusPendingReply<QStringList> reply = *call;
        call->deleteLater();
        // A server that does not answer gets the body as it is; it is asked
        // again next time.
        const bool markup = !reply.isError() && reply.value().contains(QStringLiteral("body-markup"));
        if (!reply.isError()) bodyMarkup_ = markup;
        // Taken out before the sends run, so a withBodyMarkup() called from one of them does not
        // change the list being walked.
        auto sends = std::move(waiting_);
        waiting_.clear();
        for (auto& send : sends) send(markup);
    });
}

// Without a bus `done` runs before this returns; otherwise it gets the id, or nullopt on an error,
// after the reply.
void QMDBusNotificationServer::notify(const Request& request, std::function<void(std::optional<std::uint32_t>)> done) {
    if (!connection_.isConnected()) {
        if (done) done(std::nullopt);
        return;
    }
    QPointer<QMDBusNotificationServer> self(this);
    withBodyMarkup([self, request, done](bool bodyMarkup) {
        if (self) self->send(request, bodyMarkup, done);
    });
}

void QMDBusNotificationServer::send(const Request& request, bool bodyMarkup,
                                    std::function<void(std::optional<std::uint32_t>)> done) {
    auto message = QDBusMessage::createMethodCall(serviceName, objectPath, interfaceName, "Notify");
    // Order and integer widths follow the protocol's signature for Notify, hence the casts; -1
    // leaves the expiry to the server.
    message << applicationName_ << static_cast<quint32>(request.replacesID) << QString() << request.summary
            << (bodyMarkup ? markupEscaped(request.body) : request.body) << request.actions << request.hints
            << static_cast<qint32>(-1);
    // A server that hangs holds the next notifications back only this long.
    auto* watch = new QDBusPendingCallWatcher(connection_.asyncCall(message, 5000), this);
    connect(watch, &QDBusPendingCallWatcher::finished, this, [this, done](QDBusPendingCallWatcher* call) {
        QDBusPendingReply<quint32> reply = *call;
        call->deleteLater();
        if (reply.isError()) {
            if (done) done(std::nullopt);
            return;
        }
        // The server that answered owns the name now.
        if (auto sender = reply.reply().service(); !sender.isEmpty()) setOwner(sender);
        // The owner is set before the caller learns the id, so a later signal from that server
        // already passes fromOwner().
        if (done) done(reply.value());
    });
}

void QMDBusNotificationServer::close(std::uint32_t id) {
    if (!connection_.isConnected()) return;
    auto message = QDBusMessage::createMethodCall(serviceName, objectPath, interfaceName, "CloseNotification");
    message << static_cast<quint32>(id);
    connection_.asyncCall(message);  // an error (no server, unknown id) changes nothing
}

// A received signal carries its sender's unique name, such as ":1.42", which is what owner_ holds.
// While owner_ is empty every signal is refused.
bool QMDBusNotificationServer::fromOwner(const QDBusMessage& message) const {
    return !owner_.isEmpty() && message.service() == owner_;
}

void QMDBusNotificationServer::actionInvoked(const QDBusMessage& message) {
    auto args = message.arguments();
    // The arguments are the notification's id and the action's key; the size check keeps at(0) and
    // at(1) in range.
    if (!fromOwner(message) || args.size() < 2) return;
    if (onActionInvoked) onActionInvoked(args.at(0).toUInt(), args.at(1).toString());
}

void QMDBusNotificationServer::notificationClosed(const QDBusMessage& message) {
    auto args = message.arguments();
    if (!fromOwner(message) || args.empty()) return;
    if (onClosed) onClosed(args.at(0).toUInt());
}
