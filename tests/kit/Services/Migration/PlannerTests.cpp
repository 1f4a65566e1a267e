/*
 * Checks how a manifest from one machine is matched against the folders, projects and databases of
 * another, before anything is imported. Most project cases run on an invented file system: a set
 * of present folders answers the planner's folder test, so no real folder is needed. The plan then
 * shows, in manifest order, the path found for a project and what is to become of it. Databases
 * are matched against the existing records, and their data files are looked for in a real
 * temporary archive folder. A last test covers the identity of report lines.
 */
#include "MigrationTestSupport.hpp"

#include "QMTestSupport.hpp"
#include "Protocol/Records/QMMigrationReport.hpp"
#include "Services/Migration/QMMigrationPlanner.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace migrationtest;
namespace fs = std::filesystem;
using Disposition = QMMigrationPlan::ProjectDisposition;

namespace {

// The ids of the archive's projects differ from kLocal, an id of this machine, so a merge can be
// told from a new project by the id it carries.
const char* const kShop = "00000000-0000-4000-8000-000000000001";
const char* const kBlog = "00000000-0000-4000-8000-000000000002";
const char* const kAPI = "00000000-0000-4000-8000-000000000003";
const char* const kLocal = "00000000-0000-4000-8000-0000000000AA";

// A folder test that accepts exactly the given folders and records every offer.
struct Folders {
    std::set<std::string> present;
    std::vector<std::string> offered;
    // The returned test holds a pointer to this object, so the Folders must stay in place until
    // planning ends.
    QMMigrationPlanner::FolderTest test() {
        return [this](const fs::path& folder) {
            // Recorded before the answer is given, so refused folders are in the list too and the
            // order of the search can be checked.
            offered.push_back(folder.string());
            return present.contains(folder.string());
        };
    }
};

// The defaults describe an empty machine whose home is /home/new and an archive folder that is not
// meant to exist, so a test names just what it is about.
QMMigrationPlan planFor(const QMMigrationManifest& m, Folders& folders, const QMProjectConfiguration& existing = {},
                        const QMMigrationChoices& choices = {}, const fs::path& home = "/home/new",
                        const fs::path& archive = "/nonexistent-archive") {
    return QMMigrationPlanner::plan(m, archive, existing, choices, home, folders.test());
}

}  // namespace

TEST(MigrationPlanner, NormalizedAndImpliedRoots) {
    EXPECT_EQ(QMMigrationPlanner::normalized("/a/b/"), "/a/b");
    // Double slashes and "." vanish, and ".." takes away the part before it: /a//./b/../c///
    // becomes /a/b/../c and then /a/c.
    EXPECT_EQ(QMMigrationPlanner::normalized("/a//./b/../c///"), "/a/c");
    // The root keeps its slash, though a trailing slash is dropped elsewhere.
    EXPECT_EQ(QMMigrationPlanner::normalized("/"), "/");
    EXPECT_EQ(QMMigrationPlanner::normalized("rel/./x/"), "rel/x");

    using Root = std::optional<std::pair<std::string, std::string>>;
    // The shared tail is cut from both paths: Code/shop is the same on each side, which leaves
    // /Users/old and /Users/new as the pair to rewrite with.
    EXPECT_EQ(QMMigrationPlanner::impliedRoot("/Users/old/Code/shop", "/Users/new/Code/shop"),
              Root({"/Users/old", "/Users/new"}));
    // The last parts differ (shop and store), so nothing can be cut and the whole paths form the
    // pair.
    EXPECT_EQ(QMMigrationPlanner::impliedRoot("/Users/old/Code/shop", "/Volumes/Work/store"),
              Root({"/Users/old/Code/shop", "/Volumes/Work/store"}));
    // Once the trailing slash is gone both paths are equal, so there is no move to learn from.
    EXPECT_EQ(QMMigrationPlanner::impliedRoot("/a/shop", "/a/shop/"), std::nullopt);
}

