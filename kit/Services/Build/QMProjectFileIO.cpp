/*
 * Reads project files within a size limit and writes them by way of the shared file helpers. The
 * readers build on one another: text on bytes, and bytes on the overload that reports an error
 * code.
 */
#include "Services/Build/QMProjectFileIO.hpp"

#include "Services/Support/QMAtomicFile.hpp"
#include "Services/Support/QMText.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qm::projectfile {

namespace fs = std::filesystem;

std::optional<std::string> readBytes(const fs::path& path, std::size_t limit) {
    std::error_code error;
    return readBytes(path, limit, error);
}

std::optional<std::string> readBytes(const fs::path& path, std::size_t limit, std::error_code& error) {
    // Opened without blocking: a FIFO would otherwise hold the open until a
    // writer comes. Only regular files are then read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // Taken straight after the failed open, before another call can overwrite errno.
        error = std::error_code(errno, std::generic_category());
        return std::nullopt;
    }
    // The descriptor stays owned here; the helper fills `error`, so the close that follows cannot
    // disturb it.
    auto bytes = qm::file::readBounded(fd, limit, error);
    ::close(fd);
    return bytes;
}

std::optional<std::string> readUTF8(const fs::path& path, std::size_t limit) {
    auto bytes = readBytes(path, limit);
    // An unreadable file and one that is not valid UTF-8 both come back as none.
    if (!bytes || !qm::text::isValidUTF8(*bytes)) return std::nullopt;
    return bytes;
}

void writeAtomically(const fs::path& path, std::string_view bytes) { qm::file::writeAtomically(path, bytes); }

}  // namespace qm::projectfile
