// The resolver probe against a tiny UDP responder started by the test.

#include "Services/Network/QMResolverRestore.hpp"

#include "NetworkFakes.hpp"
#include "NetworkTestSupport.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>


namespace {

using nettest::TinyResponder;

// Each reply function edits a copy of the query, so the ID in bytes 0 and 1 comes back unchanged
// unless a case overwrites it. The response bit is the top bit of byte 2. With 0x81 and 0x83 the
// low four bits of byte 3 are 3, NXDOMAIN, which still proves that a server is there. A DNS header
// is twelve bytes long, hence the pair of cases at twelve and eleven.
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

// No answer function is passed, so real UDP queries decide. The backup names a free port without a
// listener, which leaves the dnsmasq server as the one that replies.
TEST(QMResolverRestoreProbe, RestoresTheDnsmasqServerThatAnswers) {
    TinyResponder responder([](std::string q) { q[2] = char(0x80); return q; });
    auto config = "address=/.test/127.0.0.1\nport=" + std::to_string(responder.port()) + "\n";
    auto backup = std::string("[Resolve]\nDNS=127.0.0.1:") + std::to_string(qmtest::freeUDPPort()) + "\n";
    EXPECT_EQ(QMResolverRestore::resolverToRestore(backup, config),
              "[Resolve]\nDNS=127.0.0.1:" + std::to_string(responder.port()) + "\nDomains=~test\n");
}

}  // namespace
