// Initialising, starting and stopping the engines.

#include "Services/Databases/Engines/QMDatabaseService.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Engines/QMEngineAdmin.hpp"
#include "Services/Projects/Servers/QMPortScanner.hpp"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

// The login the engines' files belong to.
std::string loginName() {
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_name) return entry->pw_name;
    return std::to_string(::geteuid());
}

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

qm::async<bool> QMDatabaseService::startEngineIfStopped(QMDatabaseType type) {
    return enter([](QMDatabaseService* self, QMDatabaseType t) -> qm::async<bool> {
        if (t == QMDatabaseType::sqlite || self->statusNow(t) == QMDatabaseStatus::running) co_return false;
        if (!self->isInitializedNow(t)) co_await self->initializeImpl(t);
        const auto port = self->clusterPortNow(t);
        co_await self->startOnPort(t, port);
        // MySQL counts as running from its launch; callers dump or stop it
        // right after, which needs an engine that answers. (pg_ctl returns
        // once PostgreSQL answers; Redis has its own start wait.)
        if (t == QMDatabaseType::mysql && !co_await self->waitUntilReadyImpl(t, port))
            throw QMDatabaseError::initializationFailed(
                t, std::string(qm::displayName(t)) + " did not become ready within 10 seconds");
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
    if (ready()) co_return true;
    for (int check = 0; check < timing_.readinessChecks; ++check) {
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
        try {
            co_await self->stopPostgres();
        } catch (const std::exception&) {
        }
        co_await self->stopMySQL();
        co_await self->stopRedis();
        for (auto& [type, child] : self->runningProcesses_)
            if (!child->poll()) child->signalGroup(SIGTERM);
        self->runningProcesses_.clear();
    }(this));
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
    try {
        auto command = qm::engines::postgresStart(layout_, port);
        co_await runBundled(std::move(command));
    } catch (const std::exception&) {
        if (auto message = lastPostgresLogError())
            throw QMDatabaseError::initializationFailed(QMDatabaseType::postgresql, *message);
        throw;
    }
}

qm::async<void> QMDatabaseService::stopPostgres() {
    // pg_ctl has asked the server to stop before it waits: a server that does
    // not answer goes on stopping without us.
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
    co_await startMySQL(clusterPortNow(QMDatabaseType::mysql));
    bool ready = false;
    for (int look = 0; look < timing_.mysqlSocketChecks && !ready; ++look) {
        co_await sleep(timing_.mysqlSocketInterval);
        ready = fs::exists(layout_.mysqlSocket(), ignored);
    }
    if (!ready) {
        co_await stopMySQL();
        throw QMDatabaseError::initializationFailed(QMDatabaseType::mysql, "MySQL did not start within 10 seconds");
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
    if (statusNow(QMDatabaseType::mysql) == QMDatabaseStatus::running) {
        bool stopped = true;
        try {
            auto command = qm::engines::mysqlShutdown(layout_, adminSecret());
            co_await runBundled(std::move(command), timing_.stopCommandLimit);
        } catch (const std::exception&) {
            stopped = false;
        }
        if (!stopped) {
            if (childRuns(QMDatabaseType::mysql))
                terminateChild(QMDatabaseType::mysql);
            else if (const auto pid = recordedPID(layout_.mysqlPIDFile()))
                ::kill(*pid, SIGTERM);
        }
    }
    runningProcesses_.erase(QMDatabaseType::mysql);
}

std::shared_ptr<QMChildProcess> QMDatabaseService::launchServer(QMDatabaseType type, QMEngineCommand command) {
    const auto options =
        childOptions(type, std::move(command), QMChildProcess::Stream::null, QMChildProcess::Stream::null);
    if (!options) throw QMDatabaseError::serviceNotInstalled(type);
    auto child = std::make_shared<QMChildProcess>(*options);
    runningProcesses_[type] = child;
    return child;
}

// ---------------------------------------------------------------------------
// Redis

qm::async<void> QMDatabaseService::initializeRedis() {
    qm::createPrivateDirectories(layout_.redisFolder());
    co_return;
}

qm::async<void> QMDatabaseService::startRedis(std::int64_t port) {
    if (childRuns(QMDatabaseType::redis)) {
        terminateChild(QMDatabaseType::redis);
        runningProcesses_.erase(QMDatabaseType::redis);
    }
    if (!fs::exists(binaryURL(QMDatabaseType::redis, "redis-server")))
        throw QMDatabaseError::serviceNotInstalled(QMDatabaseType::redis);
    try {
        qm::file::writeAtomically(layout_.redisLog(), "", 0600);
    } catch (const std::exception&) {
    }
    const auto child = launchServer(QMDatabaseType::redis, qm::engines::redisServer(layout_, port));
    co_await sleep(timing_.redisStartWait);
    if (!child->poll()) co_return;
    child->reap();
    runningProcesses_.erase(QMDatabaseType::redis);
    throw QMDatabaseError::initializationFailed(
        QMDatabaseType::redis, lastLogError(layout_.redisLog()).value_or("redis-server exited immediately"));
}

qm::async<void> QMDatabaseService::stopRedis() {
    if (childRuns(QMDatabaseType::redis)) {
        const auto child = runningProcesses_[QMDatabaseType::redis];
        child->signalGroup(SIGTERM);
        try {
            co_await sleep(timing_.redisStopWait);
        } catch (const std::exception&) {
        }
        if (!child->poll()) child->signalGroup(SIGINT);
    } else if (const auto pid = recordedPID(layout_.redisPIDFile())) {
        ::kill(*pid, SIGTERM);
    }
    runningProcesses_.erase(QMDatabaseType::redis);
}
