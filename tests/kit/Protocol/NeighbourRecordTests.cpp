// Records of other subsystems that travel inside protocol messages.

#include "ProtocolTestSupport.hpp"
#include "Protocol/Records/QMBuildFolderDepth.hpp"
#include "Protocol/Records/QMPortAvailability.hpp"
#include "Protocol/Records/QMPortScannerListeningProcess.hpp"
#include "Protocol/Records/QMProjectScaffoldOptions.hpp"
#include "Protocol/Records/QMUpdateCheck.hpp"
#include "Protocol/Records/QMMigrationChoices.hpp"
#include "Protocol/Records/QMMigrationReport.hpp"

#include <gtest/gtest.h>

using Kind = qm::json::DecodingError::Kind;

namespace {
const QMUUID idA = *QMUUID::parse("00000000-0000-0000-0000-00000000000A");
const QMUUID idB = *QMUUID::parse("00000000-0000-0000-0000-00000000000B");
const QMDate newYear2025 = *qm::date::parseISO8601("2025-01-01T00:00:00Z");
}  // namespace

TEST(ProtocolNeighbourRecords, BuildFolderDepthTravelsAsText) {
    qmtest::expectGolden(QMBuildFolderDepth::clean, R"("clean")");
    qmtest::expectGolden(QMBuildFolderDepth::reset, R"("reset")");
    qmtest::expectDecodingFailure<QMBuildFolderDepth>(R"("Reset")", Kind::dataCorrupted);
}

TEST(ProtocolNeighbourRecords, ScaffoldOptionsWithAndWithoutDatabaseType) {
    QMProjectScaffoldOptions options{"Shop", "/home/me/Projects/", QMDatabaseType::postgresql, 8080, true, false};
    qmtest::expectGolden(options,
                         R"({"databaseType":"postgresql","includeErrorPages":false,"initializeGitRepository":true,)"
                         R"("name":"Shop","parentDirectory":"file:\/\/\/home\/me\/Projects\/","port":8080})");
    options.databaseType.reset();
    const std::string absent =
        R"({"includeErrorPages":false,"initializeGitRepository":true,"name":"Shop",)"
        R"("parentDirectory":"file:\/\/\/home\/me\/Projects\/","port":8080})";
    qmtest::expectGolden(options, absent);
    auto withNull = absent;
    withNull.insert(1, R"("databaseType":null,"unknown":[1],)");
    EXPECT_EQ(qm::json::fromSocketText<QMProjectScaffoldOptions>(withNull), options);
    qmtest::expectDecodingFailure<QMProjectScaffoldOptions>(
        R"({"name":"Shop","parentDirectory":"file:\/\/\/tmp\/","port":8080,"initializeGitRepository":true})",
        Kind::keyNotFound);
    qmtest::expectDecodingFailure<QMProjectScaffoldOptions>(
        R"({"name":"Shop","parentDirectory":"file:\/\/\/tmp\/","databaseType":"oracle","port":8080,)"
        R"("initializeGitRepository":true,"includeErrorPages":true})",
        Kind::dataCorrupted);
}

TEST(ProtocolNeighbourRecords, PortAvailability) {
    qmtest::expectGolden(QMPortAvailability::available(), R"({"available":{}})");
    qmtest::expectGolden(QMPortAvailability::inUse(), R"({"inUse":{}})");
    qmtest::expectGolden(QMPortAvailability::permissionDenied(), R"({"permissionDenied":{}})");
    qmtest::expectGolden(QMPortAvailability::error(22), R"({"error":{"_0":22}})");
    qmtest::expectDecodingFailure<QMPortAvailability>(R"({"available":{},"inUse":{}})", Kind::typeMismatch,
                                                      qmtest::invalidNumberOfKeys);
    qmtest::expectDecodingFailure<QMPortAvailability>(R"({})", Kind::typeMismatch, qmtest::invalidNumberOfKeys);
    qmtest::expectDecodingFailure<QMPortAvailability>(R"({"error":{}})", Kind::keyNotFound);
    qmtest::expectDecodingFailure<QMPortAvailability>(R"({"error":{"_0":4294967296}})", Kind::dataCorrupted);
    EXPECT_TRUE(QMPortAvailability::inUse().isInUse());
    EXPECT_FALSE(QMPortAvailability::permissionDenied().isInUse());
}

TEST(ProtocolNeighbourRecords, ListeningProcess) {
    qmtest::expectGolden(QMPortScannerListeningProcess{812, "nginx", true}, R"({"isRoot":true,"name":"nginx","pid":812})");
    qmtest::expectDecodingFailure<QMPortScannerListeningProcess>(R"({"pid":1,"name":"x"})", Kind::keyNotFound);
}

