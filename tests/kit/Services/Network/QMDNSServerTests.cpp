/*
 * Checks the replies that `QMDNSServer::processQuery` builds, byte for byte. Each test passes raw
 * query bytes to a responder and compares the returned string with one put together by the
 * helpers, so flags, counts, echoed names and addresses all have to match. The calls are direct
 * and the io_context is never run. The lookup given to the responder chooses between two loopback
 * addresses for names in .test.
 */
#include "Services/Network/QMDNSServer.hpp"

#include "DNSTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

namespace dns = qmtest::dns;

namespace {

// Takes ints so that zero bytes and values above 127, such as 0xC0, can be listed as they are.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

const std::string served = bytes({127, 0, 0, 86});
const std::string other = bytes({127, 0, 0, 1});

// The A answer the responder must give to a one-question query.
std::string aAnswer(std::uint16_t id, const std::string& nameBytes, const std::string& address) {
    // Bytes 6 and 7 of the header are the answer count, raised to 1 here. The record repeats the
    // name in full instead of pointing back to the question, then gives type 1, class 1, a TTL of
    // 60 seconds and a data length of 4.
    return dns::header(id, 0x8180, 1).replace(6, 2, bytes({0, 1})) + nameBytes + dns::typeAndClass(1, 1) + nameBytes +
           bytes({0, 1, 0, 1, 0, 0, 0, 60, 0, 4}) + address;
}

std::string emptyAnswer(std::uint16_t id, std::uint16_t flags, const std::string& question) {
    return dns::header(id, flags, 1) + question;
}

// Code 1 sits in the low bits and the question count is 0: even a readable question is not echoed.
std::string formatError(std::uint16_t id) { return dns::header(id, 0x8181, 0); }

class Responder {
public:
    explicit Responder(QMDNSServer::ServedHostnameLookup lookup)
        : server(std::make_shared<QMDNSServer>(context.get_executor(), 0, std::move(lookup))) {}
    // Must stay declared before `server`: members are initialised in this order, and the server's
    // constructor already takes this context's executor.
    boost::asio::io_context context;
    std::shared_ptr<QMDNSServer> server;
};

}  // namespace

TEST(QMDNSServerTests, AddressAnswersFollowTheLookup) {
    std::vector<std::string> asked;
    Responder yes([&](const std::string& name) {
        asked.push_back(name);
        return name == "myapp.test" || name == "test";
    });
    auto myapp = dns::encodeName({"myapp", "test"});
    EXPECT_EQ(yes.server->processQuery(dns::query(0xBEEF, {"myapp", "test"})), aAnswer(0xBEEF, myapp, served));

    // Looked up lower-cased, answered with the bytes as received.
    auto mixed = dns::encodeName({"MyApp", "TEST"});
    EXPECT_EQ(yes.server->processQuery(dns::query(7, {"MyApp", "TEST"})), aAnswer(7, mixed, served));
    EXPECT_EQ(asked.back(), "myapp.test");

    EXPECT_EQ(yes.server->processQuery(dns::query(8, {"other", "test"})),
              aAnswer(8, dns::encodeName({"other", "test"}), other));
    EXPECT_EQ(yes.server->processQuery(dns::query(9, {"test"})), aAnswer(9, dns::encodeName({"test"}), served));

    // Without a lookup a .test name gets the served address; a lookup set later takes effect on
    // the next query.
    Responder none(nullptr);
    EXPECT_EQ(none.server->processQuery(dns::query(1, {"any", "test"})), aAnswer(1, dns::encodeName({"any", "test"}), served));
    none.server->setServedHostnameLookup([](const std::string&) { return false; });
    EXPECT_EQ(none.server->processQuery(dns::query(1, {"any", "test"})), aAnswer(1, dns::encodeName({"any", "test"}), other));
}

