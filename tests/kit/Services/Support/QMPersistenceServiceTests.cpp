/*
 * Exercises loading and saving config.json against real files in temporary folders. A load either
 * returns the configuration, with some fields adjusted, or throws a LoadError that tells a missing
 * file from an unreadable one and points at the preserved copy. A save replaces the file as a
 * whole and then brings the projects' .swift-version files into line. A service remembers what it
 * loaded and saved, so several tests depend on whether the same instance or a new one is used for
 * the next step. Two tests fork, because they need another user or a process that dies halfway.
 */
#include "Services/Support/QMPersistenceService.hpp"

#include "Services/Projects/Files/QMSwiftVersionFile.hpp"
#include "Core/Files/QMAtomicFile.hpp"
#include "Core/QMSupportDirectory.hpp"

#include "../../Models/ModelSamples.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using LoadError = QMPersistenceService::LoadError;

namespace {

// The creation time has no fraction of a second, so it survives the ISO text in the file and a
// loaded project can be compared with the saved one by ==. The id is random, so two calls for the
// same folder give different records.
QMProject project(const fs::path& folder, std::optional<std::string> swiftVersion = std::nullopt) {
    QMProject p;
    p.id = QMUUID::random();
    p.name = folder.filename().string();
    p.path = folder;
    p.port = 8080;
    p.swiftVersion = std::move(swiftVersion);
    p.createdAt = *qm::date::parseISO8601("2025-03-01T09:30:00Z");
    return p;
}

QMDatabase database(QMDatabaseStatus status) {
    return QMDatabase(QMUUID::random(), "app", QMDatabaseType::postgresql, std::nullopt, status, "127.0.0.1");
}

// Keeps just the permission bits. A path that can't be examined gives 0, which fails the
// comparisons with 0700 and 0600 instead of passing unnoticed.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Directory order is unspecified, hence the sort.
std::vector<fs::path> preservedCopies(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().starts_with("config.json.corrupt-")) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Turns the expected exception into a value the tests can inspect. If load() succeeds, the test is
// marked as failed and a missing error is returned so that the caller can go on. An exception of
// another type passes through.
LoadError loadError(QMPersistenceService& service) {
    try {
        service.load();
    } catch (const LoadError& e) {
        return e;
    }
    ADD_FAILURE() << "load() succeeded";
    return LoadError::missing();
}

// Members are initialised in the order they are declared, so the temporary state folder is set up
// before the default path is asked for. Keep configURL below it.
struct PersistenceFixture : ::testing::Test {
    qmtest::TempStateDir state;
    qmtest::TempDir projects;
    fs::path configURL = QMPersistenceService::defaultConfigURL();
};

}  // namespace

TEST_F(PersistenceFixture, SavesIntoANewPrivateStateFolderAndLoadsBack) {
    EXPECT_EQ(configURL, QMSupportDirectory::url() / "config.json");
    QMPersistenceService service(configURL);
    EXPECT_EQ(loadError(service).kind(), LoadError::Kind::missing);
    EXPECT_FALSE(fs::exists(QMSupportDirectory::url()));  // nothing written, no copy made

    QMProjectConfiguration config;
    config.projects = {project(projects / "shop", "6.0")};
    config.databases = {database(QMDatabaseStatus::running)};
    service.save(config);

    // Both the folder and the file are for their owner alone, as the configuration holds the
    // projects' environment variables.
    EXPECT_EQ(modeOf(QMSupportDirectory::url()), 0700u);
    EXPECT_EQ(modeOf(configURL), 0600u);
    const std::string text = qmtest::readFile(configURL);
    EXPECT_NE(text.find("\"createdAt\": \"2025-03-01T09:30:00Z\""), std::string::npos);  // ISO dates
    EXPECT_NE(text.find("\\/"), std::string::npos);                                      // escaped slashes
    EXPECT_LT(text.find("\"databases\""), text.find("\"projects\""));                   // sorted keys

    // A second instance has to take everything from the file, so nothing the first one remembers
    // can hide a loss in the encoding.
    QMPersistenceService other(configURL);
    EXPECT_EQ(other.load(), config);
}

