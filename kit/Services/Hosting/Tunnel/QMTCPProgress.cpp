// The kernel's own structure, not the C library's older copy of it: only the
// kernel's has the acknowledged byte count. The two cannot share a file.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "Services/Hosting/Tunnel/QMTCPProgress.hpp"

namespace qm::tcp {

std::optional<std::uint64_t> bytesAcknowledged(int fd) {
    struct tcp_info info {};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    if (length < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
    return info.tcpi_bytes_acked;
}

}  // namespace qm::tcp
