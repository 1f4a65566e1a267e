// The overview's database, Redis, package-update, commit and revert rows,
// offscreen, against the real application state and server model (package
// work through scripts standing in for swift, and real git).

#include "Services/Async/QMKitThread.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Overview/QMOverviewDatabaseSection.hpp"
#include "Views/Overview/QMOverviewRedisSection.hpp"
#include "Views/Overview/QMOverviewState.hpp"
#include "Views/Overview/QMPackageList.hpp"
#include "Views/Overview/QMPackageUpdateCheckRow.hpp"
#include "Views/Overview/QMResolvedCommitControls.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Widgets/QMFormRows.hpp"

#include "../../../daemon/QuillmeredTestSupport.hpp"
#include "../../ViewModels/QMAppViewModelTestSupport.hpp"
#include "QMAppTestSupport.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The text of the shown label of that name: a row rebuilt a moment ago may
// still hold its hidden predecessor until that is deleted.
QString textOf(const QWidget& root, const char* name) {
    for (auto* label : root.findChildren<QLabel*>(name))
        if (label->isVisibleTo(&root)) return label->text();
    // The null string equals no non-empty text, so a check on a label that is absent or hidden
    // fails with a readable message and nothing is dereferenced.
    return QString();
}

// One project, Shop on port 8080, with its server model and overview state. Members are built from
// top to bottom and destroyed from bottom to top, so the order here is also the order of
// lifetimes: folder needs app, and kit must come before both.
struct Sections {
    QMKitThread kit;  // first: the models below use its context until they go
    qmtest::AppStateFixture app;
    fs::path folder = app.state / "Shop";
    QMProject project;
    QMServerViewModel* serverVM = nullptr;
    QMOverviewState state;

    Sections() {
        // This must come before serverViewModel is first asked for, since the server model takes
        // its executor from the state when it is made.
        app.model->setKitExecutor(kit.executor());
        fs::create_directories(folder);
        project = qmtest::project("Shop", 8080, folder);
        app.model->setProjects({project});
        serverVM = app.model->serverViewModel(project);
    }
    // A destructor body runs before the members are destroyed, so the kit is told to stop while
    // the models its work may use still exist.
    ~Sections() { kit.stop(); }
};

}  // namespace

