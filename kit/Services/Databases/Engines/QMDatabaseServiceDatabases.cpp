// Databases and their logins inside the engines.

#include "Services/Databases/Engines/QMDatabaseService.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Core/Text/QMText.hpp"
#include "Core/Text/QMTextLines.hpp"
#include "Services/Databases/Engines/QMDatabaseSQL.hpp"
#include "Services/Databases/Engines/QMEngineAdmin.hpp"
#include "Services/Databases/Engines/QMNewDatabaseSQL.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string kAdmin(QMEngineAdmin::userName);

// The administrator's password is the data root's secret and never changes
// through a database record: the role block is only for other logins.
bool needsRoleBlock(const std::string& user) { return user != kAdmin; }

// Creates the file when it does not exist; an existing one keeps its content.
void createEmptyFile(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw fs::filesystem_error("Couldn't create the database file", file, std::error_code(errno, std::generic_category()));
    ::close(fd);
}

}  // namespace

qm::async<void> QMDatabaseService::createDatabase(std::string name, QMDatabaseType type, std::int64_t port,
                                                  std::optional<std::string> username,
                                                  std::optional<std::string> password) {
    return enter(createDatabaseImpl(std::move(name), type, port, std::move(username), std::move(password)));
}

qm::async<void> QMDatabaseService::applyCredentials(QMDatabase database, std::optional<std::string> previousLogin) {
    return enter(applyCredentialsImpl(std::move(database), std::move(previousLogin)));
}

qm::async<bool> QMDatabaseService::ensureDatabase(QMDatabase database) {
    return enter([](QMDatabaseService* self, QMDatabase record) -> qm::async<bool> {
        const auto type = record.type;
        if (type != QMDatabaseType::postgresql && type != QMDatabaseType::mysql) co_return false;
        if (self->statusNow(type) != QMDatabaseStatus::running) co_return false;
        const auto port = self->clusterPortNow(type);
        const std::string name = record.databaseName.value_or(record.name);
        auto asking = type == QMDatabaseType::postgresql ? self->postgresDatabaseExists(name, port)
                                                         : self->mysqlDatabaseExists(name, port);
        const bool exists = co_await std::move(asking);
        if (exists) co_return false;
        auto creating = self->createDatabaseImpl(name, type, port, record.username, record.password);
        co_await std::move(creating);
        co_return true;
    }(this, std::move(database)));
}

qm::async<void> QMDatabaseService::dropDatabase(std::string name, QMDatabaseType type, std::int64_t) {
    return enter(dropDatabaseImpl(std::move(name), type));
}

qm::async<void> QMDatabaseService::postgresStatement(std::int64_t port, std::string statement, std::string database) {
    auto command = qm::engines::postgresStatement(port, adminSecret(), statement, database);
    co_await runBundled(std::move(command));
}

qm::async<void> QMDatabaseService::mysqlStatement(std::string statement) {
    auto command = qm::engines::mysqlStatement(layout_, adminSecret(), statement);
    co_await runBundled(std::move(command));
}

qm::async<bool> QMDatabaseService::postgresDatabaseExists(std::string name, std::int64_t port) {
    std::string secret;
    try {
        secret = adminSecret();
    } catch (const std::exception&) {
        co_return false;
    }
    const auto query = "SELECT 1 FROM pg_database WHERE datname = " + qm::sql::postgresLiteral(name);
    auto command = qm::engines::postgresQuery(port, secret, query);
    const auto output = co_await queryOutput(QMDatabaseType::postgresql, std::move(command));
    co_return output.find('1') != std::string::npos;
}

qm::async<bool> QMDatabaseService::mysqlDatabaseExists(std::string name, std::int64_t port) {
    std::string secret;
    try {
        secret = adminSecret();
    } catch (const std::exception&) {
        co_return false;
    }
    // The server's own rule decides which name is the same database: the
    // schemata's names compare without case, so the lines are compared here,
    // in whole, as lower_case_table_names says.
    const auto query = "SELECT @@lower_case_table_names; SELECT SCHEMA_NAME FROM information_schema.schemata WHERE "
                       "SCHEMA_NAME = " +
                       qm::sql::mysqlLiteral(name) + ";";
    auto command = qm::engines::mysqlQuery(port, secret, query);
    const auto output = co_await queryOutput(QMDatabaseType::mysql, std::move(command));
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < output.size();) {
        auto end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        lines.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    if (lines.empty()) co_return false;
    const bool folds = lines.front() != "0";
    const auto key = folds ? qm::text::lowercased(name) : name;
    for (std::size_t i = 1; i < lines.size(); ++i)
        if ((folds ? qm::text::lowercased(lines[i]) : lines[i]) == key) co_return true;
    co_return false;
}

qm::async<bool> QMDatabaseService::foldsNameCase(QMDatabaseType type) { return enter(foldsNameCaseImpl(type)); }

