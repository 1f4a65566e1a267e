#include "Platform/QMListenerOwner.hpp"

#include "QMForeignListener.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// A listening socket of this process on `port`, bound as asked.
struct OwnListener {
    OwnListener(int family, const char* address, std::uint16_t port, bool v6only = false) {
        fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        bool bound = false;
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            ::inet_pton(AF_INET, address, &a.sin_addr);
            bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        } else {
            const int only = v6only ? 1 : 0;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            ::inet_pton(AF_INET6, address, &a.sin6_addr);
            bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
        listening = bound && ::listen(fd, 4) == 0;
    }
    ~OwnListener() { ::close(fd); }
    int fd = -1;
    bool listening = false;
};

}  // namespace

// The kernel's word on who listens where, through its socket diagnostics and
// through /proc alike: only listeners that take connections to the loopback
// address asked about count.
TEST(QMListenerOwner, TellsWhoListensOnALoopbackPort) {
    const uid_t self = ::geteuid();
    struct Case {
        const char* name;
        int family;
        const char* address;
        bool v6only;
        std::vector<uid_t> forIPv4, forIPv6;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", AF_INET, "127.0.0.1", false, {self}, {}},
        {"0.0.0.0", AF_INET, "0.0.0.0", false, {self}, {}},
        {"another loopback address", AF_INET, "127.0.0.2", false, {}, {}},
        {"::1", AF_INET6, "::1", true, {}, {self}},
        {"::, dual stack", AF_INET6, "::", false, {self}, {self}},
        // Only the kernel's socket diagnostics tell this one apart for IPv4.
        {"::, IPv6 only", AF_INET6, "::", true, {}, {self}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto port = qmtest::freeTCPPort();
        OwnListener listener(c.family, c.address, port, c.v6only);
        if (!listener.listening) {
            ADD_FAILURE() << "could not listen";
            continue;
        }
        EXPECT_EQ(QMListenerOwner::loopbackListenerOwners(port), c.forIPv4);
        EXPECT_EQ(QMListenerOwner::loopbackListenerOwners(port, true), c.forIPv6);
        EXPECT_EQ(QMListenerOwner::procListenerOwners(port, true), c.forIPv6);
        // /proc does not tell IPv6-only listeners apart: they count for IPv4 too.
        if (!c.v6only) {
            EXPECT_EQ(QMListenerOwner::procListenerOwners(port), c.forIPv4);
        }
        EXPECT_EQ(QMListenerOwner::loopbackListener(port, self),
                  c.forIPv4.empty() ? QMListenerOwner::Verdict::unknown : QMListenerOwner::Verdict::own);
    }
    if (!qmtest::ForeignListener::possible()) return;
    const auto port = qmtest::freeTCPPort();
    qmtest::ForeignListener stranger(port);
    ASSERT_TRUE(stranger.ready());
    EXPECT_EQ(QMListenerOwner::loopbackListenerOwners(port), std::vector<uid_t>{65534});
    EXPECT_EQ(QMListenerOwner::procListenerOwners(port), std::vector<uid_t>{65534});
    EXPECT_EQ(QMListenerOwner::loopbackListener(port, self), QMListenerOwner::Verdict::foreign);
}

namespace {

// A connection of this process to 127.0.0.1:`port`.
struct Connection {
    explicit Connection(std::uint16_t port) : fd(qmtest::connectLoopbackTCP(port, 10)) {}
    ~Connection() {
        if (fd >= 0) ::close(fd);
    }
    const int fd;
};

// The verdict on a connection made to 127.0.0.1:`port`, told that address
// rather than asking the kernel for it.
QMListenerOwner::Verdict connectedTo(int fd, std::uint16_t port, uid_t uid) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return QMListenerOwner::connectedPeer(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer, uid);
}

}  // namespace

