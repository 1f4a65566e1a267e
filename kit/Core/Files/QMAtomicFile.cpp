#include "Core/Files/QMAtomicFile.hpp"

#include "Core/QMUUID.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = lastError();
            return std::nullopt;
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > limit) {
            error = std::make_error_code(std::errc::file_too_large);
            return std::nullopt;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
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

static void syncFolder(const fs::path& folder) {
    int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// Writes the temporary file and returns its path; the caller moves it into place.
static fs::path writeTemporary(const fs::path& path, std::string_view bytes, mode_t mode, bool flush = true) {
    fs::path folder = path.parent_path();
    std::string name(1, '.');
    name.append(path.filename().string()).append(".tmp-").append(QMUUID::random().uuidString());
    fs::path temp = folder / name;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
    if (fd < 0) throw fs::filesystem_error("Could not create temporary file", temp, lastError());
    try {
        writeAll(fd, bytes, temp);
        if (::fchmod(fd, mode) != 0) throw fs::filesystem_error("Could not set file mode", temp, lastError());
        if (flush && ::fsync(fd) != 0) throw fs::filesystem_error("Could not flush file", temp, lastError());
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        auto ec = lastError();
        ::unlink(temp.c_str());
        throw fs::filesystem_error("Could not close file", temp, ec);
    }
    if (testing::beforeRename) testing::beforeRename(temp, path);
    return temp;
}

void writeAtomically(const fs::path& path, std::string_view bytes, mode_t mode) {
    fs::path temp = writeTemporary(path, bytes, mode);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        auto ec = lastError();
        ::unlink(temp.c_str());
        throw fs::filesystem_error("Could not replace file", path, ec);
    }
    syncFolder(path.parent_path());
}

void writeAtomicallyUnflushed(const fs::path& path, std::string_view bytes, mode_t mode) {
    fs::path temp = writeTemporary(path, bytes, mode, false);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        auto ec = lastError();
        ::unlink(temp.c_str());
        throw fs::filesystem_error("Could not replace file", path, ec);
    }
}

bool writeAtomicallyIfAbsent(const fs::path& path, std::string_view bytes, mode_t mode) {
    fs::path temp = writeTemporary(path, bytes, mode);
    // link() claims the name only when nothing has it yet.
    int rc = ::link(temp.c_str(), path.c_str());
    auto ec = lastError();
    ::unlink(temp.c_str());
    if (rc != 0) {
        if (ec == std::errc::file_exists) return false;
        throw fs::filesystem_error("Could not create file", path, ec);
    }
    syncFolder(path.parent_path());
    return true;
}

}  // namespace qm::file
