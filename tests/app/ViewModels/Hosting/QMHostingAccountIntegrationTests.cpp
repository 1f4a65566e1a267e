// The hosting account and the browser sign-in against the fake hosting
// service: the browser is a stand-in that reads the approval address and hands
// back a quillmere:// link the way the single-instance channel does.

#include "ViewModels/Hosting/QMDeviceAuthService.hpp"
#include "ViewModels/Hosting/QMKeychain.hpp"
#include "ViewModels/Hosting/QMNimbrostAccount.hpp"

#include "Services/Hosting/API/QMHubTokenService.hpp"
#include "Services/Hosting/API/QMPublishError.hpp"
#include "Services/Support/QMDefaults.hpp"

#include "QMAppTestSupport.hpp"
#include "QMHostingTestSupport.hpp"
#include "QMFakeHostingService.hpp"
#include "QMMemoryPreferenceStore.hpp"
#include "QMTestAsync.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <QTimer>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>

using State = QMNimbrostAccount::State;

namespace {

// Runs the hosting account, the browser sign-in and the token service together against a local
// fake hub. A sign-in opens the approval address through a callback, comeBack turns that address
// into a link, handleCallbackURL lets the waiting sign-in go on, the exchange yields a key, and
// the token request yields the email and plan. The fixture's flags choose how the hub answers, and
// its request log shows what was asked. SetUp must point the keychain and the hub address at the
// fakes before an account is made, and TearDown waits for revocations before the services go.
class HostingAccountTest : public ::testing::Test {
protected:
    qmtest::TempStateDir stateDir;
    std::shared_ptr<QMMemorySecretStore> keychain = std::make_shared<QMMemorySecretStore>();
    qmtest::MemoryPreferenceStore defaults;
    // Each test gets a new fixture, so the first key of a test is minted-1.
    std::atomic<int> minted{0};
    std::atomic<bool> tokensRefused{false};
    // An answer of the exchange other than a fresh key (empty body: a fresh key).
    std::atomic<int> exchangeStatus{200};
    // A plain string beside atomic flags: it is set only while no exchange is under way.
    std::string exchangeBody;
    // The exchange's connection is closed without an answer.
    std::atomic<bool> exchangeDrops{false};
    // Declared after the flags its handler reads, so it is destroyed before them.
    qmtest::FakeHostingService hub{[this](const qmtest::FakeRequest& r) {
        if (r.method == "POST" && r.target == "/auth/device/exchange") {
            // Asked first, so it wins over a body: the refusals test turns it on while
            // exchangeBody still holds its last case.
            if (exchangeDrops) {
                qmtest::FakeReply dropped;
                dropped.drop = true;
                return dropped;
            }
            // The type is text/html even for JSON bodies, so a reason the account shows was read
            // from the body and not chosen by the content type.
            if (!exchangeBody.empty()) return qmtest::FakeReply::text(exchangeStatus, exchangeBody, "text/html");
            return qmtest::FakeReply::json(200, R"({"apiKey":"minted-)" + std::to_string(++minted) + R"("})");
        }
        if (r.method == "POST" && r.target == "/auth/token") {
            if (tokensRefused) return qmtest::vaporError(401, "Unauthorized");
            // The account's email and plan travel in the middle part of the three-part token. The
            // plan "pro" given here is shown as "Pro".
            const auto payload = qmtest::base64url(R"({"email":"dev@example.com","plan":"pro"})");
            return qmtest::FakeReply::json(200, R"({"token":"h.)" + payload + R"(.s","expiresIn":3600})");
        }
        if (r.method == "DELETE" && r.target == "/auth/key") return qmtest::FakeReply::json(204, "");
        return qmtest::vaporError(404, "Not Found");
    }};
    // The approval addresses the stand-in browser was given.
    std::vector<QUrl> opened;
    // The link the browser comes back with, made from the approval address;
    // none: it never comes back.
    std::function<std::optional<QString>(const QUrl&)> comeBack = [](const QUrl& approval) {
        return QStringLiteral("quillmere://connected?state=") + QUrlQuery(approval).queryItemValue("state");
    };
    std::unique_ptr<QMDeviceAuthService> auth;
    std::unique_ptr<QMHubTokenService> tokens;

