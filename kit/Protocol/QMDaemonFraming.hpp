#pragma once

// One message on the daemon socket: a 4-byte big-endian body length, then a
// JSON body of at most 4,194,304 bytes. Nothing else: no magic number,
// version, checksum or padding. These functions are pure; the connection does
// the reading and writing.
//
// Writing:  write(qm::frame::encodeMessage(request))
// Reading:  n = qm::frame::bodyLength(read(4 bytes)); body = read(n);
//           qm::frame::decodeMessage<QMDaemonResponse>(body)

#include "Core/Json.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::frame {

inline constexpr std::size_t headerByteCount = 4;
inline constexpr std::uint32_t maxFrameBytes = 4'194'304;

// The whole frame, header and body. A body longer than maxFrameBytes throws
// QMDaemonError::operationFailed("Frame exceeds maximum size.").
std::string encode(std::string_view body);

// The body length a received header announces. A header that is not exactly
// 4 bytes throws QMDaemonError::invalidResponse; a length above maxFrameBytes
// throws QMDaemonError::operationFailed("Declared frame length exceeds maximum
// size.") so that the reader never allocates or reads such a body.
std::size_t bodyLength(std::string_view header);

// The frame of a JSON value in the socket's form, written in place after its
// header (the text is not copied again). Throws as `encode` does.
std::string encodeJson(const qm::json::Json& body);

// Writes the header of a frame whose body follows `headerByteCount` placeholder
// bytes in `frame`. Throws as `encode` does.
void finishFrame(std::string& frame);

// Encodes a message (a request or a response) in the socket's JSON form and
// frames it: the text is written straight into the frame, after its header.
// Encoding errors (qm::json::EncodingError) pass unchanged.
template <class Message>
std::string encodeMessage(const Message& message) {
    std::string frame(headerByteCount, '\0');
    qm::json::writeSocketText(frame, message);
    finishFrame(frame);
    return frame;
}

// JSON text holds no NUL byte (one inside a string is written \u0000), but the
// JSON parsers stop reading at one: a body holding one is refused as a whole,
// before any reader (the general decoder or a reader of the envelope's text)
// sees a part of it. Throws qm::json::DecodingError.
void refuseNul(std::string_view body);

// Decodes a received body (without its header). Malformed JSON (also a NUL
// byte anywhere), a wrong shape or an unknown case throw qm::json::DecodingError.
template <class Message>
Message decodeMessage(std::string_view body) {
    refuseNul(body);
    return qm::json::fromSocketText<Message>(body);
}

}  // namespace qm::frame

// The same functions under the protocol's own name.
struct QMDaemonFraming {
    static constexpr std::size_t headerByteCount = qm::frame::headerByteCount;
    static constexpr std::uint32_t maxFrameBytes = qm::frame::maxFrameBytes;

    template <class Message>
    static std::string encode(const Message& message) {
        return qm::frame::encodeMessage(message);
    }
    static std::size_t bodyLength(std::string_view header) { return qm::frame::bodyLength(header); }
    template <class Message>
    static Message decode(std::string_view body) {
        return qm::frame::decodeMessage<Message>(body);
    }
};
