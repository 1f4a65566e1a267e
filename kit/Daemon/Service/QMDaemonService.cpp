#include "Daemon/Service/QMDaemonService.hpp"

#include "Daemon/Process/QMDaemonLog.hpp"
#include "Models/QMConfigurationBound.hpp"
#include "Protocol/QMDaemonError.hpp"
#include "Services/Databases/Engines/QMDatabaseService.hpp"
#include "Services/Network/QMCertificateService.hpp"
#include "Services/Network/QMDNSServer.hpp"
#include "Services/Network/QMDomainService.hpp"
#include "Services/Network/QMLoopbackListener.hpp"
#include "Services/Network/QMProxyServer.hpp"
#include "Services/Network/QMRequestLogBacklog.hpp"
#include "Protocol/QMDaemonFraming.hpp"
#include "Services/Mail/QMMailAnnouncer.hpp"
#include "Services/Mail/QMMailCatch.hpp"
#include "Services/Mail/QMSMTPServer.hpp"
#include "Platform/QMTrash.hpp"
#include "Services/Projects/Servers/QMProcessManager.hpp"
#include "Services/Projects/Files/QMEnvFileWriter.hpp"
#include "Core/Process/QMDescriptorLimit.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Engines/QMDatabaseService.hpp"
#include "Services/Databases/QMScheduleTiming.hpp"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <type_traits>

namespace {

// Answers that grow with outside data (console lines, logged requests) fit
// one frame: long texts are cut, and the newest come first when not all fit.
constexpr std::size_t answerRoom = qm::frame::maxFrameBytes - 64 * 1024;
// The longest console line an answer carries whole.
constexpr std::size_t longestLineRoom = 16 * 1024;

// The text cut (at a character's start, with an ellipsis) so that its JSON
// takes at most `room` bytes.
std::string cutToRoom(const std::string& text, std::size_t room) {
    if (qm::json::toSocketText(text).size() <= room) return text;
    for (std::size_t keep = std::min(text.size(), room);; keep /= 2) {
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
        std::string cut = text.substr(0, keep) + "\u2026";
        if (keep == 0 || qm::json::toSocketText(cut).size() <= room) return cut;
    }
}

// The newest of `lines` (oldest first) that fit a frame with the times they
// were read (`times`, one per line), each cut to a bounded length; a first
// line, read when the newest of them was, counts those left out.
QMDaemonResult fittedLines(std::vector<std::string> lines, std::vector<QMDate> times) {
    std::size_t used = 0;
    std::size_t first = lines.size();
    while (first > 0) {
        auto& line = lines[first - 1];
        line = cutToRoom(line, longestLineRoom);
        const std::size_t cost = qm::json::toSocketText(line).size() + 1 +
                                 qm::json::toSocketText(times[first - 1]).size() + 1;
        if (used + cost > answerRoom - 256) break;
        used += cost;
        --first;
    }
    if (first == 0) return QMDaemonResult::logLines(std::move(lines), std::move(times));
    std::vector<std::string> fitted;
    fitted.reserve(lines.size() - first + 1);
    std::string leftOut = "[";
    leftOut += std::to_string(first);
    leftOut += first == 1 ? " earlier line" : " earlier lines";
    leftOut += " left out: too much to send at once]";
    fitted.push_back(std::move(leftOut));
    std::move(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end(), std::back_inserter(fitted));
    times.erase(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(first - 1));
    return QMDaemonResult::logLines(std::move(fitted), std::move(times));
}

// The newest of `entries` (oldest first) that fit a frame, each with its
// texts cut to a share of it that the backlog's whole length fits.
std::vector<QMLogEntry> fittedRequests(std::vector<QMLogEntry> entries) {
    const std::size_t share = answerRoom / std::max<std::size_t>(entries.size(), QMRequestLogBacklog::defaultLimit);
    std::size_t used = 0;
    std::size_t first = entries.size();
    while (first > 0) {
        auto& entry = entries[first - 1];
        std::size_t cost = qm::json::toSocketText(entry).size() + 1;
        if (cost > share) {
            entry.path = cutToRoom(entry.path, share / 2);
            if (entry.errorMessage) entry.errorMessage = cutToRoom(*entry.errorMessage, share / 4);
            if (entry.requestHeaders) {
                std::map<std::string, std::string> headers;
                for (const auto& [key, value] : *entry.requestHeaders)
                    headers.emplace(cutToRoom(key, share / 32), cutToRoom(value, share / 32));
                entry.requestHeaders = std::move(headers);
            }
            cost = qm::json::toSocketText(entry).size() + 1;
            if (cost > share) {
                entry.requestHeaders.reset();
                cost = qm::json::toSocketText(entry).size() + 1;
            }
        }
        if (used + cost > answerRoom) break;
        used += cost;
        --first;
    }
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(first));
    return entries;
}

