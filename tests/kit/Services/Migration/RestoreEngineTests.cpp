// An archive made by the export code, taken through the whole import into
// real PostgreSQL and MariaDB engines; and dumps that only the engines' own
// rights and the clients' restricted modes can stop, restored by a login made
// for the restore alone.

#include "EngineRunStatus.hpp"
#include "EngineSupport.hpp"
#include "QMCutShortRestore.hpp"
#include "Services/Databases/Restore/QMRestoreSteps.hpp"
#include "MigrationTestSupport.hpp"

#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Backups/QMBackupService.hpp"
#include "Services/Databases/Engines/QMNewDatabaseSQL.hpp"
#include "QMTestAsync.hpp"
#include "QMTestSupport.hpp"
#include "Services/Migration/QMMigrationArchive.hpp"
#include "Services/Migration/QMMigrationImporter.hpp"
#include "Services/Migration/QMMigrationPlanner.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

using namespace migrationtest;
namespace fs = std::filesystem;
using Outcome = QMMigrationReport::Line::Outcome;

namespace {

// Both engines are started once for the suite and shared by its tests, so databases and logins
// outlive the test that made them. A new test needs names that no other test uses.
std::unique_ptr<enginetest::Postgres> postgres;
std::unique_ptr<enginetest::MariaDB> mariadb;

// Starts the two engines before the first test and stops them after the last. A machine without
// the programs skips the tests, while programs that are there but fail to start make the tests
// fail.
class MigrationEngines : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!enginetest::postgresBin() || !enginetest::mariadbInstalled()) return;
        // The exception is kept as text here, and SetUp then reports it as a failure of each test
        // instead of letting it escape from the suite's setup.
        try {
            postgres = std::make_unique<enginetest::Postgres>();
            mariadb = std::make_unique<enginetest::MariaDB>();
        } catch (const std::exception& e) {
            startFailure = e.what();
        }
    }
    static void TearDownTestSuite() {
        postgres.reset();
        mariadb.reset();
    }
    void SetUp() override {
        if (!enginetest::postgresBin() || !enginetest::mariadbInstalled())
            GTEST_SKIP() << "PostgreSQL or MariaDB is not installed";
        ASSERT_TRUE(startFailure.empty()) << startFailure;
        ASSERT_TRUE(postgres && mariadb);
    }
    static inline std::string startFailure;
};

// A report line without its id. Two lines with the same words are unequal because each has an id
// of its own, so expected lines are compared in this form.
struct Text {
    std::string subject, detail;
    Outcome outcome;
    bool operator==(const Text&) const = default;
};
// GoogleTest finds this by its name and prints with it when a comparison fails. The outcome is not
// printed, so two values that differ in the outcome alone look the same in the message.
void PrintTo(const Text& t, std::ostream* os) { *os << t.subject << " | " << t.detail; }

std::vector<Text> texts(const std::vector<QMMigrationReport::Line>& lines) {
    std::vector<Text> out;
    for (const auto& l : lines) out.push_back({l.subject, l.detail, l.outcome});
    return out;
}

// Gives the folder a package manifest, so that the planner's built-in folder test accepts it as a
// project.
void makePackage(const fs::path& folder) { qmtest::writeFile(folder / "Package.swift", "// swift-tools-version:5.9\n"); }

const char* const kShopID = "00000000-0000-4000-8000-000000000001";
const char* const kBlogID = "00000000-0000-4000-8000-000000000002";
const char* const kGoneID = "00000000-0000-4000-8000-000000000003";

}  // namespace

