// The table browser, the backup sheet and the Backups page offscreen, over
// SQLite files (sqlite3 runs as any user) and stand-in snapshot files.

#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Backups/QMBackupSchedule.hpp"
#include "Services/Databases/Catalogue/QMServiceRegistry.hpp"
#include "Services/Databases/Tools/QMDatabaseQuery.hpp"
#include "Services/QMAppNotificationCenter.hpp"
#include "ViewModels/Databases/QMBackupSheetModel.hpp"
#include "ViewModels/Databases/QMBackupSweepSource.hpp"
#include "ViewModels/Databases/QMBackupsPageModel.hpp"
#include "ViewModels/Databases/QMDatabaseBrowserModel.hpp"
#include "ViewModels/Databases/QMKitWork.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Notices/QMNoticeCenter.hpp"
#include "Views/Databases/QMBackupsView.hpp"
#include "Views/Databases/QMDatabaseBackupSheet.hpp"
#include "Views/Databases/QMDatabaseBrowserSheet.hpp"
#include "Views/Databases/QMQueryResultTableModel.hpp"
#include "Views/Databases/QMStatementEditor.hpp"
#include "Views/Databases/QMScheduleStatusRows.hpp"

#include "Core/Text/QMText.hpp"
#include "QMAppTestSupport.hpp"
#include "QMMemoryPreferenceStore.hpp"
#include "QMTestSupport.hpp"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>

#include "ViewModels/Databases/QMBackupWork.hpp"

#include <gtest/gtest.h>
#include <QMimeData>

#include <QAccessible>
#include <QListWidget>

namespace {

namespace fs = std::filesystem;
using T = QMDatabaseType;
using Rows = std::vector<std::vector<QMQueryCell>>;

// A SQLite record carries no port and an empty host; what locates the database is the file path in
// the last argument. The file need not exist yet: sqlite3 creates it when a test first writes to
// it.
QMDatabase sqliteAt(const fs::path& file) {
    return QMDatabase(QMUUID::random(), "Notes", T::sqlite, std::nullopt, QMDatabaseStatus::running, "", std::nullopt,
                      std::nullopt, file.string());
}

// Runs a statement straight through QMDatabaseQuery, past the sheet and its model, so an open
// browser learns of the change only when it next reads. The ASSERT needs a void function and
// returns from this helper alone: after a failed setup the calling test still carries on.
void sql(const QMDatabase& database, const std::string& statement) {
    auto query = QMDatabaseQuery::run(statement, database, std::nullopt);
    const auto outcome = qmtest::runOnGui(qm::gui::onKit(nullptr, std::move(query)));
    ASSERT_NE(outcome.kind, QMQueryOutcome::Kind::failed) << outcome.message;
}

// True when no load, refresh or typed statement is under way. It says nothing about what was read,
// and it may already hold before new work has begun, so waits usually add a condition on the rows,
// the columns or the failure.
bool settled(const QMDatabaseBrowserModel& model) {
    return !model.isLoading() && !model.isRefreshing() && !model.isRunningStatement();
}

// Finds a widget by object name at any depth below the parent. A name that isn't found is recorded
// as a failure but the test goes on with a null pointer, so a caller that uses the result at once
// would crash; follow with ASSERT_NE where that matters. Asking for QWidget matches a widget of
// any class.
template <class W>
W* child(QWidget* parent, const char* name) {
    auto* found = parent->findChild<W*>(QString::fromUtf8(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Names the page the result area shows. The grid's own panel has no object name, so an empty
// string here means that the grid is on screen; naming that panel would break the tests that
// compare with "".
QString shownPane(QMDatabaseBrowserSheet& sheet) {
    return child<QStackedWidget>(&sheet, "resultPane")->currentWidget()->objectName();
}

// The state folder must be declared before the database, whose path is built from it, and it is
// destroyed after it. The settings live in memory and belong to one test, so a saved auto-refresh
// choice never reaches the next.
struct BrowserFixture : ::testing::Test {
    qmtest::TempStateDir state;
    qmtest::MemoryPreferenceStore settings;
    QMDatabase database = sqliteAt(state.path() / "notes.sqlite");

    // The sheet shown and its browser opened.
    static QMDatabaseBrowserModel& opened(QMDatabaseBrowserSheet& sheet) {
        // Reading goes on after this returns: callers must wait with runUntil before they look at
        // tables or rows. The sheet is shown first because isVisible is false for the children of
        // a hidden window.
        sheet.show();
        sheet.model()->open();
        return *sheet.model();
    }
};

TEST_F(BrowserFixture, AnEmptyDatabaseShowsNoTablesAndNothingSelected) {
    // Creating a table and dropping it again leaves a real SQLite file whose list of tables is
    // empty, which is not the same case as a path where no file was ever written.
    sql(database, "CREATE TABLE gone (id INTEGER); DROP TABLE gone;");
    QMDatabaseBrowserSheet sheet(database, std::nullopt, nullptr, nullptr, settings);
    sheet.show();
    sheet.model()->open();
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(*sheet.model()); }));
    EXPECT_TRUE(child<QWidget>(&sheet, "noTables")->isVisible());
    EXPECT_EQ(shownPane(sheet), "nothingSelected");
    EXPECT_EQ(child<QLabel>(&sheet, "browserSubtitle")->text().toStdString(),
              "SQLite \u2014 " + (state.path() / "notes.sqlite").string());
    EXPECT_EQ(sheet.size(), QSize(860, 560));
}

TEST_F(BrowserFixture, ARedisDatabaseShowsItsRefusalAgainOnTryAgain) {
    // Unlike the SQLite records, this one has a host and a port and no file path. No Redis server
    // is needed, since the refusal comes from the kind of database.
    QMDatabase redis(QMUUID::random(), "Cache", T::redis, std::int64_t{6379}, QMDatabaseStatus::running, "127.0.0.1",
                     std::nullopt, std::nullopt, std::nullopt);
    QMDatabaseBrowserSheet sheet(redis, std::nullopt, nullptr, nullptr, settings);
    sheet.model()->open();
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(*sheet.model()) && sheet.model()->failure(); }));
    EXPECT_EQ(shownPane(sheet), "readFailure");
    EXPECT_EQ(child<QLabel>(&sheet, "readFailureDescription")->text(),
              "Redis isn't a SQL database. Use the console for redis-cli.");
    QTest::mouseClick(child<QPushButton>(&sheet, "tryAgain"), Qt::LeftButton);
    // Just after the click the first refusal may still be in place, and the wait below could pass
    // on it. Turning the event loop for a moment first lets the retry get going.
    qmtest::spin(std::chrono::milliseconds(50));
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(*sheet.model()) && sheet.model()->failure(); }));
    EXPECT_EQ(shownPane(sheet), "readFailure");
}

TEST_F(BrowserFixture, FootersHintsAndCopying) {
    // Three tables for three cases: users has a key and 1,500 rows, more than the grid takes;
    // loose has no key, a value with a tab and a NULL; pairs has a key of two columns, declared in
    // the order b, a but keyed as (a, b).
    sql(database, "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT);"
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
                  "INSERT INTO users SELECT i, 'user ' || i FROM n;"
                  "CREATE TABLE loose (a TEXT, b TEXT); INSERT INTO loose VALUES ('x\ty', NULL);"
                  "CREATE TABLE pairs (b TEXT, a TEXT, v TEXT, PRIMARY KEY (a, b)); INSERT INTO pairs VALUES ('2', '1', 'v');");
    QMDatabaseBrowserSheet sheet(database, std::nullopt, nullptr, nullptr, settings);
    sheet.show();
    auto& model = *sheet.model();
    model.open();
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && !model.result().rows.empty(); }));
    EXPECT_EQ(model.tables(), (std::vector<QMTableName>{"loose", "pairs", "users"}));
    // Nothing was chosen yet: opening selects the first table of the sorted list, and loose sorts
    // before pairs and users.
    EXPECT_EQ(model.selectedTable(), std::optional<std::string>("loose"));
    // No key: read-only, and a double-click opens nothing.
    EXPECT_EQ(child<QLabel>(&sheet, "editHint")->text(), "Read-only \u2014 this table has no primary key.");
    EXPECT_EQ(child<QLabel>(&sheet, "rowCount")->text(), "1 row in loose.");
    model.beginEditing(0, 0);
    EXPECT_FALSE(model.editing().has_value());
    // The copy starts with the column names, and a NULL becomes an empty field, so the expected
    // text ends right after the tab that follows the quoted value, with no line feed.
    QTest::mouseClick(child<QPushButton>(&sheet, "copyTSV"), Qt::LeftButton);
    // A tab inside a value is quoted, so that it reads back as one field.
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("a\tb\n\"x\ty\"\t"));

    // A key of two columns, in key order.
    model.selectTable("pairs");
    // Both loose and pairs hold one row, so a row count could not tell them apart. Three columns
    // instead of two show that the rows of pairs have arrived.
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().columns.size() == 3; }));
    EXPECT_EQ(model.primaryKey(), (std::vector<std::string>{"a", "b"}));
    // The row is stored as b = 2, a = 1. Its key comes out as a = 1, then b = 2: the order is that
    // of the key, not of the table's columns, and each value stays with its own column name.
    EXPECT_EQ(model.rowKey(0), (std::vector<QMDatabaseQuery::QMRowKey>{{"a", "1"}, {"b", "2"}}));

    model.selectTable("users");
    // Of the 1,500 rows inserted, 200 reach the grid. The total in the label below therefore can't
    // be the size of the result and has to be counted apart from it.
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows.size() == 200; }));
    EXPECT_EQ(shownPane(sheet), "");  // the grid's panel
    EXPECT_EQ(child<QLabel>(&sheet, "rowCount")->text(), "Showing 200 of 1500 rows in users.");
    EXPECT_EQ(child<QLabel>(&sheet, "editHint")->text(), "Double-click a cell to edit.");
    EXPECT_TRUE(child<QLabel>(&sheet, "updated")->text().startsWith("Updated "));
}

// A cell is whatever the app's users typed: its tooltip shows it as text, cut
// between characters.
// Copy as TSV: a field holding a tab, a line break (LF, CR or both) or a
// quote goes between quotes with its quotes doubled, so that a reader of
// tab-separated text takes it back as one field; others go as they are, NULL
// as nothing.
TEST(QMDatabaseBrowserTSV, FieldsHoldingTabsLineBreaksOrQuotesAreQuoted) {
    QMQueryResult result;
    result.columns = {"plain", "tab\tname"};
    // Each row holds a different reason for quoting: a tab, a lone LF, a lone CR beside a CR LF,
    // quotes inside a text, and a value that is nothing but a quote. A space, an accent or an
    // emoji is no reason, so those fields stay bare.
    result.rows = {{QMQueryCell("two words"), QMQueryCell("x\ty")},
                   {QMQueryCell("line\nbreak"), QMQueryCell("cr\rlf\r\n")},
                   {QMQueryCell("say \"hi\""), std::nullopt},
                   {QMQueryCell("\""), QMQueryCell("caf\u00e9 \U0001F600")}};
    // The header follows the same rule as the rows. A field that is one quote becomes four: the
    // quote doubled, then one at either end. Lines are joined by LF with none after the last.
    EXPECT_EQ(QMDatabaseBrowserModel::tsv(result),
              QStringLiteral("plain\t\"tab\tname\"\n"
                             "two words\t\"x\ty\"\n"
                             "\"line\nbreak\"\t\"cr\rlf\r\n\"\n"
                             "\"say \"\"hi\"\"\"\t\n"
                             "\"\"\"\"\t") +
                  QString::fromUtf8("caf\u00e9 \U0001F600"));
    // Rows are counted from zero and without the header, so 2 is the row with the quoted greeting.
    // Its NULL leaves the tab with nothing behind it.
    EXPECT_EQ(QMDatabaseBrowserModel::rowText(result, 2), QStringLiteral("\"say \"\"hi\"\"\"\t"));
}

