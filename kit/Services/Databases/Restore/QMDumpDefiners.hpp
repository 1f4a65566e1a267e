#pragma once

// A MySQL dump names the login that made each view, trigger, routine and
// event as its DEFINER, and only a login with SET USER (or SUPER) may create
// an object for another one. Our restores log in as logins without that
// right, so each object's definer becomes the restoring login: the DEFINER
// clause of each statement that creates one is rewritten to
// DEFINER=CURRENT_USER.
//
// The clause is found by the dump's own syntax, never by searching its text:
// a small lexer follows strings, quoted names, comments (the content of a
// versioned comment /*!NNNNN … */ is read as SQL, as the server does) and the
// client's DELIMITER lines, and only a DEFINER word at the head of a CREATE
// statement (after CREATE, OR REPLACE and ALGORITHM = …) is changed. Data,
// routine bodies and names are passed on byte for byte; lines stay lines, so
// a line number in the engine's error names the same line of the original.
// The copy also measures the dump's statements as the client sends them
// (from one delimiter outside strings and comments to the next), so that one
// larger than the server takes is found before anything runs.

#include "Services/Databases/Restore/QMDumpLexers.hpp"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <vector>
#include <string>
#include <string_view>

class QMDumpDefiners {
public:
    // The line (without its line feed) with a definer clause it holds
    // rewritten; the lexer's state carries on to the next line.
    std::string rewrite(std::string_view line);

    // The length in bytes of the longest statement read so far, from its
    // first word to its delimiter, with the line feeds inside it.
    std::size_t longestStatement() const { return std::max(longest_, current_); }

    // Writes the dump with its definers rewritten to `copy` (a new file,
    // readable by its owner only), line for line. Throws std::runtime_error
    // naming the cause when the dump can't be read or the copy can't be
    // written. Answers the length of the dump's longest statement.
    static std::size_t writeCopy(const std::filesystem::path& dump, const std::filesystem::path& copy);

private:
    // The same to the open file `fd` (left open), named `name` in errors.
    static std::size_t writeCopy(const std::filesystem::path& dump, int fd, const std::string& name);

public:

    // The copy for a restore: a file without a name in the temporary
    // folder, readable by its owner only, that goes when the object goes or
    // when the process ends however it ends. Throws std::runtime_error.
    class Copy {
    public:
        explicit Copy(const std::filesystem::path& dump);
        ~Copy();
        Copy(const Copy&) = delete;
        Copy& operator=(const Copy&) = delete;

        // The copy, open for reading from its start (the object keeps it open).
        int descriptor() const { return fd_; }
        std::size_t longestStatement() const { return longestStatement_; }

    private:
        int fd_ = -1;
        std::size_t longestStatement_ = 0;
    };

private:
    // A SET statement's pieces, for the sql_mode it gives the session: the
    // client reads strings without backslash escapes under
    // NO_BACKSLASH_ESCAPES (mysqldump sets the mode a routine was made
    // under before it), and so does this copy.
    struct Piece {
        enum class Kind { word, at, dot, equals, comma, literal, other };
        Kind kind;
        std::string text;  // a word in lower case, a literal's content
    };
    void noteSetPiece(QMMySQLLexer::Token token, std::string_view line);
    void endOfSet();

    // Where the current statement's head stands.
    enum class Head { start, afterCreate, afterOr, afterAlgorithm, algorithmValue, other };

    // The account after "DEFINER" (and blanks, "=", blanks) starting at `at`
    // of the line: its end, or npos when it isn't one whole on this line.
    static std::size_t accountEnd(std::string_view line, std::size_t at);

    QMMySQLLexer lexer_;
    Head head_ = Head::start;
    std::string delimiter_ = ";";
    // The statement being read and the longest one ended, in bytes.
    bool inStatement_ = false;
    bool inSet_ = false;
    std::vector<Piece> set_;
    std::map<std::string, bool> savedModes_;  // user variables holding a mode: with NO_BACKSLASH_ESCAPES or not
    std::size_t current_ = 0;
    std::size_t longest_ = 0;
};
