#pragma once

// Messages on the daemon socket repeat: every ping and its pong, a client polling
// the status, many an ok. The last short text decoded on this thread is kept with
// its value, and the same text again is answered with a copy of that value rather
// than decoded again. A text that does not decode throws as the decoder does and
// is not kept.

#include "Core/Json.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

template <class Value>
Value decodeRepeatedSocketText(std::string_view text) {
    constexpr std::size_t maxKeptText = 256;
    struct Last {
        std::string text;
        std::optional<Value> value;
    };
    thread_local Last last;
    if (last.value && text == last.text) return *last.value;
    auto value = qm::json::fromSocketText<Value>(text);
    if (text.size() <= maxKeptText) {
        last.value.reset();
        last.text.assign(text);
        last.value = value;
    }
    return value;
}

}  // namespace qm