TEST(QMQueryResultTableModelUI, ACellsTooltipShowsItsTextCutBetweenCharacters) {
    // Qt shows a tooltip as rich text when it looks like markup. The value therefore has to be
    // escaped on its way there; shownText turns the tooltip back into what a reader sees, which
    // must be the tags and the &amp; letter for letter.
    const std::string hostile = "<img src=\"/dev/zero\"> signed up <b>today</b> &amp; more";
    // After 1,999 letters of one byte, the first accented letter takes bytes 2,000 and 2,001. A
    // cut at 2,000 bytes would split it; the expected tooltip keeps 2,000 whole characters, the
    // last being that letter, then an ellipsis.
    const std::string accented = std::string(1999, 'a') + "\u00e9\u00e9" + std::string(100, 'b');
    QMQueryResult result;
    result.columns = {"note", "long", "short"};
    result.rows = {{hostile, accented, std::string("brief")}};
    QMQueryResultTableModel model;
    model.setResult(result);
    const auto tooltip = [&](int column) { return model.index(0, column).data(Qt::ToolTipRole).toString(); };
    EXPECT_EQ(qmtest::shownText(tooltip(0)).toStdString(), hostile);
    EXPECT_EQ(qmtest::shownText(tooltip(1)), QString(1999, QLatin1Char('a')) + QChar(0xe9) + QChar(0x2026));
    // A short value gets no tooltip, since the cell already shows it.
    EXPECT_TRUE(tooltip(2).isEmpty());
}

TEST_F(BrowserFixture, EditingDeletingAndStatementsThroughTheSheet) {
    sql(database, "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO users VALUES (1, 'ada'), (2, 'bob');");
    QMDatabaseBrowserSheet sheet(database, std::nullopt, nullptr, nullptr, settings);
    sheet.show();
    auto& model = *sheet.model();
    model.open();
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows.size() == 2; }));
    auto* grid = child<QTableView>(&sheet, "grid");

    // Escape closes the editor without writing; Return writes.
    model.beginEditing(0, 1);
    auto* editor = child<QLineEdit>(&sheet, "cellEditor");
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->text(), "ada");
    // Escape needs a change to throw away: without the typed character, an editor that wrote on
    // Escape would store the same text and the test could not tell.
    QTest::keyClicks(editor, "!");
    QTest::keyClick(editor, Qt::Key_Escape);
    EXPECT_FALSE(model.editing().has_value());
    model.beginEditing(0, 1);
    // The editor in the cell now (the closed one is deleted only later).
    editor = qobject_cast<QLineEdit*>(grid->indexWidget(grid->model()->index(0, 1)));
    ASSERT_NE(editor, nullptr);
    editor->clear();
    QTest::keyClicks(editor, "Ada L.");
    QTest::keyClick(editor, Qt::Key_Return);
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows[0][1] == QMQueryCell("Ada L."); }));
    // The Return was the editor's: the browser stays open.
    EXPECT_TRUE(sheet.isVisible());
    // A dialog closed by accept would have a result of 1. Together with the visible window this
    // shows that the Return typed into the cell did not also press a default button of the sheet.
    EXPECT_EQ(sheet.result(), 0);
    // Clearing a cell writes empty text, not NULL.
    model.beginEditing(1, 1);
    child<QLineEdit>(&sheet, "cellEditor")->clear();
    model.setEditingText("");
    qmtest::runOnGui(model.commitEdit(false));
    EXPECT_EQ(model.result().rows[1][1], QMQueryCell(""));
    // The grid draws empty text as a dash while the result still holds an empty string. Compare
    // the result, not the shown text, to learn what is stored.
    EXPECT_EQ(grid->model()->index(1, 1).data().toString(), "\u2014");

    // Deleting asks first, naming the table.
    model.requestDelete(1);
    // One message box serves every request in this test: it is found once here and shown again for
    // the second request. Finding it proves nothing, so each use waits until it is visible.
    auto* confirmation = child<QMessageBox>(&sheet, "deleteRowConfirmation");
    ASSERT_TRUE(qmtest::runUntil([&] { return confirmation->isVisible(); }));
    EXPECT_EQ(confirmation->text(), "Delete this row?");
    // The request was made by grid row, counted from zero, but the question names the row by its
    // key: row 1 is the one with id 2.
    EXPECT_EQ(qmtest::shownText(confirmation->informativeText()),
              "This permanently deletes the row (id 2) from users. It can\u2019t be undone.");
    confirmation->button(QMessageBox::Cancel)->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return !model.rowPendingDelete(); }));
    EXPECT_EQ(model.result().rows.size(), 2u);
    model.requestDelete(1);
    ASSERT_TRUE(qmtest::runUntil([&] { return confirmation->isVisible(); }));
    child<QPushButton>(confirmation, "confirmDelete")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows.size() == 1; }));

    // The Run button: spaces don't enable it; line breaks do, and run nothing.
    auto* statement = child<QPlainTextEdit>(&sheet, "statement");
    auto* run = child<QPushButton>(&sheet, "run");
    statement->setPlainText("   ");
    EXPECT_FALSE(run->isEnabled());
    statement->setPlainText("\n\n");
    EXPECT_TRUE(run->isEnabled());
    qmtest::runOnGui(model.runStatement());
    EXPECT_EQ(model.selectedTable(), std::optional<std::string>("users"));
    // An insert keeps the table selected and shows its rows again.
    statement->setPlainText("INSERT INTO users VALUES (7, 'eve');");
    QTest::mouseClick(run, Qt::LeftButton);
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows.size() == 2; }));
    EXPECT_EQ(model.selectedTable(), std::optional<std::string>("users"));
    statement->setPlainText("SELECT name FROM users ORDER BY id");
    qmtest::runOnGui(model.runStatement());
    // The rows of a SELECT belong to no table, even when they come from users. So the selection
    // goes, the count drops its "in users", and the hint about editing is hidden.
    EXPECT_EQ(model.selectedTable(), std::nullopt);
    EXPECT_EQ(child<QLabel>(&sheet, "rowCount")->text(), "2 rows.");
    EXPECT_TRUE(child<QLabel>(&sheet, "editHint")->isHidden());
    // A table created before the statement that prints rows joins the list;
    // the rows stay on screen.
    statement->setPlainText("CREATE TABLE notes (id INTEGER); SELECT name FROM users ORDER BY id;");
    qmtest::runOnGui(model.runStatement());
    EXPECT_EQ(model.result().rows.size(), 2u);
    EXPECT_EQ(model.selectedTable(), std::nullopt);
    EXPECT_EQ(model.tables(), (std::vector<QMTableName>{"notes", "users"}));
    statement->setPlainText("SELECT * FROM nowhere");
    qmtest::runOnGui(model.runStatement());
    EXPECT_EQ(shownPane(sheet), "statementFailed");
    EXPECT_NE(child<QLabel>(&sheet, "statementFailedDescription")->text().indexOf("no such table: nowhere"), -1);

    // The checkbox's setting outlives the sheet.
    child<QCheckBox>(&sheet, "autoRefresh")->setChecked(true);
    EXPECT_TRUE(settings.boolForKey(QMDatabaseBrowserModel::autoRefreshKey));
    // This second sheet is neither shown nor opened, so its tick can only come from the preference
    // store, read while the sheet is built.
    QMDatabaseBrowserSheet again(database, std::nullopt, nullptr, nullptr, settings);
    EXPECT_TRUE(child<QCheckBox>(&again, "autoRefresh")->isChecked());
}

// The grid lists rows by their key, not in the order the engine stores them
// (SQLite keeps a text key's rows in insertion order; an edit moves a
// PostgreSQL row to the end), so an edited row stays where it was.
TEST_F(BrowserFixture, RowsAreListedByTheirKeyAndAnEditedRowKeepsItsPlace) {
    sql(database, "CREATE TABLE codes (code TEXT PRIMARY KEY, label TEXT); "
                  "INSERT INTO codes VALUES ('c', 'three'), ('a', 'one'), ('b', 'two');");
    QMDatabaseBrowserSheet sheet(database, std::nullopt, nullptr, nullptr, settings);
    auto& model = opened(sheet);
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows.size() == 3; }));
    auto keys = [&] {
        std::vector<QMQueryCell> column;
        for (const auto& row : model.result().rows) column.push_back(row[0]);
        return column;
    };
    const std::vector<QMQueryCell> ordered{QMQueryCell("a"), QMQueryCell("b"), QMQueryCell("c")};
    EXPECT_EQ(keys(), ordered);
    // Row 0 is the one keyed a, which was inserted second. Its label is edited and not its key, so
    // the sort order has no reason to change.
    model.beginEditing(0, 1);
    auto* editor = child<QLineEdit>(&sheet, "cellEditor");
    ASSERT_NE(editor, nullptr);
    editor->clear();
    QTest::keyClicks(editor, "first");
    QTest::keyClick(editor, Qt::Key_Return);
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows[0][1] == QMQueryCell("first"); }));
    // The wait above already looks for the new label in row 0, so an edited row that moved would
    // time out there. This adds that the other two rows kept their places as well.
    EXPECT_EQ(keys(), ordered);
    EXPECT_TRUE(sheet.isVisible());
}

// A typed statement leaves the selected table in view under what it did; a
// failed one says why without passing for a failure to read the database.
TEST_F(BrowserFixture, AStatementKeepsTheSelectedTableAndSaysWhatItDid) {
    // The name comments sorts before users and so is selected on opening. The test has to choose
    // users itself, which makes sure that a statement keeps a chosen table and doesn't fall back
    // to the first one.
    sql(database, "CREATE TABLE comments (id INTEGER PRIMARY KEY); CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT);"
                  "INSERT INTO users VALUES (1, 'eve'), (2, 'bob');");
    QMDatabaseBrowserSheet sheet(database, std::nullopt, nullptr, nullptr, settings);
    auto& model = opened(sheet);
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.selectedTable(); }));
    model.selectTable("users");
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows.size() == 2; }));
    auto* outcome = child<QLabel>(&sheet, "statementOutcome");
    EXPECT_TRUE(outcome->isHidden());

    model.setStatement("UPDATE users SET name = 'Ada' WHERE id = 1;");
    qmtest::runOnGui(model.runStatement());
    EXPECT_EQ(model.selectedTable(), std::optional<std::string>("users"));
    // The table was read again after the update. Cells hold text whatever the column's type, so
    // the integer ids compare as "1" and "2".
    EXPECT_EQ(model.result().rows, (Rows{{"1", "Ada"}, {"2", "bob"}}));
    EXPECT_EQ(shownPane(sheet), "");  // the grid's panel
    EXPECT_TRUE(outcome->isVisible());
    EXPECT_EQ(outcome->text(), "The statement returned no rows.");
    EXPECT_EQ(child<QListWidget>(&sheet, "tables")->currentItem()->text(), "users");

    // The first statement succeeds and the second fails. The run counts as failed, yet posts must
    // show up in the list: the tables are read again after a failure too. The reason goes to
    // statementFailure, while failure stays empty because the database itself could be read.
    model.setStatement("CREATE TABLE posts (id INTEGER); INSERT INTO nosuchtable VALUES (1);");
    qmtest::runOnGui(model.runStatement());
    EXPECT_FALSE(model.failure().has_value());
    ASSERT_TRUE(model.statementFailure().has_value());
    EXPECT_NE(model.statementFailure()->find("no such table: nosuchtable"), std::string::npos) << *model.statementFailure();
    EXPECT_EQ(model.tables(), (std::vector<QMTableName>{"comments", "posts", "users"}));
    EXPECT_EQ(model.selectedTable(), std::optional<std::string>("users"));
    // A failed statement takes over the result area only when there is no table to go back to.
    // Here users is still selected, so the grid stays and the outcome label carries the message.
    EXPECT_EQ(shownPane(sheet), "");
    EXPECT_TRUE(outcome->text().endsWith("Any statements before the one that failed ran, and their changes were kept, "
                                         "except those inside a transaction that was not committed: they were undone."))
        << outcome->text().toStdString();

    // Picking a table leaves the statement's outcome behind.
    model.selectTable("comments");
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model); }));
    EXPECT_TRUE(outcome->isHidden());

    // A statement that drops the selected table leaves nothing selected.
    model.setStatement("DROP TABLE comments;");
    qmtest::runOnGui(model.runStatement());
    EXPECT_EQ(model.selectedTable(), std::nullopt);
    // With the selected table dropped and no rows returned, there is nothing for the grid to show,
    // so a pane of its own reports that the statement finished. The model does not select another
    // table in its place.
    EXPECT_EQ(shownPane(sheet), "statementFinished");
    EXPECT_EQ(model.tables(), (std::vector<QMTableName>{"posts", "users"}));
}

