#pragma once

// Reading a dump's text the way the engines' clients read it, as far as a
// restore needs it: where a line stands in the statements (outside strings,
// quoted names, comments and COPY data) and where a statement ends. Nothing
// here decides what a dump may do: the restore's login and the clients'
// restricted modes do. What these readers get wrong costs at most the
// fidelity of a file no dump program wrote.
//
// A dump is read line by line (a line feed ends a line; a carriage return
// before it stays part of the line), so its size does not matter; one line is
// held whole, up to `lineLimit`.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm::dump {

// The longest line a restore reads: longer than any statement or COPY row
// either engine takes (both stop at 1 GB), so that a longer one is a dump
// that can't be restored anyway.
inline constexpr std::size_t lineLimit = (std::size_t{1} << 30) + (std::size_t{1} << 20);

// Calls `onLine` with each line of the file (without its line feed) until it
// answers a text, which is then answered; "couldn't be read (…)" when the
// file can't be read as lines; none at the end.
std::optional<std::string> forEachLine(const std::filesystem::path& file,
                                       const std::function<std::optional<std::string>(std::string_view)>& onLine);

}  // namespace qm::dump

// PostgreSQL's text as psql reads a dump: strings (plain, E'…' with its
// escapes, dollar-quoted bodies), quoted names and nested block comments go
// on over line ends, and the rows after a "COPY … FROM stdin" statement are
// data up to the line "\.". Strings are read as standard_conforming_strings
// on has them, as every pg_dump file sets it.
class QMPostgresDumpReader {
public:
    // Reads one line (without its line feed).
    void feed(std::string_view line);
    // Before the next line: outside COPY data, strings, quoted names and
    // comments, with no statement begun.
    bool atStatementStart() const { return !inCopyData_ && state_ == State::normal && statementStart_; }

private:
    enum class State { normal, quote, escapeQuote, dollarQuote, identifier, blockComment };
    void lex(std::string_view line);

    bool inCopyData_ = false;
    State state_ = State::normal;
    std::string dollarTag_;
    int commentDepth_ = 0;
    bool statementStart_ = true;
};

// MySQL's text as its client and server read it, line after line: strings,
// quoted names and block comments go on over line ends; the content of a
// versioned comment (/*!NNNNN … */, /*M!NNNNN … */) is code.
class QMMySQLLexer {
public:
    struct Token {
        // A word (letters, digits, _, $ and any byte of a multi-byte
        // character); the opening quote of a string or quoted name, which the
        // lexer then follows; a backslash (a client command); any other
        // character.
        enum class Kind { word, quote, backslash, other };
        Kind kind;
        std::size_t begin;
        std::size_t end;
    };
    // The next token of code from `at` of the line, after the rest of a
    // string, name or comment, blanks and comments; none at its end.
    std::optional<Token> next(std::string_view line, std::size_t at);
    // Outside strings, quoted names and comments.
    bool atCode() const { return state_ == State::normal; }
    // Whether a backslash in a string is an escape (not under the server's
    // NO_BACKSLASH_ESCAPES, which a dump may set for a routine it makes).
    void setNoBackslashEscapes(bool on) { noBackslashEscapes_ = on; }
    bool noBackslashEscapes() const { return noBackslashEscapes_; }

private:
    enum class State { normal, singleQuote, doubleQuote, backtick, blockComment };
    State state_ = State::normal;
    bool noBackslashEscapes_ = false;
};
