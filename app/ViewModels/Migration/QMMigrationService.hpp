#pragma once

// Moving a whole setup to another machine, the application's side.
//
// Export: the projects, the databases with their data (PostgreSQL and MySQL
// dumped by their engines' own tools, SQLite copied through SQLite's online
// backup), the sidebar layout and the preferences, gathered in a private
// scratch folder of the state folder (0700, every file 0600) and packed into
// one archive (0600). The archive holds database passwords and data.
//
// Import: a session over an archive unpacked under "Imports" in the state
// folder (the kit's extraction, which refuses unsafe entries), previewed with
// the kit's planner, applied through the owner of the services (which screens
// the dumps), then the sidebar merged and, when asked, the preferences
// restored. Everything runs on the GUI thread; the slow parts await other
// threads.

#include "Core/Async.hpp"
#include "Core/QMUUID.hpp"
#include "Protocol/Records/QMMigrationChoices.hpp"
#include "Protocol/Records/QMMigrationReport.hpp"
#include "Services/Migration/QMMigrationManifest.hpp"
#include "Services/Migration/QMMigrationPlan.hpp"
#include "Services/Support/QMProjectConfiguration.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

class QMAppViewModel;

namespace QMMigrationService {

struct ExportSummary {
    std::int64_t projectCount = 0;
    std::int64_t databaseCount = 0;
    // "<name> (<reason>)" for each PostgreSQL or MySQL database whose dump failed.
    std::vector<std::string> dataNotIncluded;

    // "Exported 3 projects and 2 databases." and, when some data is missing,
    // " Data not included for: shop (…)."
    std::string message() const;
};

// Called on the GUI thread with a short status text before each dump and
// before the archive is written.
using Progress = std::function<void(const std::string&)>;

// "Quillmere Migration yyyy-MM-dd.zip" for today (local time).
std::string suggestedFileName();

// The folder below which exports make their scratch folders: the state folder.
std::filesystem::path scratchParent();
inline constexpr std::string_view scratchPrefix = "quillmere-migration-";

// Writes the archive to `destination` (replacing a file there). Throws the
// first error that ends it; the scratch folder is gone either way.
qm::async<ExportSummary> exportArchive(std::filesystem::path destination, QMAppViewModel* appVM, Progress progress);

struct Session {
    QMUUID id;
    std::filesystem::path directory;
    QMMigrationManifest manifest;
    // preferences.json exists in the folder (looked up at each call).
    bool hasPreferences() const;
};

// The folder under which archives are unpacked: "Imports" in the state folder.
std::filesystem::path extractionRoot();

// Unpacks the archive and reads its manifest. Throws QMMigrationError (not an
// archive, unsafe entries, newer format, past the limits); nothing of a
// refused archive stays on the disk.
qm::async<Session> open(std::filesystem::path archive);

// The choices with the projects folder as the one fallback folder.
QMMigrationChoices choices(std::map<QMUUID, std::string> pathOverrides, std::set<QMUUID> excludedProjectIDs);

// What the import would do now; changes nothing.
QMMigrationPlan plan(const Session& session, const QMMigrationChoices& choices, const QMAppViewModel& appVM);
// The same in two steps, for a plan worked out off the GUI thread: the
// projects and databases here now (on the GUI thread), then the plan against
// them (on any thread; it looks at the project folders).
QMProjectConfiguration planBasis(const QMAppViewModel& appVM);
QMMigrationPlan plan(const Session& session, const QMMigrationChoices& choices, const QMProjectConfiguration& existing);

// The subject of the report line of restored (or not restored) preferences.
inline constexpr std::string_view preferencesSubject = "Preferences";

// Runs the import through the owner of the services, merges the sidebar and,
// when asked, restores the preferences. An error of the import itself is
// thrown (the sidebar and preferences stay untouched); a failed preferences
// restore is a failed "Preferences" line with its reason.
qm::async<QMMigrationReport> apply(Session session, QMMigrationChoices choices, bool importPreferences,
                                   QMAppViewModel* appVM);

// Asks the import of the session that runs to stop: the client restoring a
// dump is stopped and what was not begun is left out; `apply` then answers the
// report of what was done. Never throws; does nothing when none runs.
qm::async<void> cancel(Session session, QMAppViewModel* appVM);

// Deletes the session's folder; never fails.
void discard(const Session& session);

}  // namespace QMMigrationService
