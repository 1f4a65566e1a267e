#pragma once

// A MySQL dump names the login that made each view, trigger, routine and
// event as its DEFINER, and only a login with SET USER (or SUPER) may create
// an object for another one. Our restores log in as the database's own
// login, so each object's definer becomes that login: the DEFINER clause of
// each statement that creates one is rewritten to DEFINER=CURRENT_USER.
//
// The clause is found by the dump's own syntax, never by searching its text:
// a small lexer follows strings, quoted names, comments (the content of a
// versioned comment /*!NNNNN … */ is read as SQL, as the server does) and the
// client's DELIMITER lines, and only a DEFINER word at the head of a CREATE
// statement (after CREATE, OR REPLACE and ALGORITHM = …) is changed. Data,
// routine bodies and names are passed on byte for byte; lines stay lines, so
// a line number in the engine's error names the same line of the original.

#include "Services/Migration/QMDumpScreen.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

class QMDumpDefiners {
public:
    // The line (without its line feed) with a definer clause it holds
    // rewritten; the lexer's state carries on to the next line.
    std::string rewrite(std::string_view line);

    // Writes the dump with its definers rewritten to `copy` (a new file,
    // readable by its owner only), line for line. Throws std::runtime_error
    // naming the cause when the dump can't be read, holds what the dump screen
    // refuses, or the copy can't be written.
    // Answers the length in bytes of the dump's longest line.
    static std::size_t writeCopy(const std::filesystem::path& dump, const std::filesystem::path& copy);

    // The copy for a restore: in a temporary folder only this user can
    // enter, removed with it when the object goes. Throws std::runtime_error.
    class Copy {
    public:
        explicit Copy(const std::filesystem::path& dump);
        ~Copy();
        Copy(const Copy&) = delete;
        Copy& operator=(const Copy&) = delete;

        const std::filesystem::path& file() const { return file_; }
        std::size_t longestLine() const { return longestLine_; }

    private:
        std::filesystem::path folder_;
        std::filesystem::path file_;
        std::size_t longestLine_ = 0;
    };

private:
    // Where the current statement's head stands.
    enum class Head { start, afterCreate, afterOr, afterAlgorithm, algorithmValue, other };

    // The account after "DEFINER" (and blanks, "=", blanks) starting at `at`
    // of the line: its end, or npos when it isn't one whole on this line.
    static std::size_t accountEnd(std::string_view line, std::size_t at);

    QMDumpScreen::MySQLLexer lexer_;
    Head head_ = Head::start;
    std::string delimiter_ = ";";
};
