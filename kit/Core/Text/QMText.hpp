#pragma once

// Small text helpers shared by the records: UTF-8 scanning, the Unicode
// classes the records need, trimming and percent-encoding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::text {

// One step of UTF-8 decoding: the scalar at `pos` and the number of bytes it
// takes. A malformed byte gives `valid` false and a length of 1.
struct Scalar {
    char32_t value = 0;
    std::size_t length = 1;
    bool valid = false;
};
Scalar decodeScalar(std::string_view text, std::size_t pos);

// True when the whole text is well-formed UTF-8.
bool isValidUTF8(std::string_view text);
// The text with each byte that starts no well-formed UTF-8 sequence replaced
// by U+FFFD, as a reader that decodes bytes as UTF-8 sees it; well-formed
// text comes back unchanged.
std::string decodedUTF8(std::string_view text);

// Letters, marks and digits of any script.
bool isAlphanumeric(char32_t c);
// Unicode letters and numbers (no marks).
bool isLetterOrNumber(char32_t c);
// Upper-case letters (the Unicode Uppercase property).
bool isUppercase(char32_t c);
// Numeric characters: decimal digits of the common scripts, superscript,
// subscript and circled digits, fractions and Roman numerals.
bool isNumeric(char32_t c);

// The Unicode White_Space property (line breaks included).
bool isWhitespace(char32_t c);

// The text with A to Z made a to z; every other byte kept.
std::string asciiLowercased(std::string_view text);
// The lower-case form of a scalar (simple case mapping).
char32_t lowercase(char32_t c);
// Appends the UTF-8 form of a scalar.
void appendUTF8(std::string& out, char32_t c);
// The text with every letter of any script in lower case (one scalar to one
// scalar, as lowercase does). Malformed bytes stay as they are.
std::string lowercased(std::string_view text);

// Removes spaces and tabs (only those) from both ends.
std::string_view trimBlanks(std::string_view text);
// Removes white space and line ends (the White_Space property) from both ends.
std::string_view trimWhitespace(std::string_view text);

// The text cut after `limit` scalars, with "\u2026" added when anything was
// cut; shorter texts stay as they are. Never splits a scalar.
std::string shortened(std::string_view text, std::size_t limit);

// Outside text (a file's field, a program's error line) made fit to quote in
// one line of a message: malformed bytes become U+FFFD, line breaks and tabs a
// space, other control characters and the marks that reorder text
// (right-to-left overrides and the like) are left out, and the result is
// shortened to `limit` scalars.
std::string quotable(std::string_view text, std::size_t limit);

// Percent-encodes every scalar that is not alphanumeric (any script) and not
// one of `keep`, byte by byte of its UTF-8 form, with upper-case digits.
// Malformed bytes are encoded as they stand.
std::string percentEncodeExceptAlphanumerics(std::string_view text, std::string_view keep = {});

// A byte count in decimal units as file sizes are shown: "1 byte", "512 bytes",
// "2 KB", "1.5 MB", "3.2 GB" (one decimal where it is not zero).
std::string byteCount(std::int64_t bytes);

}  // namespace qm::text
