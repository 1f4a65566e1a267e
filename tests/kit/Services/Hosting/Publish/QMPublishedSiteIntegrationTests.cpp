/*
 * Drives the published-site check over HTTP against a fake hosting service. Each test supplies a
 * handler that answers by request target; checkWith starts the service around it, points a client
 * at its address and blocks until the coroutine has finished. The expectations then show how the
 * runtime, site and repository answers merge into one value, and that a failed lookup empties its
 * own part without failing the whole check.
 */
#include "Services/Hosting/Publish/QMPublishedSite.hpp"

#include "QMFakeHostingService.hpp"
#include "QMTestAsync.hpp"

#include <gtest/gtest.h>

namespace {

const std::string kID = "8F0E6A52-3C1D-4E44-9B7A-0C2B1F3D4E5A";

QMHostingClient clientFor(const qmtest::FakeHostingService& service) {
    return QMHostingClient("key", boost::urls::url(service.baseURL()), QMHostingClient::makeDefaultSession(),
                           [](std::string) -> qm::async<std::string> { co_return "t"; });
}

QMPublishedSite checkWith(const qmtest::FakeHostingService::Handler& handler) {
    // A local that outlives the blocking call below, so the service is still up while the check
    // makes its requests.
    qmtest::FakeHostingService service(handler);
    return qmtest::runAwaitable(QMPublishedSite::check("my-app", clientFor(service)));
}

}  // namespace

TEST(QMPublishedSiteCheck, CombinesTheThreeLookups) {
    auto site = checkWith([](const qmtest::FakeRequest& r) {
        if (r.target == "/v1/runtimes/my-app")
            return qmtest::FakeReply::json(200, R"({"id":")" + kID + R"(","flyAppName":"a","status":"deploying"})");
        if (r.target == "/v1/sites/my-app")
            return qmtest::FakeReply::json(200, R"({"id":")" + kID +
                                                    R"(","subdomain":"my-app","hostingTier":"vapor","url":"https://u.example","liveURL":"https://live.example","isDomainVerified":false,"lastPublished":"2026-01-01T00:00:00Z"})");
        return qmtest::FakeReply::json(200, R"({"connected":true,"repoFullName":"me/app","branch":"main"})");
    });
    EXPECT_EQ(site.state, QMPublishedSiteState::building());
    // Both url and liveURL are in the reply, and liveURL wins even with isDomainVerified false.
    EXPECT_EQ(site.address->buffer(), "https://live.example");
    EXPECT_EQ(site.lastDeployed, qm::date::fromSecondsSince1970(1767225600));
    ASSERT_TRUE(site.git);
    EXPECT_TRUE(site.git->deploysOnPush);  // autoDeploy absent
    EXPECT_EQ(site.git->summary(), "deploys on push to me/app (main)");
}

TEST(QMPublishedSiteCheck, FailedLookupsLeaveTheirPartsEmpty) {
    auto site = checkWith([](const qmtest::FakeRequest& r) {
        if (r.target == "/v1/runtimes/my-app") return qmtest::vaporError(404, "no runtime");
        if (r.target == "/v1/sites/my-app") return qmtest::vaporError(500, "down");
        // A repoFullName alone doesn't count: with connected false the check reports no git part.
        return qmtest::FakeReply::json(200, R"({"connected":false,"repoFullName":"me/app"})");
    });
    EXPECT_EQ(site.state, QMPublishedSiteState::notFound());
    EXPECT_FALSE(site.address);
    EXPECT_FALSE(site.git);
    auto date = qm::date::fromSecondsSince1970(1'700'000'000);
    auto filled = site.filling("my-app", date);
    EXPECT_EQ(filled.address, QMPublishedSite::fallback("my-app", date).address);
    EXPECT_EQ(filled.lastDeployed, date);

    auto unreachable = checkWith([](const qmtest::FakeRequest&) {
        qmtest::FakeReply reply;
        // With no reply at all the state is unknown, where the 404 above gave notFound.
        reply.drop = true;
        return reply;
    });
    EXPECT_EQ(unreachable, QMPublishedSite{QMPublishedSiteState::unknown()});
}
