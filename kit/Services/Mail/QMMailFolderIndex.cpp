#include "Services/Mail/QMMailFolderIndex.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>

namespace fs = std::filesystem;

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

void QMMailFolderIndex::Index::add(const std::string& name, std::int64_t age) {
    if (byName.contains(name)) return;  // replaced in place
    const std::uint64_t order = nextOrder++;
    byName.emplace(name, std::make_pair(age, order));
    byAge.emplace(age, order, name);
}

std::optional<QMMailFolderIndex::Index> QMMailFolderIndex::read(const fs::path& folder, const Stamp& stamp, AgeOf ageOf) {
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return std::nullopt;
    Index index;
    index.stamp = stamp;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (isMailFileName(name)) index.add(std::string(name), ageOf(name));
    }
    ::closedir(listing);
    return index;
}

void QMMailFolderIndex::add(const fs::path& folder, const std::string& name, std::int64_t age,
                            const std::function<void(bool folderExists)>& write) {
    std::lock_guard lock(mutex_);
    const auto before = stampOf(folder);
    auto it = folders_.find(folder);
    try {
        write(before.has_value());
    } catch (...) {
        if (it != folders_.end()) folders_.erase(it);
        throw;
    }
    if (it == folders_.end()) return;
    const auto after = stampOf(folder);
    if (!before || !after || it->second.stamp != *before) {
        folders_.erase(it);
        return;
    }
    it->second.add(name, age);
    it->second.stamp = *after;
}

void QMMailFolderIndex::invalidate(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    folders_.erase(folder);
}

void QMMailFolderIndex::prune(const fs::path& folder, std::size_t max, AgeOf ageOf) {
    std::lock_guard lock(mutex_);
    const auto now = stampOf(folder);
    auto it = folders_.find(folder);
    if (!now) {
        if (it != folders_.end()) folders_.erase(it);
        return;
    }
    if (it == folders_.end() || it->second.stamp != *now) {
        auto fresh = read(folder, *now, ageOf);
        if (!fresh) {
            if (it != folders_.end()) folders_.erase(it);
            return;
        }
        it = folders_.insert_or_assign(folder, std::move(*fresh)).first;
    }
    Index& index = it->second;
    if (index.byAge.size() <= max) return;
    bool exact = true;
    for (std::size_t excess = index.byAge.size() - max; excess > 0; --excess) {
        const auto oldest = index.byAge.begin();
        const std::string name = std::get<2>(*oldest);
        if (::unlink((folder / name).c_str()) != 0 && errno != ENOENT) exact = false;
        index.byAge.erase(oldest);
        index.byName.erase(name);
    }
    const auto after = stampOf(folder);
    if (!exact || !after)
        folders_.erase(it);
    else
        index.stamp = *after;
}
