/*
 * Walks the relay's byte stream with a three-stage state machine that keeps its place between
 * calls, so a header or the end of the HTTP answer may be split across reads. saw() moves the
 * stage along and hands each completed header to readHeader(), which judges it and sets how many
 * payload bytes to skip.
 */
#include "Services/Hosting/Tunnel/QMRelayFrameWatch.hpp"

#include <algorithm>

namespace {

// The bytes a header needs, once its first two are known.
std::size_t headerSize(unsigned char second) {
    // A length of 126 gives 2 + 2 = 4 bytes; 127 with the mask bit gives 2 + 8 + 4 = 14, which
    // just fills header_.
    const unsigned length = second & 0x7F;
    std::size_t size = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0);
    if (second & 0x80) size += 4;  // a masking key
    return size;
}

}  // namespace

void QMRelayFrameWatch::saw(const char* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size && !broken_) {
        switch (stage_) {
            case Stage::upgrade: {
                static constexpr char end[] = "\r\n\r\n";
                const char c = data[i++];
                // After CR LF CR, another CR counts as the first of a new match, so CR LF CR CR LF
                // CR LF still ends the answer.
                if (c == end[endMatched_])
                    ++endMatched_;
                else
                    endMatched_ = c == '\r' ? 1 : 0;
                if (endMatched_ == 4) stage_ = Stage::header;
                break;
            }
            case Stage::header: {
                header_[headerBytes_++] = static_cast<unsigned char>(data[i++]);
                // Below two bytes, header_[1] may still hold the previous frame's value.
                if (headerBytes_ >= 2 && headerBytes_ == headerSize(header_[1])) readHeader();
                break;
            }
            case Stage::payload: {
                const auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, size - i));
                i += skipped;
                payloadLeft_ -= skipped;
                if (payloadLeft_ == 0) stage_ = Stage::header;
                break;
            }
        }
    }
}

void QMRelayFrameWatch::readHeader() {
    const unsigned char first = header_[0], second = header_[1];
    const bool fin = (first & 0x80) != 0;
    const unsigned opcode = first & 0x0F;
    const bool control = (opcode & 0x08) != 0;
    std::uint64_t length = second & 0x7F;
    if (length == 126) {
        length = (std::uint64_t(header_[2]) << 8) | header_[3];
        if (length < 126) broken_ = true;
    } else if (length == 127) {
        length = 0;
        for (int k = 2; k < 10; ++k) length = (length << 8) | header_[k];
        if (length < 65536 || (length >> 63) != 0) broken_ = true;
    }
    // No extension is agreed on, and a server's frames are never masked.
    if ((first & 0x70) != 0 || (second & 0x80) != 0) broken_ = true;
    if ((opcode >= 3 && opcode <= 7) || opcode >= 11) broken_ = true;
    // Control frames leave continuing_ alone, so a ping may sit between two fragments.
    if (control) {
        if (!fin || length > 125 || (opcode == 8 && length == 1)) broken_ = true;
    } else if (opcode == 0) {
        if (!continuing_) broken_ = true;
        continuing_ = !fin;
    } else {
        if (continuing_) broken_ = true;
        continuing_ = !fin;
    }
    headerBytes_ = 0;
    payloadLeft_ = length;
    stage_ = length > 0 ? Stage::payload : Stage::header;
}
