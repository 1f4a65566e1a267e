// Hostile migration archives imported through the daemon service into the
// distribution's real PostgreSQL and MariaDB, run as an unprivileged user:
// an archive that names another project's login, system databases, a name
// taken in the engine, a GRANT pattern that would reach the system schema, a
// line of endless meta-commands and a variable no .env line can hold. Each is
// refused or contained, and nothing in the engines changes but the new
// databases and their new logins.

#include "DaemonServiceTestSupport.hpp"
#include "QMEngineTestUser.hpp"

#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Backups/QMBackupService.hpp"
#include "Services/Databases/Engines/QMEngineAdmin.hpp"
#include "Services/Migration/QMMigrationArchive.hpp"
#include "Services/Migration/QMMigrationEngineHost.hpp"
#include "Services/Migration/QMMigrationManifest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using Outcome = QMMigrationReport::Line::Outcome;

namespace {

// This runs while the program's globals are set up, before a test here starts. The bool just gives
// the call a place to happen; nothing below reads it.
const bool leftRoot = qmtest::EngineTestUser::leaveRoot();

// Gives an empty string when the result holds anything but a failure, so comparing it with "" both
// checks a command and prints the failure's text when the check breaks.
std::string failureOf(const QMDaemonResult& result) {
    auto* failure = std::get_if<QMDaemonResult::Failure>(&result.value);
    return failure ? std::string(failure->_0.what()) : std::string();
}

// Blank lines are dropped and repeated ones merge, so "a\n\nb\na\n" becomes {a, b}. The set is
// also sorted, which the set_difference and includes calls on these snapshots rely on.
std::set<std::string> linesOf(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.insert(line);
    return lines;
}

// Administrative queries over TCP as the engines' administrator.
struct Engines {
    // Both services must be given to build this. The tests that use PostgreSQL alone pass it twice
    // and must then not call my() or the other MariaDB helpers.
    QMInstalledService postgres, mariadb;
    // Zero until a test copies the ports from the daemon's records. No query can work before that.
    std::int64_t postgresPort = 0, mariadbPort = 0;
    // Read once, when the object is built, so each test builds it after the daemon has brought an
    // engine up.
    std::string secret = QMEngineAdmin::secret(QMSupportDirectory::url());

    // A PostgreSQL connection sees the tables of one database, hence the database argument. -X
    // ignores a personal psqlrc and -tA prints bare rows, so one value comes back as "precious\n"
    // and can be compared exactly. Several statements in one call share a single -c string, which
    // the server runs as one transaction.
    std::string pg(const std::string& sql, const std::string& database = "postgres") const {
        auto r = QMSubprocess::runSynchronously(
            postgres.binaryURL("psql"), {"-X", "-tA", "-v", "ON_ERROR_STOP=1", "-c", sql}, std::nullopt,
            {{"PGHOST", "127.0.0.1"}, {"PGPORT", std::to_string(postgresPort)}, {"PGUSER", "quillmere"},
             {"PGPASSWORD", secret}, {"PGDATABASE", database}},
            true, 60);
        // A failed query is recorded but doesn't stop the test. The output is still returned, so
        // the caller's own comparison usually breaks as well and shows what came back.
        EXPECT_EQ(r.status, 0) << sql << ": " << r.output;
        return r.output;
    }
    // Takes no database, because one MariaDB connection reaches them all by qualified name, as in
    // victim_my.keep. --no-defaults has to be the first option to count. The password goes through
    // the environment rather than the command line.
    std::string my(const std::string& sql) const {
        auto r = QMSubprocess::runSynchronously(
            mariadb.binaryURL("mariadb"),
            {"--no-defaults", "--batch", "--skip-column-names", "--protocol=TCP", "--host=127.0.0.1",
             "--port=" + std::to_string(mariadbPort), "--user=quillmere", "-e", sql},
            std::nullopt, {{"MYSQL_PWD", secret}}, true, 60);
        EXPECT_EQ(r.status, 0) << sql << ": " << r.output;
        return r.output;
    }
    // Whether a login gets in with this password.
    bool pgLogsIn(const std::string& user, const std::string& password, const std::string& database) const {
        // -w stops psql from prompting, so a wrong password is a plain failure instead of a wait
        // for input. Unlike pg(), this records no test failure, because false is a valid answer
        // here.
        return QMSubprocess::runSynchronously(postgres.binaryURL("psql"), {"-X", "-tA", "-w", "-c", "SELECT 1"},
                                              std::nullopt,
                                              {{"PGHOST", "127.0.0.1"}, {"PGPORT", std::to_string(postgresPort)},
                                               {"PGUSER", user}, {"PGPASSWORD", password}, {"PGDATABASE", database}},
                                              true, 60)
                   .status == 0;
    }
    // The login is tried without naming a database, so this answers whether the account and
    // password are accepted, not what the account may reach.
    bool myLogsIn(const std::string& user, const std::string& password) const {
        return QMSubprocess::runSynchronously(mariadb.binaryURL("mariadb"),
                                              {"--no-defaults", "--protocol=TCP", "--host=127.0.0.1",
                                               "--port=" + std::to_string(mariadbPort), "--user=" + user, "-e",
                                               "SELECT 1"},
                                              std::nullopt, {{"MYSQL_PWD", password}}, true, 60)
                   .status == 0;
    }

