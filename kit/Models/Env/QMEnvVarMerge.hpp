#pragma once

// Connection variables given to a project's variables: what a database
// linked to it, or changed, gives the app.

#include "Models/Env/QMEnvironmentVariable.hpp"
#include "Models/Env/QMSQLiteProjectFile.hpp"
#include "Models/QMDatabase.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

namespace qm::env {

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
        // The entry the app reads: the last one turned on (else the last).
        const auto index = QMEnvironmentVariable::effectiveIndex(variables, variable.key);
        if (!index) {
            variables.push_back(variable);
            changed = true;
            continue;
        }
        auto existing = variables.begin() + static_cast<std::ptrdiff_t>(*index);
        if (file && QMSQLiteProjectFile::namesFile(existing->key, existing->value, projectFolder, *file)) {
            // Kept as written.
        } else if (existing->value != variable.value) {
            existing->value = variable.value;
            changed = true;
        }
    }
    return changed;
}

}  // namespace qm::env
