/*
 * Looks through an SQL dump for things a restore must not run and returns the first one found as a
 * phrase for a report, or nothing. The file is read in blocks and cut into lines, and each line
 * goes to the PostgreSQL or the MySQL scanner. A scanner first tests the line as a whole, then
 * lexes it to tell SQL from strings, names and comments. Open quotes, comments and half-seen
 * phrases carry over to the next line, so one scanner serves one dump and needs its lines in file
 * order. Once a scanner has found a problem it repeats it for every later line.
 */
#include "Services/Migration/QMDumpScreen.hpp"

#include "Core/Async.hpp"
#include "Core/Text/QMText.hpp"

#include <boost/regex.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

namespace {

// Lines arrive without their line feed but may keep the CR of a CRLF ending. Without this, the
// "\\.\r" that ends a data block would not equal "\\.".
std::string_view withoutTrailingCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::string_view trimmedStart(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    return line.substr(at);
}

// Boost gives up with an exception when a match takes too many steps. For PROGRAM and INTO OUTFILE
// the lexers make their own check token by token, so those two rules do not rest on the pattern
// alone.
bool search(const boost::regex& pattern, std::string_view text) {
    try {
        return boost::regex_search(text.begin(), text.end(), pattern);
    } catch (const std::exception&) {
        return false;  // a pattern that cannot be evaluated on a line counts as no match
    }
}

// Needs white space between the word and the quote, on one line. The lexer covers the other
// spellings: no space, a line break or comment in between, or a dollar-quoted string.
const boost::regex& programPattern() {
    static const boost::regex r(R"(\bPROGRAM\s+')", boost::regex::perl | boost::regex::icase);
    return r;
}
// Matches a line such as "COPY public.t (a, b) FROM stdin;". The statement must begin and reach
// its "stdin" on the same line.
const boost::regex& copyFromStdinPattern() {
    static const boost::regex r(R"(^\s*COPY\b.*\bFROM\s+stdin\b)", boost::regex::perl | boost::regex::icase);
    return r;
}
// The \b keeps longer words out: "edit" matches, "editor" and "source_id" do not. The anchor means
// the caller has to strip leading blanks first.
const boost::regex& mysqlCommandWordPattern() {
    // The client's commands that reach a shell, files, an editor or another
    // server, or change how it reads bytes, written out at a line's start.
    static const boost::regex r(R"(^(system|source|edit|tee|pager|charset|connect)\b)",
                                boost::regex::perl | boost::regex::icase);
    return r;
}
const boost::regex& outfilePattern() {
    static const boost::regex r(R"(\bINTO\s+(OUT|DUMP)FILE\b)", boost::regex::perl | boost::regex::icase);
    return r;
}

// The lines pg_dump writes at the top of every dump that set what the
// screen forbids otherwise; each is one whole statement on a line of its own.
constexpr std::array<std::string_view, 2> kPgDumpHeaderLines{
    "SET standard_conforming_strings = on;",
    "SELECT pg_catalog.set_config('search_path', '', false);",
};

// Searched for as plain text rather than as a word, so it is also found in quotes or inside a
// longer name.
constexpr std::string_view kStandardStrings = "standard_conforming_strings";

std::string lowered(std::string_view text) {
    std::string result(text);
    // The cast matters: std::tolower is undefined for a negative char, which a byte from 0x80 up
    // can be.
    for (auto& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

bool containsIgnoringCase(std::string_view text, std::string_view needle) {
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           }) != text.end();
}

bool isWordStart(char c) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up count as letters, so a name in UTF-8 stays one word and may also serve as
    // a dollar-quote tag.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || u >= 0x80;
}
// "$" belongs to a word once it has begun: in "a$b$" no dollar quote starts.
bool isWordChar(char c) { return isWordStart(c) || (c >= '0' && c <= '9') || c == '$'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Folds ASCII letters alone, whatever the locale, which is enough for the keywords it is used on.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

const std::string kProgram = "runs a program (COPY \u2026 PROGRAM)";
const std::string kOutfile = "writes files on this machine (INTO OUTFILE)";
const std::string kStandardStringsChange = "changes how strings are read (standard_conforming_strings)";
const std::string kSettingChange = "changes settings through set_config or pg_settings";
const std::string kNulByte = "holds a NUL byte, which psql reads differently";
const std::string kEscapedName = "spells a name with escapes (U&\"\u2026\")";
std::string transactionControl(std::string_view word) {
    std::string shown(word);
    for (auto& c : shown) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "ends or splits the restore's one transaction (" + shown + ")";
}

// The first words of a statement that end, split or start a transaction.
bool isTransactionControl(std::string_view word) {
    // Compares exactly, so the word must already be in lower case, as word() passes it.
    for (std::string_view control : {"begin", "start", "commit", "end", "rollback", "abort", "savepoint", "release"})
        if (word == control) return true;
    return false;
}

// A command is named in a report line: a long one is cut.
constexpr std::size_t kCommandShown = 40;
std::string psqlCommand(std::string_view command) {
    return "contains the psql command " + qm::text::shortened(command, kCommandShown);
}
std::string mysqlCommand(std::string_view command) {
    return "contains the mysql command " + qm::text::shortened(command, kCommandShown);
}

}  // namespace

