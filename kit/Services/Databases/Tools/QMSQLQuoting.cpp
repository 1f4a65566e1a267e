#include "Services/Databases/Tools/QMSQLQuoting.hpp"

#include "Services/Databases/Engines/QMDatabaseSQL.hpp"

namespace qm::sql {

std::string identifier(std::string_view name, QMDatabaseType type) {
    return type == QMDatabaseType::mysql ? mysqlIdentifier(name) : postgresIdentifier(name);
}

std::string tableName(const QMTableName& table, QMDatabaseType type) {
    if (type == QMDatabaseType::postgresql)
        return postgresIdentifier(table.schema.empty() ? std::string_view("public") : std::string_view(table.schema)) +
               "." + postgresIdentifier(table.name);
    return identifier(table.name, type);
}

std::string hexDigits(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

std::string literal(std::string_view text, QMDatabaseType type) {
    switch (type) {
        // The server reads a quoted backslash by its sql_mode, which a server,
        // a database or a session may set (NO_BACKSLASH_ESCAPES); the bytes
        // in hexadecimal read the same in every mode.
        case QMDatabaseType::mysql: return "_utf8mb4 X'" + hexDigits(text) + "'";
        // psql reads a plain '…' by the server's standard_conforming_strings:
        // with it off, a backslash before a quote would end the literal later
        // than the server does, and what follows could read as a psql command.
        // An escape string means the same to psql and the server either way.
        case QMDatabaseType::postgresql: return "E" + mysqlLiteral(text);
        default: return postgresLiteral(text);
    }
}

}  // namespace qm::sql

namespace qm::sql {

std::string binaryLiteral(std::string_view bytes, QMDatabaseType type) {
    if (type == QMDatabaseType::postgresql) return "decode('" + hexDigits(bytes) + "', 'hex')";
    return "X'" + hexDigits(bytes) + "'";
}

std::string byteTextLiteral(std::string_view bytes, QMDatabaseType type) {
    if (type != QMDatabaseType::postgresql) return literal(bytes, type);
    std::string text = "E'";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '\'') {
            text += '\\';
            text += c;
        } else if (byte >= 0x20 && byte < 0x7F) {
            text += c;
        } else {
            text += "\\x" + hexDigits(std::string_view(&c, 1));
        }
    }
    return text + "'";
}

}  // namespace qm::sql
