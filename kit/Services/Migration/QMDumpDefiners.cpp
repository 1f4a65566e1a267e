/*
 * Streams a MySQL dump line by line and puts CURRENT_USER in place of the account in the DEFINER
 * clause of CREATE statements. `rewrite()` is the core: the lexer cuts a line into tokens, and
 * `head_` tracks how far the head of the current statement has come. Lexer, head and delimiter
 * carry over between calls, so one object must be given a dump's lines in order from the first.
 * `writeCopy()` does so while a separate scanner screens the same lines, and `Copy` ties the
 * resulting file to a temporary folder that goes with the object.
 */
#include "Services/Migration/QMDumpDefiners.hpp"

#include "Services/Migration/QMDumpScreen.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
// Bytes from 0x80 up count as word characters, so a bare UTF-8 name is taken whole instead of
// ending at its first non-ASCII letter.
bool isWordChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           u >= 0x80;
}
// Only `word` is folded to upper case, and only its ASCII letters, so `keyword` must be given in
// capitals.
bool isWord(std::string_view word, std::string_view keyword) {
    return word.size() == keyword.size() && std::equal(word.begin(), word.end(), keyword.begin(), [](char a, char b) {
               return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 32) : a) == b;
           });
}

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
            // A backslash takes the next character with it, so \' doesn't end the name; between
            // backticks it is an ordinary character.
            if (quote != '`' && line[i] == '\\') {
                ++i;
            } else if (line[i] == quote) {
                // A doubled quote stands for one inside the name: in 'a''b' the scan steps over
                // the pair and ends after the last quote.
                if (i + 1 < line.size() && line[i + 1] == quote) {
                    ++i;
                } else {
                    return i + 1;
                }
            }
        }
        return std::string_view::npos;
    }
    std::size_t end = at;
    // A bare host may also hold dots, percent signs and hyphens, as in db-1.local; in a user name
    // these end the part.
    while (end < line.size() && (isWordChar(line[end]) || (host && (line[end] == '.' || line[end] == '%' ||
                                                                    line[end] == '-'))))
        ++end;
    return end > at ? end : std::string_view::npos;
}

}  // namespace

