/*
 * Checks what is derived from a daemon's network status (port conflicts and warnings), the JSON
 * text of the status records, and the merging of engine port moves. Most tests start from a sample
 * record, change a few fields and compare the result with an exact text or list. Comparing whole
 * texts also pins key order and the leaving out of unset optionals, which a check of single fields
 * would miss.
 */
#include "ProtocolSamples.hpp"
#include "ProtocolTestSupport.hpp"
#include "Protocol/QMFullStatus.hpp"
#include "Protocol/QMHealthReport.hpp"

#include <gtest/gtest.h>

using Kind = qm::json::DecodingError::Kind;
using namespace qmtest::samples;

namespace {

// Takes the sample status and replaces just the two port states and the process list, so
// everything else in the result, such as DNS port 5300, comes from the sample.
QMNetworkStatus ports(QMPortAvailability http, QMPortAvailability https,
                      std::vector<QMPortScannerListeningProcess> processes) {
    QMNetworkStatus n = networkStatus();
    n.httpPortStatus = std::move(http);
    n.httpsPortStatus = std::move(https);
    n.conflictingProcesses = std::move(processes);
    return n;
}

// The fields are pid, name and isRoot, as the wire form below shows; conflict texts use the first
// two, giving "nginx (PID 812)".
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
    // Each port in use gives one conflict whose text joins all listed processes in list order.
    // Processes are not matched to ports, so a lone nginx is named for both 7080 and 7443. With no
    // process listed there is nothing to name, and no conflict is reported even though both ports
    // are in use.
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

    // With both flags set the order of the result matters: the update warning comes first, then
    // the port mismatch.
    n.testRoutingNeedsUpdate = true;
    n.testRoutingPortConflict = true;
    n.testRoutingExpectedPort = 5353;
    n.dnsPort = 5300;
    EXPECT_EQ(QMHealthReport::warningsFor(n),
              (std::vector<std::string>{update, "routing points at DNS port 5353 but DNS bound 5300 \u2014 re-enable "
                                                ".test routing"}));

    // The conflict flag is still set, so its warning stays although no expected port is known; a
    // question mark stands in for the number.
    n.testRoutingNeedsUpdate = false;
    n.testRoutingExpectedPort.reset();
    EXPECT_EQ(QMHealthReport::warningsFor(n),
              (std::vector<std::string>{"routing points at DNS port ? but DNS bound 5300 \u2014 re-enable .test routing"}));
}

TEST(DaemonStatusRecords, NetworkStatusWireForm) {
    QMNetworkStatus n = ports(QMPortAvailability::inUse(), QMPortAvailability::error(13), {nginx});
    n.testRoutingExpectedPort = 5353;
    n.testRoutingPortConflict = true;
    // Keys are in alphabetical order. A port state is an object keyed by its case: one without a
    // value holds an empty object, and an error holds its number under "_0".
    const std::string golden =
        R"({"conflictingProcesses":[{"isRoot":true,"name":"nginx","pid":812}],"dnsPort":5300,"dnsRunning":true,)"
        R"("httpPortStatus":{"inUse":{}},"httpsPortStatus":{"error":{"_0":13}},"proxyRunning":true,)"
        R"("proxyTLSRunning":true,"testRoutingEnabled":true,"testRoutingExpectedPort":5353,)"
        R"("testRoutingNeedsUpdate":false,"testRoutingPortConflict":true})";
    EXPECT_EQ(qm::json::toSocketText(n), golden);
    EXPECT_EQ(qm::json::toSocketText(qm::json::fromSocketText<QMNetworkStatus>(golden)), golden);

    auto withNull = golden;
    // 5353 occurs once in the text, as the expected port, so this swaps exactly that value. An
    // explicit null must read like an unset optional.
    withNull.replace(withNull.find("5353"), 4, "null");
    EXPECT_EQ(qm::json::fromSocketText<QMNetworkStatus>(withNull).testRoutingExpectedPort, std::nullopt);

    for (auto bad : {R"({"inUse":{},"available":{}})", R"({"busy":{}})"}) {
        auto text = golden;
        const std::string inUse = R"({"inUse":{}})";
        // Only the HTTP port's state is "inUse" here, so the rest of the text stays valid and the
        // failure can come only from the bad state: first two known keys, then an unknown one.
        text.replace(text.find(inUse), inUse.size(), bad);
        qmtest::expectDecodingFailure<QMNetworkStatus>(text, Kind::typeMismatch, qmtest::invalidNumberOfKeys);
    }
}

