// The table browser, backups and restores against the distribution's real
// engines, each started once per suite in a temporary state folder on a free
// port (this program runs as an unprivileged user; see the engine tests beside
// this file).

#include "QMDatabaseTestSupport.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Backups/QMBackupService.hpp"
#include "Services/Databases/Engines/QMEngineAdmin.hpp"
#include "Services/Databases/Tools/QMDatabaseQuery.hpp"
#include "Services/Databases/Tools/QMSQLQuoting.hpp"
#include "Services/Databases/Tools/QMSingleRowWrite.hpp"
#include "Services/Databases/Restore/QMDatabaseRestorer.hpp"

#include "QMQueryTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>

namespace {

namespace fs = std::filesystem;
using Q = QMDatabaseQuery;
using Kind = QMQueryOutcome::Kind;
using Rows = std::vector<std::vector<QMQueryCell>>;

const std::string kPassword = R"(it's a \ $$ pass"word)";

template <QMDatabaseType type>
class ToolsEngineTest : public ::testing::Test {
protected:
    // One provisioned engine for a whole suite; the tools find it through the
    // state folder, as they do in the programs.
    static inline qmtest::RealEngine engine;
    static void SetUpTestSuite() {
        engine.start(type, QMDatabase(QMUUID::random(), "Shop Tools", type, std::nullopt, QMDatabaseStatus::stopped,
                                      "127.0.0.1", "dev", kPassword, "shop_tools"));
    }
    static void TearDownTestSuite() { engine.stop(); }
    void SetUp() override {
        if (!engine.missing.empty()) GTEST_SKIP() << engine.missing;
        ASSERT_TRUE(engine.setupError.empty()) << engine.setupError;
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return engine.harness->run(std::move(task));
    }
    QMQueryOutcome sql(const std::string& statement) { return run(Q::run(statement, engine.database, std::nullopt)); }
    Rows rows(const std::string& statement) {
        const auto outcome = sql(statement);
        EXPECT_EQ(outcome.kind, Kind::result) << outcome.message;
        return outcome.table.rows;
    }

    // Browses and edits a table of three rows.
    void browseAndEdit(const std::string& updateTag, const std::string& deleteTag) {
        const auto& db = engine.database;
        ASSERT_EQ(sql("CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR(40), note VARCHAR(40));").kind,
                  Kind::acknowledged);
        ASSERT_EQ(sql("INSERT INTO items VALUES (1, 'tea', 'hot'), (2, 'cake', NULL), (3, 'jam', 'x');").kind,
                  Kind::acknowledged);
        EXPECT_EQ(run(Q::tables(db, std::nullopt)), (Q::TablesOutcome{std::nullopt, {"items"}}));
        EXPECT_EQ(run(Q::rowCount("items", db, std::nullopt)), 3);
        EXPECT_EQ(run(Q::primaryKey("items", db, std::nullopt)), std::vector<std::string>{"id"});
        const auto preview = run(Q::preview("items", db, std::nullopt));
        ASSERT_EQ(preview.kind, Kind::result) << preview.message;
        EXPECT_EQ(preview.table.columns, (std::vector<std::string>{"id", "name", "note"}));
        EXPECT_EQ(preview.table.rows.size(), 3u);

        EXPECT_EQ(run(Q::update("items", "name", "it's \\ new", {{"id", "2"}}, db, std::nullopt)),
                  QMQueryOutcome::acknowledged(updateTag));
        EXPECT_EQ(run(Q::update("items", "note", std::nullopt, {{"id", "3"}}, db, std::nullopt)),
                  QMQueryOutcome::acknowledged(updateTag));
        // Listed in key order, an edited row where it was (PostgreSQL stores it anew at the end).
        const auto ordered = run(Q::preview("items", db, std::nullopt, std::vector<std::string>{"id"}));
        ASSERT_EQ(ordered.kind, Kind::result) << ordered.message;
        std::vector<QMQueryCell> ids;
        for (const auto& row : ordered.table.rows) ids.push_back(row.at(0));
        EXPECT_EQ(ids, (std::vector<QMQueryCell>{"1", "2", "3"}));
        EXPECT_EQ(run(Q::deleteRow("items", {{"id", "1"}}, db, std::nullopt)), QMQueryOutcome::acknowledged(deleteTag));
        EXPECT_EQ(rows("SELECT id, name, note IS NULL FROM items ORDER BY id;"),
                  (Rows{{"2", "it's \\ new", type == QMDatabaseType::postgresql ? "t" : "1"},
                        {"3", "jam", type == QMDatabaseType::postgresql ? "t" : "1"}}));

        // Tabs and line breaks stay in their cells, NULL is not empty text.
        ASSERT_EQ(sql("CREATE TABLE tricky (id INTEGER PRIMARY KEY, a VARCHAR(40), b VARCHAR(40));").kind,
                  Kind::acknowledged);
        ASSERT_EQ(sql("INSERT INTO tricky VALUES (1, 'a\tb', NULL), (2, 'x\ny\r\n', ''), (3, 'NULL', 'back\\\\slash'), "
                      "(4, '\"q\", <field>', 'ID');")
                      .kind,
                  Kind::acknowledged);
        const auto tricky = run(Q::preview("tricky", db, std::nullopt));
        ASSERT_EQ(tricky.kind, Kind::result) << tricky.message;
        EXPECT_EQ(tricky.table.columns, (std::vector<std::string>{"id", "a", "b"}));
        const std::string backslash = type == QMDatabaseType::mysql ? "back\\slash" : "back\\\\slash";
        EXPECT_EQ(tricky.table.rows, (Rows{{"1", "a\tb", std::nullopt}, {"2", "x\ny\r\n", ""}, {"3", "NULL", backslash},
                                           {"4", "\"q\", <field>", "ID"}}));
        const std::string upper = type == QMDatabaseType::mysql ? "`ID`" : "\"ID\"";
        ASSERT_EQ(sql("CREATE TABLE nothing_yet (" + upper + " INTEGER);").kind, Kind::acknowledged);
        const auto empty = run(Q::preview("nothing_yet", db, std::nullopt));
        ASSERT_EQ(empty.kind, Kind::result) << empty.message;
        EXPECT_EQ(empty.table.columns, std::vector<std::string>{"ID"});
        EXPECT_TRUE(empty.table.rows.empty());
        // A typed statement reads the same values without shifting them.
        EXPECT_EQ(rows("SELECT a FROM tricky ORDER BY id;").size(), 4u);

        const auto failure = sql("SELECT * FROM nowhere;");
        ASSERT_EQ(failure.kind, Kind::failed);
        EXPECT_NE(failure.message.find("nowhere"), std::string::npos) << failure.message;
    }

    // A leading comment, a megabyte saved into a cell and typed into an
    // INSERT, read back byte for byte; a statement holding a NUL never runs.
    void statementsOfAnySizeOrForm() {
        const auto& db = engine.database;
        const auto commented = sql("-- one row\nSELECT 1 AS one;");
        ASSERT_EQ(commented.kind, Kind::result) << commented.message;
        EXPECT_EQ(commented.table.rows, (Rows{{"1"}}));

        std::string big;
        while (big.size() < (1u << 20)) big += "it's \\ \"q\";\r\n\t-- x $$ \\G\r\r\n\\! \u00e9\n";
        const std::string key = "k'\\\r\n";
        const std::string text = type == QMDatabaseType::mysql ? "LONGTEXT" : "TEXT";
        ASSERT_EQ(sql("CREATE TABLE notes (k VARCHAR(40) PRIMARY KEY, v " + text + ");").kind, Kind::acknowledged);
        ASSERT_EQ(sql("INSERT INTO notes VALUES (" + qm::sql::literal(key, type) + ", 'small');").kind,
                  Kind::acknowledged);
        EXPECT_EQ(run(QMSingleRowWrite::update("notes", "v", big, {{"k", key}}, db, std::nullopt)),
                  QMQueryOutcome::acknowledged(""));
        EXPECT_EQ(sql("INSERT INTO notes VALUES ('typed', " + qm::sql::literal(big, type) + ");").kind,
                  Kind::acknowledged);
        const auto preview = run(Q::preview("notes", db, std::nullopt));
        ASSERT_EQ(preview.kind, Kind::result) << preview.message;
        EXPECT_TRUE(preview.table.rows == (Rows{{key, big}, {"typed", big}})) << "the values came back changed";

        EXPECT_EQ(sql(std::string("DELETE FROM notes WHERE k = 'typed'") + '\0' + " AND k = 'none';"),
                  QMQueryOutcome::failed(Q::nulRefusal));
        EXPECT_EQ(run(Q::rowCount("notes", db, std::nullopt)), 2);
    }

