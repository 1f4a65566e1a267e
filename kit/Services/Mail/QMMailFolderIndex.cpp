/*
 * Keeps one sorted list of mail files per folder in memory, so that pruning can drop the oldest
 * ones without listing the folder each time. A list is built by the first prune that needs it; a
 * write only updates a list that is already there and still fits the folder. One mutex is held
 * through the caller's write and removal callbacks too, which therefore must not call back into
 * the same index. Wherever the folder's state is in doubt the list is dropped, and the next prune
 * reads it afresh.
 */
#include "Services/Mail/QMMailFolderIndex.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace fs = std::filesystem;

// A folder's modification time moves when entries are added, removed or renamed in it, not when a
// file's content is rewritten in place. Device and inode tell apart a folder that was replaced by
// another of the same path.
std::optional<QMMailFolderIndex::Stamp> QMMailFolderIndex::stampOf(const fs::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    return Stamp{info.st_dev, info.st_ino, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

bool QMMailFolderIndex::isMailFileName(std::string_view name) {
    constexpr std::string_view extension = ".eml";
    return name.size() > extension.size() && name.ends_with(extension);
}

QMMailFolderIndex& QMMailFolderIndex::shared() {
    static QMMailFolderIndex index;
    return index;
}

namespace {

// Nanoseconds since the epoch in one number: 2 s and 5 ns give 2'000'000'005.
std::int64_t modified(const struct stat& info) {
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

}  // namespace

void QMMailFolderIndex::Index::add(const std::string& name, std::int64_t arrival, std::int64_t date) {
    // A name already listed keeps its first arrival, so each file has exactly one entry in the
    // sorted set and the set's size is the number of files.
    if (!names.insert(name).second) return;  // replaced in place
    byArrival.emplace(arrival, date, nextOrder++, name);
    latest = std::max(latest, arrival);
}

std::optional<QMMailFolderIndex::Index> QMMailFolderIndex::read(const fs::path& folder, const Stamp& stamp, DateOf dateOf,
                                                                 std::string_view companionSuffix) {
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return std::nullopt;
    Index index;
    index.stamp = stamp;
    // The descriptor belongs to the listing and is valid only until closedir, so the companion
    // pass below has to come before that.
    const int descriptor = ::dirfd(listing);
    std::vector<std::string> companions;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        // Companions are set aside until the listing ends, because their file may be listed after
        // them.
        if (!companionSuffix.empty() && name.ends_with(companionSuffix)) {
            const auto file = name.substr(0, name.size() - companionSuffix.size());
            if (isMailFileName(file)) companions.emplace_back(name);
            continue;
        }
        if (!isMailFileName(name)) continue;
        struct stat info {};
        if (::fstatat(descriptor, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        const auto date = dateOf(name);
        // A file without a date gets the smallest arrival and so sorts before the dated ones: it
        // is the first to be pruned.
        index.add(std::string(name), date ? modified(info) : INT64_MIN, date.value_or(INT64_MIN));
    }
    // A companion whose file is not there was left by a write cut short (its
    // file is named after it) or by a removal cut short: nothing reads it, and
    // no write of ours is under way while the index is held. Only ours go so:
    // those whose file name has a date.
    for (const auto& name : companions) {
        const auto file = name.substr(0, name.size() - companionSuffix.size());
        struct stat info {};
        // Only ENOENT proves that the file is gone; after another failure the companion is kept
        // and noted.
        if (::fstatat(descriptor, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
            if (dateOf(file)) ::unlinkat(descriptor, name.c_str(), 0);
        } else {
            index.withCompanions.emplace(file);
        }
    }
    ::closedir(listing);
    return index;
}

void QMMailFolderIndex::add(const fs::path& folder, const std::string& name, DateOf dateOf,
                            const std::function<void(bool folderExists)>& write, bool withCompanion) {
    std::lock_guard lock(mutex_);
    const auto before = stampOf(folder);
    auto it = folders_.find(folder);
    try {
        write(before.has_value());
    } catch (...) {
        // A failed write may still have changed the folder, so the list can't be relied on any
        // more.
        if (it != folders_.end()) folders_.erase(it);
        throw;
    }
    if (it == folders_.end()) return;
    const auto after = stampOf(folder);
    // The list must have matched the folder just before the write. Otherwise taking the new stamp
    // would hide a change made by someone else, and the list would stay wrong unnoticed.
    if (!before || !after || it->second.stamp != *before) {
        folders_.erase(it);
        return;
    }
    // Now, as the file's modification time would say (the clock it is taken
    // from), and after every file noted before it, even when the clock went
    // back.
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t written = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    const auto latest = it->second.latest;
    // With the latest arrival at 500 and a clock set back to 480, the file is noted at 501; with
    // the clock at 620 it is noted at 620.
    it->second.add(name, latest == INT64_MIN ? written : std::max(written, latest + 1), dateOf(name).value_or(INT64_MIN));
    if (withCompanion) it->second.withCompanions.insert(name);
    it->second.stamp = *after;
}

void QMMailFolderIndex::invalidate(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    folders_.erase(folder);
}

void QMMailFolderIndex::remove(const fs::path& folder, const std::function<void()>& removals) {
    std::lock_guard lock(mutex_);
    // Forgotten before the removals run, so that nothing stale is left when they throw halfway.
    folders_.erase(folder);
    removals();
}

std::vector<std::string> QMMailFolderIndex::prune(const fs::path& folder, std::size_t max, DateOf dateOf,
                                                  std::string_view companionSuffix) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> removed;
    const auto now = stampOf(folder);
    auto it = folders_.find(folder);
    if (!now) {
        if (it != folders_.end()) folders_.erase(it);
        return removed;
    }
    // The stamp was taken before this reading, so a change made while the folder is read normally
    // shows as a differing stamp at the next prune.
    if (it == folders_.end() || it->second.stamp != *now) {
        auto fresh = read(folder, *now, dateOf, companionSuffix);
        if (!fresh) {
            if (it != folders_.end()) folders_.erase(it);
            return removed;
        }
        it = folders_.insert_or_assign(folder, std::move(*fresh)).first;
    }
    Index& index = it->second;
    if (index.byArrival.size() <= max) return removed;
    bool exact = true;
    // With 12 files listed and a `max` of 10, the loop runs twice, each time on the first entry of
    // the sorted set.
    for (std::size_t excess = index.byArrival.size() - max; excess > 0; --excess) {
        const auto oldest = index.byArrival.begin();
        // Copied out, since erasing the entry below destroys the name it holds.
        std::string name = std::get<3>(*oldest);
        if (::unlink((folder / name).c_str()) != 0 && errno != ENOENT)
            exact = false;  // its companion stays with it
        else if (!companionSuffix.empty() && index.withCompanions.erase(name) > 0)
            ::unlink((folder / (name + std::string(companionSuffix))).c_str());
        index.byArrival.erase(oldest);
        index.names.erase(name);
        removed.push_back(std::move(name));
    }
    // The removals changed the folder's modification time themselves; with the new stamp the next
    // prune can go on with this list.
    const auto after = stampOf(folder);
    if (!exact || !after)
        folders_.erase(it);
    else
        index.stamp = *after;
    return removed;
}