// Walks "=", user, "@" and host in turn, with blanks allowed between them. With `at` on the "=" of
// =`app`@`%` VIEW, the answer is the position of the blank before VIEW.
std::size_t QMDumpDefiners::accountEnd(std::string_view line, std::size_t at) {
    at = skipBlanks(line, at);
    if (at >= line.size() || line[at] != '=') return std::string_view::npos;
    at = skipBlanks(line, at + 1);
    std::size_t end = accountPartEnd(line, at, false);
    if (end == std::string_view::npos) return end;
    // CURRENT_USER is a whole account without a host. Its optional empty parentheses belong to it,
    // or they would be left behind after the replacement. In quotes it is a plain name, since the
    // compared text then includes the quotes.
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
    // Looked for only where a statement could begin: inside a string, a comment or a routine body,
    // a line that starts with this word is content.
    if (lexer_.atCode() && head_ == Head::start) {
        // The client's DELIMITER command, on a line of its own between statements.
        const std::size_t at = skipBlanks(line, 0);
        std::size_t end = at;
        while (end < line.size() && !isBlank(line[end])) ++end;
        if (isWord(line.substr(at, end - at), "DELIMITER")) {
            const std::size_t from = skipBlanks(line, end);
            std::size_t to = from;
            while (to < line.size() && !isBlank(line[to])) ++to;
            // The line is returned before the lexer sees it, so the new delimiter isn't read as
            // SQL. DELIMITER without a word after it keeps the one in force.
            if (to > from) delimiter_ = std::string(line.substr(from, to - from));
            return std::string(line);
        }
    }
    using Kind = QMDumpScreen::MySQLLexer::Token::Kind;
    std::string out;
    std::size_t copied = 0;
    for (auto token = lexer_.next(line, 0); token; token = lexer_.next(line, token->end)) {
        // Tested before the token's kind, since the delimiter decides where a statement ends. With
        // ;; in force, a single ; in a routine body doesn't reset `head_`, so a CREATE after it
        // isn't taken for a new statement.
        if (!delimiter_.empty() && line.substr(token->begin).starts_with(delimiter_)) {
            head_ = Head::start;
            // Reading resumes right after the whole delimiter, however the lexer cut the token.
            token->end = token->begin + delimiter_.size();
            continue;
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
                head_ = head_ == Head::afterAlgorithm && line[token->begin] == '=' ? Head::algorithmValue : Head::other;
                break;
            case Kind::word: {
                const std::string_view word = line.substr(token->begin, token->end - token->begin);
                switch (head_) {
                    case Head::start: head_ = isWord(word, "CREATE") ? Head::afterCreate : Head::other; break;
                    case Head::afterOr: head_ = isWord(word, "REPLACE") ? Head::afterCreate : Head::other; break;
                    // The value itself isn't checked: CREATE ALGORITHM=MERGE DEFINER=… comes back
                    // to `afterCreate` here and so reaches its DEFINER.
                    case Head::algorithmValue: head_ = Head::afterCreate; break;
                    case Head::afterCreate:
                        if (isWord(word, "OR")) {
                            head_ = Head::afterOr;
                        } else if (isWord(word, "ALGORITHM")) {
                            head_ = Head::afterAlgorithm;
                        } else if (isWord(word, "DEFINER")) {
                            // The head ends with its first definer, so the later DEFINER in SQL
                            // SECURITY DEFINER is met in `Head::other` and stays as it is.
                            head_ = Head::other;
                            const std::size_t account = accountEnd(line, token->end);
                            if (account != std::string_view::npos) {
                                // In CREATE DEFINER=`a`@`%` VIEW, `value` is 15 and `account` is
                                // 22: the output gets the first 15 bytes and CURRENT_USER, and the
                                // rest of the line follows from 22.
                                const std::size_t value = skipBlanks(line, skipBlanks(line, token->end) + 1);
                                out.append(line.substr(copied, value - copied));
                                out.append("CURRENT_USER");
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
    // A replaced account ends after the word DEFINER, so 0 can only mean that nothing on this line
    // was changed.
    if (copied == 0) return std::string(line);
    out.append(line.substr(copied));
    return out;
}

std::size_t QMDumpDefiners::writeCopy(const fs::path& dump, const fs::path& copy) {
    // O_EXCL makes an existing file an error instead of overwriting it, and O_CLOEXEC keeps the
    // descriptor out of child programs.
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Couldn't write " + copy.string());
    std::FILE* out = ::fdopen(fd, "w");
    if (!out) {
        ::close(fd);
        throw std::runtime_error("Couldn't write " + copy.string());
    }
    QMDumpDefiners definers;
    // The client reads this copy, never the dump: what it holds is screened
    // as it is written, whatever the dump became after an earlier screen.
    QMDumpScreen::MySQLScanner screen;
    std::size_t longest = 0;
    bool written = true;
    const auto problem = QMDumpScreen::forEachLine(dump, [&](std::string_view line) -> std::optional<std::string> {
        if (auto found = screen.feed(line)) return found;
        longest = std::max(longest, line.size());
        const std::string rewritten = definers.rewrite(line);
        written = std::fwrite(rewritten.data(), 1, rewritten.size(), out) == rewritten.size() &&
                  std::fputc('\n', out) != EOF;
        // The empty text only stops the walk through the dump; the failed write is reported below
        // before `problem` is looked at.
        return written ? std::nullopt : std::optional<std::string>("");
    });
    written = written && std::ferror(out) == 0;
    // Closing flushes the last buffered bytes, so a full disk may show only here.
    if (std::fclose(out) != 0 || !written) throw std::runtime_error("Couldn't write " + copy.string());
    if (problem) throw std::runtime_error("The dump " + *problem + ".");
    return longest;
}

QMDumpDefiners::Copy::Copy(const fs::path& dump) {
    std::string pattern = (fs::temp_directory_path() / "qm-restore-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("Couldn't make a temporary folder: " + std::generic_category().message(errno));
    folder_ = pattern;
    file_ = folder_ / "restore.sql";
    // A constructor that throws gets no destructor call, so the folder has to be removed here.
    try {
        longestLine_ = writeCopy(dump, file_);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        throw;
    }
}

QMDumpDefiners::Copy::~Copy() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}
