// Project registration and environment variables of the daemon service.

#include "Daemon/Service/QMDaemonService.hpp"
#include "Services/Mail/QMSMTPServer.hpp"
#include "Daemon/Service/QMEnvSnapshot.hpp"

#include "Models/Env/QMEnvironmentListBound.hpp"
#include "Protocol/QMDaemonError.hpp"
#include "Services/Databases/Engines/QMDatabaseService.hpp"
#include "Services/Network/QMProxyServer.hpp"
#include "Services/Projects/Files/QMEnvFileWriter.hpp"
#include "Services/Projects/Files/QMSwiftVersionFile.hpp"
#include "Services/Projects/Scaffold/QMProjectScaffold.hpp"
#include "Services/Projects/Servers/QMPortAllocator.hpp"

#include <set>

namespace {

constexpr int envBackupsKept = 3;

std::set<std::string> sslNames(const std::vector<QMProject>& projects) {
    std::set<std::string> names;
    for (const auto& project : projects)
        if (project.domain && project.domain->sslEnabled) names.insert(project.domain->hostname);
    return names;
}

}  // namespace

// --- Registration

qm::async<QMDaemonResult> QMDaemonService::addProject(std::string path, std::function<void()> undo) {
    std::filesystem::path folder(path);
    if (!detector_.isVaporProject(folder)) throw QMDaemonError::invalidProjectPath(path);

    auto named = folder;
    if (named.filename().empty()) named = named.parent_path();  // "…/app/"
    std::string name = detector_.projectName(folder).value_or(named.filename().string());

    // The databases the .env points at, asked first: the port below is chosen
    // and taken without a wait in between.
    auto references = QMEnvDatabaseReference::detect(detector_.environmentVariables(folder));
    auto candidates = co_await database_->adoptableDatabases(std::move(references), name);

    std::set<int> taken;
    for (const auto& other : config_.projects) taken.insert(static_cast<int>(other.port));
    auto [port, variables] = QMPortAllocator::registerProject(
        folder, static_cast<int>(detector_.detectPort(folder)), detector_.environmentVariables(folder), taken);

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
    const bool adopted = adoptDatabases(record, candidates);
    if (adopted) {
        try {
            const std::vector<QMDatabase> added(config_.databases.begin() + static_cast<std::ptrdiff_t>(before.databases.size()),
                                                config_.databases.end());
            checkRedisPasswords(before.databases, added);
        } catch (const QMDaemonError&) {
            config_ = std::move(before);
            if (undo) undo();
            throw;
        }
    }

    config_.projects.push_back(record);
    persistOrRestore(std::move(before), undo);
    if (adopted) emit(QMEvent::databasesChanged(config_.databases));
    if (adopted) co_await enforceRedisPasswords();
    emit(QMEvent::projectsChanged(config_.projects));
    if (leftOut > 0)
        appendLog(record.id, "[Quillmere] Took " + std::to_string(kept) + " of " + std::to_string(kept + leftOut) +
                                 " variables from .env: " + QMEnvironmentListBound::inWords() +
                                 ". .env keeps all of them.");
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
    // Variables that a .env line cannot hold are refused before anything changes.
    try {
        QMEnvironmentVariable::dotenvFileContents(record.environmentVariables);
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
    saveVariables(*stored, std::move(before), previous);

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

namespace {

// Writes the project's variables into its .env. When the file cannot hold one
// of them (a variable stored before the rules), or cannot be written at all (a
// full disk), the record goes back to what it was, so memory and file agree,
// and the command fails saying why.
void writeEnvFile(QMProject& project, const std::vector<QMEnvironmentVariable>& previous) {
    std::error_code failure;
    try {
        QMEnvFileWriter::write(project.environmentVariables, previous, project.path, envBackupsKept, failure);
    } catch (const QMEnvironmentVariable::WriteError& error) {
        project.environmentVariables = previous;
        throw QMDaemonError::operationFailed(error.what());
    }
    if (failure) {
        project.environmentVariables = previous;
        throw QMDaemonError::operationFailed("Couldn't write " + (project.path / ".env").string() + ": " +
                                             failure.message());
    }
}

}  // namespace

QMDaemonResult QMDaemonService::setEnvVar(const QMUUID& projectID, const std::string& key, const std::string& value,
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
    auto existing = std::find_if(variables.begin(), variables.end(), [&](const auto& v) { return v.key == key; });
    if (existing == variables.end()) {
        variables.push_back(candidate);
    } else {
        if (!existing->isEnabled && !enable) throw QMDaemonError::operationFailed(disabledEnvVarRefusal(key));
        existing->isEnabled = true;
        existing->value = value;
    }
    saveVariables(*found, std::move(before), previous);
    return QMDaemonResult::ok();
}

QMDaemonResult QMDaemonService::unsetEnvVar(const QMUUID& projectID, const std::string& key) {
    auto* found = project(projectID);
    if (!found) throw QMDaemonError::projectNotFound(projectID.uuidString());
    auto before = config_;
    auto previous = found->environmentVariables;
    std::erase_if(found->environmentVariables, [&](const auto& v) { return v.key == key; });
    saveVariables(*found, std::move(before), previous);
    return QMDaemonResult::ok();
}

void QMDaemonService::saveVariables(QMProject& project, QMProjectConfiguration before,
                                    const std::vector<QMEnvironmentVariable>& previous) {
    const QMEnvSnapshot envBefore(project.path);
    try {
        // Refused before .env changes.
        refuseGrowthPastBound(before);
        writeEnvFile(project, previous);
    } catch (...) {
        config_ = std::move(before);
        throw;
    }
    persistOrRestore(std::move(before), [&] { envBefore.restore(); });
}
