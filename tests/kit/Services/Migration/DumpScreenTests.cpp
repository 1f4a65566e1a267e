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
    // With standard_conforming_strings off, '\'' is a whole string to psql.
    EXPECT_EQ(QMDumpScreen::postgresProblem({"SET standard_conforming_strings = off;", "SELECT '\\''; \\! ls"}),
              "contains the psql command \\!");
    EXPECT_EQ(QMDumpScreen::postgresProblem({"SET standard_conforming_strings = on;", "SELECT '\\''; \\! ls'"}),
              std::nullopt);
}

TEST(DumpScreen, MySQLLineRules) {
    EXPECT_EQ(QMDumpScreen::mysqlProblem({"sourcery;"}), std::nullopt);
    EXPECT_EQ(QMDumpScreen::mysqlProblem({"  System\tls"}), "contains the mysql command System\tls");
    EXPECT_EQ(QMDumpScreen::mysqlProblem({"\\"}), "contains the mysql command \\");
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
