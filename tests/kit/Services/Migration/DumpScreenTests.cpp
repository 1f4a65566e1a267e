#include "QMTestAsync.hpp"
#include "QMTestSupport.hpp"
#include "Services/Migration/QMDumpScreen.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

fs::path dump(const std::string& name) { return qmtest::fixturesDir() / "migration/dumps" / name; }

std::optional<std::string> screen(const fs::path& file, QMDatabaseType type) {
    return qmtest::runAwaitable(QMDumpScreen::problem(file, type));
}

const std::string kProgram = "runs a program (COPY \u2026 PROGRAM)";
const std::string kOutfile = "writes files on this machine (INTO OUTFILE)";

}  // namespace

TEST(DumpScreen, FixtureCorpus) {
    using T = QMDatabaseType;
    struct Case {
        const char* file;
        QMDatabaseType type;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"pg-clean.sql", T::postgresql, std::nullopt},
        {"pg-shell-escape.sql", T::postgresql, "contains the psql command \\!"},
        {"pg-crlf-after-copy.sql", T::postgresql, "contains the psql command \\!"},
        {"pg-program.sql", T::postgresql, kProgram},
        {"pg-program-split.sql", T::postgresql, kProgram},
        {"pg-program-dollar.sql", T::postgresql, kProgram},
        {"pg-program-comment.sql", T::postgresql, kProgram},
        {"pg-string-before-copy.sql", T::postgresql, "contains the psql command \\!"},
        {"pg-midline-meta.sql", T::postgresql, "contains the psql command \\!"},
        {"pg-backquote.sql", T::postgresql, "contains the psql command \\connect with a shell command in backquotes"},
        {"my-clean.sql", T::mysql, std::nullopt},
        {"my-system.sql", T::mysql, "contains the mysql command system"},
        {"my-source.sql", T::mysql, "contains the mysql command SOURCE"},
        {"my-backslash.sql", T::mysql, "contains the mysql command \\!"},
        {"my-midline-backslash.sql", T::mysql, "contains the mysql command \\!"},
        {"my-outfile-split.sql", T::mysql, kOutfile},
        {"my-outfile-versioned.sql", T::mysql, kOutfile},
        {"my-dumpfile-versioned.sql", T::mysql, kOutfile},
        {"my-outfile-in-string.sql", T::mysql, kOutfile},
        // A PostgreSQL comment is no comment to the MySQL rules, which do not look for PROGRAM.
        {"pg-program.sql", T::mysql, std::nullopt},
        // Never fed to a client: not even read.
        {"pg-shell-escape.sql", T::sqlite, std::nullopt},
        {"does-not-exist.sql", T::redis, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(screen(dump(c.file), c.type), c.expected);
    }
}

TEST(DumpScreen, PostgresLineRules) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(QMDumpScreen::postgresProblem({"  \\c shop", "SELECT 1;"}), std::nullopt);
    EXPECT_EQ(QMDumpScreen::postgresProblem({"\t\\C shop"}), "contains the psql command \\C");
    EXPECT_EQ(QMDumpScreen::postgresProblem({"\\copy t from '/etc/passwd'"}), "contains the psql command \\copy");
    EXPECT_EQ(QMDumpScreen::postgresProblem({"\\connect shop \\! ls"}), "contains the psql command \\!");
    EXPECT_EQ(QMDumpScreen::postgresProblem({"-- COPY t TO PROGRAM 'ls'"}), std::nullopt);
    // Data rows are not examined; the block ends only at a line that is exactly "\.".
    EXPECT_EQ(QMDumpScreen::postgresProblem(Lines{"copy t from STDIN;", "\\! data", " \\.", "x PROGRAM 'y'", "\\."}),
              std::nullopt);
    EXPECT_EQ(QMDumpScreen::postgresProblem(Lines{"COPY t FROM stdin;", "1", "\\.", "\\! ls"}),
              "contains the psql command \\!");
    EXPECT_EQ(QMDumpScreen::postgresProblem({}), std::nullopt);
    // Strings are read with standard_conforming_strings on, as the restore's session has it.
    EXPECT_EQ(QMDumpScreen::postgresProblem({"SET standard_conforming_strings = on;", "SELECT '\\''; \\! ls'"}),
              std::nullopt);
}

