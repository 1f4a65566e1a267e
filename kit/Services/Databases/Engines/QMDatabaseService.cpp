/*
 * Tells which database engines run, on which ports and what their logs say, and runs their
 * programs as child processes. Status is pieced together from the children started here, the PID
 * files and the ends of the logs; a PID from a file counts only when its process runs a program of
 * an installed engine. The port logic builds on that status and moves an engine to another port
 * only when it is neither running nor on its way out. Programs pass through binaryURL and
 * childOptions to QMSubprocess under a time limit, and failures come back as QMDatabaseError. The
 * maps of children and ending servers rely on the strand.
 */
#include "Services/Databases/Engines/QMDatabaseService.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/Files/QMPathContainment.hpp"
#include "Core/Process/QMProcessStat.hpp"
#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Core/Text/QMTextLines.hpp"
#include "Core/Text/QMText.hpp"
#include "Services/Databases/Engines/QMEngineAdmin.hpp"
#include "Services/Databases/Engines/QMEngineProcesses.hpp"
#include "Services/Databases/Tools/QMClientEnvironment.hpp"
#include "Services/Projects/Servers/QMPortScanner.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <cmath>
#include <iostream>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Engine logs may grow without end; only their last part is read.
constexpr std::size_t kLogTail = 1024 * 1024;
// Bounds the files that are read through readSmall: the PID files and PG_VERSION.
constexpr std::size_t kSmallFile = 64 * 1024;

std::optional<std::string> readSmall(const fs::path& file) {
    std::error_code error;
    return qm::file::readBounded(file, kSmallFile, error);
}

