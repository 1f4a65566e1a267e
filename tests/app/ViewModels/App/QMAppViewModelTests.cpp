// The application state without an owner of the services: notification rules,
// config.json and sidebar.json, the sidebar operations, database records and
// the small rules of the state.

#include "../QMAppViewModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace {

// Hands the path back so a test can create the folder and pass it to a project in one expression.
// Missing parents are created too, and a folder that already exists is no error.
std::filesystem::path makeFolder(const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    return path;
}

}  // namespace

// Each setter gets the same value twice in a row, so a count of 1 shows both that the change was
// announced and that the equal write was silent. The spies must be attached before the first
// write, since they count from then on.
TEST(QMAppViewModelTests, EqualWritesNotifyNobodyAndChangesNotifyOnce) {
    qmtest::AppStateFixture f;
    auto& m = *f.model;
    auto a = qmtest::project("A", 8080, makeFolder(f.state / "A"));

    QSignalSpy projects(&m, &QMAppViewModel::projectsChanged);
    QSignalSpy dns(&m, &QMAppViewModel::dnsRunningChanged);
    QSignalSpy selection(&m, &QMAppViewModel::selectedSidebarItemsChanged);
    QSignalSpy expected(&m, &QMAppViewModel::testRoutingExpectedPortChanged);

    m.setProjects({a});
    m.setProjects({a});
    m.setDnsRunning(true);
    m.setDnsRunning(true);
    // Both calls describe one selection, first as a project id and then as a sidebar item, so the
    // second finds nothing to change and the selection signal fires once.
    m.setSelectedProjectID(a.id);
    m.setSidebarSelection(QMSidebarSelection::project(a.id));
    m.setTestRoutingExpectedPort(std::nullopt);  // absent equals absent
    m.setTestRoutingExpectedPort(5300);
    m.setTestRoutingExpectedPort(5300);

    EXPECT_EQ(projects.count(), 1);
    EXPECT_EQ(dns.count(), 1);
    EXPECT_EQ(selection.count(), 1);
    EXPECT_EQ(expected.count(), 1);

    // Two failed hand-offs of one folder are two changes, told apart by id.
    QSignalSpy handoff(&m, &QMAppViewModel::handoffFailureChanged);
    // Equal text and an equal folder don't make the second report a repeat, unlike the setters
    // above. The ids count up, so the second report leaves id 2, and the shown name is the
    // folder's last component.
    m.reportHandoffFailure(f.state / "A", "Not a Vapor project.");
    m.reportHandoffFailure(f.state / "A", "Not a Vapor project.");
    EXPECT_EQ(handoff.count(), 2);
    ASSERT_TRUE(m.handoffFailure());
    EXPECT_EQ(m.handoffFailure()->id, 2);
    EXPECT_EQ(m.handoffFailure()->name, "A");
}

// Several models share one state folder: the first writes config.json, the second reads it back,
// and the third is turned into an observer before it loads.
TEST(QMAppViewModelTests, ConfigurationIsWrittenOnlyByAnOwnerWithoutAnotherOwnerOfTheServices) {
    qmtest::AppStateFixture f;
    auto a = qmtest::project("A", 8080, makeFolder(f.state / "A"));
    auto config = f.state / "config.json";

    // Missing file: both lists empty.
    f.model->setProjects({a});
    // A project is set first so that the empty list proves loading replaced the state, where an
    // untouched model would have been empty anyway.
    f.model->loadConfiguration();
    EXPECT_TRUE(f.model->projects().empty());

    // An owner without services saves its changes.
    f.model->addDatabase(qmtest::database("shop", QMDatabaseType::postgresql));
    ASSERT_TRUE(std::filesystem::exists(config));
    // The file's content is kept here and compared after the refused changes, which would reveal
    // even a rewrite that altered only the formatting.
    auto saved = qmtest::readFile(config);
    auto reloaded = f.make();
    reloaded->loadConfiguration();
    ASSERT_EQ(reloaded->databases().size(), 1u);
    EXPECT_EQ(reloaded->databases()[0].name, "shop");

    // An observer loads the owner's configuration, refuses changes and writes nothing.
    auto observer = f.make();
    observer->setOwnsConfiguration(false);
    observer->loadConfiguration();
    EXPECT_EQ(observer->databases().size(), 1u);
    EXPECT_THROW(observer->addDatabase(qmtest::database("other", QMDatabaseType::mysql)), QMProjectError);
    // The record comes from the observer's own list, so the refusal can't be put down to an
    // unknown database.
    EXPECT_THROW(observer->removeDatabase(observer->databases()[0]), QMProjectError);
    EXPECT_THROW(observer->addProject(f.state / "A"), QMProjectError);
    EXPECT_EQ(qmtest::readFile(config), saved);
    // The list in memory must be unchanged as well: a refused change may not linger in the window
    // while the file says otherwise.
    EXPECT_EQ(observer->databases().size(), 1u);
}