// Both sections are built for the same project throughout. First the project links the PostgreSQL
// record, then the Redis one, and hasRecord must be true for the linked kind and false for the
// other.
TEST(QMOverviewDatabaseSection, ShowsTheLinkedRecordWithThePasswordMaskedAndCopiesTheWholeURL) {
    Sections s;
    auto db = qmtest::database("shop", QMDatabaseType::postgresql, QMDatabaseStatus::running);
    db.port = 5433;
    db.username = "shop";
    // The colon and the slash have a meaning of their own in a URL, so the copied text must carry
    // them as %3A and %2F, while the label must not show the password at all.
    db.password = "s3cr:t/pw";
    s.app.model->addDatabase(db);
    auto redis = qmtest::database("cache", QMDatabaseType::redis, QMDatabaseStatus::error);
    redis.port = 6380;
    s.app.model->addDatabase(redis);
    // s.project is a local copy. The link reaches the application state through setProjects, and
    // the sections get it from the project passed to their constructors.
    s.project.databaseID = db.id;
    s.app.model->setProjects({s.project});

    QMOverviewDatabaseSection section(s.project, *s.app.model, *s.serverVM, s.state);
    QMOverviewRedisSection redisSection(s.project, *s.app.model, *s.serverVM, s.state);
    ASSERT_TRUE(section.hasRecord());
    EXPECT_FALSE(redisSection.hasRecord());
    EXPECT_EQ(section.title(), "Database");
    EXPECT_EQ(textOf(section, "name"), "shop");
    EXPECT_EQ(textOf(section, "type"), "PostgreSQL");
    EXPECT_EQ(textOf(section, "port"), "5433");
    EXPECT_EQ(textOf(section, "statusText"), "Running");
    EXPECT_EQ(section.findChild<QMFilledDot*>("statusDot")->color(), qm::hostingStyle::green());

    auto* connection = section.findChild<QLabel*>("connectionText");
    ASSERT_TRUE(connection);
    connection->setFixedWidth(2000);  // nothing is cut
    EXPECT_EQ(connection->text().toStdString(), db.displayConnectionString());
    // Looking for the first four characters is enough, and they read the same whether or not the
    // rest of the password is percent-encoded.
    EXPECT_EQ(connection->text().indexOf("s3cr"), -1);
    // A bullet right after the user name and colon shows that the password is masked in place and
    // not simply left out.
    EXPECT_NE(connection->text().indexOf(QString::fromUtf8("shop:\u2022")), -1);
    // Emptied first, so that whatever is read below can only have come from the click.
    QApplication::clipboard()->clear();
    section.findChild<QPushButton*>("copyConnection")->click();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), db.connectionString());
    EXPECT_NE(QApplication::clipboard()->text().indexOf("s3cr%3At%2Fpw"), -1);

    // Linking Redis instead: the sections follow the application state.
    s.project.databaseID.reset();
    // The Redis record has been in the state since the start of the test. Only the link changes
    // here, which shows that a record without a link is not enough for a section.
    s.project.redisID = redis.id;
    s.app.model->setProjects({s.project});
    // The sections keep the project they were given, so the changed copy is handed to each of them
    // as well as to the state.
    section.setProject(s.project);
    redisSection.setProject(s.project);
    EXPECT_FALSE(section.hasRecord());
    ASSERT_TRUE(redisSection.hasRecord());
    EXPECT_EQ(redisSection.title(), "Redis");
    EXPECT_FALSE(redisSection.findChild<QLabel*>("name"));
    EXPECT_EQ(textOf(redisSection, "port"), "6380");
    // This label was not widened as the PostgreSQL one was, so its own text may be cut. The
    // tooltip is read for the whole URL, which has no user part because none was set.
    EXPECT_EQ(qmtest::shownText(redisSection.findChild<QLabel*>("connectionText")->toolTip()), "redis://127.0.0.1:6380");
    EXPECT_EQ(textOf(redisSection, "statusText"), "Error");
    EXPECT_EQ(redisSection.findChild<QMFilledDot*>("statusDot")->color(), qm::hostingStyle::red());
    // A linked id whose record is gone shows nothing; placed in a form, the
    // section is there only while it has a record.
    QWidget form;
    // The form is never shown on screen. isVisibleTo still answers correctly, as it asks whether
    // the widget would appear if the form did.
    auto* placed = new QMOverviewRedisSection(s.project, *s.app.model, *s.serverVM, s.state);
    (new QVBoxLayout(&form))->addWidget(placed);
    EXPECT_TRUE(placed->isVisibleTo(&form));
    // The project still carries the Redis id after this. The record alone is gone, and both the
    // free section and the placed one must notice without a setProject call.
    s.app.model->forgetDatabases({redis.id});
    EXPECT_FALSE(redisSection.hasRecord());
    EXPECT_FALSE(placed->isVisibleTo(&form));
}

// The section is built from a record that is still starting, which also covers the dot colour for
// a state that is neither running nor failed.
TEST(QMOverviewDatabaseSection, SQLiteHasNoPortRowAndEachStatusHasItsNameAndDot) {
    Sections s;
    auto db = qmtest::database("notes", QMDatabaseType::sqlite, QMDatabaseStatus::starting);
    // For SQLite the database name is a file path, here inside the project folder, and no port is
    // involved.
    db.databaseName = (s.folder / "notes").string();
    s.app.model->addDatabase(db);
    s.project.databaseID = db.id;
    s.app.model->setProjects({s.project});
    QMOverviewDatabaseSection section(s.project, *s.app.model, *s.serverVM, s.state);
    EXPECT_EQ(textOf(section, "type"), "SQLite");
    EXPECT_FALSE(section.findChild<QLabel*>("port"));
    EXPECT_EQ(textOf(section, "statusText"), "Starting");
    EXPECT_EQ(section.findChild<QMFilledDot*>("statusDot")->color(), qm::formRows::secondary(&section));

    const std::pair<QMDatabaseStatus, const char*> names[] = {
        {QMDatabaseStatus::stopped, "Stopped"}, {QMDatabaseStatus::starting, "Starting"},
        {QMDatabaseStatus::running, "Running"}, {QMDatabaseStatus::stopping, "Stopping"},
        {QMDatabaseStatus::error, "Error"}};
    for (const auto& [status, name] : names) EXPECT_EQ(QMOverviewDatabaseRecordSection::statusName(status), name);
    // The colours are compared with each other, not with fixed values, so the palette may change
    // as long as an error stands apart from a server that is stopping.
    EXPECT_NE(QMOverviewDatabaseRecordSection::statusColor(QMDatabaseStatus::error, &section),
              QMOverviewDatabaseRecordSection::statusColor(QMDatabaseStatus::stopping, &section));
}

