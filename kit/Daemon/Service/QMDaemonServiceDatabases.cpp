// Database records, the engines behind them and the variables they give the
// projects linked to them, in the daemon service.
//
// Every operation that waits on the database service finds its records and
// projects again by id afterwards: other commands and loops run meanwhile.

#include "Daemon/Service/QMDaemonService.hpp"

#include "Core/Text/QMText.hpp"
#include "Models/Env/QMEnvVarMerge.hpp"
#include "Models/Env/QMEngineUse.hpp"
#include "Models/QMConfigurationBound.hpp"
#include "Protocol/QMDaemonError.hpp"
#include "Services/Databases/Engines/QMDatabaseService.hpp"
#include "Services/Databases/Engines/QMNewDatabaseSQL.hpp"
#include "Services/Migration/QMMigrationEngineHost.hpp"
#include "Services/Migration/QMMigrationImporter.hpp"
#include "Services/Projects/Files/QMEnvFileWriter.hpp"
#include "Services/Support/QMDefaults.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <unordered_map>

namespace {

const std::string kDefaultLogin = "quillmere";
const std::string kLocalHost = "127.0.0.1";

std::string asciiLowercased(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The name by which the engine knows the database.
const std::string& engineName(const QMDatabase& database) {
    return database.databaseName ? *database.databaseName : database.name;
}

bool hasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// The longest name each engine keeps whole (PostgreSQL cuts longer ones short
// without a word, which would part the record from its database). An SQLite
// record may name a file by its path: its file name is held to the engine's
// limit on its own.
std::size_t longestName(QMDatabaseType type) {
    if (type == QMDatabaseType::sqlite || type == QMDatabaseType::redis) return 255;
    return qm::sql::longestDatabaseName(type);
}

std::size_t longestLogin(QMDatabaseType type) { return type == QMDatabaseType::mysql ? 80 : 63; }

// A database name from a client, checked before it reaches an engine or a path.
// A record may name an SQLite file elsewhere by its absolute path; only the
// engine creates and deletes files, and only inside its own folder.
void checkDatabaseName(const std::string& name, QMDatabaseType type, bool absoluteFileAllowed = false) {
    bool valid = !name.empty() && !hasControlCharacter(name) &&
                 (type == QMDatabaseType::postgresql || type == QMDatabaseType::mysql
                      ? qm::sql::keepsWhole(type, name, false)
                      : name.size() <= longestName(type));
    if (valid && type == QMDatabaseType::sqlite) {
        std::filesystem::path relative(name);
        valid = absoluteFileAllowed || (!relative.is_absolute() && !relative.has_root_name());
        // The name ends in the file's own name ("a/" names no file).
        const auto last = relative.filename();
        if (last.empty() || last == "." || last == "..") valid = false;
        if (relative.filename().string().size() > qm::sql::longestDatabaseName(type)) valid = false;
        for (const auto& part : relative)
            if (part == "..") valid = false;
    }
    if (!valid)
        throw QMDaemonError::operationFailed("\"" + name + "\" isn't a valid " + std::string(qm::displayName(type)) +
                                             " database name.");
}

// A login from a client, checked the same way.
void checkLogin(const std::optional<std::string>& login, QMDatabaseType type) {
    if (!login) return;
    if (login->empty() || login->size() > longestLogin(type) || hasControlCharacter(*login))
        throw QMDaemonError::operationFailed("\"" + *login + "\" isn't a valid " +
                                             std::string(qm::displayName(type)) + " user name.");
}

void checkRecord(const QMDatabase& database, bool absoluteFileAllowed = false) {
    if (database.type == QMDatabaseType::redis) return;  // the engine has no named databases
    checkDatabaseName(engineName(database), database.type, absoluteFileAllowed);
    if (database.type != QMDatabaseType::sqlite) checkLogin(database.username, database.type);
}

// The name as the engine tells databases apart: PostgreSQL keeps the case of
// the quoted names it is given; MySQL folds it only when its server says so
// (lower_case_table_names 1 or 2), and keeps `Shop` and `shop` apart otherwise.
std::string engineKey(const QMDatabase& database, bool foldsCase) {
    return database.type == QMDatabaseType::mysql && foldsCase ? qm::text::lowercased(engineName(database))
                                                               : engineName(database);
}

// What a file is: its device and inode where it exists, else its path with the
// links of the folders that exist resolved.
struct FileIdentity {
    explicit FileIdentity(const std::filesystem::path& file) {
        struct stat status {};
        if (::stat(file.c_str(), &status) == 0) {
            exists = true;
            device = status.st_dev;
            inode = status.st_ino;
            return;
        }
        std::error_code error;
        resolved = std::filesystem::weakly_canonical(file, error);
        if (error) resolved = std::filesystem::absolute(file, error).lexically_normal();
    }
    bool operator==(const FileIdentity& other) const {
        if (exists != other.exists) return false;
        return exists ? device == other.device && inode == other.inode : resolved == other.resolved;
    }
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::filesystem::path resolved;
};

// A name held while its database is made, so that another command started
// meanwhile does not make or claim the same one.
struct Reservation {
    Reservation(std::set<std::pair<QMDatabaseType, std::string>>& names, QMDatabaseType type, std::string name)
        : names(names), name(type, std::move(name)) {
        inserted = names.insert(this->name).second;
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() {
        if (inserted) names.erase(name);
    }
    std::set<std::pair<QMDatabaseType, std::string>>& names;
    std::pair<QMDatabaseType, std::string> name;
    bool inserted = false;
};

}  // namespace

// --- Routing

qm::async<std::optional<QMDaemonResult>> QMDaemonService::routeDatabaseCommand(const QMDaemonCommand& command) {
    using C = QMDaemonCommand;
    if (auto* c = std::get_if<C::CreateDatabase>(&command.value)) {
        auto copy = *c;
        co_return co_await createDatabase(std::move(copy));
    }
    if (auto* c = std::get_if<C::StartDatabase>(&command.value)) co_return co_await startDatabase(c->id);
    if (auto* c = std::get_if<C::StopDatabase>(&command.value)) co_return co_await stopDatabase(c->id);
    if (auto* c = std::get_if<C::StopEngine>(&command.value)) co_return co_await stopEngine(c->type);
    if (auto* c = std::get_if<C::RemoveDatabase>(&command.value)) co_return co_await removeDatabase(c->id);
    if (auto* c = std::get_if<C::ForgetDatabases>(&command.value)) co_return co_await forgetDatabases(c->ids);
    if (auto* c = std::get_if<C::UpdateDatabase>(&command.value)) {
        auto record = c->_0;
        co_return co_await updateDatabaseRecord(std::move(record));
    }
    if (auto* c = std::get_if<C::ProvisionDatabase>(&command.value)) {
        auto copy = *c;
        co_return co_await provisionDatabase(copy.projectID, copy.type, copy.isRedis, copy.username, copy.password);
    }
    co_return std::nullopt;
}

QMDatabase* QMDaemonService::storedDatabase(const QMUUID& id) {
    for (auto& database : config_.databases)
        if (database.id == id) return &database;
    return nullptr;
}

// --- Records

qm::async<void> QMDaemonService::addDatabaseRecords(std::vector<QMDatabase> records) {
    auto work = [](std::shared_ptr<QMDaemonService> service, std::vector<QMDatabase> records) -> qm::async<void> {
        auto before = service->config_;
        bool added = false;
        service->checkRedisPasswords(records);
        for (auto& record : records) {
            if (service->storedDatabase(record.id) || service->recordNaming(record)) continue;
            record.status = QMDatabaseStatus::stopped;
            record.errorMessage.reset();
            service->config_.databases.push_back(std::move(record));
            added = true;
        }
        if (!added) co_return;
        co_await service->persistOrRestore(std::move(before));
        service->emit(QMEvent::databasesChanged(service->config_.databases));
        if (auto failure = co_await service->enforceRedisPasswords())
            throw QMDaemonError::operationFailed("The databases were added, but Redis couldn't take their passwords: " +
                                                 *failure);
    };
    auto operation = work(shared_from_this(), std::move(records));
    co_await qm::onStrand(strand_, std::move(operation));
}

bool QMDaemonService::adoptDatabases(QMProject& project, const std::vector<QMDatabase>& candidates) {
    bool appended = false;
    for (const auto& candidate : candidates) {
        // A record is the database's when the engine takes the two names for
        // one (an SQLite file by what it is); Redis is one server whose
        // records are the projects' by name.
        const auto same = candidate.type == QMDatabaseType::redis
                              ? std::function<bool(const QMDatabase&)>([&](const QMDatabase& d) {
                                    return d.type == candidate.type && d.name == candidate.name;
                                })
                              : namesSameDatabase(candidate);
        auto known = std::find_if(config_.databases.begin(), config_.databases.end(), same);
        QMUUID linked = candidate.id;
        if (known != config_.databases.end()) {
            // A URL that names another login than the record's is not the
            // record's: the project is left unlinked rather than given the
            // record's login in its .env at the next start.
            if ((candidate.type == QMDatabaseType::postgresql || candidate.type == QMDatabaseType::mysql) &&
                candidate.username.value_or(kDefaultLogin) != known->username.value_or(kDefaultLogin)) {
                log("left " + project.path.string() + " unlinked from the " +
                    std::string(qm::displayName(candidate.type)) + " database " + engineName(*known) +
                    ": its .env names another login");
                continue;
            }
            linked = known->id;
        } else {
            config_.databases.push_back(candidate);
            appended = true;
        }
        if (candidate.type == QMDatabaseType::redis)
            project.redisID = linked;
        else
            project.databaseID = linked;
    }
    return appended;
}

std::string QMDaemonService::uniqueDatabaseName(const std::string& base, QMDatabaseType type) const {
    // One underscore for every character other than a-z and 0-9; the bytes
    // that continue a UTF-8 character belong to the one already replaced.
    std::string name;
    for (char c : asciiLowercased(base)) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) == 0x80) continue;
        name += ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) ? c : '_';
    }
    auto used = [&](const std::string& candidate) {
        if (provisioningNames_.count({type, candidate})) return true;
        return std::any_of(config_.databases.begin(), config_.databases.end(), [&](const QMDatabase& d) {
            return d.type == type && asciiLowercased(engineName(d)) == candidate;
        });
    };
    // Within the engine's limit, the number included.
    for (int n = 1;; ++n) {
        auto candidate = qm::sql::numberedName(type, name, n);
        if (!used(candidate)) return candidate;
    }
}

