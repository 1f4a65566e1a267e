/*
 * Reads the .env once when constructed and again in changed(), so that restore() can act only
 * while a third read still equals the second.
 */
#include "Daemon/Service/QMEnvSnapshot.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/Files/QMProjectFileIO.hpp"
#include "Services/Projects/Files/QMEnvFileWriter.hpp"

#include <sys/stat.h>

QMEnvSnapshot::QMEnvSnapshot(const std::filesystem::path& folder) {
    std::error_code error;
    file_ = folder / ".env";
    // With a link resolved here, restore() replaces or removes the file it points at, and the link
    // itself stays.
    if (std::filesystem::is_symlink(file_, error)) file_ = std::filesystem::canonical(file_, error);
    struct stat info {};
    existed_ = ::stat(file_.c_str(), &info) == 0;
    if (existed_) mode_ = info.st_mode & 07777;
    bytes_ = qm::projectfile::readBytes(file_, QMEnvFileWriter::readLimit, error);
}

void QMEnvSnapshot::changed() {
    std::error_code error;
    left_ = qm::projectfile::readBytes(file_, QMEnvFileWriter::readLimit, error);
}

void QMEnvSnapshot::restore() const {
    std::error_code error;
    if (qm::projectfile::readBytes(file_, QMEnvFileWriter::readLimit, error) != left_) return;
    try {
        // Neither branch runs for a file that existed but gave no bytes, so it is not removed.
        if (bytes_) {
            qm::file::writeAtomically(file_, *bytes_, mode_);
        } else if (!existed_) {
            std::error_code ignored;
            std::filesystem::remove(file_, ignored);
        }
    } catch (const std::exception&) {
    }
}
