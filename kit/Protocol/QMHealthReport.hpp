#pragma once

// A diagnosis of the network services: which proxy ports other programs hold
// and what the user should repair.

#include "Core/Json.hpp"
#include "Protocol/QMNetworkStatus.hpp"

#include <cstdint>
#include <string>
#include <vector>

// One proxy port held by another program.
struct QMPortConflict {
    std::int64_t port = 0;  // the proxy's HTTP or HTTPS port (7080 or 7443 unless moved)
    std::string heldBy;     // "nginx (PID 812), httpd (PID 90)"

    bool operator==(const QMPortConflict&) const = default;
};

struct QMHealthReport {
    bool dnsRunning = false;
    bool proxyRunning = false;
    bool testRoutingEnabled = false;
    bool resolverInstalled = false;  // the resolver drop-in names the responder's current port
    std::vector<QMPortConflict> portConflicts;
    std::vector<std::string> warnings;

    static const std::string routingUpdateWarning;

    // A conflict for each proxy port that is in use (HTTP first), each naming
    // the port the proxy is configured for and every conflicting process; none
    // when no process is listed.
    static std::vector<QMPortConflict> portConflictsFor(const QMNetworkStatus& status, std::int64_t httpPort = 7080,
                                                        std::int64_t tlsPort = 7443);
    // What the health report says when the proxy could not start: the port and why.
    static std::string proxyNotStartedWarning(std::int64_t port, const std::string& cause);
    // The routing warnings of the status, the update warning first.
    static std::vector<std::string> warningsFor(const QMNetworkStatus& status);
};

template <>
struct std::hash<QMPortConflict> {
    std::size_t operator()(const QMPortConflict& c) const noexcept {
        return std::hash<std::int64_t>{}(c.port) * 31 + std::hash<std::string>{}(c.heldBy);
    }
};

QM_JSON_FIELDS(QMPortConflict, QM_FIELD(QMPortConflict, port), QM_FIELD(QMPortConflict, heldBy))
QM_JSON_FIELDS(QMHealthReport, QM_FIELD(QMHealthReport, dnsRunning), QM_FIELD(QMHealthReport, proxyRunning),
               QM_FIELD(QMHealthReport, testRoutingEnabled), QM_FIELD(QMHealthReport, resolverInstalled),
               QM_FIELD(QMHealthReport, portConflicts), QM_FIELD(QMHealthReport, warnings))
