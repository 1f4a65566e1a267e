#pragma once

// How far the peer of a TCP connection has taken what was sent to it, and how
// much it has sent.

#include <cstdint>
#include <optional>

namespace qm::tcp {
// The bytes the peer has acknowledged on the connected socket `fd` since it
// opened; none when the system does not tell.
std::optional<std::uint64_t> bytesAcknowledged(int fd);
// The bytes that have come from the peer since it opened (whether read yet or
// not); none when the system does not tell.
std::optional<std::uint64_t> bytesReceived(int fd);
}  // namespace qm::tcp
