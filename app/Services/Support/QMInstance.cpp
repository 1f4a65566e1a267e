/*
 * Builds a label for the running program from where its executable lies and its pid. Fixed install
 * locations are tried first, then a walk up the parent folders looks for a build tree. The pid
 * tells apart copies run from the same place.
 */
#include "Services/Support/QMInstance.hpp"

#include "Core/Files/QMPathContainment.hpp"
#include "Core/QMSupportDirectory.hpp"

#include <unistd.h>

namespace fs = std::filesystem;

std::string QMInstance::source(const fs::path& executable, const fs::path& home) {
    const auto path = executable.lexically_normal();
    // An empty home would leave the relative path ".local", so it is not compared at all.
    const bool inLocal = !home.empty() && qm::file::isInside(path, (home / ".local").lexically_normal());
    if (qm::file::isInside(path, "/usr") || qm::file::isInside(path, "/opt") || inLocal) return "Installed";
    // A build tree: the program sits one or more folders below the folder
    // that holds CMakeCache.txt; the label names the folder around the tree.
    for (auto folder = path.parent_path(); !folder.empty() && folder != folder.root_path();
         folder = folder.parent_path()) {
        std::error_code error;
        if (fs::exists(folder / "CMakeCache.txt", error)) {
            // With the cache file in /src/app/build, the program /src/app/build/bin/prog answers
            // "app".
            auto name = folder.parent_path().filename().string();
            return name.empty() ? "Local" : name;
        }
    }
    return "Local";
}

std::string QMInstance::source() {
    std::error_code error;
    auto executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return "Local";
    return source(executable, qm::homeDirectory());
}

int QMInstance::processID() { return static_cast<int>(::getpid()); }

std::string QMInstance::label() { return source() + " \u00B7 " + std::to_string(processID()); }
