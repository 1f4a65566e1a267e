#include "Daemon/Launcher/QMUninstaller.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Daemon/Launcher/QMDaemonInstaller.hpp"
#include "Services/Databases/Engines/QMDatabaseService.hpp"

#include <boost/asio/this_coro.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

// The path with links resolved as far as it exists.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? fs::absolute(path).lexically_normal() : out;
}

bool isSameOrAncestor(const fs::path& folder, const fs::path& of) {
    auto rel = of.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

// The directory entry a path names: the folders above it with their links
// resolved, the last name kept as it is, so that "state/" and "state" are the
// same entry and a link there is seen as a link.
fs::path entryOf(const fs::path& folder) {
    fs::path path = fs::absolute(folder);
    while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    const auto name = path.filename();
    if (name.empty() || name == "." || name == "..") return resolved(path);
    return resolved(path.parent_path()) / name;
}

// What could not be removed: the first few entries with their errors, and how many in all.
struct Leftovers {
    static constexpr std::size_t named = 3;
    std::vector<std::pair<fs::path, std::error_code>> entries;
    std::size_t count = 0;

    void note(const fs::path& path, std::error_code error) {
        if (entries.size() < named) entries.emplace_back(path, error);
        ++count;
    }
    std::string description() const {
        std::string text;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i > 0) text += i + 1 == entries.size() && count == entries.size() ? " and " : ", ";
            text += "\u201C" + entries[i].first.string() + "\u201D (" + entries[i].second.message() + ")";
        }
        if (count > entries.size()) text += " and " + std::to_string(count - entries.size()) + " more";
        return text;
    }
};

// Removes what `folder` holds, deepest first, except the files named by
// `kept` (paths relative to the folder) and the folders that lead to them. An
// entry that can't be removed is noted and the folders above it stay. The
// folder itself stays; true when nothing failed.
// The walk goes by directory descriptors: every entry is looked at and removed
// relative to the folder it was found in, and a folder is entered only when
// it still is one (never through a link), so that a folder swapped for a link
// meanwhile leads nowhere outside. It keeps its own stack, so that no depth of
// folders can exhaust the thread's.
bool removeContents(const fs::path& folder, const std::vector<fs::path>& kept, Leftovers& leftovers) {
    struct Level {
        int fd = -1;
        fs::path path;      // for messages
        fs::path relative;  // below `folder`, to match `kept`
        std::vector<std::string> names;
        std::size_t next = 0;
        bool emptied = true;  // everything in it is gone
    };
    std::vector<Level> levels;
    auto error = [] { return std::error_code(errno, std::generic_category()); };
    // Enters the folder `name` of the folder open at `parent` (or `folder` itself).
    auto enter = [&](int parent, const std::string& name, fs::path path, fs::path relative) -> int {
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = parent < 0 ? ::open(path.c_str(), flags) : ::openat(parent, name.c_str(), flags);
        if (fd < 0) return -errno;
        Level level{fd, std::move(path), std::move(relative), {}, 0, true};
        int listing = ::dup(fd);
        DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
        if (!dir) {
            const int failure = errno;
            if (listing >= 0) ::close(listing);
            ::close(fd);
            return -failure;
        }
        errno = 0;
        while (auto* item = ::readdir(dir)) {
            std::string entry = item->d_name;
            if (entry != "." && entry != "..") level.names.push_back(std::move(entry));
        }
        const int failure = errno;
        ::closedir(dir);
        if (failure != 0) {
            ::close(fd);
            return -failure;
        }
        levels.push_back(std::move(level));
        return 0;
    };
    if (int failure = enter(-1, {}, folder, {}); failure != 0) {
        leftovers.note(folder, std::error_code(-failure, std::generic_category()));
        return false;
    }
    bool nothingFailed = true;
    auto fail = [&](const fs::path& path, std::error_code ec) {
        leftovers.note(path, ec);
        levels.back().emptied = false;
        nothingFailed = false;
    };
    while (!levels.empty()) {
        if (levels.back().next == levels.back().names.size()) {
            Level done = std::move(levels.back());
            levels.pop_back();
            ::close(done.fd);
            if (levels.empty()) return nothingFailed;
            if (!done.emptied) {
                levels.back().emptied = false;
            } else if (::unlinkat(levels.back().fd, done.path.filename().c_str(), AT_REMOVEDIR) != 0 &&
                       errno != ENOENT) {
                fail(done.path, error());
            }
            continue;
        }
        Level& level = levels.back();
        const std::string name = level.names[level.next++];
        const fs::path path = level.path / name;
        const fs::path relative = level.relative / name;
        if (std::find(kept.begin(), kept.end(), relative) != kept.end()) {
            level.emptied = false;
            continue;
        }
        struct stat st {};
        if (::fstatat(level.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) fail(path, error());
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const int parent = level.fd;
            const int failure = enter(parent, name, path, relative);
            if (failure == 0) continue;
            // Swapped for something else since it was looked at: that is
            // removed as it is, never followed.
            if (failure != -ENOTDIR && failure != -ELOOP) {
                if (failure != -ENOENT) fail(path, std::error_code(-failure, std::generic_category()));
                continue;
            }
        }
        // A folder put in its place meanwhile stays (EISDIR) and is reported.
        if (::unlinkat(levels.back().fd, name.c_str(), 0) != 0 && errno != ENOENT) fail(path, error());
    }
    return nothingFailed;
}

}  // namespace