// A cell of 50 MB shows a short start of its value; its edit value and the
// copied row are whole.
TEST_F(BrowserFixture, AHugeCellShowsShortened) {
    // hex writes two digits for each byte, so 25,000,000 zero bytes become 50,000,000 zeros, which
    // replace turns into as many letters x. The value is built inside SQLite to keep the statement
    // itself short.
    sql(database, "CREATE TABLE big (id INTEGER PRIMARY KEY, body TEXT);"
                  "INSERT INTO big VALUES (1, replace(hex(zeroblob(25000000)), '0', 'x'));");
    QMDatabaseBrowserSheet sheet(database, std::nullopt, nullptr, nullptr, settings);
    auto& model = opened(sheet);
    // Fifty megabytes have to pass from sqlite3 into the model, so this wait is given a minute.
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows.size() == 1; },
                                 std::chrono::milliseconds(60000)));
    const auto cell = child<QTableView>(&sheet, "grid")->model()->index(0, 1);
    const QString shown = cell.data(Qt::DisplayRole).toString();
    EXPECT_EQ(shown.size(), QMQueryResultTableModel::shownLimit + 1);  // and the ellipsis
    EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
    EXPECT_EQ(cell.data(Qt::EditRole).toString().size(), 50000000);
    // The row as text is "1", a tab and the 50,000,000 letters: 50,000,002 characters, with
    // nothing cut.
    EXPECT_EQ(QMDatabaseBrowserModel::rowText(model.result(), 0).size(), 50000002);
}

// A value beyond what is read whole beside a short key that starts like
// another row's: shown shortened, its row can be neither edited nor deleted,
// and a copy of it says it is shortened. A binary key shows as a UUID and
// names its row by its bytes.
TEST_F(BrowserFixture, AShortenedRowIsReadOnlyAndABinaryKeyNamesItsRow) {
    // The long body has 2 × 33,554,424 + 1 = 67,108,849 bytes, the figure that the shortened text
    // has to report further down. Its key alex is also the start of the other key, alexander, so a
    // row picked by a shortened key could be the wrong one.
    sql(database, "CREATE TABLE docs (body TEXT, name TEXT PRIMARY KEY);"
                  "INSERT INTO docs VALUES (replace(hex(zeroblob(33554424)), '00', 'xx') || 'x', 'alex');"
                  "INSERT INTO docs VALUES ('small doc', 'alexander');"
                  "CREATE TABLE users (id BLOB PRIMARY KEY, name TEXT);"
                  "INSERT INTO users VALUES (X'00112233445566778899AABBCCDDEEFF', 'ada'), (X'0041', 'bob');");
    // Reads past the model, so the checks below see what the file holds and not what the model
    // believes.
    const auto read = [&](const std::string& statement) {
        auto query = QMDatabaseQuery::run(statement, database, std::nullopt);
        return qmtest::runOnGui(qm::gui::onKit(nullptr, std::move(query))).table.rows;
    };
    QMDatabaseBrowserModel model(database, std::nullopt, nullptr, nullptr, settings);
    model.open();
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows.size() == 2; },
                                 std::chrono::milliseconds(60000)));
    ASSERT_EQ(model.selectedTable(), std::optional<std::string>("docs"));
    ASSERT_EQ(model.result().rows[0][1], QMQueryCell("alex"));
    // The key alex is shown in full, and still the row counts as not identifiable because one of
    // its values was cut. The row of alexander, read whole in the same result, stays usable.
    EXPECT_FALSE(model.isIdentifiable(0));
    EXPECT_TRUE(model.isIdentifiable(1));
    EXPECT_TRUE(model.hintText().contains(QStringLiteral("shortened")));
    EXPECT_TRUE(QMDatabaseBrowserModel::cellValueText(model.result(), 0, 0)
                    .endsWith(QStringLiteral(" [shortened: the whole value is 67108849 bytes]")));
    model.beginEditing(0, 0);
    EXPECT_FALSE(model.editing().has_value()) << "a shortened value opened for editing";
    EXPECT_FALSE(model.isCellEditable(0, 1));
    // deleteRow is called without the confirmation, so the refusal has to come from the model
    // itself and not from a question that was never asked. The count read next shows that both
    // rows are still there.
    qmtest::runOnGui(model.deleteRow(0));
    EXPECT_EQ(model.writeError(), std::optional<std::string>("This row can\u2019t be identified, so it can\u2019t be deleted."));
    EXPECT_EQ(read("SELECT COUNT(*) FROM docs;"), (Rows{{"2"}}));
    model.clearWriteError();

    model.selectTable("users");
    // The table docs has two columns and two rows as well, so the numbers alone would not show
    // which table is loaded. The wait relies on selectTable having marked the model busy, or
    // dropped the old result, before it returns.
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().columns.size() == 2; }));
    ASSERT_EQ(model.result().rows.size(), 2u);
    // Sixteen bytes are shown in the form of a UUID, and the two bytes of the other key as 0x and
    // hex digits. SQLite compares blobs byte by byte, so 00 11 comes before 00 41 and ada is row
    // 0.
    EXPECT_EQ(model.result().rows[0][0], QMQueryCell("00112233-4455-6677-8899-AABBCCDDEEFF"));
    EXPECT_EQ(model.result().rows[1][0], QMQueryCell("0x0041"));
    EXPECT_FALSE(model.isCellEditable(0, 0));
    EXPECT_TRUE(model.isCellEditable(0, 1));
    // The edit goes to row 1, shown as 0x0041, and the deletion to row 0, shown as a UUID. Neither
    // text is what the column stores, so both writes succeed only if the key is sent as bytes.
    // What is left must be the one row 0041, renamed to bea.
    model.beginEditing(1, 1);
    model.setEditingText("bea");
    qmtest::runOnGui(model.commitEdit(false));
    EXPECT_EQ(model.writeError(), std::nullopt);
    qmtest::runOnGui(model.deleteRow(0));
    EXPECT_EQ(model.writeError(), std::nullopt);
    EXPECT_EQ(read("SELECT hex(id), name FROM users;"), (Rows{{"0041", "bea"}}));
}

// Looks an entry up by its exact text, including the single ellipsis character where the menu has
// one. With no match it records a failure and returns null, which the callers trigger without a
// check. The action belongs to the menu and goes with it.
QAction* menuAction(QMenu* menu, const QString& text) {
    for (auto* action : menu->actions())
        if (action->text() == text) return action;
    ADD_FAILURE() << "no action " << text.toStdString();
    return nullptr;
}

// Returns what the file holds now, read by a query of its own. Tests use it next to the model's
// result to show that a write, or a refusal to write, really reached the database.
std::vector<std::vector<QMQueryCell>> stored(const QMDatabase& database, const std::string& select) {
    auto query = QMDatabaseQuery::run(select, database, std::nullopt);
    return qmtest::runOnGui(qm::gui::onKit(nullptr, std::move(query))).table.rows;
}

// An editor open in the grid as a typed SELECT's rows take the table's place
// goes with the rows it was opened on: nothing reads it after the view let it
// go, and a change typed into it is said not to be saved.
TEST_F(BrowserFixture, AnEditorOpenWhenAStatementsRowsArriveGoesWithTheOldRows) {
    sql(database, "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO users VALUES (1, 'ada'), (2, 'bob');");
    QMDatabaseBrowserSheet sheet(database, std::nullopt, nullptr, nullptr, settings);
    auto& model = opened(sheet);
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows.size() == 2; }));
    auto* grid = child<QTableView>(&sheet, "grid");
    // A SELECT that takes a moment.
    child<QPlainTextEdit>(&sheet, "statement")
        ->setPlainText("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4000000) "
                       "SELECT max(x) AS top FROM c;");
    QTest::mouseClick(child<QPushButton>(&sheet, "run"), Qt::LeftButton);
    // Counting to 4,000,000 keeps sqlite3 busy while the editor is opened. The second check on
    // isRunningStatement below stops the test if the statement was too quick, since the case would
    // then not be tested at all.
    ASSERT_TRUE(qmtest::runUntil([&] { return model.isRunningStatement(); }));
    // The signal is sent directly, so the sheet reacts as to a double-click on row 1 without the
    // test having to work out where that cell lies on screen.
    Q_EMIT grid->doubleClicked(grid->model()->index(1, 1));
    ASSERT_TRUE(model.editing().has_value());
    ASSERT_TRUE(model.isRunningStatement()) << "the statement ended before the editor opened";
    // A QPointer becomes null when its object is destroyed. It lets the test ask later whether the
    // editor is gone without touching freed memory.
    QPointer<QLineEdit> editor = qobject_cast<QLineEdit*>(grid->indexWidget(grid->model()->index(1, 1)));
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->text(), "bob");
    // A cell counts as editable for the view while the model is editing it. Row 0 of the same
    // column is not being edited and therefore lacks the flag.
    EXPECT_TRUE(grid->model()->flags(grid->model()->index(1, 1)) & Qt::ItemIsEditable);
    EXPECT_FALSE(grid->model()->flags(grid->model()->index(0, 1)) & Qt::ItemIsEditable);
    // Moves the cursor to the end without selecting. If the text were selected, the typed
    // character would replace bob instead of following it.
    editor->end(false);
    QTest::keyClicks(editor, "!");
    EXPECT_EQ(model.editing()->text, "bob!");
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model); }));
    EXPECT_EQ(model.result().columns, std::vector<std::string>{"top"});
    EXPECT_FALSE(model.editing().has_value());
    EXPECT_EQ(grid->indexWidget(grid->model()->index(0, 0)), nullptr);
    // An editor let go by the view is deleted through a deferred event. Sending those events now
    // makes the deletion happen before the pointer is checked; until then a null check could fail
    // for a widget that is merely waiting to be deleted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(editor.isNull());
    auto* error = child<QMessageBox>(&sheet, "writeError");
    ASSERT_TRUE(qmtest::runUntil([&] { return error->isVisible(); }));
    EXPECT_EQ(qmtest::shownText(error->informativeText()),
              "The rows were read again and the row being edited is no longer among them, so the change was not "
              "saved.");
    error->button(QMessageBox::Ok)->click();
    // The unsaved "bob!" must not have reached the table, so both names are as they were inserted.
    EXPECT_EQ(stored(database, "SELECT name FROM users ORDER BY id;"), (Rows{{"ada"}, {"bob"}}));

}