// In one transaction, \connect would go on outside it.
bool QMDumpScreen::PostgresScanner::allowed(std::string_view command) const {
    // Comes before the list lookup because it overrides it: the same dump may pass as a plain
    // restore and be refused as a single transaction.
    if (oneTransaction_ && (command == "\\connect" || command == "\\c")) return false;
    // The command is compared with its backslash and in its exact case, since psql's commands are
    // case-sensitive.
    return std::find(allowedPSQLCommands.begin(), allowedPSQLCommands.end(), command) != allowedPSQLCommands.end();
}

// ---------------------------------------------------------------------------
// PostgreSQL

std::optional<std::string> QMDumpScreen::PostgresScanner::feed(std::string_view rawLine) {
    if (problem_) return problem_;
    const std::string_view line = withoutTrailingCR(rawLine);
    // psql reads a line only up to a NUL byte and takes what follows it as
    // part of the next line; pg_dump never writes one.
    if (line.find('\0') != std::string_view::npos) return problem_ = kNulByte;
    // Rows of COPY data are not SQL, so no rule but the NUL one above applies to them. A line that
    // is exactly "\\." ends the block.
    if (inCopyData_) {
        if (line == "\\.") inCopyData_ = false;
        return std::nullopt;
    }
    // Taken before lex() runs, because lex() moves state_ on to where this line ends.
    const bool startsAtStatementLevel = state_ == State::normal;
    // The whole line must match at the start of a statement; the same text inside an open string
    // is not let through here. Returning before lex() leaves the scanner's state as it was, which
    // is right because the line is complete in itself.
    if (startsAtStatementLevel && statementStart_ &&
        std::find(kPgDumpHeaderLines.begin(), kPgDumpHeaderLines.end(), line) != kPgDumpHeaderLines.end())
        return std::nullopt;  // a whole statement: the next line starts the next one
    // Named anywhere outside comments and data, even in a string or a
    // function's body: a setting changed later is changed all the same.
    const std::string_view trimmed = trimmedStart(line);
    // A leading "--" is a comment only at statement level. Within an open string or dollar quote
    // it is ordinary text, and the name is refused there.
    if (!(startsAtStatementLevel && trimmed.starts_with("--")) && containsIgnoringCase(line, kStandardStrings))
        return problem_ = kStandardStringsChange;
    bool copyStatement = false;
    // Tested whatever state_ is, so a line in an open string that starts with a backslash is
    // checked as a command too. For "\\connect db" the name ends at index 8, giving "\\connect";
    // with no end found, the rest of the line is the name.
    if (!trimmed.empty() && trimmed.front() == '\\') {
        // As psql reads it: the name ends at white space or the next backslash.
        std::size_t end = trimmed.find_first_of(" \t\\", 1);
        if (end == 1 && trimmed[1] == '\\') end = 2;  // "\\", the separator
        std::string_view command = trimmed.substr(0, end);
        if (!allowed(command)) return problem_ = psqlCommand(command);
    } else if (!trimmed.starts_with("--")) {
        if (search(programPattern(), line)) return problem_ = kProgram;
        copyStatement = search(copyFromStdinPattern(), line);
    }
    // Comment lines go through the lexer too: a line starting with "--" may lie inside an open
    // string and may even close it.
    if (auto found = lex(line)) return problem_ = found;
    // The data block starts only when the COPY statement stands on its own:
    // not inside a string or comment begun on an earlier line, and not
    // leaving one open.
    if (copyStatement && startsAtStatementLevel && state_ == State::normal) inCopyData_ = true;
    return std::nullopt;
}

