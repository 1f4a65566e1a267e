// Project registration and environment variables of the daemon service.

#include "Daemon/Service/QMDaemonService.hpp"
#include "Services/Mail/QMSMTPServer.hpp"
#include "Daemon/Service/QMEnvSnapshot.hpp"

#include "Models/Env/QMEnvVarMerge.hpp"
#include "Models/Env/QMEnvironmentListBound.hpp"
#include "Protocol/QMDaemonError.hpp"
#include "Services/Databases/Engines/QMDatabaseService.hpp"
#include "Services/Network/QMProxyServer.hpp"
#include "Services/Projects/Files/QMEnvFileWriter.hpp"
#include "Services/Projects/Files/QMProjectRelocation.hpp"
#include "Services/Projects/Files/QMSwiftVersionFile.hpp"
#include "Services/Projects/Scaffold/QMProjectScaffold.hpp"
#include "Services/Projects/Servers/QMPortAllocator.hpp"
#include "Services/Projects/Servers/QMPortScanner.hpp"

#include <set>

namespace {

std::set<std::string> sslNames(const std::vector<QMProject>& projects) {
    std::set<std::string> names;
    for (const auto& project : projects)
        if (project.domain && project.domain->sslEnabled) names.insert(project.domain->hostname);
    return names;
}

}  // namespace

// --- Registration

void QMDaemonService::refuseFolderOfAnotherProject(const std::filesystem::path& folder,
                                                   const std::optional<QMUUID>& except,
                                                   const FoldersLookedAt* lookedAt) const {
    const QMProjectRelocation::SameFolderAs sameFolder(folder);
    for (const auto& other : config_.projects) {
        if (lookedAt) {
            auto seen = lookedAt->find(other.id);
            if (seen != lookedAt->end() && seen->second == other.path) continue;
        }
        if (other.id != except && sameFolder(other.path))
            throw QMDaemonError::operationFailed(
                QMProjectRelocation::Failure::usedByAnotherProject(folder.string(), other.name).what());
    }
}

