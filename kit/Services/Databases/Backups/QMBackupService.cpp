#include "Services/Databases/Backups/QMBackupService.hpp"

#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Core/QMUUID.hpp"
#include "Core/Text/QMText.hpp"
#include "Services/Databases/Catalogue/QMServiceRegistry.hpp"
#include "Services/Databases/Engines/QMDatabaseService.hpp"
#include "Services/Databases/QMScheduleTiming.hpp"
#include "Services/Databases/Backups/QMDumpSections.hpp"
#include "Services/Databases/Engines/QMDatabaseSQL.hpp"
#include "Services/Databases/Engines/QMEngineAdmin.hpp"
#include "Services/Databases/Engines/QMNewDatabaseSQL.hpp"
#include "Services/Databases/Restore/QMDatabaseRestorer.hpp"
#include "Services/Databases/Restore/QMDumpSeal.hpp"
#include "Services/Databases/Tools/QMClientArguments.hpp"
#include "Services/Databases/Tools/QMClientEnvironment.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cerrno>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>

namespace {

namespace fs = std::filesystem;

bool isCombiningMark(char32_t c) { return qm::text::isAlphanumeric(c) && !qm::text::isLetterOrNumber(c); }

// Runs a dump or restore program to its end: standard output discarded,
// standard error collected (and drained while it runs, however much there is).
qm::async<void> runTool(fs::path program, std::vector<std::string> arguments,
                        std::map<std::string, std::string> environment, int input = -1,
                        std::optional<double> timeout = std::nullopt) {
    QMChildProcess::Options options;
    options.executable = program;
    options.arguments = std::move(arguments);
    options.environment = std::move(environment);
    options.standardOutput = QMChildProcess::Stream::null;
    options.standardError = QMChildProcess::Stream::pipe;
    options.standardInputDescriptor = input;
    qm::client::isolate(options);
    const auto result = co_await QMSubprocess::run(std::move(options), timeout);
    if (result.launchFailed) throw std::runtime_error(result.output);
    if (result.timedOut && timeout)
        throw QMBackupError::commandFailed(program.filename().string() + " didn't finish within " +
                                           std::to_string(static_cast<long long>(*timeout / 60)) +
                                           " minutes, so it was stopped");
    if (result.status == 0) co_return;
    const std::string message(qm::text::trimWhitespace(result.errorOutput));
    throw QMBackupError::commandFailed(message.empty() ? "exit code " + std::to_string(result.status) : message);
}

// The line of a PostgreSQL log, from byte `from` on, that tells the server
// went down and recovers: its PANIC, else the session that ended by a signal;
// none when it didn't.
std::optional<std::string> serverCrash(const fs::path& log, std::uintmax_t from) {
    constexpr std::size_t kRead = 1024 * 1024;
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string text(kRead, '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), static_cast<off_t>(from));
    ::close(fd);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (text.find("terminating any other active server processes") == std::string::npos &&
        text.find("PANIC:") == std::string::npos)
        return std::nullopt;
    std::optional<std::string> signalled;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        if (const auto at = line.find("PANIC:"); at != std::string_view::npos)
            return qm::text::quotable(line.substr(at), 300);
        if (const auto at = line.find("server process ("); !signalled && at != std::string_view::npos &&
                                                            line.find("terminated by signal") != std::string_view::npos)
            signalled = qm::text::quotable(line.substr(at), 300);
        start = end + 1;
    }
    return signalled.value_or("terminating any other active server processes");
}

// What became of a server that went down (its log read from `from` on):
// shut down for good, taking connections again, or not yet told.
enum class Aftermath { down, back, untold };
Aftermath aftermath(const fs::path& log, std::uintmax_t from) {
    constexpr std::size_t kRead = 4 * 1024 * 1024;
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Aftermath::untold;
    std::string text(kRead, '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), static_cast<off_t>(from));
    ::close(fd);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    for (std::string_view ended : {"database system is shut down", "aborting startup due to startup process failure",
                                   "shutting down because restart_after_crash is off"})
        if (text.find(ended) != std::string::npos) return Aftermath::down;
    auto crash = text.find("terminating any other active server processes");
    if (crash == std::string::npos) crash = text.find("PANIC:");
    if (crash != std::string::npos && text.find("database system is ready to accept connections", crash) != std::string::npos)
        return Aftermath::back;
    return Aftermath::untold;
}

// Whether a client's failure tells of a server that may have gone away:
// its session ended by a crash or a shutdown, or its connection lost.
bool mayHaveGoneDown(const std::string& failure) {
    for (std::string_view sign : {"PANIC:", "shutdown", "shutting down", "crash of another server process",
                                  "server closed the connection", "connection to server"})
        if (failure.find(sign) != std::string::npos) return true;
    return false;
}

// " (<program> said: “<its words>”)", or nothing when it said nothing but its
// exit code.
std::string toolSaid(const fs::path& program, const std::string& said) {
    if (said.starts_with("exit code ")) return "";
    return " (" + program.filename().string() + " said: \u201C" + qm::text::quotable(said, 300) + "\u201D)";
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

using qm::client::endingWithCaller;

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

// Fails a backup whose dump program wrote nothing.
void throwIfEmpty(const fs::path& partial, QMDatabaseType type, const std::string& name) {
    std::error_code error;
    const auto size = fs::file_size(partial, error);
    if (error || size == 0)
        throw QMBackupError::commandFailed(engineName(type) + " wrote an empty dump for " + name + ".");
}

// Appends text to the dump being written.
void appendText(const fs::path& partial, std::string_view text) {
    const int fd = ::open(partial.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw fs::filesystem_error("Couldn't write the dump", partial, std::error_code(errno, std::generic_category()));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int code = n < 0 ? errno : EIO;
            ::close(fd);
            throw fs::filesystem_error("Couldn't write the dump", partial, std::error_code(code, std::generic_category()));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// The fields of a line of the MySQL client's batch output (tab-separated).
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    for (;;) {
        const auto tab = line.find('\t', from);
        out.push_back(line.substr(from, tab == std::string_view::npos ? tab : tab - from));
        if (tab == std::string_view::npos) break;
        from = tab + 1;
    }
    return out;
}

// The lines of a program's output, without their line ends.
std::vector<std::string> outputLines(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t from = 0; from < text.size();) {
        auto end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        if (end > from) out.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return out;
}

std::optional<std::string> fromHex(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = value(text[i]), low = value(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

// How long the programs of a dump that runs on a thread of its own may
// take, and whether its caller has gone (a cancel): past either, the program
// running is stopped.
struct DumpBound {
    std::chrono::steady_clock::time_point deadline;
    double seconds = 0;
    std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
};

// A program run to its end on this thread: what it prints on standard
// output goes to `onOutput` (to the null device when there is none),
// standard error is kept for the failure; `input` is its standard input.
// Stopped (its whole group) once past `bound`.
void runToEnd(const fs::path& program, std::vector<std::string> arguments,
              const std::map<std::string, std::string>& environment, const DumpBound& bound,
              const std::function<void(std::string_view)>& onOutput = {}, std::optional<std::string> input = {}) {
    auto [runner, words] = endingWithCaller(program, std::move(arguments));
    QMChildProcess::Options options;
    options.executable = runner;
    options.arguments = std::move(words);
    options.environment = environment;
    options.standardOutput = onOutput ? QMChildProcess::Stream::pipe : QMChildProcess::Stream::null;
    options.standardError = QMChildProcess::Stream::pipe;
    options.standardInput = input.value_or(std::string());
    qm::client::isolate(options);
    QMChildProcess child(options);
    const int out = child.takeOutputDescriptor();
    const int err = child.takeErrorDescriptor();
    std::string errors;
    std::exception_ptr failure;
    std::vector<char> buffer(256 * 1024);
    std::vector<pollfd> open;
    if (out >= 0) open.push_back({out, POLLIN, 0});
    if (err >= 0) open.push_back({err, POLLIN, 0});
    auto stopped = [&] {
        return bound.abandoned->load() || std::chrono::steady_clock::now() >= bound.deadline;
    };
    while (!open.empty() && !stopped()) {
        const int polled = ::poll(open.data(), open.size(), 1000);
        if (polled < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < open.size();) {
            if (!open[i].revents) {
                ++i;
                continue;
            }
            open[i].revents = 0;
            const ssize_t n = ::read(open[i].fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(open[i].fd);
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
            if (open[i].fd == err) {
                if (errors.size() < 64 * 1024) errors.append(chunk);
            } else if (!failure) {
                // A failure to take the output is told once the program has ended.
                try {
                    onOutput(chunk);
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            ++i;
        }
    }
    while (!stopped() && !child.waitFor(std::chrono::milliseconds(1000))) {
    }
    if (stopped()) {
        for (const auto& left : open) ::close(left.fd);
        child.terminateGroup();
        if (bound.abandoned->load()) throw QMBackupError::commandFailed("the backup was cancelled");
        throw QMBackupError::commandFailed(program.filename().string() + " didn't finish within " +
                                           std::to_string(static_cast<long long>(bound.seconds / 60)) +
                                           " minutes, so it was stopped");
    }
    const int status = child.status().value_or(-1);
    child.reap();
    if (failure) std::rethrow_exception(failure);
    if (status == 0) return;
    const std::string message(qm::text::trimWhitespace(errors));
    throw QMBackupError::commandFailed(message.empty() ? "exit code " + std::to_string(status) : message);
}

// A MySQL session that holds its tables locked for reading (writers wait,
// readers go on) while the dump's parts are read, so that they agree; the
// lock ends with the object (the session's input ends, and it with it).
class ReadLock {
public:
    ReadLock(const fs::path& client, const std::vector<std::string>& connection,
             const std::map<std::string, std::string>& environment, const std::vector<std::string>& tables,
             const DumpBound& bound)
        : bound_(bound) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw QMBackupError::commandFailed("couldn't lock the tables: " + std::generic_category().message(errno));
        QMChildProcess::Options options;
        std::vector<std::string> arguments = connection;
        // Each answer as soon as it comes (it is not waiting for its input to end).
        arguments.insert(arguments.end(), {"--batch", "--skip-column-names", "--unbuffered"});
        auto [runner, words] = endingWithCaller(client, std::move(arguments));
        options.executable = runner;
        options.arguments = std::move(words);
        options.environment = environment;
        options.standardInputDescriptor = fds[0];
        options.standardOutput = QMChildProcess::Stream::pipe;
        options.standardError = QMChildProcess::Stream::toOutput;
        qm::client::isolate(options);
        try {
            child_.emplace(options);
        } catch (...) {
            ::close(fds[0]);
            ::close(fds[1]);
            throw;
        }
        ::close(fds[0]);
        input_ = fds[1];
        try {
            lock(tables);
        } catch (...) {
            release();
            throw;
        }
    }
    ~ReadLock() { release(); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    void lock(const std::vector<std::string>& tables) {
        // A session that holds a table in an open transaction (an app's
        // request, a console left open) is waited for briefly, not for the
        // server's default of a year.
        std::string statement = "SET SESSION lock_wait_timeout = " + std::to_string(kLockWaitSeconds) + ";\nLOCK TABLES ";
        for (std::size_t i = 0; i < tables.size(); ++i)
            statement += (i ? ", " : "") + qm::sql::mysqlIdentifier(tables[i]) + " READ";
        statement += ";\nSELECT 'qm-locked';\n";
        for (std::size_t done = 0; done < statement.size();) {
            const ssize_t n = ::write(input_, statement.data() + done, statement.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw QMBackupError::commandFailed("couldn't lock the tables");
            done += static_cast<std::size_t>(n);
        }
        // Wait for the answer that comes once the lock is held (the session
        // gives up waiting for writers after lock_wait_timeout).
        const int out = child_->takeOutputDescriptor();
        output_ = out;
        std::string said;
        char buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLockWaitSeconds + 60);
        while (std::chrono::steady_clock::now() < deadline) {
            // A cancel ends the wait (the session ends with its input).
            if (bound_.abandoned->load()) throw QMBackupError::commandFailed("the backup was cancelled");
            pollfd ready{out, POLLIN, 0};
            const int polled = ::poll(&ready, 1, 1000);
            if (polled < 0 && errno == EINTR) continue;
            if (polled == 0) continue;
            const ssize_t n = polled < 0 ? -1 : ::read(out, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            said.append(buffer, static_cast<std::size_t>(n));
            if (said.find("qm-locked\n") != std::string::npos || said.size() > 64 * 1024) break;
        }
        if (said.find("qm-locked\n") == std::string::npos) {
            if (said.find("ERROR 1205") != std::string::npos)
                throw QMBackupError::commandFailed(
                    "MySQL couldn't lock the tables for a consistent dump within " + std::to_string(kLockWaitSeconds) +
                    " seconds: another session holds one of them in an open transaction (an app's request or a "
                    "console left open). Nothing was backed up; try again once that transaction ends.");
            const std::string message(qm::text::trimWhitespace(said));
            throw QMBackupError::commandFailed("couldn't lock the tables for the dump: " +
                                               (message.empty() ? std::string("the client ended") : message));
        }
    }
    // The session's input ends, and the session with it.
    void release() {
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
        input_ = output_ = -1;
        if (child_) {
            if (!child_->waitFor(std::chrono::seconds(30))) child_->terminateGroup();
            child_->reap();
            child_.reset();
        }
    }

    static constexpr int kLockWaitSeconds = 20;
    const DumpBound& bound_;
    std::optional<QMChildProcess> child_;
    int input_ = -1;
    int output_ = -1;
};

// Runs the row query and appends its rows to the dump as INSERT statements
// of about a megabyte each (a larger row stands alone).
void appendRows(const fs::path& client, std::vector<std::string> arguments,
                const std::map<std::string, std::string>& environment, const std::string& query,
                const std::string& head, const fs::path& partial, const DumpBound& bound) {
    arguments.insert(arguments.end(), {"--batch", "--skip-column-names", "--raw", qm::client::mysqlPacketOption});
    constexpr std::size_t kStatement = 1024 * 1024;
    std::string statement, pending;
    auto flush = [&] {
        if (statement.empty()) return;
        statement += ";\n";
        appendText(partial, statement);
        statement.clear();
    };
    auto take = [&](std::string_view chunk) {
        pending.append(chunk);
        std::size_t from = 0;
        for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', from)) {
            const std::string_view row(pending.data() + from, nl - from);
            from = nl + 1;
            if (row.empty()) continue;
            if (!statement.empty() && statement.size() + row.size() > kStatement) flush();
            statement += statement.empty() ? head : std::string(",");
            statement.append(row);
        }
        pending.erase(0, from);
    };
    runToEnd(client, std::move(arguments), environment, bound, take, "SET SESSION time_zone = '+00:00';\n" + query + "\n");
    flush();
}

// The client's answer to `input`, as the login of `connection`, within two
// minutes.
qm::async<std::string> mysqlAnswer(fs::path client, std::vector<std::string> connection,
                                   std::map<std::string, std::string> environment, std::string input) {
    connection.insert(connection.end(), {"--batch", "--skip-column-names", "--default-character-set=utf8mb4",
                                         qm::client::mysqlPacketOption});
    QMChildProcess::Options options;
    std::tie(options.executable, options.arguments) = endingWithCaller(std::move(client), std::move(connection));
    options.environment = std::move(environment);
    options.standardInput = std::move(input);
    options.standardOutput = QMChildProcess::Stream::pipe;
    options.standardError = QMChildProcess::Stream::pipe;
    QMSubprocess::Reading reading;
    reading.decodes = false;
    qm::client::isolate(options);
    const auto result = co_await QMSubprocess::run(std::move(options), 120.0, reading);
    if (!result.succeeded() || result.outputCut) {
        const std::string message(qm::text::trimWhitespace(result.errorOutput));
        throw QMBackupError::commandFailed(message.empty() ? "exit code " + std::to_string(result.status) : message);
    }
    co_return result.output;
}

// The database's events, each as SHOW CREATE EVENT tells it (mysqldump
// --events never ends on one whose text holds ";;").
qm::async<std::string> mysqlEvents(fs::path client, std::vector<std::string> connection,
                                   std::map<std::string, std::string> environment, std::string name) {
    std::vector<std::string> names;
    const std::string listed =
        co_await mysqlAnswer(client, connection, environment, qm::backup::mysqlEventNamesQuery(name));
    for (std::size_t from = 0; from < listed.size();) {
        std::size_t end = listed.find('\n', from);
        if (end == std::string::npos) end = listed.size();
        if (end > from)
            if (auto event = fromHex(std::string_view(listed).substr(from, end - from))) names.push_back(std::move(*event));
        from = end + 1;
    }
    if (names.empty()) co_return std::string();
    const auto events = qm::backup::mysqlEventsFromOutput(
        co_await mysqlAnswer(client, connection, environment, qm::backup::mysqlShowCreateEvents(name, names)));
    if (events.size() != names.size())
        throw QMBackupError::commandFailed("MySQL didn't tell every event of " + name + " (SHOW CREATE EVENT).");
    co_return qm::backup::mysqlEventsSection(events);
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

QMBackupError QMBackupError::engineEnded(std::string description) {
    std::string payload = description;
    return {Kind::commandFailed, std::move(payload), description};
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

qm::async<bool> QMBackupService::engineRuns(QMDatabaseType type) {
    auto executor = co_await boost::asio::this_coro::executor;
    QMDatabaseService engines(executor, QMSupportDirectory::url());
    co_return co_await engines.status(type) == QMDatabaseStatus::running;
}

fs::path QMBackupService::tool(QMDatabaseType type, const std::string& name) {
    auto path = registry_->binaryPath(type, name);
    if (!path) throw QMBackupError::toolMissing(name);
    return *path;
}

qm::async<void> QMBackupService::dumpPostgres(QMDatabase database, std::int64_t port, fs::path program,
                                              fs::path partial, bool withoutOwners) {
    const std::string name = qm::client::databaseName(database);
    // As the engine's administrator: row-level security that a database
    // forces on its own owner hides no row from the dump. Objects are dumped
    // without owners: a restore gives them all to the database's owner.
    const auto admin = QMRestoreEngine::administratorOf(QMDatabaseType::postgresql, QMSupportDirectory::url(), port);
    std::vector<std::string> arguments{"-h", "127.0.0.1", "-p", std::to_string(port), "-U", admin.user, "--clean",
                                       "--if-exists", "--no-owner", "-f", partial.string()};
    if (withoutOwners) arguments.push_back("--no-privileges");
    arguments.push_back(qm::client::postgresDatabase(name));
    std::map<std::string, std::string> environment{{"PGPASSWORD", admin.password.value_or("")},
                                                   // Binary values in the dump's shortest form.
                                                   {"PGOPTIONS", "-c bytea_output=hex"}};
    // What its restore would refuse, said before anything is dumped: the
    // restore loads as a login of its own, which may make neither default
    // privileges for other roles (dumped with the rights) nor an extension
    // only a superuser may make.
    {
        const auto found = co_await catalogQuery(
            port, name,
            "SELECT 'acl ' || pg_catalog.string_agg(DISTINCT pg_catalog.quote_ident(r.rolname), ', ') FROM "
            "pg_catalog.pg_default_acl d, pg_catalog.aclexplode(d.defaclacl) a JOIN pg_catalog.pg_roles r ON r.oid = "
            "a.grantee HAVING pg_catalog.count(*) > 0 UNION ALL SELECT 'ext ' || pg_catalog.string_agg(e.extname::text, "
            "', ' ORDER BY e.extname) FROM pg_catalog.pg_extension e JOIN pg_catalog.pg_available_extension_versions v "
            "ON v.name = e.extname AND v.version = e.extversion WHERE v.superuser AND NOT v.trusted HAVING "
            "pg_catalog.count(*) > 0 UNION ALL SELECT 'acl' WHERE EXISTS (SELECT 1 FROM pg_catalog.pg_default_acl);\n");
        std::string roles, extensions;
        bool defaults = false;
        for (const auto& line : outputLines(found)) {
            if (line.starts_with("acl")) defaults = true;
            if (line.starts_with("acl ") && roles.empty()) roles = line.substr(4);
            if (line.starts_with("ext ")) extensions = line.substr(4);
        }
        if (!extensions.empty())
            throw QMBackupError::refused(
                "No backup was made: this database uses " + qm::text::quotable(extensions, 300) +
                ", which only an administrator may create, so restoring the backup would fail. Drop " +
                (extensions.find(',') == std::string::npos ? "that extension" : "those extensions") +
                " from the database to back it up here.");
        if (defaults && !withoutOwners)
            throw QMBackupError::refused(
                "No backup was made: this database sets default privileges (ALTER DEFAULT PRIVILEGES)" +
                (roles.empty() ? std::string() : " for " + qm::text::quotable(roles, 300)) +
                ", which a restore can't make again, so restoring the backup would fail. Grant the rights on the "
                "tables themselves instead, or remove the default privileges, to back it up here.");
    }
    // pg_dump ends within a time that fits the database's size: ten
    // minutes, and a minute more for each 50 MB.
    const auto size = co_await catalogQuery(port, "postgres",
                                            "SELECT pg_catalog.pg_database_size(oid) FROM pg_catalog.pg_database "
                                            "WHERE datname = " + qm::sql::postgresLiteral(name) + ";\n");
    const double bytes = std::strtod(size.c_str(), nullptr);
    const double limit = 600.0 + 60.0 * (bytes > 0 ? bytes / (50.0 * 1024 * 1024) : 0);
    {
        auto [runner, words] = endingWithCaller(program, std::move(arguments));
        co_await runTool(std::move(runner), std::move(words), environment, -1, limit);
    }
    throwIfEmpty(partial, QMDatabaseType::postgresql, name);

    // The database's own settings and its logins' settings in it, read from
    // the catalogue (one line each: "-" or the login's name in hexadecimal,
    // a space, the setting).
    const auto output = co_await catalogQuery(
        port, "postgres",
        "SELECT CASE WHEN r.setrole = 0 THEN '-' ELSE pg_catalog.encode(pg_catalog.convert_to(o.rolname, 'UTF8'), "
        "'hex') END || ' ' || pg_catalog.encode(pg_catalog.convert_to(s, 'UTF8'), 'hex') FROM "
        "pg_catalog.pg_db_role_setting r LEFT JOIN pg_catalog.pg_roles o ON o.oid = r.setrole, "
        "pg_catalog.unnest(r.setconfig) WITH ORDINALITY AS c(s, n) WHERE (r.setrole = 0 OR o.oid IS NOT NULL) AND "
        "r.setdatabase = (SELECT oid FROM pg_catalog.pg_database WHERE datname = " +
            qm::sql::postgresLiteral(name) + ") ORDER BY r.setrole <> 0, o.rolname, c.n;\n");
    std::vector<std::string> settings;
    std::vector<qm::backup::RoleSettings> roleSettings;
    for (const auto& line : outputLines(output)) {
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        const auto setting = fromHex(std::string_view(line).substr(space + 1));
        if (!setting || setting->empty()) continue;
        if (line.starts_with("- ")) {
            settings.push_back(*setting);
            continue;
        }
        const auto role = fromHex(std::string_view(line).substr(0, space));
        if (!role) continue;
        if (roleSettings.empty() || roleSettings.back().role != *role) roleSettings.push_back({*role, {}});
        roleSettings.back().settings.push_back(*setting);
    }
    appendText(partial, qm::backup::postgresSettingsSection(settings, roleSettings));
}

qm::async<std::string> QMBackupService::catalogQuery(std::int64_t port, std::string database, std::string sql) {
    const auto admin = QMRestoreEngine::administratorOf(QMDatabaseType::postgresql, QMSupportDirectory::url(), port);
    QMChildProcess::Options options;
    options.executable = tool(QMDatabaseType::postgresql, "psql");
    options.arguments = {"-X", "-q", "-A", "-t", "-w", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
                         std::to_string(port), "-U", admin.user, "-d", qm::client::postgresDatabase(database)};
    // Whatever the database's own settings say, names are read from the catalogue alone.
    options.environment = {{"PGPASSWORD", admin.password.value_or("")},
                           {"PGOPTIONS", "-c search_path=pg_catalog,pg_temp"},
                           {"PGCONNECT_TIMEOUT", "10"}};
    options.standardInput = std::move(sql);
    options.standardOutput = QMChildProcess::Stream::pipe;
    options.standardError = QMChildProcess::Stream::pipe;
    QMSubprocess::Reading reading;
    reading.decodes = false;
    reading.limit = 16 * 1024 * 1024;
    qm::client::isolate(options);
    const auto result = co_await QMSubprocess::run(std::move(options), 120.0, reading);
    if (!result.succeeded() || result.outputCut) {
        const std::string message(qm::text::trimWhitespace(result.errorOutput));
        throw QMBackupError::commandFailed("The database's catalogue couldn't be read: " +
                                           (message.empty() ? "exit code " + std::to_string(result.status) : message));
    }
    co_return result.output;
}

qm::async<void> QMBackupService::dumpMySQL(QMDatabase database, std::int64_t port, fs::path program,
                                           fs::path partial) {
    const std::string name = qm::client::databaseName(database);
    // No option file changes what is dumped.
    const std::vector<std::string> connection{"--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(port), "-u",
                                              qm::client::user(database)};
    const auto environment = qm::client::passwordEnvironment(database);
    // Routines and events are part of the database as much as its tables, views and triggers.
    std::vector<std::string> arguments = connection;
    arguments.insert(arguments.end(),
                     {qm::client::mysqlPacketOption, "--routines", "--result-file=" + partial.string()});

    // The tables whose rows the server would write inexactly (FLOAT), with their columns.
    const fs::path client = tool(QMDatabaseType::mysql, "mysql");
    const std::string schema = qm::sql::mysqlLiteral(name);
    QMChildProcess::Options options;
    options.executable = client;
    options.arguments = connection;
    options.arguments.insert(options.arguments.end(), {"--batch", "--skip-column-names"});
    options.environment = environment;
    options.standardInput =
        "SELECT HEX(c.TABLE_NAME), HEX(c.COLUMN_NAME), LOWER(c.DATA_TYPE), c.IS_GENERATED, c.NUMERIC_SCALE IS NOT NULL "
        "FROM information_schema.COLUMNS c JOIN information_schema.TABLES t ON t.TABLE_SCHEMA = c.TABLE_SCHEMA AND "
        "t.TABLE_NAME = c.TABLE_NAME WHERE c.TABLE_SCHEMA = " +
        schema +
        " AND t.TABLE_TYPE = 'BASE TABLE' AND c.TABLE_NAME IN (SELECT TABLE_NAME FROM information_schema.COLUMNS WHERE "
        "TABLE_SCHEMA = " +
        schema + " AND DATA_TYPE = 'float') ORDER BY c.TABLE_NAME, c.ORDINAL_POSITION;\n"
                 "SELECT CONCAT('*', HEX(TABLE_NAME)) FROM information_schema.TABLES WHERE TABLE_SCHEMA = " +
        schema + " AND TABLE_TYPE <> 'VIEW';\n"
                 "SELECT CONCAT('#', IFNULL(SUM(DATA_LENGTH + INDEX_LENGTH), 0)) FROM information_schema.TABLES WHERE "
                 "TABLE_SCHEMA = " +
        schema + ";\n"
                 "SELECT CONCAT('&', (SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = " + schema +
        ") + (SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = " + schema +
        ") + (SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = " + schema +
        ") + (SELECT COUNT(*) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = " + schema + "));\n";
    options.standardOutput = QMChildProcess::Stream::pipe;
    options.standardError = QMChildProcess::Stream::pipe;
    QMSubprocess::Reading reading;
    reading.decodes = false;
    qm::client::isolate(options);
    const auto result = co_await QMSubprocess::run(std::move(options), 120.0, reading);
    if (!result.succeeded() || result.outputCut) {
        const std::string message(qm::text::trimWhitespace(result.errorOutput));
        throw QMBackupError::commandFailed(message.empty() ? "exit code " + std::to_string(result.status) : message);
    }
    std::map<std::string, std::vector<qm::backup::MySQLColumn>> columns;
    std::vector<std::string> tables;
    std::vector<std::string> lines;
    for (std::size_t from = 0; from < result.output.size();) {
        auto end = result.output.find('\n', from);
        if (end == std::string::npos) end = result.output.size();
        lines.push_back(result.output.substr(from, end - from));
        from = end + 1;
    }
    // mysqldump and the reads beside it end within a time that fits the
    // database's size: ten minutes, and a minute more for each 50 MB.
    double bytes = 0;
    long long objects = 0;
    for (const auto& line : lines) {
        if (line.starts_with("#")) bytes = std::strtod(line.c_str() + 1, nullptr);
        if (line.starts_with("&")) objects = std::strtoll(line.c_str() + 1, nullptr, 10);
    }
    // What its restore would refuse, said before anything is dumped: the
    // views, triggers, routines and events are made again by a login of the
    // database's own, which MySQL can't be given for every name.
    if (objects > 0)
        if (auto problem = qm::sql::mysqlGrantProblem(name))
            throw QMBackupError::refused(
                "No backup was made: restoring it would fail, as this database\u2019s views, triggers, routines and "
                "events couldn\u2019t be made again there. " + *problem);
    DumpBound bound;
    bound.seconds = 600.0 + 60.0 * (bytes > 0 ? bytes / (50.0 * 1024 * 1024) : 0);
    bound.deadline = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(bound.seconds));
    for (const auto& line : lines) {
        if (line.starts_with("#")) continue;
        if (line.starts_with("*")) {
            if (auto table = fromHex(std::string_view(line).substr(1))) tables.push_back(std::move(*table));
            continue;
        }
        const auto parts = fields(line);
        if (parts.size() != 5) continue;
        auto table = fromHex(parts[0]);
        auto column = fromHex(parts[1]);
        if (!table || !column) continue;
        columns[*table].push_back({*column, std::string(parts[2]), parts[3] == "ALWAYS", parts[4] == "1"});
    }
    std::vector<std::pair<std::string, std::string>> exact;  // table, its row query
    for (const auto& [table, list] : columns)
        if (qm::backup::needsExactRows(list))
            if (auto query = qm::backup::mysqlRowQuery(table, list)) exact.emplace_back(table, *query);

    if (exact.empty()) {
        for (auto& word : qm::client::mysqlDatabase(name)) arguments.push_back(std::move(word));
        auto [runner, words] = endingWithCaller(program, std::move(arguments));
        co_await runTool(std::move(runner), std::move(words), environment, -1, bound.seconds);
        throwIfEmpty(partial, QMDatabaseType::mysql, name);
        appendText(partial, co_await mysqlEvents(client, connection, environment, name));
        co_return;
    }

    // mysqldump writes everything but those tables' rows and the triggers;
    // the rows follow, then the triggers, all read while the tables are
    // locked against writers so that the parts agree. Off the caller's
    // thread: the rows are as large as the data.
    for (const auto& [table, query] : exact) arguments.push_back("--ignore-table-data=" + name + "." + table);
    arguments.push_back("--skip-triggers");
    for (auto& word : qm::client::mysqlDatabase(name)) arguments.push_back(std::move(word));
    std::function<bool()> work = [=]() {
        std::vector<std::string> session = connection;
        session.push_back("--database=" + name);
        const ReadLock lock(client, session, environment, tables, bound);
        runToEnd(program, arguments, environment, bound);
        throwIfEmpty(partial, QMDatabaseType::mysql, name);
        appendText(partial, qm::backup::mysqlRowsPrologue());
        for (const auto& [table, query] : exact) {
            auto list = columns.at(table);
            appendRows(client, session, environment, query, qm::backup::mysqlInsertHead(table, list), partial, bound);
        }
        appendText(partial, qm::backup::mysqlRowsEpilogue());
        std::vector<std::string> triggers = connection;
        triggers.insert(triggers.end(), {qm::client::mysqlPacketOption, "--no-data", "--no-create-info", "--triggers"});
        for (auto& word : qm::client::mysqlDatabase(name)) triggers.push_back(std::move(word));
        runToEnd(program, triggers, environment, bound, [&](std::string_view chunk) { appendText(partial, chunk); });
        return true;
    };
    // A cancel reaches the program the thread runs: the thread is told once
    // this frame goes, however it goes.
    struct Abandon {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Abandon() { flag->store(true); }
    } abandon{bound.abandoned};
    co_await qm::offThread(std::move(work));
    appendText(partial, co_await mysqlEvents(client, connection, environment, name));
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
    const std::string name = qm::client::databaseName(database);
    // Whether its server ran as the dump began: one that ends under it is told.
    const bool serverRan = co_await engineRuns(database.type);
    std::exception_ptr failure;
    try {
        if (postgres)
            co_await dumpPostgres(database, port, program, partial, withoutOwners);
        else
            co_await dumpMySQL(database, port, program, partial);
        // The mark that lets a restore without restricted clients tell this
        // system's own dumps (QMDumpSeal): read through the whole dump, off
        // the caller's thread.
        std::function<bool()> mark = [partial] {
            QMDumpSeal::append(partial, QMSupportDirectory::url());
            return true;
        };
        co_await qm::offThread(std::move(mark));
    } catch (...) {
        failure = std::current_exception();
    }
    std::error_code error;
    if (failure) {
        fs::remove(partial, error);
        // A server that ended under the dump is told as such, whatever its
        // dump program made of it (often only its exit code).
        std::optional<std::string> said;
        try {
            std::rethrow_exception(failure);
        } catch (const QMBackupError& tool) {
            if (tool.kind() == QMBackupError::Kind::commandFailed) said = tool.payload();
        } catch (...) {
        }
        if (said && serverRan && !co_await engineRuns(database.type))
            throw QMBackupError::engineEnded(engineName(database.type) + " stopped while the backup was being made, so "
                                             "no backup was saved" + toolSaid(program, *said) + ". Start " +
                                             engineName(database.type) + " and back the database up again.");
        std::rethrow_exception(failure);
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
    const auto engine = restoreEngine(database.type, port);
    // Where PostgreSQL's log stands: a server that goes down under the
    // restore says so there.
    const bool postgres = database.type == QMDatabaseType::postgresql;
    const auto log = QMEngineLayout{QMSupportDirectory::url()}.postgresLog();
    std::error_code unsized;
    auto logFrom = postgres ? fs::file_size(log, unsized) : 0;
    if (unsized) logFrom = 0;
    const bool ranBefore = postgres && co_await engineRuns(QMDatabaseType::postgresql);
    std::optional<std::string> failed;
    try {
        co_await QMDatabaseRestorer::restore(std::move(database), std::move(dump), engine);
    } catch (const QMRestoreError& error) {
        switch (error.kind()) {
            case QMRestoreError::Kind::refused: throw QMBackupError::refused(error.what());
            case QMRestoreError::Kind::unsettled: throw QMBackupError::commandFailed(error.what());
            case QMRestoreError::Kind::failed:
            case QMRestoreError::Kind::cancelled:
            case QMRestoreError::Kind::timedOut: break;
        }
        failed = error.what();
    }
    if (!failed) co_return;
    // A server that went down under the restore (a PANIC, a session
    // killed) ends every session and recovers before it takes connections
    // again, or shuts down (a full disk).
    const auto crash = postgres ? serverCrash(log, logFrom) : std::nullopt;
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer pause(executor);
    const std::string down = " and has shut down: it stays down until it is started again (if its disk is full, free "
                             "some space first). Nothing was restored: the database is as it was.";
    if (!crash) {
        // A server that left no crash in its log (stopped at once, or its
        // disk so full that the log takes no more) is down all the same
        // once its process is gone.
        if (ranBefore && mayHaveGoneDown(*failed))
            for (int look = 0; look < 120; ++look) {
                if (!co_await engineRuns(QMDatabaseType::postgresql))
                    throw QMBackupError::commandFailed(*failed + "\nPostgreSQL went down during the restore" + down);
                pause.expires_after(std::chrono::milliseconds(250));
                co_await pause.async_wait(boost::asio::use_awaitable);
            }
        throw QMBackupError::commandFailed(*failed + "\nNothing was restored: the database is as it was.");
    }
    // Which of the two, as its log and its process tell, for a while.
    auto told = aftermath(log, logFrom);
    for (int look = 0; look < 120 && told == Aftermath::untold; ++look) {
        if (!co_await engineRuns(QMDatabaseType::postgresql)) {
            told = Aftermath::down;
            break;
        }
        pause.expires_after(std::chrono::milliseconds(250));
        co_await pause.async_wait(boost::asio::use_awaitable);
        told = aftermath(log, logFrom);
    }
    const std::string went = *failed + "\nPostgreSQL went down during the restore (its log says \u201C" + *crash;
    if (told == Aftermath::down) throw QMBackupError::commandFailed(went + "\u201D)" + down);
    throw QMBackupError::commandFailed(
        went +
        (told == Aftermath::back ? "\u201D) and has recovered: it takes connections again."
                                 : "\u201D) and is recovering: it takes connections again once it has.") +
        " Nothing was restored: the database is as it was.");
}

std::optional<std::string> QMBackupService::refusal(const QMDatabase& database, const fs::path& dump) {
    if (!supports(database.type)) return QMBackupError::unsupported(database.type).what();
    const auto other = database.type == QMDatabaseType::postgresql ? QMDatabaseType::mysql : QMDatabaseType::postgresql;
    if (QMDatabaseRestorer::dumpEngine(fs::absolute(dump)) == other)
        return "This is a " + engineName(other) + " dump; it can only be restored into a " + engineName(other) +
               " database.";
    try {
        const auto engine = restoreEngine(database.type, 0);
        return QMDatabaseRestorer::refusal(database.type, fs::absolute(dump), engine);
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

QMRestoreEngine QMBackupService::restoreEngine(QMDatabaseType type, std::int64_t port) {
    const bool postgres = type == QMDatabaseType::postgresql;
    QMRestoreEngine engine;
    engine.client = tool(type, postgres ? "psql" : "mysql");
    if (!postgres) engine.dumper = tool(type, "mysqldump");
    engine.port = port;
    engine.dataRoot = QMSupportDirectory::url();
    engine.administrator = QMRestoreEngine::administratorOf(type, engine.dataRoot, port);
    return engine;
}

std::string QMBackupService::restoreWarning(QMDatabaseType type) {
    return "The database is replaced only once the whole dump has loaded: if the restore fails, the database stays "
           "exactly as it is." +
           std::string(type == QMDatabaseType::mysql
                            ? " Sessions connected to the database are ended when it is replaced."
                            : "");
}

std::vector<QMBackupFile> QMBackupService::backups(const QMDatabase& database) const {
    std::vector<QMBackupFile> files;
    appendDumps(files, folder(database), [](const fs::path&) { return true; });
    const auto other = database.type == QMDatabaseType::postgresql ? QMDatabaseType::mysql : QMDatabaseType::postgresql;
    appendDumps(files, legacyFolder(database),
                [&](const fs::path& file) { return QMDatabaseRestorer::dumpEngine(file) != other; });
    sortNewestFirst(files);
    return files;
}

bool QMBackupService::isOwnDumpName(const QMDatabase& database, const std::string& fileName) {
    // <slug>-yyyy-MM-dd-HHmmss.sql, or with -2, -3, … before the extension.
    const std::string stem = slug(database) + "-";
    if (!fileName.starts_with(stem) || !fileName.ends_with(".sql")) return false;
    const std::string_view rest =
        std::string_view(fileName).substr(stem.size(), fileName.size() - stem.size() - std::string_view(".sql").size());
    static constexpr std::string_view shape = "0000-00-00-000000";
    if (rest.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == '0' ? !(rest[i] >= '0' && rest[i] <= '9') : rest[i] != shape[i]) return false;
    const std::string_view suffix = rest.substr(shape.size());
    if (suffix.empty()) return true;
    if (suffix.size() < 2 || suffix.front() != '-') return false;
    return std::all_of(suffix.begin() + 1, suffix.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void QMBackupService::prune(const QMDatabase& database, int keeping) const {
    sweepPartialDumps(folder(database));
    // Only the dumps a backup named itself are counted and deleted: a dump
    // the migration import filed here, or any file a person put here, stays.
    std::vector<QMBackupFile> files;
    appendDumps(files, folder(database),
                [&](const fs::path& file) { return isOwnDumpName(database, file.filename().string()); });
    sortNewestFirst(files);
    const std::size_t keep = keeping < 0 ? 0 : static_cast<std::size_t>(keeping);
    for (std::size_t i = keep; i < files.size(); ++i) {
        std::error_code ignored;
        fs::remove(files[i].url, ignored);
    }
}
