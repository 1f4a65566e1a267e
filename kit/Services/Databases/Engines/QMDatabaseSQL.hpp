#pragma once

// Quoting and the administrative statements sent to the engines. Every name
// and password reaches SQL only through these quoting rules.

#include <optional>
#include <string>
#include <string_view>

namespace qm::sql {

// "name" with every double quote doubled.
std::string postgresIdentifier(std::string_view text);
// 'text' with every single quote doubled (backslashes stay).
std::string postgresLiteral(std::string_view text);
// `name` with every backtick doubled.
std::string mysqlIdentifier(std::string_view text);
// 'text' with backslashes doubled, then single quotes doubled.
std::string mysqlLiteral(std::string_view text);

// A database name as a grant's pattern that matches only that name: in a
// grant "_" and "%" are wildcards and a backslash escapes, so each of the
// three gets a backslash in front.
std::string mysqlGrantPattern(std::string_view name);

// The code block that creates the role, or gives an existing one LOGIN (and
// the password when one is given). Its dollar quote is "$$" unless a value
// holds that, then a tag that occurs nowhere in the block, so no name or
// password can end the block early.
std::string postgresEnsureRoleSQL(std::string_view role, const std::optional<std::string>& password);

// Run in a database whose record's login changes from `from` to `to`: the
// database and everything in it that `from` owned become `to`'s, so that
// the new login owns its tables as the old one did; databases `from` owns
// elsewhere stay its own. Nothing happens to objects when `from` is no
// login (any more). `fromIsAdministrator`: `from` is the engines'
// administrator, which also owns the system's own objects: only what was
// made in the database changes hands.
std::string postgresHandOverSQL(std::string_view from, std::string_view to, bool fromIsAdministrator);

// CREATE DATABASE IF NOT EXISTS, and for another user than the administrator
// or with a password, the account, its password and its grant on exactly
// that database.
std::string mysqlCreateDatabaseSQL(std::string_view name, const std::optional<std::string>& username,
                                   const std::optional<std::string>& password);

}  // namespace qm::sql
