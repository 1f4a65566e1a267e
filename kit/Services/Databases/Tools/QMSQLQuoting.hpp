#pragma once

// Names and values written into the statements of the table browser.

#include "Models/QMDatabaseType.hpp"
#include "Services/Databases/Tools/QMTableName.hpp"

#include <string>
#include <string_view>

namespace qm::sql {

// MySQL: `name` with backticks doubled; every other engine: "name" with
// double quotes doubled.
std::string identifier(std::string_view name, QMDatabaseType type);
// A table the browser lists, by its full name: PostgreSQL's with its schema
// (public when none is given), whatever schemas a search_path puts first;
// others as identifiers.
std::string tableName(const QMTableName& table, QMDatabaseType type);
// MySQL: the text's bytes in hexadecimal as utf8mb4, _utf8mb4 X'…', which
// no sql_mode reads differently;
// PostgreSQL: the same as an escape string, E'text', whatever the server's
// standard_conforming_strings; SQLite: 'text' with single quotes doubled.
std::string literal(std::string_view text, QMDatabaseType type);
// Two upper-case hexadecimal digits for each byte.
std::string hexDigits(std::string_view bytes);
// Bytes as a binary value: X'…' (MySQL, SQLite), decode('…', 'hex') (PostgreSQL).
std::string binaryLiteral(std::string_view bytes, QMDatabaseType type);
// Text whose bytes aren't UTF-8, byte for byte, in a statement that is all
// ASCII: PostgreSQL's escape string with \xNN for every other byte (a
// SQL_ASCII database keeps them as they are); others as literal().
std::string byteTextLiteral(std::string_view bytes, QMDatabaseType type);

}  // namespace qm::sql
