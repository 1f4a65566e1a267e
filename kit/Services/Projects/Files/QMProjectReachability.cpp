/*
 * Works out whether a project's folder can be reached and turns the answer into the texts shown
 * for it. The answer is computed afresh on each call: the file system is asked first, and only
 * when the folder is absent is the current mount table used to tell a missing folder from a
 * disconnected volume. The project overloads and the list filter go through that one path-based
 * check, while the labels and the error's description depend on the resulting status alone.
 */
#include "Services/Projects/Files/QMProjectReachability.hpp"

#include "Platform/QMMountTable.hpp"

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace QMProjectReachability {

std::optional<std::string> Status::shortLabel() const {
    switch (kind) {
    case Kind::reachable: return std::nullopt;
    case Kind::missing: return "Missing";
    case Kind::volumeUnmounted: return "Disconnected";
    }
    return std::nullopt;
}

std::optional<std::string> Status::stoppedLabel() const {
    switch (kind) {
    case Kind::reachable: return std::nullopt;
    case Kind::missing: return "Stopped \u2014 the project folder is missing";
    case Kind::volumeUnmounted: return "Stopped \u2014 \u201C" + volume + "\u201D isn\u2019t connected";
    }
    return std::nullopt;
}

std::optional<std::string> Status::stoppedLogLine() const {
    switch (kind) {
    case Kind::reachable: return std::nullopt;
    case Kind::missing: return "[Server stopped: the project folder is missing]";
    case Kind::volumeUnmounted: return "[Server stopped: \u201C" + volume + "\u201D was disconnected]";
    }
    return std::nullopt;
}

Status status(const fs::path& folder) {
    std::error_code ec;
    // The second test follows links, so a link whose target is gone is not reachable. Passing ec
    // makes a failed lookup count as absent instead of throwing.
    if (fs::exists(fs::symlink_status(folder, ec)) && fs::exists(folder, ec)) return Status::reachable();

    const std::string path = folder.string();
    for (const auto& root : QMMountTable::current()->mediaRoots()) {
        // The added "/" keeps a root such as /mnt from matching /mntdata/app.
        const std::string prefix = root + "/";
        if (path.compare(0, prefix.size(), prefix) != 0) continue;
        std::string_view rest = std::string_view(path).substr(prefix.size());
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        // For the root /media and the path /media/usb/app, rest is "usb/app" and the name is
        // "usb"; if /media/usb is no mount point, that volume is reported as unmounted.
        const std::string name(rest.substr(0, rest.find('/')));
        if (!name.empty() && !isMountPoint(prefix + name)) return Status::volumeUnmounted(name);
        // The first root that matches decides, so the order of mediaRoots() matters when one root
        // lies inside another.
        break;
    }
    return Status::missing();
}

Status status(const QMProject& project) { return QMProjectReachability::status(project.path); }

bool isReachable(const QMProject& project) { return status(project).isReachable(); }

bool isMountPoint(const std::string& path) {
    std::string wanted = path;
    // The size test keeps "/" itself from becoming empty.
    if (wanted.size() > 1 && wanted.back() == '/') wanted.pop_back();
    const auto points = QMMountTable::current()->mountPoints();
    return std::find(points.begin(), points.end(), wanted) != points.end();
}

std::vector<QMProject> unreachable(const std::vector<QMProject>& projects) {
    std::vector<QMProject> result;
    for (const auto& project : projects)
        if (!status(project).isReachable()) result.push_back(project);
    return result;
}

namespace {
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> parts;
    // A trailing "/" yields an empty last element, which is dropped so that /mnt/usb/ and /mnt/usb
    // compare equal.
    for (const auto& part : path.lexically_normal()) {
        const auto text = part.string();
        if (!text.empty()) parts.push_back(text);
    }
    return parts;
}
}  // namespace

std::vector<QMProject> projects(const std::vector<QMProject>& projects, const fs::path& volume) {
    const auto volumeParts = components(volume);
    if (volumeParts.size() < 2) return {};
    std::vector<QMProject> result;
    for (const auto& project : projects) {
        const auto parts = components(project.path);
        // Whole components are compared, so /mnt/usb2/app is not below /mnt/usb. The size test
        // also keeps std::equal from reading past the end of parts.
        if (parts.size() > volumeParts.size() && std::equal(volumeParts.begin(), volumeParts.end(), parts.begin()))
            result.push_back(project);
    }
    return result;
}

}  // namespace QMProjectReachability

QMProjectUnreachableError::QMProjectUnreachableError(std::string projectName, QMProjectReachability::Status status)
    : projectName_(std::move(projectName)), status_(std::move(status)) {
    // Kept as a member because what() hands out a pointer into it.
    message_ = description().value_or("");
}

std::optional<std::string> QMProjectUnreachableError::description() const {
    using Kind = QMProjectReachability::Status::Kind;
    switch (status_.kind) {
    case Kind::reachable: return std::nullopt;
    case Kind::missing: return projectName_ + "'s folder is missing. It may have been moved or deleted.";
    case Kind::volumeUnmounted:
        return projectName_ + " lives on \u201C" + status_.volume + "\u201D, which isn't connected.";
    }
    return std::nullopt;
}
