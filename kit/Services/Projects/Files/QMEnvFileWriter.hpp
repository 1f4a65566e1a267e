#pragma once

// The one place that writes a project's .env file. It merges the project's
// variables into the file without disturbing lines the system does not
// manage, keeps a bounded set of time-stamped backups of the previous content
// (.env.bak.yyyyMMdd-HHmmssZ, UTC; only backups so named are ever pruned),
// makes sure git ignores .env and its backups, and can strip keyless lines.
// A .env that someone else saves while it is written is read and merged
// again: it is replaced only while it is still the file that was read.
//
// Every file is replaced atomically and keeps the mode and owner of the file
// it replaces; a new .env is readable by its owner only (0600), and backups
// get the mode of the .env they copy. The file is merged as the bytes it
// holds: lines the change does not touch (bytes that are no UTF-8, a byte
// order mark, values over several lines) stay byte for byte. A .env that
// exists but cannot be read is never replaced. Only a refused variable throws
// (see `write`).

#include "Models/Env/QMEnvironmentVariable.hpp"

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

struct QMEnvFileWriter {
    // Largest .env or .gitignore read; a larger file is left alone.
    static constexpr std::size_t readLimit = 4 * 1024 * 1024;
    // How often a write reads and merges again when .env changed meanwhile.
    static constexpr int maxAttempts = 8;

    struct testing {
        // Called after the merge, before .env is replaced (tests change the file here).
        static void (*beforeReplace)(const std::filesystem::path& envFile);
    };

    // Merges `variables` into the folder's .env (`previous` is the list before
    // the change, when known). True when it went on to write the file; false
    // when there was nothing to write (or the file could not be read). A
    // variable the file cannot hold throws QMEnvironmentVariable::WriteError,
    // naming its key, and nothing at all is written.
    static bool write(const std::vector<QMEnvironmentVariable>& variables,
                      const std::optional<std::vector<QMEnvironmentVariable>>& previous,
                      const std::filesystem::path& folder, int keepingBackups);
    // The same; when .env needed a change it could not take (the file could
    // not be read or written, a full disk), `error` says why and the answer
    // is false. Nothing to write is no error.
    static bool write(const std::vector<QMEnvironmentVariable>& variables,
                      const std::optional<std::vector<QMEnvironmentVariable>>& previous,
                      const std::filesystem::path& folder, int keepingBackups, std::error_code& error);

    // Removes keyless lines (such as "=value") from .env; the number removed.
    static int removeKeylessLines(const std::filesystem::path& folder, int keepingBackups);
    // The same; when .env had such lines and could not be read or written,
    // `error` says why and the answer is 0.
    static int removeKeylessLines(const std::filesystem::path& folder, int keepingBackups, std::error_code& error);

    // Adds ".env" and ".env.bak.*" to .gitignore where a git setup exists and
    // they are missing; true when .gitignore was changed.
    static bool ensureEnvIgnored(const std::filesystem::path& folder);

    // The name of the backup made at `time` in the folder: the time stamp,
    // with "-001", "-002", … added when a backup of that second exists, so
    // that names still sort oldest first.
    static std::string backupName(const std::filesystem::path& folder, std::time_t time);

    // Deletes all but the newest `keeping` backups this writer named (by their
    // UTC time, or the file's time for older local-time names); other
    // .env.bak.* files are the developer's and stay.
    static void pruneBackups(const std::filesystem::path& folder, int keeping);
};