TEST(QMAppViewModelTests, AFailedSaveIsLoggedAndShown) {
    qmtest::AppStateFixture f;
    // A file where the folder of config.json should be: no save can succeed.
    qmtest::writeFile(f.state / "blocker", "");
    // The persistence is replaced before make() is called, because the new model has to be built
    // on the path that can't be written.
    f.persistence = std::make_shared<QMPersistenceService>(f.state / "blocker" / "config.json");
    auto m = f.make();
    QSignalSpy failed(m.get(), &QMAppViewModel::configurationSaveFailed);
    // The capture has to surround the save: started later it would miss the log line, and reading
    // it back ends the capture.
    testing::internal::CaptureStderr();
    // The failed save doesn't throw, unlike an observer's refusal. It reaches the user through the
    // signal and the stored error, and the log carries the same words after a "Quillmere: "
    // prefix.
    m->addDatabase(qmtest::database("shop", QMDatabaseType::postgresql));
    auto log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Quillmere: config.json couldn't be saved: "), std::string::npos) << log;
    ASSERT_EQ(failed.count(), 1);
    EXPECT_TRUE(failed[0][0].toString().startsWith("config.json couldn't be saved: "));
    ASSERT_TRUE(m->configurationSaveError());
}

TEST(QMAppViewModelTests, AnUnreadableConfigurationStartsEmptyWithItsCopyKept) {
    qmtest::AppStateFixture f;
    // The closing brace is missing, so this isn't valid JSON, and "projects" holds a string
    // besides.
    qmtest::writeFile(f.state / "config.json", "{\"version\":1,\"projects\":\"none\"");
    f.model->setProjects({qmtest::project("A", 8080, makeFolder(f.state / "A"))});
    testing::internal::CaptureStderr();
    f.model->loadConfiguration();
    auto log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(f.model->projects().empty());
    // The message is matched in three pieces because the reason and the path of the copy stand
    // between them and vary from run to run.
    EXPECT_NE(log.find("Quillmere: config.json couldn't be loaded ("), std::string::npos) << log;
    EXPECT_NE(log.find("preserved a copy at "), std::string::npos) << log;
    EXPECT_NE(log.find(" and started with empty state."), std::string::npos) << log;
}

