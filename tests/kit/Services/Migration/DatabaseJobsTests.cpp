/*
 * Runs the importer's database jobs against a fake engine and a temporary state folder, then
 * checks the lines it reports, the records it hands back and the files it leaves on disk. A test
 * builds records, usually writes a dump into a temporary archive, and passes both to run, which
 * drives the importer's coroutine to its end. The fake host is shared with the importer, so a test
 * sets failures before a run and reads the recorded calls after it. Those calls and the filed
 * backups pile up over the runs of one test, so counts cover every run so far.
 */
#include "MigrationTestSupport.hpp"

#include "QMTestAsync.hpp"
#include "QMTestSupport.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Backups/QMBackupService.hpp"
#include "Services/Migration/QMMigrationImporter.hpp"
#include "Services/Migration/QMMigrationLogin.hpp"

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

using namespace migrationtest;
namespace fs = std::filesystem;
using Outcome = QMMigrationReport::Line::Outcome;
using Job = QMMigrationImporter::DatabaseJob;

namespace {

// Engines that record what they are asked; PostgreSQL and MySQL installed by default.
class FakeHost : public QMMigrationDatabaseHost {
public:
    // Cleared by a test to play a machine without the engine, then filled again for the runs that
    // create.
    std::set<QMDatabaseType> installed{QMDatabaseType::postgresql, QMDatabaseType::mysql};
    std::optional<std::string> provisionFails;
    std::optional<std::string> restoreFails;
    std::vector<QMDatabase> provisioned;
    std::vector<std::vector<std::string>> namesInUse;
    std::optional<std::string> renameTo;  // as an engine does when the name is taken
    std::vector<std::pair<QMDatabase, fs::path>> restored;

