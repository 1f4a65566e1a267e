// Provisioning databases, adopting the ones a project already uses, and the
// variables a project gets to reach them.

#include "Services/Databases/Engines/QMDatabaseService.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Engines/QMEngineAdmin.hpp"

#include <sys/stat.h>

#include <functional>

namespace fs = std::filesystem;

// Turns a database request into a working database, recognises databases a project's environment
// already points at, and builds the variables that project needs to connect. The two public entry
// points wrap their Impl coroutines in enter, while the Impl coroutines call each other directly.
// Provisioning settles the credentials, gets the engine ready, creates the database and then
// derives the variables from the updated record, in that order, since each step uses what the
// previous one filled in. Adoption works the other way round: it starts from parsed references and
// keeps those that match a local file or a registered engine on the same port.
qm::async<QMProvisionResult> QMDatabaseService::provision(QMDatabase database) {
    return enter(provisionImpl(std::move(database)));
}

// Not a coroutine itself: it moves its arguments into adoptableDatabasesImpl, whose by-value
// parameters live in the coroutine frame. The work therefore doesn't depend on the caller's
// objects once it suspends.
qm::async<std::vector<QMDatabase>> QMDatabaseService::adoptableDatabases(std::vector<QMEnvDatabaseReference> references,
                                                                         std::string projectName,
                                                                         std::optional<fs::path> projectFolder) {
    return enter(adoptableDatabasesImpl(std::move(references), std::move(projectName), std::move(projectFolder)));
}

namespace {

// The name an SQLite record gives `file`: its path inside the SQLite folder
// without ".sqlite" when it lies there under such a name, else its absolute
// path. None when the file does not exist.
std::optional<std::string> sqliteRecordName(const fs::path& file, const fs::path& sqliteFolder,
                                            const std::function<std::optional<fs::path>(const std::string&)>& fileOf) {
    struct stat target {};
    // stat follows symbolic links, so target describes the real file; its device and inode are
    // compared further down.
    if (::stat(file.c_str(), &target) != 0) return std::nullopt;
    std::error_code error;
    const auto absolute = fs::absolute(file, error).lexically_normal();
    if (error) return std::nullopt;
    const auto folder = fs::weakly_canonical(sqliteFolder, error);
    // Both sides are resolved before they are compared, so a symbolic link in either path can't
    // make a file inside the folder look outside. An error here isn't fatal: the absolute path is
    // returned instead.
    const auto real = error ? fs::path() : fs::weakly_canonical(absolute, error);
    if (!error && !folder.empty()) {
        const auto inside = real.lexically_relative(folder);
        const auto text = inside.string();
        constexpr std::string_view extension = ".sqlite";
        // A relative path that starts with ".." lies outside the folder. The size check rejects a
        // file called just ".sqlite", which would leave an empty name. With folder /data/sqlite,
        // /data/sqlite/a/shop.sqlite gives "a/shop", while /srv/app/shop.db keeps its full path.
        if (!inside.empty() && *inside.begin() != ".." && text.size() > extension.size() && text.ends_with(extension)) {
            const auto name = text.substr(0, text.size() - extension.size());
            struct stat named {};
            // Only the very file the name leads to: a link elsewhere inside the
            // folder is no name of it.
            if (auto kept = fileOf(name); kept && ::stat(kept->c_str(), &named) == 0 &&
                                          named.st_dev == target.st_dev && named.st_ino == target.st_ino)
                return name;
        }
    }
    return absolute.string();
}

}  // namespace

// Works on a copy and returns it, so callers need the record in the result, not the one they
// passed in: the password and port may differ.
qm::async<QMProvisionResult> QMDatabaseService::provisionImpl(QMDatabase database) {
    QMDatabase copy = database;
    const std::string name = copy.databaseName.value_or(copy.name);
    const auto type = copy.type;
    // SQLite has no server to start and no login, hence port 0 and empty credentials.
    if (type == QMDatabaseType::sqlite) {
        std::optional<std::string> noUser, noPassword;
        co_await createDatabaseImpl(name, type, 0, std::move(noUser), std::move(noPassword));
        co_return QMProvisionResult{copy, generateEnvVars(copy, std::nullopt)};
    }
    // Every login that can reach the engine over TCP has a password: the
    // administrator's is the data root's secret, any other login without one
    // gets a random one, kept in the record like a chosen password.
    if (type != QMDatabaseType::redis) {
        // A missing user name counts as "quillmere". For that login the secret replaces even a
        // password the caller supplied; for another login, only a missing or empty password is
        // replaced.
        if (copy.username.value_or("quillmere") == "quillmere")
            copy.password = adminSecret();
        else if (!copy.password || copy.password->empty())
            copy.password = QMEngineAdmin::randomSecret();
    }
    // The engine must be ready before createDatabaseImpl runs. If it can't start, the exception
    // leaves from here and no database is created.
    const auto port = co_await readyEngineImpl(type);
    copy.port = port;
    co_await createDatabaseImpl(name, type, port, copy.username, copy.password);
    co_return QMProvisionResult{copy, generateEnvVars(copy, std::nullopt)};
}

// Brings the engine to a running state, initializing it first if needed, and returns its port. An
// engine that already runs skips the start, the wait and the sweep.
qm::async<std::int64_t> QMDatabaseService::readyEngineImpl(QMDatabaseType type) {
    co_await waitWhileStoppingImpl(type);
    const auto port = clusterPortNow(type);
    if (!isInitializedNow(type)) co_await initializeImpl(type);
    if (statusNow(type) != QMDatabaseStatus::running) {
        const auto startPort = clusterPortNow(type);
        // Measured before the start, so that startFailure gets the point in the log where this
        // attempt began.
        const auto logFrom = engineLogSize(type);
        co_await startOnPort(type, startPort);
        if (!co_await waitUntilReadyImpl(type, startPort))
            throw QMDatabaseError::initializationFailed(
                type, startFailure(type, startPort, logFrom,
                                   std::string(qm::displayName(type)) + " did not become ready within 10 seconds"));
        // Reached only after this call started the engine and saw it become ready.
        co_await sweepCutShortRestores(type, startPort);
    }
    co_return port;
}

