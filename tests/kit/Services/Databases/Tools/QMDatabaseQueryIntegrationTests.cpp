// The table browser against a real SQLite file through /usr/bin/sqlite3.

#include "Services/Databases/Tools/QMDatabaseQuery.hpp"
#include "Services/Databases/Tools/QMSQLQuoting.hpp"
#include "Services/Databases/Tools/QMSingleRowWrite.hpp"

#include "QMTestAsync.hpp"
#include "QMQueryTestSupport.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

namespace {

using Q = QMDatabaseQuery;
using Kind = QMQueryOutcome::Kind;
using Rows = std::vector<std::vector<QMQueryCell>>;

class SQLiteQuery : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists("/usr/bin/sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
        database = QMDatabase(QMUUID::random(), "shop", QMDatabaseType::sqlite, std::int64_t{0},
                              QMDatabaseStatus::running, "127.0.0.1", std::nullopt, std::nullopt,
                              (state.path() / "my shop.sqlite").string());
        ASSERT_EQ(run("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, note TEXT);"
                      "CREATE TABLE \"we\"\"ird\" (a TEXT, b TEXT, PRIMARY KEY (b, a));"
                      "INSERT INTO items (name, note) VALUES ('tea', 'it''s hot'), ('cake', NULL), ('jam', 'x');")
                      .kind,
                  Kind::acknowledged);
    }

    QMQueryOutcome run(const std::string& sql) { return qmtest::runAwaitable(Q::run(sql, database, std::nullopt)); }

    qmtest::TempStateDir state;
    QMDatabase database;
};

TEST_F(SQLiteQuery, BrowsesAndEditsATable) {
    EXPECT_EQ(qmtest::runAwaitable(Q::tables(database, std::nullopt)),
              (Q::TablesOutcome{std::nullopt, {"items", "we\"ird"}}));
    EXPECT_EQ(qmtest::runAwaitable(Q::rowCount("items", database, std::nullopt)), 3);
    EXPECT_EQ(qmtest::runAwaitable(Q::primaryKey("items", database, std::nullopt)), std::vector<std::string>{"id"});
    EXPECT_EQ(qmtest::runAwaitable(Q::primaryKey("we\"ird", database, std::nullopt)),
              (std::vector<std::string>{"b", "a"}));

    auto preview = qmtest::runAwaitable(Q::preview("items", database, std::nullopt));
    ASSERT_EQ(preview.kind, Kind::result);
    EXPECT_EQ(preview.table.columns, (std::vector<std::string>{"id", "name", "note"}));
    EXPECT_EQ(preview.table.rows, (Rows{{"1", "tea", "it's hot"}, {"2", "cake", std::nullopt}, {"3", "jam", "x"}}));

    EXPECT_EQ(qmtest::runAwaitable(Q::update("items", "note", "a 'quoted' \\ value", {{"id", "2"}}, database, std::nullopt)),
              QMQueryOutcome::acknowledged(""));
    EXPECT_EQ(qmtest::runAwaitable(Q::update("items", "name", std::nullopt, {{"id", "3"}}, database, std::nullopt)),
              QMQueryOutcome::acknowledged(""));
    EXPECT_EQ(qmtest::runAwaitable(Q::deleteRow("items", {{"id", "1"}}, database, std::nullopt)),
              QMQueryOutcome::acknowledged(""));
    auto after = run("SELECT id, name IS NULL AS unnamed, note FROM items ORDER BY id;");
    ASSERT_EQ(after.kind, Kind::result);
    EXPECT_EQ(after.table.rows, (Rows{{"2", "0", "a 'quoted' \\ value"}, {"3", "1", "x"}}));
}

