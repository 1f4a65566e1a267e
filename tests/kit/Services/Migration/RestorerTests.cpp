/*
 * Checks how a restore is prepared for the mariadb and psql clients, using canned text and
 * temporary files. Client capabilities are read from the tools' own output, connection data is
 * split between arguments and environment variables, and a PostgreSQL dump is screened while it is
 * turned into a script.
 */
#include "MigrationTestSupport.hpp"

#include "QMTestSupport.hpp"
#include "Services/Migration/QMDumpRestorer.hpp"

#include <gtest/gtest.h>

using namespace migrationtest;

TEST(DumpRestorer, RestrictedModeAndSandboxAreFoundAtRunTime) {
    struct Case {
        const char* output;
        bool restricted;
    };
    // The minor number decides within a major and counts as a whole number: 17.5 fails, 17.6
    // passes, and 16.10 is minor ten. Minor 22 passes for 13 but not for 12, and empty output
    // means unsupported.
    for (const auto& c : std::vector<Case>{{"psql (PostgreSQL) 15.18 (Debian 15.18-0+deb12u1)", true},
                                           {"psql (PostgreSQL) 15.13", false},
                                           {"psql (PostgreSQL) 16.10", true},
                                           {"psql (PostgreSQL) 17.5", false},
                                           {"psql (PostgreSQL) 17.6", true},
                                           {"psql (PostgreSQL) 18.1", true},
                                           {"psql (PostgreSQL) 13.22", true},
                                           {"psql (PostgreSQL) 12.22", false},
                                           {"", false}})
        EXPECT_EQ(QMDumpRestorer::psqlSupportsRestrictedMode(c.output), c.restricted) << c.output;
    EXPECT_TRUE(QMDumpRestorer::mariadbSupportsSandbox("  --sandbox           Disallow commands that access the file"));
    EXPECT_FALSE(QMDumpRestorer::mariadbSupportsSandbox("  --safe-updates"));
}

TEST(DumpRestorer, CredentialsAndNamesNeverBecomeOptions) {
    // The database name is shaped like an option; joined to --database= it stays one argument and
    // is read as a value.
    auto db = database("10000000-0000-4000-8000-000000000001", "x", QMDatabaseType::mysql, "--execute=DROP");
    db.port = 3307;
    db.password = "s3cret -p";
    auto args = QMDumpRestorer::mariadbArguments(db, true);
    // Comparing the whole list also proves the password is absent. --no-defaults has to come
    // first, because the client honours it only there.
    EXPECT_EQ(args, (std::vector<std::string>{"--no-defaults", "--sandbox", "--batch", "--local-infile=0",
                                              "--max-allowed-packet=1G", "--protocol=TCP", "--host=127.0.0.1", "--port=3307", "--user=dev",
                                              "--database=--execute=DROP"}));
    EXPECT_EQ(QMDumpRestorer::mariadbEnvironment(db).at("MYSQL_PWD"), "s3cret -p");

    auto pg = database("10000000-0000-4000-8000-000000000002", "x", QMDatabaseType::postgresql, "host=evil dbname=x");
    auto env = QMDumpRestorer::psqlEnvironment(pg);
    EXPECT_EQ(env.at("PGDATABASE"), "host=evil dbname=x");  // the environment is never read as settings
    EXPECT_EQ(env.at("PGHOST"), "127.0.0.1");
    EXPECT_EQ(env.at("PGPASSWORD"), "secret");
    for (const auto& arg : QMDumpRestorer::psqlArguments("/tmp/script.sql")) EXPECT_EQ(arg.find("secret"), std::string::npos);
    // ON_ERROR_STOP=1 makes psql stop with a failure status at the first SQL error instead of
    // carrying on, and -w keeps it from waiting at a password prompt.
    EXPECT_EQ(QMDumpRestorer::psqlArguments("/tmp/script.sql"),
              (std::vector<std::string>{"-X", "-q", "-w", "-v", "ON_ERROR_STOP=1", "-f", "/tmp/script.sql"}));
}

TEST(DumpRestorer, ScriptRefusesWhatTheScreenRefuses) {
    qmtest::TempDir dir;
    // The \! follows a statement on the second line, so looking only at line starts would miss it.
    qmtest::writeFile(dir / "dump.sql", "SELECT 1;\nSELECT 2; \\! touch x\n");
    try {
        QMDumpRestorer::writePostgresScript(dir / "dump.sql", dir / "script.sql", std::nullopt);
        ADD_FAILURE() << "no error";
    } catch (const QMDumpRestoreError& e) {
        EXPECT_STREQ(e.what(), "The dump contains the psql command \\!.");
    }
}