    boost::asio::awaitable<bool> isInstalled(QMDatabaseType type) override { co_return installed.contains(type); }
    // Notes the call before it can throw, so a failed creation still counts. The changes go into
    // the by-value copy that is returned: the entry in provisioned keeps the port and name as
    // asked for, and the importer learns the new ones only from the result.
    boost::asio::awaitable<QMDatabase> provision(QMDatabase database, std::vector<std::string> inUse) override {
        provisioned.push_back(database);
        namesInUse.push_back(inUse);
        if (provisionFails) throw std::runtime_error(*provisionFails);
        database.port = 15432;
        // Applies to each call while it is set, so two jobs in one run both come back with the
        // same new name.
        if (renameTo) database.databaseName = renameTo;
        co_return database;
    }
    // The pair is stored before the throw, so a restore that failed can be told from one that was
    // never tried. The dump's path is kept as given and the file isn't opened.
    boost::asio::awaitable<void> restore(QMDatabase database, fs::path dump) override {
        restored.emplace_back(database, dump);
        if (restoreFails) throw std::runtime_error(*restoreFails);
        co_return;
    }
};

// The three parts of an outcome's report line, copied out so that a whole run can be compared with
// one expected list. Expected values are written as {subject, detail, outcome}, so the order of
// the members matters.
struct Line {
    std::string subject, detail;
    Outcome outcome;
    bool operator==(const Line&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Line; without it a failed comparison would print raw bytes.
void PrintTo(const Line& l, std::ostream* os) { *os << l.subject << " | " << l.detail; }

std::vector<Line> linesOf(const std::vector<QMMigrationImporter::DatabaseOutcome>& outcomes) {
    std::vector<Line> out;
    for (const auto& o : outcomes) out.push_back({o.line.subject, o.line.detail, o.line.outcome});
    return out;
}

// The order of the members matters: stateEnv has to be set up before state asks for the support
// directory, and it is torn down after everything declared below it.
struct Jobs {
    qmtest::TempStateDir stateEnv;
    fs::path state = QMSupportDirectory::url();
    qmtest::TempDir archive;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();

    fs::path dump(const std::string& name, const std::string& text) {
        qmtest::writeFile(archive / name, text);
        return archive / name;
    }
    // Each run gets a new importer, and jobs and records go in by value. A test can therefore pass
    // the same record again and sees the import's changes only in the outcomes.
    std::vector<QMMigrationImporter::DatabaseOutcome> run(std::vector<Job> jobs, std::vector<QMDatabase> databases) {
        return qmtest::runAwaitable(QMMigrationImporter().runDatabaseJobs(std::move(jobs), std::move(databases), host));
    }
    // With the error code, a folder that was never made gives an empty list instead of an
    // exception, which is how tests check that nothing was filed. Directory order is unspecified,
    // hence the sort.
    std::vector<std::string> backups(const QMDatabase& database) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(QMBackupService::folder(database), ec))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace

// What a dump may do is up to the restore's login and clients: no dump is
// called hostile for what its text reads like, every one is kept under
// Backups first, and one that fails to restore is still there.
TEST(MigrationDatabaseJobs, EveryDumpIsKeptAndHandedToTheRestore) {
    Jobs jobs;
    auto shop = database("10000000-0000-4000-8000-000000000001", "Shop", QMDatabaseType::postgresql);
    auto kept = database("10000000-0000-4000-8000-000000000002", "Kept", QMDatabaseType::postgresql);
    auto blog = database("10000000-0000-4000-8000-000000000009", "Blog", QMDatabaseType::mysql);
    // Text the old reading refused: our own exports can hold it as data.
    auto lookalike = jobs.dump("lookalike.sql", "SELECT 1;\n\\! touch /tmp/qm-never\nCOPY t TO PROGRAM 'x';\n");
    // The third field of a job says that the database already exists here. Both jobs share one
    // dump, yet only the first may reach the restore; the second just has its copy filed.
    auto outcomes = jobs.run({{shop.id, lookalike, false}, {kept.id, lookalike, true}}, {shop, kept});
    EXPECT_EQ(linesOf(outcomes),
              (std::vector<Line>{{"Shop (PostgreSQL)", "Created and restored.", Outcome::done},
                                 {"Kept (PostgreSQL)",
                                  "Already exists here \u2014 left as it is. The imported copy is in Backups if you "
                                  "want it.",
                                  Outcome::attention}}));
    ASSERT_EQ(jobs.host->restored.size(), 1u);
    EXPECT_EQ(jobs.host->restored[0].second, lookalike);
    // The folder is looked up with the updated record, because its name begins with the database
    // name, which the creation may have changed.
    EXPECT_EQ(jobs.backups(*outcomes[0].updated).size(), 1u);
    EXPECT_EQ(jobs.backups(kept).size(), 1u);

    // A restore that fails: the database is made (and empty), the dump kept.
    jobs.host->restoreFails = "ERROR:  syntax error at or near \"x\"";
    auto failed = jobs.run({{blog.id, lookalike, false}}, {blog});
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].line.outcome, Outcome::failed);
    EXPECT_EQ(failed[0].line.detail,
              "Created, but the restore failed: ERROR:  syntax error at or near \"x\". The dump is in Backups.");
    ASSERT_TRUE(failed[0].updated);
    EXPECT_FALSE(failed[0].updated->errorMessage) << "the record no longer says it wasn't imported";
    ASSERT_EQ(jobs.backups(*failed[0].updated).size(), 1u);
    EXPECT_EQ(qmtest::readFile(QMBackupService::folder(*failed[0].updated) / jobs.backups(*failed[0].updated)[0]),
              qmtest::readFile(lookalike));
}

TEST(MigrationDatabaseJobs, ExistingDatabasesKeepTheirDataAndGetTheDumpFiledUnderBackups) {
    Jobs jobs;
    auto blog = database("10000000-0000-4000-8000-000000000003", "Blog", QMDatabaseType::mysql, "blog_db");
    auto clean = jobs.dump("clean.sql", "INSERT INTO posts VALUES (1);\n");
    // The same job twice in one run: both must report alike, create nothing and file a copy each,
    // without the second replacing the first.
    auto outcomes = jobs.run({{blog.id, clean, true}, {blog.id, clean, true}}, {blog});
    const Line offered{"Blog (MySQL)",
                       "Already exists here \u2014 left as it is. The imported copy is in Backups if you want it.",
                       Outcome::attention};
    EXPECT_EQ(linesOf(outcomes), (std::vector<Line>{offered, offered}));
    EXPECT_TRUE(jobs.host->provisioned.empty());

    auto files = jobs.backups(blog);
    ASSERT_EQ(files.size(), 2u);  // a second copy within the same second gets "-2"
    // The underscore of blog_db becomes a hyphen in the file name. The "-2" is optional because
    // the two copies may also fall in different seconds, and then neither needs it.
    const boost::regex name(R"(blog-db-imported-\d{4}-\d{2}-\d{2}-\d{6}(-2)?\.sql)");
    for (const auto& file : files) {
        EXPECT_TRUE(boost::regex_match(file, name)) << file;
        EXPECT_EQ(qmtest::readFile(QMBackupService::folder(blog) / file), "INSERT INTO posts VALUES (1);\n");
        EXPECT_EQ(permissions(QMBackupService::folder(blog) / file), 0600);
    }
}

TEST(MigrationDatabaseJobs, NewServerDatabases) {
    Jobs jobs;
    auto clean = jobs.dump("shop.sql", "CREATE TABLE t (id int);\n");

    // Not installed: nothing created, the dump is already in Backups.
    jobs.host->installed.clear();
    auto shop = database("10000000-0000-4000-8000-000000000001", "Shop", QMDatabaseType::postgresql);
    auto outcomes = jobs.run({{shop.id, clean, false}}, {shop});
    EXPECT_EQ(linesOf(outcomes),
              (std::vector<Line>{{"Shop (PostgreSQL)",
                                  "PostgreSQL isn't installed yet. Install it in Services, then restore this database "
                                  "from Backups: its database is made when PostgreSQL first starts.",
                                  Outcome::attention}}));
    EXPECT_EQ(jobs.backups(shop).size(), 1u);
    // The record keeps no login the import did not make, for whatever makes it later.
    ASSERT_TRUE(outcomes[0].updated);
    EXPECT_TRUE(outcomes[0].updated->username->starts_with("qm_"));
    EXPECT_EQ(outcomes[0].updated->status, QMDatabaseStatus::stopped);
    jobs.host->installed = {QMDatabaseType::postgresql, QMDatabaseType::mysql};

    // Created and restored with the database's own login.
    outcomes = jobs.run({{shop.id, clean, false}}, {shop});
    EXPECT_EQ(linesOf(outcomes), (std::vector<Line>{{"Shop (PostgreSQL)", "Created and restored.", Outcome::done}}));
    ASSERT_TRUE(outcomes[0].updated);
    // This is the port the fake's provision sets, so it shows that the updated record is built
    // from what the engine returned and not from the imported one.
    EXPECT_EQ(outcomes[0].updated->port, 15432);
    // The fake hands the username back as it got it, so an ordinary login from the archive is kept
    // and used for the creation.
    EXPECT_EQ(outcomes[0].updated->username, "dev");
    ASSERT_EQ(jobs.host->restored.size(), 1u);
    EXPECT_EQ(jobs.host->restored[0].second, clean);  // the archive's file, not the filed copy

    // The restore fails after the creation: the client's error is a sentence
    // of its own, whether it ends in a full stop or not, and quoted plainly.
    const std::pair<std::string, std::string> failures[] = {
        {"ERROR: relation exists", "ERROR: relation exists."},
        {"ERROR: it ended.", "ERROR: it ended."},
        {"ERROR: a\nb\x01" "c\u202e  ", "ERROR: a bc."},
        {"ERROR: " + std::string(100'000, 'x'), "ERROR: " + std::string(393, 'x') + "\u2026"},
    };
    // In the third case the line break becomes a space, the control byte and the direction mark
    // vanish, the trailing spaces are trimmed and a full stop is added. In the last, the text is
    // cut after 400 characters, the 7 of "ERROR: " plus 393 of x, and the ellipsis stands in for
    // the full stop.
    for (const auto& [error, told] : failures) {
        jobs.host->restoreFails = error;
        outcomes = jobs.run({{shop.id, clean, false}}, {shop});
        EXPECT_EQ(linesOf(outcomes),
                  (std::vector<Line>{{"Shop (PostgreSQL)",
                                      "Created, but the restore failed: " + told + " The dump is in Backups.",
                                      Outcome::failed}}));
        // The database exists and its engine runs even though the data didn't go in, so only the
        // outcome line says failed.
        EXPECT_EQ(outcomes[0].updated->status, QMDatabaseStatus::running);
    }
    jobs.host->restoreFails.reset();

    // The creation fails: the record keeps its status and carries the error.
    jobs.host->provisionFails = "port 5432 is taken";
    // Set to something other than running, so that the check below can tell a status that was kept
    // from one the import wrote.
    shop.status = QMDatabaseStatus::stopped;
    outcomes = jobs.run({{shop.id, std::nullopt, false}}, {shop});
    EXPECT_EQ(linesOf(outcomes),
              (std::vector<Line>{{"Shop (PostgreSQL)", "Couldn't create it: port 5432 is taken", Outcome::failed}}));
    EXPECT_EQ(outcomes[0].updated->errorMessage, "port 5432 is taken");
    EXPECT_EQ(outcomes[0].updated->status, QMDatabaseStatus::stopped);
    // As when the engine isn't installed, the record's own login gives way to a generated one if
    // no database was made.
    EXPECT_TRUE(outcomes[0].updated->username->starts_with("qm_"));
}

TEST(MigrationDatabaseJobs, AnAdministratorLoginIsNeverUsedForARestore) {
    Jobs jobs;
    auto clean = jobs.dump("x.sql", "SELECT 1;\n");
    std::vector<QMDatabase> records;
    // Named administrators, an empty login and none at all must each be replaced. The names
    // postgres and root are the usual superusers of PostgreSQL and MySQL, and a dump restored as
    // one of them would run with full rights.
    for (std::optional<std::string> user : {std::optional<std::string>("postgres"), std::optional<std::string>("Quillmere"),
                                            std::optional<std::string>("root"), std::optional<std::string>(""),
                                            std::optional<std::string>()}) {
        auto d = database("10000000-0000-4000-8000-000000000001", "Shop", QMDatabaseType::postgresql);
        // Jobs refer to their records by id, so each record needs its own; the fixed one above
        // would make all five the same database.
        d.id = QMUUID::random();
        d.username = user;
        records.push_back(d);
    }
    std::vector<Job> list;
    for (const auto& r : records) list.push_back({r.id, clean, false});
    auto outcomes = jobs.run(list, records);
    ASSERT_EQ(jobs.host->restored.size(), records.size());
    std::set<std::string> logins;
    // These are the records as the restore received them, so this checks the login the dump is
    // really run with, and the loop after it checks what is handed back.
    for (const auto& [record, dump] : jobs.host->restored) {
        ASSERT_TRUE(record.username);
        EXPECT_TRUE(record.username->starts_with("qm_")) << *record.username;
        EXPECT_EQ(record.password->size(), 32u);
        logins.insert(*record.username);
    }
    EXPECT_EQ(logins.size(), records.size());  // a fresh login each
    for (const auto& o : outcomes) EXPECT_TRUE(o.updated->username->starts_with("qm_"));
}

TEST(MigrationDatabaseJobs, ANewDatabaseNeverTakesANameInUse) {
    Jobs jobs;
    auto clean = jobs.dump("shop.sql", "CREATE TABLE t (id int);\n");
    auto shop = database("10000000-0000-4000-8000-000000000001", "Shop", QMDatabaseType::postgresql, "shop");
    // Has no job of its own: it is only a record whose name is taken. The blog record is there to
    // show that a MySQL name isn't listed for a PostgreSQL creation.
    auto other = database("10000000-0000-4000-8000-000000000002", "Other shop", QMDatabaseType::postgresql, "shop");
    auto blog = database("10000000-0000-4000-8000-000000000003", "blog", QMDatabaseType::mysql);
    jobs.host->renameTo = "shop_2";
    // The second job has no dump. It is still created and renamed, but ends as attention because
    // the new database stays empty.
    auto outcomes = jobs.run({{shop.id, clean, false}, {shop.id, std::nullopt, false}}, {shop, other, blog});
    // The engine hears which names the engine's other records use.
    ASSERT_EQ(jobs.host->namesInUse.size(), 2u);
    EXPECT_EQ(jobs.host->namesInUse[0], std::vector<std::string>{"shop"});
    EXPECT_EQ(linesOf(outcomes),
              (std::vector<Line>{{"Shop (PostgreSQL)", "Created and restored. It is called shop_2 here, as shop was taken.",
                                  Outcome::done},
                                 {"Shop (PostgreSQL)",
                                  "Created (no data was exported for it). It is called shop_2 here, as shop was taken.",
                                  Outcome::attention}}));
    EXPECT_EQ(outcomes[0].updated->databaseName, "shop_2");
    // The imported copy is filed with the database it belongs to, never with
    // the other record's "shop".
    EXPECT_TRUE(jobs.backups(other).empty());
    // The copy has to be filed under the name the creation returned, so shop_2 gives
    // "shop-2-imported-". There is one file, as only the first job brought a dump.
    ASSERT_EQ(jobs.backups(*outcomes[0].updated).size(), 1u);
    EXPECT_TRUE(jobs.backups(*outcomes[0].updated)[0].starts_with("shop-2-imported-"));
}

TEST(MigrationDatabaseJobs, SQLiteAndRedis) {
    Jobs jobs;
    auto data = jobs.dump("notes.sqlite", "SQLite format 3\0data");
    auto notes = database("10000000-0000-4000-8000-000000000004", "notes", QMDatabaseType::sqlite);
    auto present = database("10000000-0000-4000-8000-000000000005", "present", QMDatabaseType::sqlite);
    auto empty = database("10000000-0000-4000-8000-000000000006", "empty", QMDatabaseType::sqlite);
    auto cache = database("10000000-0000-4000-8000-000000000007", "cache", QMDatabaseType::redis);
    qmtest::writeFile(jobs.state / "sqlite/present.sqlite", "local data");

    // A link inside the sqlite folder that leads out of it.
    fs::create_directories(jobs.state / "outside");
    fs::create_directory_symlink(jobs.state / "outside", jobs.state / "sqlite/link");
    std::vector<QMDatabase> escapes;
    // Four ways out of the sqlite folder: climbing up, an absolute path, climbing from the middle
    // and passing through the link. In "a/../../b" the first ".." only undoes "a" and the second
    // leaves the folder, so looking at the start of a name isn't enough.
    for (const char* name : {"../../escaped", "/tmp/qm-absolute", "a/../../b", "link/escaped"}) {
        auto d = database("10000000-0000-4000-8000-000000000008", "bad", QMDatabaseType::sqlite, name);
        d.id = QMUUID::random();
        escapes.push_back(d);
    }
    auto kept = database("10000000-0000-4000-8000-000000000009", "kept", QMDatabaseType::sqlite);
    qmtest::writeFile(jobs.state / "sqlite/kept.sqlite", "kept data");
    // The checks below go by position: the first three jobs end with a file in place, then come
    // the cache, the kept database and the four refused names.
    std::vector<Job> list{{notes.id, data, false}, {present.id, data, false}, {empty.id, std::nullopt, false},
                          {cache.id, data, false}, {kept.id, data, true}};
    std::vector<QMDatabase> records{notes, present, empty, cache, kept};
    for (const auto& e : escapes) {
        list.push_back({e.id, data, false});
        records.push_back(e);
    }
    auto outcomes = jobs.run(list, records);
    const Line refused{"bad (SQLite)", "Added, but its file couldn't be copied: its name leads outside the sqlite folder.",
                       Outcome::failed};
    // A file of the name already here stays; the archive's goes beside it.
    ASSERT_GE(outcomes.size(), 2u);
    const boost::regex beside(R"(Added, but a file named present\.sqlite was already here: it was left as it is, and )"
                              R"(the archive's file was saved beside it as (present-imported-\d{4}-\d{2}-\d{2}-\d{6}\.sqlite)\.)");
    boost::smatch match;
    ASSERT_TRUE(boost::regex_match(outcomes[1].line.detail, match, beside)) << outcomes[1].line.detail;
    EXPECT_EQ(outcomes[1].line.outcome, Outcome::attention);
    EXPECT_EQ(qmtest::readFile(jobs.state / "sqlite" / match[1].str()), qmtest::readFile(data));
    EXPECT_EQ(permissions(jobs.state / "sqlite" / match[1].str()), 0600);
    // The time in the file name can't be known beforehand, so once checked, the line is replaced
    // by a fixed one and the whole list can be compared. This must come after the last use of
    // match, which holds iterators into this very string.
    outcomes[1].line.detail = "Added.";
    outcomes[1].line.outcome = Outcome::done;
    EXPECT_EQ(linesOf(outcomes),
              (std::vector<Line>{{"notes (SQLite)", "Added with its data.", Outcome::done},
                                 {"present (SQLite)", "Added.", Outcome::done},
                                 {"empty (SQLite)", "Added.", Outcome::done},
                                 {"cache (Redis)", "Added. Redis is a cache, so there was no data to move.", Outcome::done},
                                 {"kept (SQLite)",
                                  "Already exists here \u2014 left as it is. The archive\u2019s data for it wasn\u2019t "
                                  "imported.",
                                  Outcome::attention},
                                 refused, refused, refused, refused}));
    EXPECT_EQ(qmtest::readFile(jobs.state / "sqlite/kept.sqlite"), "kept data");
    // The records whose file is in place go back, so that their projects'
    // links are pointed here; the refused ones do not.
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        // True for notes, present and empty. These come back exactly as they were passed in, even
        // where a local file was already there.
        const bool inPlace = i < 3;
        EXPECT_EQ(outcomes[i].updated.has_value(), inPlace) << i;
        if (inPlace) {
            EXPECT_EQ(*outcomes[i].updated, records[i]) << i;
        }
    }
    EXPECT_EQ(qmtest::readFile(jobs.state / "sqlite/notes.sqlite"), qmtest::readFile(data));
    EXPECT_EQ(permissions(jobs.state / "sqlite/notes.sqlite"), 0600);
    EXPECT_EQ(qmtest::readFile(jobs.state / "sqlite/present.sqlite"), "local data");
    // From the sqlite folder, "../../escaped" would land beside the state folder. The next two
    // checks cover the absolute name and the one that goes through the link.
    EXPECT_FALSE(fs::exists(jobs.state.parent_path() / "escaped.sqlite"));
    EXPECT_FALSE(fs::exists("/tmp/qm-absolute.sqlite"));
    EXPECT_TRUE(fs::is_empty(jobs.state / "outside"));
    EXPECT_FALSE(fs::exists(jobs.state / "Backups"));  // SQLite and Redis files are never filed as dumps
}

TEST(MigrationDatabaseJobs, BackupFolderSlugs) {
    qmtest::TempStateDir stateEnv;
    const fs::path state = QMSupportDirectory::url();
    FakeHost host;
    auto d = database("10000000-0000-4000-8000-000000000001", "Shop Data", QMDatabaseType::postgresql);
    // The fake doesn't override backupDirectory, so this holds the host's default to the folder
    // the backup service uses; if they differed, filed dumps wouldn't be where Backups looks.
    EXPECT_EQ(host.backupDirectory(d), QMBackupService::folder(d));
    EXPECT_EQ(host.backupDirectory(d).parent_path(), state / "Backups");
    EXPECT_TRUE(host.backupDirectory(d).filename().string().starts_with("shop-data-postgresql-"));
    // Once set, the database name decides the folder instead of "Shop Data". Both dots and the
    // slash each become a hyphen, giving the three in front, so no path separator is left; the
    // underscore becomes one too, and lowercasing reaches beyond ASCII.
    d.databaseName = "../Über_DB";
    EXPECT_TRUE(host.backupDirectory(d).filename().string().starts_with("---über-db-postgresql-"));
}
