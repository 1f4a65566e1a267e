// The table browser, the backup sheet and the Backups page against the
// distribution's real engines (PostgreSQL and MariaDB started in a temporary
// state folder on free ports, as an unprivileged user) and sqlite3.

#include "Services/Async/QMKitThread.hpp"
#include "Services/Databases/Backups/QMBackupSchedule.hpp"
#include "Services/Databases/Engines/QMDatabaseService.hpp"
#include "Services/Databases/Tools/QMDatabaseQuery.hpp"
#include "ViewModels/Databases/QMBackupSheetModel.hpp"
#include "ViewModels/Databases/QMBackupsPageModel.hpp"
#include "ViewModels/Databases/QMDatabaseBrowserModel.hpp"
#include "ViewModels/Databases/QMKitWork.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Databases/QMDatabaseBrowserSheet.hpp"

#include "QMAppTestSupport.hpp"
#include "QMEngineTestUser.hpp"
#include "QMMemoryPreferenceStore.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <functional>

#include <cstdio>

namespace {

namespace fs = std::filesystem;
using T = QMDatabaseType;
using Q = QMDatabaseQuery;
using Rows = std::vector<std::vector<QMQueryCell>>;

// Initialising this constant makes the call happen before main, and so before a suite can start a
// server.
const bool leftRoot = qmtest::EngineTestUser::leaveRoot();

// A run in which every test was skipped (no engine here) ends with 77, which
// CTest reports as skipped.
class SkippedRunStatus : public ::testing::Environment {
public:
    // Google Test calls this once, after all the suites have been torn down, so the engines have
    // already been stopped when the process ends here.
    void TearDown() override {
        const auto* unit = ::testing::UnitTest::GetInstance();
        // A single passed or failed test is enough to keep the normal exit code; only a run made
        // up of skips is turned into 77.
        if (unit->successful_test_count() == 0 && unit->failed_test_count() == 0 && unit->skipped_test_count() > 0) {
            // _Exit doesn't flush the C streams, so without this the end of the test report could
            // be lost.
            std::fflush(stdout);
            std::_Exit(77);
        }
    }
};
// Google Test takes ownership of the environment. The variable exists so that the registration
// runs during static initialisation, ahead of the test run.
const auto* skippedRunStatus = ::testing::AddGlobalTestEnvironment(new SkippedRunStatus);

// One engine (or SQLite file) per suite, in a state folder of its own.
struct Engine {
    std::unique_ptr<qmtest::TempStateDir> state;
    std::unique_ptr<QMKitThread> kit;
    std::shared_ptr<QMDatabaseService> service;
    QMDatabase database;
    // Why the engine can't be used here; when it isn't empty, SetUp skips each test of the suite.
    std::string missing;
    // What went wrong while provisioning an engine that is present; when it isn't empty, SetUp
    // fails each test instead of skipping it.
    std::string setupError;

    // Fills in the database record the tests connect with. It reports trouble through the two
    // strings rather than by throwing, because the suite's setup runs before there is a test to
    // blame.
    void start(T type) {
        state = std::make_unique<qmtest::TempStateDir>();
        kit = std::make_unique<QMKitThread>();
        // SQLite needs no server: the record just points at a file in the state folder and is
        // marked as running, and no service is made, so stop() has nothing to shut down.
        if (type == T::sqlite) {
            database = QMDatabase(QMUUID::random(), "Notes", type, std::nullopt, QMDatabaseStatus::running, "",
                                  std::nullopt, std::nullopt, (state->path() / "notes.sqlite").string());
            return;
        }
        // Returns before the service exists, which leaves stop() with only the thread and the
        // folder to release.
        if (!qmtest::EngineTestUser::installLinked(type, missing)) return;
        service = std::make_shared<QMDatabaseService>(kit->executor(), QMSupportDirectory::url());
        // The password holds an apostrophe, spaces and double quotes, so every step from
        // provisioning to the later connections has to quote it correctly.
        const QMDatabase record(QMUUID::random(), "Shop Views", type, std::nullopt, QMDatabaseStatus::stopped,
                                "127.0.0.1", "dev", "it's a \"pass\"", "shop_views");
        try {
            // The coroutine takes its inputs as parameters because those are copied into its
            // frame. Captures would stay in the lambda object and be valid only as long as that
            // object lives.
            auto provisioning = [](std::shared_ptr<QMDatabaseService> s, QMDatabase r) -> qm::async<QMDatabase> {
                auto result = co_await s->provision(std::move(r));
                co_return result.database;
            };
            auto operation = provisioning(service, record);
            // The work runs on the kit's executor while this thread waits for it, for up to two
            // minutes. The record that comes back replaces the default one and is what the tests
            // use from then on.
            database = qmtest::runOnGui(qm::gui::awaitOn(kit->executor(), std::move(operation)),
                                        std::chrono::milliseconds(120000));
        } catch (const std::exception& error) {
            setupError = std::string("provision failed: ") + error.what();
        }
    }

    // Stops the servers first and then releases things in the reverse order of their making: the
    // service was built on the thread's executor, and the servers keep their files in the state
    // folder.
    void stop() {
        if (service) {
            auto stopping = [](std::shared_ptr<QMDatabaseService> s) -> qm::async<void> { co_await s->stopAll(); };
            auto operation = stopping(service);
            // A failure to stop is swallowed so that the three resets below still run.
            try {
                qmtest::runOnGui(qm::gui::awaitOn(kit->executor(), std::move(operation)), std::chrono::milliseconds(60000));
            } catch (...) {
            }
        }
        service.reset();
        kit.reset();
        state.reset();
    }
};

template <T type>
class ViewsEngineTest : public ::testing::Test {
protected:
    // A static member of a template exists once per type, so each engine's suite has its own. It
    // is shared by all tests of that suite, which is why tables left by one test can turn up in
    // another.
    static inline Engine engine;
    static void SetUpTestSuite() { engine.start(type); }
    static void TearDownTestSuite() { engine.stop(); }
    void SetUp() override {
        // Skipping or failing in SetUp keeps the test's body from running, so the bodies can rely
        // on a usable database record.
        if (!engine.missing.empty()) GTEST_SKIP() << engine.missing;
        ASSERT_TRUE(engine.setupError.empty()) << engine.setupError;
    }

    // Runs a statement directly, past any browser model. The tests use it to seed tables, to
    // change rows behind a model's back and to check what was really stored. It doesn't fail the
    // test itself: callers look at the outcome's kind where it matters.
    static QMQueryOutcome sql(const std::string& statement) {
        auto query = Q::run(statement, engine.database, std::nullopt);
        return qmtest::runOnGui(qm::gui::onKit(nullptr, std::move(query)));
    }

