#pragma once

// A command with the id its sender chose; the reply carries the same id.

#include "Core/Json.hpp"
#include "Core/QMUUID.hpp"
#include "Protocol/QMDaemonCommand.hpp"

struct QMDaemonRequest {
    QMUUID id;  // a new random id for every request
    QMDaemonCommand command;
};

QM_JSON_FIELDS(QMDaemonRequest, QM_FIELD(QMDaemonRequest, id), QM_FIELD(QMDaemonRequest, command))
