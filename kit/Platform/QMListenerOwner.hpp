#pragma once

// Which accounts own the TCP listeners that take connections to a loopback
// port. The kernel keeps the owner of every socket: its socket-diagnostics
// interface (netlink) answers for the listening sockets of one port, and
// /proc/net/tcp and tcp6 answer where that interface is not there.
//
// The kernel also keeps the owner of the server's end of each connection (the
// account whose listener took it): a connection this process made is judged by
// that, which holds even when the port's listeners changed since it was made.
//
// The reverse proxy and the share pass a visitor's request (with its cookies)
// on only to a listener of the account they run as: while a project's server
// is stopped, another account on the machine may take its port.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

struct QMListenerOwner {
    // The owners of the listening sockets that take connections to
    // 127.0.0.1:`port` (or [::1]:`port` with `ipv6`): those bound to that
    // address or to any address, dual-stack IPv6 ones included for IPv4.
    // Empty when nothing listens there; none when the system does not tell.
    static std::optional<std::vector<uid_t>> loopbackListenerOwners(std::uint16_t port, bool ipv6 = false);

    // What a connection to a loopback port may be trusted with.
    enum class Verdict {
        own,      // every listener there belongs to `uid`
        foreign,  // one of them belongs to another account
        unknown,  // nothing listens there now, or the system does not tell
    };
    static Verdict loopbackListener(std::uint16_t port, uid_t uid, bool ipv6 = false);

    // The account that holds the other end of the TCP connection `fd` of this
    // process (to a loopback address): the owner of the socket the server's side
    // has for it. None when the kernel does not tell (its end not made yet, no
    // socket diagnostics, no loopback peer).
    static std::optional<uid_t> connectionPeerOwner(int fd);
    // What the connection `fd` to a loopback address may be trusted with: by the
    // owner of its other end, or where the kernel does not tell that, by the
    // listeners of its port.
    static Verdict connectedPeer(int fd, uid_t uid);
    // The same for a connection this process made to `peer`, the address it
    // connected to (which the kernel is then not asked for again).
    static Verdict connectedPeer(int fd, const sockaddr* peer, socklen_t peerLength, uid_t uid);

    // The same from /proc alone (what the netlink answer falls back to).
    static std::optional<std::vector<uid_t>> procListenerOwners(std::uint16_t port, bool ipv6 = false);
};
