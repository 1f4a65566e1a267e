/*
 * Pins the exact text and name lengths used when a database and its login are created on
 * PostgreSQL or MySQL. The tests compare returned strings and flags, so no server is contacted.
 * One group covers reserved names, one the quoting of SQL statements, and two the shortening of
 * names, where the cut result is fed back into the length check to show that both agree. The tests
 * share no state and can run in any order.
 */
#include "Services/Databases/Engines/QMNewDatabaseSQL.hpp"

#include <gtest/gtest.h>

using namespace qm::sql;

TEST(QMNewDatabaseSQL, SystemDatabasesPerEngine) {
    using T = QMDatabaseType;
    // "Template1" with a capital shows that the match ignores case; each name is reserved for its
    // own engine and free on the other.
    for (const char* name : {"postgres", "template0", "Template1"}) {
        EXPECT_TRUE(isSystemDatabase(T::postgresql, name)) << name;
        EXPECT_FALSE(isSystemDatabase(T::mysql, name)) << name;
    }
    for (const char* name : {"mysql", "INFORMATION_SCHEMA", "performance_schema", "sys"}) {
        EXPECT_TRUE(isSystemDatabase(T::mysql, name)) << name;
        EXPECT_FALSE(isSystemDatabase(T::postgresql, name)) << name;
    }
    // Near misses: a reserved name counts as a whole, so a prefix such as "template" or a longer
    // "mysql2" stays usable.
    for (const char* name : {"shop", "mysql2", "sys_", "template"}) {
        EXPECT_FALSE(isSystemDatabase(T::mysql, name)) << name;
        EXPECT_FALSE(isSystemDatabase(T::postgresql, name)) << name;
    }
    EXPECT_FALSE(isSystemDatabase(T::sqlite, "mysql"));
}

TEST(QMNewDatabaseSQL, NumberedNamesStayWithinTheEnginesLimit) {
    EXPECT_EQ(numberedName("shop", 1), "shop");
    EXPECT_EQ(numberedName("shop", 2), "shop_2");
    EXPECT_EQ(numberedName("shop", 12), "shop_12");
    // The suffix counts towards the 63 bytes: "_2" takes two, which leaves 61 for the name. Number
    // 1 adds no suffix.
    const std::string long63(63, 'a');
    EXPECT_EQ(numberedName(long63, 1), long63);
    EXPECT_EQ(numberedName(long63, 2), std::string(61, 'a') + "_2");
    // Cut between characters, never inside one (é is two bytes).
    std::string accented(60, 'a');
    accented += "\u00E9\u00E9";  // 64 bytes
    // With 61 bytes left, the first é would need bytes 61 and 62, so it goes entirely. Without a
    // suffix it fits, and the result is 62 bytes, not 63.
    EXPECT_EQ(numberedName(accented, 2), std::string(60, 'a') + "_2");
    EXPECT_EQ(numberedName(accented, 1), std::string(60, 'a') + "\u00E9");
}

TEST(QMNewDatabaseSQL, StatementsFailOnWhatExistsAndGrantExactlyOneDatabase) {
    EXPECT_EQ(postgresCreateLoginSQL("o\"wner", "p'w"),
              "CREATE ROLE \"o\"\"wner\" LOGIN PASSWORD 'p''w' NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION "
              "NOBYPASSRLS;");
    EXPECT_EQ(postgresCreateNewDatabaseSQL("shop", "owner"), "CREATE DATABASE \"shop\" OWNER \"owner\" TEMPLATE template0;");
    // After C++ unescaping the password is p\'w. Both the backslash and the quote are doubled,
    // since MySQL by default reads a backslash in a string literal as an escape.
    EXPECT_EQ(mysqlCreateLoginSQL("dev", "p\\'w"), "CREATE USER 'dev'@'%' IDENTIFIED BY 'p\\\\''w';");
    EXPECT_EQ(mysqlCreateNewDatabaseSQL("a`b"), "CREATE DATABASE `a``b` CHARACTER SET utf8mb4;");
    // GRANT reads "_" and "%" as patterns: m_sql would cover mysql, % everything.
    EXPECT_EQ(mysqlGrantDatabaseSQL("m_sql", "dev"), "GRANT ALL PRIVILEGES ON `m\\_sql`.* TO 'dev'@'%';");
    EXPECT_EQ(mysqlGrantDatabaseSQL("%", "dev"), "GRANT ALL PRIVILEGES ON `\\%`.* TO 'dev'@'%';");
    // Two layers of escaping meet here: the backslash is doubled for the grant pattern, the
    // backtick for the quoted identifier.
    EXPECT_EQ(mysqlGrantDatabaseSQL("a\\b`c", "dev"), "GRANT ALL PRIVILEGES ON `a\\\\b``c`.* TO 'dev'@'%';");
    EXPECT_EQ(postgresLoginTakenQuery("o'x"),
              "SELECT CASE WHEN EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'o''x') THEN 'qm-taken' ELSE "
              "'qm-free' END;");
    EXPECT_EQ(mysqlLoginTakenQuery("o'x"),
              "SELECT CASE WHEN EXISTS (SELECT 1 FROM mysql.user WHERE User = 'o''x') THEN 'qm-taken' ELSE "
              "'qm-free' END;");
}

// Each engine's own measure: PostgreSQL 63 bytes, MySQL 64 characters and,
// where a login gets rights on the database, a grant pattern of 64 characters
// in which "_", "%" and "\" count twice. A cut name fits; it is cut between
// characters.
TEST(QMNewDatabaseSQL, NamesAreCutByEachEnginesOwnMeasure) {
    using T = QMDatabaseType;
    std::string umlauts;
    for (int i = 0; i < 70; ++i) umlauts += "\u00FC";
    std::string underscored;
    for (int i = 0; i < 40; ++i) underscored += "a_";
    struct Case {
        const char* what;
        T type;
        std::string name;
        int n;
        std::string expected;
    };
    const std::string u64 = umlauts.substr(0, 128);
    const Case cases[] = {
        {"MySQL keeps 64 characters of two bytes", T::mysql, umlauts, 1, u64},
        {"PostgreSQL keeps 63 bytes", T::postgresql, umlauts, 1, umlauts.substr(0, 62)},
        // "_2" takes three characters of the pattern.
        {"MySQL's number fits", T::mysql, umlauts, 2, umlauts.substr(0, 122) + "_2"},
        {"MySQL's grant pattern fits", T::mysql, underscored, 1, underscored.substr(0, 43)},
        {"a short name stays", T::mysql, "shop_db", 3, "shop_db_3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto cut = numberedName(c.type, c.name, c.n);
        EXPECT_EQ(cut, c.expected);
        EXPECT_TRUE(keepsWhole(c.type, cut, true));
    }
    EXPECT_EQ(characterCount(u64), 64u);
    EXPECT_TRUE(keepsWhole(T::mysql, u64, true));
    EXPECT_FALSE(keepsWhole(T::postgresql, u64, true));
    // 63 characters and one underscore: the pattern takes 65.
    const std::string tight = std::string(63, 'x') + "_";
    EXPECT_TRUE(keepsWhole(T::mysql, tight, false));
    EXPECT_FALSE(keepsWhole(T::mysql, tight, true));
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(mysqlGrantProblem(tight));
    EXPECT_NE(mysqlGrantProblem(tight)->find("65 characters of the 64"), std::string::npos) << *mysqlGrantProblem(tight);
    EXPECT_FALSE(mysqlGrantProblem(std::string(62, 'x') + "_"));
}