    // Where the row of an id is shown (an engine may return rows in another
    // order after a write).
    static int rowOf(const QMDatabaseBrowserModel& model, const std::string& id) {
        // Compares the first column only, so a table used with this must have its key there. The
        // result is -1 when no row shows the id, and has to be ruled out before it is cast to an
        // index.
        const auto& rows = model.result().rows;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i][0] == QMQueryCell(id)) return static_cast<int>(i);
        return -1;
    }

    // Tells only that nothing is under way, not what has been loaded. Waits for a table's content
    // therefore pair it with a condition on the rows, the tables or the selection.
    static bool settled(const QMDatabaseBrowserModel& model) {
        return !model.isLoading() && !model.isRefreshing() && !model.isRunningStatement();
    }

    // A table of cells with tabs, line breaks, NULL, quotes and commas:
    // browsed exactly, edited, set to NULL and deleted row by row; a row
    // changed by someone else is reported, not written.
    void browseEditAndDelete() {
        const std::string text = type == T::mysql ? "VARCHAR(60)" : "TEXT";
        ASSERT_NE(sql("CREATE TABLE notes (id INTEGER PRIMARY KEY, body " + text + ", extra " + text + ");").kind,
                  QMQueryOutcome::Kind::failed);
        // The values are chosen to be mistaken for each other: row 1 has a real NULL, row 2 an
        // empty text and row 3 the four letters NULL. The tab and the line breaks are real
        // characters by the time the engine sees them, and the doubled apostrophe is stored as
        // one.
        ASSERT_NE(sql("INSERT INTO notes VALUES (1, 'a\tb', NULL), (2, 'one\ntwo\r\nthree', ''), "
                      "(3, 'say \"hi\", it''s', 'NULL');")
                      .kind,
                  QMQueryOutcome::Kind::failed);
        qmtest::MemoryPreferenceStore settings;
        QMDatabaseBrowserModel model(engine.database, std::nullopt, nullptr, nullptr, settings);
        model.open();
        ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows.size() == 3; },
                                     std::chrono::milliseconds(30000)))
            << model.failure().value_or("no failure");
        EXPECT_EQ(model.tables(), std::vector<QMTableName>{"notes"});
        EXPECT_EQ(model.selectedTable(), std::optional<std::string>("notes"));
        EXPECT_EQ(model.result().columns, (std::vector<std::string>{"id", "body", "extra"}));
        // In the expected cells nullopt stands for NULL, so it differs from both the empty text in
        // row 2 and the word in row 3.
        EXPECT_EQ(model.result().rows, (Rows{{"1", "a\tb", std::nullopt},
                                             {"2", "one\ntwo\r\nthree", ""},
                                             {"3", "say \"hi\", it's", "NULL"}}));
        EXPECT_EQ(model.countText().toStdString(), "3 rows in notes.");
        EXPECT_TRUE(model.isEditable());
        EXPECT_EQ(model.hintText().toStdString(), "Double-click a cell to edit.");

        // An edit keeps its tab; NULL and empty text stay apart.
        model.beginEditing(rowOf(model, "2"), 1);
        model.setEditingText("new\tvalue, it's");
        qmtest::runOnGui(model.commitEdit(false));
        EXPECT_EQ(model.writeError(), std::nullopt);
        ASSERT_EQ(model.result().rows.size(), 3u);
        // The row is looked up again after the commit because its position may have changed. A -1
        // cast to an unsigned index would read far outside the rows.
        ASSERT_GE(rowOf(model, "2"), 0);
        EXPECT_EQ(model.result().rows[static_cast<std::size_t>(rowOf(model, "2"))][1], QMQueryCell("new\tvalue, it's"));
        model.beginEditing(rowOf(model, "2"), 2);
        // Passing true stores NULL in place of the editor's text. This cell held the empty text
        // before, so the next check would notice if the two were treated alike.
        qmtest::runOnGui(model.commitEdit(true));
        EXPECT_EQ(model.result().rows[static_cast<std::size_t>(rowOf(model, "2"))][2], std::nullopt);

        // The first row goes; the count follows.
        qmtest::runOnGui(model.deleteRow(rowOf(model, "1")));
        EXPECT_EQ(model.writeError(), std::nullopt);
        EXPECT_EQ(model.result().rows.size(), 2u);
        EXPECT_EQ(model.countText().toStdString(), "2 rows in notes.");

        // Row 3 vanishes behind the browser's back: neither an edit nor a
        // deletion of it passes for a success.
        ASSERT_NE(sql("DELETE FROM notes WHERE id = 3;").kind, QMQueryOutcome::Kind::failed);
        // The model hasn't read the table again since the direct DELETE, so it still lists row 3
        // and an editor can be opened on it.
        model.beginEditing(rowOf(model, "3"), 1);
        model.setEditingText("lost");
        qmtest::runOnGui(model.commitEdit(false));
        EXPECT_EQ(model.writeError(), std::optional<std::string>("The row has changed or is gone."));
        model.clearWriteError();
        // The refused edit also brought the view up to date: two rows were listed before it, and
        // only row 2 is left.
        EXPECT_EQ(model.result().rows.size(), 1u);

        // A statement that prints rows leaves the list without a selection.
        model.setStatement("SELECT body FROM notes;");
        qmtest::runOnGui(model.runStatement());
        EXPECT_EQ(model.selectedTable(), std::nullopt);
        EXPECT_EQ(model.result().rows, (Rows{{"new\tvalue, it's"}}));
        EXPECT_FALSE(model.isEditable());
        // The count names no table here, unlike the earlier "2 rows in notes.", since the rows
        // come from a typed statement.
        EXPECT_EQ(model.countText().toStdString(), "1 row.");
    }

    // A typed statement keeps the selected table in view with its rows read
    // again and says what it did; a failed batch says which statement failed
    // and the list shows the table made before it.
    void statementsKeepTheBrowserInPlace(const std::string& updateTag) {
        // A second table makes the later checks meaningful: with users alone in the database, a
        // browser that fell back to some other table after a statement would go unnoticed.
        ASSERT_NE(sql("CREATE TABLE comments (id INTEGER PRIMARY KEY);").kind, QMQueryOutcome::Kind::failed);
        ASSERT_NE(sql("CREATE TABLE users (id INTEGER PRIMARY KEY, name VARCHAR(20));").kind,
                  QMQueryOutcome::Kind::failed);
        ASSERT_NE(sql("INSERT INTO users VALUES (1, 'eve');").kind, QMQueryOutcome::Kind::failed);
        qmtest::MemoryPreferenceStore settings;
        QMDatabaseBrowserModel model(engine.database, std::nullopt, nullptr, nullptr, settings);
        model.open();
        ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.selectedTable(); },
                                     std::chrono::milliseconds(30000)));
        // Picks the table explicitly, as the one selected on opening depends on what else the
        // suite has created.
        model.selectTable("users");
        ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows.size() == 1; },
                                     std::chrono::milliseconds(30000)));

        model.setStatement("UPDATE users SET name = 'Ada' WHERE id = 1;");
        qmtest::runOnGui(model.runStatement(), std::chrono::milliseconds(30000));
        EXPECT_EQ(model.selectedTable(), std::optional<std::string>("users"));
        EXPECT_EQ(model.result().rows, (Rows{{"1", "Ada"}}));
        // The tag is what the engine itself reports. PostgreSQL gives "UPDATE 1", while for
        // MariaDB the expected message is present but empty, which isn't the same as no message.
        EXPECT_EQ(model.message(), std::optional<std::string>(updateTag));
        // Even where the engine's own message is empty, the window must have something to say
        // about the statement.
        EXPECT_FALSE(model.statementOutcomeText().isEmpty());

        // The first statement succeeds and the second fails, so posts has to be listed although
        // the batch as a whole is reported as failed.
        model.setStatement("CREATE TABLE posts (id INTEGER); INSERT INTO nosuchtable VALUES (1);");
        qmtest::runOnGui(model.runStatement(), std::chrono::milliseconds(30000));
        // A failed typed statement has a place of its own and must not appear as a failure of the
        // browser. The streamed text is evaluated only when the check fails, so the optional is
        // read only when it holds a value; the same pattern is used further down.
        EXPECT_FALSE(model.failure().has_value()) << *model.failure();
        ASSERT_TRUE(model.statementFailure().has_value());
        EXPECT_NE(model.statementFailure()->find("nosuchtable"), std::string::npos) << *model.statementFailure();
        // The number of the failed statement is checked for PostgreSQL only; for the other engine
        // it is enough that the message names the missing table.
        if (type == T::postgresql) {
            EXPECT_TRUE(model.statementFailure()->starts_with("Statement 2 failed: ")) << *model.statementFailure();
        }
        // Tables of the suite's other tests may be listed too.
        EXPECT_NE(std::find(model.tables().begin(), model.tables().end(), "posts"), model.tables().end());
        // The re-read after the failed batch must neither move the selection to the new table nor
        // lose the rows in view.
        EXPECT_EQ(model.selectedTable(), std::optional<std::string>("users"));
        EXPECT_EQ(model.result().rows, (Rows{{"1", "Ada"}}));
    }

    // A snapshot from the sheet, restored after the confirmation; a dump with
    // client commands refused by the client, the database as it was; the
    // page prunes to the stored retention, never below one.
    void backUpRestoreAndPrune(const std::string& hostileLine) {
        ASSERT_NE(sql("CREATE TABLE kept (id INTEGER PRIMARY KEY, word VARCHAR(20));").kind,
                  QMQueryOutcome::Kind::failed);
        ASSERT_NE(sql("INSERT INTO kept VALUES (1, 'one'), (2, 'two');").kind, QMQueryOutcome::Kind::failed);
        QMBackupSheetModel sheet(engine.database, nullptr, nullptr);
        EXPECT_TRUE(sheet.backups().empty());
        qmtest::runOnGui(sheet.backUpNow(), std::chrono::milliseconds(60000));
        // Stops here on an error, because the steps below take the first entry of the backup list.
        ASSERT_EQ(sheet.errorMessage(), std::nullopt);
        EXPECT_EQ(sheet.status(), std::optional<std::string>("Backup created."));
        ASSERT_EQ(sheet.backups().size(), 1u);

        // With the table gone, the rows found after the restore can only have come from the
        // snapshot.
        ASSERT_NE(sql("DROP TABLE kept;").kind, QMQueryOutcome::Kind::failed);
        // Restoring takes two steps: the request only records the target, and nothing is written
        // until it is confirmed.
        sheet.requestRestore(sheet.backups().front().url);
        EXPECT_TRUE(sheet.restoreTarget().has_value());
        sheet.confirmRestore();
        // Either a status or an error ends the wait, so a failed restore shows its message in the
        // next check instead of running into the timeout.
        ASSERT_TRUE(qmtest::runUntil([&] { return !sheet.working() && (sheet.status() || sheet.errorMessage()); },
                                     std::chrono::milliseconds(60000)));
        EXPECT_EQ(sheet.errorMessage(), std::nullopt);
        EXPECT_EQ(sheet.status(), "Restored from " + sheet.backups().front().url.filename().string() + ".");
        const auto back = sql("SELECT id, word FROM kept ORDER BY id;");
        EXPECT_EQ(back.table.rows, (Rows{{"1", "one"}, {"2", "two"}}));

        // A chosen file that runs a shell command: the client refuses it,
        // nothing of it is kept, and the database is as it was.
        const fs::path hostile = engine.state->path() / "hostile.sql";
        const fs::path marker = engine.state->path() / "ran";
        // The file has two lines that tell two things apart. The first would leave a table behind
        // if the restore were kept in part, and the second would create the marker file if the
        // client ran its shell command.
        qmtest::writeFile(hostile, "CREATE TABLE harmless (id INTEGER);\n" + hostileLine + " " + marker.string() + "\n");
        qmtest::runOnGui(sheet.checkChosenFile(hostile));
        EXPECT_EQ(sheet.restoreTarget(), std::optional<fs::path>(hostile));
        // The sheet keeps a picked file apart from its own snapshots, although both go through the
        // same target and confirmation.
        EXPECT_TRUE(sheet.restoreTargetIsChosenFile());
        sheet.confirmRestore();
        ASSERT_TRUE(qmtest::runUntil([&] { return !sheet.working(); }, std::chrono::milliseconds(60000)));
        ASSERT_TRUE(sheet.errorMessage().has_value());
        EXPECT_TRUE(sheet.errorMessage()->ends_with("Nothing was restored: the database is as it was."))
            << *sheet.errorMessage();
        EXPECT_FALSE(fs::exists(marker));
        // Selecting from the table must fail, which shows that the valid first line was not kept
        // either.
        EXPECT_EQ(sql("SELECT * FROM harmless;").kind, QMQueryOutcome::Kind::failed);
        EXPECT_EQ(sql("SELECT id, word FROM kept ORDER BY id;").table.rows, (Rows{{"1", "one"}, {"2", "two"}}));

        // The page: retention 2 keeps two; a stored 0 still keeps the newest.
        const fs::path scratch = engine.state->path() / "app";
        // The app model gets all its stores in a scratch folder. The page below is handed a bare
        // pointer to it and is declared later, so it is destroyed first.
        auto app = std::make_unique<QMAppViewModel>(
            std::make_shared<QMPersistenceService>(scratch / "config.json"), std::make_shared<QMSidebarLayoutStore>(scratch),
            std::make_shared<QMUpdateCheckStore>(scratch / "package-updates.json"),
            std::make_shared<QMPackageSnapshots>(scratch / "PackageSnapshots"));
        app->setDatabases({engine.database});
        qmtest::MemoryPreferenceStore settings;
        settings.set(QMPreferenceStore::Value(2), QMBackupSchedule::retentionKey);
        QMBackupsPageModel page(app.get(), nullptr, nullptr, settings);
        page.reload();
        // The snapshot made through the sheet is counted here too, so the page starts with one
        // backup and not with none.
        EXPECT_EQ(page.totalCount(), 1u);
        // Two more backups make three in total, and the stored retention of 2 brings them back
        // down to two.
        for (int i = 0; i < 2; ++i) qmtest::runOnGui(page.backUp(engine.database), std::chrono::milliseconds(60000));
        EXPECT_EQ(page.failure(), std::nullopt);
        EXPECT_EQ(page.message(), "Backed up " + engine.database.name + ".");
        EXPECT_EQ(page.backups(engine.database.id).size(), 2u);
        EXPECT_EQ(page.countText().toStdString(), "2 backups");
        // Changed while the page is open, and the next backup already follows it: two backups and
        // a new one make three, and one remains because 0 is treated as 1.
        settings.set(QMPreferenceStore::Value(0), QMBackupSchedule::retentionKey);
        qmtest::runOnGui(page.backUp(engine.database), std::chrono::milliseconds(60000));
        EXPECT_EQ(page.backups(engine.database.id).size(), 1u);
        EXPECT_EQ(page.countText().toStdString(), "1 backup");
    }

    // The window's grid with a refresh between a row's choice and the
    // action: an editor open as a slow SELECT's rows arrive goes with the old
    // rows; Set to NULL and Delete Row act on the key they were chosen for
    // after a typed statement and a quiet re-read put another row in its
    // place; a transaction left open is said to be undone.
    void rowsChosenByKeyAcrossRefreshes(const std::string& slowSelect) {
        sql("DROP TABLE IF EXISTS chosen;");
        // The ids leave gaps at 1 and 4. Rows inserted there later push the chosen rows down by
        // one, so an action that went by position would hit the wrong row.
        ASSERT_NE(sql("CREATE TABLE chosen (id INTEGER PRIMARY KEY, name TEXT); "
                      "INSERT INTO chosen VALUES (2, 'bob'), (3, 'cy'), (5, 'eve');")
                      .kind,
                  QMQueryOutcome::Kind::failed);
        qmtest::MemoryPreferenceStore settings;
        // The whole sheet is used instead of a bare model because the editor, the cell menu and
        // the grid are part of what is tested.
        QMDatabaseBrowserSheet sheet(engine.database, std::nullopt, nullptr, nullptr, settings);
        sheet.show();
        auto& model = *sheet.model();
        model.open();
        const auto wait = [&](const std::function<bool()>& done) {
            return qmtest::runUntil(done, std::chrono::milliseconds(60000));
        };
        ASSERT_TRUE(wait([&] { return settled(model) && !model.tables().empty(); }));
        model.selectTable("chosen");
        ASSERT_TRUE(wait([&] { return settled(model) && model.result().rows.size() == 3; }));
        auto* grid = sheet.findChild<QTableView*>(QStringLiteral("grid"));
        ASSERT_NE(grid, nullptr);
        // Makes an index from the rows shown at the time of the call, so the same numbers can mean
        // another record after a refresh.
        const auto at = [&](int row, int column) { return grid->model()->index(row, column); };
        // Finds an entry by its exact text, so the titles passed in must match to the character,
        // including the single ellipsis character of Delete Row.
        const auto action = [](QMenu* menu, const QString& text) -> QAction* {
            for (auto* each : menu->actions())
                if (each->text() == text) return each;
            return nullptr;
        };
        // psql prints NULL in a typed result as empty text: it is named here.
        const auto stored = [&] {
            return sql("SELECT id, COALESCE(name, '<null>') AS name FROM chosen ORDER BY id;").table.rows;
        };

        // An editor opened while a slow SELECT runs.
        model.setStatement(slowSelect);
        // Only starts the statement and returns, unlike the awaited runStatement() used elsewhere;
        // that leaves time to open an editor before the rows arrive.
        model.run();
        // The editor must be opened while the statement is running, so the test waits for that
        // state first. The statement has to be slow enough not to finish before this is seen.
        ASSERT_TRUE(wait([&] { return model.isRunningStatement(); }));
        // Emits the view's own signal for the first row's name cell, which takes the same path as
        // a real double-click.
        Q_EMIT grid->doubleClicked(at(0, 1));
        ASSERT_TRUE(model.editing().has_value());
        // A QPointer turns null when its widget is deleted, so it can be asked about the editor
        // after the grid has let go of it.
        QPointer<QLineEdit> editor = qobject_cast<QLineEdit*>(grid->indexWidget(at(0, 1)));
        ASSERT_NE(editor, nullptr);
        ASSERT_TRUE(wait([&] { return settled(model); }));
        EXPECT_EQ(model.result().columns, std::vector<std::string>{"top"});
        EXPECT_FALSE(model.editing().has_value());
        // Widgets released with deleteLater() go only when their deferred delete event is handled.
        // Sending those events now makes the check below independent of when the event loop would
        // get to them.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(editor.isNull());

        // Set to NULL chosen on bob; a row that sorts first comes in before the choice.
        model.selectTable("chosen");
        ASSERT_TRUE(wait([&] { return settled(model) && model.result().rows.size() == 3; }));
        // The menu is made for the first row, which is bob at this point, and kept open across the
        // refresh. The caller owns it.
        std::unique_ptr<QMenu> menu(sheet.cellMenu(at(0, 1)));
        ASSERT_NE(menu, nullptr);
        ASSERT_NE(sql("INSERT INTO chosen VALUES (1, 'ada');").kind, QMQueryOutcome::Kind::failed);
        // After this re-read the first row is ada and bob is in the second. The menu must still
        // act on id 2, which is why ada has to keep her name below.
        qmtest::runOnGui(model.refresh(true), std::chrono::milliseconds(60000));
        ASSERT_EQ(model.result().rows.size(), 4u);
        action(menu.get(), QStringLiteral("Set to NULL"))->trigger();
        ASSERT_TRUE(wait([&] { return settled(model) && !model.editing(); }));
        EXPECT_FALSE(model.writeError()) << *model.writeError();
        EXPECT_EQ(stored(), (Rows{{"1", "ada"}, {"2", "<null>"}, {"3", "cy"}, {"5", "eve"}}));

        // Delete Row… chosen on eve; a typed statement adds a row before it.
        menu.reset(sheet.cellMenu(at(3, 0)));
        model.setStatement("INSERT INTO chosen VALUES (4, 'dan');");
        qmtest::runOnGui(model.runStatement(), std::chrono::milliseconds(60000));
        ASSERT_EQ(model.result().rows.size(), 5u);
        action(menu.get(), QStringLiteral("Delete Row\u2026"))->trigger();
        // Triggering the action only marks the row. The message must name id 5, the key chosen
        // with the menu, and the deletion waits for confirmDelete().
        ASSERT_TRUE(model.rowPendingDelete().has_value());
        EXPECT_EQ(model.deleteMessage(),
                  QStringLiteral("This permanently deletes the row (id 5) from chosen. It can\u2019t be undone."));
        model.confirmDelete();
        ASSERT_TRUE(wait([&] { return settled(model) && model.result().rows.size() == 4; }));
        EXPECT_FALSE(model.writeError()) << *model.writeError();
        EXPECT_EQ(stored(), (Rows{{"1", "ada"}, {"2", "<null>"}, {"3", "cy"}, {"4", "dan"}}));

        // A typed run left inside its transaction says its change was undone.
        model.setStatement("BEGIN; UPDATE chosen SET name = 'lost' WHERE id = 1;");
        qmtest::runOnGui(model.runStatement(), std::chrono::milliseconds(60000));
        EXPECT_TRUE(model.statementTransactionUndone());
        EXPECT_NE(model.statementOutcomeText().indexOf(QStringLiteral("rolled it back")), -1)
            << model.statementOutcomeText().toStdString();
        // A direct read confirms the rollback: the row still has the name it had before the batch.
        EXPECT_EQ(stored()[0], (std::vector<QMQueryCell>{"1", "ada"}));
        sql("DROP TABLE chosen;");
    }
};

