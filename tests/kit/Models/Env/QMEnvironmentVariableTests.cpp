#include "Models/Env/QMEnvironmentVariable.hpp"
#include "Core/Text/QMText.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include <optional>
#include <string>
#include <vector>

namespace {

using Var = QMEnvironmentVariable;
using Preference = QMEnvironmentVariable::CommentPreference;

// A variable as the tests write it: everything but the id.
struct Row {
    std::string key;
    std::string value;
    std::optional<std::string> comment = std::nullopt;
    bool isEnabled = true;
    bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << (r.isEnabled ? "" : "(disabled) ") << r.key << "=[" << r.value << "]"
              << (r.comment ? " comment=[" + *r.comment + "]" : "");
}

std::vector<Row> rows(const std::vector<Var>& vars) {
    std::vector<Row> out;
    for (const auto& v : vars) out.push_back({v.key, v.value, v.comment, v.isEnabled});
    return out;
}

Var var(std::string key, std::string value, std::optional<std::string> comment = std::nullopt,
        bool enabled = true) {
    return Var{QMUUID::random(), std::move(key), std::move(value), std::move(comment), enabled};
}

struct ParseCase {
    const char* name;
    std::string text;
    std::vector<Row> expected;
};

TEST(QMEnvironmentVariableParse, Lines) {
    const std::vector<ParseCase> cases = {
        {"empty text", "", {}},
        {"only blank, comment and keyless lines", "\n\n# note\n=leftover\n# =x\n  \t\n", {}},
        {"export prefix", "export DB_HOST=localhost\n", {{"DB_HOST", "localhost"}}},
        {"export without a blank is part of the key", "exportKEY=1\n", {{"exportKEY", "1"}}},
        {"export as the key itself", "export =1\n", {{"export", "1"}}},
        {"empty value", "KEY=\n", {{"KEY", ""}}},
        {"empty single quotes", "KEY=''\n", {{"KEY", ""}}},
        {"empty double quotes", "KEY=\"\"\n", {{"KEY", ""}}},
        {"blanks around =", "KEY = value\n", {{"KEY", "value"}}},
        {"first = separates", "A=b=c\n", {{"A", "b=c"}}},
        {"inline comment", "KEY=value # note\n", {{"KEY", "value", "note"}}},
        {"# without whitespace before it", "KEY=value#note\n", {{"KEY", "value#note"}}},
        {"# inside quotes", "KEY='a # b'\n", {{"KEY", "a # b"}}},
        {"quote test before the comment split", "KEY=\"a b\" # note\n", {{"KEY", "\"a b\"", "note"}}},
        {"value that starts with #", "KEY= # note\n", {{"KEY", "# note"}}},
        {"empty inline comment", "KEY=v #\n", {{"KEY", "v"}}},
        {"single quotes verbatim", "KEY='a \\\" b'\n", {{"KEY", "a \\\" b"}}},
        {"escaped double quote inside double quotes", "KEY=\"say \\\"hi\\\" now\"\n", {{"KEY", "say \"hi\" now"}}},
        {"a lone quote is no quoting", "KEY=\"\n", {{"KEY", "\""}}},
        {"leading blanks of the line", "   \tKEY=1\n", {{"KEY", "1"}}},
        {"disabled with space", "# PORT=8080\n", {{"PORT", "8080", std::nullopt, false}}},
        {"disabled without space", "#PORT=8080\n", {{"PORT", "8080", std::nullopt, false}}},
        {"commented prose is a comment",
         "# NOTE=set this to the real host\nA=1\n",
         {{"A", "1", "NOTE=set this to the real host"}}},
        {"two spaces after # is a comment", "#  KEY=1\nA=1\n", {{"A", "1", " KEY=1"}}},
        {"disabled quoted words", "# GREETING='hello world'\n", {{"GREETING", "hello world", std::nullopt, false}}},
        {"disabled with inline comment", "# PORT=8080 # old port\n", {{"PORT", "8080", "old port", false}}},
        {"comment block and inline comment",
         "# first\n# second\nKEY=v # third\n",
         {{"KEY", "v", "first\nsecond\nthird"}}},
        {"empty line detaches a comment", "# lost\n\nKEY=v\n", {{"KEY", "v"}}},
        {"comments after the last variable are dropped", "KEY=v\n# trailing\n", {{"KEY", "v"}}},
        {"keyless line inside a comment block", "# about\n=junk\nKEY=v\n", {{"KEY", "v", "about"}}},
        {"section rule joins the comment", "==== Section ====\nKEY=v\n", {{"KEY", "v", "==== Section ===="}}},
        {"foreign lines become comment text",
         "word\nKEY.NAME=1\nA=1\n",
         {{"A", "1", "word\nKEY.NAME=1"}}},
        {"duplicate keys in order", "A=1\n# A=2\nA=3\n",
         {{"A", "1"}, {"A", "2", std::nullopt, false}, {"A", "3"}}},
        {"no final line feed", "A=1", {{"A", "1"}}},
        {"CR LF line ends", "# c\r\nA=1\r\n\r\nB='x y'\r\n# C=3\r\n",
         {{"A", "1", "c"}, {"B", "x y"}, {"C", "3", std::nullopt, false}}},
        {"lone CR inside a line is no assignment", "A=1\rB=2\nC=3\n", {{"C", "3", "A=1\rB=2"}}},
        {"other line terminators end the value: the line is comment text",
         "A=1\x0b" "B=2\nF=1\x0c\nN=a\xC2\x85" "b\nL=a\xE2\x80\xA8\nP=\xE2\x80\xA9x\n# D=1\x0b\nC=3\n",
         {{"C", "3", "A=1\x0b" "B=2\nF=1\x0c\nN=a\xC2\x85" "b\nL=a\xE2\x80\xA8\nP=\xE2\x80\xA9x\nD=1\x0b"}}},
        {"unicode space separators are trimmed", "A=\xC2\xA0value\xE3\x80\x80\n", {{"A", "value"}}},
        {"no-break space before # starts a comment", "A=v\xC2\xA0#c\n", {{"A", "v", "c"}}},
        {"disabled value with a no-break space is prose", "# A=x\xC2\xA0y\nB=1\n",
         {{"B", "1", "A=x\xC2\xA0y"}}},
        {"bytes that are no UTF-8 read as a UTF-8 reader reads them", "A=\xFF\xFE\n", {{"A", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rows(Var::parse(c.text)), c.expected);
    }
}

TEST(QMEnvironmentVariableParse, GivesEveryVariableItsOwnId) {
    auto vars = Var::parse("A=1\nB=2\n");
    ASSERT_EQ(vars.size(), 2u);
    EXPECT_FALSE(vars[0].id.isNil());
    EXPECT_NE(vars[0].id, vars[1].id);
}

TEST(QMEnvironmentVariableParse, LongLinesAndLongFiles) {
    const std::string longValue(100 * 1024, 'x');
    auto one = Var::parse("BIG=" + longValue + "\n# " + std::string(100 * 1024, 'y') + " = long prose\nQ=\"" +
                          std::string(100 * 1024, ' ') + "\"\n");
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0].value, longValue);
    EXPECT_EQ(one[1].value, std::string(100 * 1024, ' '));
    EXPECT_EQ(one[1].comment, std::string(100 * 1024, 'y') + " = long prose");

    std::string text;
    for (int i = 0; i < 10000; ++i) text += "# note " + std::to_string(i) + "\nK" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    auto many = Var::parse(text);
    ASSERT_EQ(many.size(), 10000u);
    EXPECT_EQ(many.back().key, "K9999");
    EXPECT_EQ(many.back().comment, "note 9999");
}

TEST(QMEnvironmentVariableLineAssignment, ClassifiesWithoutTheKeylessTest) {
    using A = QMEnvironmentVariable::Assignment;
    EXPECT_EQ(Var::lineAssignment("  export A=1 # c"), (A{"A", "1", true}));
    EXPECT_EQ(Var::lineAssignment("# B='x y'"), (A{"B", "x y", false}));
    EXPECT_EQ(Var::lineAssignment("# note=some words"), std::nullopt);
    EXPECT_EQ(Var::lineAssignment("=x"), std::nullopt);
    EXPECT_EQ(Var::lineAssignment("KEY.NAME=1"), std::nullopt);
}

TEST(QMEnvironmentVariableKeyless, Lines) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"=", true},         {"=abc", true},      {"#=abc", true},        {"# =abc", true},
        {"  =abc  ", true},  {"==== Section ====", false}, {"= note", false}, {"KEY=1", false},
        {"#  =abc", false},  {"", false},         {"#", false},           {"=\xC2\xA0x", false},
    };
    for (const auto& [line, keyless] : cases) EXPECT_EQ(Var::isKeylessLine(line), keyless) << "[" << line << "]";
}