TEST_F(SQLiteQuery, ValuesWithTabsAndLineBreaksStayInTheirCellsAndNullIsToldApart) {
    ASSERT_EQ(run("DELETE FROM items; INSERT INTO items VALUES (1, 'a' || char(9) || 'b', NULL), "
                  "(2, 'x' || char(10) || 'y' || char(13) || char(10), ''), (3, 'NULL', 'say \"hi\", then,');")
                  .kind,
              Kind::acknowledged);
    const auto preview = qmtest::runAwaitable(Q::preview("items", database, std::nullopt));
    ASSERT_EQ(preview.kind, Kind::result) << preview.message;
    EXPECT_EQ(preview.table.rows, (Rows{{"1", "a\tb", std::nullopt}, {"2", "x\ny\r\n", ""},
                                        {"3", "NULL", "say \"hi\", then,"}}));
}

TEST_F(SQLiteQuery, PreviewStopsAtTwoHundredRows) {
    ASSERT_EQ(run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
                  "INSERT INTO items (name) SELECT 'row' || i FROM n;")
                  .kind,
              Kind::acknowledged);
    EXPECT_EQ(qmtest::runAwaitable(Q::rowCount("items", database, std::nullopt)), 253);
    const auto preview = qmtest::runAwaitable(Q::preview("items", database, std::nullopt));
    ASSERT_EQ(preview.kind, Kind::result);
    EXPECT_EQ(preview.table.rows.size(), 200u);
}

TEST_F(SQLiteQuery, FailuresCarryTheEnginesMessage) {
    const auto missing = run("SELECT * FROM nowhere;");
    ASSERT_EQ(missing.kind, Kind::failed);
    EXPECT_NE(missing.message.find("no such table: nowhere"), std::string::npos) << missing.message;
    EXPECT_FALSE(qmtest::runAwaitable(Q::rowCount("nowhere", database, std::nullopt)));
    EXPECT_TRUE(qmtest::runAwaitable(Q::primaryKey("nowhere", database, std::nullopt)).empty());
    // A table whose name is an injection attempt is only ever a name.
    const auto injected = qmtest::runAwaitable(Q::preview("items\"; DROP TABLE items; --", database, std::nullopt));
    EXPECT_EQ(injected.kind, Kind::failed);
    EXPECT_EQ(qmtest::runAwaitable(Q::rowCount("items", database, std::nullopt)), 3);
}

// Typed statements read as sqlite3 printed them: a header in capitals, rows
// that read like tags, rows after a write, a semicolon in a value.
TEST_F(SQLiteQuery, TypedStatementsReadAsTheClientPrintedThem) {
    ASSERT_EQ(run("CREATE TABLE grades (id int PRIMARY KEY, \"GRADE\" text); "
                  "INSERT INTO grades VALUES (1, 'A'), (2, 'B'), (3, 'C');")
                  .kind,
              Kind::acknowledged);
    const auto grades = [](std::vector<std::string> cells) { return qmtest::columnResult("GRADE", std::move(cells)); };
    const std::pair<std::string, QMQueryOutcome> cases[] = {
        {"SELECT \"GRADE\" FROM grades ORDER BY id;", grades({"A", "B", "C"})},
        {"SELECT \"GRADE\" FROM grades WHERE \"GRADE\" <> 'x;y' ORDER BY id;", grades({"A", "B", "C"})},
        {"SELECT 'INSERT 0 1' AS \"GRADE\";", grades({"INSERT 0 1"})},
        {"UPDATE grades SET \"GRADE\" = 'Pass' WHERE id = 2; SELECT \"GRADE\" FROM grades ORDER BY id;",
         grades({"A", "Pass", "C"})},
        {"UPDATE grades SET \"GRADE\" = 'B' WHERE id = 2;", QMQueryOutcome::acknowledged("")},
    };
    for (const auto& [statement, outcome] : cases) EXPECT_EQ(run(statement), outcome) << statement;

    // Each statement's rows are a table of their own: the second header is
    // never a row of the first, nor a column lost.
    auto twoTables = QMQueryOutcome::result({{"b", "c"}, {{"2", "3"}}, {}});
    twoTables.message = "The statements returned 2 tables; this is the last of them.";
    EXPECT_EQ(run("SELECT 1 AS a; SELECT 2 AS b, 3 AS c;"), twoTables);
    auto values = QMQueryOutcome::result(
        {{"v", "w"}, {{std::nullopt, ""}, {"NULL", "<TR><TH>x</TH>\n</TR>"}, {"a\r\n&amp;'\"", "<TD>"}}, {}});
    values.message = twoTables.message;
    EXPECT_EQ(run("SELECT \"GRADE\" FROM grades WHERE id = 1; SELECT NULL AS v, '' AS w UNION ALL SELECT 'NULL', "
                  "'<TR><TH>x</TH>' || char(10) || '</TR>' UNION ALL SELECT 'a' || char(13, 10) || '&amp;''\"', '<TD>';"),
              values);
}

