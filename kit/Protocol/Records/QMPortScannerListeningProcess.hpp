#pragma once

// One process listening on a port; its pid is also its identity.

#include "Core/Json.hpp"

#include <cstdint>
#include <string>

struct QMPortScannerListeningProcess {
    std::int32_t pid = 0;
    std::string name;     // last path component of the process's command
    bool isRoot = false;  // runs as the user root

    bool operator==(const QMPortScannerListeningProcess&) const = default;
};

QM_JSON_FIELDS(QMPortScannerListeningProcess, QM_FIELD(QMPortScannerListeningProcess, pid),
               QM_FIELD(QMPortScannerListeningProcess, name), QM_FIELD(QMPortScannerListeningProcess, isRoot))