TEST(QMEnvironmentVariableKeyless, CountAndRemove) {
    EXPECT_EQ(Var::keylessLineCount("A=1\n=x\nB=2\n"), 1u);
    EXPECT_EQ(Var::removingKeylessLines("A=1\n=x\nB=2\n"), "A=1\nB=2\n");
    EXPECT_EQ(Var::removingKeylessLines("=x\n# keep\n#=y"), "# keep");
    // CR LF files: the test ignores the CR, the kept lines keep theirs.
    EXPECT_EQ(Var::keylessLineCount("A=1\r\n=\r\nB=2\r\n"), 1u);
    EXPECT_EQ(Var::removingKeylessLines("A=1\r\n=\r\nB=2\r\n"), "A=1\r\nB=2\r\n");
}

TEST(QMEnvironmentVariableWrite, FileContents) {
    EXPECT_EQ(Var::dotenvFileContents({}), "");
    EXPECT_EQ(Var::dotenvFileContents({var("", "x"), var("", "y", "c")}), "");
    EXPECT_EQ(Var::dotenvFileContents({var("KEY", "value", "a\n\nb", false)}), "# a\n# \n# b\n# KEY=value\n");
    EXPECT_EQ(Var::dotenvFileContents({var("A", ""), var("", "skipped"), var("B", "x y", "=junk\nabout B")}),
              "A=\n# about B\nB=\"x y\"\n");
}

