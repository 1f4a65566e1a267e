/*
 * Turns bytes into padded Base64 and back, three bytes to four characters at a time; decode looks
 * characters up through value and refuses the whole text at the first one out of place.
 */
#include "QMData.hpp"

namespace qm::base64 {

static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(std::string_view in) {
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    while (i + 3 <= in.size()) {
        // The casts keep bytes above 127 from sign-extending over the other bits where char is
        // signed.
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
        i += 3;
    }
    std::size_t rest = in.size() - i;
    if (rest == 1) {
        // Eight bits fill one character and part of a second, the rest being zeros: "M" (77) gives
        // 19 and 16, "TQ==".
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

// Padding also yields -1, so decode accepts '=' only where it tests for it.
static int value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::optional<std::string> decode(std::string_view in) {
    // Keeps in[i + 3] within bounds below; empty input passes and decodes to an empty string.
    if (in.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        bool last = i + 4 == in.size();
        int a = value(in[i]), b = value(in[i + 1]);
        if (a < 0 || b < 0) return std::nullopt;
        // Padding may stand only in the last group: "TQ==" has a = 19 and b = 16, giving 76 | 1 =
        // 77, "M".
        if (last && in[i + 2] == '=') {
            if (in[i + 3] != '=') return std::nullopt;
            out.push_back(static_cast<char>((a << 2) | (b >> 4)));
            break;
        }
        int c = value(in[i + 2]);
        if (c < 0) return std::nullopt;
        if (last && in[i + 3] == '=') {
            out.push_back(static_cast<char>((a << 2) | (b >> 4)));
            out.push_back(static_cast<char>(((b & 15) << 4) | (c >> 2)));
            break;
        }
        int d = value(in[i + 3]);
        if (d < 0) return std::nullopt;
        out.push_back(static_cast<char>((a << 2) | (b >> 4)));
        out.push_back(static_cast<char>(((b & 15) << 4) | (c >> 2)));
        out.push_back(static_cast<char>(((c & 3) << 6) | d));
    }
    return out;
}

}  // namespace qm::base64