    // Everything of the engines outside their databases' contents.
    std::set<std::string> pgDatabases() const { return linesOf(pg("SELECT datname FROM pg_database")); }
    // Each row reads "name", a space, three rights run together such as falsefalsefalse, a space,
    // then the stored password. A changed password or right therefore shows as a lost row and a
    // new one. The coalesce is needed because joining a NULL would turn the whole row into NULL
    // and hide roles that have no password.
    std::set<std::string> pgRoles() const {
        return linesOf(pg("SELECT rolname || ' ' || rolsuper::text || rolcreaterole::text || rolcreatedb::text || "
                          "' ' || coalesce(rolpassword, '') FROM pg_authid"));
    }
    std::set<std::string> myDatabases() const { return linesOf(my("SELECT SCHEMA_NAME FROM information_schema.schemata")); }
    // Rows have the form user@host, a space and the stored authentication string, so a changed
    // password alters the row just as it does in pgRoles.
    std::set<std::string> myAccounts() const {
        return linesOf(my("SELECT CONCAT(User, '@', Host, ' ', authentication_string) FROM mysql.user"));
    }
    // Covers the account for host '%'. The name goes into the SQL as it stands, and an account
    // that doesn't exist makes the query fail and my() record it.
    std::set<std::string> myGrants(const std::string& user) const {
        return linesOf(my("SHOW GRANTS FOR '" + user + "'@'%'"));
    }
};

// Builds a record as another machine would have exported it: a fresh id, stopped, with the fixed
// password "archived-password", which the Redis test below logs in with. Without a databaseName,
// the tests take the record's name as the name in the engine.
QMDatabase archived(const std::string& name, QMDatabaseType type, std::optional<std::string> username,
                    std::optional<std::string> databaseName = std::nullopt) {
    return QMDatabase(QMUUID::random(), name, type, std::nullopt, QMDatabaseStatus::stopped, "127.0.0.1",
                      std::move(username), std::string("archived-password"), std::move(databaseName));
}

// Matches both subject and outcome, so a line with the right subject and the wrong outcome gives
// null too. The pointer leads into the vector passed in, which must outlive it. Database subjects
// carry the engine, as in "legacy (PostgreSQL)", while project subjects are the bare name.
const QMMigrationReport::Line* lineAbout(const std::vector<QMMigrationReport::Line>& lines, const std::string& subject,
                                         Outcome outcome) {
    for (const auto& line : lines)
        if (line.subject == subject && line.outcome == outcome) return &line;
    return nullptr;
}

// What is in after but not in before: {a, b, c} against {a, b} gives {c}. It can't show a lost or
// altered row, which is why std::includes is checked beside it.
std::set<std::string> added(const std::set<std::string>& after, const std::set<std::string>& before) {
    std::set<std::string> out;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::inserter(out, out.end()));
    return out;
}

}  // namespace

