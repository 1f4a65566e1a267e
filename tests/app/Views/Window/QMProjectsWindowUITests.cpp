// The first window, offscreen: it lists the projects with their server status,
// enables Start, Stop and Restart by the selected servers' states, sends the
// commands, and is read-only without an owner of the services.

#include "Views/Window/QMProjectsWindow.hpp"

#include "QMAppTestSupport.hpp"
#include "QMFakeBackend.hpp"
#include "../../ViewModels/QMAppViewModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

TEST(QMProjectsWindowUITests, ShowsTheServersAndActsOnTheSelection) {
    qmtest::AppStateFixture f;
    std::filesystem::create_directories(f.state / "a");
    std::filesystem::create_directories(f.state / "b");
    auto a = qmtest::project("alpha", 8080, f.state / "a");
    auto b = qmtest::project("beta", 8081, f.state / "b");
    auto backend = std::make_shared<QMFakeBackend>();
    backend->status.projects = {a, b};
    backend->status.servers = {qmtest::server(a, QMServerStatus::running)};
    QMProjectsWindow window(f.model.get());
    window.show();
    qmtest::runOnGui(f.model->connectToDaemon(backend));

    auto* table = window.findChild<QTreeView*>("projectsTable");
    auto* start = window.findChild<QPushButton*>("startButton");
    auto* stop = window.findChild<QPushButton*>("stopButton");
    ASSERT_TRUE(table && start && stop);
    ASSERT_EQ(table->model()->rowCount(), 2);
    EXPECT_EQ(table->model()->index(0, 0).data().toString(), "alpha");
    EXPECT_EQ(table->model()->index(0, 1).data().toString(), "localhost:8080");
    EXPECT_EQ(table->model()->index(0, 2).data().toString(), "Running");
    EXPECT_EQ(table->model()->index(1, 2).data().toString(), "Stopped");

    // Nothing selected: nothing to act on.
    EXPECT_FALSE(start->isEnabled());
    EXPECT_FALSE(stop->isEnabled());

    table->selectionModel()->select(table->model()->index(0, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_FALSE(start->isEnabled());
    EXPECT_TRUE(stop->isEnabled());
    QTest::mouseClick(stop, Qt::LeftButton);
    ASSERT_TRUE(qmtest::runUntil([&] { return !backend->sentOf<QMDaemonCommand::StopServer>().empty(); }));
    EXPECT_EQ(backend->sentOf<QMDaemonCommand::StopServer>()[0].projectID, a.id);

    // A status change from the owner reaches the row and the buttons.
    backend->stream->yield(QMEvent::serverChanged(qmtest::server(a, QMServerStatus::stopped)));
    ASSERT_TRUE(qmtest::runUntil([&] { return table->model()->index(0, 2).data().toString() == "Stopped"; }));
    EXPECT_TRUE(start->isEnabled());
    EXPECT_FALSE(stop->isEnabled());

    // Without an owner of the services the window changes nothing.
    f.model->disconnectFromDaemon();
    EXPECT_FALSE(start->isEnabled());
    EXPECT_FALSE(window.findChild<QPushButton*>("addButton")->isEnabled());
}
