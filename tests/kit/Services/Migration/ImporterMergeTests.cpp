/*
 * Checks how QMMigrationImporter::merge combines an archive's plan with the local configuration.
 * Each test builds both in memory, passes them in with a port test, and compares what comes back:
 * the new configuration, the report lines, and the database and domain jobs still to be done.
 * Tests that look at .env files use real folders in a temporary directory and, because merge()
 * only returns the writes, call writeEnvFiles before checking the results on disk. The port test
 * looks at a fixed set of numbers, so the outcome doesn't depend on which ports this machine has
 * open.
 */
#include "MigrationTestSupport.hpp"

#include "QMTestSupport.hpp"
#include "Services/Migration/QMMigrationImporter.hpp"
#include "Services/Projects/Files/QMEnvFileWriter.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace migrationtest;
namespace fs = std::filesystem;
using Disposition = QMMigrationPlan::ProjectDisposition;
using DBDisposition = QMMigrationPlan::DatabaseDisposition;
using Outcome = QMMigrationReport::Line::Outcome;

namespace {

// The id is new on each call, so expected lists are compared by key and value through keyValues
// and not as whole records.
QMEnvironmentVariable var(std::string key, std::string value, std::optional<std::string> comment = std::nullopt) {
    QMEnvironmentVariable v;
    v.id = QMUUID::random();
    v.key = std::move(key);
    v.value = std::move(value);
    v.comment = std::move(comment);
    return v;
}

// The folder is where the project was found on this machine; nullopt goes with a project whose
// folder is missing.
QMMigrationPlan::ProjectItem item(const QMProject& p, std::optional<fs::path> resolved, Disposition d) {
    return {{p}, std::move(resolved), d};
}

// Ports below 9000 are free unless listed.
QMMigrationImporter::PortTest portsTaken(std::set<int> taken) {
    // The set is copied into the lambda, so the returned test stays valid after this function
    // ends. A port outside the set counts as free, whatever its number.
    return [taken](int port) { return !taken.contains(port); };
}

// Writes the .env files the merge leaves to its caller, as the owner does
// when it stores the merge.
void writeEnvFiles(const QMMigrationImporter::Merge& merged) {
    for (const auto& write : merged.envWrites) QMEnvFileWriter::write(write.variables, write.previous, write.folder, 3);
}

// Order and duplicates are kept, so a comparison also checks the order of the variables.
std::vector<std::pair<std::string, std::string>> keyValues(const std::vector<QMEnvironmentVariable>& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& v : list) out.emplace_back(v.key, v.value);
    return out;
}

}  // namespace

TEST(MigrationMerge, EmptyPlanChangesNothing) {
    QMProjectConfiguration config;
    config.version = 1;
    config.projects = {project("00000000-0000-4000-8000-0000000000AA", "Local", "/srv/local")};
    auto merged = QMMigrationImporter().merge({}, config, portsTaken({}));
    // Comparing whole objects means that a change to a compared field shows up, not just one in a
    // field this test thought of.
    EXPECT_EQ(merged.configuration, config);
    EXPECT_EQ(merged.report, QMMigrationReport());
    EXPECT_TRUE(merged.databaseJobs.empty());
    EXPECT_TRUE(merged.domainJobs.empty());
}

