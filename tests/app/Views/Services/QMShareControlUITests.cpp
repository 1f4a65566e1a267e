// The share control offscreen, over a server model whose shares go to the
// fake relay (tokens from the fake hosting service).

#include "Views/Services/QMShareControl.hpp"

#include "Services/Async/QMKitThread.hpp"
#include "Services/Hosting/API/QMHubTokenService.hpp"
#include "ViewModels/Servers/QMServerViewModel.hpp"

#include "QMAppTestSupport.hpp"
#include "QMFakeHostingService.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

namespace {

// Drives the share control and its server model through opening, sharing, stopping and losing a
// tunnel, with one local fake acting as both token service and relay. A click leads the model's
// openShareTunnel to build a tunnel client that gets its token through the provider and connects
// to relayAddress. The test then answers as the relay with ready() and reads the outcome from
// child widgets found by object name. The tunnel is given the kit's executor, so tests wait for a
// widget or the agent before the next step.
class ShareControlTest : public ::testing::Test {
protected:
    QMKitThread kit;
    qmtest::FakeHostingService relay{[](const qmtest::FakeRequest& r) {
        if (r.method == "POST" && r.target == "/auth/token")
            return qmtest::FakeReply::json(200, R"({"token":"share-token","expiresIn":3600})");
        return qmtest::vaporError(404, "Not Found");
    }};
    // A relay for a share opened again (the fake remembers its last agent).
    qmtest::FakeHostingService secondRelay;
    // Read each time a tunnel is opened, not once in SetUp, so a test can point the next share at
    // another relay by assigning it.
    std::string relayAddress = relay.relayURL();
    // Built from relay.baseURL(), so it has to stay declared after relay.
    QMHubTokenService tokens{boost::urls::url(relay.baseURL()), QMHTTPSession{}};
    std::unique_ptr<QMServerViewModel> model;
    std::unique_ptr<QMShareControl> control;
    std::string key = "good-key";
    std::vector<QUrl> opened;

    void SetUp() override {
        model = std::make_unique<QMServerViewModel>(QMUUID::random(), 8123);
        // A copy: the running status reaches the model only through setServer below.
        auto server = model->server();
        server.status = QMServerStatus::running;
        model->setServer(server);
        model->openShareTunnel = [this](std::int64_t port, std::string apiKey) {
            // Holds its own copy of the key, since the provider can be called after
            // openShareTunnel has returned.
            auto provider = [this, apiKey]() { return tokens.jwt(apiKey); };
            return QMShareTunnel{QMTunnelClient::create(kit.executor(), static_cast<int>(port), provider,
                                                        boost::urls::url(relayAddress)),
                                 kit.executor()};
        };
        control = std::make_unique<QMShareControl>(model.get());
        // Reads key when the control asks, so a test may change it after SetUp. The coroutine
        // reaches this through the lambda object, which must therefore outlive it; control keeps
        // it stored.
        control->apiKey = [this]() -> qm::async<std::string> { co_return key; };
        control->openURL = [this](const QUrl& url) { opened.push_back(url); };
        control->resize(520, 160);
        control->show();
    }
    void TearDown() override {
        // The control holds a bare pointer to the model, so it goes first. The kit stops last
        // because the tunnels opened by the model use its executor.
        control.reset();
        model.reset();
        kit.stop();
    }

    template <class W = QWidget>
    W* find(const char* name) {
            // Null when no such child exists at this moment. Tests look a widget up again after a
            // state change, because the control's children come and go with the state.
            return control->findChild<W*>(name);
    }
    bool shows(const char* name) {
        return qmtest::runUntil([&] { return find(name) != nullptr; }, std::chrono::milliseconds(10000));
    }
    QString warning() {
        auto* label = find<QLabel>("shareWarningText");
        return label ? label->text() : QString();
    }
    void click(const char* name) {
        auto* button = find<QAbstractButton>(name);
        // A failed ASSERT in a helper returns from click() alone; the calling test runs on with
        // the failure recorded.
        ASSERT_TRUE(button) << name;
        QTest::mouseClick(button, Qt::LeftButton);
    }
    void ready(const std::string& url) {
        // The url is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
        relay.sendToAgent(R"({"type":"ready","id":"s","url":")" + url + R"(","expiresAt":1.9e9})");
    }
};

}  // namespace

TEST_F(ShareControlTest, WithoutAKeyTheWarningComesAtOnceAndTheButtonStays) {
    // The second value is only spaces and a newline, which has to count as no key just as the
    // empty one does.
    for (const std::string blank : {"", "  \n"}) {
        key = blank;
        click("sharePubliclyButton");
        ASSERT_TRUE(qmtest::runUntil([&] { return !warning().isEmpty(); }));
        EXPECT_EQ(warning(), "Connect your Nimbrost account (Nimbrost in the sidebar) to share.");
        EXPECT_TRUE(find("sharePubliclyButton"));
        EXPECT_FALSE(find("shareURLChip"));
    }
}