// A database of its own on the suite's PostgreSQL server, in `encoding`,
// owned by the suite's user; dropped when the value goes.
struct ScratchDatabase {
    // Two records for the same server. This one connects to the maintenance database, because
    // PostgreSQL can't drop the database a session is connected to; the other keeps the suite's
    // user and password and differs only in the database name.
    QMDatabase admin;
    QMDatabase database;
    // Set only after CREATE DATABASE was acknowledged, so that the destructor doesn't drop a
    // database this value didn't make. Tests check it before they go on.
    bool created = false;
    ScratchDatabase(const QMDatabase& engineDatabase, const std::string& name, const std::string& encoding)
        : admin(engineDatabase), database(engineDatabase) {
        admin.username = "quillmere";
        admin.password.reset();
        admin.databaseName = "postgres";
        database.databaseName = name;
        // PostgreSQL allows an encoding other than the template's only when copying template0, and
        // the C locale goes with any encoding. The name is put into the statement unquoted, so it
        // must be a plain lower-case identifier.
        created = run("CREATE DATABASE " + name + " OWNER dev ENCODING '" + encoding +
                      "' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C';")
                      .kind == QMQueryOutcome::Kind::acknowledged;
    }
    // PostgreSQL refuses to drop a database that still has sessions. Users of this type therefore
    // declare it before the model that browses it, or let the model go out of scope first.
    ~ScratchDatabase() {
        if (created) run("DROP DATABASE " + *database.databaseName + ";");
    }
    // Runs with the administrative record, so it is meant for statements about databases and not
    // for the tables inside the new one.
    QMQueryOutcome run(const std::string& statement) {
        auto query = Q::run(statement, admin, std::nullopt);
        return qmtest::runOnGui(qm::gui::onKit(nullptr, std::move(query)));
    }
};