// A batch that ends inside a transaction it never committed is rolled back
// as sqlite3 closes: the outcome says so, asked of sqlite3 itself after the
// batch, whatever the batch's last characters were.
TEST_F(SQLiteQuery, ABatchLeftInsideATransactionSaysItsChangesWereUndone) {
    const struct {
        const char* statement;
        Kind kind;
        bool undone;
        const char* name;  // of item 1 afterwards
    } cases[] = {
        {"BEGIN; UPDATE items SET name = 'left open' WHERE id = 1;", Kind::acknowledged, true, "tea"},
        {"BEGIN; UPDATE items SET name = 'unended' WHERE id = 1", Kind::acknowledged, true, "tea"},
        {"BEGIN; SELECT name FROM items WHERE id = 1;", Kind::result, true, "tea"},
        {"BEGIN; UPDATE items SET name = 'committed' WHERE id = 1; COMMIT;", Kind::acknowledged, false, "committed"},
        {"UPDATE items SET name = 'tea' WHERE id = 1 -- a comment to the end", Kind::acknowledged, false, "tea"},
        {"SELECT name FROM items WHERE id = 1;", Kind::result, false, "tea"},
        {"SAVEPOINT s; UPDATE items SET name = 'saved' WHERE id = 1;", Kind::acknowledged, true, "tea"},
        // A batch that fails inside its transaction says its own error.
        {"BEGIN; UPDATE items SET name = 'x' WHERE id = 1; SELECT * FROM nowhere;", Kind::failed, false, "tea"},
        // Left inside a string or a comment, the batch swallows the question whole.
        {"BEGIN; UPDATE items SET name = 'x", Kind::failed, false, "tea"},
        {"BEGIN; UPDATE items SET name = [x", Kind::failed, false, "tea"},
    };
    for (const auto& c : cases) {
        const auto outcome = run(c.statement);
        EXPECT_EQ(outcome.kind, c.kind) << c.statement << ": " << outcome.message;
        EXPECT_EQ(outcome.transactionUndone, c.undone) << c.statement;
        EXPECT_EQ(outcome.message.find("ATTACH"), std::string::npos) << outcome.message;
        if (c.kind == Kind::failed) EXPECT_EQ(outcome.message.find("qm"), std::string::npos) << outcome.message;
        if (c.kind == Kind::result) EXPECT_EQ(outcome.table.columns, std::vector<std::string>{"name"}) << c.statement;
        EXPECT_EQ(run("SELECT name FROM items WHERE id = 1;").table.rows, (Rows{{c.name}})) << c.statement;
    }
    // Nothing of the question stays in the file.
    EXPECT_EQ(run("PRAGMA database_list;").table.rows.size(), 1u);
}

