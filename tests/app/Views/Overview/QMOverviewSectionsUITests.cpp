// The overview's commands, console, rebuild-on-save, project and versions
// sections, offscreen: what each shows for the state it reads, what its
// controls start, and the versions section's loading task, with the stand-in
// Swift toolchain for the project's commands and the toolchain look-up.

#include "Services/Async/QMKitThread.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Overview/QMOverviewCommandsSection.hpp"
#include "Views/Overview/QMOverviewConsoleSection.hpp"
#include "Views/Overview/QMOverviewProjectInfoSection.hpp"
#include "Views/Overview/QMOverviewState.hpp"
#include "Views/Overview/QMOverviewVersionsSection.hpp"
#include "Views/Overview/QMPackageList.hpp"
#include "Views/Common/QMBuildFolderClean.hpp"
#include "Views/Binding/QMViewTask.hpp"

#include "../../../daemon/QuillmeredTestSupport.hpp"
#include "../../ViewModels/QMAppViewModelTestSupport.hpp"
#include "QMAppTestSupport.hpp"
#include "QMFakeBackend.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QAbstractItemView>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTest>
#include <QToolButton>

// Command states are written with designated initializers, naming only what
// differs from a fresh model.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using S = QMServerStatus;
using Commands = QMServerViewModel::CommandsState;

// An application state with one project (a copy of `fixture` when given), its
// server model and an overview state, and a window to show sections in.
struct Overview {
    // The window is the last member, so it is destroyed first and takes the sections, its
    // children, with it. They hold references to the state, the project's server model and the
    // application model, which are all still there at that point.
    qmtest::AppStateFixture f;
    QMProject project;
    QMServerViewModel* server = nullptr;
    QMOverviewState state;
    QWidget window;

    explicit Overview(const std::string& fixture = {}) {
        // The folder name has a space in it, so a command that failed to quote the path would
        // break in these tests.
        const auto folder = f.state / "projects/shop front";
        fs::create_directories(folder.parent_path());
        // Without a fixture the folder is empty: no manifest, no pins and nothing built.
        if (fixture.empty())
            fs::create_directories(folder);
        else
            fs::copy(qmtest::fixturesDir() / "projects" / fixture, folder, fs::copy_options::recursive);
        project = qmtest::project("shop", 8080, folder);
        f.model->setProjects({project});
        server = f.model->serverViewModel(project);
        window.resize(600, 800);
    }
    template <class Section>
    Section* show() {
        // The window owns the section, so tests never delete it. The section is built from the
        // current values of project and server, so a test that replaces either must do so before
        // calling this.
        auto* section = new Section(project, *f.model, *server, state, &window);
        section->resize(600, section->sizeHint().height());
        window.show();
        return section;
    }
    // Replaces the server record with one in the given status. No process is started; the sections
    // just see the change.
    void status(S value) { server->setServer(qmtest::server(project, value)); }
};

// Searches all levels below the parent and returns null if nothing matches. Sections may rebuild
// their rows when the state changes, so tests look widgets up again after a change and do not keep
// old pointers.
template <class T = QWidget>
T* child(QWidget* parent, const QString& name) {
    return parent->findChild<T*>(name);
}

QString labelText(QWidget* parent, const QString& name) {
    auto* label = child<QLabel>(parent, name);
    return label ? label->text() : QStringLiteral("<none>");
}

// The rows a package list shows in its viewport, top to bottom, as text.
QStringList shownRows(const QMPackageList& list) {
    QStringList rows;
    auto* viewport = list.viewport();
    // Stepping by half a row hits each full row at least once. With rows 20 pixels high and no
    // scrolling, y is 1, 11, 21, 31, which gives rows 0, 0, 1, 1.
    for (int y = 1; y < viewport->height(); y += list.rowHeight() / 2) {
        const auto index = list.indexAt(QPoint(viewport->width() / 2, y));
        // Points below the last row have no index, as happens when the list is shorter than its
        // viewport.
        if (!index.isValid()) continue;
        const auto text = list.rows().row(index.row()).text();
        // Drops the second hit on the same row. Two neighbouring rows with equal text would also
        // count as one, so the tests use lists in which neighbours differ.
        if (rows.isEmpty() || rows.back() != text) rows << text;
    }
    return rows;
}

// The run is stamped with the current time, so tests compare the wording before the time and leave
// the time itself open.
QMServerViewModel::CommandRun run(std::string name, std::string output, bool succeeded) {
    return {std::move(name), std::move(output), succeeded, qm::date::now()};
}

// Holds the three names that get no plain row, which are migrate, routes and serve, beside two
// that do. The queues command has an empty description to cover that case.
std::vector<QMVaporSubcommand> listed() {
    return {{"boot", "Boots the application's providers."},
            {"migrate", "Prepare or revert your database migrations."},
            {"queues", ""},
            {"routes", "Displays all registered routes."},
            {"serve", "Begins serving the app over HTTP."}};
}

std::vector<QString> commandRows(QWidget* section) {
    std::vector<QString> names;
    // The prefix "commandRow:" is 11 characters long, so mid(11) leaves the bare command name.
    for (auto* w : section->findChildren<QWidget*>())
        if (w->objectName().startsWith("commandRow:")) names.push_back(w->objectName().mid(11));
    return names;
}

}  // namespace

// ---------------------------------------------------------------------------
// Commands

// Assistive technology names every list and text area of the sections (the
// console, a command's last output, the package lists), shown or not yet.
TEST(QMOverviewSectionsUITests, EveryListAndTextAreaHasAnAccessibleName) {
    // The three sections share one window, and the checks look at widgets whether or not they are
    // shown, so closed groups count too.
    Overview o;
    QStringList unnamed;
    for (QWidget* section : std::initializer_list<QWidget*>{o.show<QMOverviewCommandsSection>(),
                                                            o.show<QMOverviewConsoleSection>(),
                                                            o.show<QMOverviewVersionsSection>()}) {
        QList<QWidget*> controls;
        // The search goes by base class and not by object name, so a list added to one of these
        // sections later is covered without a change here.
        for (auto* view : section->findChildren<QAbstractItemView*>()) controls << view;
        for (auto* text : section->findChildren<QPlainTextEdit*>()) controls << text;
        for (auto* field : section->findChildren<QLineEdit*>()) controls << field;
        for (auto* control : controls)
            if (control->accessibleName().isEmpty())
                unnamed << QString::fromUtf8(section->metaObject()->className()) + QStringLiteral(" ") +
                               control->objectName();
    }
    // The offenders are gathered over all sections first, so one failure names the lot.
    EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join(QStringLiteral(", ")).toStdString();
}

