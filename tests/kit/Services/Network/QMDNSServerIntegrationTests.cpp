/*
 * Starts the DNS responder on real loopback ports and watches it from outside through plain UDP
 * sockets. ask() makes one exchange, with silence as a possible result, and the tests use it to
 * check answers, port choice and whether a stopped responder has gone quiet. Start and stop run as
 * coroutines on the test's context, and each test builds its own context and server. The burst
 * test handles its two sockets itself, because it must send all its questions before reading.
 */
#include "Services/Network/QMDNSServer.hpp"

#include "DNSTestSupport.hpp"
#include "NetworkTestSupport.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

namespace asio = boost::asio;
namespace dns = qmtest::dns;

namespace {

// Sends one datagram to 127.0.0.1:port and waits up to `timeoutMs` for the answer.
std::optional<std::string> ask(std::uint16_t port, const std::string& datagram, int timeoutMs = 3000) {
    // Each call uses a new socket, so an answer that comes after the timeout cannot be taken for
    // the answer to a later question.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Splits milliseconds into seconds and microseconds: 300 becomes 0 s and 300000 us. A timeout
    // of 0 would mean waiting without limit.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    char buffer[2048];
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    ::close(fd);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

TEST(QMDNSServerIntegrationTests, RealQueryGetsTheAliasWithTTL60) {
    qmtest::RunningContext running;
    auto port = qmtest::freeUDPPort();
    // Compares with the lower-case name although the query below asks for "MyApp", so the test
    // also shows that the lookup receives a lowered name.
    auto server = std::make_shared<QMDNSServer>(running.executor(), port,
                                                [](const std::string& name) { return name == "myapp.test"; });
    running.run(server->start());
    ASSERT_TRUE(server->isRunning());
    EXPECT_EQ(server->boundPort(), port);

    auto answer = ask(port, dns::query(0x4242, {"MyApp", "test"}));
    ASSERT_TRUE(answer);
    // Header 12, question 12 + 4, the name again 12, and 14 bytes for type, class, TTL, length and
    // address: 54 in all.
    ASSERT_EQ(answer->size(), 12u + (12 + 4) + 12 + 14);
    EXPECT_EQ(answer->substr(0, 4), std::string("\x42\x42\x81\x80", 4));
    // The last ten bytes are TTL 60 (0x3c), address length 4 and 127.0.0.86.
    EXPECT_EQ(answer->substr(answer->size() - 10), std::string("\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x56", 10));
    auto other = ask(port, dns::query(1, {"elsewhere", "test"}));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->substr(other->size() - 4), std::string("\x7f\x00\x00\x01", 4));

    // Too short to be a query: no answer at all.
    EXPECT_FALSE(ask(port, std::string(11, '\0'), 300));
    // The responder still answers afterwards.
    EXPECT_TRUE(ask(port, dns::query(2, {"x", "test"})));

    running.run(server->stop());
    EXPECT_FALSE(server->isRunning());
    EXPECT_EQ(server->boundPort(), port) << "kept while stopped";
    // The socket closes a moment after stop() returns.
    bool silent = false;
    // Asks up to 20 times, since the socket may outlive stop() briefly. A single unanswered
    // question ends the loop.
    for (int i = 0; i < 20 && !silent; ++i) silent = !ask(port, dns::query(3, {"x", "test"}), 100);
    EXPECT_TRUE(silent);
}

TEST(QMDNSServerIntegrationTests, HeldPreferredPortMovesToTheNextFreeOne) {
    qmtest::RunningContext running;
    // Two adjacent ports, the first one held by another socket.
    std::uint16_t held = 0;
    std::optional<asio::ip::udp::socket> holder;
    for (int tries = 0; tries < 50 && !holder; ++tries) {
        held = qmtest::freeUDPPort();
        // Port 65535 has no port after it, so it cannot be the first of a pair.
        if (held == 65535) continue;
        try {
            holder.emplace(running.context(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), held));
            // The probe proves that the next port is free and closes at the end of this block,
            // leaving that port to the server, while holder keeps the first one.
            asio::ip::udp::socket probe(running.context(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), held + 1));
        } catch (const boost::system::system_error&) {
            // Reached when either bind fails. Dropping the holder makes the loop try another pair.
            holder.reset();
        }
    }
    ASSERT_TRUE(holder);
    auto server = std::make_shared<QMDNSServer>(running.executor(), 5300, nullptr);
    // Only the configured number is read back here. Port 5300 is never bound, because start(held)
    // overrides it.
    EXPECT_EQ(server->boundPort(), 5300) << "the configured port before the first start";
    running.run(server->start(held));
    EXPECT_TRUE(server->isRunning());
    EXPECT_EQ(server->boundPort(), held + 1);
    EXPECT_TRUE(ask(held + 1, dns::query(5, {"a", "test"})));

    running.run(server->start(held));  // running: nothing happens
    EXPECT_EQ(server->boundPort(), held + 1);
    running.run(server->stop());
    running.run(server->start(held + 1));
    EXPECT_TRUE(server->isRunning());
    running.run(server->stop());
}