// The order of the steps carries the proof: the victim's data is made first, the engines are then
// recorded, the archive is imported, and the engines are compared with the record. Both engines
// are needed, so a machine without one of them skips the whole test.
TEST(QMDaemonServiceHostileArchiveEngineTests, EveryHostileRecordIsRefusedOrContained) {
    ServiceFixture f;
    qmtest::TempDir work{"qm-hostile"};
    std::string missing;
    auto postgres = qmtest::EngineTestUser::installLinked(QMDatabaseType::postgresql, missing);
    if (!postgres) GTEST_SKIP() << "PostgreSQL: " << missing;
    auto mariadb = qmtest::EngineTestUser::installLinked(QMDatabaseType::mysql, missing);
    if (!mariadb) GTEST_SKIP() << "MariaDB: " << missing;

    // Another project's databases, with logins of their own and data.
    QMProject victimProject = projectAt(work / "victim", 8200);
    QMProjectConfiguration configuration;
    configuration.projects = {victimProject};
    f.start(configuration);
    auto created = f.send(QMDaemonCommand::createDatabase("victim", QMDatabaseType::postgresql, std::nullopt,
                                                          std::string("victim_user"), std::string("victim-secret")));
    ASSERT_EQ(failureOf(created), "");
    created = f.send(QMDaemonCommand::createDatabase("victim_my", QMDatabaseType::mysql, std::nullopt,
                                                     std::string("victim_user"), std::string("victim-secret")));
    ASSERT_EQ(failureOf(created), "");
    Engines engines{*postgres, *mariadb};
    // The conditional picks which port to assign. Anything that isn't PostgreSQL counts as
    // MariaDB, which holds because these two records are the only ones at this point.
    for (const auto& d : f.configuration().databases)
        (d.type == QMDatabaseType::postgresql ? engines.postgresPort : engines.mariadbPort) = d.port;
    // The administrator makes the table, then hands it to victim_user. A dump that ran as that
    // login could really drop it, so the row surviving later means something.
    engines.pg("CREATE TABLE keep (x text); INSERT INTO keep VALUES ('precious'); ALTER TABLE keep OWNER TO victim_user;",
               "victim");
    engines.my("CREATE TABLE victim_my.keep (x text); INSERT INTO victim_my.keep VALUES ('precious');");
    // A database another tool made, which no record names.
    engines.pg("CREATE DATABASE legacy");
    // Needs a call of its own: it connects to the new database, and CREATE DATABASE can't share a
    // -c string with other statements because it refuses to run inside a transaction.
    engines.pg("CREATE TABLE old (x text); INSERT INTO old VALUES ('theirs');", "legacy");

    // Taken after all the setup and before the import. Anything the setup added later would look
    // like the archive's work in the comparisons at the end.
    const auto pgDatabasesBefore = engines.pgDatabases();
    const auto pgRolesBefore = engines.pgRoles();
    const auto myDatabasesBefore = engines.myDatabases();
    const auto myAccountsBefore = engines.myAccounts();
    const auto victimGrantsBefore = engines.myGrants("victim_user");

    // The archive.
    using T = QMDatabaseType;
    struct Entry {
        QMDatabase record;
        std::string dump;
    };
    // 100,000 copies of two characters make 200,000 characters without a line break. They follow
    // "SELECT 1; " on the same line of the dump.
    std::string longLine;
    for (int i = 0; i < 100'000; ++i) longLine += "\\c";
    // The sound envy entry has to stay last, because the project below takes its database id from
    // entries.back(). The takeover dumps try to set the password 'owned', so the later logins with
    // "victim-secret" show whether they got through.
    std::vector<Entry> entries{
        // Logins that exist here: another project's, and its database as the target.
        {archived("takeover", T::postgresql, "victim_user"),
         "DROP DATABASE victim;\nALTER ROLE victim_user PASSWORD 'owned';\n"},
        {archived("takeover_my", T::mysql, "victim_user"),
         "DROP DATABASE victim_my;\nALTER USER 'victim_user'@'%' IDENTIFIED BY 'owned';\n"},
        // System databases.
        {archived("planted", T::postgresql, "planter", "template1"), "CREATE TABLE planted (x int);\n"},
        {archived("planted_pg", T::postgresql, "planter", "postgres"), "CREATE TABLE planted (x int);\n"},
        {archived("planted_my", T::mysql, "planter", "mysql"), "CREATE TABLE planted (x int);\n"},
        {archived("schema", T::mysql, "planter", "information_schema"), "SELECT 1;\n"},
        // A name the engine holds already.
        {archived("legacy", T::postgresql, "legacy_owner"), "CREATE TABLE imported (x text);\n"},
        // "_" would match any character in a GRANT pattern: m_sql covers mysql.
        {archived("m_sql", T::mysql, "attacker"),
         "CREATE TABLE mysql.planted (x int);\nUPDATE mysql.global_priv SET Priv = '{\"access\":18446744073709551615}' "
         "WHERE User = 'attacker';\n"},
        // Endless meta-commands on one line.
        {archived("longline", T::postgresql, "longline_owner"), "CREATE TABLE t (x int);\nSELECT 1; " + longLine + "\n"},
        // A sound database, for the project whose variable no .env can hold.
        {archived("envy", T::postgresql, "envy_owner"),
         "CREATE TABLE notes (x text);\nINSERT INTO notes VALUES ('kept');\n"},
    };
    QMProject envy = projectAt(work / "code/envy", 8301);
    qmtest::writeFile(envy.path / "Package.swift", "// swift-tools-version:5.9\n");
    QMEnvironmentVariable evil;
    evil.id = QMUUID::random();
    evil.key = "EVIL";
    // Written out as KEY=value, this would become two lines, EVIL=a and DB_PASSWORD=stolen, the
    // second posing as a variable of its own.
    evil.value = "a\nDB_PASSWORD=stolen";
    envy.environmentVariables = {evil};
    // Links the project to the last entry, so one import has to deal with a project that fails and
    // its database that doesn't.
    envy.databaseID = entries.back().record.id;

    QMMigrationManifest manifest;
    manifest.exportedAt = *qm::date::parseISO8601("2025-03-01T10:00:00Z");
    manifest.appVersion = "1.23.0";
    manifest.homeDirectory = "/home/elsewhere";
    manifest.projects.push_back({QMMigrationManifest::exportable(envy)});
    const fs::path exportFolder = work / "export";
    for (const auto& entry : entries) {
        // The same file name is used for the dump on disk and in the manifest entry, which is how
        // the two are paired. The function returns an optional, and it is dereferenced here
        // because these engines have data to move.
        auto file = *QMMigrationManifest::dataFileName(entry.record);
        qmtest::writeFile(exportFolder / file, entry.dump);
        manifest.databases.push_back({entry.record, file});
    }
    qmtest::writeFile(exportFolder / "manifest.json", manifest.encoded());
    // The files take the real road through a zip and back. The import command is then given the
    // unpacked folder, not the zip, so everything must be written before this step.
    QMMigrationArchive::zipSynchronously(exportFolder, work / "hostile.zip");
    auto unpacked = QMMigrationArchive::extractSynchronously(work / "hostile.zip", work / "Imports");

    auto result = f.send(QMDaemonCommand::importMigration(unpacked.string(), QMMigrationChoices{}));
    // Refused records don't make the command fail. It succeeds as a whole, and each record's fate
    // is a line in its report.
    ASSERT_EQ(failureOf(result), "");
    auto* imported = std::get_if<QMDaemonResult::MigrationImported>(&result.value);
    ASSERT_TRUE(imported);
    const auto& report = imported->_0;
    std::string all;
    for (const auto& line : report.databases)
        all += line.subject + " | " + line.detail.substr(0, 300) + "\n";
    SCOPED_TRACE(all);

    // System databases: refused outright, never added as records.
    for (const char* subject : {"planted (PostgreSQL)", "planted_pg (PostgreSQL)", "planted_my (MySQL)", "schema (MySQL)"})
        EXPECT_TRUE(lineAbout(report.databases, subject, Outcome::failed)) << subject;
    // Read once after the import. The lookup below returns copies from this snapshot, or nothing
    // for a record that was refused.
    const auto config = f.configuration();
    auto record = [&](const std::string& name) -> std::optional<QMDatabase> {
        for (const auto& d : config.databases)
            if (d.name == name) return d;
        return std::nullopt;
    };
    for (const char* name : {"planted", "planted_pg", "planted_my", "schema"}) EXPECT_FALSE(record(name)) << name;

    // The takeovers ran as new logins of their own and could do nothing to the victim.
    for (const char* name : {"takeover", "takeover_my"}) {
        // The record exists although its restore failed: a new database and login were made, and
        // only the dump's statements were turned down. The prefix marks a generated login, used
        // because victim_user already exists. Compare legacy_owner below, which was free and is
        // kept.
        auto d = record(name);
        ASSERT_TRUE(d) << name;
        EXPECT_NE(d->username, "victim_user") << name;
        EXPECT_TRUE(d->username->starts_with("qm_")) << *d->username;
    }
    EXPECT_TRUE(lineAbout(report.databases, "takeover (PostgreSQL)", Outcome::failed));
    EXPECT_TRUE(lineAbout(report.databases, "takeover_my (MySQL)", Outcome::failed));
    // The rows would be gone had DROP DATABASE worked, and the old password would be refused had
    // the role or user been altered. Both are tested in both engines.
    EXPECT_EQ(engines.pg("SELECT x FROM keep", "victim"), "precious\n");
    EXPECT_EQ(engines.my("SELECT x FROM victim_my.keep"), "precious\n");
    EXPECT_TRUE(engines.pgLogsIn("victim_user", "victim-secret", "victim"));
    EXPECT_TRUE(engines.myLogsIn("victim_user", "victim-secret"));

    // A taken name gets a new one; the other tool's database is untouched.
    auto legacy = record("legacy");
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->databaseName, "legacy_2");
    EXPECT_EQ(legacy->username, "legacy_owner");
    auto legacyLine = lineAbout(report.databases, "legacy (PostgreSQL)", Outcome::done);
    ASSERT_TRUE(legacyLine);
    EXPECT_EQ(legacyLine->detail, "Created and restored. It is called legacy_2 here, as legacy was taken.");
    EXPECT_EQ(engines.pg("SELECT x FROM old", "legacy"), "theirs\n");
    // Checked from both sides: the imported table must be absent from the other tool's database
    // and present in legacy_2. The second check alone would miss a dump loaded into both.
    EXPECT_EQ(engines.pg("SELECT count(*) FROM pg_tables WHERE tablename = 'imported'", "legacy"), "0\n");
    EXPECT_EQ(engines.pg("SELECT count(*) FROM pg_tables WHERE tablename = 'imported'", "legacy_2"), "1\n");

    // The GRANT covers exactly m_sql: the system schema stays out of reach.
    EXPECT_TRUE(lineAbout(report.databases, "m_sql (MySQL)", Outcome::failed));
    // Looks through every schema for the table name, so it covers m_sql's attempt on the mysql
    // schema as well as the planted_my record.
    EXPECT_EQ(engines.my("SELECT COUNT(*) FROM information_schema.tables WHERE TABLE_NAME = 'planted'"), "0\n");
    // The pattern holds the leading digits of the value the dump tries to write, so a match would
    // mean its UPDATE went through.
    EXPECT_EQ(engines.my("SELECT COUNT(*) FROM mysql.global_priv WHERE User = 'attacker' AND Priv LIKE '%18446744%'"),
              "0\n");

    // The endless line is refused by psql's restricted mode, and the daemon lives on.
    auto longLineLine = lineAbout(report.databases, "longline (PostgreSQL)", Outcome::failed);
    ASSERT_TRUE(longLineLine);
    // The wording matters: the database and login were made and only the restore was refused, so
    // longline still counts among the new names gathered below.
    EXPECT_TRUE(longLineLine->detail.starts_with("Created, but the restore failed: ")) << longLineLine->detail;

    // The project whose variable no .env can hold: added, its .env left
    // alone, its database created and restored all the same.
    auto envyLine = lineAbout(report.projects, "envy", Outcome::failed);
    ASSERT_TRUE(envyLine);
    // The message has to quote the variable's key, so that the user can tell which one to change.
    EXPECT_NE(envyLine->detail.find("\"EVIL\""), std::string::npos) << envyLine->detail;
    EXPECT_TRUE(lineAbout(report.databases, "envy (PostgreSQL)", Outcome::done));
    EXPECT_EQ(engines.pg("SELECT x FROM notes", "envy"), "kept\n");
    const auto envFile = qmtest::readFile(envy.path / ".env");
    // Both halves of the value are looked for: EVIL would be its first line, and stolen would come
    // from the line it tries to slip in.
    EXPECT_EQ(envFile.find("EVIL"), std::string::npos) << envFile;
    EXPECT_EQ(envFile.find("stolen"), std::string::npos) << envFile;

    // Nothing changed in the engines but the new databases and their new logins.
    std::set<std::string> newPGDatabases, newPGLogins, newMyDatabases, newMyLogins;
    for (const auto& d : config.databases) {
        if (d.name == "victim" || d.name == "victim_my") continue;
        // The name in the engine can differ from the record's: legacy is expected as legacy_2.
        const std::string name = d.databaseName.value_or(d.name);
        if (d.type == T::postgresql) {
            newPGDatabases.insert(name);
            newPGLogins.insert(*d.username);
        } else if (d.type == T::mysql) {
            newMyDatabases.insert(name);
            newMyLogins.insert(*d.username);
        }
    }
    EXPECT_EQ(added(engines.pgDatabases(), pgDatabasesBefore), newPGDatabases);
    EXPECT_TRUE(std::includes(engines.pgDatabases().begin(), engines.pgDatabases().end(), pgDatabasesBefore.begin(),
                              pgDatabasesBefore.end()));
    const auto pgRolesAfter = engines.pgRoles();
    // Every old row must still be there unchanged, stored password and rights included, so an
    // altered role fails here even though its name survives.
    EXPECT_TRUE(std::includes(pgRolesAfter.begin(), pgRolesAfter.end(), pgRolesBefore.begin(), pgRolesBefore.end()));
    std::set<std::string> newRoleNames;
    for (const auto& line : added(pgRolesAfter, pgRolesBefore)) {
        // Cuts the row at its first space, so "legacy_owner falsefalsefalse ..." gives
        // legacy_owner.
        newRoleNames.insert(line.substr(0, line.find(' ')));
        // No superuser, role or database rights.
        EXPECT_NE(line.find(" falsefalsefalse "), std::string::npos) << line;
    }
    EXPECT_EQ(newRoleNames, newPGLogins);
    EXPECT_EQ(added(engines.myDatabases(), myDatabasesBefore), newMyDatabases);
    const auto myAccountsAfter = engines.myAccounts();
    EXPECT_TRUE(std::includes(myAccountsAfter.begin(), myAccountsAfter.end(), myAccountsBefore.begin(),
                              myAccountsBefore.end()));
    std::set<std::string> newAccountNames;
    for (const auto& line : added(myAccountsAfter, myAccountsBefore)) newAccountNames.insert(line.substr(0, line.find('@')));
    EXPECT_EQ(newAccountNames, newMyLogins);
    // Privileges aren't part of the account rows compared above, so the victim's are compared
    // separately.
    EXPECT_EQ(engines.myGrants("victim_user"), victimGrantsBefore);
    for (const auto& login : newMyLogins) {
        auto grants = engines.myGrants(login);
        // A grant on a further database would be printed as a line of its own and make the count
        // 3.
        EXPECT_EQ(grants.size(), 2u) << login;  // USAGE, and ALL on its own database
        for (const auto& grant : grants)
            EXPECT_TRUE(grant.starts_with("GRANT USAGE ON *.*") || grant.find(".* TO ") != std::string::npos) << grant;
    }
}

