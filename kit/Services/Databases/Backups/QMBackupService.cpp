#include "Services/Databases/Backups/QMBackupService.hpp"

#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Core/QMUUID.hpp"
#include "Core/Text/QMText.hpp"
#include "Services/Databases/Catalogue/QMServiceRegistry.hpp"
#include "Services/Databases/Engines/QMDatabaseService.hpp"
#include "Services/Databases/QMScheduleTiming.hpp"
#include "Services/Databases/Tools/QMClientArguments.hpp"
#include "Services/Migration/QMDumpDefiners.hpp"
#include "Services/Migration/QMDumpRestorer.hpp"
#include "Services/Migration/QMDumpScreen.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>

namespace {

namespace fs = std::filesystem;

bool isCombiningMark(char32_t c) { return qm::text::isAlphanumeric(c) && !qm::text::isLetterOrNumber(c); }

// Runs a dump or restore program to its end: standard output discarded,
// standard error collected (and drained while it runs, however much there is).
qm::async<void> runTool(fs::path program, std::vector<std::string> arguments,
                        std::map<std::string, std::string> environment, int input = -1) {
    QMChildProcess::Options options;
    options.executable = program;
    options.arguments = std::move(arguments);
    options.environment = std::move(environment);
    options.standardOutput = QMChildProcess::Stream::null;
    options.standardError = QMChildProcess::Stream::pipe;
    options.standardInputDescriptor = input;
    const auto result = co_await QMSubprocess::run(std::move(options), std::nullopt);
    if (result.launchFailed) throw std::runtime_error(result.output);
    if (result.status == 0) co_return;
    const std::string message(qm::text::trimWhitespace(result.errorOutput));
    throw QMBackupError::commandFailed(message.empty() ? "exit code " + std::to_string(result.status) : message);
}

// A dump being written: a new empty file readable by its owner only, locked
// for as long as this object lives, so that a sweep never takes it for the
// leftover of a backup whose process died.
class PartialDump {
public:
    explicit PartialDump(fs::path path) : path_(std::move(path)) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0)
            throw fs::filesystem_error("Couldn't create the dump file", path_,
                                       std::error_code(errno, std::generic_category()));
        ::flock(fd_, LOCK_EX | LOCK_NB);
    }
    ~PartialDump() { ::close(fd_); }
    PartialDump(const PartialDump&) = delete;
    PartialDump& operator=(const PartialDump&) = delete;

private:
    fs::path path_;
    int fd_ = -1;
};

constexpr std::string_view kPartialMark = ".partial-";

// Removes the dumps left half-written in a folder by backups whose process
// ended: a partial file that no live backup holds locked (and that is not
// brand new, so that one just created before its lock is never taken).
void sweepPartialDumps(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return;
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        const auto mark = name.rfind(kPartialMark);
        if (!name.starts_with(".") || mark == std::string::npos || name.size() - mark - kPartialMark.size() != 36)
            continue;
        std::error_code ignored;
        if (!entry.is_regular_file(ignored) || entry.is_symlink(ignored)) continue;
        const auto modified = fs::last_write_time(entry.path(), ignored);
        if (ignored || now - modified < std::chrono::minutes(1)) continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) fs::remove(entry.path(), ignored);
        ::close(fd);
    }
}