template <class Case>
const Case* as(const QMDaemonCommand& command) {
    return std::get_if<Case>(&command.value);
}

}  // namespace

std::shared_ptr<QMDaemonService> QMDaemonService::make(qm::Executor executor, std::string version, Options options) {
    auto service = std::shared_ptr<QMDaemonService>(new QMDaemonService(std::move(executor), std::move(version),
                                                                        std::move(options)));
    service->recoverNotedChanges();
    // A Redis server of a configuration kept from before gets its passwords.
    service->enforceRedisPasswordsLater();
    return service;
}

QMDaemonService::QMDaemonService(qm::Executor executor, std::string version, Options options)
    : executor_(executor),
      strand_(boost::asio::make_strand(executor)),
      version_(std::move(version)),
      log_(options.log ? std::move(options.log) : [](std::string_view text) { qm::daemonLog(text); }),
      dnsPreferredPort_(options.dnsPort),
      mailStore_(options.mailDirectory),
      clock_(options.clock ? std::move(options.clock) : std::function<QMDate()>(qm::date::now)),
      schedulePollInterval_(options.schedulePollInterval.value_or(std::chrono::seconds(QMScheduleTiming::pollIntervalSeconds))),
      volumeRecheckDelay_(options.volumeRecheckDelay.value_or(std::chrono::seconds(2))),
      statusReconciliationInterval_(options.statusReconciliationInterval.value_or(std::chrono::seconds(5))),
      saveRetryInterval_(options.saveRetryInterval.value_or(std::chrono::seconds(2))),
      afterRenameMove_(std::move(options.afterRenameMove)),
      beforeFileWork_(std::move(options.beforeFileWork)),
      volumeWatcherFactory_(options.volumeWatcher ? std::move(options.volumeWatcher)
                                                  : QMVolumeEvents::WatcherFactory(&QMVolumeWatcher::make)),
      updateChecks_(options.updateChecksFile.value_or(QMUpdateCheckStore::defaultURL())) {
    runsSchedules_ = options.runsSchedules;
    // The ledger lets the next daemon stop the servers of one that was killed.
    processManager_ = options.processManager ? options.processManager
                                             : std::make_shared<QMProcessManager>(
                                                   executor, nullptr, QMSupportDirectory::url() / "running-servers.json");
    toolchains_ = std::make_shared<QMToolchainService>(
        executor, options.toolchainLocations.value_or(QMToolchainService::Locations::standard()));
    privileged_ = std::make_shared<QMPrivilegedHelper>(options.routing);

    auto certificateFolder = options.certificateDirectory.value_or(QMSupportDirectory::url() / "ssl");
    certificates_ = std::make_shared<QMCertificateService>(executor, certificateFolder);

    auto ports = options.proxyPorts.value_or(ProxyPorts{});
    QMProxyServer::Options proxyOptions;
    // The mail catcher's connections share the proxy's executors.
    QMSMTPServer::Options mailOptions;
    mailOptions.sessionExecutors = options.proxyConnectionExecutors;
    proxyOptions.connectionExecutors = std::move(options.proxyConnectionExecutors);
    // Each proxied connection holds two descriptors (client and project server):
    // the cap stays below what the process can hold, with room for the rest.
    proxyOptions.maxConnections =
        qm::descriptors::connectionCap(qm::descriptors::softLimit(), 2, proxyOptions.maxConnections);
    proxy_ = std::make_shared<QMProxyServer>(executor, ports.http, ports.tls, std::move(proxyOptions));
    // The responder answers exactly the names that have a proxy route at the moment
    // of the question; the route table never waits.
    std::weak_ptr<QMProxyServer> weakProxy = proxy_;
    dns_ = std::make_shared<QMDNSServer>(executor, dnsPreferredPort_, [weakProxy](const std::string& name) {
        auto proxy = weakProxy.lock();
        return proxy && proxy->port(name).has_value();
    });
    domains_ = std::make_shared<QMDomainService>(proxy_, certificates_);
    database_ = std::make_shared<QMDatabaseService>(executor, options.databaseRoot.value_or(QMSupportDirectory::url()));
    if (options.engineExitLimit) {
        QMDatabaseService::Timing timing;
        timing.engineExitLimit = *options.engineExitLimit;
        database_->setTiming(timing);
    }
    mailCatcher_ = QMSMTPServer::create(executor, options.mailPort, std::move(mailOptions));
    // Caught mail is on disk before the sender hears it was taken; what can't
    // be saved is refused for now, and the sender tries again.
    qm::mail::keepCaughtMail(*mailCatcher_, mailStore_, log_);
    mailAnnouncer_ = std::make_shared<QMMailAnnouncer>(mailStore_);
    trash_ = options.trash ? options.trash : QMTrash::standard();

    if (options.persistence)
        persistence_ = options.persistence;
    else if (options.configuration)
        persistence_ = std::make_shared<QMPersistenceService>(testScratchDirectory("qm-daemon") / "config.json");
    else
        persistence_ = std::make_shared<QMPersistenceService>(QMPersistenceService::defaultConfigURL());

    journal_ = QMChangeJournal(persistence_->configURL().parent_path() / "changes-under-way.json");
    saves_ = std::make_shared<SaveQueue>();
    config_ = options.configuration ? std::move(*options.configuration) : loadPersistedConfig(*persistence_, log_);
}

