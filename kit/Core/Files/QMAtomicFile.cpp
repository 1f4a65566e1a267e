#include "Core/Files/QMAtomicFile.hpp"

#include "Core/QMUUID.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>

namespace fs = std::filesystem;

namespace qm::file {

namespace testing {
void (*beforeRename)(const fs::path&, const fs::path&) = nullptr;
}

static std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

std::optional<std::string> readBounded(const fs::path& path, std::size_t limit, std::error_code& error) {
    error.clear();
    // Opened without blocking: a FIFO would otherwise hold the open until a
    // writer comes. Only regular files are then read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = lastError();
        return std::nullopt;
    }
    auto bytes = readBounded(fd, limit, error);
    ::close(fd);
    return bytes;
}

std::optional<std::string> readBounded(int fd, std::size_t limit, std::error_code& error) {
    error.clear();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = lastError();
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
        return std::nullopt;
    }
    // Read straight into the result, sized from the file's length with one
    // byte more (so that the end shows in one pass); never more than one byte
    // past the limit, which is enough to tell that the file is too large.
    const std::size_t cap = limit < std::numeric_limits<std::size_t>::max() ? limit + 1 : limit;
    const auto length = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
    std::string out(std::min(length > 0 ? length + 1 : std::size_t{4096}, cap), '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            if (out.size() == cap) break;
            out.resize(std::min(out.size() * 2, cap));
        }
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = lastError();
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > limit) {
        error = std::make_error_code(std::errc::file_too_large);
        return std::nullopt;
    }
    out.resize(used);
    if (out.capacity() - used > 4096) out.shrink_to_fit();  // the file was shorter than it said
    return out;
}

static void writeAll(int fd, std::string_view bytes, const fs::path& temp) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fs::filesystem_error("Could not write file", temp, lastError());
        }
        done += static_cast<std::size_t>(n);
    }
}

void syncFolder(const fs::path& folder) {
    int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

static constexpr std::string_view temporaryMarker = ".tmp-";
// The names an older .env writer gave its temporary files: ".qm-tmp-<name>-<UUID>".
static constexpr std::string_view olderTemporaryPrefix = ".qm-tmp-";

int createTemporary(const fs::path& target, mode_t mode, fs::path& temporary) {
    std::string name(1, '.');
    name.append(target.filename().string()).append(temporaryMarker).append(QMUUID::random().uuidString());
    temporary = target.parent_path() / name;
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
    if (fd < 0) throw fs::filesystem_error("Could not create temporary file", temporary, lastError());
    // Held until the descriptor closes: the file is ours while we write it.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    return fd;
}

bool isTemporaryName(std::string_view name, std::string_view target) {
    constexpr std::size_t uuidLength = 36;
    if (name.size() <= uuidLength || !QMUUID::parse(name.substr(name.size() - uuidLength))) return false;
    const std::string_view front = name.substr(0, name.size() - uuidLength);
    if (front.size() > olderTemporaryPrefix.size() && front.starts_with(olderTemporaryPrefix) && front.ends_with("-")) {
        const auto middle = front.substr(olderTemporaryPrefix.size(), front.size() - olderTemporaryPrefix.size() - 1);
        return target.empty() ? !middle.empty() : middle == target;
    }
    if (front.size() <= 1 + temporaryMarker.size() || !front.starts_with(".") || !front.ends_with(temporaryMarker))
        return false;
    const auto middle = front.substr(1, front.size() - 1 - temporaryMarker.size());
    return target.empty() ? !middle.empty() : middle == target;
}

// Removes `path` when it is a regular file that no writer holds and that has not
// changed for a while (the age covers the instant between a writer's create and lock).
static bool removeIfLeftOver(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    bool removed = false;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        const auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        if (std::chrono::system_clock::now() - changed >= leftoverAge) removed = ::unlink(path.c_str()) == 0;
    }
    ::close(fd);
    return removed;
}

static std::size_t removeLeftovers(const fs::path& folder, std::string_view target, int depth) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        std::error_code typeError;
        const auto status = it->symlink_status(typeError);
        if (typeError) continue;
        if (fs::is_directory(status)) {
            if (depth > 0) removed += removeLeftovers(it->path(), target, depth - 1);
        } else if (fs::is_regular_file(status) && isTemporaryName(name, target) && removeIfLeftOver(it->path())) {
            ++removed;
        }
    }
    return removed;
}

std::size_t removeLeftoverTemporaries(const fs::path& target) {
    const auto name = target.filename().string();
    if (name.empty()) return 0;
    return removeLeftovers(target.parent_path().empty() ? fs::path(".") : target.parent_path(), name, 0);
}