TEST_F(PersistenceFixture, DamagedFilesArePreservedOncePerContent) {
    QMPersistenceService service(configURL);
    const fs::path folder = QMSupportDirectory::createIfNeeded();

    // Some of these are well-formed JSON that lacks a required field or has the wrong type, others
    // are no JSON at all. 1e999 and 1e400 are valid JSON numbers but lie beyond the range of a
    // double, so they must be refused and not end up as some arbitrary integer.
    const std::pair<const char*, std::string> damaged[] = {
        {"empty file", ""},
        {"empty object", "{}"},
        {"project without environmentVariables",
         R"({"version":1,"databases":[],"projects":[{"id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","name":"a",)"
         R"("path":"file:\/\/\/tmp\/a\/","port":8080,"createdAt":"2025-03-01T09:30:00Z"}]})"},
        {"project without createdAt",
         R"({"version":1,"databases":[],"projects":[{"id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","name":"a",)"
         R"("path":"file:\/\/\/tmp\/a\/","port":8080,"environmentVariables":[]}]})"},
        {"socket-style date", R"({"version":1,"databases":[],"projects":[{"id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7",)"
                              R"("name":"a","path":"file:\/\/\/tmp\/a\/","port":8080,"environmentVariables":[],)"
                              R"("createdAt":762514200.0}]})"},
        {"overflowing version", R"({"version":1e999,"projects":[],"databases":[]})"},
        {"overflowing port", R"({"version":1,"databases":[],"projects":[{"id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7",)"
                             R"("name":"a","path":"file:\/\/\/tmp\/a\/","port":1e400,"environmentVariables":[],)"
                             R"("createdAt":"2025-03-01T09:30:00Z"}]})"},
        {"wrong type", R"({"version":"one","projects":{},"databases":[]})"},
        {"truncated", R"({"version":1,"projects":[{"id":"7C9E6679-)"},
        {"unknown database status", R"({"version":1,"projects":[],"databases":[{"id":"7C9E6679-7425-40DE-944B-)"
                                    R"(E07FC1F90AE7","name":"a","type":"postgresql","port":5432,"status":"paused",)"
                                    R"("host":"127.0.0.1"}]})"},
    };
    std::set<fs::path> copies;
    for (const auto& [name, content] : damaged) {
        SCOPED_TRACE(name);
        // Each round overwrites the same config.json, while the copies of earlier rounds stay in
        // the folder beside it.
        qmtest::writeFile(configURL, content);
        auto first = loadError(service);
        ASSERT_EQ(first.kind(), LoadError::Kind::unreadable);
        ASSERT_TRUE(first.backupURL().has_value());
        EXPECT_TRUE(first.underlying() != nullptr);
        EXPECT_EQ(qmtest::readFile(*first.backupURL()), content);
        EXPECT_EQ(modeOf(*first.backupURL()), 0600u);
        EXPECT_TRUE(first.backupURL()->filename().string().starts_with("config.json.corrupt-"));
        EXPECT_EQ(qmtest::readFile(configURL), content);  // left in place

        // Loading the same damaged file again points at the same copy.
        auto again = loadError(service);
        EXPECT_EQ(again.backupURL(), first.backupURL());
        copies.insert(*first.backupURL());
    }
    // Different contents, most of them within the same second: none overwrote another.
    EXPECT_EQ(copies.size(), std::size(damaged));
    // The set counts the paths that were reported and this counts the files on disk. Ten contents
    // were loaded twice each, so ten files, not twenty, show that the second load made no further
    // copy.
    EXPECT_EQ(preservedCopies(folder).size(), std::size(damaged));
    // They were made within a second or two, so some shared a time stamp.
    EXPECT_TRUE(std::any_of(copies.begin(), copies.end(),
                            [](const fs::path& p) { return p.filename().string().ends_with("-2"); }));
}