// Text kept in another encoding than the UTF-8 the window reads: every
// value is read whole (never called shortened), its row edited and deleted,
// and an edit stores exactly what was typed.
void otherEncodingsReadWholeAndEdit(const QMDatabase& database, const std::string& create,
                                    const std::vector<std::string>& expectedRow, int editedColumn) {
    // The create script must make a table called encodings with exactly two rows and its key in
    // the first column. The expected row is the one listed first, and the edited column counts
    // from 0 and must not be the key.
    const auto run = [&](const std::string& statement) {
        auto query = Q::run(statement, database, std::nullopt);
        return qmtest::runOnGui(qm::gui::onKit(nullptr, std::move(query)));
    };
    const auto created = run(create);
    ASSERT_NE(created.kind, QMQueryOutcome::Kind::failed) << created.message;
    qmtest::MemoryPreferenceStore settings;
    QMDatabaseBrowserModel model(database, std::nullopt, nullptr, nullptr, settings);
    model.open();
    // Repeats the fixture's helper because that one is a protected member, which a free function
    // can't reach.
    const auto settled = [&] { return !model.isLoading() && !model.isRefreshing() && !model.isRunningStatement(); };
    // The suite's other tests may have left tables that list first.
    ASSERT_TRUE(qmtest::runUntil([&] { return settled() && !model.tables().empty(); }, std::chrono::milliseconds(30000)))
        << model.failure().value_or("no failure");
    model.selectTable("encodings");
    ASSERT_TRUE(qmtest::runUntil([&] { return settled() && model.result().rows.size() == 2; },
                                 std::chrono::milliseconds(30000)))
        << model.failure().value_or("no failure");
    // The expected texts are turned into cells so that whole rows can be compared; NULL can't be
    // expressed this way.
    std::vector<QMQueryCell> expected;
    for (const auto& cell : expectedRow) expected.emplace_back(cell);
    EXPECT_EQ(model.result().rows[0], expected);
    EXPECT_TRUE(model.result().forms.empty());
    // The same text has different byte lengths in different encodings: é is one byte in Latin-1
    // and two in UTF-8. A length compared across the two must not make a complete value look cut
    // off.
    EXPECT_EQ(model.hintText().indexOf("shortened"), -1) << model.hintText().toStdString();
    for (int column = 1; column < static_cast<int>(expectedRow.size()); ++column)
        EXPECT_TRUE(model.isCellEditable(0, column)) << column;
    model.beginEditing(0, editedColumn);
    ASSERT_TRUE(model.editing().has_value());
    // These accented letters exist in all the encodings the callers use, so the text can be stored
    // without loss and must read back the same.
    model.setEditingText("\u00e7a va \u00e9t\u00e9");
    qmtest::runOnGui(model.commitEdit(false), std::chrono::milliseconds(30000));
    EXPECT_EQ(model.writeError(), std::nullopt);
    EXPECT_EQ(model.result().rows[0][static_cast<std::size_t>(editedColumn)], QMQueryCell("\u00e7a va \u00e9t\u00e9"));
    EXPECT_TRUE(model.result().forms.empty());
    // In the tables with a text key the second row's key is à, so the deletion has to match a key
    // that isn't ASCII. One row is left, which the MariaDB test goes on to use.
    qmtest::runOnGui(model.deleteRow(1), std::chrono::milliseconds(30000));
    EXPECT_EQ(model.writeError(), std::nullopt);
    EXPECT_EQ(model.result().rows.size(), 1u);
}

