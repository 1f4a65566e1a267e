#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

// The `swift` program of a toolchain: the default one without a toolchain
// folder, else the folder's usr/bin/swift. Whether the file exists shows up
// later, as a launch failure.
//
// On Linux the default `swift` is the one found on PATH, with the links that
// lead to it resolved (so that it names the toolchain it belongs to), and
// /usr/bin/swift only when PATH has none.
struct QMSwiftExecutable {
    static std::filesystem::path url(const std::optional<std::filesystem::path>& toolchainPath) {
        if (!toolchainPath) return defaultSwift();
        return *toolchainPath / "usr" / "bin" / "swift";
    }

    static std::filesystem::path defaultSwift() {
        const char* path = std::getenv("PATH");
        if (auto found = onSearchPath(path ? path : "")) return *found;
        return "/usr/bin/swift";
    }

    // The first executable `swift` in the folders of a PATH value (absolute
    // folders only), resolved; none when there is none.
    static std::optional<std::filesystem::path> onSearchPath(std::string_view searchPath) {
        while (!searchPath.empty()) {
            const auto colon = searchPath.find(':');
            const std::string_view part = searchPath.substr(0, colon);
            searchPath = colon == std::string_view::npos ? std::string_view{} : searchPath.substr(colon + 1);
            if (part.empty() || part.front() != '/') continue;
            const auto swift = std::filesystem::path(part) / "swift";
            std::error_code error;
            if (!std::filesystem::is_regular_file(swift, error) || ::access(swift.c_str(), X_OK) != 0) continue;
            return resolved(swift);
        }
        return std::nullopt;
    }

    // Follows the links that lead to a program as long as they lead to another
    // file of the same name: /usr/local/bin/swift -> /opt/swift/usr/bin/swift
    // stops there, before the link to the driver program the toolchain's own
    // `swift` is (the driver acts by the name it is run under). The folder is
    // given with its own links resolved.
    static std::filesystem::path resolved(std::filesystem::path program) {
        for (int hop = 0; hop < 40; ++hop) {
            std::error_code error;
            if (!std::filesystem::is_symlink(program, error)) break;
            auto target = std::filesystem::read_symlink(program, error);
            if (error) break;
            if (target.is_relative()) target = program.parent_path() / target;
            if (target.filename() != program.filename()) break;
            program = target.lexically_normal();
        }
        std::error_code error;
        auto folder = std::filesystem::canonical(program.parent_path(), error);
        return error ? program : folder / program.filename();
    }
};
