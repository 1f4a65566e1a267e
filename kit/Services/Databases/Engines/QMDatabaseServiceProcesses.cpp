// Initialising, starting and stopping the engines.

#include "Services/Databases/Engines/QMDatabaseService.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/Process/QMProcessStat.hpp"
#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Engines/QMEngineAdmin.hpp"
#include "Services/Databases/Engines/QMEngineProcesses.hpp"
#include "Services/Databases/Restore/QMDatabaseRestorer.hpp"
#include "Services/Projects/Servers/QMPortScanner.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <stdio.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <iostream>

namespace fs = std::filesystem;

namespace {

// The login the engines' files belong to.
std::string loginName() {
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_name) return entry->pw_name;
    return std::to_string(::geteuid());
}

// The size past which Redis's log is moved aside when it starts.
constexpr std::uintmax_t kRedisLogKept = 4 * 1024 * 1024;

// The mark of a set-up that finished: written (and flushed) only after every
// step of it succeeded; a set-up that can't write it has not finished.
void markFinished(const fs::path& marker) { qm::file::writeAtomically(marker, "", 0600); }

// Moves the data folder of a set-up that never finished (its program was
// killed, the machine went down) out of the way, under a name of its own
// beside it: nothing in it is deleted. Answers where it went.
fs::path setAside(const fs::path& data) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    const auto length = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = data.filename().string() + ".unfinished-" + std::string(stamp, length);
    for (int attempt = 1;; ++attempt) {
        const fs::path target = data.parent_path() / (attempt == 1 ? base : base + "-" + std::to_string(attempt));
        if (::renameat2(AT_FDCWD, data.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        const int code = errno;
        if (code != EEXIST || attempt >= 100)
            throw fs::filesystem_error("Couldn't move aside the data folder of an unfinished set-up", data, target,
                                       std::error_code(code, std::generic_category()));
    }
}

// The processes of this user (and of the engines' own logins when they run
// as such) still working in the data folder: one whose working folder it is
// (a server, or a set-up's server in its bootstrap mode) or whose command
// names it (initdb, mariadb-install-db). This process is never one.
std::vector<pid_t> processesIn(const fs::path& data, const std::vector<uid_t>& users) {
    std::vector<pid_t> found;
    struct stat folder {};
    if (::stat(data.c_str(), &folder) != 0) return found;
    const std::string named = data.string();
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        struct stat process {};
        if (pid == ::getpid() || ::stat(it->path().c_str(), &process) != 0) continue;
        if (std::find(users.begin(), users.end(), process.st_uid) == users.end()) continue;
        const auto stat = readProcessStat(pid);
        if (!stat || !stat->isLive()) continue;
        struct stat working {};
        if (::stat((it->path() / "cwd").c_str(), &working) == 0 && working.st_dev == folder.st_dev &&
            working.st_ino == folder.st_ino) {
            found.push_back(pid);
            continue;
        }
        std::error_code unread;
        const auto command = qm::file::readBounded(it->path() / "cmdline", 64 * 1024, unread);
        if (command && command->find(named) != std::string::npos) found.push_back(pid);
    }
    return found;
}