TEST_F(MigrationEngines, ArchiveToRestoredDatabases) {
    qmtest::TempStateDir stateEnv;
    qmtest::TempDir machine;
    const fs::path newHome = machine / "home/new";
    // Only Shop and Blog get a folder on the new machine. Gone has none, which is what makes the
    // plan report it as missing.
    makePackage(newHome / "Code/shop");
    makePackage(machine / "elsewhere/blog");

    // The exporting machine's records.
    auto shop = project(kShopID, "Shop", "/home/old/Code/shop", 8080);
    shop.domain = QMDomain{QMUUID::random(), "shop.test", 8080, true};
    auto blog = project(kBlogID, "Blog", "/Volumes/Old/blog", 8081);
    auto gone = project(kGoneID, "Gone", "/home/old/Code/gone", 8082);
    auto shopDB = database("10000000-0000-4000-8000-000000000001", "shop", QMDatabaseType::postgresql);
    shopDB.username = "quillmere";  // the old machine's administrator: never used here
    auto blogDB = database("10000000-0000-4000-8000-000000000002", "blog", QMDatabaseType::mysql);
    auto notesDB = database("10000000-0000-4000-8000-000000000003", "notes", QMDatabaseType::sqlite);
    auto cacheDB = database("10000000-0000-4000-8000-000000000004", "cache", QMDatabaseType::redis);
    // The links are set before the records are copied into the manifest below; set later, they
    // would not reach the archive.
    shop.databaseID = shopDB.id;
    blog.databaseID = blogDB.id;

    const fs::path exportFolder = machine / "export";
    auto m = manifest("/home/old");
    for (const auto& p : {shop, blog, gone}) m.projects.push_back({QMMigrationManifest::exportable(p)});
    for (const auto& d : {shopDB, blogDB, notesDB, cacheDB}) {
        auto file = QMMigrationManifest::dataFileName(d);
        m.databases.push_back({QMMigrationManifest::exportable(d), file});
    }
    // The group names Gone as well, although that project will not be imported, so the end of the
    // test can check that it drops out of the group.
    m.sidebar = QMSidebarLayout(1, {{QMUUID::random(), "Work", true, {shop.id, blog.id, gone.id}}}, {}, {blog.id});
    qmtest::writeFile(exportFolder / "manifest.json", m.encoded());
    qmtest::writeFile(exportFolder / "preferences.json", "{}");
    qmtest::writeFile(exportFolder / *QMMigrationManifest::dataFileName(shopDB),
                      "--\n-- PostgreSQL database dump\n--\n\n\\restrict QqL0aKey\n\n"
                      "SET client_encoding = 'UTF8';\n"
                      "CREATE TABLE public.items (id integer, name text);\n\n"
                      "COPY public.items (id, name) FROM stdin;\n1\tapple\n2\tit's a \\\\ pear\n\\.\n\n"
                      "\\unrestrict QqL0aKey\n");
    // Lines end in CR LF and the first is a conditional comment, so the restore has to cope with
    // both. The file's \' is an escaped quote and gives It's here.
    qmtest::writeFile(exportFolder / *QMMigrationManifest::dataFileName(blogDB),
                      "/*!40101 SET NAMES utf8mb4 */;\r\n"
                      "CREATE TABLE `posts` (`id` int NOT NULL, `title` text);\r\n"
                      "INSERT INTO `posts` VALUES (1,'Hello'),(2,'It\\'s here');\r\n");
    // Not a real SQLite database: the test compares the bytes of the copied file and never opens
    // it as one.
    qmtest::writeFile(exportFolder / *QMMigrationManifest::dataFileName(notesDB), "SQLite format 3 notes");

    const fs::path archive = machine / "move.zip";
    qmtest::runAwaitable(QMMigrationArchive::zip(exportFolder, archive));

    // The importing machine.
    const fs::path opened =
        qmtest::runAwaitable(QMMigrationArchive::extract(archive, QMSupportDirectory::appending("Imports")));
    const auto loaded = QMMigrationManifest::load(opened);
    // Equality after writing, zipping, extracting and loading shows that no field of the manifest
    // is lost on the way.
    EXPECT_EQ(loaded, m);
    QMProjectConfiguration existing;
    // Stands first in the configuration, so the imported projects are expected after it, at
    // positions 1 and 2.
    existing.projects = {project("00000000-0000-4000-8000-0000000000AA", "Local", machine / "local", 9000)};
    QMMigrationChoices choices;
    // Blog was recorded on another volume, outside the old home, so moving the home cannot find it
    // and the user's choice of a folder has to.
    choices.pathOverrides[blog.id] = (machine / "elsewhere/blog").string();
    // No folder test is passed, so here the planner looks at the real folders made above.
    auto plan = QMMigrationPlanner::plan(loaded, opened, existing, choices, newHome);
    auto merged = QMMigrationImporter().merge(plan, existing, [](int) { return true; });
    auto host = std::make_shared<enginetest::EngineHost>(postgres.get(), mariadb.get());
    // The merge only settles the records and lists the jobs; the databases are created and filled
    // here, from that list and the merged records.
    auto outcomes = qmtest::runAwaitable(
        QMMigrationImporter().runDatabaseJobs(merged.databaseJobs, merged.configuration.databases, host));
    std::vector<QMMigrationReport::Line> databaseLines;
    for (const auto& o : outcomes) databaseLines.push_back(o.line);

    EXPECT_EQ(texts(merged.report.projects),
              (std::vector<Text>{{"Shop", "Added.", Outcome::done},
                                 {"Blog", "Added.", Outcome::done},
                                 {"Gone", "Folder not found on this machine (was /home/old/Code/gone).", Outcome::skipped}}));
    EXPECT_EQ(texts(databaseLines),
              (std::vector<Text>{{"shop (PostgreSQL)", "Created and restored.", Outcome::done},
                                 {"blog (MySQL)", "Created and restored.", Outcome::done},
                                 {"notes (SQLite)", "Added with its data.", Outcome::done},
                                 {"cache (Redis)", "Added. Redis is a cache, so there was no data to move.",
                                  Outcome::done}}));
    // Local and the two projects that were found. Gone must not leave a record behind.
    ASSERT_EQ(merged.configuration.projects.size(), 3u);
    EXPECT_EQ(merged.configuration.projects[1].path, newHome / "Code/shop");
    EXPECT_EQ(merged.configuration.projects[2].path, machine / "elsewhere/blog");
    ASSERT_EQ(merged.domainJobs.size(), 1u);
    EXPECT_EQ(merged.domainJobs[0].domain.hostname, "shop.test");

    // The data is in the engines, put there by the databases' own logins.
    EXPECT_EQ(postgres->admin("SELECT string_agg(name, ',' ORDER BY id) FROM items", "shop"), "apple,it's a \\ pear\n");
    EXPECT_EQ(mariadb->admin("SELECT GROUP_CONCAT(title ORDER BY id) FROM blog.posts"), "Hello,It's here\n");
    // The outcome carries the record as it stands after the job. Its login is a new one without
    // superuser rights, because the archive named the old machine's administrator.
    const QMDatabase& restoredShop = *outcomes[0].updated;
    ASSERT_TRUE(restoredShop.username->starts_with("qm_"));
    EXPECT_EQ(postgres->admin("SELECT rolsuper FROM pg_roles WHERE rolname = '" + *restoredShop.username + "'"), "f\n");
    // An ordinary login name from the archive is kept, unlike the administrator's above.
    EXPECT_EQ(outcomes[1].updated->username, "dev");
    EXPECT_EQ(qmtest::readFile(QMSupportDirectory::appending("sqlite/notes.sqlite")), "SQLite format 3 notes");
    // A restored dump is also kept among the backups, for each engine.
    EXPECT_FALSE(QMBackupService().backups(*outcomes[0].updated).empty());
    EXPECT_FALSE(QMBackupService().backups(*outcomes[1].updated).empty());

    // The archive's sidebar joins this machine's.
    QMSidebarLayout local(1, {}, {existing.projects[0].id}, {});
    // The local layout is first brought in line with the merged projects, and then the archive's
    // is merged in. The id map decides which of the archive's projects exist here, so Gone
    // disappears from Work while Shop and Blog keep their order.
    auto sidebar = local.reconciled(merged.configuration.projects).merging(*loaded.sidebar, merged.report.projectIDMap);
    ASSERT_EQ(sidebar.groups.size(), 1u);
    EXPECT_EQ(sidebar.groups[0].name, "Work");
    EXPECT_EQ(sidebar.groups[0].projectIDs, (std::vector<QMUUID>{shop.id, blog.id}));
    EXPECT_EQ(sidebar.ungroupedIDs, std::vector<QMUUID>{existing.projects[0].id});
    EXPECT_EQ(sidebar.favoriteIDs, std::vector<QMUUID>{blog.id});
}

