#pragma once

// What the application tells the user about the kind of build a run performs:
// the full sentence for the overview and the short one for project rows. None
// for an ordinary rebuild.

#include "Services/Projects/Files/QMBuildExpectation.hpp"

#include <optional>
#include <string>

namespace QMBuildExpectationTexts {

inline std::optional<std::string> explanation(QMBuildExpectation expectation) {
    switch (expectation.value) {
    case QMBuildExpectation::firstBuild:
        return "First build \u2014 fetching dependencies and compiling from scratch. This can take a few minutes; "
               "later builds are much faster.";
    case QMBuildExpectation::toolchainChanged:
        return "New Swift toolchain \u2014 everything recompiles once with the new compiler. This build will be "
               "slower than usual.";
    case QMBuildExpectation::dependenciesChanged:
        return "Dependencies changed \u2014 recompiling the packages that moved. This build will be slower than usual.";
    case QMBuildExpectation::buildStateLost:
        return "SwiftPM\u2019s damaged build record was replaced, so everything recompiles once. This build will be "
               "slower than usual.";
    case QMBuildExpectation::incremental: break;
    }
    return std::nullopt;
}

inline std::optional<std::string> shortExplanation(QMBuildExpectation expectation) {
    switch (expectation.value) {
    case QMBuildExpectation::firstBuild: return "First build \u2014 this can take a few minutes";
    case QMBuildExpectation::toolchainChanged: return "New toolchain \u2014 slower build";
    case QMBuildExpectation::dependenciesChanged: return "Dependencies changed \u2014 slower build";
    case QMBuildExpectation::buildStateLost: return "Rebuilding everything \u2014 slower build";
    case QMBuildExpectation::incremental: break;
    }
    return std::nullopt;
}

}  // namespace QMBuildExpectationTexts
