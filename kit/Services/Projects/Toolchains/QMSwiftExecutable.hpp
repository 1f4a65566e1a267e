#pragma once

#include <filesystem>
#include <optional>

// The `swift` program of a toolchain: /usr/bin/swift without a toolchain
// folder, else the folder's usr/bin/swift. Whether the file exists shows up
// later, as a launch failure.
struct QMSwiftExecutable {
    static std::filesystem::path url(const std::optional<std::filesystem::path>& toolchainPath) {
        if (!toolchainPath) return "/usr/bin/swift";
        return *toolchainPath / "usr" / "bin" / "swift";
    }
};
