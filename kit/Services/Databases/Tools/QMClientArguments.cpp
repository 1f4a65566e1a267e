#include "Services/Databases/Tools/QMClientArguments.hpp"

namespace qm::client {

std::string user(const QMDatabase& database) { return database.username.value_or("quillmere"); }

std::string databaseName(const QMDatabase& database) { return database.databaseName.value_or(database.name); }

std::string postgresDatabase(const std::string& name) {
    const bool plain = name.find('=') == std::string::npos && !name.starts_with("postgresql://") &&
                       !name.starts_with("postgres://") && !name.starts_with("-");
    if (plain) return name;
    std::string conninfo = "dbname='";
    for (char c : name) {
        if (c == '\\' || c == '\'') conninfo.push_back('\\');
        conninfo.push_back(c);
    }
    conninfo.push_back('\'');
    return conninfo;
}

std::vector<std::string> mysqlDatabase(const std::string& name) {
    if (name.starts_with("-")) return {"--", name};
    return {name};
}

std::map<std::string, std::string> passwordEnvironment(const QMDatabase& database) {
    if (!database.password || database.password->empty()) return {};
    switch (database.type) {
        case QMDatabaseType::postgresql: return {{"PGPASSWORD", *database.password}};
        case QMDatabaseType::mysql: return {{"MYSQL_PWD", *database.password}};
        case QMDatabaseType::sqlite:
        case QMDatabaseType::redis: break;
    }
    return {};
}

}  // namespace qm::client

namespace qm::client {

std::string sqlitePath(const QMDatabase& database, const std::optional<std::filesystem::path>& projectDirectory) {
    const auto file = database.sqliteFileURL(projectDirectory);
    std::string path = file ? file->string() : database.name;
    if (path.starts_with("-")) path = "./" + path;
    return path;
}

}  // namespace qm::client