// Inside the switch, continue drops the reference and break goes on to build a record. Each
// reference that passes gets its own record with a fresh id, so two references to one database
// give two records.
qm::async<std::vector<QMDatabase>> QMDatabaseService::adoptableDatabasesImpl(
    std::vector<QMEnvDatabaseReference> references, std::string projectName, std::optional<fs::path> projectFolder) {
    std::vector<QMDatabase> result;
    for (const auto& reference : references) {
        if (!reference.isLocalHost()) continue;
        std::int64_t port = 0;
        std::string name = reference.name;
        std::optional<std::string> databaseName = reference.name;
        switch (reference.type) {
            case QMDatabaseType::sqlite: {
                // The file the URL names, whatever its last name: one of the
                // SQLite folder keeps its name there, any other its path.
                std::optional<fs::path> file;
                // A relative path is resolved against the project folder. Without a file or a
                // project folder, the reference's name is looked up instead.
                if (reference.file && projectFolder) {
                    fs::path named(*reference.file);
                    file = named.is_absolute() ? named : *projectFolder / named;
                } else {
                    file = sqliteDatabaseFile(reference.name);
                }
                if (!file) continue;
                auto recorded = sqliteRecordName(*file, layout_.sqliteFolder(),
                                                 [this](const std::string& n) { return sqliteDatabaseFile(n); });
                if (!recorded) continue;
                // A leading slash marks a file recorded by path: /srv/app/shop.db is shown as
                // "shop", while databaseName keeps the whole path.
                if (!recorded->empty() && recorded->front() == '/') name = fs::path(*recorded).stem().string();
                else name = *recorded;
                databaseName = *recorded;
                break;
            }
            case QMDatabaseType::postgresql:
            case QMDatabaseType::mysql: {
                if (!registry_.service(reference.type)) continue;
                // A failed start is swallowed so that one engine can't end the search through the
                // remaining references.
                try {
                    co_await ensureClusterRunningImpl(reference.type);
                } catch (const std::exception&) {
                }
                // Looked up again because the start was awaited in between; the port comes from
                // this fresh entry.
                const auto installed = registry_.service(reference.type);
                if (!installed) continue;
                port = installed->port;
                // A URL that names another port names another server.
                if (reference.port != port) continue;
                const bool exists = reference.type == QMDatabaseType::postgresql
                                        ? co_await postgresDatabaseExists(reference.name, port)
                                        : co_await mysqlDatabaseExists(reference.name, port);
                if (!exists) continue;
                break;
            }
            case QMDatabaseType::redis: {
                // Redis is neither started nor asked whether a database exists; a registered
                // service on the same port is enough.
                const auto installed = registry_.service(QMDatabaseType::redis);
                if (!installed) continue;
                port = installed->port;
                // A URL that names another port names another server.
                if (reference.port != port) continue;
                name.clear();
                // Works byte by byte, so "My Shop" becomes "my_shop_redis" and a two-byte UTF-8
                // letter becomes two underscores.
                for (const char c : projectName) {
                    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
                    name += ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) ? lower : '_';
                }
                name += "_redis";
                databaseName.reset();
                break;
            }
        }
        // Any status other than running is recorded as stopped. The login comes from the reference
        // unchanged; no password is generated here.
        QMDatabase record(QMUUID::random(), name, reference.type, port,
                          statusNow(reference.type) == QMDatabaseStatus::running ? QMDatabaseStatus::running
                                                                                 : QMDatabaseStatus::stopped,
                          "127.0.0.1", reference.username, reference.password, databaseName);
        result.push_back(std::move(record));
    }
    co_return result;
}

// projectDirectory matters only for SQLite, where it is passed on to locate the file. Variable ids
// are random, so two calls for the same database give different ids.
std::vector<QMEnvironmentVariable> QMDatabaseService::generateEnvVars(
    const QMDatabase& database, const std::optional<fs::path>& projectDirectory) {
    std::vector<QMEnvironmentVariable> variables;
    const auto add = [&](std::string key, std::string value) {
        QMEnvironmentVariable variable;
        variable.id = QMUUID::random();
        variable.key = std::move(key);
        variable.value = std::move(value);
        variable.isEnabled = true;
        variables.push_back(std::move(variable));
    };
    const std::string name = database.databaseName.value_or(database.name);
    switch (database.type) {
        case QMDatabaseType::postgresql:
        case QMDatabaseType::mysql:
            add("DB_HOST", database.host);
            add("DB_PORT", std::to_string(database.port));
            add("DB_USERNAME", database.username.value_or("quillmere"));
            add("DB_PASSWORD", database.password.value_or(""));
            add("DB_NAME", name);
            {
                // The URL names the same login as DB_USERNAME.
                QMDatabase withUser = database;
                withUser.username = database.username.value_or("quillmere");
                add("DATABASE_URL", withUser.connectionString());
            }
            break;
        case QMDatabaseType::redis: add("REDIS_URL", database.connectionString()); break;
        case QMDatabaseType::sqlite: {
            const auto file = database.sqliteFileURL(projectDirectory);
            // Without a resolved file, the path falls back to the database name plus ".sqlite",
            // which is relative unless the name is itself an absolute path.
            const std::string path = file ? file->string() : name + ".sqlite";
            add("SQLITE_PATH", path);
            add("DATABASE_URL", "sqlite://" + path);
            break;
        }
    }
    return variables;
}
