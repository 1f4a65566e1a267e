// The text a backup adds to the dump program's: a PostgreSQL database's own
// settings, and the exact rows of MySQL tables with FLOAT columns.

#include "Services/Databases/Backups/QMDumpSections.hpp"

#include <gtest/gtest.h>

using namespace qm::backup;

TEST(DumpSections, SettingListsReadAsPostgreSQLKeepsThem) {
    // Items split at commas with or without a space after them. Quotes around an item are removed
    // and a doubled quote inside becomes one, so "My ""Schema""" reads as My "Schema". A bare pair
    // of quotes still counts as one item.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"app, public", {"app", "public"}},
        {"\"$user\", public", {"$user", "public"}},
        {"\"My \"\"Schema\"\"\",x", {"My \"Schema\"", "x"}},
        {"\"\"", {""}},
        {"", {}},
    };
    for (const auto& [value, items] : cases) EXPECT_EQ(settingList(value), items) << value;
}

TEST(DumpSections, ThePostgresSectionResetsThenSetsEachSettingWhateverItHolds) {
    // Covers four shapes: a list with a quoted item, a plain value that must stay whole, a
    // two-part name with an apostrophe in its value, and a list whose only item is a pair of
    // quotes.
    const auto section = postgresSettingsSection(
        {"search_path=\"$user\", app", "TimeZone=Europe/Paris", "app.tenant=it's", "session_preload_libraries=\"\""});
    EXPECT_NE(section.find("DO $qm$\nBEGIN\n    EXECUTE format('ALTER DATABASE %I RESET ALL', current_database());\n"),
              std::string::npos)
        << section;
    // The clause is text inside a string literal that is itself executed as SQL, so quotes are
    // doubled twice. The value it's first becomes 'it''s', and nested in the outer literal that
    // reads ''it''''s''. A two-part name is quoted part by part, as "app"."tenant", because
    // quoting it whole would make it a single identifier.
    for (const char* clause :
         {"'\"search_path\" TO ''$user'', ''app'''", "'\"TimeZone\" TO ''Europe/Paris'''",
          "'\"app\".\"tenant\" TO ''it''''s'''", "'\"session_preload_libraries\" TO '''''"})
        EXPECT_NE(section.find(std::string("EXECUTE format('ALTER DATABASE %I SET %s', current_database(), ") + clause +
                               ");\n    EXCEPTION WHEN insufficient_privilege THEN\n"),
                  std::string::npos)
            << clause << "\n"
            << section;
    // Here the value stands in a plain statement and not in text to be executed, so one level of
    // doubling is enough.
    EXPECT_NE(section.find("INSERT INTO quillmere_restore.settings VALUES ('app.tenant', 'it''s') ON CONFLICT"),
              std::string::npos)
        << section;
    EXPECT_TRUE(section.ends_with("END\n$qm$;\n")) << section;
    // A value that holds the block's quote gets one it doesn't hold.
    const auto quoted = postgresSettingsSection({"app.x=$qm$"});
    // With the usual tag, the value's own $qm$ would end the block in the middle of a statement.
    EXPECT_FALSE(quoted.ends_with("END\n$qm$;\n")) << quoted;
    // The reset is written even without settings, so a restore also clears those the target had
    // and the source did not.
    EXPECT_TRUE(postgresSettingsSection({}).find("RESET ALL") != std::string::npos);
}

TEST(DumpSections, MySQLRowsOfTablesWithFloatColumns) {
    // The column with its third member set, `doubled`, is left out of both the query and the
    // insert head. The fourth member, set on `money`, makes a float count as an ordinary column:
    // it doesn't call for exact rows and is read as text.
    const std::vector<MySQLColumn> columns{{"id", "int"},       {"f", "float"},        {"money", "float", false, true},
                                           {"b", "bit"},        {"bytes", "varbinary"}, {"doubled", "int", true},
                                           {"na`me", "varchar"}};
    EXPECT_TRUE(needsExactRows(columns));
    EXPECT_FALSE(needsExactRows({{"money", "float", false, true}, {"id", "int"}}));
    EXPECT_FALSE(needsExactRows({{"f", "float", true}}));
    // A float goes through DOUBLE because MySQL shows a FLOAT rounded to about six digits. Other
    // values travel as hex or bit literals, so no byte can break the line: an id of 7 becomes
    // X'37'. `IFNULL` has to write the word NULL, because `CONCAT_WS` skips null arguments and the
    // later values would slide into the wrong columns. A backtick in a name is doubled.
    EXPECT_EQ(mysqlRowQuery("t`1", columns),
              "SELECT CONCAT('(', CONCAT_WS(',', IFNULL(CONCAT('X''', HEX(CAST(`id` AS CHAR)), ''''), 'NULL'), "
              "IFNULL(CAST(`f` AS DOUBLE), 'NULL'), IFNULL(CONCAT('X''', HEX(CAST(`money` AS CHAR)), ''''), 'NULL'), "
              "IFNULL(CONCAT('b''', BIN(`b` + 0), ''''), 'NULL'), IFNULL(CONCAT('X''', HEX(`bytes`), ''''), 'NULL'), "
              "IFNULL(CONCAT('X''', HEX(`na``me`), ''''), 'NULL')), ')') FROM `t``1`;");
    // Columns stand in the same order as in the row query, since the values are matched to them by
    // position alone.
    EXPECT_EQ(mysqlInsertHead("t`1", columns), "INSERT INTO `t``1` (`id`,`f`,`money`,`b`,`bytes`,`na``me`) VALUES ");
    // A type this doesn't know leaves the table to mysqldump.
    EXPECT_EQ(mysqlRowQuery("t", {{"f", "float"}, {"v", "vector"}}), std::nullopt);
}

