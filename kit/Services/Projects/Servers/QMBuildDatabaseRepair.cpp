/*
 * Works from one line of build output to one deletion. `damagedDatabase` first looks for fixed
 * phrases, so ordinary lines end early without touching the disk, then takes the quoted path and
 * tests it by its text and by its resolved location. `repair` deletes only a path that came
 * through those tests. File system errors arrive as error codes and lead to no deletion.
 */
#include "Services/Projects/Servers/QMBuildDatabaseRepair.hpp"

#include <system_error>

namespace fs = std::filesystem;

namespace {

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// `path` lies strictly inside `folder` (both already made absolute and resolved).
bool isInside(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // trailing separator of the folder
        if (p == path.end() || *p != *f) return false;
    }
    // The folder itself does not count: "/p/.build" ends together with the folder "/p/.build",
    // while "/p/.build/debug" still has a part left.
    return p != path.end();
}

}  // namespace

namespace QMBuildDatabaseRepair {

std::optional<fs::path> damagedDatabase(std::string_view line, const fs::path& projectFolder) {
    if (!contains(line, "unable to attach DB")) return std::nullopt;
    if (!contains(line, "database disk image is malformed") && !contains(line, "file is not a database"))
        return std::nullopt;
    constexpr std::string_view marker = "build database \"";
    const auto start = line.find(marker);
    if (start == std::string_view::npos) return std::nullopt;
    const auto rest = line.substr(start + marker.size());
    const auto end = rest.find('"');
    if (end == std::string_view::npos || end == 0) return std::nullopt;

    std::error_code ec;
    fs::path reported(std::string(rest.substr(0, end)));
    if (reported.is_relative()) reported = fs::absolute(reported, ec);
    if (ec) return std::nullopt;
    // Dots are folded before the name checks, so "/p/.build/x/../build.db" is judged as
    // "/p/.build/build.db".
    const fs::path standardized = reported.lexically_normal();
    if (standardized.filename() != "build.db") return std::nullopt;
    bool hasBuildComponent = false;
    for (const auto& component : standardized)
        if (component == ".build") hasBuildComponent = true;
    if (!hasBuildComponent) return std::nullopt;

    // Judge the real locations: a link inside the path must not lead the
    // deletion out of the project's own build folder.
    const fs::path buildFolder = fs::weakly_canonical(fs::absolute(projectFolder, ec) / ".build", ec);
    if (ec) return std::nullopt;
    // Only the parent is resolved; when build.db is itself a link, the link is what gets judged
    // and removed.
    const fs::path realParent = fs::weakly_canonical(standardized.parent_path(), ec);
    if (ec) return std::nullopt;
    if (realParent != buildFolder && !isInside(realParent, buildFolder)) return std::nullopt;
    return standardized;
}

std::optional<std::string> repair(std::string_view line, const fs::path& projectFolder) {
    const auto database = damagedDatabase(line, projectFolder);
    if (!database) return std::nullopt;
    std::error_code ec;
    // Does not follow a link. Directories are refused because `fs::remove` would delete an empty
    // one.
    const auto status = fs::symlink_status(*database, ec);
    if (ec || status.type() == fs::file_type::directory) return std::nullopt;
    if (!fs::remove(*database, ec) || ec) return std::nullopt;
    return std::string(removedLine);
}

}  // namespace QMBuildDatabaseRepair
