/*
 * Restores a dump by running the engine's own client, psql or mariadb, as a child process logged
 * in as the database's own user. Neither client reads the original dump: for PostgreSQL a screened
 * script is written first, for MySQL a screened copy with its definers rewritten, each in a
 * temporary folder that lives until the client has ended. `runOrThrow()` then drives the client
 * through `runClient()`, which watches its output, the cancel request and the time limit. A run
 * that is cut short also has its statements ended on the server through a second, short client
 * call. Failures of these steps reach the caller as `QMDumpRestoreError` with a text meant for
 * display.
 */
#include "Services/Migration/QMDumpRestorer.hpp"

#include "Core/Async.hpp"
#include "Core/Process/QMChildProcess.hpp"
#include "Core/Process/QMSubprocess.hpp"
#include "Core/Text/QMText.hpp"
#include "Services/Databases/Tools/QMClientArguments.hpp"
#include "Services/Migration/QMDumpDefiners.hpp"
#include "Services/Migration/QMDumpScreen.hpp"
#include "Services/Migration/QMMigrationLogin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <chrono>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kOutputKept = 64 * 1024;
// The most of a client's error line a failure quotes.
constexpr std::size_t kFailureTextLength = 300;

// An empty `databaseName` counts as none, so the client isn't given an empty database name while
// `name` is there to use.
std::string engineName(const QMDatabase& database) {
    return database.databaseName && !database.databaseName->empty() ? *database.databaseName : database.name;
}

// How a client's run ended.
enum class Ending { exited, cancelled, timedOut };

// `status` has a meaning only when `ending` is `exited`; a run that was stopped or not started
// leaves it at -1.
struct ClientRun {
    Ending ending = Ending::exited;
    int status = -1;
    std::string output;  // the end of what it printed
};

// How long a client runs at most between two looks at the cancel and the
// time limit.
constexpr int kLookMilliseconds = 100;

// Runs a client to its end, or until the import is cancelled or the time
// limit has passed: its whole process group is stopped then.
ClientRun runClient(QMChildProcess::Options options, const QMDumpRestorer::Programs& programs) {
    // Both streams share one pipe, so a single read loop sees errors and ordinary output, and the
    // client can't block on a second pipe that nobody empties.
    options.standardOutput = QMChildProcess::Stream::pipe;
    options.standardError = QMChildProcess::Stream::toOutput;
    const auto deadline = std::chrono::steady_clock::now() + programs.timeLimit;
    // The cancel is looked at before the deadline, so a run that meets both is reported as
    // cancelled.
    auto interrupted = [&]() -> std::optional<Ending> {
        if (programs.stop && programs.stop->requested()) return Ending::cancelled;
        if (std::chrono::steady_clock::now() >= deadline) return Ending::timedOut;
        return std::nullopt;
    };
    ClientRun run;
    // An import cancelled before this point starts no client at all.
    if (auto ending = interrupted()) {
        run.ending = *ending;
        return run;
    }
    QMChildProcess child(options);
    int fd = child.takeOutputDescriptor();
    char buffer[16 * 1024];
    std::optional<Ending> ending;
    for (;;) {
        if ((ending = interrupted())) break;
        pollfd ready{fd, POLLIN, 0};
        // The short wait bounds how late a cancel is noticed while the client prints nothing: a
        // long silent statement wakes the loop every 100 ms to ask `interrupted()` again.
        const int polled = ::poll(&ready, 1, kLookMilliseconds);
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) continue;
        ssize_t n = polled < 0 ? -1 : ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // 0 is the end of the output and a negative count a read or poll error; both end the
        // reading, and the exit status then decides the outcome.
        if (n <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(n));
        // Trimming waits for twice the kept size so that the text isn't shifted at each read. At
        // 140,000 bytes the first 74,464 go and the last 65,536 stay; the cut may fall inside a
        // line.
        if (run.output.size() > 2 * kOutputKept) run.output.erase(0, run.output.size() - kOutputKept);
    }
    ::close(fd);
    // Its output has ended; the client itself may still run.
    while (!ending && !child.waitFor(std::chrono::milliseconds(kLookMilliseconds))) ending = interrupted();
    // The ending may come from the read loop or from the wait after it. In both cases the whole
    // group is stopped, so that helpers the client started don't outlive it.
    if (ending) {
        child.terminateGroup(std::chrono::seconds(2));
        run.ending = *ending;
        return run;
    }
    run.status = child.status().value_or(-1);
    child.reap();
    return run;
}

