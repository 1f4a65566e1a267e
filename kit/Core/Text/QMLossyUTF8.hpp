#pragma once

// Program output is bytes; the system shows text. Invalid UTF-8 never loses a
// line: every maximal invalid subsequence becomes one U+FFFD, as the Unicode
// standard recommends.

#include <string>
#include <string_view>

namespace qm {

// The bytes decoded as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string decodeUTF8Lossy(std::string_view bytes);

}  // namespace qm
