/*
 * Checks how database queries are worded, launched and read back, with fixed texts in place of a
 * live engine. One group feeds canned psql, mysql and sqlite3 output to the parsers and compares
 * the tables, tags, notices and failure messages that come out. Another compares the SQL text,
 * client arguments, standard input and environment built for each engine. The last group drives
 * the public calls: one through a small shell script found on PATH as psql, the others through
 * refusals. Expected texts are matched character for character, so a change in spacing, quoting or
 * column order shows up here.
 */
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

// Builds a record on port 5433 of the loopback address, the values the invocation test expects to
// find among the arguments. For SQLite the database name is the path of the file.
QMDatabase record(T type, std::optional<std::string> user, std::optional<std::string> password,
                  std::optional<std::string> databaseName) {
    return QMDatabase(QMUUID::random(), "display", type, std::int64_t{5433}, QMDatabaseStatus::running, "127.0.0.1",
                      std::move(user), std::move(password), std::move(databaseName));
}

using Rows = std::vector<std::vector<QMQueryCell>>;
// NULL is a cell without a value and empty text is a cell holding "", so expected rows can tell
// the two apart.
const QMQueryCell null = std::nullopt;

// What psql prints for a batch: tags on lines of their own, tables between
// the run's marks. A value or a header never passes for a tag, a row break
// or the start of another table, whatever it reads like.
TEST(QMDatabaseQuery, ReadsPsqlBatchesStatementByStatement) {
    // The parser is handed its marks: <T> begins a table, <F> separates fields and <R> separates
    // records. Only text outside a marked table is read as tags.
    const Q::OutputMarks m{"<T>", "<F>", "<R>"};
    using Item = Q::BatchOutput::Item;
    // An item is either a tag with an empty table or a table without a tag, never both.
    const auto tag = [](std::string text) { return Item{std::move(text), {}}; };
    const auto table = [](std::vector<std::string> columns, Rows rows) {
        return Item{std::nullopt, QMQueryResult{std::move(columns), std::move(rows), {}}};
    };
    // In the case with line ends, <R> and <F> alone cut the text: the header is a and b, the first
    // row holds "x\ny\r\n" and "(1 row)\nUPDATE 1", the second ",\t" and "". Only the "(2 rows)"
    // after the last <R> is the footer, so DELETE 1 on the next line is a tag again.
    const std::pair<std::string, std::vector<Item>> cases[] = {
        {"", {}},
        {"CREATE TABLE\nINSERT 0 2\n", {tag("CREATE TABLE"), tag("INSERT 0 2")}},
        {"BEGIN\r\nUPDATE 3\r\n", {tag("BEGIN"), tag("UPDATE 3")}},
        // A header in capitals with rows that read like tags.
        {"<T><R>GRADE<R>A<R>INSERT 0 1<R>C<R>(3 rows)\n", {table({"GRADE"}, {{"A"}, {"INSERT 0 1"}, {"C"}})}},
        {"UPDATE 1\n<T><R>GRADE<R>A<R>Pass<R>C<R>(3 rows)\n",
         {tag("UPDATE 1"), table({"GRADE"}, {{"A"}, {"Pass"}, {"C"}})}},
        // Values with line ends, tabs, commas and the footer's own words.
        {"<T><R>a<F>b<R>x\ny\r\n<F>(1 row)\nUPDATE 1<R>,\t<F><R>(2 rows)\nDELETE 1\n",
         {table({"a", "b"}, {{"x\ny\r\n", "(1 row)\nUPDATE 1"}, {",\t", ""}}), tag("DELETE 1")}},
        // A result without rows keeps its header; two results stay two.
        {"<T><R>id<F>name<R>(0 rows)\n<T><R>a<R>1<R>(1 row)\n<T><R>b<F>c<R>2<F>3<R>(1 row)\n",
         {table({"id", "name"}, {}), table({"a"}, {{"1"}}), table({"b", "c"}, {{"2", "3"}})}},
        // SELECT; prints a table of no columns.
        {"<T><R><R>(1 row)\n", {table({}, {})}},
    };
    for (const auto& [output, items] : cases) EXPECT_EQ(Q::parsePsqlBatch(output, m).items, items) << output;
}

// psql's log of a batch: a banner before each statement it sent. A banner's
// line inside a table's values or within a longer line is no statement.
TEST(QMDatabaseQuery, CountsTheStatementsPsqlLogged) {
    const Q::OutputMarks m{"<T>", "<F>", "<R>"};
    // A banner counts only as a whole line outside a table, so each logged statement is written
    // here as its banner, its text and the closing stars.
    const std::string b = "** QUERY **\n", end = "\n****\n\n";
    // In the fourth case the banner's text stands on a line of its own three times, but one of
    // them is inside the value "a\n** QUERY **\nb" between <T> and the footer, so the count is 2.
    // In the last case the quoted banner is followed by x on the same line and adds nothing.
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},
        {b + "SELECT 1/0;" + end, 1},
        {b + "COPY t TO STDOUT;" + end + "COPY 1000\n" + b + "SELECT 1/0;" + end, 2},
        {b + "SELECT 'x';" + end + "<T><R>v<R>a\n** QUERY **\nb<R>(1 row)\n" + b + "SELECT 1/0;" + end, 2},
        {b + "SELECT 1;" + end + "<T><R>a<R>1<R>(1 row)\n" + b + "SELECT 2;" + end +
             "<T><R>b<R>** QUERY **<R>(1 row)\n" + b + "SELECT 1/0;" + end,
         3},
        {b + "SELECT '** QUERY **x';" + end + "INSERT 0 1\n" + b + "SELECT 1/0;" + end, 2},
    };
    for (const auto& [log, count] : cases) EXPECT_EQ(Q::loggedStatements(log, m), count) << log;
}