// States are set directly on the server model, so nothing is run. The row moves from its first
// offer through reading and failure to a build that blocks it.
TEST(QMOverviewCommandsUITests, TheIntroRowFollowsTheReadsState) {
    Overview o;
    auto* section = o.show<QMOverviewCommandsSection>();
    // A lambda and not a pointer, because each new state may replace the button.
    auto button = [&] { return child<QPushButton>(section, "readCommandsButton"); };

    ASSERT_TRUE(button());
    EXPECT_EQ(button()->text(), "Read Commands");
    EXPECT_TRUE(button()->isEnabled());
    EXPECT_EQ(labelText(section, "commandsIntroText"), QMOverviewCommandsSection::introText);
    EXPECT_FALSE(child(section, "commandsError"));
    EXPECT_FALSE(child(section, "lastRunGroup")->isVisibleTo(section));

    // Reading, without and with a start time.
    o.server->showCommandsState(Commands{.discovering = true});
    EXPECT_FALSE(button()->isEnabled());
    EXPECT_TRUE(child<QProgressBar>(section, "commandsProgress"));
    EXPECT_EQ(labelText(section, "commandsProgressText"), QMOverviewCommandsSection::progressText);
    EXPECT_EQ(labelText(section, "commandsFirstReadNote"), QMOverviewCommandsSection::firstReadNote);
    o.server->showCommandsState(
        Commands{.discovering = true, .discoveryStartedAt = qm::date::now() - std::chrono::seconds(65)});
    // 65 seconds are one minute and five seconds, shown as 1:05 after the progress text. Without a
    // start time, as above, the text stands alone.
    EXPECT_EQ(labelText(section, "commandsProgressText"), QString(QMOverviewCommandsSection::progressText) + " 1:05");

    // A failed read: the warning, "Try Again", and the --help run marked failed.
    o.server->showCommandsState(Commands{.error = "error: fatalError", .lastRun = run("App --help", "boom", false)});
    EXPECT_EQ(button()->text(), "Try Again");
    EXPECT_EQ(labelText(section, "commandsErrorText"), "error: fatalError");
    auto* toggle = child<QToolButton>(section, "lastRunToggle");
    // The ending is the time of the run and is left open.
    EXPECT_TRUE(toggle->text().startsWith("App --help \u2014 failed at ")) << toggle->text().toStdString();
    EXPECT_TRUE(child(section, "lastRunGroup")->isVisibleTo(section));

    // Building: the button waits.
    o.status(S::building);
    EXPECT_FALSE(button()->isEnabled());

    // Taken once, so both arguments share the same moment and the results do not depend on how
    // fast the test runs.
    const auto now = qm::date::now();
    // 3725 seconds are 3600 + 120 + 5, and the hours appear only once there are some.
    EXPECT_EQ(QMOverviewCommandsSection::elapsed(now - std::chrono::seconds(3725), now), "1:02:05");
    // A start that lies in the future, as after a clock change, is shown as zero and not as a
    // negative time.
    EXPECT_EQ(QMOverviewCommandsSection::elapsed(now + std::chrono::seconds(3), now), "0:00");
}

// One section is taken through several lists and running commands, so each step also checks that
// nothing from the previous one is left behind.
TEST(QMOverviewCommandsUITests, ListedCommandsMigrationsAndRunningRows) {
    Overview o;
    auto* section = o.show<QMOverviewCommandsSection>();
    o.server->showCommandsState(Commands{.commands = listed()});
    EXPECT_FALSE(child(section, "commandsIntro"));
    // Neither serve, routes nor migrate is a plain row.
    EXPECT_EQ(commandRows(section), (std::vector<QString>{"boot", "queues"}));
    // The migrate command becomes this one row, with a button to run and a button to revert.
    auto* migrations = child(section, "migrationRow");
    ASSERT_TRUE(migrations);
    EXPECT_TRUE(child<QPushButton>(migrations, "revertMigrationsButton"));
    EXPECT_EQ(child<QPushButton>(migrations, "runMigrationsButton")->text(), "Run Migrations");
    EXPECT_EQ(child<QPushButton>(section, "revertMigrationsButton")->text(), "Revert Last Batch\u2026");

    // While migrate runs: progress in its row, every row disabled.
    o.server->showCommandsState(Commands{.commands = listed(), .running = "migrate"});
    // Fetched again, as the row from the previous state may have been replaced.
    migrations = child(section, "migrationRow");
    EXPECT_TRUE(child<QProgressBar>(migrations, "migrationProgress"));
    EXPECT_FALSE(child(migrations, "runMigrationsButton"));
    // Disabling the row disables its children too, so the buttons need no check of their own.
    EXPECT_FALSE(migrations->isEnabled());
    for (auto name : {"boot", "queues"}) EXPECT_FALSE(child(section, QString("commandRow:") + name)->isEnabled());

    // While another runs: its progress; the migrations row disabled with its buttons.
    o.server->showCommandsState(Commands{.commands = listed(), .running = "queues"});
    migrations = child(section, "migrationRow");
    EXPECT_TRUE(child(migrations, "runMigrationsButton"));
    EXPECT_FALSE(migrations->isEnabled());
    EXPECT_TRUE(child<QProgressBar>(child(section, "commandRow:queues"), "commandProgress"));
    // The boot row keeps its button although it cannot be used now. Only the row of the running
    // command swaps it for progress.
    EXPECT_TRUE(child<QPushButton>(child(section, "commandRow:boot"), "runCommandButton"));

    // Only serve and routes: the header alone.
    o.server->showCommandsState(Commands{.commands = {{"serve", ""}, {"routes", ""}}});
    // With serve and routes alone there is nothing to list, yet the intro must stay away as well,
    // because the commands have been read.
    EXPECT_TRUE(commandRows(section).empty());
    EXPECT_FALSE(child(section, "migrationRow"));
    EXPECT_FALSE(child(section, "commandsIntro"));

    // An empty output reads "No output." once the group is opened.
    o.server->showCommandsState(Commands{.commands = listed(), .lastRun = run("boot", "", true)});
    auto* output = child<QPlainTextEdit>(section, "lastRunOutput");
    // A finished run does not open the group by itself; the user does that.
    EXPECT_FALSE(output->isVisibleTo(section));
    child<QToolButton>(section, "lastRunToggle")->click();
    EXPECT_TRUE(output->isVisibleTo(section));
    EXPECT_EQ(output->toPlainText(), "No output.");
    EXPECT_TRUE(child<QToolButton>(section, "lastRunToggle")->text().startsWith("boot \u2014 finished at "));
}

