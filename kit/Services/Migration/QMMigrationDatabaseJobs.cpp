// The database jobs of an import: create, restore, copy and file away.

#include "Services/Migration/QMMigrationImporter.hpp"

#include "Core/Async.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Core/Text/QMText.hpp"
#include "Models/Env/QMSQLiteProjectFile.hpp"
#include "Services/Databases/Backups/QMBackupService.hpp"
#include "Services/Migration/QMMigrationLogin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <ctime>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

using Line = QMMigrationReport::Line;
using Outcome = QMMigrationReport::Line::Outcome;

bool isClientRestored(QMDatabaseType type) { return type == QMDatabaseType::postgresql || type == QMDatabaseType::mysql; }

std::string engineName(const QMDatabase& database) { return database.databaseName.value_or(database.name); }

// The database names the engine's other records use.
std::vector<std::string> engineNamesInUse(const std::vector<QMDatabase>& databases, const QMDatabase& record) {
    std::vector<std::string> names;
    for (const auto& other : databases)
        if (other.type == record.type && other.id != record.id) names.push_back(engineName(other));
    return names;
}

// An error text, often an engine's or a client's own line, as a sentence of
// a report line: quoted plainly, shortened, and ending in a full stop so that
// what follows starts a sentence of its own.
std::string asSentence(std::string_view error) {
    std::string text = qm::text::quotable(error, 400);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text.empty()) return "It gave no reason.";
    const bool ended = text.back() == '.' || text.back() == '!' || text.back() == '?' || text.ends_with("\u2026");
    return ended ? text : text + ".";
}

std::string localStamp() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::localtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d-%H%M%S", &parts);
    return text;
}

// Copies a regular file to a new file (never replacing one), readable by the
// owner only. Throws std::system_error.
void copyPrivately(const fs::path& from, const fs::path& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) throw std::system_error(errno, std::generic_category());
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closeIn{in};
    struct stat st {};
    if (::fstat(in, &st) != 0) throw std::system_error(errno, std::generic_category());
    if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "not a regular file");
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) throw std::system_error(errno, std::generic_category());
    Closer closeOut{out};
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::unlink(to.c_str());
            throw std::system_error(error, std::generic_category());
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                int error = w < 0 ? errno : EIO;
                ::unlink(to.c_str());
                throw std::system_error(error, std::generic_category());
            }
            done += w;
        }
    }
    closeOut.fd = -1;
    if (::close(out) != 0) {
        int error = errno;
        ::unlink(to.c_str());
        throw std::system_error(error, std::generic_category());
    }
}

}  // namespace

std::string QMMigrationImporter::subject(const QMDatabase& database) {
    return database.name + " (" + std::string(qm::displayName(database.type)) + ")";
}

std::optional<fs::path> QMMigrationImporter::sqliteTarget(const QMDatabase& database, const fs::path& sqliteFolder) {
    const std::string name = database.databaseName ? *database.databaseName : database.name;
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return std::nullopt;
    // The name ends in the file's own name ("a/" names no file).
    const auto last = fs::path(name).filename();
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    for (const auto& part : fs::path(name))
        if (part == "..") return std::nullopt;
    const fs::path target = sqliteFolder / (name + ".sqlite");
    auto rel = target.lexically_normal().lexically_relative(sqliteFolder.lexically_normal());
    if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") return std::nullopt;
    return target;
}

std::optional<fs::path> QMMigrationImporter::projectFileTarget(const QMDatabase& database, const fs::path& projectFolder) {
    const std::string& name = database.databaseName ? *database.databaseName : database.name;
    if (name.empty() || name.front() != '/' || name.find('\0') != std::string::npos) return std::nullopt;
    for (const auto& part : fs::path(name))
        if (part == "..") return std::nullopt;
    if (!QMSQLiteProjectFile::inside(fs::path(name), projectFolder)) return std::nullopt;
    return fs::path(name);
}

