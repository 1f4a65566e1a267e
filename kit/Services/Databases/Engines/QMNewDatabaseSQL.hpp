#pragma once

// The statements that make a database and a login that did not exist before,
// for a database that comes from outside (an import): nothing here alters,
// reuses or widens what an engine already holds. Each statement fails when
// its database or login exists already, so that a name taken meanwhile is
// never adopted; and the login's rights cover exactly its own database.

#include "Models/QMDatabaseType.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::sql {

// The databases an engine keeps for itself (any case): postgres, template0,
// template1; mysql, information_schema, performance_schema, sys.
bool isSystemDatabase(QMDatabaseType type, std::string_view name);

// The longest database name an engine keeps whole, in bytes: PostgreSQL 63
// (it cuts a longer one short without a word), MySQL 64; an SQLite name
// becomes a file name, which with ".sqlite" and the engine's "-journal"
// must stay within the file system's 255 bytes: 240.
std::size_t longestDatabaseName(QMDatabaseType type);

// The name with "_<n>" added for n of 2 and more, cut (between characters)
// so that it stays within `limit` bytes (by default the 63 every engine takes).
std::string numberedName(std::string_view name, int n, std::size_t limit = 63);

// The characters of UTF-8 text (each byte of invalid text counts as one).
std::size_t characterCount(std::string_view text);
// Whether the engine keeps the name whole, by its own measure: PostgreSQL
// 63 bytes, MySQL 64 characters, SQLite and Redis `longestDatabaseName`
// bytes. A MySQL database a login is given rights on must fit its grant
// pattern as well (see mysqlGrantProblem) when `granted`.
bool keepsWhole(QMDatabaseType type, std::string_view name, bool granted);
// Why MySQL can't give a login rights on exactly this database: its grant
// names the database by a pattern in which each "_", "%" and "\" takes two
// characters, and MySQL takes at most 64 there. None when it can.
std::optional<std::string> mysqlGrantProblem(std::string_view name);
// The name with "_<n>" added for n of 2 and more, cut (between characters)
// so that the engine keeps it whole and, for MySQL, a login can be given
// rights on it.
std::string numberedName(QMDatabaseType type, std::string_view name, int n);

// A login without any right of its own beyond logging in.
std::string postgresCreateLoginSQL(std::string_view role, std::string_view password);
// A database owned by the login, made from template0 (nothing planted in
// template1 comes with it).
std::string postgresCreateNewDatabaseSQL(std::string_view name, std::string_view owner);
std::string postgresDropLoginSQL(std::string_view role);
std::string postgresDropDatabaseSQL(std::string_view name);
// 'qm-taken' when a database or login of the name exists, 'qm-free' when not.
std::string postgresDatabaseTakenQuery(std::string_view name);
std::string postgresLoginTakenQuery(std::string_view role);

std::string mysqlCreateLoginSQL(std::string_view user, std::string_view password);
std::string mysqlCreateNewDatabaseSQL(std::string_view name);
// All rights on exactly this database: "_" and "%" in its name are matched
// as themselves, not as the patterns GRANT reads them as.
std::string mysqlGrantDatabaseSQL(std::string_view name, std::string_view user);
std::string mysqlDropLoginSQL(std::string_view user);
// The login that makes and defines a database's views, triggers, routines
// and events when its record's own login can't (the engines' administrator,
// or a login with rights elsewhere or without the rights they need): all
// rights on exactly that database and none elsewhere, locked but while a
// restore makes them. Its name follows from the database's name; it goes
// with the database.
std::string mysqlObjectsLogin(std::string_view database);
// Makes it, or opens it again, with the password, and gives it its rights.
std::string mysqlObjectsLoginSQL(std::string_view database, std::string_view password);
std::string mysqlDropDatabaseSQL(std::string_view name);
// As the PostgreSQL queries: a login of the name on any host counts.
std::string mysqlDatabaseTakenQuery(std::string_view name);
std::string mysqlLoginTakenQuery(std::string_view user);

}  // namespace qm::sql
