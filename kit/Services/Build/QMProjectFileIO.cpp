#include "Services/Build/QMProjectFileIO.hpp"

#include "Core/QMUUID.hpp"
#include "Services/Support/QMText.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::projectfile {

namespace fs = std::filesystem;

std::optional<std::string> readBytes(const fs::path& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > limit) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > limit) {  // grew while being read
            ::close(fd);
            return std::nullopt;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<std::string> readUTF8(const fs::path& path, std::size_t limit) {
    auto bytes = readBytes(path, limit);
    if (!bytes || !qm::text::isValidUTF8(*bytes)) return std::nullopt;
    return bytes;
}

void writeAtomically(const fs::path& path, std::string_view bytes) {
    auto fail = [&](int err, const char* what) {
        throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
    };
    fs::path temp = path;
    temp += ".qm-tmp-" + QMUUID::random().uuidString();
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail(errno, "cannot create a temporary file");
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            fail(err, "cannot write");
        }
        done += static_cast<std::size_t>(n);
    }
    int synced = ::fsync(fd) == 0 ? 0 : errno;
    int closed = ::close(fd) == 0 ? 0 : errno;
    if (synced != 0 || closed != 0) {
        int err = synced != 0 ? synced : closed;
        ::unlink(temp.c_str());
        fail(err, "cannot write");
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        fail(err, "cannot replace");
    }
}

}  // namespace qm::projectfile
