#include "Services/Databases/Tools/QMDatabaseQuery.hpp"

#include "QMTestAsync.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace {

using T = QMDatabaseType;
using Q = QMDatabaseQuery;
using Key = QMDatabaseQuery::QMRowKey;
namespace fs = std::filesystem;

QMDatabase record(T type, std::optional<std::string> user, std::optional<std::string> password,
                  std::optional<std::string> databaseName) {
    return QMDatabase(QMUUID::random(), "display", type, std::int64_t{5433}, QMDatabaseStatus::running, "127.0.0.1",
                      std::move(user), std::move(password), std::move(databaseName));
}

TEST(QMDatabaseQuery, CommandTags) {
    const std::pair<std::string, bool> cases[] = {
        {"INSERT 0 1", true},   {"UPDATE 3", true},        {"CREATE TABLE", true}, {"DELETE 0", true},
        {"ID", true},           {"BEGIN", true},           {"ÉTÉ 2", true},        {"UPDATE  3", true},
        {"UPDATE 3 rows", false}, {"update 3", false},     {"", false},            {"   ", false},
        {"A\tB", false},        {"INSERT 0 1\nINSERT 0 1", false}, {"UPDATE 3a", false}, {"SELECT 1\r", false},
        {"X ²", true},
    };
    for (const auto& [text, tag] : cases) {
        EXPECT_EQ(Q::commandTag(text).has_value(), tag) << text;
        if (tag) {
            EXPECT_EQ(*Q::commandTag(text), text);
        }
    }
}

// Output made only of tags, one a line, is what psql prints for several
// statements that return no rows.
// The tags psql prints for the statements before a table are passed over,
// only when there were several statements.
TEST(QMDatabaseQuery, TagsBeforeATableArePassedOverOnlyAfterSeveralStatements) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"UPDATE 1\nname\nada\n", "UPDATE t SET a = 1; SELECT name FROM t;", "name\nada\n"},
        {"BEGIN\r\nUPDATE 2\r\nid\r\n1\r\n", "BEGIN; UPDATE t SET a = 1; SELECT id FROM t", "id\r\n1\r\n"},
        // One statement: its header stays, however it reads.
        {"COUNT\n5\n", "SELECT count(*) AS \"COUNT\" FROM t;", "COUNT\n5\n"},
        {"name\nada\n", "SELECT name FROM t; ", "name\nada\n"},
    };
    for (const auto& [output, statement, table] : cases)
        EXPECT_EQ(Q::afterLeadingTags(output, statement), table) << statement;
}

TEST(QMDatabaseQuery, LinesOfCommandTags) {
    const std::pair<std::string, bool> cases[] = {
        {"CREATE TABLE\nINSERT 0 2", true}, {"BEGIN\r\nUPDATE 3\r\nCOMMIT", true}, {"CREATE TABLE\n\nDROP TABLE", true},
        {"INSERT 0 1", true},                {"CREATE TABLE\nid,name", false},      {"id\n1", false},
        {"", false},                         {"\n\n", false},                      {"UPDATE 1\nupdated", false},
    };
    for (const auto& [text, tags] : cases) {
        EXPECT_EQ(Q::commandTags(text).has_value(), tags) << text;
        if (tags) {
            EXPECT_EQ(*Q::commandTags(text), text);
        }
    }
}

// Through the real path with a stand-in psql that prints two tags.
TEST(QMDatabaseQuery, TwoTagsFromPsqlAreAnAcknowledgementNotATable) {
    qmtest::TempStateDir state;
    const auto bin = state.path() / "bin";
    std::filesystem::create_directories(bin);
    qmtest::writeFile(bin / "psql", "#!/bin/sh\nprintf 'CREATE TABLE\\nINSERT 0 2\\n'\n");
    std::filesystem::permissions(bin / "psql", std::filesystem::perms::owner_all);
    qmtest::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    const auto outcome = qmtest::runAwaitable(
        Q::run("CREATE TABLE users (id INT); INSERT INTO users VALUES (1), (2);",
               record(T::postgresql, std::nullopt, std::nullopt, "app"), std::nullopt));
    EXPECT_EQ(outcome, QMQueryOutcome::acknowledged("CREATE TABLE\nINSERT 0 2"));
}

