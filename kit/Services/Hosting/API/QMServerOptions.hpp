#pragma once

// The machine options of a site's runtime, chosen in the publish sheet and
// sent to the hosting service only when they differ from the standard ones.

#include <string>

struct QMServerOptions {
    int memoryMB = 512;
    int cpus = 1;
    std::string cpuKind = "shared";
    std::string region = "iad";
    int machineCount = 1;
    bool alwaysOn = false;
    bool dedicatedIPv4 = false;

    // 512 MB, 1 shared processor, region "iad", one machine, not always on,
    // no IPv4 address of its own.
    static const QMServerOptions& standard();
    // True when any field differs from standard().
    bool isNonDefault() const { return *this != standard(); }

    // The body of the options request: the seven fields in order, then
    // "apply", as compact JSON.
    std::string requestBody(bool apply) const;

    bool operator==(const QMServerOptions&) const = default;
};