// One outcome has to stand for a whole batch: the last table that has columns wins, and the tags
// are told, one per line, only when there is no such table.
TEST(QMDatabaseQuery, ABatchShowsItsLastTableAndSaysWhenThereWereMore) {
    using Item = Q::BatchOutput::Item;
    const Item update{"UPDATE 1", {}}, create{"CREATE TABLE", {}};
    const Item first{std::nullopt, {{"a"}, {{"1"}}, {}}}, second{std::nullopt, {{"b", "c"}, {{"2", "3"}}, {}}};
    // A table with a header and no rows is still a result to show, while one without columns is
    // passed over as if the statement had returned nothing.
    const Item empty{std::nullopt, {{"id"}, {}, {}}}, noColumns{std::nullopt, {}};
    EXPECT_EQ(Q::batchOutcome({}), QMQueryOutcome::acknowledged(""));
    EXPECT_EQ(Q::batchOutcome({{create, update}}), QMQueryOutcome::acknowledged("CREATE TABLE\nUPDATE 1"));
    // The tag UPDATE 1 does not appear in the expected outcome once there is a table to show.
    EXPECT_EQ(Q::batchOutcome({{update, first}}), QMQueryOutcome::result(first.table));
    EXPECT_EQ(Q::batchOutcome({{empty}}), QMQueryOutcome::result(empty.table));
    EXPECT_EQ(Q::batchOutcome({{noColumns, update}}), QMQueryOutcome::acknowledged("UPDATE 1"));
    auto last = QMQueryOutcome::result(second.table);
    // The number counts tables, not statements: the batch below has three items, of which two are
    // tables.
    last.message = "The statements returned 2 tables; this is the last of them.";
    EXPECT_EQ(Q::batchOutcome({{first, update, second}}), last);
}

// Through the real path with a stand-in psql that prints two tags.
TEST(QMDatabaseQuery, TwoTagsFromPsqlAreAnAcknowledgementNotATable) {
    qmtest::TempStateDir state;
    const auto bin = state.path() / "bin";
    std::filesystem::create_directories(bin);
    // The script ignores its arguments and its input and prints the same two lines whatever it is
    // asked, without any of the marks that would begin a table.
    qmtest::writeFile(bin / "psql", "#!/bin/sh\nprintf 'CREATE TABLE\\nINSERT 0 2\\n'\n");
    // Without the execute permission the script could not be launched as a program.
    std::filesystem::permissions(bin / "psql", std::filesystem::perms::owner_all);
    // The script's folder comes first, so it is found before a psql installed on the machine.
    qmtest::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    const auto outcome = qmtest::runAwaitable(
        Q::run("CREATE TABLE users (id INT); INSERT INTO users VALUES (1), (2);",
               record(T::postgresql, std::nullopt, std::nullopt, "app"), std::nullopt));
    // Read as plain rows, the two lines could pass for a header and one row. Without a table mark
    // they are two tags, so the outcome is an acknowledgement.
    EXPECT_EQ(outcome.kind, QMQueryOutcome::Kind::acknowledged);
    EXPECT_EQ(outcome.message, "CREATE TABLE\nINSERT 0 2");
    // This psql never answers the closing transaction question, and the
    // user is told it went unasked rather than that nothing was undone.
    EXPECT_FALSE(outcome.transactionUndone);
    EXPECT_EQ(outcome.notices, Q::transactionNotAsked);
}

// One parser case: the title names it in a failure, and columns and rows are what must come out.
// The text is for the caller to parse, as expectParsed doesn't read it.
struct ParseCase {
    const char* title;
    std::string text;
    std::vector<std::string> columns;
    Rows rows;
};

void expectParsed(const ParseCase& c, const QMQueryResult& result) {
    EXPECT_EQ(result.columns, c.columns) << c.title;
    EXPECT_EQ(result.rows, c.rows) << c.title;
    // Emptiness follows the rows alone: a result with a header and no rows counts as empty
    // although its columns are known.
    EXPECT_EQ(result.isEmpty(), c.rows.empty()) << c.title;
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
    // With the flag true, the record ,"" reads as NULL and then empty text. In a table of one
    // column a blank line is a whole record holding NULL, so "a\n\n\"\"\n" has two rows, while the
    // line end after the last record adds none.
    for (const auto& c : nullAware) expectParsed(c, Q::parseCSV(c.text, true));
    // psql's own CSV does not quote empty text: it stays text.
    expectParsed({"psql", "a,b\n,NULL\n", {"a", "b"}, {{"", "NULL"}}}, Q::parseCSV("a,b\n,NULL\n", false));
}

TEST(QMDatabaseQuery, ReadsMySQLPreviewXML) {
    // A preview reads two XML documents one after the other. The first lists the table's columns,
    // and its Field values become the header; the entity in no&lt;te must be decoded to no<te to
    // match the field names of the rows.
    const std::string columns =
        "<?xml version=\"1.0\"?>\n\n<resultset statement=\"SHOW COLUMNS FROM `t`\" xmlns:xsi=\"x\">\n"
        "  <row>\n\t<field name=\"Field\">id</field>\n\t<field name=\"Default\" xsi:nil=\"true\" />\n  </row>\n\n"
        "  <row>\n\t<field name=\"Field\">no&lt;te</field>\n\t<field name=\"Default\" xsi:nil=\"true\" />\n  </row>\n"
        "</resultset>\n";
    // The statement attribute holds an escaped > and a line break, neither of which may end the
    // tag. The rows cover the three states of a value: xsi:nil is NULL, an element with nothing in
    // it is empty text, and the rest is decoded, with &#233; becoming é.
    const std::string rows =
        "<?xml version=\"1.0\"?>\n\n<resultset statement=\"SELECT * FROM `t` LIMIT 200&gt;\n\" xmlns:xsi=\"x\">\n"
        "  <row>\n\t<field name=\"id\">1</field>\n\t<field name=\"no&lt;te\" xsi:nil=\"true\" />\n  </row>\n\n"
        "  <row>\n\t<field name=\"id\">2</field>\n\t<field name=\"no&lt;te\">a\tb\nNULL &amp; &quot;&lt;/field&gt;&#233;</field>\n  </row>\n"
        "  <row>\n\t<field name=\"id\">3</field>\n\t<field name=\"no&lt;te\"></field>\n  </row>\n"
        "</resultset>\n";
    expectParsed({"rows", columns + rows, {"id", "no<te"},
                  {{"1", null}, {"2", "a\tb\nNULL & \"</field>\u00e9"}, {"3", ""}}},
                 Q::parsePreviewXML(columns + rows));
    // A result set without rows names no fields, so only the column list in front of it can supply
    // the header.
    const std::string none = "<?xml version=\"1.0\"?>\n\n<resultset statement=\"SELECT\" xmlns:xsi=\"x\">\n</resultset>\n";
    expectParsed({"an empty table keeps its columns", columns + none, {"id", "no<te"}, {}},
                 Q::parsePreviewXML(columns + none));
    expectParsed({"nothing", "", {}, {}}, Q::parsePreviewXML(""));

    // A typed batch: each result set is its own table, named by its fields.
    const auto sets = Q::parseXMLResultSets(rows + none + columns);
    // No column list is expected here, so the same three documents are three tables in the order
    // given. The middle one has no rows and no columns but still holds its place.
    ASSERT_EQ(sets.size(), 3u);
    expectParsed({"first set", "", {"id", "no<te"}, {{"1", null}, {"2", "a\tb\nNULL & \"</field>\u00e9"}, {"3", ""}}},
                 sets[0]);
    expectParsed({"a set without rows", "", {}, {}}, sets[1]);
    // SHOW COLUMNS typed by a user is an ordinary table, so its own field names are the header
    // instead of its values.
    expectParsed({"third set", "", {"Field", "Default"}, {{"id", null}, {"no<te", null}}}, sets[2]);
}