    void SetUp() override {
        QMKeychain::setStore(keychain);
        // Set before the services are made. It also decides the keychain item, which for this hub
        // carries the suffix @127.0.0.1.
        QMDefaults::store().set(QMPreferenceStore::Value(hub.baseURL()), QMHubTokenService::baseURLDefaultsKey);
        auth = std::make_unique<QMDeviceAuthService>([this](const QUrl& url) {
            opened.push_back(url);
            if (auto link = comeBack(url)) {
                // The link is posted to the event loop, not handed over inside the callback, so
                // that opening the browser has returned before the answer comes, as with a real
                // one. With auth as its context the timer is dropped if auth goes first.
                QTimer::singleShot(0, auth.get(), [this, link = *link] { auth->handleCallbackURL(link); });
            }
            // Opening succeeded even when comeBack gives no link; a browser that stays away is a
            // wait, not a failure to open.
            return true;
        });
        tokens = std::make_unique<QMHubTokenService>(std::nullopt, QMHTTPSession{});
    }
    void TearDown() override {
        // A revocation goes on in the background after its account has gone;
        // the token service it uses lives until it has ended.
        EXPECT_TRUE(qmtest::runUntil([&] { return *revoking == 0; })) << "a revocation never ended";
        QMDefaults::store().removeObject(QMHubTokenService::baseURLDefaultsKey);
        QMKeychain::setStore(nullptr);
    }

    // Revocations under way.
    std::shared_ptr<std::atomic<int>> revoking = std::make_shared<std::atomic<int>>(0);

    // Static, with its parameters taken by value: the coroutine keeps its own copies of the
    // function, the counter and the key, and so can go on after the account is gone.
    static qm::async<void> counted(std::function<qm::async<void>(std::string)> revoke,
                                   std::shared_ptr<std::atomic<int>> count, std::string key) {
        ++*count;
        // The count goes down in a destructor, so it also does when the revocation throws;
        // otherwise TearDown would wait until its time is up.
        struct Ended {
            std::shared_ptr<std::atomic<int>> count;
            ~Ended() { --*count; }
        } ended{count};
        co_await revoke(std::move(key));
    }

    // Returns the account only after its first look into the keyring has ended, since the state
    // before that is not settled.
    std::unique_ptr<QMNimbrostAccount> makeAccount() {
        auto dependencies = QMNimbrostAccount::Dependencies::live(*auth, *tokens);
        // The capture copies the live function before the assignment replaces it; calling through
        // dependencies instead would lead back to this wrapper.
        dependencies.revoke = [revoke = dependencies.revoke, count = revoking](std::string key) {
            return counted(revoke, count, std::move(key));
        };
        auto account = std::make_unique<QMNimbrostAccount>(std::move(dependencies), defaults);
        EXPECT_TRUE(qmtest::runUntil([&] { return !account->isCheckingKeyring(); })) << "the keyring never answered";
        return account;
    }
    std::vector<qmtest::FakeRequest> requestsTo(const std::string& target) const {
        std::vector<qmtest::FakeRequest> found;
        for (auto& r : hub.requests())
            if (r.target == target) found.push_back(r);
        return found;
    }
};

}  // namespace

TEST_F(HostingAccountTest, ConnectEndsSignedInWithEmailAndPlanAndTheKeyInTheKeychain) {
    auto account = makeAccount();
    qmtest::runOnGui(account->connectWithNimbrost());

    EXPECT_EQ(account->state(), State::signedIn("dev@example.com", "Pro"));
    EXPECT_EQ(account->apiKey(), "minted-1");
    EXPECT_EQ(QMKeychain::apiKey(), "minted-1");
    EXPECT_EQ(keychain->find(QMKeychain::service, "nimbrost-api-key@127.0.0.1"), "minted-1");
    // Marks the key as one made by the browser sign-in. Signing out revokes such a key at the hub,
    // while a pasted key is only forgotten here.
    EXPECT_EQ(defaults.values.at(QMNimbrostAccount::deviceMintedKey), true);

    // The browser was sent to the hub's approval page with a fresh code and state.
    ASSERT_EQ(opened.size(), 1u);
    const QUrlQuery query(opened[0]);
    EXPECT_EQ(opened[0].path(), "/auth/device");
    EXPECT_EQ(query.queryItemValue("redirect"), "quillmere://connected");
    EXPECT_NE(query.queryItemValue("code"), query.queryItemValue("state"));
    EXPECT_TRUE(query.queryItemValue("name").startsWith("Quillmere on "));

    // The code went to the hub once, by the exchange, never through the browser's link.
    auto exchanges = requestsTo("/auth/device/exchange");
    ASSERT_EQ(exchanges.size(), 1u);
    // The whole body is compared, so the code and nothing else is sent. The browser's link carried
    // just the state.
    EXPECT_EQ(nlohmann::json::parse(exchanges[0].body),
              (nlohmann::json{{"code", query.queryItemValue("code").toStdString()}}));
    EXPECT_EQ(exchanges[0].header("content-type"), "application/json");
    EXPECT_EQ(exchanges[0].header("accept"), "application/json");
    EXPECT_EQ(requestsTo("/auth/token").at(0).header("authorization"), "Bearer minted-1");

    // Signing out forgets the key here and revokes it at the hub.
    account->signOut();
    // signOut returns before its work is done: the keychain is written and the hub is asked in the
    // background, hence one wait for each.
    ASSERT_TRUE(qmtest::runUntil([&] { return !account->isWritingKeyring(); }));
    EXPECT_FALSE(QMKeychain::apiKey());
    ASSERT_TRUE(qmtest::runUntil([&] { return !requestsTo("/auth/key").empty(); }));
    EXPECT_EQ(requestsTo("/auth/key").at(0).header("authorization"), "Bearer minted-1");
}