// A dump program that ends with the process that runs it: a backup whose
// caller dies leaves no dump running. (The kernel's parent-death signal,
// set by setpriv right before the program starts.)
std::pair<fs::path, std::vector<std::string>> endingWithCaller(fs::path program, std::vector<std::string> arguments) {
    static const fs::path setpriv = "/usr/bin/setpriv";
    std::error_code error;
    if (!fs::exists(setpriv, error)) return {std::move(program), std::move(arguments)};
    std::vector<std::string> wrapped{"--pdeathsig", "TERM", "--", program.string()};
    wrapped.insert(wrapped.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
    return {setpriv, std::move(wrapped)};
}

std::string engineName(QMDatabaseType type) { return type == QMDatabaseType::postgresql ? "PostgreSQL" : "MySQL"; }

// The folders of the databases being dumped in this process: one dump per
// database at a time.
class RunningBackups {
public:
    static bool claim(const fs::path& folder) {
        std::lock_guard lock(mutex());
        return folders().insert(folder).second;
    }
    static void release(const fs::path& folder) {
        std::lock_guard lock(mutex());
        folders().erase(folder);
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::set<fs::path>& folders() {
        static std::set<fs::path> f;
        return f;
    }
};

struct BackupClaim {
    fs::path folder;
    ~BackupClaim() { RunningBackups::release(folder); }
};

// The engine whose dump program wrote the file, by its first lines; none when
// they don't say.
std::optional<QMDatabaseType> dumpEngine(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string head(4096, '\0');
    const ssize_t n = ::read(fd, head.data(), head.size());
    ::close(fd);
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (head.find("PostgreSQL database dump") != std::string::npos) return QMDatabaseType::postgresql;
    if (head.find("-- MariaDB dump") != std::string::npos || head.find("-- MySQL dump") != std::string::npos)
        return QMDatabaseType::mysql;
    return std::nullopt;
}

// What a mysqldump file drops (to create it again) before line `stop`: the
// tables, views, routines and events a restore that failed at that line has
// replaced, each with its kind ("procedure", "function", "event"; none for a
// table or view). The first thousand are kept; `more` counts the others.
struct Replaced {
    std::string_view kind;
    std::string name;
    bool operator==(const Replaced&) const = default;
};

std::vector<Replaced> replacedBefore(const fs::path& file, std::size_t stop, std::size_t& more) {
    std::vector<Replaced> names;
    more = 0;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return names;
    static constexpr std::pair<std::string_view, std::string_view> starts[] = {
        {"DROP TABLE IF EXISTS `", ""},
        {"/*!50001 DROP VIEW IF EXISTS `", ""},
        {"/*!50003 DROP PROCEDURE IF EXISTS `", "procedure"},
        {"/*!50003 DROP FUNCTION IF EXISTS `", "function"},
        {"/*!50106 DROP EVENT IF EXISTS `", "event"},
    };
    std::string head;  // the start of the current line, as much as a name needs
    std::size_t line = 1;
    bool done = stop <= 1;
    char buffer[64 * 1024];
    const auto endOfLine = [&] {
        for (const auto& [start, kind] : starts) {
            if (!head.starts_with(start)) continue;
            Replaced replaced{kind, {}};
            for (std::size_t at = start.size(); at < head.size(); ++at) {
                if (head[at] != '`') {
                    replaced.name.push_back(head[at]);
                } else if (at + 1 < head.size() && head[at + 1] == '`') {
                    replaced.name.push_back('`');
                    ++at;
                } else {
                    if (std::find(names.begin(), names.end(), replaced) != names.end()) break;
                    if (names.size() < 1000)
                        names.push_back(std::move(replaced));
                    else
                        ++more;
                    break;
                }
            }
        }
        head.clear();
    };
    for (ssize_t n; !done && (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        for (ssize_t i = 0; i < n && !done; ++i) {
            if (buffer[i] != '\n') {
                if (head.size() < 512) head.push_back(buffer[i]);
                continue;
            }
            endOfLine();
            done = ++line >= stop;
        }
    }
    ::close(fd);
    return names;
}

// The line of the dump a mysql error names ("ERROR 1005 (HY000) at line 42: ...").
std::optional<std::size_t> failedLine(const std::string& message) {
    const auto at = message.find(" at line ");
    if (at == std::string::npos) return std::nullopt;
    std::size_t line = 0;
    const char* first = message.data() + at + 9;
    const char* last = message.data() + message.size();
    const auto [end, error] = std::from_chars(first, last, line);
    if (error != std::errc() || end == first) return std::nullopt;
    return line;
}

// The line of a mysql client's error output that says what failed (its
// last "ERROR <code> …" line, else its last line), made fit to quote: the
// client may echo a whole statement of the dump, megabytes of data, before it.
std::string clientErrorLine(const std::string& output) {
    constexpr std::size_t kShown = 500;
    std::optional<std::string_view> error;
    std::optional<std::string_view> last;
    for (std::size_t from = 0; from < output.size();) {
        std::size_t end = output.find('\n', from);
        if (end == std::string::npos) end = output.size();
        const std::string_view line = qm::text::trimWhitespace(std::string_view(output).substr(from, end - from));
        if (line.starts_with("ERROR ") && line.size() > 6 && line[6] >= '0' && line[6] <= '9') error = line;
        if (!line.empty()) last = line;
        from = end + 1;
    }
    if (error) return qm::text::quotable(*error, kShown);
    return last ? qm::text::quotable(*last, kShown) : std::string("the client failed without a message");
}

// The largest packet the MySQL server takes from a session of the login, or
// none when it can't be asked (the restore then says why it can't connect).
qm::async<std::optional<std::int64_t>> serverPacketLimit(fs::path program, std::vector<std::string> connection,
                                                         std::map<std::string, std::string> environment) {
    connection.insert(connection.end(), {"-N", "-B", "-e", "SELECT @@max_allowed_packet"});
    QMChildProcess::Options options;
    options.executable = std::move(program);
    options.arguments = std::move(connection);
    options.environment = std::move(environment);
    options.standardInput = std::string();
    const auto result = co_await QMSubprocess::run(std::move(options), 60.0);
    if (!result.succeeded()) co_return std::nullopt;
    const std::string_view text = qm::text::trimWhitespace(result.output);
    std::int64_t bytes = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (error != std::errc() || end != text.data() + text.size() || bytes <= 0) co_return std::nullopt;
    co_return bytes;
}

// What a MySQL restore that failed part-way has changed: MySQL commits each
// table's statements as it goes, so no transaction can undo them.
std::string partialRestoreText(const fs::path& dump, const std::string& failure) {
    const auto line = failedLine(failure);
    if (!line)
        return "The restore stopped part-way; the tables it reached before the failure already hold the backup's "
               "contents, the others are as they were.";
    std::size_t more = 0;
    const auto names = replacedBefore(dump, *line, more);
    if (names.empty()) return "The restore stopped before it replaced any table: the database is as it was.";
    std::string list;
    const std::size_t shown = std::min<std::size_t>(names.size(), 10);
    for (std::size_t i = 0; i < shown; ++i)
        list += (i ? ", " : "") + (names[i].kind.empty() ? "" : std::string(names[i].kind) + " ") +
                qm::text::quotable(names[i].name, 80);
    const std::size_t total = names.size() + more;
    if (total > shown) list += " and " + std::to_string(total - shown) + " more";
    const bool routines = std::any_of(names.begin(), names.end(), [](const Replaced& r) { return !r.kind.empty(); });
    const std::string kinds = routines ? (total == 1 ? " routine or event" : " tables, views, routines or events")
                                       : (total == 1 ? " table or view" : " tables or views");
    return "The restore stopped part-way: it had replaced " + std::to_string(total) + kinds + " with the backup's (" + list +
           "; the last one may be incomplete or missing); the others are as they were.";
}

// The .sql files of a folder that `keep` accepts.
template <class Keep>
void appendDumps(std::vector<QMBackupFile>& files, const fs::path& folder, Keep keep) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return;
    for (const auto& entry : entries) {
        if (entry.path().extension() != ".sql" || !keep(entry.path())) continue;
        QMBackupFile file{entry.path(), QMScheduleTiming::distantPast(), 0};
        struct stat info {};
        if (::stat(entry.path().c_str(), &info) == 0) {
            file.createdAt = QMDate(std::chrono::seconds(info.st_mtim.tv_sec)) +
                             std::chrono::duration_cast<QMDate::duration>(std::chrono::nanoseconds(info.st_mtim.tv_nsec));
            file.sizeBytes = info.st_size;
        }
        files.push_back(std::move(file));
    }
}

void sortNewestFirst(std::vector<QMBackupFile>& files) {
    std::sort(files.begin(), files.end(), [](const QMBackupFile& a, const QMBackupFile& b) {
        if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
        return a.url.filename() > b.url.filename();
    });
}

// Gives the finished dump a name in its folder that no file has yet:
// <stem>.sql, else <stem>-2.sql, <stem>-3.sql, ...
fs::path placeWithoutReplacing(const fs::path& partial, const fs::path& folder, const std::string& stem) {
    for (int attempt = 1;; ++attempt) {
        const fs::path file = folder / (attempt == 1 ? stem + ".sql" : stem + "-" + std::to_string(attempt) + ".sql");
        if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0) return file;
        int code = errno;
        if (code == EINVAL || code == ENOSYS) {
            // A file system without the no-replace rename: link() claims the name only when it is free.
            if (::link(partial.c_str(), file.c_str()) == 0) {
                ::unlink(partial.c_str());
                return file;
            }
            code = errno;
        }
        if (code != EEXIST || attempt >= 1000)
            throw fs::filesystem_error("Couldn't save the dump", file, std::error_code(code, std::generic_category()));
    }
}

}  // namespace

