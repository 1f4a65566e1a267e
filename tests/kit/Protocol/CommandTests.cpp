/*
 * Pins the JSON text of daemon commands in both directions. A table pairs commands with the exact
 * text they stand for, and its first use also proves that each alternative of the command variant
 * has an entry. The other tests start from text instead: nulls for optional members, members
 * nobody knows, and malformed input with the kind of error it must give. The sample ids and
 * objects are shared, so the expected texts are assembled around them.
 */
#include "ProtocolSamples.hpp"
#include "ProtocolTestSupport.hpp"
#include "Protocol/QMDaemonCommand.hpp"

#include <gtest/gtest.h>

#include <set>

using Kind = qm::json::DecodingError::Kind;
using namespace qmtest::samples;

namespace {

// Adds quotes but escapes nothing, so it suits only text without quotes, backslashes or control
// characters, such as the ids used here.
std::string q(const std::string& s) { return "\"" + s + "\""; }

// A command and the text it must encode to. The texts written out in the table are compact, list
// members in alphabetical order whatever the order of the factory's arguments, and write a slash
// as \/.
struct Fixture {
    QMDaemonCommand command;
    std::string golden;
};

// Has at least one entry for each command, and a second where optional arguments or an empty list
// change the text. createDatabase without a port, for instance, has no port member at all, while
// setEnvVar with enable given as false does write it.
std::vector<Fixture> commandFixtures() {
    // Ids already in quotes, to be spliced between raw string pieces: the getProject entry becomes
    // {"getProject":{"id": followed by the quoted id and two closing braces.
    const std::string P = q(projectText), D = q(databaseText), M = q(mailText), O = q(otherText);
    // The createProject entry takes its payload from text(options), so that entry itself spells
    // out only the case name and the _0 wrapper around the payload.
    QMProjectScaffoldOptions options{"Shop", "/home/me/Projects/", QMDatabaseType::sqlite, 8080, true, true};
    // One path override, one excluded project and one fallback folder. The override map is keyed
    // by id and is expected as a flat array of alternating keys and values, here the project id
    // followed by its path, not as a JSON object.
    QMMigrationChoices choices{{{projectID, "/srv/shop"}}, {otherID}, {"/home/me/Projects"}};
    using C = QMDaemonCommand;
    // An argument without a label is written under _0, as in subscribe; labelled ones use their
    // own names. Commands without arguments still carry an empty object, so ping is {"ping":{}}
    // and not a bare string.
    return {
        // Projects
        {C::listProjects(), R"({"listProjects":{}})"},
        {C::getProject(projectID), R"({"getProject":{"id":)" + P + "}}"},
        {C::addProject("/home/me/Shop"), R"({"addProject":{"path":"\/home\/me\/Shop"}})"},
        {C::createProject(options), R"({"createProject":{"_0":)" + text(options) + "}}"},
        {C::updateProject(project()), R"({"updateProject":{"_0":)" + text(project()) + "}}"},
        {C::removeProject(projectID, false, true),
         R"({"removeProject":{"dropDatabase":false,"id":)" + P + R"(,"trashFolder":true}})"},
        {C::renameProject(projectID, "Store"), R"({"renameProject":{"id":)" + P + R"(,"newName":"Store"}})"},
        {C::relocateProject(projectID, "/srv/shop"), R"({"relocateProject":{"id":)" + P + R"(,"path":"\/srv\/shop"}})"},
        {C::cleanBuildFolder(projectID, QMBuildFolderDepth::reset, true),
         R"({"cleanBuildFolder":{"depth":"reset","projectID":)" + P + R"(,"stoppingServer":true}})"},
        // Databases
        {C::listDatabases(), R"({"listDatabases":{}})"},
        {C::createDatabase("shop", QMDatabaseType::postgresql), R"({"createDatabase":{"name":"shop","type":"postgresql"}})"},
        {C::createDatabase("cache", QMDatabaseType::redis, 6380, "admin", "secret"),
         R"({"createDatabase":{"name":"cache","password":"secret","port":6380,"type":"redis","username":"admin"}})"},
        {C::startDatabase(databaseID), R"({"startDatabase":{"id":)" + D + "}}"},
        {C::stopDatabase(databaseID), R"({"stopDatabase":{"id":)" + D + "}}"},
        {C::stopEngine(QMDatabaseType::mysql), R"({"stopEngine":{"type":"mysql"}})"},
        {C::removeDatabase(databaseID), R"({"removeDatabase":{"id":)" + D + "}}"},
        {C::forgetDatabases({databaseID, otherID}), R"({"forgetDatabases":{"ids":[)" + D + "," + O + "]}}"},
        {C::forgetDatabases({}), R"({"forgetDatabases":{"ids":[]}})"},
        {C::updateDatabase(database()), R"({"updateDatabase":{"_0":)" + text(database()) + "}}"},
        {C::provisionDatabase(projectID, QMDatabaseType::redis, true),
         R"({"provisionDatabase":{"isRedis":true,"projectID":)" + P + R"(,"type":"redis"}})"},
        {C::provisionDatabase(projectID, QMDatabaseType::mysql, false, "shop", "pw"),
         R"({"provisionDatabase":{"isRedis":false,"password":"pw","projectID":)" + P +
             R"(,"type":"mysql","username":"shop"}})"},
        // Project servers
        {C::startServer(projectID), R"({"startServer":{"projectID":)" + P + "}}"},
        {C::stopServer(projectID), R"({"stopServer":{"projectID":)" + P + "}}"},
        {C::restartServer(projectID), R"({"restartServer":{"projectID":)" + P + "}}"},
        {C::getServerStatus(projectID), R"({"getServerStatus":{"projectID":)" + P + "}}"},
        // Network services and domains
        {C::startDNS(), R"({"startDNS":{}})"},
        {C::stopDNS(), R"({"stopDNS":{}})"},
        {C::startProxy(), R"({"startProxy":{}})"},
        {C::stopProxy(), R"({"stopProxy":{}})"},
        {C::enableTestRouting(), R"({"enableTestRouting":{}})"},
        {C::disableTestRouting(), R"({"disableTestRouting":{}})"},
        {C::addDomain(projectID, "shop.test", true),
         R"({"addDomain":{"hostname":"shop.test","projectID":)" + P + R"(,"ssl":true}})"},
        {C::removeDomain(projectID), R"({"removeDomain":{"projectID":)" + P + "}}"},
        // Environment variables
        {C::getEnvVars(projectID), R"({"getEnvVars":{"projectID":)" + P + "}}"},
        {C::setEnvVar(projectID, "PORT", "8081"),
         R"({"setEnvVar":{"key":"PORT","projectID":)" + P + R"(,"value":"8081"}})"},
        {C::setEnvVar(projectID, "DEBUG", "1", false),
         R"({"setEnvVar":{"enable":false,"key":"DEBUG","projectID":)" + P + R"(,"value":"1"}})"},
        {C::unsetEnvVar(projectID, "DEBUG"), R"({"unsetEnvVar":{"key":"DEBUG","projectID":)" + P + "}}"},
        // Mail
        {C::listMail(), R"({"listMail":{}})"},
        {C::deleteMail(mailID), R"({"deleteMail":{"id":)" + M + "}}"},
        {C::getMail(mailID), R"({"getMail":{"id":)" + M + "}}"},
        {C::clearMail(), R"({"clearMail":{}})"},
        {C::configureMail(true, 1025), R"({"configureMail":{"enabled":true,"port":1025}})"},
        // Migration
        {C::importMigration("/tmp/import", choices),
         R"({"importMigration":{"choices":{"excludedProjectIDs":[)" + O +
             R"(],"fallbackFolders":["\/home\/me\/Projects"],"pathOverrides":[)" + P +
             R"(,"\/srv\/shop"]},"directory":"\/tmp\/import"}})"},
        {C::cancelMigrationImport("/tmp/import"), R"({"cancelMigrationImport":{"directory":"\/tmp\/import"}})"},
        // Status, health and logs
        {C::status(), R"({"status":{}})"},
        {C::requestLog(projectID), R"({"requestLog":{"projectID":)" + P + "}}"},
        {C::health(), R"({"health":{}})"},
        {C::logs(QMServiceRef::server(projectID), 200, false),
         R"({"logs":{"follow":false,"lines":200,"service":{"server":{"projectID":)" + P + "}}}}"},
        {C::logs(QMServiceRef::dns(), -1, true), R"({"logs":{"follow":true,"lines":-1,"service":{"dns":{}}}})"},
        // Events
        {C::subscribe(QMEventKind::all), R"({"subscribe":{"_0":"all"}})"},
        {C::unsubscribe(QMEventKind::logs), R"({"unsubscribe":{"_0":"logs"}})"},
        // Daemon control
        {C::ping(), R"({"ping":{}})"},
        {C::shutdownDaemon(), R"({"shutdownDaemon":{}})"},
    };
}

}  // namespace