QMDaemonService::~QMDaemonService() {
    // What the file thread was handed is written before the service goes.
    files_.join();
}

QMProjectConfiguration QMDaemonService::loadPersistedConfig(QMPersistenceService& persistence,
                                                            const std::function<void(std::string_view)>& log) {
    try {
        return persistence.load();
    } catch (const QMPersistenceService::LoadError& error) {
        if (error.kind() == QMPersistenceService::LoadError::Kind::unreadable) {
            std::string kept = error.backupURL() ? "preserved a copy at " + error.backupURL()->string()
                                                 : std::string("(backup failed)");
            log("config.json couldn't be loaded (" + error.underlyingDescription() + "); " + kept +
                " and started with empty state.");
        }
    } catch (const std::exception& error) {
        log(std::string("unexpected error loading config.json \u2014 ") + error.what());
    }
    return QMProjectConfiguration{};
}

std::filesystem::path QMDaemonService::testScratchDirectory(const std::string& name) {
    std::error_code ignored;
    auto temporary = std::filesystem::temp_directory_path(ignored);
    if (temporary.empty()) temporary = "/tmp";
    return temporary / "quillmere-tests" / std::to_string(::getpid()) / (name + "-" + QMUUID::random().uuidString());
}

// The newest configuration handed over and not written yet, and what became
// of the last write (the file thread's alone).
struct QMDaemonService::SaveQueue {
    std::mutex mutex;
    std::shared_ptr<const QMProjectConfiguration> newest;
    std::uint64_t newestGeneration = 0;
    std::uint64_t written = 0;
    std::optional<std::string> lastFailure;

    // On the file thread: writes the newest configuration unless a write
    // that covers `generation` came first; what came of that write.
    std::optional<std::string> write(std::uint64_t generation, QMPersistenceService& persistence) {
        if (written >= generation) return lastFailure;
        std::shared_ptr<const QMProjectConfiguration> configuration;
        std::uint64_t covered = 0;
        {
            std::lock_guard lock(mutex);
            configuration = std::move(newest);
            covered = newestGeneration;
        }
        if (!configuration) return lastFailure;
        try {
            persistence.save(*configuration);
            lastFailure.reset();
        } catch (const std::exception& error) {
            lastFailure = error.what();
        }
        written = covered;
        return lastFailure;
    }
};

std::optional<std::string> QMDaemonService::saveNow() {
    statusChanged();
    try {
        persistence_->save(config_);
    } catch (const std::exception& error) {
        log(std::string("couldn't save config.json: ") + error.what());
        savePending_ = true;
        failedGeneration_ = saveGeneration_;
        return std::string(error.what());
    }
    journal_.saved();
    return std::nullopt;
}

