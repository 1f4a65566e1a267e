#pragma once

// A request or response id written straight into a frame: the 36-character text of
// QMUUID::uuidString (upper case), without a string of its own.

#include "Core/QMUUID.hpp"

#include <cstddef>

namespace qm {

inline constexpr std::size_t uuidTextLength = 36;

// Writes the text of `id` to `out`, which has room for uuidTextLength characters.
inline void writeUUIDText(const QMUUID& id, char* out) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::size_t at = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
        out[at++] = digits[id.bytes()[i] >> 4];
        out[at++] = digits[id.bytes()[i] & 0x0F];
    }
}

}  // namespace qm