namespace {

std::optional<std::filesystem::path> sqliteFileIn(const QMDatabaseService& engines, const QMDatabase& record) {
    if (record.type != QMDatabaseType::sqlite) return std::nullopt;
    const auto& name = engineName(record);
    // An absolute name is the file itself (as the record's connection says).
    if (!name.empty() && name.front() == '/') return std::filesystem::path(name).lexically_normal();
    auto file = engines.sqliteDatabaseFile(name);
    if (!file) return std::nullopt;
    return file->lexically_normal();
}

}  // namespace

std::optional<std::filesystem::path> QMDaemonService::sqliteFileOf(const QMDatabase& record) const {
    return sqliteFileIn(*database_, record);
}

// A database has one record, so that removing a record never drops a database
// or deletes a file another record still names: engine databases are compared
// by the engine's name, SQLite files by what they are, whatever the spelling.
std::function<bool(const QMDatabase&)> QMDaemonService::namesSameDatabase(const QMDatabase& record) const {
    return sameDatabaseTest(record, foldsNameCase_.contains(QMDatabaseType::mysql) && foldsNameCase_.at(QMDatabaseType::mysql),
                            database_);
}

std::function<bool(const QMDatabase&)> QMDaemonService::sameDatabaseTest(const QMDatabase& record, bool mysqlFoldsCase,
                                                                       std::shared_ptr<const QMDatabaseService> engines) {
    if (record.type == QMDatabaseType::redis) return [](const QMDatabase&) { return false; };
    if (record.type != QMDatabaseType::sqlite) {
        const bool folds = record.type == QMDatabaseType::mysql && mysqlFoldsCase;
        return [type = record.type, key = engineKey(record, folds), folds](const QMDatabase& other) {
            return other.type == type && engineKey(other, folds) == key;
        };
    }
    auto file = sqliteFileIn(*engines, record);
    if (!file) return [](const QMDatabase&) { return false; };
    return [engines, identity = FileIdentity(*file)](const QMDatabase& other) {
        if (other.type != QMDatabaseType::sqlite) return false;
        auto otherFile = sqliteFileIn(*engines, other);
        return otherFile && FileIdentity(*otherFile) == identity;
    };
}

const QMDatabase* QMDaemonService::recordNaming(const QMDatabase& record) const {
    const auto same = namesSameDatabase(record);
    for (const auto& other : config_.databases)
        if (other.id != record.id && same(other)) return &other;
    return nullptr;
}

