#include "Services/Support/QMInstance.hpp"

#include "Core/QMSupportDirectory.hpp"

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

bool isWithin(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

}  // namespace

std::string QMInstance::source(const fs::path& executable, const fs::path& home) {
    const auto path = executable.lexically_normal();
    const bool inLocal = !home.empty() && isWithin(path, (home / ".local").lexically_normal());
    if (isWithin(path, "/usr") || isWithin(path, "/opt") || inLocal) return "Installed";
    // A build tree: the program sits one or more folders below the folder
    // that holds CMakeCache.txt; the label names the folder around the tree.
    for (auto folder = path.parent_path(); !folder.empty() && folder != folder.root_path();
         folder = folder.parent_path()) {
        std::error_code error;
        if (fs::exists(folder / "CMakeCache.txt", error)) {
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
