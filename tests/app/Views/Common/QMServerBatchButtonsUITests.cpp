// The batch buttons, offscreen: which actions are offered for a mix of server
// statuses, their counted titles, and what a button sends to the daemon.

#include "Views/Common/QMServerBatchButtons.hpp"

#include "../ProjectDetail/QMDetailTestFixture.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>

using S = QMServerStatus;

// The title's number counts the projects the action can act on, not those passed in. With one
// failed and one running project, Start counts only the failed one and Restart and Stop only the
// running one. A starting project counts for Stop but not for Restart, and an action that fits no
// project is left out. The number disappears only for a single project without a suffix.
TEST(QMServerBatchButtonsUITests, TitlesCountTheEligibleProjectsInStartRestartStopOrder) {
    struct Case {
        const char* what;
        std::vector<S> statuses;
        QString suffix;
        std::vector<QString> titles;
    };
    const Case cases[] = {
        {"three stopped", {S::stopped, S::stopped, S::stopped}, "", {"Start 3 Projects"}},
        {"two running, one building", {S::running, S::running, S::building}, "", {"Restart 3 Projects", "Stop 3 Projects"}},
        {"building and starting", {S::building, S::starting}, "", {"Restart 1 Project", "Stop 2 Projects"}},
        {"a failed and a running one", {S::error, S::running}, "", {"Start 1 Project", "Restart 1 Project", "Stop 1 Project"}},
        {"one in a group", {S::stopped}, " in Group", {"Start 1 Project in Group"}},
        {"two in a group", {S::running, S::building}, " in Group", {"Restart 2 Projects in Group", "Stop 2 Projects in Group"}},
        {"one without suffix", {S::running}, "", {"Restart", "Stop"}},
        {"all stopping", {S::stopping, S::stopping}, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fixture of its own, so statuses set for one case can't reach the next.
        qmtest::DetailFixture x;
        std::vector<std::string> names;
        for (std::size_t i = 0; i < c.statuses.size(); ++i) names.push_back("p" + std::to_string(i));
        auto projects = x.connect(names);
        for (std::size_t i = 0; i < projects.size(); ++i) x.setStatus(projects[i], c.statuses[i]);
        QMenu menu;
        std::vector<QString> titles;
        for (auto* action : QMServerBatchButtons::addTo(&menu, x.state(), projects, c.suffix)) titles.push_back(action->text());
        EXPECT_EQ(titles, c.titles);
        // The same as buttons.
        QWidget host;
        auto* row = new QHBoxLayout(&host);
        QMServerBatchButtons::addButtons(row, &host, x.state(), projects, c.suffix);
        // Has to stop the case on a mismatch, because the loop below uses the row's count as an
        // index into the expected titles.
        ASSERT_EQ(row->count(), static_cast<int>(c.titles.size()));
        for (int i = 0; i < row->count(); ++i)
            EXPECT_EQ(qobject_cast<QPushButton*>(row->itemAt(i)->widget())->text(), c.titles[static_cast<std::size_t>(i)]);
    }
}

TEST(QMServerBatchButtonsUITests, AButtonActsOnTheEligibleProjectsOnly) {
    qmtest::DetailFixture x;
    auto projects = x.connect({"a", "b", "c"});
    x.setStatus(projects[0], S::stopped);
    x.setStatus(projects[1], S::running);
    x.setStatus(projects[2], S::error);
    QWidget host;
    auto* row = new QHBoxLayout(&host);
    QMServerBatchButtons::addButtons(row, &host, x.state(), projects, QString());
    auto* start = host.findChild<QPushButton*>("batch-start");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->text(), "Start 2 Projects");
    start->click();
    // A click only sets the sending off, so the test waits until both start commands have been
    // counted before it looks at their targets.
    ASSERT_TRUE(qmtest::runUntil([&] { return x.starts() == 2; }));
    // A set leaves the order of sending open. As the count is already 2, two different IDs also
    // rule out one project being started twice.
    std::set<QMUUID> started;
    for (const auto& command : x.backend->sentOf<QMDaemonCommand::StartServer>()) started.insert(command.projectID);
    EXPECT_EQ(started, (std::set<QMUUID>{projects[0].id, projects[2].id}));
    // Of the three projects only the second was running, so one stop command with its ID is
    // expected.
    host.findChild<QPushButton*>("batch-stop")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return x.backend->sentOf<QMDaemonCommand::StopServer>().size() == 1; }));
    EXPECT_EQ(x.backend->sentOf<QMDaemonCommand::StopServer>()[0].projectID, projects[1].id);
}