// The last `tail` bytes of a log from byte `start` on (the first, partial
// line dropped when the tail cut one).
std::optional<std::string> readLogTail(const fs::path& file, std::uintmax_t start = 0, std::size_t tail = kLogTail) {
    // O_NONBLOCK keeps the open from waiting for a writer should the path be a FIFO.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string text;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    bool cut = false;
    if (size > 0) {
        // With a log of 3 MB and a tail of 1 MB, reading begins at 2 MB and the first line is
        // dropped as partial. A start of 2.5 MB wins over that and drops nothing, since the
        // caller's offset is taken to be the beginning of a line. A start past the end, as after
        // the log was emptied, is pulled back to the end and gives empty text.
        off_t from = size > static_cast<off_t>(tail) ? size - static_cast<off_t>(tail) : 0;
        cut = from > 0 && from > static_cast<off_t>(start);
        if (static_cast<off_t>(start) > from) from = std::min<off_t>(static_cast<off_t>(start), size);
        text.resize(static_cast<std::size_t>(size - from));
        const ssize_t n = ::pread(fd, text.data(), text.size(), from);
        // A failed read gives empty text; none is kept for a log that can't be opened.
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::close(fd);
    if (cut) {
        const auto newline = text.find('\n');
        text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
    }
    return text;
}

// Text with n line breaks gives n + 1 lines, so the result has at least one element and
// checkPIDFile may take front() unchecked. Empty lines stay because PID files are read by line
// number: "a\n\nb" gives "a", "" and "b".
std::vector<std::string> splitKeepingEmpty(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Can return an empty list, unlike splitKeepingEmpty, so callers that take the first line check
// for that. A line of nothing but spaces is kept.
std::vector<std::string> nonEmptyLines(const std::string& text) {
    std::vector<std::string> lines;
    for (auto& line : splitKeepingEmpty(text))
        if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

// Spaces, tabs and line breaks off both ends.
std::string trimmed(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// The whole text has to be the number: "5432" and "+5432" are read, while "5432x", " 5432", empty
// text and a value too large for Int give none. Negative numbers pass, so callers check the range
// themselves.
template <class Int>
std::optional<Int> decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    Int value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// An extended regular expression that matches the text literally.
std::string literalPattern(const std::string& text) {
    std::string pattern;
    for (const char c : text) {
        // The path /srv/qm-1.2 becomes /srv/qm-1\.2; unescaped, the dot would match any character.
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

std::optional<fs::path> processExecutable(pid_t pid) {
    std::error_code error;
    auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error) return std::nullopt;
    std::string text = exe.string();
    // The kernel adds this ending to the link once the program's file has been unlinked. It is cut
    // off so that a server whose program was replaced or removed while it ran can still be
    // recognised by its path.
    constexpr std::string_view deleted = " (deleted)";
    if (text.ends_with(deleted)) text.erase(text.size() - deleted.size());
    return fs::path(text);
}

// Whether a process that still has its number has ended (waiting to be
// reaped) or is on its way out: one whose end has begun will never answer
// again, and may already have let go of its program and its sockets.
bool processGone(pid_t pid) {
    // A process whose stat can't be read is not called gone here; namedProcess looks at that case
    // itself.
    const auto stat = readProcessStat(pid);
    return stat && (!stat->isLive() || stat->isExiting());
}

// What became of the process a PID file names.
enum class NamedProcess { live, ended, unreachable };

NamedProcess namedProcess(pid_t pid) {
    // Signal 0 only asks whether the process can be signalled. An errno other than ESRCH, such as
    // EPERM for a process of another user, doesn't prove that it ended. A zombie still accepts the
    // signal, hence the further look at its stat.
    if (::kill(pid, 0) != 0) return errno == ESRCH ? NamedProcess::ended : NamedProcess::unreachable;
    if (processGone(pid)) return NamedProcess::ended;
    // Its line went between the two looks: it was reaped in between.
    if (!readProcessStat(pid) && ::kill(pid, 0) != 0 && errno == ESRCH) return NamedProcess::ended;
    return NamedProcess::live;
}

// Whether the engine's server on the loopback port says anything within
// `seconds` of a connection: MariaDB greets first, PostgreSQL answers a
// request for TLS with one byte, Redis a PING (a refusal of its login is an
// answer too). Nothing is logged in, nothing read past the first bytes.
bool serverSpeaks(QMDatabaseType type, int port, double seconds) {
    // Non-blocking, so that the one deadline covers connecting, sending and waiting for the
    // answer.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const auto waitFor = [&](short events) {
        for (;;) {
            // Worked out afresh in each round, so an interrupted poll doesn't start the time over.
            // Both waits below share the deadline: if connecting takes 2 of 5 seconds, 3 are left
            // for the answer.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd entry{fd, events, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return false;
        }
    };
    bool spoke = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EINPROGRESS) {
        int error = 0;
        socklen_t length = sizeof error;
        // A socket becomes writable when its connection fails as well; SO_ERROR tells which of the
        // two happened.
        if (waitFor(POLLOUT) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
            static constexpr unsigned char tlsRequest[] = {0, 0, 0, 8, 0x04, 0xd2, 0x16, 0x2f};
            static constexpr char ping[] = "PING\r\n";
            bool sent = true;
            if (type == QMDatabaseType::postgresql)
                sent = ::send(fd, tlsRequest, sizeof tlsRequest, MSG_NOSIGNAL) == sizeof tlsRequest;
            else if (type == QMDatabaseType::redis)
                sent = ::send(fd, ping, sizeof ping - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof ping - 1);
            char byte = 0;
            // recv returns 0 when the server closes without a word, which doesn't count as
            // speaking. For MariaDB nothing was sent, and sent is still true from its start.
            spoke = sent && waitFor(POLLIN) && ::recv(fd, &byte, 1, 0) == 1;
        }
    }
    ::close(fd);
    return spoke;
}

// How many connections are established to the local port (the server's
// side of each, from the kernel's tables); none when they can't be read.
std::optional<std::size_t> establishedTo(int port) {
    std::optional<std::size_t> count;
    char wanted[8];
    // Port 5432 becomes ":1538", the way the kernel's tables write it. The mask keeps it to four
    // digits, so it fits the buffer.
    std::snprintf(wanted, sizeof wanted, ":%04X", port & 0xFFFF);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::error_code error;
        const auto text = qm::file::readBounded(table, 16 * 1024 * 1024, error);
        if (!text) continue;
        // Set to zero once a table could be read, which keeps "no connections" apart from "can't
        // tell".
        if (!count) count = 0;
        for (const auto line : qm::newlineSeparated(*text)) {
            // "sl local_address rem_address st ...": the state 01 is established.
            std::vector<std::string_view> fields;
            for (std::size_t at = 0; at < line.size() && fields.size() < 4;) {
                while (at < line.size() && line[at] == ' ') ++at;
                const auto end = line.find(' ', at);
                if (at < line.size()) fields.push_back(line.substr(at, end == std::string_view::npos ? end : end - at));
                at = end == std::string_view::npos ? line.size() : end;
            }
            // Only the local address is compared: on a client's side of a connection the port
            // stands in the remote field, so a connection within this machine isn't counted twice.
            // The heading line drops out because its fourth field is a word, not a state.
            if (fields.size() == 4 && fields[1].ends_with(wanted) && fields[3] == "01") ++*count;
        }
    }
    return count;
}

}  // namespace

// registry_ is built from layout_, so the class has to declare layout_ first: members are
// initialised in the order of their declaration, not in the order written here.
QMDatabaseService::QMDatabaseService(qm::Executor executor, fs::path dataRoot)
    : executor_(executor), strand_(boost::asio::make_strand(executor)), layout_{std::move(dataRoot)},
      registry_(layout_.dataRoot), runningAsRoot_(::geteuid() == 0) {}

QMDatabaseService::~QMDatabaseService() = default;

// Takes whole seconds above zero. "30" gives 30.0, while "2.5", "0", "-1" and an empty value count
// as not set.
std::optional<double> QMDatabaseService::exitLimitFromEnvironment() {
    const char* text = std::getenv("QM_TEST_ENGINE_EXIT_LIMIT");
    if (!text) return std::nullopt;
    const auto seconds = decimal<int>(text);
    if (!seconds || *seconds <= 0) return std::nullopt;
    return static_cast<double>(*seconds);
}

// ---------------------------------------------------------------------------
// Public entries: each runs on the strand.

qm::async<QMDatabaseStatus> QMDatabaseService::status(QMDatabaseType type) {
    // The service and the type are passed as parameters rather than captured. Captures live in the
    // lambda object, which is gone at the end of this statement, while parameters are kept in the
    // coroutine's frame until it finishes. The other entries follow the same pattern.
    return enter([](QMDatabaseService* self, QMDatabaseType t) -> qm::async<QMDatabaseStatus> {
        co_return self->statusNow(t);
    }(this, type));
}

qm::async<bool> QMDatabaseService::isInstalled(QMDatabaseType type) {
    return enter([](QMDatabaseService* self, QMDatabaseType t) -> qm::async<bool> {
        // SQLite has no server to install, so it counts as installed without a look at the
        // registry.
        co_return t == QMDatabaseType::sqlite || self->registry_.isInstalled(t);
    }(this, type));
}

qm::async<bool> QMDatabaseService::isInitialized(QMDatabaseType type) {
    return enter([](QMDatabaseService* self, QMDatabaseType t) -> qm::async<bool> {
        co_return self->isInitializedNow(t);
    }(this, type));
}

qm::async<std::int64_t> QMDatabaseService::clusterPort(QMDatabaseType type) {
    return enter([](QMDatabaseService* self, QMDatabaseType t) -> qm::async<std::int64_t> {
        co_return self->clusterPortNow(t);
    }(this, type));
}

qm::async<std::int64_t> QMDatabaseService::configuredPort(QMDatabaseType type) {
    return enter([](QMDatabaseService* self, QMDatabaseType t) -> qm::async<std::int64_t> {
        // Port 0 stands for "no port" with SQLite. For the others this is the recorded or default
        // port as it stands, without the search for a free one that clusterPort does.
        if (t == QMDatabaseType::sqlite) co_return 0;
        const auto installed = self->registry_.service(t);
        co_return installed ? installed->port : qm::defaultPort(t);
    }(this, type));
}

qm::async<void> QMDatabaseService::reapOrphanedProcesses() {
    return enter([](QMDatabaseService* self) -> qm::async<void> {
        // pgrep compares this with whole command lines, so it also finds programs that merely
        // mention the folder, an editor for instance. Each hit is therefore checked again below
        // before it gets a signal.
        const auto pattern = literalPattern(self->layout_.servicesFolder().string());
        // The servers of an earlier run as root ran as their own logins.
        std::string users = std::to_string(::geteuid());
        for (const auto type : {QMDatabaseType::postgresql, QMDatabaseType::mysql})
            if (const auto account = self->account(type)) users += "," + std::to_string(account->uid);
        // Commands are answered while pgrep reads the process list: an engine
        // this service has started is no orphan, whether it is still its
        // child or was started in the meantime (a leftover of an earlier run
        // started before this look began).
        const auto lookBegan = clockTicksSinceBoot();
        auto pids = co_await pidsForCommands(pattern, std::move(users));
        const auto leftover = [&](pid_t pid) {
            for (const auto& [type, child] : self->runningProcesses_)
                if (child->pid() == pid) return false;
            // Comparing start times guards against a number that passed to a new process while
            // pgrep ran. One that started in the very tick of the look is spared.
            const auto stat = readProcessStat(pid);
            return stat && stat->startTime < lookBegan;
        };
        // A server saving its data on its way out (one a quit left to finish)
        // has been asked already: another signal only risks its save.
        const auto saving = [&](pid_t pid) {
            return QMEngineProcesses::isLeftToFinish(pid) || self->redisShuttingDown(pid);
        };
        std::vector<pid_t> engines;
        for (const pid_t pid : pids)
            if (pid != ::getpid() && pid > 1 && leftover(pid) && self->isOwnEngineProcess(pid) && !saving(pid))
                engines.push_back(pid);
        if (engines.empty()) co_return;
        for (const pid_t pid : engines) ::kill(pid, SIGTERM);
        // Gives the signalled servers a fixed time to let go of their ports and lock files.
        // Whether they ended is not checked, and with no leftovers the method returned above
        // without waiting.
        co_await self->sleep(self->timing_.reapWait);
    }(this));
}

qm::async<bool> QMDatabaseService::stillAnswers(QMDatabaseType type) {
    const auto port = static_cast<int>(clusterPortNow(type));
    const double limit = timing_.answerLimit;
    // The question blocks on a socket, so it runs on another thread while the strand stays free.
    // Port and limit are read beforehand and copied, which keeps that thread away from the
    // service's members.
    std::function<bool()> asking = [type, port, limit] { return serverSpeaks(type, port, limit); };
    co_return co_await qm::offThread(std::move(asking));
}

qm::async<void> QMDatabaseService::ensureAnswering(QMDatabaseType type) {
    return enter([](QMDatabaseService* self, QMDatabaseType t) -> qm::async<void> {
        if (t == QMDatabaseType::sqlite || self->statusNow(t) != QMDatabaseStatus::running) co_return;
        const auto port = static_cast<int>(self->clusterPortNow(t));
        const double limit = self->timing_.answerLimit;
        // A running status means that the process lives and, for PostgreSQL, that its port is in
        // use. Both hold for a paused server as well, since the kernel goes on accepting
        // connections for it, so an actual answer is asked for.
        if (co_await self->stillAnswers(t)) co_return;
        // Looked up after the wait, in which the server may have ended; the message then leaves
        // the process number out.
        const auto pid = self->serverPID(t);
        const std::string engine(qm::displayName(t));
        throw QMDatabaseError::initializationFailed(
            t, engine + " runs" + (pid ? " (process " + std::to_string(*pid) + ")" : std::string()) +
                   " but didn\u2019t answer within " + std::to_string(std::lround(limit)) + " seconds on port " +
                   std::to_string(port) + ": it is hung, or paused. Stop it (it is ended if it isn\u2019t saving) "
                   "and start it again.");
    }(this, type));
}

// ---------------------------------------------------------------------------
// Status

QMDatabaseStatus QMDatabaseService::statusNow(QMDatabaseType type) {
    // PostgreSQL is judged by its PID file alone. MariaDB and Redis count as running as soon as
    // their child does, even before it has written a PID file, and the file is what finds a server
    // that isn't a child of this service.
    QMDatabaseStatus server = QMDatabaseStatus::stopped;
    switch (type) {
        case QMDatabaseType::sqlite: return QMDatabaseStatus::stopped;
        case QMDatabaseType::postgresql: server = checkPIDFile(layout_.postgresPIDFile()); break;
        case QMDatabaseType::mysql:
            server = childRuns(type) ? QMDatabaseStatus::running : checkPIDFile(layout_.mysqlPIDFile());
            break;
        case QMDatabaseType::redis:
            server = childRuns(type) ? QMDatabaseStatus::running : checkPIDFile(layout_.redisPIDFile());
            break;
    }
    // A server saving its data on its way out is no server to use.
    if (server == QMDatabaseStatus::running && engineLeaving(type)) return QMDatabaseStatus::stopped;
    return server;
}

// Also returns a server that is on its way out, where statusNow says stopped; engineLeaving
// depends on that difference.
std::optional<pid_t> QMDatabaseService::serverPID(QMDatabaseType type) {
    if (type == QMDatabaseType::sqlite) return std::nullopt;
    if (childRuns(type)) return runningProcesses_[type]->pid();
    switch (type) {
        case QMDatabaseType::postgresql: return recordedPID(layout_.postgresPIDFile());
        case QMDatabaseType::mysql: return recordedPID(layout_.mysqlPIDFile());
        case QMDatabaseType::redis: return recordedPID(layout_.redisPIDFile());
        case QMDatabaseType::sqlite: break;
    }
    return std::nullopt;
}

bool QMDatabaseService::engineLeaving(QMDatabaseType type) {
    const auto pid = serverPID(type);
    return pid && shutdownBegun(type, *pid);
}

bool QMDatabaseService::postgresShuttingDown() const {
    // The server keeps its state on the PID file's eighth line from its
    // start to its end ("starting", "ready", "stopping").
    const auto text = readSmall(layout_.postgresPIDFile());
    if (!text) return false;
    const auto lines = splitKeepingEmpty(*text);
    // A file with fewer than eight lines, as while it is still being written, doesn't count as
    // stopping. The state is padded with spaces in the file, hence the trimming.
    return lines.size() >= 8 && trimmed(lines[7]) == "stopping";
}

bool QMDatabaseService::mysqlShuttingDown() const {
    // MariaDB says in its log when it begins to shut down ("Normal
    // shutdown"), when it has ("Shutdown complete") and when a start is
    // ready; the last of them tells.
    constexpr std::size_t kTail = 64 * 1024;
    const auto text = readLogTail(layout_.mysqlLog(), 0, kTail);
    if (!text) return false;
    const auto lines = nonEmptyLines(*text);
    // Read from the end, so the newest of these messages decides: a "Normal shutdown" followed by
    // a later "ready for connections" belongs to an earlier run and gives false. If the tail holds
    // none of them, the server isn't taken to be leaving.
    for (std::size_t i = lines.size(); i-- > 0;) {
        const auto& line = lines[i];
        if (line.find("ready for connections") != std::string::npos ||
            line.find("Shutdown complete") != std::string::npos)
            return false;
        if (line.find("Normal shutdown") != std::string::npos) return true;
    }
    return false;
}

bool QMDatabaseService::redisShuttingDown(pid_t pid) const {
    // Redis says in its log, each line marked with its pid, when it begins
    // to shut down, and when it refuses to (it could not save); while it
    // saves it writes little else, so the end of its log tells.
    constexpr std::size_t kTail = 64 * 1024;
    const auto text = readLogTail(layout_.redisLog(), 0, kTail);
    if (!text) return false;
    // The log holds lines of earlier runs too. Matching "1234:" at the start of a line keeps those
    // out, and also those of a process 11234.
    const std::string mark = std::to_string(pid) + ":";
    const auto lines = nonEmptyLines(*text);
    for (std::size_t i = lines.size(); i-- > 0;) {
        const auto& line = lines[i];
        if (!line.starts_with(mark)) continue;
        // The first text lacks its opening letter so that it matches whether that is a capital or
        // not. These are tested before the leaving texts, and going from the end, the first line
        // that matches either kind decides.
        for (const char* settled : {"rrors trying to shut down", "Ready to accept connections", "Redis is starting"})
            if (line.find(settled) != std::string::npos) return false;
        for (const char* leaving : {"scheduling shutdown", "User requested shutdown"})
            if (line.find(leaving) != std::string::npos) return true;
    }
    return false;
}

// An entry can outlive its child in the map, so being listed isn't enough: poll() tells whether
// the child has ended.
bool QMDatabaseService::childRuns(QMDatabaseType type) {
    const auto found = runningProcesses_.find(type);
    return found != runningProcesses_.end() && !found->second->poll();
}

// Only sends the signal, to the child's whole process group. It doesn't wait for the end, and the
// entry stays in the map.
void QMDatabaseService::terminateChild(QMDatabaseType type) {
    const auto found = runningProcesses_.find(type);
    if (found != runningProcesses_.end() && !found->second->poll()) found->second->signalGroup(SIGTERM);
}

// Goes from the cheapest question to the dearest: is there a usable PID, does the process live,
// does it run one of our programs, and, for a file with a port on its fourth line as PostgreSQL
// writes it, is that port in use. The look can change things: the file of a server that has ended
// is removed and its end reported.
QMDatabaseStatus QMDatabaseService::checkPIDFile(const fs::path& file) {
    const auto text = readSmall(file);
    if (!text) return QMDatabaseStatus::stopped;
    const auto lines = splitKeepingEmpty(*text);
    const auto pid = decimal<std::int32_t>(trimmed(lines.front()));
    // 0 and negative numbers name process groups, 1 is init: never an engine.
    if (!pid || *pid <= 1) return QMDatabaseStatus::stopped;
    // A server that stops as asked takes its PID file with it: one left
    // behind by a process that has ended (reaped, waiting to be reaped by
    // whoever started it, or on its way out) ended without being asked
    // (killed, or it crashed), which is told. The first look that finds such
    // a server stopped is the one that tells: its callers (the daemon's
    // reconciliation of its records) take the words together with the
    // status, and a record already said stopped takes none.
    const auto endedByItself = [&] {
        // One still on its way out lets go of its port and its lock files a
        // moment later: a start waits for it (waitWhileStoppingImpl).
        if (const auto stat = readProcessStat(*pid); stat && stat->isLive() && stat->isExiting())
            if (const auto type = pidFileEngine(file)) endingServers_[*type] = {*pid, stat->startTime};
        std::error_code ignored;
        // remove returns true just for the call that took the file away, so one end isn't reported
        // twice.
        if (fs::remove(file, ignored)) noteEndedByItself(file);
        return QMDatabaseStatus::stopped;
    };
    switch (namedProcess(*pid)) {
        case NamedProcess::ended: return endedByItself();
        // The process exists or can't be judged, so the file stays where it is and no end is
        // reported.
        case NamedProcess::unreachable: return QMDatabaseStatus::stopped;
        case NamedProcess::live: break;
    }
    // A server found stopped by what follows may have begun to end since the
    // look above (a kill takes its program, then its sockets, before it is a
    // zombie): it is looked at again, so that its end is told now.
    const auto stoppedOrEnded = [&] {
        return namedProcess(*pid) == NamedProcess::ended ? endedByItself() : QMDatabaseStatus::stopped;
    };
    // A live process that is not one of our engines (the number was reused).
    if (!isOwnEngineProcess(*pid)) return stoppedOrEnded();
    if (lines.size() >= 4) {
        // PostgreSQL has its PID file before it listens, so a live process alone would be called
        // running too early. A fourth line that isn't a number is passed over, and the live
        // process then counts as running.
        if (const auto port = decimal<int>(trimmed(lines[3])))
            return QMPortScanner::availability(*port).isInUse() ? QMDatabaseStatus::running : stoppedOrEnded();
    }
    return QMDatabaseStatus::running;
}

// Compares paths as they are written, without resolving links, so it recognises the paths that
// layout_ hands out and gives none for another spelling of the same file.
std::optional<QMDatabaseType> QMDatabaseService::pidFileEngine(const fs::path& file) const {
    if (file == layout_.postgresPIDFile()) return QMDatabaseType::postgresql;
    if (file == layout_.mysqlPIDFile()) return QMDatabaseType::mysql;
    if (file == layout_.redisPIDFile()) return QMDatabaseType::redis;
    return std::nullopt;
}

bool QMDatabaseService::serverStillEnding(QMDatabaseType type) {
    const auto found = endingServers_.find(type);
    if (found == endingServers_.end()) return false;
    const auto stat = readProcessStat(found->second.pid);
    // The start time is compared as well, because the number may meanwhile belong to a new
    // process. Once the old one is gone its entry is dropped, and later calls answer without
    // reading /proc.
    if (stat && stat->isLive() && stat->startTime == found->second.startTime) return true;
    endingServers_.erase(found);
    return false;
}

void QMDatabaseService::noteEndedByItself(const fs::path& pidFile) const {
    const auto type = pidFileEngine(pidFile);
    if (!type) return;
    const auto stopping = QMEngineProcesses::stopping();
    // An engine listed as stopping was asked to stop, so its end is no surprise and nothing is
    // reported.
    if (std::find(stopping.begin(), stopping.end(), *type) != stopping.end()) return;
    const std::string engine(qm::displayName(*type));
    std::string words = engine + " ended by itself: nothing asked it to stop (it was killed, or it crashed).";
    if (const auto last = lastLogLine(engineLog(*type)))
        words += " The last words of its log (" + engineLog(*type).string() + "): \u201C" + *last + "\u201D.";
    if (*type == QMDatabaseType::redis) words += " What was written to it since its last save is gone.";
    std::cerr << "Quillmere: " << words << std::endl;
    // words is moved away here, so it has to be printed before.
    QMEngineProcesses::endedByItself(*type, std::move(words));
}

std::optional<std::string> QMDatabaseService::lastLogLine(const fs::path& log) {
    constexpr std::size_t kTail = 16 * 1024;
    constexpr std::size_t kLongest = 300;
    const auto text = readLogTail(log, 0, kTail);
    if (!text) return std::nullopt;
    const auto lines = nonEmptyLines(*text);
    for (std::size_t i = lines.size(); i-- > 0;) {
        auto line = trimmed(lines[i]);
        if (line.empty()) continue;
        if (line.size() > kLongest) {
            // Steps back while the cut would fall inside a UTF-8 character, whose continuation
            // bytes have 10 as their top two bits. If byte 300 is the second byte of a two-byte
            // letter, the cut moves to 299 and the letter is left out whole.
            std::size_t cut = kLongest;
            while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
            line = line.substr(0, cut) + "\u2026";
        }
        return qm::text::decodedUTF8(line);
    }
    return std::nullopt;
}

// The quiet counterpart of checkPIDFile: it applies the same checks to the process but ignores the
// port, leaves the file in place and reports nothing. That lets serverPID ask at any time without
// using up the news of a server's end.
std::optional<pid_t> QMDatabaseService::recordedPID(const fs::path& file) {
    const auto text = readSmall(file);
    if (!text) return std::nullopt;
    const auto lines = nonEmptyLines(*text);
    if (lines.empty()) return std::nullopt;
    const auto pid = decimal<std::int32_t>(trimmed(lines.front()));
    if (!pid || *pid <= 1 || ::kill(*pid, 0) != 0 || processGone(*pid) || !isOwnEngineProcess(*pid))
        return std::nullopt;
    return *pid;
}

// Only processes running one of our installed engines' programs (the files
// their bin/ links lead to, or anything below the services folder) are ours.
bool QMDatabaseService::isOwnEngineProcess(pid_t pid) {
    const auto exe = processExecutable(pid);
    if (!exe) return false;
    std::error_code error;
    // The process's path comes from the kernel with links resolved, so the services folder has to
    // be resolved as well before the two can be compared.
    const auto services = fs::weakly_canonical(layout_.servicesFolder(), error);
    if (!error && qm::file::isInside(*exe, services)) return true;
    // Engines linked from the system's packages have their programs outside the services folder.
    // For those, each link in bin/ is followed to its file and compared; an install whose bin
    // folder can't be opened is passed over.
    for (const auto& installed : registry_.installedServices()) {
        for (const auto& entry : fs::directory_iterator(installed.installPath / "bin", error)) {
            std::error_code ignored;
            if (fs::canonical(entry.path(), ignored) == *exe) return true;
        }
    }
    return false;
}

bool QMDatabaseService::isInitializedNow(QMDatabaseType type) const {
    // Shared by the checks below, which read a failure to look as "not there".
    std::error_code error;
    switch (type) {
        case QMDatabaseType::sqlite: return true;
        case QMDatabaseType::redis: return fs::is_directory(layout_.redisFolder(), error);
        case QMDatabaseType::postgresql:
            // The marker and the engine's own file both have to exist, so a data folder with just
            // one of them counts as not initialised. MariaDB's case asks for a marker and the data
            // folder in the same way.
            return fs::exists(layout_.postgresMarker(), error) && fs::exists(layout_.postgresData() / "PG_VERSION", error);
        case QMDatabaseType::mysql:
            return fs::exists(layout_.mysqlMarker(), error) && fs::is_directory(layout_.mysqlData(), error);
    }
    return false;
}

// ---------------------------------------------------------------------------
// Ports

std::int64_t QMDatabaseService::clusterPortNow(QMDatabaseType type) {
    if (type == QMDatabaseType::sqlite) return 0;
    const auto installed = registry_.service(type);
    const std::int64_t preferred = installed ? installed->port : qm::defaultPort(type);
    // A running server answers on the port it was started with, so the search for a free one must
    // not move the record away from it.
    if (statusNow(type) == QMDatabaseStatus::running) return preferred;
    // A server of ours still saving on its way out holds the port it leaves.
    if (engineLeaving(type)) return preferred;
    const int candidate = preferred >= 1 && preferred <= 65535 ? static_cast<int>(preferred) : 0;
    // If 5432 is recorded but another program holds it, and 5433 is free, the record becomes 5433,
    // takenPorts_ remembers 5432 for this engine and 5433 is returned. If 5432 is free, it comes
    // back unchanged and nothing is written.
    const std::int64_t free = candidate ? QMPortScanner::availablePort(candidate, {}, 256) : preferred;
    if (candidate && free == preferred) return preferred;
    if (candidate && QMPortScanner::isHeldByQuillmere(candidate)) return preferred;
    if (candidate) {
        using Kind = QMPortScanner::ProbeAnswer::Kind;
        const auto quiet = [](const QMPortScanner::ProbeAnswer& answer) {
            return answer.kind == Kind::nothingListening || answer.kind == Kind::selfConnection;
        };
        // The port looked taken, yet neither probe finds a listener behind it, so the recorded one
        // is kept instead of moving the engine for good.
        if (quiet(QMPortScanner::probe(true, candidate)) && quiet(QMPortScanner::probe(false, candidate)))
            return preferred;
    }
    registry_.setPort(free, type);
    {
        // Needs a lock although this runs on the strand: takenPort reads the map directly, without
        // going through enter().
        std::lock_guard lock(takenPortsMutex_);
        takenPorts_[type] = preferred;
    }
    return free;
}

std::optional<std::int64_t> QMDatabaseService::takenPort(QMDatabaseType type) const {
    std::lock_guard lock(takenPortsMutex_);
    const auto found = takenPorts_.find(type);
    if (found == takenPorts_.end()) return std::nullopt;
    return found->second;
}

// ---------------------------------------------------------------------------
// Programs

fs::path QMDatabaseService::binaryURL(QMDatabaseType type, const std::string& name) {
    // The installed engine's program comes first, then one shipped with this program: for
    // /opt/q/bin/x that is /opt/q/share/quillmere/bin/<name>. The last path is returned without a
    // look at whether it exists, so callers check that, as childOptions does.
    if (auto installed = registry_.binaryPath(type, name)) return *installed;
    std::error_code error;
    const auto program = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        const auto bundled = program.parent_path().parent_path() / "share/quillmere/bin" / name;
        if (fs::exists(bundled, error)) return bundled;
    }
    return fs::path("/usr/local/bin") / name;
}

