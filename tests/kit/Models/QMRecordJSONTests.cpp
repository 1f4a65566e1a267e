// The JSON forms of the shared records: golden files in both styles, and the
// strict reading rules (missing keys, wrong types, unknown enumeration texts).

#include "ModelSamples.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace json = qm::json;
using Kind = json::DecodingError::Kind;

namespace {

std::string golden(const std::string& name) {
    std::string text = qmtest::readFile(qmtest::fixturesDir() / "models" / name);
    EXPECT_FALSE(text.empty()) << "missing fixture " << name;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The golden file decodes to the value, and the value encodes to exactly the
// golden file, in the socket's style and in config.json's.
template <class T>
void expectGoldenRoundTrip(const std::string& name, const T& value) {
    SCOPED_TRACE(name);
    const std::string socket = golden(name + ".socket.json");
    const std::string config = golden(name + ".config.json");
    EXPECT_EQ(json::fromSocketText<T>(socket), value);
    EXPECT_EQ(json::toSocketText(value), socket);
    EXPECT_EQ(json::fromConfigText<T>(config), value);
    EXPECT_EQ(json::toConfigText(value), config);
}

}  // namespace

TEST(RecordJSON, GoldenFilesRoundTripInBothStyles) {
    expectGoldenRoundTrip("project-full", samples::fullProject());
    expectGoldenRoundTrip("project-minimal", samples::minimalProject());
    expectGoldenRoundTrip("server", samples::server());
    expectGoldenRoundTrip("launch-options", samples::launchOptions());
    expectGoldenRoundTrip("toolchain", samples::toolchain());
    expectGoldenRoundTrip("database", samples::database());
    expectGoldenRoundTrip("domain", samples::domain());
    expectGoldenRoundTrip("log-entry", samples::logEntry());
    expectGoldenRoundTrip("mail-message", samples::mailMessage());
}

TEST(RecordJSON, AbsentOptionalsAreLeftOutAndNullReadsAsAbsent) {
    auto minimal = json::parse(json::toSocketText(samples::minimalProject()));
    for (const char* key : {"bookmarkData", "swiftVersion", "databaseID", "redisID", "domain", "lastOpenedAt",
                            "autoStartServerAtLogin", "launchOptions", "restartsOnFileChange",
                            "publishedSubdomain", "lastDeployedAt"})
        EXPECT_FALSE(minimal.contains(key)) << key;

    auto withNulls = json::parse(golden("project-minimal.socket.json"));
    withNulls["swiftVersion"] = nullptr;
    withNulls["domain"] = nullptr;
    withNulls["somethingNew"] = {{"nested", 1}};  // unknown keys are ignored
    EXPECT_EQ(json::decode<QMProject>(withNulls), samples::minimalProject());

    QMLogEntry entry = samples::logEntry();
    entry.requestHeaders.reset();
    EXPECT_FALSE(json::encode(entry).contains("requestHeaders"));

    QMMailMessage message = samples::mailMessage();
    message.textBody.reset();
    auto encoded = json::encode(message);
    EXPECT_FALSE(encoded.contains("textBody"));
    EXPECT_FALSE(encoded.contains("htmlBody"));
    EXPECT_TRUE(encoded.at("cc").is_array());  // empty lists are still written
    EXPECT_EQ(json::decode<QMMailMessage>(encoded), message);
}

// One row: which record, which fixture, what to change, and the kind of failure.
struct StrictCase {
    const char* name;
    const char* fixture;  // socket golden file the change is applied to
    std::function<void(json::Json&)> change;
    Kind kind;
};

class StrictDecoding : public ::testing::TestWithParam<StrictCase> {};

static void decodeAs(const std::string& fixture, const json::Json& j) {
    if (fixture.starts_with("project")) json::decode<QMProject>(j);
    else if (fixture.starts_with("server")) json::decode<QMServer>(j);
    else if (fixture.starts_with("launch-options")) json::decode<QMServerLaunchOptions>(j);
    else if (fixture.starts_with("toolchain")) json::decode<QMToolchain>(j);
    else if (fixture.starts_with("database")) json::decode<QMDatabase>(j);
    else if (fixture.starts_with("domain")) json::decode<QMDomain>(j);
    else if (fixture.starts_with("log-entry")) json::decode<QMLogEntry>(j);
    else if (fixture.starts_with("mail-message")) json::decode<QMMailMessage>(j);
    else FAIL() << "unknown fixture " << fixture;
}

TEST_P(StrictDecoding, FailsTheWholeRecord) {
    const auto& c = GetParam();
    auto j = json::parse(golden(std::string(c.fixture) + ".socket.json"));
    c.change(j);
    try {
        decodeAs(c.fixture, j);
        ADD_FAILURE() << c.name << " decoded";
    } catch (const json::DecodingError& e) {
        EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
    }
}

static auto erase(const char* key) {
    return [key](json::Json& j) { j.erase(key); };
}
static auto put(const char* key, json::Json value) {
    return [key, value](json::Json& j) { j[key] = value; };
}

INSTANTIATE_TEST_SUITE_P(
    Records, StrictDecoding,
    ::testing::Values(
        // project: the six required keys, wrong types, nested records
        StrictCase{"project without id", "project-full", erase("id"), Kind::keyNotFound},
        StrictCase{"project without name", "project-full", erase("name"), Kind::keyNotFound},
        StrictCase{"project without path", "project-full", erase("path"), Kind::keyNotFound},
        StrictCase{"project without port", "project-full", erase("port"), Kind::keyNotFound},
        StrictCase{"project without environmentVariables", "project-full", erase("environmentVariables"),
                   Kind::keyNotFound},
        StrictCase{"project without createdAt", "project-full", erase("createdAt"), Kind::keyNotFound},
        StrictCase{"project name null", "project-full", put("name", nullptr), Kind::valueNotFound},
        StrictCase{"project port as text", "project-full", put("port", "8080"), Kind::typeMismatch},
        StrictCase{"project bad UUID", "project-full", put("id", "not-a-uuid"), Kind::dataCorrupted},
        StrictCase{"project bad Base64", "project-full", put("bookmarkData", "@@@"), Kind::dataCorrupted},
        StrictCase{"project autoStart as text", "project-full", put("autoStartServerAtLogin", "true"),
                   Kind::typeMismatch},
        StrictCase{"project date as ISO text on the socket", "project-full",
                   put("createdAt", "2025-03-01T09:30:00Z"), Kind::typeMismatch},
        StrictCase{"project domain without sslEnabled", "project-full",
                   [](json::Json& j) { j["domain"].erase("sslEnabled"); }, Kind::keyNotFound},
        StrictCase{"project launch options without extraArguments", "project-full",
                   [](json::Json& j) { j["launchOptions"].erase("extraArguments"); }, Kind::keyNotFound},
        StrictCase{"project launch options unknown configuration", "project-full",
                   [](json::Json& j) { j["launchOptions"]["configuration"] = "Release"; }, Kind::dataCorrupted},
        // server
        StrictCase{"server unknown status", "server", put("status", "crashed"), Kind::dataCorrupted},
        StrictCase{"server status in another case", "server", put("status", "Running"), Kind::dataCorrupted},
        StrictCase{"server pid beyond 32 bits", "server", put("pid", 4294967296LL), Kind::dataCorrupted},
        StrictCase{"server without port", "server", erase("port"), Kind::keyNotFound},
        // toolchain
        StrictCase{"toolchain without isDefault", "toolchain", erase("isDefault"), Kind::keyNotFound},
        StrictCase{"toolchain path not a URL", "toolchain", put("path", "usr/bin"), Kind::dataCorrupted},
        // database
        StrictCase{"database type as display name", "database", put("type", "PostgreSQL"), Kind::dataCorrupted},
        StrictCase{"database unknown status", "database", put("status", "paused"), Kind::dataCorrupted},
        StrictCase{"database without host", "database", erase("host"), Kind::keyNotFound},
        StrictCase{"database port as float", "database", put("port", 5432.5), Kind::dataCorrupted},
        StrictCase{"database username as number", "database", put("username", 7), Kind::typeMismatch},
        // domain
        StrictCase{"domain without targetPort", "domain", erase("targetPort"), Kind::keyNotFound},
        StrictCase{"domain sslEnabled as number", "domain", put("sslEnabled", 1), Kind::typeMismatch},
        // request log
        StrictCase{"log entry lower-case method", "log-entry", put("method", "get"), Kind::dataCorrupted},
        StrictCase{"log entry unknown method", "log-entry", put("method", "TRACE"), Kind::dataCorrupted},
        StrictCase{"log entry unknown source", "log-entry", put("source", "agent"), Kind::dataCorrupted},
        StrictCase{"log entry without duration", "log-entry", erase("duration"), Kind::keyNotFound},
        StrictCase{"log entry header value not text", "log-entry",
                   [](json::Json& j) { j["requestHeaders"]["Host"] = 1; }, Kind::typeMismatch},
        // mail
        StrictCase{"mail without raw", "mail-message", erase("raw"), Kind::keyNotFound},
        StrictCase{"mail without sizeBytes", "mail-message", erase("sizeBytes"), Kind::keyNotFound},
        StrictCase{"mail without cc", "mail-message", erase("cc"), Kind::keyNotFound},
        StrictCase{"mail header without value", "mail-message",
                   [](json::Json& j) { j["headers"][0].erase("value"); }, Kind::keyNotFound},
        StrictCase{"mail attachment without data", "mail-message",
                   [](json::Json& j) { j["attachments"][0].erase("data"); }, Kind::keyNotFound}),
    [](const ::testing::TestParamInfo<StrictCase>& info) {
        std::string n;
        for (char c : std::string(info.param.name)) n.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
        return n;
    });

TEST(RecordJSON, OptionalKeysMayBeMissing) {
    // Each of these decodes with the field absent.
    auto server = json::parse(golden("server.socket.json"));
    server.erase("pid");
    EXPECT_FALSE(json::decode<QMServer>(server).pid.has_value());

    auto options = json::parse(golden("launch-options.socket.json"));
    options.erase("environmentName");
    EXPECT_FALSE(json::decode<QMServerLaunchOptions>(options).environmentName.has_value());

    auto entry = json::parse(golden("log-entry.socket.json"));
    entry.erase("source");
    EXPECT_FALSE(json::decode<QMLogEntry>(entry).source.has_value());

    auto mail = json::parse(golden("mail-message.socket.json"));
    mail.erase("textBody");
    EXPECT_FALSE(json::decode<QMMailMessage>(mail).textBody.has_value());
}
