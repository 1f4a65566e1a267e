#pragma once

#include "Core/Json.hpp"
#include "Models/QMServerStatus.hpp"

#include <cstdint>
#include <optional>
#include <string>

// The live state of one project's server. Kept in memory by the owner of the
// services and sent to the application; never stored in config.json.
struct QMServer {
    QMUUID id;
    QMServerStatus status = QMServerStatus::stopped;
    std::int64_t port = 0;
    std::optional<std::int32_t> pid;          // while a process exists
    std::optional<QMDate> startedAt;          // when the running process was started
    std::optional<std::string> errorMessage;  // the last failure, shown with `error`

    bool operator==(const QMServer&) const = default;
};

QM_JSON_FIELDS(QMServer, QM_FIELD(QMServer, id), QM_FIELD(QMServer, status), QM_FIELD(QMServer, port),
               QM_FIELD(QMServer, pid), QM_FIELD(QMServer, startedAt), QM_FIELD(QMServer, errorMessage))
