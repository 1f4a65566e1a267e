#include "ProtocolSamples.hpp"
#include "ProtocolTestSupport.hpp"
#include "Core/Text/QMText.hpp"
#include "Models/QMConfigurationBound.hpp"
#include "Protocol/QMConfigurationFit.hpp"
#include "Protocol/QMDaemonFraming.hpp"
#include "Protocol/QMDaemonResult.hpp"
#include "Protocol/QMEvent.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

using Kind = qm::json::DecodingError::Kind;
using namespace qmtest::samples;

namespace {

std::string q(const std::string& s) { return "\"" + s + "\""; }

const std::string mailStatusText = R"({"isEnabled":true,"isRunning":true,"port":1025})";
QMMailStatus mailStatus() { return QMMailStatus{true, 1025, true, std::nullopt, std::nullopt}; }

QMUpdateCheck check(std::optional<std::string> failure = std::nullopt) {
    return QMUpdateCheck{newYear2025, {{"vapor", "4.99.0", "4.100.0", QMAvailableUpdate::Kind::update}}, failure};
}
const std::string checkText =
    R"({"checkedAt":757382400.0,"updates":[{"from":"4.99.0","identity":"vapor","kind":"update","to":"4.100.0"}]})";

struct EventFixture {
    QMEvent event;
    QMEventKind kind;
    std::string golden;
};

std::vector<EventFixture> eventFixtures() {
    const std::string P = q(projectText), O = q(otherText);
    using E = QMEvent;
    return {
        {E::projectsChanged({project()}), QMEventKind::projects,
         R"({"projectsChanged":{"_0":[)" + text(project()) + "]}}"},
        {E::databaseChanged(database()), QMEventKind::databases,
         R"({"databaseChanged":{"_0":)" + text(database()) + "}}"},
        {E::databasesChanged({}), QMEventKind::databases, R"({"databasesChanged":{"_0":[]}})"},
        {E::serverChanged(server()), QMEventKind::servers, R"({"serverChanged":{"_0":)" + text(server()) + "}}"},
        {E::networkChanged(fullStatus()), QMEventKind::network,
         R"({"networkChanged":{"_0":)" + text(fullStatus()) + "}}"},
        {E::logLine(QMServiceRef::server(projectID), "GET /hello"), QMEventKind::logs,
         R"({"logLine":{"_0":{"server":{"projectID":)" + P + R"(}},"line":"GET \/hello"}})"},
        {E::requestLogged(logEntry()), QMEventKind::logs, R"({"requestLogged":{"_0":)" + text(logEntry()) + "}}"},
        {E::mailReceived(mail()), QMEventKind::mail, R"({"mailReceived":{"_0":)" + text(mail()) + "}}"},
        {E::mailReceived(mail(), {projectID, otherID}), QMEventKind::mail,
         R"({"mailReceived":{"_0":)" + text(mail()) + R"(,"removed":[)" + P + "," + O + "]}}"},
        {E::mailChanged({}), QMEventKind::mail, R"({"mailChanged":{"_0":[]}})"},
        {E::mailStatusChanged(mailStatus()), QMEventKind::mail, R"({"mailStatusChanged":{"_0":)" + mailStatusText + "}}"},
        {E::updateChecksChanged({}), QMEventKind::projects, R"({"updateChecksChanged":{"_0":[]}})"},
        {E::updateChecksChanged({{otherID, check("The check timed out.")}, {projectID, check()}}),
         QMEventKind::projects,
         R"({"updateChecksChanged":{"_0":[)" + P + "," + checkText + "," + O +
             R"(,{"checkedAt":757382400.0,"failure":"The check timed out.","updates":[{"from":"4.99.0",)"
             R"("identity":"vapor","kind":"update","to":"4.100.0"}]}]}})"},
    };
}

}  // namespace

TEST(DaemonEvent, EveryCaseEncodesToItsGoldenFormAndHasItsKind) {
    std::set<std::string_view> covered;
    for (const auto& f : eventFixtures()) {
        qmtest::expectGolden(f.event, f.golden);
        EXPECT_EQ(f.event.kind(), f.kind) << f.golden;
        EXPECT_EQ(qm::json::fromSocketText<QMEvent>(f.golden).kind(), f.kind);
        covered.insert(qm::json::caseName(f.event));
    }
    EXPECT_EQ(covered.size(), std::variant_size_v<QMEvent::Variant>);
    EXPECT_EQ(covered.size(), 11u);
}