using Rows = std::vector<std::vector<QMQueryCell>>;
const QMQueryCell null = std::nullopt;

struct ParseCase {
    const char* title;
    std::string text;
    std::vector<std::string> columns;
    Rows rows;
};

void expectParsed(const ParseCase& c, const QMQueryResult& result) {
    EXPECT_EQ(result.columns, c.columns) << c.title;
    EXPECT_EQ(result.rows, c.rows) << c.title;
    EXPECT_EQ(result.isEmpty(), c.rows.empty()) << c.title;
}

TEST(QMDatabaseQuery, ReadsMySQLBatchEscapes) {
    const ParseCase cases[] = {
        {"nothing", "", {}, {}},
        {"header and rows", "id\tname\n1\tAda\n2\tBob\n", {"id", "name"}, {{"1", "Ada"}, {"2", "Bob"}}},
        {"header without rows", "id\tname\n", {"id", "name"}, {}},
        {"short rows padded, long rows cut", "a\tb\tc\n1\n1\t2\t3\t4\n", {"a", "b", "c"}, {{"1", "", ""}, {"1", "2", "3"}}},
        {"an empty value is a row of its own", "a\n\nx\n", {"a"}, {{""}, {"x"}}},
        {"tab, line feed, backslash and NUL come back", "a\tb\nx\\ty\\nz\tback\\\\slash\\0\n", {"a", "b"},
         {{"x\ty\nz", std::string("back\\slash\0", 11)}}},
        {"the client prints NULL as its name", "a\nNULL\n", {"a"}, {{"NULL"}}},
    };
    for (const auto& c : cases) expectParsed(c, Q::parseTSV(c.text));
}

TEST(QMDatabaseQuery, ReadsCSV) {
    // sqlite3 and a PostgreSQL COPY with every value quoted: a bare empty field is NULL.
    const ParseCase nullAware[] = {
        {"nothing", "", {}, {}},
        {"NULL, empty text and quotes", "a,b\n,\"\"\n\"say \"\"hi\"\"\",x\n", {"a", "b"}, {{null, ""}, {"say \"hi\"", "x"}}},
        {"a value with a tab, a comma or a line break stays one cell", "a,b\n\"x\ty\",\"1,\n2\r\n3\"\n", {"a", "b"},
         {{"x\ty", "1,\n2\r\n3"}}},
        {"a one-column NULL row is an empty line", "a\n\n\"\"\n", {"a"}, {{null}, {""}}},
        {"CR LF between records", "a,b\r\n1,\r\n", {"a", "b"}, {{"1", null}}},
        {"header only", "id,name\n", {"id", "name"}, {}},
    };
    for (const auto& c : nullAware) expectParsed(c, Q::parseCSV(c.text, true));
    // psql's own CSV does not quote empty text: it stays text.
    expectParsed({"psql", "a,b\n,NULL\n", {"a", "b"}, {{"", "NULL"}}}, Q::parseCSV("a,b\n,NULL\n", false));
}

TEST(QMDatabaseQuery, ReadsMySQLPreviewXML) {
    const std::string columns =
        "<?xml version=\"1.0\"?>\n\n<resultset statement=\"SHOW COLUMNS FROM `t`\" xmlns:xsi=\"x\">\n"
        "  <row>\n\t<field name=\"Field\">id</field>\n\t<field name=\"Default\" xsi:nil=\"true\" />\n  </row>\n\n"
        "  <row>\n\t<field name=\"Field\">no&lt;te</field>\n\t<field name=\"Default\" xsi:nil=\"true\" />\n  </row>\n"
        "</resultset>\n";
    const std::string rows =
        "<?xml version=\"1.0\"?>\n\n<resultset statement=\"SELECT * FROM `t` LIMIT 200&gt;\n\" xmlns:xsi=\"x\">\n"
        "  <row>\n\t<field name=\"id\">1</field>\n\t<field name=\"no&lt;te\" xsi:nil=\"true\" />\n  </row>\n\n"
        "  <row>\n\t<field name=\"id\">2</field>\n\t<field name=\"no&lt;te\">a\tb\nNULL &amp; &quot;&lt;/field&gt;&#233;</field>\n  </row>\n"
        "  <row>\n\t<field name=\"id\">3</field>\n\t<field name=\"no&lt;te\"></field>\n  </row>\n"
        "</resultset>\n";
    expectParsed({"rows", columns + rows, {"id", "no<te"},
                  {{"1", null}, {"2", "a\tb\nNULL & \"</field>\u00e9"}, {"3", ""}}},
                 Q::parsePreviewXML(columns + rows));
    const std::string none = "<?xml version=\"1.0\"?>\n\n<resultset statement=\"SELECT\" xmlns:xsi=\"x\">\n</resultset>\n";
    expectParsed({"an empty table keeps its columns", columns + none, {"id", "no<te"}, {}},
                 Q::parsePreviewXML(columns + none));
    expectParsed({"nothing", "", {}, {}}, Q::parsePreviewXML(""));
}

