// Development fixtures: the bytes of a fixture project, seeding into an
// application state with databases attached (also when the services run in
// this process, as in the running program), counting and removing.

#include "ViewModels/Shell/QMDevFixtures.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Services/Async/QMKitThread.hpp"
#include "Services/Backend/QMInProcessBackend.hpp"
#include "Services/Support/QMPersistenceService.hpp"

#include "../../../daemon/QuillmeredTestSupport.hpp"
#include "QMAppTestSupport.hpp"
#include "../QMAppViewModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace fs = std::filesystem;

// The fixture's text is compared byte for byte, so a change of wording or white space in a
// template has to be made here too. The project name shows up in three places: the folder, the
// package name and the greeting in the routes.
TEST(QMDevFixturesTests, AFixtureProjectHasExactlyTheseFiles) {
    qmtest::TempDir root("qm-fixtures");
    auto folder = QMDevFixtures::makeProject(root.path(), "TestProject7");
    EXPECT_EQ(folder, root / "TestProject7");
    EXPECT_EQ(qmtest::readFile(folder / "Package.swift"),
              "// swift-tools-version:6.0\nimport PackageDescription\n\n"
              "// Throwaway fixture created by Quillmere's development build. Safe to delete.\n"
              "let package = Package(\n    name: \"TestProject7\",\n    platforms: [.macOS(.v13)],\n"
              "    dependencies: [\n        .package(url: \"https://github.com/vapor/vapor.git\", from: \"4.0.0\")\n"
              "    ],\n    targets: [\n        .executableTarget(\n            name: \"App\",\n"
              "            dependencies: [.product(name: \"Vapor\", package: \"vapor\")])\n    ]\n)\n");
    auto entry = qmtest::readFile(folder / "Sources/App/entrypoint.swift");
    // This file is pinned by its size and its number of newlines instead of its text, so an edit
    // that keeps both passes unnoticed.
    EXPECT_EQ(entry.size(), 535u);
    EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 23);
    EXPECT_EQ(qmtest::readFile(folder / "Sources/App/configure.swift"),
              "import Vapor\n\nfunc configure(_ app: Application) async throws {\n    try routes(app)\n}\n");
    // The dash is spelled as its three UTF-8 bytes. The space after \x94 ends the escape; a hex
    // digit directly behind it would be read as part of the same number.
    EXPECT_EQ(qmtest::readFile(folder / "Sources/App/routes.swift"),
              "import Vapor\n\nfunc routes(_ app: Application) throws {\n"
              "    app.get { _ in \"Hello from TestProject7 \xE2\x80\x94 a throwaway test project.\" }\n}\n");
    EXPECT_EQ(qmtest::readFile(folder / ".env"), "LOG_LEVEL=debug\n");
}

TEST(QMDevFixturesTests, SeedingTakesFreeNamesAndAttachesDatabasesInTurn) {
    qmtest::AppStateFixture app;
    auto& vm = *app.model;
    // TestProject1 and testproject2 exist already (names compare without case).
    for (auto name : {"TestProject1", "testproject2"}) {
        auto folder = QMDevFixtures::makeProject(app.state / "elsewhere", name);
        vm.addProject(folder);
    }
    // Numbers 1 and 2 are taken, the second in spite of its lower-case spelling, so the three new
    // projects become 3, 4 and 5.
    qmtest::runOnGui(QMDevFixtures::seed(3, &vm));
    // Three, not five: the two projects added by hand lie under "elsewhere", outside the fixtures
    // folder.
    EXPECT_EQ(QMDevFixtures::count(vm), 3);

    // Both iterators must come from one list, hence the local copy, and the project is returned by
    // value because that copy ends with the call.
    auto find = [&](const std::string& name) {
        auto projects = vm.projects();
        auto it = std::find_if(projects.begin(), projects.end(), [&](const QMProject& p) { return p.name == name; });
        EXPECT_NE(it, projects.end()) << name;
        return it == projects.end() ? QMProject{} : *it;
    };
    // An absent id matches nothing and ends in the failure below. ADD_FAILURE is used because the
    // fatal ASSERT macros can't return from a lambda that yields a value.
    auto database = [&](const std::optional<QMUUID>& id) {
        for (const auto& d : vm.databases())
            if (id && d.id == *id) return d;
        ADD_FAILURE() << "no database";
        return QMDatabase{};
    };
    // The kinds go by position: the first project gets PostgreSQL plus Redis, the second MySQL
    // alone, the third an SQLite file in its own folder.
    auto first = find("TestProject3"), second = find("TestProject4"), third = find("TestProject5");
    auto postgres = database(first.databaseID), redis = database(first.redisID);
    EXPECT_EQ(postgres.type, QMDatabaseType::postgresql);
    EXPECT_EQ(postgres.port, 55432);
    EXPECT_EQ(postgres.name, "testproject3");
    EXPECT_EQ(postgres.username, "quillmere");
    EXPECT_EQ(postgres.databaseName, "testproject3");
    EXPECT_EQ(postgres.host, "127.0.0.1");
    EXPECT_EQ(redis.name, "testproject3-cache");
    EXPECT_EQ(redis.port, 56379);
    EXPECT_FALSE(redis.username);
    auto mysql = database(second.databaseID);
    EXPECT_EQ(mysql.type, QMDatabaseType::mysql);
    EXPECT_EQ(mysql.port, 55433);
    EXPECT_FALSE(second.redisID);
    auto sqlite = database(third.databaseID);
    EXPECT_EQ(sqlite.type, QMDatabaseType::sqlite);
    EXPECT_TRUE(fs::exists(third.path / "testproject5.sqlite"));
    // Two ids for the first project and one for each of the others: 2 + 1 + 1 = 4.
    EXPECT_EQ(QMDevFixtures::recordedDatabaseIDs(QMDevFixtures::directory()).size(), 4u);

    QMDevFixtures::removeAll(vm);
    EXPECT_EQ(QMDevFixtures::count(vm), 0);
    // The two projects from "elsewhere" survive the removal.
    EXPECT_EQ(vm.projects().size(), 2u);
    EXPECT_TRUE(vm.databases().empty());
    EXPECT_FALSE(fs::exists(QMDevFixtures::directory()));
}

