#include "Services/Databases/Tools/QMSQLQuoting.hpp"

#include "Services/Databases/Engines/QMDatabaseSQL.hpp"

namespace qm::sql {

std::string identifier(std::string_view name, QMDatabaseType type) {
    return type == QMDatabaseType::mysql ? mysqlIdentifier(name) : postgresIdentifier(name);
}

std::string literal(std::string_view text, QMDatabaseType type) {
    return type == QMDatabaseType::mysql ? mysqlLiteral(text) : postgresLiteral(text);
}

}  // namespace qm::sql
