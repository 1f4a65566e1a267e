/*
 * Turns a database record into what an engine's command-line client is given: user, database name,
 * SQLite path and the password's environment variable. Names stay raw here; quoting them for a
 * shell is left to the caller. The functions keep no state and can be called in any order.
 */
#include "Services/Databases/Tools/QMClientArguments.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Engines/QMEngineAdmin.hpp"

namespace qm::client {

std::string user(const QMDatabase& database) { return database.username.value_or("quillmere"); }

std::string databaseName(const QMDatabase& database) { return database.databaseName.value_or(database.name); }

std::string postgresDatabase(const std::string& name) {
    // Plain names go through as they are, even with a quote in them: it's stays it's, since libpq
    // parses only connection strings.
    const bool plain = name.find('=') == std::string::npos && !name.starts_with("postgresql://") &&
                       !name.starts_with("postgres://") && !name.starts_with("-");
    if (plain) return name;
    std::string conninfo = "dbname='";
    for (char c : name) {
        // Inside the quoted value a backslash or quote needs a backslash before it, so a='b
        // becomes dbname='a=\'b'.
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
    const char* variable = database.type == QMDatabaseType::postgresql ? "PGPASSWORD"
                           : database.type == QMDatabaseType::mysql    ? "MYSQL_PWD"
                           : database.type == QMDatabaseType::redis    ? "REDISCLI_AUTH"
                                                                       : nullptr;
    // SQLite has no password variable, so its map is empty.
    if (!variable) return {};
    if (database.password && !database.password->empty()) return {{variable, *database.password}};
    // The engines' administrator logs in with the state folder's secret; a
    // record of that user without a password of its own uses it.
    if (database.type == QMDatabaseType::redis || user(database) != QMEngineAdmin::userName) return {};
    const auto secretFile = QMEngineAdmin::secretFile(QMSupportDirectory::url());
    // With the error code overload, a folder that can't be looked into counts as no secret instead
    // of throwing.
    std::error_code error;
    if (!std::filesystem::exists(secretFile, error)) return {};
    try {
        return {{variable, QMEngineAdmin::secret(QMSupportDirectory::url())}};
    } catch (const std::exception&) {
        // An unreadable secret is no error here: the client starts without the variable.
        return {};
    }
}

}  // namespace qm::client

namespace qm::client {

std::string sqlitePath(const QMDatabase& database, const std::optional<std::filesystem::path>& projectDirectory) {
    const auto file = database.sqliteFileURL(projectDirectory);
    // A record without a file path falls back to its name, so -x.db becomes ./-x.db.
    std::string path = file ? file->string() : database.name;
    if (path.starts_with("-")) path = "./" + path;
    return path;
}

}  // namespace qm::client