namespace {

// Returns a whole pins file with a single vapor pin in which nothing but the version varies. Tests
// can therefore compare Package.resolved with resolved("4.99.3") as complete text.
std::string resolved(const std::string& vaporVersion) {
    return "{\n  \"pins\" : [\n    {\n      \"identity\" : \"vapor\",\n      \"kind\" : \"remoteSourceControl\",\n"
           "      \"location\" : \"https://github.com/vapor/vapor.git\",\n      \"state\" : {\n"
           "        \"revision\" : \"1a5f8c9f2d9b1e0c6a3d7e4f5b8c2a1d0e9f8b7c\",\n        \"version\" : \"" +
           vaporVersion + "\"\n      }\n    }\n  ],\n  \"version\" : 2\n}\n";
}

// A project with a manifest and pins, whose package tools are the stand-in
// toolchain behind a short pause (so that a running update can be seen).
struct Packages : Sections {
    // The Sections base is complete by now, so folder and serverVM can be used. The project starts
    // out pinned to vapor 4.89.0.
    Packages() {
        fs::copy_file(qmtest::fixturesDir() / "projects/hello-vapor/Package.swift", folder / "Package.swift");
        qmtest::writeFile(folder / "Package.resolved", resolved("4.89.0"));
        const fs::path toolchain = app.state / "slow-standin";
        fs::create_directories(toolchain / "usr/bin");
        qmtest::writeFile(toolchain / "usr/bin/swift",
                          "#!/bin/sh\nsleep 0.4\nexec '" +
                              (qmtest::binaryDir() / "tests/fixtures/swift-toolchain/swift").string() + "' \"$@\"\n");
        ::chmod((toolchain / "usr/bin/swift").c_str(), 0755);
        // The path is captured by value because the hook is called long after this constructor's
        // local has gone.
        serverVM->packageToolchain = [toolchain](QMProject) -> qm::async<std::optional<fs::path>> { co_return toolchain; };
        qmtest::writeFile(app.state / "new.resolved", resolved("4.99.3"));
    }
    // Member initializers run before the constructor body, so the variable names new.resolved
    // before that file is written. That is fine, as the tools are first started by the tests.
    qmtest::ScopedEnv newPins{"STANDIN_SWIFT_RESOLVED", (app.state / "new.resolved").string()};
    qmtest::ScopedEnv changes{"STANDIN_SWIFT_PACKAGE_CHANGES", "~ vapor 4.89.0 -> vapor 4.99.3"};
};

// A widget that does not exist counts as not visible, so callers need no null check of their own.
bool visible(const QWidget& root, const char* name) {
    auto* widget = root.findChild<QWidget*>(name);
    return widget && widget->isVisibleTo(&root);
}

// Null when the button is absent, which tests use to check that it is not offered. Calls that go
// on to use the result rely on the row having built it.
QPushButton* button(const QWidget& root, const char* name) { return root.findChild<QPushButton*>(name); }

// The shown revert button (see textOf).
QToolButton* revertButton(const QWidget& root) {
    for (auto* button : root.findChildren<QToolButton*>("revertPackages"))
        if (button->isVisibleTo(&root)) return button;
    return nullptr;
}

}  // namespace