void tellSetAside(QMDatabaseType type, const fs::path& from, const fs::path& to) {
    std::cerr << "Quillmere: " << qm::displayName(type) << "'s first set-up in " << from.string()
              << " had not finished (it was cut short); that folder was moved to " << to.string()
              << " and the set-up made again" << std::endl;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public entries

qm::async<void> QMDatabaseService::initialize(QMDatabaseType type) {
    return enter(initializeImpl(type));
}

qm::async<void> QMDatabaseService::start(QMDatabase database) {
    return enter(startImpl(database.type));
}

qm::async<void> QMDatabaseService::waitWhileStopping(QMDatabaseType type) {
    return enter(waitWhileStoppingImpl(type));
}

qm::async<void> QMDatabaseService::waitWhileStoppingImpl(QMDatabaseType type) {
    // The stop itself is bounded (its engine's exit limit), and so this wait.
    const auto stopping = [type] {
        const auto types = QMEngineProcesses::stopping();
        return std::find(types.begin(), types.end(), type) != types.end();
    };
    while (stopping()) co_await sleep(timing_.redisStopWait);
    if (type == QMDatabaseType::sqlite) co_return;
    // A server whose end has begun (killed, or it crashed) is stopped, yet
    // holds its port and its lock files until the system has taken it
    // apart, most often within milliseconds: a start in that moment would
    // move the engine to another port, or be refused. It is waited for, as
    // long as a stop waits.
    if (statusNow(type) != QMDatabaseStatus::running && serverStillEnding(type)) {
        constexpr double kEndLook = 0.01;
        const int endLooks = static_cast<int>(timing_.engineExitLimit / kEndLook) + 1;
        for (int look = 0; look < endLooks && serverStillEnding(type); ++look) co_await sleep(kEndLook);
        if (serverStillEnding(type))
            throw QMDatabaseError::initializationFailed(
                type, "The earlier server of " + std::string(qm::displayName(type)) + " (process " +
                          std::to_string(endingServers_.at(type).pid) +
                          ") ended by itself but is still being taken apart by the system. Start it again once "
                          "that process is gone.");
    }
    if (!engineLeaving(type)) co_return;
    // A server still saving on its way out (left so by a stop that gave up
    // waiting, here or in an earlier run, or asked by anyone else) ends
    // first: it holds the engine's port and its data, which the next server
    // reads. Waited for as long as a stop waits.
    const int looks = static_cast<int>(timing_.engineExitLimit / timing_.redisStopWait) + 1;
    for (int look = 0; look < looks && engineLeaving(type); ++look) co_await sleep(timing_.redisStopWait);
    if (engineLeaving(type))
        throw QMDatabaseError::initializationFailed(
            type, std::string(qm::displayName(type)) +
                      " is still saving its data before it stops, as it was asked to earlier. Start it again once "
                      "it has finished.");
    if (const auto found = runningProcesses_.find(type); found != runningProcesses_.end() && found->second->poll()) {
        found->second->reap();
        runningProcesses_.erase(found);
    }
}

qm::async<bool> QMDatabaseService::startEngineIfStopped(QMDatabaseType type) {
    return enter([](QMDatabaseService* self, QMDatabaseType t) -> qm::async<bool> {
        if (t != QMDatabaseType::sqlite) co_await self->waitWhileStoppingImpl(t);
        if (t == QMDatabaseType::sqlite || self->statusNow(t) == QMDatabaseStatus::running) co_return false;
        if (!self->isInitializedNow(t)) co_await self->initializeImpl(t);
        const auto port = self->clusterPortNow(t);
        const auto logFrom = self->engineLogSize(t);
        co_await self->startOnPort(t, port);
        // MySQL counts as running from its launch; callers dump or stop it
        // right after, which needs an engine that answers. (pg_ctl returns
        // once PostgreSQL answers; Redis has its own start wait.)
        if (t == QMDatabaseType::mysql && !co_await self->waitUntilReadyImpl(t, port))
            throw QMDatabaseError::initializationFailed(
                t, self->startFailure(t, port, logFrom,
                                      std::string(qm::displayName(t)) + " did not become ready within 10 seconds"));
        // As every start does: what restores cut short left goes first.
        co_await self->sweepCutShortRestores(t, port);
        co_return true;
    }(this, type));
}

qm::async<bool> QMDatabaseService::waitUntilReady(QMDatabaseType type) {
    return enter([](QMDatabaseService* self, QMDatabaseType t) -> qm::async<bool> {
        if (t == QMDatabaseType::sqlite) co_return true;
        co_return co_await self->waitUntilReadyImpl(t, self->clusterPortNow(t));
    }(this, type));
}

qm::async<bool> QMDatabaseService::waitUntilReadyImpl(QMDatabaseType type, std::int64_t port) {
    const auto ready = [&] {
        // A server whose process runs may not take connections yet: ready
        // once its port answers too.
        return statusNow(type) == QMDatabaseStatus::running &&
               QMPortScanner::probe(true, static_cast<int>(port)).kind == QMPortScanner::ProbeAnswer::Kind::listening;
    };
    // A server this instance launched that has already ended will not
    // become ready (its port taken, say): no use waiting for it.
    const auto ended = [&] {
        const auto found = runningProcesses_.find(type);
        return found != runningProcesses_.end() && found->second->poll();
    };
    if (ready()) co_return true;
    for (int check = 0; check < timing_.readinessChecks && !ended(); ++check) {
        co_await sleep(timing_.readinessInterval);
        if (ready()) co_return true;
    }
    co_return false;
}

qm::async<void> QMDatabaseService::stopEngine(QMDatabaseType type) { return enter(stopImpl(type)); }

qm::async<void> QMDatabaseService::stop(QMDatabase database) { return enter(stopImpl(database.type)); }

qm::async<void> QMDatabaseService::ensureClusterRunning(QMDatabaseType type, std::int64_t) {
    return enter(ensureClusterRunningImpl(type));
}

qm::async<void> QMDatabaseService::stopAll() {
    return enter([](QMDatabaseService* self) -> qm::async<void> {
        // Every engine is stopped whatever became of the one before; what did
        // not stop cleanly is told at the end.
        std::string failures;
        for (const auto stop : {&QMDatabaseService::stopPostgres, &QMDatabaseService::stopMySQL,
                                &QMDatabaseService::stopRedis}) {
            try {
                co_await (self->*stop)();
            } catch (const QMDatabaseError& error) {
                if (error.kind() == QMDatabaseError::Kind::stopFailed)
                    failures += (failures.empty() ? "" : " ") + error.description();
            } catch (const std::exception&) {
            }
        }
        // (A server left saving has been asked once already; any other is
        // asked now and, like it, ends on its own, never killed.)
        for (auto& [type, child] : self->runningProcesses_)
            if (!child->poll() && !self->engineLeaving(type)) child->signalGroup(SIGTERM);
        self->runningProcesses_.clear();
        if (!failures.empty()) throw QMDatabaseError::stopFailed(QMDatabaseType::sqlite, failures);
    }(this));
}

namespace {

// A server known only by its PID has ended once it is gone or has exited and
// waits to be reaped: one this process started keeps its entry as a zombie
// until then, and kill(pid, 0) still finds it.
bool processEnded(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    const auto stat = readProcessStat(pid);
    return stat && !stat->isLive();
}

// The live processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> found;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        const auto stat = readProcessStat(pid);
        if (stat && stat->isLive() && stat->parent == parent) found.push_back(pid);
    }
    return found;
}

// The bytes the process (all its threads) has sent to be stored so far, as
// the kernel counts them; none when that can't be read.
std::optional<std::uint64_t> bytesWritten(pid_t pid) {
    std::error_code error;
    const auto text = qm::file::readBounded("/proc/" + std::to_string(pid) + "/io", 4096, error);
    if (!text) return std::nullopt;
    constexpr std::string_view kField = "\nwrite_bytes: ";
    const auto at = text->find(kField);
    if (at == std::string::npos) return std::nullopt;
    std::uint64_t value = 0;
    const char* begin = text->data() + at + kField.size();
    const auto [end, failed] = std::from_chars(begin, text->data() + text->size(), value);
    if (failed != std::errc() || end == begin) return std::nullopt;
    return value;
}

}  // namespace

