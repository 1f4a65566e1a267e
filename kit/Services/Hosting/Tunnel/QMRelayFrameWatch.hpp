#pragma once

// Follows the WebSocket frames a relay sends to this client, as the bytes are
// read off the connection (the HTTP answer to the upgrade first), far enough to
// tell a frame whose header breaks the protocol: reserved bits or opcodes, a
// masked frame, a control frame that is fragmented or too long, a close frame
// with a one-byte payload, a continuation out of place, a length not in its
// shortest form or past 2^63. It sees such a frame as soon as it is read, while
// the WebSocket stream itself may still wait to write its closing frame behind a
// write the relay does not take. Payloads are skipped, never held.

#include <cstddef>
#include <cstdint>

class QMRelayFrameWatch {
public:
    // The next bytes read from the relay, in order.
    void saw(const char* data, std::size_t size);
    // A frame broke the protocol; nothing is looked at after it.
    bool broken() const { return broken_; }

private:
    enum class Stage { upgrade, header, payload };
    void readHeader();

    Stage stage_ = Stage::upgrade;
    bool broken_ = false;
    // The upgrade's answer ends at CR LF CR LF: how much of that has been seen.
    int endMatched_ = 0;
    // The header being read (at most 14 bytes), and what it needs in all.
    unsigned char header_[14] = {};
    std::size_t headerBytes_ = 0;
    std::uint64_t payloadLeft_ = 0;
    // A fragmented message is under way.
    bool continuing_ = false;
};
