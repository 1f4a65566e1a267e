#include "Services/Projects/Files/QMEnvFileWriter.hpp"

#include "Core/QMUUID.hpp"
#include "Services/Projects/Files/QMGitService.hpp"
#include "Core/Files/QMProjectFileIO.hpp"
#include "Core/Text/QMTextLines.hpp"
#include "Core/Files/QMAtomicFile.hpp"
#include "Core/Text/QMText.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

namespace fs = std::filesystem;

namespace {

const std::string kBackupPrefix = ".env.bak.";

struct Existing {
    bool exists = false;             // something is at the path
    std::optional<std::string> bytes;  // its content, when it could be read
    struct stat info {};
    std::error_code error;  // why it could not be read
};

// Follows a symbolic link so that the file it names is the one replaced.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    if (fs::is_symlink(path, ec)) {
        const auto target = fs::canonical(path, ec);
        if (!ec) return target;
    }
    return path;
}

Existing readExisting(const fs::path& path) {
    Existing result;
    if (::stat(path.c_str(), &result.info) != 0) {
        result.exists = errno != ENOENT;
        if (result.exists) result.error = std::error_code(errno, std::generic_category());
        return result;
    }
    result.exists = true;
    result.bytes = qm::projectfile::readBytes(path, QMEnvFileWriter::readLimit, result.error);
    return result;
}

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes a temporary file beside `target`, gives it the mode and owner of
// `like` (when given; else `newMode` less the umask), and renames it into
// place; with `replace` false an existing target is never replaced. False on
// any failure, with the temporary file removed.
bool writeFile(const fs::path& target, const std::string& bytes, const struct stat* like, bool replace = true,
               mode_t newMode = 0666) {
    fs::path temporary;
    int fd = -1;
    try {
        fd = qm::file::createTemporary(target, newMode, temporary);
    } catch (const fs::filesystem_error& error) {
        errno = error.code().value();
        return false;
    }
    bool ok = writeAll(fd, bytes);
    if (ok && like) {
        ok = ::fchmod(fd, like->st_mode & 07777) == 0;
        // Only possible (and only needed) when we may give files away or
        // already own the original.
        if (ok && (like->st_uid != ::geteuid() || like->st_gid != ::getegid()))
            if (::fchown(fd, like->st_uid, like->st_gid) != 0 && like->st_uid != ::geteuid()) ok = false;
    }
    ok = ok && ::fsync(fd) == 0;
    // Renamed while still open and locked: until then the temporary file is ours.
    if (ok) {
        if (replace)
            ok = ::rename(temporary.c_str(), target.c_str()) == 0;
        else
            ok = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0;
    }
    const int failure = ok ? 0 : errno;
    ::close(fd);
    if (!ok) ::unlink(temporary.c_str());
    if (ok) qm::file::removeLeftoverTemporaries(target);
    // The caller may say why: the failed step's error (EIO when it set none).
    if (!ok) errno = failure ? failure : EIO;
    return ok;
}

std::string timestamp(std::time_t time) {
    std::tm local{};
    ::localtime_r(&time, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

// Copies the old bytes to a new backup (never over an existing one) and prunes.
void backUp(const fs::path& folder, const std::string& bytes, const struct stat& original, int keeping) {
    // A name taken between the choice and the rename gets a fresh one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto name = QMEnvFileWriter::backupName(folder, std::time(nullptr));
        if (writeFile(folder / name, bytes, &original, false)) break;
    }
    QMEnvFileWriter::pruneBackups(folder, keeping);
}

std::set<std::string> trimmedLines(std::string_view text) {
    std::set<std::string> lines;
    for (const auto piece : qm::newlineSeparated(text))
        if (!piece.empty()) lines.insert(std::string(qm::text::trimBlanks(piece)));
    return lines;
}

}  // namespace

std::string QMEnvFileWriter::backupName(const fs::path& folder, std::time_t time) {
    // Later than every backup already made in the same second (also those
    // whose earlier siblings were pruned), so that names keep sorting oldest first.
    const std::string base = kBackupPrefix + timestamp(time);
    int highest = -1;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name == base) {
            highest = std::max(highest, 0);
        } else if (name.size() == base.size() + 4 && name.rfind(base + "-", 0) == 0) {
            const auto digits = name.substr(base.size() + 1);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                highest = std::max(highest, std::stoi(digits));
        }
    }
    if (highest < 0) return base;
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "-%03d", std::min(highest + 1, 999));
    return base + suffix;
}

