#pragma once

#include "Models/QMDatabase.hpp"
#include "Models/QMDatabaseStatus.hpp"
#include "Models/QMDatabaseType.hpp"
#include "Models/QMProject.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

class QMPreferenceStore;

// Databases of one engine type share one engine process (SQLite files stand
// alone). This is the one place that knows it: it groups databases by engine
// and answers for an engine as a whole.
struct QMEngineUse {
    QMEngineUse() = delete;

    // A Boolean setting: start the engines of the configured databases when
    // the services start at login.
    static constexpr std::string_view startAtLoginKey = "qm.autoStartDatabases";

    // One engine type with its databases, in the order of the grouped list.
    struct Engine {
        QMDatabaseType type = QMDatabaseType::postgresql;
        std::vector<QMDatabase> databases;

        bool operator==(const Engine&) const = default;

        QMDatabaseType id() const { return type; }
        bool hasServer() const { return type != QMDatabaseType::sqlite; }
        // starting, stopping, running, error: the first that any database
        // has; stopped otherwise.
        QMDatabaseStatus status() const;
        // The first running database, else the first one.
        std::optional<QMDatabase> representative() const;
        // The representative's port; none for SQLite and without databases.
        std::optional<std::int64_t> port() const;
    };

    // One engine per type present, in the order each type first occurs.
    static std::vector<Engine> engines(const std::vector<QMDatabase>& databases);
    // The databases that start and stop together with `database`.
    static std::vector<QMDatabase> databases(const QMDatabase& database,
                                             const std::vector<QMDatabase>& databases);
    // The projects linked (database or Redis) to a database of that engine.
    static std::vector<QMProject> projects(QMDatabaseType type, const std::vector<QMProject>& projects,
                                           const std::vector<QMDatabase>& databases);
    // Whether engines start at login: the setting when it is a Boolean, else false.
    static bool startsAtLogin(const QMPreferenceStore& store);
};