qm::async<bool> QMDatabaseService::foldsNameCaseImpl(QMDatabaseType type) {
    if (type != QMDatabaseType::mysql || statusNow(type) != QMDatabaseStatus::running) co_return false;
    std::string secret;
    try {
        secret = adminSecret();
    } catch (const std::exception&) {
        co_return false;
    }
    auto command = qm::engines::mysqlQuery(clusterPortNow(type), secret, "SELECT @@lower_case_table_names;");
    const auto output = co_await queryOutput(QMDatabaseType::mysql, std::move(command));
    const auto answer = qm::text::trimWhitespace(output);
    co_return !answer.empty() && answer != "0";
}

// The file of an SQLite database below sqlite/. The name is a relative path
// without ".." that stays inside that folder; anything else is refused.
fs::path QMDatabaseService::sqliteFile(const std::string& name) const {
    const fs::path relative(name);
    bool valid = !name.empty() && name.find('\0') == std::string::npos && !relative.is_absolute() &&
                 !relative.has_root_name() && !relative.has_root_directory();
    // The name ends in the file's own name: "a/" or "a/." would make a file
    // named ".sqlite" in the folder a.
    const auto last = relative.filename();
    if (last.empty() || last == "." || last == "..") valid = false;
    for (const auto& part : relative)
        if (part == "..") valid = false;
    if (!valid) throw QMDatabaseError::invalidDatabaseName(name);
    return layout_.sqliteFolder() / (name + ".sqlite");
}

std::optional<fs::path> QMDatabaseService::sqliteDatabaseFile(const std::string& name) const {
    try {
        return sqliteFile(name);
    } catch (const QMDatabaseError&) {
        return std::nullopt;
    }
}

namespace {

// True when the file's folder, links resolved, lies inside the SQLite folder.
bool staysInside(const fs::path& file, const fs::path& folder) {
    std::error_code error;
    const auto base = fs::weakly_canonical(folder, error);
    if (error) return false;
    const auto parent = fs::weakly_canonical(file.parent_path(), error);
    if (error) return false;
    auto p = parent.begin();
    for (auto f = base.begin(); f != base.end(); ++f, ++p) {
        if (f->empty()) continue;
        if (p == parent.end() || *p != *f) return false;
    }
    return true;
}

}  // namespace

qm::async<void> QMDatabaseService::createDatabaseImpl(std::string name, QMDatabaseType type, std::int64_t port,
                                                      std::optional<std::string> username,
                                                      std::optional<std::string> password) {
    const std::string user = username.value_or(kAdmin);
    switch (type) {
        case QMDatabaseType::postgresql: {
            // A login this makes goes again when the database can't be made
            // for it. (An answer that isn't clear counts as there.)
            const bool loginWasThere =
                !needsRoleBlock(user) ||
                co_await isTaken(QMDatabaseType::postgresql, port, qm::sql::postgresLoginTakenQuery(user));
            if (needsRoleBlock(user)) {
                auto role = qm::sql::postgresEnsureRoleSQL(user, password);
                co_await postgresStatement(port, std::move(role));
            }
            std::exception_ptr failure;
            try {
                const bool exists = co_await postgresDatabaseExists(name, port);
                auto statement = exists ? "ALTER DATABASE " + qm::sql::postgresIdentifier(name) + " OWNER TO " +
                                              qm::sql::postgresIdentifier(user) + ";"
                                        : "CREATE DATABASE " + qm::sql::postgresIdentifier(name) + " OWNER " +
                                              qm::sql::postgresIdentifier(user) + ";";
                co_await postgresStatement(port, std::move(statement));
            } catch (...) {
                failure = std::current_exception();
            }
            if (!failure) break;
            if (!loginWasThere) {
                try {
                    co_await postgresStatement(port, qm::sql::postgresDropLoginSQL(user));
                } catch (const std::exception&) {
                }
            }
            std::rethrow_exception(failure);
        }
        case QMDatabaseType::mysql: {
            co_await mysqlCreateDatabase(name, port, username, password);
            break;
        }
        case QMDatabaseType::sqlite: {
            const auto file = sqliteFile(name);
            qm::createPrivateDirectories(file.parent_path());
            if (!staysInside(file, layout_.sqliteFolder())) throw QMDatabaseError::invalidDatabaseName(name);
            createEmptyFile(file);
            break;
        }
        case QMDatabaseType::redis: break;
    }
}