qm::async<QMDatabaseService::StopEnd> QMDatabaseService::awaitExit(QMDatabaseType type,
                                                                    std::shared_ptr<QMChildProcess> child,
                                                                    std::optional<pid_t> pid,
                                                                    std::function<bool()> givenUp) {
    const pid_t server = child ? child->pid() : *pid;
    const auto ended = [&] { return child ? child->poll() : processEnded(*pid); };
    const auto began = std::chrono::steady_clock::now();
    const auto since = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    };
    // Its records can miss its shutdown (a log moved away, or one it can't
    // write on a full disk): what it writes, and whether it answers, tell too.
    auto written = bytesWritten(server);
    auto lastSign = began;
    const auto sinceSign = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - lastSign).count();
    };
    while (since() < timing_.engineExitLimit) {
        if (ended()) co_return StopEnd::ended;
        if (givenUp && givenUp()) co_return StopEnd::givenUp;
        if (const auto now = bytesWritten(server); now && written && *now != *written) {
            written = now;
            lastSign = std::chrono::steady_clock::now();
        }
        // Asked, and still no sign of its shutdown in its own records, nothing
        // written for as long, and no answer: it isn't saving, it doesn't
        // answer (hung, or paused by a signal).
        if (sinceSign() >= timing_.shutdownBeginLimit && !shutdownBegun(type, server)) {
            if (!co_await stillAnswers(type)) {
                co_await endUnanswering(type, child, server);
                co_return StopEnd::ended;
            }
            // Redis saving on its way out answers nothing: one that answers
            // refused to stop (it couldn't save) and runs on with its data.
            if (type == QMDatabaseType::redis) co_return StopEnd::givenUp;
            lastSign = std::chrono::steady_clock::now();
        }
        co_await sleep(timing_.redisStopWait);
    }
    co_return ended() ? StopEnd::ended : StopEnd::saving;
}

bool QMDatabaseService::shutdownBegun(QMDatabaseType type, pid_t server) {
    if (QMEngineProcesses::isLeftToFinish(server)) return true;
    switch (type) {
        case QMDatabaseType::postgresql: return postgresShuttingDown();
        case QMDatabaseType::mysql: return mysqlShuttingDown();
        case QMDatabaseType::redis: return redisShuttingDown(server);
        case QMDatabaseType::sqlite: break;
    }
    return false;
}

qm::async<void> QMDatabaseService::endUnanswering(QMDatabaseType type, std::shared_ptr<QMChildProcess> child,
                                                  pid_t server) {
    const std::string engine(qm::displayName(type));
    const auto seconds = std::to_string(std::lround(timing_.shutdownBeginLimit));
    std::string words = engine + " didn\u2019t begin to stop within " + seconds +
                        " seconds of being asked and wasn\u2019t saving (it doesn\u2019t answer: it is hung, or "
                        "paused), so it was ended.";
    words += type == QMDatabaseType::redis
                 ? " What was written to it since its last save is gone."
                 : " It recovers what it had written when it next starts.";
    std::cerr << "Quillmere: ending " << engine << " (process " << server << "): " << words << std::endl;
    // Its own processes go with it (PostgreSQL's would hold its shared
    // memory, and the next start would refuse it).
    const auto helpers = childrenOf(server);
    if (child)
        child->signalGroup(SIGKILL);
    else
        ::kill(server, SIGKILL);
    for (const pid_t helper : helpers) ::kill(helper, SIGKILL);
    // SIGKILL ends even a paused process at once; their end is waited for,
    // so that the port and the folder are free once the stop answers.
    const auto allEnded = [&] {
        if (!(child ? child->poll() : processEnded(server))) return false;
        return std::all_of(helpers.begin(), helpers.end(), [](pid_t helper) { return processEnded(helper); });
    };
    for (int look = 0; look < 200 && !allEnded(); ++look) co_await sleep(0.05);
    if (child) child->reap();
    runningProcesses_.erase(type);
    // Its PID file stays behind a killed server: it was ended here, not by
    // itself.
    std::error_code ignored;
    switch (type) {
        case QMDatabaseType::postgresql: fs::remove(layout_.postgresPIDFile(), ignored); break;
        case QMDatabaseType::mysql: fs::remove(layout_.mysqlPIDFile(), ignored); break;
        case QMDatabaseType::redis: fs::remove(layout_.redisPIDFile(), ignored); break;
        case QMDatabaseType::sqlite: break;
    }
    throw QMDatabaseError::stopFailed(type, words);
}

QMDatabaseError QMDatabaseService::leftToFinish(QMDatabaseType type, pid_t pid) const {
    QMEngineProcesses::leftToFinish(type, pid);
    return QMDatabaseError::stopFailed(
        type, std::string(qm::displayName(type)) + " was still saving its data after " +
                  std::to_string(std::lround(timing_.engineExitLimit)) +
                  " seconds, so it was left to finish on its own. Don\u2019t shut down or log out until it has, or "
                  "what it is saving may be lost.");
}

// ---------------------------------------------------------------------------
// By type

qm::async<void> QMDatabaseService::byType(QMDatabaseType type, qm::async<void> (QMDatabaseService::*postgres)(),
                                          qm::async<void> (QMDatabaseService::*mysql)(),
                                          qm::async<void> (QMDatabaseService::*redis)()) {
    switch (type) {
        case QMDatabaseType::postgresql: co_await (this->*postgres)(); break;
        case QMDatabaseType::mysql: co_await (this->*mysql)(); break;
        case QMDatabaseType::redis: co_await (this->*redis)(); break;
        case QMDatabaseType::sqlite: break;
    }
}

