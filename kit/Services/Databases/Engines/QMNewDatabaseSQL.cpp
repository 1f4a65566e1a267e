/*
 * Builds the SQL text for making, checking and dropping a database with its login, and works out
 * names an engine will keep uncut. Nothing is run here: callers get strings, in which names and
 * passwords have gone through the engine's identifier or literal quoting. A name is fitted by
 * numberedName, which for a given engine leans on keepsWhole and, for MySQL, on the size of the
 * grant pattern; the taken queries then answer with one fixed word. The login has to be created
 * before a PostgreSQL database it owns or a MySQL grant to it.
 */
#include "Services/Databases/Engines/QMNewDatabaseSQL.hpp"

#include "Core/Text/QMText.hpp"
#include "Services/Databases/Engines/QMDatabaseSQL.hpp"

#include <openssl/sha.h>

#include <array>

namespace qm::sql {

namespace {

// The condition goes into the statement as it stands, so whoever builds it must quote the values
// in it first.
std::string takenQuery(std::string_view condition) {
    return "SELECT CASE WHEN " + std::string(condition) + " THEN 'qm-taken' ELSE 'qm-free' END;";
}

}  // namespace

bool isSystemDatabase(QMDatabaseType type, std::string_view name) {
    static constexpr std::array<std::string_view, 3> postgres{"postgres", "template0", "template1"};
    static constexpr std::array<std::string_view, 4> mysql{"mysql", "information_schema", "performance_schema", "sys"};
    // Folding the case catches "Template1" as well, although PostgreSQL would keep a quoted name
    // of that spelling apart from template1.
    const std::string lower = qm::text::lowercased(name);
    switch (type) {
        case QMDatabaseType::postgresql:
            for (auto n : postgres)
                if (lower == n) return true;
            return false;
        case QMDatabaseType::mysql:
            for (auto n : mysql)
                if (lower == n) return true;
            return false;
        case QMDatabaseType::sqlite:
        case QMDatabaseType::redis: return false;
    }
    return false;
}

std::size_t longestDatabaseName(QMDatabaseType type) {
    switch (type) {
        case QMDatabaseType::postgresql: return 63;
        case QMDatabaseType::mysql: return 64;
        // The journal's ending is the longer one, 15 bytes, which leaves 240.
        case QMDatabaseType::sqlite: return 255 - std::string_view(".sqlite-journal").size();
        case QMDatabaseType::redis: return 255;
    }
    return 63;
}

std::string numberedName(std::string_view name, int n, std::size_t limit) {
    std::string suffix;
    if (n >= 2) suffix.append("_").append(std::to_string(n));
    // With a limit of 63 and n = 12 the suffix "_12" leaves 60 bytes for the name. A suffix as
    // long as the limit leaves none, and is itself never cut.
    std::size_t room = limit > suffix.size() ? limit - suffix.size() : 0;
    if (name.size() > room) {
        // Back to the start of a character.
        while (room > 0 && (static_cast<unsigned char>(name[room]) & 0xC0) == 0x80) --room;
        name = name.substr(0, room);
    }
    return std::string(name) + suffix;
}

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    // Bytes of the form 10xxxxxx continue a character, so the two bytes C3 A9 count once.
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

std::optional<std::string> mysqlGrantProblem(std::string_view name) {
    constexpr std::size_t kLongest = 64;
    // Measured on the escaped pattern: 40 characters with 25 underscores come to 65, one too many,
    // though the name itself would fit.
    const std::size_t pattern = characterCount(mysqlGrantPattern(name));
    if (pattern <= kLongest) return std::nullopt;
    return "MySQL can\u2019t give a login rights on the database \u201C" + std::string(name) +
           "\u201D alone: it names the database there with each \u201C_\u201D and \u201C%\u201D written twice, which "
           "makes " + std::to_string(pattern) + " characters of the " + std::to_string(kLongest) +
           " it takes. Choose a shorter name, or one with fewer of them.";
}

bool keepsWhole(QMDatabaseType type, std::string_view name, bool granted) {
    switch (type) {
        case QMDatabaseType::mysql:
            return characterCount(name) <= longestDatabaseName(type) && (!granted || !mysqlGrantProblem(name));
        case QMDatabaseType::postgresql:
        case QMDatabaseType::sqlite:
        case QMDatabaseType::redis: return name.size() <= longestDatabaseName(type);
    }
    return false;
}

std::string numberedName(QMDatabaseType type, std::string_view name, int n) {
    // The suffix counts towards the fit, its underscore twice in MySQL's pattern: 64 plain letters
    // with n = 2 are cut to 61, as 61 + 3 = 64.
    std::string suffix;
    if (n >= 2) suffix.append("_").append(std::to_string(n));
    // One character off the end at a time (a character's bytes together).
    while (!name.empty() && !keepsWhole(type, std::string(name) + suffix, true)) {
        std::size_t end = name.size() - 1;
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
        name = name.substr(0, end);
    }
    return std::string(name) + suffix;
}

std::string postgresCreateLoginSQL(std::string_view role, std::string_view password) {
    return "CREATE ROLE " + postgresIdentifier(role) + " LOGIN PASSWORD " + postgresLiteral(password) +
           " NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS;";
}

std::string postgresCreateNewDatabaseSQL(std::string_view name, std::string_view owner) {
    // The owner must exist by now: PostgreSQL rejects an unknown role here.
    return "CREATE DATABASE " + postgresIdentifier(name) + " OWNER " + postgresIdentifier(owner) + " TEMPLATE template0;";
}

// PostgreSQL refuses to drop a role that still owns a database, so the database goes first.
std::string postgresDropLoginSQL(std::string_view role) { return "DROP ROLE IF EXISTS " + postgresIdentifier(role) + ";"; }

std::string postgresDropDatabaseSQL(std::string_view name) {
    return "DROP DATABASE IF EXISTS " + postgresIdentifier(name) + ";";
}

std::string postgresDatabaseTakenQuery(std::string_view name) {
    return takenQuery("EXISTS (SELECT 1 FROM pg_database WHERE datname = " + postgresLiteral(name) + ")");
}

std::string postgresLoginTakenQuery(std::string_view role) {
    return takenQuery("EXISTS (SELECT 1 FROM pg_roles WHERE rolname = " + postgresLiteral(role) + ")");
}

std::string mysqlCreateLoginSQL(std::string_view user, std::string_view password) {
    return "CREATE USER " + mysqlLiteral(user) + "@'%' IDENTIFIED BY " + mysqlLiteral(password) + ";";
}

std::string mysqlCreateNewDatabaseSQL(std::string_view name) {
    return "CREATE DATABASE " + mysqlIdentifier(name) + " CHARACTER SET utf8mb4;";
}

std::string mysqlGrantDatabaseSQL(std::string_view name, std::string_view user) {
    // The pattern is made before the quoting, since backticks don't stop GRANT from reading "_"
    // and "%" as wildcards.
    return "GRANT ALL PRIVILEGES ON " + mysqlIdentifier(mysqlGrantPattern(name)) + ".* TO " + mysqlLiteral(user) +
           "@'%';";
}

std::string mysqlDropLoginSQL(std::string_view user) { return "DROP USER IF EXISTS " + mysqlLiteral(user) + "@'%';"; }

std::string mysqlObjectsLogin(std::string_view database) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(database.data()), database.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string name = "qm_objects_";
    // 12 of the digest's 32 bytes make 24 digits, so the login is 35 characters long whatever the
    // length of the database's name, and the same name gives the same login.
    for (std::size_t i = 0; i < 12; ++i) {
        name.push_back(hex[digest[i] >> 4]);
        name.push_back(hex[digest[i] & 15]);
    }
    return name;
}