// Requests logged together travel in one event; one request alone reads
// exactly as it always did, so a batch of one is the single-request event.
TEST(DaemonEvent, RequestsLoggedTogetherRoundTripAndABatchOfOneIsTheSingleEvent) {
    const std::string P = q(projectText), O = q(otherText);
    auto second = logEntry();
    second.path = "/bye";
    second.statusCode = 404;
    second.projectID = otherID;
    const std::string single = R"({"requestLogged":{"_0":)" + text(logEntry()) + "}}";

    EXPECT_EQ(qm::json::toSocketText(QMEvent::requestsLogged({logEntry()})), single);
    EXPECT_EQ(qm::json::toSocketText(QMEvent::requestsLogged({logEntry()})),
              qm::json::toSocketText(QMEvent::requestLogged(logEntry())));
    auto one = std::get<QMEvent::RequestLogged>(qm::json::fromSocketText<QMEvent>(single).value);
    EXPECT_EQ(one.entryCount(), 1u);
    EXPECT_FALSE(one.more);
    EXPECT_FALSE(one.cut);

    // With the requests left out before them, counted per project.
    const auto batch = QMEvent::requestsLogged({logEntry(), second}, {{projectID, 3}, {otherID, 1}});
    const std::string golden = R"({"requestLogged":{"_0":)" + text(logEntry()) + R"(,"cut":[)" + P + ",3," + O +
                               R"(,1],"more":[)" + text(second) + "]}}";
    EXPECT_EQ(qm::json::toSocketText(batch), golden);
    auto back = std::get<QMEvent::RequestLogged>(qm::json::fromSocketText<QMEvent>(golden).value);
    std::vector<QMLogEntry> entries;
    back.forEachEntry([&](const QMLogEntry& entry) { entries.push_back(entry); });
    EXPECT_EQ(entries, (std::vector<QMLogEntry>{logEntry(), second}));
    EXPECT_EQ(back.cut, (std::map<QMUUID, std::int64_t>{{projectID, 3}, {otherID, 1}}));
    EXPECT_EQ(qm::json::toSocketText(QMEvent{back}), golden);
}

TEST(DaemonEvent, DecodingFailures) {
    const std::string P = q(projectText);
    qmtest::expectDecodingFailure<QMEvent>(R"({"logLine":{"_0":{"server":{"projectID":)" + P + "}}}}",
                                           Kind::keyNotFound);
    qmtest::expectDecodingFailure<QMEvent>(R"({"logLine":{"_0":{"printer":{}},"line":"x"}})", Kind::typeMismatch,
                                           qmtest::invalidNumberOfKeys);
    qmtest::expectDecodingFailure<QMEvent>(R"({"updateChecksChanged":{"_0":[)" + P + "]}}", Kind::dataCorrupted);
    qmtest::expectDecodingFailure<QMEvent>(
        R"({"updateChecksChanged":{"_0":[)" + P + "," + checkText + "," + P + "]}}", Kind::dataCorrupted);
    qmtest::expectDecodingFailure<QMEvent>(R"({"updateChecksChanged":{"_0":["shop",)" + checkText + "]}}",
                                           Kind::dataCorrupted);
    qmtest::expectDecodingFailure<QMEvent>(R"({"mailChanged":{"_0":[]},"databasesChanged":{"_0":[]}})",
                                           Kind::typeMismatch, qmtest::invalidNumberOfKeys);
    qmtest::expectDecodingFailure<QMEvent>(R"({"mailStatusChanged":{"_0":{"isRunning":true,"port":1025}}})",
                                           Kind::keyNotFound);
    auto e = qm::json::fromSocketText<QMEvent>(R"({"mailChanged":{"_0":[],"more":true},"newKind":{}})");
    EXPECT_EQ(e.kind(), QMEventKind::mail);
}

// The ids a mailReceived tells removed are optional both ways: an event
// without them (from an owner that never sends them) reads as removing
// nothing, and one without removals is written as before.
TEST(DaemonEvent, AMailReceivedTellsRemovalsOnlyWhenThereAreSome) {
    const auto old = qm::json::fromSocketText<QMEvent>(R"({"mailReceived":{"_0":)" + text(mail()) + "}}");
    const auto* received = std::get_if<QMEvent::MailReceived>(&old.value);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->removed, std::nullopt);
    EXPECT_EQ(qm::json::toSocketText(QMEvent::mailReceived(mail(), {})).find("removed"), std::string::npos);
    const auto told = qm::json::fromSocketText<QMEvent>(
        R"({"mailReceived":{"_0":)" + text(mail()) + R"(,"removed":[)" + q(projectText) + "]}}");
    const auto* withRemovals = std::get_if<QMEvent::MailReceived>(&told.value);
    ASSERT_NE(withRemovals, nullptr);
    EXPECT_EQ(withRemovals->removed, std::optional<std::vector<QMUUID>>(std::vector<QMUUID>{projectID}));
    EXPECT_ANY_THROW(
        qm::json::fromSocketText<QMEvent>(R"({"mailReceived":{"_0":)" + text(mail()) + R"(,"removed":["x"]}})"));
}