namespace {

// Whether a regular file is an SQLite database: empty (SQLite makes an empty
// file a database at first use) or opening with SQLite's own header.
bool isSQLiteFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    static constexpr char header[] = "SQLite format 3";  // with its NUL: 16 bytes
    char bytes[sizeof header] = {};
    struct stat st {};
    bool sqlite = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (sqlite && st.st_size != 0) {
        std::size_t got = 0;
        while (got < sizeof bytes) {
            const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        sqlite = got == sizeof header && std::equal(bytes, bytes + sizeof bytes, header);
    }
    ::close(fd);
    return sqlite;
}

}  // namespace

std::optional<fs::path> QMMigrationImporter::fileUnderBackups(const fs::path& dump, const QMDatabase& database,
                                                              const QMMigrationDatabaseHost& host) {
    const fs::path folder = host.backupDirectory(database);
    try {
        qm::createPrivateDirectories(folder);
    } catch (const std::exception&) {
        // The copy below fails and says so.
    }
    const std::string stem = QMBackupService::slug(database) + "-imported-" + localStamp();
    for (int attempt = 1; attempt < 100; ++attempt) {
        const fs::path copy = folder / (attempt == 1 ? stem + ".sql" : stem + "-" + std::to_string(attempt) + ".sql");
        try {
            copyPrivately(dump, copy);
            return copy;
        } catch (const std::system_error& e) {
            if (e.code() != std::errc::file_exists) return std::nullopt;
        }
    }
    return std::nullopt;
}

