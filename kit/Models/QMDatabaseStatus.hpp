#pragma once

#include "Core/Json.hpp"

// The last known state of a database. Travels as its text.
enum class QMDatabaseStatus { stopped, starting, running, stopping, error };

QM_JSON_ENUM(QMDatabaseStatus, {QMDatabaseStatus::stopped, "stopped"}, {QMDatabaseStatus::starting, "starting"},
             {QMDatabaseStatus::running, "running"}, {QMDatabaseStatus::stopping, "stopping"},
             {QMDatabaseStatus::error, "error"})
