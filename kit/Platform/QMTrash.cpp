/*
 * Moves an item to a Trash folder by a single rename, never by copying, so the Trash used has to
 * lie on the item's own file system. trashItem compares device numbers to choose between the home
 * Trash and one at the top of the item's file system, writes the record, then renames the item to
 * the matching name. A failed rename takes the record away again, and a taken name leads to the
 * next numbered one. Failures come out as filesystem_error.
 */
#include "Platform/QMTrash.hpp"

#include "Core/Files/QMAtomicFile.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: "a é" gives
// "a%20%C3%A9". Slashes stay plain to keep the path's structure.
std::string percentEncoded(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// lstat judges a symbolic link by where the link itself lies, so a dangling link still has a
// device. On none, errno tells why.
std::optional<dev_t> deviceOf(const fs::path& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return info.st_dev;
}

// The top folder of the file system that holds `item`.
fs::path topOfFileSystem(const fs::path& item, dev_t device) {
    fs::path top = item.parent_path();
    while (top.has_relative_path()) {
        auto parent = top.parent_path();
        auto parentDevice = deviceOf(parent);
        // With a file system mounted at /mnt/usb, the item /mnt/usb/a/b starts at /mnt/usb/a,
        // climbs to /mnt/usb and stops there, since /mnt is on another device.
        if (!parentDevice || *parentDevice != device) break;
        top = parent;
    }
    return top;
}

void makeFolder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw fs::filesystem_error("Couldn't create the Trash folder", folder, error);
    ::chmod(folder.c_str(), 0700);
}

}  // namespace

std::shared_ptr<QMTrash> QMTrash::standard() { return std::make_shared<QMFreedesktopTrash>(); }

QMFreedesktopTrash::QMFreedesktopTrash(std::optional<fs::path> homeTrash) : homeTrash_(std::move(homeTrash)) {}

fs::path QMFreedesktopTrash::defaultHomeTrash() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && *dataHome == '/') return fs::path(dataHome) / "Trash";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / ".local/share/Trash";
}

std::string QMFreedesktopTrash::trashInfo(const std::string& path, std::time_t deletedAt) {
    std::tm local{};
    ::localtime_r(&deletedAt, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    return "[Trash Info]\nPath=" + percentEncoded(path) + "\nDeletionDate=" + date + "\n";
}

fs::path QMFreedesktopTrash::trashItem(const fs::path& given) {
    auto item = fs::absolute(given).lexically_normal();
    // A trailing slash leaves an empty file name: /a/b/ is turned into /a/b, because the last part
    // becomes the name in the Trash.
    if (!item.has_filename()) item = item.parent_path();
    auto device = deviceOf(item);
    if (!device) fail("Couldn't find the item to move to the Trash", item, errno);

    auto home = homeTrash_.value_or(defaultHomeTrash());
    makeFolder(home / "files");
    makeFolder(home / "info");
    fs::path trash = home;
    std::string recordedPath = item.string();
    if (deviceOf(home) != device) {
        // Another file system: its own Trash at its top, with paths relative to it.
        auto top = topOfFileSystem(item, *device);
        trash = top / (".Trash-" + std::to_string(::getuid()));
        makeFolder(trash / "files");
        makeFolder(trash / "info");
        recordedPath = item.lexically_relative(top).string();
    }

    // The record is put in place first (never over another one): its name
    // reserves the name in `files`.
    const auto base = item.filename().string();
    const auto text = trashInfo(recordedPath, std::time(nullptr));
    for (int attempt = 1; attempt < 10000; ++attempt) {
        // The names tried for "notes" are "notes", "notes 2", "notes 3" and so on.
        auto name = attempt == 1 ? base : base + " " + std::to_string(attempt);
        auto info = trash / "info" / (name + ".trashinfo");
        auto target = trash / "files" / name;
        // Finds items that have no record; symlink_status also notices a dangling link, which a
        // plain exists would miss.
        if (fs::exists(fs::symlink_status(target))) continue;
        if (!qm::file::writeAtomicallyIfAbsent(info, text, 0600)) continue;
        if (::renameat2(AT_FDCWD, item.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        int moveError = errno;
        ::unlink(info.c_str());
        // Something took the name after the check above, so the next number is tried.
        if (moveError == EEXIST) continue;
        fail("Couldn't move the item to the Trash", item, moveError);
    }
    fail("Couldn't find a free name in the Trash", item, EEXIST);
}

void qmRenameNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        throw fs::filesystem_error("rename", from, to, std::error_code(errno, std::generic_category()));
}
