#include "Platform/QMListenerOwner.hpp"

#include "QMForeignListener.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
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
}