TEST(DaemonResult, EveryCaseEncodesToItsGoldenFormAndBack) {
    const std::string P = q(projectText);
    QMMigrationReport report;
    report.projects = {{otherID, "Shop", "Imported.", QMMigrationReport::Line::Outcome::attention}};
    report.projectIDMap = {{projectID, otherID}};
    QMHealthReport health{true, true, false, true, {{7080, "nginx (PID 812)"}}, {"routing points at DNS port ?"}};
    using R = QMDaemonResult;
    const std::pair<QMDaemonResult, std::string> fixtures[] = {
        {R::ok(), R"({"ok":{}})"},
        {R::projects({project()}), R"({"projects":{"_0":[)" + text(project()) + "]}}"},
        {R::project(project()), R"({"project":{"_0":)" + text(project()) + "}}"},
        {R::databases({database()}), R"({"databases":{"_0":[)" + text(database()) + "]}}"},
        {R::database(database()), R"({"database":{"_0":)" + text(database()) + "}}"},
        {R::server(server()), R"({"server":{"_0":)" + text(server()) + "}}"},
        {R::domain(domain()), R"({"domain":{"_0":)" + text(domain()) + "}}"},
        {R::envVars({variable()}), R"({"envVars":{"_0":[)" + text(variable()) + "]}}"},
        {R::logLines({"Server starting on http://127.0.0.1:8080", ""}),
         R"({"logLines":{"_0":["Server starting on http:\/\/127.0.0.1:8080",""]}})"},
        {R::logLines({}), R"({"logLines":{"_0":[]}})"},
        // With the time each line was read, beside the lines an older window reads alone.
        {R::logLines({"GET /", "GET /hello"},
                     std::vector<QMDate>{newYear2025, newYear2025 + std::chrono::milliseconds(1500)}),
         R"({"logLines":{"_0":["GET \/","GET \/hello"],"times":[757382400.0,757382401.5]}})"},
        {R::requestLog({}), R"({"requestLog":{"_0":[]}})"},
        {R::mail({mail()}), R"({"mail":{"_0":[)" + text(mail()) + "]}}"},
        {R::mail({}), R"({"mail":{"_0":[]}})"},
        {R::mailStatus(mailStatus()), R"({"mailStatus":{"_0":)" + mailStatusText + "}}"},
        {R::mailStatus(QMMailStatus{false, 2525, true, "Port 2525 is already in use.", std::nullopt}),
         R"({"mailStatus":{"_0":{"isEnabled":true,"isRunning":false,"port":2525,)"
         R"("startError":"Port 2525 is already in use."}}})"},
        {R::buildFolderCleaned(0), R"({"buildFolderCleaned":{"freedBytes":0}})"},
        {R::buildFolderCleaned(1048576), R"({"buildFolderCleaned":{"freedBytes":1048576}})"},
        {R::migrationImported(report),
         R"({"migrationImported":{"_0":{"databases":[],"domainsNeedRouting":false,"projectIDMap":[)" + P + "," +
             q(otherText) + R"(],"projects":[{"detail":"Imported.","id":)" + q(otherText) +
             R"(,"outcome":"attention","subject":"Shop"}]}}})"},
        {R::status(fullStatus()), R"({"status":{"_0":)" + text(fullStatus()) + "}}"},
        {R::health(health),
         R"x({"health":{"_0":{"dnsRunning":true,"portConflicts":[{"heldBy":"nginx (PID 812)","port":7080}],)x"
         R"("proxyRunning":true,"resolverInstalled":true,"testRoutingEnabled":false,)"
         R"("warnings":["routing points at DNS port ?"]}}})"},
        {R::event(QMEvent::mailStatusChanged(mailStatus())),
         R"({"event":{"_0":{"mailStatusChanged":{"_0":)" + mailStatusText + "}}}}"},
        {R::pong("1.23.0", "1734000000-123456"), R"({"pong":{"build":"1734000000-123456","version":"1.23.0"}})"},
        {R::failure(QMDaemonError::projectNotFound(projectText)),
         R"({"failure":{"_0":{"projectNotFound":{"_0":)" + P + "}}}}"},
    };
    std::set<std::string_view> covered;
    for (const auto& [result, golden] : fixtures) {
        qmtest::expectGolden(result, golden);
        covered.insert(qm::json::caseName(result));
    }
    EXPECT_EQ(covered.size(), std::variant_size_v<QMDaemonResult::Variant>);
    EXPECT_EQ(covered.size(), 19u);

    auto failure = qm::json::fromSocketText<QMDaemonResult>(fixtures[std::size(fixtures) - 1].second);
    ASSERT_NE(failure.failureError(), nullptr);
    EXPECT_EQ(failure.failureError()->description(), "No project matching '" + projectText + "'.");
    EXPECT_EQ(QMDaemonResult::ok().failureError(), nullptr);
}