// A batch that ends inside a comment swallows the question after it without
// an error: sqlite3 ends well and rolls back what the batch left open. The
// outcome never says that all went well, but that this could not be asked
// (whether its changes were kept or not).
TEST_F(SQLiteQuery, ABatchEndingInsideACommentSaysItsTransactionCouldNotBeAsked) {
    const struct {
        const char* statement;
        bool asked;
        const char* name;  // of item 1 afterwards
    } cases[] = {
        {"BEGIN; UPDATE items SET name = 'left open' WHERE id = 1; /* a note to the end", false, "tea"},
        {"UPDATE items SET name = 'kept' WHERE id = 1; /* a note\n over lines", false, "kept"},
        {"UPDATE items SET name = 'tea' WHERE id = 1; /* a note */", true, "tea"},
    };
    for (const auto& c : cases) {
        const auto outcome = run(c.statement);
        EXPECT_EQ(outcome.kind, Kind::acknowledged) << c.statement << ": " << outcome.message;
        EXPECT_FALSE(outcome.transactionUndone) << c.statement;
        EXPECT_EQ(outcome.notices.find(Q::transactionNotAsked) != std::string::npos, !c.asked)
            << c.statement << ": " << outcome.notices;
        EXPECT_EQ(run("SELECT name FROM items WHERE id = 1;").table.rows, (Rows{{c.name}})) << c.statement;
    }
}

// ~/.sqliterc (in a HOME of its own) would go on past failures and change
// the output mode; it is never read.
TEST_F(SQLiteQuery, NeverReadsTheUsersStartupFile) {
    qmtest::TempDir home;
    qmtest::writeFile(home / ".sqliterc", ".bail off\n.headers off\n.mode line\n.nullvalue NULL\n");
    const qmtest::ScopedEnv homeVariable("HOME", home.path().string());
    EXPECT_EQ(run("INSERT INTO items (id, name) VALUES (1, 'again'); INSERT INTO items (id, name) VALUES (9, 'nine');")
                  .kind,
              Kind::failed);
    EXPECT_EQ(run("SELECT id, note FROM items ORDER BY id;"),
              QMQueryOutcome::result({{"id", "note"}, {{"1", "it's hot"}, {"2", std::nullopt}, {"3", "x"}}, {}}));
}

TEST_F(SQLiteQuery, StatementsOfAnySizeOrFormReachTheClientWhole) {
    // A comment first, where the client reads its options.
    const auto commented = run("-- list rows\nSELECT name FROM items ORDER BY id;");
    ASSERT_EQ(commented.kind, Kind::result) << commented.message;
    EXPECT_EQ(commented.table.rows, (Rows{{"tea"}, {"cake"}, {"jam"}}));

    // A megabyte of quotes, backslashes, tabs, line ends of every kind and
    // text the client's line reader knows, far beyond what an argument holds.
    std::string big;
    while (big.size() < (1u << 20)) big += "it's \\ \"q\";\r\n\t-- x\r\r\n.tables\r\u00e9\n";
    const std::string key = "k'\r\n";
    ASSERT_EQ(run("CREATE TABLE notes (k TEXT PRIMARY KEY, v TEXT); INSERT INTO notes VALUES (" +
                  qm::sql::literal(key, QMDatabaseType::sqlite) + ", 'small');")
                  .kind,
              Kind::acknowledged);
    EXPECT_EQ(qmtest::runAwaitable(QMSingleRowWrite::update("notes", "v", big, {{"k", key}}, database, std::nullopt)),
              QMQueryOutcome::acknowledged(""));
    EXPECT_EQ(run("INSERT INTO notes VALUES ('typed', " + qm::sql::literal(big, QMDatabaseType::sqlite) + ");").kind,
              Kind::acknowledged);
    const auto preview = qmtest::runAwaitable(Q::preview("notes", database, std::nullopt));
    ASSERT_EQ(preview.kind, Kind::result) << preview.message;
    EXPECT_TRUE(preview.table.rows == (Rows{{key, big}, {"typed", big}})) << "the values came back changed";

    // Cut at its NUL this would delete row 2; it is never run.
    EXPECT_EQ(run(std::string("DELETE FROM items WHERE id = 2") + '\0' + " AND id = 999;"),
              QMQueryOutcome::failed(Q::nulRefusal));
    EXPECT_EQ(qmtest::runAwaitable(Q::rowCount("items", database, std::nullopt)), 3);
}

