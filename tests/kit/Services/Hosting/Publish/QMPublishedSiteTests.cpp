/*
 * Checks, without a server, how a runtime's status or a thrown error becomes a site state, how a
 * site value is worded and completed, and how a project's platform marker file is read. Fallback
 * and filling both derive an address from the app name and take the date they are given, but
 * filling touches just the parts that are empty. A marker's fields end up in the message that
 * blocks publishing.
 */
#include "Services/Hosting/API/QMPublishError.hpp"
#include "Services/Hosting/Publish/QMPlatformMarker.hpp"
#include "Services/Hosting/Publish/QMPublishedSite.hpp"

#include "QMHostingEndpoints.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

TEST(QMPublishedSiteStates, FromRuntimeAndFromError) {
    using S = QMPublishedSiteState;
    // Shared by the whole loop with errorMessage still unset, which is why the error status is
    // expected as failed without text.
    QMRuntime runtime;
    const std::vector<std::pair<QMRuntimeStatus, S>> cases = {
        {QMRuntimeStatus::ready, S::notDeployed()}, {QMRuntimeStatus::active, S::live()},
        {QMRuntimeStatus::deploying, S::building()}, {QMRuntimeStatus::error, S::failed(std::nullopt)},
        {QMRuntimeStatus::destroyed, S::notFound()}, {QMRuntimeStatus::unknown, S::unknown()},
    };
    for (const auto& [status, state] : cases) {
        runtime.status = status;
        EXPECT_EQ(QMPublishedSiteStates::fromRuntime(runtime), state);
    }
    runtime.status = QMRuntimeStatus::error;
    runtime.errorMessage = "out of memory";
    EXPECT_EQ(QMPublishedSiteStates::fromRuntime(runtime), S::failed("out of memory"));

    EXPECT_EQ(QMPublishedSiteStates::fromError(std::make_exception_ptr(QMPublishError::notFound("x"))), S::notFound());
    // A refused key tells nothing about the site, so it gives unknown, as an unrelated exception
    // does.
    EXPECT_EQ(QMPublishedSiteStates::fromError(std::make_exception_ptr(QMPublishError::unauthorized())), S::unknown());
    EXPECT_EQ(QMPublishedSiteStates::fromError(std::make_exception_ptr(std::runtime_error("x"))), S::unknown());
}

TEST(QMPublishedSite, GitTargetAndSummary) {
    using Git = QMPublishedSite::Git;
    EXPECT_EQ((Git{"me/app", "main", true}).summary(), "deploys on push to me/app (main)");
    // Without a branch the parentheses go too.
    EXPECT_EQ((Git{"me/app", std::nullopt, false}).summary(), "connected to me/app");
    EXPECT_EQ((Git{std::nullopt, "dev", false}).target(), "GitHub (dev)");
    EXPECT_EQ((Git{std::nullopt, std::nullopt, true}).target(), "GitHub");
}

TEST(QMPublishedSite, FallbackFillingAndAddressLabel) {
    const std::string domain = QMHostingEndpoints::sitesDomain;
    const auto date = qm::date::fromSecondsSince1970(1'700'000'000);
    auto fallback = QMPublishedSite::fallback("my-app", date);
    EXPECT_EQ(fallback.state, QMPublishedSiteState::unknown());
    ASSERT_TRUE(fallback.address);
    EXPECT_EQ(fallback.address->buffer(), "https://my-app." + domain);
    EXPECT_EQ(fallback.addressLabel(), "my-app." + domain);
    EXPECT_EQ(fallback.lastDeployed, date);
    EXPECT_FALSE(fallback.git);

    // Has an address but no date, so filling must keep the first, not replace it with one made
    // from my-app, and supply the second.
    QMPublishedSite known{QMPublishedSiteState::live(), boost::urls::url("https://live.example/x"), std::nullopt,
                          QMPublishedSite::Git{"a/b", std::nullopt, true}};
    auto filled = known.filling("my-app", date);
    EXPECT_EQ(filled.address->buffer(), "https://live.example/x");
    EXPECT_EQ(filled.lastDeployed, date);
    EXPECT_EQ(filled.state, QMPublishedSiteState::live());
    EXPECT_EQ(filled.git, known.git);
    EXPECT_EQ(QMPublishedSite{QMPublishedSiteState::notFound()}.addressLabel(), std::nullopt);
}

TEST(QMPlatformMarker, ReadsWhatTheFileSays) {
    qmtest::TempDir project;
    // No file gives nullopt, while a file that exists but can't be used gives an empty marker, so
    // a caller can tell the two apart.
    EXPECT_EQ(QMPlatformMarker::read(project.path()), std::nullopt);
    // Values are trimmed and a blank one counts as absent. A null deployedBy and an unknown key
    // are tolerated, but a role of the wrong type discards the whole marker, the valid deployedBy
    // included.
    const std::vector<std::pair<std::string, QMPlatformMarker>> cases = {
        {R"({"role":"the dashboard","deployedBy":"CI"})", {"the dashboard", "CI"}},
        {R"({"role":"  api \n","deployedBy":null,"other":3})", {"api", std::nullopt}},
        {R"({"role":"   "})", {}},
        {R"({"role":3,"deployedBy":"CI"})", {}},
        {"not json", {}},
        {"", {}},
        {"[1,2]", {}},
    };
    for (const auto& [content, marker] : cases) {
        qmtest::writeFile(project / ".nimbrost/platform.json", content);
        EXPECT_EQ(QMPlatformMarker::read(project.path()), marker) << content;
    }
    // The file has to go first, since a directory can't be created over it. The path then exists
    // but can't be read as a file, which must still count as a marker.
    std::filesystem::remove(project / ".nimbrost/platform.json");
    std::filesystem::create_directory(project / ".nimbrost/platform.json");
    EXPECT_EQ(QMPlatformMarker::read(project.path()), QMPlatformMarker{});
}

TEST(QMPlatformMarker, BlockedMessage) {
    EXPECT_EQ((QMPlatformMarker{"the dashboard", "CI"}).publishBlockedMessage(),
              "This is Nimbrost\u2019s the dashboard \u2014 it deploys from CI, not from Quillmere. Publishing it here "
              "would start a second copy.");
    EXPECT_EQ(QMPlatformMarker{}.publishBlockedMessage(),
              "This project is part of Nimbrost\u2019s platform \u2014 it deploys another way, not from Quillmere. "
              "Publishing it here would start a second copy.");
}
