/*
 * Restores a PostgreSQL or MySQL dump by running the engine's own client on it. restore moves the
 * work off the caller's thread to restoreSynchronously, which checks the file, asks refusal
 * whether this client may read it, clears what earlier restores left and hands over to the
 * engine's own steps. The helpers in qm::restore do the groundwork: run starts a client, collects
 * its output and stops it on a cancel or timeout, and throwUnlessSucceeded turns a bad outcome
 * into a QMRestoreError. installed finds the tools and the administrator's login beforehand.
 */
#include "Services/Databases/Restore/QMDatabaseRestorer.hpp"

#include "Core/Process/QMChildProcess.hpp"
#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMUUID.hpp"
#include "Core/Text/QMText.hpp"
#include "Services/Databases/Catalogue/QMServiceRegistry.hpp"
#include "Services/Databases/Engines/QMEngineAdapter.hpp"
#include "Services/Databases/Engines/QMEngineAdmin.hpp"
#include "Services/Databases/Restore/QMDumpSeal.hpp"
#include "Services/Databases/Restore/QMRestoreSteps.hpp"
#include "Services/Databases/Tools/QMClientEnvironment.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <tuple>

namespace fs = std::filesystem;

namespace {

std::string engineLabel(QMDatabaseType type) { return std::string(qm::displayName(type)); }

// How long a client runs at most between two looks at the cancel and the
// time limit.
constexpr int kLookMilliseconds = 100;
// The most of a client's error line a failure quotes.
constexpr std::size_t kFailureTextLength = 300;

std::string spokenDuration(std::chrono::seconds limit) {
    // Whole minutes, rounded down: 7200 seconds read "2 hours", 5400 "90 minutes" and 90 "1
    // minute"; only below a minute are seconds named.
    const auto count = std::chrono::duration_cast<std::chrono::minutes>(limit).count();
    if (count >= 60 && count % 60 == 0) return std::to_string(count / 60) + (count == 60 ? " hour" : " hours");
    if (count >= 1) return std::to_string(count) + (count == 1 ? " minute" : " minutes");
    return std::to_string(limit.count()) + (limit.count() == 1 ? " second" : " seconds");
}

}  // namespace