TEST(DaemonResult, DecodingFailuresAndIgnoredMembers) {
    const std::string keys = qmtest::invalidNumberOfKeys;
    EXPECT_EQ(qm::json::caseName(qm::json::fromSocketText<QMDaemonResult>(R"({"ok":{"extra":1}})")), "ok");
    EXPECT_EQ(qm::json::caseName(qm::json::fromSocketText<QMDaemonResult>(R"({"ok":{},"later":{"_0":1}})")), "ok");
    qmtest::expectDecodingFailure<QMDaemonResult>(R"({})", Kind::typeMismatch, keys);
    qmtest::expectDecodingFailure<QMDaemonResult>(R"({"ok":{},"project":{"_0":)" + text(project()) + "}}",
                                                  Kind::typeMismatch, keys);
    qmtest::expectDecodingFailure<QMDaemonResult>(R"({"accepted":{}})", Kind::typeMismatch, keys);
    qmtest::expectDecodingFailure<QMDaemonResult>(R"({"ok":[]})", Kind::typeMismatch);
    qmtest::expectDecodingFailure<QMDaemonResult>(R"({"pong":{"version":"1.0"}})", Kind::keyNotFound);
    qmtest::expectDecodingFailure<QMDaemonResult>(R"({"buildFolderCleaned":{"freedBytes":"0"}})", Kind::typeMismatch);
    qmtest::expectDecodingFailure<QMDaemonResult>(R"({"logLines":{"_0":["a",1]}})", Kind::typeMismatch);
    qmtest::expectDecodingFailure<QMDaemonResult>(R"({"logLines":{"_0":["a"],"times":["now"]}})", Kind::typeMismatch);
    // An older daemon's answer: lines without times.
    auto untimed = qm::json::fromSocketText<QMDaemonResult>(R"({"logLines":{"_0":["a"]}})");
    ASSERT_TRUE(std::holds_alternative<QMDaemonResult::LogLines>(untimed.value));
    EXPECT_FALSE(std::get<QMDaemonResult::LogLines>(untimed.value).times.has_value());
    qmtest::expectDecodingFailure<QMDaemonResult>(R"({"failure":{"_0":{"gone":{}}}})", Kind::typeMismatch, keys);
    qmtest::expectDecodingFailure<QMDaemonResult>(R"({"event":{"_0":null}})", Kind::valueNotFound);
}

// The package-update checks of many projects, past what one frame carries, are
// sent as the whole checks that fit; a small event is sent as it is.
TEST(DaemonEvent, UpdateChecksPastOneFrameAreSentAsTheWholeChecksThatFit) {
    std::map<QMUUID, QMUpdateCheck> checks;
    for (int project = 0; project < 3000; ++project) {
        QMUpdateCheck one;
        for (int package = 0; package < 100; ++package)
            one.updates.push_back({"package-" + std::to_string(project) + "-" + std::to_string(package) +
                                       std::string(20, 'x'),
                                   "1.0.0", "2.0.0", QMAvailableUpdate::Kind::update});
        checks.emplace(QMUUID::random(), std::move(one));
    }
    auto event = QMEvent::updateChecksChanged(checks);
    ASSERT_GT(qm::json::toSocketText(event).size(), qm::frame::maxFrameBytes);
    const auto leftOut = qm::fit::fitEvent(event);
    const auto& kept = std::get<QMEvent::UpdateChecksChanged>(event.value)._0;
    EXPECT_LE(qm::json::toSocketText(event).size() + 1024, qm::frame::maxFrameBytes);
    EXPECT_GT(kept.size(), 0u);
    EXPECT_EQ(kept.size() + leftOut.projects, checks.size());
    for (const auto& [id, check] : kept) {
        ASSERT_TRUE(checks.contains(id));
        EXPECT_EQ(check, checks.at(id));
    }

    auto small = QMEvent::updateChecksChanged({{QMUUID::random(), check()}});
    const auto before = qm::json::toSocketText(small);
    EXPECT_FALSE(qm::fit::fitEvent(small).any());
    EXPECT_EQ(qm::json::toSocketText(small), before);
}