qm::async<void> QMDatabaseService::applyCredentialsImpl(QMDatabase database, std::optional<std::string> previousLogin) {
    const std::string dbName = database.databaseName.value_or(database.name);
    const std::string user = database.username.value_or(kAdmin);
    const std::string previous = previousLogin.value_or(kAdmin);
    switch (database.type) {
        case QMDatabaseType::postgresql: {
            co_await ensureClusterRunningImpl(QMDatabaseType::postgresql);
            const auto port = clusterPortNow(QMDatabaseType::postgresql);
            if (needsRoleBlock(user)) {
                auto role = qm::sql::postgresEnsureRoleSQL(user, database.password);
                co_await postgresStatement(port, std::move(role));
            }
            if (previous != user) {
                // The new login takes over the database and what the old one
                // owned in it (its tables, their sequences, views, routines),
                // in one transaction inside it.
                auto handOver = qm::sql::postgresHandOverSQL(previous, user, previous == kAdmin);
                co_await postgresStatement(port, std::move(handOver), dbName);
                break;
            }
            auto statement = "ALTER DATABASE " + qm::sql::postgresIdentifier(dbName) + " OWNER TO " +
                             qm::sql::postgresIdentifier(user) + ";";
            co_await postgresStatement(port, std::move(statement));
            break;
        }
        case QMDatabaseType::mysql: {
            co_await ensureClusterRunningImpl(QMDatabaseType::mysql);
            co_await mysqlCreateDatabase(dbName, clusterPortNow(QMDatabaseType::mysql), database.username,
                                         database.password);
            break;
        }
        case QMDatabaseType::sqlite:
        case QMDatabaseType::redis: break;
    }
}

qm::async<void> QMDatabaseService::mysqlCreateDatabase(std::string name, std::int64_t port,
                                                      std::optional<std::string> username,
                                                      std::optional<std::string> password) {
    const std::string user = username.value_or(kAdmin);
    const bool grants = user != kAdmin || (password && !password->empty());
    // Refused before anything is made: the grant would fail after the
    // database was.
    if (grants)
        if (auto problem = qm::sql::mysqlGrantProblem(name)) throw QMDatabaseError::unusableName(name, *problem);
    // What is there already stays whatever happens; what this makes goes
    // again when a later statement fails. (An answer that isn't clear counts
    // as there.)
    const bool databaseWasThere = co_await isTaken(QMDatabaseType::mysql, port, qm::sql::mysqlDatabaseTakenQuery(name));
    const bool loginWasThere =
        !grants || co_await isTaken(QMDatabaseType::mysql, port, qm::sql::mysqlLoginTakenQuery(user));
    std::exception_ptr failure;
    try {
        co_await mysqlStatement(qm::sql::mysqlCreateDatabaseSQL(name, username, password));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (!databaseWasThere) {
        try {
            co_await mysqlStatement(qm::sql::mysqlDropDatabaseSQL(name));
        } catch (const std::exception&) {
        }
    }
    if (!loginWasThere) {
        try {
            co_await mysqlStatement(qm::sql::mysqlDropLoginSQL(user));
        } catch (const std::exception&) {
        }
    }
    std::rethrow_exception(failure);
}

qm::async<void> QMDatabaseService::dropDatabaseImpl(std::string name, QMDatabaseType type) {
    switch (type) {
        case QMDatabaseType::postgresql: {
            co_await ensureClusterRunningImpl(QMDatabaseType::postgresql);
            const auto port = clusterPortNow(QMDatabaseType::postgresql);
            auto statement = "DROP DATABASE IF EXISTS " + qm::sql::postgresIdentifier(name) + " WITH (FORCE);";
            co_await postgresStatement(port, std::move(statement));
            break;
        }
        case QMDatabaseType::mysql: {
            co_await ensureClusterRunningImpl(QMDatabaseType::mysql);
            // A session in the database (a transaction open on its tables)
            // would hold the DROP, and every statement queued behind it, for
            // as long as it lives: the database's sessions are ended first,
            // as PostgreSQL's FORCE does.
            co_await endMySQLSessions(name);
            auto statement = "DROP DATABASE IF EXISTS " + qm::sql::mysqlIdentifier(name) + ";";
            // The login a restore made to define its objects goes with it.
            statement += "\n" + qm::sql::mysqlDropLoginSQL(qm::sql::mysqlObjectsLogin(name));
            co_await mysqlStatement(std::move(statement));
            break;
        }
        case QMDatabaseType::sqlite: {
            fs::path file;
            try {
                file = sqliteFile(name);
            } catch (const QMDatabaseError&) {
                co_return;  // never anything outside the SQLite folder
            }
            std::error_code ignored;
            if (staysInside(file, layout_.sqliteFolder())) fs::remove(file, ignored);
            break;
        }
        case QMDatabaseType::redis: break;
    }
}

qm::async<void> QMDatabaseService::endMySQLSessions(std::string name) {
    const auto port = clusterPortNow(QMDatabaseType::mysql);
    // Compared byte for byte: the list's names compare without case, and
    // "Shop" is another database than "shop", whose sessions stay.
    const auto query = "SELECT ID FROM information_schema.PROCESSLIST WHERE BINARY DB = BINARY " +
                       qm::sql::mysqlLiteral(name) + " AND ID <> CONNECTION_ID();";
    auto command = qm::engines::mysqlQuery(port, adminSecret(), query);
    const auto output = co_await queryOutput(QMDatabaseType::mysql, std::move(command));
    for (const auto line : qm::newlineSeparated(output)) {
        const auto id = qm::text::trimWhitespace(line);
        if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
        // A session that ended meanwhile is no longer there to end.
        try {
            co_await mysqlStatement("KILL CONNECTION " + std::string(id) + ";");
        } catch (const QMDatabaseError&) {
        }
    }
}
