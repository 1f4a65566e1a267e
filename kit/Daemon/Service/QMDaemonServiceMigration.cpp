// Importing an unpacked migration archive: the planner and the importer decide
// and merge, the service takes the merged configuration over, runs the
// database jobs, registers the imported domains and answers the report.

#include "Core/QMSupportDirectory.hpp"
#include "Daemon/Service/QMDaemonService.hpp"
#include "Protocol/QMDaemonFraming.hpp"
#include "Services/Databases/Engines/QMDatabaseService.hpp"
#include "Services/Migration/QMMigrationEngineHost.hpp"
#include "Services/Migration/QMMigrationImporter.hpp"
#include "Services/Migration/QMMigrationManifest.hpp"
#include "Services/Migration/QMMigrationPlanner.hpp"
#include "Services/Migration/QMMigrationReportFit.hpp"
#include "Services/Migration/QMMigrationStop.hpp"
#include "Services/Network/QMDNSServer.hpp"

#include <algorithm>
#include <map>
#include <functional>
#include <set>

namespace {

// The room an import's report has in its answer: a frame, less what the
// answer around it takes.
constexpr std::size_t reportBudget = qm::frame::maxFrameBytes - 64 * 1024;

// One record per database: a record the merge added for a database that a
// record here, or one added before it, already names in another spelling goes
// again, with its job; its projects link the record that stays, whose data is
// kept. `sameAs` gives the test of whether a record names a record's database.
using SameDatabase = std::function<std::function<bool(const QMDatabase&)>(const QMDatabase&)>;
void leaveOutSecondRecords(QMMigrationImporter::Merge& merge, const std::vector<QMDatabase>& stored,
                           const SameDatabase& sameAs, QMMigrationReport& report) {
    std::set<QMUUID> here;
    for (const auto& record : stored) here.insert(record.id);
    auto& merged = merge.configuration;
    std::map<QMUUID, QMUUID> kept;
    auto& databases = merged.databases;
    for (std::size_t at = 0; at < databases.size();) {
        const auto& added = databases[at];
        const auto end = databases.begin() + static_cast<std::ptrdiff_t>(at);
        auto first = here.count(added.id) ? end : std::find_if(databases.begin(), end, sameAs(added));
        if (first == end) {
            ++at;
            continue;
        }
        kept[added.id] = first->id;
        report.databases.emplace_back(added.databaseName.value_or(added.name),
                                      "Not added: the record of " + first->databaseName.value_or(first->name) +
                                          " names the same database here, and it keeps its data.",
                                      QMMigrationReport::Line::Outcome::skipped);
        databases.erase(end);
    }
    if (kept.empty()) return;
    for (auto& project : merged.projects) {
        if (project.databaseID && kept.count(*project.databaseID)) project.databaseID = kept[*project.databaseID];
        if (project.redisID && kept.count(*project.redisID)) project.redisID = kept[*project.redisID];
    }
    std::erase_if(merge.databaseJobs,
                  [&](const QMMigrationImporter::DatabaseJob& job) { return kept.count(job.databaseID) > 0; });
}

}  // namespace

