/*
 * Checks the plain value side of the hosting API without a network: JSON replies decoded into
 * records, error texts, server options and subdomain labels. Replies are built as strings around
 * one fixed identifier and passed to decodeReply, which either returns a record or throws a
 * QMPublishError. Small helpers build a body with one varying field and turn the thrown error into
 * its kind, so one assertion covers one input.
 */
#include "Services/Hosting/API/QMHostingRecords.hpp"
#include "Services/Hosting/API/QMPublishError.hpp"
#include "Services/Hosting/API/QMServerOptions.hpp"

#include <gtest/gtest.h>

using qm::hosting::decodeReply;

namespace {

const char* kRuntimeID = "8F0E6A52-3C1D-4E44-9B7A-0C2B1F3D4E5A";

// The status is inserted as raw JSON, so a caller passes its own quotes for a string and can also
// pass 3 or null.
std::string runtimeWithStatus(const std::string& status) {
    return std::string(R"({"id":")") + kRuntimeID + R"(","flyAppName":"qm-abc","status":)" + status + "}";
}

// Expects decoding to fail and returns the kind of failure. T has to be named by the caller, as it
// cannot be deduced from the text.
template <class T>
QMPublishError::Case failureOf(const std::string& body) {
    try {
        decodeReply<T>(body);
    } catch (const QMPublishError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "decoded: " << body;
    // Reached only after the failure is recorded. The value serves to complete the function and
    // differs from the invalidResponse that callers expect.
    return QMPublishError::Case::notConfigured;
}

}  // namespace

// notFound and conflict show the service's reason alone, while unreachable and server put their
// own words in front of it.
TEST(QMPublishError, DescriptionsNameTheService) {
    const std::vector<std::pair<QMPublishError, std::string>> cases = {
        {QMPublishError::unreachable("timed out"), "Couldn't reach Nimbrost: timed out"},
        {QMPublishError::notFound("No such site"), "No such site"},
        {QMPublishError::conflict("Taken"), "Taken"},
        {QMPublishError::server(502, "bad gateway"), "Nimbrost returned an error (502): bad gateway"},
        {QMPublishError::notConfigured(), "Connect your Nimbrost account (Nimbrost in the sidebar) before publishing."},
        {QMPublishError::unauthorized(),
         "Your Nimbrost API key was rejected. Connect again from Nimbrost in the sidebar."},
        {QMPublishError::invalidResponse(), "Nimbrost returned an unexpected response."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
}

// A state the program does not know still decodes, so a new one at the service does not break the
// whole record. A number or null in its place is an error.
TEST(QMHostingRecords, UnknownStatesReadAsUnknownButWrongTypesFail) {
    EXPECT_EQ(decodeReply<QMRuntime>(runtimeWithStatus(R"("hibernating")")).status, QMRuntimeStatus::unknown);
    EXPECT_EQ(decodeReply<QMRuntime>(runtimeWithStatus(R"("active")")).status, QMRuntimeStatus::active);
    EXPECT_EQ(failureOf<QMRuntime>(runtimeWithStatus("3")), QMPublishError::Case::invalidResponse);
    EXPECT_EQ(failureOf<QMRuntime>(runtimeWithStatus("null")), QMPublishError::Case::invalidResponse);

    // Has an unknown tier, an extra field and no liveURL, and must decode all the same.
    const std::string site = std::string(R"({"id":")") + kRuntimeID +
                             R"(","subdomain":"abc","hostingTier":"wasm","url":"https://abc.example","isDomainVerified":false,"extra":[1]})";
    auto decoded = decodeReply<QMSite>(site);
    EXPECT_EQ(decoded.hostingTier, QMHostingTier::unknown);
    EXPECT_EQ(decoded.openURL(), "https://abc.example");
    EXPECT_FALSE(decoded.liveURL);
    // openURL prefers the live address once there is one and falls back to url before that.
    decoded.liveURL = "https://live.example";
    EXPECT_EQ(decoded.openURL(), "https://live.example");
}

// An unknown deployment state is not terminal, so it does not count as the end of a deployment.
TEST(QMHostingRecords, DeploymentStatesAndLogPages) {
    using S = QMDeploymentStatus;
    for (auto [status, terminal] : std::vector<std::pair<S, bool>>{{S::queued, false},
                                                                   {S::building, false},
                                                                   {S::releasing, false},
                                                                   {S::succeeded, true},
                                                                   {S::failed, true},
                                                                   {S::unknown, false}})
        EXPECT_EQ(qm::hosting::isTerminal(status), terminal);

    const std::string id = kRuntimeID;
    auto page = decodeReply<QMDeploymentLogs>(R"({"deploymentID":")" + id +
                                              R"(","status":"building","lines":["a","b"],"nextCursor":2,"finished":false})");
    EXPECT_EQ(page.lines, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(page.url);
    EXPECT_FALSE(page.errorMessage);
    // The lines are missing here, and unlike url and errorMessage they are required.
    EXPECT_EQ(failureOf<QMDeploymentLogs>(R"({"deploymentID":")" + id +
                                          R"(","status":"building","nextCursor":2,"finished":false})"),
              QMPublishError::Case::invalidResponse);
}

