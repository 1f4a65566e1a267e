#pragma once

#include <string_view>
#include <vector>

namespace qm {

// The text cut at every newline character: line feed, vertical tab, form
// feed, carriage return (a carriage return followed by a line feed is one
// break), U+0085, U+2028 and U+2029. Empty pieces are kept.
std::vector<std::string_view> newlineSeparated(std::string_view text);

}  // namespace qm
