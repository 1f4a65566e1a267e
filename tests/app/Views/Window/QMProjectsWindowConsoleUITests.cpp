// The first window's console, offscreen: it shows the selected project's
// console lines, follows new ones, and empties when a new run begins.

#include "Views/Window/QMProjectsWindow.hpp"

#include "QMAppTestSupport.hpp"
#include "QMFakeBackend.hpp"
#include "../../ViewModels/QMAppViewModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QTreeView>

// Drives a window and its model through a fake backend whose event stream stands in for the
// daemon. Log lines are tagged with a server's project id, so two projects' output can be told
// apart in the one text view. The steps build on each other: lines sent before any selection are
// what the later selections must bring up.
TEST(QMProjectsWindowConsoleUITests, ShowsAndFollowsTheSelectedProjectsConsole) {
    qmtest::AppStateFixture f;
    std::filesystem::create_directories(f.state / "a");
    std::filesystem::create_directories(f.state / "b");
    auto a = qmtest::project("alpha", 8080, f.state / "a");
    auto b = qmtest::project("beta", 8081, f.state / "b");
    auto backend = std::make_shared<QMFakeBackend>();
    backend->status.projects = {a, b};
    QMProjectsWindow window(f.model.get());
    window.show();
    qmtest::runOnGui(f.model->connectToDaemon(backend));
    auto* table = window.findChild<QTreeView*>("projectsTable");
    auto* console = window.findChild<QPlainTextEdit*>("consoleView");
    ASSERT_TRUE(table && console);

    backend->stream->yield(QMEvent::logLine(QMServiceRef::server(a.id), "Building for debugging..."));
    backend->stream->yield(QMEvent::logLine(QMServiceRef::server(b.id), "beta's line"));
    // Gives both events time to arrive; without it the emptiness check could pass too early, and
    // the exact comparisons after each selection do not wait.
    qmtest::spin(std::chrono::milliseconds(50));
    EXPECT_TRUE(console->toPlainText().isEmpty());

    // ClearAndSelect drops the previous row, so select(1) leaves beta alone selected.
    auto select = [&](int row) {
        table->selectionModel()->select(table->model()->index(row, 0),
                                        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    };
    select(0);
    EXPECT_EQ(console->toPlainText(), "Building for debugging...");
    // Row 0 stays selected, so this line must appear without a new selection.
    backend->stream->yield(QMEvent::logLine(QMServiceRef::server(a.id), "[ NOTICE ] Server started on http://127.0.0.1:8080"));
    ASSERT_TRUE(qmtest::runUntil([&] { return console->toPlainText().contains("Server started"); }));

    select(1);
    // Exact equality also shows that alpha's two lines are gone.
    EXPECT_EQ(console->toPlainText(), "beta's line");

    // A new run of beta empties its console.
    qmtest::runOnGui(f.model->existingServerViewModel(b.id)->start(b));
    // Beta is still selected and its line was showing just before, so the start emptied the view.
    EXPECT_TRUE(console->toPlainText().isEmpty());
    f.model->disconnectFromDaemon();
}