qm::async<QMDaemonResult> QMDaemonService::importMigration(std::string directory, QMMigrationChoices choices) {
    using Outcome = QMMigrationReport::Line::Outcome;

    // The running MySQL server says how it compares names, before anything
    // is read.
    co_await learnNameCase(QMDatabaseType::mysql);

    // Reading the archive, finding its folders, reading their .env files and
    // probing ports grow with the archive: they run off the strand, against a
    // copy of the configuration, and the merge is stored only when nothing
    // changed the configuration meanwhile (else it is made again; after a
    // few tries, here). Archived databases are matched as the engines compare
    // names, SQLite files by what they are.
    const std::filesystem::path folder(directory);
    struct Prepared {
        QMMigrationImporter::Merge merge;
        std::optional<std::string> failure;
    };
    const bool mysqlFolds = foldsNameCase_.contains(QMDatabaseType::mysql) && foldsNameCase_.at(QMDatabaseType::mysql);
    std::shared_ptr<const QMDatabaseService> engineFiles = database_;
    const auto home = qm::homeDirectory();
    auto prepare = [folder, choices, mysqlFolds, engineFiles, home](const QMProjectConfiguration& configuration) {
        Prepared prepared;
        QMMigrationManifest manifest;
        try {
            manifest = QMMigrationManifest::load(folder);
        } catch (const QMMigrationError& error) {
            prepared.failure = error.what();
            return prepared;
        }
        const SameDatabase sameAs = [&](const QMDatabase& record) {
            return sameDatabaseTest(record, mysqlFolds, engineFiles);
        };
        // The test of one archived record is made once for all the local ones.
        std::optional<QMUUID> testedID;
        std::function<bool(const QMDatabase&)> namesArchived;
        const auto sameDatabase = [&](const QMDatabase& archived, const QMDatabase& local) {
            if (testedID != archived.id) {
                namesArchived = sameAs(archived);
                testedID = archived.id;
            }
            return namesArchived(local);
        };
        auto plan = QMMigrationPlanner::plan(manifest, folder, configuration, choices, home,
                                             QMMigrationPlanner::hasPackageManifest, sameDatabase);
        prepared.merge = QMMigrationImporter().merge(plan, configuration);
        leaveOutSecondRecords(prepared.merge, configuration.databases, sameAs, prepared.merge.report);
        return prepared;
    };
    std::optional<Prepared> prepared;
    for (int attempt = 0; attempt < 3 && !prepared; ++attempt) {
        auto snapshot = std::make_shared<const QMProjectConfiguration>(config_);
        std::function<Prepared()> work = [prepare, snapshot] { return prepare(*snapshot); };
        auto made = co_await qm::offThread(std::move(work));
        if (config_ == *snapshot) prepared = std::move(made);
    }
    if (!prepared) prepared = prepare(config_);
    if (prepared->failure) throw QMDaemonError::operationFailed(*prepared->failure);
    auto& merge = prepared->merge;
    QMMigrationReport report = std::move(merge.report);
    // Imported Redis records join the Redis records here as a new one does
    // (one without a password takes theirs), or are left out with the words
    // that say why, their projects unlinked and their jobs dropped: an import
    // never leaves the Redis server's records some with a password and some
    // without.
    RedisAdmission redis;
    {
        std::set<QMUUID> here;
        for (const auto& record : config_.databases) here.insert(record.id);
        std::set<QMUUID> broughtIn;
        std::map<QMUUID, std::string> names;
        for (const auto& record : merge.configuration.databases) {
            if (here.count(record.id)) continue;
            broughtIn.insert(record.id);
            names[record.id] = QMMigrationImporter::subject(record);
        }
        redis = admitRedisRecords(config_.databases, merge.configuration.databases, broughtIn);
        std::set<QMUUID> leftOut;
        for (const auto& [id, why] : redis.leftOut) {
            leftOut.insert(id);
            report.databases.emplace_back(names[id], "Not added: " + why, Outcome::skipped);
        }
        for (auto& project : merge.configuration.projects)
            if (project.redisID && leftOut.count(*project.redisID)) project.redisID.reset();
        std::erase_if(merge.databaseJobs,
                      [&](const QMMigrationImporter::DatabaseJob& job) { return leftOut.count(job.databaseID) > 0; });
    }

    auto before = config_;
    const bool redisAdded = std::any_of(merge.configuration.databases.begin(), merge.configuration.databases.end(),
                                        [&](const QMDatabase& d) {
                                            return d.type == QMDatabaseType::redis &&
                                                   std::none_of(before.databases.begin(), before.databases.end(),
                                                                [&](const QMDatabase& o) { return o.id == d.id; });
                                        });
    config_ = std::move(merge.configuration);
    try {
        refuseGrowthPastBound(before);
    } catch (...) {
        config_ = std::move(before);
        statusChanged();
        throw;
    }
    // The projects added, or given the archive's variables, are saved first
    // with what their .env files hold: when the configuration can't be saved,
    // nothing is imported and no file has changed. Then each .env is written
    // (noted first, so that a stop before the next save is reconciled with
    // the file) and the records take the archive's variables; a .env that
    // can't be written keeps what it holds, and so does its record, as the
    // report says. An import stopped before its .env files were written
    // brings them in when it is made again: the project is here by then,
    // with no variables, and takes the archive's.
    std::vector<QMMigrationImporter::EnvWrite> envWrites;
    for (auto& write : merge.envWrites) {
        auto* added = project(write.project);
        if (!added) continue;
        added->environmentVariables = write.previous.value_or(std::vector<QMEnvironmentVariable>{});
        envWrites.push_back(std::move(write));
    }
    co_await persistOrRestore(std::move(before));
    std::optional<std::string> unsaved;
    {
        std::vector<EnvFileChange> changes;
        for (auto& write : envWrites) {
            auto* added = project(write.project);
            // A record changed meanwhile is the user's, and so is its .env.
            if (!added || added->environmentVariables != write.previous.value_or(std::vector<QMEnvironmentVariable>{}))
                continue;
            added->environmentVariables = write.variables;
            changes.push_back({write.project, write.previous.value_or(std::vector<QMEnvironmentVariable>{})});
        }
        if (!changes.empty()) {
            auto written = co_await writeEnvFiles(std::move(changes));
            for (const auto& failure : written.failures) {
                log(failure.logged());
                const auto* added = project(failure.project);
                const auto subject = added ? added->name : failure.file.parent_path().filename().string();
                // After the project's own lines.
                auto at = std::find_if(report.projects.rbegin(), report.projects.rend(),
                                       [&](const QMMigrationReport::Line& line) { return line.subject == subject; });
                report.projects.insert(at.base(),
                                       QMMigrationReport::Line(subject,
                                                               "Its .env file wasn't written, so the project keeps "
                                                               "what it holds: " + failure.reason,
                                                               Outcome::failed));
            }
            unsaved = co_await save();
        }
    }
    emit(QMEvent::projectsChanged(config_.projects));
    emit(QMEvent::databasesChanged(config_.databases));

    // From here on a cancel stops the client restoring a dump and leaves out
    // the jobs not yet begun; the report still tells what was done.
    auto stop = std::make_shared<QMMigrationStop>();
    auto registered = migrationStops_.emplace(directory, stop);
    struct Unregister {
        std::weak_ptr<QMDaemonService> service;
        std::multimap<std::string, std::shared_ptr<QMMigrationStop>>::iterator entry;
        ~Unregister() {
            if (auto alive = service.lock()) alive->migrationStops_.erase(entry);
        }
    } unregister{weak_from_this(), registered};

    // The engines outlive the jobs even if the service goes away meanwhile.
    auto engines = database_;
    auto host = std::make_shared<QMMigrationEngineHost>(*engines, engines->dataRoot(), stop);
    std::vector<QMUUID> jobRecords;
    for (const auto& job : merge.databaseJobs) jobRecords.push_back(job.databaseID);
    auto running = QMMigrationImporter().runDatabaseJobs(std::move(merge.databaseJobs), config_.databases, host, stop);
    auto outcomes = co_await std::move(running);
    bool updated = false;
    bool databasesMade = false;
    std::set<QMUUID> notBegun;
    for (auto& outcome : outcomes) {
        report.databases.push_back(outcome.line);
        if (outcome.discard && outcome.updated) notBegun.insert(outcome.updated->id);
        if (!outcome.updated || outcome.discard) continue;
        // A record removed while the jobs ran stays removed.
        if (!storedDatabase(outcome.updated->id)) continue;
        updateDatabase(*outcome.updated);
        updated = true;
        databasesMade = true;
        emit(QMEvent::databaseChanged(*outcome.updated));
        std::optional<std::string> envFailure;
        try {
            envFailure = (co_await syncEnvVars(*outcome.updated)).failure;
        } catch (const std::exception& error) {
            envFailure = error.what();
        }
        // One project's .env that cannot take the new values ends nothing else.
        if (envFailure)
            report.databases.emplace_back(outcome.line.subject, "Its projects' .env files weren't updated: " + *envFailure,
                                          Outcome::failed);
    }

    // The records of databases a cancel left unmade go, with their projects'
    // links: the report says they were not imported, and importing the archive
    // again makes them.
    if (!notBegun.empty()) {
        std::erase_if(config_.databases, [&](const QMDatabase& d) { return notBegun.count(d.id) > 0; });
        bool unlinked = false;
        for (const auto& id : notBegun) unlinked = unlinkDatabaseFromProjects(id) || unlinked;
        updated = true;
        if (unlinked) emit(QMEvent::projectsChanged(config_.projects));
        emit(QMEvent::databasesChanged(config_.databases));
    }

    // The Redis server takes the passwords of the Redis records as they now
    // are, or the records say why it doesn't (some have one and some none).
    if (redisAdded)
        if (auto failure = co_await enforceRedisPasswords())
            report.databases.emplace_back("Redis", "The Redis server couldn't take the imported passwords: " + *failure,
                                          Outcome::failed);
    // The imported projects' REDIS_URL carries the password their database took.
    for (const auto& id : redis.tookPassword) {
        const auto* record = storedDatabase(id);
        if (!record) continue;
        const QMDatabase took = *record;
        std::string line = "It takes the password the other Redis databases here have: Redis here is one server "
                           "they all share.";
        std::optional<std::string> envFailure;
        try {
            auto synced = co_await syncEnvVars(took);
            if (synced.changed) updated = true;
            envFailure = synced.failure;
        } catch (const std::exception& error) {
            envFailure = error.what();
        }
        if (envFailure) line += " Its projects' .env files weren't updated: " + *envFailure;
        report.databases.emplace_back(QMMigrationImporter::subject(took), std::move(line), Outcome::attention);
    }

    // The databases are made and restored: the configuration keeps what they
    // are, saved or not (every domain added below saves it all again).
    if (updated) unsaved = co_await save();
    // The records now say what the jobs made: what was written down for a
    // run cut short goes. Unsaved, it stays until the look at the next start
    // finds the records saved.
    if (!unsaved)
        for (const auto& id : jobRecords) host->forgetMade(id);

    for (const auto& job : merge.domainJobs) {
        if (stop->requested()) {
            report.projects.emplace_back(job.domain.hostname, "Not added: the import was cancelled before it got here.",
                                         Outcome::skipped);
            continue;
        }
        try {
            co_await addDomain(job.projectID, job.domain.hostname, job.domain.sslEnabled);
            unsaved.reset();
        } catch (const std::exception& error) {
            report.projects.emplace_back(job.domain.hostname, std::string("Couldn't add the domain: ") + error.what(),
                                         Outcome::failed);
        }
    }

    if (!merge.domainJobs.empty()) {
        const auto port = dns_->boundPort();
        report.domainsNeedRouting = !(privileged_->isResolverConfigured(port) && privileged_->isPFRedirectCurrent());
    }
    if (unsaved) throw unsavedImport(report, databasesMade, *unsaved);
    // However many lines the archive gave, the report goes out in one answer.
    co_return QMDaemonResult::migrationImported(QMMigrationReportFit::fitted(std::move(report), reportBudget));
}