std::optional<std::string> QMDatabaseService::firstErrorLine(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::optional<std::string> firstLine;
    // MariaDB's client repeats a failed statement between two rules of
    // hyphens before its own line, "ERROR 1064 (42000) at line 1: ...": the
    // statement is never the message.
    bool insideEcho = false;
    for (const auto piece : qm::newlineSeparated(*text)) {
        const auto line = trimmed(piece);
        if (line.empty()) continue;
        // Each rule of two or more hyphens switches the echo on or off. For a rule, "SELEC 1", a
        // rule and "ERROR 1064 ...", the statement is skipped and the ERROR line returned.
        if (line.size() >= 2 && line.find_first_not_of('-') == std::string::npos) {
            insideEcho = !insideEcho;
            continue;
        }
        if (insideEcho) continue;
        // An error line wins over what came before it: "warning: x" followed by "ERROR: y" gives
        // the second. "ERROR:" may stand anywhere, as psql can put a file name and line number in
        // front, while MariaDB's form has to begin the line. Without either, the first line
        // outside an echo is returned.
        if (line.find("ERROR:") != std::string::npos || line.starts_with("ERROR ")) return line;
        if (!firstLine) firstLine = line;
    }
    return firstLine;
}

std::string QMDatabaseService::adminSecret() const { return QMEngineAdmin::secret(layout_.dataRoot); }

