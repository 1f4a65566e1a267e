#pragma once

// The latest package-update check of each project, kept in
// package-updates.json in the state folder: pretty-printed, sorted keys, ISO
// 8601 dates, the map from project id to check written as an array of
// alternating id and check. Changes are read-modify-write under an exclusive
// lock on a lock file beside it, so that the daemon and the application do
// not overwrite each other's entries; the file is always replaced whole.

#include "Core/QMUUID.hpp"
#include "Protocol/Records/QMUpdateCheck.hpp"

#include <filesystem>
#include <map>
#include <set>

class QMUpdateCheckStore {
public:
    using Checks = std::map<QMUUID, QMUpdateCheck>;

    explicit QMUpdateCheckStore(std::filesystem::path fileURL) : fileURL_(std::move(fileURL)) {}

    // package-updates.json in the state folder.
    static std::filesystem::path defaultURL();

    const std::filesystem::path& fileURL() const { return fileURL_; }

    // Every entry that reads as a check; entries that do not are skipped, and
    // a missing or unreadable file reads as empty. Never fails.
    Checks load() const;
    // Replaces the file with these checks; failures are silent.
    void save(const Checks& checks) const;
    // Sets the project's entry and answers the whole map after the change.
    Checks record(const QMUpdateCheck& check, const QMUUID& projectID) const;
    // Keeps only the entries of these projects; writes only when one went.
    void prune(const std::set<QMUUID>& keeping) const;

    // The file's content for a map of checks.
    static std::string encode(const Checks& checks);
    // The checks that a file's content holds (see load).
    static Checks decode(std::string_view text);

private:
    class Lock;
    void write(const Checks& checks) const;

    std::filesystem::path fileURL_;
};