TEST(QMDatabaseQuery, CountCells) {
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"42", 42},          {" 42\t", 42}, {"+7", 7},         {"-3", -3},  {"0", 0},
        {"9223372036854775807", INT64_MAX},  {"9223372036854775808", std::nullopt},
        {"", std::nullopt},  {"abc", std::nullopt}, {"4 2", std::nullopt}, {"+-1", std::nullopt},
        {"+", std::nullopt}, {"-", std::nullopt},   {"1.5", std::nullopt}, {"42\r", std::nullopt},
    };
    for (const auto& [cell, count] : cases) EXPECT_EQ(Q::countValue(cell), count) << cell;
}

TEST(QMDatabaseQuery, FailureMessages) {
    auto result = [](std::int32_t status, std::string out, std::string err, bool timedOut = false, bool failed = false) {
        QMSubprocess::Result r;
        r.status = status;
        r.output = std::move(out);
        r.errorOutput = std::move(err);
        r.timedOut = timedOut;
        r.launchFailed = failed;
        return r;
    };
    EXPECT_EQ(Q::failureMessage(result(15, "", "", true)), "The statement took longer than 30s and was stopped.");
    EXPECT_EQ(Q::failureMessage(result(-1, "psql is unavailable", "", false, true)), "Couldn't run the database client.");
    EXPECT_EQ(Q::failureMessage(result(1, "out", "\n  \t ERROR:  relation \"x\" does not exist  \nLINE 1\n")),
              "ERROR:  relation \"x\" does not exist");
    EXPECT_EQ(Q::failureMessage(result(1, "\n Error: no such table: x\n", "")), "Error: no such table: x");
    EXPECT_EQ(Q::failureMessage(result(1, " \n", "\t\n")), "The statement failed.");
    EXPECT_EQ(Q::failureMessage(result(1, "", "--------------\nSELECT * FROM nowhere\n--------------\n\n"
                                              "ERROR 1146 (42S02) at line 1: Table 'shop.nowhere' doesn't exist\n")),
              "ERROR 1146 (42S02) at line 1: Table 'shop.nowhere' doesn't exist");
}

