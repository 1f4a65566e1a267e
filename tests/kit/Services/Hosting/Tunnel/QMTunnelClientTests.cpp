/*
 * Checks that a base URL or relay URL in the settings replaces the production one only when it is
 * acceptable, and that absent or refused values fall back to production.
 */
#include "Services/Hosting/API/QMHubTokenService.hpp"
#include "Services/Hosting/Tunnel/QMTunnelClient.hpp"
#include "Services/Support/QMDefaults.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

// Both endpoints are read from the process's settings store at every use.
TEST(QMHostingOverrides, AccountHostAndRelayFollowTheSettings) {
    qmtest::TempStateDir state;
    auto& store = QMDefaults::store();
    EXPECT_EQ(QMHubTokenService::resolvedBaseURL(), QMHubTokenService::productionBaseURL());
    EXPECT_EQ(QMTunnelClient::resolvedRelayURL(), QMTunnelClient::productionRelayURL());

    store.set(std::string("http://127.0.0.1:8081"), QMHubTokenService::baseURLDefaultsKey);
    // The spaces around the value are trimmed before the URL is used.
    store.set(std::string(" ws://relay.test:9000 "), QMTunnelClient::relayURLDefaultsKey);
    EXPECT_EQ(QMHubTokenService::resolvedBaseURL().buffer(), "http://127.0.0.1:8081");
    EXPECT_EQ(QMTunnelClient::resolvedRelayURL().buffer(), "ws://relay.test:9000");

    // The schemes are as unencrypted as those accepted above, but these hosts are neither loopback
    // nor under .test, so both settings are ignored.
    store.set(std::string("http://hub.example.com"), QMHubTokenService::baseURLDefaultsKey);
    store.set(std::string("ws://relay.example.com"), QMTunnelClient::relayURLDefaultsKey);
    EXPECT_EQ(QMHubTokenService::resolvedBaseURL(), QMHubTokenService::productionBaseURL());
    EXPECT_EQ(QMTunnelClient::resolvedRelayURL(), QMTunnelClient::productionRelayURL());

    store.removeObject(QMHubTokenService::baseURLDefaultsKey);
    store.removeObject(QMTunnelClient::relayURLDefaultsKey);
}
