// Derived values of the request-log entry, caught mail, toolchain and domain,
// and the configuration bound's kept measure.

#include "ModelSamples.hpp"

#include "Models/QMConfigurationBound.hpp"

#include <gtest/gtest.h>

#include <functional>

TEST(QMLogEntry, StatusCategoriesAndMethodTexts) {
    // The edges carry the rule: 199 and 600 fall outside while 200, 299 and 599 fall inside. Codes
    // below 200, negative ones included, have no category of their own.
    const std::pair<std::int64_t, QMStatusCategory> table[] = {
        {0, QMStatusCategory::unknown},        {199, QMStatusCategory::unknown},
        {200, QMStatusCategory::success},      {299, QMStatusCategory::success},
        {304, QMStatusCategory::redirect},     {404, QMStatusCategory::clientError},
        {503, QMStatusCategory::serverError},  {599, QMStatusCategory::serverError},
        {600, QMStatusCategory::unknown},      {-1, QMStatusCategory::unknown},
    };
    // One entry serves the whole table, because the category follows whatever statusCode holds at
    // the time of the call.
    QMLogEntry e = samples::logEntry();
    for (auto [code, category] : table) {
        e.statusCode = code;
        EXPECT_EQ(e.statusCategory(), category) << code;
    }

    // Matching is exact in case, so "get" is refused. The enumerator delete_ has its underscore
    // because delete is a C++ keyword.
    EXPECT_EQ(qm::json::fromText<QMHTTPMethod>("GET"), QMHTTPMethod::get);
    EXPECT_EQ(qm::json::fromText<QMHTTPMethod>("DELETE"), QMHTTPMethod::delete_);
    for (const char* text : {"get", "Get", "TRACE", "CONNECT", ""})
        EXPECT_FALSE(qm::json::fromText<QMHTTPMethod>(text).has_value()) << text;
    EXPECT_EQ(qm::allHTTPMethods.size(), 7u);
}

TEST(QMMailMessage, DisplayValues) {
    QMMailMessage m = samples::mailMessage();
    EXPECT_EQ(m.displayFrom(), "Shop <noreply@shop.test>");
    // The same message is stripped step by step, so the order matters: without a from header the
    // envelope sender stands in, and only when that is empty too is the result empty.
    m.from = "";
    EXPECT_EQ(m.displayFrom(), "noreply@shop.test");
    m.envelopeFrom = "";
    EXPECT_EQ(m.displayFrom(), "");

    EXPECT_EQ(m.displayTo(), "Ada Lovelace <ada@example.com>, bob@example.com");
    m.to = {"bob@example.com"};
    EXPECT_EQ(m.displayTo(), "bob@example.com");
    m.to = {};
    // A cc recipient does not stand in for a missing to list.
    m.cc = {"carol@example.com"};
    EXPECT_EQ(m.displayTo(), "");

    QMMailAttachment empty{QMUUID::random(), "empty.txt", "text/plain", QMData{}};
    EXPECT_EQ(empty.sizeBytes(), 0);
    // An attachment of zero bytes still counts, since the answer depends on the list and not on
    // sizes.
    m.attachments = {empty};
    EXPECT_TRUE(m.hasAttachments());
}

TEST(QMToolchain, DisplayNameAndEquality) {
    EXPECT_EQ((QMToolchain{"default", "5.10", "/usr/bin", true}.displayName()), "Swift 5.10 (Default)");
    EXPECT_EQ((QMToolchain{"org.swift.600", "6.0", "/opt/t.xctoolchain", false}.displayName()), "Swift 6.0");
    // These two differ in the path alone.
    EXPECT_NE((QMToolchain{"a", "6.0", "/x", false}), (QMToolchain{"a", "6.0", "/y", false}));
}

TEST(QMDomain, StoredAsGivenAndComparedOnEveryField) {
    QMDomain d{QMUUID::random(), "Shop.LOCAL", 8080, false};
    EXPECT_EQ(qm::json::fromSocketText<QMDomain>(qm::json::toSocketText(d)).hostname, "Shop.LOCAL");
    QMDomain other = d;
    // Only the id changes here, so equal host, port and flag are not enough for equality.
    other.id = QMUUID::random();
    EXPECT_NE(d, other);
}

// The bound's measure kept from change to change answers what measuring the
// records afresh answers, through every kind of change to a record.
TEST(QMConfigurationBound, AKeptMeasureAnswersAsAFreshOneThroughEveryChange) {
    // Declared outside the loop so that what it keeps from one step is still there at the next; a
    // new one for each step would leave nothing to compare.
    QMConfigurationBound::Measure measure;
    std::vector<QMProject> projects{samples::fullProject()};
    std::vector<QMDatabase> databases{samples::database()};
    // The steps run in order on the same two vectors and build on each other: the third extends
    // the variable that the second pushed. Several add characters that JSON must escape, such as a
    // quote, a newline, 0x01 and a backslash. Erasing the first project moves the second to index
    // 0, which would expose a measure remembered by position alone.
    const std::vector<std::function<void()>> changes{
        [] {},
        [&] {
            auto secret = samples::variable();
            secret.key = "SECRET";
            secret.value = std::string(4000, 'x');
            projects[0].environmentVariables.push_back(secret);
        },
        [&] { projects[0].environmentVariables.back().value += "\xC3\xA9\n\""; },
        [&] { projects[0].name = "Renamed"; },
        [&] { databases[0].errorMessage = std::string(3000, '\x01'); },
        [&] { databases[0].password = std::string(100, '\\'); },
        [&] {
            auto second = samples::minimalProject();
            second.id = QMUUID::random();
            projects.push_back(second);
        },
        [&] { projects.erase(projects.begin()); },
        [&] { databases.clear(); },
        [&] { databases.push_back(samples::database()); },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        changes[i]();
        EXPECT_EQ(measure.bytes(projects, databases), QMConfigurationBound::bytes(projects, databases)) << i;
        // Asked again with nothing changed, the kept measure must repeat its answer rather than
        // add to it.
        EXPECT_EQ(measure.bytes(projects, databases), QMConfigurationBound::bytes(projects, databases)) << i;
    }
}