TEST_F(PersistenceFixture, AFileThatCannotBeCopiedIsRenamedAsideSoTheNextSaveCannotDestroyIt) {
    // A folder in config.json's place cannot be read, even by root.
    const fs::path folder = QMSupportDirectory::createIfNeeded();
    fs::create_directories(configURL);
    // The marker lets the test recognise the folder after it has been moved.
    qmtest::writeFile(configURL / "marker", "projects live here");

    QMPersistenceService service(configURL);
    auto error = loadError(service);
    ASSERT_EQ(error.kind(), LoadError::Kind::unreadable);
    ASSERT_TRUE(error.backupURL().has_value());
    // The backup is the original folder itself under a new name, so the marker is found inside it.
    EXPECT_EQ(qmtest::readFile(*error.backupURL() / "marker"), "projects live here");
    // With the name free again, the save below can put a regular file there. A folder left in
    // place would make it fail.
    EXPECT_FALSE(fs::exists(configURL));

    QMProjectConfiguration empty;
    service.save(empty);
    EXPECT_EQ(QMPersistenceService(configURL).load(), empty);
    EXPECT_EQ(qmtest::readFile(*error.backupURL() / "marker"), "projects live here");
}

// A config.json its owner may not read (mode 000): 0 when it was renamed aside
// and the next save kept it, else the number of the failed step.
static int renameAsideScenario(const fs::path& configURL) {
    QMPersistenceService service(configURL);
    // The folder must exist before the file is written, and it is made by whichever user runs the
    // scenario.
    QMSupportDirectory::createIfNeeded();
    qmtest::writeFile(configURL, "{\"version\":1}");
    ::chmod(configURL.c_str(), 0);
    try {
        service.load();
        // The steps are reported as numbers because the caller may run this in a child process,
        // where an exit status is all that gets back to the test.
        return 1;
    } catch (const LoadError& e) {
        if (!e.backupURL()) return 2;
        if (fs::exists(configURL)) return 3;
        service.save(QMProjectConfiguration{});
        // Renaming keeps the mode, so the file set aside is still 000 and has to be opened up
        // before it can be read. The read comes after the save, so it also shows that the save
        // left the content alone.
        if (::chmod(e.backupURL()->c_str(), 0600) != 0) return 4;
        if (qmtest::readFile(*e.backupURL()) != "{\"version\":1}") return 5;
    }
    return 0;
}

TEST_F(PersistenceFixture, AnUnreadableFileIsRenamedAside) {
    // An ordinary user is already refused by mode 000, so the scenario can run in this process.
    if (::geteuid() != 0) {
        EXPECT_EQ(renameAsideScenario(configURL), 0);
        return;
    }
    // Root reads every file: run the scenario as the unprivileged user nobody.
    const uid_t nobody = 65534;
    // The temporary folders were made by root, so nobody must own them to create and rename files
    // there. lchown changes a symlink itself and not what it points to.
    for (const auto& e : fs::recursive_directory_iterator(state.path())) ::lchown(e.path().c_str(), nobody, nobody);
    ::lchown(state.path().c_str(), nobody, nobody);
    // Giving up root can't be undone within a process, so a child does it and the test runner
    // keeps its rights.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user id has changed, the process may no longer change its
        // group. 100 lies outside the scenario's own step numbers, so a failure here can be told
        // apart. _exit leaves without running the destructors and exit handlers inherited from the
        // parent, which would otherwise clean up folders still in use there.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(100);
        ::_exit(renameAsideScenario(configURL));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PersistenceFixture, TransitionalDatabaseStatusesSettle) {
    QMProjectConfiguration config;
    using S = QMDatabaseStatus;
    // One database for each status, in the order of the expected list below, because the two are
    // compared by index.
    for (S s : {S::stopped, S::starting, S::running, S::stopping, S::error}) config.databases.push_back(database(s));
    QMPersistenceService service(configURL);
    service.save(config);
    auto loaded = service.load();
    // Starting and stopping describe work that no longer goes on after a restart, so both load as
    // stopped. Stopped, running and error come back unchanged.
    const S expected[] = {S::stopped, S::stopped, S::running, S::stopped, S::error};
    for (std::size_t i = 0; i < loaded.databases.size(); ++i) EXPECT_EQ(loaded.databases[i].status, expected[i]);
    // Decodes the file directly, since going through load() would settle the status again and hide
    // what is stored. Index 1 is the database saved as starting.
    EXPECT_EQ(qm::json::fromConfigText<QMProjectConfiguration>(qmtest::readFile(configURL)).databases[1].status,
              S::starting);  // loading never writes config.json
}

