#pragma once

// The state of the mail catcher.

#include "Core/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>

struct QMMailStatus {
    bool isRunning = false;  // the SMTP catcher is listening
    std::int64_t port = 0;
    bool isEnabled = true;  // switched on in the settings
    std::optional<std::string> startError;  // the last failure to start
};

QM_JSON_FIELDS(QMMailStatus, QM_FIELD(QMMailStatus, isRunning), QM_FIELD(QMMailStatus, port),
               QM_FIELD(QMMailStatus, isEnabled), QM_FIELD(QMMailStatus, startError))