TEST(QMDNSServerIntegrationTests, StopDuringStartLeavesTheResponderStopped) {
    qmtest::RunningContext running;
    auto port = qmtest::freeUDPPort();
    auto server = std::make_shared<QMDNSServer>(running.executor(), port, nullptr);
    // Both enter the responder's strand in this order: the stop comes while the
    // start waits for its listener.
    auto starting = asio::co_spawn(server->strand(), server->start(), asio::use_future);
    auto stopping = asio::co_spawn(server->strand(), server->stop(), asio::use_future);
    // Waits for both coroutines before looking at the state, and get() would rethrow an exception
    // from either one.
    starting.get();
    stopping.get();
    EXPECT_FALSE(server->isRunning());
    bool silent = false;
    for (int i = 0; i < 20 && !silent; ++i) silent = !ask(port, dns::query(3, {"x", "test"}), 100);
    EXPECT_TRUE(silent);
}

// Many questions waiting at once from two clients: each gets its own answers, one
// per question (short datagrams among them get none).
TEST(QMDNSServerIntegrationTests, BurstsFromSeveralClientsAreAnsweredToTheirSources) {
    qmtest::RunningContext running;
    auto port = qmtest::freeUDPPort();
    auto server = std::make_shared<QMDNSServer>(running.executor(), port, nullptr);
    running.run(server->start());

    int clients[2];
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int& fd : clients) {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    constexpr int perClient = 100;
    for (int i = 0; i < perClient; ++i) {
        for (int c = 0; c < 2; ++c) {
            // Client 0 uses ids 0 to 99 and client 1 uses 1000 to 1099, so the ranges checked
            // below reveal an answer sent to the wrong socket.
            auto id = static_cast<std::uint16_t>(c * 1000 + i);
            std::string label = "n";
            label += std::to_string(i);
            auto query = dns::query(id, {label, "test"});
            ::sendto(clients[c], query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        // Mixes ten 5-byte datagrams into client 0's questions. An answer to one of them would
        // appear as an extra datagram at the end.
        if (i % 10 == 0) ::sendto(clients[0], "short", 5, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    for (int c = 0; c < 2; ++c) {
        std::set<int> ids;
        char buffer[512];
        for (int i = 0; i < perClient; ++i) {
            auto n = ::recv(clients[c], buffer, sizeof buffer, 0);
            ASSERT_GE(n, 12) << "client " << c << " answer " << i;
            ids.insert((static_cast<unsigned char>(buffer[0]) << 8) | static_cast<unsigned char>(buffer[1]));
        }
        // A set of 100 different ids whose lowest is c * 1000 and highest is c * 1000 + 99 must
        // hold each id between them, so no question was missed or answered twice.
        EXPECT_EQ(ids.size(), static_cast<std::size_t>(perClient));
        EXPECT_EQ(*ids.begin(), c * 1000);
        EXPECT_EQ(*ids.rbegin(), c * 1000 + perClient - 1);
        // The wait drops from 2 s to 200 ms because here silence is the expected result, and the
        // full timeout would be spent on each client.
        timeval shortWait{0, 200000};
        ::setsockopt(clients[c], SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
        EXPECT_LT(::recv(clients[c], buffer, sizeof buffer, 0), 0) << "nothing more";
        ::close(clients[c]);
    }
    running.run(server->stop());
}
