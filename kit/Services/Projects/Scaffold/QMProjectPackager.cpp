/*
 * Packs a project folder into an archive by two separate routes. The tar route runs an external
 * program: it checks the folder, creates an empty private file, lets tar fill it and awaits the
 * exit code. The zip route works in process: a walker adds entries to an open libzip archive, and
 * file contents are read later, when the archive is closed, so errors can come from either stage.
 * Both routes report a failed run as QMPackagingError with a numeric code and remove what they had
 * begun.
 */
#include "Services/Projects/Scaffold/QMProjectPackager.hpp"

#include "Core/Async.hpp"
#include "Core/QMUUID.hpp"
#include "Core/Process/QMChildProcess.hpp"

#include <zip.h>

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace {

// Exit codes of Info-ZIP's zip, kept for the errors users may look up.
constexpr std::int32_t kZipWriteError = 14;
// Reported when the archive cannot be opened at all and when libzip cannot create its temporary
// file at the end.
constexpr std::int32_t kZipCreateError = 15;
// Reported when the walk succeeds but leaves no entry.
constexpr std::int32_t kZipNothingToDo = 12;
constexpr std::int32_t kZipReadError = 18;

// Trailing slashes go first because the filename of a path such as /srv/shop/ is empty; stripped,
// it yields shop. The root folder keeps its single slash and gives an empty name.
std::string lastComponent(const fs::path& folder) {
    std::string text = folder.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text).filename().string();
}

// The link itself is looked at, so a Package.swift that is a dangling link still counts. A lookup
// that fails gives an unknown status, which counts as no manifest.
bool hasManifest(const fs::path& folder) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(folder / "Package.swift", ec));
}

