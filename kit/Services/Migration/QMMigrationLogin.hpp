#pragma once

// The login a database from an archive is created and restored with: its own,
// unless the record names none or names an administrator of the engine; then
// a fresh login of its own with a random password, which owns only that
// database once the engine has provisioned it.

#include "Services/Migration/QMMigrationDatabaseHost.hpp"

#include <string>

struct QMMigrationLogin {
    // The record to provision: unchanged, or with a fresh user name ("qm_" and
    // twelve hexadecimal digits) and password (32 hexadecimal digits).
    static QMDatabase ownLogin(const QMDatabase& record, const QMMigrationDatabaseHost& host);
    // The record with a fresh user name and password, always.
    static QMDatabase freshLogin(const QMDatabase& record);
    // Whether the record's login must be replaced.
    static bool needsOwnLogin(const QMDatabase& record, const QMMigrationDatabaseHost& host);
    // Random lower-case hexadecimal digits.
    static std::string randomHex(std::size_t digits);
};