// Any program can open a quillmere:// link: one without the sign-in's own
// state (or with another code) is ignored, and the sign-in goes on waiting
// for its browser, which then completes it.
TEST_F(HostingAccountTest, OnlyALinkWithTheSignInsOwnStateAndCodeIsTaken) {
    using Link = std::function<QString(const QString& state, const QString& code)>;
    // The first state item in a link is the one that counts, so a right state in second place does
    // not help. A code may be absent, but a wrong one spoils a right state.
    const std::pair<const char*, Link> strangers[] = {
        {"no query", [](const QString&, const QString&) { return QStringLiteral("quillmere://connected"); }},
        {"state without value", [](const QString&, const QString&) { return QStringLiteral("quillmere://connected?state"); }},
        {"empty state", [](const QString&, const QString&) { return QStringLiteral("quillmere://connected?state="); }},
        {"another state", [](const QString&, const QString&) { return QStringLiteral("quillmere://connected?state=forged"); }},
        {"the right state second",
         [](const QString& s, const QString&) { return QStringLiteral("quillmere://connected?state=forged&state=") + s; }},
        {"the right state with another code",
         [](const QString& s, const QString&) { return QStringLiteral("quillmere://connected?code=forged&state=") + s; }},
    };
    // The counterpart: host and path of the link are not looked at, a later state item is ignored,
    // and a matching code is accepted although none is needed.
    const std::pair<const char*, Link> owners[] = {
        {"the right state first, elsewhere",
         [](const QString& s, const QString&) {
             return QStringLiteral("quillmere://other/path?x=1&state=") + s + "&state=forged";
         }},
        {"the right state and code",
         [](const QString& s, const QString& c) { return QStringLiteral("quillmere://connected?state=") + s + "&code=" + c; }},
    };
    comeBack = [](const QUrl&) { return std::nullopt; };
    for (const auto& [name, owner] : owners) {
        SCOPED_TRACE(name);
        // Each round is a new sign-in on the same fixture. The log, the stored key and the opened
        // addresses of the round before have to go, or the account would begin with a key and
        // opened.at(0) would be an old address.
        hub.clearRequests();
        keychain->remove(QMKeychain::service, QMKeychain::account());
        opened.clear();
        auto account = makeAccount();
        bool done = false;
        // Spawned, not awaited through runOnGui, because the sign-in ends only after the test
        // itself has delivered the link.
        auto task = QMTask::spawn(account->connectWithNimbrost(), [&] { done = true; });
        ASSERT_TRUE(qmtest::runUntil([&] { return auth->isWaitingForBrowser(); }));
        const QUrlQuery approval(opened.at(0));
        const auto state = approval.queryItemValue("state");
        const auto code = approval.queryItemValue("code");
        for (const auto& [stranger, link] : strangers) {
            EXPECT_FALSE(auth->handleCallbackURL(link(state, code))) << stranger;
            // Lets the event loop turn, so that a link taken by mistake would have time to move
            // the sign-in on before the checks.
            qmtest::spin(std::chrono::milliseconds(20));
            EXPECT_TRUE(auth->isWaitingForBrowser()) << stranger;
            EXPECT_TRUE(account->isConnecting()) << stranger;
        }
        // None of the refused links led to a request; the exchange begins with the owner's link.
        EXPECT_TRUE(hub.requests().empty());
        EXPECT_TRUE(auth->handleCallbackURL(owner(state, code)));
        ASSERT_TRUE(qmtest::runUntil([&] { return done; }));
        EXPECT_EQ(requestsTo("/auth/device/exchange").size(), 1u);
        EXPECT_EQ(account->state().kind, State::Kind::signedIn);
    }
}