namespace qm::restore {

// Each secret gives 48 digits, so a request for 50 takes two of them and cuts the rest off.
std::string randomHex(std::size_t digits) {
    std::string out;
    while (out.size() < digits) out += QMEngineAdmin::randomSecret();
    out.resize(digits);
    return out;
}

QMRestoreError failure(const std::string& text) { return QMRestoreError(QMRestoreError::Kind::failed, text); }

std::string engineName(const QMDatabase& database) { return database.databaseName.value_or(database.name); }

// Runs one client to its end and returns its output and status. A cancel or a timeout is reported
// in the result's ending, not thrown, while a failed start is thrown. Without a watched engine
// there is neither a cancel nor a time limit, so the call lasts as long as the client.
Run run(const RunRequest& request) {
    QMChildProcess::Options options;
    // The client ends with the restore that started it, whatever ends that.
    std::tie(options.executable, options.arguments) = qm::client::endingWithCaller(request.program, request.arguments);
    options.environment = request.environment;
    options.standardOutput = QMChildProcess::Stream::pipe;
    // Errors join the normal output, because failureText looks for the client's message in that
    // one text.
    options.standardError = QMChildProcess::Stream::toOutput;
    qm::client::isolate(options);
    // The text wins over the descriptor when both are set; with neither, the client gets empty
    // input.
    if (request.input)
        options.standardInput = *request.input;
    else if (request.inputDescriptor >= 0)
        options.standardInputDescriptor = request.inputDescriptor;
    else
        options.standardInput = std::string();

    const auto* engine = request.watched;
    const auto deadline = std::chrono::steady_clock::now() + (engine ? engine->timeLimit : std::chrono::seconds(0));
    auto interrupted = [&]() -> std::optional<Run::Ending> {
        if (!engine) return std::nullopt;
        if (engine->cancelled && engine->cancelled()) return Run::Ending::cancelled;
        if (std::chrono::steady_clock::now() >= deadline) return Run::Ending::timedOut;
        return std::nullopt;
    };
    Run result;
    if (auto ending = interrupted()) {
        result.ending = *ending;
        return result;
    }
    std::optional<QMChildProcess> child;
    try {
        child.emplace(options);
    } catch (const std::system_error& error) {
        throw QMRestoreError(QMRestoreError::Kind::failed,
                             request.program.filename().string() + " couldn't be started: " + error.what());
    }
    const int fd = child->takeOutputDescriptor();
    char buffer[16 * 1024];
    std::optional<Run::Ending> ending;
    bool full = false;
    for (;;) {
        if ((ending = interrupted())) break;
        pollfd ready{fd, POLLIN, 0};
        // The wait ends after 100 ms even when the client is silent, so that the loop gets back to
        // the cancel and the deadline.
        const int polled = ::poll(&ready, 1, kLookMilliseconds);
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) continue;
        const ssize_t n = polled < 0 ? -1 : ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (request.keepsStart) {
            // Once full, the rest is read and thrown away: a client facing a pipe nobody empties
            // would block and never exit.
            if (!full) result.output.append(buffer, static_cast<std::size_t>(n));
            if (result.output.size() > request.kept) {
                result.output.resize(request.kept);
                full = true;
            }
        } else {
            result.output.append(buffer, static_cast<std::size_t>(n));
            // Keeps the tail. Trimming waits until twice the limit is passed: with kept at 1000
            // the text grows beyond 2000 and is then cut to its last 1000 bytes, rather than being
            // shifted at each read.
            if (result.output.size() > 2 * request.kept) result.output.erase(0, result.output.size() - request.kept);
        }
    }
    ::close(fd);
    // Its output has ended; the program itself may still run.
    while (!ending && !child->waitFor(std::chrono::milliseconds(kLookMilliseconds))) ending = interrupted();
    // The client may still be running here. The server's side is ended first, then the client's
    // whole process group. The exit status isn't read on this path, so callers must look at the
    // ending before the status.
    if (ending) {
        if (request.endServerSide) {
            try {
                request.endServerSide();
            } catch (const std::exception&) {
                // The statement then ends by itself; the run is stopped all the same.
            }
        }
        child->terminateGroup(std::chrono::seconds(2));
        result.ending = *ending;
        return result;
    }
    result.status = child->status().value_or(-1);
    child->reap();
    // Output cut at the limit can't pass as complete: an exit of 0 becomes -2, which failureText
    // words as too much output, while a real failure keeps its own status.
    if (full) result.status = result.status == 0 ? -2 : result.status;
    return result;
}

// Picks the words for a failed run: the first line with an error marker, quoted from the marker
// on, else the last meaningful line, else the status. A line "psql:x.sql:12: ERROR: no such table"
// is thus quoted from "ERROR".
std::string failureText(const std::string& client, const Run& run) {
    const std::string& output = run.output;
    std::size_t from = 0;
    while (from < output.size()) {
        std::size_t end = output.find('\n', from);
        if (end == std::string::npos) end = output.size();
        const std::string_view line(output.data() + from, end - from);
        for (std::string_view marker : {"ERROR", "error:", "FATAL"})
            if (auto at = line.find(marker); at != std::string_view::npos)
                return qm::text::quotable(line.substr(at), kFailureTextLength);
        from = end + 1;
    }
    QMSubprocess::Result result;
    result.output = output;
    if (auto line = result.lastMeaningfulLine()) return qm::text::quotable(*line, kFailureTextLength);
    if (run.status == -2) return client + " printed more than was expected.";
    return client + " exited with status " + std::to_string(run.status) + ".";
}