void QMDaemonService::checkDatabaseUnnamed(const QMDatabase& record, bool holdsReservation) const {
    const auto same = namesSameDatabase(record);
    bool taken = recordNaming(record) != nullptr;
    for (const auto& [type, name] : provisioningNames_) {
        if (taken) break;
        if (type != record.type || (holdsReservation && name == engineName(record))) continue;
        QMDatabase other(QMUUID(), name, type, 0, QMDatabaseStatus::stopped, kLocalHost);
        other.databaseName = name;
        taken = same(other);
    }
    if (!taken) return;
    if (auto file = sqliteFileOf(record))
        throw QMDaemonError::operationFailed("The SQLite database \u201C" + engineName(record) +
                                             "\u201D already has a record: its file " + file->string() +
                                             " belongs to that one.");
    throw QMDaemonError::operationFailed("The " + std::string(qm::displayName(record.type)) + " database \u201C" +
                                         engineName(record) + "\u201D already has a record.");
}

// A record names its database by its engine and its name there: an edit that
// changed either would leave the data where it is, with no record, and make
// an empty database under the new name at the next start. The name shown may
// change (a record that keeps its database's name in `databaseName`), and a
// Redis record's name is only shown.
void QMDaemonService::checkSameDatabase(const QMDatabase& stored, const QMDatabase& incoming) {
    const std::string engine(qm::displayName(stored.type));
    if (incoming.type != stored.type)
        throw QMDaemonError::operationFailed(
            "The database \u201C" + engineName(stored) + "\u201D stays a " + engine +
            " database: its data can't move to another engine by changing its record. Make a new database of "
            "the other engine and copy the data into it.");
    if (stored.type == QMDatabaseType::redis || engineName(incoming) == engineName(stored)) return;
    throw QMDaemonError::operationFailed(
        "The " + engine + " database \u201C" + engineName(stored) +
        "\u201D keeps its name: renaming it in " + engine +
        " isn't supported, and the record alone would name a database without its data. Make a new database "
        "of the name you want and copy the data into it.");
}

void QMDaemonService::updateDatabase(const QMDatabase& database) {
    auto* stored = storedDatabase(database.id);
    if (!stored) return;
    *stored = database;
}

qm::async<QMDaemonResult> QMDaemonService::provisionDatabase(QMUUID projectID, QMDatabaseType type, bool isRedis,
                                                             const std::optional<std::string>& username,
                                                             const std::optional<std::string>& password) {
    // The caller keeps the command alive until this returns.
    if (!project(projectID)) throw QMDaemonError::projectNotFound(projectID.uuidString());
    if (!isRedis && type != QMDatabaseType::sqlite) checkLogin(username, type);
    if (type != QMDatabaseType::sqlite) {
        bool installed = co_await database_->isInstalled(type);
        if (!installed)
            throw QMDaemonError::operationFailed(std::string(qm::displayName(type)) + " isn't installed.");
    }
    auto* owner = project(projectID);
    if (!owner) throw QMDaemonError::projectNotFound(projectID.uuidString());

    auto name = uniqueDatabaseName(owner->name + (isRedis ? "_redis" : ""), type);
    // Held until this provisioning ends, so that another one started meanwhile
    // picks the next name instead of sharing this database.
    Reservation reservation(provisioningNames_, type, name);
    QMDatabase record(QMUUID::random(), name, type, qm::defaultPort(type), QMDatabaseStatus::stopped, kLocalHost);
    if (!isRedis) {
        if (type != QMDatabaseType::sqlite) record.username = username.value_or(kDefaultLogin);
        record.password = password;
        if (!record.password || record.password->empty())
            if (auto known = loginPassword(type, record.username)) record.password = known;
        record.databaseName = name;
    } else {
        // Redis is one server for all its records: a new one takes the
        // password the others have, if they have one.
        record.password = password;
        if (!record.password || record.password->empty())
            for (const auto& d : config_.databases)
                if (d.type == QMDatabaseType::redis && d.password && !d.password->empty()) {
                    record.password = d.password;
                    break;
                }
    }
    auto provisioned = co_await provisionChecked(record);

    owner = project(projectID);
    if (!owner) {
        // The project went while its database was made: the database goes too.
        try {
            auto name = engineName(provisioned.database);
            co_await database_->dropDatabase(std::move(name), type, provisioned.database.port);
        } catch (const std::exception& error) {
            log("couldn't drop the database " + engineName(provisioned.database) +
                " made for a removed project: " + error.what());
        }
        throw QMDaemonError::projectNotFound(projectID.uuidString());
    }

    const auto stored = provisioned.database;
    config_.databases.push_back(stored);
    if (isRedis)
        owner->redisID = stored.id;
    else
        owner->databaseID = stored.id;

    auto previous = owner->environmentVariables;
    for (const auto& variable : provisioned.envVars) {
        bool present = std::any_of(owner->environmentVariables.begin(), owner->environmentVariables.end(),
                                   [&](const QMEnvironmentVariable& v) { return v.key == variable.key; });
        if (!present) owner->environmentVariables.push_back(variable);
    }
    // A .env that can't be written keeps what it holds, and so does the record.
    std::optional<std::string> envFailure;
    {
        std::vector<EnvFileChange> changes;
        changes.push_back({projectID, std::move(previous)});
        auto written = co_await writeEnvFiles(std::move(changes));
        if (!written.failures.empty()) envFailure = written.failures.front().reason;
    }
    owner = project(projectID);
    auto result = owner ? *owner : QMProject();
    // The database exists now: the configuration keeps it, saved or not.
    auto unsaved = co_await save();
    emit(QMEvent::databaseChanged(stored));
    emit(QMEvent::projectsChanged(config_.projects));
    if (co_await shareLoginPassword(stored)) unsaved = co_await save();
    if (!owner) throw QMDaemonError::projectNotFound(projectID.uuidString());
    const std::string made = "The database \u201C" + engineName(stored) + "\u201D was made for the project";
    if (unsaved) throw unsavedChange(made, *unsaved);
    if (envFailure) throw QMDaemonError::operationFailed(made + ", but its .env file wasn't changed: " + *envFailure);
    if (auto failure = co_await enforceRedisPasswords())
        throw QMDaemonError::operationFailed(made + ", but Redis couldn't take its password: " + *failure);
    co_return QMDaemonResult::project(result);
}