// Set to NULL, Copy Value, Delete Row… and its confirmation act on the row
// they were chosen for, by its key, when the grid was read again (by the
// automatic refresh, a typed statement, Reload) before the choice; a row
// gone since is said to be gone.
TEST_F(BrowserFixture, RowActionsActOnTheRowTheyWereChosenFor) {
    sql(database, "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT); "
                  "INSERT INTO users VALUES (2, 'bob'), (3, 'cy'), (5, 'eve');");
    // Set before the sheet is built, so that the browser starts with automatic refresh on and the
    // test need not click the checkbox.
    settings.set(QMPreferenceStore::Value(true), QMDatabaseBrowserModel::autoRefreshKey);
    QMDatabaseBrowserSheet sheet(database, std::nullopt, nullptr, nullptr, settings);
    auto& model = opened(sheet);
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows.size() == 3; }));
    auto* grid = child<QTableView>(&sheet, "grid");
    // A model index is valid only until the model changes. Asking for it anew at each use keeps
    // the test from holding one across a refresh.
    const auto at = [&](int row, int column) { return grid->model()->index(row, column); };

    // Chosen on bob; the automatic refresh brings in a row that sorts first.
    std::unique_ptr<QMenu> menu(sheet.cellMenu(at(0, 1)));
    ASSERT_NE(menu, nullptr);
    sql(database, "INSERT INTO users VALUES (1, 'ada');");
    // Nothing asks for this read: the row arrives when the automatic refresh next comes round,
    // which is why the wait allows 15 seconds. Afterwards ada is row 0 and bob has moved to row 1.
    ASSERT_TRUE(qmtest::runUntil([&] { return model.result().rows.size() == 4; }, std::chrono::milliseconds(15000)));
    ASSERT_EQ(model.result().rows[0][1], QMQueryCell("ada"));
    // From here on the test decides when the grid is read again; an automatic refresh in between
    // could change the rows at a moment the later steps don't expect.
    model.setAutoRefresh(false);
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model); }));
    // The menu was made for row 0 when that was bob. Row 0 is ada by now, so an action that had
    // kept the row number would copy "ada" and not "bob".
    menuAction(menu.get(), "Copy Value")->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), "bob");
    menuAction(menu.get(), "Copy Row")->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), "2\tbob");
    menuAction(menu.get(), "Set to NULL")->trigger();
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && !model.editing(); }));
    // The error is dereferenced only when the check fails, and in that case it has a value. The
    // pattern would be undefined behaviour if it were evaluated on success.
    EXPECT_FALSE(model.writeError()) << *model.writeError();
    EXPECT_EQ(stored(database, "SELECT id, name FROM users ORDER BY id;"),
              (Rows{{"1", "ada"}, {"2", std::nullopt}, {"3", "cy"}, {"5", "eve"}}));

    // Chosen on eve; a typed statement adds a row before it.
    menu.reset(sheet.cellMenu(at(3, 0)));
    auto* statement = child<QPlainTextEdit>(&sheet, "statement");
    // The menu was opened on row 3, eve with id 5. Inserting id 4 puts dan at row 3 and moves eve
    // to row 4, so the question below must still name id 5.
    statement->setPlainText("INSERT INTO users VALUES (4, 'dan');");
    qmtest::runOnGui(model.runStatement());
    ASSERT_EQ(model.result().rows.size(), 5u);
    menuAction(menu.get(), "Delete Row\u2026")->trigger();
    auto* confirmation = child<QMessageBox>(&sheet, "deleteRowConfirmation");
    ASSERT_TRUE(qmtest::runUntil([&] { return confirmation->isVisible(); }));
    EXPECT_EQ(qmtest::shownText(confirmation->informativeText()),
              "This permanently deletes the row (id 5) from users. It can\u2019t be undone.");
    // Read again while the confirmation is open.
    sql(database, "INSERT INTO users VALUES (0, 'zed');");
    // A row with id 0 sorts before the others and moves eve once more, from row 4 to row 5, with
    // the question already on screen. Confirming must still delete id 5, as the list of ids read
    // afterwards shows.
    qmtest::runOnGui(model.refresh(false));
    ASSERT_EQ(model.result().rows.size(), 6u);
    child<QPushButton>(confirmation, "confirmDelete")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows.size() == 5; }));
    EXPECT_FALSE(model.writeError()) << *model.writeError();
    EXPECT_EQ(stored(database, "SELECT id FROM users ORDER BY id;"), (Rows{{"0"}, {"1"}, {"2"}, {"3"}, {"4"}}));

    // Chosen on cy, which is deleted before the choice: nothing else is
    // touched, and the window says so.
    menu.reset(sheet.cellMenu(at(3, 1)));
    ASSERT_EQ(model.result().rows[3][1], QMQueryCell("cy"));
    sql(database, "DELETE FROM users WHERE id = 3;");
    // The menu was made while cy was at row 3. After this read that place belongs to dan, so the
    // three actions tried next would change or delete the wrong row if they went by position.
    qmtest::runOnGui(model.refresh(false));
    menuAction(menu.get(), "Edit\u2026")->trigger();
    EXPECT_FALSE(model.editing().has_value());
    EXPECT_EQ(model.writeError(), std::optional<std::string>("The row has changed or is gone."));
    model.clearWriteError();
    menuAction(menu.get(), "Set to NULL")->trigger();
    // Each of the actions reports the same message, and the error is cleared in between. Without
    // that, this wait would pass at once on the error left by the action before it.
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.writeError(); }));
    EXPECT_EQ(model.writeError(), std::optional<std::string>("The row has changed or is gone."));
    model.clearWriteError();
    menuAction(menu.get(), "Delete Row\u2026")->trigger();
    ASSERT_TRUE(qmtest::runUntil([&] { return confirmation->isVisible(); }));
    // The question is still asked for a row that is gone: it is the deletion itself, tried after
    // the confirmation, that finds no row with that key and reports it.
    child<QPushButton>(confirmation, "confirmDelete")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.writeError(); }));
    EXPECT_EQ(model.writeError(), std::optional<std::string>("The row has changed or is gone."));
    EXPECT_EQ(stored(database, "SELECT id, name FROM users ORDER BY id;"),
              (Rows{{"0", "zed"}, {"1", "ada"}, {"2", std::nullopt}, {"4", "dan"}}));

    // A typed run left inside its transaction: sqlite3 rolled it back as it
    // closed, and the banner over the table says so.
    statement->setPlainText("BEGIN; UPDATE users SET name = 'lost' WHERE id = 1;");
    qmtest::runOnGui(model.runStatement());
    auto* banner = child<QLabel>(&sheet, "statementOutcome");
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->text().toStdString(),
              "The statement returned no rows.\nThe statements ended inside a transaction that was never committed "
              "(BEGIN without COMMIT): the database client rolled it back as it closed, so none of that "
              "transaction\u2019s changes were kept.");
    // Read by a separate sqlite3 run: had the update been committed, the name would be lost and
    // not ada.
    EXPECT_EQ(stored(database, "SELECT name FROM users WHERE id = 1;"), (Rows{{"ada"}}));
}

// Choosing another table never aims an action at the rows shown before it
// (another table's, or a statement's) as the new table's rows while its own
// rows load.
TEST_F(BrowserFixture, ATableChosenNeverTakesTheRowsShownBeforeAsItsOwn) {
    sql(database, "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT); "
                  "INSERT INTO users VALUES (1, 'ada'), (2, 'bob'); "
                  "CREATE TABLE wrecks (id INTEGER PRIMARY KEY, name TEXT); "
                  "INSERT INTO wrecks VALUES (1, 'hull'), (2, 'mast');");
    QMDatabaseBrowserSheet sheet(database, std::nullopt, nullptr, nullptr, settings);
    auto& model = opened(sheet);
    model.selectTable("users");
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows.size() == 2; }));
    // Once the table's own rows are loaded, a row has a target to act on. This sets the normal
    // case against the empty targets checked next.
    ASSERT_TRUE(model.target(0).has_value());

    model.selectTable("wrecks");
    // No event loop runs between selectTable and these checks, so the rows of wrecks can't have
    // arrived. Both tables have the ids 1 and 2: a key taken from the old rows would fit real rows
    // of wrecks, and the wrong ones would be deleted without an error.
    for (int row : {0, 1}) {
        EXPECT_FALSE(model.target(row).has_value()) << row;
        model.requestDelete(row);
        EXPECT_FALSE(model.rowPendingDelete().has_value()) << row;
    }
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows.size() == 2; }));
    // A target is the table's name with the key's columns and values, not a row number, which is
    // what lets an action follow its row when the grid is read again.
    EXPECT_EQ(model.target(0), (QMRowTarget{"wrecks", {{"id", "1"}}}));

    // A statement's rows, then a table.
    auto* statement = child<QPlainTextEdit>(&sheet, "statement");
    // The statement's row has the same column names as users and an id that exists there. If the
    // selection of users adopted it before its own rows came, the row would look like bob.
    statement->setPlainText("SELECT 2 AS id, 'x' AS name;");
    qmtest::runOnGui(model.runStatement());
    ASSERT_EQ(model.result().rows.size(), 1u);
    model.selectTable("users");
    EXPECT_FALSE(model.target(0).has_value());
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows.size() == 2; }));
    EXPECT_EQ(stored(database, "SELECT id, name FROM wrecks ORDER BY id;"), (Rows{{"1", "hull"}, {"2", "mast"}}));
}

TEST_F(BrowserFixture, AQuietReloadLeavesAnOpenEditorAlone) {
    sql(database, "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO users VALUES (1, 'ada');");
    QMDatabaseBrowserModel model(database, std::nullopt, nullptr, nullptr, settings);
    model.open();
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows.size() == 1; }));
    model.beginEditing(0, 1);
    sql(database, "INSERT INTO users VALUES (2, 'bob');");
    // A refresh with true is the quiet kind. runOnGui returns once the refresh has finished, so
    // the single row seen afterwards means that the new row was held back, not that it has yet to
    // arrive.
    qmtest::runOnGui(model.refresh(true));
    EXPECT_TRUE(model.editing().has_value());
    EXPECT_EQ(model.result().rows.size(), 1u);
    // "Reload" drops the edit and shows what the table holds.
    qmtest::runOnGui(model.refresh(false));
    EXPECT_FALSE(model.editing().has_value());
    EXPECT_EQ(model.result().rows.size(), 2u);
}