TEST_F(MigrationEngines, WhatOnlyAnAdministratorMayDoFailsAndLeavesTheNewDatabaseEmpty) {
    qmtest::TempStateDir stateEnv;
    qmtest::TempDir dir;
    auto host = std::make_shared<enginetest::EngineHost>(postgres.get(), mariadb.get());
    // Reading the server's files needs rights the restore's login lacks.
    qmtest::writeFile(dir / "pg.sql", "CREATE TABLE stolen (line text);\nCOPY stolen FROM '/etc/hostname';\n");
    // Without LOCAL the server reads the file and needs a right the login lacks. The next dump
    // uses LOCAL, where the client would read the file and send it, so that has to be refused
    // separately.
    qmtest::writeFile(dir / "my.sql", "CREATE TABLE stolen (line text);\n"
                                      "LOAD DATA INFILE '/etc/hostname' INTO TABLE stolen;\n");
    qmtest::writeFile(dir / "my-local.sql", "CREATE TABLE stolen2 (line text);\n"
                                            "LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE stolen2;\n");
    auto pg = database("10000000-0000-4000-8000-000000000011", "hostile_pg", QMDatabaseType::postgresql);
    // With the administrator's name kept, the COPY from a file would be allowed and the test would
    // prove nothing.
    pg.username = "postgres";  // names the administrator: a fresh login is made instead
    auto my = database("10000000-0000-4000-8000-000000000012", "hostile_my", QMDatabaseType::mysql);
    my.username = "root";
    auto myLocal = database("10000000-0000-4000-8000-000000000013", "hostile_local", QMDatabaseType::mysql);
    myLocal.username = "local_dev";
    std::vector<QMMigrationImporter::DatabaseJob> jobs{
        {pg.id, dir / "pg.sql", false}, {my.id, dir / "my.sql", false}, {myLocal.id, dir / "my-local.sql", false}};
    auto outcomes = qmtest::runAwaitable(QMMigrationImporter().runDatabaseJobs(jobs, {pg, my, myLocal}, host));
    ASSERT_EQ(outcomes.size(), 3u);
    // All three must fail alike: the database stays, the message says that the restore failed, and
    // the dump can still be found in Backups.
    for (const auto& o : outcomes) {
        EXPECT_EQ(o.line.outcome, Outcome::failed) << o.line.detail;
        EXPECT_TRUE(o.line.detail.starts_with("Created, but the restore failed: ")) << o.line.detail;
        EXPECT_TRUE(o.line.detail.ends_with(" The dump is in Backups.")) << o.line.detail;
    }
    // The texts come from the servers and show that the missing right stopped the dumps, not some
    // other error such as a wrong password.
    EXPECT_NE(outcomes[0].line.detail.find("pg_read_server_files"), std::string::npos) << outcomes[0].line.detail;
    EXPECT_NE(outcomes[1].line.detail.find("Access denied"), std::string::npos) << outcomes[1].line.detail;
    // Nothing of the dumps is in the new databases, and no restore login is left.
    EXPECT_EQ(postgres->admin("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'", "hostile_pg"), "0\n");
    EXPECT_EQ(mariadb->admin("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA IN ('hostile_my', "
                             "'hostile_local')"),
              "0\n");
    // The backslashes make the underscores literal, since a bare underscore in LIKE matches any
    // character. Other logins may stay, but none with the restore's prefix.
    EXPECT_EQ(postgres->admin("SELECT count(*) FROM pg_roles WHERE rolname LIKE 'qm\\_restore\\_%'"), "0\n");
    EXPECT_EQ(mariadb->admin("SELECT COUNT(*) FROM mysql.user WHERE User LIKE 'qm\\_restore\\_%'"), "0\n");
}