TEST(MigrationMerge, DatabasesAreMatchedOrAddedStoppedUnderFreeIDs) {
    // This record and the local "shop" have different ids; they are paired only by the disposition
    // in the plan, which names local.id.
    auto kept = database("10000000-0000-4000-8000-000000000001", "shop", QMDatabaseType::postgresql);
    auto clash = database("10000000-0000-4000-8000-000000000002", "blog", QMDatabaseType::mysql);
    // Status and error describe the machine the archive came from, so neither may reach the added
    // record.
    clash.status = QMDatabaseStatus::error;
    clash.errorMessage = "was broken there";
    auto fresh = database("10000000-0000-4000-8000-000000000003", "notes", QMDatabaseType::sqlite);

    QMProjectConfiguration config;
    auto local = database("20000000-0000-4000-8000-000000000001", "shop", QMDatabaseType::postgresql);
    // Has the same id as the archived "blog" but is another database, so "blog" can't keep its id.
    auto occupying = database("10000000-0000-4000-8000-000000000002", "other", QMDatabaseType::redis);
    config.databases = {local, occupying};

    QMMigrationPlan plan;
    plan.databases = {{{kept, {}}, fs::path("/x/data/a.sql"), DBDisposition::existing(local.id)},
                      {{clash, {}}, std::nullopt, DBDisposition::newDatabase()},
                      {{fresh, {}}, fs::path("/x/data/b.sqlite"), DBDisposition::newDatabase()}};
    auto merged = QMMigrationImporter().merge(plan, config, portsTaken({}));
    // Two local records plus two added ones make four; "shop" adds none because it is matched.
    // Added records follow the local ones in plan order, so index 2 is "blog" and index 3 is
    // "notes".
    ASSERT_EQ(merged.configuration.databases.size(), 4u);
    const QMDatabase& added = merged.configuration.databases[2];
    EXPECT_NE(added.id, clash.id);
    EXPECT_EQ(added.status, QMDatabaseStatus::stopped);
    // Until its database is made and restored, it says it isn't imported.
    EXPECT_EQ(added.errorMessage, std::string(QMMigrationImporter::unfinishedImport));
    EXPECT_FALSE(merged.configuration.databases[3].errorMessage) << "a SQLite record has no database to make";
    EXPECT_EQ(added.name, "blog");
    EXPECT_EQ(added.password, clash.password);
    // No local record uses this id, so it is kept.
    EXPECT_EQ(merged.configuration.databases[3].id, fresh.id);

    using Job = QMMigrationImporter::DatabaseJob;
    // Each of the three databases gets a job, under the id it has here and not the archived one.
    // The last field is true only for the database that was already here. "blog" has no dump and
    // still gets a job.
    EXPECT_EQ(merged.databaseJobs,
              (std::vector<Job>{{local.id, fs::path("/x/data/a.sql"), true}, {added.id, std::nullopt, false},
                                {fresh.id, fs::path("/x/data/b.sqlite"), false}}));
}

// An import that was stopped on the way (the program ended) left a record that
// says so; importing the archive again imports that database again, in the
// record's place, instead of keeping it as if it held the data.
TEST(MigrationMerge, ARecordAnEarlierImportLeftUnfinishedIsImportedAgain) {
    auto archived = database("10000000-0000-4000-8000-000000000001", "shop", QMDatabaseType::postgresql);
    archived.password = "from the archive";
    // Same id as the archived record, but with the login, status and marker text of an import that
    // broke off. Both databases in the plan are marked as existing, so the marker in errorMessage
    // is what must tell this one from the finished one.
    auto unfinished = archived;
    unfinished.username = "qm_left_over";
    unfinished.status = QMDatabaseStatus::running;
    unfinished.errorMessage = std::string(QMMigrationImporter::unfinishedImport);
    auto finished = database("10000000-0000-4000-8000-000000000002", "blog", QMDatabaseType::mysql);
    QMProjectConfiguration config;
    config.databases = {unfinished, finished};

    QMMigrationPlan plan;
    plan.databases = {{{archived, {}}, fs::path("/x/data/a.sql"), DBDisposition::existing(unfinished.id)},
                      {{finished, {}}, fs::path("/x/data/b.sql"), DBDisposition::existing(finished.id)}};
    auto merged = QMMigrationImporter().merge(plan, config, portsTaken({}));
    ASSERT_EQ(merged.configuration.databases.size(), 2u);
    // The expected record is the archived one, so the leftover login is gone. It is stopped and
    // carries the marker again, because its job has yet to run.
    auto again = archived;
    again.status = QMDatabaseStatus::stopped;
    again.errorMessage = std::string(QMMigrationImporter::unfinishedImport);
    EXPECT_EQ(merged.configuration.databases[0], again);
    EXPECT_EQ(merged.configuration.databases[1], finished);
    // The false flag has the unfinished database made and restored again; the finished one stays
    // marked as already here.
    EXPECT_EQ(merged.databaseJobs,
              (std::vector<QMMigrationImporter::DatabaseJob>{{unfinished.id, fs::path("/x/data/a.sql"), false},
                                                             {finished.id, fs::path("/x/data/b.sql"), true}}));
}

