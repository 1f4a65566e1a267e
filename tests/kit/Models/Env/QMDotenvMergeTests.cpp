/*
 * Checks how a list of variables is merged back into the text of a dotenv file. The merge takes
 * the present text, the wanted list and the list as it was before; what differs between the two
 * lists decides which lines are rewritten, added or removed, and other lines keep their bytes.
 * Many tests get the earlier list by parsing the text, change a copy and compare the whole merged
 * text. Others check the refusal of changes that cannot be written, large inputs, CR LF line ends
 * and the helpers that tell which keys a change touched.
 */
#include "Models/Env/QMEnvironmentVariable.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using Var = QMEnvironmentVariable;
using List = std::vector<Var>;

// Gives every variable a fresh random id, so entries built separately for the two lists never
// share one. The cases therefore show that an unchanged variable is recognised by its content, and
// that a renamed one keeps its place without a matching id.
Var var(std::string key, std::string value, std::optional<std::string> comment = std::nullopt,
        bool enabled = true) {
    return Var{QMUUID::random(), std::move(key), std::move(value), std::move(comment), enabled};
}

struct MergeCase {
    const char* name;
    // No value stands for a file that does not exist, an empty string for a file without content.
    std::optional<std::string> current;
    List variables;
    // The list before the change. Without it, or when it is empty, the merge cannot tell a removed
    // key from one it never knew, so lines of unlisted keys stay.
    std::optional<List> previous;
    std::string expected;
};