// The ending is judged before the status, since a stopped run never had its status filled in.
void throwUnlessSucceeded(const std::string& client, const Run& run, const QMRestoreEngine& engine) {
    switch (run.ending) {
        case Run::Ending::cancelled: throw QMRestoreError(QMRestoreError::Kind::cancelled, "The restore was cancelled.");
        case Run::Ending::timedOut:
            throw QMRestoreError(QMRestoreError::Kind::timedOut, client + " didn't finish within " +
                                                                     spokenDuration(engine.timeLimit) +
                                                                     ", so it was stopped.");
        case Run::Ending::exited: break;
    }
    if (run.status != 0) throw QMRestoreError(QMRestoreError::Kind::failed, failureText(client, run));
}

PrivateFolder::PrivateFolder() {
    // mkdtemp replaces the X's in place, so the pattern holds the real path afterwards, and makes
    // the folder accessible to its owner only.
    std::string pattern = (fs::temp_directory_path() / "qm-restore-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw QMRestoreError(QMRestoreError::Kind::failed,
                             "Couldn't make a temporary folder: " + std::generic_category().message(errno));
    path_ = pattern;
}

PrivateFolder::~PrivateFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// Owns the descriptor for the object's lifetime. When the open fails the constructor throws, so
// the destructor never closes -1.
InputFile::InputFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC)) {
    if (fd_ < 0)
        throw QMRestoreError(QMRestoreError::Kind::failed,
                             std::system_error(errno, std::generic_category(), path.string()).what());
}

InputFile::~InputFile() { ::close(fd_); }

// Returns a descriptor the caller must close. The file has no name by then, so its space is freed
// with the last descriptor, even when the process is killed.
int scratchFile() {
    const auto folder = fs::temp_directory_path();
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // EISDIR comes from kernels that don't know O_TMPFILE and see only a folder opened for
    // writing.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: named for a moment only.
        std::string pattern = (folder / "qm-restore-XXXXXX").string();
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(pattern.c_str());
    }
    if (fd < 0) throw failure("Couldn't make the restore's scratch file: " + std::generic_category().message(errno));
    return fd;
}

// Decodes output lines of hexadecimal pairs to the bytes they stand for, "4142" to "AB". Other
// lines, such as notices mixed in from the error stream, are skipped unless they happen to be all
// hex digits. A value in hex can hold line breaks without being split here.
std::vector<std::string> hexLines(const std::string& output) {
    std::vector<std::string> lines;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::size_t from = 0;
    while (from < output.size()) {
        std::size_t end = output.find('\n', from);
        if (end == std::string::npos) end = output.size();
        std::string_view line(output.data() + from, end - from);
        from = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.empty() || line.size() % 2 != 0) continue;
        std::string decoded;
        bool valid = true;
        for (std::size_t i = 0; i < line.size() && valid; i += 2) {
            const int high = value(line[i]), low = value(line[i + 1]);
            // An invalid digit gives -1 and a meaningless byte, but it also ends the loop, and the
            // line is then dropped whole.
            valid = high >= 0 && low >= 0;
            decoded.push_back(static_cast<char>(high * 16 + low));
        }
        if (valid) lines.push_back(std::move(decoded));
    }
    return lines;
}

// A client that can't be started counts as one without the mode, so that refusal then asks for the
// dump's seal.
bool psqlHasRestrictedMode(const fs::path& psql) {
    RunRequest request{psql, {"--version"}, {}};
    try {
        const auto result = run(request);
        return result.status == 0 && QMDatabaseRestorer::psqlSupportsRestrictedMode(result.output);
    } catch (const QMRestoreError&) {
        return false;
    }
}

bool mariadbHasSandbox(const fs::path& client) {
    RunRequest request{client, {"--no-defaults", "--help"}, {}};
    // The option may stand anywhere in the help text, so its start is kept, up to 1 MiB. Anything
    // beyond turns the status to -2 and the answer to no.
    request.kept = 1024 * 1024;
    request.keepsStart = true;
    try {
        const auto result = run(request);
        return result.status == 0 && QMDatabaseRestorer::mariadbSupportsSandbox(result.output);
    } catch (const QMRestoreError&) {
        return false;
    }
}

}  // namespace qm::restore