TEST(MigrationPlanner, FindsFoldersUnderAMovedHomeButNotInLookalikeSiblings) {
    // The old home ends in a slash here, which must not stop the rewrite of paths below it.
    auto m = manifest("/home/old/");
    m.projects = {{project(kShop, "Shop", "/home/old/Code/api")}, {project(kBlog, "Blog", "/home/oldx/api")}};
    // /home/oldx starts with the same letters as /home/old but is another folder. A rewrite by
    // plain text would turn /home/oldx/api into /home/newx/api, which is present here on purpose,
    // so that mistake would show up as the wrong path.
    Folders folders{{"/home/new/Code/api", "/home/newx/api", "/home/oldx/api"}, {}};
    auto plan = planFor(m, folders);
    ASSERT_EQ(plan.projects.size(), 2u);
    EXPECT_EQ(plan.projects[0].resolvedPath, fs::path("/home/new/Code/api"));
    EXPECT_EQ(plan.projects[0].disposition, Disposition::newProject());
    // Not rewritten: only its recorded path is tried.
    EXPECT_EQ(plan.projects[1].resolvedPath, fs::path("/home/oldx/api"));

    // Same home on both machines: no rewrite, the recorded path is used.
    Folders same{{"/home/old/Code/api"}, {}};
    auto samePlan = planFor(m, same, {}, {}, "/home/old");
    EXPECT_EQ(samePlan.projects[0].resolvedPath, fs::path("/home/old/Code/api"));
    // With no rewrite to try, the recorded path has to be the first folder offered.
    EXPECT_EQ(same.offered[0], "/home/old/Code/api");
}

TEST(MigrationPlanner, LocatingOneProjectMovesTheSearchForItsNeighbours) {
    auto m = manifest("/home/old");
    m.projects = {{project(kShop, "Shop", "/old/root/shop")}, {project(kBlog, "Blog", "/old/root/blog")},
                  {project(kAPI, "API", "/elsewhere/api")}};
    QMMigrationChoices choices;
    // Moving /old/root/shop to /new/root/shop implies that /old/root became /new/root. Applied to
    // the blog, this gives /new/root/blog without an override of its own.
    choices.pathOverrides[uuid(kShop)] = "/new/root/shop";
    // The API project lies under neither root, so it is found by its folder name:
    // /home/new/Projects/ and api give /home/new/Projects/api.
    choices.fallbackFolders = {"/home/new/Projects/"};
    Folders folders{{"/new/root/shop", "/new/root/blog", "/home/new/Projects/api"}, {}};
    auto plan = planFor(m, folders, {}, choices);
    EXPECT_EQ(plan.projects[0].resolvedPath, fs::path("/new/root/shop"));
    EXPECT_EQ(plan.projects[1].resolvedPath, fs::path("/new/root/blog"));
    EXPECT_EQ(plan.projects[2].resolvedPath, fs::path("/home/new/Projects/api"));
    EXPECT_EQ(plan.importableProjects().size(), 3u);

    // An override whose folder lacks a manifest: missing, though the recorded
    // path exists; its implied root still serves the neighbour.
    Folders stale{{"/old/root/shop", "/new/root/blog"}, {}};
    auto stalePlan = planFor(m, stale, {}, choices);
    EXPECT_EQ(stalePlan.projects[0].disposition, Disposition::missing());
    EXPECT_FALSE(stalePlan.projects[0].resolvedPath);
    EXPECT_EQ(stalePlan.projects[1].resolvedPath, fs::path("/new/root/blog"));
}

