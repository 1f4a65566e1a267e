#include "Services/Databases/Tools/QMSQLQuoting.hpp"

namespace {

std::string wrapped(std::string_view text, char quote, bool doubleBackslashes) {
    std::string out(1, quote);
    for (char c : text) {
        if (c == quote || (doubleBackslashes && c == '\\')) out.push_back(c);
        out.push_back(c);
    }
    out.push_back(quote);
    return out;
}

}  // namespace

namespace qm::sql {

std::string identifier(std::string_view name, QMDatabaseType type) {
    return wrapped(name, type == QMDatabaseType::mysql ? '`' : '"', false);
}

std::string literal(std::string_view text, QMDatabaseType type) {
    return wrapped(text, '\'', type == QMDatabaseType::mysql);
}

}  // namespace qm::sql