// psql reads the dump in its restricted mode under a key the dump cannot
// know: the dump's own \restrict and \unrestrict lines are left out, and a
// meta-command after them is refused by psql itself.
TEST_F(MigrationEngines, PsqlRunsRestrictedSoNoMetaCommandReachesTheShell) {
    qmtest::TempStateDir stateEnv;
    qmtest::TempDir dir;
    const auto version = QMSubprocess::runSynchronously(postgres->psql(), {"--version"}, std::nullopt, {}, true, 10);
    // An older psql has no restricted mode, so the refusal tested here could not happen; the test
    // is then skipped, not failed.
    if (!QMDatabaseRestorer::psqlSupportsRestrictedMode(version.output)) GTEST_SKIP() << "psql without \\restrict";
    // The last line of the dump would create this file through the shell. The folder is opened to
    // all users, so that its own permissions cannot be the reason why the file is absent.
    const fs::path marker = dir / "marker";
    ::chmod(dir.path().c_str(), 0777);
    qmtest::writeFile(dir / "dump.sql", "\\restrict theirs\nCREATE TABLE t (name text);\nCOPY t FROM stdin;\n"
                                        "\\connect data\n\\.\n\\unrestrict theirs\n\\! touch " +
                                            marker.string() + "\n");
    QMDatabase db = database("10000000-0000-4000-8000-000000000021", "restricted", QMDatabaseType::postgresql);
    db.username = "qm_restricted";
    // MariaDB is passed as null because this test only touches PostgreSQL.
    auto provisioned = qmtest::runAwaitable(enginetest::EngineHost(postgres.get(), nullptr).provision(db, {}));
    try {
        QMDatabaseRestorer::restoreSynchronously(provisioned, dir / "dump.sql",
                                                 enginetest::EngineHost(postgres.get(), nullptr).engine(provisioned.type));
        // Reaching this line means that the whole dump was accepted, so the test fails even if no
        // marker was made.
        ADD_FAILURE() << "restored";
    } catch (const QMRestoreError& error) {
        EXPECT_EQ(error.kind(), QMRestoreError::Kind::failed);
        // Looks for psql's own wording, so that a restore failing for another reason does not pass
        // as a refusal.
        EXPECT_NE(std::string(error.what()).find("backslash commands are restricted"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(fs::exists(marker));
    // The table is created before the refused line, so its absence shows that a failed restore
    // leaves nothing in the target.
    EXPECT_EQ(postgres->admin("SELECT count(*) FROM pg_tables WHERE tablename = 't'", "restricted"), "0\n");
}

// Whatever the database's own settings say of strings, the restore's psql
// runs no command: a string psql reads to its end later hides none.
TEST_F(MigrationEngines, NoSettingOfTheDatabaseLetsADumpRunACommand) {
    qmtest::TempStateDir stateEnv;
    qmtest::TempDir dir;
    QMDatabase db = database("10000000-0000-4000-8000-000000000022", "strings_off", QMDatabaseType::postgresql);
    db.username = "qm_strings_off";
    auto provisioned = qmtest::runAwaitable(enginetest::EngineHost(postgres.get(), nullptr).provision(db, {}));
    // Set on the database after it is provisioned and before the restore, so new sessions there
    // would take it over unless the restore sets its own value.
    postgres->admin("ALTER DATABASE strings_off SET standard_conforming_strings = off");
    const fs::path marker = dir / "marker";
    ::chmod(dir.path().c_str(), 0777);
    // The file holds 'a\'); -- ' and then \! touch. With standard strings, 'a\' is complete, the
    // statement ends at the semicolon and the rest is a comment. With the setting off, \' is an
    // escaped quote, the string runs on to the later quote, and \! stands outside it, where psql
    // would read it as a command.
    qmtest::writeFile(dir / "dump.sql", "CREATE TABLE seen (v text);\nINSERT INTO seen VALUES ('a\\'); -- ' \\! touch " +
                                            marker.string() + "\n");
    // Success and refusal are both accepted; what decides is the marker checked below.
    try {
        QMDatabaseRestorer::restoreSynchronously(provisioned, dir / "dump.sql",
                                                 enginetest::EngineHost(postgres.get(), nullptr).engine(provisioned.type));
    } catch (const QMRestoreError&) {
        // Refused by psql or by the server: either way nothing ran.
    }
    EXPECT_FALSE(fs::exists(marker)) << "the dump ran a shell command";
    // The row is looked up through the database's current name, so the setting must belong to the
    // database that bears the name after the restore.
    EXPECT_EQ(postgres->admin("SELECT setconfig::text FROM pg_db_role_setting WHERE setdatabase = (SELECT oid FROM "
                              "pg_database WHERE datname = 'strings_off')"),
              "{standard_conforming_strings=off}\n")
        << "the database keeps its own settings";
}

TEST_F(MigrationEngines, RealDumpsWithDataThatLooksLikeCommandsRestore) {
    qmtest::TempStateDir stateEnv;
    qmtest::TempDir dir;
    // Data that looks like client commands and programs, in every place a dump may hold it.
    postgres->admin("CREATE DATABASE source_pg");
    postgres->admin(R"(CREATE TABLE notes (id int, body text, "program" text);
INSERT INTO notes VALUES (1, E'line\nbreak \\! not a command', 'PROGRAM ''x'''),
                         (2, 'COPY t FROM stdin; -- in a string', E'tab\there');
CREATE FUNCTION touch() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NEW; END $$;
COMMENT ON TABLE notes IS 'it''s \ here';)",
                    "source_pg");
    // MariaDB reads the same escapes in plain quotes: the first row holds a line break and then
    // \!, the second a quote and one backslash.
    mariadb->admin(R"(CREATE DATABASE source_my; CREATE TABLE source_my.notes (id int, body text);
INSERT INTO source_my.notes VALUES (1, 'line\nbreak \\! backslash'), (2, 'it''s \\ here');)");
    // The dumps come from the engines' own dump programs, so the restore meets the form in which
    // those write such data.
    qmtest::writeFile(dir / "pg.sql", postgres->dump("source_pg"));
    qmtest::writeFile(dir / "my.sql", mariadb->dump("source_my"));

    auto pg = database("10000000-0000-4000-8000-000000000031", "copy_pg", QMDatabaseType::postgresql);
    auto my = database("10000000-0000-4000-8000-000000000032", "copy_my", QMDatabaseType::mysql);
    my.username = "copy_my_user";
    auto host = std::make_shared<enginetest::EngineHost>(postgres.get(), mariadb.get());
    std::vector<QMMigrationImporter::DatabaseJob> jobs{{pg.id, dir / "pg.sql", false}, {my.id, dir / "my.sql", false}};
    auto outcomes = qmtest::runAwaitable(QMMigrationImporter().runDatabaseJobs(jobs, {pg, my}, host));
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].line.detail, "Created and restored.");
    EXPECT_EQ(outcomes[1].line.detail, "Created and restored.");
    // Compared with the source database and not with written-out text, so escapes in this code
    // cannot hide a difference. The order by id keeps the rows comparable.
    EXPECT_EQ(postgres->admin("SELECT body FROM notes ORDER BY id", "copy_pg"),
              postgres->admin("SELECT body FROM notes ORDER BY id", "source_pg"));
    EXPECT_EQ(mariadb->admin("SELECT body FROM copy_my.notes ORDER BY id"),
              mariadb->admin("SELECT body FROM source_my.notes ORDER BY id"));
}

