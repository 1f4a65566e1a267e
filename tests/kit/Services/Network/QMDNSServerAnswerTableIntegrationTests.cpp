/*
 * Runs the DNS responder on loopback UDP sockets and compares the datagrams that arrive with exact
 * expected bytes. Running starts a responder and stops it at scope exit, while Client sends and
 * receives raw datagrams. Expected answers come either from processQuery on the same server or
 * from the table's pinned hex, and the burst tests pair answers with questions by the id in the
 * first two bytes. ContextHold blocks the context's threads so that queries pile up before the
 * receive loop sees them. The last test also counts threads and descriptors through /proc, so it
 * needs Linux.
 */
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

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <filesystem>
#include <future>
#include <latch>
#include <map>
#include <string>
#include <thread>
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
        // Five seconds bounds a lost answer: receive() then returns nothing and the test fails
        // instead of hanging.
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Asks for 1 MiB of receive space, because the burst tests send a whole round before
        // reading and UDP drops what does not fit.
        int size = 1 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~Client() { ::close(fd_); }
    // Copying is ruled out because two copies would close the same descriptor twice.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(const std::string& datagram) {
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address_), sizeof address_);
    }
    // The next datagram, or none within the receive timeout.
    std::optional<std::string> receive() {
        // 65536 bytes exceeds the largest UDP payload, so recv never cuts an answer and a
        // byte-for-byte comparison stays valid.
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
    // Declared first so that the context exists before the server takes its executor and is
    // destroyed after the server. The destructor body stops the server while both members are
    // still alive.
    qmtest::RunningContext running;
    std::uint16_t port = qmtest::freeUDPPort();
    std::shared_ptr<QMDNSServer> server = std::make_shared<QMDNSServer>(running.executor(), port, dns::tableLookup);
    Running() { running.run(server->start()); }
    ~Running() { running.run(server->stop()); }
};

// Keeps every thread of a context busy until released, so that datagrams queue up
// unread on the responder's socket.
class ContextHold {
public:
    // The thread count must equal the number of threads running the context. With fewer, a free
    // thread could still read the socket; with more, the latch would never reach zero and the
    // constructor would block forever.
    ContextHold(qmtest::RunningContext& running, int threads) : started_(threads), released_(release_.get_future().share()) {
        for (int i = 0; i < threads; ++i)
            boost::asio::post(running.context(), [this, released = released_] {
                // After this count the task uses only its own copy of the shared future, so it can
                // still be waking up while the hold is being destroyed.
                started_.count_down();
                released.wait();
            });
        // Returning only once each posted task is running means that nothing sent afterwards meets
        // an idle context thread.
        started_.wait();
    }
    ~ContextHold() { release(); }
    ContextHold(const ContextHold&) = delete;
    ContextHold& operator=(const ContextHold&) = delete;

    void release() {
        // A promise can be set only once and throws the second time, so the flag lets the
        // destructor follow an explicit release(). The flag is a plain bool, so release() belongs
        // to one thread.
        if (!done_) release_.set_value();
        done_ = true;
    }

private:
    std::latch started_;
    std::promise<void> release_;
    // Must stay below release_: members are initialised in declaration order, and this one is
    // taken from that promise's future.
    std::shared_future<void> released_;
    bool done_ = false;
};