// Reverting migrations can lose data, so the question must come first and both ways of closing it
// without consent must leave the server model idle.
TEST(QMOverviewCommandsUITests, RevertAsksFirstAndCancelRunsNothing) {
    Overview o;
    auto* section = o.show<QMOverviewCommandsSection>();
    o.server->showCommandsState(Commands{.commands = listed()});
    child<QPushButton>(section, "revertMigrationsButton")->click();
    // The click sets a flag in the overview state and the dialog follows it, which is why the
    // dialog can also be closed by clearing the flag, as below.
    EXPECT_TRUE(o.state.confirmingRevert());
    auto* box = section->revertConfirmation();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), QMOverviewCommandsSection::revertTitle);
    EXPECT_EQ(box->informativeText(), QMOverviewCommandsSection::revertMessage);
    box->button(QMessageBox::Cancel)->click();
    EXPECT_FALSE(o.state.confirmingRevert());
    // Gives a run started by mistake time to show up. Without the pause the two checks below could
    // pass too early.
    qmtest::spin(std::chrono::milliseconds(50));
    EXPECT_FALSE(o.server->lastCommandRun());
    EXPECT_FALSE(o.server->runningCommand());

    // Clearing the flag elsewhere closes the dialog, again running nothing.
    o.state.setConfirmingRevert(true);
    // A QPointer turns null if the dialog is deleted on closing, whereas a plain pointer would
    // dangle in the wait below.
    QPointer<QMessageBox> open(section->revertConfirmation());
    ASSERT_TRUE(open);
    o.state.setConfirmingRevert(false);
    // Either outcome will do: the dialog is deleted, or it is still there but hidden.
    ASSERT_TRUE(qmtest::runUntil([&] { return !open || !open->isVisible(); }));
    qmtest::spin(std::chrono::milliseconds(50));
    EXPECT_FALSE(o.server->lastCommandRun());
}

TEST(QMOverviewCommandsUITests, ReadsAndRunsThroughTheProjectsExecutable) {
    qmtest::TempDir toolchainDir;
    auto toolchain = standInToolchainOnPath(toolchainDir.path());
    // Declared before the overview, so it is destroyed after it and the executor given to the
    // model stays valid for the model's whole life.
    QMKitThread kit;
    Overview o("hello-vapor");
    // The server model takes the kit thread from the state when it is made.
    o.f.model->setKitExecutor(kit.executor());
    // Emptying the list drops the server model that the fixture made before there was an executor.
    // Adding the project again gives a new one, and o.server has to be fetched again because the
    // old pointer no longer counts.
    o.f.model->setProjects({});
    o.f.model->setProjects({o.project});
    o.server = o.f.model->serverViewModel(o.project);
    auto* section = o.show<QMOverviewCommandsSection>();

    child<QPushButton>(section, "readCommandsButton")->click();
    // The limit is generous because the commands come from running the project's own executable
    // through the toolchain.
    ASSERT_TRUE(qmtest::runUntil([&] { return !o.server->vaporCommands().empty(); }, std::chrono::seconds(120)));
    EXPECT_EQ(commandRows(section), (std::vector<QString>{"boot"}));
    ASSERT_TRUE(child(section, "migrationRow"));

    child<QPushButton>(section, "runMigrationsButton")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return o.server->lastCommandRun().has_value(); }, std::chrono::seconds(120)));
    // The recorded name is the full command line. The --yes answers the tool's own question, as
    // there is nobody at a terminal to do it.
    EXPECT_EQ(o.server->lastCommandRun()->name, "migrate --yes");
    EXPECT_TRUE(o.server->lastCommandRun()->succeeded) << o.server->lastCommandRun()->output;
    EXPECT_TRUE(child<QToolButton>(section, "lastRunToggle")->text().startsWith("migrate --yes \u2014 finished at "));

    child<QPushButton>(section, "revertMigrationsButton")->click();
    auto* box = section->revertConfirmation();
    ASSERT_TRUE(box);
    // The button is found by its text, since Revert is not one of the standard buttons that
    // QMessageBox can look up.
    for (auto* button : box->buttons())
        if (button->text() == "Revert") button->click();
    // A last run is already there from the migration, so waiting for a value would end at once.
    // The wait is for its name to change.
    ASSERT_TRUE(qmtest::runUntil([&] { return o.server->lastCommandRun()->name == "migrate --revert --yes"; },
                                 std::chrono::seconds(120)));
    // The record of the run and the running flag need not change at the same moment, so the flag
    // is awaited too before the build is simulated.
    ASSERT_TRUE(qmtest::runUntil([&] { return !o.server->runningCommand(); }, std::chrono::seconds(60)));
    EXPECT_FALSE(o.state.confirmingRevert());

    // A command during a build is refused with the build lock's reason.
    o.status(S::building);
    child<QPushButton>(child(section, "commandRow:boot"), "runCommandButton")->click();
    // The refusal is recorded like a run, marked as failed and with the reason as its output, so
    // the user finds it in the usual place.
    ASSERT_TRUE(qmtest::runUntil([&] { return o.server->lastCommandRun()->name == "boot"; }));
    EXPECT_FALSE(o.server->lastCommandRun()->succeeded);
    EXPECT_EQ(child<QPlainTextEdit>(section, "lastRunOutput")->toPlainText(),
              "The project is building. Commands share SwiftPM's build lock, so this can run once the build finishes.");
    // Drops the server model before the locals go, while the kit thread it was given still exists.
    o.f.model->setProjects({});
}

// ---------------------------------------------------------------------------
// Console and rebuild on save

