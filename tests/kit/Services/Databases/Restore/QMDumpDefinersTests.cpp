#include "QMTestSupport.hpp"
#include "Services/Databases/Restore/QMDumpDefiners.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// What is left to read from the descriptor.
std::string readRest(int fd) {
    std::string text;
    char buffer[65536];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

std::string rewritten(const std::vector<std::string>& lines) {
    QMDumpDefiners definers;
    std::string out;
    for (const auto& line : lines) out += definers.rewrite(line) + "\n";
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

}  // namespace

// Each kind of object in the forms mysqldump and mariadb-dump write: the
// definer becomes the restoring login, nothing else changes.
TEST(DumpDefiners, EachObjectsDefinerBecomesTheRestoringLogin) {
    struct Case {
        std::vector<std::string> dump;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"/*!50001 CREATE ALGORITHM=UNDEFINED */", "/*!50013 DEFINER=`quillmere`@`localhost` SQL SECURITY DEFINER */",
          "/*!50001 VIEW `v` AS select `t`.`id` AS `id` from `t` */;"},
         {"/*!50001 CREATE ALGORITHM=UNDEFINED */", "/*!50013 DEFINER=CURRENT_USER SQL SECURITY DEFINER */",
          "/*!50001 VIEW `v` AS select `t`.`id` AS `id` from `t` */;"}},
        {{"DELIMITER ;;",
          "/*!50003 CREATE*/ /*!50017 DEFINER=`quillmere`@`localhost`*/ /*!50003 TRIGGER `bump` BEFORE INSERT ON `t` "
          "FOR EACH ROW SET NEW.n = 1 */;;",
          "DELIMITER ;"},
         {"DELIMITER ;;",
          "/*!50003 CREATE*/ /*!50017 DEFINER=CURRENT_USER*/ /*!50003 TRIGGER `bump` BEFORE INSERT ON `t` "
          "FOR EACH ROW SET NEW.n = 1 */;;",
          "DELIMITER ;"}},
        {{"DELIMITER ;;", "CREATE DEFINER=`quillmere`@`localhost` PROCEDURE `p`()", "BEGIN", "  SELECT 1;",
          "  INSERT INTO t VALUES (2);", "END ;;", "DELIMITER ;"},
         {"DELIMITER ;;", "CREATE DEFINER=CURRENT_USER PROCEDURE `p`()", "BEGIN", "  SELECT 1;",
          "  INSERT INTO t VALUES (2);", "END ;;", "DELIMITER ;"}},
        {{"CREATE DEFINER=`a``b`@`%` FUNCTION `f`(x int) RETURNS int(11)", "    DETERMINISTIC", "RETURN x + 1 ;"},
         {"CREATE DEFINER=CURRENT_USER FUNCTION `f`(x int) RETURNS int(11)", "    DETERMINISTIC", "RETURN x + 1 ;"}},
        {{"/*!50106 CREATE*/ /*!50117 DEFINER=`quillmere`@`localhost`*/ /*!50106 EVENT `e` ON SCHEDULE EVERY 1 DAY "
          "STARTS '2026-01-01 00:00:00' ON COMPLETION NOT PRESERVE DISABLE DO DELETE FROM t */ ;"},
         {"/*!50106 CREATE*/ /*!50117 DEFINER=CURRENT_USER*/ /*!50106 EVENT `e` ON SCHEDULE EVERY 1 DAY "
          "STARTS '2026-01-01 00:00:00' ON COMPLETION NOT PRESERVE DISABLE DO DELETE FROM t */ ;"}},
        // A routine made under NO_BACKSLASH_ESCAPES (a string ending in a
        // backslash), then a view: the client reads strings by the mode set.
        {{"DELIMITER ;;", "/*!50003 SET @saved_sql_mode       = @@sql_mode */ ;;",
          "/*!50003 SET sql_mode              = 'NO_BACKSLASH_ESCAPES' */ ;;",
          "CREATE DEFINER=`a`@`%` FUNCTION `b`() RETURNS varchar(5) RETURN '\\' ;;",
          "/*!50003 SET sql_mode              = @saved_sql_mode */ ;;", "DELIMITER ;",
          "INSERT INTO t VALUES ('it\\'s');", "/*!50001 CREATE ALGORITHM=UNDEFINED */",
          "/*!50013 DEFINER=`a`@`%` SQL SECURITY DEFINER */", "/*!50001 VIEW `v` AS select 1 AS `x` */;"},
         {"DELIMITER ;;", "/*!50003 SET @saved_sql_mode       = @@sql_mode */ ;;",
          "/*!50003 SET sql_mode              = 'NO_BACKSLASH_ESCAPES' */ ;;",
          "CREATE DEFINER=CURRENT_USER FUNCTION `b`() RETURNS varchar(5) RETURN '\\' ;;",
          "/*!50003 SET sql_mode              = @saved_sql_mode */ ;;", "DELIMITER ;",
          "INSERT INTO t VALUES ('it\\'s');", "/*!50001 CREATE ALGORITHM=UNDEFINED */",
          "/*!50013 DEFINER=CURRENT_USER SQL SECURITY DEFINER */", "/*!50001 VIEW `v` AS select 1 AS `x` */;"}},
        // Written by hand: other quotes, OR REPLACE, an algorithm, no spaces, a role.
        {{"create or replace algorithm = merge definer = 'it''s'@'10.0.%' sql security definer view w as select 1;",
          "CREATE DEFINER=admin_role PROCEDURE q() SELECT 2;", "CREATE DEFINER=CURRENT_USER() VIEW z AS SELECT 3;"},
         {"create or replace algorithm = merge definer = CURRENT_USER sql security definer view w as select 1;",
          "CREATE DEFINER=CURRENT_USER PROCEDURE q() SELECT 2;", "CREATE DEFINER=CURRENT_USER VIEW z AS SELECT 3;"}},
    };
    for (const auto& c : cases) EXPECT_EQ(rewritten(c.dump), joined(c.expected)) << joined(c.dump);
}