TEST_F(PersistenceFixture, ADatabaseHostThatIsNoHostBecomesTheLocalHostWithAnError) {
    QMProjectConfiguration config;
    auto hostile = database(QMDatabaseStatus::running);
    // The text starts with a valid address, so a check of the beginning alone would accept it. The
    // value as a whole has to be a host.
    hostile.host = "127.0.0.1 -c 'DROP DATABASE app'";
    auto named = database(QMDatabaseStatus::running);
    named.host = "db.example.test";
    // An empty host is no host name either, but a sqlite database has none to give, so this record
    // must come through without an error.
    QMDatabase notes(QMUUID::random(), "notes", QMDatabaseType::sqlite, std::nullopt, QMDatabaseStatus::stopped, "");
    config.databases = {hostile, named, notes};
    QMPersistenceService service(configURL);
    service.save(config);
    auto loaded = service.load();
    ASSERT_EQ(loaded.databases.size(), 3u);
    EXPECT_EQ(loaded.databases[0].host, "127.0.0.1");
    EXPECT_EQ(loaded.databases[0].status, QMDatabaseStatus::error);
    EXPECT_EQ(loaded.databases[0].errorMessage,
              "The stored host wasn\u2019t a host name or IP address, so 127.0.0.1 is used.");
    // Comparing whole records shows that the status and the error message were left alone too, not
    // just the host.
    EXPECT_EQ(loaded.databases[1], named);
    EXPECT_EQ(loaded.databases[2], notes);
}

TEST_F(PersistenceFixture, SwiftVersionFilesWinOnLoadAndFollowTheRecordOnSave) {
    const fs::path pinnedByFile = projects / "pinned-by-file";
    const fs::path pinnedByRecord = projects / "pinned-by-record";
    const fs::path unpinned = projects / "unpinned";
    for (const auto& p : {pinnedByFile, pinnedByRecord, unpinned}) fs::create_directories(p);
    // The version is the first line that isn't blank, trimmed: here 5.10, with the later 6.0
    // ignored.
    qmtest::writeFile(pinnedByFile / ".swift-version", "\n  \n 5.10\t\n6.0\n");

    QMProjectConfiguration config;
    config.projects = {project(pinnedByFile, "6.0"), project(pinnedByRecord, "6.0"), project(unpinned)};
    QMPersistenceService writer(configURL);
    writer.save(config);
    // Saving wrote the record's version over the file, and left the unpinned project alone.
    EXPECT_EQ(qmtest::readFile(pinnedByFile / ".swift-version"), "6.0\n");
    EXPECT_FALSE(fs::exists(unpinned / ".swift-version"));

    // The file wins on load; a record's version without a file is written out.
    qmtest::writeFile(pinnedByFile / ".swift-version", "\n  \n 5.10\t\n6.0\n");
    fs::remove(pinnedByRecord / ".swift-version");
    // A new instance has no memory of the save above, so what it returns comes from config.json
    // and the version files alone.
    QMPersistenceService service(configURL);
    // Loading can write to project folders: the record says 6.0 and its file was just removed, so
    // this call creates the file again.
    auto loaded = service.load();
    EXPECT_EQ(loaded.projects[0].swiftVersion, "5.10");
    EXPECT_EQ(loaded.projects[1].swiftVersion, "6.0");
    EXPECT_EQ(qmtest::readFile(pinnedByRecord / ".swift-version"), "6.0\n");
    EXPECT_FALSE(loaded.projects[2].swiftVersion.has_value());

    // Clearing a version this owner saw deletes the file.
    loaded.projects[1].swiftVersion.reset();
    // This must be the instance that loaded the record. It knows there was a version before, which
    // is what tells a cleared version from one that was never set. The next test covers the other
    // case.
    service.save(loaded);
    EXPECT_FALSE(fs::exists(pinnedByRecord / ".swift-version"));
    // A file that already says the record's version is not rewritten.
    EXPECT_EQ(qmtest::readFile(pinnedByFile / ".swift-version"), "\n  \n 5.10\t\n6.0\n");
}