TEST(QMOverviewConsoleUITests, ShowsTheNewestHundredCountsAllAndCopiesAll) {
    // Follows the console from empty through 150 and then 170 lines to a new run. The view holds
    // the newest 100 lines, while the count and the copy cover them all.
    Overview o;
    auto backend = std::make_shared<QMFakeBackend>();
    // The fake backend reports the same project, and the server model is fetched again after
    // connecting, as the earlier pointer may no longer be the current one.
    backend->status.projects = {o.project};
    qmtest::runOnGui(o.f.model->connectToDaemon(backend));
    o.server = o.f.model->serverViewModel(o.project);
    auto* section = o.show<QMOverviewConsoleSection>();
    auto* lines = child<QPlainTextEdit>(section, "consoleLines");
    auto* empty = child<QLabel>(section, "consoleEmpty");
    auto* count = child<QLabel>(section, "consoleLineCount");
    auto* copy = child<QToolButton>(section, "copyConsoleButton");

    // Closed and empty: no count, no copy.
    EXPECT_FALSE(count->isVisibleTo(section));
    EXPECT_FALSE(copy->isVisibleTo(section));
    EXPECT_FALSE(lines->isVisibleTo(section));
    child<QToolButton>(section, "consoleToggle")->click();
    EXPECT_TRUE(o.state.consoleExpanded());
    // Open but still empty, the console shows its hint in place of the lines.
    EXPECT_TRUE(empty->isVisibleTo(section));
    EXPECT_EQ(empty->text(), QMOverviewConsoleSection::emptyText);

    for (int i = 1; i <= 150; ++i) o.server->appendConsole("line " + std::to_string(i));
    // The view does not follow each append at once, so the count is awaited and the view is read
    // after it.
    ASSERT_TRUE(qmtest::runUntil([&] { return count->text() == "150 lines"; }));
    EXPECT_TRUE(lines->isVisibleTo(section));
    EXPECT_FALSE(empty->isVisibleTo(section));
    EXPECT_EQ(lines->document()->blockCount(), 100);
    // With 150 lines and room for 100, the oldest one shown is 150 - 100 + 1 = 51.
    EXPECT_EQ(lines->document()->firstBlock().text(), "line 51");
    EXPECT_EQ(lines->document()->lastBlock().text(), "line 150");
    EXPECT_EQ(copy->accessibleName(), "Copy Console Output");
    EXPECT_EQ(copy->toolTip(), "Copy all console output");

    // Copying takes every line, put together away from the GUI thread.
    QGuiApplication::clipboard()->setText("before");
    copy->click();
    // Still the old text right after the click, which shows that the click does not put the lines
    // together itself.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
    ASSERT_TRUE(qmtest::runUntil([&] { return section->copyTask().isFinished(); }));
    // The expected text has all 150 lines, including the 50 that the view has already dropped.
    QStringList all;
    for (int i = 1; i <= 150; ++i) all << QString("line %1").arg(i);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), all.join('\n'));

    // Lines keep arriving: the view stays at 100 and where the developer left it.
    lines->verticalScrollBar()->setValue(10);
    for (int i = 151; i <= 170; ++i) o.server->appendConsole("line " + std::to_string(i));
    ASSERT_TRUE(qmtest::runUntil([&] { return lines->document()->lastBlock().text() == "line 170"; }));
    EXPECT_EQ(lines->document()->blockCount(), 100);
    // Now 170 - 100 + 1 = 71. Twenty lines were added at the bottom and as many removed at the
    // top.
    EXPECT_EQ(lines->document()->firstBlock().text(), "line 71");
    // The scroll bar of a plain text edit counts lines. Its value must stay at 10 and not jump to
    // the end, as it would if new lines pulled the view along.
    EXPECT_EQ(lines->verticalScrollBar()->value(), 10);
    EXPECT_EQ(count->text(), "170 lines");

    // A new run empties it.
    qmtest::runOnGui(o.server->start(o.project));
    // The count disappears when there are no lines, so its going is the sign that the console was
    // emptied.
    ASSERT_TRUE(qmtest::runUntil([&] { return !count->isVisibleTo(section); }));
    EXPECT_TRUE(empty->isVisibleTo(section));
    EXPECT_TRUE(lines->toPlainText().isEmpty());
    o.f.model->disconnectFromDaemon();
}

// Two limits apply here: the model keeps maxConsoleLines lines and the view 100 of those. The test
// goes 500 lines past the larger one.
TEST(QMOverviewConsoleUITests, TheViewStaysBoundedWhenTheConsoleReachesTheModelsCap) {
    Overview o;
    // Set before the section is built, so it starts out open and no click is needed.
    o.state.setConsoleExpanded(true);
    auto* section = o.show<QMOverviewConsoleSection>();
    auto* lines = child<QPlainTextEdit>(section, "consoleLines");
    auto* count = child<QLabel>(section, "consoleLineCount");
    const auto cap = QMServerViewModel::maxConsoleLines;
    for (std::size_t i = 1; i <= cap + 500; ++i) {
        o.server->appendConsole("line " + std::to_string(i));
        // Lets the event loop run now and then, so the view is updated while lines are still
        // arriving and not once at the end.
        if (i % 5000 == 0) qmtest::spin(std::chrono::milliseconds(1));
    }
    const auto last = QString("line %1").arg(cap + 500);
    ASSERT_TRUE(qmtest::runUntil([&] { return lines->document()->lastBlock().text() == last; }));
    // The count is what the model still holds, not the number of lines ever appended.
    EXPECT_EQ(count->text(), QString::number(cap) + " lines");
    EXPECT_EQ(lines->document()->blockCount(), 100);
    EXPECT_EQ(o.server->consoleLines().front(), "line 501");
}

// A hidden section must not spend time on output that nobody sees, but it must not show old lines
// when it comes back either.
TEST(QMOverviewConsoleUITests, AHiddenConsoleDoesNoWorkAndCatchesUpWhenShown) {
    Overview o;
    o.state.setConsoleExpanded(true);
    auto* section = o.show<QMOverviewConsoleSection>();
    auto* lines = child<QPlainTextEdit>(section, "consoleLines");
    auto* count = child<QLabel>(section, "consoleLineCount");
    for (int i = 1; i <= 10; ++i) o.server->appendConsole("line " + std::to_string(i));
    ASSERT_TRUE(qmtest::runUntil([&] { return count->text() == "10 lines"; }));

    // Hidden (another tab is in front): neither the lines nor the count change.
    o.window.hide();
    // Counts changes to the document itself, so work would be noticed even if it left the same
    // text behind.
    int edits = 0;
    QObject::connect(lines->document(), &QTextDocument::contentsChange, [&] { ++edits; });
    for (int i = 11; i <= 300; ++i) o.server->appendConsole("line " + std::to_string(i));
    // Long enough for a delayed update to fire if one had been scheduled.
    qmtest::spin(std::chrono::milliseconds(150));
    EXPECT_EQ(edits, 0);
    EXPECT_EQ(count->text(), "10 lines");

    // Shown again, it shows the newest lines at once.
    o.window.show();
    // Read without running the event loop after show, so the section has to catch up while it is
    // being shown.
    EXPECT_EQ(count->text(), "300 lines");
    EXPECT_EQ(lines->document()->lastBlock().text(), "line 300");
    EXPECT_EQ(lines->document()->blockCount(), 100);
}