TEST(QMDevFixturesTests, TheServicesRunInTheWindowKeepTheFixturesAndTheirDatabases) {
    qmtest::AppStateFixture app;
    NetworkPorts ports;
    struct Services {
        QMKitThread kit;
        std::shared_ptr<QMInProcessBackend> backend;
        // Runs on an early return from a failed ASSERT too. The shutdown needs the kit thread, so
        // the thread is stopped only afterwards; the backend is null if its start threw.
        ~Services() {
            if (backend) kit.runBlocking(backend->shutdownOnKit(), std::chrono::seconds(10));
            kit.stop();
        }
    } services;
    auto& vm = *app.model;
    vm.setKitExecutor(services.kit.executor());
    services.backend = qmtest::runOnGui(
        QMInProcessBackend::start(services.kit.executor(), QMInProcessBackend::optionsFromEnvironment()));
    // Connecting comes before seeding, so that the fixtures have to reach the services as well as
    // the window's own lists.
    qmtest::runOnGui(vm.connectToDaemon(services.backend));

    qmtest::runOnGui(QMDevFixtures::seed(3, &vm));
    ASSERT_EQ(QMDevFixtures::count(vm), 3);
    // What the owner keeps, as it would load it at the next start.
    auto owners = [] { return QMPersistenceService(QMSupportDirectory::appending("config.json")).load(); };
    // Counts the project references that resolve to a stored database. An absent id or one without
    // its database adds nothing, so three seeded projects give 2 + 1 + 1 = 4. A database stored
    // twice would count twice, which is why the number of databases is checked separately.
    auto linked = [](const QMProjectConfiguration& configuration) {
        std::size_t count = 0;
        for (const auto& project : configuration.projects)
            for (const auto& id : {project.databaseID, project.redisID})
                if (id)
                    for (const auto& database : configuration.databases) count += database.id == *id;
        return count;
    };
    // The file is loaded afresh on each try, since the saved state may trail the seeding.
    ASSERT_TRUE(qmtest::runUntil([&] { return linked(owners()) == 4; })) << owners().databases.size();
    EXPECT_EQ(owners().databases.size(), 4u);
    // The list the window shows is the owner's.
    ASSERT_TRUE(qmtest::runUntil([&] {
        // The window's lists are put into a configuration so that the same count applies to them.
        QMProjectConfiguration shown;
        shown.projects = vm.projects();
        shown.databases = vm.databases();
        return linked(shown) == 4 && vm.databases().size() == 4;
    }));

    QMDevFixtures::removeAll(vm);
    ASSERT_TRUE(qmtest::runUntil([&] { return owners().projects.empty() && owners().databases.empty(); }));
    // The window takes the owner's events as they come, a frame's worth at a time.
    EXPECT_TRUE(qmtest::runUntil([&] { return vm.databases().empty() && vm.projects().empty(); }));
    // The model lets go while the backend is still running; the backend shuts down when the
    // services leave scope.
    vm.disconnectFromDaemon();
}

TEST(QMDevFixturesTests, OnlyProjectsInsideTheFolderCount) {
    qmtest::TempDir root("qm-fixtures");
    const auto dir = root / "scratch-projects";
    fs::create_directories(dir / "A");
    fs::create_directories(root / "scratch-projects-old/B");
    // Only A lies below the folder. The folder itself doesn't count, and neither does B, whose
    // path merely begins with the same characters: "scratch-projects-old" is a sibling, so
    // comparing plain string prefixes would wrongly accept it.
    std::vector<QMProject> projects{qmtest::project("A", 1, dir / "A"), qmtest::project("Dir", 2, dir),
                                    qmtest::project("B", 3, root / "scratch-projects-old/B")};
    auto found = QMDevFixtures::fixtures(projects, dir);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "A");
}

TEST(QMDevFixturesTests, SeedingNeedsAScratchStateAndADamagedManifestCountsAsEmpty) {
    qmtest::AppStateFixture app;
    {
        qmtest::ScopedEnv unset("QM_STATE_DIR", std::nullopt);
        EXPECT_THROW(qmtest::runOnGui(QMDevFixtures::seed(1, app.model.get())), QMDevFixtures::FixtureError);
        // EXPECT_THROW swallows the exception, so a second call is needed to read its text.
        try {
            qmtest::runOnGui(QMDevFixtures::seed(1, app.model.get()));
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), "Test projects can only be created in a development state directory.");
        }
    }
    qmtest::TempDir root("qm-fixtures");
    // The array is never closed and its entry is no UUID, yet reading gives an empty set instead
    // of an error.
    qmtest::writeFile(QMDevFixtures::manifestURL(root.path()), "[\"not a uuid\"");
    EXPECT_TRUE(QMDevFixtures::recordedDatabaseIDs(root.path()).empty());
    auto id = QMUUID::random();
    // Recording still works over the damaged manifest, and afterwards it holds exactly the new id.
    QMDevFixtures::recordDatabaseIDs({id}, root.path());
    EXPECT_EQ(QMDevFixtures::recordedDatabaseIDs(root.path()), std::set<QMUUID>{id});
}
