/*
 * Builds and reads the length header in front of each message body. Writers reserve four
 * placeholder bytes, append the body, then fill in the header once the size is known.
 */
#include "QMDaemonFraming.hpp"

#include "QMDaemonError.hpp"

namespace qm::frame {

namespace {

// The limit is checked before narrowing to 32 bits, so the cast cannot lose bits. The frame must
// already hold the four header bytes. A body of 300 bytes gives 00 00 01 2c.
void writeHeader(std::string& frame, std::size_t bodyLength) {
    if (bodyLength > maxFrameBytes) throw QMDaemonError::operationFailed("Frame exceeds maximum size.");
    const auto n = static_cast<std::uint32_t>(bodyLength);
    frame[0] = static_cast<char>((n >> 24) & 0xff);
    frame[1] = static_cast<char>((n >> 16) & 0xff);
    frame[2] = static_cast<char>((n >> 8) & 0xff);
    frame[3] = static_cast<char>(n & 0xff);
}

}  // namespace

std::string encode(std::string_view body) {
    // Checked ahead of writeHeader's own test so that an oversized body is not copied first.
    if (body.size() > maxFrameBytes) throw QMDaemonError::operationFailed("Frame exceeds maximum size.");
    std::string frame;
    frame.reserve(headerByteCount + body.size());
    frame.append(headerByteCount, '\0');
    frame.append(body);
    writeHeader(frame, body.size());
    return frame;
}

std::string encodeJson(const qm::json::Json& body) {
    std::string frame(headerByteCount, '\0');
    qm::json::dumpSocketInto(frame, body);
    writeHeader(frame, frame.size() - headerByteCount);
    return frame;
}

// A frame shorter than the header makes the unsigned subtraction wrap to a huge value, which
// writeHeader refuses before it touches a byte.
void finishFrame(std::string& frame) { writeHeader(frame, frame.size() - headerByteCount); }

void refuseNul(std::string_view body) {
    if (body.find('\0') != std::string_view::npos)
        throw qm::json::DecodingError(qm::json::DecodingError::Kind::dataCorrupted,
                                      "The given data was not valid JSON. It holds a NUL byte.");
}

std::size_t bodyLength(std::string_view header) {
    if (header.size() != headerByteCount) throw QMDaemonError::invalidResponse();
    std::uint32_t n = 0;
    // The bytes must be unsigned: a signed 0x80 or above would spread its sign bit over n. 00 00
    // 01 2c gives 1, then 256 + 44 = 300.
    for (unsigned char byte : header) n = (n << 8) | byte;
    if (n > maxFrameBytes) throw QMDaemonError::operationFailed("Declared frame length exceeds maximum size.");
    return n;
}

}  // namespace qm::frame
