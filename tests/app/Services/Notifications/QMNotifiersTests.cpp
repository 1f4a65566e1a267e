/*
 * Checks when the notice, server and mail notifiers post, replace and withdraw notifications, and
 * how the texts of a mail notification are built. Each fixture joins a notifier to
 * QMUserNotifications on top of the in-memory server and the manual clock, with the settings in a
 * memory store. A test feeds events to the notifier, moves the clock, then reads what reached the
 * server. Clicks travel the other way, from invoke through the wrapper to the notifier's
 * callbacks. SetUp activates the wrapper first, then sets the callbacks and activates the
 * notifier.
 */
#include "Services/Notifications/QMMailNotifier.hpp"
#include "Services/Notifications/QMNoticeNotifier.hpp"
#include "Services/Notifications/QMNotifierSetting.hpp"
#include "Services/Notifications/QMServerNotifier.hpp"

#include "QMMemoryPreferenceStore.hpp"
#include "QMNotificationFakes.hpp"

#include <gtest/gtest.h>

namespace {

// Titles carry the instance's label in brackets when there is one. Expected summaries are built
// from the same label, so the tests hold with or without it.
std::string prefix() {
    auto label = QMUserNotifications::instanceLabel();
    return label ? "[" + *label + "] " : std::string();
}

// The derived fixtures build their notifier from these members. Base members are constructed
// before derived ones and destroyed after them, so they outlive the notifier. For the same reason
// the server stands above the wrapper that is initialised with it.
struct NotifierFixture : ::testing::Test {
    std::shared_ptr<qmtest::FakeNotificationServer> server = std::make_shared<qmtest::FakeNotificationServer>();
    std::shared_ptr<qmtest::ManualClock> clock = std::make_shared<qmtest::ManualClock>();
    QMUserNotifications notifications{server};
    qmtest::MemoryPreferenceStore store;
    // Read through a lambda by the server and mail fixtures, so a test can change it after the
    // notifier is built.
    bool licenceAccepted = true;
    void SetUp() override { notifications.activate(); }
    // Covers each accepted request in order, replaced and closed ones included; server->open holds
    // what is still showing.
    std::vector<std::string> summaries() const {
        std::vector<std::string> out;
        for (const auto& shown : server->notified) out.push_back(shown.request.summary.toStdString());
        return out;
    }
};

// ---- Notices

QMNotice notice(std::string id, QMNotice::Level level = QMNotice::Level::attention, bool badge = true) {
    QMNotice n;
    n.id = std::move(id);
    n.level = level;
    n.title = n.id + " title";
    n.countsTowardBadge = badge;
    return n;
}

struct NoticeNotifierTest : NotifierFixture {
    bool windowInFront = false;
    int mainWindowOpened = 0, settingsOpened = 0;
    QMNoticeNotifier notifier{notifications, clock,
                              qm::notifications::enabledWhen(store, QMNoticeNotifier::settingKey)};
    void SetUp() override {
        NotifierFixture::SetUp();
        notifier.isWindowShowingNotices = [this] { return windowInFront; };
        notifier.openMainWindow = [this] { ++mainWindowOpened; };
        notifier.openSettings = [this] { ++settingsOpened; };
        notifier.activate();
    }
};

// Five notices go in and two come out: the informational one and the one that does not count
// toward the badge are left out, and the two with id "a" give one post. The clock also runs calls
// due exactly at the end of an advance, so the empty list at 5.0 shows that more than five seconds
// must pass.
TEST_F(NoticeNotifierTest, ALastingNoticeIsPostedAfterFiveSecondsInIdOrder) {
    notifier.update({notice("b"), notice("a"), notice("info", QMNotice::Level::informational),
                     notice("quiet", QMNotice::Level::blocking, false), notice("a", QMNotice::Level::blocking)});
    clock->advance(5.0);
    EXPECT_TRUE(server->notified.empty());
    clock->advance(0.1);
    EXPECT_EQ(summaries(), (std::vector<std::string>{prefix() + "a title", prefix() + "b title"}));
    EXPECT_EQ(notifications.delivered("notice").at(0).first, "qm.notice.a");
    EXPECT_EQ(notifications.delivered("notice").at(0).second.at("noticeID"), "a");
    // With both notices posted no timer is left running, so the notifier does not poll.
    EXPECT_EQ(clock->scheduled(), 0u);
    clock->advance(60);
    EXPECT_EQ(server->notified.size(), 2u);  // once per appearance
}

// A notice's absence from an update is what ends its appearance. Before the post this cancels the
// timer, here at 3 seconds; after the post it closes the notification and makes a later return
// count as new.
TEST_F(NoticeNotifierTest, ANoticeGoneWithinFiveSecondsIsNeverPostedAndAGoneOneIsWithdrawn) {
    notifier.update({notice("brief")});
    clock->advance(3);
    notifier.update({});
    EXPECT_EQ(clock->scheduled(), 0u);
    clock->advance(10);
    EXPECT_TRUE(server->notified.empty());

    notifier.update({notice("lasting")});
    clock->advance(5.1);
    ASSERT_EQ(server->notified.size(), 1u);
    notifier.update({});
    EXPECT_EQ(server->closedIDs, std::vector<std::uint32_t>{server->notified[0].id});
    // Back again: timed and posted again.
    notifier.update({notice("lasting")});
    clock->advance(5.1);
    EXPECT_EQ(server->notified.size(), 2u);
}

// The setting and the window are looked at when the five seconds are up, and a notice held back
// then has used up its appearance. That is why "x" stays silent for 30 more seconds after the
// setting is back on, although a second update still lists it.
TEST_F(NoticeNotifierTest, OffOrWindowInFrontAtDueTimeMeansNotThisAppearance) {
    store.set(nlohmann::json(false), QMNoticeNotifier::settingKey);
    notifier.update({notice("x")});
    clock->advance(5.1);
    store.set(nlohmann::json(true), QMNoticeNotifier::settingKey);
    notifier.update({notice("x")});
    clock->advance(30);
    EXPECT_TRUE(server->notified.empty());

    windowInFront = true;
    // Only "y" is new here, as "x" has been present since the first update. It comes due while the
    // window is in front and is not made up for later.
    notifier.update({notice("x"), notice("y")});
    clock->advance(5.1);
    windowInFront = false;
    clock->advance(30);
    EXPECT_TRUE(server->notified.empty());
}

TEST_F(NoticeNotifierTest, TheButtonRunsTheNoticesActionAndAClickOpensTheMainWindow) {
    int performed = 0;
    auto n = notice("mail.startFailed");
    n.action = QMNotice::Action{"Open Settings\u2026", QMNotice::Action::Opens::settings, [&] { ++performed; }};
    auto news = notice("whatsnew.2");
    // An action that opens What's New gives its notification no button, unlike the one that opens
    // the settings.
    news.action = QMNotice::Action{"What\u2019s New\u2026", QMNotice::Action::Opens::whatsNew, [] {}};
    notifier.update({n, news});
    clock->advance(5.1);
    ASSERT_EQ(server->notified.size(), 2u);
    // This refers into the vector of requests, so it holds only as long as nothing more is posted.
    // The mail notice is first because the posts go out in id order.
    auto& withButton = server->notified[0];
    // The list alternates keys and labels. "default" with an empty label is the click on the
    // notification itself, and the button's pair follows it.
    EXPECT_EQ(withButton.request.actions, (QStringList{"default", "", "qm.notice.perform", "Open Settings\u2026"}));
    EXPECT_TRUE(notifications.hasCategory("qm.notice.action.Open Settings\u2026"));
    EXPECT_EQ(server->notified[1].request.actions, (QStringList{"default", ""}));
    EXPECT_EQ(withButton.request.hints.value("sound-name").toString(), "message-new-instant");

    // The button does two things: it runs the notice's own closure and opens the window its action
    // names. The main window is left to the plain click.
    server->invoke(withButton.id, "qm.notice.perform");
    EXPECT_EQ(performed, 1);
    EXPECT_EQ(settingsOpened, 1);
    EXPECT_EQ(mainWindowOpened, 0);
    server->invoke(withButton.id, "default");
    EXPECT_EQ(mainWindowOpened, 1);
    EXPECT_EQ(performed, 1);
}

// ---- Server failures

struct ServerNotifierTest : NotifierFixture {
    std::optional<QMUUID> visible;
    std::vector<QMUUID> opened;
    QMServerNotifier notifier{notifications, clock,
                              qm::notifications::enabledWhen(store, QMServerNotifier::settingKey,
                                                             [this] { return licenceAccepted; })};
    void SetUp() override {
        NotifierFixture::SetUp();
        // An empty optional equals no id, so no project counts as visible until a test sets one.
        notifier.isProjectVisible = [this](const QMUUID& id) { return visible == id; };
        notifier.openProject = [this](const QMUUID& id) { opened.push_back(id); };
        notifier.activate();
    }
    static QMProject project(const std::string& name) {
        QMProject p;
        // The notification's identifier is built from this id, so a fresh one keeps projects apart
        // even when names repeat.
        p.id = QMUUID::random();
        p.name = name;
        return p;
    }
};

// The failures come at 0, 2 and 6 seconds. The second is silent because a sound was played 2
// seconds before, and the third may sound again 6 seconds after it. The cooldown holds back the
// sound alone, so all three are posted, and it is shared between projects.
TEST_F(ServerNotifierTest, FailuresAreTitledPerKindAndSoundsKeepTheirCooldown) {
    auto blog = project("Blog"), shop = project("Shop"), api = project("API");
    notifier.failed(blog, {QMServerFailure::Kind::buildFailed, "error: missing }"});
    clock->advance(2);
    notifier.failed(shop, {QMServerFailure::Kind::didNotStart, "Port in use"});
    clock->advance(4);
    notifier.failed(api, {QMServerFailure::Kind::crashed, "Signal 11"});
    EXPECT_EQ(summaries(), (std::vector<std::string>{prefix() + "Blog\u2019s build failed.",
                                                     prefix() + "Shop didn\u2019t start.",
                                                     prefix() + "API stopped unexpectedly."}));
    EXPECT_TRUE(server->notified[0].request.hints.contains("sound-name"));
    EXPECT_FALSE(server->notified[1].request.hints.contains("sound-name"));
    EXPECT_TRUE(server->notified[2].request.hints.contains("sound-name"));
    EXPECT_EQ(server->notified[0].request.body, "error: missing }");
    EXPECT_EQ(notifications.delivered("server").at(0).first, "qm.server." + blog.id.uuidString());
}

// Both failures have the same identifier, so the second takes over the first one's server id. That
// is why one request is open and why a click sent to the first id still reaches the project.
TEST_F(ServerNotifierTest, ASecondFailureReplacesRecoveryWithdrawsAndAClickOpensTheProject) {
    auto blog = project("Blog");
    notifier.failed(blog, {QMServerFailure::Kind::crashed, "first"});
    notifier.failed(blog, {QMServerFailure::Kind::crashed, "second"});
    ASSERT_EQ(server->open.size(), 1u);
    EXPECT_EQ(server->open.begin()->second.body, "second");
    server->invoke(server->notified[0].id, "default");
    EXPECT_EQ(opened, std::vector<QMUUID>{blog.id});
    notifier.recovered(blog.id);
    EXPECT_TRUE(server->open.empty());
    EXPECT_TRUE(notifications.delivered("server").empty());
}

// Each condition blocks a failure by itself while the other two would let it through. The last
// call, with nothing in the way, shows that the earlier silence came from the conditions, and its
// count of one shows that blocked failures are not kept for later.
TEST_F(ServerNotifierTest, NothingWhenVisibleOffOrTheLicenceIsNotAccepted) {
    auto blog = project("Blog");
    visible = blog.id;
    notifier.failed(blog, {});
    visible.reset();
    store.set(nlohmann::json(false), QMServerNotifier::settingKey);
    notifier.failed(blog, {});
    store.set(nlohmann::json(true), QMServerNotifier::settingKey);
    licenceAccepted = false;
    notifier.failed(blog, {});
    EXPECT_TRUE(server->notified.empty());
    licenceAccepted = true;
    notifier.failed(blog, {});
    EXPECT_EQ(server->notified.size(), 1u);
}

// ---- Mail

QMMailMessage message(std::string subject, std::string from, std::vector<std::string> to = {},
                      std::optional<std::string> text = std::nullopt) {
    QMMailMessage m;
    m.id = QMUUID::random();
    m.subject = std::move(subject);
    m.from = std::move(from);
    // Differs from the usual senders, so a test can tell when the envelope's address was used
    // because "from" is empty.
    m.envelopeFrom = "bounce@app.test";
    m.to = std::move(to);
    m.textBody = std::move(text);
    return m;
}

// Runs of whitespace become one space before the text is cut. "Hello there, friend. " takes 21
// characters, which leaves 139 of the 160 for "word ": 27 times five and then "word". The cut
// therefore falls right after a whole word, and the ellipsis makes 161.
TEST(QMMailNotificationContent, OneMessage) {
    std::string longText = "Hello\n\n  there,\tfriend. ";
    for (int i = 0; i < 40; ++i) longText += "word ";
    auto m = message("  Welcome!  \n", "App <app@blog.test>", {"a@x.test", "b@x.test"}, longText);
    auto c = QMMailNotificationContent::make({m}, true, std::string("dev \u00b7 42"));
    EXPECT_EQ(c.identifier, "qm.mail." + m.id.uuidString());
    EXPECT_EQ(c.title, "[dev \u00b7 42] Welcome!");
    EXPECT_EQ(c.subtitle, "App <app@blog.test> \u2192 a@x.test, b@x.test");
    EXPECT_TRUE(c.body.starts_with("Hello there, friend. word word"));
    EXPECT_TRUE(c.body.ends_with("word\u2026"));
    EXPECT_EQ(QString::fromStdString(c.body).size(), 161);  // 160 characters kept, then "…"
    // The 160th character is the space, which is dropped before the ellipsis is added: 159 letters
    // and the mark remain.
    auto spaceAtCut = message("S", "a@b.test", {}, std::string(159, 'x') + " yz");
    EXPECT_EQ(QMMailNotificationContent::snippet(spaceAtCut, 160), std::string(159, 'x') + "\u2026");
    EXPECT_TRUE(c.playsSound);
    EXPECT_EQ(c.messageIDs, std::vector<QMUUID>{m.id});
    EXPECT_EQ(c.info().at("messageIDs"), m.id.uuidString());

    // Each missing part has its own fallback. A subject of nothing but whitespace counts as
    // missing, an empty sender gives way to the envelope's, and without recipients the arrow is
    // left out too.
    auto blank = message(" \n ", "", {}, std::nullopt);
    auto b = QMMailNotificationContent::make({blank}, false, std::nullopt);
    EXPECT_EQ(b.title, "(No subject)");
    EXPECT_EQ(b.subtitle, "bounce@app.test");
    EXPECT_EQ(b.body, "");
    EXPECT_FALSE(b.actionLink);
}

// A flag is four UTF-16 units or eight UTF-8 bytes, so a limit counted in UTF-16 units would stop
// after 40 flags, and other limits could split one in half.
TEST(QMMailNotificationContent, SnippetCutsByGraphemeNotByCodeUnit) {
    // Each flag is one user-perceived character made of two code points.
    std::string flags;
    for (int i = 0; i < 170; ++i) flags += "\U0001F1EB\U0001F1F7";
    auto m = message("Flags", "a@b.test", {}, flags);
    auto snippet = QMMailNotificationContent::snippet(m, 160);
    std::string expected;
    for (int i = 0; i < 160; ++i) expected += "\U0001F1EB\U0001F1F7";
    EXPECT_EQ(snippet, expected + "\u2026");
    // Exactly 160 characters fit, so nothing is cut and no ellipsis is added.
    auto exact = message("Flags", "a@b.test", {}, expected);
    EXPECT_EQ(QMMailNotificationContent::snippet(exact, 160), expected);
}

// The messages are passed oldest first, so the latest is the last one. Senders are named from the
// newest back and each is counted once: bob wrote two of the three messages but appears once,
// before ann.
TEST(QMMailNotificationContent, BatchesNameTheLatestAndTheirSenders) {
    auto a = message("One", "ann@x.test"), b = message("Two", "bob@x.test"), c = message("Three", "bob@x.test");
    auto content = QMMailNotificationContent::make({a, b, c}, false, std::nullopt);
    EXPECT_EQ(content.identifier, "qm.mail.burst");
    EXPECT_EQ(content.title, "3 messages caught");
    EXPECT_EQ(content.subtitle, "Latest: Three");
    EXPECT_EQ(content.body, "From bob@x.test and ann@x.test");
    // A click needs a single message to open, so the batch names its latest here, while
    // "messageIDs" keeps the whole list for telling when all of them are gone.
    EXPECT_EQ(content.messageID, c.id);
    EXPECT_EQ(content.info().at("messageIDs"), a.id.uuidString() + "," + b.id.uuidString() + "," + c.id.uuidString());
    // The fourth message has no sender and counts under its envelope address. That makes four
    // different senders, eve and three others, out of five messages.
    auto d = message("Four", "", {}), e = message("Five", "eve@x.test");
    EXPECT_EQ(QMMailNotificationContent::senders({a, b, c, d, e}), "From eve@x.test and 3 others");
}

// With only b left, the batch stays because it still covers b, while the single notification for a
// is stale. An entry without one readable id is not reported even when the inbox is empty, as
// nothing shows that its messages are gone.
TEST(QMMailNotificationContent, StaleIdentifiersAreThoseWhoseMessagesAreAllGone) {
    auto a = QMUUID::random(), b = QMUUID::random();
    QMUserNotifications::Delivered delivered = {
        {"qm.mail.burst", {{"messageIDs", a.uuidString() + "," + b.uuidString()}}},
        {"qm.mail.A", {{"messageID", a.uuidString()}}},
        {"qm.mail.junk", {{"messageIDs", "not-a-uuid,,"}}},
    };
    EXPECT_EQ(QMMailNotificationContent::staleIdentifiers(delivered, {b}), std::vector<std::string>{"qm.mail.A"});
    EXPECT_EQ(QMMailNotificationContent::staleIdentifiers(delivered, {}),
              (std::vector<std::string>{"qm.mail.burst", "qm.mail.A"}));
}

// Both the scheme and the host have to fit: http or https in either case, and a host that is this
// machine. A port, path or query does not matter.
TEST(QMMailNotificationContent, OnlyWebLinksToThisMachineCount) {
    for (auto [link, local] : std::vector<std::pair<std::string, bool>>{{"http://blog.test/verify?t=1", true},
                                                                        {"https://localhost:8443/", true},
                                                                        {"HTTP://127.0.0.1/", true},
                                                                        {"https://evil.example.com/", false},
                                                                        {"file:///etc/passwd", false},
                                                                        {"javascript:alert(1)", false},
                                                                        {"not a url", false}})
        EXPECT_EQ(QMMailNotificationContent::isLocalWebLink(link), local) << link;
}

struct MailNotifierTest : NotifierFixture {
    bool inboxVisible = false;
    std::vector<QMUUID> openedMessages;
    std::vector<std::string> openedLinks;
    QMMailNotifier notifier{notifications, clock,
                            qm::notifications::enabledWhen(store, QMMailNotifier::settingKey,
                                                           [this] { return licenceAccepted; })};
    void SetUp() override {
        NotifierFixture::SetUp();
        notifier.isInboxVisible = [this] { return inboxVisible; };
        notifier.openMessage = [this](const QMUUID& id) { openedMessages.push_back(id); };
        notifier.openLink = [this](const QMUUID&, const std::string& link) { openedLinks.push_back(link); };
        notifier.activate();
    }
};

// The second runs from the first message and is not restarted by later ones. The third message
// arrives at 0.9 seconds, and all three are posted together at 1.0.
TEST_F(MailNotifierTest, MessagesWithinOneSecondAreGatheredAndSoundsCoolDown) {
    notifier.caught(message("One", "a@x.test"));
    clock->advance(0.5);
    notifier.caught(message("Two", "b@x.test"));
    clock->advance(0.4);
    notifier.caught(message("Three", "b@x.test"));
    EXPECT_TRUE(server->notified.empty());
    clock->advance(0.1);
    ASSERT_EQ(server->notified.size(), 1u);
    EXPECT_EQ(server->last().summary.toStdString(), prefix() + "3 messages caught");
    EXPECT_TRUE(server->last().hints.contains("sound-name"));

    clock->advance(1);
    notifier.caught(message("Four", "c@x.test"));
    clock->advance(1);
    ASSERT_EQ(server->notified.size(), 2u);
    EXPECT_FALSE(server->last().hints.contains("sound-name"));  // 2 s after the last sound
    // The first sound came at 1 second and the silent post at 3. This message is caught at 6 and
    // posted at 7, so the cooldown is counted from the last sound.
    clock->advance(3);
    notifier.caught(message("Five", "c@x.test"));
    clock->advance(1);
    EXPECT_TRUE(server->last().hints.contains("sound-name"));  // 6 s after
}

TEST_F(MailNotifierTest, NothingWhileTheInboxIsInFrontOffOrUnlicensed) {
    inboxVisible = true;
    notifier.caught(message("One", "a@x.test"));
    // A message caught while the inbox is in front is not even queued, so moving the inbox away
    // later cannot bring it up.
    EXPECT_TRUE(notifier.pending().empty());
    inboxVisible = false;
    notifier.caught(message("Two", "a@x.test"));
    inboxVisible = true;  // in front at flush time: the batch is dropped
    clock->advance(1);
    inboxVisible = false;
    licenceAccepted = false;
    notifier.caught(message("Three", "a@x.test"));
    licenceAccepted = true;
    store.set(nlohmann::json(false), QMMailNotifier::settingKey);
    notifier.caught(message("Four", "a@x.test"));
    clock->advance(2);
    EXPECT_TRUE(server->notified.empty());
}

// The messages a and b share one notification and c gets its own. inboxChanged takes the ids that
// are still in the inbox: with b left only c's notification is closed, and with none left the
// batch goes as well.
TEST_F(MailNotifierTest, RemovalWithdrawsOnlyNotificationsWhoseMessagesAreAllGone) {
    auto a = message("A", "a@x.test"), b = message("B", "a@x.test"), c = message("C", "a@x.test");
    notifier.caught(a);
    notifier.caught(b);
    clock->advance(1);
    notifier.caught(c);
    clock->advance(1);
    ASSERT_EQ(server->notified.size(), 2u);
    notifier.inboxChanged({b.id});
    EXPECT_EQ(server->closedIDs, std::vector<std::uint32_t>{server->notified[1].id});
    notifier.inboxChanged({});
    EXPECT_EQ(server->closedIDs.size(), 2u);

    // A batch whose messages all left before its flush posts nothing.
    notifier.caught(message("D", "a@x.test"));
    notifier.inboxChanged({});
    clock->advance(1);
    EXPECT_EQ(server->notified.size(), 2u);
}

// The link is found in the message's text and travels in the notification's info. The button hands
// that link to openLink, while a plain click opens the message by its id.
TEST_F(MailNotifierTest, OpenLinkOnlyForALocalWebLinkAtClickTime) {
    auto m = message("Verify", "a@x.test", {"me@x.test"}, "Confirm: http://blog.test/verify?t=1");
    notifier.caught(m);
    clock->advance(1);
    ASSERT_EQ(server->notified.size(), 1u);
    auto id = server->notified[0].id;
    EXPECT_EQ(server->last().actions, (QStringList{"default", "", "qm.mail.openLink", "Open Link"}));
    server->invoke(id, "qm.mail.openLink");
    EXPECT_EQ(openedLinks, std::vector<std::string>{"http://blog.test/verify?t=1"});
    server->invoke(id, "default");
    EXPECT_EQ(openedMessages, std::vector<QMUUID>{m.id});

    // A message with a link elsewhere gets no button, and a forged link in the
    // info is refused at click time.
    auto remote = message("Hi", "a@x.test", {}, "See https://evil.example.com/");
    notifier.caught(remote);
    clock->advance(1);
    EXPECT_EQ(server->last().actions, (QStringList{"default", ""}));
    QMNotificationInfo forged{{"qm.kind", "mail"}, {"messageID", remote.id.uuidString()}, {"link", "file:///etc/passwd"}};
    // This post goes around the notifier, but the kind "mail" still leads the click to its
    // handler. The notifier has to judge the link again there, and the count of opened links stays
    // at one.
    notifications.post("mail", "qm.mail.forged", {}, forged);
    server->invoke(server->notified.back().id, "qm.mail.openLink");
    EXPECT_EQ(openedLinks.size(), 1u);
}

}  // namespace
