#pragma once

// Connection variables given to a project's variables: what a database
// linked to it, or changed, gives the app.

#include "Models/Env/QMEnvironmentVariable.hpp"
#include "Models/Env/QMSQLiteProjectFile.hpp"
#include "Models/QMDatabase.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace qm::env {

// The variables with `key` that a change of "the" variable sets, so that
// every reader takes the new value: the last enabled one (a shell sourcing
// .env, and the server) and the first enabled one (Vapor's reader keeps the
// first value it meets), one index when they are the same; else the last one;
// none when no variable has the key. In list order.
inline std::vector<std::size_t> readIndices(const std::vector<QMEnvironmentVariable>& variables,
                                            std::string_view key) {
    std::optional<std::size_t> last, firstEnabled, lastEnabled;
    for (std::size_t i = 0; i < variables.size(); ++i) {
        if (variables[i].key != key) continue;
        last = i;
        if (!variables[i].isEnabled) continue;
        if (!firstEnabled) firstEnabled = i;
        lastEnabled = i;
    }
    if (!lastEnabled) return last ? std::vector<std::size_t>{*last} : std::vector<std::size_t>{};
    if (*firstEnabled == *lastEnabled) return {*lastEnabled};
    return {*firstEnabled, *lastEnabled};
}

// Gives `variables` the variables `given` (generated for `database` and the
// project's folder `projectFolder`): a key already there takes the new value
// (and keeps whether it is turned on), a missing one is added. A variable that
// already names the database's own SQLite file, maybe relative to the folder
// as its author wrote it, is kept as written. True when anything changed.
inline bool give(std::vector<QMEnvironmentVariable>& variables, const std::vector<QMEnvironmentVariable>& given,
                 const QMDatabase& database, const std::filesystem::path& projectFolder) {
    const auto file = database.sqliteFileURL(projectFolder);
    bool changed = false;
    for (const auto& variable : given) {
        // The entries the app's readers take: the last one turned on (a
        // shell, the server) and the first (Vapor's reader); else the last.
        const auto indices = readIndices(variables, variable.key);
        if (indices.empty()) {
            variables.push_back(variable);
            changed = true;
            continue;
        }
        for (const auto index : indices) {
            auto existing = variables.begin() + static_cast<std::ptrdiff_t>(index);
            if (file && QMSQLiteProjectFile::namesFile(existing->key, existing->value, projectFolder, *file)) {
                // Kept as written.
            } else if (existing->value != variable.value) {
                existing->value = variable.value;
                changed = true;
            }
        }
    }
    return changed;
}

}  // namespace qm::env