// Best effort: a failure here is swallowed and reads as an empty list, so the restore that follows
// isn't held up by it.
std::vector<std::string> QMDatabaseRestorer::sweepLeftovers(QMDatabaseType type, const QMRestoreEngine& engine) noexcept {
    if (type != QMDatabaseType::postgresql && type != QMDatabaseType::mysql) return {};
    try {
        return qm::restore::RestoreMark::sweep(engine.dataRoot, type, [&](const qm::restore::RestoreMark::Names& names) {
            return type == QMDatabaseType::postgresql ? qm::restore::clearPostgres(names, engine)
                                                      : qm::restore::clearMariaDB(names, engine);
        });
    } catch (...) {
        return {};
    }
}

bool QMDatabaseRestorer::hasLeftovers(const fs::path& dataRoot) { return qm::restore::RestoreMark::any(dataRoot); }

QMRestoreEngine QMRestoreEngine::installed(QMDatabaseType type, const fs::path& dataRoot, QMServiceRegistry& registry,
                                           std::int64_t port) {
    auto program = [&](std::initializer_list<const char*> names) -> fs::path {
        for (const char* name : names)
            if (auto path = registry.binaryPath(type, name)) return *path;
        throw QMRestoreError(QMRestoreError::Kind::refused,
                             "The " + std::string(*names.begin()) +
                                 " tool isn't available yet. Start the database once so Quillmere installs its engine.");
    };
    QMRestoreEngine engine;
    engine.port = port;
    engine.dataRoot = dataRoot;
    // Reading the administrator's secret also makes it when the data root has none, and throws
    // when it can't.
    engine.administrator = administratorOf(type, dataRoot, port);
    if (type == QMDatabaseType::postgresql) {
        engine.client = program({"psql"});
    } else {
        engine.client = program({"mariadb", "mysql"});
        engine.dumper = program({"mariadb-dump", "mysqldump"});
    }
    return engine;
}

QMRestoreEngine::Login QMRestoreEngine::administratorOf(QMDatabaseType type, const fs::path& dataRoot,
                                                       std::int64_t port) {
    Login login;
    login.user = std::string(QMEngineAdmin::userName);
    login.password = QMEngineAdmin::secret(dataRoot);
    login.port = port;
    // MySQL's administrator logs in over the server's own socket.
    if (type == QMDatabaseType::mysql) login.host = QMEngineLayout{dataRoot}.mysqlSocket().string();
    return login;
}

qm::async<void> QMDatabaseRestorer::restore(QMDatabase database, fs::path dump, QMRestoreEngine engine) {
    // The task owns its copies, since it runs on another thread and must not refer to the caller's
    // objects.
    std::function<bool()> work = [database = std::move(database), dump = std::move(dump),
                                  engine = std::move(engine)]() {
        restoreSynchronously(database, dump, engine);
        return true;
    };
    co_await qm::offThread(std::move(work));
}

void QMDatabaseRestorer::restoreSynchronously(const QMDatabase& database, const fs::path& dump,
                                              const QMRestoreEngine& engine) {
    const fs::path file = fs::absolute(dump);
    std::error_code unreadable;
    if (!fs::is_regular_file(file, unreadable))
        throw QMRestoreError(QMRestoreError::Kind::refused,
                             "Couldn't open the dump " + file.string() + ": " +
                                 (unreadable ? unreadable : std::make_error_code(std::errc::no_such_file_or_directory))
                                     .message() +
                                 ".");
    // Before the sweep, so a dump that is refused leads to no clearing on the server.
    if (auto reason = refusal(database.type, file, engine)) throw QMRestoreError(QMRestoreError::Kind::refused, *reason);
    sweepLeftovers(database.type, engine);
    switch (database.type) {
        case QMDatabaseType::postgresql: qm::restore::restorePostgres(database, file, engine); return;
        case QMDatabaseType::mysql: qm::restore::restoreMariaDB(database, file, engine); return;
        case QMDatabaseType::sqlite:
        case QMDatabaseType::redis: break;
    }
    throw QMRestoreError(QMRestoreError::Kind::refused,
                         engineLabel(database.type) + " databases aren't restored from dumps.");
}