// Whole hours are spoken as hours, otherwise whole minutes, and seconds only below one minute:
// 7200 s gives "2 hours", 5400 s "90 minutes", 45 s "45 seconds". A remainder is dropped, so 90 s
// reads "1 minute".
std::string spokenDuration(std::chrono::seconds limit) {
    const auto count = std::chrono::duration_cast<std::chrono::minutes>(limit).count();
    if (count >= 60 && count % 60 == 0) return std::to_string(count / 60) + (count == 60 ? " hour" : " hours");
    if (count >= 1) return std::to_string(count) + (count == 1 ? " minute" : " minutes");
    return std::to_string(limit.count()) + (limit.count() == 1 ? " second" : " seconds");
}

// The client's first error line (without psql's script name and line
// number, which name a temporary file), else its last line.
std::string failureText(const std::string& client, int status, const std::string& output) {
    // Errors are searched from the top because the first one is usually the cause and later ones
    // its consequences.
    std::size_t from = 0;
    while (from < output.size()) {
        std::size_t end = output.find('\n', from);
        if (end == std::string::npos) end = output.size();
        std::string_view line(output.data() + from, end - from);
        // The quote starts at the marker, which cuts off what stands before it:
        // "psql:/tmp/x/restore.sql:12: ERROR:  syntax error" becomes "ERROR:  syntax error". The
        // markers are tried in this order within a line, so one with both "error:" and "FATAL" is
        // quoted from "error:".
        for (std::string_view marker : {"ERROR", "error:", "FATAL"}) {
            if (auto at = line.find(marker); at != std::string_view::npos)
                return qm::text::quotable(line.substr(at), kFailureTextLength);
        }
        from = end + 1;
    }
    // The result object is built only to borrow its search for the last meaningful line; its other
    // fields keep their defaults.
    QMSubprocess::Result result;
    result.output = output;
    if (auto line = result.lastMeaningfulLine()) return qm::text::quotable(*line, kFailureTextLength);
    return client + " exited with status " + std::to_string(status) + ".";
}

// Runs the client; throws QMDumpRestoreError with its error unless it ends
// well. A client stopped part way has `endServerSide` run first: the server
// goes on with a statement whose client is gone until it next writes to it.
void runOrThrow(const QMChildProcess::Options& options, const std::string& client,
                const QMDumpRestorer::Programs& programs, const std::function<void()>& endServerSide) {
    ClientRun result;
    try {
        // A client that can't be started, for example because its program is missing, surfaces as
        // a system error and is turned into the error type callers expect.
        result = runClient(options, programs);
    } catch (const std::system_error& e) {
        throw QMDumpRestoreError(e.what());
    }
    // Done before the exception below is thrown and after the client has been stopped, so no new
    // statement from it can follow the ones ended here.
    if (result.ending != Ending::exited && endServerSide) {
        try {
            endServerSide();
        } catch (const std::exception&) {
            // The statement then ends by itself; the restore is stopped all the same.
        }
    }
    switch (result.ending) {
        case Ending::cancelled: throw QMDumpRestoreError("The restore was cancelled.");
        case Ending::timedOut:
            throw QMDumpRestoreError(client + " didn't finish within " + spokenDuration(programs.timeLimit) +
                                     ", so it was stopped.");
        case Ending::exited: break;
    }
    // With `ending` at `exited`, the status alone decides: output that mentions an error is no
    // failure when the client ends with 0.
    if (result.status != 0) throw QMDumpRestoreError(failureText(client, result.status, result.output));
}

// A file opened for reading that the client gets as its standard input,
// closed at the end.
struct InputFile {
    int fd = -1;
    // A failed open throws from the constructor, so the destructor runs only for a descriptor that
    // is really open.
    explicit InputFile(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC)) {
        if (fd < 0) throw QMDumpRestoreError(std::system_error(errno, std::generic_category(), path.string()).what());
    }
    // A copy would close the same descriptor a second time, perhaps after the number has been
    // given to another file.
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() { ::close(fd); }
};

// A folder only this user can enter, removed with its content at the end.
struct PrivateTemporaryFolder {
    fs::path path;
    PrivateTemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "qm-restore-XXXXXX").string();
        // `mkdtemp` replaces the X characters in `pattern` itself and creates the folder with mode
        // 0700, so the name is known only after the call.
        if (!::mkdtemp(pattern.data())) throw QMDumpRestoreError("Couldn't make a temporary folder: " +
                                                                 std::generic_category().message(errno));
        path = pattern;
    }
    ~PrivateTemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Tells whether a line is a psql command that the script must not carry over. The script sets its
