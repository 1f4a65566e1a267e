#pragma once

#include "Models/QMServerStatus.hpp"
#include "Services/Projects/Files/QMProjectReachability.hpp"

#include <cstdint>
#include <optional>
#include <string>

// What the end of a project's server means: the final server state, the
// console line and the error message, from the exit status and whether the
// project folder is still there. A vanished folder always reads as a stop; a
// failure after the package manager could not fetch the packages says so.
struct QMServerExit {
    struct Outcome {
        QMServerStatus status = QMServerStatus::stopped;
        std::string logLine;
        std::optional<std::string> errorMessage;
        bool operator==(const Outcome&) const = default;
    };

    static Outcome outcome(std::int32_t exitCode, const QMProjectReachability::Status& reachability,
                           bool packagesUnfetched = false);
};