// A value larger than what is read of the client's output sits beside a
// short key that starts like another row's: the preview asks for a shorter
// value, says so, and the row can't be named; deleting the other row deletes
// exactly that one. A typed SELECT of it is refused, never shown cut.
TEST_F(SQLiteQuery, AValueBeyondTheOutputBoundIsNeverReadAsWhole) {
    ASSERT_EQ(run("CREATE TABLE docs (body TEXT, name TEXT PRIMARY KEY);"
                  "INSERT INTO docs VALUES (replace(hex(zeroblob(33554424)), '00', 'xx') || 'x', 'alexander');"
                  "INSERT INTO docs VALUES ('small doc', 'alex');")
                  .kind,
              Kind::acknowledged);
    ASSERT_EQ(run("SELECT length(body) FROM docs WHERE name = 'alexander';"),
              qmtest::columnResult("length(body)", {"67108849"}));
    const auto preview = qmtest::runAwaitable(Q::preview("docs", database, std::nullopt));
    ASSERT_EQ(preview.kind, Kind::result) << preview.message;
    ASSERT_EQ(preview.table.rows.size(), 2u);
    EXPECT_EQ(preview.table.rows[0][1], "alexander");
    ASSERT_TRUE(preview.table.form(0, 0) && preview.table.form(0, 0)->shortened);
    EXPECT_EQ(preview.table.form(0, 0)->length, 67108849);
    EXPECT_EQ(preview.table.rows[0][0]->size(), static_cast<std::size_t>(Q::wholeValueLimit));
    EXPECT_TRUE(Q::rowKey(preview.table, 0, {"name"}).empty()) << "a shortened row can be named";
    EXPECT_EQ(preview.table.rows[1], (std::vector<QMQueryCell>{"small doc", "alex"}));

    const auto alex = qmtest::keyOf(preview.table, "name", "alex");
    ASSERT_EQ(alex, (std::vector<Q::QMRowKey>{{"name", "alex"}}));
    EXPECT_EQ(qmtest::runAwaitable(QMSingleRowWrite::deleteRow("docs", alex, database, std::nullopt)),
              QMQueryOutcome::acknowledged(""));
    EXPECT_EQ(run("SELECT name, length(body) FROM docs;"),
              QMQueryOutcome::result({{"name", "length(body)"}, {{"alexander", "67108849"}}, {}}));

    // A typed statement that printed more than is read ran all the same: it
    // is told as run, never as failed (run again, it would write twice); one
    // that failed after printing so much names its error.
    EXPECT_EQ(run("SELECT body, name FROM docs;"), QMQueryOutcome::acknowledged(Q::ranOutputTooLarge));
    EXPECT_EQ(run("INSERT INTO docs VALUES ('once', 'written'); SELECT body FROM docs;"),
              QMQueryOutcome::acknowledged(Q::ranOutputTooLarge));
    EXPECT_EQ(run("SELECT count(*) FROM docs WHERE name = 'written';"), qmtest::columnResult("count(*)", {"1"}));
    const auto failed = run("SELECT body FROM docs; SELECT * FROM nowhere;");
    ASSERT_EQ(failed.kind, Kind::failed);
    EXPECT_EQ(failed.message, std::string("Parse error near line 1: no such table: nowhere\n") + Q::outputTooLargeToShow)
        << failed.message;
}

