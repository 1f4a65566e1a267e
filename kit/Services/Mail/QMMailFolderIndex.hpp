#pragma once

// The .eml files of mail folders, ordered by age and kept in memory between
// store operations, so that pruning a full folder after every caught message
// does not read the whole folder each time.
//
// An index is trusted only while the folder's identity and modification time
// are those it last saw; any other change to the folder (another process, a
// file removed by hand) makes the next prune read the folder again. A change
// made by someone else within the same clock tick as one of ours can go
// unseen until the next one; pruning then keeps a file too many or misses
// one already gone, and both mend themselves at the next reading.

#include <sys/stat.h>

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

    // The age of a file by its name (0 for names that do not decode).
    using AgeOf = std::int64_t (*)(std::string_view name);

    static QMMailFolderIndex& shared();

    // The extension is ".eml" as std::filesystem sees it: the name ends so and
    // is not ".eml" alone (a hidden file without an extension).
    static bool isMailFileName(std::string_view name);

    // Writes the file `name` into `folder` through `write` (told whether the
    // folder is there) and notes it. Writes into the index's folders take
    // turns, so that the folder's state before and after a write belong to
    // that write alone. What `write` throws comes through.
    void add(const std::filesystem::path& folder, const std::string& name, std::int64_t age,
             const std::function<void(bool folderExists)>& write);
    // Forgets what is known of the folder.
    void invalidate(const std::filesystem::path& folder);
    // Removes the oldest files (ties in listing order) until at most `max`
    // remain; failures are ignored.
    void prune(const std::filesystem::path& folder, std::size_t max, AgeOf ageOf);

private:
    struct Index {
        Stamp stamp;
        std::set<std::tuple<std::int64_t, std::uint64_t, std::string>> byAge;
        std::unordered_map<std::string, std::pair<std::int64_t, std::uint64_t>> byName;
        std::uint64_t nextOrder = 0;
        void add(const std::string& name, std::int64_t age);
    };
    static std::optional<Index> read(const std::filesystem::path& folder, const Stamp& stamp, AgeOf ageOf);

    std::mutex mutex_;
    std::map<std::filesystem::path, Index> folders_;
};