// own \restrict, and \connect or \c would move the session to another database than the one being
// restored. The whole command word is compared, so \copy isn't mistaken for \c.
bool isLeftOutMetaCommand(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    line.remove_prefix(at);
    if (line.empty() || line.front() != '\\') return false;
    std::string_view command = line.substr(0, line.find_first_of(" \t\r"));
    return command == "\\restrict" || command == "\\unrestrict" || command == "\\connect" || command == "\\c";
}

// Ends the statements of the import's own login (a login sees and may end
// its own threads only): KILL QUERY for each of its other connections.
void endMariaDBQueries(const fs::path& mariadb, const QMDatabase& database) {
    auto arguments = QMDumpRestorer::mariadbArguments(database, false);
    // CURRENT_USER() answers user@host and the list's USER column holds the user alone, hence the
    // cut at "@". The asking connection is left out, since it would otherwise be told to kill its
    // own query.
    arguments.insert(arguments.end(),
                     {"--skip-column-names", "-e",
                      "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = "
                      "SUBSTRING_INDEX(CURRENT_USER(), '@', 1) AND ID <> CONNECTION_ID()"});
    const auto listed = QMSubprocess::runSynchronously(mariadb, arguments, std::nullopt,
                                                       QMDumpRestorer::mariadbEnvironment(database), true, 10);
    // Without a list there is nothing to end; the caller goes on to report the stopped restore
    // either way.
    if (!listed.succeeded()) return;
    std::string kills;
    std::size_t from = 0;
    while (from < listed.output.size()) {
        std::size_t end = listed.output.find('\n', from);
        if (end == std::string::npos) end = listed.output.size();
        std::string_view id(listed.output.data() + from, end - from);
        while (!id.empty() && (id.back() == '\r' || id.back() == ' ')) id.remove_suffix(1);
        // Only plain numbers go into the SQL, so a warning mixed into the output is skipped.
        // Twenty digits are the most an unsigned 64-bit id can have. The output "12\n15\n" gives
        // "KILL QUERY 12;KILL QUERY 15;".
        if (!id.empty() && id.size() <= 20 && id.find_first_not_of("0123456789") == std::string_view::npos)
            kills += "KILL QUERY " + std::string(id) + ";";
        from = end + 1;
    }
    if (kills.empty()) return;
    auto killing = QMDumpRestorer::mariadbArguments(database, false);
    // A connection may have gone since it was listed; with --force the client goes on to the next
    // KILL after such an error.
    killing.insert(killing.end(), {"--force", "-e", kills});
    QMSubprocess::runSynchronously(mariadb, killing, std::nullopt, QMDumpRestorer::mariadbEnvironment(database), true,
                                   10);
}

}  // namespace

// The number is looked for after the first ")", which skips the product name: "psql (PostgreSQL)
// 16.10" gives major 16 and minor 10, just enough for that branch. Text without a digit answers
// false.
bool QMDumpRestorer::psqlSupportsRestrictedMode(std::string_view versionOutput) {
    std::size_t at = versionOutput.find(')');
    at = versionOutput.find_first_of("0123456789", at == std::string_view::npos ? 0 : at);
    if (at == std::string_view::npos) return false;
    int major = 0, minor = 0;
    // One number read is enough: "18beta1" leaves `minor` at 0 and is still accepted, while
    // "17beta1" is not. The text is copied into a string because `sscanf` needs a terminating
    // zero.
    if (std::sscanf(std::string(versionOutput.substr(at)).c_str(), "%d.%d", &major, &minor) < 1) return false;
    switch (major) {
        case 13: return minor >= 22;
        case 14: return minor >= 19;
        case 15: return minor >= 14;
        case 16: return minor >= 10;
        case 17: return minor >= 6;
        // Each branch from 13 to 17 got the command in its own minor release; from 18 on it is
        // there from the start, and below 13 it is absent.
        default: return major >= 18;
    }
}

bool QMDumpRestorer::mariadbSupportsSandbox(std::string_view helpOutput) {
    return helpOutput.find("--sandbox") != std::string_view::npos;
}

std::optional<std::string> QMDumpRestorer::restrictKey(const fs::path& psql) {
    auto version = QMSubprocess::runSynchronously(psql, {"--version"}, std::nullopt, {}, true, 10);
    if (version.succeeded() && psqlSupportsRestrictedMode(version.output)) return QMMigrationLogin::randomHex(32);
    return std::nullopt;
}