// Two hundred rows of a megabyte don't fit in what is read: the preview asks
// again for shorter values and shows every row, none of them editable; with a
// smaller bound still, it says the rows are too large instead of showing a part.
TEST_F(SQLiteQuery, RowsBeyondTheOutputBoundAreReadShortened) {
    ASSERT_EQ(run("CREATE TABLE pages (id INTEGER PRIMARY KEY, body TEXT);"
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                  "INSERT INTO pages SELECT i, replace(hex(zeroblob(524288)), '00', 'pp') FROM n;")
                  .kind,
              Kind::acknowledged);
    const auto preview = qmtest::runAwaitable(Q::preview("pages", database, std::nullopt));
    ASSERT_EQ(preview.kind, Kind::result) << preview.message;
    ASSERT_EQ(preview.table.rows.size(), 200u);
    const auto shortened = Q::previewBudget / (Q::previewLimit * 2);
    for (std::size_t row = 0; row < 200; ++row) {
        ASSERT_TRUE(preview.table.form(row, 1) && preview.table.form(row, 1)->shortened) << row;
        EXPECT_EQ(preview.table.form(row, 1)->length, 1048576);
        EXPECT_EQ(preview.table.rows[row][1]->size(), static_cast<std::size_t>(shortened));
        EXPECT_TRUE(Q::rowKey(preview.table, row, {"id"}).empty());
    }
    EXPECT_EQ(qmtest::runAwaitable(Q::preview("pages", database, std::nullopt, 1u << 20)),
              QMQueryOutcome::failed(Q::outputTooLarge));
}

// SQLite keeps bytes in any column: keys that differ only in bytes that aren't
// text, or past a NUL, are each read byte for byte, shown readably, and
// written back as binary literals naming exactly their row.
TEST_F(SQLiteQuery, BinaryKeysNameExactlyTheirRow) {
    ASSERT_EQ(run("CREATE TABLE blobs (id BLOB PRIMARY KEY, v TEXT);"
                  "INSERT INTO blobs VALUES (X'0041', 'nul a'), (X'2041', 'space a'), (X'FF', 'ff'), "
                  "(X'EFBFBD', 'replacement'), (X'00112233445566778899AABBCCDDEEFF', 'uuid'), ('text', 'text');")
                  .kind,
              Kind::acknowledged);
    const auto preview = qmtest::runAwaitable(Q::preview("blobs", database, std::nullopt));
    ASSERT_EQ(preview.kind, Kind::result) << preview.message;
    std::vector<QMQueryCell> shown;
    for (const auto& row : preview.table.rows) shown.push_back(row[0]);
    EXPECT_EQ(shown, (std::vector<QMQueryCell>{"0x0041", "0x2041", "0xFF", "0xEFBFBD",
                                               "00112233-4455-6677-8899-AABBCCDDEEFF", "text"}));
    for (const auto& [id, value] : std::vector<std::pair<std::string, std::string>>{
             {"0x0041", "edited nul a"}, {"0xFF", "edited ff"}, {"00112233-4455-6677-8899-AABBCCDDEEFF", "edited"}})
        EXPECT_EQ(qmtest::runAwaitable(
                      QMSingleRowWrite::update("blobs", "v", value, qmtest::keyOf(preview.table, "id", id), database, std::nullopt)),
                  QMQueryOutcome::acknowledged(""))
            << id;
    EXPECT_EQ(qmtest::runAwaitable(
                  QMSingleRowWrite::deleteRow("blobs", qmtest::keyOf(preview.table, "id", "0x2041"), database, std::nullopt)),
              QMQueryOutcome::acknowledged(""));
    EXPECT_EQ(qmtest::runAwaitable(
                  QMSingleRowWrite::deleteRow("blobs", qmtest::keyOf(preview.table, "id", "0xEFBFBD"), database, std::nullopt)),
              QMQueryOutcome::acknowledged(""));
    EXPECT_EQ(run("SELECT hex(id), v FROM blobs ORDER BY id;"),
              QMQueryOutcome::result({{"hex(id)", "v"},
                                      {{"74657874", "text"},
                                       {"00112233445566778899AABBCCDDEEFF", "edited"},
                                       {"0041", "edited nul a"},
                                       {"FF", "edited ff"}},
                                      {}}));
}

}  // namespace
