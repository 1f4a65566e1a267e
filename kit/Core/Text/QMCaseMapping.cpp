/*
 * Lower-cases UTF-8 text one scalar at a time: decodeScalar reads a scalar, the C library maps it
 * and appendUTF8 writes it back. The mapping uses a locale object of its own, so the result does
 * not depend on the locale the process has set.
 */
#include "Core/Text/QMCaseMapping.hpp"

#include "Core/Text/QMText.hpp"

#include <locale.h>
#include <wctype.h>

namespace qm::text {

namespace {

locale_t unicodeLocale() {
    // Created on the first call and kept for the life of the process. Without "C.UTF-8" the plain
    // "C" locale serves; if that fails too, the null result makes lowercased leave non-ASCII
    // letters unchanged.
    static const locale_t locale = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l ? l : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return locale;
}

// The first byte carries the length mark and the top bits, each further byte six bits: U+00E9
// gives 0xC0 | 3 and 0x80 | 0x29, so C3 A9.
void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string lowercased(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const locale_t locale = unicodeLocale();
    for (std::size_t pos = 0; pos < text.size();) {
        Scalar s = decodeScalar(text, pos);
        if (!s.valid) {
            // Copies one byte and moves on by one, so that decoding can resume at the very next
            // byte.
            out += text[pos];
            pos += 1;
            continue;
        }
        char32_t lower = s.value;
        if (s.value < 0x80) {
            if (s.value >= 'A' && s.value <= 'Z') lower = s.value + ('a' - 'A');
        } else if (locale) {
            lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(s.value), locale));
        }
        // Encoded anew because the lower-case form may need a different number of bytes: the
        // Kelvin sign takes three, its "k" one.
        appendUTF8(out, lower);
        pos += s.length;
    }
    return out;
}

}  // namespace qm::text