QMBackupError QMBackupError::unsupported(QMDatabaseType type) {
    const std::string name(qm::displayName(type));
    return {Kind::unsupported, name,
            "Backups aren't supported for " + name + " \u2014 only PostgreSQL and MySQL can be dumped."};
}

QMBackupError QMBackupError::toolMissing(std::string name) {
    const std::string description =
        "The " + name + " tool isn't available yet. Start the database once so Quillmere installs its engine.";
    return {Kind::toolMissing, std::move(name), description};
}

QMBackupError QMBackupError::commandFailed(std::string message) {
    const std::string description = "The database tool failed: " + message;
    return {Kind::commandFailed, std::move(message), description};
}

QMBackupError QMBackupError::refused(std::string reason) {
    const std::string description = reason;
    return {Kind::refused, std::move(reason), description};
}

QMBackupError QMBackupError::busy(std::string databaseName) {
    const std::string description = "A backup of " + databaseName + " is already running.";
    return {Kind::busy, std::move(databaseName), description};
}

QMBackupService::QMBackupService() : registry_(std::make_shared<QMServiceRegistry>()) {}

bool QMBackupService::supports(QMDatabaseType type) {
    return type == QMDatabaseType::postgresql || type == QMDatabaseType::mysql;
}

fs::path QMBackupService::rootDirectory() { return QMSupportDirectory::url() / "Backups"; }

