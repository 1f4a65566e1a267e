#pragma once

// What a migration import should take over, as the user decided it.

#include "Core/Json.hpp"
#include "Core/QMUUID.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

struct QMMigrationChoices {
    std::map<QMUUID, std::string> pathOverrides;  // archive project id -> folder path to use instead
    std::set<QMUUID> excludedProjectIDs;          // archive projects left out
    std::vector<std::string> fallbackFolders;     // further folders to look in, in order

    bool operator==(const QMMigrationChoices&) const = default;
};

QM_JSON_FIELDS(QMMigrationChoices, QM_FIELD(QMMigrationChoices, pathOverrides),
               QM_FIELD(QMMigrationChoices, excludedProjectIDs), QM_FIELD(QMMigrationChoices, fallbackFolders))