bool matches(const std::string& pattern, const std::string& name) {
    return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

// Collects the entries of a zip. Symbolic links are stored as links (their
// destination as the entry's text, marked as a link the way Info-ZIP's `-y`
// does), never followed: a link out of the project must not put the files it
// leads to into the archive, and a link back up the tree must not loop.
class ZipWalker {
public:
    ZipWalker(zip_t* archive, const fs::path& root, const std::vector<std::string>& excludes)
        : archive_(archive), root_(root), excludes_(excludes) {}

    // 0 on success, else the exit code to report.
    std::int32_t walk() { return walkFolder(root_, ""); }

private:
    // Backups are matched by their last name, so config/.env.bak.1 is left out at that depth too.
    // The caller's patterns are matched against the whole relative path: .git covers .git and
    // .git/config, but not Vendor/.git.
    bool excluded(const std::string& relative) const {
        if (matches(QMProjectPackager::envBackupPattern, fs::path(relative).filename().string())) return true;
        for (const auto& e : excludes_)
            if (matches(e, relative) || matches(e + "/*", relative)) return true;
        return false;
    }

    // Ownership moves in steps: the text belongs to this method until the source exists, the
    // source until the entry is added, and from then on the archive frees both. Each failure
    // branch frees just what is still held here.
    std::int32_t addLink(const fs::path& link, const std::string& relative) {
        std::error_code ec;
        const std::string destination = fs::read_symlink(link, ec).string();
        if (ec) return kZipReadError;
        // libzip frees the copy once the archive is written.
        void* text = std::malloc(destination.size() + 1);
        if (!text) return kZipWriteError;
        std::memcpy(text, destination.c_str(), destination.size() + 1);
        // The length leaves out the terminating zero, so the entry holds the destination alone.
        // The final 1 makes libzip free the buffer, which is why it has to come from malloc.
        zip_source_t* source = zip_source_buffer(archive_, text, destination.size(), 1);
        if (!source) {
            std::free(text);
            return kZipWriteError;
        }
        const zip_int64_t index = zip_file_add(archive_, relative.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // Freeing the source frees the text with it; a separate free here would release it
            // twice.
            zip_source_free(source);
            return kZipWriteError;
        }
        // For Unix entries the file mode sits in the upper 16 bits of the attributes: S_IFLNK with
        // 0777 is 0xA1FF, shifted to 0xA1FF0000. Without it, unpacking would give a small text
        // file instead of a link.
        const zip_uint32_t mode = S_IFLNK | 0777;
        if (zip_file_set_external_attributes(archive_, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, mode << 16) < 0)
            return kZipWriteError;
        return 0;
    }

    // Calls itself for subfolders with a prefix that ends in a slash, so App.swift below Sources
    // becomes Sources/App.swift. The first status other than 0 ends the whole walk and is passed
    // up unchanged.
    std::int32_t walkFolder(const fs::path& folder, const std::string& prefix) {
        std::error_code ec;
        std::vector<fs::path> children;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            children.push_back(it->path());
        // The loop also stops when reading the folder fails; without this check a partly read
        // folder would be archived as if complete.
        if (ec) return kZipReadError;
        // Folder iteration has no defined order; sorting gives the entries a repeatable one.
        std::sort(children.begin(), children.end());

        for (const auto& child : children) {
            const std::string relative = prefix + child.filename().string();
            // An excluded folder is left out with everything below it.
            if (excluded(relative)) continue;
            struct stat cs {};
            // lstat describes the link and not its target, which the link test below depends on.
            if (::lstat(child.c_str(), &cs) != 0) return kZipReadError;
            if (S_ISLNK(cs.st_mode)) {
                if (auto status = addLink(child, relative)) return status;
            } else if (S_ISDIR(cs.st_mode)) {
                // Folders get entries of their own, so empty ones survive.
                if (zip_dir_add(archive_, relative.c_str(), ZIP_FL_ENC_UTF_8) < 0) return kZipWriteError;
                if (auto status = walkFolder(child, relative + "/")) return status;
            } else if (S_ISREG(cs.st_mode)) {
                // libzip reads the contents when the archive is closed; testing here reports an
                // unreadable file as a read error during the walk.
                if (::access(child.c_str(), R_OK) != 0) return kZipReadError;
                // Offset 0 and length -1 take the whole file.
                zip_source_t* source = zip_source_file(archive_, child.c_str(), 0, -1);
                if (!source) return kZipReadError;
                if (zip_file_add(archive_, relative.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
                    zip_source_free(source);
                    return kZipWriteError;
                }
            }
            // Sockets, pipes and devices are not archived.
        }
        return 0;
    }

    // Borrowed: exportZipSynchronously closes or discards it.
    zip_t* archive_;
    fs::path root_;
    // A reference, so the caller's list must outlive the walker.
    const std::vector<std::string>& excludes_;
};

}  // namespace

// The message is built once here, so that what() can hand out a pointer without allocating. Status
// 2 from tar reads: Packaging failed (tar exited with code 2).
QMPackagingError::QMPackagingError(Case c, std::string path, std::int32_t status)
    : case_(c), path_(std::move(path)), status_(status) {
    switch (case_) {
        case Case::notADirectory: description_ = "Not a project directory: " + path_; break;
        case Case::tarFailed:
            description_ = "Packaging failed (tar exited with code " + std::to_string(status_) + ").";
            break;
        case Case::zipFailed:
            description_ = "Export failed (zip exited with code " + std::to_string(status_) + ").";
            break;
        case Case::missingPackageManifest:
            description_ = "No Package.swift found \u2014 this doesn't look like a Vapor/SwiftPM project.";
            break;
    }
}

const std::vector<std::string>& QMProjectPackager::defaultExcludes() {
    static const std::vector<std::string> list{".git", ".build", ".DS_Store", ".swiftpm"};
    return list;
}

// The -C pair followed by a dot makes entry names relative to the project folder, so the archive
// does not reveal where it lay. The backup pattern is added whatever the caller excludes.
std::vector<std::string> QMProjectPackager::tarArguments(const fs::path& archive, const std::vector<std::string>& excludes,
                                                         const fs::path& projectDirectory) {
    std::vector<std::string> args{"-czf", archive.string()};
    for (const auto& e : excludes) args.push_back("--exclude=" + e);
    args.push_back(std::string("--exclude=") + envBackupPattern);
    args.insert(args.end(), {"-C", projectDirectory.string(), "."});
    return args;
}

boost::asio::awaitable<fs::path> QMProjectPackager::package(fs::path projectDirectory, std::vector<std::string> excludes,
                                                            std::optional<fs::path> outputDirectory) const {
    return packageWith(tarProgram_, std::move(projectDirectory), std::move(excludes), std::move(outputDirectory));
}

boost::asio::awaitable<fs::path> QMProjectPackager::packageWith(fs::path tarProgram, fs::path projectDirectory,
                                                                std::vector<std::string> excludes,
                                                                std::optional<fs::path> outputDirectory) {
    std::error_code ec;
    if (!fs::is_directory(fs::status(projectDirectory, ec)))
        throw QMPackagingError::notADirectory(projectDirectory.string());
    if (!hasManifest(projectDirectory)) throw QMPackagingError::missingPackageManifest();

    // A given output folder is created when it is absent.
    const fs::path output = outputDirectory ? *outputDirectory : fs::temp_directory_path();
    fs::create_directories(output);
    const fs::path archive =
        output / (lastComponent(projectDirectory) + "-" + QMUUID::random().uuidString() + ".tar.gz");

    // The archive holds the project's .env and so its secrets: it is created
    // readable by the owner only before tar writes into it.
    int fd = ::open(archive.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + archive.string());
    ::close(fd);

    QMChildProcess::Options options;
    options.executable = tarProgram;
    options.arguments = tarArguments(archive, excludes, projectDirectory);
    // Tar's messages are dropped; the exit code alone decides the outcome.
    options.standardOutput = QMChildProcess::Stream::null;
    options.standardError = QMChildProcess::Stream::null;
    // Kept outside the try block because the child must outlive it, while a failed start still has
    // to remove the empty archive.
    std::optional<QMChildProcess> started;
    try {
        started.emplace(options);  // throws std::system_error when tar cannot start
    } catch (...) {
        fs::remove(archive, ec);
        throw;
    }
    QMChildProcess& child = *started;
    co_await child.asyncWait();
    // A child without an exit status counts as failed, with code -1.
    int status = child.status().value_or(-1);
    child.reap();
    if (status != 0) {
        fs::remove(archive, ec);
        throw QMPackagingError::tarFailed(status);
    }
    co_return archive;
}

void QMProjectPackager::exportZipSynchronously(const fs::path& projectDirectory, const fs::path& destination,
                                               const std::vector<std::string>& excludes) {
    if (!hasManifest(projectDirectory)) throw QMPackagingError::missingPackageManifest();
    // Whatever was there is replaced; a folder is left alone (and then cannot
    // be opened as a zip file).
    std::error_code ec;
    // A link at the destination is removed itself, even when it leads to a folder. Removing first
    // also keeps an old archive lying inside the project out of the new one.
    if (!fs::is_directory(fs::symlink_status(destination, ec))) fs::remove(destination, ec);

    int error = 0;
    zip_t* archive = zip_open(destination.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) throw QMPackagingError::zipFailed(kZipCreateError);

    // Discarding drops the entries gathered so far without writing a file.
    if (auto status = ZipWalker(archive, projectDirectory, excludes).walk()) {
        zip_discard(archive);
        throw QMPackagingError::zipFailed(status);
    }
    if (zip_get_num_entries(archive, 0) == 0) {  // everything excluded
        zip_discard(archive);
        throw QMPackagingError::zipFailed(kZipNothingToDo);
    }
    // libzip writes a temporary file beside the destination and renames it
    // into place; on failure the temporary file is removed.
    if (zip_close(archive) != 0) {
        // A failed close leaves the archive open, so it still has to be discarded; the code is
        // read first because the error belongs to the archive.
        int code = zip_error_code_zip(zip_get_error(archive));
        zip_discard(archive);
        fs::remove(destination, ec);
        // A file that disappeared after the walk fails to open and gives 18; a full disk fails on
        // writing and gives 14.
        throw QMPackagingError::zipFailed(code == ZIP_ER_OPEN || code == ZIP_ER_READ ? kZipReadError
                                          : code == ZIP_ER_TMPOPEN                  ? kZipCreateError
                                                                                    : kZipWriteError);
    }
}

// The work holds its own copies of the paths and excludes, so it does not depend on the caller's
// objects while another thread runs it.
boost::asio::awaitable<void> QMProjectPackager::exportZip(fs::path projectDirectory, fs::path destination,
                                                          std::vector<std::string> excludes) {
    std::function<void()> work = [projectDirectory, destination, excludes] {
        exportZipSynchronously(projectDirectory, destination, excludes);
    };
    co_await qm::offThread(std::move(work));
}