// The setting is checked in three places at once: the stored project, the toggle and whether the
// server model watches the folder.
TEST(QMOverviewConsoleUITests, RebuildOnSaveStoresTheSettingAndSteersWatching) {
    Overview o;
    auto* row = o.show<QMRebuildOnSaveRow>();
    auto* toggle = child<QCheckBox>(row, "rebuildOnSaveToggle");
    // Reads the project afresh on each call. The value is optional, so never set and switched off
    // can be told apart, though both show as an unticked box.
    auto stored = [&] { return o.f.model->projects().at(0).restartsOnFileChange; };
    // Unset reads as off; no rebuild yet, so no "Last Rebuild" row.
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_FALSE(child(row, "lastRebuildRow")->isVisibleTo(row));
    EXPECT_EQ(labelText(row, "rebuildOnSaveNote"), QMRebuildOnSaveRow::explanation);

    // Stopped: stored, nothing watched.
    toggle->click();
    EXPECT_EQ(stored(), true);
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_FALSE(o.server->isWatching());
    toggle->click();
    EXPECT_EQ(stored(), false);
    // The toggle a screen reader performs stores as a click does.
    auto* accessible = QAccessible::queryAccessibleInterface(toggle);
    // A control without an action interface could not be operated by assistive technology, and the
    // calls below would have nothing to work on.
    ASSERT_TRUE(accessible && accessible->actionInterface());
    // This path does not go through a mouse click, so a handler tied to clicks alone would leave
    // the setting unsaved.
    accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(stored(), true);
    accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(stored(), false);

    // Watching needs the setting to be on, and it then holds for a running server and for one in
    // error, so that saving a correction can trigger a rebuild.
    struct Case {
        S status;
        bool on;
        bool watching;
    } cases[] = {{S::running, true, true}, {S::running, false, false}, {S::error, true, true},
                 {S::building, false, false}};
    for (const auto& c : cases) {
        o.status(c.status);
        // The status is set first, so this call must start or stop watching by itself for a server
        // that is already in that state.
        row->setRebuildOnSave(c.on);
        EXPECT_EQ(stored(), c.on);
        EXPECT_EQ(o.server->isWatching(), c.watching) << static_cast<int>(c.status);
        EXPECT_EQ(toggle->isChecked(), c.on);
    }
    // Ends any watching left over from the cases before the rebuild row is looked at.
    o.server->endWatching();

    o.server->showAutoRebuild(QMServerViewModel::AutoRebuild{{"routes.swift", "configure.swift"}, qm::date::now()});
    EXPECT_TRUE(child(row, "lastRebuildRow")->isVisibleTo(row));
    // With two files, the first is named and the rest become a number: 2 - 1 gives +1. The time in
    // front is left open.
    EXPECT_TRUE(labelText(row, "lastRebuildValue").endsWith(" \u2014 routes.swift +1"));
}

// Here the model does not own the configuration, so it must refuse the change, and the toggle must
// not claim otherwise.
TEST(QMOverviewConsoleUITests, RebuildOnSaveThatCannotBeStoredKeepsShowingTheStoredSetting) {
    Overview o;
    o.f.model->setOwnsConfiguration(false);
    auto* row = o.show<QMRebuildOnSaveRow>();
    auto* toggle = child<QCheckBox>(row, "rebuildOnSaveToggle");
    toggle->click();
    // The click ticked the box for a moment. It has to return to the stored value once storing
    // fails.
    EXPECT_FALSE(toggle->isChecked());
    // The setting stays unset, which is not the same as being stored as false.
    EXPECT_FALSE(o.f.model->projects().at(0).restartsOnFileChange.has_value());
    // The refusal is left in the application state, where it can be reported to the user.
    EXPECT_TRUE(o.f.model->projectOperationFailure().has_value());
}

// ---------------------------------------------------------------------------
// Project section

TEST(QMOverviewProjectUITests, ALongPathShownShortenedIsSelectedAndCopiedWhole) {
    // What is painted is shorter than the path, so positions under the mouse do not match
    // positions in the full text. Any selection therefore has to take the whole path.
    Overview o;
    // A folder far longer than the row: the label shows its two ends.
    std::string deep = o.project.path.string();
    // The folders are not created on disk; the test needs nothing but a long text.
    for (int i = 0; i < 12; ++i) deep += "/nested folder number " + std::to_string(i);
    o.project.path = deep;
    o.f.model->setProjects({o.project});
    auto* section = o.show<QMOverviewProjectInfoSection>();
    section->setProject(o.project);
    auto* path = child<QLabel>(section, "projectPath");
    ASSERT_TRUE(path);
    // The width is not known until the window has been laid out, and the next check depends on it.
    ASSERT_TRUE(qmtest::runUntil([&] { return path->isVisible() && path->width() > 0; }));
    // Makes sure that the path really does not fit. In a label wide enough to show it all, the
    // rest would prove nothing.
    ASSERT_GT(path->fontMetrics().horizontalAdvance(path->text()), path->contentsRect().width());
    const QString whole = QString::fromStdString(deep);
    // A double-click on a shown word, a press, and a drag over part of what is
    // painted each select the whole path; copying gives it.
    const QPoint middle = path->rect().center();
    QTest::mouseDClick(path, Qt::LeftButton, {}, middle);
    EXPECT_EQ(path->selectedText(), whole);
    // Four pixels from the left edge, where the start of the path is painted.
    QTest::mouseClick(path, Qt::LeftButton, {}, QPoint(4, middle.y()));
    EXPECT_EQ(path->selectedText(), whole);
    // A drag from the right end to the middle covers part of the painted text only, and backwards.
    QTest::mousePress(path, Qt::LeftButton, {}, QPoint(path->width() - 4, middle.y()));
    QTest::mouseMove(path, middle);
    QTest::mouseRelease(path, Qt::LeftButton, {}, middle);
    EXPECT_EQ(path->selectedText(), whole);
    QGuiApplication::clipboard()->clear();
    // Copies through the keyboard, so the label must also have taken the focus or handle the key
    // itself.
    QTest::keyClick(path, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), whole);
}

