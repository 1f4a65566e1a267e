/*
 * Decodes, classifies, trims, shortens and re-encodes UTF-8 text without ever failing on malformed
 * input. Nearly everything that walks text rests on decodeScalar, which reports a bad byte as an
 * invalid scalar of length 1; a loop that adds the length therefore always moves on, and each
 * caller decides whether to keep, replace or encode that byte. Classification answers ASCII by
 * plain comparison and turns to tables or a shared C.UTF-8 locale for the rest. The functions keep
 * no state besides that locale, which is created on first use.
 */
#include "Core/Text/QMText.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include <locale.h>
#include <wctype.h>

namespace qm::text {

// The caller must pass a `pos` below the size, as the first byte is read unchecked. Later bytes
// are read only after the length test.
Scalar decodeScalar(std::string_view s, std::size_t pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t n;
    char32_t v;
    char32_t min;
    // The lead byte gives the length and the top bits of the value; `min` is the smallest value
    // that needs that length. C0 80 decodes to 0, which is below 0x80, and so is refused as
    // overlong.
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, v = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, v = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, v = b0 & 0x07, min = 0x10000;
    } else {
        // The default Scalar: invalid, length 1. A stray continuation byte ends up here too.
        return {};
    }
    if (pos + n > s.size()) return {};
    for (std::size_t i = 1; i < n; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return {};
        v = (v << 6) | (b & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return {};
    return {v, n, true};
}

bool isValidUTF8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // Runs of ASCII 32 bytes at a time, then eight.
        constexpr std::uint64_t high = 0x8080808080808080ULL;
        while (i + 32 <= text.size()) {
            std::uint64_t words[4];
            // memcpy reads the words at whatever alignment the text has. A set high bit in one of
            // the 32 bytes survives the OR and ends this loop with `i` still at the block's start,
            // for the finer loops to narrow down.
            std::memcpy(words, text.data() + i, 32);
            if ((words[0] | words[1] | words[2] | words[3]) & high) break;
            i += 32;
        }
        while (i + 8 <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            if (word & high) break;
            i += 8;
        }
        if (i == text.size()) break;
        // Reached with a non-ASCII byte within the next eight, or with fewer than eight bytes
        // left. One scalar is checked, then the wide loops are tried again.
        auto sc = decodeScalar(text, i);
        if (!sc.valid) return false;
        i += sc.length;
    }
    return true;
}

std::string decodedUTF8(std::string_view text) {
    if (isValidUTF8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t pos = 0; pos < text.size();) {
        // Replacement goes byte by byte: E2 82 41 gives two U+FFFD and an "A", where
        // qm::decodeUTF8Lossy gives one U+FFFD and an "A".
        const Scalar scalar = decodeScalar(text, pos);
        if (scalar.valid)
            out.append(text.substr(pos, scalar.length));
        else
            out += "\uFFFD";
        pos += scalar.length;
    }
    return out;
}

static bool isCombiningMark(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) || (c >= 0x0591 && c <= 0x05BD) ||
           (c >= 0x0610 && c <= 0x061A) || (c >= 0x064B && c <= 0x065F) || (c >= 0x0900 && c <= 0x0903) ||
           (c >= 0x093A && c <= 0x094F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0x3099 && c <= 0x309A) || (c >= 0xFE00 && c <= 0xFE0F) ||
           (c >= 0xFE20 && c <= 0xFE2F);
}

static locale_t utf8Locale() {
    // Built once, on the first call, and kept for the life of the process. It is null when the
    // system has no such locale; the callers test for that and then answer false, or return the
    // scalar unchanged.
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

bool isAlphanumeric(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Marks count here, so an accent written as its own scalar does not break up a word.
    // isLetterOrNumber makes the opposite choice.
    if (isCombiningMark(c)) return true;
    // Superscript and fraction digits are numbers too.
    if (c == 0xB2 || c == 0xB3 || c == 0xB9 || (c >= 0xBC && c <= 0xBE)) return true;
    if (locale_t l = utf8Locale()) return iswalnum_l(static_cast<wint_t>(c), l) != 0;
    return false;
}

bool isNumeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    static constexpr std::pair<char32_t, char32_t> ranges[] = {
        {0xB2, 0xB3},     {0xB9, 0xB9},     {0xBC, 0xBE},     {0x0660, 0x0669}, {0x06F0, 0x06F9},
        {0x07C0, 0x07C9}, {0x0966, 0x096F}, {0x09E6, 0x09EF}, {0x0A66, 0x0A6F}, {0x0AE6, 0x0AEF},
        {0x0B66, 0x0B6F}, {0x0BE6, 0x0BEF}, {0x0C66, 0x0C6F}, {0x0CE6, 0x0CEF}, {0x0D66, 0x0D6F},
        {0x0E50, 0x0E59}, {0x0ED0, 0x0ED9}, {0x0F20, 0x0F33}, {0x1040, 0x1049}, {0x17E0, 0x17E9},
        {0x1810, 0x1819}, {0x2070, 0x2070}, {0x2074, 0x2079}, {0x2080, 0x2089}, {0x2150, 0x2189},
        {0x2460, 0x249B}, {0x24EA, 0x24FF}, {0x2776, 0x2793}, {0x3007, 0x3007}, {0x3021, 0x3029},
        {0xFF10, 0xFF19},
    };
    for (const auto& [low, high] : ranges)
        if (c >= low && c <= high) return true;
    return false;
}