qm::async<QMDaemonResult> QMDaemonService::addProject(std::string path, std::function<void()> undo) {
    std::filesystem::path folder(path);
    if (!detector_.isVaporProject(folder)) throw QMDaemonError::invalidProjectPath(path);
    // One folder, one project, whatever the spelling (a trailing "/", "//",
    // "/./", a link): a second record would write its port into the first's
    // .env and could trash its folder.
    refuseFolderOfAnotherProject(folder);
    FoldersLookedAt lookedAt;
    lookedAt.reserve(config_.projects.size());
    for (const auto& other : config_.projects) lookedAt.emplace(other.id, other.path);

    auto named = folder;
    if (named.filename().empty()) named = named.parent_path();  // "…/app/"
    std::string name = detector_.projectName(folder).value_or(named.filename().string());

    // The .env is read and parsed once, on the file thread: a large one
    // keeps no other command waiting.
    std::function<QMProjectDetector::Environment()> readEnvironment = [folder] {
        return QMProjectDetector::environment(folder);
    };
    auto environment = co_await onFiles(std::move(readEnvironment));
    // The databases the .env points at, asked first: the port below is chosen
    // and taken without a wait in between.
    auto references = QMEnvDatabaseReference::detect(environment.variables);
    const bool namesMySQL = std::any_of(references.begin(), references.end(),
                                        [](const auto& r) { return r.type == QMDatabaseType::mysql; });
    auto candidates = co_await database_->adoptableDatabases(std::move(references), name, folder);
    if (namesMySQL) co_await learnNameCase(QMDatabaseType::mysql);
    // Another project may have taken the folder meanwhile, added or moved
    // there (its folder stays, whoever made it).
    refuseFolderOfAnotherProject(folder, std::nullopt, &lookedAt);

    std::set<int> taken;
    for (const auto& other : config_.projects) taken.insert(static_cast<int>(other.port));
    const int port = QMPortAllocator::nextAvailable(static_cast<int>(environment.port), taken,
                                                    QMPortScanner::isPortAvailable);
    // A taken PORT moves in .env and in the record once the project is saved
    // with what the file holds (below): a stop at any moment leaves no .env
    // changed for a project that was never added.
    const auto movedPort = QMPortAllocator::applying(port, environment.variables);
    auto variables = environment.variables;

    QMProject record;
    record.id = QMUUID::random();
    record.name = name;
    record.path = folder;
    // The folder's .swift-version comes into the record, so that saving the record
    // keeps the file instead of deleting it.
    record.swiftVersion = QMSwiftVersionFile::read(folder);
    record.port = port;
    // The record travels in one message: its variables are taken, in file
    // order, as far as they fit (as the window's import takes them); .env
    // keeps every line, and the project's log says what was left.
    std::size_t bytes = 0;
    const auto kept = QMEnvironmentListBound::countFitting(variables, bytes);
    const auto leftOut = variables.size() - kept;
    variables.resize(kept);
    record.environmentVariables = std::move(variables);
    record.createdAt = qm::date::now();
    auto before = config_;
    bool adopted = adoptDatabases(record, candidates);
    // The Redis database the .env names joins the Redis records here as a new
    // one does (it takes their password), or is left out, as the project's
    // log says: the project is added all the same.
    RedisAdmission redis;
    if (adopted) {
        std::set<QMUUID> added;
        for (auto at = config_.databases.begin() + static_cast<std::ptrdiff_t>(before.databases.size());
             at != config_.databases.end(); ++at)
            added.insert(at->id);
        redis = admitRedisRecords(before.databases, config_.databases, added);
        for (const auto& [id, why] : redis.leftOut)
            if (record.redisID == id) record.redisID.reset();
        adopted = config_.databases.size() > before.databases.size();
    }

    config_.projects.push_back(record);
    co_await persistOrRestoreEnvFiles(std::move(before), {}, undo);
    // Saved: PORT moves in the record's lines readers take and in .env,
    // noted first, so that a stop before the next save is reconciled with
    // the file. The change is worked out from every line .env holds: the
    // PORT that moved may lie past those the record keeps.
    std::optional<std::string> portFailure;
    std::optional<std::string> unsaved;
    if (auto* added = project(record.id); movedPort && added) {
        const auto portLines = [](const std::vector<QMEnvironmentVariable>& list) {
            std::vector<QMEnvironmentVariable> lines;
            for (const auto& v : list)
                if (v.key == QMPortAllocator::envKey) lines.push_back(v);
            return lines;
        };
        // A PORT set meanwhile is the user's.
        if (portLines(added->environmentVariables) == portLines(record.environmentVariables)) {
            if (auto moved = QMPortAllocator::applying(port, added->environmentVariables))
                added->environmentVariables = std::move(*moved);
            std::vector<EnvFileChange> changes;
            changes.push_back({record.id, std::move(environment.variables), std::move(*movedPort)});
            auto written = co_await writeEnvFiles(std::move(changes));
            // The record keeps the file's PORT; the server still gets the free port.
            for (const auto& failure : written.failures) {
                log("couldn't move PORT to " + std::to_string(port) + ": " + failure.logged());
                portFailure = failure.reason;
            }
            unsaved = co_await save();
        }
    }
    // The .env's REDIS_URL carries the password its database took.
    std::optional<std::string> envFailure;
    try {
        bool variablesChanged = false;
        for (const auto& id : redis.tookPassword) {
            const auto* database = storedDatabase(id);
            if (!database) continue;
            // The project's log says it below, with the password it took.
            auto synced = co_await syncEnvVars(*database, false);
            variablesChanged = synced.changed || variablesChanged;
            if (synced.failure) envFailure = synced.failure;
        }
        // The answer waits for the .env it says carries the password (written
        // on the file thread before this save).
        if (variablesChanged) unsaved = co_await save();
    } catch (const std::exception& error) {
        envFailure = error.what();
    }
    if (adopted) emit(QMEvent::databasesChanged(config_.databases));
    if (adopted) co_await enforceRedisPasswords();
    emit(QMEvent::projectsChanged(config_.projects));
    if (portFailure)
        appendLog(record.id, "[Quillmere] PORT in .env couldn't be moved to " + std::to_string(port) +
                                 ", the port the server gets here (the one .env sets is taken): " + *portFailure);
    if (leftOut > 0)
        appendLog(record.id, "[Quillmere] Took " + std::to_string(kept) + " of " + std::to_string(kept + leftOut) +
                                 " variables from .env: " + QMEnvironmentListBound::inWords() +
                                 ". .env keeps all of them.");
    for (const auto& [id, why] : redis.leftOut)
        appendLog(record.id, "[Quillmere] The Redis database that .env names (REDIS_URL) wasn't linked to the project: " +
                                 why);
    for (const auto& id : redis.tookPassword)
        if (storedDatabase(id))
            appendLog(record.id, "[Quillmere] The Redis database that .env names (REDIS_URL) takes the password the "
                                 "other Redis databases here have: Redis here is one server they all share. " +
                                     (envFailure ? "REDIS_URL in .env couldn't be updated: " + *envFailure
                                                 : std::string("REDIS_URL in .env now carries it.")));
    if (unsaved) throw unsavedChange("The project was added", *unsaved);
    if (const auto* current = project(record.id)) co_return QMDaemonResult::project(*current);
    co_return QMDaemonResult::project(record);
}

