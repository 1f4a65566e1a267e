/*
 * Measures a project's .build folder and deletes its contents, refusing while something may be
 * using it. clean goes from checks to deletion: the project folder must be reachable, .build must
 * be a real folder, and no live SwiftPM process may be named in its lock file. usage and clean
 * share the same listing, sizing and dependency test, so the sizes shown and the bytes freed are
 * counted alike. Refusals are thrown as CleanError, whose message is composed once, on
 * construction. mustStopServer judges only the server's status; clean doesn't consult it, so
 * callers have to ask it separately.
 */
#include "Services/Projects/Files/QMBuildFolder.hpp"

#include "Core/Files/QMProjectFileIO.hpp"
#include "Services/Projects/Files/QMProjectReachability.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace QMBuildFolder {

namespace {

// pid matters only for inUse, and text only for folderUnavailable and failed; the other kinds have
// fixed messages.
std::string messageFor(CleanError::Kind kind, std::int32_t pid, const std::string& text) {
    using Kind = CleanError::Kind;
    switch (kind) {
    case Kind::inUse:
        return "SwiftPM (PID " + std::to_string(pid) + ") is using the build folder. Try again once it has finished.";
    case Kind::folderUnavailable: return text;
    case Kind::failed: return "Couldn\u2019t clean the build folder: " + text;
    case Kind::serverRunning: return "The server is running. Stop it before cleaning its build folder.";
    case Kind::serverBusy: return "The server is building. Try again once it has finished.";
    case Kind::notADirectory: return "The project\u2019s .build isn\u2019t a folder, so Quillmere left it alone.";
    }
    return text;
}

bool isLink(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// lstat doesn't follow links, so a .build that links to a folder elsewhere is not plain, and clean
// refuses it instead of deleting the contents of its target.
bool isPlainDirectory(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::int64_t ownAllocatedSize(const struct stat& info) {
    // Folders have no allocated size of their own here: only their contents count.
    if (S_ISDIR(info.st_mode)) return 0;
    // st_blocks counts units of 512 bytes whatever the file system's block size, so a file with 8
    // blocks takes 4096 bytes. This is the space used on disk, which can differ from the file's
    // length.
    return static_cast<std::int64_t>(info.st_blocks) * 512;
}

// Direct entries of a folder, hidden ones included.
std::optional<std::vector<fs::path>> entries(const fs::path& folder, std::error_code& ec) {
    // The paths are collected before anything is done with them, so clean doesn't delete from a
    // folder it is still iterating over.
    std::vector<fs::path> list;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return std::nullopt;
    for (; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        list.push_back(it->path());
    }
    return list;
}

}  // namespace

bool isDependencyEntry(std::string_view name) {
    return std::find(dependencyEntries.begin(), dependencyEntries.end(), name) != dependencyEntries.end();
}

// message_ is built from text_ because text has already been moved from. That relies on text_
// being declared before message_, as members are initialized in declaration order.
CleanError::CleanError(Kind kind, std::int32_t pid, std::string text)
    : kind_(kind), pid_(pid), text_(std::move(text)), message_(messageFor(kind, pid, text_)) {}

fs::path url(const fs::path& projectFolder) { return projectFolder / ".build"; }

std::int64_t allocatedSize(const fs::path& entry) {
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) return 0;
    if (!S_ISDIR(info.st_mode)) return ownAllocatedSize(info);

    std::int64_t total = 0;
    std::error_code ec;
    // Links to folders are not entered by default, so what they point to isn't counted; folders
    // without read permission are passed over.
    fs::recursive_directory_iterator it(entry, fs::directory_options::skip_permission_denied, ec), end;
    if (ec) return 0;
    while (it != end) {
        struct stat item {};
        if (::lstat(it->path().c_str(), &item) == 0) total += ownAllocatedSize(item);
        it.increment(ec);
        if (ec) {
            // Skip what cannot be read and go on with the rest of the walk.
            ec.clear();
            if (it == end) break;
        }
    }
    return total;
}

std::optional<Usage> usage(const fs::path& projectFolder) {
    const fs::path build = url(projectFolder);
    if (!isPlainDirectory(build)) return std::nullopt;
    std::error_code ec;
    const auto list = entries(build, ec);
    if (!list) return std::nullopt;
    Usage result;
    for (const auto& entry : *list) {
        const auto size = allocatedSize(entry);
        result.total += size;
        // Leaves out the same entries that clean keeps at Depth::clean. With 300 bytes in
        // dependency entries and 500 in others, total is 800 and buildProducts 500.
        if (!isDependencyEntry(entry.filename().string())) result.buildProducts += size;
    }
    return result;
}

// The lock file may outlive its process, so the PID in it is only a hint. It counts when /proc
// shows a process under that number whose executable's name starts with "swift", which also rules
// out a number since reused by another program.
std::optional<std::int32_t> runningSwiftPMProcess(const fs::path& buildFolder) {
    const auto text = qm::projectfile::readUTF8(buildFolder / ".lock", 4096);
    if (!text) return std::nullopt;
    const auto first = text->find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return std::nullopt;
    const auto last = text->find_last_not_of(" \t\r\n\v\f");
    std::string_view number = std::string_view(*text).substr(first, last - first + 1);
    // from_chars doesn't accept a leading plus sign.
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    std::int32_t pid = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), pid);
    if (error != std::errc() || end != number.data() + number.size() || number.empty() || pid < 1)
        return std::nullopt;

    char executable[4096];
    const auto exe = "/proc/" + std::to_string(pid) + "/exe";
    // readlink adds no terminating zero, so the path is built from the returned length. It fails
    // when the process is gone or may not be inspected, and then no process is reported.
    const ssize_t length = ::readlink(exe.c_str(), executable, sizeof executable - 1);
    if (length <= 0) return std::nullopt;
    std::string path(executable, static_cast<std::size_t>(length));
    // The kernel marks an executable that was replaced or removed after start.
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    const auto name = fs::path(path).filename().string();
    if (name.rfind("swift", 0) == 0) return pid;
    return std::nullopt;
}

