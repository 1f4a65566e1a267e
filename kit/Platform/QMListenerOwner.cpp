#include "Platform/QMListenerOwner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

// The kernel's state numbers of a listening TCP socket, and of a connection
// that is still only a request to a listener (told as SYN_RECV, with no
// owner of its own: the uid the kernel puts there is 0, not the listener's).
constexpr int tcpListen = 10;
constexpr int tcpSynReceived = 3;
constexpr int tcpNewSynReceived = 12;
// The timer the kernel reports for a connection end kept only in time-wait.
constexpr int timeWaitTimer = 3;
// A port has a handful of listeners; a dump that goes on longer than this is
// not believed.
constexpr int maxReplies = 4096;

// Whether a listener bound to this address (in the kernel's word order)
// takes connections to the loopback address of the family asked about.
bool takesIPv4Loopback(const std::uint32_t* address, int family, bool v6only) {
    if (family == AF_INET) return address[0] == htonl(INADDR_LOOPBACK) || address[0] == htonl(INADDR_ANY);
    if (v6only) return false;
    // Dual stack: any address, or 127.0.0.1 / 0.0.0.0 mapped into IPv6.
    const bool anyAddress = address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0;
    const bool mapped = address[0] == 0 && address[1] == 0 && address[2] == htonl(0xFFFF);
    return anyAddress || (mapped && (address[3] == htonl(INADDR_LOOPBACK) || address[3] == htonl(INADDR_ANY)));
}

bool takesIPv6Loopback(const std::uint32_t* address) {
    const bool anyAddress = address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0;
    const bool loopback = address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == htonl(1);
    return anyAddress || loopback;
}

// What became of one question to the socket-diagnostics interface.
enum class Exchange {
    answered,  // the kernel's whole answer was read
    refused,   // the kernel answered with an error; nothing of it is left to read
    failed,    // no answer that can be believed
};

// What the reader of an answer makes of one of its messages.
enum class Reading { more, done, refused, malformed };

// The thread's socket of the socket-diagnostics interface, kept for the life of
// the thread: a question costs one send and the reads of its answer, not a
// socket of its own. Every question carries a number of its own, and only the
// kernel's messages with that number are its answer. A message that is anything
// else (the late answer to a question given up on, or one another program sent
// to this socket), a read that fails or runs out of time, a message cut short
// or not understood, ends the socket: what is left in it can no longer be told
// apart from an answer. The question is then asked once more on a new socket.
class DiagnosticsChannel {
public:
    DiagnosticsChannel() = default;
    DiagnosticsChannel(const DiagnosticsChannel&) = delete;
    DiagnosticsChannel& operator=(const DiagnosticsChannel&) = delete;
    ~DiagnosticsChannel() { drop(); }

    // Asks `request` (for every socket it matches with `dump`, or for the one
    // socket it names) and hands each message of the answer to `read`.
    template <class Read>
    Exchange ask(const inet_diag_req_v2& request, bool dump, Read&& read) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const Exchange outcome = once(request, dump, read);
            if (outcome != Exchange::failed) return outcome;
            drop();
        }
        return Exchange::failed;
    }