std::optional<QMChildProcess::Options> QMDatabaseService::childOptions(QMDatabaseType type, QMEngineCommand command,
                                                                      QMChildProcess::Stream output,
                                                                      QMChildProcess::Stream error) {
    auto program = binaryURL(type, command.program);
    std::error_code missing;
    // None means that the program isn't there. runBinary turns that into serviceNotInstalled,
    // queryOutput into empty output.
    if (!fs::exists(program, missing)) return std::nullopt;
    QMChildProcess::Options options;
    if (const auto runAs = account(type); runAs && QMEngineAccount::runsAsAccount(command.program)) {
        // By its real path: the account may not pass the links' folder.
        std::error_code unresolved;
        auto real = fs::canonical(program, unresolved);
        options.executable = QMEngineAccount::switcher;
        // If the real path can't be found, the path as given is used. The switcher becomes the
        // program to launch, and the engine's program and its arguments go into its argument list.
        options.arguments = runAs->wrapped(unresolved ? program : real, command.arguments);
        // In a folder it may enter, not wherever this program happens to be.
        options.workingDirectory = type == QMDatabaseType::postgresql ? layout_.postgresFolder() : layout_.mysqlFolder();
    } else {
        options.executable = std::move(program);
        options.arguments = std::move(command.arguments);
    }
    // Only the environment given here: nothing of this program's own.
    options.environment = std::move(command.environment);
    qm::client::isolate(options);
    // Nothing of this program's own input reaches an engine or a client.
    options.standardInput = command.input.value_or("");
    options.standardOutput = output;
    options.standardError = error;
    return options;
}