TEST_F(BrowserFixture, AutoRefreshRereadsTheOpenTableButNotUnderAnEditor) {
    sql(database, "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO users VALUES (1, 'ada');");
    settings.set(QMPreferenceStore::Value(true), QMDatabaseBrowserModel::autoRefreshKey);
    QMDatabaseBrowserModel model(database, std::nullopt, nullptr, nullptr, settings);
    model.open();
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows.size() == 1; }));
    sql(database, "INSERT INTO users VALUES (2, 'bob');");
    EXPECT_TRUE(qmtest::runUntil([&] { return model.result().rows.size() == 2; }, std::chrono::milliseconds(8000)));
    model.beginEditing(0, 1);
    sql(database, "INSERT INTO users VALUES (3, 'eve');");
    // The pause has to outlast at least one round of the automatic refresh; shortened too far, the
    // check below would pass without a refresh having been tried.
    qmtest::spin(std::chrono::milliseconds(3500));
    EXPECT_EQ(model.result().rows.size(), 2u) << "an open editor keeps its grid";
    model.cancelEditing();
    // Cancelling the edit is enough for the next round to bring in the third row. The loop skipped
    // its reads while the editor was open and did not end.
    EXPECT_TRUE(qmtest::runUntil([&] { return model.result().rows.size() == 3; }, std::chrono::milliseconds(8000)));
    // Turned off, the loop ends.
    model.setAutoRefresh(false);
    EXPECT_FALSE(settings.boolForKey(QMDatabaseBrowserModel::autoRefreshKey));
    sql(database, "INSERT INTO users VALUES (4, 'kim');");
    // The same pause again, now to show that no further round comes once the setting is off: the
    // fourth row is in the file and must not appear.
    qmtest::spin(std::chrono::milliseconds(3500));
    EXPECT_EQ(model.result().rows.size(), 3u);
}

// ---- Backup sheet

TEST(QMDatabaseBackupSheetUI, AnEngineThatCannotBeDumpedSaysSoAndAChosenFileIsAskedAbout) {
    qmtest::TempStateDir state;
    const auto database = sqliteAt(state.path() / "notes.sqlite");
    // The sheet opens for a SQLite database although it can't be dumped. The refusal comes only
    // when a backup is tried, and the empty list stays in view under the error.
    QMDatabaseBackupSheet sheet(database, nullptr, nullptr);
    sheet.show();
    EXPECT_EQ(sheet.size(), QSize(520, 480));
    EXPECT_EQ(child<QLabel>(&sheet, "backupSubtitle")->text(), "SQLite snapshots are saved locally as .sql dumps.");
    EXPECT_TRUE(child<QWidget>(&sheet, "noBackups")->isVisible());
    QTest::mouseClick(child<QPushButton>(&sheet, "backUpNow"), Qt::LeftButton);
    ASSERT_TRUE(qmtest::runUntil([&] { return !sheet.model()->working(); }));
    EXPECT_EQ(child<QLabel>(&sheet, "error")->text(),
              "\u26a0 Backups aren't supported for SQLite \u2014 only PostgreSQL and MySQL can be dumped.");
    EXPECT_TRUE(child<QWidget>(&sheet, "noBackups")->isVisible());

    QMDatabase postgres(QMUUID::random(), "My App DB", T::postgresql, std::int64_t{5432}, QMDatabaseStatus::running,
                        "127.0.0.1", std::nullopt, std::nullopt, std::nullopt);
    // An installed client that has its restricted mode.
    const fs::path bin = QMSupportDirectory::url() / "services" / "PostgreSQL" / "bin";
    // A shell script that gives psql's version line whatever it is asked. That is enough for the
    // sheet to find a client of version 15.18; no server runs, and no restore is carried out in
    // this test. It needs the execute permission set on the next line.
    qmtest::writeFile(bin / "psql", "#!/bin/sh\necho 'psql (PostgreSQL) 15.18'\n");
    fs::permissions(bin / "psql", fs::perms::owner_all);
    // The folder registered is the one above bin, which is where the engine's tools are looked up
    // from.
    QMServiceRegistry().registerService({"PostgreSQL", T::postgresql, "15", bin.parent_path(), qm::date::now(), 5432});
    QMDatabaseBackupSheet other(postgres, nullptr, nullptr);
    // The other engine's dump is refused before any question.
    const fs::path foreign = state.path() / "foreign.sql";
    qmtest::writeFile(foreign, "-- MariaDB dump 10.19  Distrib 10.11.6-MariaDB\nCREATE TABLE t (id int);\n");
    // The first line names MariaDB, and the message treats that as a MySQL dump. The refusal
    // leaves no restore target, and without a target the confirmation has nothing to ask about, so
    // it stays hidden.
    qmtest::runOnGui(other.model()->checkChosenFile(foreign));
    EXPECT_FALSE(other.model()->restoreTarget().has_value());
    ASSERT_TRUE(other.model()->errorMessage().has_value());
    EXPECT_EQ(*other.model()->errorMessage(), "This is a MySQL dump; it can only be restored into a MySQL database.");
    EXPECT_FALSE(child<QMessageBox>(&other, "restoreConfirmation")->isVisible());

    // Any other file waits for the confirmation, which says what it will do.
    const fs::path chosen = state.path() / "chosen.sql";
    // The second line is a psql command that would start a shell. The file is still offered for
    // restoring, since checkChosenFile does not turn it away for that line. The test cancels, so
    // nothing is loaded.
    qmtest::writeFile(chosen, "CREATE TABLE t (id int);\n\\! sh -c 'echo it is psql that refuses this'\n");
    qmtest::runOnGui(other.model()->checkChosenFile(chosen));
    EXPECT_EQ(other.model()->restoreTarget(), std::optional<fs::path>(chosen)) << other.model()->errorMessage().value_or("");
    auto* confirmation = child<QMessageBox>(&other, "restoreConfirmation");
    EXPECT_TRUE(confirmation->isVisible());
    EXPECT_EQ(confirmation->text(), "Restore from this file?");
    EXPECT_EQ(qmtest::shownText(confirmation->informativeText()),
              "My App DB becomes what this file makes: everything in it now is removed, and only what the file "
              "creates is there afterwards. This cannot be undone. The database is replaced only once the whole dump "
              "has loaded: if the restore fails, the database stays exactly as it is.");
    confirmation->button(QMessageBox::Cancel)->click();
    // Cancelling clears the target. It has to be gone before the next request, or the box could
    // still be showing the question for the chosen file.
    ASSERT_TRUE(qmtest::runUntil([&] { return !other.model()->restoreTarget(); }));

    // A snapshot's question says it brings the database back to then.
    other.model()->requestRestore(state.path() / "snapshot.sql");
    // No file of that name was written: asking for a restore only raises the question and does not
    // open the snapshot.
    ASSERT_TRUE(qmtest::runUntil([&] { return confirmation->isVisible(); }));
    EXPECT_EQ(confirmation->text(), "Restore this snapshot?");
    EXPECT_EQ(qmtest::shownText(confirmation->informativeText()),
              "This replaces the current contents of My App DB with the snapshot: whatever was made since is gone. "
              "This cannot be undone. The database is replaced only once the whole dump has loaded: if the restore "
              "fails, the database stays exactly as it is.");
    confirmation->button(QMessageBox::Cancel)->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return !other.model()->restoreTarget(); }));
}

