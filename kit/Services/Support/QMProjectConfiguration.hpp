#pragma once

#include "Core/Json.hpp"
#include "Models/QMDatabase.hpp"
#include "Models/QMProject.hpp"

#include <cstdint>
#include <vector>

// The content of config.json: the projects and databases that the services
// manage, in the order the owner keeps them. A new configuration is version 1
// with no projects and no databases.
struct QMProjectConfiguration {
    std::int64_t version = 1;  // read as any integer, not tested
    std::vector<QMProject> projects;
    std::vector<QMDatabase> databases;

    bool operator==(const QMProjectConfiguration&) const = default;
};

QM_JSON_FIELDS(QMProjectConfiguration, QM_FIELD(QMProjectConfiguration, version),
               QM_FIELD(QMProjectConfiguration, projects), QM_FIELD(QMProjectConfiguration, databases))