TEST(QMEnvironmentVariableWrite, QuotesWhatTheReaderWouldChange) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"", ""},
        {"a b", "\"a b\""},
        {"a\tb", "\"a\tb\""},
        {"a#b", "\"a#b\""},
        // A double quote is never bare (it could open or close a value over
        // several lines); single quotes keep it as every reader reads it.
        {"say \"hi\" now", "'say \"hi\" now'"},
        {"x\"y", "'x\"y'"},
        {"{\"team\":\"ABC\"}", "'{\"team\":\"ABC\"}'"},
        {"pa$$word", "'pa$$word'"},
        {"it's", "\"it's\""},
        // Vapor's reader takes "\n" in double quotes as a line feed, a shell
        // takes "\\" as one backslash: single quotes keep them.
        {"a$b `c` \\n \\", "'a$b `c` \\n \\'"},
        // A single quote and a backslash that neither reads as an escape.
        {"it's C:\\dir", "\"it's C:\\dir\""},
        {"a&b", "\"a&b\""},
        {"~/x", "\"~/x\""},
        {"postgres://u:p@localhost:5432/db?x=1", "postgres://u:p@localhost:5432/db?x=1"},
        {"'abc'", "\"'abc'\""},
        {"\"abc\"", "'\"abc\"'"},
        {"\xC2\xA0lead", "\"\xC2\xA0lead\""},
        {"\"", "'\"'"},
    };
    for (const auto& [value, written] : cases)
        EXPECT_EQ(Var::dotenvFileContents({var("K", value)}), "K=" + written + "\n") << "[" << value << "]";
}

TEST(QMEnvironmentVariableWrite, ValuesReadBackUnchanged) {
    const std::vector<std::string> values = {
        "", "plain", "a b", " padded ", "\tt", "#", "a # b", "x\"y", "say \"hi\" now", "\"", "\"\"", "''",
        "'quoted'", "\"quoted\"", "ends with backslash\\", "\\\" already escaped", "a\\\"b c", "=", "=x",
        "\xC2\xA0nbsp\xC2\xA0", "tab\tand # hash", "\xFF\xFE bad utf8", "\xE2\x80\xA7 next to LS",
    };
    for (bool enabled : {true, false}) {
        for (const auto& value : values) {
            auto back = Var::parse(Var::dotenvFileContents({var("K", value, std::nullopt, enabled)}));
            ASSERT_EQ(back.size(), 1u) << "[" << value << "] enabled=" << enabled;
            // Bytes that are no UTF-8 come back as a UTF-8 reader sees them.
            EXPECT_EQ(back[0].value, qm::text::decodedUTF8(value)) << "enabled=" << enabled;
            EXPECT_EQ(back[0].isEnabled, enabled);
        }
    }
}

