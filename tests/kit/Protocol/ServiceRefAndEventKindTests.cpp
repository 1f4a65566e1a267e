/*
 * Pins the JSON text of service references and event kinds, and the kind of error that malformed
 * text must raise. A service reference is an object whose single key names the case, while an
 * event kind is a bare string, so the two halves of the tests fail on opposite shapes. The tests
 * share one constant UUID and change nothing, so they can run in any order.
 */
#include "ProtocolTestSupport.hpp"
#include "Protocol/QMEventKind.hpp"
#include "Protocol/QMServiceRef.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

using Kind = qm::json::DecodingError::Kind;

namespace {
// Spelled in lower case on purpose of the checks below: the expected texts are upper case, so
// encoding cannot just echo the spelling that was parsed.
const QMUUID projectID = *QMUUID::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
}

TEST(ServiceRef, WireForms) {
    qmtest::expectGolden(QMServiceRef::daemon(), R"({"daemon":{}})");
    qmtest::expectGolden(QMServiceRef::dns(), R"({"dns":{}})");
    qmtest::expectGolden(QMServiceRef::proxy(), R"({"proxy":{}})");
    // The payload key depends on the case: a database carries "id", a server carries "projectID".
    // Using one for the other is a missing key, as the failure test shows.
    qmtest::expectGolden(QMServiceRef::database(projectID),
                         R"({"database":{"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"}})");
    qmtest::expectGolden(QMServiceRef::server(projectID),
                         R"({"server":{"projectID":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"}})");
    // UUIDs are read in either case.
    EXPECT_EQ(qm::json::fromSocketText<QMServiceRef>(R"({"server":{"projectID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"}})"),
              QMServiceRef::server(projectID));
}

TEST(ServiceRef, EqualityAndHashing) {
    // Both hold the same UUID, so equality has to compare the case as well as the identifier.
    EXPECT_NE(QMServiceRef::server(projectID), QMServiceRef::database(projectID));
    EXPECT_EQ(QMServiceRef::server(projectID), QMServiceRef::server(projectID));
    EXPECT_NE(QMServiceRef::server(projectID), QMServiceRef::server(QMUUID()));
    EXPECT_EQ(std::hash<QMServiceRef>{}(QMServiceRef::server(projectID)),
              std::hash<QMServiceRef>{}(QMServiceRef::server(projectID)));
    // Four entries go in and three stay: the second dns() is a duplicate, while the server and the
    // database remain apart despite their common UUID.
    std::unordered_set<QMServiceRef> set = {QMServiceRef::dns(), QMServiceRef::dns(), QMServiceRef::server(projectID),
                                            QMServiceRef::database(projectID)};
    EXPECT_EQ(set.size(), 3u);
}

TEST(ServiceRef, DecodingFailures) {
    // Two known keys and no known key end in the same error, because exactly one recognised key is
    // required.
    qmtest::expectDecodingFailure<QMServiceRef>(R"({"proxy":{},"dns":{}})", Kind::typeMismatch,
                                                qmtest::invalidNumberOfKeys);
    qmtest::expectDecodingFailure<QMServiceRef>(R"({"mail":{}})", Kind::typeMismatch, qmtest::invalidNumberOfKeys);
    qmtest::expectDecodingFailure<QMServiceRef>(R"({"database":{}})", Kind::keyNotFound);
    qmtest::expectDecodingFailure<QMServiceRef>(R"({"server":{"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"}})",
                                                Kind::keyNotFound);
    // A string that is no UUID is corrupted data, whereas a number in its place is already the
    // wrong type.
    qmtest::expectDecodingFailure<QMServiceRef>(R"({"server":{"projectID":"not-a-uuid"}})", Kind::dataCorrupted);
    qmtest::expectDecodingFailure<QMServiceRef>(R"({"server":{"projectID":7}})", Kind::typeMismatch);
    qmtest::expectDecodingFailure<QMServiceRef>(R"("dns")", Kind::typeMismatch);
    // Unknown keys are not counted: "logs" is ignored, which leaves "proxy" as the one recognised
    // key.
    EXPECT_EQ(qm::json::fromSocketText<QMServiceRef>(R"({"proxy":{},"logs":{}})"), QMServiceRef::proxy());
}

TEST(EventKind, TextsAndAllCases) {
    const std::pair<QMEventKind, const char*> table[] = {
        {QMEventKind::projects, "projects"}, {QMEventKind::databases, "databases"}, {QMEventKind::servers, "servers"},
        {QMEventKind::network, "network"},   {QMEventKind::logs, "logs"},           {QMEventKind::mail, "mail"},
        {QMEventKind::all, "all"},
    };
    // Fatal on a mismatch, because the loop indexes allCases by table position; the rows must
    // therefore stand in the same order as allCases.
    ASSERT_EQ(qm::eventkind::allCases.size(), 7u);
    for (std::size_t i = 0; i < std::size(table); ++i) {
        auto [kind, text] = table[i];
        EXPECT_EQ(qm::eventkind::allCases[i], kind);
        EXPECT_EQ(qm::eventkind::rawValue(kind), text);
        EXPECT_EQ(qm::eventkind::fromRawValue(text), kind);
        qmtest::expectGolden(kind, std::string("\"") + text + "\"");
    }
    // Matching is exact: another letter case, a singular or an empty text gives no kind.
    for (auto text : {"Servers", "server", "ALL", ""}) EXPECT_EQ(qm::eventkind::fromRawValue(text), std::nullopt);
    qmtest::expectDecodingFailure<QMEventKind>(R"("Servers")", Kind::dataCorrupted);
    qmtest::expectDecodingFailure<QMEventKind>(R"({"all":{}})", Kind::typeMismatch);
}
