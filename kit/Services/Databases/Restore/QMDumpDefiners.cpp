/*
 * Copies a MySQL dump line by line and puts CURRENT_USER in place of the account named in a CREATE
 * statement's DEFINER clause, so the login that loads the copy becomes the definer. Each line goes
 * through a lexer, and a small state machine over the tokens decides whether a DEFINER word stands
 * in the head of a CREATE. The same pass follows the client's DELIMITER, measures the longest
 * statement and tracks the session's sql_mode, which decides whether a backslash escapes inside a
 * literal. All this state carries from one line to the next, so one object must see the lines of
 * one dump in file order.
 */
#include "Services/Databases/Restore/QMDumpDefiners.hpp"

#include "Services/Databases/Restore/QMRestoreSteps.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool isWordChar(char c) {
    // The cast matters because plain char may be signed. Bytes from 0x80 up count as word
    // characters, so a bare name in UTF-8 isn't cut in the middle.
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           u >= 0x80;
}
// Only `word` is folded to upper case, so `keyword` must be passed in capitals. The folding is
// plain ASCII and doesn't depend on the locale.
bool isWord(std::string_view word, std::string_view keyword) {
    return word.size() == keyword.size() && std::equal(word.begin(), word.end(), keyword.begin(), [](char a, char b) {
               return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 32) : a) == b;
           });
}

// Answers line.size() when only blanks are left, so callers must check the result before they
// index with it.
std::size_t skipBlanks(std::string_view line, std::size_t at) {
    while (at < line.size() && isBlank(line[at])) ++at;
    return at;
}

// One part of an account (a user or a host name): quoted with ', " or `
// (the quote doubled or, in the first two, escaped with a backslash inside),
// or bare. Its end, or npos.
std::size_t accountPartEnd(std::string_view line, std::size_t at, bool host) {
    if (at >= line.size()) return std::string_view::npos;
    const char quote = line[at];
    if (quote == '\'' || quote == '"' || quote == '`') {
        for (std::size_t i = at + 1; i < line.size(); ++i) {
            // In ' and " a backslash takes the next character with it, so 'a\'b' is one part;
            // within backticks a backslash is an ordinary character.
            if (quote != '`' && line[i] == '\\') {
                ++i;
            } else if (line[i] == quote) {
                // A doubled quote stands for one quote inside the name: in `a``b` the scan steps
                // over the pair and ends after the last backtick, at 6.
                if (i + 1 < line.size() && line[i + 1] == quote) {
                    ++i;
                } else {
                    return i + 1;
                }
            }
        }
        return std::string_view::npos;
    }
    // A bare host may also hold dots, percent signs and hyphens, as in 10.0.%, while a bare user
    // stops at them. An empty part is no account and gives npos.
    std::size_t end = at;
    while (end < line.size() && (isWordChar(line[end]) || (host && (line[end] == '.' || line[end] == '%' ||
                                                                    line[end] == '-'))))
        ++end;
    return end > at ? end : std::string_view::npos;
}

}  // namespace

// `at` is the position just after the word DEFINER. The answer is the position after the whole
// account, or npos when no = follows or a part is empty or its quote isn't closed; the caller then
// leaves the text unchanged.
std::size_t QMDumpDefiners::accountEnd(std::string_view line, std::size_t at) {
    at = skipBlanks(line, at);
    if (at >= line.size() || line[at] != '=') return std::string_view::npos;
    at = skipBlanks(line, at + 1);
    std::size_t end = accountPartEnd(line, at, false);
    if (end == std::string_view::npos) return end;
    // A quoted 'CURRENT_USER' doesn't match here, as the compared text includes its quotes. The
    // call form is taken whole with its brackets, blanks allowed, since a () left behind would
    // follow the replacement.
    if (isWord(line.substr(at, end - at), "CURRENT_USER")) {
        const std::size_t call = skipBlanks(line, end);
        if (call + 1 < line.size() && line[call] == '(') {
            const std::size_t close = skipBlanks(line, call + 1);
            if (close < line.size() && line[close] == ')') return close + 1;
        }
        return end;
    }
    const std::size_t sign = skipBlanks(line, end);
    if (sign < line.size() && line[sign] == '@') return accountPartEnd(line, skipBlanks(line, sign + 1), true);
    return end;  // a role has no host part
}