TEST(QMEnvironmentVariableWrite, RefusesWhatALineCannotHold) {
    struct Case {
        Var variable;
        QMEnvironmentVariable::WriteError::Kind kind;
    };
    using Kind = QMEnvironmentVariable::WriteError::Kind;
    const std::vector<Case> cases = {
        {var("1ABC", "x"), Kind::invalidKey},
        {var("KEY.NAME", "x"), Kind::invalidKey},
        {var("MY KEY", "x"), Kind::invalidKey},
        {var("K\nINJECTED", "x"), Kind::invalidKey},
        {var("KÉ", "x"), Kind::invalidKey},
        {var("K", "line\nINJECTED=1"), Kind::lineBreakInValue},
        {var("K", "ends in cr\r"), Kind::lineBreakInValue},
        {var("K", "a\r\nb", std::nullopt, false), Kind::lineBreakInValue},
        // Every line terminator ends a line's value for the reader.
        {var("K", "a\x0b" "b"), Kind::lineBreakInValue},
        {var("K", "a\x0c" "b"), Kind::lineBreakInValue},
        {var("K", "a\xC2\x85" "b"), Kind::lineBreakInValue},
        {var("K", "a\xE2\x80\xA8" "b"), Kind::lineBreakInValue},
        {var("K", "a\xE2\x80\xA9" "b", std::nullopt, false), Kind::lineBreakInValue},
        // A shell would expand or run these, or read these escapes, in any
        // form Vapor reads as is (and Vapor reads "\n" in double quotes).
        {var("K", "it's \"x\""), Kind::noCommonForm},
        {var("K", "it's a\\nb"), Kind::noCommonForm},
        {var("K", "it's a\\\\b"), Kind::noCommonForm},
        {var("K", "it's\\"), Kind::noCommonForm},
        {var("K", "it's $HOME"), Kind::noCommonForm},
        {var("K", "it's `touch pwned`"), Kind::noCommonForm},
        {var("K", "'$(id)'", std::nullopt, false), Kind::noCommonForm},
    };
    for (const auto& c : cases) {
        try {
            Var::dotenvFileContents({var("OK", "1"), c.variable});
            ADD_FAILURE() << "accepted key [" << c.variable.key << "]";
        } catch (const QMEnvironmentVariable::WriteError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.key(), c.variable.key);
            EXPECT_NE(std::string(e.what()).find("\"" + c.variable.key + "\""), std::string::npos) << e.what();
        }
    }
}

TEST(QMEnvironmentVariableWrite, CommentsOfSeveralLinesReadBackAsComments) {
    for (const std::string comment : {"first\nsecond", "a\n\nb", "PORT=8080 is the default\nsee the README",
                                      "  PORT=1 indented", "==== Section ====", "x\tKEY.NAME=1"}) {
        auto text = Var::dotenvFileContents({var("K", "v", comment)});
        auto back = Var::parse(text);
        ASSERT_EQ(back.size(), 1u) << text;
        EXPECT_EQ(back[0].key, "K");
        EXPECT_EQ(back[0].comment, comment) << text;
    }
}