TEST(MigrationPlanner, Dispositions) {
    auto m = manifest("/home/new");
    // The order matters, because an earlier item claims its name and folder against later ones.
    // API comes before "api" and before Copy, so it is the new project and the other two are
    // refused.
    m.projects = {
        {project(kShop, "Shop", "/home/new/shop/")},          // same folder as a local project (trailing /)
        {project(kBlog, "blog", "/home/new/blog")},           // name taken, other case
        {project(kAPI, "API", "/home/new/api")},              // new
        {project("00000000-0000-4000-8000-000000000004", "api", "/home/new/api2")},   // same name as the new one
        {project("00000000-0000-4000-8000-000000000005", "Copy", "/home/new/api")},   // folder claimed above
        {project("00000000-0000-4000-8000-000000000006", "Gone", "/home/new/gone")},  // no folder
        {project("00000000-0000-4000-8000-000000000007", "Left", "/home/new/left")},  // excluded
        {project("00000000-0000-4000-8000-000000000008", "Twin", "/home/new/shop")},  // also merges into Shop
    };
    QMProjectConfiguration existing;
    // My Shop shares the folder but not the name with the archive's Shop, so the merge must come
    // from the path. BLOG shares only its name, in other letter case, with the archive's blog.
    existing.projects = {project(kLocal, "My Shop", "/home/new/shop"),
                         project("00000000-0000-4000-8000-0000000000BB", "BLOG", "/somewhere/else")};
    QMMigrationChoices choices;
    choices.excludedProjectIDs = {uuid("00000000-0000-4000-8000-000000000007")};
    Folders folders{{"/home/new/shop", "/home/new/blog", "/home/new/api", "/home/new/api2", "/home/new/left"}, {}};
    auto plan = planFor(m, folders, existing, choices);
    std::vector<Disposition> got;
    for (const auto& item : plan.projects) got.push_back(item.disposition);
    // A folder claimed by another new project is reported as nameTaken too, as Copy shows. Two
    // archive projects may both merge into the same local one: Shop and Twin each carry kLocal.
    EXPECT_EQ(got, (std::vector<Disposition>{Disposition::merge(uuid(kLocal)), Disposition::nameTaken(),
                                             Disposition::newProject(), Disposition::nameTaken(),
                                             Disposition::nameTaken(), Disposition::missing(),
                                             Disposition::excluded(), Disposition::merge(uuid(kLocal))}));
    EXPECT_EQ(plan.projects[6].resolvedPath, fs::path("/home/new/left"));  // kept, but claims nothing
    EXPECT_TRUE(plan.projects[0].disposition.isMerge());

    // A plan of only missing, taken and excluded items has nothing to import.
    QMMigrationPlan none;
    // Copies the nameTaken, missing and excluded items out of the plan above; none of the three
    // may count as importable, not even Left, whose folder was found.
    none.projects = {plan.projects[1], plan.projects[5], plan.projects[6]};
    EXPECT_TRUE(none.importableProjects().empty());
}

