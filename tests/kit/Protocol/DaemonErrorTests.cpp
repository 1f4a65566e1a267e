/*
 * Pins the text and the JSON form of QMDaemonError, and how the error behaves when it is thrown,
 * wrapped and decoded. A table sends each sample through what(), through the encoder and back
 * through the decoder, so the texts shown to users and the socket form are held together. The
 * later tests catch the error through std::exception, turn another exception into it, and feed the
 * decoder objects it must refuse. The tests share no state, so their order does not matter.
 */
#include "ProtocolTestSupport.hpp"
#include "Protocol/QMDaemonError.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using Kind = qm::json::DecodingError::Kind;

// The wire form is an object with one member named after the case. A payload sits in an inner
// object under _0, so portInUse(8080) becomes {"portInUse":{"_0":8080}}, and a case without
// payload has an empty inner object.
TEST(DaemonError, EveryCaseHasItsTextAndWireForm) {
    struct Case {
        QMDaemonError error;
        const char* text;
        // Compared as exact text, so escaping counts: the slashes of /home/me are written as
        // \/home\/me.
        const char* golden;
    };
    // Empty strings and the ports 0, -1 and 12345678 are here because the error carries its
    // payload as given: no range check rejects it, and the number is printed without grouping.
    const Case cases[] = {
        {QMDaemonError::daemonUnavailable(),
         "The Quillmere daemon isn't running. Start it with 'quillmere daemon start'.", R"({"daemonUnavailable":{}})"},
        {QMDaemonError::notConnected(), "Not connected to the Quillmere daemon.", R"({"notConnected":{}})"},
        {QMDaemonError::invalidResponse(), "Received a malformed response from the daemon.",
         R"({"invalidResponse":{}})"},
        {QMDaemonError::timeout(), "The operation timed out.", R"({"timeout":{}})"},
        {QMDaemonError::projectNotFound("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"),
         "No project matching '6BA7B810-9DAD-11D1-80B4-00C04FD430C8'.",
         R"({"projectNotFound":{"_0":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"}})"},
        {QMDaemonError::projectNotFound(""), "No project matching ''.", R"({"projectNotFound":{"_0":""}})"},
        {QMDaemonError::databaseNotFound("shop"), "No database matching 'shop'.",
         R"({"databaseNotFound":{"_0":"shop"}})"},
        {QMDaemonError::invalidProjectPath("/home/me/Bob's App"), "'/home/me/Bob's App' is not a valid Vapor project.",
         R"({"invalidProjectPath":{"_0":"\/home\/me\/Bob's App"}})"},
        {QMDaemonError::portInUse(8080), "Port 8080 is already in use.", R"({"portInUse":{"_0":8080}})"},
        {QMDaemonError::portInUse(12345678), "Port 12345678 is already in use.", R"({"portInUse":{"_0":12345678}})"},
        {QMDaemonError::portInUse(0), "Port 0 is already in use.", R"({"portInUse":{"_0":0}})"},
        {QMDaemonError::portInUse(-1), "Port -1 is already in use.", R"({"portInUse":{"_0":-1}})"},
        {QMDaemonError::insufficientPermissions(), "This operation requires elevated privileges.",
         R"({"insufficientPermissions":{}})"},
        {QMDaemonError::requiresInteractiveSession("run it from the GUI"),
         "This operation needs an interactive session: run it from the GUI",
         R"({"requiresInteractiveSession":{"_0":"run it from the GUI"}})"},
        {QMDaemonError::operationFailed("Frame exceeds maximum size."), "Frame exceeds maximum size.",
         R"({"operationFailed":{"_0":"Frame exceeds maximum size."}})"},
        {QMDaemonError::operationFailed(""), "", R"({"operationFailed":{"_0":""}})"},
    };
    for (const auto& c : cases) {
        // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
        // addresses.
        EXPECT_STREQ(c.error.what(), c.text);
        qmtest::expectGolden(c.error, c.golden);
        // The decoded error describes itself the same way.
        EXPECT_STREQ(qm::json::fromSocketText<QMDaemonError>(c.golden).what(), c.text);
    }
}

TEST(DaemonError, KeepsCaseAndPayloadForCallers) {
    try {
        throw QMDaemonError::portInUse(5432);
    } catch (const std::exception& e) {
        // The pointer form of dynamic_cast gives null on a mismatch, which the assertion below can
        // report; the reference form would throw out of the test.
        auto daemonError = dynamic_cast<const QMDaemonError*>(&e);
        ASSERT_NE(daemonError, nullptr);
        // The case is held in a variant, and get_if gives null if another alternative is active,
        // so the payload is read only after that check.
        auto port = std::get_if<QMDaemonError::PortInUse>(&daemonError->value);
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->_0, 5432);
    }
}

TEST(DaemonError, OtherErrorsTravelAsOperationFailedWithTheirDescription) {
    // An error that is already a QMDaemonError keeps its case; callers can still tell
    // projectNotFound from a general failure after wrapping.
    auto same = QMDaemonError::wrapping(QMDaemonError::projectNotFound("x"));
    EXPECT_EQ(same, QMDaemonError::projectNotFound("x"));
    // Another exception keeps only its what() text, and its type is lost to the receiver.
    auto wrapped = QMDaemonError::wrapping(std::runtime_error("disk full"));
    EXPECT_EQ(wrapped, QMDaemonError::operationFailed("disk full"));
    EXPECT_STREQ(wrapped.what(), "disk full");
}

TEST(DaemonError, DecodingFailures) {
    qmtest::expectDecodingFailure<QMDaemonError>(R"({"timeout":{},"notConnected":{}})", Kind::typeMismatch,
                                                 qmtest::invalidNumberOfKeys);
    // No case named at all fails the same way as two cases: exactly one known key is required.
    qmtest::expectDecodingFailure<QMDaemonError>(R"({})", Kind::typeMismatch, qmtest::invalidNumberOfKeys);
    // An unknown name does not count as a case, so this object has zero usable keys and gives the
    // same error as the empty one.
    qmtest::expectDecodingFailure<QMDaemonError>(R"({"noSuchError":{}})", Kind::typeMismatch,
                                                 qmtest::invalidNumberOfKeys);
    qmtest::expectDecodingFailure<QMDaemonError>(R"({"portInUse":{"_0":"8080"}})", Kind::typeMismatch);
    qmtest::expectDecodingFailure<QMDaemonError>(R"({"projectNotFound":{"_0":7}})", Kind::typeMismatch);
    // A missing payload and a null payload are told apart: keyNotFound here, valueNotFound for the
    // null in the next check.
    qmtest::expectDecodingFailure<QMDaemonError>(R"({"projectNotFound":{}})", Kind::keyNotFound);
    qmtest::expectDecodingFailure<QMDaemonError>(R"({"operationFailed":{"_0":null}})", Kind::valueNotFound);
    // Null in place of the inner object is a typeMismatch, unlike null in place of the payload.
    qmtest::expectDecodingFailure<QMDaemonError>(R"({"timeout":null})", Kind::typeMismatch);

    // A case without payload takes any object; other members are ignored.
    EXPECT_EQ(qm::json::fromSocketText<QMDaemonError>(R"({"timeout":{"x":1},"retry":true})"),
              QMDaemonError::timeout());
}
