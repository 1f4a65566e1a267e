#pragma once

// Why a server stopped working, and the headline that tells it.

#include <string>

struct QMServerFailure {
    enum class Kind { buildFailed, didNotStart, crashed };
    Kind kind = Kind::crashed;
    std::string detail;
    bool operator==(const QMServerFailure&) const = default;

    // "<name>’s build failed.", "<name> didn’t start.", "<name> stopped unexpectedly."
    std::string title(const std::string& projectName) const {
        switch (kind) {
            case Kind::buildFailed: return projectName + "\u2019s build failed.";
            case Kind::didNotStart: return projectName + " didn\u2019t start.";
            case Kind::crashed: break;
        }
        return projectName + " stopped unexpectedly.";
    }
};
