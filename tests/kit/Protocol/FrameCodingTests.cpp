// Frames written straight from messages are the frames of their encoded values,
// and received bodies decode through the fast parser to the same messages and
// the same errors as through the JSON library's parser.

#include "ProtocolSamples.hpp"
#include "Protocol/QMDaemonFraming.hpp"
#include "Protocol/QMDaemonRequest.hpp"
#include "Protocol/QMDaemonResponse.hpp"
#include "Protocol/QMDaemonResponseFrame.hpp"

#include <gtest/gtest.h>

using namespace qmtest::samples;

namespace {

const QMUUID requestID = *QMUUID::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");

// Each reply strains a different part of the direct writer: escapes, invalid bytes, long text,
// nested objects, empty optionals, or extreme numbers such as INT64_MAX.
std::vector<QMDaemonResponse> replies() {
    // Mixes two-byte and four-byte characters, quotes, a backslash, slashes, control characters
    // and the bytes FF FE, which never occur in UTF-8. Keep the space after \xFE: a hex escape
    // takes all hex digits that follow, so the e of "end" would otherwise join it.
    auto tricky = mail("caf\xC3\xA9 https://shop.test/a?b=\"c\"\r\n\t\x01 \xFF\xFE end \\ \xF0\x9F\x98\x80");
    tricky.htmlBody = "<p><a href=\"https://shop.test/orders/1\">Track</a> \xE2\x80\x94 \xC3\xA9t\xC3\xA9</p>\n";
    tricky.cc = {"a/b@example.com"};
    // The explicit length counts bytes. FF FE FD becomes //79 in Base64, so slashes turn up in the
    // attachment's data as well as in plain text.
    tricky.attachments = {{otherID, "r\xC3\xA9sum\xC3\xA9.pdf", "application/pdf", QMData{std::string("\xFF\xFE\xFD/+", 5)}}};
    auto entry = logEntry();
    // A number this small is commonly written with an exponent, a form in which two number writers
    // can easily differ.
    entry.duration = 1e-7;
    auto status = fullStatus();
    status.mail = QMMailStatus{true, 1025, true, std::nullopt, std::nullopt};
    return {
        {requestID, QMDaemonResult::ok()},
        {requestID, QMDaemonResult::mail({mail(), tricky, mail(std::string(5000, 'x') + "/")})},
        {requestID, QMDaemonResult::status(status)},
        {requestID, QMDaemonResult::projects({project(), project()})},
        {requestID, QMDaemonResult::logLines({"", "a/b", "\x1b[31mred\x1b[0m", "\xC0\xAF"})},
        {requestID, QMDaemonResult::event(QMEvent::requestLogged(entry))},
        {requestID, QMDaemonResult::event(QMEvent::mailReceived(tricky))},
        {requestID, QMDaemonResult::event(QMEvent::logLine(QMServiceRef::server(projectID), "ready"))},
        {requestID, QMDaemonResult::failure(QMDaemonError::operationFailed("it/\"broke\""))},
        {requestID, QMDaemonResult::buildFolderCleaned(INT64_MAX)},
        {requestID, QMDaemonResult::pong("1.23.0", "abc/def")},
    };
}

// The outcome of decoding a body as T: the message's text, or the error.
template <class T>
std::string outcome(const std::function<T()>& decode) {
    try {
        // A decoded message gives JSON text starting with a brace and a failure gives text
        // starting with "error", so success on one side can never equal failure on the other.
        return qm::json::toSocketText(decode());
    } catch (const qm::json::DecodingError& e) {
        // Kind, path and message go into one string, so a single comparison covers all three. Only
        // DecodingError is turned into text; other exceptions escape and fail the test.
        return "error " + std::to_string(static_cast<int>(e.kind())) + " at " + e.codingPath() + ": " + e.what();
    }
}

template <class T>
void expectSameDecoding(const std::string& body) {
    // Cut to 300 characters because some bodies hold thousands.
    SCOPED_TRACE(body.substr(0, 300));
    // T is named explicitly because it cannot be deduced from a lambda passed as a std::function.
    EXPECT_EQ(outcome<T>([&] { return qm::frame::decodeMessage<T>(body); }),
              outcome<T>([&] { return qm::json::decode<T>(qm::json::parseWithLibrary(body)); }));
}

}  // namespace