qm::async<std::optional<std::string>> QMDaemonService::save(std::shared_ptr<const QMProjectConfiguration>* taken) {
    statusChanged();
    const auto generation = ++saveGeneration_;
    const auto notesCovered = journal_.mark();
    {
        auto snapshot = std::make_shared<const QMProjectConfiguration>(config_);
        if (taken) *taken = snapshot;
        std::lock_guard lock(saves_->mutex);
        saves_->newest = std::move(snapshot);
        saves_->newestGeneration = generation;
    }
    std::function<std::optional<std::string>()> write = [queue = saves_, persistence = persistence_, generation] {
        return queue->write(generation, *persistence);
    };
    auto failure = co_await onFiles(std::move(write));
    if (failure) {
        // Once a change waits to be saved, the tries after it are not logged.
        if (!savePending_) log("couldn't save config.json: " + *failure);
        savePending_ = true;
        failedGeneration_ = std::max(failedGeneration_, generation);
        retrySavesLater();
        co_return failure;
    }
    // A save handed over after one that failed writes its change too.
    if (savePending_ && generation > failedGeneration_) {
        savePending_ = false;
        log("saved config.json with the changes that couldn't be saved before");
        cancelBackgroundTask(saveRetryTask_);
    }
    journal_.saved(notesCovered);
    co_return std::nullopt;
}

namespace {

std::vector<QMEnvironmentVariable> linesOf(const std::vector<QMEnvironmentVariable>& variables, const std::string& key) {
    std::vector<QMEnvironmentVariable> lines;
    for (const auto& v : variables)
        if (v.key == key) lines.push_back(v);
    return lines;
}

// The key's entries become `lines`, where its first entry was (at the end
// when it had none); the other keys stay as they are.
void replaceLines(std::vector<QMEnvironmentVariable>& variables, const std::string& key,
                  const std::vector<QMEnvironmentVariable>& lines) {
    const auto first = std::find_if(variables.begin(), variables.end(), [&](const auto& v) { return v.key == key; });
    const auto at = static_cast<std::size_t>(first - variables.begin());
    std::erase_if(variables, [&](const auto& v) { return v.key == key; });
    variables.insert(variables.begin() + static_cast<std::ptrdiff_t>(std::min(at, variables.size())), lines.begin(),
                     lines.end());
}

}  // namespace

qm::async<QMDaemonService::EnvFilesWritten> QMDaemonService::writeEnvFiles(std::vector<EnvFileChange> changes) {
    EnvFilesWritten outcome;
    struct Pending {
        QMUUID project;
        std::filesystem::path folder;
        std::vector<QMEnvironmentVariable> previous;
        std::vector<QMEnvironmentVariable> variables;
        std::set<std::string> keys;
        QMChangeJournal::Entry note;
        std::optional<std::string> failure;
        bool namesFile = false;
    };
    // A change not written: the record takes back the lines of the keys it
    // wrote, where they are still what it wrote; other changes made meanwhile stay.
    auto giveUp = [this, &outcome](Pending& item) {
        if (auto* current = project(item.project)) {
            bool undone = false;
            for (const auto& key : item.keys) {
                if (linesOf(current->environmentVariables, key) != linesOf(item.variables, key)) continue;
                replaceLines(current->environmentVariables, key, linesOf(item.previous, key));
                undone = true;
            }
            if (undone) statusChanged();
        }
        outcome.failures.push_back({item.project, item.folder / ".env", std::move(*item.failure), item.namesFile});
    };
    // Every change is noted before the first file is written: a save made by
    // another command while one file is written may carry the records of all
    // of them, and each must be noted by then.
    std::vector<Pending> pending;
    for (auto& change : changes) {
        const auto* owner = project(change.project);
        if (!owner) continue;
        Pending item{change.project, owner->path, std::move(change.previous),
                     change.written ? std::move(*change.written) : owner->environmentVariables, {}, {}, {}};
        item.keys = QMEnvironmentVariable::touchedKeys(item.previous, item.variables);
        item.keys.merge(QMEnvironmentVariable::removedKeys(item.previous, item.variables));
        if (item.keys.empty()) continue;
        item.note = {QMChangeJournal::Entry::Kind::writeEnv, change.project, {}};
        for (const auto& key : item.keys) item.note.name += (item.note.name.empty() ? "" : "\n") + key;
        try {
            noteChange(item.note);
        } catch (const std::exception& error) {
            // Given up at once: no save may carry what was never noted.
            item.failure = error.what();
            giveUp(item);
            continue;
        }
        pending.push_back(std::move(item));
    }
    for (auto& item : pending) {
        struct Written {
            std::optional<QMEnvSnapshot> before;
            std::optional<std::string> failure;
            bool namesFile = false;
        };
        std::function<Written()> write = [folder = item.folder, variables = item.variables,
                                          previous = item.previous] {
            Written written;
            written.before.emplace(folder);
            std::error_code error;
            try {
                QMEnvFileWriter::write(variables, previous, folder, 3, error);
            } catch (const std::exception& refusal) {
                written.failure = refusal.what();
                return written;
            }
            if (error) {
                written.failure = "Couldn't write " + (folder / ".env").string() + ": " + error.message();
                written.namesFile = true;
            } else {
                written.before->changed();
            }
            return written;
        };
        auto written = co_await onFiles(std::move(write));
        // Settled, the note stays until a save of the configuration as it
        // is now succeeds.
        settleChange(item.note);
        item.failure = std::move(written.failure);
        item.namesFile = written.namesFile;
        if (!item.failure)
            outcome.before.push_back(std::move(*written.before));
        else
            giveUp(item);
    }
    co_return outcome;
}

