#pragma once

// The daemon's answer to one request, carrying that request's id; also the
// envelope of every event, whose id is that of a subscription (tell events
// from replies by the result case `event`, not by the id).

#include "Core/Json.hpp"
#include "Core/QMUUID.hpp"
#include "Protocol/QMDaemonResult.hpp"

struct QMDaemonResponse {
    QMUUID id;
    QMDaemonResult result;
};

QM_JSON_FIELDS(QMDaemonResponse, QM_FIELD(QMDaemonResponse, id), QM_FIELD(QMDaemonResponse, result))