TEST(MigrationMerge, ProjectLinesPortsEnvironmentAndDomains) {
    qmtest::TempDir dir;
    // Folder with its own .env: its values win, missing comments come from the archive.
    fs::create_directories(dir / "shop");
    qmtest::writeFile(dir / "shop/.env", "PORT=8080\nAPI_KEY=local\n");
    fs::create_directories(dir / "blog");
    fs::create_directories(dir / "merged");
    qmtest::writeFile(dir / "merged/.env", "X=1\n");

    auto archivedDB = database("10000000-0000-4000-8000-000000000001", "shop", QMDatabaseType::postgresql);
    // This id belongs to no database in the plan or the configuration, so a link to it can't be
    // kept.
    auto absentDB = QMUUID::random();

    auto shop = project("00000000-0000-4000-8000-000000000001", "Shop", "/old/shop", 8080);
    shop.environmentVariables = {var("PORT", "8080", "the port"), var("API_KEY", "archived", "key of the API")};
    shop.databaseID = archivedDB.id;
    shop.redisID = absentDB;
    shop.domain = QMDomain{QMUUID::random(), "Shop.test", 8080, true};

    // Asks for the same port as the shop. The shop comes first in the plan and keeps 8080, so this
    // project moves to 8081.
    auto blog = project("00000000-0000-4000-8000-000000000002", "Blog", "/old/blog", 8080);
    blog.environmentVariables = {var("PORT", "8080")};
    // Differs from the local project's domain only in case. Host names ignore case, so it must
    // count as taken.
    blog.domain = QMDomain{QMUUID::random(), "taken.TEST", 8080, false};

    auto local = project("00000000-0000-4000-8000-0000000000AA", "Merged Here", dir / "merged", 9100);
    local.domain = QMDomain{QMUUID::random(), "taken.test", 9100, false};
    // Set later than the archived project's date, so the test can see the earlier of the two being
    // taken.
    local.createdAt = date("2026-01-01T00:00:00Z");
    // Port, name and domain compete with values the local project has, and lose. The Swift
    // version, subdomain and database link are gaps in the local project, and get filled.
    auto archivedLocal = project("00000000-0000-4000-8000-000000000003", "Merged", "/old/merged", 7000);
    archivedLocal.swiftVersion = "6.0";
    archivedLocal.publishedSubdomain = "merged";
    archivedLocal.databaseID = archivedDB.id;
    archivedLocal.environmentVariables = {var("ARCHIVED", "1")};
    archivedLocal.domain = QMDomain{QMUUID::random(), "ignored.test", 7000, false};

    QMProjectConfiguration config;
    config.projects = {local};
    QMMigrationPlan plan;
    // The id is free here, so the added database keeps it and the projects' links to it stay
    // valid.
    plan.databases = {{{archivedDB, {}}, std::nullopt, DBDisposition::newDatabase()}};
    // The report follows this order. The excluded project leaves no line at all, so these six
    // items give five lines.
    plan.projects = {
        item(project("00000000-0000-4000-8000-000000000009", "Gone", "/old/gone dir/"), std::nullopt,
             Disposition::missing()),
        item(shop, dir / "shop", Disposition::newProject()),
        item(blog, dir / "blog", Disposition::newProject()),
        item(archivedLocal, dir / "merged", Disposition::merge(local.id)),
        item(project("00000000-0000-4000-8000-000000000008", "Dup", "/old/dup"), dir / "dup", Disposition::nameTaken()),
        item(project("00000000-0000-4000-8000-000000000007", "Out", "/old/out"), dir / "out", Disposition::excluded()),
    };
    // No port is listed as taken, so the clash over 8080 comes from the projects alone.
    auto merged = QMMigrationImporter().merge(plan, config, portsTaken({}));
    // The merge itself writes nothing.
    EXPECT_EQ(qmtest::readFile(dir / "shop/.env"), "PORT=8080\nAPI_KEY=local\n");
    // The blog's file must not exist yet; it appears only once writeEnvFiles has run.
    EXPECT_FALSE(fs::exists(dir / "blog/.env"));
    writeEnvFiles(merged);

    struct Expected {
        std::string subject, detail;
        Outcome outcome;
    };
    // The missing project's old path is shown exactly as archived, with its space and trailing
    // slash.
    std::vector<Expected> expected{
        {"Gone", "Folder not found on this machine (was /old/gone dir/).", Outcome::skipped},
        {"Shop", "Added.", Outcome::done},
        {"Blog", "Added on port 8081 (8080 is taken here). taken.TEST is already used by another project, so it wasn't added.",
         Outcome::done},
        {"Merged Here", "Already here \u2014 settings restored.", Outcome::done},
        {"Dup", "Another project here is already called Dup.", Outcome::skipped},
    };
    // Stops the test on a wrong count, as the loop below would otherwise read past the end.
    ASSERT_EQ(merged.report.projects.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(merged.report.projects[i].subject, expected[i].subject);
        EXPECT_EQ(merged.report.projects[i].detail, expected[i].detail);
        EXPECT_EQ(merged.report.projects[i].outcome, expected[i].outcome);
    }
    // merge() writes no line for the new database, which is still waiting for its job.
    EXPECT_TRUE(merged.report.databases.empty());
    EXPECT_FALSE(merged.report.domainsNeedRouting);

    // The local project stays first and the two added ones follow in plan order. The merged one
    // changes the local entry and adds none.
    ASSERT_EQ(merged.configuration.projects.size(), 3u);
    const QMProject& mergedLocal = merged.configuration.projects[0];
    const QMProject& addedShop = merged.configuration.projects[1];
    const QMProject& addedBlog = merged.configuration.projects[2];
    // Only archived projects that ended up in the configuration are mapped. The merged one points
    // to the local id, while the missing, name-taken and excluded ones have no entry.
    EXPECT_EQ(merged.report.projectIDMap,
              (std::map<QMUUID, QMUUID>{{shop.id, shop.id}, {blog.id, blog.id}, {archivedLocal.id, local.id}}));

    // Added: path, no bookmark, no domain yet, database remapped, absent Redis dropped.
    EXPECT_EQ(addedShop.path, dir / "shop");
    // The only local project is on 9100, so the shop's archived port is free.
    EXPECT_EQ(addedShop.port, 8080);
    EXPECT_FALSE(addedShop.domain);
    EXPECT_EQ(addedShop.databaseID, archivedDB.id);
    EXPECT_FALSE(addedShop.redisID);
    EXPECT_EQ(keyValues(addedShop.environmentVariables),
              (std::vector<std::pair<std::string, std::string>>{{"PORT", "8080"}, {"API_KEY", "local"}}));
    EXPECT_EQ(addedShop.environmentVariables[1].comment, "key of the API");
    // The shop's file changed only by the comments it gained.
    EXPECT_NE(qmtest::readFile(dir / "shop/.env").find("API_KEY=local"), std::string::npos);

    // The blog had no .env: the archived list, with PORT moved to the new port, is written.
    EXPECT_EQ(addedBlog.port, 8081);
    EXPECT_EQ(keyValues(addedBlog.environmentVariables),
              (std::vector<std::pair<std::string, std::string>>{{"PORT", "8081"}}));
    EXPECT_NE(qmtest::readFile(dir / "blog/.env").find("PORT=8081"), std::string::npos);

    // Merged: local values stay, gaps filled, its .env untouched, earlier creation date.
    EXPECT_EQ(mergedLocal.name, "Merged Here");
    EXPECT_EQ(mergedLocal.port, 9100);
    EXPECT_EQ(mergedLocal.swiftVersion, "6.0");
    EXPECT_EQ(mergedLocal.publishedSubdomain, "merged");
    EXPECT_EQ(mergedLocal.databaseID, archivedDB.id);
    EXPECT_EQ(mergedLocal.createdAt, archivedLocal.createdAt);
    EXPECT_TRUE(mergedLocal.environmentVariables.empty());  // the folder's .env has variables
    EXPECT_EQ(mergedLocal.domain, local.domain);
    EXPECT_EQ(qmtest::readFile(dir / "merged/.env"), "X=1\n");

    // Only the shop's domain waits to be registered, aimed at its local port.
    ASSERT_EQ(merged.domainJobs.size(), 1u);
    EXPECT_EQ(merged.domainJobs[0].projectID, shop.id);
    EXPECT_EQ(merged.domainJobs[0].domain.hostname, "Shop.test");
    // The waiting domain keeps its archived id, so it can still be recognised as the same one.
    EXPECT_EQ(merged.domainJobs[0].domain.id, shop.domain->id);
    EXPECT_EQ(merged.domainJobs[0].domain.targetPort, 8080);
}

