/*
 * Checks the rules for .test hostnames, the routes a domain service keeps, the detection and
 * repair of a project domain that points at an outdated port, and the fixed loopback address.
 * Routes are read back both through the service and through the proxy it was given, under the
 * lower-case hostname. The io_context is never run, so each change has to be visible as soon as
 * the call returns.
 */
#include "Services/Network/QMDomainService.hpp"

#include "Services/Network/QMLoopbackAlias.hpp"
#include "Services/Network/QMProxyServer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

namespace {

// Each call makes a new id, so removing a domain built here shows that the hostname is enough to
// find the route.
QMDomain domainNamed(const std::string& hostname, std::int64_t targetPort = 8080) {
    return QMDomain{QMUUID::random(), hostname, targetPort, false};
}

}  // namespace

TEST(QMDomainServiceTests, HostnameRules) {
    const std::string label63(63, 'a');
    // Three labels of 63 with their dots make 192; 56 more and the 5 of ".test" give 253, the
    // longest name allowed. The fourth label stays under 63 in both names, so only the total
    // length decides.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(56, 'b') + ".test";
    const std::string name254 = label63 + "." + label63 + "." + label63 + "." + std::string(57, 'b') + ".test";
    ASSERT_EQ(name253.size(), 253u);
    ASSERT_EQ(name254.size(), 254u);

    const std::vector<std::string> valid = {"myapp.test", "api.myapp.test", "a.test",  "a-b.test",
                                            "a--b.test",  "0.test",         "api.test.test", label63 + ".test",
                                            name253};
    const std::vector<std::string> invalid = {".test",      "test",        "-a.test",       "a-.test",
                                              "my_app.test", "MyApp.test", "myapp.test.",   "myapp.dev",
                                              "myapp.testing", "a..test",  "",              "myapp",
                                              std::string(64, 'a') + ".test", name254, "caf\xc3\xa9.test",
                                              "my app.test"};
    for (const auto& name : valid) EXPECT_TRUE(QMDomainService::isValidHostname(name)) << name;
    for (const auto& name : invalid) EXPECT_FALSE(QMDomainService::isValidHostname(name)) << name;
}

TEST(QMDomainServiceTests, InvalidNamesChangeNothingExceptThroughUpdatePort) {
    boost::asio::io_context context;
    auto proxy = std::make_shared<QMProxyServer>(context.get_executor(), 0, 0);
    QMDomainService service(proxy, nullptr);
    auto project = QMUUID::random();

    service.addDomain(domainNamed("shop.test", 1111), 8080, project);
    EXPECT_EQ(proxy->route("shop.test"), (QMProxyRoute{8080, project})) << "the port argument counts, not targetPort";
    EXPECT_TRUE(service.isRegistered("SHOP.test"));

    try {
        service.addDomain(domainNamed("Shop.test"), 9000, project);
        FAIL() << "expected invalidHostname";
    } catch (const QMDomainError& error) {
        // The error keeps the name as it was passed, capitals included.
        EXPECT_EQ(error.hostname(), "Shop.test");
        EXPECT_STREQ(error.what(),
                     "Invalid hostname: Shop.test. Use lowercase letters, digits and hyphens, with dots between labels, "
                     "ending in .test — e.g. myapp.test or api.myapp.test.");
    }
    EXPECT_THROW(service.removeDomain(domainNamed("SHOP.test")), QMDomainError);
    // Both rejected calls stopped before changing anything: the route is still there, and its port
    // is 8080, not 9000.
    EXPECT_EQ(service.listDomains(), (std::map<std::string, std::int64_t>{{"shop.test", 8080}}));

    service.updatePort(domainNamed("Shop.test"), 9000, project);  // no check: replaces the lower-cased route
    EXPECT_EQ(service.listDomains(), (std::map<std::string, std::int64_t>{{"shop.test", 9000}}));

    service.removeDomain(domainNamed("shop.test"));
    service.removeDomain(domainNamed("never.test"));  // no route is no error
    EXPECT_TRUE(service.listDomains().empty());
    EXPECT_FALSE(service.isRegistered("shop.test"));
}

TEST(QMDomainServiceTests, StaleDomainsAreRepointedToTheProjectPort) {
    QMProject project;
    project.port = 8081;
    EXPECT_FALSE(QMDomainRouting::isStale(project)) << "no domain, never stale";
    EXPECT_EQ(QMDomainRouting::repointed(project), project);

    project.domain = domainNamed("app.test", 8080);
    EXPECT_TRUE(QMDomainRouting::isStale(project));
    // `repointed` returns a changed copy and leaves `project` at 8080. The last comparison depends
    // on that: once the copy's port is set back, the two must be equal.
    auto fixed = QMDomainRouting::repointed(project);
    EXPECT_EQ(fixed.domain->targetPort, 8081);
    EXPECT_FALSE(QMDomainRouting::isStale(fixed));
    fixed.domain->targetPort = 8080;
    EXPECT_EQ(fixed, project) << "nothing else changes";
}

TEST(QMDomainServiceTests, LoopbackAliasNamesOneAddress) {
    // The text and byte forms are separate constants and must name the same address.
    EXPECT_EQ(QMLoopbackAlias::address, "127.0.0.86");
    EXPECT_EQ(QMLoopbackAlias::octets, (std::array<std::uint8_t, 4>{127, 0, 0, 86}));
}