// Checks are recorded straight into the application state, so no package tool runs here. Each step
// replaces the latest check or changes the server, and the same row object has to follow.
TEST(QMPackageUpdateCheckRow, StatesFollowTheLatestCheckAndTheServer) {
    Sections s;
    QMPackageUpdateCheckRow row(s.project, *s.app.model, *s.serverVM, s.state);
    EXPECT_EQ(textOf(row, "notChecked"), "Not checked yet");
    EXPECT_TRUE(button(row, "checkForUpdates")->isEnabled());
    EXPECT_FALSE(button(row, "updatePackages"));

    // The fields are the package, the old version, the new version and the kind. An added package
    // has no old version and a removed one has no new version.
    const QMAvailableUpdate vapor{"vapor", "4.89.0", "4.99.3", QMAvailableUpdate::Kind::update};
    s.app.model->recordUpdateCheck(QMUpdateCheck{qm::date::now() - 2h, {vapor}, std::nullopt}, s.project.id);
    EXPECT_EQ(button(row, "pendingUpdatesLabel")->text(), "1 update available");
    EXPECT_EQ(textOf(row, "checkedAt"), "2 hours ago");
    EXPECT_TRUE(button(row, "updatePackages")->isEnabled());
    EXPECT_FALSE(visible(row, "pendingUpdates"));

    // Opened, the group keeps its state when a newer check replaces the list.
    button(row, "pendingUpdatesLabel")->click();
    EXPECT_TRUE(s.state.pendingUpdatesExpanded());
    const QMAvailableUpdate added{"swift-nio-ssl", std::nullopt, "2.27.0", QMAvailableUpdate::Kind::added};
    const QMAvailableUpdate removed{"async-kit", "1.19.0", std::nullopt, QMAvailableUpdate::Kind::removed};
    s.app.model->recordUpdateCheck(QMUpdateCheck{qm::date::now(), {vapor, added, removed}, std::nullopt}, s.project.id);
    EXPECT_EQ(button(row, "pendingUpdatesLabel")->text(), "3 updates available");
    ASSERT_TRUE(visible(row, "pendingUpdates"));
    // The rows are read from the list's data and not from widgets, so the wording and the styling
    // of each part can be checked one by one.
    const auto& pending = row.findChild<QMPackageList*>("pendingUpdates")->rows().rows();
    QStringList lines;
    for (const auto& entry : pending) lines << entry.text();
    EXPECT_EQ(lines, (QStringList{"vapor 4.89.0 \u2192 4.99.3", "swift-nio-ssl new 2.27.0",
                                  "async-kit 1.19.0 no longer needed"}));
    // This stops the test before the indexed reads below if the list is shorter than expected.
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[1].parts[0].tone, QMPackageListRow::Tone::note);
    EXPECT_TRUE(pending[2].parts[0].struckOut);
    EXPECT_FALSE(pending[0].parts[0].struckOut);

    // What each kind shows; a missing version is a dash.
    const std::pair<QMAvailableUpdate, QStringList> texts[] = {
        {vapor, {"4.89.0", QString::fromUtf8("\u2192"), "4.99.3"}},
        {{"x", std::nullopt, "1.0.0", QMAvailableUpdate::Kind::update}, {QString::fromUtf8("\u2014"), QString::fromUtf8("\u2192"), "1.0.0"}},
        {added, {"new", "2.27.0"}},
        {removed, {"1.19.0", "no longer needed"}},
    };
    for (const auto& [update, expected] : texts) EXPECT_EQ(QMPackageUpdateCheckRow::pendingUpdateTexts(update), expected);

    // Up to date, then a failed check: no status text of its own.
    s.app.model->recordUpdateCheck(QMUpdateCheck{qm::date::now() - 1min, {}, std::nullopt}, s.project.id);
    // This check is dated a minute earlier than the one it replaces and is shown all the same: the
    // last one recorded counts, not the one with the latest time.
    EXPECT_EQ(textOf(row, "upToDate"), "Everything up to date");
    EXPECT_FALSE(button(row, "updatePackages"));
    s.app.model->recordUpdateCheck(QMUpdateCheck{qm::date::now(), {}, std::string("offline")}, s.project.id);
    // A failed check also has an empty list of updates. It must not be taken for "Everything up to
    // date", nor for a project that was never checked.
    EXPECT_FALSE(row.findChild<QLabel*>("upToDate"));
    EXPECT_FALSE(row.findChild<QLabel*>("notChecked"));

    // No check while the server starts or builds.
    const std::pair<QMServerStatus, bool> statuses[] = {
        {QMServerStatus::starting, false}, {QMServerStatus::building, false}, {QMServerStatus::running, true},
        {QMServerStatus::stopped, true},   {QMServerStatus::error, true}};
    // One row lives through all five states, so the button must come back as well as go: running
    // follows building and has to enable it again.
    for (const auto& [status, enabled] : statuses) {
        s.serverVM->setServer(qmtest::server(s.project, status));
        EXPECT_EQ(button(row, "checkForUpdates")->isEnabled(), enabled);
    }
    // A pending update is put back because the update button exists only while there is one, and
    // the checks below need it present but disabled.
    s.app.model->recordUpdateCheck(QMUpdateCheck{qm::date::now(), {vapor}, std::nullopt}, s.project.id);
    s.serverVM->setIsUpdatingPackages(true);
    EXPECT_EQ(textOf(row, "updateProgressText"), QString::fromUtf8("Updating\u2026"));
    EXPECT_FALSE(button(row, "checkForUpdates")->isEnabled());
    EXPECT_FALSE(button(row, "updatePackages")->isEnabled());
    s.serverVM->setIsUpdatingPackages(false);
}