// Each case is one whole merge, compared byte for byte. A single listed value for a key with
// several active lines goes to the first and the last of them: K=1, K=2, K=3 with K set to 9
// becomes K=9, K=2, K=9. A rewritten line keeps its export, but its inline comment moves to a line
// of its own above, so PORT=8123 with "# the port" behind it becomes "# the port" followed by
// PORT=8124.
TEST(QMDotenvMerge, Examples) {
    // The earlier list for files that read as A=1 and B=2. Against it, B listed as 3 rewrites only
    // B's line, while a list without B takes away B's active line and its commented-out one.
    const List ab = {var("A", "1"), var("B", "2")};
    // In these cases a variable's comment joins the block above its line and the inline comment,
    // one per line: "# first" above and "# old" behind the value read as "first\nold". Editing
    // that comment replaces both places at once. An empty line ends the block, so a comment above
    // it is left alone.
    const std::vector<MergeCase> cases = {
        {"no file", std::nullopt, {var("A", "1", "c")}, std::nullopt, "# c\nA=1\n"},
        {"empty file", "", {var("A", "a b")}, List{}, "A=\"a b\"\n"},
        {"empty file and empty list", "", {}, std::nullopt, ""},
        {"changed value keeps the comment above",
         "# Database\nDB_HOST=localhost\n", {var("DB_HOST", "db.local")}, List{var("DB_HOST", "localhost")},
         "# Database\nDB_HOST=db.local\n"},
        {"untouched line keeps export, spacing and inline comment",
         "export A=1 # one\nB=2\n", {var("A", "1"), var("B", "3")}, ab,
         "export A=1 # one\nB=3\n"},
        {"removed key loses its lines, the comments above stay",
         "export A=1 # one\n# about B\nB=2\n# B=old\n", {var("A", "1")}, ab,
         "export A=1 # one\n# about B\n"},
        {"without a previous list a key that reads as listed stays as written, and nothing is removed",
         "export A=1 # one\nB=2\n", {var("A", "1")}, std::nullopt,
         "export A=1 # one\nB=2\n"},
        {"without a previous list the line readers take gets the value, keeping its export and comment",
         "export A=0 # one\nB=2\n", {var("A", "1")}, std::nullopt,
         "# one\nexport A=1\nB=2\n"},
        {"an empty previous list acts as none",
         "export A=0 # one\nB=2\n", {var("A", "1")}, List{},
         "# one\nexport A=1\nB=2\n"},
        {"a changed value keeps the line's inline comment, on its own line above where no reader takes it as value",
         "# Web\nPORT=8123   # the port\nB=1\n", {var("PORT", "8124", "Web\nthe port"), var("B", "1")},
         List{var("PORT", "8123", "Web\nthe port"), var("B", "1")}, "# Web\n# the port\nPORT=8124\nB=1\n"},
        {"a value that must be quoted keeps the comment the same way",
         "A=1 # keep me\r\n", {var("A", "a b", "keep me")}, List{var("A", "1", "keep me")},
         "# keep me\r\nA=\"a b\"\r\n"},
        {"on an export line a shell expands braces, patterns and a tilde: quoted there, bare elsewhere",
         "export CORS=x\nPLAIN=x\nexport G=x\nexport H=x\n",
         {var("CORS", "http://{a,b}.test"), var("PLAIN", "http://{a,b}.test"), var("G", "*.test"), var("H", "~/x")},
         List{var("CORS", "x"), var("PLAIN", "x"), var("G", "x"), var("H", "x")},
         "export CORS=\"http://{a,b}.test\"\nPLAIN=http://{a,b}.test\nexport G=\"*.test\"\nexport H=\"~/x\"\n"},
        {"enabling a disabled line rewrites it in place",
         "X=0\n# PORT=8080\nY=0\n", {var("PORT", "9090")}, List{var("PORT", "8080", std::nullopt, false)},
         "X=0\nPORT=9090\nY=0\n"},
        {"disabling an active line",
         "PORT=8080 # web\n", {var("PORT", "8080", std::nullopt, false)}, List{var("PORT", "8080")},
         "# PORT=8080 # web\n"},
        {"comment edit replaces the block and the inline comment",
         "A=0\n# first\nKEY=v # old\nZ=1\n", {var("KEY", "v", "new\nlines")}, List{var("KEY", "v", "first\nold")},
         "A=0\n# new\n# lines\nKEY=v\nZ=1\n"},
        {"comment edit removes keyless lines of the block too",
         "# first\n=junk\nexport KEY='a b'\n", {var("KEY", "a b", "new")}, List{var("KEY", "a b", "first")},
         "# new\nexport KEY='a b'\n"},
        {"comment block behind an empty line stays",
         "# detached\n\nKEY=v\n", {var("KEY", "v", "new")}, List{var("KEY", "v", "detached")},
         "# detached\n\n# new\nKEY=v\n"},
        {"a comment change alone does not bring back a deleted line",
         "A=1\n", {var("A", "1"), var("GONE", "x", "new")}, List{var("A", "1"), var("GONE", "x", "old")},
         "A=1\n"},
        {"a comment change keeps every line of its key",
         "# old\nK=1\n# K=2\n", {var("K", "1", "old"), var("K", "2", "new", false)},
         List{var("K", "1", "old"), var("K", "2", std::nullopt, false)},
         "# new\nK=1\n# K=2\n"},
        {"touched key active twice in the file: both lines readers take change (a shell the last, Vapor the "
         "first), the commented-out one between stays",
         "K=1\n# K=0\nM=0\nK=2\n", {var("K", "3")}, List{var("K", "1")},
         "K=3\n# K=0\nM=0\nK=3\n"},
        {"touched key active three times: the middle line stays",
         "K=1\nK=2\nK=3\n", {var("K", "9")}, std::nullopt,
         "K=9\nK=2\nK=9\n"},
        {"without a previous list a key listed as the file holds it stays, twice",
         "K=1\nM=0\nK=2\n", {var("K", "1"), var("M", "0"), var("K", "2")}, std::nullopt,
         "K=1\nM=0\nK=2\n"},
        {"untouched key twice in the file stays twice",
         "K=1\nK=2\n", {var("K", "1"), var("K", "2"), var("N", "n")}, List{var("K", "1"), var("K", "2")},
         "K=1\nK=2\nN=n\n"},
        {"list with a key twice: the file's line takes the last, an append writes each",
         "K=0\n", {var("K", "1"), var("K", "2"), var("N", "first"), var("N", "second")}, std::nullopt,
         "K=2\nN=first\nN=second\n"},
        {"values with a space are quoted in place and appended",
         "K=1\n", {var("K", "a b"), var("N", "c d", "about N")}, List{var("K", "1")},
         "K=\"a b\"\n# about N\nN=\"c d\"\n"},
        {"unknown keys and foreign text stay",
         "FOREIGN=1\nsome text\n  \n# note\n", {var("A", "1")}, List{},
         "FOREIGN=1\nsome text\n  \n# note\nA=1\n"},
        {"file without final line feed gains one", "A=1", {var("A", "1")}, List{var("A", "1")}, "A=1\n"},
        {"a byte order mark alone stays, with a line feed", "\xEF\xBB\xBF", {}, List{}, "\xEF\xBB\xBF\n"},
        {"appended keys follow directly after the last line", "A=1\n", {var("A", "1"), var("B", "2")},
         List{var("A", "1")}, "A=1\nB=2\n"},
        {"an empty line before the final line feed separates appended keys", "A=1\n\n",
         {var("A", "1"), var("B", "2")}, List{var("A", "1")}, "A=1\n\nB=2\n"},
        {"every line removed", "A=1\n", {}, List{var("A", "1")}, "\n"},
        {"keys with an empty name are never written", "A=1\n", {var("A", "1"), var("", "x")}, std::nullopt,
         "A=1\n"},
        {"a key added in front of a listed key goes in front of its line", "A=1\nC=3\n",
         {var("A", "1"), var("B", "2"), var("C", "3")}, List{var("A", "1"), var("C", "3")}, "A=1\nB=2\nC=3\n"},
        {"a renamed key keeps its place and its comment", "A=1\n# about B\nB=2\nC=3\n",
         {var("A", "1"), var("B2", "2", "about B"), var("C", "3")},
         List{var("A", "1"), var("B", "2", "about B"), var("C", "3")}, "A=1\n# about B\nB2=2\nC=3\n"},
        {"a key added in front goes in front of the comment block of the key after it", "A=1\n# about C\nC=3\n",
         {var("A", "1"), var("B", "2", "about B"), var("C", "3", "about C")},
         List{var("A", "1"), var("C", "3", "about C")}, "A=1\n# about B\nB=2\n# about C\nC=3\n"},
        {"without a previous list new keys go at the end", "C=3\n", {var("B", "2"), var("C", "3")}, std::nullopt,
         "C=3\nB=2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The outer check turns an exception into a failure of this case alone, so the remaining
        // cases still run.
        EXPECT_NO_THROW(EXPECT_EQ(Var::mergedDotenv(c.current, c.variables, c.previous), c.expected));
    }
}

// The head and tail mix odd spacing, a tab, a disabled variable, an escaped quote and lines that
// are no assignment at all. Writing any of them afresh from its parsed form could lose such
// details, so they have to be copied from the text.
TEST(QMDotenvMerge, UntouchedLinesStayByteForByte) {
    // A hand-kept file with every kind of line; only MIDDLE changes.
    const std::string head =
        "# Project settings\n"
        "export  APP_NAME = 'My App'   # shown in the title\n"
        "\t DEBUG=true\n"
        "# OLD_FLAG=1\n"
        "==== Section ====\n"
        "=leftover\n"
        "Q=\"quoted \\\" value\"\n";
    const std::string tail =
        "weird line without equals\n"
        "# trailing note\n"
        "\n";
    const std::string text = head + "MIDDLE=old\n" + tail;
    // Both lists come from the same parse, so whatever parsing drops or tidies is equal on both
    // sides and does not count as a change.
    auto previous = Var::parse(text);
    auto current = previous;
    for (auto& v : current)
        if (v.key == "MIDDLE") v.value = "new value";
    // The new value contains a space and is therefore written in double quotes.
    EXPECT_EQ(Var::mergedDotenv(text, current, previous), head + "MIDDLE=\"new value\"\n" + tail);

    // Nothing changed: the file comes back as it was.
    EXPECT_EQ(Var::mergedDotenv(text, previous, previous), text);
}

// A double quote an earlier line opened and no line closes leaves that line
// read on its own. A value written with a double quote is quoted, so that it
// neither closes that quote nor opens one of its own, and a quoted value
// ending in a backslash reads whole on its line; a change that would still
// make other lines read otherwise (the line that kept the quote from closing
// taken away) is refused naming the change's own variable, with nothing
// written.
TEST(QMDotenvMerge, AChangeThatWouldMakeOtherLinesReadOtherwiseIsRefused) {
    // One edit of the parsed list, applied to a copy. Without a refused key the merge must succeed
    // and read back as the edited list; with one it must throw and name that key.
    struct Case {
        const char* name;
        std::string text;
        std::function<void(List&)> change;
        std::optional<std::string> refused;  // the variable named, when refused
    };
    // In the refused case the quote opened by A="open meets B=x"y" first, where text follows the
    // quote, so it stays open. With B gone the next line is C=z", whose final quote would close it
    // and draw C into A's value. The error names B, the variable that was taken away, not A or C.
    const std::vector<Case> cases{
        {"a value written that is a double quote", "A=\"open\nB=1\n# C=\n",
         [](List& l) { l.back().value = "\""; }, std::nullopt},
        {"a new variable that ends in one", "A=\"open\nB=1\n",
         [](List& l) { l.push_back(var("D", "x\"")); }, std::nullopt},
        {"the line that kept it open taken away", "A=\"open\nB=x\"y\"\nC=z\"\n",
         [](List& l) { l.erase(l.begin() + 1); }, "B"},
        {"a value ending in a backslash before a line that ends in a quote", "B=1\nC=z\"\n",
         [](List& l) { l.front().value = "a b\\"; }, std::nullopt},
        {"another value changed", "A=\"open\nB=1\n", [](List& l) { l.back().value = "2"; }, std::nullopt},
        {"a quote kept within its own line", "A=\"open\nB=1\n", [](List& l) { l.back().value = "say \"hi\""; },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto previous = Var::parse(c.text);
        // The edits use the front, the back and the second entry, so two entries are the least
        // they need. It also shows that the open quote of A did not swallow the lines after it.
        ASSERT_GE(previous.size(), 2u);
        auto current = previous;
        c.change(current);
        try {
            const auto merged = Var::mergedDotenv(c.text, current, previous);
            // Reached only when nothing was thrown, so a case that expects a refusal fails here
            // and shows the text it got instead.
            EXPECT_FALSE(c.refused) << merged;
            const auto read = Var::parse(merged);
            // Stops before the loop below could index past the end of the shorter list.
            ASSERT_EQ(read.size(), current.size()) << merged;
            // Key, value and enabled flag must survive the round trip in list order. Comments are
            // not compared.
            for (std::size_t i = 0; i < read.size(); ++i)
                EXPECT_TRUE(read[i].key == current[i].key && read[i].value == current[i].value &&
                            read[i].isEnabled == current[i].isEnabled)
                    << merged;
        } catch (const Var::WriteError& error) {
            // Must be fatal: the key is dereferenced below, which is only allowed when the case
            // names one.
            ASSERT_TRUE(c.refused) << error.what();
            EXPECT_EQ(error.kind(), Var::WriteError::Kind::changesOtherLines);
            EXPECT_EQ(error.key(), *c.refused);
        }
    }
}

TEST(QMDotenvMerge, AVariablePutBackStandsWhereItStood) {
    // Deleted and put back at its place in the list, each variable returns to
    // its place in the file, with its comment.
    const std::string text =
        "# The server's port\nPORT=8080\n# Keys of the mail service\n# MAIL_KEY=old-secret\nAPI_KEY=abc\n"
        "# about Z\nZ=1\n";
    // Four variables, because the commented-out MAIL_KEY line counts as a disabled one. It has to
    // survive deletion and return like the active ones.
    const auto list = Var::parse(text);
    ASSERT_EQ(list.size(), 4u);
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(list[i].key);
        auto without = list;
        without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
        // The full list is the earlier one here, so the missing variable counts as removed. For
        // the way back the two lists swap roles and the same variable counts as added.
        const auto deleted = Var::mergedDotenv(text, without, list);
        // Searching for the name with its equals sign also finds a commented-out assignment, so
        // the disabled line must be gone too.
        EXPECT_EQ(deleted.find(list[i].key + "="), std::string::npos) << deleted;
        // The neighbours in the list have to lead the variable back to its exact line. PORT, for
        // example, belongs between its own comment and the one about the mail service, although
        // both comments are plain lines before the next variable.
        EXPECT_EQ(Var::mergedDotenv(deleted, list, without), text);
    }
}

TEST(QMDotenvMerge, LargeFile) {
    std::string text;
    for (int i = 0; i < 10000; ++i) text += "# note\nexport K" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    text += "LONG=" + std::string(100 * 1024, 'v') + "\n";
    auto previous = Var::parse(text);
    // 10000 numbered keys and LONG, whose value alone is 100 KiB.
    ASSERT_EQ(previous.size(), 10001u);
    auto current = previous;
    // Numbering starts at 0, so entry 5000 is K5000.
    current[5000].value = "changed";
    std::string expected = text;
    // The replaced line has 20 characters with its line feed: 7 for "export ", 5 for the key, 3
    // for the spaced equals sign, 4 for the value and 1 for the end. The rewritten line keeps the
    // export but loses the spaces around the equals sign.
    expected.replace(expected.find("export K5000 = 5000\n"), 20, "export K5000=changed\n");
    EXPECT_EQ(Var::mergedDotenv(text, current, previous), expected);
}

// A key the file holds on every line, and many keys added at once: the
// merge takes time in step with the file and the list.
TEST(QMDotenvMerge, LargeFileOfOneKeyAndManyNewKeys) {
    std::string text;
    for (int i = 0; i < 200000; ++i) text += "K=" + std::to_string(i) + "\n";
    auto previous = Var::parse(text);
    ASSERT_EQ(previous.size(), 200000u);
    auto current = previous;
    // The list has one entry for each line of K, so only the line of the changed entry may differ.
    // This is unlike a single entry standing for several lines, where the first and the last
    // active line both change.
    current[150000].value = "changed";
    std::string expected = text;
    // The search starts at the line feed before the line, and the + 1 steps over it. "K=150000"
    // and its line feed are the 9 characters replaced.
    expected.replace(expected.find("\nK=150000\n") + 1, 9, "K=changed\n");
    EXPECT_EQ(Var::mergedDotenv(text, current, previous), expected);

    const std::string small = "A=1\n";
    const List before = Var::parse(small);
    List many = before;
    std::string appended = small;
    // The new keys follow A in the list and have no listed neighbour after them, so they are
    // expected at the end of the text in list order.
    for (int i = 0; i < 100000; ++i) {
        many.push_back(var("N" + std::to_string(i), "v"));
        appended += "N" + std::to_string(i) + "=v\n";
    }
    EXPECT_EQ(Var::mergedDotenv(small, many, before), appended);
}

TEST(QMDotenvMerge, CarriageReturnLineEnds) {
    const std::string text = "# about A\r\nexport A=1 # one\r\nB=2\r\n\r\n# tail\r\n";
    auto previous = Var::parse(text);
    ASSERT_EQ(previous.size(), 2u);

    // Unchanged: byte for byte.
    EXPECT_EQ(Var::mergedDotenv(text, previous, previous), text);

    // A changed and an appended variable follow the file's CR LF.
    auto current = previous;
    // B is rewritten in place, while C goes behind "# tail" at the very end with its comment on a
    // line above. Both must end in CR LF, or the file would mix two kinds of line end.
    current[1].value = "3";
    current.push_back(var("C", "c", "about C"));
    EXPECT_EQ(Var::mergedDotenv(text, current, previous),
              "# about A\r\nexport A=1 # one\r\nB=3\r\n\r\n# tail\r\n# about C\r\nC=c\r\n");

    // A comment change replaces the CR LF comment block.
    auto commented = previous;
    // The parsed comment of A covers the line above and the inline "# one", so both give way to
    // the new text. The export stays.
    commented[0].comment = "new";
    EXPECT_EQ(Var::mergedDotenv(text, commented, previous), "# new\r\nexport A=1\r\nB=2\r\n\r\n# tail\r\n");

    // The last line without an end gains a whole CR LF.
    EXPECT_EQ(Var::mergedDotenv(std::string("A=1\r\nB=2"), previous, previous), "A=1\r\nB=2\r\n");
}

// In both calls the variable differs from the earlier list and so has to be written. The first
// value holds a line feed, which written as it is would put EVIL=1 on a line of its own; the
// second key contains a dot. A key with an empty name is skipped instead of refused, as the
// examples show.
TEST(QMDotenvMerge, RefusesAVariableItMustWrite) {
    EXPECT_THROW(Var::mergedDotenv(std::string("A=1\n"), {var("A", "x\nEVIL=1")}, List{var("A", "1")}),
                 QMEnvironmentVariable::WriteError);
    EXPECT_THROW(Var::mergedDotenv(std::string("A=1\n"), {var("A", "1"), var("B.C", "2")}, List{var("A", "1")}),
                 QMEnvironmentVariable::WriteError);
}

TEST(QMDotenvMerge, WhatAChangeDid) {
    const List before = {var("A", "1"), var("B", "2", "b"), var("B", "3", std::nullopt, false), var("C", "c", "x")};
    // Compared with the list before, A and the two B entries change places, A, C and the second B
    // get other comments, and D is new. The comment "=junk" is cleaned down to nothing, which
    // equals no comment, so B does not count as changed in its comment.
    const List after = {var("B", "2", "b"), var("B", "3", "=junk", false), var("A", "1", "new"), var("C", "c", "y"),
                        var("D", "4")};
    // Moving a key among other keys or changing its comment does not touch it, so only the new D
    // is left. Keys missing from the later list are not reported here either; removedKeys covers
    // those.
    EXPECT_EQ(Var::touchedKeys(before, after), (std::set<std::string>{"D"}));
    EXPECT_EQ(Var::touchedKeys({}, after), (std::set<std::string>{"A", "B", "C", "D"}));
    // Order, value or enabled flag of duplicates counts.
    EXPECT_EQ(Var::touchedKeys(before, {var("B", "3", std::nullopt, false), var("B", "2")}),
              (std::set<std::string>{"B"}));
    // B stood in the list twice but is reported once, since the result is a set.
    EXPECT_EQ(Var::removedKeys(before, {var("A", "1")}), (std::set<std::string>{"B", "C"}));
    // The last comment of each key, cleaned, none counting as empty.
    EXPECT_EQ(Var::commentChangedKeys(before, after), (std::set<std::string>{"A", "C"}));
}

// Decides which lines above a variable belong to its comment. "# KEY=1" does not, as it is a
// disabled variable, whereas "# note words = x y" does, because the words before its equals sign
// form no key. Lines with nothing before the equals sign count as comment, which is why a comment
// edit also removes "=junk".
TEST(QMDotenvMerge, CommentBlockLines) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"# note", true},    {"  # note words = x y", true}, {"=junk", true}, {"#=junk", true},
        {"", false},         {"# KEY=1", false},             {"KEY=1", false}, {"text", false},
    };
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(Var::isCommentBlockLine(line), expected) << "[" << line << "]";
}

}  // namespace