std::string QMBackupService::slug(const QMDatabase& database) {
    const std::string name = qm::client::databaseName(database);
    std::string slug;
    bool baseKept = false;
    for (std::size_t i = 0; i < name.size();) {
        const auto scalar = qm::text::decodeScalar(name, i);
        i += scalar.length;
        // A combining mark belongs to the character before it.
        if (scalar.valid && isCombiningMark(scalar.value) && !slug.empty()) {
            if (baseKept) qm::text::appendUTF8(slug, scalar.value);
            continue;
        }
        baseKept = scalar.valid && qm::text::isLetterOrNumber(scalar.value);
        if (baseKept)
            qm::text::appendUTF8(slug, qm::text::lowercase(scalar.value));
        else
            slug.push_back('-');
    }
    return slug;
}

std::string QMBackupService::timeStamp(QMDate date) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[64];
    const auto length = std::strftime(text, sizeof text, "%Y-%m-%d-%H%M%S", &local);
    return std::string(text, length);
}

fs::path QMBackupService::folder(const QMDatabase& database) {
    const std::string name = qm::client::databaseName(database);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string hash;
    for (int i = 0; i < 4; ++i) {
        hash.push_back(hex[digest[i] >> 4]);
        hash.push_back(hex[digest[i] & 15]);
    }
    const std::string engine = database.type == QMDatabaseType::postgresql ? "postgresql" : "mysql";
    return rootDirectory() / (slug(database) + "-" + engine + "-" + hash);
}

