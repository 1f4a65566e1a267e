#include "ModelSamples.hpp"

#include <gtest/gtest.h>

TEST(QMProject, BrowserURLAndAddress) {
    QMProject plain = samples::minimalProject();  // port 8081, no domain
    plain.port = 8080;
    QMProject routed = plain;
    routed.domain = QMDomain{samples::uuid("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), "shop.test", 8080, true};
    QMProject routedPlainHTTP = routed;
    routedPlainHTTP.domain->sslEnabled = false;

    struct Case {
        const QMProject* project;
        std::string path;
        bool routing;
        std::optional<std::string> url;
        std::string address;
    };
    const Case cases[] = {
        {&plain, "", false, "http://localhost:8080", "localhost:8080"},
        {&plain, "/", false, "http://localhost:8080", "localhost:8080"},
        {&plain, "api/users", true, "http://localhost:8080/api/users", "localhost:8080"},  // no domain
        {&routed, "api/users", true, "https://shop.test/api/users", "shop.test"},
        {&routed, "/", true, "https://shop.test", "shop.test"},
        {&routed, "/api", false, "http://localhost:8080/api", "localhost:8080"},  // routing off ignores it
        {&routedPlainHTTP, "api/users", true, "http://shop.test/api/users", "shop.test"},
        {&plain, "/a b", false, std::nullopt, "localhost:8080"},  // not a valid URL
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.routing ? " routed" : ""));
        EXPECT_EQ(c.project->browserURL(c.path, c.routing), c.url);
        EXPECT_EQ(c.project->browserAddress(c.routing), c.address);
    }
}

TEST(QMProject, ThreeStateFlagsAndDerivedValues) {
    QMProject p = samples::minimalProject();
    for (auto stored : {std::optional<bool>{}, std::optional<bool>{false}, std::optional<bool>{true}}) {
        p.autoStartServerAtLogin = stored;
        p.restartsOnFileChange = stored;
        EXPECT_EQ(p.runsServerAtLogin(), stored == true);
        EXPECT_EQ(p.rebuildsOnFileChange(), stored == true);
    }

    p.publishedSubdomain = "";
    EXPECT_FALSE(p.isPublished());
    p.publishedSubdomain = "shop";
    EXPECT_TRUE(p.isPublished());

    // No stored options: the defaults, and writing it back still leaves the key out.
    p.launchOptions.reset();
    EXPECT_EQ(p.serverLaunchOptions(), QMServerLaunchOptions::defaultOptions());
    EXPECT_FALSE(qm::json::encode(p).contains("launchOptions"));

    QMProject other = samples::minimalProject();
    QMProject opened = other;
    opened.lastOpenedAt = samples::date("2025-03-02T18:05:09Z");
    EXPECT_NE(other, opened);
}
