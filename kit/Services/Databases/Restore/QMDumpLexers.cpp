/*
 * Splits a dump into lines and follows SQL text across them for two engines. forEachLine reads the
 * file in blocks and hands each line to a callback, whose first answered text stops the reading.
 * The PostgreSQL reader takes whole lines through feed, which either skips COPY rows or passes the
 * line to lex; the MySQL lexer instead gives its caller one token per call. Both keep their state
 * between lines, so lines must be fed in file order, without gaps, to one object per dump.
 */
#include "Services/Databases/Restore/QMDumpLexers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace {

// Bytes from 0x80 up count as letters, so a UTF-8 name such as é (0xC3 0xA9) stays one word; the
// cast is needed because char may be signed.
bool isWordStart(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || u >= 0x80;
}
bool isWordChar(char c) { return isWordStart(c) || (c >= '0' && c <= '9') || c == '$'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Folds ASCII letters alone, whatever the locale, and leaves the bytes of multi-byte characters as
// they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) { return lower(a) == lower(b); });
}

bool containsIgnoringCase(std::string_view text, std::string_view needle) {
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                       [](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

}  // namespace

namespace qm::dump {

// The view given to onLine points into the read buffer or into pending, both reused afterwards, so
// a callback must copy what it wants to keep.
std::optional<std::string> forEachLine(const std::filesystem::path& file,
                                       const std::function<std::optional<std::string>(std::string_view)>& onLine) {
    auto unreadable = [](const std::string& reason) { return "couldn't be read (" + reason + ")"; };
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the flag is taken off
    // again once the file is known to be a regular one.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return unreadable(std::generic_category().message(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return unreadable(std::generic_category().message(errno));
    if (!S_ISREG(st.st_mode)) return unreadable("not a regular file");
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    // Holds the start of a line whose line feed hasn't been read yet; it is empty whenever a block
    // ended exactly at a line feed.
    std::string pending;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unreadable(std::generic_category().message(errno));
        if (n == 0) break;
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        std::size_t from = 0;
        for (std::size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n', from)) {
            std::optional<std::string> answer;
            // A line that lies whole in one block is passed on without copying, and needs no limit
            // check because a block is far smaller than the limit.
            if (pending.empty()) {
                answer = onLine(chunk.substr(from, nl - from));
            } else {
                pending.append(chunk.substr(from, nl - from));
                if (pending.size() > lineLimit) return unreadable("it holds a line longer than 1 GB");
                answer = onLine(pending);
                pending.clear();
            }
            if (answer) return answer;
            from = nl + 1;
        }
        // The unfinished rest waits for the next block. The limit is checked here too, so that a
        // file without line feeds can't fill the memory before one turns up.
        pending.append(chunk.substr(from));
        if (pending.size() > lineLimit) return unreadable("it holds a line longer than 1 GB");
    }
    // A last line without a line feed still counts: "a\nb" gives a and b, while "a\n" gives a
    // alone and no empty line after it.
    if (!pending.empty()) return onLine(pending);
    return std::nullopt;
}

}  // namespace qm::dump

// ---------------------------------------------------------------------------
// PostgreSQL

void QMPostgresDumpReader::feed(std::string_view line) {
    if (inCopyData_) {
        // Rows bypass the lexer, since a quote or semicolon in them is data and would upset its
        // state.
        if (line == "\\.") inCopyData_ = false;
        return;
    }
    // Asked before lex runs, because lex moves the state on to the end of this line. "COPY t (id)
    // FROM stdin;" passes here, and its semicolon then sets statementStart_ again, so the next
    // line is a row.
    const bool copyStatement = atStatementStart() && startsWithIgnoringCase(line, "COPY ") &&
                               containsIgnoringCase(line, " FROM stdin");
    lex(line);
    // The rows start only when the statement stands whole on its line.
    if (copyStatement && state_ == State::normal && statementStart_) inCopyData_ = true;
}

