#pragma once

// A guess, from file dates in the project's `.build` folder alone, whether the
// next build of a project will be slow.

#include "Models/QMServerLaunchOptions.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

// A value with one of the five cases below; compares by its case.
struct QMBuildExpectation {
    enum Value {
        firstBuild,           // no built executable of the target yet
        toolchainChanged,     // the compiler is newer than the newest build state
        dependenciesChanged,  // Package.resolved is newer than the newest build state
        buildStateLost,       // set by callers that saw the build state thrown away
        incremental,          // an ordinary rebuild
    };

    Value value = incremental;

    constexpr QMBuildExpectation(Value v) : value(v) {}
    bool operator==(const QMBuildExpectation&) const = default;

    // Every case but `incremental` means a long build.
    constexpr bool isSlow() const { return value != incremental; }

    // The guess for the next build of `executableTarget` in `configuration`.
    // `compiler` is the file whose dates tell when the toolchain was installed
    // (see compilerURL); none skips the toolchain test.
    static QMBuildExpectation expectation(const std::filesystem::path& projectFolder,
                                          const std::string& executableTarget,
                                          QMServerLaunchOptions::BuildConfiguration configuration,
                                          const std::optional<std::filesystem::path>& compiler);

    // The `swift-frontend` of the toolchain that builds the project: inside the
    // chosen toolchain folder, or, for the default toolchain, inside the
    // developer folder named by DEVELOPER_DIR, else beside the real file behind
    // `defaultSwift` (the default toolchain's `swift`). None when no candidate
    // exists; a chosen toolchain's path is returned without looking.
    static std::optional<std::filesystem::path> compilerURL(
        const std::optional<std::filesystem::path>& toolchainPath,
        const std::map<std::string, std::string>& environment,
        const std::filesystem::path& defaultSwift = "/usr/bin/swift");
};
