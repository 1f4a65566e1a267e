#pragma once

// The .eml files of mail folders, ordered by arrival and kept in memory
// between store operations, so that pruning a full folder after every caught
// message does not read the whole folder each time. A file arrived when it
// was written (its modification time, read with the folder; one noted here
// arrived when it was noted, after every file noted before it), whatever date
// its message bears: mail dated ahead never makes a newer arrival the oldest.
//
// An index is trusted only while the folder's identity and modification time
// are those it last saw; any other change to the folder (another process, a
// file removed by hand) makes the next prune read the folder again. A change
// made by someone else within the same clock tick as one of ours can go
// unseen until the next one; pruning then keeps a file too many or misses
// one already gone, and both mend themselves at the next reading.

#include <sys/stat.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class QMMailFolderIndex {
public:
    // The state of a folder that tells whether it changed; none when it is
    // not there or not a folder.
    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        std::int64_t seconds = 0;
        std::int64_t nanoseconds = 0;
        bool operator==(const Stamp&) const = default;
    };
    static std::optional<Stamp> stampOf(const std::filesystem::path& folder);

    // The date a file's name holds; none for a name the store doesn't read
    // (such files count as the oldest). Files that arrived within one tick
    // of the clock go by it.
    using DateOf = std::optional<std::int64_t> (*)(std::string_view name);

    static QMMailFolderIndex& shared();

    // The extension is ".eml" as std::filesystem sees it: the name ends so and
    // is not ".eml" alone (a hidden file without an extension).
    static bool isMailFileName(std::string_view name);

    // Writes the file `name` into `folder` through `write` (told whether the
    // folder is there) and notes it; `withCompanion`: the write may leave a
    // companion file beside it (see prune). Writes into the index's folders
    // take turns, so that the folder's state before and after a write belong
    // to that write alone. What `write` throws comes through.
    void add(const std::filesystem::path& folder, const std::string& name, DateOf dateOf,
             const std::function<void(bool folderExists)>& write, bool withCompanion = false);
    // Forgets what is known of the folder.
    void invalidate(const std::filesystem::path& folder);
    // Removes files of the folder through `removals`, in turn with the
    // writes (so that none is halfway through), and forgets what is known of
    // the folder. What `removals` throws comes through.
    void remove(const std::filesystem::path& folder, const std::function<void()>& removals);
    // Removes the files that arrived first (ties in listing order) until at
    // most `max` remain; answers the names removed. A file named as a removed
    // one followed by `companionSuffix` (when given) goes with it, when it
    // may have one: the folder was read with it, or its write was noted with
    // one. Reading the folder afresh, it also removes every such companion
    // whose file is not there and whose file name has a date. Failures are
    // ignored.
    std::vector<std::string> prune(const std::filesystem::path& folder, std::size_t max, DateOf dateOf,
                                   std::string_view companionSuffix = {});

private:
    struct Index {
        Stamp stamp;
        // Arrival, date, listing order, name.
        std::set<std::tuple<std::int64_t, std::int64_t, std::uint64_t, std::string>> byArrival;
        std::unordered_set<std::string> names;
        std::uint64_t nextOrder = 0;
        // The latest arrival noted.
        std::int64_t latest = INT64_MIN;
        // The files that may have a companion.
        std::unordered_set<std::string> withCompanions;
        void add(const std::string& name, std::int64_t arrival, std::int64_t date);
    };
    static std::optional<Index> read(const std::filesystem::path& folder, const Stamp& stamp, DateOf dateOf,
                                     std::string_view companionSuffix);

    std::mutex mutex_;
    std::map<std::filesystem::path, Index> folders_;
};