// Dates come as ISO text, with or without fraction and offset, or as seconds since 1970. Null
// means no date.
TEST(QMHostingRecords, DatesInEveryFormTheServiceSends) {
    auto createdAt = [](const std::string& date) {
        return decodeReply<QMRuntime>(std::string(R"({"id":")") + kRuntimeID +
                                      R"(","flyAppName":"a","status":"ready","createdAt":)" + date + "}")
            .createdAt;
    };
    const auto base = qm::date::fromSecondsSince1970(1767225600);  // 2026-01-01T00:00:00Z
    EXPECT_EQ(createdAt(R"("2026-01-01T00:00:00.250Z")"), base + std::chrono::milliseconds(250));
    EXPECT_EQ(createdAt(R"("2026-01-01T00:00:00Z")"), base);
    // 02:00 at an offset of +02:00 is 00:00 UTC, the same instant as the base.
    EXPECT_EQ(createdAt(R"("2026-01-01T02:00:00+02:00")"), base);
    EXPECT_EQ(createdAt(R"("2026-01-01T02:00:00.5+02:00")"), base + std::chrono::milliseconds(500));
    EXPECT_EQ(createdAt("1767225600"), base);
    EXPECT_EQ(createdAt("1767225600.5"), base + std::chrono::milliseconds(500));
    EXPECT_EQ(createdAt("null"), std::nullopt);
    // A date without a time, a word, a point without digits after it and a boolean all fail the
    // whole record instead of reading as no date.
    for (const char* bad : {R"("2026-01-01")", R"("yesterday")", R"("2026-01-01T00:00:00.Z")", "true"})
        EXPECT_EQ(failureOf<QMRuntime>(std::string(R"({"id":")") + kRuntimeID +
                                       R"(","flyAppName":"a","status":"ready","createdAt":)" + bad + "}"),
                  QMPublishError::Case::invalidResponse)
            << bad;
}

// Whether options are non-default depends on their current values and not on whether they were
// touched: putting the region back makes them standard again.
TEST(QMServerOptions, StandardOptionsAndTheirBody) {
    QMServerOptions options = QMServerOptions::standard();
    EXPECT_FALSE(options.isNonDefault());
    options.region = "fra";
    EXPECT_TRUE(options.isNonDefault());
    options.region = std::string("ia") + "d";
    EXPECT_FALSE(options.isNonDefault());
    // The argument ends up as the last field, apply.
    EXPECT_EQ(QMServerOptions::standard().requestBody(false),
              R"({"memoryMB":512,"cpus":1,"cpuKind":"shared","region":"iad","machineCount":1,"alwaysOn":false,"dedicatedIPv4":false,"apply":false})");
}

TEST(QMSubdomainLabel, OneLowerCaseDNSLabel) {
    // The length limit lies between 63 and 64 characters. Hyphens may stand inside but not at
    // either end, and letters outside ASCII are refused along with dots, slashes, spaces and
    // percent signs.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"abc", true},          {"a", true},         {"my-app-2", true}, {std::string(63, 'a'), true},
        {std::string(64, 'a'), false}, {"", false}, {"-abc", false},    {"abc-", false},
        {"Abc", false},         {"a.b", false},      {"a/b", false},     {"..", false},
        {"a b", false},         {"ab%2F", false},    {"é", false},
    };
    for (const auto& [text, ok] : cases) {
        EXPECT_EQ(qm::hosting::isSubdomainLabel(text), ok) << text;
        if (!ok) {
            // The throwing form must refuse what the predicate refuses.
            EXPECT_THROW(qm::hosting::requireSubdomainLabel(text), QMInvalidSubdomainError) << text;
        }
    }
}
