/*
 * Cuts text into pieces at Unicode line breaks in a single pass. newlineAt measures the break at a
 * byte, and newlineSeparated ends a piece there and jumps past it. The pieces are views into the
 * caller's text, which must outlive them.
 */
#include "Core/Text/QMTextLines.hpp"

namespace qm {

namespace {

// The length of the newline at `i`, or 0.
std::size_t newlineAt(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
    if (c == '\n' || c == '\v' || c == '\f') return 1;
    if (c == 0xC2 && i + 1 < s.size() && byte(i + 1) == 0x85) return 2;
    if (c == 0xE2 && i + 2 < s.size() && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9))
        return 3;
    return 0;
}

}  // namespace

std::vector<std::string_view> newlineSeparated(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t length = newlineAt(text, i)) {
            pieces.push_back(text.substr(start, i - start));
            i += length;
            start = i;
        } else {
            ++i;
        }
    }
    // Pushed even when empty, so the result has at least one piece: "a\n" gives "a" and "", and
    // empty text gives one empty piece.
    pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace qm