qm::async<QMDaemonResult> QMDaemonService::createProject(QMProjectScaffoldOptions options) {
    // The project's mail goes where this service's catcher listens.
    options.mailPort = mailCatcher_->isRunning() ? mailCatcher_->boundPort() : configuredMailPort();
    QMProjectScaffold scaffold;
    auto folder = co_await scaffold.create(std::move(options));
    auto path = folder.string();
    // The scaffold made a new folder: a project that can't be saved leaves none behind.
    auto removeFolder = [folder] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    };
    co_return co_await addProject(std::move(path), removeFolder);
}

qm::async<QMDaemonResult> QMDaemonService::updateProject(QMProject record) {
    auto* stored = project(record.id);
    if (!stored) throw QMDaemonError::projectNotFound(record.id.uuidString());

    // Renaming and moving are commands of their own.
    record.name = stored->name;
    record.path = stored->path;
    record.bookmarkData = stored->bookmarkData;
    if (record.domain && record.domain->targetPort != record.port) record.domain->targetPort = record.port;
    // A database newly linked is given to the app as a provisioned one is:
    // its connection variables go into the record and its .env.
    for (const auto& [linked, before] : {std::pair{record.databaseID, stored->databaseID},
                                         std::pair{record.redisID, stored->redisID}}) {
        if (!linked || linked == before) continue;
        for (const auto& database : config_.databases)
            if (database.id == *linked)
                qm::env::give(record.environmentVariables, QMDatabaseService::generateEnvVars(database, stored->path),
                              database, stored->path);
    }
    // Variables that a .env line cannot hold are refused before anything
    // changes: those the change writes (one over several lines that the file
    // holds and the change leaves alone stays as it is).
    try {
        QMEnvironmentVariable::checkWritable(record.environmentVariables, stored->environmentVariables);
    } catch (const QMEnvironmentVariable::WriteError& error) {
        throw QMDaemonError::operationFailed(error.what());
    }

    // A name newly given must be free; one the project already held stays its own.
    if (record.domain && (!stored->domain || QMProxyServer::lowercased(stored->domain->hostname) !=
                                                 QMProxyServer::lowercased(record.domain->hostname)))
        refuseTakenHostname(record.domain->hostname, record.id);

    auto namesBefore = sslNames(config_.projects);
    const auto previousDomain = stored->domain;
    auto previous = stored->environmentVariables;
    auto before = config_;
    *stored = record;
    co_await saveVariables(record.id, std::move(before), std::move(previous));

    // Saved: the routes follow. A domain replaced under another name loses its route.
    if (previousDomain &&
        (!record.domain ||
         QMProxyServer::lowercased(previousDomain->hostname) != QMProxyServer::lowercased(record.domain->hostname)))
        releaseRoute(previousDomain->hostname, record.id);
    if (record.domain) proxy_->register_(record.domain->hostname, record.port, record.id);
    emit(QMEvent::projectsChanged(config_.projects));

    // The certificate follows the names that want HTTPS.
    if (sslNames(config_.projects) != namesBefore) {
        co_await refreshTLS();
        co_await emitNetworkChanged();
    }
    co_return QMDaemonResult::project(record);
}

// --- Environment variables

