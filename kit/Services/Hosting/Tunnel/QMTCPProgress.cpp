// The kernel's own structure, not the C library's older copy of it: only the
// kernel's has the acknowledged and received byte counts. The two cannot share
// a file.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "Services/Hosting/Tunnel/QMTCPProgress.hpp"

namespace qm::tcp {

namespace {

// A counter of the socket's TCP_INFO (found at `offset`), when the kernel fills it in.
std::optional<std::uint64_t> infoField(int fd, std::size_t offset, __u64 tcp_info::*field) {
    struct tcp_info info {};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    if (length < offset + sizeof(__u64)) return std::nullopt;
    return info.*field;
}

}  // namespace

std::optional<std::uint64_t> bytesAcknowledged(int fd) {
    return infoField(fd, offsetof(struct tcp_info, tcpi_bytes_acked), &tcp_info::tcpi_bytes_acked);
}

std::optional<std::uint64_t> bytesReceived(int fd) {
    return infoField(fd, offsetof(struct tcp_info, tcpi_bytes_received), &tcp_info::tcpi_bytes_received);
}

}  // namespace qm::tcp