void QMEnvFileWriter::pruneBackups(const fs::path& folder, int keeping) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.rfind(kBackupPrefix, 0) == 0) names.push_back(std::move(name));
    }
    if (ec) return;
    std::sort(names.begin(), names.end());
    const std::size_t keep = static_cast<std::size_t>(std::max(keeping, 0));
    if (names.size() <= keep) return;
    for (std::size_t i = 0; i < names.size() - keep; ++i) {
        std::error_code ignored;
        fs::remove(folder / names[i], ignored);
    }
}

bool QMEnvFileWriter::ensureEnvIgnored(const fs::path& folder) {
    std::error_code ec;
    const fs::path gitignore = resolved(folder / ".gitignore");
    if (!fs::exists(fs::symlink_status(folder / ".gitignore", ec)) && !fs::exists(fs::symlink_status(folder / ".git", ec)))
        return false;
    const Existing existing = readExisting(gitignore);
    // A .gitignore that is there but cannot be read is left alone; its bytes
    // are kept as they are (appending needs no decoding).
    if (existing.exists && !existing.bytes) return false;
    const std::string text = existing.bytes.value_or("");
    const auto lines = trimmedLines(text);
    std::vector<std::string> add;
    if (!lines.count(".env.*")) {
        if (!lines.count(".env")) add.push_back(".env");
        if (!lines.count(".env.bak.*")) add.push_back(".env.bak.*");
    }
    if (add.empty()) return false;
    std::string updated = text;
    if (!updated.empty() && updated.back() != '\n') updated += '\n';
    if (!lines.count(".env")) updated += "\n# Local env file and its credential backups\n";
    for (std::size_t i = 0; i < add.size(); ++i) updated += (i ? "\n" : "") + add[i];
    updated += '\n';
    return writeFile(gitignore, updated, existing.bytes ? &existing.info : nullptr);
}

bool QMEnvFileWriter::write(const std::vector<QMEnvironmentVariable>& variables,
                            const std::optional<std::vector<QMEnvironmentVariable>>& previous, const fs::path& folder,
                            int keepingBackups) {
    std::error_code ignored;
    return write(variables, previous, folder, keepingBackups, ignored);
}

bool QMEnvFileWriter::write(const std::vector<QMEnvironmentVariable>& variables,
                            const std::optional<std::vector<QMEnvironmentVariable>>& previous, const fs::path& folder,
                            int keepingBackups, std::error_code& error) {
    error.clear();
    const fs::path envFile = resolved(folder / ".env");
    const Existing existing = readExisting(envFile);
    if (existing.exists && !existing.bytes) {
        // There, but unreadable: never replaced blind.
        error = existing.error ? existing.error : std::make_error_code(std::errc::io_error);
        return false;
    }
    // The file is merged as the bytes it holds: lines the change does not
    // touch stay as they are, in whatever encoding they were saved.
    const std::optional<std::string>& text = existing.bytes;

    // A variable the file cannot hold throws before anything is written: the
    // change is all or nothing, and the caller learns which key was refused.
    const std::string merged = QMEnvironmentVariable::mergedDotenv(text, variables, previous);
    if (merged.empty()) return false;
    if (text && *text == merged) return false;

    if (ensureEnvIgnored(folder))
        QMGitService::commitInBackground({".gitignore"}, "Ignore .env and its credential backups", folder);
    if (existing.bytes) backUp(folder, *existing.bytes, existing.info, keepingBackups);
    // A new .env holds passwords: only its owner may read it.
    if (!writeFile(envFile, merged, existing.bytes ? &existing.info : nullptr, true, 0600)) {
        error = std::error_code(errno, std::generic_category());
        return false;
    }
    return true;
}

int QMEnvFileWriter::removeKeylessLines(const fs::path& folder, int keepingBackups) {
    const fs::path envFile = resolved(folder / ".env");
    const Existing existing = readExisting(envFile);
    if (!existing.bytes) return 0;
    const std::size_t count = QMEnvironmentVariable::keylessLineCount(*existing.bytes);
    if (count == 0) return 0;
    backUp(folder, *existing.bytes, existing.info, keepingBackups);
    if (!writeFile(envFile, QMEnvironmentVariable::removingKeylessLines(*existing.bytes), &existing.info)) return 0;
    return static_cast<int>(count);
}