// Each of the three classes derives from a different instantiation of the fixture, so each suite
// starts and stops an engine of its own.
class PostgresViewsEngineTest : public ViewsEngineTest<T::postgresql> {};
class MariaDBViewsEngineTest : public ViewsEngineTest<T::mysql> {};
class SQLiteViewsEngineTest : public ViewsEngineTest<T::sqlite> {};

}  // namespace

TEST_F(PostgresViewsEngineTest, BrowsesEditsAndDeletesExactRows) { browseEditAndDelete(); }
TEST_F(MariaDBViewsEngineTest, BrowsesEditsAndDeletesExactRows) { browseEditAndDelete(); }
TEST_F(SQLiteViewsEngineTest, BrowsesEditsAndDeletesExactRows) { browseEditAndDelete(); }
TEST_F(PostgresViewsEngineTest, RowActionsFollowTheirKeyAcrossRefreshes) {
    // The sleep keeps the statement running for two seconds and still yields one row, in a column
    // named as the test expects.
    rowsChosenByKeyAcrossRefreshes("SELECT 1 AS top FROM pg_sleep(2);");
}
TEST_F(SQLiteViewsEngineTest, RowActionsFollowTheirKeyAcrossRefreshes) {
    // Counting to four million one row at a time takes the place of a sleep here: it keeps the
    // statement busy and ends in a single row named top.
    rowsChosenByKeyAcrossRefreshes("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4000000) "
                                   "SELECT max(x) AS top FROM c;");
}
// This is PostgreSQL's command tag for an UPDATE that changed one row.
TEST_F(PostgresViewsEngineTest, AStatementKeepsTheSelectedTable) { statementsKeepTheBrowserInPlace("UPDATE 1"); }
TEST_F(MariaDBViewsEngineTest, AStatementKeepsTheSelectedTable) { statementsKeepTheBrowserInPlace(""); }
// In both clients this command hands the rest of the line to a shell. The helper adds the path of
// its marker file, so touch would create that file if the line were run.
TEST_F(PostgresViewsEngineTest, BacksUpRestoresRefusesAHostileDumpAndPrunes) { backUpRestoreAndPrune("\\! touch"); }
TEST_F(MariaDBViewsEngineTest, BacksUpRestoresRefusesAHostileDumpAndPrunes) { backUpRestoreAndPrune("\\! touch"); }

