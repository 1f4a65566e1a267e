#pragma once

#include "Core/Json.hpp"

#include <cstdint>
#include <string>

// The `.test` host name under which a project's server is reached through the
// local reverse proxy. Plain data: the name is neither checked nor normalised.
struct QMDomain {
    QMUUID id;
    std::string hostname;         // e.g. "shop.test"
    std::int64_t targetPort = 0;  // port of the project server the name forwards to
    bool sslEnabled = false;      // also served over HTTPS

    bool operator==(const QMDomain&) const = default;
};

QM_JSON_FIELDS(QMDomain, QM_FIELD(QMDomain, id), QM_FIELD(QMDomain, hostname), QM_FIELD(QMDomain, targetPort),
               QM_FIELD(QMDomain, sslEnabled))
