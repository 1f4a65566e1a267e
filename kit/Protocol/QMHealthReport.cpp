/*
 * Turns a network status, or a failed proxy start, into the conflicts and warning texts of a
 * health report. The functions keep no state and can be called in any order.
 */
#include "QMHealthReport.hpp"

// Built during static initialization, so other files' static initializers must not count on it.
const std::string QMHealthReport::routingUpdateWarning =
    ".test routing is from an earlier version, or a system update unhooked it from nftables \u2014 re-enable it to "
    "repair: quillmere routing enable";

std::vector<QMPortConflict> QMHealthReport::portConflictsFor(const QMNetworkStatus& status, std::int64_t httpPort,
                                                             std::int64_t tlsPort) {
    // A port in use with no listed process therefore yields no conflict.
    if (status.conflictingProcesses.empty()) return {};
    // No attempt is made to tell which process holds which port: every
    // conflict names all of them.
    std::string heldBy;
    for (const auto& process : status.conflictingProcesses) {
        if (!heldBy.empty()) heldBy += ", ";
        heldBy += process.name + " (PID " + std::to_string(process.pid) + ")";
    }
    std::vector<QMPortConflict> conflicts;
    // The ports come from the arguments, not from the status's proxyHTTPPort and proxyTLSPort, so
    // a caller with moved ports must pass them.
    if (status.httpPortStatus.isInUse()) conflicts.push_back({httpPort, heldBy});
    if (status.httpsPortStatus.isInUse()) conflicts.push_back({tlsPort, heldBy});
    return conflicts;
}

std::vector<std::string> QMHealthReport::warningsFor(const QMNetworkStatus& status) {
    std::vector<std::string> warnings;
    if (status.testRoutingNeedsUpdate) warnings.push_back(routingUpdateWarning);
    if (status.testRoutingPortConflict) {
        // The port is optional even when the conflict flag is set; without it the text reads "DNS
        // port ?".
        std::string expected =
            status.testRoutingExpectedPort ? std::to_string(*status.testRoutingExpectedPort) : std::string("?");
        warnings.push_back("routing points at DNS port " + expected + " but DNS bound " +
                           std::to_string(status.dnsPort) + " \u2014 re-enable .test routing");
    }
    return warnings;
}

std::string QMHealthReport::proxyNotStartedWarning(std::int64_t port, const std::string& cause) {
    return "the proxy couldn\u2019t start on port " + std::to_string(port) + ": " + cause;
}