// How Vapor's ORM keeps UUID ids on MySQL: VARBINARY(16). Through the
// browser, every row is shown by its key (a UUID as a UUID), edited and
// deleted by its own bytes, also keys that differ only in a NUL; the key cell
// itself is never opened as text.
TEST_F(MariaDBViewsEngineTest, BinaryKeysEditAndDeleteExactlyTheirRow) {
    // The keys cover both ways of showing bytes: those of 16 bytes appear as UUIDs, the 2-byte
    // ones as hexadecimal. The short ones differ only in their first byte, a NUL in one and a
    // space in the other.
    ASSERT_NE(sql("CREATE TABLE accounts (id VARBINARY(16) PRIMARY KEY, name VARCHAR(60)); "
                  "INSERT INTO accounts VALUES (X'00112233445566778899AABBCCDDEEFF', 'ada'), "
                  "(X'9F0A5C3E27D14B8C8E6F00A1B2C3D4E5', 'bob'), (X'0041', 'nul a'), (X'2041', 'space a');")
                  .kind,
              QMQueryOutcome::Kind::failed);
    qmtest::MemoryPreferenceStore settings;
    QMDatabaseBrowserModel model(engine.database, std::nullopt, nullptr, nullptr, settings);
    model.open();
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.selectedTable(); },
                                 std::chrono::milliseconds(30000)))
        << model.failure().value_or("no failure");
    model.selectTable("accounts");
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows.size() == 4; },
                                 std::chrono::milliseconds(30000)));
    // The first key shows the mapping: the bytes 00112233 4455 6677 8899 AABBCCDDEEFF get dashes
    // after 4, 6, 8 and 10 bytes.
    const std::vector<std::pair<std::string, std::string>> shown = {
        {"00112233-4455-6677-8899-AABBCCDDEEFF", "ada"},
        {"9F0A5C3E-27D1-4B8C-8E6F-00A1B2C3D4E5", "bob"},
        {"0x0041", "nul a"},
        {"0x2041", "space a"}};
    for (const auto& [key, name] : shown) {
        // The position is looked up anew for each key, because every commit reads the rows again
        // and may change their order.
        const int row = rowOf(model, key);
        ASSERT_GE(row, 0) << key;
        EXPECT_EQ(model.result().rows[static_cast<std::size_t>(row)][1], QMQueryCell(name));
        EXPECT_FALSE(model.isCellEditable(row, 0)) << key;
        model.beginEditing(row, 1);
        ASSERT_TRUE(model.editing().has_value()) << key;
        model.setEditingText("edited " + name);
        qmtest::runOnGui(model.commitEdit(false));
        EXPECT_EQ(model.writeError(), std::nullopt) << key;
    }
    // Deletes one key of each form. The row 0x2041 must survive the deletion of 0x0041, which
    // would go wrong if the NUL were dropped or taken for a space.
    for (const auto* key : {"0x0041", "9F0A5C3E-27D1-4B8C-8E6F-00A1B2C3D4E5"}) {
        ASSERT_GE(rowOf(model, key), 0) << key;
        qmtest::runOnGui(model.deleteRow(rowOf(model, key)));
        EXPECT_EQ(model.writeError(), std::nullopt) << key;
        EXPECT_EQ(rowOf(model, key), -1) << key;
    }
    // HEX() shows the stored bytes without the browser's formatting. Two of the four rows remain,
    // each with the edit made under its own key.
    const auto stored = sql("SELECT HEX(id), name FROM accounts ORDER BY id;");
    EXPECT_EQ(stored.table.rows, (Rows{{"00112233445566778899AABBCCDDEEFF", "edited ada"},
                                       {"2041", "edited space a"}}));
    ASSERT_NE(sql("DROP TABLE accounts;").kind, QMQueryOutcome::Kind::failed);
}