qm::async<void> QMDatabaseService::initializeImpl(QMDatabaseType type) {
    co_await byType(type, &QMDatabaseService::initializePostgres, &QMDatabaseService::initializeMySQL,
                    &QMDatabaseService::initializeRedis);
}

qm::async<void> QMDatabaseService::startImpl(QMDatabaseType type) {
    if (type == QMDatabaseType::sqlite) co_return;
    co_await waitWhileStoppingImpl(type);
    const auto port = clusterPortNow(type);
    const auto logFrom = engineLogSize(type);
    co_await startOnPort(type, port);
    // MariaDB counts as running from its launch; one that ends as it starts
    // (a damaged data folder, its port taken) has not started, and says why.
    const bool ready = type != QMDatabaseType::mysql || co_await waitUntilReadyImpl(type, port);
    if (ready) co_await sweepCutShortRestores(type, port);
    if (ready || childRuns(type)) co_return;
    if (const auto found = runningProcesses_.find(type); found != runningProcesses_.end()) {
        found->second->reap();
        runningProcesses_.erase(found);
    }
    const auto said = firstMySQLLogError(layout_.mysqlLog(), logFrom);
    throw QMDatabaseError::initializationFailed(
        type, startFailure(type, port, logFrom,
                           "MySQL stopped as it started" + (said ? ": " + *said : std::string()) +
                               (said && said->ends_with('.') ? "" : ".") + " Its data folder " +
                               layout_.mysqlData().string() + " may be damaged; its log is " +
                               layout_.mysqlLog().string() + "."));
}

qm::async<void> QMDatabaseService::sweepCutShortRestores(QMDatabaseType type, std::int64_t port) {
    if (type == QMDatabaseType::redis || type == QMDatabaseType::sqlite ||
        !QMDatabaseRestorer::hasLeftovers(layout_.dataRoot))
        co_return;
    // What a restore cut short by an earlier end (a kill, a crash) left
    // goes, off the strand: a database closed to new sessions among it.
    std::optional<QMRestoreEngine> engine;
    try {
        engine = QMRestoreEngine::installed(type, layout_.dataRoot, registry_, port);
    } catch (const std::exception&) {
    }
    if (!engine) co_return;
    std::function<bool()> sweep = [type, engine = std::move(*engine)] {
        const auto swept = QMDatabaseRestorer::sweepLeftovers(type, engine);
        for (const auto& name : swept)
            std::cerr << "Quillmere: swept away what a restore cut short left (" << name << ")\n";
        return true;
    };
    co_await qm::offThread(std::move(sweep));
}

qm::async<void> QMDatabaseService::startOnPort(QMDatabaseType type, std::int64_t port) {
    // What was noted of an earlier server that ended by itself is moot once
    // a new one starts.
    QMEngineProcesses::takeEndedByItself(type);
    switch (type) {
        case QMDatabaseType::postgresql: co_await startPostgres(port); break;
        case QMDatabaseType::mysql: co_await startMySQL(port); break;
        case QMDatabaseType::redis: co_await startRedis(port); break;
        case QMDatabaseType::sqlite: break;
    }
}

qm::async<void> QMDatabaseService::stopImpl(QMDatabaseType type) {
    if (type == QMDatabaseType::sqlite || statusNow(type) != QMDatabaseStatus::running) co_return;
    co_await byType(type, &QMDatabaseService::stopPostgres, &QMDatabaseService::stopMySQL,
                    &QMDatabaseService::stopRedis);
}

qm::async<void> QMDatabaseService::ensureClusterRunningImpl(QMDatabaseType type) {
    if (type != QMDatabaseType::postgresql && type != QMDatabaseType::mysql) co_return;
    // A server on its way out ends before its set-up is looked at.
    co_await waitWhileStoppingImpl(type);
    if (!isInitializedNow(type)) {
        if (type == QMDatabaseType::postgresql)
            co_await initializePostgres();
        else
            co_await initializeMySQL();
    }
    if (statusNow(type) == QMDatabaseStatus::running) co_return;
    co_await startImpl(type);
}

qm::async<void> QMDatabaseService::waitForEarlierSetUp(QMDatabaseType type, fs::path data) {
    std::vector<uid_t> users{::geteuid()};
    if (const auto runAs = account(type)) users.push_back(runAs->uid);
    const int looks = static_cast<int>(timing_.engineExitLimit / timing_.redisStopWait) + 1;
    auto working = processesIn(data, users);
    for (int look = 0; look < looks && !working.empty(); ++look) {
        co_await sleep(timing_.redisStopWait);
        working = processesIn(data, users);
    }
    if (working.empty()) co_return;
    std::string pids;
    for (const pid_t pid : working) pids += (pids.empty() ? "" : ", ") + std::to_string(pid);
    throw QMDatabaseError::initializationFailed(
        type, "An earlier set-up of " + std::string(qm::displayName(type)) + " is still at work in " + data.string() +
                  " (process " + pids + "). Set it up again once that has ended.");
}

// ---------------------------------------------------------------------------
// PostgreSQL