// A connection is judged by the owner of its other end, the socket the server's
// side holds for it: that stays the account whose listener took it, also once
// the port has been given to a listener of another account.
TEST(QMListenerOwner, TellsWhoHoldsTheOtherEndOfAConnection) {
    const uid_t self = ::geteuid();
    {
        const auto port = qmtest::freeTCPPort();
        OwnListener listener(AF_INET, "0.0.0.0", port);
        ASSERT_TRUE(listener.listening);
        Connection connection(port);
        ASSERT_GE(connection.fd, 0);
        EXPECT_EQ(QMListenerOwner::connectionPeerOwner(connection.fd), self);
        EXPECT_EQ(QMListenerOwner::connectedPeer(connection.fd, self), QMListenerOwner::Verdict::own);
        EXPECT_EQ(connectedTo(connection.fd, port, self), QMListenerOwner::Verdict::own);
    }
    if (!qmtest::ForeignListener::possible()) return;
    const auto port = qmtest::freeTCPPort();
    qmtest::ForeignListener stranger(port, true);
    ASSERT_TRUE(stranger.ready());
    Connection connection(port);
    ASSERT_GE(connection.fd, 0);
    for (int i = 0; i < 1000 && stranger.requestsReceived() == 0; ++i) ::usleep(10000);
    ASSERT_EQ(stranger.requestsReceived(), 1) << "the stranger took the connection";
    EXPECT_EQ(QMListenerOwner::connectionPeerOwner(connection.fd), std::optional<uid_t>(65534));
    // The port is this account's again, the connection still the stranger's.
    OwnListener own(AF_INET, "127.0.0.1", port);
    ASSERT_TRUE(own.listening);
    EXPECT_EQ(QMListenerOwner::loopbackListener(port, self), QMListenerOwner::Verdict::own);
    EXPECT_EQ(QMListenerOwner::connectedPeer(connection.fd, self), QMListenerOwner::Verdict::foreign);
    EXPECT_EQ(connectedTo(connection.fd, port, self), QMListenerOwner::Verdict::foreign);
}

// The server's end as the kernel tells it: a dual-stack listener's end of an
// IPv4 connection has its address mapped into IPv6, and a connection still
// waiting for its first bytes (a listener that defers accepting) has no owner
// of its own, so the listener's decides.
TEST(QMListenerOwner, ReadsTheServersEndOfADualStackOrDeferringListener) {
    const uid_t self = ::geteuid();
    {
        const auto port = qmtest::freeTCPPort();
        OwnListener listener(AF_INET6, "::", port);
        ASSERT_TRUE(listener.listening);
        Connection connection(port);
        ASSERT_GE(connection.fd, 0);
        EXPECT_EQ(QMListenerOwner::connectionPeerOwner(connection.fd), std::optional<uid_t>(self));
        EXPECT_EQ(QMListenerOwner::connectedPeer(connection.fd, self), QMListenerOwner::Verdict::own);
    }
    const auto port = qmtest::freeTCPPort();
    OwnListener listener(AF_INET, "127.0.0.1", port);
    ASSERT_TRUE(listener.listening);
    const int seconds = 30;
    ASSERT_EQ(::setsockopt(listener.fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds), 0);
    Connection connection(port);
    ASSERT_GE(connection.fd, 0);
    EXPECT_EQ(QMListenerOwner::connectionPeerOwner(connection.fd), std::nullopt);
    EXPECT_EQ(QMListenerOwner::connectedPeer(connection.fd, self), QMListenerOwner::Verdict::own);
}

namespace {

// The socket-diagnostics sockets this process holds now.
std::vector<int> diagnosticsSockets() {
    std::vector<int> found;
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) return found;
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(folder)) continue;
        int domain = 0, protocol = 0;
        socklen_t length = sizeof domain;
        if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) continue;
        length = sizeof protocol;
        if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0) continue;
        if (domain == AF_NETLINK && protocol == NETLINK_SOCK_DIAG) found.push_back(static_cast<int>(fd));
    }
    ::closedir(folder);
    return found;
}

// Runs `body` on a thread of its own, which starts without a diagnostics socket.
template <class Body>
void onNewThread(Body body) {
    std::thread thread(body);
    thread.join();
}

// Messages that look like the kernel's answers, numbered `sequence`, sent to
// the diagnostics socket `target` by another socket, as another program could:
// with `dump`, a dual-stack listener on the port of the connection `fd`'s other
// end and the dump's end; otherwise that other end itself; owned by `owner`.
void plantAnswer(int target, int fd, uid_t owner, std::uint32_t sequence, bool dump) {
    sockaddr_nl to{};
    socklen_t toLength = sizeof to;
    ASSERT_EQ(::getsockname(target, reinterpret_cast<sockaddr*>(&to), &toLength), 0);
    sockaddr_in local{}, peer{};
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
    length = sizeof peer;
    ASSERT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length), 0);
    struct {
        nlmsghdr header;
        inet_diag_msg socket;
        nlmsghdr done;
        int status;
    } message{};
    message.header.nlmsg_len = NLMSG_LENGTH(sizeof(inet_diag_msg));
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_seq = sequence;
    message.header.nlmsg_pid = to.nl_pid;
    message.socket.idiag_uid = owner;
    message.socket.id.idiag_sport = peer.sin_port;
    if (dump) {
        message.socket.idiag_family = AF_INET6;
        message.socket.idiag_state = 10;  // listening, on any address
        message.done.nlmsg_len = NLMSG_LENGTH(sizeof(int));
        message.done.nlmsg_type = NLMSG_DONE;
        message.done.nlmsg_seq = sequence;
        message.done.nlmsg_pid = to.nl_pid;
    } else {
        message.socket.idiag_family = AF_INET;
        message.socket.idiag_state = 1;  // established
        message.socket.id.idiag_dport = local.sin_port;
        message.socket.id.idiag_src[0] = peer.sin_addr.s_addr;
        message.socket.id.idiag_dst[0] = local.sin_addr.s_addr;
    }
    const int sender = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    ASSERT_GE(sender, 0);
    const std::size_t size = dump ? sizeof message : NLMSG_LENGTH(sizeof(inet_diag_msg));
    EXPECT_EQ(::sendto(sender, &message, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(size));
    ::close(sender);
}