TEST_F(MigrationEngines, AClientThatNeverEndsIsStoppedAtItsTimeLimitOrByACancel) {
    qmtest::TempStateDir stateEnv;
    qmtest::TempDir dir;
    // One table is made before the long sleep and one after it. The first shows whether loaded
    // work was dropped, the second whether the dump ran on.
    qmtest::writeFile(dir / "endless.sql", "CREATE TABLE before (x int);\nINSERT INTO before VALUES (1);\n"
                                           "SELECT pg_sleep(3600);\nCREATE TABLE after (x int);\n");
    auto host = std::make_shared<enginetest::EngineHost>(postgres.get(), mariadb.get());
    // A stopped client's statement ends in the server too, not an hour later.
    auto stopSleeping = [] {
        // The server may need a moment to notice that its client is gone, so the count is polled
        // for up to 30 seconds before it is checked.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto sleeping = [] {
            // An idle session still shows its last statement, hence the test for active. The
            // pattern is tied to the start of the text, so this query, which begins with SELECT
            // count, does not count itself.
            return postgres->admin("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                                   "'SELECT pg_sleep%'");
        };
        while (sleeping() != "0\n" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(sleeping(), "0\n") << "the server still runs the stopped client's statement";
        // Ends what may be left even if the check failed, because the second half waits until
        // exactly one such statement is there.
        postgres->admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep%'");
    };

    // The time limit: the client is stopped and the restore fails saying so;
    // nothing it loaded before reaches the database.
    host->timeLimit = std::chrono::seconds(2);
    auto timed = database("10000000-0000-4000-8000-000000000041", "timed", QMDatabaseType::postgresql);
    timed.username = "timed_owner";
    auto outcomes = qmtest::runAwaitable(
        QMMigrationImporter().runDatabaseJobs({{timed.id, dir / "endless.sql", false}}, {timed}, host));
    stopSleeping();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].line.outcome, Outcome::failed);
    EXPECT_EQ(outcomes[0].line.detail, "Created, but the restore failed: psql didn't finish within 2 seconds, so it was "
                                       "stopped. The dump is in Backups.");
    EXPECT_EQ(postgres->admin("SELECT count(*) FROM pg_tables WHERE tablename IN ('before', 'after')", "timed"), "0\n");

    // A cancel while the client runs stops it, and the jobs after it are left out.
    host->timeLimit = QMRestoreEngine::defaultTimeLimit;
    auto stop = std::make_shared<QMMigrationStop>();
    host->stop = stop;
    auto cancelled = database("10000000-0000-4000-8000-000000000042", "cancelled", QMDatabaseType::postgresql);
    cancelled.username = "cancelled_owner";
    auto after = database("10000000-0000-4000-8000-000000000043", "after_it", QMDatabaseType::postgresql);
    after.username = "after_owner";
    // The call blocks until the jobs are done, so it runs on a thread of its own while this one
    // watches the server and asks for the stop.
    auto running = std::async(std::launch::async, [&] {
        std::vector<QMMigrationImporter::DatabaseJob> jobs{{cancelled.id, dir / "endless.sql", false},
                                                           {after.id, std::nullopt, false}};
        return qmtest::runAwaitable(QMMigrationImporter().runDatabaseJobs(jobs, {cancelled, after}, host, stop));
    });
    auto sleeping = [] {
        return postgres->admin("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep%'") == "1\n";
    };
    // The cancel must come while the dump is running. Asked for too early, it would find the job
    // not yet begun and give the other outcome, so the test waits until the sleep shows in the
    // server.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!sleeping() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(sleeping());
    stop->request();
    outcomes = running.get();
    stopSleeping();
    ASSERT_EQ(outcomes.size(), 2u);
    // The first job had begun, so its database exists and its record is kept: it is reported as
    // failed and not marked for discarding. The second never started and is skipped.
    EXPECT_EQ(outcomes[0].line.outcome, Outcome::failed);
    EXPECT_EQ(outcomes[0].line.detail, "Created, but the import was cancelled during its restore, so it holds none of "
                                       "the archive's data. The dump is in Backups.");
    EXPECT_EQ(postgres->admin("SELECT count(*) FROM pg_tables WHERE tablename = 'before'", "cancelled"), "0\n");
    EXPECT_EQ(outcomes[1].line.outcome, Outcome::skipped);
    EXPECT_EQ(outcomes[1].line.detail, "Not imported: the import was cancelled before it got here.");
    // The job not begun gives its record back to be removed.
    ASSERT_TRUE(outcomes[1].updated);
    EXPECT_EQ(outcomes[1].updated->id, after.id);
    EXPECT_TRUE(outcomes[1].discard);
    EXPECT_FALSE(outcomes[0].discard);
}