TEST(MigrationMerge, AddedProjectsGetFreeIDsAndSkipPortsInUse) {
    qmtest::TempDir dir;
    fs::create_directories(dir / "a");
    // Shares its id with the local project "Other", though the two are different projects, so it
    // needs a new one.
    auto clash = project("00000000-0000-4000-8000-0000000000AA", "A", "/old/a", 8080);
    QMProjectConfiguration config;
    config.projects = {project("00000000-0000-4000-8000-0000000000AA", "Other", "/srv/other", 8085)};
    QMMigrationPlan plan;
    plan.projects = {item(clash, dir / "a", Disposition::newProject())};
    auto merged = QMMigrationImporter().merge(plan, config, portsTaken({8080, 8081}));
    ASSERT_EQ(merged.configuration.projects.size(), 2u);
    EXPECT_NE(merged.configuration.projects[1].id, clash.id);
    // 8080 and 8081 are both in the taken set, so the search ends at 8082, before it gets to the
    // local project's 8085.
    EXPECT_EQ(merged.configuration.projects[1].port, 8082);
    // The map leads from the archived id to the new one, so later steps can still find the
    // project.
    EXPECT_EQ(merged.report.projectIDMap.at(clash.id), merged.configuration.projects[1].id);
    EXPECT_EQ(merged.report.projects[0].detail, "Added on port 8082 (8080 is taken here).");
}

