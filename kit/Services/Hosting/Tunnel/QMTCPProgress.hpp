#pragma once

// How far the peer of a TCP connection has taken what was sent to it.

#include <cstdint>
#include <optional>

namespace qm::tcp {
// The bytes the peer has acknowledged on the connected socket `fd` since it
// opened; none when the system does not tell.
std::optional<std::uint64_t> bytesAcknowledged(int fd);
}  // namespace qm::tcp