TEST_F(ShareControlTest, SharesShowsTheAddressCopiesOpensAndStops) {
    click("sharePubliclyButton");
    ASSERT_TRUE(shows("shareCancelButton"));
    EXPECT_TRUE(find("shareProgress"));
    // The agent must be connected before ready() has anyone to send to.
    ASSERT_TRUE(relay.waitForAgent());
    ready("https://s1.share.example/a-rather-long-path-that-a-narrow-window-shortens-in-the-middle");
    ASSERT_TRUE(shows("shareURLChip"));

    const QString address = "https://s1.share.example/a-rather-long-path-that-a-narrow-window-shortens-in-the-middle";
    auto* label = find<QLabel>("shareURLLabel");
    ASSERT_TRUE(label);
    // However the label is drawn at this width, its text() must stay the whole address.
    EXPECT_EQ(label->text(), address);
    EXPECT_TRUE(qmtest::asksForFixedPitch(label->font())) << label->font().toString().toStdString();
    EXPECT_EQ(find<QLabel>("shareNote")->text().toStdString(), QMShareControl::noteText);
    EXPECT_TRUE(find("stopSharingButton"));
    EXPECT_EQ(find<QToolButton>("shareCopyButton")->toolTip(), "Copy public URL");
    EXPECT_EQ(find<QToolButton>("shareOpenButton")->toolTip(), "Open in browser");

    // Puts a known other text there, so the check below can't pass on what an earlier copy left
    // behind.
    QGuiApplication::clipboard()->setText("something else");
    click("shareCopyButton");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), address);
    click("shareOpenButton");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toString(), address);

    click("stopSharingButton");
    // Checked without waiting: stopping has to change the control within the click itself.
    EXPECT_TRUE(find("sharePubliclyButton"));
    EXPECT_FALSE(find("shareURLChip"));
    EXPECT_TRUE(warning().isEmpty());
    // 1001 is the WebSocket close code for "going away", so the relay sees a deliberate close and
    // not a lost connection.
    EXPECT_EQ(relay.waitForAgentClose(), 1001);
}

TEST_F(ShareControlTest, CancelWhileOpeningReturnsAtOnceAndALateAnswerChangesNothing) {
    click("sharePubliclyButton");
    ASSERT_TRUE(shows("shareCancelButton"));
    ASSERT_TRUE(relay.waitForAgent());
    click("shareCancelButton");
    EXPECT_TRUE(find("sharePubliclyButton"));
    ready("https://late.share.example");
    // There is no event to wait for when nothing should happen, so the late answer gets 200 ms to
    // do its harm.
    qmtest::spin(std::chrono::milliseconds(200));
    EXPECT_TRUE(find("sharePubliclyButton"));
    EXPECT_FALSE(find("shareURLChip"));
    EXPECT_TRUE(warning().isEmpty());
}

TEST_F(ShareControlTest, ARelayDropShowsItsWarningUntilARetrySucceeds) {
    click("sharePubliclyButton");
    ASSERT_TRUE(shows("shareCancelButton"));
    ASSERT_TRUE(relay.waitForAgent());
    ready("https://s1.share.example");
    ASSERT_TRUE(shows("shareURLChip"));
    relay.dropAgent();
    ASSERT_TRUE(qmtest::runUntil([&] { return !warning().isEmpty(); }));
    EXPECT_EQ(warning(), "The tunnel closed \u2014 share again to get a new link.");
    EXPECT_FALSE(find("shareURLChip"));
    EXPECT_TRUE(find("sharePubliclyButton"));

    // Must come before the click, as the address is read when the tunnel opens.
    relayAddress = secondRelay.relayURL();
    click("sharePubliclyButton");
    ASSERT_TRUE(shows("shareCancelButton"));
    ASSERT_TRUE(secondRelay.waitForAgent());
    secondRelay.sendToAgent(R"({"type":"ready","id":"s","url":"https://s2.share.example","expiresAt":1.9e9})");
    ASSERT_TRUE(shows("shareURLChip"));
    EXPECT_EQ(find<QLabel>("shareURLLabel")->text(), "https://s2.share.example");
    EXPECT_TRUE(warning().isEmpty());
}

TEST_F(ShareControlTest, AnAddressThatIsNotAWebAddressIsNeverOpened) {
    // Sets the state straight on the model, so no relay or tunnel takes part.
    model->setShareState(QMShareState::shared("javascript:alert(1)"));
    ASSERT_TRUE(shows("shareURLChip"));
    EXPECT_FALSE(find<QToolButton>("shareOpenButton")->isEnabled());
    // Called directly because a disabled button would swallow a click: the method has to refuse
    // the address by itself.
    control->openInBrowser();
    EXPECT_TRUE(opened.empty());
}