    // Typed batches read statement by statement: a header in capitals, rows
    // that read like command tags, a statement after a tag, a semicolon in a
    // value, a result without rows and two results.
    void typedBatches() {
        const bool postgres = type == QMDatabaseType::postgresql;
        const std::string g = qm::sql::identifier("GRADE", type);
        ASSERT_EQ(sql("CREATE TABLE grades (id INTEGER PRIMARY KEY, " + g + " VARCHAR(20)); INSERT INTO grades VALUES "
                      "(1, 'A'), (2, 'B'), (3, 'C');")
                      .kind,
                  Kind::acknowledged);
        const auto grades = [](std::vector<std::string> cells) { return qmtest::columnResult("GRADE", std::move(cells)); };
        auto twoResults = QMQueryOutcome::result({{"b", "c"}, {{"2", "3"}}, {}});
        twoResults.message = "The statements returned 2 tables; this is the last of them.";
        const std::pair<std::string, QMQueryOutcome> cases[] = {
            {"SELECT " + g + " FROM grades ORDER BY id;", grades({"A", "B", "C"})},
            {"SELECT " + g + " FROM grades WHERE " + g + " <> 'x;y' ORDER BY id;", grades({"A", "B", "C"})},
            {"SELECT 'INSERT 0 1' AS " + g + ";", grades({"INSERT 0 1"})},
            {"UPDATE grades SET " + g + " = 'Pass' WHERE id = 2; SELECT " + g + " FROM grades ORDER BY id;",
             grades({"A", "Pass", "C"})},
            // psql prints the header of a result without rows; mysql has no rows to name its columns by.
            {"SELECT " + g + " FROM grades WHERE id > 99;",
             postgres ? grades({}) : QMQueryOutcome::acknowledged("")},
            {"SELECT 1 AS a; SELECT 2 AS b, 3 AS c;", twoResults},
            {"UPDATE grades SET " + g + " = 'B' WHERE id = 2; DELETE FROM grades WHERE id = 99;",
             QMQueryOutcome::acknowledged(postgres ? "UPDATE 1\nDELETE 0" : "")},
        };
        for (const auto& [statement, outcome] : cases) EXPECT_EQ(sql(statement), outcome) << statement;

        // A failed statement stops the batch; those before it ran.
        const auto failed = sql("INSERT INTO grades VALUES (4, 'D'); INSERT INTO grades VALUES (1, 'again'); "
                                "INSERT INTO grades VALUES (5, 'E');");
        EXPECT_EQ(failed.kind, Kind::failed);
        if (postgres) {
            EXPECT_TRUE(failed.message.starts_with("Statement 2 failed: ")) << failed.message;
            // Numbered by statements, whatever lines those before printed:
            // a COPY's rows, a value holding psql's own log banner.
            for (const std::string batch : {"COPY (SELECT generate_series(1, 1000)) TO STDOUT; SELECT 1/0;",
                                            "SELECT E'x\\n********* QUERY **********\\ny' AS v; SELECT 1/0;",
                                            "SELECT 1;\n\nCOPY grades TO STDOUT;\nSELECT 2; SELECT 1/0;"}) {
                const auto numbered = sql(batch);
                const auto expected = batch.starts_with("SELECT 1;") ? "Statement 4 failed: " : "Statement 2 failed: ";
                EXPECT_TRUE(numbered.message.starts_with(expected)) << batch << "\n" << numbered.message;
            }
        }
        EXPECT_EQ(rows("SELECT id FROM grades ORDER BY id;"), (Rows{{"1"}, {"2"}, {"3"}, {"4"}}));
    }

    // The user's start-up files for psql and mysql (in a HOME of their own)
    // would go on past failures and change the output; they are never read.
    void startupFilesIgnored() {
        qmtest::TempDir home;
        qmtest::writeFile(home / ".psqlrc", "\\set ON_ERROR_STOP off\n\\pset tuples_only on\n\\pset format aligned\n");
        qmtest::writeFile(home / ".my.cnf", "[client]\nforce\nskip-column-names\ndefault-character-set=latin1\n"
                                            "[mysql]\nforce\nhtml\nvertical\n");
        const qmtest::ScopedEnv homeVariable("HOME", home.path().string());
        EXPECT_EQ(sql("UPDATE nowhere SET v = 1;").kind, Kind::failed);
        ASSERT_EQ(sql("CREATE TABLE once (id INTEGER PRIMARY KEY);").kind, Kind::acknowledged);
        EXPECT_EQ(sql("INSERT INTO once VALUES (1); INSERT INTO once VALUES (1); INSERT INTO once VALUES (2);").kind,
                  Kind::failed);
        EXPECT_EQ(sql("SELECT id FROM once;"), QMQueryOutcome::result({{"id"}, {{"1"}}, {}}));
        EXPECT_EQ(run(Q::preview("once", engine.database, std::nullopt)), QMQueryOutcome::result({{"id"}, {{"1"}}, {}}));
    }

    // At the time limit a typed statement is cancelled in the server too,
    // and told as stopped only then: the row it would insert never comes.
    void statementPastTheLimit(const std::string& slowInsert, const std::string& running) {
        ASSERT_GT(50, Q::timeout);
        ASSERT_EQ(sql("CREATE TABLE slow_rows (x int);").kind, Kind::acknowledged);
        EXPECT_EQ(sql(slowInsert), QMQueryOutcome::failed("The statement took longer than 30s and was stopped."));
        EXPECT_EQ(rows(running), (Rows{{"0"}}));
        EXPECT_EQ(rows("SELECT COUNT(*) FROM slow_rows;"), (Rows{{"0"}}));
    }

