// The D-Bus form against a private session bus started here, with a fake
// notification server on it that records Notify and CloseNotification and can
// emit the server's signals.

#include "Services/Notifications/QMDBusNotificationServer.hpp"
#include "Services/Notifications/QMUserNotifications.hpp"

#include "QMAppTestSupport.hpp"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QStandardPaths>

namespace {

// Plays the desktop's notification service on the private bus and keeps what it is asked, for the
// tests to compare. The class info gives the exported slots the interface name that clients call;
// without it Qt would derive one from the class name. Calls reach the slots through the event loop
// of the test's own thread, so a test posts first, waits for the recorded calls, and then reads
// them without locking. Signals are not emitted here but sent as messages on a chosen connection,
// which lets a test pick the sender.
class FakeDBusNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Call {
        quint32 replacesID;
        QString summary, body;
        QStringList actions;
        QVariantMap hints;
        quint32 id;
    };
    std::vector<Call> calls;
    std::vector<quint32> closed;
    // Raised before it is used, so the first id is 1 and 0 stays free to mean that nothing is
    // replaced.
    quint32 next = 0;
    QStringList capabilities{"actions", "body", "sound"};
    int capabilityCalls = 0;

public Q_SLOTS:
    // The parameter types and their order make up the D-Bus signature that a call is matched
    // against, so the application name, icon and timeout must stay in the list though they are not
    // recorded.
    quint32 Notify(const QString&, quint32 replacesID, const QString&, const QString& summary, const QString& body,
                   const QStringList& actions, const QVariantMap& hints, qint32) {
        // A replacement keeps its id: a first call with replacesID 0 gets 1, and a second one with
        // replacesID 1 gets 1 again.
        quint32 id = replacesID ? replacesID : ++next;
        calls.push_back({replacesID, summary, body, actions, hints, id});
        return id;
    }
    void CloseNotification(quint32 id) { closed.push_back(id); }
    QStringList GetCapabilities() {
        ++capabilityCalls;
        return capabilities;
    }
};

// Runs a bus daemon for one test and hands out connections to it. If the program is missing or
// doesn't start, the address stays empty and isRunning tells the test to skip. Declared first in a
// test, it is destroyed last, after the objects that use its connections.
class PrivateBus {
public:
    PrivateBus() {
        auto program = QStandardPaths::findExecutable("dbus-daemon");
        if (program.isEmpty()) return;
        // Without forking, the daemon remains the child that the destructor can kill. It prints
        // its address on standard output, which is where the loop below reads it.
        daemon_.start(program, {"--session", "--nofork", "--nosyslog", "--print-address=1"});
        if (!daemon_.waitForStarted(5000)) return;
        QByteArray line;
        // The address may arrive in pieces, so reading goes on until the line is complete, for at
        // most 100 waits of 100 ms, about 10 seconds.
        for (int i = 0; i < 100 && !line.contains('\n'); ++i) {
            daemon_.waitForReadyRead(100);
            line += daemon_.readAllStandardOutput();
        }
        address_ = QString::fromUtf8(line).trimmed();
    }
    ~PrivateBus() {
        // Qt keeps a named connection open until it is disconnected by name, even when no copy is
        // left, so this is done for each name while the daemon still runs.
        for (const auto& name : names_) QDBusConnection::disconnectFromBus(name);
        daemon_.kill();
        daemon_.waitForFinished(5000);
    }
    bool isRunning() const { return !address_.isEmpty(); }
    QDBusConnection connect(const QString& name) {
        // Names must differ within the process: for a name already in use Qt returns the existing
        // connection, and two parties meant to be separate senders would become one.
        names_.push_back(name);
        return QDBusConnection::connectToBus(address_, name);
    }

private:
    QProcess daemon_;
    QString address_;
    std::vector<QString> names_;
};

