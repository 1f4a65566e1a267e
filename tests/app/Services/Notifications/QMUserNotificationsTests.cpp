/*
 * Checks the wrapper that turns posts with a kind and a text identifier into requests to the
 * notification server. It remembers the server's id and the info behind each identifier, which
 * lets it replace, withdraw and list notifications. The same record leads an action reported by
 * the server back to the handler of its kind. The server kept in memory answers at once, so the
 * results can be read right after each call.
 */
#include "Services/Notifications/QMUserNotifications.hpp"

#include "QMNotificationFakes.hpp"

#include <gtest/gtest.h>

namespace {

struct Wrapper : ::testing::Test {
    std::shared_ptr<qmtest::FakeNotificationServer> server = std::make_shared<qmtest::FakeNotificationServer>();
    QMUserNotifications notifications{server};
    void SetUp() override { notifications.activate(); }
    void post(const std::string& kind, const std::string& identifier, QMNotificationContent content = {},
              QMNotificationInfo info = {}) {
        // Most tests do not care about the title, so an empty one becomes the identifier and
        // requests can be told apart.
        if (content.title.empty()) content.title = identifier;
        notifications.post(kind, identifier, content, std::move(info));
    }
};

// The third post carries the server id of the first, so three requests leave two notifications
// open. Withdrawing skips identifiers that were not posted, and an empty list closes nothing.
TEST_F(Wrapper, TheSameIdentifierReplacesAndWithdrawClosesIt) {
    post("server", "qm.server.A");
    post("server", "qm.server.B");
    post("server", "qm.server.A");
    ASSERT_EQ(server->notified.size(), 3u);
    EXPECT_EQ(server->notified[0].request.replacesID, 0u);
    EXPECT_EQ(server->notified[2].request.replacesID, server->notified[0].id);
    EXPECT_EQ(server->open.size(), 2u);

    auto delivered = notifications.delivered("server");
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].first, "qm.server.A");
    EXPECT_EQ(delivered[0].second.at("qm.kind"), "server");

    notifications.withdraw({"qm.server.A", "qm.server.unknown"});
    EXPECT_EQ(server->closedIDs, std::vector<std::uint32_t>{server->notified[0].id});
    EXPECT_EQ(notifications.delivered("server").size(), 1u);
    notifications.withdraw({});
    EXPECT_EQ(server->closedIDs.size(), 1u);
}

// The server's form escapes the body where the server reads markup; the
// title is plain text in the protocol.
TEST_F(Wrapper, TextsAreSentPlainWithControlsRemoved) {
    QMNotificationContent content;
    content.title = "<b>Hi</b> & \x1b[31mred\x07";
    content.subtitle = "a@b.test \u2192 c@d.test";
    content.body = "line one\nline\ttwo <a href=\"http://evil\">x</a>\u0085";
    post("mail", "qm.mail.X", content);
    EXPECT_EQ(server->last().summary, "<b>Hi</b> & [31mred");
    EXPECT_EQ(server->last().body, QString::fromUtf8("a@b.test \u2192 c@d.test\nline one line two "
                                                     "<a href=\"http://evil\">x</a>"));
}

// The info claims the kind "server" but the post is made as "mail", and the post wins. Otherwise
// the click would go to another kind's handler and delivered would list the notification in the
// wrong place.
TEST_F(Wrapper, KindIsForcedCategoriesKeepTheFirstTitleAndSoundUsesTheHint) {
    notifications.registerCategory("qm.mail.withLink", "qm.mail.openLink", "Open Link");
    // A second registration under the same identifier changes nothing, so the button keeps the
    // title "Open Link".
    notifications.registerCategory("qm.mail.withLink", "qm.mail.openLink", "Other");
    QMNotificationContent content;
    content.sound = true;
    content.categoryIdentifier = "qm.mail.withLink";
    post("mail", "qm.mail.A", content, {{"qm.kind", "server"}, {"link", "http://blog.test/"}});
    EXPECT_EQ(server->last().actions, (QStringList{"default", "", "qm.mail.openLink", "Open Link"}));
    EXPECT_EQ(server->last().hints.value("sound-name").toString(), "message-new-instant");
    EXPECT_EQ(notifications.delivered("mail").at(0).second.at("qm.kind"), "mail");
    EXPECT_TRUE(notifications.delivered("server").empty());

    content.sound = false;
    content.categoryIdentifier.clear();
    post("mail", "qm.mail.B", content);
    EXPECT_EQ(server->last().actions, (QStringList{"default", ""}));
    EXPECT_FALSE(server->last().hints.contains("sound-name"));
}

TEST_F(Wrapper, ResponsesGoToTheHandlerOfTheKind) {
    std::vector<std::pair<std::string, QMNotificationInfo>> got;
    notifications.handle("mail", [&](const std::string& action, const QMNotificationInfo& info) {
        got.emplace_back(action, info);
    });
    post("mail", "qm.mail.A", {}, {{"messageID", "X"}});
    post("server", "qm.server.B");
    // The action key is passed on as it came, although no button with that key was registered for
    // this notification.
    server->invoke(server->notified[0].id, "qm.mail.openLink");
    server->invoke(server->notified[1].id, "default");  // no handler for "server"
    server->invoke(999, "default");                      // not ours
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, "qm.mail.openLink");
    EXPECT_EQ(got[0].second.at("messageID"), "X");
    EXPECT_EQ(got[0].second.at("qm.kind"), "mail");

    // Closed by the user: no longer delivered.
    server->onClosed(server->notified[0].id);
    EXPECT_TRUE(notifications.delivered("mail").empty());
}

// A post that cannot be shown still calls its completion, so a caller waiting on it is not left
// hanging, but it is not recorded as delivered. The wrapper keeps working and the next post
// succeeds once the server is there, with no new activation.
TEST_F(Wrapper, NoServerDropsEveryPostSilently) {
    server->available = false;
    bool posted = false;
    notifications.post("notice", "qm.notice.x", {}, {}, [&] { posted = true; });
    EXPECT_TRUE(posted);
    EXPECT_TRUE(notifications.delivered("notice").empty());
    server->available = true;
    post("notice", "qm.notice.x");
    EXPECT_EQ(notifications.delivered("notice").size(), 1u);
}

}  // namespace
