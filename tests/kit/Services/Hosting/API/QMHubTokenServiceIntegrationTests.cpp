/*
 * Tests the service that exchanges an API key for a short-lived token and caches that token per
 * key. A fake account host numbers its tokens, so the text of a returned token shows whether it
 * came from the cache or from a new exchange. Tests about expiry pass in a clock they move by
 * hand, so no test waits for time to pass. The rest cover forgetting, revoking and the mapping of
 * failed exchanges to publish errors.
 */
#include "Services/Hosting/API/QMHubTokenService.hpp"
#include "Services/Hosting/API/QMPublishError.hpp"

#include "QMFakeHostingService.hpp"
#include "QMTestAsync.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace {

// The counters stand before the service because its handler uses them: they exist before it starts
// and outlive it.
struct TokenHost {
    std::atomic<int> exchanges{0};
    std::atomic<int> expiresIn{3600};
    qmtest::FakeHostingService service{[this](const qmtest::FakeRequest& r) {
        if (r.method == "POST" && r.target == "/auth/token") {
            int n = ++exchanges;
            // Skips the seven characters of "Bearer " so the token ends in its key: the first
            // exchange for key-a gives "tok-1-key-a".
            return qmtest::FakeReply::json(200, R"({"token":"tok-)" + std::to_string(n) + "-" +
                                                    r.header("authorization").substr(7) +
                                                    R"(","expiresIn":)" + std::to_string(expiresIn.load()) + "}");
        }
        if (r.method == "DELETE" && r.target == "/auth/key") return qmtest::FakeReply::json(204, "");
        return qmtest::vaporError(404, "Not Found");
    }};
    boost::urls::url base() const { return boost::urls::url(service.baseURL()); }
};

// Runs one exchange against a host with a fixed kind of answer and returns the kind of error. An
// exchange that succeeds is recorded as a test failure.
QMPublishError::Case exchangeFailure(const std::function<qmtest::FakeReply()>& reply) {
    qmtest::FakeHostingService host([&](const qmtest::FakeRequest&) { return reply(); });
    QMHubTokenService tokens(boost::urls::url(host.baseURL()), QMHTTPSession{});
    try {
        qmtest::runAwaitable(tokens.jwt("key"));
    } catch (const QMPublishError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no failure";
    return QMPublishError::Case::notConfigured;
}

}  // namespace

// A token is used while more than 60 seconds are left, so one with a lifetime of 120 seconds
// serves for less than 60.
TEST(QMHubTokenService, ExchangesTheKeyAndKeepsTheTokenUntilSixtySecondsAreLeft) {
    TokenHost host;
    host.expiresIn = 120;
    // The service reads this variable through the lambda, so adding to it moves the time the
    // service sees.
    QMDate clock = qm::date::now();
    QMHubTokenService tokens(host.base(), QMHTTPSession{}, [&] { return clock; });

    EXPECT_EQ(qmtest::runAwaitable(tokens.jwt("key-a")), "tok-1-key-a");
    auto request = host.service.requests().at(0);
    EXPECT_EQ(request.header("authorization"), "Bearer key-a");
    EXPECT_EQ(request.body, "");

    clock += std::chrono::seconds(59);  // 61 s left: still fresh
    EXPECT_EQ(qmtest::runAwaitable(tokens.jwt("key-a")), "tok-1-key-a");
    clock += std::chrono::seconds(1);  // exactly 60 s left: stale
    EXPECT_EQ(qmtest::runAwaitable(tokens.jwt("key-a")), "tok-2-key-a");
    EXPECT_EQ(host.exchanges, 2);

    // A lifetime equal to the margin leaves nothing to use, so both calls below exchange anew. The
    // key is a new one, as key-a still has a fresh token.
    host.expiresIn = 60;  // stale at once
    EXPECT_EQ(qmtest::runAwaitable(tokens.jwt("key-b")), "tok-3-key-b");
    EXPECT_EQ(qmtest::runAwaitable(tokens.jwt("key-b")), "tok-4-key-b");
}

// The numbers tell the story: b keeps tok-2 when a is forgotten, a gets tok-3, and after
// everything is forgotten b gets tok-4.
TEST(QMHubTokenService, KeysAreCachedApartAndForgottenOnRequest) {
    TokenHost host;
    QMHubTokenService tokens(host.base(), QMHTTPSession{});
    qmtest::runAwaitable(tokens.jwt("a"));
    qmtest::runAwaitable(tokens.jwt("b"));
    tokens.invalidate("a");
    EXPECT_EQ(qmtest::runAwaitable(tokens.jwt("b")), "tok-2-b");
    EXPECT_EQ(qmtest::runAwaitable(tokens.jwt("a")), "tok-3-a");
    tokens.invalidateAll();
    EXPECT_EQ(qmtest::runAwaitable(tokens.jwt("b")), "tok-4-b");
}