std::string QMDaemonService::disabledEnvVarRefusal(const std::string& key) {
    return key + " is turned off (a commented-out '# " + key +
           "=\u2026' line in .env), so the server doesn't get it, " +
           "and setting it would replace the value kept there. To replace it and turn it on, " +
           "add --enable; to keep that value, turn it on in the project's Environment tab instead.";
}


qm::async<QMDaemonResult> QMDaemonService::setEnvVar(QMUUID projectID, std::string key, std::string value,
                                                     bool enable) {
    auto* found = project(projectID);
    if (!found) throw QMDaemonError::projectNotFound(projectID.uuidString());

    // A key or value that a .env line cannot hold is refused before anything changes.
    QMEnvironmentVariable candidate;
    candidate.id = QMUUID::random();
    candidate.key = key;
    candidate.value = value;
    try {
        QMEnvironmentVariable::dotenvFileContents({candidate});
    } catch (const QMEnvironmentVariable::WriteError& error) {
        throw QMDaemonError::operationFailed(error.what());
    }

    auto before = config_;
    auto previous = found->environmentVariables;
    auto& variables = found->environmentVariables;
    // The variables readers take: a commented-out twin above or below the
    // active line is no reason to refuse, and keeps its line; a key active
    // twice changes on both lines readers take (the first and the last).
    if (const auto indices = qm::env::readIndices(variables, key); indices.empty()) {
        variables.push_back(candidate);
    } else {
        if (!variables[indices.back()].isEnabled && !enable)
            throw QMDaemonError::operationFailed(disabledEnvVarRefusal(key));
        for (const auto index : indices) {
            variables[index].isEnabled = true;
            variables[index].value = value;
        }
    }
    co_await saveVariables(projectID, std::move(before), std::move(previous));
    // Every client learns of it: a window that kept the old list would
    // otherwise write it back with its next save of the record.
    emit(QMEvent::projectsChanged(config_.projects));
    co_return QMDaemonResult::ok();
}

qm::async<QMDaemonResult> QMDaemonService::unsetEnvVar(QMUUID projectID, std::string key) {
    auto* found = project(projectID);
    if (!found) throw QMDaemonError::projectNotFound(projectID.uuidString());
    auto before = config_;
    auto previous = found->environmentVariables;
    std::erase_if(found->environmentVariables, [&](const auto& v) { return v.key == key; });
    co_await saveVariables(projectID, std::move(before), std::move(previous));
    emit(QMEvent::projectsChanged(config_.projects));
    co_return QMDaemonResult::ok();
}

qm::async<void> QMDaemonService::saveVariables(QMUUID projectID, QMProjectConfiguration before,
                                               std::vector<QMEnvironmentVariable> previous) {
    try {
        // Refused before .env changes.
        refuseGrowthPastBound(before);
    } catch (...) {
        config_ = std::move(before);
        throw;
    }
    if (!project(projectID)) throw QMDaemonError::projectNotFound(projectID.uuidString());
    // The file is written on the file thread, after every file handed to it
    // before: commands go on meanwhile, and writes of one .env keep their order.
    std::vector<EnvFileChange> changes;
    changes.push_back({projectID, std::move(previous)});
    auto written = co_await writeEnvFiles(std::move(changes));
    // Nothing was written: the record keeps what .env holds.
    if (!written.failures.empty()) throw QMDaemonError::operationFailed(written.failures.front().reason);
    co_await persistOrRestoreEnvFiles(std::move(before), std::move(written.before));
}

qm::async<void> QMDaemonService::persistOrRestoreEnvFiles(QMProjectConfiguration before,
                                                          std::vector<QMEnvSnapshot> envBefore,
                                                          std::function<void()> undo) {
    bool putBack = false;
    std::exception_ptr failure;
    try {
        co_await persistOrRestore(std::move(before), [&putBack] { putBack = true; });
    } catch (...) {
        failure = std::current_exception();
    }
    // Not saved: the files go back before the command answers.
    if (putBack) {
        std::function<bool()> restore = [files = std::move(envBefore)] {
            for (const auto& file : files) file.restore();
            return true;
        };
        co_await onFiles(std::move(restore));
        if (undo) undo();
    }
    if (failure) std::rethrow_exception(failure);
}