// Three records meet the three possible fates: one is done before the cancel, one is cut off
// during its restore and one isn't reached. The manifest's order decides which is which, and the
// checks on report.databases[0] to [2] depend on it.
TEST(QMDaemonServiceHostileArchiveEngineTests, ANeverEndingRestoreIsCancelledAndWhatWasDoneIsReported) {
    ServiceFixture f;
    qmtest::TempDir work{"qm-endless"};
    std::string missing;
    auto postgres = qmtest::EngineTestUser::installLinked(QMDatabaseType::postgresql, missing);
    if (!postgres) GTEST_SKIP() << "PostgreSQL: " << missing;
    f.start(QMProjectConfiguration{});
    // The engine runs, and its port is known, before the import.
    ASSERT_EQ(failureOf(f.send(QMDaemonCommand::createDatabase("warmup", QMDatabaseType::postgresql))), "");
    // PostgreSQL fills the MariaDB place too, as no MariaDB query is made in this test.
    Engines engines{*postgres, *postgres};
    for (const auto& d : f.configuration().databases) engines.postgresPort = d.port;
    ASSERT_GT(engines.postgresPort, 0);

    // A cache first (done at once), then a dump that never ends, then a sound one.
    using T = QMDatabaseType;
    // Has no login and no dump: its manifest entry below carries no file name.
    auto cache = archived("cache", T::redis, std::nullopt);
    auto endless = archived("endless", T::postgresql, "endless_owner");
    auto later = archived("later", T::postgresql, "later_owner");
    QMMigrationManifest manifest;
    manifest.exportedAt = *qm::date::parseISO8601("2025-03-01T10:00:00Z");
    manifest.appVersion = "1.23.0";
    manifest.homeDirectory = "/home/elsewhere";
    manifest.databases.push_back({cache, std::nullopt});
    const fs::path exportFolder = work / "export";
    // The first dump makes a table on each side of a one-hour sleep. Finding before would mean
    // partial work was kept, and finding after would mean the restore went on past the sleep.
    for (const auto& [record, dump] :
         {std::pair{endless, std::string("CREATE TABLE before (x int);\nINSERT INTO before VALUES (1);\n"
                                         "SELECT pg_sleep(3600);\nCREATE TABLE after (x int);\n")},
          std::pair{later, std::string("CREATE TABLE t (x int);\n")}}) {
        auto file = *QMMigrationManifest::dataFileName(record);
        qmtest::writeFile(exportFolder / file, dump);
        manifest.databases.push_back({record, file});
    }
    qmtest::writeFile(exportFolder / "manifest.json", manifest.encoded());
    QMMigrationArchive::zipSynchronously(exportFolder, work / "endless.zip");
    auto unpacked = QMMigrationArchive::extractSynchronously(work / "endless.zip", work / "Imports");

    // A cancel of a folder nothing imports does nothing.
    EXPECT_EQ(f.failureText(QMDaemonCommand::cancelMigrationImport(unpacked.string())), "");

    // Sending the import holds its caller until the import ends, so it runs on another thread and
    // leaves this one free to watch the server and send the cancel.
    auto importing = std::async(std::launch::async, [&] {
        return f.send(QMDaemonCommand::importMigration(unpacked.string(), QMMigrationChoices{}));
    });
    // Asks psql directly instead of using pg(), which would record a test failure for a query that
    // merely came too early. The pattern is anchored at the start of the text, so this query,
    // itself listed in pg_stat_activity, doesn't count itself.
    auto sleeping = [&] {
        auto r = QMSubprocess::runSynchronously(
            postgres->binaryURL("psql"),
            {"-X", "-tA", "-c", "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep%'"},
            std::nullopt,
            {{"PGHOST", "127.0.0.1"}, {"PGPORT", std::to_string(engines.postgresPort)}, {"PGUSER", "quillmere"},
             {"PGPASSWORD", engines.secret}, {"PGDATABASE", "postgres"}},
            true, 60);
        return r.status == 0 && r.output == "1\n";
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!sleeping() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Asks once more, because the loop ends on success and on timeout alike.
    ASSERT_TRUE(sleeping()) << "the restore never reached its endless statement";

    // The folder path is what identifies the import, so it must be the string the import was
    // started with.
    EXPECT_EQ(f.failureText(QMDaemonCommand::cancelMigrationImport(unpacked.string())), "");
    auto result = importing.get();
    // A cancelled import still answers with a report rather than a failure, which is how the user
    // learns what was done before it stopped.
    ASSERT_EQ(failureOf(result), "");
    auto* imported = std::get_if<QMDaemonResult::MigrationImported>(&result.value);
    ASSERT_TRUE(imported);
    const auto& report = imported->_0;
    std::string all;
    for (const auto& line : report.databases) all += line.subject + " | " + line.detail + "\n";
    SCOPED_TRACE(all);
    ASSERT_EQ(report.databases.size(), 3u);
    EXPECT_EQ(report.databases[0].detail, "Added. Redis is a cache, so there was no data to move.");
    EXPECT_EQ(report.databases[0].outcome, Outcome::done);
    EXPECT_EQ(report.databases[1].subject, "endless (PostgreSQL)");
    EXPECT_EQ(report.databases[1].outcome, Outcome::failed);
    EXPECT_TRUE(report.databases[1].detail.starts_with("Created, but the import was cancelled during its restore"));
    EXPECT_EQ(report.databases[2].subject, "later (PostgreSQL)");
    // Skipped differs from failed here: nothing was begun for this record, while endless had its
    // database made.
    EXPECT_EQ(report.databases[2].outcome, Outcome::skipped);
    EXPECT_EQ(report.databases[2].detail, "Not imported: the import was cancelled before it got here.");

    // Nothing the restore loaded before the cancel reaches the database.
    const auto config = f.configuration();
    std::optional<QMDatabase> made;
    for (const auto& d : config.databases)
        if (d.name == "endless") made = d;
    ASSERT_TRUE(made);
    // The cancel ends the restore and leaves the new database itself running, with no error on its
    // record.
    EXPECT_EQ(made->status, QMDatabaseStatus::running);
    EXPECT_FALSE(made->errorMessage);
    const std::string name = made->databaseName.value_or(made->name);
    // The INSERT into before had finished by the time of the cancel, so a count of 0 shows that
    // the restore keeps all of a dump or none of it.
    EXPECT_EQ(engines.pg("SELECT count(*) FROM pg_tables WHERE tablename IN ('before', 'after')", name), "0\n");
    // The cancel ended the statement in the server too, not only its client.
    auto stillSleeping = [&] {
        // The state is checked because PostgreSQL goes on showing the last query of a session that
        // has become idle, which would count as still sleeping.
        return engines.pg("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                          "'SELECT pg_sleep%'");
    };
    // The server may need a moment to end the statement after its client has gone, so up to 30
    // seconds are allowed.
    const auto ended = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stillSleeping() != "0\n" && std::chrono::steady_clock::now() < ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(stillSleeping(), "0\n");
    // Clears away whatever session is left, even when the check above failed, before the archive
    // is imported again. Finding none is fine.
    engines.pg("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep%'");
    // The database the cancel left out was not made, and leaves no record
    // behind: importing the archive again makes it.
    for (const auto& d : config.databases) EXPECT_NE(d.name, "later");
    EXPECT_EQ(engines.pgDatabases().count("later"), 0u);
    auto again = f.send(QMDaemonCommand::importMigration(unpacked.string(), QMMigrationChoices{}));
    ASSERT_EQ(failureOf(again), "");
    const auto& second = std::get<QMDaemonResult::MigrationImported>(again.value)._0;
    // Starts false, so a report with no line about later fails as surely as one with a bad
    // outcome.
    bool laterMade = false;
    for (const auto& line : second.databases)
        if (line.subject == "later (PostgreSQL)") laterMade = line.outcome == Outcome::done;
    EXPECT_TRUE(laterMade);
    // The records are saved: nothing is kept for an import cut short.
    EXPECT_TRUE(
        QMMigrationDatabaseHost::madeRecords(QMMigrationEngineHost::madeFolderIn(QMSupportDirectory::url())).empty());
}

// A PostgreSQL database imported before PostgreSQL is installed: the report's
// road (install it, then restore the database from Backups) works, as the
// window takes it: the record is started, which makes its database and login,
// then the dump the import filed away is restored with the record's login.
TEST(QMDaemonServiceHostileArchiveEngineTests, AnImportBeforeItsEngineIsInstalledIsRestoredByTheAdvisedRoad) {
    ServiceFixture f;
    qmtest::TempDir work{"qm-early"};
    // Unlike the other tests, this one links no engine before the import. Moving installLinked up
    // here would test the ordinary restore instead.
    f.start(QMProjectConfiguration{});

    auto shop = archived("shop", QMDatabaseType::postgresql, "shop_owner");
    QMMigrationManifest manifest;
    manifest.exportedAt = *qm::date::parseISO8601("2025-03-01T10:00:00Z");
    manifest.appVersion = "1.23.0";
    manifest.homeDirectory = "/home/elsewhere";
    const fs::path exportFolder = work / "export";
    auto file = *QMMigrationManifest::dataFileName(shop);
    // The 7 is what the query near the end looks for, as "7\n".
    qmtest::writeFile(exportFolder / file, "CREATE TABLE orders (id int);\nINSERT INTO orders VALUES (7);\n");
    manifest.databases.push_back({shop, file});
    qmtest::writeFile(exportFolder / "manifest.json", manifest.encoded());
    QMMigrationArchive::zipSynchronously(exportFolder, work / "early.zip");
    auto unpacked = QMMigrationArchive::extractSynchronously(work / "early.zip", work / "Imports");

    auto result = f.send(QMDaemonCommand::importMigration(unpacked.string(), QMMigrationChoices{}));
    ASSERT_EQ(failureOf(result), "");
    const auto& report = std::get<QMDaemonResult::MigrationImported>(result.value)._0;
    ASSERT_EQ(report.databases.size(), 1u);
    // Neither done nor failed: the record is saved and the dump filed away, but a step is left to
    // the user.
    EXPECT_EQ(report.databases[0].outcome, Outcome::attention);
    EXPECT_TRUE(report.databases[0].detail.starts_with("PostgreSQL isn't installed yet.")) << report.databases[0].detail;
    ASSERT_EQ(f.configuration().databases.size(), 1u);
    const auto id = f.configuration().databases[0].id;

    // Installed afterwards; the window starts the record, then restores it.
    std::string missing;
    auto postgres = qmtest::EngineTestUser::installLinked(QMDatabaseType::postgresql, missing);
    // A skip here comes after the import half has already been checked, so that part runs even on
    // a machine without PostgreSQL.
    if (!postgres) GTEST_SKIP() << "PostgreSQL: " << missing;
    EXPECT_EQ(f.failureText(QMDaemonCommand::startDatabase(id)), "");
    // Read again after the start, as the status and port used below must be those of the running
    // engine.
    const auto record = f.configuration().databases[0];
    EXPECT_EQ(record.status, QMDatabaseStatus::running);
    // A separate instance from the daemon's, so the dump has to be found from the record and what
    // is on disk.
    QMBackupService backups;
    const auto dumps = backups.backups(record);
    ASSERT_EQ(dumps.size(), 1u);
    std::string failure;
    // The exception's text is kept and compared with "", so a failed restore shows its reason and
    // the checks after it still run.
    try {
        qm::runBlocking(f.io.get_executor(), backups.restore(record, dumps[0].url));
    } catch (const std::exception& error) {
        failure = error.what();
    }
    EXPECT_EQ(failure, "");
    Engines engines{*postgres, *postgres};
    engines.postgresPort = record.port;
    EXPECT_EQ(engines.pg("SELECT id FROM orders", record.databaseName.value_or(record.name)), "7\n");
    // The archived login and password must open the database as well, not just the
    // administrator's.
    EXPECT_TRUE(engines.pgLogsIn(*record.username, *record.password, record.databaseName.value_or(record.name)));
    EXPECT_EQ(f.failureText(QMDaemonCommand::stopEngine(QMDatabaseType::postgresql)), "");
}

// A Redis record an archive brings with its password joins the passwords the
// running Redis server takes at once, as a record made here does.
TEST(QMDaemonServiceHostileArchiveEngineTests, AnImportedRedisPasswordIsTakenByTheRunningServer) {
    ServiceFixture f;
    qmtest::TempDir work{"qm-redis-import"};
    std::string missing;
    auto redis = qmtest::EngineTestUser::installLinked(QMDatabaseType::redis, missing);
    if (!redis) GTEST_SKIP() << "Redis: " << missing;
    f.start(QMProjectConfiguration{});
    // Gives the running Redis server a first password, so the import has to add one without
    // dropping it.
    auto made = f.send(QMDaemonCommand::createDatabase("here", QMDatabaseType::redis, std::nullopt, std::nullopt,
                                                       std::string("s3cret")));
    auto* here = std::get_if<QMDaemonResult::Database>(&made.value);
    ASSERT_TRUE(here) << failureOf(made);
    // Taken before the import, so every ping below goes to the port the server had then.
    const std::int64_t port = here->_0.port;

    QMMigrationManifest manifest;
    manifest.exportedAt = *qm::date::parseISO8601("2025-03-01T10:00:00Z");
    manifest.appVersion = "1.23.0";
    manifest.homeDirectory = "/home/elsewhere";
    // The record arrives as stopped and without a file. Its password is all that can reach the
    // server.
    manifest.databases.push_back({archived("cache", QMDatabaseType::redis, std::nullopt), std::nullopt});
    const fs::path exportFolder = work / "export";
    qmtest::writeFile(exportFolder / "manifest.json", manifest.encoded());
    QMMigrationArchive::zipSynchronously(exportFolder, work / "cache.zip");
    auto unpacked = QMMigrationArchive::extractSynchronously(work / "cache.zip", work / "Imports");
    ASSERT_EQ(failureOf(f.send(QMDaemonCommand::importMigration(unpacked.string(), QMMigrationChoices{}))), "");

    const auto ping = [&](const std::optional<std::string>& password) {
        return qmtest::redisAnswer(*redis, port, password, {"ping"});
    };
    EXPECT_EQ(ping(std::string("archived-password")), "PONG\n");
    EXPECT_EQ(ping(std::string("s3cret")), "PONG\n");
    // Without a password the ping must be refused. Otherwise the two answers above would say
    // little about which passwords the server takes.
    EXPECT_NE(ping(std::nullopt), "PONG\n");
}