// MariaDB alike: a cancel while the import's client waits on a statement ends
// that statement in the server (the restore's login's threads are ended), not
// when the statement would have ended. The statement is one the server
// keeps running after its client is gone (SLEEP would notice the client go).
TEST_F(MigrationEngines, ACancelledMariaDBRestoreEndsItsStatementInTheServer) {
    qmtest::TempStateDir stateEnv;
    qmtest::TempDir dir;
    // Has a table on each side of the long statement, like the PostgreSQL dump above, but the
    // names end in _it.
    qmtest::writeFile(dir / "endless.sql", "CREATE TABLE before_it (x int);\nINSERT INTO before_it VALUES (1);\n"
                                           "SELECT BENCHMARK(1000000000000, MD5('x'));\nCREATE TABLE after_it (x int);\n");
    auto host = std::make_shared<enginetest::EngineHost>(postgres.get(), mariadb.get());
    auto stop = std::make_shared<QMMigrationStop>();
    host->stop = stop;
    auto cancelled = database("10000000-0000-4000-8000-000000000044", "cancelled_my", QMDatabaseType::mysql);
    cancelled.username = "cancelled_my_user";
    auto running = std::async(std::launch::async, [&] {
        std::vector<QMMigrationImporter::DatabaseJob> jobs{{cancelled.id, dir / "endless.sql", false}};
        return qmtest::runAwaitable(QMMigrationImporter().runDatabaseJobs(jobs, {cancelled}, host, stop));
    });
    // Counts running statements that begin with SELECT BENCHMARK; this query begins with SELECT
    // COUNT and so leaves itself out.
    auto busy = [] {
        return mariadb->admin("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT BENCHMARK%'");
    };
    // Polls every 100 milliseconds until the count is reached or the limit has passed, then asks
    // once more, so the answer reflects the state at the end and not merely a timeout.
    auto waitFor = [&](const std::string& count, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (busy() != count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return busy() == count;
    };
    // The stop is asked for only after the statement is seen in the server; before that there
    // would be nothing to end.
    ASSERT_TRUE(waitFor("1\n", std::chrono::minutes(3)));
    stop->request();
    auto outcomes = running.get();
    EXPECT_TRUE(waitFor("0\n", std::chrono::seconds(30))) << "the server still runs the stopped client's statement";
    // Whatever the outcome, the statement ends with the test.
    const auto left = mariadb->admin("SELECT GROUP_CONCAT(CONCAT('KILL QUERY ', ID, ';') SEPARATOR ' ') FROM "
                                     "information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT BENCHMARK%'");
    if (left.starts_with("KILL")) mariadb->admin(left);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].line.outcome, Outcome::failed);
    EXPECT_EQ(outcomes[0].line.detail, "Created, but the import was cancelled during its restore, so it holds none of "
                                       "the archive's data. The dump is in Backups.");
    // The table made before the long statement must be missing too, as the message about holding
    // none of the data promises.
    EXPECT_EQ(mariadb->admin("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'cancelled_my'"),
              "0\n");
}

