/*
 * Picks a non-root login for a database server and gets folders ready for it. `forEngine` settles
 * the account, whose uid and gid the other members then work with: `wrapped` builds the command
 * line that switches to it, and `handOver` makes it the owner of a folder tree. For folders that
 * keep their owner, `openWay` walks down the path and has `letPass` edit each access list, then
 * leaves the verdict to `firstBarrier`, which tries the path from a child process running as the
 * account.
 */
#include "Services/Databases/Engines/QMEngineAccount.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>

namespace fs = std::filesystem;

namespace {

// The kernel's form of a POSIX access list (little-endian on every machine
// this runs on): a version, then entries of tag, permissions and id.
constexpr const char* kAccessList = "system.posix_acl_access";
constexpr std::uint32_t kAccessListVersion = 2;
enum Tag : std::uint16_t {
    userObject = 0x01,
    namedUser = 0x02,
    groupObject = 0x04,
    namedGroup = 0x08,
    mask = 0x10,
    other = 0x20,
};
// The id of entries that name nobody: owner, owning group, mask and other.
constexpr std::uint32_t kNoID = 0xFFFFFFFF;

struct Entry {
    std::uint16_t tag;
    std::uint16_t permissions;
    std::uint32_t id;
};

// Fails rather than guess, since the caller writes back what it gets here. The buffer holds (4096
// - 4) / 8 = 511 entries; a longer list makes getxattr fail, which also ends in nullopt.
std::optional<std::vector<Entry>> readAccessList(const fs::path& folder, mode_t mode) {
    std::array<char, 4096> buffer{};
    const ssize_t size = ::getxattr(folder.c_str(), kAccessList, buffer.data(), buffer.size());
    std::vector<Entry> entries;
    if (size < 0) {
        if (errno != ENODATA) return std::nullopt;
        // No list yet: the one the mode stands for.
        entries = {{userObject, static_cast<std::uint16_t>((mode >> 6) & 7), kNoID},
                   {groupObject, static_cast<std::uint16_t>((mode >> 3) & 7), kNoID},
                   {other, static_cast<std::uint16_t>(mode & 7), kNoID}};
        return entries;
    }
    if (size < 4) return std::nullopt;
    std::uint32_t version = 0;
    std::memcpy(&version, buffer.data(), 4);
    // Four bytes of version, then eight per entry: 44 bytes make five entries, while 46 are
    // refused before the loop could read past the end.
    if (version != kAccessListVersion || (size - 4) % 8 != 0) return std::nullopt;
    for (ssize_t at = 4; at < size; at += 8) {
        Entry entry{};
        std::memcpy(&entry.tag, buffer.data() + at, 2);
        std::memcpy(&entry.permissions, buffer.data() + at + 2, 2);
        std::memcpy(&entry.id, buffer.data() + at + 4, 4);
        entries.push_back(entry);
    }
    return entries;
}

// Takes its own copy because it sorts: the kernel refuses a list whose tags are out of order, and
// callers append entries at the end.
bool writeAccessList(const fs::path& folder, std::vector<Entry> entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
    });
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &kAccessListVersion, 4);
    for (const auto& entry : entries) {
        char raw[8];
        std::memcpy(raw, &entry.tag, 2);
        std::memcpy(raw + 2, &entry.permissions, 2);
        std::memcpy(raw + 4, &entry.id, 4);
        bytes.append(raw, 8);
    }
    return ::setxattr(folder.c_str(), kAccessList, bytes.data(), bytes.size(), 0) == 0;
}

void giveAway(const fs::path& path, const QMEngineAccount& account) {
    ::lchown(path.c_str(), account.uid, account.gid);
}

// Looks at a link itself, not at what it points to. A path that can't be read counts as not owned.
bool ownedBy(const fs::path& path, const QMEngineAccount& account) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && info.st_uid == account.uid && info.st_gid == account.gid;
}

}  // namespace

std::vector<std::string> QMEngineAccount::candidates(QMDatabaseType type) {
    switch (type) {
        case QMDatabaseType::postgresql: return {"postgres", "nobody"};
        case QMDatabaseType::mysql: return {"mysql", "nobody"};
        default: return {};
    }
}

std::optional<QMEngineAccount> QMEngineAccount::forEngine(QMDatabaseType type, bool runningAsRoot) {
    if (!runningAsRoot) return std::nullopt;
    for (const auto& name : candidates(type)) {
        passwd entry{};
        passwd* found = nullptr;
        std::array<char, 4096> buffer{};
        // A failed lookup and an unknown name are treated alike: the next candidate gets its turn.
        if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) continue;
        if (found->pw_uid == 0) continue;  // never root under another name
        return QMEngineAccount{name, found->pw_uid, found->pw_gid};
    }
    return std::nullopt;
}