TEST_F(PersistenceFixture, ARecordThatNeverHadAVersionLeavesTheFileAlone) {
    // The folder is unreachable while loading, so the record gets no version.
    const fs::path folder = projects / "on-a-volume";
    QMProjectConfiguration config;
    // The project's folder is not created yet, which stands for a volume that isn't mounted.
    config.projects = {project(folder)};
    QMPersistenceService first(configURL);
    first.save(config);

    QMPersistenceService service(configURL);
    auto loaded = service.load();
    EXPECT_FALSE(loaded.projects[0].swiftVersion.has_value());

    // The volume comes back with the project's own .swift-version.
    qmtest::writeFile(folder / ".swift-version", "5.9\n");
    // Changing the name makes this a changed record, so the save can't pass it over as one it has
    // already written.
    loaded.projects[0].name = "renamed";
    service.save(loaded);
    // The record has no version, and this service never saw one for it. That is not the same as
    // clearing it, so the file stays.
    EXPECT_EQ(qmtest::readFile(folder / ".swift-version"), "5.9\n");

    // A project added without a version does not lose its file either.
    const fs::path added = projects / "added";
    qmtest::writeFile(added / ".swift-version", "6.1\n");
    loaded.projects.push_back(project(added));
    service.save(loaded);
    EXPECT_EQ(qmtest::readFile(added / ".swift-version"), "6.1\n");
}

TEST_F(PersistenceFixture, EachSaveWritesTheWholeConfigurationAsOneEncodingOfItWould) {
    // Saves in a row reuse the text of records that did not change: the file
    // is still exactly the configuration's encoding after each kind of change.
    QMPersistenceService service(configURL);
    QMProjectConfiguration config;
    // Compares the file with a fresh encoding of the whole configuration after each step, then has
    // a new instance read it back. The service under test is one and the same throughout, since a
    // new one would have no earlier text to reuse.
    const auto savedAsEncoded = [&](const char* step) {
        service.save(config);
        EXPECT_EQ(qmtest::readFile(configURL), qm::json::toConfigText(config)) << step;
        EXPECT_EQ(QMPersistenceService(configURL).load().projects.size(), config.projects.size()) << step;
    };
    savedAsEncoded("no projects");
    // The second name takes its quotes and line break from the folder name, so the reused text
    // contains characters that have to be escaped.
    config.projects = {project(projects / "a"), project(projects / "b/with \"quotes\" and\nlines")};
    config.databases = {database(QMDatabaseStatus::running)};
    savedAsEncoded("two projects");
    config.projects[1].name = "renamed \u00e9";
    config.projects.push_back(project(projects / "c"));
    savedAsEncoded("one changed, one added");
    auto full = samples::fullProject();  // a domain, variables, launch options
    full.path = projects / "full";
    config.projects.push_back(full);
    savedAsEncoded("a project with every field");
    config.projects.back().environmentVariables.clear();
    savedAsEncoded("its variables cleared");
    // Another spelling of the same path compares equal as a path, and is written as spelled.
    config.projects.back().path = projects.path().string() + "//full";
    savedAsEncoded("its path spelled otherwise");
    // Removing the first record shifts the others down by one, so text reused by position would
    // belong to the wrong project.
    config.projects.erase(config.projects.begin());
    savedAsEncoded("the first removed");
    // Nothing within the records changes here, just their order, and the file has to follow it.
    std::swap(config.projects[0], config.projects[1]);
    config.databases.clear();
    savedAsEncoded("reordered, no databases");
    config.projects.clear();
    savedAsEncoded("all removed");
}

TEST_F(PersistenceFixture, ASaveWritesTheSwiftVersionFilesOfChangedRecordsAndOnesItCouldNotWriteBefore) {
    // "away" is on a volume not mounted yet: its file cannot be written.
    const fs::path kept = projects / "kept", changed = projects / "changed", away = projects / "away";
    fs::create_directories(kept);
    fs::create_directories(changed);
    QMProjectConfiguration config;
    config.projects = {project(kept, "6.0"), project(changed, "6.0"), project(away, "6.0")};
    QMPersistenceService service(configURL);
    service.save(config);
    EXPECT_EQ(qmtest::readFile(kept / ".swift-version"), "6.0\n");
    // The save succeeds although this project's file couldn't be written, and it doesn't create
    // the missing folder to make room for it.
    EXPECT_FALSE(fs::exists(away));

    // Someone edits kept's file; the next save changes another record and
    // leaves it alone, and writes the file it could not write before.
    qmtest::writeFile(kept / ".swift-version", "5.10\n");
    fs::create_directories(away);
    // The only record that differs from the last save. The edited file in "kept" stays at 5.10
    // because its record still says the same 6.0 as before, while "away" is written because its
    // first attempt failed.
    config.projects[1].swiftVersion = "6.1";
    service.save(config);
    EXPECT_EQ(qmtest::readFile(kept / ".swift-version"), "5.10\n");
    EXPECT_EQ(qmtest::readFile(changed / ".swift-version"), "6.1\n");
    EXPECT_EQ(qmtest::readFile(away / ".swift-version"), "6.0\n");

    // A record moved to another folder writes its file there.
    const fs::path moved = projects / "moved";
    fs::create_directories(moved);
    // The version is still 6.0, so the new path alone has to count as a change. Otherwise the
    // moved folder would be left without a file.
    config.projects[0].path = moved;
    service.save(config);
    EXPECT_EQ(qmtest::readFile(moved / ".swift-version"), "6.0\n");
}