// The meta-commands from `at` (a backslash) to the end of the line, each with
// its arguments up to the next one. A loop, not recursion: a line may hold
// any number of them.
std::optional<std::string> QMDumpScreen::PostgresScanner::metaCommand(std::string_view line, std::size_t& at) {
    while (at < line.size()) {
        // The name runs from the backslash to the next blank or backslash; "\\restrict abc" yields
        // "\\restrict", and "abc" is then walked over as its argument.
        std::size_t end = at + 1;
        while (end < line.size() && !isBlank(line[end]) && line[end] != '\\') ++end;
        if (end == at + 1 && end < line.size() && line[end] == '\\') ++end;  // "\\", the separator
        const std::string_view command = line.substr(at, end - at);
        if (!allowed(command)) return psqlCommand(command);
        at = end;
        bool next = false;
        while (at < line.size() && !next) {
            const char c = line[at];
            // psql runs backquoted text in an argument as a shell command, so it is refused even
            // after an allowed command.
            if (c == '`') return psqlCommand(command) + " with a shell command in backquotes";
            if (c == '\\') {
                next = true;  // the next meta-command starts here
                continue;
            }
            // A quoted argument is skipped whole, so a backslash or backquote inside it starts
            // nothing. In single quotes a backslash also takes the next character with it. An
            // unclosed quote moves `at` past the end of the line, which the loops' bounds tests
            // allow for.
            if (c == '\'' || c == '"') {
                ++at;
                while (at < line.size() && line[at] != c) at += (c == '\'' && line[at] == '\\') ? 2 : 1;
            }
            ++at;
        }
    }
    return std::nullopt;
}

// A word outside strings and comments (psql's identifier): what it names,
// and where the statement stands.
std::optional<std::string> QMDumpScreen::PostgresScanner::word(std::string_view text) {
    const std::string w = lowered(text);
    // Tested ahead of the statement rules, so it holds anywhere in a statement and with or without
    // the single transaction.
    if (w == "set_config" || w == "pg_settings") return kSettingChange;
    const bool first = statementStart_;
    statementStart_ = false;
    // In "BEGIN ATOMIC SELECT 1; END;" the first ";" sets statementStart_, so END arrives as a
    // first word. The open body has to be tried before the transaction rule, or this END would be
    // refused as the end of the transaction.
    if (first && w == "end" && atomicDepth_ > 0) {
        --atomicDepth_;  // the END of a BEGIN ATOMIC body
    } else if (!first && w == "end" && previousWord_ == "atomic" && atomicDepth_ > 0) {
        --atomicDepth_;  // an empty body
    } else if (oneTransaction_ && first && isTransactionControl(w)) {
        // BEGIN is refused as a statement's first word only; the BEGIN of a routine body comes
        // later in its CREATE statement and passes.
        return transactionControl(w);
    } else if (oneTransaction_ && statementWords_ == 1 && previousWord_ == "prepare" && w == "transaction") {
        // PREPARE alone is harmless to the transaction, so the decision waits for the second word:
        // one word counted so far, and it was "prepare".
        return transactionControl("prepare transaction");
    }
    // psql's own rule: a statement that starts CREATE [OR REPLACE] FUNCTION
    // or PROCEDURE may hold a body whose ";" do not end it.
    if (statementWords_ < static_cast<int>(routineWords_.size())) {
        // One letter per word is enough, as the five words start with different letters. "CREATE
        // OR REPLACE FUNCTION" is stored as c, o, r, f, while "CREATE TABLE" gives c and a zero,
        // which never counts as a routine.
        const bool marked = w == "create" || w == "function" || w == "procedure" || w == "or" || w == "replace";
        routineWords_[static_cast<std::size_t>(statementWords_)] = marked ? w.front() : '\0';
    }
    ++statementWords_;
    const auto& r = routineWords_;
    const bool routine =
        r[0] == 'c' && (r[1] == 'f' || r[1] == 'p' || (r[1] == 'o' && r[2] == 'r' && (r[3] == 'f' || r[3] == 'p')));
    // Both words must be direct neighbours outside parentheses. From here a ";" no longer resets
    // the statement's word count until the matching END.
    if (routine && parenDepth_ == 0 && w == "atomic" && previousWord_ == "begin") ++atomicDepth_;
    // The words it is compared with are all shorter than 16 characters, so a longer one can be
    // dropped without changing a result.
    previousWord_ = w.size() <= 16 ? w : std::string();
    return std::nullopt;
}