TEST(FrameCoding, FramesWrittenFromMessagesAreTheFramesOfTheirValues) {
    for (const auto& reply : replies()) {
        const auto frame = qm::frame::encodeMessage(reply);
        // The long way round, building a JSON value first and framing that, serves as the
        // reference for the direct writer.
        EXPECT_EQ(frame, qm::frame::encodeJson(qm::json::encode(reply)));
        // A reply written from its id and a result that is not copied.
        EXPECT_EQ(qm::frame::encodeResponse(reply.id, reply.result), frame);
        // A status reply written from the status alone.
        if (auto* status = std::get_if<QMDaemonResult::Status>(&reply.result.value)) {
            EXPECT_EQ(qm::frame::encodeStatusResponse(reply.id, status->_0), frame);
        }
        // A view into frame, which therefore has to stay alive until the end of this round.
        const auto body = std::string_view(frame).substr(qm::frame::headerByteCount);
        EXPECT_EQ(qm::frame::bodyLength(std::string_view(frame).substr(0, qm::frame::headerByteCount)), body.size());
        expectSameDecoding<QMDaemonResponse>(std::string(body));
    }
    const QMDaemonRequest requests[] = {
        {requestID, QMDaemonCommand::listProjects()},
        {requestID, QMDaemonCommand::addProject("/home/me/My App/")},
        {requestID, QMDaemonCommand::updateProject(project())},
        {requestID, QMDaemonCommand::subscribe(QMEventKind::servers)},
    };
    for (const auto& request : requests) {
        const auto frame = qm::frame::encodeMessage(request);
        EXPECT_EQ(frame, qm::frame::encodeJson(qm::json::encode(request)));
        // What follows the header is the body alone, which is what both parsers take.
        expectSameDecoding<QMDaemonRequest>(frame.substr(qm::frame::headerByteCount));
    }
}

TEST(FrameCoding, BodiesDecodeToTheSameMessagesAndErrors) {
    const std::string R = R"("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE")";
    // The text of one mail, used as an array element. Below, its closing brace is cut off and a
    // second receivedAt is appended, giving a repeated key whose later value is not a date, in the
    // element at index 1.
    const std::string M = text(mail());
    // The numbers sit on edges: 1e3 is whole though written with an exponent, 1.5 is not whole,
    // 9223372036854775808 is INT64_MAX plus one, and 1e999 is beyond a double. The malformed texts
    // include a byte order mark, a lone surrogate, a raw FF byte and arrays nested 2000 deep.
    const std::vector<std::string> responses = {
        // members in any order, unknown ones, nulls for optionals, repeated keys
        R"({"result":{"ok":{}},"id":)" + R + "}",
        R"({"id":)" + R + R"(,"result":{"ok":{}},"extra":[1,{"x":null}]})",
        R"({"id":)" + R + R"(,"result":{"mail":{"_0":[)" + M + "]}}}",
        R"({"id":"00000000-0000-0000-0000-000000000000","id":)" + R + R"(,"result":{"ok":{}}})",
        R"({"id":)" + R + R"(,"result":{"buildFolderCleaned":{"freedBytes":1e3}}})",
        R"({"id":)" + R + R"(,"result":{"buildFolderCleaned":{"freedBytes":-0}}})",
        // shapes that fail, with their kinds and paths
        R"({"id":)" + R + "}",
        R"({"id":7,"result":{"ok":{}}})",
        R"({"id":null,"result":{"ok":{}}})",
        R"({"id":"nope","result":{"ok":{}}})",
        R"({"id":)" + R + R"(,"result":{"ok":{},"pong":{}}})",
        R"({"id":)" + R + R"(,"result":{"unknownCase":{}}})",
        R"({"id":)" + R + R"(,"result":{"ok":[]}})",
        R"({"id":)" + R + R"(,"result":{"buildFolderCleaned":{"freedBytes":1.5}}})",
        R"({"id":)" + R + R"(,"result":{"buildFolderCleaned":{"freedBytes":9223372036854775808}}})",
        R"({"id":)" + R + R"(,"result":{"buildFolderCleaned":{"freedBytes":99999999999999999999999}}})",
        R"({"id":)" + R + R"(,"result":{"buildFolderCleaned":{"freedBytes":1e999}}})",
        R"({"id":)" + R + R"(,"result":{"mail":{"_0":[{"id":1}]}}})",
        R"({"id":)" + R + R"(,"result":{"mail":{"_0":[)" + M + "," + M.substr(0, M.size() - 1) +
            R"(,"receivedAt":"yesterday"}]}}})",
        // malformed text
        "", "{", R"({"id":)" + R, R"({"id":)" + R + R"(,"result":{"ok":{}}} trailing)",
        "\xEF\xBB\xBF{\"id\":" + R + R"(,"result":{"ok":{}}})",
        R"({"id":"\ud800","result":{"ok":{}}})", "{\"id\":\"\xFF\",\"result\":{\"ok\":{}}}",
        std::string(2000, '[') + std::string(2000, ']'),
    };
    // What is checked is that both parsers agree on each body, not which outcome it has, so a new
    // body needs no expected result beside it.
    for (const auto& body : responses) expectSameDecoding<QMDaemonResponse>(body);
}