TEST_F(PersistenceFixture, ACrashBetweenWriteAndRenameLeavesTheOldFileIntact) {
    QMProjectConfiguration old;
    old.projects = {project(projects / "kept")};
    QMPersistenceService service(configURL);
    service.save(old);
    const std::string before = qmtest::readFile(configURL);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Ends the process when the new content has been written but not yet renamed into place.
        // The hook is set in the child's own memory, so later saves in the test process don't run
        // it.
        qm::file::testing::beforeRename = [](const fs::path&, const fs::path&) { ::_exit(9); };
        QMProjectConfiguration replacement;
        QMPersistenceService(configURL).save(replacement);
        ::_exit(0);  // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 9 proves that the save got as far as the hook. With 0 it would have finished, and the
    // checks below would say nothing about a crash.
    ASSERT_EQ(WEXITSTATUS(status), 9);

    EXPECT_EQ(qmtest::readFile(configURL), before);
    EXPECT_EQ(QMPersistenceService(configURL).load(), old);
    // No copy was set aside, so the load saw an intact file and not a damaged one it had to
    // preserve.
    EXPECT_TRUE(preservedCopies(configURL.parent_path()).empty());
}

TEST_F(PersistenceFixture, AFailedWriteIsThrownAndTouchesNoSwiftVersionFile) {
    // A non-empty folder in config.json's place cannot be replaced by the file.
    fs::create_directories(configURL / "inside");
    QMProjectConfiguration config;
    config.projects = {project(projects / "a", "6.0")};
    // The project folder exists, so a missing version file below can't be explained by a missing
    // folder.
    fs::create_directories(projects / "a");
    // config.json is written before the version files, and a failure there ends the save. In the
    // other order the projects could be pinned to versions that the stored configuration doesn't
    // know.
    EXPECT_THROW(QMPersistenceService(configURL).save(config), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(projects / "a" / ".swift-version"));
    EXPECT_TRUE(fs::is_directory(configURL / "inside"));
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator(configURL.parent_path()))
        EXPECT_EQ(e.path(), configURL) << "left over: " << e.path();
}

TEST_F(PersistenceFixture, TheGoldenConfigFileLoadsAndSavesByteForByte) {
    std::string golden = qmtest::readFile(qmtest::fixturesDir() / "models" / "configuration.config.json");
    // Also guards the loop below, as back() must not be called on an empty string. The trailing
    // newlines are dropped because the service writes none, and the final comparison is exact.
    ASSERT_FALSE(golden.empty());
    // If that folder existed, its .swift-version could change the loaded record, and the save
    // could write into it.
    if (fs::exists(samples::fullProject().path)) GTEST_SKIP() << "the sample project folder exists here";
    while (golden.back() == '\n') golden.pop_back();
    QMSupportDirectory::createIfNeeded();
    qmtest::writeFile(configURL, golden);

    QMProjectConfiguration expected;
    expected.projects = {samples::fullProject(), samples::minimalProject()};
    expected.databases = {samples::database()};
    QMPersistenceService service(configURL);
    EXPECT_EQ(service.load(), expected);  // the sample folders do not exist: versions stay as stored
    // Saves the records built in code, not the ones just loaded, so the match with the golden text
    // doesn't depend on the load having kept anything.
    service.save(expected);
    EXPECT_EQ(qmtest::readFile(configURL), golden);
}