private:
    bool open() {
        if (fd_ >= 0) return true;
        // Numbers count from 1 on each socket: only its own questions are answered on it.
        sequence_ = 0;
        fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd_ < 0) return false;
        // The kernel answers at once; a reply that never comes must not hold the caller.
        timeval limit{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return true;
    }

    void drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    template <class Read>
    Exchange once(const inet_diag_req_v2& request, bool dump, Read& read) {
        if (!open()) return Exchange::failed;
        const std::uint32_t sequence = ++sequence_;
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
        message.header.nlmsg_seq = sequence;
        message.request = request;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
            static_cast<ssize_t>(sizeof message))
            return Exchange::failed;

        // The kernel fills each datagram of a dump up to the size the reads take.
        alignas(nlmsghdr) std::array<char, 16384> buffer;
        for (;;) {
            sockaddr_nl sender{};
            iovec part{buffer.data(), buffer.size()};
            msghdr received{};
            received.msg_name = &sender;
            received.msg_namelen = sizeof sender;
            received.msg_iov = &part;
            received.msg_iovlen = 1;
            const ssize_t n = ::recvmsg(fd_, &received, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || (received.msg_flags & MSG_TRUNC) != 0) return Exchange::failed;
            // Only the kernel speaks from port 0.
            if (received.msg_namelen < sizeof sender || sender.nl_family != AF_NETLINK || sender.nl_pid != 0)
                return Exchange::failed;
            int length = static_cast<int>(n);
            auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
            if (!NLMSG_OK(header, length)) return Exchange::failed;
            for (; NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
                if (header->nlmsg_seq != sequence) return Exchange::failed;
                switch (read(*header)) {
                    case Reading::more: break;
                    case Reading::done: return Exchange::answered;
                    case Reading::refused: return Exchange::refused;
                    case Reading::malformed: return Exchange::failed;
                }
            }
        }
    }

    int fd_ = -1;
    std::uint32_t sequence_ = 0;
};

DiagnosticsChannel& diagnostics() {
    thread_local DiagnosticsChannel channel;
    return channel;
}

// One dump of the listening sockets of a family on the port; false when the
// interface did not answer.
bool dumpListeners(int family, std::uint16_t port, bool ipv6, std::vector<uid_t>& owners) {
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<std::uint8_t>(family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = 1u << tcpListen;
    // The kernel lists only the listeners of this port.
    request.id.idiag_sport = htons(port);
    std::vector<uid_t> found;
    int replies = 0;
    const auto outcome = diagnostics().ask(request, true, [&](const nlmsghdr& header) {
        if (header.nlmsg_type == NLMSG_DONE) return Reading::done;
        if (header.nlmsg_type == NLMSG_ERROR) return Reading::refused;
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) return Reading::more;
        if (++replies > maxReplies) return Reading::malformed;
        if (header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return Reading::malformed;
        const auto* socketInfo = static_cast<const inet_diag_msg*>(NLMSG_DATA(&header));
        if (socketInfo->idiag_state != tcpListen || socketInfo->id.idiag_sport != htons(port)) return Reading::more;
        bool v6only = false;
        int attributesLength = static_cast<int>(header.nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
        for (auto* attribute = reinterpret_cast<const rtattr*>(socketInfo + 1); RTA_OK(attribute, attributesLength);
             attribute = RTA_NEXT(attribute, attributesLength)) {
            if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1)
                v6only = *static_cast<const std::uint8_t*>(RTA_DATA(attribute)) != 0;
        }
        const bool takes = ipv6 ? takesIPv6Loopback(socketInfo->id.idiag_src)
                                : takesIPv4Loopback(socketInfo->id.idiag_src, family, v6only);
        if (takes) found.push_back(socketInfo->idiag_uid);
        return Reading::more;
    });
    // Only a whole answer counts (a failed first try may have read part of one).
    if (outcome != Exchange::answered) return false;
    owners.insert(owners.end(), found.begin(), found.end());
    return true;
}

// The two ends of a connected TCP socket, with IPv4 addresses mapped into IPv6
// told as IPv4 (the kernel keeps such a connection with the IPv4 ones).
struct Ends {
    int family = AF_UNSPEC;
    std::uint32_t local[4] = {0, 0, 0, 0}, peer[4] = {0, 0, 0, 0};
    std::uint16_t localPort = 0, peerPort = 0;  // network order
};

bool endOf(const sockaddr_storage& address, int& family, std::uint32_t* words, std::uint16_t& port) {
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        family = AF_INET;
        words[0] = in.sin_addr.s_addr;
        port = in.sin_port;
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        port = in6.sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            family = AF_INET;
            std::memcpy(&words[0], &in6.sin6_addr.s6_addr[12], 4);
        } else {
            family = AF_INET6;
            std::memcpy(words, &in6.sin6_addr, 16);
        }
        return true;
    }
    return false;
}