// Three models follow one another on the same sidebar.json. Each later one shows what its
// predecessor had written, so the arrangement is checked after a round trip and not just in
// memory.
TEST(QMAppViewModelTests, SidebarOperationsRoundTripThroughSidebarJson) {
    qmtest::AppStateFixture f;
    auto a = qmtest::project("A", 8080, makeFolder(f.state / "A"));
    auto b = qmtest::project("B", 8081, makeFolder(f.state / "B"));
    auto c = qmtest::project("C", 8082, makeFolder(f.state / "C"));
    auto& m = *f.model;
    m.setProjects({a, b, c});

    // A name of nothing but spaces counts as no name and gets the default.
    auto group = m.addProjectGroup("   ");
    EXPECT_EQ(group.name, "New Group");
    // Collapses the group first, otherwise the check that filing opens it would prove nothing.
    m.setProjectGroup(group.id, false);
    EXPECT_TRUE(m.fileProjects({b.id, c.id}, group.id));
    EXPECT_TRUE(m.projectGroups()[0].isExpanded);  // filing into a collapsed group opens it
    // The result tells whether anything moved: b is already in this group, and the id on the next
    // line belongs to no project, so both give false.
    EXPECT_FALSE(m.fileProjects({b.id}, group.id));
    EXPECT_FALSE(m.fileProjects({QMUUID::random()}, std::nullopt));
    m.renameProjectGroup(group.id, " Shop ");
    // The unknown id travels with a real one. It is dropped without spoiling the rest, and only c
    // is a favorite after reopening.
    m.setFavorite({c.id, QMUUID::random()}, true);

    auto reopened = f.make();
    reopened->setProjects({a, b, c});
    ASSERT_EQ(reopened->projectGroups().size(), 1u);
    EXPECT_EQ(reopened->projectGroups()[0].name, "Shop");
    EXPECT_EQ(reopened->projectGroups()[0].projectIDs, (std::vector<QMUUID>{b.id, c.id}));
    EXPECT_TRUE(reopened->isFavorite(c.id));
    EXPECT_EQ(reopened->sidebarLayout().favoriteIDs, (std::vector<QMUUID>{c.id}));

    // Removing the group keeps its projects, at the end of the ungrouped list.
    reopened->removeProjectGroup(group.id);
    // Only a was ungrouped, so b and c are appended in their group order: a, then b, c.
    EXPECT_EQ(reopened->sidebarLayout().ungroupedIDs, (std::vector<QMUUID>{a.id, b.id, c.id}));

    // A project that went away leaves the saved arrangement on the next write.
    reopened->setProjects({a, c});
    // This model is given no projects, so its layout can only come from the file. Setting the
    // shorter project list above was therefore enough to write the arrangement without b.
    auto third = f.make();
    EXPECT_EQ(third->sidebarLayout().ungroupedIDs, (std::vector<QMUUID>{a.id, c.id}));
    EXPECT_EQ(third->sidebarLayout().favoriteIDs, (std::vector<QMUUID>{c.id}));
}

TEST(QMAppViewModelTests, SelectionOfSeveralProjectsHasNoSingleSelection) {
    qmtest::AppStateFixture f;
    auto a = qmtest::project("A", 8080, makeFolder(f.state / "A"));
    auto b = qmtest::project("B", 8081, makeFolder(f.state / "B"));
    auto& m = *f.model;
    m.setProjects({a, b});
    // Given as b, a on purpose, so that the a expected first below shows the order comes from the
    // rows and not from the call.
    m.setSelectedSidebarItems({QMSidebarSelection::project(b.id), QMSidebarSelection::project(a.id)});
    EXPECT_FALSE(m.sidebarSelection());
    EXPECT_FALSE(m.selectedProjectID());
    EXPECT_FALSE(m.selectedProject());
    ASSERT_EQ(m.selectedProjects().size(), 2u);
    EXPECT_EQ(m.selectedProjects()[0].id, a.id);  // row order
    // A single selection replaces the whole set. Services is no project, so there is still no
    // selected project id.
    m.setSidebarSelection(QMSidebarSelection::services());
    EXPECT_EQ(m.selectedSidebarItems().size(), 1u);
    EXPECT_FALSE(m.selectedProjectID());
}

