#include "Services/Databases/Tools/QMSQLQuoting.hpp"

#include "Services/Databases/Engines/QMDatabaseSQL.hpp"

namespace qm::sql {

std::string identifier(std::string_view name, QMDatabaseType type) {
    return type == QMDatabaseType::mysql ? mysqlIdentifier(name) : postgresIdentifier(name);
}

std::string literal(std::string_view text, QMDatabaseType type) {
    switch (type) {
        case QMDatabaseType::mysql: return mysqlLiteral(text);
        // psql reads a plain '…' by the server's standard_conforming_strings:
        // with it off, a backslash before a quote would end the literal later
        // than the server does, and what follows could read as a psql command.
        // An escape string means the same to psql and the server either way.
        case QMDatabaseType::postgresql: return "E" + mysqlLiteral(text);
        default: return postgresLiteral(text);
    }
}

}  // namespace qm::sql