// psql splits a dump by the server's standard_conforming_strings: the screen
// reads strings with it on, as the restore's session starts, and refuses every
// way a dump could turn it off, however it is spelled.
TEST(DumpScreen, NoDumpChangesHowPsqlReadsStrings) {
    const std::string strings = "changes how strings are read (standard_conforming_strings)";
    const std::string settings = "changes settings through set_config or pg_settings";
    const std::string shell = "SELECT 'a\\'' \\! touch M";
    struct Case {
        std::vector<std::string> lines;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {{"SELECT set_config('standard_conforming_strings','off',false);", shell}, strings},
        {{"SELECT 1; SET standard_conforming_strings = off;", shell}, strings},
        {{"SAVEPOINT s; SET standard_conforming_strings = off; ROLLBACK TO SAVEPOINT s;", "SELECT 'a\\' \\! touch M"},
         strings},
        {{"RESET Standard_Conforming_Strings;"}, strings},
        {{"SET \"standard_conforming_strings\" TO off;"}, strings},
        {{"SET standard_conforming_strings = on; SELECT 1;"}, strings},
        {{"CREATE FUNCTION f() RETURNS void LANGUAGE sql", "AS $$ SET standard_conforming_strings = off $$;"}, strings},
        {{"SELECT set_config('standard_' || 'conforming_strings', 'off', false);"}, settings},
        {{"SELECT pg_catalog . SET_CONFIG(", "'search_path', '', false);"}, settings},
        {{"UPDATE pg_settings SET setting = 'off' WHERE name LIKE 'standard%';"}, settings},
        {{"SELECT \"set_config\"(E'standard\\137conforming_strings', 'off', false);"}, settings},
        {{"SET U&\"standard\\005fconforming_strings\" = off;"}, "spells a name with escapes (U&\"\u2026\")"},
        // psql drops the rest of a line after a NUL byte and reads on into the next one.
        {{std::string("SELECT 1 \0'", 11), "\\! touch M", "';"}, "holds a NUL byte, which psql reads differently"},
        {{"COPY t (v) FROM stdin;", std::string("a\0b", 3), "\\."}, "holds a NUL byte, which psql reads differently"},
        // Read with the setting on, whatever the database says.
        {{"SELECT 'a\\' \\! touch M"}, "contains the psql command \\!"},
        // pg_dump's own header, and the name in a comment.
        {{"SET standard_conforming_strings = on;", "SELECT pg_catalog.set_config('search_path', '', false);",
          "-- standard_conforming_strings is on", "SELECT 'a\\';"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.front());
        EXPECT_EQ(QMDumpScreen::postgresProblem(c.lines), c.expected);
        EXPECT_EQ(QMDumpScreen::postgresProblem(c.lines, true), c.expected);
    }
}

// A dump restored in one transaction may not end or split it, nor go on
// through another connection; a CREATE FUNCTION's BEGIN ATOMIC body ends
// with its own END.
TEST(DumpScreen, ARestoreInOneTransactionKeepsItsTransaction) {
    auto control = [](const char* word) {
        return std::string("ends or splits the restore's one transaction (") + word + ")";
    };
    struct Case {
        std::vector<std::string> lines;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {{"DROP TABLE IF EXISTS later; COMMIT; DROP TABLE IF EXISTS b_items CASCADE; SELECT no_such_function();"},
         control("COMMIT")},
        {{"begin;"}, control("BEGIN")},
        {{"SELECT 1;", "  /* a comment */ end", ";"}, control("END")},
        {{"ROLLBACK;"}, control("ROLLBACK")},
        {{"Savepoint s;"}, control("SAVEPOINT")},
        {{"RELEASE SAVEPOINT s;"}, control("RELEASE")},
        {{"START TRANSACTION;"}, control("START")},
        {{"ABORT;"}, control("ABORT")},
        {{"PREPARE TRANSACTION 'x';"}, control("PREPARE TRANSACTION")},
        {{"SELECT (1; COMMIT; 2);"}, control("COMMIT")},
        {{"\\connect other"}, "contains the psql command \\connect"},
        {{"SELECT 1; \\c other"}, "contains the psql command \\c"},
        // psql counts "begin" as opening a body; the server sends END on its own.
        {{"CREATE FUNCTION begin() RETURNS int LANGUAGE sql RETURN 1;", "END;"}, control("END")},
        {{"CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1 AS case; END;", "END;"},
         control("END")},
        {{"CREATE FUNCTION f() RETURNS int", "    LANGUAGE sql", "    BEGIN ATOMIC", " SELECT 1;",
          " SELECT CASE WHEN true THEN 2 END;", "END;", "CREATE OR REPLACE PROCEDURE p() LANGUAGE sql BEGIN ATOMIC END;",
          "\\restrict k", "PREPARE q AS SELECT 1;", "SELECT 1 AS commit;", "\\unrestrict k"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.front());
        EXPECT_EQ(QMDumpScreen::postgresProblem(c.lines, true), c.expected);
    }
    // Restored statement by statement, a dump may hold them.
    EXPECT_EQ(QMDumpScreen::postgresProblem({"\\connect other", "BEGIN;", "COMMIT;"}), std::nullopt);
}

TEST(DumpScreen, MySQLLineRules) {
    EXPECT_EQ(QMDumpScreen::mysqlProblem({"sourcery;"}), std::nullopt);
    EXPECT_EQ(QMDumpScreen::mysqlProblem({"  System\tls"}), "contains the mysql command System\tls");
    EXPECT_EQ(QMDumpScreen::mysqlProblem({"\\"}), "contains the mysql command \\");
    // The client's commands that start an editor on the dump, write files, or
    // change how it reads bytes or where it is connected.
    for (const char* command : {"edit", "Tee /tmp/out", "pager less", "charset sjis", "connect other host"}) {
        const std::string line(command);
        EXPECT_EQ(QMDumpScreen::mysqlProblem({"CREATE TABLE x (id int);", line}),
                  "contains the mysql command " + line.substr(0, line.find(' ')));
    }
    EXPECT_EQ(QMDumpScreen::mysqlProblem({"SELECT editor, teem FROM t;"}), std::nullopt);
    EXPECT_EQ(QMDumpScreen::mysqlProblem({"SELECT 1 INTO @x;", "SELECT 'into', outfile FROM t;"}), std::nullopt);
    EXPECT_EQ(QMDumpScreen::mysqlProblem({"SELECT 1 INTO/**/OUTFILE '/tmp/x'"}), kOutfile);
}

TEST(DumpScreen, UnreadableDumps) {
    qmtest::TempDir dir;
    auto missing = screen(dir / "missing.sql", QMDatabaseType::postgresql);
    EXPECT_EQ(missing, "couldn't be read (No such file or directory)");
    auto folder = screen(dir.path(), QMDatabaseType::mysql);
    EXPECT_EQ(folder, "couldn't be read (not a regular file)");
    ASSERT_EQ(::mkfifo((dir / "fifo.sql").c_str(), 0600), 0);
    EXPECT_EQ(screen(dir / "fifo.sql", QMDatabaseType::postgresql), "couldn't be read (not a regular file)");
    qmtest::writeFile(dir / "empty.sql", "");
    EXPECT_EQ(screen(dir / "empty.sql", QMDatabaseType::postgresql), std::nullopt);
}

TEST(DumpScreen, ALineOfManyMetaCommandsIsScannedWithoutRunningOutOfStack) {
    // 512 KiB of "\c" on one line: each is allowed, so the line passes, and a
    // forbidden command at its end is still found.
    qmtest::TempDir dir;
    std::string line;
    for (int i = 0; i < 256 * 1024; ++i) line += "\\c";
    qmtest::writeFile(dir / "many.sql", line + "\n");
    qmtest::writeFile(dir / "many-then-shell.sql", "SELECT 1; " + line + "\\! touch /tmp/x\n");
    EXPECT_EQ(screen(dir / "many.sql", QMDatabaseType::postgresql), std::nullopt);
    EXPECT_EQ(screen(dir / "many-then-shell.sql", QMDatabaseType::postgresql), "contains the psql command \\!");
    // A command name without end is named cut short.
    EXPECT_EQ(QMDumpScreen::postgresProblem({"\\" + std::string(100'000, 'x')}),
              "contains the psql command \\" + std::string(39, 'x') + "\u2026");
}