// The whole round trip from 4.89.0 to 4.99.3 and back, started by clicks alone. The row starts the
// check and the update, and the controls offer the snapshot that the update leaves behind.
TEST(QMPackageUpdateCheckRow, ChecksUpdatesAndRevertsThroughTheServerModel) {
    Packages s;
    QMPackageUpdateCheckRow row(s.project, *s.app.model, *s.serverVM, s.state);
    QMResolvedCommitControls controls(s.project, *s.app.model, *s.serverVM, s.state);
    EXPECT_FALSE(controls.findChild<QToolButton*>("revertPackages"));  // no snapshot yet

    button(row, "checkForUpdates")->click();
    // The passing state is waited for before the result. Had the wait gone straight to the end, a
    // row that never showed any progress would pass.
    ASSERT_TRUE(qmtest::runUntil([&] { return textOf(row, "updateProgressText") == QString::fromUtf8("Checking\u2026"); }));
    EXPECT_FALSE(button(row, "checkForUpdates")->isEnabled());
    ASSERT_TRUE(qmtest::runUntil([&] { return button(row, "updatePackages") != nullptr; }, 30s));
    EXPECT_EQ(button(row, "pendingUpdatesLabel")->text(), "1 update available");

    button(row, "updatePackages")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return textOf(row, "updateProgressText") == QString::fromUtf8("Updating\u2026"); }));
    EXPECT_FALSE(button(row, "checkForUpdates")->isEnabled());
    EXPECT_FALSE(button(row, "updatePackages")->isEnabled());
    // The flags and the text must agree at the same moment. The flags alone could already be down
    // while the row still lists the old update.
    ASSERT_TRUE(qmtest::runUntil(
        [&] { return !s.serverVM->isUpdatingPackages() && !s.serverVM->isCheckingUpdates() &&
                     textOf(row, "upToDate") == "Everything up to date"; },
        30s));
    EXPECT_EQ(qmtest::readFile(s.folder / "Package.resolved"), resolved("4.99.3"));

    // The snapshot taken before the update is offered back, newest first
    // (the list of snapshots is read again once the update has ended).
    ASSERT_TRUE(qmtest::runUntil([&] { return revertButton(controls) != nullptr; }));
    auto* revert = revertButton(controls);
    EXPECT_TRUE(revert->isEnabled());
    // One update has run, so there is one snapshot and one entry.
    ASSERT_EQ(revert->menu()->actions().size(), 1);
    // The start of the entry is left open because it depends on the moment of the test. The end
    // gives the number of packages, here the single vapor pin.
    EXPECT_TRUE(revert->menu()->actions()[0]->text().endsWith(QString::fromUtf8(" \u2014 1 package")))
        << revert->menu()->actions()[0]->text().toStdString();
    EXPECT_EQ(textOf(controls, "revertNote"),
              QString::fromUtf8("Restores the versions from before an update. Doesn\u2019t undo source changes you "
                                "made to suit the new ones, and forces a rebuild."));
    qmtest::spin(1100ms);  // snapshots are named by their second
    revert->menu()->actions()[0]->trigger();
    ASSERT_TRUE(qmtest::runUntil([&] { return textOf(controls, "reResolving") == QString::fromUtf8("Re-resolving\u2026"); }));
    // The button is looked up again and not reached through revert, which may point to one that a
    // rebuild has since replaced.
    ASSERT_TRUE(revertButton(controls));
    EXPECT_FALSE(revertButton(controls)->isEnabled());
    ASSERT_TRUE(qmtest::runUntil([&] { return !s.serverVM->isRevertingPackages(); }, 30s));
    EXPECT_EQ(qmtest::readFile(s.folder / "Package.resolved"), resolved("4.89.0"));
    // Reverting takes a snapshot too, so the menu grows to two entries. This is what the pause
    // above is for: two snapshots within one second would share a name.
    ASSERT_TRUE(qmtest::runUntil(
        [&] { return revertButton(controls) && revertButton(controls)->menu()->actions().size() == 2; }));
}