QMDumpRestorer::PostgresScript::PostgresScript(const fs::path& dump, const fs::path& psql, bool inOneTransaction) {
    const auto key = restrictKey(psql);
    // Owns the folder while the script is being written, because this class's own destructor
    // doesn't run when its constructor throws.
    PrivateTemporaryFolder folder;
    writePostgresScript(dump, folder.path / "restore.sql", key, inOneTransaction);
    // Hands the folder over: the local owner keeps an empty path, removes nothing at the end of
    // the scope, and the destructor below takes over.
    folder_ = std::exchange(folder.path, fs::path());
    file_ = folder_ / "restore.sql";
}

QMDumpRestorer::PostgresScript::~PostgresScript() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

// Writes the script psql will read: the \restrict line when there is a key, then the dump's lines
// except the left-out commands. Nothing is removed here when it throws, so the caller must own the
// folder around it.
void QMDumpRestorer::writePostgresScript(const fs::path& dump, const fs::path& script,
                                         const std::optional<std::string>& key, bool inOneTransaction) {
    int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw QMDumpRestoreError("Couldn't write " + script.string() + ": " + std::generic_category().message(errno));
    std::FILE* out = ::fdopen(fd, "w");
    if (!out) {
        ::close(fd);
        throw QMDumpRestoreError("Couldn't write " + script.string());
    }
    // Comes before the dump's first line, so restricted mode covers all of it.
    if (key) std::fprintf(out, "\\restrict %s\n", key->c_str());
    QMDumpScreen::PostgresScanner scanner(inOneTransaction);
    auto problem = QMDumpScreen::forEachLine(dump, [&](std::string_view line) -> std::optional<std::string> {
        // Asked before `feed()`, which moves the scanner past this line. Inside COPY data or a
        // string, a line that starts with \c is content and has to stay.
        const bool leftOut = scanner.atStatementLevel() && isLeftOutMetaCommand(line);
        // Left-out lines are fed as well, so the scanner sees the dump without gaps.
        if (auto found = scanner.feed(line)) return "The dump " + *found + ".";
        if (!leftOut) {
            std::fwrite(line.data(), 1, line.size(), out);
            std::fputc('\n', out);
        }
        return std::nullopt;
    });
    // Single writes aren't checked in the loop because the stream remembers an error; it must be
    // asked before `fclose` ends the stream.
    const bool written = std::ferror(out) == 0;
    if (std::fclose(out) != 0 || !written) throw QMDumpRestoreError("Couldn't write " + script.string());
    // The scanner's findings already carry the opening words from the lambda, while a problem of
    // `forEachLine` itself, such as an unreadable dump, comes without them.
    if (problem) throw QMDumpRestoreError(problem->starts_with("The dump") ? *problem : "The dump " + *problem + ".");
}

std::vector<std::string> QMDumpRestorer::psqlArguments(const fs::path& script) {
    // -X skips the user's psqlrc, which could change how the script runs, and -w fails instead of
    // waiting for a password nobody can type. ON_ERROR_STOP makes psql stop at the first error
    // with a non-zero status; without it a broken restore could end with 0 and pass for a good
    // one.
    return {"-X", "-q", "-w", "-v", "ON_ERROR_STOP=1", "-f", script.string()};
}

std::map<std::string, std::string> QMDumpRestorer::psqlEnvironment(const QMDatabase& database) {
    // The password travels in the environment, since arguments can be read by other users in the
    // process list.
    return {{"PGHOST", "127.0.0.1"},
            {"PGPORT", std::to_string(database.port)},
            {"PGUSER", database.username.value_or("")},
            {"PGPASSWORD", database.password.value_or("")},
            // Read as a plain name, never as connection settings.
            {"PGDATABASE", engineName(database)},
            // Strings are read as the screen read them.
            {"PGOPTIONS", std::string(QMDumpScreen::forcedPostgresOptions)},
            {"PGCONNECT_TIMEOUT", "10"}};
}

std::vector<std::string> QMDumpRestorer::mariadbArguments(const QMDatabase& database, bool sandbox) {
    // The client accepts --no-defaults only as its first option, so whatever is added must come
    // after it. It keeps option files from changing the host, the login or the behaviour set here.
    std::vector<std::string> args{"--no-defaults"};
    if (sandbox) args.push_back("--sandbox");
    // --local-infile=0 keeps a LOAD DATA LOCAL statement in the dump from reading files on this
    // machine. TCP is named outright so that the client uses the given port and not a local
    // socket.
    args.insert(args.end(), {"--batch", "--local-infile=0", qm::client::mysqlPacketOption, "--protocol=TCP",
                             "--host=127.0.0.1",
                             "--port=" + std::to_string(database.port), "--user=" + database.username.value_or(""),
                             "--database=" + engineName(database)});
    return args;
}