qm::async<void> QMDatabaseService::runBinary(std::string name, QMDatabaseType type, QMEngineCommand command,
                                             std::optional<double> limit) {
    command.program = name;
    auto options = childOptions(type, std::move(command), QMChildProcess::Stream::null, QMChildProcess::Stream::pipe);
    if (!options) throw QMDatabaseError::serviceNotInstalled(type);
    static const std::set<std::string> setUps{"initdb", "mariadb-install-db", "mysql_install_db", "pg_ctl"};
    // Programs that create a data folder or control the server get the set-up limit, the others
    // the client limit; a limit from the caller overrides both.
    if (!limit) limit = setUps.contains(name) ? timing_.setUpLimit : timing_.clientLimit;
    auto result = co_await QMSubprocess::run(std::move(*options), limit);
    // Looked at first, since a program that didn't start has no meaningful exit status; a time-out
    // likewise comes before the status.
    if (result.launchFailed)
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), result.output);
    if (result.timedOut) throw noAnswer(type, name, *limit);
    if (result.status != 0) {
        // Empty error output becomes none, so that the message falls back to the exit code.
        std::optional<std::string> text;
        if (!result.errorOutput.empty()) text = result.errorOutput;
        auto detail = firstErrorLine(text);
        if (detail) detail = withConnectionsTaken(type, *detail);
        throw QMDatabaseError::commandFailed(name, result.status, detail);
    }
}