TEST(MigrationMerge, SystemDatabasesAreNeverAdded) {
    using T = QMDatabaseType;
    // The names in mixed and upper case check that the comparison ignores case.
    const std::vector<std::pair<std::string, T>> system{
        {"template1", T::postgresql}, {"postgres", T::postgresql}, {"Template0", T::postgresql},
        {"mysql", T::mysql},          {"information_schema", T::mysql}, {"PERFORMANCE_SCHEMA", T::mysql},
        {"sys", T::mysql}};
    QMMigrationPlan plan;
    for (const auto& [name, type] : system) {
        // The display name is harmless on purpose: the refusal must go by the name of the database
        // on the server, which is the last argument.
        auto record = database("10000000-0000-4000-8000-000000000001", "Innocent", type, name);
        // The seven records need ids of their own, or they would clash with each other for a
        // reason this test isn't about.
        record.id = QMUUID::random();
        plan.databases.push_back({{record, {}}, fs::path("/x/data/a.sql"), DBDisposition::newDatabase()});
    }
    // The same names mean nothing special to another engine.
    auto sqliteNamedMysql = database("10000000-0000-4000-8000-000000000002", "mysql", T::sqlite);
    plan.databases.push_back({{sqliteNamedMysql, {}}, std::nullopt, DBDisposition::newDatabase()});
    auto linked = project("00000000-0000-4000-8000-000000000001", "Shop", "/old/shop", 8080);
    // Links the project to the first refused record, to see what becomes of the link.
    linked.databaseID = plan.databases[0].exported.record.id;
    qmtest::TempDir dir;
    fs::create_directories(dir / "shop");
    plan.projects = {item(linked, dir / "shop", Disposition::newProject())};

    auto merged = QMMigrationImporter().merge(plan, QMProjectConfiguration(), portsTaken({}));
    // Of the eight databases in the plan only the SQLite one is added, and only it gets a job.
    ASSERT_EQ(merged.configuration.databases.size(), 1u);
    EXPECT_EQ(merged.configuration.databases[0].id, sqliteNamedMysql.id);
    ASSERT_EQ(merged.databaseJobs.size(), 1u);
    ASSERT_EQ(merged.report.databases.size(), system.size());
    // The subject shows the display name and the engine, while the detail gives the server-side
    // name that caused the refusal.
    EXPECT_EQ(merged.report.databases[0].subject, "Innocent (PostgreSQL)");
    EXPECT_EQ(merged.report.databases[0].detail,
              "The archive names template1, a database PostgreSQL keeps for itself, so it wasn't imported. Only import "
              "archives you made yourself.");
    for (const auto& line : merged.report.databases) EXPECT_EQ(line.outcome, Outcome::failed);
    // The project itself is still added, but its link is dropped: the id would point to a database
    // that isn't there.
    EXPECT_FALSE(merged.configuration.projects[0].databaseID);
}

