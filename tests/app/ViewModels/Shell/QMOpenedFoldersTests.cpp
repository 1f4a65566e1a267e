// Folders the application is opened with: a folder that already is a project
// is selected, one that cannot be added is reported and the next one is still
// tried, files are dropped, folders wait for start-up to settle, and many
// folders at once select only the last project, once.

#include "ViewModels/Shell/QMOpenedFolders.hpp"

#include "QMAppTestSupport.hpp"
#include "../QMAppViewModelTestSupport.hpp"
#include "QMFakeBackend.hpp"

#include <gtest/gtest.h>

TEST(QMOpenedFoldersTests, KnownFoldersAreSelectedAndFailuresReported) {
    qmtest::AppStateFixture f;
    auto& m = *f.model;
    auto known = f.state / "hello";
    std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", known, std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(f.state / "plain folder");
    qmtest::writeFile(f.state / "file.txt", "x");
    auto existing = qmtest::project("hello", 8080, known);
    m.setProjects({existing});
    QMOpenedFolders opened(&m);

    // Start-up has not settled: nothing happens yet.
    opened.open({QString::fromStdString((f.state / "plain folder").string()),
                 QString::fromStdString((f.state / "file.txt").string()),
                 QString::fromStdString((f.state / "." / "hello").string())});
    EXPECT_FALSE(m.handoffFailure());
    EXPECT_FALSE(m.sidebarSelection());

    m.setIsStartupComplete(true);
    ASSERT_TRUE(m.handoffFailure());
    EXPECT_EQ(m.handoffFailure()->url, f.state / "plain folder");
    EXPECT_EQ(m.handoffFailure()->message,
              "The selected folder doesn't appear to be a Vapor project. Make sure it contains a Package.swift with a "
              "Vapor dependency.");
    // The folder after the failing one was still handled.
    ASSERT_TRUE(m.sidebarSelection());
    EXPECT_EQ(*m.sidebarSelection(), QMSidebarSelection::project(existing.id));
    EXPECT_EQ(m.projects().size(), 1u);
}

TEST(QMOpenedFoldersTests, ManyFoldersAtOnceAreAddedAndOnlyTheLastIsSelectedOnce) {
    qmtest::AppStateFixture f;
    auto& m = *f.model;
    // The owner of the services adds every folder it is given.
    auto backend = std::make_shared<QMFakeBackend>();
    std::vector<QMProject> added;
    backend->answer = [&](const QMDaemonCommand& command) {
        const auto& add = std::get<QMDaemonCommand::AddProject>(command.value);
        auto project = qmtest::project(std::filesystem::path(add.path).filename().string(),
                                       8100 + static_cast<int>(added.size()), add.path);
        added.push_back(project);
        return QMDaemonResult::project(project);
    };
    qmtest::runOnGui(m.connectToDaemon(backend));
    m.setIsStartupComplete(true);

    QStringList folders;
    for (int i = 0; i < 40; ++i) {
        const auto folder = f.state / ("shop " + std::to_string(i));
        std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder,
                              std::filesystem::copy_options::recursive);
        // Each its own name (the package's name is the fixture's).
        auto manifest = qmtest::readFile(folder / "Package.swift");
        manifest.replace(manifest.find("hello-vapor"), 11, "shop-" + std::to_string(i));
        qmtest::writeFile(folder / "Package.swift", manifest);
        folders << QString::fromStdString(folder.string());
    }
    folders << QString::fromStdString((f.state / "not a project").string());
    std::filesystem::create_directories(f.state / "not a project");

    int selections = 0;
    QObject::connect(&m, &QMAppViewModel::selectedSidebarItemsChanged, [&] { ++selections; });
    QMOpenedFolders opened(&m);
    opened.open(folders);
    ASSERT_TRUE(qmtest::runUntil([&] { return added.size() == 40 && m.sidebarSelection().has_value(); }));
    qmtest::spin(std::chrono::milliseconds(50));
    EXPECT_EQ(m.projects().size(), 40u);
    // One selection, of the last project added: the window builds its detail
    // view once for the whole lot.
    EXPECT_EQ(selections, 1);
    EXPECT_EQ(*m.sidebarSelection(), QMSidebarSelection::project(added.back().id));
    ASSERT_TRUE(m.handoffFailure());
    EXPECT_EQ(m.handoffFailure()->url, f.state / "not a project");
}