std::string QMDatabaseService::withConnectionsTaken(QMDatabaseType type, const std::string& detail) {
    // PostgreSQL keeps its last connections for superusers, MariaDB one for
    // its administrators: an app whose pool logs in as the administrator
    // (a record's default login) can still take them all.
    const bool full = detail.find("too many clients") != std::string::npos ||
                      detail.find("connection slots are reserved") != std::string::npos ||
                      detail.find("Too many connections") != std::string::npos;
    // Other errors pass through unchanged, so runBinary can send each detail through here.
    if (!full) return detail;
    const auto installed = registry_.service(type);
    const std::int64_t port = installed ? installed->port : qm::defaultPort(type);
    // Counted at the moment of the failure. When the kernel's tables can't be read, the sentence
    // goes without the number.
    const auto open = establishedTo(static_cast<int>(port));
    return detail + " \u2014 every connection " + std::string(qm::displayName(type)) + " allows is taken" +
           (open ? " (" + std::to_string(*open) + " are open to port " + std::to_string(port) + ")" : std::string()) +
           ", most likely by an app\u2019s connection pool, which logs in as the engine\u2019s administrator when "
           "its record names no login of its own. Make the app\u2019s pool smaller or stop the app, then try "
           "again.";
}

qm::async<void> QMDatabaseService::runBundled(QMEngineCommand command, std::optional<double> limit) {
    const auto type = qm::engines::typeOfProgram(command.program);
    // Copied out beforehand because command itself is moved in the same call, and the order in
    // which arguments are evaluated isn't fixed.
    auto name = command.program;
    co_await runBinary(std::move(name), type, std::move(command), limit);
}