std::map<std::string, std::string> QMDumpRestorer::mariadbEnvironment(const QMDatabase& database) {
    std::map<std::string, std::string> environment{{"MYSQL_PWD", database.password.value_or("")}};
    withoutEditor(environment);
    return environment;
}

void QMDumpRestorer::withoutEditor(std::map<std::string, std::string>& environment) {
    // `false` is the standard command that does nothing and fails, so an edit command met in the
    // input opens no editor that would wait for a user.
    environment["EDITOR"] = "false";
    environment["VISUAL"] = "false";
}

void QMDumpRestorer::restoreSynchronously(const QMDatabase& database, const fs::path& dump, const Programs& programs) {
    // Checked before any file is written or program started: the ending of leftover statements
    // picks its targets by login, so the login must be the database's own.
    if (!database.username || database.username->empty())
        throw QMDumpRestoreError("The database has no login of its own to restore with.");
    const fs::path absoluteDump = fs::absolute(dump);
    QMChildProcess::Options options;
    std::string client;
    switch (database.type) {
        case QMDatabaseType::postgresql: {
            client = "psql";
            // Has to live until `runOrThrow()` returns, because psql reads the file while it runs.
            const PostgresScript script(absoluteDump, programs.psql, false);
            options.executable = programs.psql;
            options.arguments = psqlArguments(script.file());
            options.environment = psqlEnvironment(database);
            // The script comes through -f; an empty standard input gives anything that reads from
            // it an immediate end instead of a wait.
            InputFile input("/dev/null");
            options.standardInputDescriptor = input.fd;
            // The restore's login is the import's own, used by nothing else:
            // every other session of it is the stopped client's.
            auto cancelBackends = [&] {
                // Cancels the running statement of each other session of this login and leaves its
                // own connection out.
                QMSubprocess::runSynchronously(programs.psql,
                                               {"-X", "-q", "-w", "-tA", "-c",
                                                "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE usename = "
                                                "current_user AND pid <> pg_backend_pid()"},
                                               std::nullopt, psqlEnvironment(database), true, 10);
            };
            runOrThrow(options, client, programs, cancelBackends);
            return;
        }
        case QMDatabaseType::mysql: {
            client = "mariadb";
            auto help = QMSubprocess::runSynchronously(programs.mariadb, {"--no-defaults", "--help"}, std::nullopt, {},
                                                       true, 10);
            // The option is passed only when the client's help lists it, since an unknown option
            // would make the client refuse to start. A failed help call counts as not supported.
            const bool sandbox = help.succeeded() && mariadbSupportsSandbox(help.output);
            options.executable = programs.mariadb;
            options.arguments = mariadbArguments(database, sandbox);
            options.environment = mariadbEnvironment(database);
            // The import's login creates every view, trigger, routine and
            // event for itself (it may not name another definer).
            std::optional<QMDumpDefiners::Copy> copy;
            // The copy reports its failures as several exception types; they are all turned into
            // the one this function's callers handle.
            try {
                copy.emplace(absoluteDump);
            } catch (const std::exception& e) {
                throw QMDumpRestoreError(e.what());
            }
            // Declared after `copy`, so it is closed before the copy's folder is removed.
            InputFile input(copy->file());
            options.standardInputDescriptor = input.fd;
            auto killQueries = [&] { endMariaDBQueries(programs.mariadb, database); };
            runOrThrow(options, client, programs, killQueries);
            return;
        }
        case QMDatabaseType::sqlite:
        case QMDatabaseType::redis: break;
    }
    throw QMDumpRestoreError(std::string(qm::displayName(database.type)) + " databases aren't restored from dumps.");
}

boost::asio::awaitable<void> QMDumpRestorer::restore(QMDatabase database, fs::path dump, Programs programs) {
    // The lambda holds its own copies, so the work doesn't depend on the caller's objects. The
    // restore blocks its thread for as long as the client runs, which is why it goes through
    // `qm::offThread` and is awaited.
    std::function<void()> work = [database, dump, programs] { restoreSynchronously(database, dump, programs); };
    co_await qm::offThread(std::move(work));
}