// A quoted name has ended: the functions that change settings are refused
// however their names are written.
std::optional<std::string> QMDumpScreen::PostgresScanner::endOfName() {
    // Lower-casing also refuses "SET_CONFIG" in quotes, a different name to the server. A name cut
    // at the length limit cannot match by accident, as both names looked for are far shorter.
    const std::string name = lowered(name_);
    name_.clear();
    if (name == "set_config" || name == "pg_settings") return kSettingChange;
    return std::nullopt;
}

// Walks one line and leaves state_, the depths and the flags for the next. A step of two may pass
// the end of the line; the loop condition handles that.
std::optional<std::string> QMDumpScreen::PostgresScanner::lex(std::string_view line) {
    // Runs whenever a string opens, in plain, prefixed or dollar quotes. If the last token was
    // PROGRAM, the string is a command line and the dump is refused. Otherwise the string counts
    // as a token, so a following word is neither first in its statement nor paired with the word
    // before.
    auto stringStarts = [this]() -> std::optional<std::string> {
        if (awaitingProgramText_) return kProgram;
        statementStart_ = false;
        previousWord_.clear();
        return std::nullopt;
    };
    constexpr std::size_t kNameKept = 64;  // longer than any name the server keeps
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        switch (state_) {
            case State::quote:
            case State::escapeQuote:
            case State::identifier: {
                const char close = state_ == State::identifier ? '"' : '\'';
                const bool name = state_ == State::identifier;
                // A backslash escapes in E'…' alone. In a plain string it is an ordinary
                // character, which holds only while standard_conforming_strings is on; this is why
                // a change of that setting is refused.
                if (state_ == State::escapeQuote && c == '\\') {
                    i += 2;
                } else if (c == close && i + 1 < line.size() && line[i + 1] == close) {
                    if (name && name_.size() < kNameKept) name_.push_back(c);
                    i += 2;  // a doubled quote stands for itself
                } else if (c == close) {
                    state_ = State::normal;
                    ++i;
                    if (name)
                        if (auto found = endOfName()) return found;
                } else {
                    if (name && name_.size() < kNameKept) name_.push_back(c);
                    ++i;
                }
                continue;
            }
            case State::dollarQuote:
                // The tag is kept with both its "$" signs, so "$body$" is closed by "$body$" and
                // not by a "$$" in the text.
                if (c == '$' && line.substr(i).starts_with(dollarTag_)) {
                    i += dollarTag_.size();
                    state_ = State::normal;
                } else {
                    ++i;
                }
                continue;
            case State::blockComment:
                if (line.substr(i).starts_with("/*")) {
                    ++commentDepth_;
                    i += 2;
                } else if (line.substr(i).starts_with("*/")) {
                    if (--commentDepth_ == 0) state_ = State::normal;
                    i += 2;
                } else {
                    ++i;
                }
                continue;
            case State::normal: break;
        }

        // Blanks and comments leave awaitingProgramText_ and previousWord_ alone, so PROGRAM at
        // the end of one line still meets a string on the next.
        if (isBlank(c)) {
            ++i;
        } else if (line.substr(i).starts_with("--")) {
            return std::nullopt;  // the rest of the line is a comment
        } else if (line.substr(i).starts_with("/*")) {
            state_ = State::blockComment;
            commentDepth_ = 1;
            i += 2;
        } else if (c == '\\') {
            awaitingProgramText_ = false;
            // The rest of the line belongs to psql's commands and is judged there; lexing of SQL
            // goes on with the next line.
            return metaCommand(line, i);
        } else if (c == '\'') {
            if (auto found = stringStarts()) return found;
            state_ = State::quote;
            ++i;
        } else if (c == '"') {
            awaitingProgramText_ = false;
            statementStart_ = false;
            previousWord_.clear();
            state_ = State::identifier;
            // Starts the name afresh; it is collected without its quotes and judged by endOfName()
            // when it closes, possibly on a later line.
            name_.clear();
            ++i;
        } else if (c == '$') {
            // "$$" and "$body$" open a string, while "$1" does not, because a tag cannot start
            // with a digit. The loop excludes "$" itself, which isWordChar would otherwise accept
            // as part of the tag.
            std::size_t end = i + 1;
            if (end < line.size() && isWordStart(line[end]))
                while (end < line.size() && isWordChar(line[end]) && line[end] != '$') ++end;
            if (end < line.size() && line[end] == '$') {
                if (auto found = stringStarts()) return found;
                dollarTag_ = std::string(line.substr(i, end - i + 1));
                state_ = State::dollarQuote;
                i = end + 1;
            } else {
                awaitingProgramText_ = false;  // a parameter such as $1
                statementStart_ = false;
                previousWord_.clear();
                i = end;
            }
        } else if (isWordStart(c)) {
            std::size_t end = i;
            while (end < line.size() && isWordChar(line[end])) ++end;
            const std::string_view text = line.substr(i, end - i);
            // E'…', B'…', X'…', N'…' and U&'…' are strings too.
            if (end < line.size() && line[end] == '\'' && text.size() == 1) {
                if (auto found = stringStarts()) return found;
                // The prefix has to touch the quote. It is consumed with the string and never
                // reaches word().
                state_ = (text == "E" || text == "e") ? State::escapeQuote : State::quote;
                i = end + 1;
            } else if (equalsIgnoringCase(text, "U") && line.substr(end).starts_with("&'")) {
                if (auto found = stringStarts()) return found;
                state_ = State::quote;
                i = end + 2;
            } else if (equalsIgnoringCase(text, "U") && line.substr(end).starts_with("&\"")) {
                // Refused without decoding: U&"\0073et_config" is set_config to the server, but
                // endOfName() would see the escapes as plain text.
                return kEscapedName;
            } else {
                // Every word sets or clears the flag, so it is true only while PROGRAM is the
                // latest token.
                awaitingProgramText_ = equalsIgnoringCase(text, "PROGRAM");
                if (auto found = word(text)) return found;
                i = end;
            }
        } else {
            awaitingProgramText_ = false;
            previousWord_.clear();
            if (c == ';') {
                // Every ";" may end a statement for the server; psql goes on
                // with the same one inside parentheses or a body.
                statementStart_ = true;
                if (parenDepth_ == 0 && atomicDepth_ == 0) {
                    statementWords_ = 0;
                    routineWords_ = {};
                }
            } else {
                statementStart_ = false;
                if (c == '(') ++parenDepth_;
                // An unmatched ")" is ignored, so the depth never goes below zero.
                if (c == ')' && parenDepth_ > 0) --parenDepth_;
            }
            ++i;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// MySQL

std::optional<std::string> QMDumpScreen::MySQLScanner::feed(std::string_view rawLine) {
    if (problem_) return problem_;
    const std::string_view line = withoutTrailingCR(rawLine);
    const std::string_view trimmed = trimmedStart(line);
    // Comes before the lexer and ignores its state, so even a line inside a string is refused if
    // it starts with a backslash. The command is one character, hence two characters in the
    // report, or one for a lone backslash.
    if (!trimmed.empty() && trimmed.front() == '\\')
        return problem_ = mysqlCommand(trimmed.substr(0, std::min<std::size_t>(2, trimmed.size())));
    // Also independent of the lexer: a string's continuation line that begins with such a word is
    // refused as well.
    if (search(mysqlCommandWordPattern(), trimmed))
        return problem_ = mysqlCommand(trimmed.substr(0, trimmed.find(' ')));
    if (search(outfilePattern(), line)) return problem_ = kOutfile;
    // Finds what the line tests cannot: a backslash command in mid-line, and an INTO OUTFILE
    // spread over lines or split by a comment.
    if (auto found = lex(line)) return problem_ = found;
    return std::nullopt;
}

// Returns the next token from index `i`, or nothing at the end of the line. Text in quotes and
// comments is passed over without tokens. The caller continues from the token's `end`, and state_
// carries an open quote or comment into the next line.
std::optional<QMDumpScreen::MySQLLexer::Token> QMDumpScreen::MySQLLexer::next(std::string_view line, std::size_t i) {
    using Kind = Token::Kind;
    while (i < line.size()) {
        const char c = line[i];
        switch (state_) {
            case State::singleQuote:
            case State::doubleQuote: {
                const char close = state_ == State::singleQuote ? '\'' : '"';
                // Backslash escapes hold in both kinds of quotes but not in backticks. A doubled
                // quote needs no case of its own: in 'it''s' the first closes the string and the
                // second opens it again.
                if (c == '\\') {
                    i += 2;
                    continue;
                }
                if (c == close) state_ = State::normal;
                ++i;
                continue;
            }
            case State::backtick:
                if (c == '`') state_ = State::normal;
                ++i;
                continue;
            case State::blockComment:
                // Unlike in PostgreSQL, the first end mark closes the comment, so no depth is
                // kept.
                if (line.substr(i).starts_with("*/")) {
                    state_ = State::normal;
                    i += 2;
                } else {
                    ++i;
                }
                continue;
            case State::normal: break;
        }

        if (isBlank(c)) {
            ++i;
        } else if (c == '#' ||
                   (line.substr(i).starts_with("--") && (i + 2 >= line.size() || isBlank(line[i + 2]) ||
                                                         static_cast<unsigned char>(line[i + 2]) < 0x20))) {
            // MySQL wants a blank or control character after "--", or the end of the line; in
            // "5--3" the dashes are two minus signs and reading goes on.
            return std::nullopt;  // the rest of the line is a comment
        } else if (line.substr(i).starts_with("/*!") || line.substr(i).starts_with("/*M!")) {
            // A versioned comment: its content is run as SQL, so it is read as such.
            i += line.substr(i).starts_with("/*M!") ? 4 : 3;
            while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
        } else if (line.substr(i).starts_with("/*")) {
            // Has to be tried after the versioned forms, which start with the same two characters
            // but hold SQL that must be read.
            state_ = State::blockComment;
            i += 2;
        } else if (line.substr(i).starts_with("*/")) {
            i += 2;  // the end of a versioned comment
        } else if (c == '\\') {
            return Token{Kind::backslash, i, i + 1};
        } else if (c == '\'' || c == '"' || c == '`') {
            // The state changes before the token is returned, so the next call starts inside the
            // quotes and skips their content.
            state_ = c == '\'' ? State::singleQuote : c == '"' ? State::doubleQuote : State::backtick;
            return Token{Kind::quote, i, i + 1};
        } else if (isWordChar(c) || (c >= '0' && c <= '9')) {
            // A word may start with a digit here, as MySQL names can.
            std::size_t end = i;
            while (end < line.size() && (isWordChar(line[end]) || (line[end] >= '0' && line[end] <= '9'))) ++end;
            return Token{Kind::word, i, end};
        } else {
            return Token{Kind::other, i, i + 1};
        }
    }
    return std::nullopt;
}

std::optional<std::string> QMDumpScreen::MySQLScanner::lex(std::string_view line) {
    using Kind = MySQLLexer::Token::Kind;
    // afterInto_ outlives the line, and blanks and comments yield no token, so INTO and OUTFILE
    // are matched even with a line break or comment between them.
    for (auto token = lexer_.next(line, 0); token; token = lexer_.next(line, token->end)) {
        switch (token->kind) {
            case Kind::backslash:
                // \- turns the client's sandbox on, as mariadb-dump's first line asks.
                if (token->end < line.size() && line[token->end] == '-') {
                    // Moving the token's end past the "-" makes the next call resume after the
                    // whole command.
                    ++token->end;
                    break;
                }
                return mysqlCommand(line.substr(token->begin, std::min<std::size_t>(2, line.size() - token->begin)));
            case Kind::word: {
                const std::string_view word = line.substr(token->begin, token->end - token->begin);
                if (afterInto_ && (equalsIgnoringCase(word, "OUTFILE") || equalsIgnoringCase(word, "DUMPFILE")))
                    return kOutfile;
                // Set by INTO and cleared by any other word, so just the directly following word
                // can complete the phrase.
                afterInto_ = equalsIgnoringCase(word, "INTO");
                break;
            }
            case Kind::quote:
            case Kind::other: afterInto_ = false; break;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Files

std::optional<std::string> QMDumpScreen::postgresProblem(const std::vector<std::string>& lines,
                                                         bool inOneTransaction) {
    // A fresh scanner for each call: nothing left open by one dump can affect another. The lines
    // are expected without their line feeds.
    PostgresScanner scanner(inOneTransaction);
    for (const auto& line : lines)
        if (auto found = scanner.feed(line)) return found;
    return std::nullopt;
}

std::optional<std::string> QMDumpScreen::mysqlProblem(const std::vector<std::string>& lines) {
    MySQLScanner scanner;
    for (const auto& line : lines)
        if (auto found = scanner.feed(line)) return found;
    return std::nullopt;
}

std::optional<std::string> QMDumpScreen::forEachLine(
    const std::filesystem::path& file, const std::function<std::optional<std::string>(std::string_view)>& onLine) {
    // A file that cannot be read yields a problem like any other, so a caller never mistakes it
    // for a dump without one.
    auto unreadable = [](const std::string& reason) { return "couldn't be read (" + reason + ")"; };
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO. O_CLOEXEC keeps
    // the descriptor out of programs started meanwhile.
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return unreadable(std::generic_category().message(errno));
    // Closes the file on every way out, including an exception from onLine.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return unreadable(std::generic_category().message(errno));
    // Asked of the open descriptor, not of the path, so the answer is about the very file that is
    // read below.
    if (!S_ISREG(st.st_mode)) return unreadable("not a regular file");
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    // Holds the start of a line whose end has not been read yet. With blocks "ab\ncd" and "ef\n",
    // onLine gets "ab", then "cd" waits here and becomes "cdef".
    std::string pending;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unreadable(std::generic_category().message(errno));
        if (n == 0) break;
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        std::size_t from = 0;
        for (std::size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n', from)) {
            std::optional<std::string> found;
            if (pending.empty()) {
                // A line within one block is passed without a copy. The view points into the
                // buffer, so onLine must not keep it.
                found = onLine(chunk.substr(from, nl - from));
            } else {
                pending.append(chunk.substr(from, nl - from));
                found = onLine(pending);
                pending.clear();
            }
            if (found) return found;
            from = nl + 1;
        }
        pending.append(chunk.substr(from));
        // Checked once per block on the unfinished line, which bounds the memory a file without
        // line feeds can take to the limit plus one block.
        if (pending.size() > lineLimit) return unreadable("a line is longer than the screen reads");
    }
    // The last line may lack its line feed and still has to be screened. For an empty file onLine
    // is never called.
    if (!pending.empty()) return onLine(pending);
    return std::nullopt;
}

std::optional<std::string> QMDumpScreen::problemSynchronously(const std::filesystem::path& dump, QMDatabaseType type,
                                                              bool inOneTransaction) {
    // Other database types have no rules here and get no problem, without the file being opened.
    if (type != QMDatabaseType::postgresql && type != QMDatabaseType::mysql) return std::nullopt;
    // Both scanners are built but one is fed; they live outside the callback because their state
    // must last from line to line.
    PostgresScanner postgres(inOneTransaction);
    MySQLScanner mysql;
    return forEachLine(dump, [&](std::string_view line) {
        return type == QMDatabaseType::postgresql ? postgres.feed(line) : mysql.feed(line);
    });
}

boost::asio::awaitable<std::optional<std::string>> QMDumpScreen::problem(std::filesystem::path dump,
                                                                         QMDatabaseType type, bool inOneTransaction) {
    if (type != QMDatabaseType::postgresql && type != QMDatabaseType::mysql) co_return std::nullopt;
    // The dump's path is copied into the job, which runs on another thread.
    std::function<std::optional<std::string>()> work = [dump, type, inOneTransaction]() -> std::optional<std::string> {
        try {
            return problemSynchronously(dump, type, inOneTransaction);
        } catch (const std::exception& e) {
            // An exception, such as running out of memory, becomes a problem too, so a screen that
            // broke off does not read as a pass.
            return "couldn't be read (" + std::string(e.what()) + ")";
        }
    };
    co_return co_await qm::offThread(std::move(work));
}