// sqlite3's HTML: each statement's rows are a table of their own, begun by
// its header; escaped markup in a value is the value.
TEST(QMDatabaseQuery, ReadsEachSQLiteStatementAsItsOwnTable) {
    // Line ends between the tags are layout, while the CR LF inside the second cell belongs to the
    // value.
    const std::string first = "<TR><TH>a</TH>\n<TH>b&lt;TH&gt;</TH>\n</TR>\n"
                              "<TR><TD>1</TD>\n<TD>&lt;/TD&gt;&amp;&quot;&#39;\r\nx</TD>\n</TR>\n"
                              "<TR><TD>(null)</TD>\n<TD></TD>\n</TR>\n";
    // The second header row is what starts a new table, as nothing else separates the output of
    // two statements.
    const std::string second = "<TR><TH>c</TH>\n</TR>\n<TR><TD>NULL</TD>\n</TR>\n";
    const auto tables = Q::parseSQLiteHTML(first + second, "(null)");
    ASSERT_EQ(tables.size(), 2u);
    // Entities are decoded after the cells are cut, so &lt;/TD&gt; becomes the text </TD> without
    // closing its cell. A cell equal to the null text passed in, "(null)", is NULL, and an empty
    // cell is empty text.
    EXPECT_EQ(tables[0], (QMQueryResult{{"a", "b<TH>"}, {{"1", "</TD>&\"'\r\nx"}, {null, ""}}, {}}));
    // The word NULL is plain text here, because it isn't the null text given to the parser.
    EXPECT_EQ(tables[1], (QMQueryResult{{"c"}, {{"NULL"}}, {}}));
    // No output means no tables at all, not one empty table.
    EXPECT_TRUE(Q::parseSQLiteHTML("", "(null)").empty());
}

// A count cell may have spaces or tabs around it and one sign in front. Anything else gives no
// count, including a trailing CR, a decimal point or a number one above the largest 64-bit
// integer, which must not wrap round.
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
    // Fills in a finished client run. Tests that need a cut output set those fields on the
    // returned value afterwards.
    auto result = [](std::int32_t status, std::string out, std::string err, bool timedOut = false, bool failed = false) {
        QMSubprocess::Result r;
        r.status = status;
        r.output = std::move(out);
        r.errorOutput = std::move(err);
        r.timedOut = timedOut;
        r.launchFailed = failed;
        return r;
    };
    // The time limit is named before the exit status or the output is looked at, as a client that
    // was stopped may have printed nothing.
    EXPECT_EQ(Q::failureMessage(result(15, "", "", true)), "The statement took longer than 30s and was stopped.");
    // A client that could not be started gets a fixed message; the text left in its output is not
    // passed on.
    EXPECT_EQ(Q::failureMessage(result(-1, "psql is unavailable", "", false, true)), "Couldn't run the database client.");
    // Error output goes before standard output, so "out" is ignored. The first line that isn't
    // blank is taken, with its outer spaces trimmed.
    EXPECT_EQ(Q::failureMessage(result(1, "out", "\n  \t ERROR:  relation \"x\" does not exist  \nLINE 1\n")),
              "ERROR:  relation \"x\" does not exist");
    // Standard output is searched only when the error output says nothing.
    EXPECT_EQ(Q::failureMessage(result(1, "\n Error: no such table: x\n", "")), "Error: no such table: x");
    EXPECT_EQ(Q::failureMessage(result(1, " \n", "\t\n")), "The statement failed.");
    // The client echoes the statement between dashed lines ahead of its error, and neither the
    // dashes nor the echo may be shown as the reason.
    EXPECT_EQ(Q::failureMessage(result(1, "", "--------------\nSELECT * FROM nowhere\n--------------\n\n"
                                              "ERROR 1146 (42S02) at line 1: Table 'shop.nowhere' doesn't exist\n")),
              "ERROR 1146 (42S02) at line 1: Table 'shop.nowhere' doesn't exist");
    // Notices and warnings printed before the error are not the failure.
    EXPECT_EQ(Q::failureMessage(result(3, "", "psql:<stdin>:1: NOTICE:  relation \"t\" already exists, skipping\n"
                                              "psql:<stdin>:2: NOTICE:  ERROR: only a notice\n"
                                              "psql:<stdin>:3: ERROR:  division by zero\n")),
              "psql:<stdin>:3: ERROR:  division by zero");
    // Without the psql prefix a notice is still recognised by its NOTICE label and passed over.
    EXPECT_EQ(Q::failureMessage(result(3, "", "NOTICE:  table \"x\" does not exist, skipping\nERROR:  syntax error\n")),
              "ERROR:  syntax error");
    // When nothing but a warning was printed, it is a better answer than the general message.
    EXPECT_EQ(Q::failureMessage(result(1, "", "WARNING:  there is no transaction in progress\n")),
              "WARNING:  there is no transaction in progress");
    // An error output too long to keep: the error at its end is named, not
    // the first of its notices; the kept start of a cut output is not read.
    auto flooded = result(3, "", "psql:<stdin>:1: NOTICE:  step 1\npsql:<stdin>:1: NOTICE:  step 2\n");
    flooded.outputCut = flooded.errorOutputCut = true;
    // The tail begins in the middle of a line: "E:  step 1499999" is the end of a longer NOTICE.
    // It must not be taken for an error, and the DETAIL line after the real one is not the message
    // either.
    flooded.errorOutputTail = "E:  step 1499999\npsql:<stdin>:1: NOTICE:  step 1500000\n"
                              "psql:<stdin>:2: ERROR:  duplicate key value violates unique constraint \"t_pkey\"\n"
                              "DETAIL:  Key (id)=(1) already exists.\n";
    EXPECT_EQ(Q::failureMessage(flooded),
              "psql:<stdin>:2: ERROR:  duplicate key value violates unique constraint \"t_pkey\"");
    // With only a broken line in the tail there is no error to name, so the message falls back to
    // the first line kept from the start of the error output.
    flooded.errorOutputTail = "E:  step 1499999\n";
    EXPECT_EQ(Q::failureMessage(flooded), "psql:<stdin>:1: NOTICE:  step 1");
    // Unlike the complete output read above, a cut standard output may show any row's value on its
    // first line, so text there that looks like an error is not used.
    auto cutOutput = result(1, "ERROR: only a value printed", "");
    cutOutput.outputCut = cutOutput.standardOutputCut = true;
    EXPECT_EQ(Q::failureMessage(cutOutput), "The statement failed.");
}