TEST(QMOverviewProjectUITests, RowsFavoriteSettingsAndLocate) {
    Overview o;
    QMDomain domain;
    domain.hostname = "shop.test";
    domain.targetPort = 8080;
    // Changed before show, so the section gets the domain through its constructor. The copy in the
    // application state has none.
    o.project.domain = domain;
    auto* section = o.show<QMOverviewProjectInfoSection>();
    EXPECT_EQ(section->title(), "Project");
    EXPECT_EQ(labelText(section, "projectName"), "shop");
    EXPECT_EQ(labelText(section, "projectPort"), "8080");
    EXPECT_EQ(labelText(section, "projectDomain"), "shop.test");
    EXPECT_EQ(labelText(section, "projectPath"), QString::fromStdString(o.project.path.string()));
    EXPECT_FALSE(child(section, "locateButton"));

    auto* settings = child<QToolButton>(section, "projectSettingsButton");
    EXPECT_EQ(settings->accessibleName(), "Project Settings");
    settings->click();
    // The section does not open a window itself. It raises a flag in the overview state for others
    // to act on.
    EXPECT_TRUE(o.state.showProjectSettings());

    auto* favorite = child<QCheckBox>(section, "favoriteToggle");
    EXPECT_FALSE(favorite->isChecked());
    favorite->click();
    // The favourite is kept in the sidebar layout of the application state and not in the project,
    // so it is read from there.
    EXPECT_TRUE(o.f.model->sidebarLayout().isFavorite(o.project.id));
    favorite->click();
    EXPECT_FALSE(o.f.model->sidebarLayout().isFavorite(o.project.id));
    // The toggle a screen reader performs stores as a click does.
    auto* accessible = QAccessible::queryAccessibleInterface(favorite);
    ASSERT_TRUE(accessible && accessible->actionInterface());
    accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(o.f.model->sidebarLayout().isFavorite(o.project.id));
    accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_FALSE(o.f.model->sidebarLayout().isFavorite(o.project.id));
    // A change made elsewhere shows at once.
    o.f.model->setFavorite({o.project.id}, true);
    // The box is looked up again, in case the change made the section rebuild its row.
    EXPECT_TRUE(child<QCheckBox>(section, "favoriteToggle")->isChecked());

    // No domain: no row. An unreachable folder: "Locate…".
    auto plain = o.project;
    plain.domain.reset();
    section->setProject(plain);
    EXPECT_FALSE(child(section, "domainRow"));
    // The folder does exist on disk. What counts is the set of unreachable ids in the state, and
    // the section must react to it without a setProject call.
    o.f.model->setUnreachableProjectIDs({o.project.id});
    auto* locate = child<QPushButton>(section, "locateButton");
    ASSERT_TRUE(locate);
    EXPECT_EQ(locate->toolTip(), "Choose where this project's folder is now");
}

// Measuring is a task that restarts when its key changes, and the number of runs tells whether it
// did. The tests compare it with an earlier count, not with a fixed number.
TEST(QMOverviewProjectUITests, TheBuildFolderRowMeasuresOnScreenAndAfterEveryStatusChange) {
    Overview o;
    auto* section = o.show<QMOverviewProjectInfoSection>();
    auto* row = section->findChild<QMBuildFolderRow*>();
    ASSERT_TRUE(row);
    auto usage = [&] { return labelText(row, "buildFolderUsage"); };
    // The key joins the project id and the server status with a bar, so a change of either one
    // starts a new measurement.
    EXPECT_EQ(row->measuringKey(), QString::fromStdString(o.project.id.uuidString()) + "|stopped");
    // Shown for the first time: measuring, then "Not built" without help.
    EXPECT_EQ(usage(), "Measuring\u2026");
    ASSERT_TRUE(qmtest::runUntil([&] { return usage() == "Not built"; }));
    EXPECT_TRUE(child<QLabel>(row, "buildFolderUsage")->toolTip().isEmpty());
    // The baseline for the counts below, taken once the first measurement has arrived.
    const int runs = row->measuring().runs();

    // A build writes the folder; the status changes; the row measures again.
    qmtest::writeFile(o.project.path / ".build/x86_64-unknown-linux-gnu/debug/App", std::string(2'000'000, 'x'));
    o.status(S::building);
    // While a build runs, its own text takes the place of any size, although a measurement is
    // started for this status too.
    EXPECT_EQ(usage(), "Building\u2026");
    EXPECT_EQ(row->measuring().runningKey(), QString::fromStdString(o.project.id.uuidString()) + "|building");
    o.status(S::running);
    // One run for building and one for running. Both are counted as soon as the status changes,
    // without the event loop.
    EXPECT_EQ(row->measuring().runs(), runs + 2);
    // Until the new measurement arrives, the row may still show the earlier result, so the wait is
    // for that text to go.
    ASSERT_TRUE(qmtest::runUntil([&] { return usage() != "Not built"; }));
    const auto measured = o.f.model->buildFolderUsage().at(o.project.id);
    // The expected text is made from the stored figures and not written out, because the size
    // taken up on disk may depend on the file system.
    EXPECT_EQ(usage(), QMBuildFolderText::size(measured.total));
    EXPECT_EQ(child<QLabel>(row, "buildFolderUsage")->toolTip(), QMBuildFolderText::breakdown(measured));

    // Cleaning takes priority over the size that is already known.
    o.f.model->setCleaningBuildFolderIDs({o.project.id});
    EXPECT_EQ(usage(), "Cleaning\u2026");
    o.f.model->setCleaningBuildFolderIDs({});

    // Off screen nothing is measured; back on screen it measures again.
    o.window.hide();
    o.status(S::stopped);
    // The status did change while the window was hidden, but the count must stay where it was.
    EXPECT_EQ(row->measuring().runs(), runs + 2);
    o.window.show();
    // One new run for the return to the screen, not one for each change that was missed.
    EXPECT_EQ(row->measuring().runs(), runs + 3);
}

// ---------------------------------------------------------------------------
// Versions

