#pragma once

// Packing an export folder into one zip file, and opening such a file into a
// fresh folder for an import. Archives hold passwords (database records, .env
// values), so the zip file and every folder and file extracted from it are
// readable by the owner only.
//
// Opening is strict: an entry with an absolute name, a ".." component or a
// symbolic link, or one that would land outside the new folder, makes the
// whole archive unreadable, and nothing of it is kept. It is bounded too: only
// the entries the manifest names are written, an archive whose entries would
// unpack to more than `Limits` allow or more than the disk has free is refused
// before anything is written, and an entry that unpacks to more than it
// declared fails the extraction.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

// What one archive may unpack to: far more than any export holds (one file
// per database), far less than fills a disk.
struct QMMigrationArchiveLimits {
    std::uint64_t totalBytes = 64ULL * 1024 * 1024 * 1024;
    std::uint64_t entries = 50'000;
};

struct QMMigrationArchive {
    // Extraction folders older than this are removed by the next extraction
    // under the same parent.
    static constexpr std::chrono::seconds pruneAge{86400};

    // What one archive may unpack to.
    using Limits = QMMigrationArchiveLimits;

    // The creation time of a folder entry; none when it cannot be read.
    using CreationDate = std::function<std::optional<std::chrono::system_clock::time_point>(const std::filesystem::path&)>;

    // Packs the folder's contents (files and folders; links are not followed
    // and not stored) into a zip at `destination`, replacing what is there.
    // Throws QMMigrationError::archiveFailed; a failed run leaves no file at
    // the destination. Runs on a thread of its own.
    static boost::asio::awaitable<void> zip(std::filesystem::path directory, std::filesystem::path destination);
    static void zipSynchronously(const std::filesystem::path& directory, const std::filesystem::path& destination);

    // The bytes free for this user on the file system of the folder; none
    // when it cannot be told.
    using FreeSpace = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

    // Reads the archive's manifest first, then unpacks into `parent/<new
    // UUID>` only what an import reads (the manifest, the exported settings and
    // the data files the manifest names) and answers that folder; every other
    // entry is checked but never written. First removes entries of `parent`
    // created more than a day ago. Throws QMMigrationError::notAnArchive for
    // anything that is not a sound zip with a readable manifest (the new folder
    // is removed again), newerArchive for a manifest of a newer format,
    // archiveFailed for one past the limits or one that does not fit on the
    // disk ("not enough space …", with what it needs; nothing is kept), or
    // the file system's error when the new folder cannot be made. Runs on a
    // thread of its own.
    static boost::asio::awaitable<std::filesystem::path> extract(std::filesystem::path archive,
                                                                 std::filesystem::path parent);
    static std::filesystem::path extractSynchronously(const std::filesystem::path& archive,
                                                      const std::filesystem::path& parent,
                                                      const CreationDate& creationDate = birthTime,
                                                      const Limits& limits = Limits{},
                                                      const FreeSpace& freeSpace = availableBytes);

    static std::optional<std::uint64_t> availableBytes(const std::filesystem::path& folder);

    // Removes the entries of `parent` created before `now - pruneAge`;
    // entries without a readable creation date stay; nothing fails.
    static void prune(const std::filesystem::path& parent, const CreationDate& creationDate = birthTime);

    // The file system's birth time of the entry (statx), without following a
    // final link.
    static std::optional<std::chrono::system_clock::time_point> birthTime(const std::filesystem::path& path);
};