TEST(QMDatabaseBackupSheetUI, ListsSnapshotsNewestFirstAndDeletesThem) {
    qmtest::TempStateDir state;
    QMDatabase postgres(QMUUID::random(), "My App DB", T::postgresql, std::int64_t{5432}, QMDatabaseStatus::running,
                        "127.0.0.1", std::nullopt, std::nullopt, std::nullopt);
    const auto folder = QMBackupService::folder(postgres);
    // The database's name is put in lower case with hyphens for its spaces. Only the beginning is
    // compared, because the folder's name goes on after it.
    EXPECT_TRUE(folder.filename().string().starts_with("my-app-db-"));
    qmtest::writeFile(folder / "my-app-db-2026-01-01-000000.sql", std::string(1500, 'x'));
    qmtest::writeFile(folder / "my-app-db-2026-01-02-000000.sql", std::string(2500000, 'x'));
    // Both files were written a moment ago, so their times would be nearly equal. Setting the one
    // dated January 1 back by 48 hours makes the order certain, whether it is taken from the times
    // or from the names.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(folder / "my-app-db-2026-01-01-000000.sql", old);
    QMDatabaseBackupSheet sheet(postgres, nullptr, nullptr);
    sheet.show();
    // Checked without turning the event loop, so the sheet must have read the folder by the time
    // show returns.
    ASSERT_EQ(sheet.model()->backups().size(), 2u);
    EXPECT_EQ(sheet.model()->backups().front().url.filename(), "my-app-db-2026-01-02-000000.sql");
    const auto sizes = sheet.findChildren<QLabel*>(QStringLiteral("snapshotSize"));
    ASSERT_EQ(sizes.size(), 2);
    // Each row has a name for assistive technology, the snapshot's date and
    // size, and its buttons are reached through it.
    auto* rows = QAccessible::queryAccessibleInterface(sheet.findChild<QWidget*>(QStringLiteral("snapshots")));
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->text(QAccessible::Name), "Backups");
    QStringList names;
    for (int i = 0; i < rows->childCount(); ++i) {
        auto* row = rows->child(i);
        // The list may have accessible children that are not snapshots and have no name. Those are
        // passed over, and the count of names afterwards makes sure that no snapshot was passed
        // over with them.
        if (!row || row->text(QAccessible::Name).isEmpty()) continue;
        names << row->text(QAccessible::Name);
        QStringList buttons;
        for (int b = 0; b < row->childCount(); ++b)
            if (auto* button = row->child(b); button && button->role() == QAccessible::Button)
                buttons << button->text(QAccessible::Name);
        EXPECT_EQ(buttons, (QStringList{"Restore", "Show in Files", "Delete"})) << names.back().toStdString();
    }
    ASSERT_EQ(names.size(), 2) << names.join(" | ").toStdString();
    // The date in the middle is left out of the comparison and only the start and the end are
    // checked. The first row is the newer file of 2,500,000 bytes, the second the older one of
    // 1,500.
    EXPECT_TRUE(names[0].startsWith(QStringLiteral("Snapshot of "))) << names[0].toStdString();
    EXPECT_TRUE(names[0].endsWith(QStringLiteral(", 2.5 MB"))) << names[0].toStdString();
    EXPECT_TRUE(names[1].endsWith(QStringLiteral(", 1.5 KB"))) << names[1].toStdString();
    // A backup's size reads as on the backups page, in whatever unit fits.
    for (const auto& [bytes, text] : std::vector<std::pair<std::int64_t, const char*>>{
             {512, "512 bytes"}, {1500, "1.5 KB"}, {2500000, "2.5 MB"}, {3200000000, "3.2 GB"}}) {
        // Units go up by thousands: 1,500 bytes are 1.5 KB and 3,200,000,000 are 3.2 GB. The first
        // check ties the sheet to the shared byteCount, the second fixes the wording, so changing
        // byteCount alone would still be noticed here.
        EXPECT_EQ(QMDatabaseBackupSheet::sizeText(bytes), QString::fromStdString(qm::text::byteCount(bytes)));
        EXPECT_EQ(QMDatabaseBackupSheet::sizeText(bytes), text);
    }
    // The buttons are looked up again in each round, because deleting a snapshot changes the list.
    // A row already removed may still exist, hidden and waiting for its deletion, so only a
    // visible button is clicked. One click deletes; no question is asked.
    for (int i = 0; i < 2; ++i) {
        QWidget* trash = nullptr;
        for (auto* button : sheet.findChildren<QWidget*>(QStringLiteral("deleteSnapshot")))
            if (button->isVisible()) trash = button;
        ASSERT_NE(trash, nullptr);
        QTest::mouseClick(trash, Qt::LeftButton);
        qmtest::spin(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(sheet.model()->backups().empty());
    EXPECT_TRUE(child<QWidget>(&sheet, "noBackups")->isVisible());
}

// ---- Backups page

class FakeSweep final : public QMBackupSweepSource {
public:
    // What the next sweep will report: first the databases backed up, then those that could not be
    // dumped. An empty value means that a sweep was already running. Tests change it between
    // calls.
    std::optional<Counts> answer = Counts{1, 1};
    // Changing this tells nobody. A test must also emit sweepChanged, or the page goes on showing
    // the old state.
    bool running = false;
    bool isBackingUp() const override { return running; }
    // Progress is given even while running is false, so a page that showed it without asking
    // isBackingUp first would show a sweep that isn't there.
    std::optional<QMSweepProgress> progress() const override { return QMSweepProgress{1, 3, "Shop"}; }
    std::optional<QMDate> sweepStartedAt() const override { return std::nullopt; }
    std::optional<QMDate> lastRun() const override { return std::nullopt; }
    // Counted anew from the present at each call, so the next run is always three hours away. It
    // is given even with the schedule off, when the page has to say "Off" all the same.
    QMDate nextRun() const override { return qm::date::now() + std::chrono::hours(3); }
    // Ignores the app it is given and finishes without waiting for anything, with whatever answer
    // holds when it runs. No database is dumped by "Back Up All" in these tests.
    qm::async<std::optional<Counts>> backupAll(QMAppViewModel*) override { co_return answer; }
};

// The order of the members matters. The app's stores are built from paths in the state folder and
// the notices take the settings, so both sources come first. A page made inside a test is
// destroyed before the members it was given.
struct PageFixture : ::testing::Test {
    qmtest::TempStateDir state;
    qmtest::MemoryPreferenceStore settings;
    std::unique_ptr<QMAppViewModel> app = std::make_unique<QMAppViewModel>(
        std::make_shared<QMPersistenceService>(state / "config.json"), std::make_shared<QMSidebarLayoutStore>(state.path()),
        std::make_shared<QMUpdateCheckStore>(state / "package-updates.json"),
        std::make_shared<QMPackageSnapshots>(state / "PackageSnapshots"));
    FakeSweep sweep;
    QMNoticeCenter notices{settings};

    static QMDatabase record(const std::string& name, T type) {
        // Every record gets port 5432, whatever its type, and the status stopped; nothing in these
        // tests connects to it. The random id keeps two records apart even when their names are
        // alike.
        return QMDatabase(QMUUID::random(), name, type, std::int64_t{5432}, QMDatabaseStatus::stopped, "127.0.0.1",
                          std::nullopt, std::nullopt, std::nullopt);
    }
};

TEST_F(PageFixture, WithoutDumpableDatabasesShowsThePlaceholder) {
    // Neither SQLite nor Redis can be dumped, so to this page it is as if there were no databases,
    // and "Back Up All" has nothing to do.
    app->setDatabases({record("notes", T::sqlite), record("cache", T::redis)});
    QMBackupsView page(app.get(), nullptr, &sweep, &notices, settings);
    page.show();
    qmtest::spin(std::chrono::milliseconds(30));
    EXPECT_TRUE(child<QWidget>(&page, "noDatabases")->isVisible());
    EXPECT_EQ(child<QLabel>(&page, "backupCount")->text(), "None yet");
    EXPECT_FALSE(child<QPushButton>(&page, "backUpAll")->isEnabled());
    EXPECT_EQ(child<QLabel>(&page, "scheduleState")->text(), "Off");
    // The schedule's rows are the shared ones.
    ASSERT_TRUE(page.scheduleRows());
    EXPECT_EQ(page.scheduleRows()->parentWidget(), child<QWidget>(&page, "scheduleSection"));
    EXPECT_TRUE(child<QLabel>(&page, "runsIn")->isHidden());
    EXPECT_EQ(child<QLabel>(&page, "lastRun")->text(), "Never");
    EXPECT_EQ(child<QLabel>(&page, "nextRunText")->text(), "Off");
}

// Automatic backups turned on in the Settings window while the page is
// open: back in its window, the page says so.
TEST_F(PageFixture, TheOpenPageFollowsTheScheduleChangedElsewhere) {
    app->setDatabases({record("shop", T::postgresql)});
    QMBackupsView page(app.get(), nullptr, &sweep, &notices, settings);
    page.show();
    page.activateWindow();
    // The window system reports activation later, through the event loop. The page has to be
    // active first, so that coming back to it further down is a real change.
    ASSERT_TRUE(qmtest::runUntil([&] { return page.isActiveWindow(); }));
    EXPECT_EQ(child<QLabel>(&page, "scheduleState")->text(), "Off");
    QWidget settingsWindow;
    settingsWindow.show();
    settingsWindow.activateWindow();
    ASSERT_TRUE(qmtest::runUntil([&] { return settingsWindow.isActiveWindow(); }));
    // Written straight to the store while another window is active, with no call to the page. The
    // page can notice it only by reading the settings again, which it does when its window becomes
    // active.
    settings.set(QMPreferenceStore::Value(true), QMBackupSchedule::enabledKey);
    settingsWindow.close();
    page.activateWindow();
    EXPECT_TRUE(qmtest::runUntil([&] { return child<QLabel>(&page, "scheduleState")->text().startsWith("Every "); }))
        << child<QLabel>(&page, "scheduleState")->text().toStdString();
}

TEST_F(PageFixture, SectionsCountsScheduleAndSweepMessages) {
    const auto alpha = record("Alpha", T::mysql), nine = record("db9", T::postgresql), ten = record("db10", T::postgresql);
    // The records are given out of order on purpose. The sections come out as Alpha, db9, db10:
    // numbers in a name compare as numbers, where a plain text sort would put db10 before db9. The
    // SQLite record gets no section.
    app->setDatabases({ten, record("notes", T::sqlite), nine, alpha});
    // The first file has the 8 bytes of its comment line and 48,192 hyphens, 48,200 bytes in all,
    // shown as 48.2 KB. The other has just the 8 bytes.
    qmtest::writeFile(QMBackupService::folder(nine) / "db9-2026-01-01-000000.sql", "-- dump\n" + std::string(48'192, '-'));
    qmtest::writeFile(QMBackupService::folder(ten) / "db10-2026-01-01-000000.sql", "-- dump\n");
    settings.set(QMPreferenceStore::Value(true), QMBackupSchedule::enabledKey);
    settings.set(QMPreferenceStore::Value(6), QMBackupSchedule::intervalKey);
    QMBackupsView page(app.get(), nullptr, &sweep, &notices, settings);
    page.show();
    qmtest::spin(std::chrono::milliseconds(30));
    std::vector<std::string> titles;
    for (auto* title : page.findChildren<QLabel*>(QStringLiteral("sectionTitle"))) titles.push_back(title->text().toStdString());
    EXPECT_EQ(titles, (std::vector<std::string>{"Alpha \u2014 MySQL", "db9 \u2014 PostgreSQL", "db10 \u2014 PostgreSQL"}));
    EXPECT_EQ(child<QLabel>(&page, "backupCount")->text(), "2 backups");
    // Sizes in the units of the database's backup sheet (KB, MB), not kB.
    QStringList sizes;
    for (auto* size : page.findChildren<QLabel*>(QStringLiteral("size"))) sizes << size->text();
    // Sorted as text so that the check doesn't depend on the order in which the labels are found.
    sizes.sort();
    EXPECT_EQ(sizes, (QStringList{"48.2 KB", "8 bytes"}));
    // The 6 was set above. The 7 was not, so it is the number of backups kept when no retention
    // has been chosen.
    EXPECT_EQ(child<QLabel>(&page, "scheduleState")->text(), "Every 6 hours, keeping 7");
    EXPECT_EQ(child<QLabel>(&page, "nextRunText")->text(), page.scheduleRows()->statusText(qm::date::now()));
    EXPECT_TRUE(child<QLabel>(&page, "nextRunText")->text().startsWith("in ")) << child<QLabel>(&page, "nextRunText")->text().toStdString();
    // A state that owns its configuration runs the schedule itself.
    EXPECT_EQ(child<QLabel>(&page, "runsIn")->text(), "Quillmere \u2014 runs while the app is open, menubar included");

    // Deleting a snapshot updates the count.
    page.model()->deleteBackup(page.model()->backups(ten.id).front());
    EXPECT_EQ(child<QLabel>(&page, "backupCount")->text(), "1 backup");

    // "Back Up All" reports the sweep's counts.
    qmtest::runOnGui(page.model()->backUpAll());
    // The counts 1 and 1 from the sweep become one sentence with two halves. The cases that follow
    // cover the plural after 0 and 3, and with no failures the second half is left out.
    EXPECT_EQ(page.model()->message(), "Backed up 1 database; 1 couldn\u2019t be dumped \u2014 see below.");
    sweep.answer = FakeSweep::Counts{0, 2};
    qmtest::runOnGui(page.model()->backUpAll());
    EXPECT_EQ(page.model()->message(), "Backed up 0 databases; 2 couldn\u2019t be dumped \u2014 see below.");
    sweep.answer = FakeSweep::Counts{3, 0};
    qmtest::runOnGui(page.model()->backUpAll());
    EXPECT_EQ(child<QLabel>(&page, "message")->text(), "Backed up 3 databases.");
    sweep.answer = std::nullopt;
    qmtest::runOnGui(page.model()->backUpAll());
    EXPECT_EQ(page.model()->message(), "A backup is already in progress\u2026");

    // While a sweep runs, "Back Up All" waits but each database can still be backed up.
    sweep.running = true;
    // The page asks the sweep again only on this signal, so running has to be set before it is
    // sent.
    Q_EMIT sweep.sweepChanged();
    EXPECT_FALSE(child<QPushButton>(&page, "backUpAll")->isEnabled());
    EXPECT_TRUE(child<QWidget>(&page, "sweepProgress")->isVisible());
    EXPECT_EQ(page.findChildren<QPushButton*>(QStringLiteral("backUpNow")).size(), 3);
    EXPECT_EQ(child<QLabel>(&page, "nextRunText")->text(), "Running now");

    // Restoring asks first, naming the database.
    page.model()->requestRestore({nine, page.model()->backups(nine.id).front()});
    auto* confirmation = child<QMessageBox>(&page, "restoreConfirmation");
    EXPECT_TRUE(confirmation->isVisible());
    EXPECT_EQ(qmtest::shownText(confirmation->text()), "Restore \u201cdb9\u201d from this backup?");
    // Its accessible name is the question itself, without markup.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(confirmation)->text(QAccessible::Name),
              "Restore \u201cdb9\u201d from this backup?");
    confirmation->button(QMessageBox::Cancel)->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return !page.model()->restoreTarget(); }));

    // "Change in Settings…" asks for the Backups tab.
    QString posted;
    // The notification center is shared by the whole process. With the page as context, the
    // connection ends when the page is destroyed and does not carry over into later tests.
    QObject::connect(&QMAppNotificationCenter::shared(), &QMAppNotificationCenter::posted, &page,
                     [&](const QString& name) { posted = name; });
    QTest::mouseClick(child<QPushButton>(&page, "changeInSettings"), Qt::LeftButton);
    // The click leaves two things behind: the tab that is wanted, kept in the notice center, and a
    // posted name that asks for the settings window. The window can then open on the right tab.
    EXPECT_EQ(notices.requestedSettingsTab(), std::optional<QMSettingsTab>(QMSettingsTab::backups));
    EXPECT_EQ(posted, "qm.openSettings");
}