TEST(QMDatabaseQuery, Statements) {
    // Each column as its value, no longer than asked (binary ones in
    // hexadecimal), and its kind and whole length.
    const std::vector<Q::Column> columns{{"id", "bytea"}, {"n\"ame", "text"}};
    // Column i comes back as a pair: v holds the value cut to the limit, f a kind letter joined to
    // the length of the whole value. The reader compares the two to learn whether the value was
    // cut. A NULL value makes its f NULL as well. FORCE_QUOTE quotes each value that isn't NULL,
    // which lets the CSV reader tell a bare empty field from empty text.
    EXPECT_EQ(Q::previewStatement("we\"ird", columns, 64, T::postgresql),
              "COPY (SELECT encode(substring(\"id\" FROM 1 FOR 64), 'hex') AS \"v0\", 'b' || octet_length(\"id\") AS "
              "\"f0\", CASE WHEN current_setting('server_encoding') = 'SQL_ASCII' THEN encode(convert_to(left(\"n\"\"ame\"::text, "
              "64), 'SQL_ASCII'), 'hex') ELSE left(\"n\"\"ame\"::text, 64) END AS \"v1\", CASE WHEN "
              "current_setting('server_encoding') = 'SQL_ASCII' THEN 'x' || octet_length(\"n\"\"ame\"::text) ELSE 't' || "
              "octet_length(convert_to(\"n\"\"ame\"::text, 'UTF8')) END AS \"f1\" FROM \"public\".\"we\"\"ird\" LIMIT 200) "
              "TO STDOUT WITH (FORMAT csv, HEADER, FORCE_QUOTE *);");
    // The declared type picks the form: VARBINARY is sent as hexadecimal with kind b, text as
    // itself with kind t, or n when it holds a NUL. The length is taken after conversion to
    // utf8mb4, the encoding the client prints in.
    EXPECT_EQ(Q::previewStatement("t", {{"k", "VARBINARY(16)"}, {"v", "text"}}, 9, T::mysql),
              "SELECT HEX(LEFT(`k`, 9)) AS `v0`, CONCAT('b', LENGTH(`k`)) AS `f0`, LEFT(`v`, 9) AS `v1`, "
              "CONCAT(IF(INSTR(CONVERT(`v` USING utf8mb4), X'00') > 0, 'n', 't'), LENGTH(CONVERT(`v` USING utf8mb4))) "
              "AS `f1` FROM `t` LIMIT 200;");
    // MySQL's BIT as a number.
    EXPECT_EQ(Q::previewStatement("t", {{"b", "bit(1)"}}, 9, T::mysql),
              "SELECT CAST(`b` AS UNSIGNED) AS `v0`, CONCAT('t', LENGTH(CAST(`b` AS UNSIGNED))) AS `f0` FROM `t` LIMIT "
              "200;");
    // SQLite stores a type with each value, so the statement asks typeof for every row instead of
    // relying on the declared BLOB. Numbers are passed on uncut. Where the file isn't in UTF-8 the
    // length is counted in characters, under the kind c.
    EXPECT_EQ(Q::previewStatement("t", {{"k", "BLOB"}}, 9, T::sqlite),
              "SELECT CASE typeof(\"k\") WHEN 'blob' THEN hex(substr(\"k\", 1, 9)) WHEN 'text' THEN substr(\"k\", 1, 9) "
              "ELSE \"k\" END AS \"v0\", CASE typeof(\"k\") WHEN 'null' THEN NULL WHEN 'blob' THEN 'b' || length(\"k\") "
              "WHEN 'text' THEN CASE WHEN (SELECT encoding FROM pragma_encoding) = 'UTF-8' THEN 't' || "
              "length(CAST(\"k\" AS BLOB)) WHEN instr(\"k\", char(0)) > 0 THEN 'n' || length(CAST(\"k\" AS BLOB)) ELSE "
              "'c' || length(\"k\") END ELSE 't' || length(CAST(\"k\" AS BLOB)) END AS \"f0\" FROM \"t\" LIMIT 200;");
    // In key order, each key column named through its table: a key column
    // called like an output column ("v0") is still the table's own.
    const std::vector<Q::Column> keyed{{"v0", "text"}};
    const std::vector<std::string> key{"v0", "b`\"z"};
    // Each engine doubles its own quote character inside a name and leaves the other's alone: b`"z
    // is "b`""z" in PostgreSQL and SQLite but `b``"z` in MySQL. PostgreSQL's order ends in a
    // bracket because its SELECT sits inside COPY.
    for (const auto& [type, order] : std::vector<std::pair<T, std::string>>{
             {T::postgresql, " ORDER BY \"public\".\"t\".\"v0\", \"public\".\"t\".\"b`\"\"z\" LIMIT 200)"},
             {T::mysql, " ORDER BY `t`.`v0`, `t`.`b``\"z` LIMIT 200;"},
             {T::sqlite, " ORDER BY \"t\".\"v0\", \"t\".\"b`\"\"z\" LIMIT 200;"}}) {
        const auto statement = Q::previewStatement("t", keyed, 9, type, key);
        EXPECT_NE(statement.find(order), std::string::npos) << statement;
        // Without key columns no order is asked for.
        EXPECT_EQ(Q::previewStatement("t", keyed, 9, type).find("ORDER BY"), std::string::npos);
    }
    EXPECT_EQ(Q::countStatement("t", T::mysql), "SELECT COUNT(*) FROM `t`;");

    const std::vector<Key> keys{{"id", "it's \\ 1"}, {"ver", "2"}};
    EXPECT_EQ(Q::deleteStatement("t", keys, T::mysql),
              "DELETE FROM `t` WHERE `id` = _utf8mb4 X'69742773205C2031' AND `ver` = _utf8mb4 X'32';");
    // A binary key goes back as its bytes.
    EXPECT_EQ(Q::deleteStatement("t", {{"id", std::string("\0A\xFF", 3), true}}, T::mysql),
              "DELETE FROM `t` WHERE `id` = X'0041FF';");
    EXPECT_EQ(Q::deleteStatement("t", {{"id", std::string("\0A\xFF", 3), true}}, T::sqlite),
              "DELETE FROM \"t\" WHERE \"id\" = X'0041FF';");
    // PostgreSQL reads X'...' as a bit string, so its bytes go through decode instead.
    EXPECT_EQ(Q::deleteStatement("t", {{"id", std::string("\0A\xFF", 3), true}}, T::postgresql),
              "DELETE FROM \"public\".\"t\" WHERE \"id\" = decode('0041FF', 'hex');");
    // In an E string both the quote and the backslash are doubled, so the result doesn't depend on
    // the server's setting for backslashes in plain strings.
    EXPECT_EQ(Q::deleteStatement("t", keys, T::postgresql),
              "DELETE FROM \"public\".\"t\" WHERE \"id\" = E'it''s \\\\ 1' AND \"ver\" = E'2';");
    // A table of another schema by both names, each quoted; text that isn't
    // UTF-8 goes back byte for byte in a statement of ASCII alone.
    Key rawText{"id", std::string("a'\\\xFF\x01\xC3", 6)};
    // This flag marks the key's bytes as text that isn't UTF-8, to be written with \x escapes and
    // not as a binary value.
    rawText.escapedText = true;
    EXPECT_EQ(Q::deleteStatement(QMTableName("a.b", "c\"d"), {rawText}, T::postgresql),
              "DELETE FROM \"a.b\".\"c\"\"d\" WHERE \"id\" = E'a\\'\\\\\\xFF\\x01\\xC3';");
    EXPECT_EQ(Q::countStatement(QMTableName("a", "b"), T::postgresql), "SELECT COUNT(*) FROM \"a\".\"b\";");
    // Without a key there would be no WHERE and every row would go, so no statement is built at
    // all. Updates keep the same rule below.
    EXPECT_FALSE(Q::deleteStatement("t", {}, T::sqlite));
    // A missing value is written as the keyword NULL; empty text, in the next check, stays a
    // quoted empty string.
    EXPECT_EQ(Q::updateStatement("t", "name", std::nullopt, {{"id", "1"}}, T::sqlite),
              "UPDATE \"t\" SET \"name\" = NULL WHERE \"id\" = '1';");
    EXPECT_EQ(Q::updateStatement("t", "name", "", {{"id", "1"}}, T::postgresql),
              "UPDATE \"public\".\"t\" SET \"name\" = E'' WHERE \"id\" = E'1';");
    EXPECT_EQ(Q::updateStatement("t", "na`me", "a'b\\c", {{"id", "1"}}, T::mysql),
              "UPDATE `t` SET `na``me` = _utf8mb4 X'6127625C63' WHERE `id` = _utf8mb4 X'31';");
    EXPECT_FALSE(Q::updateStatement("t", "name", "x", {}, T::mysql));

    // The statements are compared whole, with the 17 spaces that stand between their parts.
    const std::string gap(17, ' ');
    // The name is quoted twice: first as an identifier, doubling the double quote, then as a
    // string for regclass, doubling the single one. Sorting by the position in indkey gives the
    // key's own column order, which may differ from the table's.
    EXPECT_EQ(Q::primaryKeyStatement("o'd\"d", T::postgresql),
              "SELECT a.attname FROM pg_index i" + gap +
                  "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey)" + gap +
                  "WHERE i.indrelid = E'\"public\".\"o''d\"\"d\"'::regclass AND i.indisprimary" + gap +
                  "ORDER BY array_position(i.indkey::int2[], a.attnum);");
    // PRIMARY is the name MySQL gives every primary key, and DATABASE() keeps out a table of the
    // same name in another database.
    EXPECT_EQ(Q::primaryKeyStatement("o'd", T::mysql),
              "SELECT column_name FROM information_schema.key_column_usage" + gap +
                  "WHERE table_schema = DATABASE() AND table_name = _utf8mb4 X'6F2764'" + gap +
                  "AND constraint_name = 'PRIMARY' ORDER BY ordinal_position;");
    // pk is 0 for a column outside the key and otherwise its place in the key counted from 1, so
    // it serves both as filter and as order.
    EXPECT_EQ(Q::primaryKeyStatement("o'd", T::sqlite), "SELECT name FROM pragma_table_info('o''d') WHERE pk > 0 ORDER BY pk;");
    EXPECT_FALSE(Q::primaryKeyStatement("t", T::redis));
}

