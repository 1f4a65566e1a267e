/*
 * Decides whether a folder may become, stay or stop being a project's folder, and builds the
 * changed project record without touching the disk. Folder identity is the shared base:
 * relocation, the check of a project's own folder and the Trash check all compare through
 * sameFolder, which uses a SameFolderAs made for one comparison. Each of them skips the project's
 * own entry by id, so the list may contain it. Relocation reports a refusal by throwing Failure,
 * the other two by returning a text.
 */
#include "Services/Projects/Files/QMProjectRelocation.hpp"

#include "Services/Projects/Files/QMProjectReachability.hpp"

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

std::string stripTrailingSlashes(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Expects a path without a trailing "/", as normalized() gives it: "/srv/api" yields "api". The
// root yields an empty name, which relocated() takes as a reason to keep the old one.
std::string lastComponent(const std::string& normalizedPath) {
    if (normalizedPath == "/") return "";
    auto slash = normalizedPath.rfind('/');
    return slash == std::string::npos ? normalizedPath : normalizedPath.substr(slash + 1);
}

}  // namespace

QMProjectRelocation::Failure::Failure(Case c, std::string folder, std::string project)
    : case_(c), folder_(std::move(folder)), project_(std::move(project)) {
    switch (case_) {
        case Case::notAFolder: description_ = "\u201C" + folder_ + "\u201D isn't a folder."; break;
        case Case::noPackageManifest:
            description_ = "\u201C" + folder_ + "\u201D has no Package.swift, so it isn't a Vapor project folder.";
            break;
        case Case::usedByAnotherProject:
            description_ = "\u201C" + folder_ + "\u201D is already the folder of " + project_ + ".";
            break;
    }
}

std::string QMProjectRelocation::normalized(const fs::path& path) {
    // lexically_normal() works on the text alone, so a relative path is first anchored at the
    // current directory. Links are not followed, and "link/.." simply disappears.
    fs::path absolute = path.is_absolute() ? path : fs::absolute(path);
    return stripTrailingSlashes(absolute.lexically_normal().string());
}

bool QMProjectRelocation::sameFolder(const fs::path& a, const fs::path& b) { return SameFolderAs(b)(a); }

QMProjectRelocation::SameFolderAs::SameFolderAs(const fs::path& folder) : folder_(folder) {
    struct stat seen {};
    seen_ = ::stat(folder.c_str(), &seen) == 0;
    device_ = seen.st_dev;
    inode_ = seen.st_ino;
}

bool QMProjectRelocation::SameFolderAs::operator()(const fs::path& other) const {
    struct stat seen {};
    // Device and inode decide only when both lookups succeed; otherwise the comparison falls
    // through to the text.
    if (seen_ && ::stat(other.c_str(), &seen) == 0) return seen.st_dev == device_ && seen.st_ino == inode_;
    // Built on first need and then kept, so comparisons settled by inode never pay for it.
    if (!normalized_) normalized_ = normalized(folder_);
    return normalized(other) == *normalized_;
}

std::optional<std::string> QMProjectRelocation::trashRefusal(const QMProject& project,
                                                             const std::vector<QMProject>& projects) {
    for (const auto& other : projects) {
        if (other.id == project.id) continue;
        bool holds = false;
        if (!sameFolder(other.path, project.path)) {
            std::error_code unresolved;
            // Links are resolved before climbing, because the parents of a link are not the
            // parents of the folder it leads to. If that fails, the plain normalized path is
            // climbed instead.
            fs::path folder = fs::weakly_canonical(other.path, unresolved);
            if (unresolved) folder = other.path.lexically_normal();
            // Climbs from the parent, since the folder itself was compared above. With the project
            // at /srv/work and the other at /srv/work/api, the first step reaches /srv/work and
            // sets holds.
            for (fs::path above = folder.parent_path(); !above.empty() && !holds; above = above.parent_path()) {
                holds = sameFolder(above, project.path);
                // The root is its own parent, so without this break the loop would never end
                // there.
                if (above == above.parent_path()) break;
            }
            if (!holds) continue;
        }
        return project.path.string() + (holds ? " holds the folder of the project " : " is also the folder of the project ") +
               other.name + ", so it can't be moved to the Trash.";
    }
    return std::nullopt;
}

QMProject QMProjectRelocation::relocated(const QMProject& project, const fs::path& folder,
                                         const std::vector<QMProject>& projects) {
    const std::string newPath = normalized(folder);
    const std::string folderName = lastComponent(newPath);

    std::error_code ec;
    // fs::status follows links, so a link to a directory is accepted.
    if (!fs::is_directory(fs::status(newPath, ec))) throw Failure::notAFolder(folderName);
    // The manifest entry itself is looked at, so a link named Package.swift counts whatever it
    // leads to.
    if (!fs::exists(fs::symlink_status(fs::path(newPath) / "Package.swift", ec)))
        throw Failure::noPackageManifest(folderName);

    for (const auto& other : projects) {
        if (other.id == project.id) continue;
        if (sameFolder(other.path, newPath)) throw Failure::usedByAnotherProject(folderName, other.name);
    }

    QMProject result = project;
    result.path = newPath;
    if (!folderName.empty()) {
        // If another project already has the folder's name, the project moves but keeps its old
        // name. The comparison is exact, so "API" does not block "api".
        bool taken = false;
        for (const auto& other : projects)
            if (other.id != project.id && other.name == folderName) taken = true;
        if (!taken) result.name = folderName;
    }
    return result;
}

std::optional<std::string> QMProjectRelocation::ownFolderProblem(const QMProject& project,
                                                                 const std::vector<QMProject>& projects, bool rename) {
    const fs::path& folder = project.path;
    auto reachability = QMProjectReachability::status(folder);
    std::error_code ec;
    // Something that exists but is no directory passes the reachability test, so it is turned into
    // a missing folder here.
    if (reachability.isReachable() && !fs::is_directory(fs::status(folder, ec)))
        reachability = QMProjectReachability::Status::missing();
    if (!reachability.isReachable())
        return QMProjectUnreachableError(project.name, reachability).description();

    const bool isLink = fs::is_symlink(fs::symlink_status(folder, ec));
    // A real folder that is not being renamed needs no comparison with the other projects.
    if (!isLink && !rename) return std::nullopt;
    const auto real = fs::canonical(folder, ec);
    if (ec) return QMProjectUnreachableError(project.name, QMProjectReachability::Status::missing()).description();
    const std::string folderName = lastComponent(normalized(folder));
    // Runs before the link refusal below, so a link to another project's folder names that project
    // even during a rename. Failure only supplies the text here and is not thrown.
    for (const auto& other : projects)
        if (other.id != project.id && sameFolder(other.path, folder))
            return Failure::usedByAnotherProject(folderName, other.name).what();
    if (isLink && rename)
        return "\u201C" + folderName + "\u201D is a link to " + real.string() +
               ", so it isn't renamed: rename the folder it leads to, then point the project at it.";
    return std::nullopt;
}

QMProject QMProjectRelocation::keepingLocation(const QMProject& stored, const QMProject& edited) {
    // Starts from the edited record, so every field not restored below, the id included, comes
    // from the edit.
    QMProject result = edited;
    result.name = stored.name;
    result.path = stored.path;
    result.bookmarkData = stored.bookmarkData;
    return result;
}
