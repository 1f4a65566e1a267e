// The client and the server read the envelope of the daemon's own messages as text
// and decode only what it holds. Whatever the body, the outcome must be that of the
// general decoder: the same message, or the same error.

#include "Daemon/QMDaemonClient.hpp"
#include "Daemon/QMDaemonServer.hpp"
#include "Protocol/QMDaemonFraming.hpp"
#include "Protocol/QMDaemonRequest.hpp"
#include "Protocol/QMDaemonResponse.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

const std::string U = "6F1C3B7A-52D4-4E0B-9A77-0C1D2E3F4A5B";

std::string body(const std::string& frame) { return frame.substr(qm::frame::headerByteCount); }

// "ok <socket text>" or "error <message>".
template <class Message>
std::string outcome(const std::function<Message()>& decode) {
    try {
        return "ok " + qm::json::toSocketText(decode());
    } catch (const std::exception& error) {
        return std::string("error ") + error.what();
    }
}

QMEvent logLine(std::string text) {
    return QMEvent::logLine(QMServiceRef::server(*QMUUID::parse(U)), std::move(text));
}

}  // namespace

TEST(QMDaemonEnvelopeTests, ResponsesDecodeAsTheGeneralDecoderDoes) {
    const auto id = *QMUUID::parse(U);
    const std::string event = qm::json::toSocketText(logLine("started"));
    const std::vector<std::string> bodies = {
        // The daemon's own forms.
        body(qm::frame::encodeMessage(QMDaemonResponse{id, QMDaemonResult::ok()})),
        body(qm::frame::encodeMessage(QMDaemonResponse{id, QMDaemonResult::pong("1.23.0", "0-0")})),
        body(qm::frame::encodeMessage(
            QMDaemonResponse{id, QMDaemonResult::failure(QMDaemonError::operationFailed("no \"room\" }}}"))})),
        body(qm::frame::encodeMessage(QMDaemonResponse{id, QMDaemonResult{QMDaemonResult::Event{logLine("started")}}})),
        body(qm::frame::encodeMessage(
            QMDaemonResponse{id, QMDaemonResult{QMDaemonResult::Event{logLine(R"(}}} ","result": {"event":{"_0":)")}}})),
        R"({"id":")" + U + R"(","result":{"event":{"_0":)" + event + "}}}",
        // The same in other spellings, which the general decoder reads as well.
        R"({ "id" : ")" + U + R"(", "result" : {"ok":{}} })",
        R"({"result":{"ok":{}},"id":")" + U + R"("})",
        R"({"id":")" + U + R"(","result":{"event":{"_0":)" + event + R"(}},"extra":{"a":1}})",
        R"({"id":")" + U + R"(","result":{"event":{"_0":)" + event + R"(},"extra":1}})",
        R"({"id":")" + U + R"(","result":{"ok":{}},"id":"00000000-0000-0000-0000-000000000000"})",
        R"({"id":"6f1c3b7a-52d4-4e0b-9a77-0c1d2e3f4a5b","result":{"ok":{}}})",
        R"({"id":"\u0036F1C3B7A-52D4-4E0B-9A77-0C1D2E3F4A5B","result":{"ok":{}}})",
        R"({"id":")" + U + R"(","result":{"ok":{}}}  )",
        // Wrong ones: each fails with the general decoder's error.
        R"({"id":"6F1C3B7A-52D4-4E0B-9A77-0C1D2E3F4A5Z","result":{"ok":{}}})",
        // A NUL byte anywhere: JSON text holds none (the parsers would stop there).
        R"({"id":")" + U + R"(","result":{"ok":{}})" + std::string(1, '\0') + R"(junk})",
        R"({"id":")" + U + R"(","result":{"event":{"_0":)" + event + std::string(1, '\0') + R"(junk}}})",
        R"({"id":")" + U + R"(","result":{"failure":{"_0":{"operationFailed":{"_0":"a)" + std::string(1, '\0') +
            R"(b"}}}}})",
        R"({"id":")" + U + R"(","result":{"ok":{}}})" + std::string(1, '\0'),
        R"({"id":")" + U + R"(","result":{"nonsense":{}}})",
        R"({"id":")" + U + R"(","result":{"event":{"_0":{"nonsense":{}}}}})",
        R"({"id":")" + U + R"(","result":{"event":{"_0":}}})",
        R"({"id":")" + U + R"(","result":null})",
        R"({"id":")" + U + R"(","result":})",
        R"({"id":")" + U + R"(","result":{"ok":{}})",
        R"({"id":")" + U + R"("})",
        "",
        "{}",
        "[]",
    };
    for (const auto& text : bodies) {
        SCOPED_TRACE(text);
        EXPECT_EQ(outcome<QMDaemonResponse>([&] { return QMDaemonClient::decodeResponse(text); }),
                  outcome<QMDaemonResponse>([&] { return qm::frame::decodeMessage<QMDaemonResponse>(text); }));
    }
}