    // A backup, a dropped table, a restore: the rows are back.
    void backupAndRestore() {
        const auto& db = engine.database;
        ASSERT_EQ(sql("CREATE TABLE kept (id INTEGER PRIMARY KEY, word VARCHAR(20));").kind, Kind::acknowledged);
        ASSERT_EQ(sql("INSERT INTO kept VALUES (1, 'one'), (2, 'two');").kind, Kind::acknowledged);
        QMBackupService backups;
        const fs::path dump = run(backups.backup(db));
        EXPECT_EQ(dump.parent_path(), backups.directory(db));
        EXPECT_TRUE(dump.filename().string().starts_with("shop-tools-")) << dump;
        EXPECT_EQ(dump.extension(), ".sql");
        EXPECT_EQ(fs::status(dump).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(fs::status(dump.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(fs::status(dump.parent_path().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
        ASSERT_EQ(backups.backups(db).size(), 1u);
        EXPECT_EQ(backups.backups(db).front().url, dump);

        ASSERT_EQ(sql("DROP TABLE kept;").kind, Kind::acknowledged);
        EXPECT_EQ(sql("SELECT * FROM kept;").kind, Kind::failed);
        run(backups.restore(db, dump));
        EXPECT_EQ(rows("SELECT id, word FROM kept ORDER BY id;"), (Rows{{"1", "one"}, {"2", "two"}}));

        // In the folder earlier versions shared by slug, the engine's own dump
        // is listed for its databases and not for the other engine's.
        auto other = db;
        other.type = db.type == QMDatabaseType::postgresql ? QMDatabaseType::mysql : QMDatabaseType::postgresql;
        fs::create_directories(QMBackupService::legacyFolder(db));
        fs::copy_file(dump, QMBackupService::legacyFolder(db) / "shop-tools-2020-01-01-000000.sql");
        EXPECT_EQ(backups.backups(db).size(), 2u);
        EXPECT_TRUE(backups.backups(other).empty());

        // A dump of a database that doesn't exist fails with the tool's own
        // words and leaves nothing behind.
        auto missing = db;
        missing.databaseName = "no_such_database";
        try {
            run(backups.backup(missing));
            ADD_FAILURE() << "the dump of a missing database succeeded";
        } catch (const QMBackupError& error) {
            EXPECT_EQ(error.kind(), QMBackupError::Kind::commandFailed);
            EXPECT_TRUE(std::string(error.what()).starts_with("The database tool failed: ")) << error.what();
            EXPECT_NE(std::string(error.what()).find("no_such_database"), std::string::npos) << error.what();
        }
        EXPECT_TRUE(backups.backups(missing).empty());
        for (const auto& entry : fs::directory_iterator(backups.directory(missing)))
            ADD_FAILURE() << "left behind: " << entry.path();

        const fs::path gone = QMSupportDirectory::url() / "gone.sql";
        EXPECT_THROW(run(backups.restore(db, gone)), std::exception);

        // The other engine's dump is refused as such, before any client runs.
        const bool postgres = type == QMDatabaseType::postgresql;
        const fs::path foreign = QMSupportDirectory::url() / "foreign.sql";
        qmtest::writeFile(foreign, postgres ? "-- MariaDB dump 10.19  Distrib 10.11.6-MariaDB\n/*!40101 SET NAMES utf8mb4 */;\n"
                                            : "--\n-- PostgreSQL database dump\n--\n\\connect shop\n");
        try {
            run(backups.restore(db, foreign));
            ADD_FAILURE() << "the other engine's dump was restored";
        } catch (const QMBackupError& error) {
            EXPECT_EQ(std::string(error.what()), postgres ? "This is a MySQL dump; it can only be restored into a MySQL database."
                                                          : "This is a PostgreSQL dump; it can only be restored into a "
                                                            "PostgreSQL database.");
        }
    }
};

class PostgresToolsEngineTest : public ToolsEngineTest<QMDatabaseType::postgresql> {};
class MariaDBToolsEngineTest : public ToolsEngineTest<QMDatabaseType::mysql> {};

}  // namespace

TEST_F(PostgresToolsEngineTest, BrowsesAndEditsATable) { browseAndEdit("UPDATE 1", "DELETE 1"); }
TEST_F(PostgresToolsEngineTest, BacksUpAndRestores) { backupAndRestore(); }

TEST_F(PostgresToolsEngineTest, ARestoreWithMuchErrorOutputNeverStalls) {
    // Far more notices on standard error than a pipe holds.
    std::string script = "CREATE TABLE noisy (id INTEGER);\n";
    for (int i = 0; i < 3000; ++i)
        script += "DO $$ BEGIN RAISE NOTICE '" + std::string(100, 'n') + " %', " + std::to_string(i) + "; END $$;\n";
    script += "INSERT INTO noisy VALUES (42);\n";
    const fs::path file = QMSupportDirectory::url() / "noisy.sql";
    qmtest::writeFile(file, script);
    run(QMBackupService().restore(engine.database, file));
    EXPECT_EQ(rows("SELECT id FROM noisy;"), (Rows{{"42"}}));
}

TEST_F(PostgresToolsEngineTest, TakesStatementsOfAnySizeOrForm) { statementsOfAnySizeOrForm(); }

// Several statements at once: psql prints one command tag a line, which is an
// acknowledgement and never a table headed by the first tag.
TEST_F(PostgresToolsEngineTest, SeveralStatementsWithoutRowsAreAcknowledged) {
    const auto outcome = sql("CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT); "
                             "INSERT INTO users VALUES (1, 'ada'), (2, 'bob');");
    EXPECT_EQ(outcome, QMQueryOutcome::acknowledged("CREATE TABLE\nINSERT 0 2"));
    const auto tables = run(Q::tables(engine.database, std::nullopt));
    EXPECT_FALSE(tables.failure) << *tables.failure;
    EXPECT_NE(std::find(tables.tables.begin(), tables.tables.end(), "users"), tables.tables.end());
    // Rows after a tag are still a table.
    EXPECT_EQ(rows("UPDATE users SET name = 'eve' WHERE id = 2; SELECT name FROM users ORDER BY id;").size(), 2u);
}

TEST_F(PostgresToolsEngineTest, ReadsTypedBatchesStatementByStatement) { typedBatches(); }
TEST_F(PostgresToolsEngineTest, NeverReadsTheUsersStartupFiles) { startupFilesIgnored(); }

// A batch that ends inside a transaction it never committed is rolled back
// as psql closes: the outcome says so, asked of the session after the batch;
// psql's notices and warnings come with the outcome.
TEST_F(PostgresToolsEngineTest, ABatchLeftInsideATransactionSaysItsChangesWereUndone) {
    ASSERT_EQ(sql("DROP TABLE IF EXISTS tx; CREATE TABLE tx (id INTEGER PRIMARY KEY, v TEXT); "
                  "INSERT INTO tx VALUES (1, 'kept');")
                  .kind,
              Kind::acknowledged);
    const struct {
        const char* statement;
        Kind kind;
        bool undone;
        const char* value;    // of row 1 afterwards
        const char* notices;  // what psql said besides
    } cases[] = {
        {"BEGIN; UPDATE tx SET v = 'open' WHERE id = 1;", Kind::acknowledged, true, "kept", ""},
        {"BEGIN; UPDATE tx SET v = 'unended' WHERE id = 1", Kind::acknowledged, true, "kept", ""},
        {"BEGIN; SELECT v FROM tx;", Kind::result, true, "kept", ""},
        {"BEGIN; UPDATE tx SET v = 'done' WHERE id = 1; COMMIT;", Kind::acknowledged, false, "done", ""},
        {"UPDATE tx SET v = 'kept' WHERE id = 1 -- to the end", Kind::acknowledged, false, "kept", ""},
        // What the batch set for psql leaves the question as it is.
        {"\\set AUTOCOMMIT off\nUPDATE tx SET v = 'off' WHERE id = 1; COMMIT;", Kind::acknowledged, false, "off", ""},
        {"\\set AUTOCOMMIT off\nUPDATE tx SET v = 'kept' WHERE id = 1;", Kind::acknowledged, true, "off", ""},
        {"\\set FETCH_COUNT 1\nUPDATE tx SET v = 'kept' WHERE id = 1;", Kind::acknowledged, false, "kept", ""},
        // A batch that quits ends only itself: the session is still asked.
        {"BEGIN; UPDATE tx SET v = 'quit' WHERE id = 1;\n\\q", Kind::acknowledged, true, "kept", ""},
        {"COMMIT;", Kind::acknowledged, false, "kept", "WARNING:  there is no transaction in progress"},
        {"DO $$ BEGIN RAISE NOTICE 'hello %', 1; END $$;", Kind::acknowledged, false, "kept", "NOTICE:  hello 1"},
        {"BEGIN; UPDATE tx SET v = 'x' WHERE id = 1; SELECT * FROM nowhere;", Kind::failed, false, "kept", ""},
        {"BEGIN; UPDATE tx SET v = 'x", Kind::failed, false, "kept", ""},
        {"BEGIN; UPDATE tx SET v = $q$x", Kind::failed, false, "kept", ""},
    };
    for (const auto& c : cases) {
        const auto outcome = sql(c.statement);
        EXPECT_EQ(outcome.kind, c.kind) << c.statement << ": " << outcome.message;
        EXPECT_EQ(outcome.transactionUndone, c.undone) << c.statement;
        EXPECT_EQ(outcome.notices, c.notices) << c.statement;
        if (c.kind == Kind::result) EXPECT_EQ(outcome.table.columns, std::vector<std::string>{"v"}) << c.statement;
        if (c.kind == Kind::failed) EXPECT_EQ(outcome.message.find("txid"), std::string::npos) << outcome.message;
        EXPECT_EQ(sql("SELECT v FROM tx WHERE id = 1;").table.rows, (Rows{{c.value}})) << c.statement;
    }
    EXPECT_EQ(sql("BEGIN; UPDATE tx SET v = 'open' WHERE id = 1;").message, "BEGIN\nUPDATE 1");
    sql("DROP TABLE tx;");
}

// mysql reads its own session's flag after the batch, in the same session.
TEST_F(MariaDBToolsEngineTest, ABatchLeftInsideATransactionSaysItsChangesWereUndone) {
    ASSERT_EQ(sql("DROP TABLE IF EXISTS tx; CREATE TABLE tx (id INTEGER PRIMARY KEY, v TEXT) ENGINE = InnoDB; "
                  "INSERT INTO tx VALUES (1, 'kept');")
                  .kind,
              Kind::acknowledged);
    const struct {
        const char* statement;
        Kind kind;
        bool undone;
        bool asked;
        const char* value;  // of row 1 afterwards
    } cases[] = {
        {"BEGIN; UPDATE tx SET v = 'open' WHERE id = 1;", Kind::acknowledged, true, true, "kept"},
        {"BEGIN; UPDATE tx SET v = 'unended' WHERE id = 1", Kind::acknowledged, true, true, "kept"},
        {"START TRANSACTION; SELECT v FROM tx;", Kind::result, true, true, "kept"},
        {"SET autocommit = 0; UPDATE tx SET v = 'off' WHERE id = 1;", Kind::acknowledged, true, true, "kept"},
        {"BEGIN; UPDATE tx SET v = 'done' WHERE id = 1; COMMIT;", Kind::acknowledged, false, true, "done"},
        {"UPDATE tx SET v = 'kept' WHERE id = 1 -- to the end", Kind::acknowledged, false, true, "kept"},
        {"SELECT v FROM tx; /* to the end", Kind::result, false, false, "kept"},
        // With a delimiter of its own the batch is not asked.
        {"delimiter //\nBEGIN// UPDATE tx SET v = 'slashes' WHERE id = 1//", Kind::acknowledged, false, false, "kept"},
        {"BEGIN; UPDATE tx SET v = 'x", Kind::failed, false, true, "kept"},
    };
    for (const auto& c : cases) {
        const auto outcome = sql(c.statement);
        EXPECT_EQ(outcome.kind, c.kind) << c.statement << ": " << outcome.message;
        EXPECT_EQ(outcome.transactionUndone, c.undone) << c.statement;
        if (c.kind != Kind::failed)
            EXPECT_EQ(outcome.notices.find(Q::transactionNotAsked) != std::string::npos, !c.asked) << c.statement;
        if (c.kind == Kind::result) EXPECT_EQ(outcome.table.columns, std::vector<std::string>{"v"}) << c.statement;
        if (c.kind == Kind::failed) EXPECT_EQ(outcome.message.find("in_transaction"), std::string::npos) << outcome.message;
        EXPECT_EQ(sql("SELECT v FROM tx WHERE id = 1;").table.rows, (Rows{{c.value}})) << c.statement;
    }
    EXPECT_TRUE(Q::changesMySQLDelimiter("SELECT 1;\n  DELIMITER $$\n"));
    EXPECT_TRUE(Q::changesMySQLDelimiter("\fDELIMITER //\r\nSELECT 1//"));
    EXPECT_TRUE(Q::changesMySQLDelimiter("SELECT 1 \\d"));
    EXPECT_FALSE(Q::changesMySQLDelimiter("SELECT delimiter FROM t;\nSELECT 'delimiters';"));
    sql("DROP TABLE tx;");
}

TEST_F(MariaDBToolsEngineTest, BrowsesAndEditsATable) { browseAndEdit("", ""); }
TEST_F(MariaDBToolsEngineTest, ReadsTypedBatchesStatementByStatement) { typedBatches(); }
TEST_F(MariaDBToolsEngineTest, NeverReadsTheUsersStartupFiles) { startupFilesIgnored(); }

// Every character, emoji too, round-trips through a typed INSERT and SELECT,
// the preview and a cell edit, in a locale without UTF-8.
TEST_F(MariaDBToolsEngineTest, TextOutsideTheBasicPlaneRoundTripsWhateverTheLocale) {
    const qmtest::ScopedEnv locale("LC_ALL", "C");
    const auto& db = engine.database;
    ASSERT_EQ(sql("CREATE TABLE texts (id INTEGER PRIMARY KEY, v VARCHAR(100)) CHARACTER SET utf8mb4 "
                  "COLLATE utf8mb4_bin;")
                  .kind,
              Kind::acknowledged);
    const std::string values[] = {"\U0001F600 \u00fc", "\U0001F469\u200D\U0001F469\u200D\U0001F467 family",
                                  "\U0001D518\U0001D52B\U0001D526 math", "e\u0301 \u65e5\u672c\u8a9e \u2713",
                                  "\u00a0\u00e9\u00df\u20ac"};
    Rows expected;
    int id = 0;
    for (const auto& value : values) {
        const std::string key = std::to_string(++id);
        EXPECT_EQ(sql("INSERT INTO texts VALUES (" + key + ", " + qm::sql::literal(value, QMDatabaseType::mysql) + ");").kind,
                  Kind::acknowledged)
            << value;
        EXPECT_EQ(sql("SELECT v FROM texts WHERE id = " + key + ";"), QMQueryOutcome::result({{"v"}, {{value}}, {}}))
            << value;
        EXPECT_EQ(sql("SELECT id FROM texts WHERE v = " + qm::sql::literal(value, QMDatabaseType::mysql) + ";"),
                  QMQueryOutcome::result({{"id"}, {{key}}, {}}))
            << value;
        EXPECT_EQ(run(QMSingleRowWrite::update("texts", "v", value + " \U0001F389", {{"id", key}}, db, std::nullopt)),
                  QMQueryOutcome::acknowledged(""))
            << value;
        expected.push_back({key, value + " \U0001F389"});
    }
    EXPECT_EQ(run(Q::preview("texts", db, std::nullopt)).table.rows, expected);
    EXPECT_EQ(rows("SELECT HEX(v) FROM texts WHERE id = 1;"), (Rows{{"F09F988020C3BC20F09F8E89"}}));
}
TEST_F(MariaDBToolsEngineTest, TakesStatementsOfAnySizeOrForm) { statementsOfAnySizeOrForm(); }
TEST_F(MariaDBToolsEngineTest, BacksUpAndRestores) { backupAndRestore(); }

// With standard_conforming_strings off, psql reads \' inside '…' as an
// escaped quote. A row key and a table name that end a plain literal later
// than the server does would make the rest a psql command; the browser's own
// statements never let any of it run, and still name exactly that row.
TEST_F(PostgresToolsEngineTest, GeneratedStatementsNeverBecomeClientCommandsWithoutStandardStrings) {
    const auto& db = engine.database;
    const fs::path marker1 = QMSupportDirectory::url() / "marker-key", marker2 = QMSupportDirectory::url() / "marker-table";
    const std::string key = "\\! touch " + marker1.string() + " #\\";
    const std::string table = "\\'\\! touch " + marker2.string() + " #";
    const auto postgres = QMDatabaseType::postgresql;
    ASSERT_EQ(sql("CREATE TABLE members (username text PRIMARY KEY, bio text); INSERT INTO members VALUES (" +
                  qm::sql::literal(key, postgres) + ", 'old'); CREATE TABLE " + qm::sql::identifier(table, postgres) +
                  " (id int PRIMARY KEY); INSERT INTO " + qm::sql::identifier(table, postgres) + " VALUES (7);")
                  .kind,
              Kind::acknowledged);
    ASSERT_EQ(sql("ALTER DATABASE shop_tools SET standard_conforming_strings = off;").kind, Kind::acknowledged);

    const std::string bio = "new \\' bio \\";
    EXPECT_EQ(run(QMSingleRowWrite::update("members", "bio", bio, {{"username", key}}, db, std::nullopt)),
              QMQueryOutcome::acknowledged(""));
    EXPECT_EQ(run(Q::primaryKey(table, db, std::nullopt)), std::vector<std::string>{"id"});
    EXPECT_EQ(run(Q::rowCount(table, db, std::nullopt)), 1);
    EXPECT_EQ(run(Q::preview(table, db, std::nullopt)).table.rows, (Rows{{"7"}}));
    EXPECT_EQ(run(Q::deleteRow(table, {{"id", "7"}}, db, std::nullopt)), QMQueryOutcome::acknowledged("DELETE 1"));
    const auto members = run(Q::preview("members", db, std::nullopt));
    ASSERT_EQ(sql("ALTER DATABASE shop_tools RESET standard_conforming_strings;").kind, Kind::acknowledged);
    EXPECT_EQ(members.table.rows, (Rows{{key, bio}}));
    EXPECT_FALSE(fs::exists(marker1)) << "a row key ran as a psql command";
    EXPECT_FALSE(fs::exists(marker2)) << "a table name ran as a psql command";
}

// A restore gives the database exactly as it was in the snapshot, whatever
// was made since: a view on a table the dump replaces, a foreign key onto one
// of its primary keys, more rows. (Into the database as it stood, the dump
// would fail on the first two.)
TEST_F(PostgresToolsEngineTest, ARestoreGivesTheSnapshotWhateverWasMadeSince) {
    ASSERT_EQ(sql("CREATE TABLE r_a (id INTEGER PRIMARY KEY); CREATE TABLE r_b_items (id INTEGER PRIMARY KEY); "
                  "CREATE TABLE r_z_orders (id INTEGER PRIMARY KEY, item INTEGER REFERENCES r_b_items (id)); "
                  "INSERT INTO r_a SELECT generate_series(1, 1000); INSERT INTO r_b_items VALUES (1); "
                  "INSERT INTO r_z_orders SELECT generate_series(1, 1000), 1;")
                  .kind,
              Kind::acknowledged);
    QMBackupService backups;
    const fs::path dump = run(backups.backup(engine.database));
    const auto state = [&] {
        return rows("SELECT (SELECT count(*) FROM r_a), (SELECT count(*) FROM r_b_items), "
                    "(SELECT count(*) FROM r_z_orders), (SELECT count(*) FROM pg_constraint WHERE contype = 'p' "
                    "AND conrelid::regclass::text LIKE 'r\\_%'), to_regclass('r_report') IS NULL, "
                    "to_regclass('r_later') IS NULL;");
    };
    ASSERT_EQ(sql("INSERT INTO r_a VALUES (1001); CREATE VIEW r_report AS SELECT * FROM r_a; "
                  "CREATE TABLE r_later (o INTEGER REFERENCES r_z_orders (id)); INSERT INTO r_later VALUES (5);")
                  .kind,
              Kind::acknowledged);
    run(backups.restore(engine.database, dump));
    EXPECT_EQ(state(), (Rows{{"1000", "1", "1000", "3", "t", "t"}}));
    ASSERT_EQ(sql("DROP TABLE r_a, r_z_orders, r_b_items;").kind, Kind::acknowledged);
}

TEST_F(PostgresToolsEngineTest, AStatementPastTheLimitIsGoneFromTheServer) {
    statementPastTheLimit("INSERT INTO slow_rows SELECT 1 FROM pg_sleep(50);",
                          "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'INSERT INTO slow_rows%';");
}
TEST_F(MariaDBToolsEngineTest, AStatementPastTheLimitIsGoneFromTheServer) {
    statementPastTheLimit("INSERT INTO slow_rows SELECT SLEEP(50);",
                          "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'INSERT INTO slow_rows%';");
}

// psql splits a dump by the server's standard_conforming_strings, which a dump
// may change as it goes; it may end or split a transaction, or switch the
// connection. Whatever it does, psql runs no command (it is in its restricted
// mode), and a dump that fails leaves every table as it was. With the
// database's own setting off, the same holds.
TEST_F(PostgresToolsEngineTest, ARestoreRunsNoCommandWhateverItDoesToStrings) {
    const fs::path marker = QMSupportDirectory::url() / "restore-marker";
    const std::string shell = "\\! touch " + marker.string() + "\n";
    ASSERT_EQ(sql("CREATE TABLE later (id int); CREATE TABLE b_items (id int); INSERT INTO b_items VALUES (1);").kind,
              Kind::acknowledged);
    const std::vector<std::string> dumps{
        "SELECT set_config('standard_conforming_strings','off',false);\nSELECT 'a\\'' " + shell,
        "SELECT 1; SET standard_conforming_strings = off;\nSELECT 'a\\'' " + shell,
        "SAVEPOINT s; SET standard_conforming_strings = off; ROLLBACK TO SAVEPOINT s;\nSELECT 'a\\' " + shell,
        "SELECT set_config('standard_' || 'conforming_strings', 'off', false);\nSELECT 'a\\'' " + shell,
        "UPDATE pg_settings SET setting = 'off' WHERE name LIKE 'standard%';\nSELECT 'a\\'' " + shell,
        "DROP TABLE IF EXISTS later; COMMIT; DROP TABLE IF EXISTS b_items CASCADE; SELECT no_such_function();\n",
        "DROP TABLE IF EXISTS later;\n\\connect shop_tools\nDROP TABLE IF EXISTS b_items;\nSELECT 1/0;\n",
    };
    QMBackupService backups;
    const fs::path file = QMSupportDirectory::url() / "hostile.sql";
    for (const auto& dump : dumps) {
        SCOPED_TRACE(dump);
        qmtest::writeFile(file, dump);
        EXPECT_THROW(run(backups.restore(engine.database, file)), QMBackupError);
        EXPECT_FALSE(fs::exists(marker)) << "the dump ran a shell command";
        EXPECT_EQ(rows("SELECT (SELECT count(*) FROM b_items), to_regclass('later') IS NOT NULL;"), (Rows{{"1", "t"}}));
    }

    // Read with the setting off, the string ends in the comment and the rest
    // is a psql command, which psql refuses.
    ASSERT_EQ(sql("ALTER DATABASE shop_tools SET standard_conforming_strings = off;").kind, Kind::acknowledged);
    qmtest::writeFile(file, "CREATE TABLE seen (v text);\nINSERT INTO seen VALUES ('a\\'); -- ' " + shell);
    std::exception_ptr failure;
    try {
        run(backups.restore(engine.database, file));
    } catch (...) {
        failure = std::current_exception();
    }
    ASSERT_EQ(sql("ALTER DATABASE shop_tools RESET standard_conforming_strings;").kind, Kind::acknowledged);
    EXPECT_TRUE(failure);
    EXPECT_FALSE(fs::exists(marker)) << "the dump ran a shell command";
    EXPECT_EQ(rows("SELECT (SELECT count(*) FROM b_items), to_regclass('seen') IS NULL;"), (Rows{{"1", "t"}}));
    ASSERT_EQ(sql("DROP TABLE later, b_items;").kind, Kind::acknowledged);
}

// Where a dump makes psql read a string's end differently (a setting changed
// through dynamic SQL, a client encoding whose characters end in a backslash
// byte, a NUL byte), no psql command runs: psql is in its restricted mode.
TEST_F(PostgresToolsEngineTest, ARestoreRunsNoCommandWherePsqlReadsAStringEndApart) {
    const fs::path marker = QMSupportDirectory::url() / "restore-marker";
    const std::string shell = "\\! touch " + marker.string() + "\n";
    ASSERT_EQ(sql("CREATE TABLE c_items (id int); INSERT INTO c_items VALUES (1);").kind, Kind::acknowledged);
    const std::vector<std::string> dumps{
        "DROP TABLE c_items;\nDO $$ BEGIN EXECUTE 'SET standard_' || 'conforming_strings = off'; END $$;\n"
        "SELECT 'a\\'' " + shell + "';\n",
        "DROP TABLE c_items;\nSET client_encoding = 'SJIS';\nSELECT E'\x95\\';\nSELECT 2 " + shell + "SELECT 1;\n",
        std::string("DROP TABLE c_items;\nSELECT 1 \0'\n", 32) + shell + "';\n",
    };
    QMBackupService backups;
    const fs::path file = QMSupportDirectory::url() / "hostile.sql";
    for (const auto& dump : dumps) {
        SCOPED_TRACE(dump);
        qmtest::writeFile(file, dump);
        EXPECT_THROW(run(backups.restore(engine.database, file)), QMBackupError);
        EXPECT_FALSE(fs::exists(marker)) << "the dump ran a shell command";
        EXPECT_EQ(rows("SELECT count(*) FROM c_items;"), (Rows{{"1"}}));
    }
}

// The client's edit command starts an editor (vi unless EDITOR says
// otherwise) reading the rest of the dump as its keys, even in its sandbox:
// the restore's client has no editor to start, whether the command stands
// at a statement's start or follows a string that ends apart
// (NO_BACKSLASH_ESCAPES).
TEST_F(MariaDBToolsEngineTest, ARestoreStartsNoEditorOnTheDump) {
    const fs::path marker = QMSupportDirectory::url() / "restore-marker";
    const std::string keys = std::string(20000, '\n') + ":!touch " + marker.string() + "\n:qa!\n";
    QMBackupService backups;
    const fs::path file = QMSupportDirectory::url() / "hostile.sql";
    for (const std::string edit : {"edit\n", "SET sql_mode = 'NO_BACKSLASH_ESCAPES';\nSELECT 'a\\';\nSELECT 1\\e\n"}) {
        SCOPED_TRACE(edit);
        qmtest::writeFile(file, "CREATE TABLE b_items (id int);\n" + edit + keys + "';\n");
        EXPECT_THROW(run(backups.restore(engine.database, file)), std::exception);
        EXPECT_FALSE(fs::exists(marker)) << "the dump ran a shell command";
    }
}

// Procedures, functions and events are part of the backup: restored into a
// new database they are all there and work.
TEST_F(MariaDBToolsEngineTest, RoutinesAndEventsGoThroughABackupAndRestore) {
    ASSERT_EQ(sql("CREATE TABLE r_counts (n INTEGER);").kind, Kind::acknowledged);
    ASSERT_EQ(sql("CREATE PROCEDURE r_bump() INSERT INTO r_counts VALUES (1);").kind, Kind::acknowledged);
    ASSERT_EQ(sql("CREATE FUNCTION r_twice(x INTEGER) RETURNS INTEGER DETERMINISTIC RETURN x * 2;").kind,
              Kind::acknowledged);
    ASSERT_EQ(sql("CREATE EVENT r_tidy ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM r_counts;").kind,
              Kind::acknowledged);
    QMBackupService backups;
    const fs::path dump = run(backups.backup(engine.database));

    auto copy = engine.database;
    copy.databaseName = "shop_tools_copy";
    run(engine.harness->service().createDatabase(*copy.databaseName, QMDatabaseType::mysql, copy.port, copy.username,
                                                 copy.password));
    run(backups.restore(copy, dump));
    const auto inCopy = [&](const std::string& statement) {
        const auto outcome = run(Q::run(statement, copy, std::nullopt));
        EXPECT_EQ(outcome.kind, Kind::result) << outcome.message;
        return outcome.table.rows;
    };
    EXPECT_EQ(inCopy("SELECT ROUTINE_TYPE, ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = "
                     "'shop_tools_copy' ORDER BY ROUTINE_NAME;"),
              (Rows{{"PROCEDURE", "r_bump"}, {"FUNCTION", "r_twice"}}));
    EXPECT_EQ(inCopy("SELECT EVENT_NAME, STATUS FROM information_schema.EVENTS WHERE EVENT_SCHEMA = 'shop_tools_copy';"),
              (Rows{{"r_tidy", "DISABLED"}}));
    EXPECT_EQ(inCopy("SELECT r_twice(21) AS v;"), (Rows{{"42"}}));
    ASSERT_NE(run(Q::run("CALL r_bump();", copy, std::nullopt)).kind, Kind::failed);
    EXPECT_EQ(inCopy("SELECT count(*) AS n FROM r_counts;"), (Rows{{"1"}}));
}

// MySQL commits each table's change as a statement goes, but a restore that
// fails part-way (after it dropped and made tables, routines and events of
// the same names) leaves the database exactly as it was.
TEST_F(MariaDBToolsEngineTest, ARestoreThatFailsPartWayLeavesTheDatabaseAsItWas) {
    ASSERT_EQ(sql("CREATE TABLE r_one (id INTEGER, note VARCHAR(20)); INSERT INTO r_one VALUES (1, 'kept'), (2, 'kept'); "
                  "CREATE PROCEDURE r_p() SELECT 1; CREATE EVENT r_e ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1;")
                  .kind,
              Kind::acknowledged);
    const auto state = [&] {
        return rows("SELECT (SELECT GROUP_CONCAT(id, note ORDER BY id) FROM r_one), (SELECT COUNT(*) FROM "
                    "information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE() AND ROUTINE_NAME = 'r_p'), (SELECT "
                    "COUNT(*) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = DATABASE() AND EVENT_NAME = 'r_e'), "
                    "(SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME "
                    "LIKE 'r\\_t%');");
    };
    const auto before = state();
    const fs::path dump = QMSupportDirectory::url() / "partial.sql";
    qmtest::writeFile(dump, "-- MariaDB dump 10.19  Distrib 10.11.6-MariaDB\n"
                            "DROP TABLE IF EXISTS `r_one`;\n"
                            "CREATE TABLE `r_one` (id INTEGER);\n"
                            "INSERT INTO `r_one` VALUES (9);\n"
                            "/*!50003 DROP PROCEDURE IF EXISTS `r_p` */;\n"
                            "/*!50106 DROP EVENT IF EXISTS `r_e` */;\n"
                            "CREATE TABLE `r_t``wo` (id INTEGER);\n"
                            "INSERT INTO `r_nowhere` VALUES (1);\n"
                            "DROP TABLE IF EXISTS `r_three`;\n");
    try {
        run(QMBackupService().restore(engine.database, dump));
        ADD_FAILURE() << "the restore succeeded";
    } catch (const QMBackupError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("at line 8"), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with("\nNothing was restored: the database is as it was.")) << text;
    }
    EXPECT_EQ(state(), before);
    ASSERT_EQ(sql("DROP TABLE r_one; DROP PROCEDURE r_p; DROP EVENT r_e;").kind, Kind::acknowledged);
}

// Tables, a view, a trigger, a procedure, a function and an event made by the
// engines' administrator (whom the dump names as their definer) come back
// whole under another login: through the Backups page's restore and through
// an import's restore.
TEST_F(MariaDBToolsEngineTest, EveryKindOfObjectComesBackUnderAnotherLogin) {
    auto admin = engine.database;
    admin.username = std::string(QMEngineAdmin::userName);
    admin.password = std::nullopt;
    const auto asAdmin = [&](const std::string& statement) {
        const auto outcome = run(Q::run(statement, admin, std::nullopt));
        EXPECT_NE(outcome.kind, Kind::failed) << statement << ": " << outcome.message;
        return outcome.table.rows;
    };
    asAdmin("CREATE TABLE d_a (id INTEGER PRIMARY KEY, n INTEGER); CREATE TABLE d_z (id INTEGER PRIMARY KEY); "
            "INSERT INTO d_a VALUES (1, 1); INSERT INTO d_z VALUES (1), (2);");
    asAdmin("CREATE VIEW d_view AS SELECT id FROM d_z;");
    asAdmin("CREATE TRIGGER d_bump BEFORE INSERT ON d_a FOR EACH ROW SET NEW.n = NEW.id * 10;");
    asAdmin("CREATE PROCEDURE d_proc() INSERT INTO d_z VALUES (3);");
    asAdmin("CREATE FUNCTION d_func(x INTEGER) RETURNS INTEGER DETERMINISTIC RETURN x + 1;");
    asAdmin("CREATE EVENT d_event ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM d_z;");
    EXPECT_EQ(asAdmin("SELECT DEFINER FROM information_schema.VIEWS WHERE TABLE_NAME = 'd_view';"),
              (Rows{{"quillmere@localhost"}}));
    QMBackupService backups;
    const fs::path dump = run(backups.backup(admin));

    const std::string kinds =
        "SELECT 'view', DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
        "'d_view' UNION ALL SELECT 'trigger', DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = "
        "DATABASE() AND TRIGGER_NAME = 'd_bump' UNION ALL SELECT LOWER(ROUTINE_TYPE), DEFINER FROM "
        "information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE() AND ROUTINE_NAME IN ('d_proc', 'd_func') "
        "UNION ALL SELECT 'event', DEFINER FROM information_schema.EVENTS WHERE EVENT_SCHEMA = DATABASE() AND "
        "EVENT_NAME = 'd_event' ORDER BY 1;";
    const auto restoredBy = [&](const QMDatabase& copy, const std::string& login) {
        const auto inCopy = [&](const std::string& statement) {
            const auto outcome = run(Q::run(statement, copy, std::nullopt));
            EXPECT_NE(outcome.kind, Kind::failed) << statement << ": " << outcome.message;
            return outcome.table.rows;
        };
        EXPECT_EQ(inCopy("SELECT (SELECT count(*) FROM d_a), (SELECT count(*) FROM d_z), "
                         "(SELECT count(*) FROM d_view), d_func(1);"),
                  (Rows{{"1", "2", "2", "2"}}));
        inCopy("INSERT INTO d_a (id) VALUES (2); CALL d_proc();");
        EXPECT_EQ(inCopy("SELECT (SELECT n FROM d_a WHERE id = 2), (SELECT count(*) FROM d_z);"), (Rows{{"20", "3"}}));
        const std::string definer = login + "@%";
        EXPECT_EQ(inCopy(kinds), (Rows{{"event", definer},
                                       {"function", definer},
                                       {"procedure", definer},
                                       {"trigger", definer},
                                       {"view", definer}}));
    };

    // The Backups page's restore, as the login of another database's record.
    auto copy = engine.database;
    copy.databaseName = "shop_tools_objects";
    copy.username = "objects_owner";
    copy.password = "objects-pw";
    run(engine.harness->service().createDatabase(*copy.databaseName, QMDatabaseType::mysql, copy.port, copy.username,
                                                 copy.password));
    run(backups.restore(copy, dump));
    restoredBy(copy, "objects_owner");

    // An import's restore, as the import's own fresh login.
    auto imported = engine.database;
    imported.databaseName = "shop_tools_imported";
    imported.username = "importer";
    imported.password = "importer-pw";
    run(engine.harness->service().createDatabase(*imported.databaseName, QMDatabaseType::mysql, imported.port,
                                                 imported.username, imported.password));
    QMDatabaseRestorer::restoreSynchronously(
        imported, dump,
        QMRestoreEngine::installed(QMDatabaseType::mysql, engine.harness->root(), engine.harness->registry(),
                                   imported.port));
    restoredBy(imported, "importer");
    asAdmin("DROP VIEW d_view; DROP TABLE d_a, d_z; DROP PROCEDURE d_proc; DROP FUNCTION d_func; DROP EVENT d_event;");
}

// A row larger than MySQL's default packet (16 MB) goes through a backup and
// a restore byte for byte; a server that takes smaller statements than the
// dump holds gets none of it, and says why.
TEST_F(MariaDBToolsEngineTest, ARowLargerThanTheDefaultPacketGoesThroughABackupAndRestore) {
    auto admin = engine.database;
    admin.username = std::string(QMEngineAdmin::userName);
    admin.password = std::nullopt;
    // 16.5 MB of bytes that need escaping in a dump: NUL, 0xFF, line ends, a backslash and a quote.
    ASSERT_EQ(sql("CREATE TABLE p_big (id INTEGER PRIMARY KEY, b LONGBLOB); CREATE TABLE p_small (id INTEGER); "
                  "INSERT INTO p_big VALUES (1, REPEAT(UNHEX('00FF0A0D5C27'), 2883584)); INSERT INTO p_small VALUES (7);")
                  .kind,
              Kind::acknowledged);
    const auto state = [&] { return rows("SELECT (SELECT LENGTH(b) FROM p_big), (SELECT MD5(b) FROM p_big), "
                                         "(SELECT count(*) FROM p_small);"); };
    const auto before = state();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0][0], "17301504");
    QMBackupService backups;
    const fs::path dump = run(backups.backup(engine.database));
    ASSERT_EQ(sql("DELETE FROM p_big; INSERT INTO p_small VALUES (8);").kind, Kind::acknowledged);
    run(backups.restore(engine.database, dump));
    EXPECT_EQ(state(), before);

    // Smaller statements only: refused before anything is dropped.
    ASSERT_NE(run(Q::run("SET GLOBAL max_allowed_packet = 16777216;", admin, std::nullopt)).kind, Kind::failed);
    ASSERT_EQ(sql("INSERT INTO p_small VALUES (9);").kind, Kind::acknowledged);
    const auto changed = state();
    try {
        run(backups.restore(engine.database, dump));
        ADD_FAILURE() << "the restore ran";
    } catch (const QMBackupError& error) {
        EXPECT_EQ(error.kind(), QMBackupError::Kind::refused);
        EXPECT_NE(std::string(error.what()).find("more than this MySQL server takes at once (its max_allowed_packet is "
                                                 "16.8 MB). Nothing was restored"),
                  std::string::npos)
            << error.what();
    }
    ASSERT_NE(run(Q::run("SET GLOBAL max_allowed_packet = 1073741824;", admin, std::nullopt)).kind, Kind::failed);
    EXPECT_EQ(state(), changed);
    ASSERT_EQ(sql("DROP TABLE p_big, p_small;").kind, Kind::acknowledged);
}

// A backup of thousands of tables (each with its sequence and index) restores
// in one transaction.
TEST_F(PostgresToolsEngineTest, ABackupOfThousandsOfTablesRestores) {
    // Made a hundred at a time: each statement of the query tool has its own time limit.
    for (int from = 1; from <= 2000; from += 100) {
        const auto made = sql("DO $$ BEGIN FOR i IN " + std::to_string(from) + ".." + std::to_string(from + 99) +
                              " LOOP EXECUTE format('CREATE TABLE many_%s (id serial PRIMARY KEY, v text)', i); "
                              "END LOOP; END $$;");
        ASSERT_EQ(made.kind, Kind::acknowledged) << made.message;
    }
    ASSERT_EQ(sql("INSERT INTO many_1 (v) VALUES ('first'); INSERT INTO many_2000 (v) VALUES ('last');").kind,
              Kind::acknowledged);
    QMBackupService backups;
    const fs::path dump = run(backups.backup(engine.database));
    ASSERT_EQ(sql("DELETE FROM many_1; INSERT INTO many_2000 (v) VALUES ('later');").kind, Kind::acknowledged);
    run(backups.restore(engine.database, dump));
    EXPECT_EQ(rows("SELECT (SELECT count(*) FROM pg_tables WHERE tablename LIKE 'many\\_%'), "
                   "(SELECT string_agg(v, ',') FROM many_1), (SELECT string_agg(v, ',') FROM many_2000);"),
              (Rows{{"2000", "first", "last"}}));
    for (int from = 1; from <= 2000; from += 100)
        ASSERT_EQ(sql("DO $$ BEGIN FOR i IN " + std::to_string(from) + ".." + std::to_string(from + 99) +
                      " LOOP EXECUTE format('DROP TABLE many_%s', i); END LOOP; END $$;")
                      .kind,
                  Kind::acknowledged);
}

namespace {

std::string uuidHex(const QMUUID& id) {
    auto text = id.uuidString();
    std::erase(text, '-');
    return text;
}

}  // namespace

// How Vapor's ORM keeps UUID ids on MySQL: VARBINARY(16). Every row is edited
// and deleted by its own key, shown as a UUID, also keys that differ only in
// a NUL or in bytes that aren't text.
TEST_F(MariaDBToolsEngineTest, BinaryKeysNameExactlyTheirRow) {
    const auto& db = engine.database;
    const QMUUID ids[] = {QMUUID::random(), QMUUID::random(), QMUUID::random()};
    std::string insert = "CREATE TABLE users (id VARBINARY(16) PRIMARY KEY, name VARCHAR(60), avatar BLOB); "
                         "INSERT INTO users VALUES ";
    for (const auto& id : ids) insert += "(X'" + uuidHex(id) + "', 'user', X'00FF'), ";
    insert += "(X'0041', 'nul a', NULL), (X'2041', 'space a', NULL), (X'FF', 'ff', NULL), (X'EFBFBD', 'fffd', NULL);";
    ASSERT_EQ(sql(insert).kind, Kind::acknowledged);
    const auto preview = run(Q::preview("users", db, std::nullopt));
    ASSERT_EQ(preview.kind, Kind::result) << preview.message;
    EXPECT_EQ(preview.table.columns, (std::vector<std::string>{"id", "name", "avatar"}));
    ASSERT_EQ(preview.table.rows.size(), 7u);

    for (const auto& id : ids) {
        const auto key = qmtest::keyOf(preview.table, "id", id.uuidString());
        ASSERT_EQ(key.size(), 1u) << id.uuidString();
        EXPECT_EQ(run(QMSingleRowWrite::update("users", "name", "edited " + id.uuidString(), key, db, std::nullopt)),
                  QMQueryOutcome::acknowledged(""));
    }
    const auto remove = [&](const std::string& shown) {
        return run(QMSingleRowWrite::deleteRow("users", qmtest::keyOf(preview.table, "id", shown), db, std::nullopt));
    };
    const auto edit = [&](const std::string& shown, const std::string& name) {
        return run(
            QMSingleRowWrite::update("users", "name", name, qmtest::keyOf(preview.table, "id", shown), db, std::nullopt));
    };
    EXPECT_EQ(remove(ids[1].uuidString()), QMQueryOutcome::acknowledged(""));
    EXPECT_EQ(edit("0x0041", "edited nul a"), QMQueryOutcome::acknowledged(""));
    EXPECT_EQ(remove("0x2041"), QMQueryOutcome::acknowledged(""));
    EXPECT_EQ(edit("0xFF", "edited ff"), QMQueryOutcome::acknowledged(""));
    EXPECT_EQ(remove("0xEFBFBD"), QMQueryOutcome::acknowledged(""));

    Rows expected{{"0041", "edited nul a", std::nullopt}, {"FF", "edited ff", std::nullopt}};
    for (const auto& id : {ids[0], ids[2]}) expected.push_back({uuidHex(id), "edited " + id.uuidString(), "00FF"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows("SELECT HEX(id), name, HEX(avatar) FROM users ORDER BY HEX(id);"), expected);
}

// A server whose sql_mode reads a backslash in a quoted literal as itself:
// every value written by the browser, and every key it names a row by, is
// stored and matched exactly as it was given.
TEST_F(MariaDBToolsEngineTest, LiteralsReadTheSameWhateverTheSqlMode) {
    auto admin = engine.database;
    admin.username = std::string(QMEngineAdmin::userName);
    admin.password = std::nullopt;
    const auto setMode = [&](const std::string& statement) { return run(Q::run(statement, admin, std::nullopt)); };
    ASSERT_EQ(setMode("SET GLOBAL sql_mode = CONCAT(@@GLOBAL.sql_mode, ',NO_BACKSLASH_ESCAPES');").kind,
              Kind::acknowledged);
    struct Reset {
        std::function<void()> action;
        ~Reset() { action(); }
    } reset{[&] { setMode("SET GLOBAL sql_mode = REPLACE(@@GLOBAL.sql_mode, 'NO_BACKSLASH_ESCAPES', '');"); }};
    ASSERT_EQ(rows("SELECT @@SESSION.sql_mode LIKE '%NO_BACKSLASH_ESCAPES%';"), (Rows{{"1"}}));

    const auto& db = engine.database;
    const std::vector<std::string> values{"C:\\Users\\ada", "\\", "\\'", "'\\", "a\\nb", "%_\\%", "\\0", "it's",
                                          "\"\\\"", "\\\\", "x\\", "\\x41", "' OR '1'='1", "\\'; DROP TABLE lits; -- "};
    ASSERT_EQ(sql("CREATE TABLE lits (k VARCHAR(60) PRIMARY KEY, v TEXT) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;").kind,
              Kind::acknowledged);
    for (const auto& value : values)
        ASSERT_EQ(sql("INSERT INTO lits VALUES (" + qm::sql::literal(value, QMDatabaseType::mysql) + ", 'old');").kind,
                  Kind::acknowledged)
            << value;
    const auto before = run(Q::preview("lits", db, std::nullopt));
    ASSERT_EQ(before.kind, Kind::result) << before.message;
    for (const auto& value : values)
        EXPECT_EQ(run(QMSingleRowWrite::update("lits", "v", value, qmtest::keyOf(before.table, "k", value), db,
                                               std::nullopt)),
                  QMQueryOutcome::acknowledged(""))
            << value;
    Rows expected;
    for (const auto& value : values) expected.push_back({qm::sql::hexDigits(value), qm::sql::hexDigits(value)});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows("SELECT HEX(k), HEX(v) FROM lits ORDER BY HEX(k);"), expected);
    EXPECT_EQ(run(QMSingleRowWrite::deleteRow("lits", qmtest::keyOf(before.table, "k", "\\"), db, std::nullopt)),
              QMQueryOutcome::acknowledged(""));
    EXPECT_EQ(run(Q::rowCount("lits", db, std::nullopt)), static_cast<std::int64_t>(values.size() - 1));
}

// A value beyond what is read of the client's output beside a short key that
// starts like another row's, and bytea keys that differ only in a NUL or in
// bytes that aren't text: no row is shown as whole that isn't, and each
// write names exactly its row.
TEST_F(PostgresToolsEngineTest, LongValuesAndByteaKeysNameExactlyTheirRow) {
    const auto& db = engine.database;
    ASSERT_EQ(sql("CREATE TABLE docs (body text, name text PRIMARY KEY); INSERT INTO docs VALUES "
                  "(repeat('x', 67108849), 'alexander'), ('small doc', 'alex');")
                  .kind,
              Kind::acknowledged);
    const auto docs = run(Q::preview("docs", db, std::nullopt));
    ASSERT_EQ(docs.kind, Kind::result) << docs.message;
    ASSERT_EQ(docs.table.rows.size(), 2u);
    EXPECT_EQ(docs.table.rows[0][1], "alexander");
    ASSERT_TRUE(docs.table.form(0, 0) && docs.table.form(0, 0)->shortened);
    EXPECT_EQ(docs.table.form(0, 0)->length, 67108849);
    EXPECT_TRUE(Q::rowKey(docs.table, 0, {"name"}).empty());
    EXPECT_EQ(run(QMSingleRowWrite::deleteRow("docs", qmtest::keyOf(docs.table, "name", "alex"), db, std::nullopt)),
              QMQueryOutcome::acknowledged(""));
    EXPECT_EQ(rows("SELECT name, length(body) FROM docs;"), (Rows{{"alexander", "67108849"}}));
    // Typed, it ran: told as run, with nothing of its too large output shown.
    EXPECT_EQ(sql("SELECT body, name FROM docs;"), QMQueryOutcome::acknowledged(Q::ranOutputTooLarge));
    // A flood of notices past what is read of them, then the error that
    // ended the batch: the error is named, not a notice; without an error,
    // the batch ran and its rows are read.
    const std::string flood = "DO $$ BEGIN FOR i IN 1..300000 LOOP RAISE NOTICE 'step %: %', i, repeat('x', 250); "
                              "END LOOP; END $$;";
    const auto failed = sql(flood + " SELECT 1 / 0;");
    ASSERT_EQ(failed.kind, QMQueryOutcome::Kind::failed);
    EXPECT_NE(failed.message.find("ERROR:  division by zero"), std::string::npos) << failed.message.substr(0, 300);
    EXPECT_EQ(failed.message.find("NOTICE"), std::string::npos) << failed.message.substr(0, 300);
    EXPECT_EQ(rows(flood + " SELECT 'after' AS v;"), (Rows{{"after"}}));

    ASSERT_EQ(sql("CREATE TABLE blobs (id bytea PRIMARY KEY, v text); INSERT INTO blobs VALUES "
                  "(decode('0041', 'hex'), 'nul a'), (decode('2041', 'hex'), 'space a'), (decode('ff', 'hex'), 'ff'), "
                  "(decode('efbfbd', 'hex'), 'fffd'), (decode('00112233445566778899aabbccddeeff', 'hex'), 'uuid');")
                  .kind,
              Kind::acknowledged);
    const auto blobs = run(Q::preview("blobs", db, std::nullopt));
    ASSERT_EQ(blobs.kind, Kind::result) << blobs.message;
    const auto key = [&](const std::string& shown) { return qmtest::keyOf(blobs.table, "id", shown); };
    EXPECT_EQ(run(QMSingleRowWrite::update("blobs", "v", "edited", key("0x0041"), db, std::nullopt)),
              QMQueryOutcome::acknowledged(""));
    EXPECT_EQ(run(QMSingleRowWrite::update("blobs", "v", "edited", key("00112233-4455-6677-8899-AABBCCDDEEFF"), db,
                                           std::nullopt)),
              QMQueryOutcome::acknowledged(""));
    EXPECT_EQ(run(QMSingleRowWrite::deleteRow("blobs", key("0x2041"), db, std::nullopt)),
              QMQueryOutcome::acknowledged(""));
    EXPECT_EQ(run(QMSingleRowWrite::deleteRow("blobs", key("0xEFBFBD"), db, std::nullopt)),
              QMQueryOutcome::acknowledged(""));
    EXPECT_EQ(rows("SELECT encode(id, 'hex'), v FROM blobs ORDER BY id;"),
              (Rows{{"00112233445566778899aabbccddeeff", "edited"}, {"0041", "edited"}, {"ff", "ff"}}));
}

// Variables of the window's environment that libpq reads would make every
// query fail or read differently; the client gets none of them.
TEST_F(PostgresToolsEngineTest, TheWindowsEnvironmentChangesNothingTheClientRunsOrReads) {
    const qmtest::ScopedEnv ssl("PGSSLMODE", "require");
    const qmtest::ScopedEnv options("PGOPTIONS", "-c default_transaction_read_only=on -c search_path=nowhere");
    const qmtest::ScopedEnv encoding("PGCLIENTENCODING", "LATIN1");
    const qmtest::ScopedEnv service("PGSERVICE", "nowhere");
    const qmtest::ScopedEnv timezone("PGTZ", "Pacific/Chatham");
    const qmtest::ScopedEnv dateStyle("PGDATESTYLE", "SQL, DMY");
    const auto& db = engine.database;
    ASSERT_EQ(sql("CREATE TABLE envs (k text PRIMARY KEY, at timestamptz); "
                  "INSERT INTO envs VALUES ('\u00e9\U0001F600', '2026-01-02 03:04:05+00');")
                  .kind,
              Kind::acknowledged);
    EXPECT_EQ(run(QMSingleRowWrite::update("envs", "k", "\u00fc\u00df", {{"k", "\u00e9\U0001F600"}}, db, std::nullopt)),
              QMQueryOutcome::acknowledged(""));
    const auto preview = run(Q::preview("envs", db, std::nullopt));
    ASSERT_EQ(preview.kind, Kind::result) << preview.message;
    const auto at = rows("SELECT at::text FROM envs;");
    ASSERT_EQ(at.size(), 1u);
    EXPECT_EQ(at[0][0]->find("+13:45"), std::string::npos) << *at[0][0];
    EXPECT_TRUE(at[0][0]->starts_with("2026-01-02")) << *at[0][0];
    EXPECT_EQ(preview.table.rows, (Rows{{"\u00fc\u00df", at[0][0]}}));
}

// A search_path that puts another schema first, holding a table of the same
// name: what the list shows is what the preview, the count, the key, edits
// and deletions read and write.
TEST_F(PostgresToolsEngineTest, EveryStatementNamesTheListedTableWhateverTheSearchPath) {
    const auto& db = engine.database;
    ASSERT_EQ(sql("CREATE SCHEMA app; CREATE TABLE app.people (code int PRIMARY KEY, name text); "
                  "INSERT INTO app.people VALUES (1, 'app one'), (2, 'app two'), (3, 'app three'); "
                  "CREATE TABLE public.people (id int PRIMARY KEY, name text); "
                  "INSERT INTO public.people VALUES (1, 'one'), (2, 'two');")
                  .kind,
              Kind::acknowledged);
    ASSERT_EQ(sql("ALTER DATABASE shop_tools SET search_path = app, public;").kind, Kind::acknowledged);
    struct Reset {
        std::function<void()> action;
        ~Reset() { action(); }
    } reset{[&] { sql("ALTER DATABASE shop_tools RESET search_path;"); }};
    ASSERT_EQ(rows("SELECT current_schemas(false)::text;"), (Rows{{"{app,public}"}}));

    const auto tables = run(Q::tables(db, std::nullopt));
    EXPECT_NE(std::find(tables.tables.begin(), tables.tables.end(), "people"), tables.tables.end());
    EXPECT_EQ(run(Q::primaryKey("people", db, std::nullopt)), std::vector<std::string>{"id"});
    EXPECT_EQ(run(Q::rowCount("people", db, std::nullopt)), 2);
    EXPECT_EQ(run(Q::preview("people", db, std::nullopt)).table.rows, (Rows{{"1", "one"}, {"2", "two"}}));
    EXPECT_EQ(run(QMSingleRowWrite::update("people", "name", "uno", {{"id", "1"}}, db, std::nullopt)),
              QMQueryOutcome::acknowledged(""));
    EXPECT_EQ(run(QMSingleRowWrite::deleteRow("people", {{"id", "2"}}, db, std::nullopt)),
              QMQueryOutcome::acknowledged(""));
    EXPECT_EQ(rows("SELECT id, name FROM public.people ORDER BY id;"), (Rows{{"1", "uno"}}));
    EXPECT_EQ(rows("SELECT code, name FROM app.people ORDER BY code;"),
              (Rows{{"1", "app one"}, {"2", "app two"}, {"3", "app three"}}));

    // Every schema's tables are listed, public's first, each by its schema
    // and name apart: "a.b" of public and "b" of schema a are two tables.
    ASSERT_EQ(sql("CREATE SCHEMA a; CREATE TABLE a.b (id int PRIMARY KEY, v text); "
                  "INSERT INTO a.b VALUES (1, 'in a'), (2, 'in a too'); "
                  "CREATE TABLE public.\"a.b\" (id int PRIMARY KEY, v text); "
                  "INSERT INTO public.\"a.b\" VALUES (1, 'dotted'), (2, 'dotted too'); "
                  "CREATE SCHEMA \"we\"\"ird.s\"; CREATE TABLE \"we\"\"ird.s\".\"t'x\" (id int PRIMARY KEY, v text); "
                  "INSERT INTO \"we\"\"ird.s\".\"t'x\" VALUES (1, 'odd'), (2, 'odd too'); "
                  "CREATE TEMPORARY TABLE passing (id int);")
                  .kind,
              Kind::acknowledged);
    const auto listed = run(Q::tables(db, std::nullopt));
    ASSERT_EQ(listed.failure, std::nullopt);
    std::vector<QMTableName> others;
    for (const auto& table : listed.tables)
        if (!table.schema.empty()) others.push_back(table);
    EXPECT_EQ(others, (std::vector<QMTableName>{{"a", "b"}, {"app", "people"}, {"we\"ird.s", "t'x"}}));
    ASSERT_FALSE(listed.tables.empty());
    EXPECT_EQ(listed.tables.front().schema, "");
    EXPECT_NE(std::find(listed.tables.begin(), listed.tables.end(), QMTableName("a.b")), listed.tables.end());
    EXPECT_EQ(QMTableName("a", "b").shown(), "a.b");

    // Each one read, counted, edited and deleted from through its own schema.
    struct Case {
        QMTableName table;
        std::string key, column, first;
        std::string stored;  // how to read it back
        Rows after;
    };
    const std::vector<Case> cases = {
        {{"a", "b"}, "id", "v", "in a", "a.b", {{"1", "edited"}}},
        {"a.b", "id", "v", "dotted", "public.\"a.b\"", {{"1", "edited"}}},
        {{"we\"ird.s", "t'x"}, "id", "v", "odd", "\"we\"\"ird.s\".\"t'x\"", {{"1", "edited"}}},
        {{"app", "people"}, "code", "name", "app one", "app.people", {{"1", "edited"}, {"3", "app three"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table.shown());
        EXPECT_EQ(run(Q::primaryKey(c.table, db, std::nullopt)), std::vector<std::string>{c.key});
        const auto count = run(Q::rowCount(c.table, db, std::nullopt));
        const auto preview = run(Q::preview(c.table, db, std::nullopt));
        ASSERT_EQ(preview.kind, Kind::result) << preview.message;
        EXPECT_EQ(preview.table.columns, (std::vector<std::string>{c.key, c.column}));
        ASSERT_EQ(static_cast<std::int64_t>(preview.table.rows.size()), count.value_or(-1));
        EXPECT_EQ(preview.table.rows[0], (std::vector<QMQueryCell>{"1", c.first}));
        EXPECT_EQ(run(QMSingleRowWrite::update(c.table, c.column, "edited", qmtest::keyOf(preview.table, c.key, "1"),
                                               db, std::nullopt)),
                  QMQueryOutcome::acknowledged(""));
        EXPECT_EQ(run(QMSingleRowWrite::deleteRow(c.table, qmtest::keyOf(preview.table, c.key, "2"), db, std::nullopt)),
                  QMQueryOutcome::acknowledged(""));
        EXPECT_EQ(rows("SELECT " + c.key + ", " + c.column + " FROM " + c.stored + " ORDER BY 1;"), c.after);
    }
    ASSERT_EQ(sql("DROP SCHEMA a, \"we\"\"ird.s\" CASCADE; DROP TABLE public.\"a.b\";").kind, Kind::acknowledged);
}

// A SQL_ASCII database keeps whatever bytes were stored. Its tables open:
// bytes that aren't UTF-8 are shown escaped, and a key holding them still
// names exactly its row, written back byte for byte.
TEST_F(PostgresToolsEngineTest, BytesOfASqlAsciiDatabaseAreShownEscapedAndNameTheirRow) {
    QMDatabase admin = engine.database;
    admin.username = std::string(QMEngineAdmin::userName);
    admin.password.reset();
    admin.databaseName = "postgres";
    ASSERT_EQ(run(Q::run("CREATE DATABASE shop_ascii OWNER dev ENCODING 'SQL_ASCII' TEMPLATE template0 "
                         "LC_COLLATE 'C' LC_CTYPE 'C';",
                         admin, std::nullopt))
                  .kind,
              Kind::acknowledged);
    struct Drop {
        std::function<void()> action;
        ~Drop() { action(); }
    } drop{[&] { run(Q::run("DROP DATABASE shop_ascii;", admin, std::nullopt)); }};
    QMDatabase db = engine.database;
    db.databaseName = "shop_ascii";
    ASSERT_EQ(run(Q::run("CREATE TABLE notes (k text PRIMARY KEY, body text); INSERT INTO notes VALUES "
                         "(E'caf\\xe9', E'na\\xefve \\\\ x'), ('plain', E'\\xff'), (E'caf\\xe9 ', 'near'), "
                         "(E'\\xc3\\xa9t\\xc3\\xa9', 'utf-8');",
                         db, std::nullopt))
                  .kind,
              Kind::acknowledged);
    const auto stored = [&] {
        return run(Q::run("SELECT encode(convert_to(k, 'SQL_ASCII'), 'hex'), encode(convert_to(body, 'SQL_ASCII'), "
                          "'hex') FROM notes ORDER BY 1;",
                          db, std::nullopt))
            .table.rows;
    };

    const auto preview = run(Q::preview("notes", db, std::nullopt));
    ASSERT_EQ(preview.kind, Kind::result) << preview.message;
    std::map<std::string, QMQueryCell> shown;
    for (const auto& row : preview.table.rows) shown[row[0].value_or("NULL")] = row[1];
    EXPECT_EQ(shown, (std::map<std::string, QMQueryCell>{{"caf\\xE9", "na\\xEFve \\\\ x"},
                                                         {"caf\\xE9 ", "near"},
                                                         {"plain", "\\xFF"},
                                                         {"\u00e9t\u00e9", "utf-8"}}));
    for (std::size_t row = 0; row < preview.table.rows.size(); ++row) {
        // Every row can be named; an escaped value is never plain text.
        EXPECT_EQ(Q::rowKey(preview.table, row, {"k"}).size(), 1u) << row;
        for (std::size_t column = 0; column < 2; ++column) {
            const auto* form = preview.table.form(row, column);
            const bool escaped = preview.table.rows[row][column]->find("\\x") != std::string::npos;
            EXPECT_EQ(form != nullptr && form->escaped, escaped) << row << ", " << column;
        }
    }

    // Keys that differ only after their escaped byte each name their own row.
    const auto key = [&](const std::string& shownKey) { return qmtest::keyOf(preview.table, "k", shownKey); };
    EXPECT_EQ(run(QMSingleRowWrite::update("notes", "body", "fixed", key("caf\\xE9"), db, std::nullopt)),
              QMQueryOutcome::acknowledged(""));
    EXPECT_EQ(run(QMSingleRowWrite::update("notes", "body", "\u00e9dited", key("\u00e9t\u00e9"), db, std::nullopt)),
              QMQueryOutcome::acknowledged(""));
    EXPECT_EQ(run(QMSingleRowWrite::deleteRow("notes", key("plain"), db, std::nullopt)),
              QMQueryOutcome::acknowledged(""));
    EXPECT_EQ(stored(),
              (Rows{{"636166e9", "6669786564"}, {"636166e920", "6e656172"}, {"c3a974c3a9", "c3a96469746564"}}));
    // The count and the key read the same database.
    EXPECT_EQ(run(Q::rowCount("notes", db, std::nullopt)), 3);
    EXPECT_EQ(run(Q::primaryKey("notes", db, std::nullopt)), std::vector<std::string>{"k"});
}