TEST(QMDatabaseQuery, Invocations) {
    const std::filesystem::path client = "/usr/bin/client";
    // The clients get a home folder, a locale and the system's search path,
    // nothing else of ours.
    const qmtest::ScopedEnv home("HOME", "/home/ada");
    // The folder under the home directory must not reach the client: the expected PATH below is a
    // fixed list of system folders.
    const qmtest::ScopedEnv path("PATH", "/home/ada/bin:/usr/bin");
    const std::map<std::string, std::string> base{
        {"HOME", "/home/ada"}, {"LC_ALL", "C.UTF-8"}, {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}};
    // insert leaves a key that is already there untouched, so a variable given by a case wins over
    // the same one in base.
    const auto with = [&](std::map<std::string, std::string> extra) {
        extra.insert(base.begin(), base.end());
        return extra;
    };
    const Q::OutputMarks marks{"T", "F", "R"};
    auto postgres = Q::invocation(client, "SELECT 1;", record(T::postgresql, std::nullopt, "s3cret", "shop"), std::nullopt,
                                  false, marks);
    // A record without a user gets a default name after -U. -X skips the user's psqlrc and
    // ON_ERROR_STOP ends the batch at its first failure. The -P settings fix the layout that
    // parsePsqlBatch reads: a title mark before each table, a row-count footer after it, and marks
    // between fields and records.
    EXPECT_EQ(postgres.arguments,
              (std::vector<std::string>{"-X", "-h", "127.0.0.1", "-p", "5433", "-U", "quillmere", "-d", "shop", "-v",
                                        "ON_ERROR_STOP=1", "-P", "format=unaligned", "-P", "footer=on", "-P",
                                        "tuples_only=off", "-P", "pager=off", "-P", "title=T", "-P", "fieldsep=F", "-P",
                                        "recordsep=R"}));
    // The fifth argument asks for one table as CSV in place of the marked batch layout.
    EXPECT_EQ(Q::invocation(client, "x", record(T::postgresql, "app", "", "shop"), std::nullopt, true).arguments.back(),
              "--csv");
    // The marks are drawn anew for each run, so a stored value can't be prepared to match them.
    EXPECT_NE(Q::OutputMarks::random(), Q::OutputMarks::random());
    EXPECT_EQ(postgres.input, "SELECT 1;");
    // The password travels in the environment alone, since arguments can be seen in the system's
    // process list.
    EXPECT_EQ(postgres.environment, with({{"PGPASSWORD", "s3cret"}, {"PGCLIENTENCODING", "UTF8"}}));

    // psql takes a -d value that looks like a URI as a whole connection string, which could
    // replace the host and user. Wrapped in dbname='...' it is only a name.
    auto conninfo = Q::invocation(client, "x", record(T::postgresql, "", "", "postgresql://evil/x"), std::nullopt);
    // Index 6 is the value after -U. An empty user is passed on as empty, unlike a missing one,
    // which gets the default.
    EXPECT_EQ(conninfo.arguments[6], "");
    EXPECT_EQ(conninfo.arguments[8], "dbname='postgresql://evil/x'");
    // An empty password sets no PGPASSWORD.
    EXPECT_EQ(conninfo.environment, with({{"PGCLIENTENCODING", "UTF8"}}));

    auto mysql = Q::invocation(client, "SELECT 1;", record(T::mysql, "app", "pw", "-shop"), std::nullopt);
    // --no-defaults has to be the first option for mysql to honour it. The -- ends the options, so
    // the database name -shop isn't read as one. --xml yields the layout that parseXMLResultSets
    // reads, and the packet limit is 1 GiB.
    EXPECT_EQ(mysql.arguments,
              (std::vector<std::string>{"--no-defaults", "-h", "127.0.0.1", "-P", "5433", "-u", "app", "--batch", "--xml",
                                        "--binary-mode", "--default-character-set=utf8mb4",
                                        "--max-allowed-packet=1073741824", "--", "-shop"}));
    EXPECT_EQ(mysql.input, "SELECT 1;");
    EXPECT_EQ(mysql.environment, with({{"MYSQL_PWD", "pw"}}));

    // The statement is never an argument, so a leading "-" is never an
    // option; sqlite3 gets one more CR before each CR LF, as it drops one.
    auto sqlite = Q::invocation(client, "-- rows\nSELECT 'a\r\nb\r\r\n\rc';",
                                record(T::sqlite, std::nullopt, "pw", "/data/app.sqlite"), std::nullopt, false,
                                {"<T>", "<F>", "<R>"});
    // The table mark also serves as the null text: sqlite3 prints it for NULL, and the HTML reader
    // turns a cell equal to it back into NULL.
    EXPECT_EQ(sqlite.arguments, (std::vector<std::string>{"-init", "/dev/null", "/data/app.sqlite", "-bail", "-html",
                                                          "-header", "-nullvalue", "<T>"}));
    // In CSV mode no null text is set, because a bare empty field already means NULL there.
    EXPECT_EQ(Q::invocation(client, "SELECT 1;", record(T::sqlite, std::nullopt, "pw", "/data/app.sqlite"),
                            std::nullopt, true)
                  .arguments,
              (std::vector<std::string>{"-init", "/dev/null", "/data/app.sqlite", "-bail", "-csv", "-header"}));
    // Only a CR directly before an LF is doubled: a CR LF becomes CR CR LF, b CR CR LF gains one
    // CR, and the lone CR before c stays as it was.
    EXPECT_EQ(sqlite.input, "-- rows\nSELECT 'a\r\r\nb\r\r\r\n\rc';");
    // SQLite has no login, so the record's password appears nowhere, not even in the environment.
    EXPECT_EQ(sqlite.environment, base);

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
    // The text is joined from pieces because a literal with the NUL inside would be cut there on
    // its way into a string.
    const std::string statement = std::string("DELETE FROM big WHERE id = 2") + '\0' + " AND id = 999;";
    const fs::path file = state.path() / "never.sqlite";
    const std::pair<T, std::string> databases[] = {
        {T::postgresql, "shop"}, {T::mysql, "shop"}, {T::sqlite, file.string()}};
    for (const auto& [type, name] : databases) {
        auto database = record(type, std::nullopt, std::nullopt, name);
        database.port = 1;
        EXPECT_EQ(qmtest::runAwaitable(Q::run(statement, database, std::nullopt)), QMQueryOutcome::failed(Q::nulRefusal))
            << qm::displayName(type);
        // MySQL's literals carry the bytes in hexadecimal: a NUL is written as it is.
        if (type == T::mysql) continue;
        // The edit's value would put a raw NUL into a PostgreSQL or SQLite literal, so the
        // finished statement is refused in the same way as a typed one.
        EXPECT_EQ(qmtest::runAwaitable(Q::update("big", "note", std::string("a") + '\0' + "b", {{"id", "2"}}, database,
                                                 std::nullopt)),
                  QMQueryOutcome::failed(Q::nulRefusal))
            << qm::displayName(type);
    }
    // The NUL is the 00 between 61 and 62, so the statement itself holds no NUL and needs no
    // refusal.
    EXPECT_EQ(Q::updateStatement("big", "note", std::string("a") + '\0' + "b", {{"id", "2"}}, T::mysql),
              "UPDATE `big` SET `note` = _utf8mb4 X'610062' WHERE `id` = _utf8mb4 X'32';");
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
    // These two calls have no room for a message, so a refusal shows as no count and as an empty
    // key.
    EXPECT_FALSE(qmtest::runAwaitable(Q::rowCount("t", redis, std::nullopt)));
    EXPECT_TRUE(qmtest::runAwaitable(Q::primaryKey("t", redis, std::nullopt)).empty());

    auto sqlite = record(T::sqlite, std::nullopt, std::nullopt, "app");
    // An edit without key values is refused with its own message, and deleting has a separate one.
    EXPECT_EQ(qmtest::runAwaitable(Q::update("t", "c", "v", {}, sqlite, std::nullopt)),
              QMQueryOutcome::failed(Q::notIdentifiedForEdit));
    EXPECT_EQ(qmtest::runAwaitable(Q::deleteRow("t", {}, sqlite, std::nullopt)),
              QMQueryOutcome::failed(Q::notIdentifiedForDelete));

    // The folder doesn't exist, so no client can be found on PATH, even on a machine that has psql
    // installed.
    qmtest::ScopedEnv path("PATH", (state.path() / "empty").string());
    EXPECT_EQ(qmtest::runAwaitable(Q::run("SELECT 1", record(T::postgresql, std::nullopt, std::nullopt, "x"), std::nullopt)),
              QMQueryOutcome::failed("psql couldn't be found. Install the engine from Services in the sidebar, or put "
                                     "its client on your PATH."));
}

}  // namespace

