/*
 * Supplies the shared standard machine options and turns a set of options into the JSON text of
 * the options request.
 */
#include "Services/Hosting/API/QMServerOptions.hpp"

#include <nlohmann/json.hpp>

const QMServerOptions& QMServerOptions::standard() {
    static const QMServerOptions options{};
    return options;
}

std::string QMServerOptions::requestBody(bool apply) const {
    // An ordered object keeps the members in the order the service documents.
    nlohmann::ordered_json body;
    body["memoryMB"] = memoryMB;
    body["cpus"] = cpus;
    body["cpuKind"] = cpuKind;
    body["region"] = region;
    body["machineCount"] = machineCount;
    body["alwaysOn"] = alwaysOn;
    body["dedicatedIPv4"] = dedicatedIPv4;
    body["apply"] = apply;
    // The replace handler swaps invalid UTF-8 in cpuKind or region for a replacement character;
    // the default one would throw.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