std::string QMDumpDefiners::rewrite(std::string_view line) {
    // This must come before the lexer sees the line: the argument is raw text, not SQL, and could
    // otherwise be read as tokens. The check on the lexer and the head keeps a line inside a
    // literal, a comment or a statement from being taken for the command.
    if (lexer_.atCode() && head_ == Head::start) {
        // The client's DELIMITER command, on a line of its own between statements.
        const std::size_t at = skipBlanks(line, 0);
        std::size_t end = at;
        while (end < line.size() && !isBlank(line[end])) ++end;
        if (isWord(line.substr(at, end - at), "DELIMITER")) {
            const std::size_t from = skipBlanks(line, end);
            std::size_t to = from;
            while (to < line.size() && !isBlank(line[to])) ++to;
            // For "DELIMITER ;;" the delimiter becomes ";;". Without an argument the former one
            // stays in force.
            if (to > from) delimiter_ = std::string(line.substr(from, to - from));
            current_ = 0;
            inStatement_ = false;
            return std::string(line);
        }
    }
    using Kind = QMMySQLLexer::Token::Kind;
    std::string out;
    std::size_t copied = 0;
    std::size_t statementFrom = 0;  // where the statement being read starts on this line
    // The lexer resumes at token->end, so the branches below move that field forward to skip text
    // they have dealt with: a whole delimiter, a client command or a replaced account.
    for (auto token = lexer_.next(line, 0); token; token = lexer_.next(line, token->end)) {
        // Tested before a statement can start, so a delimiter on its own opens none. The test is
        // on the text from the token on, as a delimiter such as ";;" may be longer than the token.
        if (!delimiter_.empty() && line.substr(token->begin).starts_with(delimiter_)) {
            head_ = Head::start;
            token->end = token->begin + delimiter_.size();
            if (inStatement_) {
                current_ += token->end - statementFrom;
                longest_ = std::max(longest_, current_);
            }
            current_ = 0;
            inStatement_ = false;
            // The SET is applied here, before the next token is read, because a changed sql_mode
            // alters where the literals after it end.
            endOfSet();
            continue;
        }
        // A statement starts at its first token (a client command is none).
        if (!inStatement_ && token->kind != Kind::backslash) {
            inStatement_ = true;
            statementFrom = token->begin;
            // The word SET itself is not kept as a piece; the pieces start with the first target.
            inSet_ = token->kind == Kind::word && isWord(line.substr(token->begin, token->end - token->begin), "SET");
            set_.clear();
        } else if (inSet_) {
            noteSetPiece(*token, line);
        }
        switch (token->kind) {
            case Kind::backslash:
                // A client command (the dump's first line turns the sandbox
                // on): the rest of the line is its own.
                head_ = Head::start;
                token->end = line.size();
                break;
            case Kind::quote: head_ = Head::other; break;  // a head holds words only
            case Kind::other:
                // The = after ALGORITHM is the one symbol a head may hold. "CREATE OR REPLACE
                // ALGORITHM=MERGE DEFINER=..." goes through afterCreate, afterOr, afterCreate,
                // afterAlgorithm, algorithmValue and back to afterCreate, where DEFINER is
                // recognised.
                head_ = head_ == Head::afterAlgorithm && line[token->begin] == '=' ? Head::algorithmValue : Head::other;
                break;
            case Kind::word: {
                const std::string_view word = line.substr(token->begin, token->end - token->begin);
                switch (head_) {
                    case Head::start: head_ = isWord(word, "CREATE") ? Head::afterCreate : Head::other; break;
                    case Head::afterOr: head_ = isWord(word, "REPLACE") ? Head::afterCreate : Head::other; break;
                    case Head::algorithmValue: head_ = Head::afterCreate; break;
                    case Head::afterCreate:
                        if (isWord(word, "OR")) {
                            head_ = Head::afterOr;
                        } else if (isWord(word, "ALGORITHM")) {
                            head_ = Head::afterAlgorithm;
                        } else if (isWord(word, "DEFINER")) {
                            head_ = Head::other;
                            const std::size_t account = accountEnd(line, token->end);
                            if (account != std::string_view::npos) {
                                // accountEnd has found the =, so stepping one past it is sound. In
                                // "CREATE DEFINER=`root`@`localhost` VIEW v" the word ends at 14,
                                // the value starts at 15 and the account ends at 33, which gives
                                // "CREATE DEFINER=CURRENT_USER VIEW v".
                                const std::size_t value = skipBlanks(line, skipBlanks(line, token->end) + 1);
                                out.append(line.substr(copied, value - copied));
                                out.append("CURRENT_USER");
                                // Moving both positions past the account keeps its text out of the
                                // output and its quotes away from the lexer.
                                copied = token->end = account;
                            }
                        } else {
                            head_ = Head::other;
                        }
                        break;
                    case Head::afterAlgorithm:
                    case Head::other: head_ = Head::other; break;
                }
                break;
            }
        }
    }
    // The statement goes on to the next line, where it counts from 0. "SELECT 1," and then "2;"
    // give 10 and 2, so 12 bytes with the line feed and the delimiter.
    if (inStatement_) current_ += line.size() - statementFrom + 1;  // with its line feed
    // A replaced account ends beyond position 0, so 0 means that nothing was replaced and the line
    // is passed on unchanged.
    if (copied == 0) return std::string(line);
    out.append(line.substr(copied));
    return out;
}