void QMDaemonService::recoverNotedChanges() {
    auto entries = journal_.takeOver();
    if (!journal_.damage().empty()) log("ignored the notes of changes under way: " + journal_.damage());
    bool changed = false;
    std::vector<QMChangeJournal::Entry> databaseChanges;
    for (const auto& entry : entries) {
        if (entry.kind == QMChangeJournal::Entry::Kind::renameProject)
            changed = recoverRename(entry) || changed;
        else if (entry.kind == QMChangeJournal::Entry::Kind::writeEnv)
            changed = recoverEnvWrite(entry) || changed;
        else
            databaseChanges.push_back(entry);
    }
    changed = recoverDatabaseChanges(databaseChanges) || changed;
    // Saved, the notes go; unsaved, they stay until a save succeeds.
    if (changed)
        saveNow();
    else
        journal_.saved();
}

void QMDaemonService::noteChange(const QMChangeJournal::Entry& entry) {
    try {
        journal_.note(entry);
    } catch (const std::length_error& error) {
        throw QMDaemonError::operationFailed(std::string("That change wasn't made: ") + error.what() +
                                             "; try again once they are done.");
    } catch (const std::exception& error) {
        log(std::string("couldn't write ") + journal_.file().string() + ": " + error.what());
        throw QMDaemonError::operationFailed(std::string("Couldn't save the configuration: ") + error.what());
    }
}

void QMDaemonService::persist() {
    auto saving = [](std::shared_ptr<QMDaemonService> service) -> qm::async<void> { co_await service->save(); };
    boost::asio::co_spawn(strand_, saving(shared_from_this()), boost::asio::detached);
}

qm::async<void> QMDaemonService::persistOrRestore(QMProjectConfiguration before, std::function<void()> undo) {
    std::optional<QMDaemonError> refusal;
    try {
        refuseGrowthPastBound(before);
    } catch (const QMDaemonError& error) {
        refusal = error;
    }
    if (refusal) {
        config_ = std::move(before);
        statusChanged();
        if (undo) undo();
        throw *refusal;
    }
    std::shared_ptr<const QMProjectConfiguration> saved;
    auto unsaved = co_await save(&saved);
    if (!unsaved) co_return;
    // Another change came while this one was written: both stay, and the next
    // save that succeeds writes them.
    if (config_ != *saved) throw unsavedChange("The change was made", *unsaved);
    config_ = std::move(before);
    statusChanged();
    if (undo) undo();
    throw QMDaemonError::operationFailed("Couldn't save the configuration: " + *unsaved);
}

namespace {

QMDaemonError pastTheBound() {
    return QMDaemonError::operationFailed("That change wasn't made: " + QMConfigurationBound::inWords() +
                                          " (as they are sent to the window), and it would take them past that.");
}

}  // namespace

void QMDaemonService::refuseGrowthPastBound(const QMProjectConfiguration& before) const {
    const auto after = boundMeasure_.bytes(config_.projects, config_.databases);
    // The room other changes hold counts: their records come too.
    if (static_cast<std::int64_t>(after) + heldRoom_ <= static_cast<std::int64_t>(QMConfigurationBound::maxBytes))
        return;
    // A configuration stored larger than the bound may still shrink.
    if (after > boundMeasure_.bytes(before.projects, before.databases)) throw pastTheBound();
}