std::optional<std::string> QMDatabaseRestorer::refusal(QMDatabaseType type, const fs::path& dump,
                                                       const QMRestoreEngine& engine) {
    if (type != QMDatabaseType::postgresql && type != QMDatabaseType::mysql)
        return engineLabel(type) + " databases aren't restored from dumps.";
    const auto other = type == QMDatabaseType::postgresql ? QMDatabaseType::mysql : QMDatabaseType::postgresql;
    // A dump whose engine isn't recognised goes on: only one with the other engine's heading is
    // turned away.
    if (dumpEngine(dump) == other)
        return "This is a " + engineLabel(other) + " dump; it can only be restored into a " + engineLabel(other) +
               " database.";
    const bool guarded = type == QMDatabaseType::postgresql ? qm::restore::psqlHasRestrictedMode(engine.client)
                                                            : qm::restore::mariadbHasSandbox(engine.client);
    // Either is enough: a client with the restricted mode or sandbox, or a seal that verifies for
    // this data root. The seal is looked at only when the client lacks the mode.
    if (guarded || QMDumpSeal::verify(dump, engine.dataRoot)) return std::nullopt;
    return type == QMDatabaseType::postgresql
               ? "This psql has no restricted mode (\\restrict, from PostgreSQL 15.14 on), so only a backup Quillmere "
                 "made here can be restored with it, and this file isn't one (or was changed since)."
               : "This MariaDB client has no sandbox (--sandbox), so only a backup Quillmere made here can be restored "
                 "with it, and this file isn't one (or was changed since).";
}

std::optional<QMDatabaseType> QMDatabaseRestorer::dumpEngine(const fs::path& file) {
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    // Only the first 4096 bytes are searched, so the dump tool's heading must stand there; an
    // empty or unreadable file yields no engine.
    std::string head(4096, '\0');
    const ssize_t n = ::read(fd, head.data(), head.size());
    ::close(fd);
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (head.find("PostgreSQL database dump") != std::string::npos) return QMDatabaseType::postgresql;
    if (head.find("-- MariaDB dump") != std::string::npos || head.find("-- MySQL dump") != std::string::npos)
        return QMDatabaseType::mysql;
    return std::nullopt;
}

bool QMDatabaseRestorer::psqlSupportsRestrictedMode(std::string_view versionOutput) {
    // The search starts at the bracket that closes "(PostgreSQL)" in "psql (PostgreSQL) 16.10", or
    // at the beginning when there is none.
    std::size_t at = versionOutput.find(')');
    at = versionOutput.find_first_of("0123456789", at == std::string_view::npos ? 0 : at);
    if (at == std::string_view::npos) return false;
    int major = 0, minor = 0;
    // A version without a minor part still counts, with minor 0: "18beta1" reads as 18.0.
    if (std::sscanf(std::string(versionOutput.substr(at)).c_str(), "%d.%d", &major, &minor) < 1) return false;
    // Each of these branches has a minor release of its own from which the answer is yes: 17.5
    // says no, 17.6 yes. Below 13 it is no, from 18 on yes.
    switch (major) {
        case 13: return minor >= 22;
        case 14: return minor >= 19;
        case 15: return minor >= 14;
        case 16: return minor >= 10;
        case 17: return minor >= 6;
        default: return major >= 18;
    }
}

bool QMDatabaseRestorer::mariadbSupportsSandbox(std::string_view helpOutput) {
    return helpOutput.find("--sandbox") != std::string_view::npos;
}