// The ends of `fd`; its peer is asked for unless the caller gives the address it
// connected to.
std::optional<Ends> endsOf(int fd, const sockaddr* knownPeer = nullptr, socklen_t knownPeerLength = 0) {
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return std::nullopt;
    if (knownPeer) {
        if (knownPeerLength > static_cast<socklen_t>(sizeof peer)) return std::nullopt;
        std::memcpy(&peer, knownPeer, knownPeerLength);
    } else if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        return std::nullopt;
    }
    Ends ends;
    int peerFamily = AF_UNSPEC;
    if (!endOf(local, ends.family, ends.local, ends.localPort) || !endOf(peer, peerFamily, ends.peer, ends.peerPort) ||
        peerFamily != ends.family)
        return std::nullopt;
    return ends;
}

bool isLoopback(const Ends& ends) {
    if (ends.family == AF_INET) return (ntohl(ends.peer[0]) >> 24) == 127;
    return ends.peer[0] == 0 && ends.peer[1] == 0 && ends.peer[2] == 0 && ends.peer[3] == htonl(1);
}

// Whether an address of the kernel's answer is this end's: a dual-stack
// server's end of an IPv4 connection is told as IPv6, its address mapped.
bool sameAddress(const inet_diag_msg& found, const std::uint32_t* told, const std::uint32_t* address, int family) {
    if (family == AF_INET && found.idiag_family == AF_INET6)
        return told[0] == 0 && told[1] == 0 && told[2] == htonl(0xFFFF) && told[3] == address[0];
    if (found.idiag_family != family) return false;
    return std::memcmp(told, address, family == AF_INET ? 4 : 16) == 0;
}

// Asks the kernel for the one socket that is the server's end of the connection
// (its source the peer, its destination this end); its owner, when it is that
// end (not yet only a request, and not the listener the lookup may fall back to).
std::optional<uid_t> serverEndOwner(const Ends& ends) {
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<std::uint8_t>(ends.family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    request.id.idiag_sport = ends.peerPort;
    request.id.idiag_dport = ends.localPort;
    std::memcpy(request.id.idiag_src, ends.peer, sizeof ends.peer);
    std::memcpy(request.id.idiag_dst, ends.local, sizeof ends.local);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::optional<uid_t> owner;
    // The answer is one message: the socket, or the kernel's error (none such).
    diagnostics().ask(request, false, [&](const nlmsghdr& header) {
        owner.reset();
        if (header.nlmsg_type == NLMSG_ERROR) return Reading::refused;
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return Reading::malformed;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(&header));
        if (found->idiag_state == tcpListen || found->idiag_state == tcpSynReceived ||
            found->idiag_state == tcpNewSynReceived)
            return Reading::done;
        // A closed end the kernel keeps only to finish the connection (its time-wait
        // timer running) is told without an owner.
        if (found->idiag_timer == timeWaitTimer) return Reading::done;
        if (found->id.idiag_sport != ends.peerPort || found->id.idiag_dport != ends.localPort ||
            !sameAddress(*found, found->id.idiag_src, ends.peer, ends.family) ||
            !sameAddress(*found, found->id.idiag_dst, ends.local, ends.family))
            return Reading::done;
        owner = found->idiag_uid;
        return Reading::done;
    });
    return owner;
}

// Reads one hexadecimal word of /proc/net/tcp's address column.
bool hexWord(const char* text, std::uint32_t& word) {
    char digits[9];
    std::memcpy(digits, text, 8);
    digits[8] = '\0';
    char* end = nullptr;
    word = static_cast<std::uint32_t>(std::strtoul(digits, &end, 16));
    return end == digits + 8;
}