// The diagnostics sockets made since `before`.
std::vector<int> madeSince(const std::vector<int>& before) {
    auto now = diagnosticsSockets();
    std::erase_if(now, [&](int fd) { return std::find(before.begin(), before.end(), fd) != before.end(); });
    return now;
}

}  // namespace

// A thread asks the kernel on one diagnostics socket for as long as it lives,
// and still asks for every connection: a port that changed hands is judged by
// its new owner at once. The thread's socket goes with the thread.
TEST(QMListenerOwner, AsksOnOneSocketPerThreadForEveryConnection) {
    const uid_t self = ::geteuid();
    const auto before = diagnosticsSockets().size();
    const auto port = qmtest::freeTCPPort();
    onNewThread([&] {
        {
            OwnListener listener(AF_INET, "127.0.0.1", port);
            ASSERT_TRUE(listener.listening);
            for (int i = 0; i < 20; ++i) {
                Connection connection(port);
                ASSERT_GE(connection.fd, 0);
                EXPECT_EQ(QMListenerOwner::connectedPeer(connection.fd, self), QMListenerOwner::Verdict::own);
                EXPECT_EQ(QMListenerOwner::loopbackListener(port, self), QMListenerOwner::Verdict::own);
                // Taken off the listener's short queue.
                ::close(::accept(listener.fd, nullptr, nullptr));
            }
            EXPECT_EQ(diagnosticsSockets().size(), before + 1);
        }
        if (!qmtest::ForeignListener::possible()) return;
        // The port in another account's hands.
        qmtest::ForeignListener stranger(port);
        ASSERT_TRUE(stranger.ready());
        Connection connection(port);
        ASSERT_GE(connection.fd, 0);
        EXPECT_EQ(QMListenerOwner::connectedPeer(connection.fd, self), QMListenerOwner::Verdict::foreign);
        EXPECT_EQ(QMListenerOwner::loopbackListener(port, self), QMListenerOwner::Verdict::foreign);
        EXPECT_EQ(diagnosticsSockets().size(), before + 1);
    });
    EXPECT_EQ(diagnosticsSockets().size(), before);
}

// Only the kernel's answer to the question asked counts: an answer another
// program sends to the thread's socket beforehand, numbered as the next
// question will be (a socket numbers its questions from 1), is not taken for it.
TEST(QMListenerOwner, TakesNoAnswerButTheKernels) {
    if (!qmtest::ForeignListener::possible()) GTEST_SKIP() << "a listener of another account needs root";
    const uid_t self = ::geteuid();
    const auto port = qmtest::freeTCPPort();
    qmtest::ForeignListener stranger(port);
    ASSERT_TRUE(stranger.ready());
    const auto before = diagnosticsSockets();
    onNewThread([&] {
        Connection connection(port);
        ASSERT_GE(connection.fd, 0);
        // One question, numbered 1, on the thread's new socket.
        ASSERT_EQ(QMListenerOwner::connectionPeerOwner(connection.fd), std::optional<uid_t>(65534));
        auto made = madeSince(before);
        ASSERT_EQ(made.size(), 1u) << "the thread's own socket";
        plantAnswer(made.front(), connection.fd, self, 2, false);
        EXPECT_EQ(QMListenerOwner::connectedPeer(connection.fd, self), QMListenerOwner::Verdict::foreign);

        // The same for the listeners of a port: the socket the answer was
        // planted in has made way for a new one, which has asked once.
        made = madeSince(before);
        ASSERT_EQ(made.size(), 1u);
        plantAnswer(made.front(), connection.fd, self, 2, true);
        EXPECT_EQ(QMListenerOwner::loopbackListenerOwners(port), std::vector<uid_t>{65534});
        EXPECT_EQ(QMListenerOwner::loopbackListener(port, self), QMListenerOwner::Verdict::foreign);
        EXPECT_EQ(madeSince(before).size(), 1u);
    });
}