// A thousand projects as people keep them (a domain, a linked database, a
// dozen variables) fit the configuration's bound, and a status of them all
// with every server and database failing at the longest error still goes
// whole: its error texts are cut to the same length, the records all there.
TEST(DaemonResult, AThousandOrdinaryProjectsFitAndTheirErrorsAreCutToFitOneFrame) {
    QMFullStatus status = fullStatus();
    status.projects.clear();
    status.servers.clear();
    status.databases.clear();
    const std::string longestError(QMConfigurationBound::errorCharacters, '\x01');  // six bytes each as JSON
    for (int i = 0; i < 1000; ++i) {
        QMProject p = project();
        p.id = QMUUID::random();
        p.name = "customer-portal-" + std::to_string(i);
        p.path = "/home/someone/Projects/clients/" + p.name;
        p.port = 8000 + i;
        p.domain = QMDomain{QMUUID::random(), p.name + ".test", p.port, true};
        p.lastOpenedAt = newYear2025;
        p.restartsOnFileChange = true;
        for (const auto& [key, value] :
             std::vector<std::pair<std::string, std::string>>{
                 {"DATABASE_URL", "postgres://vapor_username:vapor_password@localhost:5432/" + p.name},
                 {"REDIS_URL", "redis://127.0.0.1:6379/0"},
                 {"JWT_SECRET", std::string(64, 'k')},
                 {"LOG_LEVEL", "debug"},
                 {"PORT", std::to_string(p.port)},
                 {"APP_URL", "https://" + p.name + ".test"},
                 {"SMTP_HOST", "127.0.0.1"},
                 {"SMTP_PORT", "1025"},
                 {"S3_BUCKET", p.name + "-uploads"},
                 {"S3_REGION", "eu-central-1"},
                 {"SENTRY_DSN", "https://" + std::string(32, 'a') + "@o1.ingest.sentry.io/1"},
                 {"FEATURE_FLAGS", "beta,new-checkout"}}) {
            QMEnvironmentVariable v = variable();
            v.id = QMUUID::random();
            v.key = key;
            v.value = value;
            p.environmentVariables.push_back(v);
        }
        QMDatabase d = database();
        d.id = QMUUID::random();
        d.name = p.name;
        d.databaseName = p.name;
        p.databaseID = d.id;
        ASSERT_LE(QMConfigurationBound::bytes({p}, {d}) * 1000, QMConfigurationBound::maxBytes) << "not ordinary";
        status.projects.push_back(p);
        d.errorMessage = longestError;
        status.databases.push_back(d);
        QMServer s = server();
        s.id = p.id;
        s.status = QMServerStatus::error;
        s.errorMessage = longestError;
        status.servers.push_back(s);
    }
    ASSERT_LE(QMConfigurationBound::bytes(status.projects, status.databases), QMConfigurationBound::maxBytes);
    ASSERT_GT(qm::json::toSocketText(status).size(), qm::frame::maxFrameBytes);

    const auto whole = status;
    // The daemon sends the fitted copy only when the fit says it changed it.
    const auto fitted = qm::fit::fitStatus(status);
    EXPECT_FALSE(fitted.any());
    EXPECT_TRUE(fitted.errorsCut);
    EXPECT_TRUE(fitted.changed());
    EXPECT_LE(qm::json::toSocketText(status).size() + 1024, qm::frame::maxFrameBytes);
    EXPECT_EQ(status.projects, whole.projects);
    ASSERT_EQ(status.servers.size(), 1000u);
    ASSERT_EQ(status.databases.size(), 1000u);
    const auto cut = *status.servers.front().errorMessage;
    EXPECT_GT(cut.size(), 16u);
    EXPECT_LT(cut.size(), longestError.size());
    EXPECT_EQ(cut, qm::text::shortened(longestError, cut.size() - std::string("\u2026").size()));
    for (std::size_t i = 0; i < 1000; ++i) {
        EXPECT_EQ(status.servers[i].errorMessage, cut);
        EXPECT_EQ(status.databases[i].errorMessage, cut);
        auto server = status.servers[i];
        server.errorMessage = whole.servers[i].errorMessage;
        EXPECT_EQ(server, whole.servers[i]);
    }

    // What fits is sent as it is.
    auto small = fullStatus();
    small.servers.front().errorMessage = longestError;
    const auto before = qm::json::toSocketText(small);
    EXPECT_FALSE(qm::fit::fitStatus(small).changed());
    EXPECT_EQ(qm::json::toSocketText(small), before);
}
