#pragma once

#include <string>
#include <string_view>

namespace qm::text {

// The text with every letter of any script in lower case (the C library's
// Unicode case table, one scalar to one scalar). Malformed bytes stay as they are.
std::string lowercased(std::string_view text);

}  // namespace qm::text