TEST(QMDatabaseQuery, Statements) {
    EXPECT_EQ(Q::previewStatement("we\"ird", T::postgresql),
              "COPY (SELECT * FROM \"we\"\"ird\" LIMIT 200) TO STDOUT WITH (FORMAT csv, HEADER, FORCE_QUOTE *);");
    EXPECT_EQ(Q::previewStatement("we\"ird", T::sqlite), "SELECT * FROM \"we\"\"ird\" LIMIT 200;");
    EXPECT_EQ(Q::previewStatement("we`ird", T::mysql), "SHOW COLUMNS FROM `we``ird`; SELECT * FROM `we``ird` LIMIT 200;");
    EXPECT_EQ(Q::countStatement("t", T::mysql), "SELECT COUNT(*) FROM `t`;");

    const std::vector<Key> keys{{"id", "it's \\ 1"}, {"ver", "2"}};
    EXPECT_EQ(Q::deleteStatement("t", keys, T::mysql),
              "DELETE FROM `t` WHERE `id` = 'it''s \\\\ 1' AND `ver` = '2';");
    EXPECT_EQ(Q::deleteStatement("t", keys, T::postgresql),
              "DELETE FROM \"t\" WHERE \"id\" = E'it''s \\\\ 1' AND \"ver\" = E'2';");
    EXPECT_FALSE(Q::deleteStatement("t", {}, T::sqlite));
    EXPECT_EQ(Q::updateStatement("t", "name", std::nullopt, {{"id", "1"}}, T::sqlite),
              "UPDATE \"t\" SET \"name\" = NULL WHERE \"id\" = '1';");
    EXPECT_EQ(Q::updateStatement("t", "name", "", {{"id", "1"}}, T::postgresql),
              "UPDATE \"t\" SET \"name\" = E'' WHERE \"id\" = E'1';");
    EXPECT_EQ(Q::updateStatement("t", "na`me", "a'b\\c", {{"id", "1"}}, T::mysql),
              "UPDATE `t` SET `na``me` = 'a''b\\\\c' WHERE `id` = '1';");
    EXPECT_FALSE(Q::updateStatement("t", "name", "x", {}, T::mysql));

    const std::string gap(17, ' ');
    EXPECT_EQ(Q::primaryKeyStatement("o'd\"d", T::postgresql),
              "SELECT a.attname FROM pg_index i" + gap +
                  "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey)" + gap +
                  "WHERE i.indrelid = E'\"o''d\"\"d\"'::regclass AND i.indisprimary" + gap +
                  "ORDER BY array_position(i.indkey::int2[], a.attnum);");
    EXPECT_EQ(Q::primaryKeyStatement("o'd", T::mysql),
              "SELECT column_name FROM information_schema.key_column_usage" + gap +
                  "WHERE table_schema = DATABASE() AND table_name = 'o''d'" + gap +
                  "AND constraint_name = 'PRIMARY' ORDER BY ordinal_position;");
    EXPECT_EQ(Q::primaryKeyStatement("o'd", T::sqlite), "SELECT name FROM pragma_table_info('o''d') WHERE pk > 0 ORDER BY pk;");
    EXPECT_FALSE(Q::primaryKeyStatement("t", T::redis));
}

TEST(QMDatabaseQuery, Invocations) {
    const std::filesystem::path client = "/usr/bin/client";
    auto postgres = Q::invocation(client, "SELECT 1;", record(T::postgresql, std::nullopt, "s3cret", "shop"), std::nullopt);
    EXPECT_EQ(postgres.arguments, (std::vector<std::string>{"-h", "127.0.0.1", "-p", "5433", "-U", "quillmere", "-d", "shop",
                                                            "--csv", "-v", "ON_ERROR_STOP=1"}));
    EXPECT_EQ(postgres.input, "SELECT 1;");
    EXPECT_EQ(postgres.environment, (std::map<std::string, std::string>{{"PGPASSWORD", "s3cret"}}));

    auto conninfo = Q::invocation(client, "x", record(T::postgresql, "", "", "postgresql://evil/x"), std::nullopt);
    EXPECT_EQ(conninfo.arguments[5], "");
    EXPECT_EQ(conninfo.arguments[7], "dbname='postgresql://evil/x'");
    EXPECT_TRUE(conninfo.environment.empty());

    auto mysql = Q::invocation(client, "SELECT 1;", record(T::mysql, "app", "pw", "-shop"), std::nullopt);
    EXPECT_EQ(mysql.arguments, (std::vector<std::string>{"-h", "127.0.0.1", "-P", "5433", "-u", "app", "--batch",
                                                         "--binary-mode", "--", "-shop"}));
    EXPECT_EQ(mysql.input, "SELECT 1;");
    EXPECT_EQ(Q::invocation(client, "x", record(T::mysql, "app", "pw", "shop"), std::nullopt, true).arguments[6], "--xml");
    EXPECT_EQ(mysql.environment, (std::map<std::string, std::string>{{"MYSQL_PWD", "pw"}}));

    // The statement is never an argument, so a leading "-" is never an
    // option; sqlite3 gets one more CR before each CR LF, as it drops one.
    auto sqlite = Q::invocation(client, "-- rows\nSELECT 'a\r\nb\r\r\n\rc';",
                                record(T::sqlite, std::nullopt, "pw", "/data/app.sqlite"), std::nullopt);
    EXPECT_EQ(sqlite.arguments, (std::vector<std::string>{"/data/app.sqlite", "-bail", "-csv", "-header"}));
    EXPECT_EQ(sqlite.input, "-- rows\nSELECT 'a\r\r\nb\r\r\r\n\rc';");
    EXPECT_TRUE(sqlite.environment.empty());

    for (const auto& invocation : {postgres, mysql, sqlite})
        for (const auto& argument : invocation.arguments) {
            EXPECT_EQ(argument.find("s3cret"), std::string::npos);
            EXPECT_NE(argument, "pw");
        }
}