boost::asio::awaitable<std::vector<QMMigrationImporter::DatabaseOutcome>> QMMigrationImporter::runDatabaseJobs(
    std::vector<DatabaseJob> jobs, std::vector<QMDatabase> databases,
    std::shared_ptr<QMMigrationDatabaseHost> host, std::shared_ptr<const QMMigrationStop> stop) const {
    auto stopped = [&stop] { return stop && stop->requested(); };
    std::vector<DatabaseOutcome> outcomes;
    const fs::path sqliteFolder = QMSupportDirectory::appending("sqlite");
    for (const auto& job : jobs) {
        auto found = std::find_if(databases.begin(), databases.end(),
                                  [&](const QMDatabase& d) { return d.id == job.databaseID; });
        if (found == databases.end()) continue;
        const QMDatabase record = *found;
        const std::string name = subject(record);
        auto line = [&](std::string detail, Outcome outcome, std::optional<QMDatabase> updated = std::nullopt) {
            outcomes.push_back({std::move(updated), Line(name, std::move(detail), outcome)});
        };

        if (stopped()) {
            // A database that was here already stays; one the merge added goes.
            const bool discard = !job.keepsExistingData;
            line("Not imported: the import was cancelled before it got here.", Outcome::skipped,
                 discard ? std::optional<QMDatabase>(record) : std::nullopt);
            outcomes.back().discard = discard;
            continue;
        }

        // Every dump is kept under Backups (what a dump may do is up to the
        // restore's login and clients, not to a reading of it).
        const std::optional<fs::path> dataFile = job.dataFile;
        // The dump's copy goes into the Backups folder of the record it
        // belongs to, as it is named here (a new database may have had to
        // take another name than the archive's).
        // A copy as large as the dump, made off the caller's thread.
        std::optional<fs::path> filed;
        auto filing = [&](const QMDatabase& owner) -> std::function<std::optional<fs::path>()> {
            if (!dataFile || !isClientRestored(owner.type)) return [] { return std::optional<fs::path>(); };
            return [dump = *dataFile, owner, host] { return fileUnderBackups(dump, owner, *host); };
        };

        if (job.keepsExistingData) {
            filed = co_await qm::offThread(filing(record));
            // A data file kept nowhere (a SQLite file) is said to be left out.
            line(filed      ? "Already exists here \u2014 left as it is. The imported copy is in Backups if you want it."
                 : dataFile ? "Already exists here \u2014 left as it is. The archive\u2019s data for it wasn\u2019t "
                              "imported."
                            : "Already exists here \u2014 left as it is.",
                 Outcome::attention);
            continue;
        }

        switch (record.type) {
            case QMDatabaseType::sqlite: {
                // The record goes back to the caller, which points the linked
                // projects' variables at the file here, as for the other engines.
                QMDatabase added = record;
                added.errorMessage.reset();
                // A project's own file goes into the project's folder, any
                // other into the sqlite folder.
                const std::string outside = job.projectFolder ? "its name leads outside its project's folder."
                                                              : "its name leads outside the sqlite folder.";
                auto target = job.projectFolder ? projectFileTarget(record, *job.projectFolder)
                                                : sqliteTarget(record, sqliteFolder);
                if (!dataFile) {
                    line("Added.", Outcome::done, target ? std::optional<QMDatabase>(added) : std::nullopt);
                    break;
                }
                if (!target) {
                    line("Added, but its file couldn't be copied: " + outside, Outcome::failed);
                    break;
                }
                // A copy as large as the file, made off the caller's thread.
                const fs::path from = *dataFile;
                const fs::path folder = job.projectFolder ? *job.projectFolder : sqliteFolder;
                // Answers whether it copied, and the name beside or the failure.
                using Copied = std::pair<bool, std::string>;
                const bool ownFile = job.projectFolder.has_value();
                std::function<Copied()> copying = [from, to = *target, folder, outside, ownFile]() -> Copied {
                    try {
                        // The archive names the file's place in the user's
                        // own folder: only a database goes there, never a
                        // file the app would build or read as its own.
                        if (ownFile && !isSQLiteFile(from))
                            return {false, "the archive's file for it is not an SQLite database."};
                        qm::createPrivateDirectories(to.parent_path());
                        // A link among the folders must not lead the copy elsewhere.
                        auto rel = fs::canonical(to.parent_path()).lexically_relative(fs::canonical(folder));
                        if (rel.empty() || *rel.begin() == "..") return {false, outside};
                        std::error_code ec;
                        if (!fs::exists(fs::symlink_status(to, ec))) {
                            copyPrivately(from, to);
                            return {true, std::string()};
                        }
                        // A file of that name is here already: it stays, and the
                        // archive's goes beside it under a name of its own.
                        const std::string stem = to.stem().string() + "-imported-" + localStamp();
                        for (int attempt = 1; attempt < 100; ++attempt) {
                            const fs::path beside =
                                to.parent_path() /
                                (attempt == 1 ? stem + ".sqlite" : stem + "-" + std::to_string(attempt) + ".sqlite");
                            try {
                                copyPrivately(from, beside);
                                return {true, beside.filename().string()};
                            } catch (const std::system_error& e) {
                                if (e.code() != std::errc::file_exists) throw;
                            }
                        }
                        return {false, "no free name was found beside it."};
                    } catch (const std::system_error& e) {
                        return {false, e.code().message()};
                    } catch (const std::exception& e) {
                        return {false, e.what()};
                    }
                };
                const auto [done, copied] = co_await qm::offThread(std::move(copying));
                if (!done)
                    line("Added, but its file couldn't be copied: " + copied, Outcome::failed);
                else if (copied.empty())
                    line("Added with its data.", Outcome::done, added);
                else
                    line("Added, but a file named " + target->filename().string() +
                             " was already here: it was left as it is, and the archive's file was saved beside it "
                             "as " + copied + ".",
                         Outcome::attention, added);
                break;
            }
            case QMDatabaseType::redis: line("Added. Redis is a cache, so there was no data to move.", Outcome::done); break;
            case QMDatabaseType::postgresql:
            case QMDatabaseType::mysql: {
                const std::string label(qm::displayName(record.type));
                auto asking = host->isInstalled(record.type);
                bool installed = co_await std::move(asking);
                // A record whose database is not made now keeps no login the
                // import did not make: whatever makes it later must not reach
                // a login of that name that is here by then.
                if (!installed) {
                    // Its database and this login are made when the engine
                    // first starts it, which restoring it from Backups does.
                    filed = co_await qm::offThread(filing(record));
                    QMDatabase waiting = QMMigrationLogin::freshLogin(record);
                    waiting.errorMessage.reset();
                    line(label + " isn't installed yet. Install it in Services, then restore this database from "
                                 "Backups: its database is made when " + label + " first starts.",
                         Outcome::attention, waiting);
                    break;
                }
                // A dump from elsewhere is restored into a new database as a
                // login made for it alone: never the engine's administrator,
                // never a login or database that is here already.
                QMDatabase wanted = QMMigrationLogin::ownLogin(record, *host);
                std::optional<QMDatabase> provisioned;
                std::string failure;
                const std::vector<std::string> namesInUse = engineNamesInUse(databases, record);
                // An earlier run of this import, cut short, made this record's
                // database and login: they are taken over, not made again
                // under another name (unless another record uses it by now).
                std::optional<QMDatabase> earlier;
                if (isUnfinished(record)) earlier = host->madeEarlier(record.id);
                if (earlier && (earlier->type != record.type ||
                                std::find(namesInUse.begin(), namesInUse.end(), engineName(*earlier)) != namesInUse.end()))
                    earlier.reset();
                if (earlier) {
                    try {
                        auto ensuring = host->ensure(*earlier);
                        co_await std::move(ensuring);
                        provisioned = earlier;
                    } catch (const std::exception&) {
                        // Made anew below.
                    }
                }
                if (!provisioned) {
                    try {
                        QMDatabase request = wanted;
                        std::vector<std::string> names = namesInUse;
                        auto provisioning = host->provision(std::move(request), std::move(names));
                        provisioned = co_await std::move(provisioning);
                        host->rememberMade(record.id, *provisioned);
                    } catch (const std::exception& e) {
                        failure = e.what();
                    }
                }
                // What was made stays written down until the caller has saved
                // the record this job answers: a kill before that save leaves
                // the record unfinished, and the next run takes it over again.
                if (!provisioned) {
                    filed = co_await qm::offThread(filing(record));
                    QMDatabase failed = QMMigrationLogin::freshLogin(wanted);
                    failed.errorMessage = qm::text::quotable(failure, 400);
                    line("Couldn't create it: " + *failed.errorMessage, Outcome::failed, failed);
                    break;
                }
                QMDatabase created = *provisioned;
                created.status = QMDatabaseStatus::running;
                created.errorMessage.reset();
                filed = co_await qm::offThread(filing(created));
                const std::string archivedName = engineName(record);
                const std::string renamed =
                    engineName(created) == archivedName
                        ? std::string()
                        : " It is called " + engineName(created) + " here, as " + archivedName + " was taken.";
                if (!dataFile) {
                    line("Created (no data was exported for it)." + renamed, Outcome::attention, created);
                    break;
                }
                std::optional<std::string> restoreFailure;
                try {
                    QMDatabase target = created;
                    fs::path dump = *dataFile;
                    auto restoring = host->restore(std::move(target), std::move(dump));
                    co_await std::move(restoring);
                } catch (const std::exception& e) {
                    restoreFailure = e.what();
                }
                if (restoreFailure && stopped())
                    line("Created, but the import was cancelled during its restore, so it holds none of the "
                         "archive's data." +
                             std::string(filed ? " The dump is in Backups." : "") + renamed,
                         Outcome::failed, created);
                else if (restoreFailure)
                    line("Created, but the restore failed: " + asSentence(*restoreFailure) +
                             (filed ? " The dump is in Backups." : "") + renamed,
                         Outcome::failed, created);
                else
                    line("Created and restored." + renamed, Outcome::done, created);
                break;
            }
        }
    }
    co_return outcomes;
}