// Uses real git in the project folder. The steps are a clean commit, a changed pins file, the
// offer to commit it, and a clean state again.
TEST(QMResolvedCommitControls, OffersTheProposedCommitAndGoesOnceCommitted) {
    Packages s;
    ASSERT_EQ(std::system(("git init -q '" + s.folder.string() + "'").c_str()), 0);
    commandOutput("git -C '" + s.folder.string() + "' add Package.swift Package.resolved");
    // The identity is passed on the command line, so the commit works on a machine where git has
    // no user configured.
    commandOutput("git -C '" + s.folder.string() + "' -c user.name=Test -c user.email=test@example.test commit -q -m First");
    QMResolvedCommitControls controls(s.project, *s.app.model, *s.serverVM, s.state);
    EXPECT_FALSE(controls.findChild<QPushButton*>("commitResolved"));

    qmtest::writeFile(s.folder / "Package.resolved", resolved("4.99.3"));
    // The file was written behind the model's back, so the state is refreshed by hand and awaited
    // before the proposal is read.
    qmtest::runOnGui(s.serverVM->refreshResolvedCommitState(s.project, QMServerViewModel::ResolvedCommitPhrasing::update()));
    ASSERT_TRUE(s.serverVM->pendingResolvedCommit());
    EXPECT_EQ(textOf(controls, "resolvedCommitTitle"), "Package.resolved has uncommitted changes");
    EXPECT_EQ(qmtest::shownText(controls.findChild<QLabel*>("resolvedCommitMessage")->toolTip()),
              QMResolvedCommitControls::firstLine(*s.serverVM->pendingResolvedCommit()));
    controls.findChild<QPushButton*>("commitResolved")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return !controls.findChild<QPushButton*>("commitResolved"); }, 20s));
    // Porcelain output is empty when the file matches the last commit, which proves that the click
    // really committed and did not merely hide the button.
    EXPECT_EQ(commandOutput("git -C '" + s.folder.string() + "' status --porcelain -- Package.resolved"), "");

    // Leading empty lines are skipped and the text ends at the next line break.
    EXPECT_EQ(QMResolvedCommitControls::firstLine("\n\nUpdate vapor\n\nDetails"), "Update vapor");
    // With no non-empty line to find, the message comes back unchanged.
    EXPECT_EQ(QMResolvedCommitControls::firstLine("\n\n"), "\n\n");
}
