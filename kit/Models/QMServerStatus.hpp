#pragma once

#include "Core/Json.hpp"

// The life-cycle state of a project's server. Travels as its text.
enum class QMServerStatus { stopped, starting, building, running, stopping, error };

QM_JSON_ENUM(QMServerStatus, {QMServerStatus::stopped, "stopped"}, {QMServerStatus::starting, "starting"},
             {QMServerStatus::building, "building"}, {QMServerStatus::running, "running"},
             {QMServerStatus::stopping, "stopping"}, {QMServerStatus::error, "error"})
