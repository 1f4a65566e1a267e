/*
 * Checks the SQL that changes one row and how its reply is read. The builders turn a table, a key
 * and a database type into a statement that writes only if the key matches exactly one row, then
 * selects a count named written. Interpreting the reply turns a lone 1 into success and other
 * counts into failure. The last test covers parsers that record which rows have the wrong number
 * of cells.
 */
#include "Services/Databases/Tools/QMSingleRowWrite.hpp"

#include "QMTestAsync.hpp"

#include <gtest/gtest.h>

namespace {

using T = QMDatabaseType;
using W = QMSingleRowWrite;
using Q = QMDatabaseQuery;

TEST(QMSingleRowWrite, WritesOnlyWhenTheKeyNamesOneRowAndQuotesEverything) {
    const W::Key key{{"id", "1' OR '1'='1"}, {"we\"ird`", "a\\b"}};
    struct Case {
        T type;
        std::string update;
        std::string remove;
    };
    // In PostgreSQL and SQLite the count sits in the WHERE clause, so a key matching two rows
    // writes none and reports 0. MySQL does not let an UPDATE select from its own target table, so
    // the count goes into @qm_matched first; reporting it also gives 1 when the new value equals
    // the old. MySQL values travel as hex (it's becomes 69742773), while PostgreSQL doubles
    // backslashes inside E'' and SQLite leaves them alone.
    const Case cases[] = {
        {T::postgresql,
         "WITH written AS (UPDATE \"public\".\"t\"\"x\" SET \"c\" = E'it''s' WHERE \"id\" = E'1'' OR ''1''=''1' AND \"we\"\"ird`\" = "
         "E'a\\\\b' AND (SELECT COUNT(*) FROM \"public\".\"t\"\"x\" WHERE \"id\" = E'1'' OR ''1''=''1' AND \"we\"\"ird`\" = E'a\\\\b') = 1 "
         "RETURNING 1) SELECT COUNT(*) AS written FROM written;",
         "WITH written AS (DELETE FROM \"public\".\"t\"\"x\" WHERE \"id\" = E'1'' OR ''1''=''1' AND \"we\"\"ird`\" = E'a\\\\b' AND "
         "(SELECT COUNT(*) FROM \"public\".\"t\"\"x\" WHERE \"id\" = E'1'' OR ''1''=''1' AND \"we\"\"ird`\" = E'a\\\\b') = 1 RETURNING "
         "1) SELECT COUNT(*) AS written FROM written;"},
        {T::sqlite,
         "UPDATE \"t\"\"x\" SET \"c\" = 'it''s' WHERE \"id\" = '1'' OR ''1''=''1' AND \"we\"\"ird`\" = 'a\\b' AND "
         "(SELECT COUNT(*) FROM \"t\"\"x\" WHERE \"id\" = '1'' OR ''1''=''1' AND \"we\"\"ird`\" = 'a\\b') = 1; SELECT "
         "changes() AS written;",
         "DELETE FROM \"t\"\"x\" WHERE \"id\" = '1'' OR ''1''=''1' AND \"we\"\"ird`\" = 'a\\b' AND (SELECT COUNT(*) "
         "FROM \"t\"\"x\" WHERE \"id\" = '1'' OR ''1''=''1' AND \"we\"\"ird`\" = 'a\\b') = 1; SELECT changes() AS "
         "written;"},
        {T::mysql,
         "SET @qm_matched = (SELECT COUNT(*) FROM `t\"x` WHERE `id` = _utf8mb4 X'3127204F52202731273D2731' AND "
         "`we\"ird``` = _utf8mb4 X'615C62'); UPDATE `t\"x` SET `c` = _utf8mb4 X'69742773' WHERE `id` = _utf8mb4 "
         "X'3127204F52202731273D2731' AND `we\"ird``` = _utf8mb4 X'615C62' AND @qm_matched = 1; SELECT @qm_matched AS "
         "written;",
         "SET @qm_matched = (SELECT COUNT(*) FROM `t\"x` WHERE `id` = _utf8mb4 X'3127204F52202731273D2731' AND "
         "`we\"ird``` = _utf8mb4 X'615C62'); DELETE FROM `t\"x` WHERE `id` = _utf8mb4 X'3127204F52202731273D2731' AND "
         "`we\"ird``` = _utf8mb4 X'615C62' AND @qm_matched = 1; SELECT @qm_matched AS written;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(W::updateStatement("t\"x", "c", "it's", key, c.type), c.update);
        EXPECT_EQ(W::deleteStatement("t\"x", key, c.type), c.remove);
        // With an empty key there is no condition to pick a row, so no statement is built for any
        // type.
        EXPECT_EQ(W::updateStatement("t", "c", "x", {}, c.type), std::nullopt);
        EXPECT_EQ(W::deleteStatement("t", {}, c.type), std::nullopt);
    }
    // A missing value becomes the bare keyword NULL, while the empty string in the next check
    // stays a quoted ''.
    EXPECT_EQ(W::updateStatement("t", "c", std::nullopt, {{"id", "1"}}, T::sqlite),
              "UPDATE \"t\" SET \"c\" = NULL WHERE \"id\" = '1' AND (SELECT COUNT(*) FROM \"t\" WHERE \"id\" = '1') = 1; "
              "SELECT changes() AS written;");
    EXPECT_NE(W::updateStatement("t", "c", "", {{"id", "1"}}, T::sqlite).value().find("SET \"c\" = '' WHERE"), std::string::npos);
}

