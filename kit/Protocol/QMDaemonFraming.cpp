#include "QMDaemonFraming.hpp"

#include "QMDaemonError.hpp"

namespace qm::frame {

std::string encode(std::string_view body) {
    if (body.size() > maxFrameBytes) throw QMDaemonError::operationFailed("Frame exceeds maximum size.");
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string frame;
    frame.reserve(headerByteCount + body.size());
    frame.push_back(static_cast<char>((n >> 24) & 0xff));
    frame.push_back(static_cast<char>((n >> 16) & 0xff));
    frame.push_back(static_cast<char>((n >> 8) & 0xff));
    frame.push_back(static_cast<char>(n & 0xff));
    frame.append(body);
    return frame;
}

std::size_t bodyLength(std::string_view header) {
    if (header.size() != headerByteCount) throw QMDaemonError::invalidResponse();
    std::uint32_t n = 0;
    for (unsigned char byte : header) n = (n << 8) | byte;
    if (n > maxFrameBytes) throw QMDaemonError::operationFailed("Declared frame length exceeds maximum size.");
    return n;
}

}  // namespace qm::frame