// With a search_path that puts another schema first, the browser lists the
// tables of every schema, each row of its list standing for one table by
// schema and name (two of them read "a.b"), and reads and writes each one in
// its own schema.
TEST_F(PostgresViewsEngineTest, TablesOfEverySchemaAreBrowsedAndEditedInTheirOwn) {
    // With this search_path a bare "orders" means app.orders to the server, while the browser
    // shows that name for public.orders. Both tables use the ids 1 and 2, so a write to the wrong
    // one would succeed unnoticed. The setting applies to sessions opened after the ALTER, hence
    // before the sheet exists.
    ASSERT_EQ(sql("CREATE SCHEMA app; CREATE TABLE app.orders (id int PRIMARY KEY, item text); "
                  "INSERT INTO app.orders VALUES (1, 'app tea'), (2, 'app jam'); "
                  "CREATE TABLE public.orders (id int PRIMARY KEY, item text); "
                  "INSERT INTO public.orders VALUES (1, 'tea'), (2, 'jam'); "
                  "CREATE SCHEMA a; CREATE TABLE a.b (id int PRIMARY KEY, item text); INSERT INTO a.b VALUES (1, 'in a'); "
                  "CREATE TABLE public.\"a.b\" (id int PRIMARY KEY, item text); INSERT INTO public.\"a.b\" VALUES (1, 'dot'); "
                  "ALTER DATABASE shop_views SET search_path = app, public;")
                  .kind,
              QMQueryOutcome::Kind::acknowledged);
    // A destructor also runs when an ASSERT leaves the test early, so the other tests of the suite
    // don't inherit the search_path or the schemas. It is declared before the sheet and therefore
    // runs after the sheet is gone.
    struct Reset {
        ~Reset() {
            sql("ALTER DATABASE shop_views RESET search_path; DROP SCHEMA app, a CASCADE; "
                "DROP TABLE public.orders, public.\"a.b\";");
        }
    } reset;
    qmtest::MemoryPreferenceStore settings;
    QMDatabaseBrowserSheet sheet(engine.database, std::nullopt, nullptr, nullptr, settings);
    sheet.show();
    auto& model = *sheet.model();
    model.open();
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.selectedTable(); },
                                 std::chrono::milliseconds(30000)))
        << model.failure().value_or("no failure");
    // Other tests' tables may stand beside these.
    const std::vector<QMTableName> listed = {"a.b", "orders", {"a", "b"}, {"app", "orders"}};
    // Keeps the tables of this test in the order the browser lists them, and for each its row in
    // the full list, so that rows[i] belongs to listed[i].
    std::vector<QMTableName> mine;
    std::vector<int> rows;
    for (std::size_t at = 0; at < model.tables().size(); ++at) {
        if (std::find(listed.begin(), listed.end(), model.tables()[at]) == listed.end()) continue;
        mine.push_back(model.tables()[at]);
        rows.push_back(static_cast<int>(at));
    }
    // Compares the order as well: the public tables come first under their bare names, then those
    // of the other schemas. The loops below rely on the two vectors running in parallel.
    ASSERT_EQ(mine, listed);
    auto* list = sheet.findChild<QListWidget*>(QStringLiteral("tables"));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), static_cast<int>(model.tables().size()));
    // Two entries read "a.b", one a table with a dot in its name and one the table b in schema a.
    // The text can't tell them apart; only the row can.
    QStringList shown;
    for (const int row : rows) shown << list->item(row)->text();
    EXPECT_EQ(shown, (QStringList{"a.b", "orders", "a.b", "app.orders"}));

    // Picked from the list by its row, each table shows, and takes an edit
    // and a deletion, in its own schema.
    for (std::size_t index = 0; index < listed.size(); ++index) {
        const int row = rows[index];
        SCOPED_TRACE(listed[index].shown() + " at " + std::to_string(row));
        // Selecting by row is what a click does, and it is the only way to reach the second "a.b".
        list->setCurrentRow(row);
        ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.selectedTable() == listed[index]; },
                                     std::chrono::milliseconds(30000)));
        // A list that looked its selection up by text would jump back to the first "a.b" here.
        EXPECT_EQ(list->currentRow(), row);
        ASSERT_GE(rowOf(model, "1"), 0);
        model.beginEditing(rowOf(model, "1"), 1);
        ASSERT_TRUE(model.editing().has_value());
        model.setEditingText("edited " + std::to_string(index));
        qmtest::runOnGui(model.commitEdit(false));
        EXPECT_EQ(model.writeError(), std::nullopt);
        // Only the two orders tables have a second row; the two called "a.b" were given one row
        // each.
        if (rowOf(model, "2") >= 0) {
            qmtest::runOnGui(model.deleteRow(rowOf(model, "2")));
            EXPECT_EQ(model.writeError(), std::nullopt);
        }
        EXPECT_EQ(model.result().rows, (Rows{{"1", "edited " + std::to_string(index)}}));
    }
    // Reads the four tables by their full names, which the search_path doesn't affect. Each must
    // hold the number of its own round, so an edit that landed in a namesake would show up here.
    const auto stored = sql("SELECT 'public.a.b', item FROM public.\"a.b\" UNION ALL SELECT 'public.orders', item "
                            "FROM public.orders UNION ALL SELECT 'a.b', item FROM a.b UNION ALL "
                            "SELECT 'app.orders', item FROM app.orders;");
    EXPECT_EQ(stored.table.rows, (Rows{{"public.a.b", "edited 0"},
                                       {"public.orders", "edited 1"},
                                       {"a.b", "edited 2"},
                                       {"app.orders", "edited 3"}}));
}

// A SQL_ASCII database holding bytes that aren't UTF-8 opens: they show
// escaped, their cell opens no editor, and the row is still edited exactly.
TEST_F(PostgresViewsEngineTest, ASqlAsciiTableShowsItsBytesEscapedAndEditsItsRows) {
    // A SQL_ASCII database doesn't check the encoding of its text, so the single byte E9, which
    // isn't valid UTF-8 on its own, can be stored in it.
    ScratchDatabase scratch(engine.database, "views_ascii", "SQL_ASCII");
    ASSERT_TRUE(scratch.created);
    const QMDatabase database = scratch.database;
    auto seed = Q::run("CREATE TABLE notes (id text PRIMARY KEY, body text, note text); INSERT INTO notes VALUES "
                       "(E'k\\xe9', E'caf\\xe9', 'x');",
                       database, std::nullopt);
    ASSERT_EQ(qmtest::runOnGui(qm::gui::onKit(nullptr, std::move(seed))).kind, QMQueryOutcome::Kind::acknowledged);

    qmtest::MemoryPreferenceStore settings;
    QMDatabaseBrowserModel model(database, std::nullopt, nullptr, nullptr, settings);
    model.open();
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows.size() == 1; },
                                 std::chrono::milliseconds(30000)))
        << model.failure().value_or("no failure");
    // The byte is shown as a backslash, an x and two hexadecimal digits. An editor holding that
    // text would write back those four characters instead of the one byte, so these cells must
    // stay closed.
    EXPECT_EQ(model.result().rows, (Rows{{"k\\xE9", "caf\\xE9", "x"}}));
    EXPECT_FALSE(model.isCellEditable(0, 1));
    model.beginEditing(0, 1);
    EXPECT_FALSE(model.editing().has_value());
    EXPECT_NE(model.hintText().indexOf("escaped"), -1) << model.hintText().toStdString();
    // The note is plain text and can be edited, although the row's key contains such a byte. The
    // write has to find the row by the real key and not by its escaped form.
    model.beginEditing(0, 2);
    ASSERT_TRUE(model.editing().has_value());
    model.setEditingText("edited");
    qmtest::runOnGui(model.commitEdit(false));
    EXPECT_EQ(model.writeError(), std::nullopt);
    EXPECT_EQ(model.result().rows, (Rows{{"k\\xE9", "caf\\xE9", "edited"}}));
    // Joins the three columns and shows their bytes: 6be9 is the key, 636166e9 the body and
    // 656469746564 the word "edited". Both E9 bytes are unchanged by the edit.
    auto check = Q::run("SELECT encode(convert_to(id || body || note, 'SQL_ASCII'), 'hex') FROM notes;", database,
                        std::nullopt);
    EXPECT_EQ(qmtest::runOnGui(qm::gui::onKit(nullptr, std::move(check))).table.rows,
              (Rows{{"6be9636166e9656469746564"}}));
}