void QMDumpDefiners::noteSetPiece(QMMySQLLexer::Token token, std::string_view line) {
    using Kind = QMMySQLLexer::Token::Kind;
    const std::string_view text = line.substr(token.begin, token.end - token.begin);
    switch (token.kind) {
        case Kind::word: {
            std::string word(text);
            // Bare words are stored in lower case, so endOfSet can compare names such as sql_mode
            // directly and find a saved variable however it was written.
            for (auto& c : word) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
            set_.push_back({Piece::Kind::word, std::move(word)});
            return;
        }
        case Kind::quote: {
            // The literal's content, as far as it goes on this line.
            std::string content;
            const char quote = line[token.begin];
            for (std::size_t at = token.end; at < line.size() && line[at] != quote; ++at) content.push_back(line[at]);
            // A name in backticks counts as a word, while text in ' or " is a value.
            set_.push_back({quote == '`' ? Piece::Kind::word : Piece::Kind::literal, std::move(content)});
            return;
        }
        case Kind::other: {
            const char c = text.front();
            set_.push_back({c == '@' ? Piece::Kind::at
                            : c == '.' ? Piece::Kind::dot
                            : c == '=' ? Piece::Kind::equals
                            : c == ',' ? Piece::Kind::comma
                                       : Piece::Kind::other,
                            std::string(text)});
            return;
        }
        case Kind::backslash: return;
    }
}