bool isLetterOrNumber(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Numbers are settled before marks and locale, so the circled digits and Roman numerals in the
    // table count whatever the locale says of them.
    if (isNumeric(c)) return true;
    if (isCombiningMark(c)) return false;
    if (locale_t l = utf8Locale()) return iswalnum_l(static_cast<wint_t>(c), l) != 0;
    return false;
}

bool isUppercase(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    if (locale_t l = utf8Locale()) return iswupper_l(static_cast<wint_t>(c), l) != 0;
    return false;
}

char32_t lowercase(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    if (locale_t l = utf8Locale()) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l));
    return c;
}

// Expects a scalar value up to U+10FFFF and does no checking. U+20AC takes the three-byte branch:
// 0xE0 | 2, 0x80 | 2, 0x80 | 0x2C, which is E2 82 AC.
void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string lowercased(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Scalar s = decodeScalar(text, pos);
        if (!s.valid) {
            out += text[pos];
            pos += 1;
            continue;
        }
        // The lower-case form may take a different number of bytes, so the result can differ in
        // length from the input.
        appendUTF8(out, lowercase(s.value));
        pos += s.length;
    }
    return out;
}

bool isWhitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The result is a view into the caller's text and lives no longer than it does; the same holds for
// trimWhitespace.
std::string_view trimBlanks(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view trimWhitespace(std::string_view text) {
    while (!text.empty()) {
        const auto scalar = decodeScalar(text, 0);
        // A malformed byte is not white space, so trimming stops at it and it stays in the text.
        if (!scalar.valid || !isWhitespace(scalar.value)) break;
        text.remove_prefix(scalar.length);
    }
    while (!text.empty()) {
        // Finds the start of the last scalar by stepping back over at most three continuation
        // bytes. For a closing U+3000 (E3 80 80) it goes back two bytes, to the E3.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const auto scalar = decodeScalar(text, start);
        // The scalar must reach exactly to the end. In 20 80 the step back lands on the space,
        // whose length of 1 leaves the stray 80 uncovered, so nothing is cut.
        if (!scalar.valid || start + scalar.length != text.size() || !isWhitespace(scalar.value)) break;
        text.remove_suffix(scalar.length);
    }
    return text;
}

std::string percentEncodeExceptAlphanumerics(std::string_view text, std::string_view keep) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto sc = decodeScalar(text, i);
        // Only ASCII characters in `keep` have an effect, since it is searched as single bytes. "a
        // b" becomes "a%20b" unless `keep` holds a space.
        bool kept = sc.valid && (isAlphanumeric(sc.value) ||
                                 (sc.value < 0x80 && keep.find(static_cast<char>(sc.value)) != std::string_view::npos));
        if (kept) {
            out.append(text.substr(i, sc.length));
        } else {
            for (std::size_t k = 0; k < sc.length; ++k) {
                // Unsigned, so that the shift gives 0 to 15 for bytes from 0x80 up as well; a
                // negative char would index outside `hex`.
                auto b = static_cast<unsigned char>(text[i + k]);
                out.push_back('%');
                out.push_back(hex[b >> 4]);
                out.push_back(hex[b & 15]);
            }
        }
        i += sc.length;
    }
    return out;
}

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    // Safe on UTF-8 by its design: the bytes of a multi-byte sequence are all 0x80 or higher and
    // cannot match A to Z.
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string shortened(std::string_view text, std::size_t limit) {
    std::size_t pos = 0;
    // A malformed byte counts as one scalar. With a limit of 3, "abc" comes back whole and "abcd"
    // becomes "abc" plus the ellipsis, which is not counted in the limit.
    for (std::size_t count = 0; pos < text.size() && count < limit; ++count) pos += decodeScalar(text, pos).length;
    if (pos >= text.size()) return std::string(text);
    return std::string(text.substr(0, pos)) + "\u2026";
}

std::string quotable(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const Scalar scalar = decodeScalar(text, pos);
        pos += scalar.length;
        char32_t c = scalar.valid ? scalar.value : U'\uFFFD';
        // Has to come before the control test, which would otherwise drop these three and join the
        // words around them. A carriage return with a line feed gives two spaces.
        if (c == U'\n' || c == U'\r' || c == U'\t') c = U' ';
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        const bool reordering = c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
                                (c >= 0x2066 && c <= 0x2069);
        if (control || reordering) continue;
        // Tested only once a character is known to be shown, so left-out characters neither use up
        // the limit nor cause an ellipsis on their own.
        if (count == limit) {
            out += "\u2026";
            break;
        }
        appendUTF8(out, c);
        ++count;
    }
    return out;
}

std::string byteCount(std::int64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr std::array<const char*, 6> units{"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // From 999.95 on, one decimal would round to 1000.0, so the next unit is taken: 999950 bytes
    // read "1 MB", not "1000 KB". The unit stops at EB, the last in the table.
    while (value >= 999.95 && unit + 1 < units.size()) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    // Rounding first lets the whole-number test see what will be printed: 2010 bytes give 2.01,
    // then 2.0, and so "2 KB".
    const double rounded = std::round(value * 10.0) / 10.0;
    if (rounded == std::floor(rounded))
        std::snprintf(text, sizeof text, "%.0f %s", rounded, units[unit]);
    else
        std::snprintf(text, sizeof text, "%.1f %s", rounded, units[unit]);
    return text;
}

}  // namespace qm::text