TEST(QMEnvironmentVariableWrite, CommentLinesNeverReadBackAsVariables) {
    // Every line break of a comment starts a comment line of its own, and a line that
    // looks like a commented-out variable gets a second space after "#".
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"note\nPORT=1", "# note\n#  PORT=1\n", "note\n PORT=1"},
        {"note\rPORT=1", "# note\n#  PORT=1\n", "note\n PORT=1"},
        {"a\r\nb", "# a\n# b\n", "a\nb"},
        {"a\x0b" "b\x0c" "c", "# a\n# b\n# c\n", "a\nb\nc"},
        {"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d", "# a\n# b\n# c\n# d\n", "a\nb\nc\nd"},
        {"about\nGREETING='a b'", "# about\n#  GREETING='a b'\n", "about\n GREETING='a b'"},
        {"PORT=8080 is the default", "# PORT=8080 is the default\n", "PORT=8080 is the default"},
    };
    for (const auto& [comment, lines, readBack] : cases) {
        SCOPED_TRACE(comment);
        auto text = Var::dotenvFileContents({var("K", "v", comment)});
        EXPECT_EQ(text, lines + "K=v\n");
        auto back = Var::parse(text);
        ASSERT_EQ(back.size(), 1u) << text;
        EXPECT_EQ(back[0].key, "K");
        EXPECT_EQ(back[0].comment, readBack);
    }
}

TEST(QMEnvironmentVariableComments, Cleaned) {
    EXPECT_EQ(Var::cleanedComment(std::nullopt), std::nullopt);
    EXPECT_EQ(Var::cleanedComment(""), std::nullopt);
    EXPECT_EQ(Var::cleanedComment("=x\n  "), std::nullopt);
    EXPECT_EQ(Var::cleanedComment(" a "), " a ");
    EXPECT_EQ(Var::cleanedComment("a\n=x\n\nb"), "a\n\nb");
    EXPECT_EQ(Var::commentLines("a\n\nb"), (std::vector<std::string>{"# a", "# ", "# b"}));
    EXPECT_TRUE(Var::commentLines(" \n\t").empty());
}

TEST(QMEnvironmentVariableComments, Filling) {
    const std::vector<Var> mine = {var("A", "1", "mine"), var("B", "2"), var("C", "3", "=junk"), var("D", "4")};
    const std::vector<Var> source = {var("A", "x", "theirs A"), var("B", "x", "first B"), var("B", "x", "last B"),
                                     var("B", "x"), var("C", "x", "theirs C")};

    auto own = Var::fillingComments(mine, source, Preference::own);
    ASSERT_EQ(own.size(), mine.size());
    EXPECT_EQ(own[0].comment, "mine");
    EXPECT_EQ(own[1].comment, "last B");
    EXPECT_EQ(own[2].comment, "theirs C");  // its own comment cleans to none
    EXPECT_EQ(own[3].comment, std::nullopt);
    EXPECT_EQ(own[0].id, mine[0].id);
    EXPECT_EQ(own[0].value, "1");

    auto other = Var::fillingComments(mine, source, Preference::other);
    EXPECT_EQ(other[0].comment, "theirs A");
    EXPECT_EQ(other[1].comment, "last B");
    EXPECT_EQ(other[3].comment, std::nullopt);
}

TEST(QMEnvironmentVariableJson, Form) {
    auto id = *QMUUID::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
    Var withComment{id, "A", "1", "c", false};
    auto json = qm::json::encode(withComment, qm::json::socketContext);
    EXPECT_EQ(json, qm::json::Json::parse(R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","key":"A","value":"1",
                                              "comment":"c","isEnabled":false})"));
    EXPECT_FALSE(qm::json::encode(var("A", "1"), qm::json::socketContext).contains("comment"));

    auto read = qm::json::fromSocketText<Var>(
        R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","key":"A","value":"1","comment":null,"isEnabled":true,"x":1})");
    EXPECT_EQ(read, (Var{id, "A", "1", std::nullopt, true}));

    for (const char* broken : {R"({"key":"A","value":"1","isEnabled":true})",
                               R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","key":"A","value":"1"})",
                               R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","key":"A","value":1,"isEnabled":true})"})
        EXPECT_THROW(qm::json::fromSocketText<Var>(broken), qm::json::DecodingError) << broken;
}

}  // namespace

