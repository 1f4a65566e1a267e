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
    // The port the catcher was asked for (the setting, else QM_MAIL_PORT, else
    // 1025); `port` differs from it when that port was taken. Absent from
    // owners that don't say.
    std::optional<std::int64_t> requestedPort;
};

QM_JSON_FIELDS(QMMailStatus, QM_FIELD(QMMailStatus, isRunning), QM_FIELD(QMMailStatus, port),
               QM_FIELD(QMMailStatus, isEnabled), QM_FIELD(QMMailStatus, startError),
               QM_FIELD(QMMailStatus, requestedPort))
