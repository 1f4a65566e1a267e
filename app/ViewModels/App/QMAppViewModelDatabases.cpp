// The database records: adding, changing, forgetting and removing them, the
// linked database of a project, whole engines and unique names.

#include "ViewModels/App/QMAppViewModel.hpp"

#include "Models/Env/QMEngineUse.hpp"
#include "Services/Databases/Engines/QMNewDatabaseSQL.hpp"
#include "Services/Backend/QMInProcessBackend.hpp"
#include "ViewModels/QMProperty.hpp"

#include <algorithm>
#include <cctype>

namespace {

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which a plain char can hold for bytes above 127.
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The name that comparisons go by: databaseName when it is set, otherwise the record's own name. A
// databaseName that is set but empty still wins over the name.
std::string engineName(const QMDatabase& database) { return database.databaseName.value_or(database.name); }

}  // namespace

// Appends without looking for a record with the same id, and sends the backend nothing, unlike
// updateDatabase.
void QMAppViewModel::addDatabase(QMDatabase database) {
    requireOwnerForChanges();
    databases_.push_back(std::move(database));
    qm::notifyProperty(this, &QMAppViewModel::databasesChanged);
    saveConfiguration();
}

// The records are taken by value because this is a coroutine: a reference could outlive its target
// once the body suspends at co_await.
qm::async<void> QMAppViewModel::addDatabaseRecords(std::vector<QMDatabase> records) {
    requireOwnerForChanges();
    for (const auto& record : records) databases_.push_back(record);
    qm::notifyProperty(this, &QMAppViewModel::databasesChanged);
    saveConfiguration();
    // The cast gives null both when there is no backend and when it is of another kind. In either
    // case the records stay in the list and the saved configuration, and nothing is awaited.
    if (auto* services = dynamic_cast<QMInProcessBackend*>(daemon_.get())) {
        auto backend = daemon_;  // held while the services store them
        co_await services->addDatabaseRecords(std::move(records));
    }
}

// Replaces the first record with the same id. When none matches, nothing is notified or saved
// here, but a backend is still sent the update.
void QMAppViewModel::updateDatabase(QMDatabase database) {
    requireOwnerForChanges();
    for (auto& stored : databases_)
        if (stored.id == database.id) {
            // Copied, not moved, because the command after the loop still needs the record.
            stored = database;
            qm::notifyProperty(this, &QMAppViewModel::databasesChanged);
            saveConfiguration();
            break;
        }
    if (daemon_) sendInBackground(QMDaemonCommand::updateDatabase(std::move(database)));
}

void QMAppViewModel::noteEnginePortMoves(const std::vector<EnginePortMove>& moves) {
    bool changed = false;
    // The call stands left of the || so that it runs for each move. With the operands swapped, the
    // first change would short-circuit the rest and their ports would go unrecorded.
    for (const auto& move : moves) changed = qm::noteEnginePortMove(enginePortMoves_, move) || changed;
    if (changed) qm::notifyProperty(this, &QMAppViewModel::databasesChanged);
}

// Touches just this side's record: there is no owner check and no command to the backend, and an
// unknown id does nothing. The error message is cleared whatever status is passed.
void QMAppViewModel::setDatabaseStatusLocally(const QMUUID& id, QMDatabaseStatus status) {
    for (auto& stored : databases_)
        if (stored.id == id) {
            stored.status = status;
            qm::notifyProperty(this, &QMAppViewModel::databasesChanged);
            stored.errorMessage.reset();
            qm::notifyProperty(this, &QMAppViewModel::databasesChanged);
            saveConfiguration();
            return;
        }
}

void QMAppViewModel::forgetDatabases(const std::set<QMUUID>& ids) {
    // Comes before the owner check, so an observer who passes no ids gets a quiet return instead
    // of a refusal.
    if (ids.empty()) return;
    requireOwnerForChanges();
    auto list = databases_;
    std::erase_if(list, [&](const QMDatabase& d) { return ids.count(d.id) > 0; });
    setDatabases(std::move(list));
    // With a backend the ids are sent and this method leaves the project links alone. Without one
    // it has to clear the links itself, in the loop below.
    if (daemon_) {
        sendInBackground(QMDaemonCommand::forgetDatabases(std::vector<QMUUID>(ids.begin(), ids.end())));
        return;
    }
    // Goes by index and copies the project because setProjects is given a whole new list inside
    // the loop, so a reference or iterator into the old one could dangle.
    for (std::size_t i = 0; i < projects_.size(); ++i) {
        auto project = projects_[i];
        bool changed = false;
        // The comma keeps both actions under the one condition. A project whose databaseID is in
        // the set but whose redisID is not loses the first link and keeps the second.
        if (project.databaseID && ids.count(*project.databaseID)) project.databaseID.reset(), changed = true;
        if (project.redisID && ids.count(*project.redisID)) project.redisID.reset(), changed = true;
        if (!changed) continue;
        auto list = projects_;
        list[i] = project;
        setProjects(std::move(list));
    }
    saveConfiguration();
}

void QMAppViewModel::removeDatabase(const QMDatabase& database) {
    // Dropping a database is destructive: an observer refuses it.
    requireOwnerForChanges();
    auto list = databases_;
    std::erase_if(list, [&](const QMDatabase& d) { return d.id == database.id; });
    setDatabases(std::move(list));
    if (daemon_) sendInBackground(QMDaemonCommand::removeDatabase(database.id));
    else saveConfiguration();
}