TEST_F(PageFixture, AFolderOfManyBackupsListsTheNewestAndCountsTheRest) {
    const auto shop = record("shop", T::postgresql);
    app->setDatabases({shop});
    const auto folder = QMBackupService::folder(shop);
    const auto now = fs::file_time_type::clock::now();
    // Built from the page's own limit, so the 150 expected in the labels stays right if the limit
    // is changed.
    const auto total = qm::backups::rowsShown + 150;
    for (std::size_t i = 0; i < total; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "shop-2026-01-01-%06zu.sql", i);
        qmtest::writeFile(folder / name, "-- dump\n");
        // File 0 is the newest and each next one is a minute older, while the numbers in the names
        // go up. Names and times thus give opposite orders, and finding 000000 in front shows that
        // the list goes by the files' times.
        fs::last_write_time(folder / name, now - std::chrono::minutes(i));
    }
    QMBackupsView page(app.get(), nullptr, &sweep, &notices, settings);
    page.show();
    // The page is waited for, whereas the sheet further down has its backups as soon as it is
    // shown.
    ASSERT_TRUE(qmtest::runUntil([&] { return page.model()->backups(shop.id).size() == total; }));
    qmtest::spin(std::chrono::milliseconds(30));
    // The model keeps every backup and only the number of rows built is limited, so a folder with
    // thousands of files does not make thousands of widgets.
    EXPECT_EQ(page.findChildren<QWidget*>(QStringLiteral("snapshotRow")).size(),
              static_cast<qsizetype>(qm::backups::rowsShown));
    EXPECT_EQ(child<QLabel>(&page, "moreBackups")->text(), "150 older backups aren\u2019t listed here");

    QMDatabaseBackupSheet sheet(shop, nullptr, nullptr);
    sheet.show();
    ASSERT_EQ(sheet.model()->backups().size(), total);
    EXPECT_EQ(child<QLabel>(&sheet, "moreSnapshots")->text(), "150 older backups aren\u2019t listed here");
    // The newest is listed first; the oldest is among those counted.
    EXPECT_EQ(sheet.model()->backups().front().url.filename(), "shop-2026-01-01-000000.sql");
    EXPECT_EQ(sheet.findChildren<QWidget*>(QStringLiteral("snapshotRow")).size(),
              static_cast<qsizetype>(qm::backups::rowsShown));
}

TEST_F(PageFixture, AFailedBackupShowsTheAlertAndDeletesNothing) {
    const auto shop = record("Shop", T::postgresql);
    app->setDatabases({shop});
    // With one backup to keep and two in the folder, a backup that succeeded would have a reason
    // to remove old ones. After the failure both must still be there: nothing may be removed
    // before a new backup exists.
    settings.set(QMPreferenceStore::Value(1), QMBackupSchedule::retentionKey);
    qmtest::writeFile(QMBackupService::folder(shop) / "shop-2026-01-01-000000.sql", "-- dump\n");
    qmtest::writeFile(QMBackupService::folder(shop) / "shop-2026-01-02-000000.sql", "-- dump\n");
    QMBackupsView page(app.get(), nullptr, &sweep, &notices, settings);
    page.show();
    qmtest::spin(std::chrono::milliseconds(30));
    // No engine is installed in this state folder: the dump tool is missing.
    qmtest::runOnGui(page.model()->backUp(shop));
    ASSERT_TRUE(page.model()->failure().has_value());
    EXPECT_EQ(*page.model()->failure(),
              "The pg_dump tool isn't available yet. Start the database once so Quillmere installs its engine.");
    auto* alert = child<QMessageBox>(&page, "backupFailed");
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(page.model()->backups(shop.id).size(), 2u);
    EXPECT_EQ(alert->text(), "Backup Failed");
    alert->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return !page.model()->failure(); }));

    // A restore that fails says so in its own words.
    qmtest::runOnGui(page.model()->restore({shop, page.model()->backups(shop.id).front()}));
    ASSERT_TRUE(page.model()->failure().has_value());
    // The same message box is used for both failures. Its title has to be set each time, or the
    // restore would be reported as a failed backup.
    ASSERT_TRUE(qmtest::runUntil([&] { return alert->isVisible(); }));
    EXPECT_EQ(alert->text(), "Restore Failed");
    alert->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return !page.model()->failure(); }));
}

}  // namespace

namespace {

// A statement pasted as one line of megabytes: the editor holds exactly what
// was pasted (showing only its start, which it doesn't lay out whole), Run
// runs exactly it, a key typed into it changes nothing, Copy copies all of
// it, Backspace clears it, and a statement of ordinary lines is still edited
// in the editor itself.
TEST_F(BrowserFixture, ALargeOneLineStatementIsHeldWholeAndRunAsPasted) {
    sql(database, "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT);");
    QMDatabaseBrowserSheet sheet(database, std::nullopt, nullptr, nullptr, settings);
    auto& model = opened(sheet);
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.selectedTable(); }));
    auto* editor = sheet.findChild<QMStatementEditor*>(QStringLiteral("statement"));
    ASSERT_NE(editor, nullptr);

    QString payload;
    // The text mixes letters of two and three bytes in UTF-8 with backslashes, double quotes and
    // semicolons. It has no single quote, because it goes between single quotes in the statement
    // below and must not end that literal.
    for (int i = 0; payload.size() < 5'000'000; ++i) payload += QStringLiteral("row %1 \u00e9\u4e16 \\ \"; ").arg(i);
    const QString statement = QStringLiteral("SELECT '") + payload + QStringLiteral("' AS pasted");
    // The paste lands between text typed before and after it.
    editor->setPlainText(QStringLiteral("SELECT 1"));
    // With everything selected, the paste replaces SELECT 1 completely, so what the editor then
    // holds must equal the pasted statement and nothing else.
    editor->selectAll();
    // The clipboard takes ownership of the data object. It must not be deleted or used for a
    // second paste, which is why a new one is made each time.
    auto* data = new QMimeData;
    data->setText(statement);
    QApplication::clipboard()->setMimeData(data);
    editor->setFocus();
    QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(editor->isHolding());
    EXPECT_EQ(editor->statement(), statement);
    EXPECT_EQ(model.statement(), statement.toStdString());
    // While holding, the editor's own text is a note and the first part of the statement, not the
    // statement. Code that needs what will run must ask statement(), since toPlainText gives only
    // this preview.
    EXPECT_LT(editor->toPlainText().size(), 2 * QMStatementEditor::shownStart);
    EXPECT_TRUE(editor->toPlainText().startsWith(QStringLiteral("[A statement of ")));
    EXPECT_TRUE(editor->toPlainText().contains(statement.left(QMStatementEditor::shownStart)));

    QTest::keyClick(editor, Qt::Key_X);
    EXPECT_EQ(model.statement(), statement.toStdString());
    // Emptied first, because the clipboard still has the text from the paste: without this the
    // check would pass even if Copy did nothing.
    QApplication::clipboard()->clear();
    QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(editor, Qt::Key_C, Qt::ControlModifier);
    // Compared inside EXPECT_TRUE so that a failure doesn't print two texts of five million
    // characters.
    EXPECT_TRUE(QApplication::clipboard()->text() == statement);
    QTest::mouseClick(child<QPushButton>(&sheet, "run"), Qt::LeftButton);
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && !model.result().rows.empty(); },
                                 std::chrono::milliseconds(60000)))
        << model.statementFailure().value_or("no failure");
    EXPECT_EQ(model.result().columns, std::vector<std::string>{"pasted"});
    ASSERT_EQ(model.result().rows.size(), 1u);
    EXPECT_TRUE(model.result().rows[0][0] == QMQueryCell(payload.toStdString()));
    EXPECT_EQ(editor->statement(), statement);

    // One Backspace drops the whole held statement, not its last character, and leaves an ordinary
    // empty editor.
    QTest::keyClick(editor, Qt::Key_Backspace);
    EXPECT_FALSE(editor->isHolding());
    EXPECT_EQ(model.statement(), "");
    EXPECT_EQ(editor->toPlainText(), "");

    // A paste that makes the line it lands in too long is held with the text
    // around it; one that keeps every line short is edited in place.
    const QString half(QMStatementEditor::longestEditedLine / 2 + 1, QLatin1Char('a'));
    // half is just over half the longest line allowed, so two of them on one line are too long and
    // one with a few characters around it is not. This statement already has one half on its first
    // line.
    const QString around = QStringLiteral("SELECT '") + half + QStringLiteral("';\nSELECT 2;");
    // Pasted alone, half joins the other on one line and is held. After "b" and a line break it
    // still meets the rest of the old line, so it is held too. With a line break behind it, it
    // stays apart from that rest, and every line is short enough to edit.
    for (const auto& [paste, held] : std::vector<std::pair<QString, bool>>{
             {half, true}, {QStringLiteral("b\n") + half, true}, {half + QStringLiteral("\n"), false},
             {QStringLiteral("\n") + half + QStringLiteral("\n"), false}}) {
        editor->setStatement(around);
        model.setStatement(around.toStdString());
        QTextCursor cursor = editor->textCursor();
        // Position 10 is after SELECT, the space, the quote and the first two letters a, so the
        // paste lands inside the literal. The same 10 is used below to build the text expected.
        cursor.setPosition(10);
        editor->setTextCursor(cursor);
        data = new QMimeData;
        data->setText(paste);
        QApplication::clipboard()->setMimeData(data);
        QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
        const QString whole = around.left(10) + paste + around.mid(10);
        EXPECT_EQ(editor->isHolding(), held) << paste.size();
        EXPECT_EQ(editor->statement(), whole) << paste.size();
        EXPECT_EQ(model.statement(), whole.toStdString()) << paste.size();
    }
    editor->setStatement(QString());

    // Many ordinary lines stay in the editor, edited as usual.
    QString lines;
    // Together these lines make a long text, but each one is short. Holding depends on the length
    // of a line, so this paste stays editable.
    for (int i = 0; i < 2000; ++i) lines += QStringLiteral("SELECT %1;\n").arg(i);
    model.setStatement("");
    data = new QMimeData;
    data->setText(lines);
    QApplication::clipboard()->setMimeData(data);
    QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(editor, Qt::Key_Z);
    EXPECT_FALSE(editor->isHolding());
    EXPECT_EQ(editor->toPlainText(), lines + QStringLiteral("z"));
    EXPECT_EQ(model.statement(), (lines + QStringLiteral("z")).toStdString());
}

