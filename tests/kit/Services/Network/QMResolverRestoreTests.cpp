/*
 * Checks how a resolver file is rebuilt from what another tool left behind: a backup text and a
 * dnsmasq configuration. The parsing tests turn each kind of text into an address and port, or
 * nothing. The choice test feeds such texts to the restore function with a fake answer check in
 * place of the network, and looks at both the chosen text and the order of the questions asked.
 * The last test pins the bytes of the DNS query.
 */
#include "Services/Network/QMResolverRestore.hpp"

#include <gtest/gtest.h>

namespace {

using Nameserver = QMResolverRestore::Nameserver;

TEST(QMResolverRestore, ReadsTheServerOfADropIn) {
    struct Case {
        std::string text;
        std::optional<Nameserver> server;
    } cases[] = {
        {"# Quillmere\n[Resolve]\nDNS=127.0.0.1:5300\nDomains=~test\n", Nameserver("127.0.0.1", 5300)},
        {"[Resolve]\nDNS=10.0.0.2#dns.example 10.0.0.3\n", Nameserver("10.0.0.2", 53)},
        {"[Resolve]\nDNS=[::1]:2053\n", Nameserver("::1", 2053)},
        {"[Resolve]\nDNS=::1\n", Nameserver("::1", 53)},
        {"server=/test/127.0.0.1#2053\n", Nameserver("127.0.0.1", 2053)},
        {"nameserver 127.0.0.1\nnameserver 10.0.0.1\nport   5301\r\nport 70000\n", Nameserver("127.0.0.1", 5301)},
        {"port 2053\nnameserver 127.0.0.1\n", Nameserver("127.0.0.1", 2053)},
        {"# comment\ndomain test\nport 53\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(QMResolverRestore::nameserverFromResolverFile(c.text), c.server) << c.text;
}

// Without an address line for .test there is no server, even when a port is set. An out-of-range
// port is passed over, so 99999 followed by 5354 gives 5354.
TEST(QMResolverRestore, ReadsTheServerOfADnsmasqConfiguration) {
    struct Case {
        std::string text;
        std::optional<Nameserver> server;
    } cases[] = {
        {"address=/.test/127.0.0.1\nport=2053\n", Nameserver("127.0.0.1", 2053)},
        {"port=2053\n", std::nullopt},
        {"listen-address=127.0.0.1,::1\naddress=/.test/127.0.0.1\n", Nameserver("127.0.0.1", 53)},
        {"listen-address=,10.1.1.1\naddress=/.test/10.1.1.1\n", Nameserver("10.1.1.1", 53)},
        {"   port=5353\naddress=/.test/127.0.0.1\n", Nameserver("127.0.0.1", 5353)},
        {"port=99999\naddress=/.test/127.0.0.1\nport=5354\n", Nameserver("127.0.0.1", 5354)},
    };
    for (const auto& c : cases) EXPECT_EQ(QMResolverRestore::nameserverFromDnsmasqConfig(c.text), c.server) << c.text;
}

TEST(QMResolverRestore, ChoosesWhatAnswersAndNeverASilentBackup) {
    const std::string dnsmasq2053 = "address=/.test/127.0.0.1\nport=2053\n";
    const std::string dnsmasq53 = "address=/.test/127.0.0.1\n";
    const std::string backup = "# the other tool\n[Resolve]\nDNS=127.0.0.1\nDomains=~test\n";
    const std::string backup5301 = "[Resolve]\nDNS=127.0.0.1:5301\n";
    struct Case {
        const char* name;
        std::optional<std::string> backup, dnsmasq;
        std::vector<std::uint16_t> answering;
        std::optional<std::string> expected;
        // The ports in the order they must be asked. The dnsmasq server comes first, and its
        // answer ends the search. When both texts name the same server it is asked once, and the
        // backup's own text is returned, comment line included. If both stay silent the dnsmasq
        // server is still chosen, while a silent backup alone yields nothing.
        std::vector<std::uint16_t> asked;
    } cases[] = {
        {"nothing", std::nullopt, std::nullopt, {53}, std::nullopt, {}},
        {"dnsmasq answers", std::nullopt, dnsmasq2053, {2053}, "[Resolve]\nDNS=127.0.0.1:2053\nDomains=~test\n", {2053}},
        {"no .test line", std::nullopt, "port=2053\n", {2053}, std::nullopt, {}},
        {"same server: backup text wins", backup, dnsmasq53, {53}, backup, {53}},
        {"both silent: dnsmasq", backup5301, dnsmasq2053, {}, "[Resolve]\nDNS=127.0.0.1:2053\nDomains=~test\n",
         {2053, 5301}},
        {"silent backup alone", backup5301, std::nullopt, {}, std::nullopt, {5301}},
        {"backup answers", backup5301, dnsmasq2053, {5301}, backup5301, {2053, 5301}},
        {"first answer stops", backup5301, dnsmasq2053, {2053, 5301}, "[Resolve]\nDNS=127.0.0.1:2053\nDomains=~test\n",
         {2053}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint16_t> asked;
        auto answers = [&](const Nameserver& server) {
            asked.push_back(server.port);
            return std::find(c.answering.begin(), c.answering.end(), server.port) != c.answering.end();
        };
        EXPECT_EQ(QMResolverRestore::resolverToRestore(c.backup, c.dnsmasq, answers), c.expected) << c.name;
        EXPECT_EQ(asked, c.asked) << c.name;
    }
    auto answersAll = [](const Nameserver&) { return true; };
    EXPECT_EQ(QMResolverRestore::resolverToRestore(std::nullopt, dnsmasq2053, answersAll, QMResolverFormat::dnsmasq),
              "server=/test/127.0.0.1#2053\n");
    // Port 53 is the default and is left out of the dnsmasq line.
    EXPECT_EQ(Nameserver("127.0.0.1", 53).dnsmasqFile(), "server=/test/127.0.0.1\n");
}

// The length adds up as 12 header bytes, 1 + 15 for the first label, 1 + 4 for "test", 1 for the
// closing zero and 4 for type and class: 38. The second label therefore starts at 28. The expected
// strings carry explicit lengths because their zero bytes would otherwise end them early.
TEST(QMResolverRestore, ProbeQueryIsOneATestQuestion) {
    auto query = QMResolverRestore::probeQuery();
    ASSERT_EQ(query.size(), 38u);
    EXPECT_EQ(query.substr(0, 12), std::string("QM\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12));
    EXPECT_EQ(query[12], 15);
    EXPECT_EQ(query.substr(28), std::string("\x04test\x00\x00\x01\x00\x01", 10));
}

}  // namespace
