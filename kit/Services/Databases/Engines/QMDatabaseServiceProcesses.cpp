// Initialising, starting and stopping the engines.

#include "Services/Databases/Engines/QMDatabaseService.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/Process/QMProcessStat.hpp"
#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Engines/QMEngineAdmin.hpp"
#include "Services/Databases/Engines/QMEngineProcesses.hpp"
#include "Services/Projects/Servers/QMPortScanner.hpp"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// The login the engines' files belong to.
std::string loginName() {
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_name) return entry->pw_name;
    return std::to_string(::geteuid());
}

// The size past which Redis's log is moved aside when it starts.
constexpr std::uintmax_t kRedisLogKept = 4 * 1024 * 1024;

void touch(const fs::path& file) {
    std::ofstream out(file, std::ios::app);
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
        for (auto& [type, child] : self->runningProcesses_)
            if (!child->poll()) child->signalGroup(SIGTERM);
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

}  // namespace

qm::async<bool> QMDatabaseService::awaitExit(std::shared_ptr<QMChildProcess> child, std::optional<pid_t> pid,
                                             std::function<bool()> givenUp) {
    const auto ended = [&] { return child ? child->poll() : processEnded(*pid); };
    const int looks = static_cast<int>(timing_.engineExitLimit / timing_.redisStopWait) + 1;
    for (int look = 0; look < looks; ++look) {
        if (ended()) co_return true;
        if (givenUp && givenUp()) co_return false;
        co_await sleep(timing_.redisStopWait);
    }
    co_return ended();
}

void QMDatabaseService::kill(const std::shared_ptr<QMChildProcess>& child, std::optional<pid_t> pid) {
    if (child)
        child->signalGroup(SIGKILL);
    else if (pid)
        ::kill(*pid, SIGKILL);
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
    co_await startOnPort(type, clusterPortNow(type));
}

qm::async<void> QMDatabaseService::startOnPort(QMDatabaseType type, std::int64_t port) {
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
    if (!isInitializedNow(type)) {
        if (type == QMDatabaseType::postgresql)
            co_await initializePostgres();
        else
            co_await initializeMySQL();
    }
    if (statusNow(type) == QMDatabaseStatus::running) co_return;
    co_await startImpl(type);
}

// ---------------------------------------------------------------------------
// PostgreSQL

qm::async<void> QMDatabaseService::initializePostgres() {
    std::error_code error;
    if (fs::exists(layout_.postgresData(), error) || fs::is_symlink(layout_.postgresData(), error)) co_return;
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
    touch(layout_.postgresMarker());
}

qm::async<void> QMDatabaseService::startPostgres(std::int64_t port) {
    if (const auto onDisk = pgClusterVersion()) {
        const auto binary = installedPostgresMajorVersion();
        if (binary && *binary != *onDisk) throw QMDatabaseError::clusterVersionMismatch(*onDisk, *binary);
    }
    prepareEngineFolder(QMDatabaseType::postgresql);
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
}

qm::async<void> QMDatabaseService::stopPostgres() {
    // Only a server of ours is there to stop (one still starting included): with
    // none, nothing saves and no quit waits, and pg_ctl is not asked to signal
    // whatever process a stale PID file names.
    if (!recordedPID(layout_.postgresPIDFile())) co_return;
    // pg_ctl has asked the server to stop before it waits: a server that does
    // not answer goes on stopping without us.
    const QMEngineProcesses::Stopping marked(QMDatabaseType::postgresql);
    auto command = qm::engines::postgresStop(layout_);
    co_await runBundled(std::move(command), timing_.stopCommandLimit);
}

// ---------------------------------------------------------------------------
// MySQL (MariaDB)

qm::async<void> QMDatabaseService::initializeMySQL() {
    if (isInitializedNow(QMDatabaseType::mysql)) co_return;
    std::error_code ignored;
    fs::remove(layout_.mysqlMarker(), ignored);
    const auto login = loginName();
    if (!fs::exists(layout_.mysqlData(), ignored)) {
        qm::createPrivateDirectories(layout_.mysqlFolder());
        qm::createPrivateDirectories(layout_.mysqlTemp());
        prepareEngineFolder(QMDatabaseType::mysql);
        const bool serverIsRoot = runningAsRoot_ && !account(QMDatabaseType::mysql);
        auto command = qm::engines::mysqlInitialize(layout_, login, serverIsRoot);
        co_await runBundled(std::move(command));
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
    touch(layout_.mysqlMarker());
}

qm::async<void> QMDatabaseService::startMySQL(std::int64_t port) {
    qm::createPrivateDirectories(layout_.mysqlTemp());
    prepareEngineFolder(QMDatabaseType::mysql);
    launchServer(QMDatabaseType::mysql, qm::engines::mysqlServer(layout_, port));
    co_return;
}

qm::async<void> QMDatabaseService::stopMySQL() {
    if (statusNow(QMDatabaseType::mysql) != QMDatabaseStatus::running) {
        runningProcesses_.erase(QMDatabaseType::mysql);
        co_return;
    }
    std::shared_ptr<QMChildProcess> child;
    if (childRuns(QMDatabaseType::mysql)) child = runningProcesses_[QMDatabaseType::mysql];
    const auto pid = child ? std::nullopt : recordedPID(layout_.mysqlPIDFile());
    const QMEngineProcesses::Stopping marked(QMDatabaseType::mysql);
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
        else if (pid)
            ::kill(*pid, SIGTERM);
    }
    if ((child || pid) && !co_await awaitExit(child, pid)) {
        kill(child, pid);
        runningProcesses_.erase(QMDatabaseType::mysql);
        throw QMDatabaseError::stopFailed(
            QMDatabaseType::mysql, "MySQL did not stop within " + std::to_string(std::lround(timing_.engineExitLimit)) +
                                       " seconds and was ended by force; it recovers its tables when it next starts.");
    }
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
    std::error_code error;
    auto logFrom = fs::file_size(layout_.redisLog(), error);
    if (error) logFrom = 0;
    const QMEngineProcesses::Stopping marked(QMDatabaseType::redis);
    if (child)
        child->signalGroup(SIGTERM);
    else
        ::kill(*pid, SIGTERM);
    const auto lost = [](const std::string& what) {
        return QMDatabaseError::stopFailed(QMDatabaseType::redis,
                                           what + " What was written since its last snapshot may be lost.");
    };
    const auto refused = [&] { return logSays(layout_.redisLog(), logFrom, "rrors trying to shut down"); };
    if (!co_await awaitExit(child, pid, refused)) {
        if (refused()) {
            // It could not save and keeps running with its data in memory.
            throw QMDatabaseError::stopFailed(
                QMDatabaseType::redis, "Redis couldn't save its data, so it keeps running with it. Its log (" +
                                           layout_.redisLog().string() +
                                           ") says why; mend that (a full disk?) and stop it again.");
        }
        kill(child, pid);
        runningProcesses_.erase(QMDatabaseType::redis);
        throw lost("Redis did not finish saving its data within " +
                   std::to_string(std::lround(timing_.engineExitLimit)) + " seconds and was ended by force.");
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