TEST(QMOverviewVersionsUITests, LoadsThePinsTheToolsVersionAndTheSwiftVersionFromTheProject) {
    qmtest::TempDir toolchainDir;
    auto toolchain = standInToolchainOnPath(toolchainDir.path());
    QMKitThread kit;
    Overview o("pinned-versions");
    o.f.model->setKitExecutor(kit.executor());
    QMUpdateCheck check;
    // Three entries share the name vapor and only the one of kind update may give its row an
    // arrow. The removed entry comes first, so taking the first match would show the wrong thing.
    check.updates = {{"vapor", "4.106.0", std::nullopt, QMAvailableUpdate::Kind::removed},
                     {"vapor", std::nullopt, "4.200.0", QMAvailableUpdate::Kind::added},
                     {"vapor", "4.106.0", "4.110.1", QMAvailableUpdate::Kind::update},
                     {"alpha", std::nullopt, "1.3.0", QMAvailableUpdate::Kind::added}};
    o.f.model->setUpdateChecks({{o.project.id, check}});
    auto* section = o.show<QMOverviewVersionsSection>();
    EXPECT_EQ(section->title(), "Versions");
    ASSERT_TRUE(qmtest::runUntil([&] { return o.state.systemSwiftVersion().has_value(); }, std::chrono::seconds(30)));

    EXPECT_TRUE(o.state.versions().isResolved);
    // The pinned 5.10 is shown even though the system's own version is known to be 5.10.1: a pin
    // goes before the default.
    EXPECT_EQ(labelText(section, "swiftToolchainLabel"), "5.10 (pinned)");
    EXPECT_EQ(labelText(section, "swiftToolsVersion"), "5.10");
    EXPECT_EQ(*o.state.systemSwiftVersion(), "5.10.1");  // the stand-in's version
    std::vector<std::string> direct;
    for (const auto& p : section->directPackages()) direct.push_back(p.identity);
    // Vapor leads the list and the others follow it.
    EXPECT_EQ(direct, (std::vector<std::string>{"vapor", "alpha", "beta"}));

    // Each row as it reads on screen: name, version, and the arrow to a pending update.
    EXPECT_EQ(shownRows(section->directList()),
              (QStringList{"Vapor 4.106.0 \u2192 4.110.1", "Alpha 1.2.3",
                           "Beta 0123456"}));  // a revision's first 7 characters; alpha has only an added entry
    EXPECT_FALSE(section->transitiveList().isVisibleTo(section));  // transitive, closed
    EXPECT_EQ(labelText(section, "transitiveCount"), "2");
    child<QToolButton>(section, "transitiveToggle")->click();
    EXPECT_TRUE(o.state.allPackagesExpanded());
    ASSERT_TRUE(section->transitiveList().isVisibleTo(section));
    // The first package has no version to show and gets a dash, so its row still lines up with the
    // rest.
    EXPECT_EQ(shownRows(section->transitiveList()), (QStringList{"Swift Log \u2014", "SwiftNIO 2.72.0"}));
    EXPECT_TRUE(child(section, "updateCheckHint")->isVisibleTo(section));
    EXPECT_FALSE(child(section, "updateCheckFailure")->isVisibleTo(section));

    // A failed check shows its failure and the hint.
    check.failure = "error: no network";
    check.updates.clear();
    // The same project gets a new check. The section follows the application state and needs no
    // reload for it.
    o.f.model->setUpdateChecks({{o.project.id, check}});
    EXPECT_TRUE(child(section, "updateCheckFailure")->isVisibleTo(section));
    EXPECT_EQ(labelText(section, "updateCheckFailure"), "error: no network");

    // Without .swift-version the stored version is the pinned one.
    fs::remove(o.project.path / ".swift-version");
    auto stored = o.project;
    stored.swiftVersion = "6.0";
    // The stored version is part of the refresh key, so this starts a new load, which now finds no
    // .swift-version file and falls back to 6.0.
    section->setProject(stored);
    ASSERT_TRUE(qmtest::runUntil([&] { return labelText(section, "swiftToolchainLabel") == "6.0 (pinned)"; }));
    // Stopped while the overview is still alive, so the thread's work does not meet models that
    // are being destroyed.
    kit.stop();
}

TEST(QMOverviewVersionsUITests, LabelsWithoutAPinAndAFolderNeverResolved) {
    Overview o;
    auto* section = o.show<QMOverviewVersionsSection>();
    // The first load sets the same values that are set by hand below. It is given the chance to
    // deliver or finish first, so it does not overwrite them.
    ASSERT_TRUE(qmtest::runUntil([&] { return o.state.pinnedSwiftVersion() || o.state.systemSwiftVersion() ||
                                              section->loading().task().isFinished(); }));
    o.state.setPinnedSwiftVersion(std::nullopt);
    o.state.setSystemSwiftVersion(QString("6.1"));
    // With no pin, the system version is shown and marked as the default.
    EXPECT_EQ(section->swiftToolchainLabel(), "6.1 (system default)");
    o.state.setSystemSwiftVersion(std::nullopt);
    // With neither version known, the label still says where the toolchain comes from.
    EXPECT_EQ(labelText(section, "swiftToolchainLabel"), "System default");
    EXPECT_EQ(labelText(section, "versionsNotResolved"), QMOverviewVersionsSection::notResolvedText);
    EXPECT_FALSE(child(section, "swiftToolsRow"));
    EXPECT_FALSE(child(section, "versionsUpdatePart")->isVisibleTo(section));
    EXPECT_FALSE(child(section, "transitiveGroup")->isVisibleTo(section));
    // The folder is empty, so there are no pins, and the parts that depend on them stay hidden
    // rather than showing empty lists.
    EXPECT_FALSE(section->directList().isVisibleTo(section));
}

// Like the build folder row, the versions are loaded by a task tied to a key and to being on
// screen. The run counter shows when a new load starts.
TEST(QMOverviewVersionsUITests, TheLoadingTaskFollowsItsKeyAndStopsOffScreen) {
    Overview o("pinned-versions");
    auto* section = o.show<QMOverviewVersionsSection>();
    const auto id = QString::fromStdString(o.project.id.uuidString());
    // The parts are the project id, the stored Swift version, the server status and a last part
    // that is empty here. The stored version is empty too, which gives the two bars in a row.
    EXPECT_EQ(section->versionsRefreshKey(), id + "||stopped|");
    EXPECT_EQ(section->loading().runs(), 1);

    // Another project straight away: the first load is cancelled, the second's result stays.
    const auto other = o.f.state / "projects/never resolved";
    fs::create_directories(other);
    // A manifest without a pins file, so this project has a tools version but is not resolved. The
    // first project is resolved, which makes the two results easy to tell apart.
    qmtest::writeFile(other / "Package.swift", "// swift-tools-version:5.8\n");
    auto second = qmtest::project("second", 8081, other);
    second.swiftVersion = "6.0";
    section->setProject(second);
    EXPECT_EQ(section->loading().runs(), 2);
    EXPECT_EQ(section->loading().runningKey(), QString::fromStdString(second.id.uuidString()) + "|6.0|stopped|");
    ASSERT_TRUE(qmtest::runUntil([&] { return section->loading().task().isFinished(); }));
    // Gives the cancelled first load time to finish late. If its result were still accepted, the
    // checks below would see it.
    qmtest::spin(std::chrono::milliseconds(200));
    EXPECT_FALSE(o.state.versions().isResolved);
    EXPECT_EQ(o.state.versions().swiftToolsVersion, "5.8");
    EXPECT_EQ(o.state.pinnedSwiftVersion(), QString("6.0"));

    // Every status change loads again; the same key does not.
    section->setProject(o.project);
    auto* server = o.server;
    // Taken after the return to the first project, so the load started by that switch is already
    // included.
    const int before = section->loading().runs();
    server->setServer(qmtest::server(o.project, S::building));
    EXPECT_EQ(section->loading().runs(), before + 1);
    EXPECT_EQ(section->versionsRefreshKey(), id + "||building|");
    section->setProject(o.project);
    // The same project in the same status gives the same key, so handing it over again must not
    // load twice.
    EXPECT_EQ(section->loading().runs(), before + 1);

    // Hidden: cancelled, and nothing starts; shown again: a new load.
    o.window.hide();
    // A load that had already ended cannot be cancelled, so either answer is right.
    EXPECT_TRUE(section->loading().task().isCancelled() || section->loading().task().isFinished());
    server->setServer(qmtest::server(o.project, S::running));
    // The status changed while hidden, and with it the key, yet no load may start off screen.
    EXPECT_EQ(section->loading().runs(), before + 1);
    o.window.show();
    // A single load on return, which uses the key as it is now.
    EXPECT_EQ(section->loading().runs(), before + 2);
    ASSERT_TRUE(qmtest::runUntil([&] { return o.state.versions().isResolved; }));
}

