/*
 * Works out what an import changes: a new configuration, report lines, and lists of database, .env
 * and domain work left for later. Databases are merged first and fill a map from archived to local
 * ids; the project pass needs that map for its links and picks ports against the project list as
 * it grows. A last pass points SQLite records at project folders here, so it must follow both. A
 * refused database becomes a failed line in the report, not an error, and the merge goes on with
 * the next one.
 */
#include "Services/Migration/QMMigrationImporter.hpp"

#include "Core/Text/QMText.hpp"
#include "Models/Env/QMSQLiteProjectFile.hpp"
#include "Services/Databases/Engines/QMNewDatabaseSQL.hpp"
#include "Services/Projects/Servers/QMPortAllocator.hpp"
#include "Services/Projects/Servers/QMPortScanner.hpp"

#include <algorithm>
#include <climits>
#include <map>
#include <set>

namespace {

using Line = QMMigrationReport::Line;
using Outcome = QMMigrationReport::Line::Outcome;
using Kind = QMMigrationPlan::ProjectDisposition::Kind;

// Only an absent local value is filled. A local value of false or 0 counts as set, since the test
// is on the optional and not on what it holds, so a setting switched off here stays off.
template <class T>
void takeWhenMissing(std::optional<T>& local, const std::optional<T>& archived) {
    if (!local) local = archived;
}

// A value outside the range of int becomes 0 instead of wrapping to an unrelated port: 4294967376,
// which is 2^32 + 80, would otherwise be narrowed to 80. Values that fit an int pass unchanged,
// even above 65535.
int asPort(std::int64_t port) { return port >= INT_MIN && port <= INT_MAX ? static_cast<int>(port) : 0; }

// Why the variables, changed from `previous`, cannot be written to a .env
// file; none when they can.
std::optional<std::string> unwritable(const std::vector<QMEnvironmentVariable>& variables,
                                      const std::optional<std::vector<QMEnvironmentVariable>>& previous = {}) {
    // The check reports by throwing. The error is turned into a value here so that merge can put
    // its text in a report line and go on with the next project.
    try {
        QMEnvironmentVariable::checkWritable(variables, previous);
    } catch (const QMEnvironmentVariable::WriteError& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// An id without an entry in the map, such as that of a refused database, gives none. The archive's
// own id is never passed through, as it could mean nothing here or name another record.
std::optional<QMUUID> remapped(const std::optional<QMUUID>& id, const std::map<QMUUID, QMUUID>& map) {
    if (!id) return std::nullopt;
    auto it = map.find(*id);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

}  // namespace

bool QMMigrationImporter::defaultPortTest(int port) { return QMPortScanner::isPortAvailable(port); }

// The error text is itself the marker, compared exactly. If the wording of unfinishedImport
// changes, records already stored with the old wording are no longer recognised, and the next
// import treats them as finished databases whose data is kept.
bool QMMigrationImporter::isUnfinished(const QMDatabase& record) {
    return record.errorMessage && *record.errorMessage == unfinishedImport;
}

QMMigrationImporter::Merge QMMigrationImporter::merge(const QMMigrationPlan& plan,
                                                      const QMProjectConfiguration& configuration,
                                                      const PortTest& isPortAvailable,
                                                      const QMProjectDetector& detector) const {
    Merge result;
    result.configuration = configuration;
    // Both references point into the result's copy, not at the caller's configuration. The id and
    // port checks below therefore also see records added earlier in the same merge.
    auto& projects = result.configuration.projects;
    auto& databases = result.configuration.databases;

    // Databases first, so that projects can be pointed at their local ids.
    std::map<QMUUID, QMUUID> databaseIDs;
    for (const auto& item : plan.databases) {
        const QMUUID archivedID = item.exported.record.id;
        if (item.disposition.kind == QMMigrationPlan::DatabaseDisposition::Kind::existing) {
            // Linked before the unfinished check because both ways out of this branch keep the
            // local record's id.
            databaseIDs[archivedID] = item.disposition.id;
            // A record an earlier import added but never finished (it was
            // stopped on the way) is imported again, in its place.
            auto local = std::find_if(databases.begin(), databases.end(),
                                      [&](const QMDatabase& d) { return d.id == item.disposition.id; });
            // The archived record replaces the local one whole, so the engines must agree, and its
            // host is tested here because this branch never reaches the host test further down. If
            // a condition fails, the local record stays as it is and its job keeps the existing
            // data.
            if (local != databases.end() && isUnfinished(*local) && local->type == item.exported.record.type &&
                item.exported.record.hasUsableHost()) {
                QMDatabase again = item.exported.record;
                // Keeping the local id preserves the links of projects that already use this
                // record. The unfinished marker is put back as well, so that a second interrupted
                // import can be taken up again.
                again.id = local->id;
                again.status = QMDatabaseStatus::stopped;
                again.errorMessage = std::string(unfinishedImport);
                *local = std::move(again);
                result.databaseJobs.push_back({local->id, item.dataFile, false});
                continue;
            }
            result.databaseJobs.push_back({item.disposition.id, item.dataFile, true});
            continue;
        }
        QMDatabase record = item.exported.record;
        // A database the engine keeps for itself is never handed to an
        // archive: the record is not added, and nothing links to it.
        const std::string engineName = record.databaseName.value_or(record.name);
        // The name tested falls back to the record's display name when it has no databaseName, so
        // leaving that field out doesn't get a system database past this check.
        if (qm::sql::isSystemDatabase(record.type, engineName)) {
            result.report.databases.emplace_back(
                subject(record),
                "The archive names " + engineName + ", a database " + std::string(qm::displayName(record.type)) +
                    " keeps for itself, so it wasn't imported. Only import archives you made yourself.",
                Outcome::failed);
            continue;
        }
        // The host goes into URLs and console lines: only a host name or an
        // IP address is taken.
        if (!record.hasUsableHost()) {
            result.report.databases.emplace_back(
                subject(record), "The archive gives it a host that isn\u2019t a host name or IP address, so it wasn't imported.",
                Outcome::failed);
            continue;
        }
        record.status = QMDatabaseStatus::stopped;
        // An error text carried by the archive is dropped for every engine. SQLite and Redis
        // records then start without one, while the two server engines get the marker below.
        record.errorMessage.reset();
        // Until its job has made and filled its database, the record says
        // that it isn't imported (should the import be stopped on the way).
        if (record.type == QMDatabaseType::postgresql || record.type == QMDatabaseType::mysql)
            record.errorMessage = std::string(unfinishedImport);
        // The archived id is kept when it is free. Otherwise new ones are drawn until one is
        // unused, and this is settled before the record is stored and its job is made, since both
        // must carry the same id.
        auto taken = [&](const QMUUID& id) {
            return std::any_of(databases.begin(), databases.end(), [&](const QMDatabase& d) { return d.id == id; });
        };
        while (taken(record.id)) record.id = QMUUID::random();
        databases.push_back(record);
        // The key is the id saved before any redraw, because the archive's projects still refer to
        // their database by that one.
        databaseIDs[archivedID] = record.id;
        result.databaseJobs.push_back({record.id, item.dataFile, false});
    }

    for (const auto& item : plan.projects) {
        const QMProject& archived = item.exported.record;
        switch (item.disposition.kind) {
            // An excluded project leaves no line in the report, unlike the missing and name-taken
            // ones below.
            case Kind::excluded: continue;
            case Kind::missing:
                result.report.projects.emplace_back(
                    archived.name, "Folder not found on this machine (was " + archived.path.string() + ").", Outcome::skipped);
                continue;
            case Kind::nameTaken:
                result.report.projects.emplace_back(
                    archived.name, "Another project here is already called " + archived.name + ".", Outcome::skipped);
                continue;
            case Kind::merge:
            case Kind::newProject: break;
        }
        if (!item.resolvedPath) continue;
        const std::filesystem::path& folder = *item.resolvedPath;

        // The variables the folder holds now decide three things: whether a merged project may
        // take the archive's, what an added project starts from, and whether its .env needs
        // writing at all.
        const auto folderVariables = detector.environmentVariables(folder);
        const auto databaseID = remapped(archived.databaseID, databaseIDs);
        const auto redisID = remapped(archived.redisID, databaseIDs);

        // Stays at end() for a new project, and also when the id to merge with is no longer in the
        // list; such a project is then added as a new one.
        auto existing = projects.end();
        if (item.disposition.kind == Kind::merge)
            existing = std::find_if(projects.begin(), projects.end(),
                                    [&](const QMProject& p) { return p.id == item.disposition.existingID; });

        // A position is kept rather than a reference or an iterator, since push_back below may
        // move the vector's elements.
        std::size_t index = 0;
        std::string detail;
        std::optional<std::string> envFailure;
        if (existing != projects.end()) {
            QMProject& local = *existing;
            takeWhenMissing(local.swiftVersion, archived.swiftVersion);
            takeWhenMissing(local.launchOptions, archived.launchOptions);
            takeWhenMissing(local.restartsOnFileChange, archived.restartsOnFileChange);
            takeWhenMissing(local.autoStartServerAtLogin, archived.autoStartServerAtLogin);
            takeWhenMissing(local.publishedSubdomain, archived.publishedSubdomain);
            takeWhenMissing(local.lastDeployedAt, archived.lastDeployedAt);
            if (!local.databaseID) local.databaseID = databaseID;
            if (!local.redisID) local.redisID = redisID;
            // The earlier date wins, so a project set up again on this machine gets its original
            // creation date back.
            local.createdAt = std::min(local.createdAt, archived.createdAt);
            // A project with no variables here, in the record or in .env,
            // takes the archive's, PORT saying the port it has here; its .env
            // is written with them, as an added project's is.
            if (local.environmentVariables.empty() && folderVariables.empty() &&
                !archived.environmentVariables.empty()) {
                auto variables = archived.environmentVariables;
                if (auto withPort = QMPortAllocator::applying(asPort(local.port), variables))
                    variables = std::move(*withPort);
                // The record and the .env change together or not at all. When one variable can't
                // be written, both stay empty and the reason becomes a second line for the
                // project.
                if (auto problem = unwritable(variables)) {
                    envFailure = "Its variables weren't taken from the archive: " + *problem;
                } else {
                    // The variables are copied into the write before the next line moves them into
                    // the record; in the opposite order the write would be queued with a
                    // moved-from list.
                    result.envWrites.push_back({folder, variables, std::nullopt, local.id});
                    local.environmentVariables = std::move(variables);
                }
            }
            detail = "Already here \u2014 settings restored.";
            index = static_cast<std::size_t>(existing - projects.begin());
        } else {
            QMProject added = archived;
            auto idTaken = [&](const QMUUID& id) {
                return std::any_of(projects.begin(), projects.end(), [&](const QMProject& p) { return p.id == id; });
            };
            while (idTaken(added.id)) added.id = QMUUID::random();

            std::set<int> usedPorts;
            // Projects added earlier in this loop count as well. If two archived projects both
            // want 8080, the second must go elsewhere, though probing alone would still find 8080
            // free because nothing listens on it yet.
            for (const auto& p : projects) usedPorts.insert(asPort(p.port));
            const int port = QMPortAllocator::nextAvailable(asPort(archived.port), usedPorts, isPortAvailable);

            // Variables already in the folder win over the archive's, which then only serve to
            // fill in comments. The archive's variables are taken whole only when the folder has
            // none.
            std::vector<QMEnvironmentVariable> variables =
                folderVariables.empty()
                    ? archived.environmentVariables
                    : QMEnvironmentVariable::fillingComments(folderVariables, archived.environmentVariables,
                                                             QMEnvironmentVariable::CommentPreference::own);
            if (auto withPort = QMPortAllocator::applying(port, variables)) variables = std::move(*withPort);
            // No write is queued when the outcome equals what the folder already holds.
            if (variables != folderVariables) {
                std::optional<std::vector<QMEnvironmentVariable>> previous;
                if (!folderVariables.empty()) previous = folderVariables;
                if (auto problem = unwritable(variables, previous)) {
                    // Nothing is written: the project keeps what its .env holds.
                    envFailure = "Its .env file was left as it was: " + *problem;
                    variables = folderVariables;
                } else {
                    result.envWrites.push_back({folder, variables, std::move(previous), added.id});
                }
            }

            added.path = folder;
            added.bookmarkData.reset();
            added.port = port;
            added.environmentVariables = std::move(variables);
            // A domain reaches an added project only through a domain job, after the check for
            // other users of the host below. That check runs only while this field is empty.
            added.domain.reset();
            added.databaseID = databaseID;
            added.redisID = redisID;
            projects.push_back(std::move(added));
            index = projects.size() - 1;
            detail = port == archived.port ? std::string("Added.")
                                            : "Added on port " + std::to_string(port) + " (" +
                                                  std::to_string(archived.port) + " is taken here).";
        }

        // Bound after any push_back of this round, so the reference stays valid to the end of the
        // loop body.
        const QMProject& local = projects[index];
        result.report.projectIDMap[archived.id] = local.id;

        if (!local.domain && archived.domain) {
            // Host names are compared in lower case because DNS ignores case: Shop.test and
            // shop.test are the same host.
            const std::string host = qm::text::lowercased(archived.domain->hostname);
            bool used = false;
            for (std::size_t i = 0; i < projects.size() && !used; ++i)
                if (i != index && projects[i].domain && qm::text::lowercased(projects[i].domain->hostname) == host)
                    used = true;
            if (used) {
                detail += " " + archived.domain->hostname + " is already used by another project, so it wasn't added.";
            } else {
                QMDomain domain = *archived.domain;
                // The archived port may have been taken here, so the domain has to follow the port
                // the project really got.
                domain.targetPort = local.port;
                result.domainJobs.push_back({local.id, domain});
            }
        }
        result.report.projects.emplace_back(local.name, detail, Outcome::done);
        if (envFailure) result.report.projects.emplace_back(local.name, *envFailure, Outcome::failed);
    }

    // An SQLite file the archive names inside an archived project's folder is
    // that project's own: its record names, and its job fills, the same place
    // in the project's folder here, not the archive's machine's path.
    for (auto& job : result.databaseJobs) {
        // A record matched to a database already here names a file on this machine, so its path is
        // left alone.
        if (job.keepsExistingData) continue;
        auto record = std::find_if(databases.begin(), databases.end(),
                                   [&](const QMDatabase& d) { return d.id == job.databaseID; });
        if (record == databases.end() || record->type != QMDatabaseType::sqlite) continue;
        // A reference to whichever field names the file, so the assignment below changes the
        // stored record itself. Relative names are skipped next, as they can't be compared with a
        // project's folder.
        std::string& name = record->databaseName ? *record->databaseName : record->name;
        if (name.empty() || name.front() != '/') continue;
        for (const auto& item : plan.projects) {
            const auto kind = item.disposition.kind;
            if (!item.resolvedPath || (kind != Kind::merge && kind != Kind::newProject)) continue;
            // With the archived project at /old/shop and the file at /old/shop/db/app.sqlite, the
            // relative part is db/app.sqlite; a folder here of /new/shop gives
            // /new/shop/db/app.sqlite.
            const auto relative = QMSQLiteProjectFile::inside(std::filesystem::path(name), item.exported.record.path);
            if (!relative) continue;
            name = (*item.resolvedPath / *relative).lexically_normal().string();
            job.projectFolder = *item.resolvedPath;
            // The first matching project in plan order wins. Going on would compare the rewritten
            // path, which belongs to this machine, with folders of the archive's machine.
            break;
        }
    }
    return result;
}