// With a backend, one command covers the whole engine type and the records are not touched here.
// Otherwise the records of that type are rewritten one at a time, and those in error keep that
// status.
qm::async<void> QMAppViewModel::stopEngine(QMDatabaseType type) {
    requireOwnerForChanges();
    auto backend = daemon_;
    if (backend) {
        auto command = QMDaemonCommand::stopEngine(type);
        co_await backend->send(std::move(command));
        co_return;
    }
    // Without services nothing runs here: the records settle as stopped.
    for (auto database : databases_) {
        if (database.type != type || database.status == QMDatabaseStatus::error) continue;
        if (database.status == QMDatabaseStatus::stopped) continue;
        database.status = QMDatabaseStatus::stopped;
        updateDatabase(database);
    }
}

// Hands back a copy, so changing it does not alter the stored record. A link whose id matches no
// record gives the same empty result as no link at all.
std::optional<QMDatabase> QMAppViewModel::database(const QMProject& project) const {
    if (!project.databaseID) return std::nullopt;
    for (const auto& database : databases_)
        if (database.id == *project.databaseID) return database;
    return std::nullopt;
}

std::optional<QMDatabase> QMAppViewModel::redis(const QMProject& project) const {
    if (!project.redisID) return std::nullopt;
    for (const auto& database : databases_)
        if (database.id == *project.redisID) return database;
    return std::nullopt;
}

// Letter case is ignored and the type must match: "Shop" clashes with "shop" of the same type, but
// not with a "shop" of another type.
bool QMAppViewModel::databaseExists(const std::string& name, QMDatabaseType type) const {
    const auto wanted = lowercased(name);
    for (const auto& database : databases_)
        if (database.type == type && lowercased(engineName(database)) == wanted) return true;
    return false;
}

// Cleans the base name, then tries numbered forms until one is free among the records of this
// type. "Café-1" becomes "caf__1": one underscore for the two-byte é, one for the hyphen.
std::string QMAppViewModel::uniqueDatabaseName(const std::string& base, QMDatabaseType type) const {
    std::string normalised;
    // One "_" per character that is not a lower-case letter or a digit after
    // lower-casing; a multi-byte character counts once.
    const std::string lower = lowercased(base);
    for (std::size_t i = 0; i < lower.size();) {
        unsigned char c = static_cast<unsigned char>(lower[i]);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            normalised.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        normalised.push_back('_');
        // Reads the character's length from its UTF-8 lead byte: 0xC3 shifted right by 5 is 0x6,
        // so two bytes. A stray continuation byte counts as one, so the loop always moves on. A
        // character cut off at the end may carry i past the size, which simply ends the loop.
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        i += length;
    }
    // Within the engine's limit, the number included.
    for (int n = 1;; ++n) {
        auto candidate = qm::sql::numberedName(type, normalised, n);
        if (!databaseExists(candidate, type)) return candidate;
    }
}

// Carries a status over to the other records on the same engine, skipping the given record itself.
// With a backend it does nothing.
void QMAppViewModel::setEngineStatus(const QMDatabase& database, QMDatabaseStatus status) {
    if (daemon_) return;
    for (auto copy : QMEngineUse::databases(database, databases_)) {
        if (copy.id == database.id) continue;
        // A record in error keeps it unless its engine is seen running.
        auto settled = copy.settled(status);
        // Writing back just the records that changed spares a notification and a save for the
        // others.
        if (settled != copy) updateDatabase(settled);
    }
}

// Returns the record from the backend's reply without adding it to the list here. A missing
// backend and a reply of another kind both end in QMDaemonUnsupported; a null get_if marks the
// second case.
qm::async<QMDatabase> QMAppViewModel::daemonCreateDatabase(std::string name, QMDatabaseType type,
                                                           std::optional<std::int64_t> port,
                                                           std::optional<std::string> username,
                                                           std::optional<std::string> password) {
    requireOwnerForChanges();
    auto backend = daemon_;
    if (!backend) throw QMDaemonUnsupported("Database creation");
    auto command = QMDaemonCommand::createDatabase(std::move(name), type, port, std::move(username), std::move(password));
    auto result = co_await backend->send(std::move(command));
    if (auto* database = std::get_if<QMDaemonResult::Database>(&result.value)) co_return database->_0;
    throw QMDaemonUnsupported("Database creation");
}

// Of the project, just the id is sent. The returned project is the backend's version, and it is
// not stored here.
qm::async<QMProject> QMAppViewModel::daemonProvisionDatabase(QMDatabaseType type, bool isRedis, QMProject project,
                                                             std::optional<std::string> username,
                                                             std::optional<std::string> password) {
    requireOwnerForChanges();
    auto backend = daemon_;
    if (!backend) throw QMDaemonUnsupported("Database provisioning");
    auto command =
        QMDaemonCommand::provisionDatabase(project.id, type, isRedis, std::move(username), std::move(password));
    auto result = co_await backend->send(std::move(command));
    if (auto* provisioned = std::get_if<QMDaemonResult::Project>(&result.value)) co_return provisioned->_0;
    throw QMDaemonUnsupported("Database provisioning");
}