// A new record checked and made in its engine; it comes back running. The
// caller stores it before it waits on anything.
qm::async<QMProvisionResult> QMDaemonService::provisionChecked(const QMDatabase& record) {
    checkRecord(record);
    checkRedisPasswords({record});
    // The caller holds the name it makes while it waits.
    checkDatabaseUnnamed(record, true);
    // Held while the engine makes it: creates at the same time share the room.
    const auto room = holdRoomFor({}, {record});
    const auto change = databaseFileChange(QMChangeJournal::Entry::Kind::createDatabase, record);
    if (change) noteChange(*change);
    QMProvisionResult provisioned;
    std::optional<std::string> failure;
    try {
        provisioned = co_await database_->provision(record);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (change) settleChange(*change);
    if (failure) throw QMDaemonError::operationFailed(*failure);
    // A file is compared by what it is once it exists: a link to another
    // record's file put in its place while it was made is found now. That
    // file stays as it is; only the new record is refused.
    if (record.type == QMDatabaseType::sqlite) checkDatabaseUnnamed(record, true);
    // Another Redis record may have come or changed while the engine started:
    // the passwords are weighed again against what is stored now.
    if (record.type == QMDatabaseType::redis) checkRedisPasswords({record});
    provisioned.database.status = QMDatabaseStatus::running;
    co_return provisioned;
}

std::optional<QMChangeJournal::Entry> QMDaemonService::databaseFileChange(QMChangeJournal::Entry::Kind kind,
                                                                          const QMDatabase& record) const {
    if (record.type != QMDatabaseType::sqlite || !database_->sqliteDatabaseFile(engineName(record)))
        return std::nullopt;
    // A deletion is told by its record.
    return QMChangeJournal::Entry{kind, record.id,
                                  kind == QMChangeJournal::Entry::Kind::createDatabase ? engineName(record) : ""};
}

bool QMDaemonService::recoverDatabaseChanges(const std::vector<QMChangeJournal::Entry>& entries) {
    namespace fs = std::filesystem;
    if (entries.empty()) return false;
    // What the SQLite records name, by what their files are, and the room the
    // records take: built once, kept up to date as records come and go.
    auto keyOf = [](const FileIdentity& identity) {
        return identity.exists ? "i" + std::to_string(identity.device) + ":" + std::to_string(identity.inode)
                               : "p" + identity.resolved.string();
    };
    std::unordered_map<std::string, QMUUID> named;
    std::unordered_map<QMUUID, std::size_t> at;
    for (std::size_t i = 0; i < config_.databases.size(); ++i) {
        const auto& record = config_.databases[i];
        at.emplace(record.id, i);
        if (auto file = sqliteFileOf(record)) named.try_emplace(keyOf(FileIdentity(*file)), record.id);
    }
    auto bytes = QMConfigurationBound::bytes(config_.projects, config_.databases);
    std::set<QMUUID> forgotten;
    std::vector<QMDatabase> kept;
    for (const auto& entry : entries) {
        std::error_code error;
        if (entry.kind == QMChangeJournal::Entry::Kind::createDatabase) {
            // Made, and not saved: the record comes back (without the password
            // the command gave, which an SQLite file does not use).
            if (at.contains(entry.subject)) continue;
            auto file = database_->sqliteDatabaseFile(entry.name);
            if (!file || !fs::exists(*file, error)) continue;
            QMDatabase record(entry.subject, entry.name, QMDatabaseType::sqlite, 0, QMDatabaseStatus::running,
                              kLocalHost);
            record.databaseName = entry.name;
            const auto key = keyOf(FileIdentity(*file));
            if (auto other = named.find(key); other != named.end()) {
                log("left out a noted record of the SQLite database " + file->string() + ": the record " +
                    other->second.uuidString() + " names that file");
                continue;
            }
            const auto size = QMConfigurationBound::databaseBytes(record);
            if (bytes + size > QMConfigurationBound::maxBytes) {
                log("left out a noted record of the SQLite database " + file->string() + ": " +
                    QMConfigurationBound::inWords() + ", and it would take them past that");
                continue;
            }
            bytes += size;
            named.emplace(key, record.id);
            at.emplace(record.id, config_.databases.size() + kept.size());
            kept.push_back(record);
            log("kept the record of the SQLite database " + file->string() +
                ", made before the daemon stopped and not saved then");
            continue;
        }
        // Deleted, and not saved: the record goes, and so do the links to it.
        auto found = at.find(entry.subject);
        if (found == at.end() || found->second >= config_.databases.size() || forgotten.contains(entry.subject))
            continue;
        const auto& stored = config_.databases[found->second];
        if (stored.type != QMDatabaseType::sqlite) continue;
        auto file = database_->sqliteDatabaseFile(engineName(stored));
        if (!file || fs::exists(fs::symlink_status(*file, error))) continue;
        forgotten.insert(entry.subject);
        log("forgot the record of the SQLite database " + file->string() +
            ", deleted before the daemon stopped and not saved then");
    }
    if (kept.empty() && forgotten.empty()) return false;
    for (auto& record : kept) config_.databases.push_back(std::move(record));
    if (!forgotten.empty()) {
        std::erase_if(config_.databases, [&](const QMDatabase& d) { return forgotten.contains(d.id); });
        for (auto& p : config_.projects) {
            if (p.databaseID && forgotten.contains(*p.databaseID)) p.databaseID.reset();
            if (p.redisID && forgotten.contains(*p.redisID)) p.redisID.reset();
        }
    }
    return true;
}

qm::async<bool> QMDaemonService::dropAndForget(std::optional<QMUUID> databaseID, QMUUID excludingProject) {
    if (!databaseID) co_return false;
    auto* stored = storedDatabase(*databaseID);
    if (!stored) co_return false;
    auto id = *databaseID;
    bool shared = std::any_of(config_.projects.begin(), config_.projects.end(), [&](const QMProject& p) {
        return p.id != excludingProject && (p.databaseID == id || p.redisID == id);
    });
    if (shared) co_return false;

    const QMDatabase record = *stored;
    // A database another record names too stays; only this record goes.
    std::optional<std::string> failure;
    if (!recordNaming(record)) failure = co_await dropInEngine(record);
    if (!failure) {
        std::erase_if(config_.databases, [&](const QMDatabase& d) { return d.id == id; });
        co_return true;
    }
    noteDatabaseError(id, "Couldn't drop: " + *failure);
    co_return false;
}

// The failure's text, none when the engine dropped the database. A caller
// that goes on forgets the record before it waits on anything.
qm::async<std::optional<std::string>> QMDaemonService::dropInEngine(const QMDatabase& record) {
    // A record its import left unfinished names the archive's database, which
    // is not this import's to drop: what the import wrote down that it made
    // for the record (perhaps under another name) goes, and nothing when it
    // made nothing.
    std::optional<std::filesystem::path> importFolder;
    QMDatabase target = record;
    if (QMMigrationImporter::isUnfinished(record) &&
        (record.type == QMDatabaseType::postgresql || record.type == QMDatabaseType::mysql)) {
        importFolder = QMMigrationEngineHost::madeFolderIn(database_->dataRoot());
        const auto made = QMMigrationDatabaseHost::madeEarlier(*importFolder, record.id);
        if (!made || made->type != record.type) {
            log("forgot the record of " + engineName(record) +
                ", whose import stopped before it made a database: nothing was dropped");
            co_return std::nullopt;
        }
        target.databaseName = engineName(*made);
        target.port = made->port;
    }
    const auto change = databaseFileChange(QMChangeJournal::Entry::Kind::removeDatabase, record);
    if (change) {
        try {
            noteChange(*change);
        } catch (const QMDaemonError& error) {
            co_return std::string(error.what());  // nothing dropped
        }
    }
    std::optional<std::string> failure;
    try {
        auto name = engineName(target);
        co_await database_->dropDatabase(std::move(name), target.type, target.port);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (change) settleChange(*change);
    if (!failure && importFolder) QMMigrationDatabaseHost::forgetMade(*importFolder, record.id);
    co_return failure;
}

void QMDaemonService::noteDatabaseError(const QMUUID& id, const std::string& message) {
    auto* stored = storedDatabase(id);
    if (!stored) return;
    stored->errorMessage = QMConfigurationBound::keptError(message);
    auto changed = *stored;
    persist();
    emit(QMEvent::databaseChanged(changed));
}

bool QMDaemonService::unlinkDatabaseFromProjects(const QMUUID& databaseID) {
    bool cleared = false;
    for (auto& p : config_.projects) {
        if (p.databaseID == databaseID) {
            p.databaseID.reset();
            cleared = true;
        }
        if (p.redisID == databaseID) {
            p.redisID.reset();
            cleared = true;
        }
    }
    return cleared;
}

// --- Record commands

qm::async<void> QMDaemonService::learnNameCase(QMDatabaseType type) {
    if (type != QMDatabaseType::mysql) co_return;
    try {
        foldsNameCase_[type] = co_await database_->foldsNameCase(type);
    } catch (const std::exception&) {
        // What was learnt last stands.
    }
}

qm::async<QMDaemonResult> QMDaemonService::createDatabase(QMDaemonCommand::CreateDatabase command) {
    co_await learnNameCase(command.type);
    QMDatabase record(QMUUID::random(), command.name, command.type, command.port.value_or(qm::defaultPort(command.type)),
                      QMDatabaseStatus::stopped, kLocalHost);
    if (command.type != QMDatabaseType::sqlite) record.username = command.username.value_or(kDefaultLogin);
    record.password = command.password;
    if (!record.password || record.password->empty())
        if (auto known = loginPassword(command.type, record.username)) record.password = known;
    if (command.type != QMDatabaseType::redis) record.databaseName = command.name;
    // Checked and held until the database is made, so that a second create of
    // the same database, at once or later, is refused.
    checkDatabaseUnnamed(record);
    std::optional<Reservation> reservation;
    if (command.type != QMDatabaseType::redis) reservation.emplace(provisioningNames_, record.type, command.name);
    auto provisioned = co_await provisionChecked(record);
    const auto stored = provisioned.database;
    // The database exists now: the configuration keeps it, saved or not.
    config_.databases.push_back(stored);
    auto unsaved = co_await save();
    emit(QMEvent::databaseChanged(stored));
    if (co_await shareLoginPassword(stored)) unsaved = co_await save();
    if (unsaved) throw unsavedChange("The database \u201C" + engineName(stored) + "\u201D was made", *unsaved);
    if (auto failure = co_await enforceRedisPasswords())
        throw QMDaemonError::operationFailed("The database \u201C" + engineName(stored) +
                                             "\u201D was made, but Redis couldn't take its password: " + *failure);
    co_return QMDaemonResult::database(stored);
}

qm::async<QMDaemonResult> QMDaemonService::updateDatabaseRecord(QMDatabase incoming) {
    co_await learnNameCase(incoming.type);
    auto* stored = storedDatabase(incoming.id);
    if (!stored) throw QMDaemonError::databaseNotFound(incoming.id.uuidString());
    // What the client changed is checked; a stored name it kept stays editable.
    if (incoming.type != stored->type || engineName(incoming) != engineName(*stored)) {
        checkRecord(incoming, true);
        checkDatabaseUnnamed(incoming);
        checkSameDatabase(*stored, incoming);
    }
    else if (incoming.type != QMDatabaseType::sqlite && incoming.type != QMDatabaseType::redis &&
             incoming.username != stored->username)
        checkLogin(incoming.username, incoming.type);
    // Held while the engine takes the change.
    auto room = holdRoomFor({}, {incoming});
    const bool redis = incoming.type == QMDatabaseType::redis || stored->type == QMDatabaseType::redis;
    if (redis) checkRedisPasswords({incoming});
    // The linked projects' .env files that couldn't take the change (they and
    // their records keep what they held).
    std::optional<std::string> envFailure;
    bool credentialsChanged = incoming.username != stored->username || incoming.password != stored->password;
    const bool inEngine =
        credentialsChanged && (incoming.type == QMDatabaseType::postgresql || incoming.type == QMDatabaseType::mysql);
    if (inEngine) {
        // The linked projects' .env files must take the new login before the
        // engine does, so that the engine and the records never part.
        const bool linked = std::any_of(config_.projects.begin(), config_.projects.end(), [&](const QMProject& p) {
            return p.databaseID == incoming.id || p.redisID == incoming.id;
        });
        try {
            if (linked) QMEnvironmentVariable::dotenvFileContents(QMDatabaseService::generateEnvVars(incoming, {}));
        } catch (const QMEnvironmentVariable::WriteError& error) {
            throw QMDaemonError::operationFailed(error.what());
        }
        try {
            auto previousLogin = stored->username;
            co_await database_->applyCredentials(incoming, std::move(previousLogin));
        } catch (const std::exception& error) {
            throw QMDaemonError::operationFailed(error.what());
        }
        stored = storedDatabase(incoming.id);
        if (!stored) throw QMDaemonError::databaseNotFound(incoming.id.uuidString());
        envFailure = (co_await syncEnvVars(incoming)).failure;
        stored = storedDatabase(incoming.id);
        if (!stored) throw QMDaemonError::databaseNotFound(incoming.id.uuidString());
    }
    // Stored now: the room it held is its own.
    room.reset();
    auto record = incoming;
    record.status = stored->status;
    record.errorMessage = stored->errorMessage;
    if (!inEngine) {
        // A change of the record alone: not saved, not made.
        auto before = config_;
        updateDatabase(record);
        co_await persistOrRestore(std::move(before));
        emit(QMEvent::databaseChanged(record));
        if (redis) {
            // The server takes the record's password, and REDIS_URL carries it.
            if (credentialsChanged) {
                auto synced = co_await syncEnvVars(record);
                envFailure = synced.failure;
                if (synced.changed) persist();
            }
            if (auto failure = co_await enforceRedisPasswords())
                throw QMDaemonError::operationFailed("The database \u201C" + record.name +
                                                     "\u201D was saved, but Redis couldn't take its password: " +
                                                     *failure);
        }
        if (envFailure)
            throw QMDaemonError::operationFailed("The database \u201C" + record.name +
                                                 "\u201D was saved, but its projects' .env files weren't updated: " +
                                                 *envFailure);
        co_return QMDaemonResult::database(record);
    }
    // The engine took the new login: the configuration keeps it, saved or not.
    updateDatabase(record);
    auto unsaved = co_await save();
    emit(QMEvent::databaseChanged(record));
    if (co_await shareLoginPassword(record)) unsaved = co_await save();
    if (unsaved)
        throw unsavedChange("The login of the database \u201C" + engineName(record) + "\u201D was changed in " +
                                std::string(qm::displayName(record.type)),
                            *unsaved);
    if (envFailure)
        throw QMDaemonError::operationFailed("The login of the database \u201C" + engineName(record) +
                                             "\u201D was changed in " + std::string(qm::displayName(record.type)) +
                                             ", but its projects' .env files weren't updated: " + *envFailure);
    co_return QMDaemonResult::database(record);
}

qm::async<QMDaemonResult> QMDaemonService::removeDatabase(QMUUID id) {
    std::optional<std::string> dropped;
    auto* stored = storedDatabase(id);
    if (stored && recordNaming(*stored)) {
        // A record of a database that another record names too (stored before
        // such records were refused): only this record goes.
        if (auto file = sqliteFileOf(*stored))
            log("forgot a record of the SQLite database " + file->string() +
                " and kept the file, which another record names");
        else
            log("forgot a record of the " + std::string(qm::displayName(stored->type)) + " database " +
                engineName(*stored) + " and kept the database, which another record names");
        stored = nullptr;
    }
    if (stored) {
        const QMDatabase record = *stored;
        auto failure = co_await dropInEngine(record);
        if (failure) {
            noteDatabaseError(id, "Couldn't delete: " + *failure);
            throw QMDaemonError::operationFailed(*failure);
        }
        dropped = engineName(record);
    }
    // The database is gone: the configuration forgets it, saved or not.
    auto before = config_;
    std::erase_if(config_.databases, [&](const QMDatabase& d) { return d.id == id; });
    const bool unlinked = unlinkDatabaseFromProjects(id);
    if (!dropped) co_await persistOrRestore(std::move(before));
    std::optional<std::string> unsaved;
    if (dropped) unsaved = co_await save();
    if (unlinked) emit(QMEvent::projectsChanged(config_.projects));
    emit(QMEvent::databasesChanged(config_.databases));
    if (unsaved) throw unsavedChange("The database \u201C" + *dropped + "\u201D was deleted", *unsaved);
    if (auto failure = co_await enforceRedisPasswords())
        throw QMDaemonError::operationFailed("The database was deleted, but Redis couldn't take its new passwords: " +
                                             *failure);
    co_return QMDaemonResult::ok();
}

qm::async<QMDaemonResult> QMDaemonService::forgetDatabases(std::vector<QMUUID> ids) {
    std::set<QMUUID> forgotten(ids.begin(), ids.end());
    bool any = std::any_of(config_.databases.begin(), config_.databases.end(),
                           [&](const QMDatabase& d) { return forgotten.count(d.id) > 0; });
    if (!any) co_return QMDaemonResult::ok();
    auto before = config_;
    std::erase_if(config_.databases, [&](const QMDatabase& d) { return forgotten.count(d.id) > 0; });
    bool unlinked = false;
    for (const auto& id : forgotten) unlinked = unlinkDatabaseFromProjects(id) || unlinked;
    co_await persistOrRestore(std::move(before));
    enforceRedisPasswordsLater();
    if (unlinked) emit(QMEvent::projectsChanged(config_.projects));
    emit(QMEvent::databasesChanged(config_.databases));
    co_return QMDaemonResult::ok();
}

qm::async<QMDaemonResult> QMDaemonService::stopEngine(QMDatabaseType type) {
    std::optional<std::string> failure;
    try {
        co_await database_->stopEngine(type);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // An engine that stopped without saving has stopped all the same.
    if (failure && co_await database_->status(type) == QMDatabaseStatus::running)
        throw QMDaemonError::operationFailed(*failure);
    // The engine has stopped: the records say so, saved or not.
    std::vector<QMDatabase> changed;
    for (const auto& record : config_.databases) {
        if (record.type != type) continue;
        auto copy = record;
        if (copy.status != QMDatabaseStatus::error) copy.status = QMDatabaseStatus::stopped;
        if (copy != record) changed.push_back(copy);
    }
    for (const auto& record : changed) updateDatabase(record);
    std::optional<std::string> unsaved;
    if (!changed.empty()) unsaved = co_await save();
    for (const auto& record : changed) emit(QMEvent::databaseChanged(record));
    if (failure) throw QMDaemonError::operationFailed(*failure);
    if (unsaved) throw unsavedChange(std::string(qm::displayName(type)) + " was stopped", *unsaved);
    co_return QMDaemonResult::ok();
}

// --- Engines

qm::async<QMDaemonResult> QMDaemonService::startDatabase(QMUUID id) {
    auto* stored = storedDatabase(id);
    if (!stored) throw QMDaemonError::databaseNotFound(id.uuidString());
    const QMDatabase snapshot = *stored;
    const auto type = snapshot.type;
    std::optional<std::int64_t> port;
    std::optional<std::string> failure;
    bool engineStarted = false;
    if (type != QMDatabaseType::sqlite) {
        try {
            // A stop under way (Redis saving) ends first: the engine still
            // running now is about to be gone.
            co_await database_->waitWhileStopping(type);
            // Redis starts with the passwords of its records (a failure is logged).
            if (type == QMDatabaseType::redis) co_await enforceRedisPasswords();
            bool prepared = co_await database_->isInitialized(type);
            if (!prepared) co_await database_->initialize(type);
            port = co_await database_->clusterPort(type);
            auto engine = co_await database_->status(type);
            if (engine != QMDatabaseStatus::running) {
                auto* current = storedDatabase(id);
                auto starting = current ? *current : snapshot;
                co_await database_->start(starting);
                engineStarted = true;
            }
            // An engine that takes connections and answers nothing (hung, or
            // paused) has not started.
            co_await database_->ensureAnswering(type);
        } catch (const std::exception& error) {
            failure = error.what();
        }
    }
    if (!failure && port) co_await ensureEngineDatabases(id, engineStarted);

    // Found again: the record may have changed or gone while the engine started.
    stored = storedDatabase(id);
    if (!stored) throw QMDaemonError::databaseNotFound(id.uuidString());
    auto record = *stored;
    if (port) record.port = *port;
    if (failure) {
        record.status = QMDatabaseStatus::error;
        record.errorMessage = QMConfigurationBound::keptError(*failure);
        updateDatabase(record);
        persist();
        emit(QMEvent::databaseChanged(record));
        throw QMDaemonError::operationFailed(*failure);
    }
    // The engine runs: the records and the projects' variables say so, saved or not.
    record.status = QMDatabaseStatus::running;
    auto settled = settleEngine(record);
    for (const auto& changed : settled) emit(QMEvent::databaseChanged(changed));
    // Every project linked to the engine reads its port from its .env (written
    // on the file thread before the configuration that says so).
    std::optional<std::string> envFailure;
    try {
        envFailure = (co_await syncEnvVars(settled)).failure;
    } catch (const std::exception& error) {
        envFailure = error.what();
    }
    auto unsaved = co_await save();
    if (unsaved) throw unsavedChange("The database \u201C" + engineName(record) + "\u201D was started", *unsaved);
    if (envFailure)
        throw QMDaemonError::operationFailed("The database \u201C" + engineName(record) +
                                             "\u201D was started, but its projects' .env files weren't updated: " +
                                             *envFailure);
    co_return QMDaemonResult::ok();
}

qm::async<void> QMDaemonService::ensureEngineDatabases(QMUUID id, bool allOfEngine) {
    // A database kept while its engine was not installed (an import's) has
    // neither its database nor its login until the engine first runs: they are
    // made then, for the record started, or for all the engine's records when
    // this start brought the engine up.
    auto* stored = storedDatabase(id);
    if (!stored) co_return;
    const auto type = stored->type;
    std::vector<QMDatabase> records;
    for (const auto& record : config_.databases)
        if (record.id == id || (allOfEngine && record.type == type)) records.push_back(record);
    for (auto& record : records) {
        try {
            if (co_await database_->ensureDatabase(record)) log("made the missing database of " + engineName(record));
        } catch (const std::exception& error) {
            log("couldn't make the missing database of " + engineName(record) + ": " + error.what());
        }
    }
}

qm::async<QMDaemonResult> QMDaemonService::stopDatabase(QMUUID id) {
    auto* stored = storedDatabase(id);
    if (!stored) throw QMDaemonError::databaseNotFound(id.uuidString());
    auto stopping = *stored;
    std::optional<std::string> failure;
    try {
        co_await database_->stop(stopping);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure && co_await database_->status(stopping.type) == QMDatabaseStatus::running)
        throw QMDaemonError::operationFailed(*failure);

    stored = storedDatabase(id);
    if (!stored) {
        if (failure) throw QMDaemonError::operationFailed(*failure);
        co_return QMDaemonResult::ok();
    }
    auto record = *stored;
    record.status = QMDatabaseStatus::stopped;
    auto settled = settleEngine(record);
    auto unsaved = co_await save();
    for (const auto& changed : settled) emit(QMEvent::databaseChanged(changed));
    if (failure) throw QMDaemonError::operationFailed(*failure);
    if (unsaved) throw unsavedChange("The database \u201C" + engineName(record) + "\u201D was stopped", *unsaved);
    co_return QMDaemonResult::ok();
}

std::vector<QMDatabase> QMDaemonService::settleEngine(const QMDatabase& record) {
    std::vector<QMDatabase> changed{record};
    // The other databases of the engine follow; one in error keeps its error
    // unless the engine now runs. A running engine listens on one port, which
    // may have moved when the one it had was taken: all its databases are there.
    const bool running = record.status == QMDatabaseStatus::running && record.type != QMDatabaseType::sqlite;
    if (auto* before = storedDatabase(record.id); before && running)
        keepEnginePortMove(record.type, before->port, record.port);
    updateDatabase(record);
    for (const auto& sibling : QMEngineUse::databases(record, config_.databases)) {
        if (sibling.id == record.id) continue;
        auto copy = sibling.settled(record.status);
        if (running) {
            keepEnginePortMove(record.type, sibling.port, record.port);
            copy.port = record.port;
        }
        if (copy != sibling) {
            updateDatabase(copy);
            changed.push_back(copy);
        }
    }
    return changed;
}

qm::async<void> QMDaemonService::recordEnginePort(QMUUID id, std::int64_t port) {
    auto* stored = storedDatabase(id);
    if (!stored || stored->type == QMDatabaseType::sqlite) co_return;
    // Every database of the engine is on its port, not only the one asked about.
    std::vector<QMDatabase> moved;
    for (auto& record : config_.databases)
        if (record.type == stored->type && record.port != port) {
            keepEnginePortMove(record.type, record.port, port);
            record.port = port;
            moved.push_back(record);
        }
    if (moved.empty()) co_return;
    for (const auto& record : moved) emit(QMEvent::databaseChanged(record));
    // The linked projects' .env files are written on the file thread, before
    // the configuration that says so (a failure is logged).
    std::optional<std::string> refusal;
    try {
        co_await syncEnvVars(moved);
    } catch (const std::exception& error) {
        refusal = error.what();
    }
    if (refusal) {
        log("couldn't update the .env files of the projects of a moved engine: " + *refusal);
        for (const auto& p : config_.projects)
            if (std::any_of(moved.begin(), moved.end(),
                            [&](const QMDatabase& d) { return p.databaseID == d.id || p.redisID == d.id; }))
                appendLog(p.id, "[Quillmere] .env couldn't take the database's new port " + std::to_string(port) +
                                    ", so the app still reads the old one: " + *refusal);
    }
    persist();
}

void QMDaemonService::keepEnginePortMove(QMDatabaseType type, std::int64_t from, std::int64_t to) {
    if (from == to || !database_) return;
    // A record that takes the port its engine is set to (one imported from
    // another machine, say) had no port taken: only the port the engine found
    // taken when it started is one it moved from.
    const auto taken = database_->takenPort(type);
    if (!taken) return;
    if (qm::noteEnginePortMove(enginePortMoves_, {type, *taken, to})) {
        log(std::string(qm::displayName(type)) + " listens on port " + std::to_string(to) + ", not " +
            std::to_string(*taken));
        statusChanged();
    }
}

qm::async<void> QMDaemonService::reconcileDatabasePorts() {
    auto databases = config_.databases;
    for (const auto& snapshot : databases) {
        if (snapshot.type == QMDatabaseType::sqlite) continue;
        try {
            auto engine = co_await database_->status(snapshot.type);
            if (engine != QMDatabaseStatus::running) continue;
            auto port = co_await database_->clusterPort(snapshot.type);
            co_await recordEnginePort(snapshot.id, port);
        } catch (const std::exception& error) {
            log(std::string("couldn't check the port of ") + std::string(qm::displayName(snapshot.type)) + ": " +
                error.what());
        }
    }
}

qm::async<void> QMDaemonService::reconcileLinkedDatabases(QMUUID projectID) {
    auto* owner = project(projectID);
    if (!owner) co_return;
    std::vector<QMUUID> ids;
    if (owner->databaseID) ids.push_back(*owner->databaseID);
    if (owner->redisID) ids.push_back(*owner->redisID);
    for (const auto& id : ids) {
        auto* stored = storedDatabase(id);
        if (!stored || stored->type == QMDatabaseType::sqlite) continue;
        const auto type = stored->type;
        std::int64_t port = 0;
        try {
            port = co_await database_->clusterPort(type);
        } catch (const std::exception&) {
            continue;
        }
        co_await recordEnginePort(id, port);
    }
}

qm::async<void> QMDaemonService::ensureLinkedDatabasesRunning(QMProject owner) {
    for (const auto& id : {owner.databaseID, owner.redisID}) {
        if (!id) continue;
        auto* stored = storedDatabase(*id);
        if (!stored) continue;
        auto record = *stored;
        co_await ensureDatabaseRunning(std::move(record));
    }
}

qm::async<void> QMDaemonService::ensureDatabaseRunning(QMDatabase record) {
    if (record.type == QMDatabaseType::sqlite) co_return;
    try {
        auto engine = co_await database_->status(record.type);
        if (engine == QMDatabaseStatus::running) co_return;
        co_await startDatabase(record.id);
    } catch (const std::exception&) {
        // The record shows the failure; the server starts without its database.
    }
}

qm::async<void> QMDaemonService::autoStartDatabases() {
    if (QMEngineUse::startsAtLogin(QMDefaults::store())) {
        auto databases = config_.databases;
        for (const auto& record : databases) {
            if (record.type == QMDatabaseType::sqlite) continue;
            try {
                auto engine = co_await database_->status(record.type);
                if (engine == QMDatabaseStatus::running) continue;
                co_await startDatabase(record.id);
            } catch (const std::exception&) {
                // Shown on the record.
            }
        }
    }
    co_await reconcileDatabasePorts();
}

// --- Variables

qm::async<QMDaemonService::EnvSync> QMDaemonService::syncEnvVars(QMDatabase database, bool tellsProjectLogs) {
    std::vector<QMDatabase> databases;
    databases.push_back(std::move(database));
    co_return co_await syncEnvVars(std::move(databases), tellsProjectLogs);
}

qm::async<QMDaemonService::EnvSync> QMDaemonService::syncEnvVars(std::vector<QMDatabase> databases,
                                                                 bool tellsProjectLogs) {
    // What a project's .env can't take changes nothing at all.
    std::vector<std::vector<QMEnvironmentVariable>> generated;
    for (const auto& database : databases) {
        generated.push_back(QMDatabaseService::generateEnvVars(database, std::nullopt));
        QMEnvironmentVariable::dotenvFileContents(generated.back());
    }
    std::vector<EnvFileChange> changes;
    for (auto& p : config_.projects) {
        auto previous = p.environmentVariables;
        bool changed = false;
        for (std::size_t i = 0; i < databases.size(); ++i) {
            const auto& database = databases[i];
            if (p.databaseID != database.id && p.redisID != database.id) continue;
            // An SQLite file's path may depend on the project's folder.
            const auto variables = database.type == QMDatabaseType::sqlite
                                       ? QMDatabaseService::generateEnvVars(database, p.path)
                                       : generated[i];
            changed = qm::env::give(p.environmentVariables, variables, database, p.path) || changed;
        }
        if (changed) changes.push_back({p.id, std::move(previous)});
    }
    EnvSync outcome;
    if (changes.empty()) co_return outcome;
    outcome.changed = true;
    auto written = co_await writeEnvFiles(std::move(changes));
    for (const auto& failure : written.failures) {
        log(failure.logged());
        outcome.failure = (outcome.failure ? *outcome.failure + "; " : std::string()) + failure.reason;
    }
    emit(QMEvent::projectsChanged(config_.projects));
    // Some callers answer no command (an engine found on another port, a
    // login's password shared): the project's own log says it, unless the
    // caller says it there in its own words.
    for (const auto& failure : written.failures)
        if (tellsProjectLogs && project(failure.project))
            appendLog(failure.project, "[Quillmere] .env couldn't take the new values of the project's database, "
                                       "so the app still reads the old ones: " + failure.reason);
    co_return outcome;
}

// --- Logins

std::optional<std::string> QMDaemonService::loginPassword(QMDatabaseType type,
                                                          const std::optional<std::string>& login) const {
    if (!login || *login == kDefaultLogin || (type != QMDatabaseType::postgresql && type != QMDatabaseType::mysql))
        return std::nullopt;
    for (const auto& d : config_.databases)
        if (d.type == type && d.username == login && d.password && !d.password->empty()) return d.password;
    return std::nullopt;
}

qm::async<bool> QMDaemonService::shareLoginPassword(QMDatabase record) {
    if (!record.username || *record.username == kDefaultLogin ||
        (record.type != QMDatabaseType::postgresql && record.type != QMDatabaseType::mysql))
        co_return false;
    std::vector<QMDatabase> followers;
    for (const auto& d : config_.databases)
        if (d.id != record.id && d.type == record.type && d.username == record.username && d.password != record.password)
            followers.push_back(d);
    for (auto& follower : followers) {
        follower.password = record.password;
        updateDatabase(follower);
        emit(QMEvent::databaseChanged(follower));
        co_await syncEnvVars(follower);
    }
    co_return !followers.empty();
}
