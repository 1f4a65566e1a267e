#pragma once

// How the engines' command-line clients are handed a database: the user and
// database name a record stands for, and the database name in a form that no
// client can take for an option or a connection string.

#include "Models/QMDatabase.hpp"

#include <map>
#include <string>
#include <vector>

namespace qm::client {

// The record's user, "quillmere" when it has none (an empty name stays empty).
std::string user(const QMDatabase& database);
// The record's databaseName, else its name.
std::string databaseName(const QMDatabase& database);

// The database name for psql and pg_dump. A name that libpq would read as a
// connection string (it holds "=" or starts with a postgres URI prefix) or a
// positional word that would read as an option (a leading "-") is written as
// the connection string dbname='…' naming exactly that database.
std::string postgresDatabase(const std::string& name);
// The positional database name for mysql and mysqldump: preceded by "--" when
// it starts with "-", so that it is never read as an option.
std::vector<std::string> mysqlDatabase(const std::string& name);
// The largest packet MySQL's server and its programs take, the most any of
// them allows: the server we start, mysqldump and the restoring client all
// get it, so that the dump line of any row the server holds is read back.
inline constexpr const char* mysqlPacketOption = "--max-allowed-packet=1G";

// PGPASSWORD (PostgreSQL), MYSQL_PWD (MySQL) or REDISCLI_AUTH (Redis) with
// the record's password when it has one that is not empty; for the engines'
// administrator (PostgreSQL, MySQL) without one, the state folder's
// administrator secret when there is one; nothing otherwise and for SQLite.
// Passwords never go on an argument list.
std::map<std::string, std::string> passwordEnvironment(const QMDatabase& database);

}  // namespace qm::client

namespace qm::client {

// The SQLite file of a record as a path text; "./" is put in front of a
// relative path that starts with "-", so that sqlite3 never reads it as an
// option.
std::string sqlitePath(const QMDatabase& database, const std::optional<std::filesystem::path>& projectDirectory);

}  // namespace qm::client
