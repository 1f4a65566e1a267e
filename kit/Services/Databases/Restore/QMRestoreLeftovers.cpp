// Marks of restores under way, and the sweep of what a restore that was cut
// short (killed, or its machine gone) left in its engine.
//
// Each mark is a file in the data root's "restores" folder, written whole
// under a hidden name and then renamed into place before the restore makes
// anything, and held locked (flock) by the restoring process until the
// restore has cleaned up after itself. A mark no process holds locked names
// what a restore that ended without cleaning up made.

#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Restore/QMRestoreSteps.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

namespace fs = std::filesystem;

namespace qm::restore {

namespace {

constexpr const char* kFolder = "restores";
constexpr const char* kNewPrefix = ".new-";
// A mark is a few short lines; anything larger is not one of ours.
constexpr std::size_t kMarkBound = 4096;

const char* typeWord(QMDatabaseType type) { return type == QMDatabaseType::postgresql ? "postgresql" : "mysql"; }

bool isOurName(const std::string& name, std::string_view prefix) {
    return name.size() == prefix.size() + 16 && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<RestoreMark::Names> parse(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t from = 0; from < text.size();) {
        const auto end = text.find('\n', from);
        if (end == std::string::npos) return std::nullopt;  // written whole, each line ended
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    if (lines.size() != 5) return std::nullopt;
    RestoreMark::Names names;
    if (lines[0] == "postgresql")
        names.type = QMDatabaseType::postgresql;
    else if (lines[0] == "mysql")
        names.type = QMDatabaseType::mysql;
    else
        return std::nullopt;
    names.made = lines[1];
    names.replaced = lines[2];
    const auto target = hexLines(lines[3] + "\n");
    if (!isOurName(names.made, "qm_restore_") || !isOurName(names.replaced, "qm_replaced_") || target.size() != 1 ||
        (lines[4] != "0" && lines[4] != "1"))
        return std::nullopt;
    names.target = target.front();
    names.reopen = lines[4] == "1";
    return names;
}

bool syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace

std::string toHex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

RestoreMark::RestoreMark(const fs::path& dataRoot, const Names& names) {
    const fs::path folder = dataRoot / kFolder;
    try {
        qm::createPrivateDirectories(folder);
    } catch (const std::exception& error) {
        throw failure(std::string("Couldn't make the folder that marks restores under way: ") + error.what());
    }
    const fs::path fresh = folder / (kNewPrefix + names.made);
    path_ = folder / names.made;
    fd_ = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) throw failure("Couldn't write " + fresh.string() + ": " + std::generic_category().message(errno));
    const std::string text = std::string(typeWord(names.type)) + "\n" + names.made + "\n" + names.replaced + "\n" +
                             toHex(names.target) + "\n" + (names.reopen ? "1" : "0") + "\n";
    int cause = 0;
    auto step = [&cause](bool done) {
        if (!done && cause == 0) cause = errno ? errno : EIO;
        return done;
    };
    const bool written =
        step(::flock(fd_, LOCK_EX) == 0) &&
        step(::write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size())) && step(::fsync(fd_) == 0) &&
        step(::rename(fresh.c_str(), path_.c_str()) == 0) && step(syncFolder(folder));
    if (!written) {
        ::unlink(fresh.c_str());
        ::unlink(path_.c_str());
        ::close(fd_);
        throw failure("Couldn't write " + path_.string() + ": " + std::generic_category().message(cause));
    }
}

RestoreMark::~RestoreMark() {
    // Unmarked before the lock goes, so that no sweep takes a finished
    // restore for one cut short.
    if (settled_) ::unlink(path_.c_str());
    ::close(fd_);
}

std::vector<std::string> RestoreMark::sweep(const fs::path& dataRoot, QMDatabaseType type,
                                            const std::function<bool(const Names&)>& clear) {
    std::vector<std::string> cleared;
    const fs::path folder = dataRoot / kFolder;
    std::error_code error;
    std::vector<fs::path> marks;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        marks.push_back(it->path());
    for (const auto& mark : marks) {
        const std::string name = mark.filename().string();
        const int fd = ::open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {}, there {};
        // Held: a restore that runs. Gone or replaced meanwhile: its restore
        // ended and cleaned up.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
            ::lstat(mark.c_str(), &there) != 0 || opened.st_dev != there.st_dev || opened.st_ino != there.st_ino) {
            ::close(fd);
            continue;
        }
        // A mark still being written was left before anything was made;
        // one just made may not be locked yet, so only an old one goes.
        if (name.starts_with(kNewPrefix)) {
            if (std::time(nullptr) - opened.st_mtime > 60) ::unlink(mark.c_str());
            ::close(fd);
            continue;
        }
        std::string text(kMarkBound, '\0');
        const auto got = ::read(fd, text.data(), text.size());
        text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        const auto names = parse(text);
        if (names && names->made == name && names->type == type && clear(*names)) {
            ::unlink(mark.c_str());
            cleared.push_back(names->made);
        }
        ::close(fd);
    }
    return cleared;
}

bool RestoreMark::any(const fs::path& dataRoot) {
    std::error_code error;
    for (fs::directory_iterator it(dataRoot / kFolder, error), end; !error && it != end; it.increment(error))
        if (isOurName(it->path().filename().string(), "qm_restore_")) return true;
    return false;
}

}  // namespace qm::restore