// Each assignment of the SET: to the session's sql_mode (bare, @@…,
// SESSION or LOCAL), or to a user variable (@name); from a literal, from a
// user variable or from @@sql_mode.
void QMDumpDefiners::endOfSet() {
    // Every delimiter leads here, so other statements return at once. For "SET @OLD=@@SQL_MODE,
    // SQL_MODE='ANSI'" the first assignment saves the current state under "old" and the second
    // turns NO_BACKSLASH_ESCAPES off; a later "SET SQL_MODE=@OLD" brings the saved state back.
    if (!inSet_) return;
    inSet_ = false;
    using K = Piece::Kind;
    std::size_t i = 0;
    const auto& p = set_;
    while (i < p.size()) {
        // The target.
        std::optional<std::string> variable;
        bool mode = false;
        if (i + 1 < p.size() && p[i].kind == K::at && p[i + 1].kind == K::at) {
            i += 2;
            // The last word of the dotted name is kept, so @@sql_mode and @@session.sql_mode both
            // give sql_mode.
            std::string name;
            while (i < p.size() && (p[i].kind == K::word || p[i].kind == K::dot)) name = p[i++].text;
            mode = name == "sql_mode";
        } else if (i + 1 < p.size() && p[i].kind == K::at && p[i + 1].kind == K::word) {
            variable = p[i + 1].text;
            i += 2;
        } else {
            while (i < p.size() && p[i].kind == K::word && (p[i].text == "session" || p[i].text == "local")) ++i;
            mode = i < p.size() && p[i].kind == K::word && p[i].text == "sql_mode";
            // Steps over the name to reach the =, and also guarantees progress when the piece is
            // one no branch knows.
            if (i < p.size()) ++i;
        }
        // The value, up to the next comma.
        std::optional<bool> value;
        if (i < p.size() && p[i].kind == K::equals) {
            ++i;
            const std::size_t from = i;
            while (i < p.size() && p[i].kind != K::comma) ++i;
            const std::size_t length = i - from;
            if (length == 1 && p[from].kind == K::literal) {
                std::string upper = p[from].text;
                for (auto& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
                // A mode literal is a comma-separated list, so the name is searched for within it.
                // A list without it turns the mode off, as the assignment replaces the whole list.
                value = upper.find("NO_BACKSLASH_ESCAPES") != std::string::npos;
            } else if (length == 2 && p[from].kind == K::at && p[from + 1].kind == K::word) {
                if (auto saved = savedModes_.find(p[from + 1].text); saved != savedModes_.end()) value = saved->second;
            } else if (length >= 3 && p[from].kind == K::at && p[from + 1].kind == K::at &&
                       p[from + length - 1].text == "sql_mode") {
                value = lexer_.noBackslashEscapes();
            } else if (length == 1 && p[from].kind == K::word && p[from].text == "default") {
                value = false;
            }
        }
        if (value) {
            if (mode) lexer_.setNoBackslashEscapes(*value);
            if (variable) savedModes_[*variable] = *value;
        }
        while (i < p.size() && p[i].kind != K::comma) ++i;
        if (i < p.size()) ++i;
    }
}

std::size_t QMDumpDefiners::writeCopy(const fs::path& dump, const fs::path& copy) {
    // O_EXCL makes the call fail if the path already exists, so no existing file is overwritten;
    // 0600 keeps the copy to its owner.
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Couldn't write " + copy.string());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    return writeCopy(dump, fd, copy.string());
}

std::size_t QMDumpDefiners::writeCopy(const fs::path& dump, int fd, const std::string& name) {
    // fclose closes the descriptor its stream holds, so the stream gets a duplicate and the
    // caller's `fd` stays open. The two share one file offset, which ends up after the last byte
    // written.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    std::FILE* out = own < 0 ? nullptr : ::fdopen(own, "w");
    if (!out) {
        if (own >= 0) ::close(own);
        throw std::runtime_error("Couldn't write " + name);
    }
    QMDumpDefiners definers;
    bool written = true;
    const auto problem = qm::dump::forEachLine(dump, [&](std::string_view line) -> std::optional<std::string> {
        const std::string rewritten = definers.rewrite(line);
        written = std::fwrite(rewritten.data(), 1, rewritten.size(), out) == rewritten.size() &&
                  std::fputc('\n', out) != EOF;
        // A failed write also answers with a text, an empty one, which is never shown because the
        // write failure is thrown before `problem` is looked at.
        return written ? std::nullopt : std::optional<std::string>("");
    });
    written = written && std::ferror(out) == 0;
    // fclose comes first in the condition so that it runs in either case; it flushes the buffer,
    // and a full disk may only show up there.
    if (std::fclose(out) != 0 || !written) throw std::runtime_error("Couldn't write " + name);
    if (problem) throw std::runtime_error("The dump " + *problem + ".");
    return definers.longestStatement();
}

QMDumpDefiners::Copy::Copy(const fs::path& dump) : fd_(qm::restore::scratchFile()) {
    try {
        longestStatement_ = writeCopy(dump, fd_, "the restore's copy of the dump");
        // Writing through the duplicate moved the shared offset to the end; without this a reader
        // of the descriptor would find nothing.
        if (::lseek(fd_, 0, SEEK_SET) != 0)
            throw std::runtime_error("Couldn't read the restore's copy of the dump back: " +
                                     std::generic_category().message(errno));
    } catch (...) {
        ::close(fd_);
        // The destructor doesn't run for an object whose constructor throws, so the descriptor has
        // to be closed here.
        throw;
    }
}

QMDumpDefiners::Copy::~Copy() { ::close(fd_); }
