/*
 * Feeds byte streams to a watch that looks for WebSocket protocol errors and compares its verdict
 * with the expected one. Every stream starts with an HTTP upgrade answer, followed by frames that
 * the frame helper builds or by raw bytes for headers it can't produce. brokenAfter runs each
 * stream through two watches, so a wrong verdict and one that depends on read boundaries both show
 * up.
 */
#include "Services/Hosting/Tunnel/QMRelayFrameWatch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string upgrade = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

// Builds an unmasked frame whose first byte carries the FIN bit, reserved bits and opcode, with
// the shortest length form that fits: 300 bytes give 7e 01 2c, 70000 give 7f and then 00 00 00 00
// 00 01 11 70.
std::string frame(unsigned char first, const std::string& payload) {
    std::string out(1, static_cast<char>(first));
    if (payload.size() < 126) {
        out += static_cast<char>(payload.size());
    } else if (payload.size() < 65536) {
        out += '\x7e';
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xFF);
    } else {
        out += '\x7f';
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xFF);
    }
    return out + payload;
}

// Watched once whole and once a byte at a time: the answer must not depend on how reads cut the bytes.
bool brokenAfter(const std::string& bytes) {
    QMRelayFrameWatch whole, piecewise;
    whole.saw(bytes.data(), bytes.size());
    for (char c : bytes) piecewise.saw(&c, 1);
    EXPECT_EQ(whole.broken(), piecewise.broken());
    return whole.broken();
}

}  // namespace

TEST(QMRelayFrameWatch, TellsFramesThatBreakTheProtocolFromWellMadeOnes) {
    // Payloads that look like headers, and lengths in all three forms, keep the
    // watch in step with the frames that follow them.
    const std::string lookalike(300, '\x83');
    // The 0x80 frame ends the fragmented message, with a ping allowed in between, so no message is
    // open when a case's own frames begin; the lone continuation case depends on that.
    const std::string wellMade = frame(0x81, "{\"type\":\"request\"}") + frame(0x01, "part one ") +
                                 frame(0x89, "ping") + frame(0x80, "part two") + frame(0x82, lookalike) +
                                 frame(0x81, std::string(70000, '\xC1')) + frame(0x8A, "");
    struct Case {
        const char* name;
        std::string after;
        bool broken;
    };
    // Raw cases give their size because a string built from a literal alone would stop at its
    // first NUL byte.
    const std::vector<Case> cases = {
        {"nothing more", "", false},
        {"reserved bits set", frame(0xC1, "hi"), true},
        {"reserved data opcode", frame(0x83, ""), true},
        {"reserved control opcode", frame(0x8B, ""), true},
        {"masked frame", std::string("\x81\x82\x01\x02\x03\x04hi", 8), true},
        {"fragmented ping", frame(0x09, ""), true},
        {"ping over 125 bytes", frame(0x89, std::string(126, 'p')), true},
        {"close with a 1-byte payload", frame(0x88, "\x03"), true},
        {"continuation with nothing to continue", frame(0x80, "x"), true},
        {"new message inside a fragmented one", frame(0x01, "a") + frame(0x81, "b"), true},
        {"16-bit length that fits in 7 bits", std::string("\x81\x7e\x00\x05hello", 9), true},
        {"64-bit length that fits in 16 bits", std::string("\x81\x7f\0\0\0\0\0\0\x01\0", 10), true},
        {"length of 2^63", std::string("\x81\x7f\x80\0\0\0\0\0\0\0", 10), true},
        {"well-made fragments", frame(0x01, "a") + frame(0x89, "") + frame(0x80, "b"), false},
        {"a close frame", frame(0x88, "\x03\xe8"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(brokenAfter(upgrade + wellMade + c.after), c.broken) << c.name;
    // The upgrade's own answer is not read as frames.
    EXPECT_FALSE(brokenAfter("HTTP/1.1 101 OK\r\nX: \xC1\xC1\r\n\r\n" + frame(0x81, "ok")));
}
