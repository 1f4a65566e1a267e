#include "Services/Network/QMDNSServer.hpp"

#include "DNSAnswerTable.hpp"
#include "NetworkTestSupport.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace dns = qmtest::dns;

namespace {

// A UDP socket on 127.0.0.1 that talks to the responder's port.
class Client {
public:
    explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        address_.sin_family = AF_INET;
        address_.sin_port = htons(port);
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int size = 1 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(const std::string& datagram) {
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address_), sizeof address_);
    }
    // The next datagram, or none within the receive timeout.
    std::optional<std::string> receive() {
        std::string buffer(65536, '\0');
        auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }

private:
    int fd_;
    sockaddr_in address_{};
};

struct Running {
    qmtest::RunningContext running;
    std::uint16_t port = qmtest::freeUDPPort();
    std::shared_ptr<QMDNSServer> server = std::make_shared<QMDNSServer>(running.executor(), port, dns::tableLookup);
    Running() { running.run(server->start()); }
    ~Running() { running.run(server->stop()); }
};

}  // namespace

// Each query is followed by a marker query; whatever arrives before the marker's
// answer is the query's answer (nothing for a response or a datagram shorter than a
// header), so no answer is waited for by time.
TEST(QMDNSServerAnswerTableIntegrationTests, EachQueryOverTheSocketGetsItsExactAnswer) {
    Running responder;
    Client client(responder.port);
    const auto marker = dns::query(0xEEEE, {"marker", "test"});
    const auto markerAnswer = responder.server->processQuery(marker);

    std::vector<std::pair<std::string, std::string>> cases;  // name, query
    for (const auto& c : dns::answerCases()) cases.emplace_back(c.name, c.query);
    // The largest query read whole, and one longer than that, read cut at the limit.
    std::string longName;
    while (longName.size() + 64 + 6 <= QMDNSServer::datagramLimit - 12 - 4) longName += dns::raw({63}) + std::string(63, 'x');
    longName += dns::raw({4}) + "test";
    auto largest = dns::header(0x5151) + longName + dns::raw({0}) + dns::typeAndClass(1, 1);
    largest += std::string(QMDNSServer::datagramLimit - largest.size(), 'p');
    cases.emplace_back("largest query", largest);
    auto straddling = dns::header(0x5252) + longName + dns::raw({60}) + std::string(60, 'y') + dns::raw({0}) +
                      dns::typeAndClass(1, 1);
    ASSERT_GT(straddling.size(), QMDNSServer::datagramLimit);
    cases.emplace_back("longer than the limit", straddling);
    // Answers longer than the usual reply: a name error and an address answer.
    cases.emplace_back("long outside name", dns::query(0x5353, {std::string(63, 'o'), std::string(63, 'o'),
                                                                std::string(63, 'o'), std::string(63, 'o'),
                                                                std::string(63, 'o'), std::string(63, 'o'),
                                                                std::string(63, 'o'), std::string(63, 'o'), "com"}));
    cases.emplace_back("long .test name", dns::query(0x5454, {std::string(63, 'l'), std::string(63, 'l'),
                                                              std::string(63, 'l'), std::string(63, 'l'), "test"}));

    for (const auto& [name, query] : cases) {
        client.send(query);
        client.send(marker);
        std::vector<std::string> got;
        for (;;) {
            auto answer = client.receive();
            ASSERT_TRUE(answer) << name << ": the marker was not answered";
            if (*answer == markerAnswer) break;
            got.push_back(*answer);
        }
        std::vector<std::string> expected;
        auto read = query.substr(0, QMDNSServer::datagramLimit);
        if (read.size() >= 12 && !responder.server->processQuery(read).empty())
            expected.push_back(responder.server->processQuery(read));
        EXPECT_EQ(got, expected) << name;
    }
}

// Several sockets send their queries all at once, round after round: every query
// is answered once, to the socket that asked, with its own answer.
TEST(QMDNSServerAnswerTableIntegrationTests, BurstsFromManySocketsAreAllAnsweredToTheirSources) {
    Running responder;
    constexpr int clientCount = 6, perRound = 32, rounds = 6;
    std::vector<std::unique_ptr<Client>> clients;
    for (int c = 0; c < clientCount; ++c) clients.push_back(std::make_unique<Client>(responder.port));
    const auto cases = dns::answerCases();
    std::vector<std::string> answerable;
    for (const auto& c : cases)
        if (c.query.size() >= 12 && !c.answerHex.empty()) answerable.push_back(c.query);

    for (int round = 0; round < rounds; ++round) {
        std::vector<std::map<std::uint16_t, std::string>> expected(clientCount);
        for (int i = 0; i < perRound; ++i)
            for (int c = 0; c < clientCount; ++c) {
                auto query = answerable[static_cast<std::size_t>(i + c + round) % answerable.size()];
                auto id = static_cast<std::uint16_t>(c * 1000 + i);
                query[0] = static_cast<char>(id >> 8);
                query[1] = static_cast<char>(id & 0xFF);
                expected[c][id] = responder.server->processQuery(query);
                clients[c]->send(query);
            }
        for (int c = 0; c < clientCount; ++c) {
            std::map<std::uint16_t, std::string> got;
            for (int i = 0; i < perRound; ++i) {
                auto answer = clients[c]->receive();
                ASSERT_TRUE(answer) << "round " << round << " client " << c << " answer " << i;
                ASSERT_GE(answer->size(), 2u);
                auto id = static_cast<std::uint16_t>((static_cast<unsigned char>((*answer)[0]) << 8) |
                                                     static_cast<unsigned char>((*answer)[1]));
                EXPECT_TRUE(got.emplace(id, *answer).second) << "answered twice: " << id;
            }
            EXPECT_EQ(got, expected[c]) << "round " << round << " client " << c;
        }
    }
}

// The receive loop keeps the lookup it uses between datagrams; a lookup set while it
// runs answers the next question.
TEST(QMDNSServerAnswerTableIntegrationTests, ALookupSetWhileRunningAnswersTheNextQuestion) {
    Running responder;
    Client client(responder.port);
    const auto query = dns::query(0x0101, {"late", "test"});
    auto address = [&] {
        client.send(query);
        auto answer = client.receive();
        return answer && answer->size() >= 4 ? dns::toHex(answer->substr(answer->size() - 4)) : std::string("none");
    };
    EXPECT_EQ(address(), "7f000001");
    responder.server->setServedHostnameLookup([](const std::string& name) { return name == "late.test"; });
    EXPECT_EQ(address(), "7f000056");
    responder.server->setServedHostnameLookup(nullptr);
    EXPECT_EQ(address(), "7f000056");
    responder.server->setServedHostnameLookup([](const std::string&) { return false; });
    EXPECT_EQ(address(), "7f000001");
}
