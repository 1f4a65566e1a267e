/*
 * An exception with one fixed reason and text, so it stores nothing.
 */
#pragma once

// Why the application refused to import a migration archive.

#include <exception>

class QMMigrationAppError : public std::exception {
public:
    enum class Case { readOnly };
    static QMMigrationAppError readOnly() { return QMMigrationAppError{}; }
    // A constant while Case has one value; a second needs a stored kind.
    Case kind() const { return Case::readOnly; }
    const char* what() const noexcept override {
        return "Another copy of Quillmere owns your projects right now, so this one can't import. Quit it and try "
               "again.";
    }
};