// Listing /proc/self/fd opens a descriptor of its own, which is counted on each call and so
// cancels out when two counts are compared.
std::size_t entriesIn(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

// Turns two digits at a time into one byte, so "7f00" gives 0x7F 0x00. A lone last digit is
// ignored, and a pair that does not start with a hex digit makes stoi throw.
std::string fromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Tries to bind the port and lets the probe close on return, so asking does not keep the port. If
// open fails, bind on the unopened socket fails too, so the last error covers both steps.
bool portIsFree(std::uint16_t port) {
    boost::asio::io_context context;
    boost::system::error_code ec;
    boost::asio::ip::udp::socket probe(context);
    probe.open(boost::asio::ip::udp::v4(), ec);
    probe.bind({boost::asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
}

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
    // The loop above adds 64-byte labels while 6 bytes still fit for this label and the closing
    // zero, besides the 12-byte header and the 4-byte type and class.
    longName += dns::raw({4}) + "test";
    auto largest = dns::header(0x5151) + longName + dns::raw({0}) + dns::typeAndClass(1, 1);
    // Pads after the question up to exactly the limit. The subtraction cannot wrap, because the
    // loop reserved room for all the parts before it.
    largest += std::string(QMDNSServer::datagramLimit - largest.size(), 'p');
    cases.emplace_back("largest query", largest);
    auto straddling = dns::header(0x5252) + longName + dns::raw({60}) + std::string(60, 'y') + dns::raw({0}) +
                      dns::typeAndClass(1, 1);
    // The loop alone guarantees only limit minus 2 bytes here: the long labels take at least limit
    // minus 85, and the other parts add 83. This check makes sure that the datagram really gets
    // cut.
    ASSERT_GT(straddling.size(), QMDNSServer::datagramLimit);
    cases.emplace_back("longer than the limit", straddling);
    // Answers longer than the usual reply: a name error and an address answer.
    cases.emplace_back("long outside name", dns::query(0x5353, {std::string(63, 'o'), std::string(63, 'o'),
                                                                std::string(63, 'o'), std::string(63, 'o'),
                                                                std::string(63, 'o'), std::string(63, 'o'),
                                                                std::string(63, 'o'), std::string(63, 'o'), "com"}));
    // The name takes 4 * 64 + 5 + 1 = 262 bytes and appears in both question and answer, so the
    // reply is 12 + 266 + 262 + 14 = 554 bytes long.
    cases.emplace_back("long .test name", dns::query(0x5454, {std::string(63, 'l'), std::string(63, 'l'),
                                                              std::string(63, 'l'), std::string(63, 'l'), "test"}));

    for (const auto& [name, query] : cases) {
        client.send(query);
        // Sent straight after the query from the same socket, so the marker's answer closes the
        // query's turn. This relies on one socket's queries being answered in order.
        client.send(marker);
        std::vector<std::string> got;
        for (;;) {
            auto answer = client.receive();
            ASSERT_TRUE(answer) << name << ": the marker was not answered";
            if (*answer == markerAnswer) break;
            got.push_back(*answer);
        }
        std::vector<std::string> expected;
        // Mirrors the socket read, which drops the bytes past the limit, so the expected answer is
        // that of the cut query.
        auto read = query.substr(0, QMDNSServer::datagramLimit);
        // The length check is needed because processQuery does return a header for input under 12
        // bytes, while the receive loop sends nothing for it.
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
    // Queries without an answer are left out, so that each client can wait for exactly perRound
    // datagrams.
    for (const auto& c : cases)
        if (c.query.size() >= 12 && !c.answerHex.empty()) answerable.push_back(c.query);

    for (int round = 0; round < rounds; ++round) {
        std::vector<std::map<std::uint16_t, std::string>> expected(clientCount);
        for (int i = 0; i < perRound; ++i)
            for (int c = 0; c < clientCount; ++c) {
                auto query = answerable[static_cast<std::size_t>(i + c + round) % answerable.size()];
                // Ids are unique across clients within a round, so an answer delivered to the
                // wrong socket shows up. Client 5 with i = 31 gives 5031, written as the bytes
                // 0x13 0xA7.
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
                // The casts keep bytes of 0x80 and above from being sign-extended, which would
                // spoil the id.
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
    // Clearing the lookup makes each .test name count as served, so the address stays at 86
    // instead of going back to the constructor's table.
    responder.server->setServedHostnameLookup(nullptr);
    EXPECT_EQ(address(), "7f000056");
    responder.server->setServedHostnameLookup([](const std::string&) { return false; });
    EXPECT_EQ(address(), "7f000001");
}

// Queries left waiting in numbers (more than one read takes) bring in the helping
// threads: from four sockets at once, every query still gets exactly its pinned
// answer, once, at the socket that asked. Stopping ends every thread and closes
// every descriptor the responder opened, and it starts again on the same port.
TEST(QMDNSServerAnswerTableIntegrationTests, QueuedQueriesFromSeveralSocketsAreAllAnsweredAndStopEndsEveryThread) {
    constexpr int contextThreads = 2, clientCount = 4, perClient = 24, rounds = 3;
    qmtest::RunningContext running(contextThreads);
    const auto port = qmtest::freeUDPPort();
    auto server = std::make_shared<QMDNSServer>(running.executor(), port, dns::tableLookup);
    // The context's own descriptors (its epoll set and timers) come with its first socket.
    { boost::asio::ip::udp::socket first(running.context(), boost::asio::ip::udp::v4()); }
    // Both baselines are taken before the server starts but after the context has its threads and
    // descriptors, so a later difference belongs to the responder.
    const auto threadsBefore = entriesIn("/proc/self/task");
    const auto descriptorsBefore = entriesIn("/proc/self/fd");

    std::vector<std::pair<std::string, std::string>> answerable;  // query, pinned answer
    // Uses the pinned bytes rather than processQuery, so a mistake shared by the socket path and
    // processQuery cannot hide itself.
    for (const auto& c : dns::answerCases())
        if (c.query.size() >= 12 && !c.answerHex.empty()) answerable.emplace_back(c.query, fromHex(c.answerHex));
    ASSERT_FALSE(answerable.empty());

    auto serveRounds = [&](const char* when) {
        std::vector<std::unique_ptr<Client>> clients;
        for (int c = 0; c < clientCount; ++c) clients.push_back(std::make_unique<Client>(port));
        std::size_t mostThreads = 0;
        for (int round = 0; round < rounds; ++round) {
            std::vector<std::map<std::uint16_t, std::string>> expected(clientCount);
            {
                // The inner block ends after the last send, and the destructor then releases the
                // threads. Reading before that point would only time out, as nobody could answer.
                ContextHold hold(running, contextThreads);
                for (int i = 0; i < perClient; ++i)
                    for (int c = 0; c < clientCount; ++c) {
                        // The binding holds a copy of the pair, so writing ids into it leaves the
                        // table intact for later rounds.
                        auto [query, answer] = answerable[static_cast<std::size_t>(i * clientCount + c + round) %
                                                          answerable.size()];
                        // The round is part of the id, so a late answer from an earlier round
                        // cannot pass for a current one: client 3, round 2, i = 23 gives 3223.
                        auto id = static_cast<std::uint16_t>(c * 1000 + round * 100 + i);
                        // An answer repeats its query's id, so the pinned answer needs the same
                        // two bytes replaced.
                        query[0] = answer[0] = static_cast<char>(id >> 8);
                        query[1] = answer[1] = static_cast<char>(id & 0xFF);
                        expected[c][id] = answer;
                        clients[c]->send(query);
                    }
            }
            for (int c = 0; c < clientCount; ++c) {
                std::map<std::uint16_t, std::string> got;
                for (int i = 0; i < perClient; ++i) {
                    auto answer = clients[c]->receive();
                    ASSERT_TRUE(answer) << when << ": round " << round << " client " << c << " answer " << i;
                    ASSERT_GE(answer->size(), 2u);
                    auto id = static_cast<std::uint16_t>((static_cast<unsigned char>((*answer)[0]) << 8) |
                                                         static_cast<unsigned char>((*answer)[1]));
                    EXPECT_TRUE(got.emplace(id, *answer).second) << when << ": answered twice: " << id;
                }
                EXPECT_EQ(got, expected[c]) << when << ": round " << round << " client " << c;
            }
            // Counted while the server still runs, because stopping it ends the helping threads.
            mostThreads = std::max(mostThreads, entriesIn("/proc/self/task"));
        }
        EXPECT_GT(mostThreads, threadsBefore) << when << ": threads helped the receive loop";
    };

    running.run(server->start());
    ASSERT_EQ(server->boundPort(), port);
    serveRounds("first start");
    running.run(server->stop());
    EXPECT_EQ(entriesIn("/proc/self/task"), threadsBefore) << "stop waits for the threads it started";
    // The listener closes its socket a moment after stop() returns.
    bool free = false;
    for (int i = 0; i < 100 && !free; ++i) {
        free = portIsFree(port);
        if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(free) << "no socket keeps the port";
    // The clients were closed when serveRounds returned, so an extra descriptor here would come
    // from the responder.
    EXPECT_EQ(entriesIn("/proc/self/fd"), descriptorsBefore) << "no descriptor is left open";


    running.run(server->start(port));
    EXPECT_EQ(server->boundPort(), port) << "the same port again";
    serveRounds("second start");
    running.run(server->stop());
    EXPECT_EQ(entriesIn("/proc/self/task"), threadsBefore);
}
