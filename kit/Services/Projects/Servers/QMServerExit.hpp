#pragma once

#include "Models/QMServerStatus.hpp"
#include "Services/Projects/Files/QMProjectReachability.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What the end of a project's server means: the final server state, the
// console line and the error message, from the exit status and whether the
// project folder is still there. A vanished folder always reads as a stop; a
// failure after the package manager could not fetch the packages says so, and
// so does one on build products made before the project moved.
struct QMServerExit {
    struct Outcome {
        QMServerStatus status = QMServerStatus::stopped;
        std::string logLine;
        std::optional<std::string> errorMessage;
        bool operator==(const Outcome&) const = default;
    };

    static Outcome outcome(std::int32_t exitCode, const QMProjectReachability::Status& reachability,
                           bool packagesUnfetched = false);
    // The console line of a build folder cleaned because its products were
    // made before the project moved; the project is then built again.
    static constexpr std::string_view movedBuildFolderCleanedLine =
        "[Quillmere cleaned the build folder: it was made before the project moved. Building afresh.]";
    // A build that failed on products made in the project's old folder, whose
    // build folder was cleaned since (or could not be, with `cleanFailure`).
    static Outcome movedBuildFolder(std::int32_t exitCode, const std::optional<std::string>& cleanFailure);
};
