// Where a PostgreSQL dump's lines stand as psql reads them: the restore
// leaves out pg_dump's own \restrict lines and its ownership statements only
// where a statement starts, never inside a string, a body or COPY data.

#include "Services/Databases/Restore/QMDumpLexers.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

namespace {

// For each line, whether a statement starts there.
std::vector<bool> starts(const std::vector<std::string>& lines) {
    QMPostgresDumpReader reader;
    std::vector<bool> out;
    for (const auto& line : lines) {
        out.push_back(reader.atStatementStart());
        reader.feed(line);
    }
    return out;
}

}  // namespace

TEST(DumpLexers, PostgresStatementStartsFollowStringsBodiesAndCopyData) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<bool> expected;
    };
    const Case cases[] = {
        {"statements and comments",
         {"-- c", "SET x = 1;", "ALTER TABLE t OWNER TO a;", "CREATE TABLE t (", "  id int", ");", "/* a", "b */"},
         {true, true, true, true, false, false, true, false}},
        {"COPY data up to its end",
         {"COPY public.t (a) FROM stdin;", "ALTER TABLE t OWNER TO a;", "\\restrict k", "\\.", "SELECT 1;"},
         {true, false, false, false, true}},
        {"a body that holds statements",
         {"CREATE FUNCTION f() RETURNS int AS $_$", "ALTER TABLE t OWNER TO a;", "$_$ LANGUAGE sql;", "SELECT 1;"},
         {true, false, false, true}},
        {"strings over lines",
         {"INSERT INTO t VALUES ('a", "ALTER TABLE t OWNER TO a;", "', E'\\'", "ALTER TABLE t OWNER TO b;", "');"},
         {true, false, false, false, false}},
        {"a quoted name and a nested comment",
         {"SELECT \"a", "b\";", "/* x /* y */", "ALTER TABLE t OWNER TO a;", "*/ SELECT 1;"},
         {true, false, true, false, false}},
        // psql reads rows after a COPY that ends its line, comment or not.
        {"COPY only in a string, then one with a comment",
         {"SELECT 'COPY t FROM stdin;';", "COPY t FROM stdin; -- rows follow", "1"},
         {true, true, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(starts(c.lines), c.expected) << c.name;
}

TEST(DumpLexers, LinesAreReadWholeWithTheirBytes) {
    qmtest::TempDir folder;
    const std::string text = std::string("a\r\n\nb\0c\n", 8) + std::string(300 * 1024, 'x') + "\nlast";
    qmtest::writeFile(folder / "dump.sql", text);
    std::vector<std::string> lines;
    EXPECT_EQ(qm::dump::forEachLine(folder / "dump.sql",
                                    [&](std::string_view line) -> std::optional<std::string> {
                                        lines.emplace_back(line);
                                        return std::nullopt;
                                    }),
              std::nullopt);
    EXPECT_EQ(lines, (std::vector<std::string>{"a\r", "", std::string("b\0c", 3), std::string(300 * 1024, 'x'), "last"}));
    EXPECT_EQ(qm::dump::forEachLine(folder / "missing.sql", [](std::string_view) { return std::nullopt; }),
              "couldn't be read (No such file or directory)");
}