namespace {

TEST(QMDatabaseQuery, APreviewKnowsWhichValuesItReadWhole) {
    using Cell = QMQueryCell;
    const std::vector<Q::Column> columns{{"id", "varbinary(16)"}, {"body", "text"}};
    // Binary values of exactly 16 bytes are shown in the grouped form of a UUID; other lengths are
    // shown as 0x and their digits.
    const std::string uuid("\x12\x34\x56\x78\x9a\xbc\xde\xf0\x00\x11\x22\x33\x44\x55\x66\x77", 16);
    QMQueryResult printed{{"v0", "f0", "v1", "f1"}, {}, {}};
    printed.rows = {
        {Cell("123456789ABCDEF00011223344556677"), Cell("b16"), Cell("small doc"), Cell("t9")},  // whole
        {Cell("0041"), Cell("b2"), Cell(std::nullopt), Cell(std::nullopt)},                   // NULL stays NULL
        {Cell("2041"), Cell("b2"), Cell("xxxx"), Cell("t67108849")},                         // shortened text
        {Cell("FF"), Cell("b3"), Cell("a"), Cell("t1")},                                     // shortened bytes
        {Cell("EFBFBD"), Cell("b3"), Cell(std::string("a\xff\\b")), Cell("t4")},              // not UTF-8
        {Cell("00"), Cell("b1"), Cell("a b"), Cell("n3")},                                   // printed inexactly
        // Text sent in hexadecimal (SQL_ASCII): UTF-8 is text, other bytes
        // are shown escaped but still name the row, unless shortened.
        {Cell("01"), Cell("b1"), Cell("C3A9"), Cell("x2")},
        {Cell("02"), Cell("b1"), Cell("61FF5C"), Cell("x3")},
        {Cell("03"), Cell("b1"), Cell("61FF"), Cell("x9")},
    };
    const auto result = Q::previewResult(printed, columns);
    EXPECT_EQ(result.columns, (std::vector<std::string>{"id", "body"}));
    // A binary value that was cut ends in an ellipsis, and one that wasn't ends with its last
    // digit. In escaped text a backslash is doubled, so \xFF written for a byte can't be confused
    // with the same characters in a value.
    EXPECT_EQ(result.rows, (std::vector<std::vector<Cell>>{{"12345678-9ABC-DEF0-0011-223344556677", "small doc"},
                                                          {"0x0041", std::nullopt},
                                                          {"0x2041", "xxxx"},
                                                          {"0xFF\u2026", "a"},
                                                          {"0xEFBFBD", "a\\xFF\\\\b"},
                                                          {"0x00", "a b"},
                                                          {"0x01", "\u00e9"},
                                                          {"0x02", "a\\xFF\\\\"},
                                                          {"0x03", "a\\xFF"}}));
    ASSERT_NE(result.form(0, 0), nullptr);
    EXPECT_EQ(result.form(0, 0)->bytes, uuid);
    // A cell has a form only when its shown text doesn't tell everything; plain text read whole
    // has none.
    EXPECT_EQ(result.form(0, 1), nullptr);
    EXPECT_EQ(result.form(1, 0)->bytes, std::string("\0A", 2));
    EXPECT_EQ(result.form(4, 0)->bytes, "\xEF\xBF\xBD");
    EXPECT_TRUE(result.form(2, 1)->shortened);
    EXPECT_EQ(result.form(2, 1)->length, 67108849);
    // A cut value keeps no bytes, so nothing can use its first part as if it were the whole.
    EXPECT_FALSE(result.form(3, 0)->bytes);
    EXPECT_TRUE(result.form(4, 1)->escaped);
    EXPECT_TRUE(result.form(5, 1)->shortened);
    std::vector<bool> exact;
    for (std::size_t row = 0; row < result.rows.size(); ++row) exact.push_back(result.isExact(row));
    // Rows 4 and 7 both hold bytes that aren't UTF-8. Row 7 counts as exact because its text came
    // in hexadecimal, while row 4 came as printed text.
    EXPECT_EQ(exact, (std::vector<bool>{true, true, false, false, false, false, true, true, false}));
    EXPECT_EQ(result.form(6, 1), nullptr);
    EXPECT_EQ(result.form(7, 1)->bytes, "a\xFF\\");
    EXPECT_TRUE(result.form(7, 1)->escaped);
    EXPECT_FALSE(result.form(8, 1)->bytes);
    // The key carries the real bytes, not the escaped text on display, and the flag tells the
    // statement builder how to write them.
    Key escapedKey{"body", "a\xFF\\"};
    escapedKey.escapedText = true;
    EXPECT_EQ(Q::rowKey(result, 7, {"body"}), std::vector<Key>{escapedKey});
    // Row 8 shows two bytes of nine, so it yields no key and can be neither edited nor deleted
    // through one.
    EXPECT_EQ(Q::rowKey(result, 8, {"body"}), std::vector<Key>{});

    // A row printed with cells missing is irregular, never read as whole.
    QMQueryResult cut{{"v0", "f0", "v1", "f1"}, {{Cell("00"), Cell("b1"), Cell("x")}}, {0}};
    EXPECT_TRUE(Q::previewResult(cut, columns).isIrregular(0));
    EXPECT_EQ(Q::readableBytes(std::string("\x01\xab", 2)), "0x01AB");
    EXPECT_EQ(Q::readableBytes(""), "0x");
}

}  // namespace