bool QMEngineAccount::runsAsAccount(const std::string& program) {
    static const std::set<std::string> servers{"initdb",   "pg_ctl", "postgres", "mariadb-install-db",
                                               "mysql_install_db", "mariadbd", "mysqld"};
    return servers.contains(program);
}

// Holds only the arguments for `switcher`, not its path. Clearing the groups matters because
// root's supplementary groups would otherwise stay with the server; "--" ends the switcher's own
// options.
std::vector<std::string> QMEngineAccount::wrapped(const fs::path& program,
                                                  const std::vector<std::string>& arguments) const {
    std::vector<std::string> line{"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                                  "--clear-groups", "--", program.string()};
    line.insert(line.end(), arguments.begin(), arguments.end());
    return line;
}

void QMEngineAccount::handOver(const fs::path& folder) const {
    giveAway(folder, *this);
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto& path = it->path();
        if (ownedBy(path, *this)) continue;
        giveAway(path, *this);
        std::error_code ignored;
        // is_directory follows links, so the second test is what keeps the walk from leaving the
        // tree through one.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) handOver(path);
    }
}

bool QMEngineAccount::letPass(const fs::path& folder) const {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return false;
    auto entries = readAccessList(folder, info.st_mode);
    if (!entries) return false;
    bool present = false;
    for (auto& entry : *entries)
        if (entry.tag == namedUser && entry.id == uid) {
            if (entry.permissions & 1) return true;
            entry.permissions |= 1;
            present = true;
        }
    if (!present) entries->push_back({namedUser, 1, uid});
    // The mask holds what named users and groups and the owning group get.
    std::uint16_t allowed = 0;
    // For a folder of mode 0700 the owning group has 0 and the new entry 1, so the mask becomes 1.
    // The mode then reads 0710, though the owning group still gets nothing.
    for (const auto& entry : *entries)
        if (entry.tag == namedUser || entry.tag == namedGroup || entry.tag == groupObject) allowed |= entry.permissions;
    // A list may hold only one mask, so the old one goes before the new one is added.
    std::erase_if(*entries, [](const Entry& entry) { return entry.tag == mask; });
    entries->push_back({mask, allowed, kNoID});
    return writeAccessList(folder, std::move(*entries));
}

// The child reports through its exit status: 0 for a free way, i + 1 for the step that failed, 255
// when it couldn't become the account. nullopt therefore also stands for a check that could not
// run.
std::optional<fs::path> QMEngineAccount::firstBarrier(const fs::path& target) const {
    std::vector<fs::path> steps;
    fs::path step;
    for (const auto& part : target.lexically_normal()) {
        step /= part;
        if (!part.empty()) steps.push_back(step);
    }
    // Made before the fork, because allocating in the child could hang on a lock another thread
    // held.
    std::vector<std::string> texts;
    for (const auto& path : steps) texts.push_back(path.string());
    // Keeps every step number within an exit status and clear of 255.
    if (texts.size() > 250) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    // The uid changes last: without root the process could no longer change its groups.
    if (pid == 0) {
        // Only system calls from here on: the parent may have other threads.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(255);
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (::access(texts[i].c_str(), X_OK) != 0) ::_exit(static_cast<int>(i + 1));
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 255) return std::nullopt;
    // For /srv/data/mysql the steps are /, /srv, /srv/data and the target; status 3 gives
    // steps[2], /srv/data.
    return steps[static_cast<std::size_t>(WEXITSTATUS(status) - 1)];
}

std::optional<fs::path> QMEngineAccount::openWay(const fs::path& base, const fs::path& target) const {
    const auto relative = target.lexically_normal().lexically_relative(base.lexically_normal());
    // A target outside `base` starts with "..": no folder is changed and the way is only checked.
    if (!relative.empty() && *relative.begin() != "..") {
        fs::path folder = base;
        if (!ownedBy(folder, *this)) letPass(folder);
        for (const auto& part : relative) {
            if (part == "." || part.empty()) continue;
            folder /= part;
            std::error_code ignored;
            // The result of letPass is dropped on purpose, as firstBarrier tests what the account
            // can really do.
            if (fs::is_directory(folder, ignored) && !ownedBy(folder, *this)) letPass(folder);
        }
    }
    return firstBarrier(target);
}
