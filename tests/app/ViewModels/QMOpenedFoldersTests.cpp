// Folders the application is opened with: a folder that already is a project
// is selected, one that cannot be added is reported and the next one is still
// tried, files are dropped, and folders wait for start-up to settle.

#include "ViewModels/QMOpenedFolders.hpp"

#include "QMAppViewModelTestSupport.hpp"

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