TEST(MigrationMerge, ADatabaseWhoseHostIsNoHostIsNotImported) {
    QMMigrationPlan plan;
    auto hostile = database("10000000-0000-4000-8000-000000000001", "Shop", QMDatabaseType::postgresql, "shop");
    // Neither a host name nor an address, but text a shell would run as a command. The record must
    // be refused as a whole, not added with a corrected host.
    hostile.host = "$(touch /tmp/owned)";
    auto fine = database("10000000-0000-4000-8000-000000000002", "Blog", QMDatabaseType::mysql, "blog");
    // The counterpart that must get through, showing that a bad record doesn't stop the ones after
    // it.
    fine.host = "localhost";
    plan.databases.push_back({{hostile, {}}, fs::path("/x/data/a.sql"), DBDisposition::newDatabase()});
    plan.databases.push_back({{fine, {}}, fs::path("/x/data/b.sql"), DBDisposition::newDatabase()});
    auto linked = project("00000000-0000-4000-8000-000000000001", "Shop", "/old/shop", 8080);
    linked.databaseID = hostile.id;
    qmtest::TempDir dir;
    fs::create_directories(dir / "shop");
    plan.projects = {item(linked, dir / "shop", Disposition::newProject())};

    auto merged = QMMigrationImporter().merge(plan, QMProjectConfiguration(), portsTaken({}));
    ASSERT_EQ(merged.configuration.databases.size(), 1u);
    EXPECT_EQ(merged.configuration.databases[0].name, "Blog");
    ASSERT_EQ(merged.databaseJobs.size(), 1u);
    // Only the refused database has a line here; the accepted one is still waiting for its job.
    ASSERT_EQ(merged.report.databases.size(), 1u);
    EXPECT_EQ(merged.report.databases[0].subject, "Shop (PostgreSQL)");
    EXPECT_EQ(merged.report.databases[0].detail,
              "The archive gives it a host that isn\u2019t a host name or IP address, so it wasn't imported.");
    EXPECT_EQ(merged.report.databases[0].outcome, Outcome::failed);
    EXPECT_FALSE(merged.configuration.projects[0].databaseID);
}

