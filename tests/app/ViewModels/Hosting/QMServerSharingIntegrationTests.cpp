// Sharing a running server through the fake relay, with bearer tokens from a
// token service at the fake hosting service.

#include "ViewModels/Servers/QMServerViewModel.hpp"

#include "Services/Async/QMKitThread.hpp"
#include "Services/Hosting/API/QMHubTokenService.hpp"

#include "QMAppTestSupport.hpp"
#include "QMFakeHostingService.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>

// Drives a server model's sharing from end to end. Starting a share has the model open a tunnel
// client, which fetches a token from the token service and presents it to a fake relay; the
// relay's frames, refusals and closings come back as the model's share state. The fixture owns the
// services, the model and the spawned tasks, and its helpers run the event loop until a state
// appears, because the tunnel works on the kit's executor. A test waits for the relay to have an
// agent before it sends or drops anything.
void PrintTo(const QMShareState& state, std::ostream* os) {
    // Indexed by the numeric value of the kind, so the order has to follow the enum's declaration.
    static const char* const names[] = {"shared", "failed", "idle", "connecting"};
    *os << names[static_cast<int>(state.kind)] << "(" << state.url << state.message << ")";
}

namespace {

// Told when the relay closes a share that was already open; the text below is for a server whose
// run ended under the share.
const char* const kDropped = "The tunnel closed \u2014 share again to get a new link.";
const char* const kServerGone = "The share ended when the server stopped \u2014 share again to get a new link.";

class ServerSharingTest : public ::testing::Test {
protected:
    QMKitThread kit;
    // Plays the token service as well as the relay. Only the exact key good-key earns a token;
    // another key gets 401, which the refused-key case relies on.
    qmtest::FakeHostingService relay{[](const qmtest::FakeRequest& r) {
        if (r.method == "POST" && r.target == "/auth/token") {
            if (r.header("authorization") == "Bearer good-key")
                return qmtest::FakeReply::json(200, R"({"token":"share-token","expiresIn":3600})");
            return qmtest::vaporError(401, "Unauthorized");
        }
        return qmtest::vaporError(404, "Not Found");
    }};
    // A relay for a share opened again (the fake remembers its last agent).
    qmtest::FakeHostingService secondRelay;
    // Read through the fixture each time a tunnel is opened, so assigning a new address redirects
    // the next share and leaves an open one alone.
    std::string relayAddress = relay.relayURL();
    QMHubTokenService tokens{boost::urls::url(relay.baseURL()), QMHTTPSession{}};
    // Aimed at a port picked because it was free, so that no service answers there. The key
    // offline-key selects it.
    QMHubTokenService unreachableTokens{boost::urls::url("http://127.0.0.1:" + std::to_string(qmtest::freeTCPPort())),
                                        QMHTTPSession{}};
    std::unique_ptr<QMServerViewModel> model;
    std::vector<QMTask> tasks;

    void SetUp() override {
        model = std::make_unique<QMServerViewModel>(QMUUID::random(), 8123);
        // Sharing is refused unless the server runs, so the tests start from a running one.
        setStatus(QMServerStatus::running);
        model->openShareTunnel = [this](std::int64_t port, std::string key) {
            auto* service = key == "offline-key" ? &unreachableTokens : &tokens;
            // The provider is called after this function has returned, so it keeps its own copy of
            // the key. The service is held as a bare pointer, which works because both services
            // are members of the fixture.
            auto provider = [service, key]() { return service->jwt(key); };
            return QMShareTunnel{QMTunnelClient::create(kit.executor(), static_cast<int>(port), provider,
                                                        boost::urls::url(relayAddress)),
                                 kit.executor()};
        };
    }
    void TearDown() override {
        // The model goes first, while the kit still runs and can finish the tunnel's work; the kit
        // stops last.
        model.reset();
        tasks.clear();
        kit.stop();
    }
    // Writes a whole server back through setServer, the same way in which a change of run reaches
    // the model and ends a share.
    void setStatus(QMServerStatus status) {
        auto server = model->server();
        server.status = status;
        model->setServer(server);
    }
    // Starts sharing in a task of its own; answers when that task has ended.
    std::shared_ptr<bool> share(const std::string& key) {
        // Shared with the completion callback, so the flag stays valid whichever of the two ends
        // first.
        auto done = std::make_shared<bool>(false);
        tasks.push_back(QMTask::spawn(model->startSharing(key), [done] { *done = true; }));
        // The task begins on the next turn of the event loop.
        qmtest::runUntil([&] { return *done || model->shareState().kind == QMShareState::Kind::connecting; });
        // A share that fails quickly may never be seen connecting, which is why the wait above
        // accepts either sign.
        return done;
    }
    void ready(const std::string& url) {
        relay.sendToAgent(R"({"type":"ready","id":"s","url":")" + url + R"(","expiresAt":1.9e9})");
    }
    bool shareStateBecomes(const QMShareState& state) {
        return qmtest::runUntil([&] { return model->shareState() == state; });
    }
};

}  // namespace