// Revoking uses the key itself, not the token, as its bearer credential.
TEST(QMHubTokenService, RevokeForgetsTheTokenEvenWhenTheHostIsGone) {
    TokenHost host;
    QMHubTokenService tokens(host.base(), QMHTTPSession{});
    qmtest::runAwaitable(tokens.jwt("a"));
    qmtest::runAwaitable(tokens.revoke("a"));
    auto revoke = host.service.requests().back();
    EXPECT_EQ(revoke.method, "DELETE");
    EXPECT_EQ(revoke.target, "/auth/key");
    EXPECT_EQ(revoke.header("authorization"), "Bearer a");
    // The second exchange shows that the cached token went with the key.
    EXPECT_EQ(qmtest::runAwaitable(tokens.jwt("a")), "tok-2-a");

    // A host that is not there: revoke still returns and forgets.
    auto closedPort = qmtest::freeTCPPort();
    // Nothing listens on this port, so revoke swallows the failed request, while jwt reports the
    // same situation as unreachable.
    QMHubTokenService offline(boost::urls::url("http://127.0.0.1:" + std::to_string(closedPort)), QMHTTPSession{});
    qmtest::runAwaitable(offline.revoke("a"));
    try {
        qmtest::runAwaitable(offline.jwt("a"));
        FAIL() << "no failure";
    } catch (const QMPublishError& e) {
        EXPECT_EQ(e.kind(), QMPublishError::Case::unreachable);
        EXPECT_TRUE(std::string(e.what()).starts_with("Couldn't reach Nimbrost: ")) << e.what();
        // The message must not repeat the authorization header.
        EXPECT_EQ(std::string(e.what()).find("Bearer"), std::string::npos);
    }
}

TEST(QMHubTokenService, FailedExchangesMapToPublishErrors) {
    using C = QMPublishError::Case;
    EXPECT_EQ(exchangeFailure([] { return qmtest::vaporError(401, "no"); }), C::unauthorized);
    EXPECT_EQ(exchangeFailure([] { return qmtest::vaporError(403, "no"); }), C::unauthorized);
    // A reply with a token but no lifetime is refused, since its expiry could not be worked out.
    EXPECT_EQ(exchangeFailure([] { return qmtest::FakeReply::json(200, R"({"token":"t"})"); }), C::invalidResponse);
    EXPECT_EQ(exchangeFailure([] { return qmtest::FakeReply::json(200, "<html>"); }), C::invalidResponse);

    qmtest::FakeHostingService host([](const qmtest::FakeRequest&) { return qmtest::vaporError(500, "boom"); });
    QMHubTokenService tokens(boost::urls::url(host.baseURL()), QMHTTPSession{});
    try {
        qmtest::runAwaitable(tokens.jwt("key"));
        FAIL();
    } catch (const QMPublishError& e) {
        // The host's reason "boom" is not passed on; the text is the general one for status 500.
        EXPECT_EQ(e, QMPublishError::server(500, "internal server error"));
    }
}

TEST(QMHubTokenService, AnOutlandishLifetimeIsClamped) {
    // A lifetime too long for a date is held to a year; a negative one counts as none.
    std::atomic<int> exchanges{0};
    // The largest signed 64-bit number. Added to the current time unchecked, it would overflow.
    std::string lifetime = "9223372036854775807";
    qmtest::FakeHostingService host([&](const qmtest::FakeRequest&) {
        int n = ++exchanges;
        return qmtest::FakeReply::json(200, R"({"token":"tok-)" + std::to_string(n) + R"(","expiresIn":)" + lifetime + "}");
    });
    QMDate clock = qm::date::now();
    QMHubTokenService tokens(boost::urls::url(host.baseURL()), QMHTTPSession{}, [&] { return clock; });
    EXPECT_EQ(qmtest::runAwaitable(tokens.jwt("key")), "tok-1");
    // After 364 days one day of the held year is left, far more than the margin, so the token is
    // still used. One more day uses it up and forces tok-2.
    clock += std::chrono::hours(24 * 364);
    EXPECT_EQ(qmtest::runAwaitable(tokens.jwt("key")), "tok-1");
    clock += std::chrono::hours(24);
    EXPECT_EQ(qmtest::runAwaitable(tokens.jwt("key")), "tok-2");

    lifetime = "-9223372036854775807";
    // Clears tok-2 so that the next call has to exchange and meets the negative lifetime. That
    // token is stale at once, hence a new number on each call.
    tokens.invalidateAll();
    EXPECT_EQ(qmtest::runAwaitable(tokens.jwt("key")), "tok-3");
    EXPECT_EQ(qmtest::runAwaitable(tokens.jwt("key")), "tok-4");
}