// Walks the line once, first finishing whatever an earlier line left open. Blanks and comments
// leave statementStart_ alone, so a comment line between two statements doesn't count as the
// beginning of one.
void QMPostgresDumpReader::lex(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        switch (state_) {
            case State::quote:
            case State::escapeQuote:
            case State::identifier: {
                const char close = state_ == State::identifier ? '"' : '\'';
                // Only an E string has backslash escapes: in E'it\'s' the middle quote is skipped,
                // while in a plain string a backslash is an ordinary character.
                if (state_ == State::escapeQuote && c == '\\') {
                    i += 2;
                } else if (c == close && i + 1 < line.size() && line[i + 1] == close) {
                    i += 2;  // a doubled quote stands for itself
                } else {
                    if (c == close) state_ = State::normal;
                    ++i;
                }
                continue;
            }
            case State::dollarQuote:
                // Only the same tag closes the body, so a $$ inside $fn$ … $fn$ is passed over as
                // text.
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

        if (isBlank(c)) {
            ++i;
        } else if (line.substr(i).starts_with("--")) {
            return;  // the rest of the line is a comment
        } else if (line.substr(i).starts_with("/*")) {
            state_ = State::blockComment;
            commentDepth_ = 1;
            i += 2;
        } else if (c == '\\') {
            // A meta-command: psql reads the rest of the line as its arguments.
            return;
        } else if (c == '\'' || c == '"') {
            statementStart_ = false;
            state_ = c == '"' ? State::identifier : State::quote;
            ++i;
        } else if (c == '$') {
            statementStart_ = false;
            std::size_t end = i + 1;
            // A tag can't begin with a digit. "$fn$" and "$$" are stored whole, dollars included,
            // to be matched at the close; for "$1" the scan stops at once and the digit is read as
            // ordinary text.
            if (end < line.size() && isWordStart(line[end]))
                while (end < line.size() && isWordChar(line[end]) && line[end] != '$') ++end;
            if (end < line.size() && line[end] == '$') {
                dollarTag_ = std::string(line.substr(i, end - i + 1));
                state_ = State::dollarQuote;
                i = end + 1;
            } else {
                i = end;  // a parameter such as $1
            }
        } else if (isWordStart(c)) {
            // A word takes in any dollar sign after its first character, so the one in a$b$
            // doesn't open a dollar-quoted body.
            statementStart_ = false;
            std::size_t end = i;
            while (end < line.size() && isWordChar(line[end])) ++end;
            const std::string_view text = line.substr(i, end - i);
            // E'…', B'…', X'…', N'…' and U&'…' are strings too.
            if (end < line.size() && line[end] == '\'' && text.size() == 1) {
                state_ = (text == "E" || text == "e") ? State::escapeQuote : State::quote;
                i = end + 1;
            } else if ((text == "U" || text == "u") && line.substr(end).starts_with("&'")) {
                state_ = State::quote;
                i = end + 2;
            } else {
                i = end;
            }
        } else {
            // Only a semicolon in code ends a statement; any other character reaching this branch,
            // such as a digit or a parenthesis, means one has begun.
            statementStart_ = c == ';';
            ++i;
        }
    }
}

// ---------------------------------------------------------------------------
// MySQL

std::optional<QMMySQLLexer::Token> QMMySQLLexer::next(std::string_view line, std::size_t i) {
    using Kind = Token::Kind;
    // The caller passes the end of the last token as i. A string, name or comment still open is
    // walked through first, so its content never comes out as tokens.
    while (i < line.size()) {
        const char c = line[i];
        switch (state_) {
            case State::singleQuote:
            case State::doubleQuote: {
                const char close = state_ == State::singleQuote ? '\'' : '"';
                // The escaped character is skipped unseen, so \' doesn't close the string. Under
                // NO_BACKSLASH_ESCAPES the string 'a\' ends at its second quote.
                if (c == '\\' && !noBackslashEscapes_) {
                    i += 2;
                    continue;
                }
                // A doubled quote needs no case of its own: in 'it''s' the second quote closes the
                // string and the third opens it again, at the price of one more quote token.
                if (c == close) state_ = State::normal;
                ++i;
                continue;
            }
            case State::backtick:
                if (c == '`') state_ = State::normal;
                ++i;
                continue;
            case State::blockComment:
                // Unlike PostgreSQL's, these comments don't nest: the first end mark returns to
                // code.
                if (line.substr(i).starts_with("*/")) {
                    state_ = State::normal;
                    i += 2;
                } else {
                    ++i;
                }
                continue;
            case State::normal: break;
        }

        // Two dashes start a comment only before a blank, a control character or the line's end,
        // so "5--1" gives the word 5, two other tokens and the word 1.
        if (isBlank(c)) {
            ++i;
        } else if (c == '#' ||
                   (line.substr(i).starts_with("--") && (i + 2 >= line.size() || isBlank(line[i + 2]) ||
                                                         static_cast<unsigned char>(line[i + 2]) < 0x20))) {
            return std::nullopt;  // the rest of the line is a comment
        } else if (line.substr(i).starts_with("/*!") || line.substr(i).starts_with("/*M!")) {
            // A versioned comment: its content is run as SQL, so it is read as such.
            i += line.substr(i).starts_with("/*M!") ? 4 : 3;
            while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
        } else if (line.substr(i).starts_with("/*")) {
            state_ = State::blockComment;
            i += 2;
        } else if (line.substr(i).starts_with("*/")) {
            // A versioned comment leaves the state at normal, so its end mark arrives here as code
            // and has to be dropped, or it would come out as two tokens.
            i += 2;  // the end of a versioned comment
        } else if (c == '\\') {
            return Token{Kind::backslash, i, i + 1};
        } else if (c == '\'' || c == '"' || c == '`') {
            // The state changes before the token is returned, so the next call, starting behind
            // the quote, skips the content.
            state_ = c == '\'' ? State::singleQuote : c == '"' ? State::doubleQuote : State::backtick;
            return Token{Kind::quote, i, i + 1};
        } else if (isWordChar(c)) {
            std::size_t end = i;
            while (end < line.size() && isWordChar(line[end])) ++end;
            return Token{Kind::word, i, end};
        } else {
            return Token{Kind::other, i, i + 1};
        }
    }
    return std::nullopt;
}
