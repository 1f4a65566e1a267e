// The resolver probe against a tiny UDP responder started by the test.

#include "Services/Network/QMResolverRestore.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

// Answers the first datagram it gets with a reply shaped by the test.
class TinyResponder {
public:
    explicit TinyResponder(std::function<std::string(std::string)> reply) : reply_(std::move(reply)) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            char buffer[512];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            auto n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0) return;
            auto answer = reply_(std::string(buffer, n));
            if (!answer.empty())
                sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        });
    }
    ~TinyResponder() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    std::function<std::string(std::string)> reply_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST(QMResolverRestoreProbe, CountsOnlyRepliesWithTheIDAndTheResponseBit) {
    struct Case {
        const char* name;
        std::function<std::string(std::string)> reply;
        bool answers;
    } cases[] = {
        {"NXDOMAIN answer", [](std::string q) { q[2] = char(0x81); q[3] = char(0x83); return q; }, true},
        {"twelve bytes", [](std::string q) { q[2] = char(0x80); return q.substr(0, 12); }, true},
        {"eleven bytes", [](std::string q) { q[2] = char(0x80); return q.substr(0, 11); }, false},
        {"no response bit", [](std::string q) { return q; }, false},
        {"other id", [](std::string q) { q[0] = 'X'; q[2] = char(0x80); return q; }, false},
        {"silence", [](std::string) { return std::string(); }, false},
    };
    for (const auto& c : cases) {
        TinyResponder responder(c.reply);
        EXPECT_EQ(QMResolverRestore::probe({"127.0.0.1", responder.port()}), c.answers) << c.name;
    }
    EXPECT_FALSE(QMResolverRestore::probe({"::1", 53}));
    EXPECT_FALSE(QMResolverRestore::probe({"not an address", 53}));
}

TEST(QMResolverRestoreProbe, RestoresTheDnsmasqServerThatAnswers) {
    TinyResponder responder([](std::string q) { q[2] = char(0x80); return q; });
    auto config = "address=/.test/127.0.0.1\nport=" + std::to_string(responder.port()) + "\n";
    auto backup = std::string("[Resolve]\nDNS=127.0.0.1:") + std::to_string(qmtest::freeUDPPort()) + "\n";
    EXPECT_EQ(QMResolverRestore::resolverToRestore(backup, config),
              "[Resolve]\nDNS=127.0.0.1:" + std::to_string(responder.port()) + "\nDomains=~test\n");
}

}  // namespace