fs::path QMBackupService::legacyFolder(const QMDatabase& database) { return rootDirectory() / slug(database); }

qm::async<std::int64_t> QMBackupService::enginePort(QMDatabaseType type) {
    auto executor = co_await boost::asio::this_coro::executor;
    QMDatabaseService engines(executor, QMSupportDirectory::url());
    co_return co_await engines.clusterPort(type);
}

fs::path QMBackupService::tool(QMDatabaseType type, const std::string& name) {
    auto path = registry_->binaryPath(type, name);
    if (!path) throw QMBackupError::toolMissing(name);
    return *path;
}

qm::async<fs::path> QMBackupService::backup(QMDatabase database, std::optional<fs::path> target, bool withoutOwners) {
    if (!supports(database.type)) throw QMBackupError::unsupported(database.type);
    if (!RunningBackups::claim(folder(database))) throw QMBackupError::busy(qm::client::databaseName(database));
    const BackupClaim claim{folder(database)};
    // The default name is only where the dump is written beside; it is placed
    // under a name no file has yet.
    const fs::path file =
        fs::absolute(target ? *target : folder(database) / (slug(database) + "-" + timeStamp(qm::date::now()) + ".sql"));
    qm::createPrivateDirectories(file.parent_path());
    if (!target) {
        // Folders made by an earlier version may be wider; dumps stay private.
        std::error_code ignored;
        fs::permissions(rootDirectory(), fs::perms::owner_all, ignored);
        fs::permissions(file.parent_path(), fs::perms::owner_all, ignored);
    }
    const std::int64_t port = co_await enginePort(database.type);
    const bool postgres = database.type == QMDatabaseType::postgresql;
    const fs::path program = tool(database.type, postgres ? "pg_dump" : "mysqldump");

    // Written beside the target under a name that is not listed as a backup.
    sweepPartialDumps(file.parent_path());
    const fs::path partial = file.parent_path() / ("." + file.filename().string() + std::string(kPartialMark) +
                                                   QMUUID::random().uuidString());
    const PartialDump writing(partial);
    const std::string user = qm::client::user(database);
    const std::string name = qm::client::databaseName(database);
    std::vector<std::string> arguments;
    if (postgres) {
        arguments = {"-h", "127.0.0.1", "-p", std::to_string(port), "-U", user, "--clean", "--if-exists",
                     "-f", partial.string()};
        if (withoutOwners) arguments.insert(arguments.end(), {"--no-owner", "--no-privileges"});
        arguments.push_back(qm::client::postgresDatabase(name));
    } else {
        // No option file changes what is dumped; routines and events are part
        // of the database as much as its tables, views and triggers.
        arguments = {"--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(port), "-u", user,
                     qm::client::mysqlPacketOption, "--routines", "--events", "--result-file=" + partial.string()};
        for (auto& word : qm::client::mysqlDatabase(name)) arguments.push_back(std::move(word));
    }
    std::exception_ptr failure;
    try {
        auto environment = qm::client::passwordEnvironment(database);
        // pg_dump writes strings as its session reads them: read as every
        // restore's session does, whatever the database's own setting.
        if (postgres) environment["PGOPTIONS"] = std::string(QMDumpScreen::forcedPostgresOptions);
        auto [runner, words] = endingWithCaller(program, std::move(arguments));
        co_await runTool(std::move(runner), std::move(words), std::move(environment));
    } catch (...) {
        failure = std::current_exception();
    }
    std::error_code error;
    if (failure) {
        fs::remove(partial, error);
        std::rethrow_exception(failure);
    }
    const auto size = fs::file_size(partial, error);
    if (error || size == 0) {
        fs::remove(partial, error);
        throw QMBackupError::commandFailed(engineName(database.type) + " wrote an empty dump for " + name + ".");
    }
    fs::permissions(partial, fs::perms::owner_read | fs::perms::owner_write, error);
    if (!target) {
        try {
            co_return placeWithoutReplacing(partial, file.parent_path(), file.stem().string());
        } catch (...) {
            std::error_code ignored;
            fs::remove(partial, ignored);
            throw;
        }
    }
    fs::rename(partial, file, error);
    if (error) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        throw fs::filesystem_error("Couldn't save the dump", file, error);
    }
    co_return file;
}