TEST(QMAppViewModelTests, DatabaseNamesAreUniquePerEngine) {
    qmtest::AppStateFixture f;
    auto& m = *f.model;
    // Letters are lowered, and the space and the exclamation mark each become an underscore, which
    // gives the one at the end.
    EXPECT_EQ(m.uniqueDatabaseName("My App!", QMDatabaseType::postgresql), "my_app_");
    auto shop = qmtest::database("Shop", QMDatabaseType::postgresql);
    // The record's name and its database name differ here, to show that the lookup compares the
    // latter and ignores case: "SHOP_DEV" is found, "shop" isn't.
    shop.databaseName = "shop_dev";
    m.addDatabase(shop);
    EXPECT_TRUE(m.databaseExists("SHOP_DEV", QMDatabaseType::postgresql));
    EXPECT_FALSE(m.databaseExists("shop", QMDatabaseType::postgresql));
    // The same name under MySQL doesn't take it from PostgreSQL, so no number is added yet.
    m.addDatabase(qmtest::database("my_app", QMDatabaseType::mysql));
    EXPECT_EQ(m.uniqueDatabaseName("My App", QMDatabaseType::postgresql), "my_app");
    m.addDatabase(qmtest::database("my_app", QMDatabaseType::postgresql));
    m.addDatabase(qmtest::database("my_app_2", QMDatabaseType::postgresql));
    // Both my_app and my_app_2 are taken by now, so the count goes on to 3.
    EXPECT_EQ(m.uniqueDatabaseName("My App", QMDatabaseType::postgresql), "my_app_3");

    // Within each engine's limit, the number included.
    const std::string longName(300, 'x');
    EXPECT_EQ(m.uniqueDatabaseName(longName, QMDatabaseType::postgresql), std::string(63, 'x'));
    EXPECT_EQ(m.uniqueDatabaseName(longName, QMDatabaseType::mysql), std::string(64, 'x'));
    EXPECT_EQ(m.uniqueDatabaseName(longName, QMDatabaseType::sqlite), std::string(240, 'x'));
    m.addDatabase(qmtest::database(std::string(63, 'x'), QMDatabaseType::postgresql));
    // The base is shortened to make room for the number: 61 characters and the two of "_2" make 63
    // again. Adding the number after cutting to 63 would exceed the limit.
    EXPECT_EQ(m.uniqueDatabaseName(longName, QMDatabaseType::postgresql), std::string(61, 'x') + "_2");
}

TEST(QMAppViewModelTests, ForgettingADatabaseUnlinksEveryProjectAndSavesOnce) {
    qmtest::AppStateFixture f;
    auto& m = *f.model;
    auto redis = qmtest::database("cache", QMDatabaseType::redis);
    m.addDatabase(redis);
    auto a = qmtest::project("A", 8080, makeFolder(f.state / "A"));
    auto b = qmtest::project("B", 8081, makeFolder(f.state / "B"));
    a.databaseID = redis.id;  // odd, but links are plain ids
    b.redisID = redis.id;
    m.setProjects({a, b});
    // Attached after the database was added, so that the empty request below is measured from
    // zero.
    QSignalSpy databases(&m, &QMAppViewModel::databasesChanged);
    m.forgetDatabases({});
    EXPECT_EQ(databases.count(), 0);
    m.forgetDatabases({redis.id});
    EXPECT_TRUE(m.databases().empty());
    EXPECT_FALSE(m.projects()[0].databaseID);
    EXPECT_FALSE(m.projects()[1].redisID);
    // A fresh model reads config.json, which shows that the removal was saved and not just made in
    // memory.
    auto reloaded = f.make();
    reloaded->loadConfiguration();
    EXPECT_TRUE(reloaded->databases().empty());
}

TEST(QMAppViewModelTests, MissingToolchainsAreListedOnlyOnceToolchainsAreKnown) {
    qmtest::AppStateFixture f;
    auto& m = *f.model;
    auto a = qmtest::project("A", 8080, makeFolder(f.state / "A"));
    a.swiftVersion = "5.9";
    auto b = qmtest::project("B", 8081, makeFolder(f.state / "B"));
    b.swiftVersion = "";
    auto c = qmtest::project("C", 8082, makeFolder(f.state / "C"));
    c.swiftVersion = "6.0";
    m.setProjects({a, b, c});
    // An empty toolchain list means not known yet. Without this rule A and C would both be
    // reported as missing theirs before the first lookup.
    EXPECT_TRUE(m.projectsWithMissingToolchain().empty());
    m.setInstalledToolchains({QMToolchain{"default", "6.0", "/usr/bin", true}});
    auto missing = m.projectsWithMissingToolchain();
    // Only A is left: 5.9 isn't installed, B names no version and so can't miss one, and C's 6.0
    // is there.
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].name, "A");
    EXPECT_EQ(m.defaultToolchainVersion(), "6.0");
}

