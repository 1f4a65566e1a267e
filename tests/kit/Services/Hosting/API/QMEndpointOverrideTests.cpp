/*
 * Checks how a stored address replaces the production one. The stored text is trimmed first, and
 * blank text counts as unset. An accepted address is what resolving returns; a refused one falls
 * back to production and is reported separately, so a caller can tell refused from unset. The last
 * test covers joining path segments onto such a base address.
 */
#include "Services/Hosting/API/QMEndpointOverride.hpp"

#include "QMMemoryPreferenceStore.hpp"

#include <gtest/gtest.h>

namespace {
const char* kKey = "qm.hubBaseURL";
const boost::urls::url kProduction("https://account.nimbrost.invalid");
}  // namespace

TEST(QMEndpointOverride, SafetyTable) {
    struct Case {
        std::string stored;
        bool inForce;
    };
    const std::vector<Case> cases = {
        {"https://hub.example.com", true},
        {"wss://relay.example.com", true},
        {"http://localhost:8080", true},
        {"http://127.0.0.1:9000/base", true},
        {"ws://[::1]:7000", true},
        {"http://hub.test", true},
        {"HTTP://Api.Dev.Localhost", true},
        {"http://test", true},
        {"http://hub.example.com", false},
        {"ws://relay.example.com", false},
        {"http://localhost.example.com", false},
        {"http://127.0.0.2", false},
        {"http://localhost@evil.example", false},
        // Boost.URL 1.81 reads the host of these as 127.0.0.1; libcurl connects to the whole name.
        {"http://127.0.0.1.evil.example/", false},
        {"ws://127.0.0.1.evil.example:80/", false},
        {"http://127.0.0.1.localhost.evil.example", false},
        {"ftp://localhost", false},
        {"file:///etc/passwd", false},
        {"localhost:8080", false},
        {"not a url", false},
        {"https://", false},
    };
    for (const auto& c : cases) {
        qmtest::MemoryPreferenceStore store;
        store.set(c.stored, kKey);
        auto resolved = QMEndpointOverride::resolved(kKey, kProduction, store);
        if (c.inForce) {
            EXPECT_EQ(resolved.buffer(), c.stored) << c.stored;
            EXPECT_EQ(QMEndpointOverride::rejectedHost(kKey, store), std::nullopt) << c.stored;
        } else {
            EXPECT_EQ(resolved, kProduction) << c.stored;
            // Despite the method's name, the whole stored text comes back, scheme included.
            EXPECT_EQ(QMEndpointOverride::rejectedHost(kKey, store), c.stored) << c.stored;
        }
    }
}

TEST(QMEndpointOverride, StoredTextIsTrimmedAndBlankCountsAsUnset) {
    qmtest::MemoryPreferenceStore store;
    EXPECT_EQ(QMEndpointOverride::stored(kKey, store), std::nullopt);
    store.set("   \n\t", kKey);
    EXPECT_EQ(QMEndpointOverride::stored(kKey, store), std::nullopt);
    // Blank text is not reported as rejected, since it counts as no override at all.
    EXPECT_EQ(QMEndpointOverride::rejectedHost(kKey, store), std::nullopt);
    EXPECT_EQ(QMEndpointOverride::resolved(kKey, kProduction, store), kProduction);
    store.set("  http://remote.example \n", kKey);
    EXPECT_EQ(QMEndpointOverride::stored(kKey, store), "http://remote.example");
    EXPECT_EQ(QMEndpointOverride::rejectedHost(kKey, store), "http://remote.example");
    store.set(" https://hub.example ", kKey);
    EXPECT_EQ(QMEndpointOverride::resolved(kKey, kProduction, store).buffer(), "https://hub.example");
}

TEST(QMEndpointOverride, PathsAreAppendedAsEncodedSegments) {
    EXPECT_EQ(qm::hosting::appendingPath(boost::urls::url("https://h.example"), {"v1", "sites"}).buffer(),
              "https://h.example/v1/sites");
    // The base path is kept and its trailing slash does not produce a double slash.
    EXPECT_EQ(qm::hosting::appendingPath(boost::urls::url("http://127.0.0.1:9/api/"), {"auth", "token"}).buffer(),
              "http://127.0.0.1:9/api/auth/token");
    EXPECT_EQ(qm::hosting::appendingPath(boost::urls::url("wss://r.example"), {"_agent"}).buffer(),
              "wss://r.example/_agent");
    // A slash inside a segment is encoded as %2F, so one segment cannot turn into two.
    EXPECT_EQ(qm::hosting::appendingPath(boost::urls::url("https://h.example"), {"a/b c"}).buffer(),
              "https://h.example/a%2Fb%20c");
}