qm::async<std::string> QMDatabaseService::queryOutput(QMDatabaseType type, QMEngineCommand command) {
    // Kept for the time-out message, as command is moved away on the next line.
    const auto program = command.program;
    auto options = childOptions(type, std::move(command), QMChildProcess::Stream::pipe, QMChildProcess::Stream::null);
    if (!options) co_return std::string();
    auto result = co_await QMSubprocess::run(std::move(*options), timing_.clientLimit);
    if (result.launchFailed) co_return std::string();
    // No answer is no "no": what was asked can't be told.
    if (result.timedOut) throw noAnswer(type, program, timing_.clientLimit);
    // The exit status isn't looked at and error output goes to null, so a failed query comes back
    // as whatever it printed, often nothing. Callers that need the reason for a failure use
    // runBinary.
    co_return result.output;
}

QMDatabaseError QMDatabaseService::noAnswer(QMDatabaseType type, const std::string& program, double limit) const {
    const std::string engine(qm::displayName(type));
    const std::string seconds = std::to_string(std::lround(limit));
    // These programs run before there is a server to stop and start again, so their time-out
    // speaks of the set-up and the disk instead.
    if (program == "initdb" || program == "mariadb-install-db" || program == "mysql_install_db") {
        const auto folder = type == QMDatabaseType::postgresql ? layout_.postgresFolder() : layout_.mysqlFolder();
        std::string room;
        std::error_code error;
        // Whole megabytes, rounded down: 5,500,000 free bytes are told as 5 MB. If the space can't
        // be read, the sentence is left out.
        if (const auto space = fs::space(folder, error); !error)
            room = " The disk that holds " + folder.string() + " has " +
                   std::to_string(space.available / (1024 * 1024)) + " MB free; the set-up waits for space when it "
                   "runs out.";
        return QMDatabaseError::initializationFailed(
            type, engine + "\u2019s first set-up didn\u2019t finish within " + seconds + " seconds, so it was ended." +
                      room);
    }
    // There is no exit status after a time-out, so -1 takes its place. commandFailed puts the
    // program in front, as in "psql: PostgreSQL didn't answer within ...".
    return QMDatabaseError::commandFailed(
        program, -1,
        engine + " didn\u2019t answer within " + seconds +
            " seconds: it takes connections but answers nothing (it may be hung, paused, or out of disk space). "
            "Stop it and start it again.");
}

qm::async<std::vector<pid_t>> QMDatabaseService::pidsForCommands(std::string pattern, std::string users) {
    QMSubprocess::Result result;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The user list narrows the search to this program's own user and the engines' accounts,
        // -f compares the whole command line, and "--" keeps a pattern that starts with a hyphen
        // from being read as an option.
        std::vector<std::string> arguments{"-u", users, "-f", "--", pattern};
        std::filesystem::path pgrep = "/usr/bin/pgrep";
        std::map<std::string, std::string> environment;
        result = co_await QMSubprocess::run(std::move(pgrep), std::move(arguments), std::nullopt,
                                            std::move(environment), true, true, 30.0);
        // pgrep ends with 1 when nothing matches, which is an answer like 0. Anything else is
        // tried again, up to three times in all.
        if (!result.timedOut && !result.launchFailed && (result.status == 0 || result.status == 1)) {
            std::vector<pid_t> pids;
            for (const auto& line : nonEmptyLines(result.output))
                if (const auto pid = decimal<std::int32_t>(trimmed(line))) pids.push_back(*pid);
            co_return pids;
        }
    }
    std::cerr << "Quillmere: pgrep couldn't list processes (status " << result.status << "): " << result.errorOutput
              << std::endl;
    // An empty list after a failure means that reaping leaves all processes alone instead of
    // failing its caller.
    co_return std::vector<pid_t>{};
}

// Suspends the coroutine without blocking a thread. Other commands may run on the strand
// meanwhile, so state read before the wait has to be read again after it.
qm::async<void> QMDatabaseService::sleep(double seconds) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// ---------------------------------------------------------------------------
// Versions and logs

std::optional<std::string> QMDatabaseService::pgClusterVersion() const {
    const auto text = readSmall(layout_.postgresData() / "PG_VERSION");
    if (!text) return std::nullopt;
    auto version = trimmed(*text);
    // An empty file counts as no version, so callers needn't tell it from a missing one.
    if (version.empty()) return std::nullopt;
    return version;
}

std::optional<std::string> QMDatabaseService::installedPostgresMajorVersion() {
    const auto installed = registry_.service(QMDatabaseType::postgresql);
    if (!installed) return std::nullopt;
    std::size_t start = 0;
    const auto& version = installed->version;
    // Returns the first part that isn't empty: "16.4" gives "16", and so does ".16.4". The
    // comparison includes the length itself because start lands there after a closing dot, where
    // substr gives an empty part. A version with no such part comes back whole.
    while (start <= version.size()) {
        const auto end = version.find('.', start);
        const auto part = version.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty()) return part;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return version;
}