QMUninstallError::QMUninstallError(Case kind, const fs::path& folder, const std::string& leftovers) : kind_(kind) {
    const std::string quoted = "\u201C" + folder.string() + "\u201D";
    switch (kind_) {
        case Case::holdsHomeFolder:
            message_ = quoted + " is your home folder or holds it, so Quillmere didn't delete it.";
            break;
        case Case::notAStateFolder:
            message_ = quoted + " doesn't look like Quillmere's data folder, so Quillmere didn't delete it.";
            break;
        case Case::enginesRunning:
            message_ = leftovers + " The rest of " + quoted +
                       " was deleted; its own files stay, so it can be deleted again once that has ended.";
            break;
        case Case::partlyDeleted:
            message_ = "Quillmere couldn't delete everything in " + quoted + ": " + leftovers +
                       " stayed. The folder keeps its own files, so it can be deleted again once that is fixed.";
            break;
    }
}

const std::vector<std::string>& QMUninstaller::stateFolderMarkers() {
    // The daemon writes the last two at its first start, before any project exists.
    static const std::vector<std::string> names{"config.json",          "sidebar.json",
                                                "services.json",        "owner.lock",
                                                "package-updates.json", "ssl/ca.pem",
                                                "running-servers.json", "toolchain-versions.json"};
    return names;
}

QMUninstaller::QMUninstaller() : QMUninstaller(Platform{}) {}

QMUninstaller::QMUninstaller(Platform platform) : platform_(std::move(platform)) {
    if (!platform_.stopEngines)
        platform_.stopEngines = [](std::filesystem::path dataRoot) -> boost::asio::awaitable<void> {
            auto executor = co_await boost::asio::this_coro::executor;
            QMDatabaseService service(executor, dataRoot);
            if (const auto limit = QMDatabaseService::exitLimitFromEnvironment()) {
                QMDatabaseService::Timing timing;
                timing.engineExitLimit = *limit;
                service.setTiming(timing);
            }
            auto stopping = service.stopAll();
            co_await std::move(stopping);
        };
    if (!platform_.runningEngines) platform_.runningEngines = enginesWorkingIn;
    if (!platform_.removeCommandLineTools)
        platform_.removeCommandLineTools = [](const fs::path& binDirectory) { QMDaemonInstaller().uninstall(binDirectory); };
}

fs::path QMUninstaller::dataDirectory() { return QMSupportDirectory::url(); }

std::vector<QMUninstaller::RunningEngine> QMUninstaller::enginesWorkingIn(const fs::path& dataRoot) {
    // An engine's server works in its folder (PostgreSQL and MariaDB in their
    // data folders, Redis in its own): every process whose working folder
    // lies in one of them is a server still running from it.
    static const std::vector<std::pair<std::string, std::string>> folders{
        {"postgresql", "PostgreSQL"}, {"mysql", "MySQL"}, {"redis", "Redis"}};
    std::vector<RunningEngine> found;
    const fs::path root = resolved(dataRoot);
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::stoi(name);
        if (pid == ::getpid()) continue;
        std::error_code unread;
        const auto working = fs::read_symlink(it->path() / "cwd", unread);
        if (unread) continue;
        const auto relative = working.lexically_relative(root);
        if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") continue;
        const auto top = relative.begin()->string();
        for (const auto& [folder, engine] : folders)
            if (top == folder) found.push_back({engine, pid, fs::path(folder)});
    }
    return found;
}

