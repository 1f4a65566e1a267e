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
#include <tuple>

namespace fs = std::filesystem;

void (*QMEnvFileWriter::testing::beforeReplace)(const fs::path&) = nullptr;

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

// The temporary file of a write of `target`, holding `bytes` with the mode
// and owner of `like` (when given; else `newMode` less the umask), flushed.
// Its descriptor (still locked), or -1 with errno set and nothing left behind.
int writtenTemporary(const fs::path& target, const std::string& bytes, const struct stat* like, mode_t newMode,
                     fs::path& temporary) {
    int fd = -1;
    try {
        fd = qm::file::createTemporary(target, newMode, temporary);
    } catch (const fs::filesystem_error& error) {
        errno = error.code().value();
        return -1;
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
    if (ok) return fd;
    const int failure = errno ? errno : EIO;
    ::close(fd);
    ::unlink(temporary.c_str());
    errno = failure;
    return -1;
}

// Gives `from` the name `to` unless something has that name already (then
// false with errno EEXIST). A file system without such renames (a network or
// a virtual machine's shared folder) gets a hard link, which claims a name
// only when nothing has it just as well.
bool renamedWithoutReplacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

// Writes a temporary file beside `target`, gives it the mode and owner of
// `like` (when given; else `newMode` less the umask), and renames it into
// place; with `replace` false an existing target is never replaced. False on
// any failure, with the temporary file removed.
bool writeFile(const fs::path& target, const std::string& bytes, const struct stat* like, bool replace = true,
               mode_t newMode = 0666) {
    fs::path temporary;
    const int fd = writtenTemporary(target, bytes, like, newMode, temporary);
    if (fd < 0) return false;
    bool ok = true;
    // Renamed while still open and locked: until then the temporary file is ours.
    if (ok) {
        if (replace)
            ok = ::rename(temporary.c_str(), target.c_str()) == 0;
        else
            ok = renamedWithoutReplacing(temporary, target);
    }
    const int failure = ok ? 0 : errno;
    ::close(fd);
    if (!ok) ::unlink(temporary.c_str());
    if (ok) {
        qm::file::syncFolder(target.parent_path());
        qm::file::removeLeftoverTemporaries(target);
    }
    // The caller may say why: the failed step's error (EIO when it set none).
    if (!ok) errno = failure ? failure : EIO;
    return ok;
}

// Backups this writer makes are named ".env.bak." + the UTC time as
// yyyyMMdd-HHmmss + "Z" (+ "-001" … within one second). Only names of this
// form are ours to prune: a copy the developer made (".env.bak.1",
// ".env.bak.2024-03-01", ".env.bak.orig", or one stamped by `date` in local
// time, which is also how earlier versions named theirs) is never touched.
std::string timestamp(std::time_t time) {
    std::tm utc{};
    ::gmtime_r(&time, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%SZ", &utc);
    return text;
}

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A backup this writer named: when it was made (by its UTC name) and its
// number within that second.
struct OwnBackup {
    std::string name;
    std::time_t time = 0;
    int number = 0;
};

std::optional<OwnBackup> ownBackup(const std::string& name) {
    if (name.rfind(kBackupPrefix, 0) != 0) return std::nullopt;
    std::string_view rest = std::string_view(name).substr(kBackupPrefix.size());
    if (rest.size() < 15 || !allDigits(rest.substr(0, 8)) || rest[8] != '-' || !allDigits(rest.substr(9, 6)))
        return std::nullopt;
    const std::string_view stamp = rest.substr(0, 15);
    rest.remove_prefix(15);
    // Only the form this writer gives its backups (a UTC stamp marked "Z")
    // is its own: a name without the mark is what `date +%Y%m%d-%H%M%S`
    // gives a copy the user made, and is never pruned.
    if (rest.empty() || rest.front() != 'Z') return std::nullopt;
    rest.remove_prefix(1);
    OwnBackup backup{name};
    if (!rest.empty()) {
        if (rest.size() != 4 || rest.front() != '-' || !allDigits(rest.substr(1))) return std::nullopt;
        backup.number = std::stoi(std::string(rest.substr(1)));
    }
    {
        std::tm tm{};
        tm.tm_year = std::stoi(std::string(stamp.substr(0, 4))) - 1900;
        tm.tm_mon = std::stoi(std::string(stamp.substr(4, 2))) - 1;
        tm.tm_mday = std::stoi(std::string(stamp.substr(6, 2)));
        tm.tm_hour = std::stoi(std::string(stamp.substr(9, 2)));
        tm.tm_min = std::stoi(std::string(stamp.substr(11, 2)));
        tm.tm_sec = std::stoi(std::string(stamp.substr(13, 2)));
        backup.time = ::timegm(&tm);
    }
    return backup;
}

// Whether `info` and `bytes` are still what `existing` read: the same file
// (device and inode), size, modification time and content.
bool isSame(const Existing& existing, const struct stat& info, const std::optional<std::string>& bytes) {
    return existing.exists && info.st_dev == existing.info.st_dev && info.st_ino == existing.info.st_ino &&
           info.st_size == existing.info.st_size && info.st_mtim.tv_sec == existing.info.st_mtim.tv_sec &&
           info.st_mtim.tv_nsec == existing.info.st_mtim.tv_nsec && bytes == existing.bytes;
}

enum class Replaced { yes, changedMeanwhile, failed };

// Puts `bytes` at `target` only if the file there is still the one `existing`
// read. The new file is written beside it and swapped with the old one in
// one step; the file swapped out is then checked: when someone changed or
// replaced .env meanwhile (an editor saving), theirs is swapped back and the
// caller reads and merges again, so nothing they saved is lost. A folder
// whose file system cannot swap is only checked just before the rename.
Replaced replaceIfUnchanged(const fs::path& target, const std::string& bytes, const Existing& existing,
                            mode_t newMode) {
    fs::path temporary;
    const int fd = writtenTemporary(target, bytes, existing.exists ? &existing.info : nullptr, newMode, temporary);
    if (fd < 0) return Replaced::failed;
    Replaced outcome = Replaced::yes;
    if (!existing.exists) {
        // There was no .env: one made meanwhile is never replaced.
        if (!renamedWithoutReplacing(temporary, target))
            outcome = errno == EEXIST ? Replaced::changedMeanwhile : Replaced::failed;
    } else {
        // Checked first, so that a file already changed is never swapped
        // out even for a moment; then swapped and checked again.
        const Existing now = readExisting(target);
        if (!isSame(existing, now.info, now.bytes)) {
            outcome = Replaced::changedMeanwhile;
        } else if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
            // The temporary name now holds what .env held a moment ago.
            struct stat info {};
            std::error_code ignored;
            const bool same = ::lstat(temporary.c_str(), &info) == 0 &&
                              isSame(existing, info,
                                     qm::projectfile::readBytes(temporary, QMEnvFileWriter::readLimit, ignored));
            if (!same) {
                // Theirs goes back in place (over ours, should swapping fail
                // now); failing that it is kept as a backup, never removed
                // with the temporary name.
                if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0 ||
                    ::rename(temporary.c_str(), target.c_str()) == 0) {
                    outcome = Replaced::changedMeanwhile;
                } else {
                    const int failure = errno;
                    const auto folder = target.parent_path();
                    renamedWithoutReplacing(temporary, folder / QMEnvFileWriter::backupName(folder, std::time(nullptr)));
                    errno = failure;
                    outcome = Replaced::failed;
                }
            }
        } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
            if (::rename(temporary.c_str(), target.c_str()) != 0) outcome = Replaced::failed;
        } else {
            outcome = Replaced::failed;
        }
    }
    const int failure = outcome == Replaced::failed ? (errno ? errno : EIO) : 0;
    ::close(fd);
    ::unlink(temporary.c_str());
    if (outcome == Replaced::yes) {
        qm::file::syncFolder(target.parent_path());
        qm::file::removeLeftoverTemporaries(target);
    }
    errno = failure;
    return outcome;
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

