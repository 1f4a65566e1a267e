#pragma once

// Text rules the mail code shares: blanks (space, tab and the other Unicode
// space separators, no line breaks), trimming by them or by all white space,
// and ASCII letter case.

#include <string>
#include <string_view>

namespace qm::mailtext {

// Space, horizontal tab and the Unicode space separators (category Zs).
bool isBlank(char32_t c);

// Removes blanks from both ends of UTF-8 text.
std::string_view trimBlanks(std::string_view text);
// Removes every white-space scalar (line breaks included) from both ends.
std::string_view trimWhitespace(std::string_view text);

// ASCII letters lower-cased; every other byte kept.
std::string lowercased(std::string_view text);
// Equal when ASCII letters are compared without case.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace qm::mailtext