std::size_t removeLeftoverTemporariesBelow(const fs::path& folder, int depth) {
    return removeLeftovers(folder, {}, depth);
}

namespace {

// A complete temporary file, still open and locked until it has been moved into place.
struct Temporary {
    fs::path path;
    int fd = -1;
    ~Temporary() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

static void writeTemporary(Temporary& temp, const fs::path& path, std::string_view bytes, mode_t mode,
                           bool flush = true) {
    temp.fd = createTemporary(path, mode, temp.path);
    try {
        writeAll(temp.fd, bytes, temp.path);
        if (::fchmod(temp.fd, mode) != 0) throw fs::filesystem_error("Could not set file mode", temp.path, lastError());
        // Flushed here; closing afterwards reports nothing more that matters.
        if (flush && ::fsync(temp.fd) != 0)
            throw fs::filesystem_error("Could not flush file", temp.path, lastError());
    } catch (...) {
        ::unlink(temp.path.c_str());
        throw;
    }
    if (testing::beforeRename) testing::beforeRename(temp.path, path);
}

void writeAtomically(const fs::path& path, std::string_view bytes, mode_t mode) {
    Temporary temp;
    writeTemporary(temp, path, bytes, mode);
    if (::rename(temp.path.c_str(), path.c_str()) != 0) {
        auto ec = lastError();
        ::unlink(temp.path.c_str());
        throw fs::filesystem_error("Could not replace file", path, ec);
    }
    syncFolder(path.parent_path());
    removeLeftoverTemporaries(path);
}

// Written at a high rate into folders of many files: the leftovers of a killed
// writer are left to the state folder's sweep at daemon start instead of a
// folder scan per write.
void writeAtomicallyUnflushed(const fs::path& path, std::string_view bytes, mode_t mode) {
    Temporary temp;
    writeTemporary(temp, path, bytes, mode, false);
    if (::rename(temp.path.c_str(), path.c_str()) != 0) {
        auto ec = lastError();
        ::unlink(temp.path.c_str());
        throw fs::filesystem_error("Could not replace file", path, ec);
    }
}

// How an unnamed file is given its name: through its descriptor (needs a
// right that a plain user may not have), else through /proc.
namespace {
enum class Naming { unknown, emptyPath, procPath, unavailable };
std::atomic<Naming> naming{Naming::unknown};

bool linkUnnamed(int fd, const fs::path& path) {
    const Naming way = naming.load(std::memory_order_relaxed);
    if (way == Naming::unknown || way == Naming::emptyPath) {
        if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) {
            naming.store(Naming::emptyPath, std::memory_order_relaxed);
            return true;
        }
        if (errno == EEXIST || way == Naming::emptyPath) return false;
    }
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        naming.store(Naming::procPath, std::memory_order_relaxed);
        return true;
    }
    if (errno != EEXIST && way == Naming::unknown) naming.store(Naming::unavailable, std::memory_order_relaxed);
    return false;
}
}  // namespace

std::optional<UnnamedFile> UnnamedFile::write(const fs::path& path, std::string_view bytes, mode_t mode) {
    if (naming.load(std::memory_order_relaxed) == Naming::unavailable || testing::beforeRename) return std::nullopt;
    const fs::path folder = path.parent_path();
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode & 0777);
    if (fd < 0) return std::nullopt;
    // A failure here leaves nothing behind: the file goes with its descriptor.
    UnnamedFile file(fd);
    writeAll(fd, bytes, path);
    if (::fchmod(fd, mode) != 0) throw fs::filesystem_error("Could not set file mode", path, lastError());
    return file;
}

UnnamedFile::~UnnamedFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool UnnamedFile::name(const fs::path& path) { return fd_ >= 0 && linkUnnamed(fd_, path); }

void writeNewAtomicallyUnflushed(const fs::path& path, std::string_view bytes, mode_t mode) {
    if (auto unnamed = UnnamedFile::write(path, bytes, mode); unnamed && unnamed->name(path)) return;
    writeAtomicallyUnflushed(path, bytes, mode);
}

bool writeAtomicallyIfAbsent(const fs::path& path, std::string_view bytes, mode_t mode) {
    Temporary temp;
    writeTemporary(temp, path, bytes, mode);
    // link() claims the name only when nothing has it yet.
    int rc = ::link(temp.path.c_str(), path.c_str());
    auto ec = lastError();
    ::unlink(temp.path.c_str());
    if (rc != 0) {
        if (ec == std::errc::file_exists) return false;
        throw fs::filesystem_error("Could not create file", path, ec);
    }
    syncFolder(path.parent_path());
    removeLeftoverTemporaries(path);
    return true;
}

}  // namespace qm::file