std::unique_ptr<QMDaemonService::RoomHeld> QMDaemonService::holdRoomFor(const std::vector<QMProject>& projects,
                                                                         const std::vector<QMDatabase>& databases) {
    const auto now = static_cast<std::int64_t>(boundMeasure_.bytes(config_.projects, config_.databases));
    auto after = now;
    for (const auto& record : projects) {
        after += static_cast<std::int64_t>(QMConfigurationBound::projectBytes(record));
        for (const auto& stored : config_.projects)
            if (stored.id == record.id) after -= static_cast<std::int64_t>(boundMeasure_.projectBytes(stored));
    }
    for (const auto& record : databases) {
        after += static_cast<std::int64_t>(QMConfigurationBound::databaseBytes(record));
        for (const auto& stored : config_.databases)
            if (stored.id == record.id) after -= static_cast<std::int64_t>(boundMeasure_.databaseBytes(stored));
    }
    // A change that grows the records passes the bound when it would take them,
    // with the room other changes hold, past it.
    if (after > now && after + heldRoom_ > static_cast<std::int64_t>(QMConfigurationBound::maxBytes))
        throw pastTheBound();
    return std::make_unique<RoomHeld>(*this, std::max<std::int64_t>(after - now, 0));
}

QMDaemonError QMDaemonService::unsavedChange(std::string_view done, const std::string& reason) {
    return QMDaemonError::operationFailed(std::string(done) + ", but the configuration couldn't be saved (" + reason +
                                          "); it is saved with the next change that can be.");
}

void QMDaemonService::restartServerLater(const QMUUID& projectID) {
    auto restart = [](std::shared_ptr<QMDaemonService> service, QMUUID id) -> qm::async<void> {
        try {
            co_await service->startServer(id);
        } catch (const std::exception&) {
            // The start published its own error record.
        }
    };
    boost::asio::co_spawn(strand_, restart(shared_from_this(), projectID), boost::asio::detached);
}

void QMDaemonService::emit(QMEvent event) {
    const auto kind = event.kind();
    // What is announced changed the status too (console lines and requests aside).
    if (kind != QMEventKind::logs) statusChanged();
    if (eventInterest_->wants(kind)) events_->yield(std::move(event));
}

void QMDaemonService::log(std::string_view message) const { log_(message); }

QMProject* QMDaemonService::project(const QMUUID& id) {
    for (auto& project : config_.projects)
        if (project.id == id) return &project;
    return nullptr;
}

QMServer QMDaemonService::placeholderServer(const QMUUID& projectID) {
    QMServer server;
    server.id = projectID;
    server.status = QMServerStatus::stopped;
    auto* found = project(projectID);
    server.port = found ? found->port : 8080;
    return server;
}

std::string QMDaemonService::unavailableText(std::string_view commandName) {
    return std::string(commandName) + " isn't available in this daemon yet.";
}

// --- Bootstrap and shutdown

qm::async<void> QMDaemonService::bootstrap() {
    auto self = shared_from_this();
    // Each step looks whether a stop was asked for before it begins; what the
    // steps before it started is left for `shutdown` to stop.
    auto work = [](std::shared_ptr<QMDaemonService> service) -> qm::async<void> {
        if (service->stopping_) co_return;
        co_await service->database_->reapOrphanedProcesses();
        service->settleImportsCutShort();
        if (service->stopping_) co_return;
        co_await service->processManager_->stopLeftoverServers();
        if (service->stopping_) co_return;
        co_await service->startNetworkServices();
        if (service->stopping_) co_return;
        co_await service->autoStartProjects();
        if (service->stopping_) co_return;
        service->startStatusReconciliation();
        service->watchProjectVolumes();
        if (service->runsSchedules_) {
            service->startBackupSchedule();
            service->startUpdateCheckSchedule();
        }
        co_await service->inMailTurn(service->startMailCatcher());
    };
    auto counted = [](std::shared_ptr<QMDaemonService> service, qm::async<void> steps) -> qm::async<void> {
        service->startBegan();
        std::exception_ptr failure;
        try {
            co_await std::move(steps);
        } catch (...) {
            failure = std::current_exception();
        }
        service->startEnded();
        if (failure) std::rethrow_exception(failure);
    };
    auto operation = counted(self, work(self));
    co_await qm::onStrand(strand_, std::move(operation));
}