TEST(ProtocolNeighbourRecords, UpdateCheckWithOptionalMembersPresentAbsentAndNull) {
    QMUpdateCheck check{newYear2025,
                        {{"vapor", "4.99.0", "4.100.0", QMAvailableUpdate::Kind::update},
                         {"leaf", std::nullopt, "4.4.0", QMAvailableUpdate::Kind::added},
                         {"fluent", "4.9.0", std::nullopt, QMAvailableUpdate::Kind::removed}},
                        std::nullopt};
    qmtest::expectGolden(check,
                         R"({"checkedAt":757382400.0,"updates":[)"
                         R"({"from":"4.99.0","identity":"vapor","kind":"update","to":"4.100.0"},)"
                         R"({"identity":"leaf","kind":"added","to":"4.4.0"},)"
                         R"({"from":"4.9.0","identity":"fluent","kind":"removed"}]})");
    qmtest::expectGolden(QMUpdateCheck{newYear2025, {}, "The check timed out."},
                         R"({"checkedAt":757382400.0,"failure":"The check timed out.","updates":[]})");
    auto nulls = qm::json::fromSocketText<QMUpdateCheck>(
        R"({"checkedAt":0,"failure":null,"updates":[{"identity":"a","from":null,"to":null,"kind":"update","x":1}]})");
    EXPECT_EQ(nulls.failure, std::nullopt);
    EXPECT_EQ(nulls.updates.at(0).from, std::nullopt);
    qmtest::expectDecodingFailure<QMUpdateCheck>(R"({"checkedAt":0,"updates":[{"identity":"a","kind":"upgrade"}]})",
                                                 Kind::dataCorrupted);
    qmtest::expectDecodingFailure<QMUpdateCheck>(R"({"checkedAt":"2025-01-01T00:00:00Z","updates":[]})",
                                                 Kind::typeMismatch);
}

TEST(ProtocolNeighbourRecords, MigrationChoicesMapsByUUIDAsAlternatingArray) {
    qmtest::expectGolden(QMMigrationChoices{}, R"({"excludedProjectIDs":[],"fallbackFolders":[],"pathOverrides":[]})");
    QMMigrationChoices choices{{{idA, "/home/me/shop"}, {idB, "/srv/blog"}}, {idB}, {"/home/me/Projects"}};
    qmtest::expectGolden(choices,
                         R"({"excludedProjectIDs":["00000000-0000-0000-0000-00000000000B"],)"
                         R"("fallbackFolders":["\/home\/me\/Projects"],"pathOverrides":[)"
                         R"("00000000-0000-0000-0000-00000000000A","\/home\/me\/shop",)"
                         R"("00000000-0000-0000-0000-00000000000B","\/srv\/blog"]})");
    qmtest::expectDecodingFailure<QMMigrationChoices>(
        R"({"excludedProjectIDs":[],"fallbackFolders":[],"pathOverrides":["00000000-0000-0000-0000-00000000000A","\/a","00000000-0000-0000-0000-00000000000B"]})",
        Kind::dataCorrupted);
    qmtest::expectDecodingFailure<QMMigrationChoices>(R"({"pathOverrides":[],"fallbackFolders":[]})",
                                                      Kind::keyNotFound);
}

TEST(ProtocolNeighbourRecords, MigrationReport) {
    QMMigrationReport report;
    report.projects = {{idA, "Shop", "Imported.", QMMigrationReport::Line::Outcome::done}};
    report.databases = {{idB, "shop_db", "Engine missing.", QMMigrationReport::Line::Outcome::failed}};
    report.projectIDMap = {{idA, idB}};
    report.domainsNeedRouting = true;
    qmtest::expectGolden(report,
                         R"({"databases":[{"detail":"Engine missing.","id":"00000000-0000-0000-0000-00000000000B",)"
                         R"("outcome":"failed","subject":"shop_db"}],"domainsNeedRouting":true,)"
                         R"("projectIDMap":["00000000-0000-0000-0000-00000000000A","00000000-0000-0000-0000-00000000000B"],)"
                         R"("projects":[{"detail":"Imported.","id":"00000000-0000-0000-0000-00000000000A",)"
                         R"("outcome":"done","subject":"Shop"}]})");
    auto text = qm::json::toSocketText(report);
    auto bad = text;
    bad.replace(bad.find("\"failed\""), 8, "\"broken\"");
    qmtest::expectDecodingFailure<QMMigrationReport>(bad, Kind::dataCorrupted);
    qmtest::expectDecodingFailure<QMMigrationReport>(
        R"({"databases":[],"projects":[],"domainsNeedRouting":false,"projectIDMap":["00000000-0000-0000-0000-00000000000A"]})",
        Kind::dataCorrupted);
}