TEST(QMDaemonEnvelopeTests, RequestsDecodeAsTheGeneralDecoderDoes) {
    const auto id = *QMUUID::parse(U);
    const std::vector<std::string> bodies = {
        body(qm::frame::encodeMessage(QMDaemonRequest{id, QMDaemonCommand{QMDaemonCommand::Ping{}}})),
        body(qm::frame::encodeMessage(QMDaemonRequest{id, QMDaemonCommand::subscribe(QMEventKind::logs)})),
        body(qm::frame::encodeMessage(QMDaemonRequest{id, QMDaemonCommand::addProject(R"(/tmp/a "b" ,"id":")")})),
        body(qm::frame::encodeMessage(QMDaemonRequest{id, QMDaemonCommand::status()})),
        R"({ "command" : {"ping":{}}, "id" : ")" + U + R"(" })",
        R"({"id":")" + U + R"(","command":{"ping":{}}})",
        R"({"command":{"ping":{}},"extra":1,"id":")" + U + R"("})",
        R"({"command":{"ping":{}},"id":"00000000-0000-0000-0000-000000000000","id":")" + U + R"("})",
        R"({"command":{"ping":{}},"id":"\u0036F1C3B7A-52D4-4E0B-9A77-0C1D2E3F4A5B"})",
        R"({"command":{"nonsense":{}},"id":")" + U + R"("})",
        // A NUL byte anywhere: JSON text holds none (the parsers would stop there).
        R"({"command":{"ping":{}})" + std::string(1, '\0') + R"(junk,"id":")" + U + R"("})",
        R"({"command":{"addProject":{"path":"/tmp/a)" + std::string(1, '\0') + R"(b"}},"id":")" + U + R"("})",
        R"({"command":{"ping":{}},"id":")" + U + R"("})" + std::string(1, '\0'),
        R"({"command":{"ping":{}},"id":"6F1C3B7A-52D4-4E0B-9A77-0C1D2E3F4A5Z"})",
        R"({"command":,"id":")" + U + R"("})",
        R"({"command":{"ping":{}},"id":")" + U + R"(")",
        R"({"command":null,"id":")" + U + R"("})",
        "",
        "null",
    };
    for (const auto& text : bodies) {
        SCOPED_TRACE(text);
        EXPECT_EQ(outcome<QMDaemonRequest>([&] { return QMServerPeer::decodeRequest(text); }),
                  outcome<QMDaemonRequest>([&] { return qm::frame::decodeMessage<QMDaemonRequest>(text); }));
    }
}

// Replies whose results repeat, under other ids and between other results, decode as
// the first of them did: each with its own id, none with the result of another.
TEST(QMDaemonEnvelopeTests, RepeatedResultsDecodeAsTheGeneralDecoderDoes) {
    const std::vector<QMDaemonResult> results = {
        QMDaemonResult::pong("1.23.0", "0-0"),
        QMDaemonResult::pong("1.23.0", "0-1"),
        QMDaemonResult::ok(),
        QMDaemonResult::failure(QMDaemonError::operationFailed("no")),
        QMDaemonResult::pong("1.23.0", std::string(300, 'b')),
    };
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < results.size() * 2; ++i) {
            const auto text = body(qm::frame::encodeMessage(QMDaemonResponse{QMUUID::random(), results[i / 2]}));
            SCOPED_TRACE(text);
            EXPECT_EQ(outcome<QMDaemonResponse>([&] { return QMDaemonClient::decodeResponse(text); }),
                      outcome<QMDaemonResponse>([&] { return qm::frame::decodeMessage<QMDaemonResponse>(text); }));
        }
        // A result that cannot be decoded in between changes nothing for those after it.
        const std::string broken = R"({"id":")" + U + R"(","result":{"pong":{"version":1}}})";
        EXPECT_EQ(outcome<QMDaemonResponse>([&] { return QMDaemonClient::decodeResponse(broken); }),
                  outcome<QMDaemonResponse>([&] { return qm::frame::decodeMessage<QMDaemonResponse>(broken); }));
    }
}

// Requests whose commands repeat, under other ids and between other commands, decode
// as the first of them did: each with its own id and its own command, and a command
// that fails to decode fails each time.
TEST(QMDaemonEnvelopeTests, RepeatedCommandsDecodeAsTheGeneralDecoderDoes) {
    const std::vector<QMDaemonCommand> commands = {
        QMDaemonCommand{QMDaemonCommand::Ping{}},
        QMDaemonCommand::status(),
        QMDaemonCommand::subscribe(QMEventKind::logs),
        QMDaemonCommand::subscribe(QMEventKind::all),
        QMDaemonCommand::addProject(R"(/tmp/a "b" ,"id":")"),
        QMDaemonCommand::addProject("/tmp/" + std::string(300, 'p')),
    };
    const std::string broken = R"({"command":{"subscribe":{"_0":"nonsense"}},"id":")" + U + R"("})";
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < commands.size() * 2; ++i) {
            const auto text = body(qm::frame::encodeMessage(QMDaemonRequest{QMUUID::random(), commands[i / 2]}));
            SCOPED_TRACE(text);
            EXPECT_EQ(outcome<QMDaemonRequest>([&] { return QMServerPeer::decodeRequest(text); }),
                      outcome<QMDaemonRequest>([&] { return qm::frame::decodeMessage<QMDaemonRequest>(text); }));
        }
        for (int twice = 0; twice < 2; ++twice)
            EXPECT_EQ(outcome<QMDaemonRequest>([&] { return QMServerPeer::decodeRequest(broken); }),
                      outcome<QMDaemonRequest>([&] { return qm::frame::decodeMessage<QMDaemonRequest>(broken); }));
    }
}