qm::async<void> QMBackupService::restore(QMDatabase database, fs::path dump) {
    if (!supports(database.type)) throw QMBackupError::unsupported(database.type);
    const std::int64_t port = co_await enginePort(database.type);
    const bool postgres = database.type == QMDatabaseType::postgresql;
    const fs::path program = tool(database.type, postgres ? "psql" : "mysql");
    const std::string user = qm::client::user(database);
    const std::string name = qm::client::databaseName(database);
    const fs::path file = fs::absolute(dump);
    std::error_code unreadable;
    if (!fs::is_regular_file(file, unreadable))
        throw fs::filesystem_error("Couldn't open the dump", file,
                                   unreadable ? unreadable : std::make_error_code(std::errc::no_such_file_or_directory));
    const auto other = postgres ? QMDatabaseType::mysql : QMDatabaseType::postgresql;
    if (dumpEngine(file) == other)
        throw QMBackupError::refused("This is a " + engineName(other) + " dump; it can only be restored into a " +
                                     engineName(other) + " database.");
    if (auto problem = co_await QMDumpScreen::problem(file, database.type, true))
        throw QMBackupError::refused(problem->starts_with("The dump") ? *problem : "The dump " + *problem + ".");
    auto environment = qm::client::passwordEnvironment(database);
    if (postgres) {
        // One transaction: a dump that fails part-way (a view or a foreign key
        // that depends on a table it replaces) leaves the database as it was.
        // No psqlrc changes what runs, and psql reads strings as the screen
        // did, whatever the database's own setting. It reads a screened copy,
        // in its restricted mode where it has it.
        environment["PGOPTIONS"] = std::string(QMDumpScreen::forcedPostgresOptions);
        std::function<std::shared_ptr<QMDumpRestorer::PostgresScript>()> prepare =
            [file, program]() -> std::shared_ptr<QMDumpRestorer::PostgresScript> {
            try {
                return std::make_shared<QMDumpRestorer::PostgresScript>(file, program, true);
            } catch (const QMDumpRestoreError& error) {
                const std::string reason = error.what();
                if (reason.starts_with("The dump")) throw QMBackupError::refused(reason);
                throw std::runtime_error(reason);
            }
        };
        const auto script = co_await qm::offThread(std::move(prepare));
        std::vector<std::string> arguments = {"-X", "-h", "127.0.0.1", "-p", std::to_string(port), "-U", user, "-d",
                                              qm::client::postgresDatabase(name), "-v", "ON_ERROR_STOP=1",
                                              "--single-transaction", "-f", script->file().string()};
        try {
            co_await runTool(program, std::move(arguments), std::move(environment));
        } catch (const QMBackupError& error) {
            if (error.kind() != QMBackupError::Kind::commandFailed) throw;
            throw QMBackupError::commandFailed(error.payload() + "\nNothing was restored: the database is as it was.");
        }
        co_return;
    }
    // The restore runs as the record's login, which may create objects for
    // itself only: the copy it reads names that login as every definer.
    std::function<std::shared_ptr<QMDumpDefiners::Copy>()> prepare = [file] {
        return std::make_shared<QMDumpDefiners::Copy>(file);
    };
    const auto copy = co_await qm::offThread(std::move(prepare));
    // No option file changes the connection or what the client does; the
    // client takes statements as large as the server can.
    std::vector<std::string> arguments = {"--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(port), "-u", user,
                                          qm::client::mysqlPacketOption};
    // A statement larger than the server takes would end the restore after
    // it had replaced the tables before it: such a dump is refused first.
    constexpr std::int64_t kStatementSlack = 1024;
    if (const auto limit = co_await serverPacketLimit(program, arguments, environment);
        limit && static_cast<std::int64_t>(copy->longestLine()) + kStatementSlack > *limit)
        throw QMBackupError::refused(
            "The dump holds a statement of " + qm::text::byteCount(static_cast<std::int64_t>(copy->longestLine())) +
            ", more than this MySQL server takes at once (its max_allowed_packet is " + qm::text::byteCount(*limit) +
            "). Nothing was restored: the database is as it was. Stop and start MySQL in Quillmere so that it takes "
            "statements up to 1 GB.");
    QMDumpRestorer::withoutEditor(environment);
    const int input = ::open(copy->file().c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0)
        throw fs::filesystem_error("Couldn't open the dump", copy->file(),
                                   std::error_code(errno, std::generic_category()));
    // The client's sandbox refuses the commands that reach files or a shell.
    std::vector<std::string> helpArguments{"--no-defaults", "--help"};
    std::map<std::string, std::string> noEnvironment;
    const auto help = co_await QMSubprocess::run(program, std::move(helpArguments), std::nullopt,
                                                 std::move(noEnvironment), true, false, 10.0);
    if (help.succeeded() && QMDumpRestorer::mariadbSupportsSandbox(help.output))
        arguments.insert(arguments.begin() + 1, "--sandbox");
    for (auto& word : qm::client::mysqlDatabase(name)) arguments.push_back(std::move(word));
    std::exception_ptr failure;
    std::optional<std::string> failedWith;
    try {
        co_await runTool(program, std::move(arguments), std::move(environment), input);
    } catch (const QMBackupError& error) {
        if (error.kind() == QMBackupError::Kind::commandFailed)
            failedWith = clientErrorLine(error.payload());
        else
            failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    ::close(input);
    if (failure) std::rethrow_exception(failure);
    if (failedWith) throw QMBackupError::commandFailed(*failedWith + "\n" + partialRestoreText(file, *failedWith));
}

std::string QMBackupService::restoreWarning(QMDatabaseType type) {
    if (type == QMDatabaseType::postgresql)
        return "The restore runs as one transaction: if it fails, the database stays as it is.";
    return "MySQL keeps each table's change as the restore goes: if it fails part-way, the tables it reached hold the "
           "backup's contents and the others stay as they are.";
}

std::vector<QMBackupFile> QMBackupService::backups(const QMDatabase& database) const {
    std::vector<QMBackupFile> files;
    appendDumps(files, folder(database), [](const fs::path&) { return true; });
    const auto other = database.type == QMDatabaseType::postgresql ? QMDatabaseType::mysql : QMDatabaseType::postgresql;
    appendDumps(files, legacyFolder(database), [&](const fs::path& file) { return dumpEngine(file) != other; });
    sortNewestFirst(files);
    return files;
}

void QMBackupService::prune(const QMDatabase& database, int keeping) const {
    sweepPartialDumps(folder(database));
    std::vector<QMBackupFile> files;
    appendDumps(files, folder(database), [](const fs::path&) { return true; });
    sortNewestFirst(files);
    const std::size_t keep = keeping < 0 ? 0 : static_cast<std::size_t>(keeping);
    for (std::size_t i = keep; i < files.size(); ++i) {
        std::error_code ignored;
        fs::remove(files[i].url, ignored);
    }
}