QMDaemonError QMDaemonService::unsavedImport(const QMMigrationReport& report, bool databasesMade,
                                             const std::string& reason) {
    using Outcome = QMMigrationReport::Line::Outcome;
    auto message = unsavedChange(databasesMade ? "The archive was imported and its databases were made"
                                               : "The archive was imported",
                                 reason)
                       .description();
    // The report's lines of what didn't go as asked follow, as many as a
    // message shows.
    constexpr std::size_t shown = 4096;
    std::size_t left = 0;
    bool first = true;
    for (const auto* lines : {&report.projects, &report.databases})
        for (const auto& line : *lines) {
            if (line.outcome == Outcome::done) continue;
            auto text = line.subject + ": " + line.detail;
            if (!text.ends_with('.')) text += '.';
            if (left > 0 || message.size() + text.size() > shown) {
                ++left;
                continue;
            }
            message += (first ? " What didn't go as asked: " : " ") + text;
            first = false;
        }
    if (left > 0) message += " (And " + std::to_string(left) + " more.)";
    return QMDaemonError::operationFailed(std::move(message));
}

void QMDaemonService::settleImportsCutShort() {
    const auto folder = QMMigrationEngineHost::madeFolderIn(database_->dataRoot());
    for (const auto& id : QMMigrationDatabaseHost::madeRecords(folder)) {
        const auto* stored = storedDatabase(id);
        // The next import of the archive takes it over.
        if (stored && QMMigrationImporter::isUnfinished(*stored)) continue;
        if (!stored)
            if (const auto made = QMMigrationDatabaseHost::madeEarlier(folder, id))
                log("an import cut short made the " + std::string(qm::displayName(made->type)) + " database " +
                    made->databaseName.value_or(made->name) + ", which no record names now; it was left as it is");
        QMMigrationDatabaseHost::forgetMade(folder, id);
    }
}

QMDaemonResult QMDaemonService::cancelMigrationImport(const std::string& directory) {
    auto [from, to] = migrationStops_.equal_range(directory);
    for (auto it = from; it != to; ++it) it->second->request();
    return QMDaemonResult::ok();
}
