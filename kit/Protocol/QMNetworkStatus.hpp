#pragma once

// The state of the local network services: DNS responder, reverse proxy,
// system .test routing, and the proxy's two ports.

#include "Core/Json.hpp"
#include "Protocol/Records/QMPortAvailability.hpp"
#include "Protocol/Records/QMPortScannerListeningProcess.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct QMNetworkStatus {
    bool dnsRunning = false;
    std::int64_t dnsPort = 0;  // the UDP port the responder is bound to
    bool proxyRunning = false;
    bool proxyTLSRunning = false;
    bool testRoutingEnabled = false;       // installed, current, and pointing at dnsPort
    bool testRoutingPortConflict = false;  // installed but pointing at another DNS port
    std::optional<std::int64_t> testRoutingExpectedPort;  // the DNS port the installed routing names
    QMPortAvailability httpPortStatus = QMPortAvailability::available();   // the proxy's HTTP port
    QMPortAvailability httpsPortStatus = QMPortAvailability::available();  // the proxy's HTTPS port
    // Listeners of an in-use proxy port: at most `maxConflictingProcesses`,
    // each name cut to `maxProcessNameCharacters`, so that a program forked
    // into thousands of listeners still leaves the status within its frame.
    std::vector<QMPortScannerListeningProcess> conflictingProcesses;
    static constexpr std::size_t maxConflictingProcesses = 16;
    static constexpr std::size_t maxProcessNameCharacters = 64;
    bool testRoutingNeedsUpdate = false;  // installed, but its redirect is not the current one
    // The ports the proxy listens on (QM_PROXY_HTTP_PORT and QM_PROXY_TLS_PORT
    // move them); absent from an owner that does not tell, which means 7080 and 7443.
    std::optional<std::int64_t> proxyHTTPPort;
    std::optional<std::int64_t> proxyTLSPort;
};

QM_JSON_FIELDS(QMNetworkStatus, QM_FIELD(QMNetworkStatus, dnsRunning), QM_FIELD(QMNetworkStatus, dnsPort),
               QM_FIELD(QMNetworkStatus, proxyRunning), QM_FIELD(QMNetworkStatus, proxyTLSRunning),
               QM_FIELD(QMNetworkStatus, testRoutingEnabled), QM_FIELD(QMNetworkStatus, testRoutingPortConflict),
               QM_FIELD(QMNetworkStatus, testRoutingExpectedPort), QM_FIELD(QMNetworkStatus, httpPortStatus),
               QM_FIELD(QMNetworkStatus, httpsPortStatus), QM_FIELD(QMNetworkStatus, conflictingProcesses),
               QM_FIELD(QMNetworkStatus, testRoutingNeedsUpdate), QM_FIELD(QMNetworkStatus, proxyHTTPPort),
               QM_FIELD(QMNetworkStatus, proxyTLSPort))