TEST(QMDatabaseQuery, AStatementHoldingANulIsNeverRun) {
    // The clients would read only up to the NUL: a DELETE meant for no row
    // would delete row 2. Each database names something that would fail
    // differently if its client ran: an engine on no port, a new file.
    qmtest::TempStateDir state;
    const std::string statement = std::string("DELETE FROM big WHERE id = 2") + '\0' + " AND id = 999;";
    const fs::path file = state.path() / "never.sqlite";
    const std::pair<T, std::string> databases[] = {
        {T::postgresql, "shop"}, {T::mysql, "shop"}, {T::sqlite, file.string()}};
    for (const auto& [type, name] : databases) {
        auto database = record(type, std::nullopt, std::nullopt, name);
        database.port = 1;
        EXPECT_EQ(qmtest::runAwaitable(Q::run(statement, database, std::nullopt)), QMQueryOutcome::failed(Q::nulRefusal))
            << qm::displayName(type);
        EXPECT_EQ(qmtest::runAwaitable(Q::update("big", "note", std::string("a") + '\0' + "b", {{"id", "2"}}, database,
                                                 std::nullopt)),
                  QMQueryOutcome::failed(Q::nulRefusal))
            << qm::displayName(type);
    }
    EXPECT_FALSE(fs::exists(file));
}

TEST(QMDatabaseQuery, RedisAndMissingClientsAreRefused) {
    qmtest::TempStateDir state;
    auto redis = record(T::redis, std::nullopt, std::nullopt, std::nullopt);
    const auto refusal = QMQueryOutcome::failed(Q::redisRefusal);
    EXPECT_EQ(qmtest::runAwaitable(Q::run("PING", redis, std::nullopt)), refusal);
    EXPECT_EQ(qmtest::runAwaitable(Q::preview("t", redis, std::nullopt)), refusal);
    EXPECT_EQ(qmtest::runAwaitable(Q::tables(redis, std::nullopt)), Q::TablesOutcome::failed(Q::redisRefusal));
    EXPECT_EQ(qmtest::runAwaitable(Q::update("t", "c", "v", {{"id", "1"}}, redis, std::nullopt)), refusal);
    EXPECT_EQ(qmtest::runAwaitable(Q::deleteRow("t", {{"id", "1"}}, redis, std::nullopt)), refusal);
    EXPECT_FALSE(qmtest::runAwaitable(Q::rowCount("t", redis, std::nullopt)));
    EXPECT_TRUE(qmtest::runAwaitable(Q::primaryKey("t", redis, std::nullopt)).empty());

    auto sqlite = record(T::sqlite, std::nullopt, std::nullopt, "app");
    EXPECT_EQ(qmtest::runAwaitable(Q::update("t", "c", "v", {}, sqlite, std::nullopt)),
              QMQueryOutcome::failed(Q::notIdentifiedForEdit));
    EXPECT_EQ(qmtest::runAwaitable(Q::deleteRow("t", {}, sqlite, std::nullopt)),
              QMQueryOutcome::failed(Q::notIdentifiedForDelete));

    qmtest::ScopedEnv path("PATH", (state.path() / "empty").string());
    EXPECT_EQ(qmtest::runAwaitable(Q::run("SELECT 1", record(T::postgresql, std::nullopt, std::nullopt, "x"), std::nullopt)),
              QMQueryOutcome::failed("psql couldn't be found. Install the engine from Services in the sidebar, or put "
                                     "its client on your PATH."));
}

}  // namespace
