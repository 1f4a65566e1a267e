#include "Services/Databases/Engines/QMDatabaseSQL.hpp"

#include "Services/Databases/Engines/QMEngineAdmin.hpp"

namespace {

std::string quotedWith(std::string_view text, char quote) {
    std::string result(1, quote);
    for (const char c : text) {
        result += c;
        if (c == quote) result += quote;
    }
    result += quote;
    return result;
}

}  // namespace

namespace qm::sql {

std::string postgresIdentifier(std::string_view text) { return quotedWith(text, '"'); }
std::string postgresLiteral(std::string_view text) { return quotedWith(text, '\''); }
std::string mysqlIdentifier(std::string_view text) { return quotedWith(text, '`'); }

std::string mysqlLiteral(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        escaped += c;
        if (c == '\\') escaped += c;
    }
    return quotedWith(escaped, '\'');
}

std::string mysqlGrantPattern(std::string_view name) {
    std::string pattern;
    for (const char c : name) {
        if (c == '\\' || c == '_' || c == '%') pattern += '\\';
        pattern += c;
    }
    return pattern;
}

std::string postgresEnsureRoleSQL(std::string_view role, const std::optional<std::string>& password) {
    const std::string login =
        password && !password->empty() ? "LOGIN PASSWORD " + postgresLiteral(*password) : std::string("LOGIN");
    const std::string body = "\n  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = " + postgresLiteral(role) +
                             ") THEN\n    CREATE ROLE " + postgresIdentifier(role) + " " + login +
                             ";\n  ELSE\n    ALTER ROLE " + postgresIdentifier(role) + " " + login + ";\n  END IF;\n";
    // The block's dollar quote must not occur inside it: "$$" as usual, or
    // when a value holds that, the first of $q1$, $q2$, ... that does not.
    std::string tag = "$$";
    for (int n = 1; body.find(tag) != std::string::npos; ++n) tag = "$q" + std::to_string(n) + "$";
    return "DO " + tag + " BEGIN" + body + "END " + tag + ";";
}

std::string mysqlCreateDatabaseSQL(std::string_view name, const std::optional<std::string>& username,
                                   const std::optional<std::string>& password) {
    const std::string user = username.value_or(std::string(QMEngineAdmin::userName));
    const std::string pw = password.value_or("");
    std::string sql = "CREATE DATABASE IF NOT EXISTS " + mysqlIdentifier(name) + ";";
    if (user != QMEngineAdmin::userName || !pw.empty()) {
        const std::string account = mysqlLiteral(user) + "@'%'";
        sql += "\nCREATE USER IF NOT EXISTS " + account + " IDENTIFIED BY " + mysqlLiteral(pw) + ";";
        sql += "\nALTER USER " + account + " IDENTIFIED BY " + mysqlLiteral(pw) + ";";
        sql += "\nGRANT ALL PRIVILEGES ON " + mysqlIdentifier(mysqlGrantPattern(name)) + ".* TO " + account + ";";
        sql += "\nFLUSH PRIVILEGES;";
    }
    return sql;
}

}  // namespace qm::sql