TEST(DaemonStatusRecords, MailAndFullStatusOptionals) {
    // isEnabled is required, so its absence fails. The next text supplies it and shows that an
    // optional may be null (startError) or missing altogether (requestedPort).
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
    // An unset optional is left out of the text rather than written as null, and its absence reads
    // back as unset.
    EXPECT_EQ(withoutMail.find("\"mail\""), std::string::npos);
    EXPECT_EQ(qm::json::fromSocketText<QMFullStatus>(withoutMail).mail, std::nullopt);

    full.mail = QMMailStatus{true, 1025, true, std::nullopt, std::nullopt};
    auto withMail = qm::json::toSocketText(full);
    EXPECT_NE(withMail.find(R"("mail":{"isEnabled":true,"isRunning":true,"port":1025})"), std::string::npos);
    EXPECT_EQ(qm::json::toSocketText(qm::json::fromSocketText<QMFullStatus>(withMail)), withMail);

    // Works on the JSON tree so that one required key can be dropped from an otherwise valid
    // status.
    auto j = qm::json::encode(fullStatus());
    j.erase("daemonVersion");
    EXPECT_THROW(qm::json::decode<QMFullStatus>(j), qm::json::DecodingError);
}

// The engines that moved port travel in the status only when one did, so that
// a status without any reads as before, and each one names both ports.
TEST(DaemonStatusRecords, EnginePortMovesTravelOnlyWhenAnEngineMoved) {
    auto full = fullStatus();
    auto without = qm::json::toSocketText(full);
    EXPECT_EQ(without.find("enginePortMoves"), std::string::npos);
    EXPECT_EQ(qm::json::fromSocketText<QMFullStatus>(without).enginePortMoves, std::nullopt);

    full.enginePortMoves = std::vector<QMEnginePortMove>{{QMDatabaseType::postgresql, 5432, 5433},
                                                         {QMDatabaseType::redis, 6379, 6381}};
    auto with = qm::json::toSocketText(full);
    EXPECT_NE(with.find(R"("enginePortMoves":[{"from":5432,"to":5433,"type":"postgresql"},)"
                        R"({"from":6379,"to":6381,"type":"redis"}])"),
              std::string::npos)
        << with;
    EXPECT_EQ(qm::json::fromSocketText<QMFullStatus>(with).enginePortMoves, full.enginePortMoves);
    EXPECT_EQ(qm::json::toSocketText(qm::json::fromSocketText<QMFullStatus>(with)), with);

    // The three faults are a move without its engine, an engine name that is not known, and a
    // single object where a list is expected.
    for (const auto* bad : {R"([{"from":5432,"to":5433}])", R"([{"from":5432,"to":5433,"type":"oracle"}])",
                            R"({"from":5432,"to":5433,"type":"postgresql"})"}) {
        auto j = qm::json::encode(full);
        // The bad value goes into a status that is otherwise valid, so the exception can only come
        // from this field.
        j["enginePortMoves"] = qm::json::Json::parse(bad);
        EXPECT_THROW(qm::json::decode<QMFullStatus>(j), qm::json::DecodingError) << bad;
    }
}

// One move per engine: a second move keeps the port projects knew and takes
// the newest; a move back to that port is no move; what is no move is left out.
TEST(DaemonStatusRecords, AnEngineKeepsOneMoveFromThePortProjectsKnew) {
    using T = QMDatabaseType;
    // "changed" is the expected return value and "after" the expected list, since
    // noteEnginePortMove reports through both.
    struct Case {
        const char* what;
        std::vector<QMEnginePortMove> kept;
        QMEnginePortMove move;
        bool changed;
        std::vector<QMEnginePortMove> after;
    };
    const std::vector<QMEnginePortMove> one{{T::postgresql, 5432, 5433}};
    // Starting from 5432 to 5433, a move from 5433 to 5434 is stored as 5432 to 5434. A move from
    // 5433 to 5432 would become 5432 to 5432, so the entry is removed, which still counts as a
    // change. A move from 5440 to 5433 changes nothing, because the kept entry already ends at
    // 5433.
    const Case cases[] = {
        {"first move", {}, {T::postgresql, 5432, 5433}, true, one},
        {"the same move again", one, {T::postgresql, 5432, 5433}, false, one},
        {"another record of the engine, same new port", one, {T::postgresql, 5440, 5433}, false, one},
        {"moved again", one, {T::postgresql, 5433, 5434}, true, {{T::postgresql, 5432, 5434}}},
        {"back on the first port", one, {T::postgresql, 5433, 5432}, true, {}},
        {"another engine beside it", one, {T::mysql, 3306, 3307}, true, {one[0], {T::mysql, 3306, 3307}}},
        {"same port", {}, {T::redis, 6379, 6379}, false, {}},
        {"no port before", {}, {T::redis, 0, 6379}, false, {}},
        {"SQLite has no port", {}, {T::sqlite, 1, 2}, false, {}},
    };
    for (const auto& c : cases) {
        // The call edits the list in place, so each row works on a copy of its constant starting
        // list.
        auto kept = c.kept;
        EXPECT_EQ(qm::noteEnginePortMove(kept, c.move), c.changed) << c.what;
        EXPECT_EQ(kept, c.after) << c.what;
    }
}