// A restore killed while its dump loads leaves its own database and login
// behind; one killed inside the swap leaves the target closed to new
// sessions. The next restore sweeps all of it away and the target takes
// sessions again; a restore still running is never swept.
TEST_F(MigrationEngines, WhatARestoreKilledMidwayLeftIsSweptAwayByTheNext) {
    qmtest::TempStateDir stateEnv;
    qmtest::TempDir dir;
    // Both slow dumps make a table and then wait an hour, which leaves time to kill the restore
    // while its dump is being loaded.
    qmtest::writeFile(dir / "pg-slow.sql", "CREATE TABLE half (x int);\nSELECT pg_sleep(3600);\n");
    qmtest::writeFile(dir / "my-slow.sql", "CREATE TABLE half (x int);\nSELECT SLEEP(3600);\n");
    // The short dumps hold the single value 7, by which the last check knows that the second
    // restore reached the target.
    qmtest::writeFile(dir / "pg.sql", "CREATE TABLE whole (x int);\nINSERT INTO whole VALUES (7);\n");
    qmtest::writeFile(dir / "my.sql", "CREATE TABLE whole (x int);\nINSERT INTO whole VALUES (7);\n");
    const enginetest::EngineHost host(postgres.get(), mariadb.get());

    // What differs between the engines, so that one loop can take both through the same steps.
    struct Case {
        QMDatabaseType type;
        const char* id;
        const char* name;
        std::function<std::string(const std::string&)> admin;  // administrative SQL
        std::string leftovers;  // counts what restores made
    };
    // Each leftovers query adds the databases that restores make or set aside to the logins with
    // the restore prefix. A result of 0 therefore means that both kinds are gone.
    const std::vector<Case> cases{
        {QMDatabaseType::postgresql, "10000000-0000-4000-8000-000000000051", "swept_pg",
         [](const std::string& sql) { return postgres->admin(sql); },
         "SELECT (SELECT count(*) FROM pg_database WHERE datname ~ '^qm_re(store|placed)_') + (SELECT count(*) FROM "
         "pg_roles WHERE rolname ~ '^qm_restore_')"},
        {QMDatabaseType::mysql, "10000000-0000-4000-8000-000000000052", "swept_my",
         [](const std::string& sql) { return mariadb->admin(sql); },
         "SELECT (SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE 'qm\\_re%') + (SELECT "
         "COUNT(*) FROM mysql.user WHERE User LIKE 'qm\\_restore\\_%')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool pg = c.type == QMDatabaseType::postgresql;
        auto db = database(c.id, c.name, c.type);
        db.username = std::string(c.name) + "_user";
        // The target and its login are made by this process beforehand, so they stay when the
        // child is killed.
        auto provisioned = qmtest::runAwaitable(enginetest::EngineHost(postgres.get(), mariadb.get()).provision(db, {}));
        const auto engine = host.engine(c.type);

        // The first restore runs in a process of its own, killed once its
        // dump waits in the server; its temporary files go to a folder of
        // its own.
        const auto scratch = dir / (std::string(c.name) + "-tmp");
        std::filesystem::create_directories(scratch);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must end in _exit on each path. Returning would run the rest of the test
        // twice, and a normal exit could run the cleanup of the engines that the parent still
        // uses.
        if (child == 0) {
            ::setenv("TMPDIR", scratch.c_str(), 1);
            // No exception may leave the child's branch, as it would be handled by the test
            // framework copied into the child.
            try {
                QMDatabaseRestorer::restoreSynchronously(provisioned, dir / (pg ? "pg-slow.sql" : "my-slow.sql"),
                                                         engine);
            } catch (...) {
            }
            ::_exit(0);
        }
        const std::string waiting =
            pg ? "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep(3600)%'"
               : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(3600)%'";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        // The kill must fall while the dump is loading, so the test waits until the sleep is seen
        // in the server, for at most three minutes.
        while (c.admin(waiting) != "1\n" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(c.admin(waiting), "1\n");
        // Meanwhile a sweep leaves the running restore alone.
        EXPECT_TRUE(QMDatabaseRestorer::sweepLeftovers(c.type, engine).empty());
        // The running restore has already made its database and login, so an empty result of the
        // sweep above means that they were left alone, not that there was nothing to find.
        EXPECT_NE(c.admin(c.leftovers), "0\n");
        ::kill(child, SIGKILL);
        int status = 0;
        // Waiting for the child ensures that it is really gone before its leftovers are looked at;
        // otherwise a sweep could still take it for a running restore.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(QMDatabaseRestorer::hasLeftovers(engine.dataRoot));
        // No copy of the dump stays in the temporary folder.
        EXPECT_TRUE(std::filesystem::is_empty(scratch));
        if (pg) {
            // As a kill between closing the target and the swap leaves it;
            // the sweep an engine makes once it has started opens it again.
            postgres->admin("ALTER DATABASE swept_pg WITH ALLOW_CONNECTIONS false");
            // One restore was interrupted, so one is reported as swept. That admin can then
            // connect to swept_pg shows that the target takes sessions again.
            EXPECT_EQ(QMDatabaseRestorer::sweepLeftovers(c.type, engine).size(), 1u);
            EXPECT_EQ(postgres->admin("SELECT 1", "swept_pg"), "1\n");
            EXPECT_EQ(c.admin(c.leftovers), "0\n");
        }
        // Otherwise the next restore sweeps first.
        QMDatabaseRestorer::restoreSynchronously(provisioned, dir / (pg ? "pg.sql" : "my.sql"), engine);
        EXPECT_EQ(c.admin(c.leftovers), "0\n");
        EXPECT_FALSE(QMDatabaseRestorer::hasLeftovers(engine.dataRoot));
        // The value from the short dump, read from the target under its own name.
        EXPECT_EQ(pg ? postgres->admin("SELECT x FROM whole", "swept_pg") : mariadb->admin("SELECT x FROM swept_my.whole"),
                  "7\n");
        EXPECT_EQ(c.admin(waiting), "0\n") << "the killed restore's statement still runs";
    }
}

// A MySQL restore cut short while its tables and objects changed places is
// finished by the next sweep from the objects written down beside its mark:
// the RENAME TABLE, whole or not at all, tells which side stands (here the
// restored tables, the old ones being in the replaced database), that
// side's objects are made again by the database's own login, and then what
// the restore made goes. Until they are made, nothing is dropped and the
// mark stays.
TEST_F(MigrationEngines, AMariaDBRestoreCutShortDuringItsSwapIsFinishedByTheNextSweep) {
    qmtest::TempStateDir stateEnv;
    const enginetest::EngineHost host(postgres.get(), mariadb.get());
    const auto engine = host.engine(QMDatabaseType::mysql);
    // The three names are the database the restore made, the one that takes the replaced tables
    // and the target. The test writes them out because it builds the interrupted state by hand.
    const qm::restore::RestoreMark::Names names{QMDatabaseType::mysql, "qm_restore_00000000000000aa",
                                                "qm_replaced_00000000000000aa", "swapped_my", false};
    // The folder beside the mark is named after the made database with .d added; the sweep looks
    // there for the objects to make again.
    const auto kept = engine.dataRoot / "restores" / (names.made + ".d");
    // A restore that got as far as the swap, then ended without a word.
    ASSERT_TRUE(qmtest::leaveCutShortRestore(engine.dataRoot, names, [&] {
        std::filesystem::create_directories(kept);
        // An empty file whose presence alone says that the swap had begun.
        qmtest::writeFile(kept / "swapping", "");
        // DELIMITER lets the client send the procedure as one statement. CURRENT_USER makes the
        // login that runs the text its definer, which is how the check further down can tell who
        // made it.
        qmtest::writeFile(kept / "restored-objects.sql",
                          "DELIMITER ;;\nCREATE DEFINER=CURRENT_USER PROCEDURE counted() SELECT COUNT(*) FROM t;;\n"
                          "DELIMITER ;\n");
    }));
    // The state just after the rename: the restored table with one row is in the target, the old
    // empty one is in the replaced database, and the restore's own database is empty. The
    // procedure is still missing.
    mariadb->admin("CREATE DATABASE qm_restore_00000000000000aa; CREATE DATABASE qm_replaced_00000000000000aa;"
                   "CREATE TABLE qm_replaced_00000000000000aa.t (x int); CREATE DATABASE swapped_my;"
                   "CREATE TABLE swapped_my.t (x int); INSERT INTO swapped_my.t VALUES (1);");
    // Counts the restore's database and the replaced one by the prefix they share and the ending
    // aa, so 2 means that both are there and 0 that both are gone.
    const std::string made = "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE 'qm\\_re%aa'";

    // Written down but not made (the engine refuses them): nothing goes, the
    // mark and the written-down objects stay.
    const std::string objects = qmtest::readFile(kept / "restored-objects.sql");
    qmtest::writeFile(kept / "restored-objects.sql", "CREATE PROCEDURE broken(;\n");
    // Nothing is reported as swept while the objects cannot be made. Dropping at this point would
    // lose what is needed for another try.
    EXPECT_TRUE(QMDatabaseRestorer::sweepLeftovers(QMDatabaseType::mysql, engine).empty());
    EXPECT_EQ(mariadb->admin(made), "2\n");
    EXPECT_TRUE(QMDatabaseRestorer::hasLeftovers(engine.dataRoot));
    EXPECT_TRUE(std::filesystem::exists(kept / "restored-objects.sql"));

    qmtest::writeFile(kept / "restored-objects.sql", objects);
    EXPECT_EQ(QMDatabaseRestorer::sweepLeftovers(QMDatabaseType::mysql, engine).size(), 1u);
    // The procedure counts the rows of t in its own database, so 1 shows both that it was made and
    // that the restored table, not the empty old one, is in place.
    EXPECT_EQ(mariadb->admin("CALL swapped_my.counted()"), "1\n");
    // The definer must be the login kept for this database's objects and not the administrator who
    // runs the sweep.
    EXPECT_EQ(mariadb->admin("SELECT DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = 'swapped_my'"),
              qm::sql::mysqlObjectsLogin("swapped_my") + "@%\n");
    EXPECT_EQ(mariadb->admin(made), "0\n");
    EXPECT_FALSE(QMDatabaseRestorer::hasLeftovers(engine.dataRoot));
    EXPECT_FALSE(std::filesystem::exists(kept));
    // The server is shared by the suite, so the database made by hand and the login the sweep used
    // are removed here.
    mariadb->admin("DROP DATABASE swapped_my; DROP USER " + qm::sql::mysqlObjectsLogin("swapped_my") + "@'%'");
}