// What a file holds that the line grammar alone misreads: a byte order mark,
// bytes that are no UTF-8 (a file saved in Latin-1), a double-quoted value
// over several lines. Each is read as a UTF-8 reader reads it, and a change of
// another variable leaves its bytes as they are.
TEST(QMEnvironmentVariableParse, ByteOrderMarkLatin1AndValuesOfSeveralLines) {
    const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAKj34GkxFhD9\n-----END RSA PRIVATE KEY-----";
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<std::string, std::string>> read;
    };
    const std::vector<Case> cases = {
        {"byte order mark", "\xEF\xBB\xBFSECRET=s3cret\nPORT=8080\n", {{"SECRET", "s3cret"}, {"PORT", "8080"}}},
        {"byte order mark before a comment", "\xEF\xBB\xBF# the secret\nSECRET=s\n", {{"SECRET", "s"}}},
        {"Latin-1", "SECRET=s3cret\nSHOP_TITLE=Caf\xE9 de Flore\nPORT=8080\n",
         {{"SECRET", "s3cret"}, {"SHOP_TITLE", "Caf\xEF\xBF\xBD de Flore"}, {"PORT", "8080"}}},
        {"PEM", "SECRET=s3cret\nKEY=\"" + pem + "\"\nPORT=8080\n", {{"SECRET", "s3cret"}, {"KEY", pem}, {"PORT", "8080"}}},
        {"PEM with CR LF", "KEY=\"-----BEGIN\r\nabc\r\n-----END\"\r\nPORT=8080\r\n",
         {{"KEY", "-----BEGIN\nabc\n-----END"}, {"PORT", "8080"}}},
        {"a quote never closed", "KEY=\"open\nPORT=8080\n", {{"KEY", "\"open"}, {"PORT", "8080"}}},
        {"a second quote on a later line", "KEY=\"open\nOTHER=\"x\"\n", {{"KEY", "\"open"}, {"OTHER", "x"}}},
    };
    for (const auto& c : cases) {
        const auto variables = Var::parse(c.text);
        std::vector<std::pair<std::string, std::string>> read;
        for (const auto& v : variables) read.emplace_back(v.key, v.value);
        EXPECT_EQ(read, c.read) << c.name;
        for (const auto& v : variables) EXPECT_TRUE(qm::text::isValidUTF8(v.value)) << c.name;

        // PORT changes; every other byte stays.
        auto changed = variables;
        for (auto& v : changed)
            if (v.key == "PORT") v.value = "9090";
        const auto merged = Var::mergedDotenv(c.text, changed, variables);
        std::string expected = c.text;
        if (auto at = expected.find("PORT=8080"); at != std::string::npos) expected.replace(at, 9, "PORT=9090");
        EXPECT_EQ(merged, expected) << c.name;
        // A variable added goes after them, the bytes before it kept.
        auto added = variables;
        added.push_back(var("NEW", "1"));
        const auto appended = Var::mergedDotenv(c.text, added, variables);
        EXPECT_TRUE(appended.starts_with(c.text)) << c.name << ": " << appended;
    }
}

// A value over several lines is never written anew (a reader that goes line
// by line would take its lines for variables): a change to another such value
// is refused in words, one to a single line takes the place of all its lines,
// a new comment goes above its lines as they are, and a removal takes them all.
TEST(QMEnvironmentVariableParse, ChangingAValueOfSeveralLines) {
    const std::string text = "A=1\nKEY=\"first\nsecond\"\nB=2\n";
    const auto before = Var::parse(text);
    ASSERT_EQ(before.size(), 3u);
    auto changed = before;
    changed[1].value = "one\nINJECTED=1";
    EXPECT_THROW(Var::mergedDotenv(text, changed, before), QMEnvironmentVariable::WriteError);
    EXPECT_THROW(Var::checkWritable(changed, before), QMEnvironmentVariable::WriteError);
    // Untouched, it is no obstacle to a change of another variable.
    auto other = before;
    other[0].value = "2";
    EXPECT_NO_THROW(Var::checkWritable(other, before));
    EXPECT_EQ(Var::mergedDotenv(text, other, before), "A=2\nKEY=\"first\nsecond\"\nB=2\n");
    changed[1].value = "single";
    EXPECT_EQ(Var::mergedDotenv(text, changed, before), "A=1\nKEY=single\nB=2\n");
    auto commented = before;
    commented[1].comment = "the key";
    EXPECT_EQ(Var::mergedDotenv(text, commented, before), "A=1\n# the key\nKEY=\"first\nsecond\"\nB=2\n");
    auto removed = before;
    removed.erase(removed.begin() + 1);
    EXPECT_EQ(Var::mergedDotenv(text, removed, before), "A=1\nB=2\n");
}