qm::async<void> QMDatabaseService::initializePostgres() {
    std::error_code error;
    const auto exists = [&] { return fs::exists(layout_.postgresData(), error) || fs::is_symlink(layout_.postgresData(), error); };
    if (exists()) {
        // Made to the end (its mark is there), or in use by a server that
        // runs now (or still saves on its way out): nothing to do.
        if (fs::exists(layout_.postgresMarker(), error) || serverPID(QMDatabaseType::postgresql)) co_return;
    }
    // An initdb of an earlier run that was cut short there may still run.
    co_await waitForEarlierSetUp(QMDatabaseType::postgresql, layout_.postgresData());
    if (exists()) {
        // initdb never finished here: a cluster cut short is broken for good.
        const auto aside = setAside(layout_.postgresData());
        tellSetAside(QMDatabaseType::postgresql, layout_.postgresData(), aside);
    }
    qm::createPrivateDirectories(layout_.postgresFolder());
    const auto secret = adminSecret();  // initdb reads it from its file
    prepareEngineFolder(QMDatabaseType::postgresql);
    auto passwordFile = QMEngineAdmin::secretFile(layout_.dataRoot);
    // The server's own login cannot read the data root's secret: it gets a
    // copy of its own for as long as initdb runs.
    std::optional<fs::path> copy;
    if (const auto runAs = account(QMDatabaseType::postgresql)) {
        copy = layout_.postgresFolder() / ".initdb-password";
        qm::file::writeAtomically(*copy, secret, 0600);
        runAs->handOver(layout_.postgresFolder());
        passwordFile = *copy;
    }
    auto command = qm::engines::postgresInitialize(layout_, passwordFile);
    std::exception_ptr failure;
    try {
        co_await runBundled(std::move(command));
    } catch (...) {
        failure = std::current_exception();
    }
    if (copy) {
        std::error_code ignored;
        fs::remove(*copy, ignored);
    }
    if (failure) std::rethrow_exception(failure);
    markFinished(layout_.postgresMarker());
}

qm::async<void> QMDatabaseService::startPostgres(std::int64_t port) {
    if (const auto onDisk = pgClusterVersion()) {
        const auto binary = installedPostgresMajorVersion();
        if (binary && *binary != *onDisk) throw QMDatabaseError::clusterVersionMismatch(*onDisk, *binary);
    }
    prepareEngineFolder(QMDatabaseType::postgresql);
    clearEndedPostgresLocks(port);
    const auto logFrom = engineLogSize(QMDatabaseType::postgresql);
    try {
        auto command = qm::engines::postgresStart(layout_, port);
        co_await runBundled(std::move(command));
    } catch (const std::exception&) {
        if (auto message = lastPostgresLogError())
            throw QMDatabaseError::initializationFailed(
                QMDatabaseType::postgresql, startFailure(QMDatabaseType::postgresql, port, logFrom, *message));
        throw;
    }
    // pg_ctl is content once the server takes connections; a damaged cluster
    // takes them and fails every session. Only one that answers has started.
    // (A server that isn't there is left to the callers' readiness wait.)
    if (statusNow(QMDatabaseType::postgresql) != QMDatabaseStatus::running) co_return;
    if (auto failure = co_await postgresAnswerFailure(port))
        throw QMDatabaseError::initializationFailed(
            QMDatabaseType::postgresql, "PostgreSQL started but fails every session: " + *failure +
                                            (failure->ends_with('.') ? "" : ".") + " Its data folder " +
                                            layout_.postgresData().string() +
                                            " may be damaged; its log is " + layout_.postgresLog().string() + ".");
}

void QMDatabaseService::clearEndedPostgresLocks(std::int64_t port) {
    // PostgreSQL takes its lock files for stale only when the process they
    // name is gone; a server that was killed and whose end nobody collected
    // yet (its parent went first, and no one reaps it) keeps them, and every
    // later start would refuse. Such a server has ended: its locks go.
    const auto lockOf = [](const fs::path& file) -> std::optional<pid_t> {
        std::error_code error;
        const auto text = qm::file::readBounded(file, 4096, error);
        if (!text) return std::nullopt;
        const auto line = text->substr(0, text->find('\n'));
        if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos || line.size() > 9)
            return std::nullopt;
        return static_cast<pid_t>(std::stol(line));
    };
    const auto socket = layout_.postgresSocketFolder() / (".s.PGSQL." + std::to_string(port));
    const auto socketLock = fs::path(socket.string() + ".lock");
    std::error_code ignored;
    for (const auto& file : {layout_.postgresPIDFile(), socketLock}) {
        const auto pid = lockOf(file);
        if (!pid || *pid <= 1 || !processEnded(*pid)) continue;
        fs::remove(file, ignored);
        if (file == socketLock) fs::remove(socket, ignored);
    }
}

qm::async<std::optional<std::string>> QMDatabaseService::postgresAnswerFailure(std::int64_t port) {
    std::optional<std::string> failure;
    for (int look = 0; look < std::max(1, timing_.readinessChecks); ++look) {
        if (look > 0) co_await sleep(timing_.readinessInterval);
        auto options = childOptions(QMDatabaseType::postgresql, qm::engines::postgresQuery(port, adminSecret(), "SELECT 1"),
                                    QMChildProcess::Stream::pipe, QMChildProcess::Stream::pipe);
        // Without its client the server can't be asked; its readiness is all there is.
        if (!options) co_return std::nullopt;
        const auto result = co_await QMSubprocess::run(std::move(*options), timing_.clientLimit);
        if (result.succeeded() && result.output == "1\n") co_return std::nullopt;
        // Taking connections and answering nothing is no start either, and
        // asking again only waits as long again.
        if (result.timedOut || result.errorOutput.find("timeout expired") != std::string::npos)
            co_return "it took no session within " + std::to_string(qm::engines::clientConnectSeconds) +
                " seconds (it is hung, or paused)";
        // A server that weighs the login answers, whatever it says of it.
        if (result.errorOutput.find("password authentication failed") != std::string::npos) co_return std::nullopt;
        std::optional<std::string> text;
        if (!result.errorOutput.empty()) text = result.errorOutput;
        failure = firstErrorLine(text);
    }
    if (failure) co_return failure;
    co_return lastPostgresLogError().value_or("it doesn't answer.");
}