std::optional<std::string> QMDatabaseService::lastPostgresLogError() const {
    const auto text = readLogTail(layout_.postgresLog());
    if (!text) return std::nullopt;
    const auto lines = nonEmptyLines(*text);
    const auto fromMarker = [](const std::string& line) -> std::optional<std::string> {
        for (const char* marker : {"FATAL:", "ERROR:", "DETAIL:", "HINT:"}) {
            const auto at = line.find(marker);
            if (at != std::string::npos) return line.substr(at);
        }
        return std::nullopt;
    };
    // Searches from the newest line back. For "[41] FATAL:  x" followed by "[41] DETAIL:  y" the
    // result is "FATAL:  x DETAIL:  y": what stands before each marker is cut off, and the detail
    // is added only when it is on the very next line.
    for (std::size_t i = lines.size(); i-- > 0;) {
        const auto& line = lines[i];
        if (line.find("FATAL:") == std::string::npos && line.find("ERROR:") == std::string::npos) continue;
        auto message = fromMarker(line).value_or(line);
        if (i + 1 < lines.size() && lines[i + 1].find("DETAIL:") != std::string::npos)
        {
            message += ' ';
            message += fromMarker(lines[i + 1]).value_or(lines[i + 1]);
        }
        return message;
    }
    return std::nullopt;
}

// from is a byte offset, such as engineLogSize gives before a start, so that the words of earlier
// runs don't count. Of a longer stretch only the last part is searched, up to the tail's limit,
// and a log that can't be opened says nothing.
bool QMDatabaseService::logSays(const fs::path& log, std::uintmax_t from, std::string_view text) {
    const auto tail = readLogTail(log, from);
    return tail && tail->find(text) != std::string::npos;
}

fs::path QMDatabaseService::engineLog(QMDatabaseType type) const {
    switch (type) {
        case QMDatabaseType::postgresql: return layout_.postgresLog();
        case QMDatabaseType::mysql: return layout_.mysqlLog();
        case QMDatabaseType::redis: return layout_.redisLog();
        case QMDatabaseType::sqlite: break;
    }
    return {};
}

std::uintmax_t QMDatabaseService::engineLogSize(QMDatabaseType type) const {
    std::error_code error;
    const auto size = fs::file_size(engineLog(type), error);
    // A log that doesn't exist yet counts as 0, so a later read from that offset takes in
    // everything the first start writes.
    return error ? 0 : size;
}

// Looks for a port clash in what the log gained since from and prefers that explanation; in other
// cases the caller's own text is returned as it came.
std::string QMDatabaseService::startFailure(QMDatabaseType type, std::int64_t port, std::uintmax_t from,
                                            std::string otherwise) const {
    // The engines' own words for a port another program holds (the errno
    // text each of them logs when its bind fails).
    if (type != QMDatabaseType::sqlite && logSays(engineLog(type), from, "Address already in use"))
        return std::string(qm::displayName(type)) + " couldn\u2019t listen on port " + std::to_string(port) +
               ": another program is already using it (its log says \u201CAddress already in use\u201D).";
    return otherwise;
}

std::optional<std::string> QMDatabaseService::firstMySQLLogError(const fs::path& log, std::uintmax_t from) {
    const auto text = readLogTail(log, from);
    if (!text) return std::nullopt;
    constexpr std::string_view mark = "[ERROR] ";
    // Goes forward, unlike the other log searches, because the first error is more likely the
    // cause and later ones its consequences. A mark with nothing behind it is skipped.
    for (const auto& line : nonEmptyLines(*text)) {
        const auto at = line.find(mark);
        if (at == std::string::npos) continue;
        auto message = trimmed(std::string_view(line).substr(at + mark.size()));
        if (!message.empty()) return message;
    }
    return std::nullopt;
}

std::optional<std::string> QMDatabaseService::lastLogError(const fs::path& log, std::uintmax_t from) {
    const auto text = readLogTail(log, from);
    if (!text) return std::nullopt;
    const auto lines = nonEmptyLines(*text);
    for (std::size_t i = lines.size(); i-- > 0;) {
        // Redis marks its warnings with "#", as in "1234:M ... # message", and the text behind the
        // first one in the line is returned. The newest line with the mark decides: if nothing
        // follows it, the result is none and older lines aren't tried.
        const auto at = lines[i].find('#');
        if (at == std::string::npos) continue;
        auto message = trimmed(std::string_view(lines[i]).substr(at + 1));
        if (message.empty()) return std::nullopt;
        return message;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Running as root

std::optional<QMEngineAccount> QMDatabaseService::account(QMDatabaseType type) const {
    return QMEngineAccount::forEngine(type, runningAsRoot_);
}

void QMDatabaseService::prepareEngineFolder(QMDatabaseType type) {
    const auto runAs = account(type);
    // Without a separate account the engine runs as this program's own user, who needs no folder
    // handed over.
    if (!runAs) return;
    const auto folder = type == QMDatabaseType::postgresql ? layout_.postgresFolder() : layout_.mysqlFolder();
    // The folder has to exist before it can be given to the account, and the way to it is opened
    // last.
    qm::createPrivateDirectories(folder);
    runAs->handOver(folder);
    auto barrier = runAs->openWay(layout_.dataRoot, folder);
    // openWay returns the folder the account can't get through, or none when the way is clear.
    // Only then is the way to the server's program looked at, by its real path, since that is how
    // childOptions starts it. A program that can't be resolved is passed over here.
    if (!barrier) {
        const auto server = binaryURL(type, type == QMDatabaseType::postgresql ? "postgres" : "mariadbd");
        std::error_code unresolved;
        const auto real = fs::canonical(server, unresolved);
        if (!unresolved) barrier = runAs->openWay(layout_.dataRoot, real.parent_path());
    }
    if (barrier)
        throw QMDatabaseError::initializationFailed(
            type, std::string(qm::displayName(type)) + " runs as the user " + runAs->name + ", who can't pass through " +
                      barrier->string() + ". Let that user search it, or keep Quillmere's state (QM_STATE_DIR) in a "
                                          "folder it can reach.");
}
