#pragma once

// Plain-SQL dumps of PostgreSQL and MySQL databases, made with the engine's
// own dump program and restored with its client, kept in the Backups folder
// of the state folder: one folder per database, named by a slug of its
// database name, its engine and a short hash of the exact name (two engines'
// databases of one name, and names whose slugs meet, never share a folder);
// each dump is named by the slug and a local time stamp. SQLite and Redis
// databases are not backed up. The engine must already run.
//
// Earlier versions kept every database's dumps in `Backups/<slug>`, shared by
// all databases of that slug. Those dumps are still listed (except the ones
// whose first lines name the other engine), but never pruned: nothing tells
// for sure which database they belong to.
//
// Dumps are private: files 0600 in folders 0700. A dump is written under a
// temporary name beside its target and put into place only when it is
// complete and not empty, so a failed dump leaves no file and never replaces
// an earlier one; a dump into the database's folder never replaces another
// dump either (a second one in the same second gets "-2", "-3", …).
//
// What a dump holds brings the database back as it was (QMDumpSections):
// PostgreSQL's is made by the engines' administrator (row-level security a
// database forces on its owner hides no row from it), without owners (a
// restore gives every object to the database's owner), binary values in
// hexadecimal, and ends with the database's own settings; MySQL's writes the
// rows of tables with FLOAT columns exactly, then the triggers. Every dump
// ends with this system's mark (QMDumpSeal).

#include "Core/Async.hpp"
#include "Core/QMDate.hpp"
#include "Models/QMDatabase.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class QMServiceRegistry;
struct QMRestoreEngine;

struct QMBackupFile {
    std::filesystem::path url;
    QMDate createdAt;  // content modification time; the distant past when unreadable
    std::int64_t sizeBytes = 0;

    const std::filesystem::path& id() const { return url; }
    bool operator==(const QMBackupFile&) const = default;
};

class QMBackupError : public std::runtime_error {
public:
    enum class Kind { unsupported, toolMissing, commandFailed, refused, busy };

    static QMBackupError unsupported(QMDatabaseType type);
    static QMBackupError toolMissing(std::string name);
    static QMBackupError commandFailed(std::string message);
    // The engine's server ended while its tool ran: `description` says so.
    static QMBackupError engineEnded(std::string description);
    // Why a file is not restored (it is the other engine's dump, or the
    // client can't run it safely).
    static QMBackupError refused(std::string reason);
    // Another backup of the same database is running in this process.
    static QMBackupError busy(std::string databaseName);

    Kind kind() const { return kind_; }
    // The engine type, the program's name or the message.
    const std::string& payload() const { return payload_; }

private:
    QMBackupError(Kind kind, std::string payload, const std::string& description)
        : std::runtime_error(description), kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    std::string payload_;
};

class QMBackupService {
public:
    // A service with a registry of its own over the state folder.
    QMBackupService();

    // PostgreSQL and MySQL.
    static bool supports(QMDatabaseType type);
    // What a restore into a database of the type leaves when it fails, to be
    // said before it runs.
    static std::string restoreWarning(QMDatabaseType type);
    // Backups in the state folder.
    static std::filesystem::path rootDirectory();
    // The database name in lower case with every character that is neither a
    // letter nor a number replaced by a hyphen, one for one.
    static std::string slug(const QMDatabase& database);
    // The local time as yyyy-MM-dd-HHmmss.
    static std::string timeStamp(QMDate date);

    // The database's folder (not created here):
    // Backups/<slug>-<postgresql|mysql>-<8 hex digits of SHA-256 of the name>.
    static std::filesystem::path folder(const QMDatabase& database);
    std::filesystem::path directory(const QMDatabase& database) const { return folder(database); }
    // The folder earlier versions shared among every database of the slug.
    static std::filesystem::path legacyFolder(const QMDatabase& database);

    // Dumps the database to `target`, or to <slug>-<stamp>.sql in its folder;
    // returns the dump. One backup of a database runs at a time in a process:
    // a second one meanwhile throws QMBackupError::busy. Throws QMBackupError,
    // or the file system's error. `withoutOwners` leaves the PostgreSQL dump's
    // grants out as well (an export: the logins they name are not on the
    // machine it goes to).
    qm::async<std::filesystem::path> backup(QMDatabase database, std::optional<std::filesystem::path> target = std::nullopt,
                                            bool withoutOwners = false);
    // Replaces the database's contents with what the dump makes, through
    // QMDatabaseRestorer: as a login that reaches nothing else, with the
    // clients in their restricted modes, the database replaced only once the
    // whole dump has loaded. A failure leaves the database exactly as it was
    // (QMBackupError::commandFailed, whose text says so); a dump that won't
    // be tried is refused (QMBackupError::refused) before anything is made.
    qm::async<void> restore(QMDatabase database, std::filesystem::path dump);
    // Why `restore` would refuse the file for the database without trying
    // it: the other engine's dump, or a client without its restricted mode
    // and a file this system didn't write. None when it would be tried.
    std::optional<std::string> refusal(const QMDatabase& database, const std::filesystem::path& dump);

    // The .sql files of the database's folder and of its legacy folder (those
    // not made by the other engine), newest first; folders that are missing
    // or unreadable give nothing.
    std::vector<QMBackupFile> backups(const QMDatabase& database) const;
    // Deletes all but the newest `keeping` of the dumps `backup` made under
    // its own names in the database's folder (a negative count keeps none).
    // Other files there (the migration import's copies, a person's own) are
    // neither counted nor deleted. Files that can't be deleted are skipped.
    void prune(const QMDatabase& database, int keeping) const;
    // Whether a file name is one `backup` gives a dump of the database in its
    // folder: <slug>-yyyy-MM-dd-HHmmss.sql, or that with -2, -3, … before ".sql".
    static bool isOwnDumpName(const QMDatabase& database, const std::string& fileName);

private:
    qm::async<std::int64_t> enginePort(QMDatabaseType type);
    // Whether the engine's server still runs.
    qm::async<bool> engineRuns(QMDatabaseType type);
    std::filesystem::path tool(QMDatabaseType type, const std::string& name);
    QMRestoreEngine restoreEngine(QMDatabaseType type, std::int64_t port);
    // The dump program's run into `partial`, with what the backup adds (QMDumpSections).
    qm::async<void> dumpPostgres(QMDatabase database, std::int64_t port, std::filesystem::path program,
                                 std::filesystem::path partial, bool withoutOwners);
    // What the administrator's query of the catalogue prints (unaligned, no headers).
    qm::async<std::string> catalogQuery(std::int64_t port, std::string database, std::string sql);
    qm::async<void> dumpMySQL(QMDatabase database, std::int64_t port, std::filesystem::path program,
                              std::filesystem::path partial);

    std::shared_ptr<QMServiceRegistry> registry_;
};
