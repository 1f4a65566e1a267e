#pragma once

// Names and values written into the statements of the table browser.

#include "Models/QMDatabaseType.hpp"

#include <string>
#include <string_view>

namespace qm::sql {

// MySQL: `name` with backticks doubled; every other engine: "name" with
// double quotes doubled.
std::string identifier(std::string_view name, QMDatabaseType type);
// MySQL: 'text' with backslashes doubled, then single quotes doubled;
// PostgreSQL: the same as an escape string, E'text', whatever the server's
// standard_conforming_strings; SQLite: 'text' with single quotes doubled.
std::string literal(std::string_view text, QMDatabaseType type);

}  // namespace qm::sql