// The failures of a write said in words, where the system's own code would
// say "Resource temporarily unavailable" or "File exists": .env changed by
// someone else each time it was tried, or .env is a link to nothing.
class EnvWriteCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "quillmere.env"; }
    std::string message(int code) const override {
        if (code == 2) return "it is a link to a file that doesn't exist; nothing was written";
        return "another program kept saving the file while it was written; nothing was written over, try again";
    }
};

const EnvWriteCategory& envWriteCategory() {
    static const EnvWriteCategory category;
    return category;
}

std::error_code keptChanging() { return {1, envWriteCategory()}; }

std::error_code danglingLink() { return {2, envWriteCategory()}; }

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
            if (allDigits(digits)) highest = std::max(highest, std::stoi(digits));
        }
    }
    if (highest < 0) return base;
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "-%03d", std::min(highest + 1, 999));
    return base + suffix;
}

void QMEnvFileWriter::pruneBackups(const fs::path& folder, int keeping) {
    std::vector<OwnBackup> backups;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (auto backup = ownBackup(it->path().filename().string())) backups.push_back(std::move(*backup));
    if (ec) return;
    std::sort(backups.begin(), backups.end(), [](const OwnBackup& a, const OwnBackup& b) {
        return std::tie(a.time, a.number, a.name) < std::tie(b.time, b.number, b.name);
    });
    const std::size_t keep = static_cast<std::size_t>(std::max(keeping, 0));
    if (backups.size() <= keep) return;
    for (std::size_t i = 0; i < backups.size() - keep; ++i) {
        std::error_code ignored;
        fs::remove(folder / backups[i].name, ignored);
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
    bool ignoredChecked = false;
    // Someone else's save between our read and our write is merged in: the
    // file is read and merged again, a bounded number of times.
    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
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

        // A link whose file is gone is left as it is: writing would replace
        // the link itself, and making its file would write where it points.
        struct stat link {};
        if (!existing.exists && ::lstat(envFile.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            error = danglingLink();
            return false;
        }

        if (!ignoredChecked && ensureEnvIgnored(folder))
            QMGitService::commitInBackground({".gitignore"}, "Ignore .env and its credential backups", folder);
        ignoredChecked = true;
        if (testing::beforeReplace) testing::beforeReplace(envFile);
        if (existing.bytes) backUp(folder, *existing.bytes, existing.info, keepingBackups);
        // A new .env holds passwords: only its owner may read it.
        switch (replaceIfUnchanged(envFile, merged, existing, 0600)) {
            case Replaced::yes: return true;
            case Replaced::changedMeanwhile: continue;
            case Replaced::failed: error = std::error_code(errno, std::generic_category()); return false;
        }
    }
    error = keptChanging();
    return false;
}

int QMEnvFileWriter::removeKeylessLines(const fs::path& folder, int keepingBackups) {
    std::error_code ignored;
    return removeKeylessLines(folder, keepingBackups, ignored);
}

int QMEnvFileWriter::removeKeylessLines(const fs::path& folder, int keepingBackups, std::error_code& error) {
    error.clear();
    const fs::path envFile = resolved(folder / ".env");
    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
        const Existing existing = readExisting(envFile);
        if (!existing.bytes) {
            if (existing.exists) error = existing.error ? existing.error : std::make_error_code(std::errc::io_error);
            return 0;
        }
        const std::size_t count = QMEnvironmentVariable::keylessLineCount(*existing.bytes);
        if (count == 0) return 0;
        backUp(folder, *existing.bytes, existing.info, keepingBackups);
        switch (replaceIfUnchanged(envFile, QMEnvironmentVariable::removingKeylessLines(*existing.bytes), existing,
                                   0600)) {
            case Replaced::yes: return static_cast<int>(count);
            case Replaced::changedMeanwhile: continue;
            case Replaced::failed: error = std::error_code(errno, std::generic_category()); return 0;
        }
    }
    error = keptChanging();
    return 0;
}
