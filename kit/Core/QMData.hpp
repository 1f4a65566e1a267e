#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

// Opaque binary data (bookmarks, message bodies). Travels as Base64 text.
struct QMData {
    std::string bytes;
    auto operator<=>(const QMData&) const = default;
    bool operator==(const QMData&) const = default;
};

namespace qm::base64 {
// Standard alphabet, with padding.
std::string encode(std::string_view bytes);
// Strict: standard alphabet, padding required to a multiple of four; none otherwise.
std::optional<std::string> decode(std::string_view text);
}  // namespace qm::base64