// A value of any length is edited whole in the grid's editor, or, past what
// the editor lays out within a frame, opens no editor and the window says
// why: a key typed at its end stores exactly the value and the key, never a
// value cut at the line editor's default limit of 32,767 characters.
TEST_F(BrowserFixture, ALongValueIsEditedWholeOrOpensNoEditorAndSaysWhy) {
    sql(database, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);");
    // 32,767 is the line editor's default limit and 32,768 the first length it would cut. 100,000
    // is the longest value that can be edited here and 100,001 the first that is refused.
    for (const int length : {32767, 32768, 100000, 100001}) {
        // A JSON document with a character outside ASCII, as long as asked.
        std::string value = "{\"body\": \"\u00e9";
        while (value.size() < static_cast<std::size_t>(length) - 2) value += 'a' + value.size() % 26;
        // The loop stops two bytes short of the length and this fills it up. The accented letter
        // takes two bytes, so the text is then one character short, and the z put in before the
        // closing two characters makes up for it.
        value += "\"}";
        ASSERT_EQ(QString::fromStdString(value).size(), length - 1);
        value.insert(value.size() - 2, "z");
        ASSERT_EQ(QString::fromStdString(value).size(), length);
        sql(database, "DELETE FROM notes; INSERT INTO notes VALUES (1, '" + value + "');");
        QMDatabaseBrowserSheet sheet(database, std::nullopt, nullptr, nullptr, settings);
        auto& model = opened(sheet);
        ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows.size() == 1; }));
        // True for the longest value as well: the length isn't looked at here but when the editor
        // is about to open, so that the window can give the reason.
        ASSERT_TRUE(model.isCellEditable(0, 1)) << length;
        auto* grid = child<QTableView>(&sheet, "grid");
        Q_EMIT grid->doubleClicked(grid->model()->index(0, 1));
        // Inside this test the name stands for the lambda and hides the function above. It returns
        // one cell, and a NULL cell when the table has no row.
        const auto stored = [&] {
            auto query = QMDatabaseQuery::run("SELECT body FROM notes;", database, std::nullopt);
            const auto outcome = qmtest::runOnGui(qm::gui::onKit(nullptr, std::move(query)));
            return outcome.table.rows.empty() ? QMQueryCell() : outcome.table.rows[0][0];
        };
        if (length <= 100000) {
            ASSERT_TRUE(model.editing().has_value()) << length;
            auto* editor = child<QLineEdit>(&sheet, "cellEditor");
            ASSERT_NE(editor, nullptr);
            EXPECT_EQ(editor->text().toStdString(), value) << length;
            // Two Backspaces take off the closing quote and brace, then three characters are
            // typed, so the value grows by one. From 32,767 it passes the default limit, and from
            // 100,000 it ends at 100,001: the limit applies to opening a value, not to what is
            // typed into it.
            editor->end(false);
            QTest::keyClick(editor, Qt::Key_Backspace);
            QTest::keyClick(editor, Qt::Key_Backspace);
            QTest::keyClicks(editor, "!\"}");
            QTest::keyClick(editor, Qt::Key_Return);
            std::string expected = value.substr(0, value.size() - 2) + "!\"}";
            ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && !model.editing(); }));
            EXPECT_FALSE(model.writeError()) << *model.writeError();
            EXPECT_EQ(stored(), QMQueryCell(expected)) << length;
        } else {
            EXPECT_FALSE(model.editing().has_value());
            auto* refusal = child<QMessageBox>(&sheet, "editRefusal");
            ASSERT_TRUE(qmtest::runUntil([&] { return refusal->isVisible(); }));
            EXPECT_EQ(qmtest::shownText(refusal->informativeText()),
                      QStringLiteral("This value is %1 characters long, more than the %2 that can be edited here. It "
                                     "stays as it is: Copy Value copies all of it, and a statement below can change "
                                     "it.")
                          .arg(QLocale().toString(100001), QLocale().toString(100000)));
            refusal->button(QMessageBox::Ok)->click();
            ASSERT_TRUE(qmtest::runUntil([&] { return !model.editRefusal(); }));
            EXPECT_EQ(stored(), QMQueryCell(value));
            EXPECT_EQ(QMDatabaseBrowserModel::cellValueText(model.result(), 0, 1).toStdString(), value);
        }
    }
    // A value joining thousands of combining marks into one character is
    // refused too.
    sql(database, "DELETE FROM notes; INSERT INTO notes VALUES (1, 'a' || replace(hex(zeroblob(2000)), '00', '\u0301'));");
    // The 2,000 zero bytes become 4,000 digits, and each pair is replaced by one combining accent.
    // The value is 2,001 characters long, far below the length limit, so the refusal can only come
    // from more than 1,000 marks on one letter.
    QMDatabaseBrowserSheet sheet(database, std::nullopt, nullptr, nullptr, settings);
    auto& model = opened(sheet);
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.result().rows.size() == 1; }));
    model.beginEditing(0, 1);
    EXPECT_FALSE(model.editing().has_value());
    ASSERT_TRUE(model.editRefusal().has_value());
    EXPECT_TRUE(model.editRefusal()->startsWith(
        QStringLiteral("This value joins more than %1 combining marks").arg(QLocale().toString(1000))))
        << model.editRefusal()->toStdString();
}

// The statement bar runs exactly what was typed or pasted: a no-break space
// stays one, a line separator stays one, a line break typed with Shift+Return
// is a line feed, and what the editor's document can't keep (a carriage
// return, a paragraph separator) or lay out within a frame (thousands of
// combining marks on one character) is held whole and run as it is.
TEST_F(BrowserFixture, TheStatementBarRunsExactlyWhatWasTyped) {
    // The two labels differ in one character: a no-break space in row 1 and an ordinary space in
    // row 2. They look alike on screen, and a statement that lost the difference would find the
    // wrong row.
    sql(database, "CREATE TABLE prices (id INTEGER PRIMARY KEY, label TEXT);"
                  "INSERT INTO prices VALUES (1, '10\u00a0\u20ac'), (2, '10 \u20ac');");
    QMDatabaseBrowserSheet sheet(database, std::nullopt, nullptr, nullptr, settings);
    auto& model = opened(sheet);
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && model.selectedTable(); }));
    auto* editor = sheet.findChild<QMStatementEditor*>(QStringLiteral("statement"));
    ASSERT_NE(editor, nullptr);
    editor->setFocus();
    // The table list, the grid and the statement bar are named for assistive technology.
    EXPECT_EQ(editor->accessibleName(), "Statement");
    EXPECT_EQ(child<QWidget>(&sheet, "tables")->accessibleName(), "Tables");
    EXPECT_EQ(child<QWidget>(&sheet, "grid")->accessibleName(), "Rows");

    // Typed key by key, each character as its key's text (as a keyboard
    // layout gives a no-break space or a euro sign): the WHERE matches the
    // row of the no-break space only.
    const auto type = [&](const QString& text) {
        for (const QChar c : text) {
            // The key code is 0, so the editor has nothing but the event's text to go by and must
            // insert that character unchanged.
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(editor, &press);
            QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(editor, &release);
        }
    };
    editor->setStatement(QString());
    type(QStringLiteral("SELECT id FROM prices WHERE label = '10\u00a0\u20ac'"));
    EXPECT_EQ(editor->statement(), QStringLiteral("SELECT id FROM prices WHERE label = '10\u00a0\u20ac'"));
    EXPECT_FALSE(editor->isHolding());
    // Return without Shift runs the statement and adds no line break. The answer must be row 1
    // alone; had the no-break space become a plain one, it would be row 2.
    QTest::keyClick(editor, Qt::Key_Return);
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && !model.selectedTable(); }));
    EXPECT_EQ(model.result().rows, (Rows{{std::string("1")}}));

    // Starts from an empty editor each time, so a statement held from the last case can't mix with
    // the new one, and then pastes through the clipboard as a user would.
    const auto pasted = [&](const QString& text) {
        editor->setStatement(QString());
        auto* data = new QMimeData;
        data->setText(text);
        QApplication::clipboard()->setMimeData(data);
        QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
    };
    const QString marks = QStringLiteral("a") + QString(16000, QChar(0x0301));
    const std::tuple<QString, bool> cases[] = {
        {QStringLiteral("no\u00a0break"), false},
        {QStringLiteral("line\u2028separator"), false},
        {QStringLiteral("two\nlines"), false},
        {QStringLiteral("paragraph\u2029separator"), true},
        {QStringLiteral("carriage\r\nreturn"), true},
        {QStringLiteral("lone\rreturn"), true},
        {marks, true},
    };
    for (const auto& [value, held] : cases) {
        const QString statement = QStringLiteral("SELECT '") + value + QStringLiteral("' AS v");
        pasted(statement);
        EXPECT_EQ(editor->isHolding(), held) << value.left(40).toStdString();
        EXPECT_TRUE(editor->statement() == statement) << value.left(40).toStdString();
        EXPECT_TRUE(model.statement() == statement.toStdString()) << value.left(40).toStdString();
        // The value must come back from sqlite3 exactly as it was pasted. It differs in each case,
        // so the wait below can't be satisfied by the rows of the case before.
        const Rows expected{{value.toStdString()}};
        model.run();
        // Compared, not printed: a value may be megabytes of marks.
        EXPECT_TRUE(qmtest::runUntil([&] {
            // A failed statement ends the wait as well; otherwise it would run to the time limit
            // before the reason could be reported.
            return settled(model) && (model.result().rows == expected || model.statementFailure());
        })) << value.left(40).toStdString();
        EXPECT_FALSE(model.statementFailure()) << model.statementFailure()->substr(0, 200);
        EXPECT_TRUE(model.result().rows == expected) << value.left(40).toStdString();
    }

    // Shift+Return ends a line with a line feed, not a line separator.
    editor->setStatement(QString());
    type(QStringLiteral("SELECT 'a"));
    QTest::keyClick(editor, Qt::Key_Return, Qt::ShiftModifier);
    type(QStringLiteral("b' AS v"));
    EXPECT_EQ(editor->statement(), QStringLiteral("SELECT 'a\nb' AS v"));
    EXPECT_EQ(model.statement(), "SELECT 'a\nb' AS v");
    // Copying a selection copies its characters as they are.
    editor->setStatement(QStringLiteral("x\u00a0y\u2028z"));
    // Qt's own plain-text copy turns a no-break space into a space and a line separator into a
    // line feed, so the editor must provide the text of a copied selection itself.
    editor->selectAll();
    QTest::keyClick(editor, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("x\u00a0y\u2028z"));
}

// A key typed in a long statement hands the model nothing: the statement is
// read from the editor once, when it runs.
TEST_F(BrowserFixture, AKeyInALongStatementCopiesNothingUntilItRuns) {
    QMDatabaseBrowserSheet sheet(database, std::nullopt, nullptr, nullptr, settings);
    auto& model = opened(sheet);
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model); }));
    auto* editor = sheet.findChild<QMStatementEditor*>(QStringLiteral("statement"));
    auto* run = child<QPushButton>(&sheet, "run");
    QString lines;
    // These lines are SQL comments, so sqlite3 has only the last line to run. That line ends in an
    // open comment too, and the letters typed after it change the statement without changing its
    // result.
    for (int i = 0; lines.size() < 5'000'000; ++i) lines += QStringLiteral("-- line %1\n").arg(i);
    lines += QStringLiteral("SELECT 1 AS one -- ");
    editor->setFocus();
    auto* data = new QMimeData;
    data->setText(lines);
    QApplication::clipboard()->setMimeData(data);
    QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
    EXPECT_FALSE(editor->isHolding());
    int reads = 0;
    // Takes the place of the source the model reads the statement from. It returns the same text
    // and counts the calls, so the test can see when the editor's five million characters are
    // copied.
    model.setStatementSource([&] {
        ++reads;
        return editor->statement().toStdString();
    });
    for (int i = 0; i < 20; ++i) QTest::keyClick(editor, Qt::Key_X);
    EXPECT_EQ(reads, 0);
    // The button is enabled although the statement has not been read, so whether there is
    // something to run must be known without copying the text.
    EXPECT_TRUE(run->isEnabled());
    QTest::keyClick(editor, Qt::Key_Return);
    ASSERT_TRUE(qmtest::runUntil([&] { return settled(model) && !model.result().rows.empty(); },
                                 std::chrono::milliseconds(60000)))
        << model.statementFailure().value_or("");
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(model.statement(), (lines + QString(20, QLatin1Char('x'))).toStdString());
    // Asking the model for its statement after the run did not read the editor again: the text
    // taken when the run began is kept, with the 20 typed letters in it.
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(model.result().rows, (Rows{{std::string("1")}}));
}

}  // namespace