TEST(DaemonCommand, EveryCaseEncodesToItsGoldenFormAndBack) {
    // A set, so that a command with two entries, such as logs, counts once.
    std::set<std::string_view> covered;
    for (const auto& f : commandFixtures()) {
        qmtest::expectGolden(f.command, f.golden);
        covered.insert(qm::json::caseName(f.command));
    }
    // Fails when an alternative is added to the variant without an entry in the table above.
    EXPECT_EQ(covered.size(), std::variant_size_v<QMDaemonCommand::Variant>);
    // The fixed number also catches a command that vanishes from the variant and the table
    // together, which the comparison before it would let through. It has to be changed by hand
    // whenever a command is added or removed.
    EXPECT_EQ(covered.size(), 48u);
}

// An explicit null and a missing member must mean the same for optional values, so decoding and
// encoding again drops the nulls.
TEST(DaemonCommand, OptionalPayloadsReadAbsentWhenNull) {
    const std::string P = q(projectText);
    struct Case {
        std::string withNulls;
        std::string absent;
    };
    // The setEnvVar case has to stay first, because the end of the test decodes cases[0] again. In
    // the provisionDatabase case username is null and password is missing altogether; neither may
    // come back.
    const Case cases[] = {
        {R"({"setEnvVar":{"projectID":)" + P + R"(,"key":"K","value":"V","enable":null}})",
         R"({"setEnvVar":{"key":"K","projectID":)" + P + R"(,"value":"V"}})"},
        {R"({"createDatabase":{"name":"c","type":"redis","port":null,"username":null,"password":null}})",
         R"({"createDatabase":{"name":"c","type":"redis"}})"},
        {R"({"provisionDatabase":{"projectID":)" + P + R"(,"type":"mysql","isRedis":false,"username":null}})",
         R"({"provisionDatabase":{"isRedis":false,"projectID":)" + P + R"(,"type":"mysql"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.withNulls);
        // The inputs are not in alphabetical order, so this also shows that the order of the
        // incoming members is not kept.
        EXPECT_EQ(qm::json::toSocketText(qm::json::fromSocketText<QMDaemonCommand>(c.withNulls)), c.absent);
    }
    auto setEnvVar = qm::json::fromSocketText<QMDaemonCommand>(cases[0].withNulls);
    // Stops the test here on a wrong case, as std::get would otherwise throw.
    ASSERT_TRUE(std::holds_alternative<QMDaemonCommand::SetEnvVar>(setEnvVar.value));
    // Not given has to stay distinct from false, which would be encoded as a member of its own.
    EXPECT_EQ(std::get<QMDaemonCommand::SetEnvVar>(setEnvVar.value).enable, std::nullopt);
}

TEST(DaemonCommand, UnknownMembersAreIgnoredAtEveryLevel) {
    // pong is no command, so it is skipped and ping remains the one recognised key. Two known
    // commands side by side are an error, as the failure table below shows.
    auto c = qm::json::fromSocketText<QMDaemonCommand>(
        R"({"ping":{"extra":1},"pong":{}})");
    EXPECT_EQ(qm::json::caseName(c), "ping");
    // Strangers at four depths: x beside the project id, y beside the server case, z among the
    // arguments of logs and future beside the command itself. Their values are numbers, an array
    // and an object, so the type of an unknown member must not matter either.
    c = qm::json::fromSocketText<QMDaemonCommand>(
        R"({"logs":{"service":{"server":{"projectID":")" + projectText +
        R"(","x":2},"y":3},"lines":5,"follow":false,"z":[]},"future":{"a":1}})");
    EXPECT_EQ(qm::json::toSocketText(c),
              R"({"logs":{"follow":false,"lines":5,"service":{"server":{"projectID":")" + projectText + R"("}}}})");
}

