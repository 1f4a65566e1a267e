/*
 * Answers questions about an engine from plain lists of databases and projects, keeping no state.
 * engines() sorts the databases into one bucket per type, and an Engine then works out its status,
 * representative and port from its bucket at each call. databases() and projects() match by type
 * as well, with SQLite as the exception in both.
 */
#include "Models/Env/QMEngineUse.hpp"

#include "Core/QMPreferenceStore.hpp"

#include <algorithm>
#include <set>
#include <string>

QMDatabaseStatus QMEngineUse::Engine::status() const {
    std::set<QMDatabaseStatus> present;
    for (const auto& d : databases) present.insert(d.status);
    // The order of this list is the priority: one starting database among running ones makes the
    // engine read as starting.
    for (auto s : {QMDatabaseStatus::starting, QMDatabaseStatus::stopping, QMDatabaseStatus::running,
                   QMDatabaseStatus::error})
        if (present.contains(s)) return s;
    return QMDatabaseStatus::stopped;
}

std::optional<QMDatabase> QMEngineUse::Engine::representative() const {
    if (databases.empty()) return std::nullopt;
    auto running = std::find_if(databases.begin(), databases.end(),
                                [](const QMDatabase& d) { return d.status == QMDatabaseStatus::running; });
    return running != databases.end() ? *running : databases.front();
}

std::optional<std::int64_t> QMEngineUse::Engine::port() const {
    if (!hasServer()) return std::nullopt;
    auto r = representative();
    if (!r) return std::nullopt;
    return r->port;
}

std::vector<QMEngineUse::Engine> QMEngineUse::engines(const std::vector<QMDatabase>& databases) {
    std::vector<Engine> result;
    for (const auto& d : databases) {
        auto it = std::find_if(result.begin(), result.end(), [&](const Engine& e) { return e.type == d.type; });
        if (it == result.end()) {
            result.push_back(Engine{d.type, {}});
            // push_back may move the elements and makes the old end iterator invalid, so the
            // iterator is taken anew.
            it = result.end() - 1;
        }
        it->databases.push_back(d);
    }
    return result;
}

std::vector<QMDatabase> QMEngineUse::databases(const QMDatabase& database,
                                               const std::vector<QMDatabase>& databases) {
    // For SQLite the given record comes back even when the list lacks it; for other types the
    // result holds just what the list holds.
    if (database.type == QMDatabaseType::sqlite) return {database};
    std::vector<QMDatabase> result;
    for (const auto& d : databases)
        if (d.type == database.type) result.push_back(d);
    return result;
}

std::vector<QMProject> QMEngineUse::projects(QMDatabaseType type, const std::vector<QMProject>& projects,
                                             const std::vector<QMDatabase>& databases) {
    if (type == QMDatabaseType::sqlite) return {};
    std::set<QMUUID> ids;
    for (const auto& d : databases)
        if (d.type == type) ids.insert(d.id);
    std::vector<QMProject> result;
    for (const auto& p : projects) {
        // One condition for both links, so a project whose two links both match is still listed
        // once.
        if ((p.databaseID && ids.contains(*p.databaseID)) || (p.redisID && ids.contains(*p.redisID)))
            result.push_back(p);
    }
    return result;
}

bool QMEngineUse::startsAtLogin(const QMPreferenceStore& store) {
    auto value = store.object(std::string(startAtLoginKey));
    // The type test comes before the read, so a stored string or number counts as false.
    return value && value->is_boolean() && value->get<bool>();
}
