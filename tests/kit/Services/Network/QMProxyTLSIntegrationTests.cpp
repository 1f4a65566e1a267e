// The proxy's HTTPS listener with bundles of the real certificate authority,
// reached by curl, which verifies the certificate against the CA.

#include "Services/Network/QMCertificateService.hpp"
#include "Services/Network/QMProxyError.hpp"
#include "Services/Network/QMProxyServer.hpp"

#include "Core/Process/QMSubprocess.hpp"
#include "NetworkFakes.hpp"
#include "NetworkTestSupport.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>

namespace {

namespace asio = boost::asio;
using qmtest::TestBackend;

class ProxyTLS : public ::testing::Test {
protected:
    void SetUp() override {
        tlsPort = qmtest::freeTCPPort();
        proxy = std::make_shared<QMProxyServer>(running.executor(), qmtest::freeTCPPort(), tlsPort);
        for (auto name : {"one", "two"}) proxy->register_(std::string(name) + ".test", backend.port(), projectID);
    }
    void TearDown() override { running.run(proxy->stop()); }

    QMPKCS12Bundle bundleFor(const std::string& name) {
        return running.run(certificates.serverCertificatePKCS12({name}));
    }

    // curl with the CA as its only trust anchor, the name resolved to 127.0.0.1.
    QMSubprocess::Result curl(const std::string& host, const std::string& path = "/") {
        auto port = std::to_string(tlsPort);
        return QMSubprocess::runSynchronously(
            "/usr/bin/curl",
            {"-sS", "--max-time", "10", "--cacert", (dir / "ssl" / "ca.pem").string(), "--resolve",
             host + ":" + port + ":127.0.0.1", "https://" + host + ":" + port + path},
            std::nullopt, {}, true, 20);
    }

    qmtest::TempDir dir{"qm-tls"};
    qmtest::RunningContext running{2};
    TestBackend backend{running.context(), "app"};
    QMUUID projectID = QMUUID::random();
    QMCertificateService certificates{running.executor(), dir / "ssl",
                                      {.trustStore = std::make_shared<nettest::FakeTrustStore>(), .log = {}}};
    std::uint16_t tlsPort = 0;
    std::shared_ptr<QMProxyServer> proxy;
};

TEST_F(ProxyTLS, CurlReachesTheBackendWithTheCertificateVerified) {
    auto bundle = bundleFor("one.test");
    running.run(proxy->startTLS(bundle.data, bundle.password));
    EXPECT_TRUE(proxy->isTLSRunning());
    auto result = curl("one.test", "/hello");
    EXPECT_TRUE(result.succeeded()) << result.output;
    EXPECT_EQ(result.output, "app");
    EXPECT_NE(backend.received().find("GET /hello HTTP/1.1\r\n"), std::string::npos);

    running.run(proxy->stopTLS());
    EXPECT_FALSE(proxy->isTLSRunning());
    EXPECT_FALSE(curl("one.test").succeeded());
}

TEST_F(ProxyTLS, TwoQuickRequestsLeaveOneListenerWithTheSecondIdentity) {
    auto first = bundleFor("one.test");
    auto second = bundleFor("two.test");
    // Issued one after the other from one place (here the proxy's strand, which
    // keeps their order), neither waiting for the other.
    auto a = asio::co_spawn(proxy->strand(), proxy->startTLS(first.data, first.password), asio::use_future);
    auto b = asio::co_spawn(proxy->strand(), proxy->startTLS(second.data, second.password), asio::use_future);
    a.get();
    b.get();
    EXPECT_TRUE(proxy->isTLSRunning());
    auto served = curl("two.test");
    EXPECT_EQ(served.output, "app");
    auto refused = curl("one.test");
    EXPECT_FALSE(refused.succeeded());
    EXPECT_NE(refused.output.find("no alternative certificate subject name matches"), std::string::npos)
        << refused.output;
}

TEST_F(ProxyTLS, AStopRightAfterARequestWins) {
    auto bundle = bundleFor("one.test");
    auto started = asio::co_spawn(proxy->strand(), proxy->startTLS(bundle.data, bundle.password), asio::use_future);
    auto stopped = asio::co_spawn(proxy->strand(), proxy->stopTLS(), asio::use_future);
    started.get();  // superseded: ends without effect and without error
    stopped.get();
    EXPECT_FALSE(proxy->isTLSRunning());
    EXPECT_FALSE(curl("one.test").succeeded());

    // A later request brings HTTPS back.
    running.run(proxy->startTLS(bundle.data, bundle.password));
    EXPECT_EQ(curl("one.test").output, "app");
}

TEST_F(ProxyTLS, AnUnreadableBundleChangesNothing) {
    auto bundle = bundleFor("one.test");
    running.run(proxy->startTLS(bundle.data, bundle.password));
    struct Case {
        std::string data, password, text;
    } cases[] = {
        {bundle.data, "marblecot", "Failed to load the TLS certificate for HTTPS (status -25293)."},
        {"not a bundle", bundle.password, "Failed to load the TLS certificate for HTTPS (status -26275)."},
    };
    for (const auto& c : cases) {
        try {
            running.run(proxy->startTLS(c.data, c.password));
            ADD_FAILURE() << "expected " << c.text;
        } catch (const QMProxyError& error) {
            EXPECT_EQ(std::string(error.what()), c.text);
        }
    }
    EXPECT_TRUE(proxy->isTLSRunning());
    EXPECT_EQ(curl("one.test").output, "app");
}

TEST_F(ProxyTLS, RequestsThroughTLSAreLogged) {
    std::mutex mutex;
    std::vector<QMLogEntry> entries;
    proxy->setRequestHandler([&](const QMLogEntry& entry) {
        std::lock_guard lock(mutex);
        entries.push_back(entry);
    });
    auto bundle = bundleFor("one.test");
    running.run(proxy->startTLS(bundle.data, bundle.password));
    ASSERT_EQ(curl("One.test", "/search?q=1").output, "app");
    std::lock_guard lock(mutex);
    ASSERT_EQ(entries.size(), 1u);
    const auto& entry = entries.front();
    EXPECT_EQ(entry.method, QMHTTPMethod::get);
    EXPECT_EQ(entry.path, "/search");
    EXPECT_EQ(entry.statusCode, 200);
    EXPECT_EQ(entry.responseSize, 3);
    EXPECT_EQ(entry.projectID, projectID);
    EXPECT_EQ(entry.requestHeaders, (std::map<std::string, std::string>{{"Host", "one.test"}}));
    EXPECT_EQ(entry.source, QMLogSource::proxy);
    EXPECT_GE(entry.duration, 0.0);
}

}  // namespace