std::int64_t clean(const fs::path& projectFolder, Depth depth) {
    const auto folderStatus = QMProjectReachability::status(projectFolder);
    using Kind = QMProjectReachability::Status::Kind;
    if (folderStatus.kind == Kind::missing) throw CleanError::folderUnavailable("The project folder is missing.");
    if (folderStatus.kind == Kind::volumeUnmounted)
        throw CleanError::folderUnavailable("\u201C" + folderStatus.volume + "\u201D isn\u2019t connected.");

    const fs::path build = url(projectFolder);
    std::error_code ec;
    const bool reachable = fs::exists(build, ec) && !ec;
    // exists follows links and is false for a dangling one. The extra test sends such a link on to
    // the notADirectory refusal, while a .build that is truly absent has nothing to free.
    if (!reachable && !isLink(build)) return 0;
    if (!isPlainDirectory(build)) throw CleanError::notADirectory();
    // Checked before the first deletion, so a refusal leaves the folder untouched.
    if (const auto pid = runningSwiftPMProcess(build)) throw CleanError::inUse(*pid);

    const auto list = entries(build, ec);
    if (!list) throw CleanError::failed(ec.message());

    std::int64_t freed = 0;
    for (const auto& entry : *list) {
        if (depth == Depth::clean && isDependencyEntry(entry.filename().string())) continue;
        // Measured first, as nothing is left to measure after removal. If a removal fails, the
        // entries before it stay deleted and their size is not reported.
        const auto size = allocatedSize(entry);
        fs::remove_all(entry, ec);
        if (ec) throw CleanError::failed(ec.message());
        freed += size;
    }
    // The folder should be empty by now. Should its removal fail, the contents are still gone, so
    // the error is ignored and the freed size returned.
    if (depth == Depth::reset) fs::remove(build, ec);
    return freed;
}

// False means the server needs no stopping, true that the caller has to stop it before cleaning. A
// running server gives true only if the caller has agreed to stop it; the states in between are
// refused either way.
bool mustStopServer(QMServerStatus status, bool stoppingServer) {
    switch (status) {
    case QMServerStatus::stopped:
    case QMServerStatus::error: return false;
    case QMServerStatus::running:
        if (!stoppingServer) throw CleanError::serverRunning();
        return true;
    case QMServerStatus::starting:
    case QMServerStatus::building:
    case QMServerStatus::stopping: throw CleanError::serverBusy();
    }
    return false;
}

bool hasFetchedDependencies(const fs::path& projectFolder) {
    std::error_code ec;
    // Passing ec keeps this from throwing: a missing or unreadable folder simply gives false.
    return fs::exists(fs::symlink_status(url(projectFolder) / "workspace-state.json", ec));
}

}  // namespace QMBuildFolder