QDBusMessage signal(const char* name, const QVariantList& args) {
    // The message carries no sender of its own; the bus adds that of the connection it is sent on.
    // The same signal can so come from the owner or from a stranger.
    auto message = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications", name);
    message.setArguments(args);
    return message;
}

TEST(QMDBusNotificationServer, PostsReplacesWithdrawsAndTrustsOnlyTheNameOwner) {
    PrivateBus bus;
    if (!bus.isRunning()) GTEST_SKIP() << "dbus-daemon is not available";
    auto serverBus = bus.connect("qm-test-server");
    auto appBus = bus.connect("qm-test-app");
    auto strangerBus = bus.connect("qm-test-stranger");
    ASSERT_TRUE(serverBus.isConnected() && appBus.isConnected() && strangerBus.isConnected());

    FakeDBusNotificationServer fake;
    // The object is registered before the service name is claimed, so a client that sees the name
    // owned also finds something to call.
    ASSERT_TRUE(serverBus.registerObject("/org/freedesktop/Notifications", &fake, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(serverBus.registerService("org.freedesktop.Notifications"));

    auto server = std::make_shared<QMDBusNotificationServer>(appBus);
    QMUserNotifications notifications(server);
    notifications.activate();
    std::vector<std::string> responses;
    notifications.handle("mail", [&](const std::string& action, const QMNotificationInfo& info) {
        responses.push_back(action + " " + info.at("messageID"));
    });
    notifications.registerCategory("qm.mail.withLink", "qm.mail.openLink", "Open Link");

    QMNotificationContent content;
    content.title = "Hi <b>&</b>";
    content.body = "Click <a href='http://x'>here</a>";
    content.sound = true;
    content.categoryIdentifier = "qm.mail.withLink";
    notifications.post("mail", "qm.mail.A", content, {{"messageID", "A"}});
    content.title = "Again";
    // The identifier is the same as before, so the fake should see two calls while one
    // notification counts as delivered.
    notifications.post("mail", "qm.mail.A", content, {{"messageID", "A"}});
    ASSERT_TRUE(qmtest::runUntil([&] { return fake.calls.size() == 2 && notifications.delivered("mail").size() == 1; }));
    // A server without body markup shows both texts as they are.
    EXPECT_EQ(fake.calls[0].summary, "Hi <b>&</b>");
    EXPECT_EQ(fake.calls[0].body, "Click <a href='http://x'>here</a>");
    EXPECT_EQ(fake.capabilityCalls, 1);
    // The list holds pairs of key and label: the default action with an empty label, then the
    // action registered for the category.
    EXPECT_EQ(fake.calls[0].actions, (QStringList{"default", "", "qm.mail.openLink", "Open Link"}));
    EXPECT_EQ(fake.calls[0].hints.value("sound-name").toString(), "message-new-instant");
    EXPECT_EQ(fake.calls[1].replacesID, fake.calls[0].id);
    auto id = fake.calls[0].id;
    // The client must know the owner before the signals below are sent. Otherwise the stranger's
    // signal could be ignored merely because no sender was known yet.
    ASSERT_TRUE(qmtest::runUntil([&] { return server->currentOwner() == serverBus.baseService(); }));

    // A signal from another sender is ignored; the owner's is taken.
    strangerBus.send(signal("ActionInvoked", {id, QString("qm.mail.openLink")}));
    qmtest::spin(std::chrono::milliseconds(300));
    EXPECT_TRUE(responses.empty());
    serverBus.send(signal("ActionInvoked", {id, QString("qm.mail.openLink")}));
    ASSERT_TRUE(qmtest::runUntil([&] { return responses.size() == 1; }));
    EXPECT_EQ(responses[0], "qm.mail.openLink A");

    // The stranger's close must not take effect either: the notification has to remain delivered,
    // so that the withdrawal below still has an id to close.
    strangerBus.send(signal("NotificationClosed", {id, 2u}));
    qmtest::spin(std::chrono::milliseconds(300));
    EXPECT_EQ(notifications.delivered("mail").size(), 1u);

    notifications.withdraw({"qm.mail.A"});
    ASSERT_TRUE(qmtest::runUntil([&] { return fake.closed.size() == 1; }));
    EXPECT_EQ(fake.closed[0], id);
    EXPECT_TRUE(notifications.delivered("mail").empty());

    // The server goes away: posts are dropped without a word.
    serverBus.unregisterService("org.freedesktop.Notifications");
    bool posted = false;
    notifications.post("mail", "qm.mail.B", content, {{"messageID", "B"}}, [&] { posted = true; });
    // The callback also runs for a post that was dropped. Waiting for it matters, as the list
    // checked next would be empty as well while the post was still under way.
    ASSERT_TRUE(qmtest::runUntil([&] { return posted; }));
    EXPECT_TRUE(notifications.delivered("mail").empty());
}

// A server that reads body markup gets the body escaped and the title as it
// is (a title is plain text in the protocol); it is asked once.
TEST(QMDBusNotificationServer, TheBodyIsEscapedOnlyForAServerThatReadsMarkup) {
    PrivateBus bus;
    if (!bus.isRunning()) GTEST_SKIP() << "dbus-daemon is not available";
    auto serverBus = bus.connect("qm-test-markup-server");
    auto appBus = bus.connect("qm-test-markup-app");
    ASSERT_TRUE(serverBus.isConnected() && appBus.isConnected());
    FakeDBusNotificationServer fake;
    fake.capabilities = {"actions", "body", "body-markup", "body-hyperlinks"};
    ASSERT_TRUE(serverBus.registerObject("/org/freedesktop/Notifications", &fake, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(serverBus.registerService("org.freedesktop.Notifications"));

    auto server = std::make_shared<QMDBusNotificationServer>(appBus);
    QMUserNotifications notifications(server);
    notifications.activate();
    QMNotificationContent content;
    content.title = "Tom & Jerry <img src=\"/dev/zero\">";
    content.body = "<img src=\"/dev/zero\"> & <b>more</b>";
    notifications.post("mail", "qm.mail.A", content, {{"messageID", "A"}});
    content.title = "Second";
    notifications.post("mail", "qm.mail.B", content, {{"messageID", "B"}});
    ASSERT_TRUE(qmtest::runUntil([&] { return fake.calls.size() == 2; }));
    EXPECT_EQ(fake.calls[0].summary, "Tom & Jerry <img src=\"/dev/zero\">");
    // Angle brackets and the ampersand are replaced, while double quotes stay as they are.
    EXPECT_EQ(fake.calls[0].body, "&lt;img src=\"/dev/zero\"&gt; &amp; &lt;b&gt;more&lt;/b&gt;");
    // The second post uses the same content object, so this also shows that escaping leaves the
    // caller's text alone; a body escaped twice would begin with &amp;lt;.
    EXPECT_EQ(fake.calls[1].body, fake.calls[0].body);
    EXPECT_EQ(fake.capabilityCalls, 1);
}

TEST(QMDBusNotificationServer, NoBusMeansSilentDrops) {
    auto server = std::make_shared<QMDBusNotificationServer>(QDBusConnection::connectToBus(
        QString("unix:path=/nonexistent/qm-no-bus"), "qm-test-nobus"));
    QMUserNotifications notifications(server);
    notifications.activate();
    bool posted = false;
    notifications.post("notice", "qm.notice.x", {}, {}, [&] { posted = true; });
    // No event loop runs in between, so without a bus the callback has to be called before post
    // returns.
    EXPECT_TRUE(posted);
    EXPECT_TRUE(notifications.delivered("notice").empty());
    // This connection was not made through PrivateBus, so its name has to be given back to Qt by
    // hand.
    QDBusConnection::disconnectFromBus("qm-test-nobus");
}

}  // namespace

#include "QMDBusNotificationServerIntegrationTests.moc"