void QMDaemonService::stopBootstrap() { stopping_ = true; }

qm::async<void> QMDaemonService::shutdown() {
    auto self = shared_from_this();
    auto work = [](std::shared_ptr<QMDaemonService> service) -> qm::async<void> {
        service->stopping_ = true;
        // A start under way either launches nothing now or stops what it
        // launched; one that finished has its server in the records below.
        co_await service->waitForStartsToEnd();
        service->cancelBackgroundTasks();
        co_await service->inMailTurn(service->stopMailCatcher());
        co_await service->stopNetworkServices();
        try {
            co_await service->database_->stopAll();
        } catch (const std::exception& error) {
            service->log_(std::string("engines did not stop cleanly: ") + error.what());
        }
        std::vector<QMUUID> ids;
        for (const auto& [id, server] : service->servers_) ids.push_back(id);
        for (const auto& id : ids) {
            // The coming exit is not a crash: nobody reports it.
            service->cancelServerExitMonitor(id);
            co_await service->processManager_->stopServer(id);
        }
        // A server the records no longer name (its record went while it still
        // ran) goes too, and so do those of a killed daemon when the bootstrap
        // stopped before it got to them: the ledger of running servers ends empty.
        for (auto& [id, monitor] : service->serverExitTasks_) {
            monitor.cancelled->store(true);
            monitor.termination->interrupt();
        }
        service->serverExitTasks_.clear();
        co_await service->processManager_->stopAllServers();
        co_await service->processManager_->stopLeftoverServers();
        // A change that couldn't be saved when it was made is saved now, if it can be.
        if (service->savePending_) co_await service->save();
        service->cancelBackgroundTask(service->saveRetryTask_);
    };
    auto operation = work(std::move(self));
    co_await qm::onStrand(strand_, std::move(operation));
}

// --- Command routing

qm::async<QMDaemonResult> QMDaemonService::handle(QMDaemonCommand command) {
    auto self = shared_from_this();
    auto work = [](std::shared_ptr<QMDaemonService> service, QMDaemonCommand command) -> qm::async<QMDaemonResult> {
        try {
            co_return co_await service->route(std::move(command));
        } catch (const QMDaemonError& error) {
            co_return QMDaemonResult::failure(error);
        } catch (const std::exception& error) {
            co_return QMDaemonResult::failure(QMDaemonError::operationFailed(qm::listener::errorText(error)));
        }
    };
    auto operation = work(std::move(self), std::move(command));
    co_return co_await qm::onStrand(strand_, std::move(operation));
}