// The listeners of the port in one /proc table (tcp or tcp6); false when it
// cannot be read.
bool procListeners(const char* table, bool tableIsIPv6, std::uint16_t port, bool ipv6, std::vector<uid_t>& owners) {
    std::FILE* file = std::fopen(table, "re");
    if (!file) return false;
    char line[512];
    bool first = true;
    while (std::fgets(line, sizeof line, file)) {
        if (first) {  // the column names
            first = false;
            continue;
        }
        // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid ..."
        char local[64], remote[64], state[8];
        unsigned long uid = 0;
        unsigned int slot = 0;
        char txrx[40], timer[40];
        unsigned long retransmits = 0;
        if (std::sscanf(line, " %u: %63s %63s %7s %39s %39s %lx %lu", &slot, local, remote, state, txrx, timer,
                        &retransmits, &uid) != 8)
            continue;
        if (std::strtol(state, nullptr, 16) != tcpListen) continue;
        const char* colon = std::strchr(local, ':');
        if (!colon || std::strtoul(colon + 1, nullptr, 16) != port) continue;
        const std::size_t words = tableIsIPv6 ? 4 : 1;
        if (static_cast<std::size_t>(colon - local) != words * 8) continue;
        std::uint32_t address[4] = {0, 0, 0, 0};
        bool readable = true;
        for (std::size_t i = 0; i < words && readable; ++i) readable = hexWord(local + i * 8, address[i]);
        if (!readable) continue;
        // The table does not tell IPv6-only listeners apart: each counts.
        const bool takes = ipv6 ? takesIPv6Loopback(address)
                                : takesIPv4Loopback(address, tableIsIPv6 ? AF_INET6 : AF_INET, false);
        if (takes) owners.push_back(static_cast<uid_t>(uid));
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return !failed;
}

}  // namespace

std::optional<std::vector<uid_t>> QMListenerOwner::procListenerOwners(std::uint16_t port, bool ipv6) {
    std::vector<uid_t> owners;
    const bool v6Table = procListeners("/proc/net/tcp6", true, port, ipv6, owners);
    if (ipv6) {
        if (!v6Table) return std::nullopt;
        return owners;
    }
    // A machine without IPv6 has no tcp6 table.
    if (!procListeners("/proc/net/tcp", false, port, ipv6, owners)) return std::nullopt;
    return owners;
}

std::optional<std::vector<uid_t>> QMListenerOwner::loopbackListenerOwners(std::uint16_t port, bool ipv6) {
    std::vector<uid_t> owners;
    bool answered = dumpListeners(AF_INET6, port, ipv6, owners);
    if (!ipv6) {
        // A kernel without IPv6 answers for IPv4 alone.
        if (!answered) owners.clear();
        answered = dumpListeners(AF_INET, port, ipv6, owners);
    }
    if (answered) return owners;
    return procListenerOwners(port, ipv6);
}

QMListenerOwner::Verdict QMListenerOwner::loopbackListener(std::uint16_t port, uid_t uid, bool ipv6) {
    const auto owners = loopbackListenerOwners(port, ipv6);
    if (!owners || owners->empty()) return Verdict::unknown;
    for (uid_t owner : *owners)
        if (owner != uid) return Verdict::foreign;
    return Verdict::own;
}

std::optional<uid_t> QMListenerOwner::connectionPeerOwner(int fd) {
    const auto ends = endsOf(fd);
    if (!ends || !isLoopback(*ends)) return std::nullopt;
    return serverEndOwner(*ends);
}

QMListenerOwner::Verdict QMListenerOwner::connectedPeer(int fd, uid_t uid) {
    return connectedPeer(fd, nullptr, 0, uid);
}

QMListenerOwner::Verdict QMListenerOwner::connectedPeer(int fd, const sockaddr* peer, socklen_t peerLength,
                                                        uid_t uid) {
    const auto ends = endsOf(fd, peer, peerLength);
    if (!ends || !isLoopback(*ends)) return Verdict::unknown;
    if (const auto owner = serverEndOwner(*ends)) return *owner == uid ? Verdict::own : Verdict::foreign;
    return loopbackListener(ntohs(ends->peerPort), uid, ends->family == AF_INET6);
}