TEST(QMDNSServerTests, EmptyAndErrorAnswers) {
    Responder responder([](const std::string&) { return true; });
    auto question = [](const std::vector<std::string>& labels, std::uint16_t type, std::uint16_t klass) {
        return dns::encodeName(labels) + dns::typeAndClass(type, klass);
    };
    // One label, then a pointer to offset 12, the first byte after the header, which is where this
    // name itself begins. Following it would never end; the expected answer repeats the pointer
    // bytes as received.
    auto pointerName = bytes({3, 'a', 'p', 'p', 0xC0, 0x0C});
    struct Case {
        const char* name;
        std::string query;
        std::string answer;
    };
    // The malformed queries break off at different points: a length of 9 with two bytes left, a
    // pointer without its second byte, three of the four type and class bytes. The id is echoed if
    // both its bytes arrived; a single byte gives id 0.
    const std::vector<Case> cases = {
        {"outside .test", dns::query(2, {"attest"}), emptyAnswer(2, 0x8183, question({"attest"}, 1, 1))},
        {"outside .test, AAAA", dns::query(3, {"example", "com"}, 28),
         emptyAnswer(3, 0x8183, question({"example", "com"}, 28, 1))},
        {"AAAA in .test", dns::query(4, {"myapp", "test"}, 28), emptyAnswer(4, 0x8180, question({"myapp", "test"}, 28, 1))},
        {"unicast-response class", dns::query(5, {"myapp", "test"}, 1, 0x8001),
         emptyAnswer(5, 0x8180, question({"myapp", "test"}, 1, 0x8001))},
        {"root name", dns::query(6, {}), emptyAnswer(6, 0x8183, question({}, 1, 1))},
        {"name ends in a pointer", dns::header(7) + pointerName + dns::typeAndClass(1, 1),
         emptyAnswer(7, 0x8183, pointerName + dns::typeAndClass(1, 1))},
        {"no terminator", dns::header(8) + bytes({3, 'a', 'b', 'c'}), formatError(8)},
        {"label past the end", dns::header(9) + bytes({9, 'a', 'b'}), formatError(9)},
        {"pointer as the last byte", dns::header(10) + bytes({1, 'a', 0xC0}), formatError(10)},
        {"type and class cut short", dns::header(11) + dns::encodeName({"a", "test"}) + bytes({0, 1, 0}), formatError(11)},
        {"header only, 11 bytes", dns::header(12).substr(0, 11), formatError(12)},
        {"one byte", bytes({0x12}), formatError(0)},
    };
    for (const auto& c : cases) EXPECT_EQ(responder.server->processQuery(c.query), c.answer) << c.name;
}

// As responders do: a response is never answered (one spoofed datagram would loop
// two responders for good), another opcode gets NOTIMP, a question count other
// than one FORMERR; the query's other flags are not echoed.
TEST(QMDNSServerTests, ResponsesAreDroppedOtherOpcodesAndQuestionCountsRefused) {
    Responder responder(nullptr);
    auto first = dns::encodeName({"one", "test"});
    auto question = first + dns::typeAndClass(1, 1);
    struct Case {
        const char* name;
        std::string query;
        std::string answer;
    };
    // A refused opcode is kept in the reply: 0x2900 holds opcode 5 (0x2800) and recursion desired,
    // and the reply is 0x8000 + 0x2800 + 0x0180 + 4 = 0xA984. The response bit outranks the
    // opcode: 0x9000 also carries opcode 2, yet is dropped.
    const std::vector<Case> cases = {
        {"recursion desired is not echoed", dns::header(0x0101, 0x0000, 1) + question, aAnswer(0x0101, first, served)},
        {"a response", dns::header(0x0203, 0x8180, 1) + question, ""},
        {"a response with opcode 2", dns::header(0x0204, 0x9000, 1) + question, ""},
        {"opcode 2 (status)", dns::header(0x0205, 0x1000, 1) + question, dns::header(0x0205, 0x9184, 0)},
        {"opcode 5 (update)", dns::header(0x0206, 0x2900, 1) + question, dns::header(0x0206, 0xA984, 0)},
        {"two questions", dns::header(0x0102, 0x0100, 2) + question + dns::encodeName({"two", "test"}) +
                              dns::typeAndClass(1, 1),
         formatError(0x0102)},
        {"no question", dns::header(0x0103, 0x0100, 0), formatError(0x0103)},
    };
    for (const auto& c : cases) EXPECT_EQ(responder.server->processQuery(c.query), c.answer) << c.name;
}