// The question a typed batch's client is asked after it: it holds nothing a
// batch left inside a string, a quoted name or a comment could close, and
// its answer is taken out of what the batch printed, found by its name only.
TEST(QMDatabaseQueryTransactionProbe, HoldsNoQuoteAndItsAnswerIsFoundByItsNameAlone) {
    const std::string probe = "qm0123456789abcdef";
    // Should the question contain a quote or a comment end, a batch left open inside one would be
    // closed by it, and the rest would run as part of the user's text. Bracket and dollar are
    // included because SQLite quotes names with [ ] and PostgreSQL quotes strings with $.
    for (const auto type : {T::postgresql, T::sqlite}) {
        const auto question = Q::transactionProbe(type, probe);
        ASSERT_TRUE(question) << static_cast<int>(type);
        for (const char c : std::string("'\"`[]$"))
            EXPECT_EQ(question->find(c), std::string::npos) << c << " in " << *question;
        EXPECT_EQ(question->find("*/"), std::string::npos);
    }
    EXPECT_FALSE(Q::transactionProbe(T::redis, probe));

    // An answer is a table of one column named after the probe, with one row and one cell.
    const auto answer = [&](const char* cell) {
        return Q::BatchOutput::Item{std::nullopt, QMQueryResult{{probe}, {{QMQueryCell(cell)}}, {}}};
    };
    // The user's own table holds the same t as a real answer, so only the column name can tell
    // them apart.
    const Q::BatchOutput::Item userTable{std::nullopt, QMQueryResult{{"v"}, {{QMQueryCell("t")}}, {}}};
    const Q::BatchOutput::Item tag{std::string("UPDATE 1"), {}};
    // The engines answer in opposite senses: t means a transaction is open and f that none is,
    // while 0 means open and 1 means none. An unknown word gives no answer, but its table is still
    // removed so that the user never sees it.
    const struct {
        std::vector<Q::BatchOutput::Item> items;
        std::optional<bool> open;
        std::size_t left;
    } cases[] = {
        {{tag, answer("t")}, true, 1},
        {{userTable, answer("f")}, false, 1},
        {{answer("0")}, true, 0},
        {{userTable, answer("1")}, false, 1},
        // The batch's own table of one "t" is not an answer.
        {{userTable}, std::nullopt, 1},
        {{tag}, std::nullopt, 1},
        {{answer("maybe")}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        // Taking the answer changes the output, so each case works on its own copy.
        Q::BatchOutput output{c.items};
        EXPECT_EQ(Q::takeTransactionProbe(output, probe), c.open);
        EXPECT_EQ(output.items.size(), c.left);
    }
}

TEST(QMDatabaseQueryTransactionProbe, NoticesDropPsqlsInputAndLineAndStayBounded) {
    // The prefix with the input's name and line refers to the client's input, which means nothing
    // to the user, so it goes along with the blank lines at the end.
    EXPECT_EQ(Q::notices("psql:<stdin>:3: WARNING:  there is no transaction in progress\n\n"),
              "WARNING:  there is no transaction in progress");
    EXPECT_EQ(Q::notices("NOTICE:  a\r\npsql:/dev/fd/0:12: NOTICE:  b\n"), "NOTICE:  a\nNOTICE:  b");
    std::string flood;
    for (int i = 0; i < 1000; ++i) flood += "NOTICE:  n" + std::to_string(i) + "\n";
    const auto said = Q::notices(flood);
    // Of the thousand notices only as many line ends as noticeLimit remain, and the ellipsis at
    // the very end says that more were printed.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), static_cast<long>(Q::noticeLimit));
    EXPECT_TRUE(said.ends_with("\u2026"));
    EXPECT_EQ(Q::notices(""), "");
}