TEST(MigrationPlanner, MatchesDatabasesByEngineAndNameAndAcceptsOnlyTheExportsOwnDataFiles) {
    qmtest::TempDir archive;
    auto shop = database("10000000-0000-4000-8000-000000000001", "Shop", QMDatabaseType::postgresql);
    auto shopMySQL = database("10000000-0000-4000-8000-000000000002", "shop", QMDatabaseType::mysql);
    auto notes = database("10000000-0000-4000-8000-000000000003", "notes", QMDatabaseType::sqlite);
    auto cache = database("10000000-0000-4000-8000-000000000004", "cache", QMDatabaseType::redis);
    auto wrongName = database("10000000-0000-4000-8000-000000000005", "a", QMDatabaseType::postgresql);
    auto escaping = database("10000000-0000-4000-8000-000000000006", "b", QMDatabaseType::postgresql);
    auto linked = database("10000000-0000-4000-8000-000000000007", "c", QMDatabaseType::postgresql);
    auto missingFile = database("10000000-0000-4000-8000-000000000008", "d", QMDatabaseType::mysql);

    // Only shop, notes and the link get a file at the name the export would give them; the file
    // for missingFile is left out on purpose.
    qmtest::writeFile(archive / *QMMigrationManifest::dataFileName(shop), "--\n");
    qmtest::writeFile(archive / *QMMigrationManifest::dataFileName(notes), "SQLite format 3");
    qmtest::writeFile(archive / "data/other.sql", "--\n");
    // The name is the right one, but the entry is a symbolic link out of the archive, so it must
    // not be taken as a data file.
    fs::create_symlink("/etc/passwd", archive / *QMMigrationManifest::dataFileName(linked));

    auto m = manifest();
    // A recorded file counts only if it carries the export's own name for that database.
    // data/other.sql exists but has the wrong name, and the path with ../ leads out of the
    // archive.
    m.databases = {{shop, QMMigrationManifest::dataFileName(shop)},
                   {shopMySQL, {}},
                   {notes, QMMigrationManifest::dataFileName(notes)},
                   {cache, {}},
                   {wrongName, std::string("data/other.sql")},
                   {escaping, std::string("../../../../etc/passwd")},
                   {linked, QMMigrationManifest::dataFileName(linked)},
                   {missingFile, QMMigrationManifest::dataFileName(missingFile)}};

    QMProjectConfiguration existing;
    // The record is called "Shop store", so it can match the archive's Shop only through its
    // databaseName, compared without regard to letter case.
    auto localShop = database("20000000-0000-4000-8000-000000000001", "Shop store", QMDatabaseType::postgresql, "shop");
    // The Redis record named shop stands first, so a match by name that ignored the engine would
    // pick it instead of localShop.
    existing.databases = {database("20000000-0000-4000-8000-000000000009", "shop", QMDatabaseType::redis), localShop};

    Folders folders;
    auto plan = planFor(m, folders, existing, {}, "/home/new", archive.path());
    ASSERT_EQ(plan.databases.size(), 8u);
    using DB = QMMigrationPlan::DatabaseDisposition;
    EXPECT_EQ(plan.databases[0].disposition, DB::existing(localShop.id));  // Shop matches databaseName shop
    EXPECT_EQ(plan.databases[1].disposition, DB::newDatabase());           // other engine
    EXPECT_EQ(plan.databases[3].disposition, DB::newDatabase());           // Redis "cache"

    EXPECT_EQ(plan.databases[0].dataFile, archive / *QMMigrationManifest::dataFileName(shop));
    EXPECT_EQ(plan.databases[2].dataFile, archive / *QMMigrationManifest::dataFileName(notes));
    // A refused or absent data file leaves dataFile empty while the database itself stays in the
    // plan.
    for (std::size_t i : {1u, 3u, 4u, 5u, 6u, 7u}) EXPECT_FALSE(plan.databases[i].dataFile) << i;
}

// A database an earlier import of the archive added under another name (its
// name was taken here) is that database, found by the id it kept; the same
// id under another engine is not.
TEST(MigrationPlanner, MatchesTheDatabaseAnEarlierImportRenamed) {
    auto plain = database("10000000-0000-4000-8000-000000000001", "Plain", QMDatabaseType::postgresql);
    auto other = database("10000000-0000-4000-8000-000000000002", "Other", QMDatabaseType::mysql);
    auto m = manifest();
    m.databases = {{plain, {}}, {other, {}}};

    QMProjectConfiguration existing;
    // This record matches the archive's Plain by name and comes first, so the test shows that the
    // id is given priority over the name.
    auto taken = database("20000000-0000-4000-8000-000000000001", "plain", QMDatabaseType::postgresql);
    auto imported = database("10000000-0000-4000-8000-000000000001", "Plain", QMDatabaseType::postgresql, "Plain_2");
    // Has the id of the archive's MySQL database but is PostgreSQL, so Other must still come out
    // as new.
    auto sameIDOtherEngine = database("10000000-0000-4000-8000-000000000002", "Else", QMDatabaseType::postgresql);
    existing.databases = {taken, imported, sameIDOtherEngine};

    Folders folders;
    auto plan = planFor(m, folders, existing);
    ASSERT_EQ(plan.databases.size(), 2u);
    using DB = QMMigrationPlan::DatabaseDisposition;
    EXPECT_EQ(plan.databases[0].disposition, DB::existing(imported.id));
    EXPECT_EQ(plan.databases[1].disposition, DB::newDatabase());
}

TEST(MigrationReport, EveryLineIsItsOwn) {
    using Line = QMMigrationReport::Line;
    Line a("Shop", "Added.", Line::Outcome::done), b("Shop", "Added.", Line::Outcome::done);
    // Both lines were built from the same text and differ in their ids, so tests that compare
    // wording have to leave the ids out.
    EXPECT_NE(a, b);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(QMMigrationReport(), (QMMigrationReport{{}, {}, {}, false}));
}
