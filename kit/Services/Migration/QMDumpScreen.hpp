#pragma once

// Screens a PostgreSQL or MySQL dump from an archive before it is restored or
// kept. The engines' command-line clients run more than SQL: meta-commands
// can start shell commands or read files, and some statements make the server
// run programs or write files. A dump written by the export never holds such
// things, so the screen names the first one it finds, or nothing.
//
// The dump is read line by line (a trailing carriage return is not part of a
// line), so its size does not matter.

// psql splits statements and finds meta-commands by the server's
// standard_conforming_strings. A restore's session starts with it on (see
// `forcedPostgresOptions`) and the screen reads strings that way from the
// first line: a dump that changes the setting, by name or through set_config
// or pg_settings, is refused, except for pg_dump's own header lines. A dump
// restored in one transaction may neither end nor split that transaction
// (COMMIT, ROLLBACK, SAVEPOINT, …) nor switch the connection (\connect). Besides the line rules, a small lexer
// follows strings, quoted identifiers and comments across lines, so that a
// string opened before a "COPY … FROM stdin" line does not hide what follows,
// a meta-command in the middle of a line is seen, and "PROGRAM" or "INTO
// OUTFILE" split across lines or comments is still found. The screen is one
// layer: restores also run as the database's own login with the clients'
// restricted modes.

#include "Models/QMDatabaseType.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct QMDumpScreen {
    // The psql meta-commands a PostgreSQL dump may hold (compared exactly).
    static constexpr std::array<std::string_view, 4> allowedPSQLCommands{"\\connect", "\\c", "\\restrict",
                                                                        "\\unrestrict"};
    // The PGOPTIONS of a restore's psql session: strings are read as the
    // screen reads them, whatever the database's or the login's setting.
    static constexpr std::string_view forcedPostgresOptions = "-c standard_conforming_strings=on";
    // A line longer than this makes the dump unreadable for the screen.
    static constexpr std::size_t lineLimit = 64u * 1024 * 1024;

    // The reason the dump must not be used, or none. SQLite and Redis give
    // none without reading the file. A dump that cannot be read gives
    // "couldn't be read (<reason>)". Reads on a thread of its own.
    // `inOneTransaction`: the PostgreSQL dump is restored as one transaction.
    static boost::asio::awaitable<std::optional<std::string>> problem(std::filesystem::path dump, QMDatabaseType type,
                                                                      bool inOneTransaction = false);
    static std::optional<std::string> problemSynchronously(const std::filesystem::path& dump, QMDatabaseType type,
                                                           bool inOneTransaction = false);

    // The first problem of the lines, or none.
    static std::optional<std::string> postgresProblem(const std::vector<std::string>& lines,
                                                      bool inOneTransaction = false);
    static std::optional<std::string> mysqlProblem(const std::vector<std::string>& lines);

    // Line-by-line scanners; `feed` answers the first problem and keeps
    // answering it.
    // Calls `onLine` with each line of the file (without its line feed) until
    // it answers a text, which is then answered; "couldn't be read (…)" when
    // the file cannot be read as lines; none at the end.
    static std::optional<std::string> forEachLine(
        const std::filesystem::path& file, const std::function<std::optional<std::string>(std::string_view)>& onLine);

    class PostgresScanner {
    public:
        explicit PostgresScanner(bool inOneTransaction = false) : oneTransaction_(inOneTransaction) {}
        std::optional<std::string> feed(std::string_view line);
        // Outside COPY data, strings, quoted names and comments: where a
        // line is read by psql as a statement or a meta-command.
        bool atStatementLevel() const { return !inCopyData_ && state_ == State::normal; }

    private:
        enum class State { normal, quote, escapeQuote, dollarQuote, identifier, blockComment };
        std::optional<std::string> lex(std::string_view line);
        std::optional<std::string> metaCommand(std::string_view line, std::size_t& at);
        std::optional<std::string> word(std::string_view word);
        std::optional<std::string> endOfName();
        bool allowed(std::string_view command) const;

        bool oneTransaction_ = false;
        bool inCopyData_ = false;
        State state_ = State::normal;
        std::string dollarTag_;
        int commentDepth_ = 0;
        bool awaitingProgramText_ = false;
        // Statements, as psql splits them: no word yet since the last ";",
        // the words that make a CREATE FUNCTION or PROCEDURE, parentheses
        // open, and the BEGIN ATOMIC bodies open (never more than psql
        // counts: a ";" inside one does not end the statement).
        bool statementStart_ = true;
        int statementWords_ = 0;
        std::array<char, 4> routineWords_{};
        int parenDepth_ = 0;
        int atomicDepth_ = 0;
        std::string previousWord_;  // lower case, when the token before was a word
        std::string name_;          // the start of the quoted name being read
        std::optional<std::string> problem_;
    };

    // MySQL's text as its client and server read it, line after line:
    // strings, quoted names and block comments go on over line ends; the
    // content of a versioned comment (/*!NNNNN … */, /*M!NNNNN … */) is code.
    class MySQLLexer {
    public:
        struct Token {
            // A word (letters, digits, _, $ and any byte of a multi-byte
            // character); the opening quote of a string or quoted name, which
            // the lexer then follows; a backslash (a client command); any
            // other character.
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

    private:
        enum class State { normal, singleQuote, doubleQuote, backtick, blockComment };
        State state_ = State::normal;
    };

    class MySQLScanner {
    public:
        std::optional<std::string> feed(std::string_view line);

    private:
        std::optional<std::string> lex(std::string_view line);

        MySQLLexer lexer_;
        bool afterInto_ = false;
        std::optional<std::string> problem_;
    };
};