// MariaDB's latin1, utf16 and ucs2 columns, and BIT (a Bool of older
// drivers), which shows and is written as a number.
TEST_F(MariaDBViewsEngineTest, ColumnsOfOtherEncodingsAndBitsReadWholeAndEdit) {
    // The emoji is only in the utf16 column, since ucs2 has no characters beyond the basic plane.
    // The 12-bit value is 2048 + 512 + 1 = 2561 and is expected as that number. The edit goes to
    // column 2, the utf16 one.
    otherEncodingsReadWholeAndEdit(
        engine.database,
        "CREATE TABLE encodings (id INT PRIMARY KEY, l VARCHAR(40) CHARACTER SET latin1, u VARCHAR(40) CHARACTER SET "
        "utf16, c VARCHAR(40) CHARACTER SET ucs2, b BIT(1), f BIT(12)); INSERT INTO encodings VALUES "
        "(1, 'caf\u00e9', 'na\u00efve \u4e16\u754c \U0001F600', 'r\u00e9sum\u00e9', b'0', b'101000000001'), "
        "(2, '\u00e0', '\u00e8', '\u00ec', b'1', 0);",
        {"1", "caf\u00e9", "na\u00efve \u4e16\u754c \U0001F600", "r\u00e9sum\u00e9", "0", "2561"}, 2);
    // A bit edited as the number shown.
    qmtest::MemoryPreferenceStore settings;
    QMDatabaseBrowserModel model(engine.database, std::nullopt, nullptr, nullptr, settings);
    model.open();
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && !model.tables().empty(); },
                                 std::chrono::milliseconds(30000)));
    model.selectTable("encodings");
    // One row is expected because the helper has deleted the second.
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows.size() == 1; },
                                 std::chrono::milliseconds(30000)));
    // The text has to be written as a number. Taken as a character, "1" would be the byte 49,
    // which doesn't fit in one bit.
    for (const auto& [column, value] : std::vector<std::pair<int, std::string>>{{4, "1"}, {5, "7"}}) {
        model.beginEditing(0, column);
        ASSERT_TRUE(model.editing().has_value());
        model.setEditingText(value);
        qmtest::runOnGui(model.commitEdit(false), std::chrono::milliseconds(30000));
        EXPECT_EQ(model.writeError(), std::nullopt) << *model.writeError();
        EXPECT_EQ(model.result().rows[0][static_cast<std::size_t>(column)], QMQueryCell(value));
    }
    // Adding 0 makes MariaDB return the bits as numbers instead of raw bytes.
    EXPECT_EQ(sql("SELECT b + 0, f + 0 FROM encodings;").table.rows, (Rows{{"1", "7"}}));
    sql("DROP TABLE encodings;");
}

// A BIT key, of one bit and of 64 (their largest value too), finds its row
// for an edit and a delete.
TEST_F(MariaDBViewsEngineTest, BitKeysFindTheirRows) {
    // Sixty-four ones are 2^64 - 1 = 18446744073709551615, which is beyond the range of a signed
    // 64-bit integer. The other row has the smallest key, 0, so both ends of the range are
    // covered.
    sql("DROP TABLE IF EXISTS bit_keys; CREATE TABLE bit_keys (k BIT(64) PRIMARY KEY, one BIT(1) UNIQUE NOT NULL, "
        "note TEXT); INSERT INTO bit_keys VALUES (b'1111111111111111111111111111111111111111111111111111111111111111', "
        "b'1', 'max'), (0, b'0', 'zero');");
    qmtest::MemoryPreferenceStore settings;
    QMDatabaseBrowserModel model(engine.database, std::nullopt, nullptr, nullptr, settings);
    model.open();
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && !model.tables().empty(); },
                                 std::chrono::milliseconds(30000)));
    model.selectTable("bit_keys");
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows.size() == 2; },
                                 std::chrono::milliseconds(30000)));
    // The key is looked up by its decimal form, so this already fails if the value was read as
    // signed or rounded.
    const int max = rowOf(model, "18446744073709551615");
    ASSERT_GE(max, 0);
    EXPECT_TRUE(model.isCellEditable(max, 2));
    model.beginEditing(max, 2);
    ASSERT_TRUE(model.editing().has_value());
    model.setEditingText("edited");
    qmtest::runOnGui(model.commitEdit(false), std::chrono::milliseconds(30000));
    EXPECT_EQ(model.writeError(), std::nullopt) << *model.writeError();
    const int zero = rowOf(model, "0");
    ASSERT_GE(zero, 0);
    // Goes through the request and confirmation of the window. confirmDelete() isn't awaited, so
    // the test waits for the row to disappear.
    model.requestDelete(zero);
    model.confirmDelete();
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows.size() == 1; },
                                 std::chrono::milliseconds(30000)));
    EXPECT_EQ(model.writeError(), std::nullopt) << *model.writeError();
    // The cast keeps the largest key unsigned. The row that is left must be the edited one, which
    // shows that the deletion hit key 0.
    EXPECT_EQ(sql("SELECT CAST(k AS UNSIGNED), one + 0, note FROM bit_keys;").table.rows,
              (Rows{{"18446744073709551615", "1", "edited"}}));
    sql("DROP TABLE bit_keys;");
}

// A PostgreSQL database of LATIN1.
TEST_F(PostgresViewsEngineTest, ALatin1DatabaseReadsWholeAndEdits) {
    ScratchDatabase scratch(engine.database, "views_latin1", "LATIN1");
    ASSERT_TRUE(scratch.created);
    // The key clé isn't ASCII either, so the edit has to find its row by a key that was converted
    // between the two encodings.
    otherEncodingsReadWholeAndEdit(scratch.database,
                                   "CREATE TABLE encodings (id text PRIMARY KEY, l text, v varchar(20)); INSERT INTO "
                                   "encodings VALUES ('cl\u00e9', 'caf\u00e9 \u00bd', 'r\u00e9sum\u00e9'), "
                                   "('\u00e0', '\u00e8', '\u00ec');",
                                   {"cl\u00e9", "caf\u00e9 \u00bd", "r\u00e9sum\u00e9"}, 1);
}

// A SQLite file whose text is UTF-16.
TEST_F(SQLiteViewsEngineTest, AUtf16FileReadsWholeAndEdits) {
    QMDatabase database = engine.database;
    // SQLite fixes a file's text encoding when the database is created, so this needs a new file
    // and can't reuse the suite's. It lies in the state folder and is removed with it.
    database.databaseName = (engine.state->path() / "utf16.sqlite").string();
    otherEncodingsReadWholeAndEdit(database,
                                   "PRAGMA encoding = 'UTF-16le'; CREATE TABLE encodings (id TEXT PRIMARY KEY, l TEXT, "
                                   "v TEXT); INSERT INTO encodings VALUES ('cl\u00e9', 'na\u00efve \u4e16\u754c "
                                   "\U0001F600', 'r\u00e9sum\u00e9'), ('\u00e0', '\u00e8', '\u00ec');",
                                   {"cl\u00e9", "na\u00efve \u4e16\u754c \U0001F600", "r\u00e9sum\u00e9"}, 1);
}