qm::async<void> QMDatabaseService::stopPostgres() {
    // Only a server of ours is there to stop (one still starting included): with
    // none, nothing saves and no quit waits, and pg_ctl is not asked to signal
    // whatever process a stale PID file names.
    const auto pid = recordedPID(layout_.postgresPIDFile());
    if (!pid) co_return;
    const QMEngineProcesses::Stopping marked(QMDatabaseType::postgresql);
    // A server already on its way out is only waited for.
    std::exception_ptr failure;
    if (!engineLeaving(QMDatabaseType::postgresql)) {
        try {
            // pg_ctl answers once the server has ended.
            auto command = qm::engines::postgresStop(layout_);
            co_await runBundled(std::move(command), timing_.stopCommandLimit);
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        // pg_ctl gave up waiting (it asks before it waits) or failed: the
        // server is asked as pg_ctl asks it, which it takes once only.
        if (!processEnded(*pid) && ::kill(*pid, SIGINT) != 0 && errno == EPERM) std::rethrow_exception(failure);
    }
    // A server saving its data is never killed: past the wait it is left to
    // finish on its own.
    if (co_await awaitExit(QMDatabaseType::postgresql, nullptr, pid) != StopEnd::ended)
        throw leftToFinish(QMDatabaseType::postgresql, *pid);
}

// ---------------------------------------------------------------------------
// MySQL (MariaDB)

qm::async<void> QMDatabaseService::initializeMySQL() {
    if (isInitializedNow(QMDatabaseType::mysql)) co_return;
    std::error_code ignored;
    fs::remove(layout_.mysqlMarker(), ignored);
    const auto login = loginName();
    // A data folder that mariadb-install-db did not make to its end (it was
    // cut short: such a folder never starts) is moved aside and made again,
    // once nothing of that set-up still runs there; one it made is used as it
    // is, and so is one a server runs from now (or still saves in on its way
    // out).
    if (!fs::exists(layout_.mysqlInstalledMarker(), ignored) && !serverPID(QMDatabaseType::mysql))
        co_await waitForEarlierSetUp(QMDatabaseType::mysql, layout_.mysqlData());
    if ((fs::exists(layout_.mysqlData(), ignored) || fs::is_symlink(layout_.mysqlData(), ignored)) &&
        !fs::exists(layout_.mysqlInstalledMarker(), ignored) && !serverPID(QMDatabaseType::mysql)) {
        const auto aside = setAside(layout_.mysqlData());
        tellSetAside(QMDatabaseType::mysql, layout_.mysqlData(), aside);
    }
    if (!fs::exists(layout_.mysqlData(), ignored)) {
        qm::createPrivateDirectories(layout_.mysqlFolder());
        qm::createPrivateDirectories(layout_.mysqlTemp());
        prepareEngineFolder(QMDatabaseType::mysql);
        const bool serverIsRoot = runningAsRoot_ && !account(QMDatabaseType::mysql);
        fs::remove(layout_.mysqlInstalledMarker(), ignored);
        // MariaDB's set-up waits, without end and without a word, for space
        // it can't find (its redo log alone is 96 MB): refused at once
        // instead, as PostgreSQL's own set-up fails.
        constexpr std::uintmax_t kSetUpRoom = 160 * 1024 * 1024;
        if (const auto space = fs::space(layout_.mysqlFolder(), ignored); !ignored && space.available < kSetUpRoom)
            throw QMDatabaseError::initializationFailed(
                QMDatabaseType::mysql, "its first set-up needs about " + std::to_string(kSetUpRoom / (1024 * 1024)) +
                                           " MB free on the disk that holds " + layout_.mysqlFolder().string() +
                                           ", which has " + std::to_string(space.available / (1024 * 1024)) +
                                           " MB. Free some space and try again.");
        auto command = qm::engines::mysqlInitialize(layout_, login, serverIsRoot);
        std::exception_ptr failure;
        try {
            co_await runBundled(std::move(command));
        } catch (...) {
            failure = std::current_exception();
        }
        // A set-up that failed leaves a folder that never starts; made by
        // this set-up alone, it holds nothing else and goes (else each try
        // would leave one more beside it).
        if (failure) {
            fs::remove_all(layout_.mysqlData(), ignored);
            std::rethrow_exception(failure);
        }
        markFinished(layout_.mysqlInstalledMarker());
    }
    const auto port = clusterPortNow(QMDatabaseType::mysql);
    const auto logFrom = engineLogSize(QMDatabaseType::mysql);
    co_await startMySQL(port);
    bool ready = false;
    for (int look = 0; look < timing_.mysqlSocketChecks && !ready && childRuns(QMDatabaseType::mysql); ++look) {
        co_await sleep(timing_.mysqlSocketInterval);
        ready = fs::exists(layout_.mysqlSocket(), ignored);
    }
    if (!ready) {
        co_await stopMySQL();
        throw QMDatabaseError::initializationFailed(
            QMDatabaseType::mysql,
            startFailure(QMDatabaseType::mysql, port, logFrom, "MySQL did not start within 10 seconds"));
    }
    std::optional<std::string> failure;
    try {
        auto command = qm::engines::mysqlCreateAdministrator(layout_, login, adminSecret());
        co_await runBundled(std::move(command));
    } catch (const std::exception& error) {
        failure = error.what();
    }
    co_await stopMySQL();
    if (failure)
        throw QMDatabaseError::initializationFailed(QMDatabaseType::mysql,
                                                    "Failed to create quillmere user: " + *failure);
    markFinished(layout_.mysqlMarker());
}

qm::async<void> QMDatabaseService::startMySQL(std::int64_t port) {
    qm::createPrivateDirectories(layout_.mysqlTemp());
    prepareEngineFolder(QMDatabaseType::mysql);
    launchServer(QMDatabaseType::mysql, qm::engines::mysqlServer(layout_, port));
    co_return;
}

qm::async<void> QMDatabaseService::stopMySQL() {
    // A server already on its way out is only waited for.
    const bool leaving = engineLeaving(QMDatabaseType::mysql);
    if (!leaving && statusNow(QMDatabaseType::mysql) != QMDatabaseStatus::running) {
        runningProcesses_.erase(QMDatabaseType::mysql);
        co_return;
    }
    std::shared_ptr<QMChildProcess> child;
    if (childRuns(QMDatabaseType::mysql)) child = runningProcesses_[QMDatabaseType::mysql];
    const auto pid = child ? std::nullopt : recordedPID(layout_.mysqlPIDFile());
    if (!child && !pid) co_return;
    const pid_t server = child ? child->pid() : *pid;
    const QMEngineProcesses::Stopping marked(QMDatabaseType::mysql);
    if (!leaving) {
        bool asked = true;
        try {
            auto command = qm::engines::mysqlShutdown(layout_, adminSecret());
            co_await runBundled(std::move(command), timing_.stopCommandLimit);
        } catch (const std::exception&) {
            asked = false;
        }
        // SIGTERM is the server's own orderly shutdown; it is sent once.
        if (!asked) {
            if (child)
                child->signalGroup(SIGTERM);
            else
                ::kill(server, SIGTERM);
        }
    }
    // MariaDB flushing its tables is never killed: past the wait it is left
    // to finish on its own.
    if (co_await awaitExit(QMDatabaseType::mysql, child, pid) != StopEnd::ended)
        throw leftToFinish(QMDatabaseType::mysql, server);
    if (child) child->reap();
    runningProcesses_.erase(QMDatabaseType::mysql);
}

std::shared_ptr<QMChildProcess> QMDatabaseService::launchServer(QMDatabaseType type, QMEngineCommand command) {
    const auto options =
        childOptions(type, std::move(command), QMChildProcess::Stream::null, QMChildProcess::Stream::null);
    if (!options) throw QMDatabaseError::serviceNotInstalled(type);
    auto child = std::make_shared<QMChildProcess>(*options);
    QMEngineProcesses::launched(type, child);
    runningProcesses_[type] = child;
    return child;
}

// ---------------------------------------------------------------------------
// Redis

qm::async<void> QMDatabaseService::initializeRedis() {
    qm::createPrivateDirectories(layout_.redisFolder());
    co_return;
}

qm::async<void> QMDatabaseService::setRedisPasswords(std::vector<std::string> passwords) {
    return enter([](QMDatabaseService* self, std::vector<std::string> wanted) -> qm::async<void> {
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        std::erase(wanted, std::string());
        self->redisPasswords_ = std::move(wanted);
        ++self->redisPasswordsSet_;
        self->writeRedisACL();
        // A server on its way out leaves with its data; the next start reads
        // the file.
        const auto stopping = QMEngineProcesses::stopping();
        if (std::find(stopping.begin(), stopping.end(), QMDatabaseType::redis) != stopping.end()) co_return;
        if (self->statusNow(QMDatabaseType::redis) != QMDatabaseStatus::running) co_return;
        co_await self->applyRedisPasswords();
    }(this, std::move(passwords)));
}

void QMDatabaseService::writeRedisACL() {
    const auto file = layout_.redisACLFile();
    if (!redisPasswords_) {
        qm::createPrivateDirectories(layout_.redisFolder());
        qm::file::writeAtomicallyIfAbsent(file, qm::engines::redisACL({}), 0600);
        return;
    }
    // An engine never set up needs no file until its first start.
    std::error_code error;
    if (redisPasswords_->empty() && !fs::is_directory(layout_.redisFolder(), error)) return;
    qm::createPrivateDirectories(layout_.redisFolder());
    qm::file::writeAtomically(file, qm::engines::redisACL(*redisPasswords_), 0600);
}

qm::async<void> QMDatabaseService::applyRedisPasswords() {
    constexpr double kAnswerLimit = 30;
    const auto port = clusterPortNow(QMDatabaseType::redis);
    if (!co_await waitUntilReadyImpl(QMDatabaseType::redis, port))
        throw QMDatabaseError::commandFailed("redis-cli", 1, "Redis isn't taking connections on port " +
                                                                 std::to_string(port));
    for (;;) {
        const auto set = redisPasswordsSet_;
        const auto wanted = redisPasswords_.value_or(std::vector<std::string>{});
        std::vector<std::string> command{"ACL", "SETUSER", "default"};
        for (auto& word : qm::engines::redisDefaultLogin(wanted)) command.push_back(std::move(word));
        // The server takes the passwords it was given last (a server this
        // program did not start: those it is about to get), else none.
        std::vector<std::optional<std::string>> logins(redisServerPasswords_.begin(), redisServerPasswords_.end());
        for (const auto& password : wanted)
            if (std::find(logins.begin(), logins.end(), password) == logins.end()) logins.emplace_back(password);
        logins.emplace_back(std::nullopt);
        std::optional<std::string> refusal;
        bool taken = false;
        for (const auto& login : logins) {
            auto options = childOptions(QMDatabaseType::redis, qm::engines::redisCommands(port, {command}, login),
                                        QMChildProcess::Stream::pipe, QMChildProcess::Stream::pipe);
            if (!options) throw QMDatabaseError::serviceNotInstalled(QMDatabaseType::redis);
            const auto result = co_await QMSubprocess::run(std::move(*options), kAnswerLimit);
            const auto& output = result.output;
            if (output == "OK\n") {
                taken = true;
                break;
            }
            // A password the server doesn't take: redis-cli says so and may
            // leave the command unsent.
            if (output.starts_with("NOAUTH") || output.starts_with("WRONGPASS") ||
                result.errorOutput.find("WRONGPASS") != std::string::npos)
                continue;
            refusal = output.empty() ? std::string("Redis didn't answer")
                                     : "Redis refused its new passwords: " + output.substr(0, output.find('\n')).substr(0, 300);
            break;
        }
        if (!taken)
            throw QMDatabaseError::commandFailed(
                "redis-cli", 1,
                refusal.value_or("Redis takes none of the passwords its databases have, so it keeps its logins "
                                 "until it is restarted"));
        redisServerPasswords_ = wanted;
        // Passwords set meanwhile were maybe overtaken by these: given again.
        if (set == redisPasswordsSet_) co_return;
    }
}

qm::async<void> QMDatabaseService::startRedis(std::int64_t port) {
    if (childRuns(QMDatabaseType::redis)) co_await stopRedis();
    if (!fs::exists(binaryURL(QMDatabaseType::redis, "redis-server")))
        throw QMDatabaseError::serviceNotInstalled(QMDatabaseType::redis);
    // The server's logins come from its ACL file, which it needs to start.
    writeRedisACL();
    // Redis appends to its log: the runs before stay there to be read (the
    // one before that once the log has grown large), and this run's errors
    // are read from where it starts.
    std::error_code error;
    auto size = fs::file_size(layout_.redisLog(), error);
    if (error) size = 0;
    if (size > kRedisLogKept) {
        fs::rename(layout_.redisLog(), layout_.redisLog().string() + ".1", error);
        if (!error) size = 0;
    }
    redisLogStart_ = size;
    const auto child = launchServer(QMDatabaseType::redis, qm::engines::redisServer(layout_, port));
    if (redisPasswords_) redisServerPasswords_ = *redisPasswords_;
    co_await sleep(timing_.redisStartWait);
    if (!child->poll()) co_return;
    child->reap();
    runningProcesses_.erase(QMDatabaseType::redis);
    throw QMDatabaseError::initializationFailed(
        QMDatabaseType::redis,
        startFailure(QMDatabaseType::redis, port, redisLogStart_,
                     lastLogError(layout_.redisLog(), redisLogStart_).value_or("redis-server exited immediately")));
}

// Redis saves its whole data set when it is asked to stop, and takes a second
// signal during that save as an order to exit without it: it is signalled
// once and given time to finish; only past that is it killed.
qm::async<void> QMDatabaseService::stopRedis() {
    std::shared_ptr<QMChildProcess> child;
    if (childRuns(QMDatabaseType::redis)) child = runningProcesses_[QMDatabaseType::redis];
    const auto pid = child ? std::nullopt : recordedPID(layout_.redisPIDFile());
    if (!child && !pid) {
        runningProcesses_.erase(QMDatabaseType::redis);
        co_return;
    }
    const pid_t server = child ? child->pid() : *pid;
    std::error_code error;
    auto logFrom = fs::file_size(layout_.redisLog(), error);
    if (error) logFrom = 0;
    const QMEngineProcesses::Stopping marked(QMDatabaseType::redis);
    // A server already saving on its way out is only waited for.
    if (!engineLeaving(QMDatabaseType::redis)) {
        if (child)
            child->signalGroup(SIGTERM);
        else
            ::kill(*pid, SIGTERM);
    }
    const auto lost = [](const std::string& what) {
        return QMDatabaseError::stopFailed(QMDatabaseType::redis,
                                           what + " What was written since its last snapshot may be lost.");
    };
    const auto refused = [&] { return logSays(layout_.redisLog(), logFrom, "rrors trying to shut down"); };
    if (const auto end = co_await awaitExit(QMDatabaseType::redis, child, pid, refused); end != StopEnd::ended) {
        if (end == StopEnd::givenUp || refused()) {
            // It could not save and keeps running with its data in memory,
            // which a quit tells.
            QMEngineProcesses::unableToSave(QMDatabaseType::redis, server);
            throw QMDatabaseError::stopFailed(
                QMDatabaseType::redis, "Redis couldn't save its data, so it keeps running with it. Its log (" +
                                           layout_.redisLog().string() +
                                           ") says why; mend that (a full disk?) and stop it again.");
        }
        // Still saving: never killed, which would lose what it saves. It
        // finishes on its own, and nothing here signals it again.
        throw leftToFinish(QMDatabaseType::redis, server);
    }
    // A clean shutdown ends with status 0 and says goodbye in its log.
    const bool saved = child ? child->status() == 0 : logSays(layout_.redisLog(), logFrom, "ready to exit");
    if (child) child->reap();
    runningProcesses_.erase(QMDatabaseType::redis);
    if (!saved) {
        const auto reason = lastLogError(layout_.redisLog(), logFrom);
        throw lost("Redis stopped without saving its data" + (reason ? ": " + *reason + "." : "."));
    }
}