std::string mysqlObjectsLoginSQL(std::string_view database, std::string_view password) {
    const std::string account = mysqlLiteral(mysqlObjectsLogin(database)) + "@'%'";
    // CREATE USER IF NOT EXISTS leaves an existing account as it was, so ALTER USER sets the new
    // password and unlocks it in that case.
    return "CREATE USER IF NOT EXISTS " + account + " IDENTIFIED BY " + mysqlLiteral(password) + ";\nALTER USER " +
           account + " IDENTIFIED BY " + mysqlLiteral(password) + " ACCOUNT UNLOCK;\nGRANT ALL PRIVILEGES ON " +
           mysqlIdentifier(mysqlGrantPattern(database)) + ".* TO " + account + ";";
}

std::string mysqlDropDatabaseSQL(std::string_view name) {
    return "DROP DATABASE IF EXISTS " + mysqlIdentifier(name) + ";";
}

std::string mysqlDatabaseTakenQuery(std::string_view name) {
    return takenQuery("EXISTS (SELECT 1 FROM information_schema.schemata WHERE SCHEMA_NAME = " + mysqlLiteral(name) + ")");
}

std::string mysqlLoginTakenQuery(std::string_view user) {
    // Reading mysql.user takes a login with rights on the mysql schema.
    return takenQuery("EXISTS (SELECT 1 FROM mysql.user WHERE User = " + mysqlLiteral(user) + ")");
}

}  // namespace qm::sql
