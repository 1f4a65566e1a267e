/*
 * Forwards bounded reads and atomic writes to the qm::file helpers, adding only a UTF-8 check for
 * text reads.
 */
#include "Core/Files/QMProjectFileIO.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/Text/QMText.hpp"

namespace qm::projectfile {

namespace fs = std::filesystem;

std::optional<std::string> readBytes(const fs::path& path, std::size_t limit) {
    std::error_code error;
    return readBytes(path, limit, error);
}

std::optional<std::string> readBytes(const fs::path& path, std::size_t limit, std::error_code& error) {
    return qm::file::readBounded(path, limit, error);
}

std::optional<std::string> readUTF8(const fs::path& path, std::size_t limit) {
    auto bytes = readBytes(path, limit);
    // A failed read and invalid UTF-8 look the same to the caller; the readBytes overload with an
    // error code gives the reason for a failed read.
    if (!bytes || !qm::text::isValidUTF8(*bytes)) return std::nullopt;
    return bytes;
}

void writeAtomically(const fs::path& path, std::string_view bytes) { qm::file::writeAtomically(path, bytes); }

}  // namespace qm::projectfile
