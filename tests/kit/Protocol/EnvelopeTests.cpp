/*
 * Checks the envelopes that pair an id with a command or a result, first as JSON text and then
 * inside length-prefixed frames. Requests and replies are encoded, compared with exact text and
 * decoded again, and events take the same route as replies because they are wrapped in a result.
 * The last tests cover messages that must fail while being encoded, before there is a frame to
 * send. Shared constants hold the id once as a value and once as quoted JSON text.
 */
#include "ProtocolSamples.hpp"
#include "ProtocolTestSupport.hpp"
#include "Protocol/QMDaemonFraming.hpp"
#include "Protocol/QMDaemonRequest.hpp"
#include "Protocol/QMDaemonResponse.hpp"

#include <gtest/gtest.h>

#include <cmath>

using Kind = qm::json::DecodingError::Kind;
using namespace qmtest::samples;

namespace {
// The parse result is dereferenced without a check, so the literal has to stay a valid UUID.
const QMUUID requestID = *QMUUID::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
// Holds the quotes too, so it can be spliced into expected JSON as a whole string value. The
// letters are upper case because the encoder writes them so.
const std::string R = "\"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE\"";
const std::string P = "\"" + projectText + "\"";
}  // namespace

TEST(DaemonEnvelope, RequestAndReplyWireForms) {
    QMDaemonRequest request{requestID, QMDaemonCommand::startServer(projectID)};
    // The command comes before the id here although the struct takes the id first, so the member
    // order of the text is not that of the initialiser.
    const std::string golden = R"({"command":{"startServer":{"projectID":)" + P + R"(}},"id":)" + R + "}";
    EXPECT_EQ(qm::json::toSocketText(request), golden);
    auto back = qm::json::fromSocketText<QMDaemonRequest>(golden);
    EXPECT_EQ(back.id, requestID);
    EXPECT_EQ(qm::json::toSocketText(back), golden);

    QMDaemonResponse reply{requestID, QMDaemonResult::ok()};
    qmtest::expectGolden(reply, R"({"id":)" + R + R"(,"result":{"ok":{}}})");
}

TEST(DaemonEnvelope, MemberOrderUnknownMembersAndCaseOfTheId) {
    auto request = qm::json::fromSocketText<QMDaemonRequest>(
        R"({"trace":{"from":"qm"},"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","command":{"listProjects":{}}})");
    // The lower-case id in the text equals the upper-case constant because ids compare by value,
    // not by spelling.
    EXPECT_EQ(request.id, requestID);
    EXPECT_EQ(qm::json::caseName(request.command), "listProjects");

    qmtest::expectDecodingFailure<QMDaemonRequest>(R"({"command":{"ping":{}}})", Kind::keyNotFound);
    qmtest::expectDecodingFailure<QMDaemonRequest>(R"({"id":)" + R + "}", Kind::keyNotFound);
    qmtest::expectDecodingFailure<QMDaemonRequest>(R"({"id":)" + R + R"(,"command":{"ping":{},"status":{}}})",
                                                   Kind::typeMismatch, qmtest::invalidNumberOfKeys);
    qmtest::expectDecodingFailure<QMDaemonResponse>(R"({"id":)" + R + "}", Kind::keyNotFound);
    qmtest::expectDecodingFailure<QMDaemonResponse>(R"({"id":7,"result":{"ok":{}}})", Kind::typeMismatch);
}

TEST(DaemonEnvelope, EventsTravelAsResponses) {
    QMDaemonResponse frame{requestID,
                           QMDaemonResult::event(QMEvent::logLine(QMServiceRef::server(projectID), "ready"))};
    // There are two levels of _0: the outer one is the event held by the result, the inner one the
    // service of the log line, whose text has its own label, line.
    qmtest::expectGolden(frame, R"({"id":)" + R + R"(,"result":{"event":{"_0":{"logLine":{"_0":{"server":{"projectID":)" +
                                    P + R"(}},"line":"ready"}}}}})");
    auto back = qm::json::fromSocketText<QMDaemonResponse>(qm::json::toSocketText(frame));
    ASSERT_NE(back.result.eventValue(), nullptr);
    EXPECT_EQ(back.result.eventValue()->kind(), QMEventKind::logs);
}

TEST(DaemonEnvelope, RoundTripThroughFrames) {
    QMDaemonRequest request{requestID, QMDaemonCommand::subscribe(QMEventKind::servers)};
    auto frame = qm::frame::encodeMessage(request);
    auto length = qm::frame::bodyLength(std::string_view(frame).substr(0, qm::frame::headerByteCount));
    // An assertion rather than an expectation, since a wrong length would make the slice below cut
    // the body in the wrong place.
    ASSERT_EQ(length, frame.size() - 4);
    auto back = qm::frame::decodeMessage<QMDaemonRequest>(std::string_view(frame).substr(4, length));
    EXPECT_EQ(qm::json::toSocketText(back), R"({"command":{"subscribe":{"_0":"servers"}},"id":)" + R + "}");
}

TEST(DaemonEnvelope, UnencodableMessageWritesNothing) {
    auto entry = logEntry();
    // JSON has no way to write NaN, so this one field makes the whole message unencodable.
    entry.duration = std::nan("");
    QMDaemonResponse frame{requestID, QMDaemonResult::event(QMEvent::requestLogged(entry))};
    EXPECT_THROW(qm::frame::encodeMessage(frame), qm::json::EncodingError);
}

TEST(DaemonEnvelope, OversizeReplyIsRefusedBeforeWriting) {
    // A reply whose body is exactly the limit, then one byte more.
    auto body = [](std::size_t n) { return QMDaemonResponse{requestID, QMDaemonResult::logLines({std::string(n, 'x')})}; };
    // The list already holds one empty string, so its quotes are counted. An x needs no escape, so
    // each one added makes the body exactly one byte longer and the limit can be hit precisely.
    const std::size_t overhead = qm::json::toSocketText(body(0)).size();
    const std::size_t fits = qm::frame::maxFrameBytes - overhead;
    EXPECT_EQ(qm::frame::encodeMessage(body(fits)).size(), 4 + std::size_t{qm::frame::maxFrameBytes});
    try {
        qm::frame::encodeMessage(body(fits + 1));
        // Reached only if nothing was thrown; an exception of another type would leave the test
        // and fail it as well.
        ADD_FAILURE() << "encoded";
    } catch (const QMDaemonError& e) {
        EXPECT_STREQ(e.what(), "Frame exceeds maximum size.");
    }
}