TEST(QMAppViewModelTests, OneFolderIsOneProjectWhateverItsPathLooksLike) {
    qmtest::AppStateFixture f;
    auto& m = *f.model;
    auto folder = f.state / "hello";
    std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder, std::filesystem::copy_options::recursive);
    std::filesystem::create_directory_symlink(folder, f.state / "link");
    // The folder has to exist, because the file system can't resolve "A/../hello" through a
    // missing A.
    makeFolder(f.state / "A");
    m.setProjects({qmtest::project("hello", 8080, folder)});
    // The spellings are a trailing separator, a "." step, a ".." step and a symbolic link. The
    // link can't be matched by tidying the text of the path; it has to be resolved on disk.
    for (auto path : {folder / "", f.state / "." / "hello", f.state / "A" / ".." / "hello", f.state / "link"}) {
        SCOPED_TRACE(path.string());
        // Caught by hand because both the kind and the exact words matter, and EXPECT_THROW would
        // check just the type.
        try {
            m.addProject(path);
            ADD_FAILURE() << "added twice";
        } catch (const QMProjectError& error) {
            EXPECT_EQ(error.kind(), QMProjectError::Case::alreadyAdded);
            EXPECT_STREQ(error.what(), "This project has already been added.");
        }
    }
    EXPECT_EQ(m.projects().size(), 1u);
}

// Without a daemon the window removes projects itself, and holds the same
// rule as the daemon: the Trash never takes a folder another project still
// has (spelled apart) or one that holds another project's folder.
TEST(QMAppViewModelTests, AFolderAnotherProjectStillHasIsNeverTrashed) {
    qmtest::AppStateFixture f;
    // The Trash lies below XDG_DATA_HOME, so this keeps the test away from the user's own and
    // gives the last check a place to look.
    qmtest::ScopedEnv trash("XDG_DATA_HOME", (f.state / "data").string());
    auto& m = *f.model;
    auto shared = qmtest::project("Shared", 8080, makeFolder(f.state / "Shared"));
    // The same folder as Shared, spelled with a "." step and a trailing separator, so comparing
    // the paths as text would miss it.
    auto twin = qmtest::project("Twin", 8081, f.state / "." / "Shared" / "");
    auto outer = qmtest::project("Outer", 8082, makeFolder(f.state / "Outer"));
    // Two levels below Outer, so looking at Outer's direct children wouldn't be enough.
    auto inner = qmtest::project("Inner", 8083, makeFolder(f.state / "Outer" / "Packages" / "Inner"));
    m.setProjects({shared, twin, outer, inner});
    for (const auto& [removed, said] : std::vector<std::pair<QMProject, std::string>>{
             {shared, "is also the folder of the project Twin"}, {outer, "holds the folder of the project Inner"}}) {
        SCOPED_TRACE(removed.name);
        // The refusal isn't thrown but left in projectOperationFailure, naming the other project.
        // The project also stays in the list, so all four are still there after each round.
        m.removeProject(removed, false, true);
        ASSERT_TRUE(m.projectOperationFailure());
        EXPECT_NE(m.projectOperationFailure()->message.find(said), std::string::npos)
            << m.projectOperationFailure()->message;
        EXPECT_EQ(m.projects().size(), 4u);
        EXPECT_TRUE(std::filesystem::is_directory(removed.path));
    }
    // Not even the Trash folder was made, so the refusal came before any move began.
    EXPECT_FALSE(std::filesystem::exists(f.state / "data" / "Trash"));
}
