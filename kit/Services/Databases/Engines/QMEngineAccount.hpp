#pragma once

// The login the PostgreSQL and MariaDB servers run as when this program runs
// as root (both refuse root): the engine's own system user where the machine
// has one ("postgres", "mysql"), else "nobody". Their folders below the data
// root belong to that login and stay 0700; the data root itself, which only
// its owner may enter, lets that login pass through (a search-only access
// entry), and a folder above it that bars the login is named in the error.

#include "Models/QMDatabaseType.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct QMEngineAccount {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;

    bool operator==(const QMEngineAccount&) const = default;

    // The login for the engine's servers; none when this program is not root
    // (they then run as this program's own login) and for Redis and SQLite.
    static std::optional<QMEngineAccount> forEngine(QMDatabaseType type, bool runningAsRoot);
    // The candidates in order of preference.
    static std::vector<std::string> candidates(QMDatabaseType type);

    // The programs that run as the account; clients stay with this program.
    static bool runsAsAccount(const std::string& program);
    // The command line that runs `program` with `arguments` as the account.
    std::vector<std::string> wrapped(const std::filesystem::path& program,
                                     const std::vector<std::string>& arguments) const;
    static constexpr const char* switcher = "/usr/bin/setpriv";

    // Gives the folder and, where their owner differs, its entries (and
    // theirs, below) to the account; links are changed, never followed.
    void handOver(const std::filesystem::path& folder) const;
    // Lets the account pass through `folder` (search only) when it may not.
    // False when the folder's file system keeps no access entries.
    bool letPass(const std::filesystem::path& folder) const;
    // The first folder on the way to `target` that the account cannot pass,
    // or the target itself when it cannot enter it; none when it can.
    std::optional<std::filesystem::path> firstBarrier(const std::filesystem::path& target) const;
    // Lets the account pass every folder from `base` (ours) down to `target`
    // that it does not own, then answers `firstBarrier(target)`.
    std::optional<std::filesystem::path> openWay(const std::filesystem::path& base,
                                                 const std::filesystem::path& target) const;
};
