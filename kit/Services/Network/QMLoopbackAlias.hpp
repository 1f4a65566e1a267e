#pragma once

// The loopback alias that served `.test` names resolve to, and whose ports 80 and
// 443 the installed redirect sends to the reverse proxy.

#include <array>
#include <cstdint>
#include <string_view>

struct QMLoopbackAlias {
    static constexpr std::string_view address = "127.0.0.86";
    static constexpr std::array<std::uint8_t, 4> octets{127, 0, 0, 86};
};