TEST_F(ServerSharingTest, SharesAtTheRelaysAddressAndTellsWhenTheRelayDrops) {
    auto opened = share(" good-key\n");
    EXPECT_EQ(model->shareState(), QMShareState::connecting()) << "the key is trimmed and the tunnel opens";
    auto agent = relay.waitForAgent();
    ASSERT_TRUE(agent);
    // The relay gets the token and not the API key. The token service answers only to the exact
    // key, so this also proves that the blank and the newline were trimmed.
    EXPECT_EQ(agent->header("authorization"), "Bearer share-token");
    ready("https://s1.share.example");
    ASSERT_TRUE(shareStateBecomes(QMShareState::shared("https://s1.share.example")));
    EXPECT_TRUE(*opened || qmtest::runUntil([&] { return *opened; }));

    relay.dropAgent();
    ASSERT_TRUE(shareStateBecomes(QMShareState::failed(kDropped)));

    // Sharing again opens a new tunnel and shows the address its relay gives.
    relayAddress = secondRelay.relayURL();
    share("good-key");
    ASSERT_TRUE(secondRelay.waitForAgent());
    secondRelay.sendToAgent(R"({"type":"ready","id":"s","url":"https://s2.share.example","expiresAt":1.9e9})");
    ASSERT_TRUE(shareStateBecomes(QMShareState::shared("https://s2.share.example")));

    // Stopping the server through the model closes the tunnel.
    qmtest::runOnGui(model->stop());
    EXPECT_EQ(model->shareState(), QMShareState::idle());
    EXPECT_EQ(secondRelay.waitForAgentClose(), 1001);
}

TEST_F(ServerSharingTest, EveryFailureEndsInItsText) {
    struct Case {
        const char* name;
        std::string key;
        QMServerStatus status;
        bool relayRefuses;
        std::string text;  // a prefix for the relay's refusal
    };
    // The first case has two faults at once, a blank key and a stopped server; its text shows that
    // the key is checked before the status.
    const Case cases[] = {
        {"blank key, server stopped", "   ", QMServerStatus::stopped, false,
         "Connect your Nimbrost account (Nimbrost in the sidebar) to share."},
        {"server still building", "good-key", QMServerStatus::building, false, "Start the server before sharing."},
        {"key refused", "bad-key", QMServerStatus::running, false,
         "Your Nimbrost API key was rejected \u2014 connect again from Nimbrost in the sidebar."},
        {"token service unreachable", "offline-key", QMServerStatus::running, false,
         "Can't reach Nimbrost \u2014 check your connection and try again."},
        {"relay refuses the socket", "good-key", QMServerStatus::running, true, "Couldn't open the tunnel \u2014 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one model, so the failure left by the case before is cleared first.
        model->stopSharing();
        setStatus(c.status);
        relay.refuseAgents(c.relayRefuses ? std::optional<int>(503) : std::nullopt);
        auto done = share(c.key);
        ASSERT_TRUE(qmtest::runUntil([&] { return *done; }));
        ASSERT_EQ(model->shareState().kind, QMShareState::Kind::failed);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(model->shareState().message.rfind(c.text, 0), 0u) << model->shareState().message;
        // The relay's refusal has to go on after the dash with a reason.
        if (c.relayRefuses) EXPECT_GT(model->shareState().message.size(), c.text.size());
        // In words: never Boost's text with its source location.
        EXPECT_EQ(model->shareState().message.find('['), std::string::npos) << model->shareState().message;
    }
}

TEST_F(ServerSharingTest, AnOversizedRelayFrameIsToldInWords) {
    auto done = share("good-key");
    ASSERT_TRUE(relay.waitForAgent());
    // One byte over the limit, sent before any ready frame, so the share is still opening and the
    // failure is told as such and not as a drop.
    relay.sendToAgent(std::string(QMTunnelClient::maxMessageBytes + 1, 'x'));
    ASSERT_TRUE(qmtest::runUntil([&] { return *done; }));
    EXPECT_EQ(model->shareState(),
              QMShareState::failed("Couldn't open the tunnel \u2014 The share relay sent a message over the limit of 8 MB."));
}

TEST_F(ServerSharingTest, AStopWhileOpeningWinsOverTheLateOutcome) {
    // Created before the share starts, so that the change to connecting is counted too.
    QSignalSpy changes(model.get(), &QMServerViewModel::shareStateChanged);
    auto done = share("good-key");
    ASSERT_TRUE(relay.waitForAgent());
    model->stopSharing();
    EXPECT_EQ(model->shareState(), QMShareState::idle());
    EXPECT_TRUE(relay.waitForAgentClose()) << "the tunnel was closed";
    ASSERT_TRUE(qmtest::runUntil([&] { return *done; }));
    // Nothing should happen here, so there is no condition to wait for; the pause gives a late
    // outcome time to overwrite idle.
    qmtest::spin(std::chrono::milliseconds(100));
    EXPECT_EQ(model->shareState(), QMShareState::idle());
    EXPECT_EQ(changes.count(), 2);  // connecting, idle

    model->setShareState(QMShareState::idle());
    EXPECT_EQ(changes.count(), 2) << "an equal write is silent";
}

// A share belongs to the run of the server it exposes: every road by which that
// run ends (other than the model's own stop, which shows idle) closes the tunnel
// at the relay and tells so.
TEST_F(ServerSharingTest, EveryRoadThatEndsTheServersRunEndsItsShare) {
    struct Road {
        const char* name;
        std::function<void()> take;
    };
    // The returned function reads the server when the road is taken, not when the table is built,
    // so it changes the run set up in the loop.
    auto with = [this](std::function<void(QMServer&)> change) {
        return [this, change] {
            auto server = model->server();
            change(server);
            model->setServer(server);
        };
    };
    // In the last two roads the status stays running: a port going from 8123 to 9123, or a pid
    // from 1234 to 5678, is enough to make it another run.
    const Road roads[] = {
        {"stopped for another client", with([](QMServer& s) { s.status = QMServerStatus::stopped; s.pid.reset(); })},
        {"crashed", with([](QMServer& s) { s.status = QMServerStatus::error; s.pid.reset(); })},
        {"restarting", with([](QMServer& s) { s.status = QMServerStatus::stopping; })},
        {"the owner of the services went away", [this] { model->daemonDidDisconnect(); }},
        {"running on another port", with([](QMServer& s) { s.port = 9123; })},
        {"running as another process", with([](QMServer& s) { s.pid = 5678; })},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        // The road before has changed status, port or pid, so all three are put back before
        // sharing again.
        auto server = model->server();
        server.status = QMServerStatus::running;
        server.port = 8123;
        server.pid = 1234;
        model->setServer(server);
        // A relay of its own for each share.
        qmtest::FakeHostingService roadRelay;
        relayAddress = roadRelay.relayURL();
        share("good-key");
        ASSERT_TRUE(roadRelay.waitForAgent());
        roadRelay.sendToAgent(R"({"type":"ready","id":"s","url":"https://s.share.example","expiresAt":1.9e9})");
        ASSERT_TRUE(shareStateBecomes(QMShareState::shared("https://s.share.example")));
        // The same run written again changes nothing.
        model->setServer(model->server());
        EXPECT_EQ(model->shareState(), QMShareState::shared("https://s.share.example"));

        road.take();
        // Checked without turning the event loop: the state changes within the call, while the
        // close reaches the relay later and is waited for.
        EXPECT_EQ(model->shareState(), QMShareState::failed(kServerGone));
        EXPECT_EQ(roadRelay.waitForAgentClose(), 1001);
        model->stopSharing();
    }
}