void QMUninstaller::deleteDataDirectory(const fs::path& folder, const fs::path& home, const std::vector<fs::path>& keep) {
    const fs::path entry = entryOf(folder);
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw fs::filesystem_error("cannot read", entry, std::error_code(errno, std::generic_category()));
    }
    // A link stands for the folder it leads to, which passes the same checks.
    const bool link = S_ISLNK(st.st_mode);
    fs::path target = entry;
    if (link) {
        std::error_code ec;
        target = fs::canonical(entry, ec);
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::too_many_symbolic_link_levels) {
            fs::remove(entry);  // it leads nowhere: the link is all there is
            return;
        }
        if (ec) throw fs::filesystem_error("cannot follow", entry, ec);
        if (::stat(target.c_str(), &st) != 0)
            throw fs::filesystem_error("cannot read", target, std::error_code(errno, std::generic_category()));
    }
    const fs::path& named = link ? target : folder;
    if (target == target.root_path() || isSameOrAncestor(target, resolved(home)))
        throw QMUninstallError(QMUninstallError::Case::holdsHomeFolder, named);
    if (!S_ISDIR(st.st_mode)) throw QMUninstallError(QMUninstallError::Case::notAStateFolder, named);
    // One such name alone proves little: many project folders hold a
    // config.json of their own.
    std::vector<fs::path> markers;
    for (const auto& name : stateFolderMarkers()) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(target / name, ec))) markers.push_back(name);
    }
    if (markers.size() < minimumMarkers) throw QMUninstallError(QMUninstallError::Case::notAStateFolder, named);
    // The marker files go last, so that a delete stopped half-way leaves a
    // folder that is still known for what it is and can be deleted again.
    Leftovers leftovers;
    auto kept = markers;
    kept.insert(kept.end(), keep.begin(), keep.end());
    // With a folder kept, the folder's own files stay with it.
    if (removeContents(target, kept, leftovers) && keep.empty() && removeContents(target, {}, leftovers)) {
        std::error_code ec;
        fs::remove(target, ec);
        if (ec) leftovers.note(target, ec);
    }
    if (leftovers.count > 0)
        throw QMUninstallError(QMUninstallError::Case::partlyDeleted, named, leftovers.description());
    if (link) fs::remove(entry);
}

boost::asio::awaitable<std::vector<QMUninstaller::StepResult>> QMUninstaller::run(Options options) const {
    std::vector<StepResult> results;
    const fs::path data = dataDirectory();
    auto failed = [&](std::string_view step, std::string detail) {
        results.push_back({std::string(step), false, std::move(detail)});
    };
    auto succeeded = [&](std::string_view step) { results.push_back({std::string(step), true, std::nullopt}); };
    const std::string unavailable = " isn't available on this system.";

    if (options.deleteData && platform_.stopEngines) {
        try {
            auto stopping = platform_.stopEngines(data);
            co_await std::move(stopping);
        } catch (...) {
            // Stopping the engines never fails the run.
        }
    }

    if (options.disableRouting) {
        if (!platform_.disableTestRouting) {
            failed(routingStep, "Removing the .test routing" + unavailable);
        } else {
            std::optional<std::string> error;
            bool done = false;
            try {
                auto disabling = platform_.disableTestRouting();
                done = co_await std::move(disabling);
            } catch (const std::exception& e) {
                error = e.what();
            }
            if (error)
                failed(routingStep, *error);
            else if (!done)
                failed(routingStep, "The .test routing is still installed: the administrator prompt was cancelled or the script failed.");
            else
                succeeded(routingStep);
        }
    }

    if (options.removeCertificate) {
        if (!platform_.untrustCertificate) {
            failed(certificateStep, "Removing the certificate's trust" + unavailable);
        } else {
            try {
                platform_.untrustCertificate(data / "ssl");
                succeeded(certificateStep);
            } catch (const std::exception& e) {
                failed(certificateStep, e.what());
            }
        }
    }

    if (options.removeCLI) {
        try {
            platform_.removeCommandLineTools(qm::homeDirectory() / ".local/bin");
            succeeded(cliStep);
        } catch (const std::exception& e) {
            failed(cliStep, e.what());
        }
    }

    if (options.deleteData) {
        try {
            // A folder an engine still runs from (one still saving, left to
            // finish) is never deleted under it: it stays, and the step says
            // so rather than answer done.
            const auto engines = platform_.runningEngines ? platform_.runningEngines(data)
                                                          : std::vector<RunningEngine>{};
            std::vector<fs::path> keep;
            std::string told;
            for (const auto& engine : engines) {
                if (std::find(keep.begin(), keep.end(), engine.folder) == keep.end()) keep.push_back(engine.folder);
                told += (told.empty() ? "" : " ") + engine.name + " (process " + std::to_string(engine.pid) +
                        ") still runs from \u201C" + (data / engine.folder).string() +
                        "\u201D (it didn\u2019t end when asked: still saving its data, or unable to), so that "
                        "folder was kept.";
            }
            deleteDataDirectory(data, qm::homeDirectory(), keep);
            if (!keep.empty()) throw QMUninstallError(QMUninstallError::Case::enginesRunning, data, told);
            succeeded(dataStep);
        } catch (const fs::filesystem_error& e) {
            failed(dataStep, e.code().message() + ": " + e.path1().string());
        } catch (const std::exception& e) {
            failed(dataStep, e.what());
        }
    }
    co_return results;
}
