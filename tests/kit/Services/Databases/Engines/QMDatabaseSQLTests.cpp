#include "Services/Databases/Engines/QMDatabaseError.hpp"
#include "Services/Databases/Engines/QMDatabaseSQL.hpp"
#include "Services/Databases/Engines/QMDatabaseService.hpp"

#include <gtest/gtest.h>

using namespace qm::sql;

TEST(QMDatabaseSQL, QuotingPerEngine) {
    EXPECT_EQ(postgresIdentifier(R"(my"db)"), R"("my""db")");
    EXPECT_EQ(postgresLiteral(R"(it's \x)"), R"('it''s \x')");
    EXPECT_EQ(mysqlIdentifier("my`db"), "`my``db`");
    EXPECT_EQ(mysqlLiteral(R"(a\'b)"), R"('a\\''b')");
}

TEST(QMDatabaseSQL, RoleBlockTextAndLoginClause) {
    EXPECT_EQ(postgresEnsureRoleSQL("dev", std::string("s3cret")),
              "DO $$ BEGIN\n"
              "  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'dev') THEN\n"
              "    CREATE ROLE \"dev\" LOGIN PASSWORD 's3cret';\n"
              "  ELSE\n"
              "    ALTER ROLE \"dev\" LOGIN PASSWORD 's3cret';\n"
              "  END IF;\n"
              "END $$;");
    const auto withoutPassword = postgresEnsureRoleSQL(R"(o'ne"two)", std::string());
    EXPECT_NE(withoutPassword.find(R"(rolname = 'o''ne"two')"), std::string::npos);
    EXPECT_NE(withoutPassword.find(R"(CREATE ROLE "o'ne""two" LOGIN;)"), std::string::npos);
    EXPECT_EQ(postgresEnsureRoleSQL("dev", std::nullopt), postgresEnsureRoleSQL("dev", std::string()));
}

TEST(QMDatabaseSQL, DollarSignsInValuesNeverEndTheBlock) {
    for (const auto& [role, password] : std::vector<std::pair<std::string, std::string>>{
             {"dev", "x$$; DROP ROLE quillmere; --"}, {"a$$b", "pw"}, {"dev", "$$ $q1$ $q2$"}}) {
        const auto sql = postgresEnsureRoleSQL(role, password);
        const auto open = sql.substr(3, sql.find(' ', 3) - 3);  // the tag after "DO "
        EXPECT_TRUE(sql.ends_with("END " + open + ";")) << sql;
        // The tag occurs exactly twice: opening and closing.
        std::size_t count = 0;
        for (auto at = sql.find(open); at != std::string::npos; at = sql.find(open, at + 1)) ++count;
        EXPECT_EQ(count, 2u) << sql;
    }
}

TEST(QMDatabaseSQL, MySQLCreateDatabaseStatements) {
    EXPECT_EQ(mysqlCreateDatabaseSQL("app", std::nullopt, std::nullopt), "CREATE DATABASE IF NOT EXISTS `app`;");
    EXPECT_EQ(mysqlCreateDatabaseSQL("app", std::string("quillmere"), std::string()),
              "CREATE DATABASE IF NOT EXISTS `app`;");
    EXPECT_EQ(mysqlCreateDatabaseSQL("a`pp", std::string("dev"), std::nullopt),
              "CREATE DATABASE IF NOT EXISTS `a``pp`;\n"
              "CREATE USER IF NOT EXISTS 'dev'@'%' IDENTIFIED BY '';\n"
              "ALTER USER 'dev'@'%' IDENTIFIED BY '';\n"
              "GRANT ALL PRIVILEGES ON `a``pp`.* TO 'dev'@'%';\n"
              "FLUSH PRIVILEGES;");
    // The grant names that one database, never a pattern of others.
    EXPECT_NE(mysqlCreateDatabaseSQL(R"(my_db%\x)", std::string("dev"), std::string("pw"))
                  .find(R"(GRANT ALL PRIVILEGES ON `my\_db\%\\x`.* TO 'dev'@'%';)"),
              std::string::npos);
    const auto sql = mysqlCreateDatabaseSQL("app", std::nullopt, std::string(R"(p\'w)"));
    EXPECT_NE(sql.find(R"('quillmere'@'%' IDENTIFIED BY 'p\\''w';)"), std::string::npos) << sql;
}

TEST(QMDatabaseError, Descriptions) {
    EXPECT_STREQ(QMDatabaseError::commandFailed("psql", 2, std::string("ERROR:  boom")).what(), "psql: ERROR:  boom");
    EXPECT_STREQ(QMDatabaseError::commandFailed("psql", 2, std::nullopt).what(), "psql failed with exit code 2");
    // A line that names its program already is not prefixed again.
    EXPECT_STREQ(QMDatabaseError::commandFailed("initdb", 1, std::string("initdb: error: cannot be run as root")).what(),
                 "initdb: error: cannot be run as root");
    EXPECT_STREQ(QMDatabaseError::commandFailed("mysql", 1, std::string("mysqladmin: no")).what(), "mysql: mysqladmin: no");
    EXPECT_STREQ(QMDatabaseError::serviceNotInstalled(QMDatabaseType::redis).what(),
                 "Redis is not installed. Install it from Services in the sidebar.");
    EXPECT_STREQ(QMDatabaseError::initializationFailed(QMDatabaseType::mysql, "x").what(),
                 "MySQL initialization failed: x");
    EXPECT_STREQ(QMDatabaseError::clusterVersionMismatch("16", "17").what(),
                 "The PostgreSQL data directory was created by version 16, but the installed binary is version 17. "
                 "Reinitialize the database for version 17 (this erases local databases) or reinstall PostgreSQL 16 "
                 "from Services in the sidebar.");
}

TEST(QMDatabaseService, FirstErrorLine) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {std::nullopt, std::nullopt},
        {std::string(""), std::nullopt},
        {std::string("\n  \r\n"), std::nullopt},
        {std::string("warning: x\n  ERROR:  relation missing  \nERROR: second"), std::string("ERROR:  relation missing")},
        {std::string("\n  first line \nsecond"), std::string("first line")},
        {std::string("a\u2028ERROR: after a line separator"), std::string("ERROR: after a line separator")},
        // MariaDB's client: the echoed statement is skipped, its ERROR line wins.
        {std::string("--------------\nCREATE DATABASE x\n--------------\n\n"
                     "ERROR 1059 (42000) at line 1: Identifier name 'x' is too long\n"),
         std::string("ERROR 1059 (42000) at line 1: Identifier name 'x' is too long")},
        {std::string("mysqladmin: connect to server failed\nERROR 2002 (HY000): no socket"),
         std::string("ERROR 2002 (HY000): no socket")},
        {std::string("-----\nSELECT 1\n-----\nwarning only"), std::string("warning only")},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(QMDatabaseService::firstErrorLine(input), expected);
}

namespace {

std::map<std::string, std::string> variables(const QMDatabase& database,
                                             const std::optional<std::filesystem::path>& folder = std::nullopt) {
    std::map<std::string, std::string> result;
    std::vector<std::string> order;
    for (const auto& variable : QMDatabaseService::generateEnvVars(database, folder)) {
        EXPECT_TRUE(variable.isEnabled);
        EXPECT_FALSE(variable.comment);
        result[variable.key] = variable.value;
    }
    return result;
}

std::vector<std::string> keys(const QMDatabase& database) {
    std::vector<std::string> result;
    for (const auto& variable : QMDatabaseService::generateEnvVars(database, std::nullopt))
        result.push_back(variable.key);
    return result;
}

}  // namespace

TEST(QMDatabaseService, ConnectionVariables) {
    QMDatabase pg(QMUUID::random(), "shop", QMDatabaseType::postgresql, 5433, QMDatabaseStatus::running, "127.0.0.1");
    EXPECT_EQ(keys(pg), (std::vector<std::string>{"DB_HOST", "DB_PORT", "DB_USERNAME", "DB_PASSWORD", "DB_NAME",
                                                  "DATABASE_URL"}));
    auto vars = variables(pg);
    EXPECT_EQ(vars["DB_USERNAME"], "quillmere");
    EXPECT_EQ(vars["DB_PASSWORD"], "");
    EXPECT_EQ(vars["DB_PORT"], "5433");
    EXPECT_EQ(vars["DATABASE_URL"], "postgresql://quillmere@127.0.0.1:5433/shop");

    pg.username = "dev";
    pg.password = "p@ss w'rd$$";
    pg.databaseName = "shop_dev";
    vars = variables(pg);
    EXPECT_EQ(vars["DB_PASSWORD"], "p@ss w'rd$$");
    EXPECT_EQ(vars["DB_NAME"], "shop_dev");
    EXPECT_EQ(vars["DATABASE_URL"], "postgresql://dev:p%40ss%20w%27rd%24%24@127.0.0.1:5433/shop_dev");

    QMDatabase mysql = pg;
    mysql.type = QMDatabaseType::mysql;
    EXPECT_EQ(variables(mysql)["DATABASE_URL"].rfind("mysql://dev:", 0), 0u);

    QMDatabase redis(QMUUID::random(), "cache", QMDatabaseType::redis, 6380, QMDatabaseStatus::stopped, "127.0.0.1");
    EXPECT_EQ(keys(redis), std::vector<std::string>{"REDIS_URL"});
    EXPECT_EQ(variables(redis)["REDIS_URL"], "redis://127.0.0.1:6380");

    QMDatabase sqlite(QMUUID::random(), "app", QMDatabaseType::sqlite, 0, QMDatabaseStatus::stopped, "127.0.0.1");
    sqlite.databaseName = "/data/app.sqlite";
    vars = variables(sqlite);
    EXPECT_EQ(keys(sqlite), (std::vector<std::string>{"SQLITE_PATH", "DATABASE_URL"}));
    EXPECT_EQ(vars["SQLITE_PATH"], "/data/app.sqlite");
    EXPECT_EQ(vars["DATABASE_URL"], "sqlite:///data/app.sqlite");
}