TEST(QMSingleRowWrite, OnlyOneWrittenRowIsASuccess) {
    // Makes one table row per cell, so two cells mean two rows, not one wide row.
    const auto written = [](std::vector<QMQueryCell> cells) {
        QMQueryResult table{{"written"}, {}};
        for (auto& cell : cells) table.rows.push_back({cell});
        return QMQueryOutcome::result(table);
    };
    // Pairs a reply with its expected reading. Two rows of 1 fail although each cell looks right,
    // and an acknowledgement without a table fails even when its text says UPDATE 1. An earlier
    // failure keeps its own message.
    const std::pair<QMQueryOutcome, QMQueryOutcome> cases[] = {
        {written({"1"}), QMQueryOutcome::acknowledged("")},
        {written({"0"}), QMQueryOutcome::failed(W::rowChangedOrGone)},
        {written({"2"}), QMQueryOutcome::failed(W::rowChangedOrGone)},
        {written({std::nullopt}), QMQueryOutcome::failed(W::rowChangedOrGone)},
        {written({"1", "1"}), QMQueryOutcome::failed(W::rowChangedOrGone)},
        {QMQueryOutcome::acknowledged("UPDATE 1"), QMQueryOutcome::failed(W::rowChangedOrGone)},
        {QMQueryOutcome::failed("ERROR: nope"), QMQueryOutcome::failed("ERROR: nope")},
    };
    for (const auto& [outcome, meaning] : cases) EXPECT_EQ(W::interpret(outcome), meaning) << outcome.message;
}

TEST(QMSingleRowWrite, RefusesWithoutAKeyOrForRedis) {
    QMDatabase sqlite;
    sqlite.type = T::sqlite;
    sqlite.name = "/nonexistent/never-opened";
    // Expecting this exact refusal, not an error about opening the path, shows that the key is
    // checked first.
    EXPECT_EQ(qmtest::runAwaitable(W::update("t", "c", "x", {}, sqlite, std::nullopt)),
              QMQueryOutcome::failed(Q::notIdentifiedForEdit));
    EXPECT_EQ(qmtest::runAwaitable(W::deleteRow("t", {}, sqlite, std::nullopt)),
              QMQueryOutcome::failed(Q::notIdentifiedForDelete));
    QMDatabase redis;
    redis.type = T::redis;
    EXPECT_EQ(qmtest::runAwaitable(W::deleteRow("t", {{"id", "1"}}, redis, std::nullopt)),
              QMQueryOutcome::failed(Q::redisRefusal));
}

TEST(QMSingleRowWrite, ReadsMarkRowsWhoseCellsDidNotFit) {
    const Q::OutputMarks marks{"<T>", "<F>", "<R>"};
    // Below the header a, b, c the rows hold 1, 4 and 3 cells, so zero-based indexes 0 and 1 are
    // marked: too few and too many both count.
    const auto batch = Q::parsePsqlBatch("<T><R>a<F>b<F>c<R>1<R>1<F>2<F>3<F>4<R>1<F>2<F>3<R>(3 rows)\n", marks);
    ASSERT_EQ(batch.items.size(), 1u);
    EXPECT_EQ(batch.items.front().table.irregularRows, (std::vector<std::size_t>{0, 1}));
    // The quoted line break belongs to its cell, so the three-cell record is data row 1, not two
    // rows.
    EXPECT_EQ(Q::parseCSV("a,b\n1,2\n\"x\ny\",2,3\n", true).irregularRows, std::vector<std::size_t>{1});
    EXPECT_TRUE(Q::parseCSV("a,b\n\"1\t\",\"2\n\"\n", true).irregularRows.empty());
    const std::string xml =
        "<resultset statement=\"SHOW\"><row><field name=\"Field\">id</field></row><row><field name=\"Field\">b</field>"
        "</row></resultset><resultset statement=\"SELECT\"><row><field name=\"id\">1</field><field name=\"b\">2</field>"
        "</row><row><field name=\"id\">2</field></row></resultset>";
    // The first result set lists the columns id and b; only the second supplies rows, and its
    // second row lacks b.
    const auto preview = Q::parsePreviewXML(xml);
    EXPECT_EQ(preview.rows.size(), 2u);
    EXPECT_EQ(preview.irregularRows, std::vector<std::size_t>{1});
    EXPECT_TRUE(preview.isIrregular(1));
    EXPECT_FALSE(preview.isIrregular(0));
}

}  // namespace
