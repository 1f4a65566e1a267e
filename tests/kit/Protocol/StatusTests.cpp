#include "ProtocolSamples.hpp"
#include "ProtocolTestSupport.hpp"
#include "Protocol/QMFullStatus.hpp"
#include "Protocol/QMHealthReport.hpp"

#include <gtest/gtest.h>

using Kind = qm::json::DecodingError::Kind;
using namespace qmtest::samples;

namespace {

QMNetworkStatus ports(QMPortAvailability http, QMPortAvailability https,
                      std::vector<QMPortScannerListeningProcess> processes) {
    QMNetworkStatus n = networkStatus();
    n.httpPortStatus = std::move(http);
    n.httpsPortStatus = std::move(https);
    n.conflictingProcesses = std::move(processes);
    return n;
}

const QMPortScannerListeningProcess nginx{812, "nginx", true};
const QMPortScannerListeningProcess httpd{90, "httpd", false};

}  // namespace

TEST(HealthReport, PortConflicts) {
    using A = QMPortAvailability;
    struct Case {
        const char* what;
        QMNetworkStatus status;
        std::vector<QMPortConflict> expected;
    };
    const Case cases[] = {
        {"HTTP in use, two processes", ports(A::inUse(), A::available(), {nginx, httpd}),
         {{7080, "nginx (PID 812), httpd (PID 90)"}}},
        {"both in use, one process", ports(A::inUse(), A::inUse(), {nginx}),
         {{7080, "nginx (PID 812)"}, {7443, "nginx (PID 812)"}}},
        {"HTTPS only", ports(A::available(), A::inUse(), {httpd}), {{7443, "httpd (PID 90)"}}},
        {"in use but nobody listed", ports(A::inUse(), A::inUse(), {}), {}},
        {"permission denied and errors are no conflicts", ports(A::permissionDenied(), A::error(22), {nginx}), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(QMHealthReport::portConflictsFor(c.status), c.expected) << c.what;

    // A proxy moved to other ports has its conflicts on those ports.
    EXPECT_EQ(QMHealthReport::portConflictsFor(ports(A::inUse(), A::inUse(), {nginx}), 8880, 8443),
              (std::vector<QMPortConflict>{{8880, "nginx (PID 812)"}, {8443, "nginx (PID 812)"}}));
}

TEST(HealthReport, Warnings) {
    const std::string update =
        ".test routing is from an earlier version, or a system update unhooked it from nftables \u2014 re-enable it "
        "to repair: quillmere routing enable";
    EXPECT_EQ(QMHealthReport::routingUpdateWarning, update);

    QMNetworkStatus n = networkStatus();
    EXPECT_TRUE(QMHealthReport::warningsFor(n).empty());

    n.testRoutingNeedsUpdate = true;
    n.testRoutingPortConflict = true;
    n.testRoutingExpectedPort = 5353;
    n.dnsPort = 5300;
    EXPECT_EQ(QMHealthReport::warningsFor(n),
              (std::vector<std::string>{update, "routing points at DNS port 5353 but DNS bound 5300 \u2014 re-enable "
                                                ".test routing"}));

    n.testRoutingNeedsUpdate = false;
    n.testRoutingExpectedPort.reset();
    EXPECT_EQ(QMHealthReport::warningsFor(n),
              (std::vector<std::string>{"routing points at DNS port ? but DNS bound 5300 \u2014 re-enable .test routing"}));
}

TEST(DaemonStatusRecords, NetworkStatusWireForm) {
    QMNetworkStatus n = ports(QMPortAvailability::inUse(), QMPortAvailability::error(13), {nginx});
    n.testRoutingExpectedPort = 5353;
    n.testRoutingPortConflict = true;
    const std::string golden =
        R"({"conflictingProcesses":[{"isRoot":true,"name":"nginx","pid":812}],"dnsPort":5300,"dnsRunning":true,)"
        R"("httpPortStatus":{"inUse":{}},"httpsPortStatus":{"error":{"_0":13}},"proxyRunning":true,)"
        R"("proxyTLSRunning":true,"testRoutingEnabled":true,"testRoutingExpectedPort":5353,)"
        R"("testRoutingNeedsUpdate":false,"testRoutingPortConflict":true})";
    EXPECT_EQ(qm::json::toSocketText(n), golden);
    EXPECT_EQ(qm::json::toSocketText(qm::json::fromSocketText<QMNetworkStatus>(golden)), golden);

    auto withNull = golden;
    withNull.replace(withNull.find("5353"), 4, "null");
    EXPECT_EQ(qm::json::fromSocketText<QMNetworkStatus>(withNull).testRoutingExpectedPort, std::nullopt);

    for (auto bad : {R"({"inUse":{},"available":{}})", R"({"busy":{}})"}) {
        auto text = golden;
        const std::string inUse = R"({"inUse":{}})";
        text.replace(text.find(inUse), inUse.size(), bad);
        qmtest::expectDecodingFailure<QMNetworkStatus>(text, Kind::typeMismatch, qmtest::invalidNumberOfKeys);
    }
}

TEST(DaemonStatusRecords, MailAndFullStatusOptionals) {
    qmtest::expectDecodingFailure<QMMailStatus>(R"({"isRunning":true,"port":1025})", Kind::keyNotFound);
    auto mail = qm::json::fromSocketText<QMMailStatus>(
        R"({"isRunning":false,"port":1025,"isEnabled":false,"startError":null})");
    EXPECT_EQ(mail.startError, std::nullopt);
    EXPECT_EQ(mail.requestedPort, std::nullopt);
    // The port asked for travels beside the one taken.
    QMMailStatus moved{true, 1026, true, std::nullopt, 1025};
    EXPECT_EQ(qm::json::toSocketText(moved), R"({"isEnabled":true,"isRunning":true,"port":1026,"requestedPort":1025})");
    EXPECT_EQ(qm::json::fromSocketText<QMMailStatus>(qm::json::toSocketText(moved)).requestedPort, 1025);

    auto full = fullStatus();
    auto withoutMail = qm::json::toSocketText(full);
    EXPECT_EQ(withoutMail.find("\"mail\""), std::string::npos);
    EXPECT_EQ(qm::json::fromSocketText<QMFullStatus>(withoutMail).mail, std::nullopt);

    full.mail = QMMailStatus{true, 1025, true, std::nullopt, std::nullopt};
    auto withMail = qm::json::toSocketText(full);
    EXPECT_NE(withMail.find(R"("mail":{"isEnabled":true,"isRunning":true,"port":1025})"), std::string::npos);
    EXPECT_EQ(qm::json::toSocketText(qm::json::fromSocketText<QMFullStatus>(withMail)), withMail);

    auto j = qm::json::encode(fullStatus());
    j.erase("daemonVersion");
    EXPECT_THROW(qm::json::decode<QMFullStatus>(j), qm::json::DecodingError);
}