// Events as the client's batch output tells them: each field unescaped
// byte for byte; the section's delimiter is one no event's text holds, on a
// line after the text, so a text ending in "$" or holding ";;" or "$$" is
// passed whole; a session value can't close its quotes.
TEST(DumpSections, MySQLEventsComeBackWhateverTheirTextHolds) {
    // A row has seven fields parted by tabs, and line breaks, tabs and backslashes inside a field
    // arrive escaped. The line without tabs is skipped and doesn't end the reading. In the second
    // event the two collations differ, which shows that the sixth field is the one used for the
    // connection.
    const std::string output =
        "tidy\tSTRICT_TRANS_TABLES\tSYSTEM\tCREATE DEFINER=`o`@`%` EVENT `tidy` ON SCHEDULE EVERY 1 DAY DO "
        "BEGIN\\n\\tDELETE FROM m WHERE t LIKE '%;;%' OR t = 'a\\\\b$$';\\nEND\tutf8mb4\tutf8mb4_general_ci\t"
        "utf8mb4_general_ci\n"
        "not an event\n"
        "two\tNO_BACKSLASH_ESCAPES\t+00:00\tCREATE DEFINER=`o`@`%` EVENT `two` ON SCHEDULE EVERY 1 DAY DO SELECT '$'"
        "\tutf8mb3\tutf8mb3_general_ci\tutf8mb4_general_ci\n";
    const auto events = mysqlEventsFromOutput(output);
    ASSERT_EQ(events.size(), 2u);
    // Five of the seven fields are kept; the event's name and the last collation are not. The
    // doubled backslash in the output comes back as a single one before b$$.
    EXPECT_EQ(events[0], (MySQLEvent{"STRICT_TRANS_TABLES", "SYSTEM",
                                     "CREATE DEFINER=`o`@`%` EVENT `tidy` ON SCHEDULE EVERY 1 DAY DO BEGIN\n\tDELETE "
                                     "FROM m WHERE t LIKE '%;;%' OR t = 'a\\b$$';\nEND",
                                     "utf8mb4", "utf8mb4_general_ci"}));
    EXPECT_EQ(events[1].sqlMode, "NO_BACKSLASH_ESCAPES");
    EXPECT_EQ(events[1].characterSet, "utf8mb3");

    const std::string section = mysqlEventsSection(events);
    EXPECT_NE(section.find("DELIMITER $$$\n"), std::string::npos) << section;
    EXPECT_NE(section.find("SET NAMES 'utf8mb3' COLLATE 'utf8mb3_general_ci'$$$\n" + events[1].create + "\n$$$\n"),
              std::string::npos)
        << section;
    EXPECT_NE(section.find("\n" + events[0].create + "\n$$$\n"), std::string::npos) << section;
    // The section ends by putting back the saved session value, so statements that follow it don't
    // run under an event's settings.
    EXPECT_TRUE(section.ends_with("COLLATION_CONNECTION=@QM_OLD_COLLATION_CONNECTION;\n")) << section;
    EXPECT_EQ(mysqlEventsSection({}), "");

    // Quotes, semicolons and spaces are dropped from the time zone, while letters, digits, plus,
    // colon and hyphen stay. What is left can only be a wrong zone name inside its quotes, not a
    // second statement.
    MySQLEvent hostile = events[1];
    hostile.timeZone = "+00:00'; DROP DATABASE x; -- ";
    EXPECT_NE(mysqlEventsSection({hostile}).find("TIME_ZONE='+00:00DROPDATABASEx--'"), std::string::npos);
}