TEST_F(HostingAccountTest, ABrowserThatNeverReturnsCanBeCancelled) {
    comeBack = [](const QUrl&) { return std::nullopt; };
    auto account = makeAccount();
    bool done = false;
    auto task = QMTask::spawn(account->connectWithNimbrost(), [&] { done = true; });
    ASSERT_TRUE(qmtest::runUntil([&] { return auth->isWaitingForBrowser(); }));
    EXPECT_TRUE(account->isConnecting());
    // A sign-in is waiting at this point, so the refusal is due to the link and not to nobody
    // listening.
    EXPECT_FALSE(auth->handleCallbackURL("https://example.com/?state=x")) << "only quillmere:// links are taken";
    auth->cancel();
    ASSERT_TRUE(qmtest::runUntil([&] { return done; }));
    EXPECT_EQ(account->state(), State::signedOut()) << "a cancelled sign-in returns to where it began";
    EXPECT_FALSE(auth->isWaitingForBrowser());
    EXPECT_FALSE(auth->handleCallbackURL("quillmere://connected?state=late")) << "nobody waits any more";
    // A cancelled wait ends without an exchange, so there is no key to store or revoke.
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(HostingAccountTest, ExchangeRefusalsGiveTheHubsReasonOrAPlainText) {
    struct Case {
        int status;
        std::string body;
        std::string text;
    };
    // A reason given as JSON is shown as it is, and an error without one gets a general text. A
    // 200 without a usable key counts as an unexpected response, and that includes a key one byte
    // over maxCredentialBytes.
    const Case cases[] = {
        {400, R"({"error":true,"reason":"That code has expired."})", "That code has expired."},
        {500, "<html><body>Internal Server Error</body></html>", "That didn\u2019t work. Try connecting again."},
        // What a parser or the transfer said goes to the log; the view has the program's words.
        {200, R"({"key":"no apiKey member"})", "Nimbrost returned an unexpected response."},
        {200, "<html><body>Welcome</body></html>", "Nimbrost returned an unexpected response."},
        {200, std::string(70 * 1024, ' ') + "{}", "Nimbrost returned an unexpected response."},
        {200, R"({"apiKey":")" + std::string(qm::hosting::maxCredentialBytes + 1, 'k') + R"("})",
         "Nimbrost returned an unexpected response."},
        {200, R"({"apiKey":")" + std::string(1024 * 1024, 'k') + R"("})", "Nimbrost returned an unexpected response."},
        // A key goes into request headers as it stands: one with a line break is no key.
        {200, R"({"apiKey":"minted\r\nX-Injected: 1"})", "Nimbrost returned an unexpected response."},
        {200, R"({"apiKey":"minted\u0000"})", "Nimbrost returned an unexpected response."},
        // No JSON, the key in it: a parser's text would quote it.
        {200, "{\"apiKey\":\"sekrit-minted\x01\"}", "Nimbrost returned an unexpected response."},
    };
    // The log tells what went wrong, never a key's text.
    testing::internal::CaptureStderr();
    // The cases share one keychain, which needs no clearing because each of them must leave it
    // empty.
    for (const auto& c : cases) {
        // Cut to 60 characters, as some bodies are about a megabyte long.
        SCOPED_TRACE(c.body.substr(0, 60));
        exchangeStatus = c.status;
        exchangeBody = c.body;
        auto account = makeAccount();
        qmtest::runOnGui(account->connectWithNimbrost());
        ASSERT_EQ(account->state().kind, State::Kind::error);
        EXPECT_EQ(account->state().message, c.text);
        EXPECT_FALSE(account->isConnected());
        EXPECT_FALSE(QMKeychain::apiKey());
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("sekrit"), std::string::npos) << log;
    // Eight letters in a row are enough to notice a piece of the overlong keys, even if the log
    // had shortened them.
    EXPECT_EQ(log.find("kkkkkkkk"), std::string::npos);
    // A failed exchange ends the sign-in before the account host is asked for a token.
    EXPECT_TRUE(requestsTo("/auth/token").empty());

    exchangeDrops = true;
    auto account = makeAccount();
    qmtest::runOnGui(account->connectWithNimbrost());
    // A lost connection has a text of its own, apart from the ones for answers that cannot be
    // used.
    EXPECT_EQ(account->state(),
              State::error("Couldn\u2019t reach Nimbrost. Check your internet connection and try again."));
}

// A token kept from before never answers for a key that is connected again,
// so that connecting again is a way out of a refusal; signing out forgets it.
TEST_F(HostingAccountTest, ConnectingAKeyAgainAsksTheAccountHostAnew) {
    auto account = makeAccount();
    auto connect = [&] {
        account->setPastedKey("pasted-key");
        qmtest::runOnGui(account->connectWithPastedKey());
    };
    connect();
    EXPECT_EQ(account->state(), State::signedIn("dev@example.com", "Pro"));
    EXPECT_EQ(requestsTo("/auth/token").size(), 1u);

    tokensRefused = true;
    // The same key again, while its token from the first connect would still be valid for an hour.
    // The second request shows that the kept token was not used, and so the refusal is noticed.
    connect();
    EXPECT_EQ(account->state(), State::error("That key didn\u2019t work. Check it and try again."));
    EXPECT_EQ(requestsTo("/auth/token").size(), 2u);

    tokensRefused = false;
    connect();
    EXPECT_EQ(account->state().kind, State::Kind::signedIn);
    EXPECT_EQ(requestsTo("/auth/token").size(), 3u);
    account->signOut();
    EXPECT_EQ(defaults.values.count(QMNimbrostAccount::deviceMintedKey), 0u);
    tokensRefused = true;
    // Signing out dropped the token too: asking for the same key goes to the hub, which now
    // refuses, and this makes the fourth request.
    EXPECT_THROW(qmtest::runAwaitable(tokens->jwt("pasted-key")), QMPublishError);
    EXPECT_EQ(requestsTo("/auth/token").size(), 4u);
    EXPECT_TRUE(requestsTo("/auth/key").empty()) << "a pasted key is never revoked";
}

TEST_F(HostingAccountTest, AnEmptyOrBrokenTokenIsNoSignIn) {
    // The values are pieces of JSON with their quotes. In the second one the escapes become a real
    // line break once the answer is parsed.
    for (std::string token : {R"("")", R"("h.e.s\r\nX-Injected: 1")"}) {
        SCOPED_TRACE(token);
        // Takes the place of the fixture's handler, so its flags have no effect in this test.
        hub.setHandler([token](const qmtest::FakeRequest& r) {
            if (r.target == "/auth/token") return qmtest::FakeReply::json(200, R"({"token":)" + token + R"(,"expiresIn":3600})");
            return qmtest::vaporError(404, "Not Found");
        });
        auto account = makeAccount();
        account->setPastedKey("pasted-key");
        qmtest::runOnGui(account->connectWithPastedKey());
        EXPECT_EQ(account->state(), State::error("Nimbrost returned an unexpected response."));
        EXPECT_FALSE(account->isConnected());
        EXPECT_FALSE(QMKeychain::apiKey());
    }
}

TEST_F(HostingAccountTest, ARevokedKeyGivesItsTextAndLeavesTheKeychain) {
    // Stored before the account is made, which then starts as unverified: the key has been found,
    // but the hub is not asked until refresh.
    ASSERT_TRUE(QMKeychain::setAPIKey("stored-key"));
    auto account = makeAccount();
    EXPECT_EQ(account->state(), State::unverified());
    EXPECT_TRUE(hub.requests().empty());

    tokensRefused = true;
    qmtest::runOnGui(account->refresh());
    // The refused key is removed in the background, so the keychain is looked at only after the
    // write has ended.
    ASSERT_TRUE(qmtest::runUntil([&] { return !account->isWritingKeyring(); }));
    EXPECT_EQ(account->state(), State::error("Your Nimbrost connection was revoked or expired. Connect again."));
    EXPECT_FALSE(account->isConnected());
    EXPECT_FALSE(QMKeychain::apiKey());
    EXPECT_EQ(keychain->count(), 0u);
    EXPECT_TRUE(requestsTo("/auth/key").empty()) << "a key the hub refused is not revoked";
}
