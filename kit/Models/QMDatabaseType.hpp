#pragma once

#include "Core/Json.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

// The engine of a database. Travels as its lower-case text.
enum class QMDatabaseType { postgresql, mysql, sqlite, redis };

QM_JSON_ENUM(QMDatabaseType, {QMDatabaseType::postgresql, "postgresql"}, {QMDatabaseType::mysql, "mysql"},
             {QMDatabaseType::sqlite, "sqlite"}, {QMDatabaseType::redis, "redis"})

namespace qm {

inline constexpr std::array<QMDatabaseType, 4> allDatabaseTypes{QMDatabaseType::postgresql, QMDatabaseType::mysql,
                                                                QMDatabaseType::sqlite, QMDatabaseType::redis};

// The engine's name as shown to the user ("PostgreSQL").
std::string_view displayName(QMDatabaseType type);
// The engine's usual TCP port; 0 for SQLite, which has no server.
std::int64_t defaultPort(QMDatabaseType type);
// The name of the symbol shown beside the engine.
std::string_view systemImage(QMDatabaseType type);
// The engine's data folder below the state folder ("postgresql/data"); for
// SQLite the folder of the database files.
std::filesystem::path dataDirectory(QMDatabaseType type);

}  // namespace qm