TEST(DaemonCommand, DecodingFailures) {
    const std::string P = q(projectText);
    const std::string keys = qmtest::invalidNumberOfKeys;
    // The description is given only where the number of recognised keys is wrong; in the other
    // cases it is left empty.
    struct Case {
        std::string text;
        Kind kind;
        std::optional<std::string> description;
    };
    // A value of the wrong JSON type is a typeMismatch, while one of the right type with unusable
    // content is dataCorrupted: port "6379" is the former, port 10.5 the latter. A required member
    // gives keyNotFound when missing and valueNotFound when null, but a null in place of a
    // command's whole payload is a typeMismatch. The single entry in pathOverrides is a key
    // without its value, hence dataCorrupted.
    const Case cases[] = {
        {R"({"ping":{},"status":{}})", Kind::typeMismatch, keys},
        {R"({"pong":{}})", Kind::typeMismatch, keys},
        {R"({})", Kind::typeMismatch, keys},
        {R"({"ping":null})", Kind::typeMismatch, {}},
        {R"({"ping":true})", Kind::typeMismatch, {}},
        {R"({"subscribe":"all"})", Kind::typeMismatch, {}},
        {R"({"subscribe":{"_0":"everything"}})", Kind::dataCorrupted, {}},
        {R"({"subscribe":{"_0":"Servers"}})", Kind::dataCorrupted, {}},
        {R"({"subscribe":{}})", Kind::keyNotFound, {}},
        {R"({"startServer":{"projectID":5}})", Kind::typeMismatch, {}},
        {R"({"startServer":{"projectID":"not-a-uuid"}})", Kind::dataCorrupted, {}},
        {R"({"startServer":{"projectID":null}})", Kind::valueNotFound, {}},
        {R"({"removeProject":{"id":)" + P + R"(,"dropDatabase":"no","trashFolder":false}})", Kind::typeMismatch, {}},
        {R"({"removeProject":{"id":)" + P + R"(,"trashFolder":false}})", Kind::keyNotFound, {}},
        {R"({"createDatabase":{"name":"c","type":"oracle"}})", Kind::dataCorrupted, {}},
        {R"({"createDatabase":{"name":"c","type":"redis","port":"6379"}})", Kind::typeMismatch, {}},
        {R"({"configureMail":{"enabled":true,"port":10.5}})", Kind::dataCorrupted, {}},
        {R"({"forgetDatabases":{"ids":)" + P + "}}", Kind::typeMismatch, {}},
        {R"({"logs":{"service":{"server":{}},"lines":1,"follow":false}})", Kind::keyNotFound, {}},
        {R"({"logs":{"service":{"dns":{},"proxy":{}},"lines":1,"follow":false}})", Kind::typeMismatch, keys},
        {R"({"cleanBuildFolder":{"projectID":)" + P + R"(,"depth":"deep","stoppingServer":true}})",
         Kind::dataCorrupted, {}},
        {R"({"importMigration":{"directory":"\/tmp","choices":{"pathOverrides":[)" + P +
             R"(],"excludedProjectIDs":[],"fallbackFolders":[]}}})",
         Kind::dataCorrupted, {}},
        {R"(["ping"])", Kind::typeMismatch, {}},
    };
    for (const auto& c : cases) qmtest::expectDecodingFailure<QMDaemonCommand>(c.text, c.kind, c.description);
}