// A project whose manifest lists thousands of packages: the section lists
// them all without a widget per package, shows a screenful at a time, and
// scrolls to the last; the pending updates of a check as large are listed the
// same way.
TEST(QMOverviewVersionsUITests, ThousandsOfPackagesAreListedAScreenfulAtATime) {
    constexpr int direct = 12'000, transitive = 3'000;
    Overview o;
    // Pads to five digits, so 7 becomes 00007 and sorting by name gives the same order as by
    // number. It holds for numbers below 100000, as a longer one would make the count of zeros
    // wrap around.
    auto number = [](int i) {
        auto digits = std::to_string(i);
        return std::string(5 - digits.size(), '0') + digits;
    };
    std::string manifest = "// swift-tools-version:5.9\nlet package = Package(name: \"big\", dependencies: [\n";
    std::string pins = R"({"identity":"vapor","location":"https://github.com/vapor/vapor.git","state":{"version":"4.106.0"}})";
    manifest += "    .package(url: \"https://github.com/vapor/vapor.git\", from: \"4.0.0\"),\n";
    QMUpdateCheck check;
    for (int i = 0; i < direct + transitive; ++i) {
        const bool isDirect = i < direct;
        // Numbering starts again at zero for the transitive packages: with i = 12000 the identity
        // is dep-00000.
        const auto identity = (isDirect ? "pkg-" : "dep-") + number(isDirect ? i : i - direct);
        // Being named in the manifest is what makes a package direct. The dep- packages appear in
        // the pins alone.
        if (isDirect) manifest += "    .package(url: \"https://github.com/acme/" + identity + ".git\", from: \"1.0.0\"),\n";
        pins += R"(,{"identity":")" + identity + R"(","location":"https://github.com/acme/)" + identity +
                R"(.git","state":{"version":"1.0.0"}})";
        // Vapor gets no entry, so there are exactly as many pending updates as pkg- packages.
        if (isDirect) check.updates.push_back({identity, "1.0.0", "1.1.0", QMAvailableUpdate::Kind::update});
    }
    qmtest::writeFile(o.project.path / "Package.swift", manifest + "])\n");
    qmtest::writeFile(o.project.path / "Package.resolved", "{\"pins\":[" + pins + "],\"version\":2}");
    check.checkedAt = qm::date::now();
    o.f.model->setUpdateChecks({{o.project.id, check}});

    auto* section = o.show<QMOverviewVersionsSection>();
    ASSERT_TRUE(qmtest::runUntil([&] { return o.state.versions().isResolved; }, std::chrono::seconds(60)));
    const auto& list = section->directList();
    // One more than the generated number, because vapor is a direct package too.
    ASSERT_EQ(list.rows().rowCount(), direct + 1);
    EXPECT_EQ(labelText(section, "transitiveCount"), QString::number(transitive));
    // No widget per package: the section is made of a few dozen widgets.
    EXPECT_LT(section->findChildren<QWidget*>().size(), 150);

    // A screenful of rows, Vapor first, and a scroll bar to the rest.
    EXPECT_EQ(list.height(), QMPackageList::visibleRows * list.rowHeight());
    auto shown = shownRows(list);
    // Asserted, as the rows below are read by index. It also shows that a tall window does not
    // make the list grow past its limit.
    ASSERT_EQ(shown.size(), QMPackageList::visibleRows);
    EXPECT_EQ(shown.front(), "Vapor 4.106.0");
    EXPECT_EQ(shown[1], "Pkg 00000 1.0.0 \u2192 1.1.0");
    // The section hands out a const reference, but scrolling changes the view, hence the cast.
    const_cast<QMPackageList&>(list).scrollToBottom();
    QCoreApplication::processEvents();
    shown = shownRows(list);
    ASSERT_FALSE(shown.isEmpty());
    // Numbering starts at zero, so the last of 12000 packages is 11999.
    EXPECT_EQ(shown.back(), "Pkg 11999 1.0.0 \u2192 1.1.0");

    // The transitive packages open in a list of their own.
    child<QToolButton>(section, "transitiveToggle")->click();
    EXPECT_EQ(section->transitiveList().rows().rowCount(), transitive);
    // Opening the group leaves the list to be laid out first, and until then its viewport may have
    // no rows to find.
    ASSERT_TRUE(qmtest::runUntil([&] { return !shownRows(section->transitiveList()).isEmpty(); }));
    EXPECT_EQ(shownRows(section->transitiveList()).front(), "Dep 00000 1.0.0");

    // The check's twelve thousand updates, opened, are one more list.
    child<QPushButton>(section, "pendingUpdatesLabel")->click();
    auto* pending = section->findChild<QMPackageList*>("pendingUpdates");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->rows().rowCount(), direct);
    ASSERT_TRUE(qmtest::runUntil([&] { return shownRows(*pending).size() == QMPackageList::visibleRows; }));
    // This list shows the identity as it stands, pkg-00000, whereas the versions list above turns
    // it into Pkg 00000.
    EXPECT_EQ(shownRows(*pending).front(), "pkg-00000 1.0.0 \u2192 1.1.0");
    // Checked again with all three lists open, since opening one must not create a widget for each
    // row either.
    EXPECT_LT(section->findChildren<QWidget*>().size(), 150);

    // Another project: its own few packages replace the thousands.
    const auto other = o.f.state / "projects/small";
    fs::copy(qmtest::fixturesDir() / "projects/pinned-versions", other, fs::copy_options::recursive);
    section->setProject(qmtest::project("small", 8081, other));
    // The reference taken at the start still serves, so the list object is kept and only its rows
    // are replaced.
    ASSERT_TRUE(qmtest::runUntil([&] { return list.rows().rowCount() == 3; }, std::chrono::seconds(60)));
    // With fewer rows than a screenful, the list shrinks to fit them and leaves no empty space.
    EXPECT_EQ(list.height(), 3 * list.rowHeight());
}