qm::async<QMDaemonResult> QMDaemonService::route(QMDaemonCommand command) {
    using C = QMDaemonCommand;
    if (as<C::ListProjects>(command)) co_return QMDaemonResult::projects(config_.projects);
    if (auto* c = as<C::GetProject>(command)) {
        auto* found = project(c->id);
        if (!found) throw QMDaemonError::projectNotFound(c->id.uuidString());
        co_return QMDaemonResult::project(*found);
    }
    if (auto* c = as<C::AddProject>(command)) co_return co_await addProject(c->path);
    if (auto* c = as<C::CreateProject>(command)) co_return co_await createProject(c->_0);
    if (auto* c = as<C::UpdateProject>(command)) co_return co_await updateProject(c->_0);
    if (as<C::ListDatabases>(command)) co_return QMDaemonResult::databases(config_.databases);
    if (as<C::RemoveProject>(command) || as<C::RenameProject>(command) || as<C::RelocateProject>(command) ||
        as<C::CleanBuildFolder>(command))
        co_return co_await routeLifecycle(command);
    if (as<C::ListMail>(command) || as<C::GetMail>(command) || as<C::DeleteMail>(command) ||
        as<C::ClearMail>(command) || as<C::ConfigureMail>(command))
        co_return co_await routeMail(command);

    if (auto* c = as<C::StartServer>(command)) co_return co_await startServer(c->projectID);
    if (auto* c = as<C::StopServer>(command)) {
        auto id = c->projectID;
        co_await stopServerProcess(id);
        updateServer(placeholderServer(id));
        co_return QMDaemonResult::ok();
    }
    if (auto* c = as<C::RestartServer>(command)) {
        auto id = c->projectID;
        co_await stopServerProcess(id);
        co_return co_await startServer(id);
    }
    if (auto* c = as<C::GetServerStatus>(command)) {
        auto found = servers_.find(c->projectID);
        co_return QMDaemonResult::server(found != servers_.end() ? found->second : placeholderServer(c->projectID));
    }

    if (as<C::StartDNS>(command)) {
        co_await dns_->start(std::nullopt);
        co_await emitNetworkChanged();
        co_return QMDaemonResult::ok();
    }
    if (as<C::StopDNS>(command)) {
        co_await dns_->stop();
        co_await emitNetworkChanged();
        co_return QMDaemonResult::ok();
    }
    if (as<C::StartProxy>(command)) {
        std::optional<QMDaemonError> failure;
        try {
            co_await startProxy(false);
        } catch (const QMDaemonError& error) {
            failure = error;
        }
        // A stop took the HTTPS listener down with the proxy: it comes back
        // with it, with the certificate of the current domains.
        if (!failure && !proxy_->isTLSRunning()) co_await refreshTLS();
        co_await emitNetworkChanged();
        if (failure) throw *failure;
        co_return QMDaemonResult::ok();
    }
    if (as<C::StopProxy>(command)) {
        proxyStartError_.reset();
        co_await proxy_->stop();
        co_await emitNetworkChanged();
        co_return QMDaemonResult::ok();
    }
    if (as<C::EnableTestRouting>(command)) co_return co_await enableTestRouting();
    if (as<C::DisableTestRouting>(command)) co_return co_await disableTestRouting();
    if (auto* c = as<C::AddDomain>(command)) co_return co_await addDomain(c->projectID, c->hostname, c->ssl);
    if (auto* c = as<C::RemoveDomain>(command)) co_return co_await removeDomain(c->projectID);

    if (auto* c = as<C::GetEnvVars>(command)) {
        auto* found = project(c->projectID);
        if (!found) throw QMDaemonError::projectNotFound(c->projectID.uuidString());
        co_return QMDaemonResult::envVars(found->environmentVariables);
    }
    if (auto* c = as<C::SetEnvVar>(command))
        co_return co_await setEnvVar(c->projectID, c->key, c->value, c->enable.value_or(false));
    if (auto* c = as<C::UnsetEnvVar>(command)) co_return co_await unsetEnvVar(c->projectID, c->key);

    if (as<C::Status>(command)) {
        auto status = co_await currentStatus();
        co_return QMDaemonResult::status(*status);
    }
    if (as<C::Health>(command)) co_return QMDaemonResult::health(co_await healthReport());
    if (auto* c = as<C::Logs>(command)) {
        auto* server = std::get_if<QMServiceRef::Server>(&c->service.value);
        if (!server)
            co_return QMDaemonResult::failure(
                QMDaemonError::operationFailed("Logs are only available for project servers."));
        std::vector<std::string> lines;
        std::vector<QMDate> times;
        auto buffer = logBuffers_.find(server->projectID);
        if (buffer != logBuffers_.end() && c->lines > 0) {
            lines = buffer->second.last(static_cast<std::size_t>(c->lines));
            times = buffer->second.lastTimes(static_cast<std::size_t>(c->lines));
        }
        co_return fittedLines(std::move(lines), std::move(times));
    }
    if (auto* c = as<C::RequestLog>(command))
        co_return QMDaemonResult::requestLog(fittedRequests(requestBacklog_->entries(c->projectID)));
    // The socket server answers these itself; sent straight here they only succeed.
    if (as<C::Subscribe>(command) || as<C::Unsubscribe>(command) || as<C::Ping>(command) ||
        as<C::ShutdownDaemon>(command))
        co_return QMDaemonResult::ok();

    if (auto result = co_await routeDatabaseCommand(command)) co_return std::move(*result);

    if (auto* c = as<C::ImportMigration>(command)) co_return co_await importMigration(c->directory, c->choices);
    if (auto* c = as<C::CancelMigrationImport>(command)) co_return cancelMigrationImport(c->directory);

    // A command this daemon does not carry out.
    auto name = std::visit([](const auto& c) { return std::decay_t<decltype(c)>::caseName; }, command.value);
    co_return QMDaemonResult::failure(QMDaemonError::operationFailed(unavailableText(name)));
}
