/*
 * Rewrites a byte string as well-formed UTF-8, copying good stretches whole and putting U+FFFD in
 * place of bad ones. decodeUTF8Lossy steps over ASCII itself and hands each other lead byte to
 * scan, which answers with a length and whether the sequence is sound. Good bytes are only copied
 * when a bad stretch or the end of input is met.
 */
#include "Core/Text/QMLossyUTF8.hpp"

#include <cstdint>

namespace qm {

namespace {

// Length of the well-formed sequence starting at i, or the length of the
// maximal invalid subpart (at least 1) with `valid` false.
std::size_t scan(std::string_view s, std::size_t i, bool& valid) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t c = b(i);
    valid = true;
    if (c < 0x80) return 1;
    std::size_t need = 0;
    // Bounds for the second byte alone. They are narrowed to shut out overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4).
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        valid = false;
        return 1;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) break;
        const std::uint8_t t = b(i + k);
        const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) break;
    }
    if (k > need) return need + 1;
    valid = false;
    // k counts the lead byte and the continuation bytes accepted so far. For E2 82 41 it is 2, so
    // the 41 is read again as an ordinary "A".
    return k;
}

}  // namespace

std::string decodeUTF8Lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    std::size_t validFrom = 0;  // start of the well-formed run not yet copied
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        bool valid = false;
        const std::size_t n = scan(bytes, i, valid);
        if (!valid) {
            out.append(bytes.substr(validFrom, i - validFrom));
            out.append("\xEF\xBF\xBD");
            validFrom = i + n;
        }
        i += n;
    }
    out.append(bytes.substr(validFrom));
    return out;
}

}  // namespace qm
