#pragma once

// How much of a project's .build folder a cleaning removes: `clean` keeps the
// fetched dependencies, `reset` removes the whole folder. Travels as its text.

#include "Core/Json.hpp"

enum class QMBuildFolderDepth { clean, reset };

QM_JSON_ENUM(QMBuildFolderDepth, {QMBuildFolderDepth::clean, "clean"}, {QMBuildFolderDepth::reset, "reset"})