// Text that reads like a definer clause but is data, a comment, a name or
// part of a body is never changed.
TEST(DumpDefiners, DataCommentsNamesAndBodiesAreLeftAlone) {
    const std::vector<std::string> cases[] = {
        {"INSERT INTO `t` VALUES (1,'CREATE DEFINER=`x`@`y` VIEW'),(2,'it\\'s\\\\'),(3,'", "CREATE DEFINER=`x`@`y` "
         "PROCEDURE p() SELECT 1;", "');"},
        {"INSERT INTO `t` VALUES (\"a\\\"", "CREATE DEFINER=`x`@`y` VIEW v AS SELECT 1;\");"},
        {"-- CREATE DEFINER=`x`@`y` VIEW v", "# CREATE DEFINER=`x`@`y` VIEW v", "/* CREATE DEFINER=`x`@`y` VIEW v",
         "CREATE DEFINER=`x`@`y` */ SELECT 1;"},
        {"CREATE TABLE `CREATE DEFINER=``x``@``y`` VIEW` (`definer` int);", "SELECT definer FROM information_schema.VIEWS;"},
        // A body's own statements, a value after SQL SECURITY, a column list.
        {"DELIMITER ;;", "CREATE DEFINER=`a`@`b` PROCEDURE p()", "BEGIN", "  SELECT 1;",
         "  CREATE DEFINER=`x`@`y` VIEW v AS SELECT 1;", "END ;;", "DELIMITER ;"},
        {"CREATE TABLE d (definer int); CREATE VIEW u (definer) AS SELECT 1;"},
        // An unfinished account is left for the engine to refuse.
        {"CREATE DEFINER=`x`@", "`y` VIEW v AS SELECT 1;"},
    };
    for (const auto& lines : cases) {
        std::string expected = joined(lines);
        // Only the first definer of the body case is a clause.
        if (lines.size() == 7) expected.replace(expected.find("`a`@`b`"), 7, "CURRENT_USER");
        EXPECT_EQ(rewritten(lines), expected) << joined(lines);
    }
}

// The copy a restore reads: line for line, bytes kept, private, read from
// its start, and never named in the temporary folder (a restore killed
// while the client reads it leaves nothing there).
TEST(DumpDefiners, TheCopyKeepsEveryOtherByte) {
    qmtest::TempDir folder;
    qmtest::TempDir temporary;
    const qmtest::ScopedEnv tmpdir("TMPDIR", temporary.path().string());
    std::string dump = "/*M!999999\\- enable the sandbox mode */ \r\n-- MariaDB dump\r\n";
    std::string binary;
    for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i == '\n' ? 'n' : i));
    const std::string longest = "INSERT INTO `b` VALUES (_binary '" + std::string(200000, 'x') + "');";
    dump += longest + "\n";
    dump += "CREATE DEFINER=`q`@`localhost` PROCEDURE `p`() SELECT '" + binary.substr(0, 39) + binary.substr(40, 52) +
            binary.substr(93) + "';\n";
    dump += "-- end without a line feed";
    qmtest::writeFile(folder / "in.sql", dump);
    {
        QMDumpDefiners::Copy copy(folder / "in.sql");
        EXPECT_EQ(copy.longestStatement(), longest.size());
        std::string expected = dump + "\n";
        expected.replace(expected.find("`q`@`localhost`"), 15, "CURRENT_USER");
        struct stat info {};
        ASSERT_EQ(::fstat(copy.descriptor(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(info.st_nlink, 0u) << "the copy has a name";
        EXPECT_TRUE(fs::is_empty(temporary.path()));
        EXPECT_EQ(readRest(copy.descriptor()), expected);
    }
    EXPECT_TRUE(fs::is_empty(temporary.path()));
    EXPECT_THROW(QMDumpDefiners::Copy(folder / "missing.sql"), std::runtime_error);
    EXPECT_TRUE(fs::is_empty(temporary.path()));
    // Text that only looks like a client command is copied as it stands:
    // the client's sandbox, not the copy, decides what runs.
    qmtest::writeFile(folder / "words.sql", "SELECT 1;\nedit\nsource, x\n");
    EXPECT_EQ(readRest(QMDumpDefiners::Copy(folder / "words.sql").descriptor()), "SELECT 1;\nedit\nsource, x\n");
}

// A statement is measured from its first word to its delimiter, however many
// lines it takes and whatever the strings and comments in it hold.
TEST(DumpDefiners, StatementsAreMeasuredAsTheClientSendsThem) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::size_t longest;
    };
    const std::string half(1000, 'x');
    const Case cases[] = {
        {"one per line", {"SELECT 1;", "SELECT 22;"}, 10},
        {"over two lines", {"INSERT INTO t VALUES ('" + half, half + "');"}, 2 * half.size() + 27},
        {"two on a line", {"SELECT 1; SELECT 333;"}, 11},
        {"a delimiter in a string", {"SELECT ';', '", "';"}, 16},
        {"comments and commands between", {"-- a comment", "/*M!999999\\- enable the sandbox mode */", "SELECT 1;"}, 9},
        {"a body between other delimiters",
         {"DELIMITER ;;", "CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END ;;", "DELIMITER ;", "SELECT 1;"},
         53},
    };
    for (const auto& c : cases) {
        QMDumpDefiners definers;
        for (const auto& line : c.lines) definers.rewrite(line);
        EXPECT_EQ(definers.longestStatement(), c.longest) << c.name;
    }
}