TEST(MigrationMerge, AVariableAFileCannotHoldLeavesOnlyThatProjectsEnvAlone) {
    qmtest::TempDir dir;
    // Only an archived list can hold such a value: a folder's own .env never
    // does, and its variables are the base when it has any.
    for (const char* name : {"broken", "fine", "merged"}) fs::create_directories(dir / name);

    auto broken = project("00000000-0000-4000-8000-000000000001", "Broken", "/old/broken", 8080);
    // Written out as it stands, the last value would make a second line that reads back as a
    // variable called INJECTED. The other two variables are fine by themselves, but the list is
    // written whole or not at all.
    broken.environmentVariables = {var("PORT", "8080"), var("KEEP", "me"), var("EVIL", "a\nINJECTED=1")};
    auto fine = project("00000000-0000-4000-8000-000000000002", "Fine", "/old/fine", 8080);
    fine.environmentVariables = {var("PORT", "8080"), var("NAME", "fine")};
    auto local = project("00000000-0000-4000-8000-0000000000AA", "Merged", dir / "merged", 9100);
    auto archivedMerged = project("00000000-0000-4000-8000-000000000003", "Merged", "/old/merged", 9100);
    // U+2028 is Unicode's line separator; it must be refused just like a newline.
    archivedMerged.environmentVariables = {var("EVIL", "x\u2028y")};

    QMProjectConfiguration config;
    config.projects = {local};
    QMMigrationPlan plan;
    // The unwritable list comes first, so "Fine" shows that the import carries on after it.
    plan.projects = {item(broken, dir / "broken", Disposition::newProject()),
                     item(fine, dir / "fine", Disposition::newProject()),
                     item(archivedMerged, dir / "merged", Disposition::merge(local.id))};
    // Port 8080 is taken here, so PORT would change too.
    auto merged = QMMigrationImporter().merge(plan, config, portsTaken({8080}));
    writeEnvFiles(merged);

    const std::string refusal = "\"EVIL\" cannot be written to .env: its value contains a line break";
    // Three projects give five lines: "Broken" and "Merged" each have one for the project and one
    // for the refused variables, and "Fine" has one.
    ASSERT_EQ(merged.report.projects.size(), 5u);
    EXPECT_EQ(merged.report.projects[0].detail, "Added on port 8081 (8080 is taken here).");
    EXPECT_EQ(merged.report.projects[1].subject, "Broken");
    EXPECT_EQ(merged.report.projects[1].outcome, Outcome::failed);
    EXPECT_TRUE(merged.report.projects[1].detail.starts_with("Its .env file was left as it was: The variable "))
        << merged.report.projects[1].detail;
    EXPECT_NE(merged.report.projects[1].detail.find(refusal), std::string::npos);
    // 8080 is in the taken set and 8081 has just gone to "Broken", so this project gets 8082.
    EXPECT_EQ(merged.report.projects[2].detail, "Added on port 8082 (8080 is taken here).");
    EXPECT_EQ(merged.report.projects[3].outcome, Outcome::done);
    EXPECT_EQ(merged.report.projects[4].outcome, Outcome::failed);
    // The wording differs from the line for "Broken": this project was already here, and the
    // archived variables are simply not taken over.
    EXPECT_TRUE(merged.report.projects[4].detail.starts_with("Its variables weren't taken from the archive: "));

    // The broken project is added and keeps what its folder holds: no .env at all.
    EXPECT_FALSE(fs::exists(dir / "broken/.env"));
    const auto& addedBroken = merged.configuration.projects[1];
    EXPECT_EQ(addedBroken.name, "Broken");
    // The stored list matches the folder, which has no variables. Keeping the archived list here
    // would leave the two in disagreement.
    EXPECT_TRUE(addedBroken.environmentVariables.empty());
    // The rest of the import goes on.
    EXPECT_NE(qmtest::readFile(dir / "fine/.env").find("NAME=fine"), std::string::npos);
    // The local project had no variables and its folder no .env, so the archived list would have
    // filled the gap if it could be written.
    EXPECT_TRUE(merged.configuration.projects[0].environmentVariables.empty());
    EXPECT_FALSE(fs::exists(dir / "merged/.env"));
}
