/*
 * Exports projects, databases, sidebar and preferences into one archive, and opens, plans and
 * applies such an archive on another machine. An export gathers everything in a private scratch
 * folder, zips it and drops the folder. An import starts with open, which yields a session tied to
 * an extracted folder; plan previews it against the current projects and databases, and apply
 * imports it. The folder must stay until apply has ended, since the preferences are read last;
 * discard removes it. Application state is held through guarded pointers, because it can vanish
 * while a coroutine waits.
 */
#include "ViewModels/Migration/QMMigrationService.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Models/Settings/QMSettingsIO.hpp"
#include "QMVersion.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Databases/Backups/QMBackupService.hpp"
#include "Services/Databases/Tools/QMClientEnvironment.hpp"
#include "Services/Migration/QMMigrationArchive.hpp"
#include "Services/Migration/QMMigrationPlanner.hpp"
#include "Services/Support/QMProjectConfiguration.hpp"
#include "Services/Support/QMProjectsFolder.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"

#include <QPointer>

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace QMMigrationService {

namespace {

constexpr const char* sqliteProgram = "/usr/bin/sqlite3";
constexpr double sqliteCopyTimeout = 3600;

// The export's private folder, removed with everything in it when the export
// ends in any way.
struct ScratchFolder {
    fs::path path;
    // The path is set only once the folder exists. When a step here throws, the destructor doesn't
    // run, and there is no folder of this export to remove.
    ScratchFolder() {
        const fs::path parent = scratchParent();
        qm::createPrivateDirectories(parent);
        // mkdtemp replaces the six X in place with a unique suffix and creates the folder with
        // mode 0700, so the string must be writable and is the real path afterwards.
        std::string pattern = (parent / (std::string(scratchPrefix) + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw fs::filesystem_error("cannot create the export folder", parent,
                                       std::error_code(errno, std::generic_category()));
        path = pattern;
    }
    // A copy would delete the same folder a second time, possibly while the other object still
    // uses it.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        // An error is swallowed because the destructor may run while an exception unwinds, where a
        // second one would end the program.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// A folder of the scratch folder, private like it.
void makePrivateFolder(const fs::path& folder) {
    // Makes one level only, so the parent must exist. Exporting three dumps calls this three
    // times: the first creates the folder, the others get EEXIST and accept it. lstat doesn't
    // follow links, so a symbolic link in its place is refused.
    if (::mkdir(folder.c_str(), 0700) == 0) return;
    struct stat st {};
    if (errno == EEXIST && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw fs::filesystem_error("cannot create folder", folder, std::error_code(errno, std::generic_category()));
}

// To be called only inside a catch block: the bare throw passes on the exception being handled
// there. Handlers that turn errors into text or ignore them call this first, so that a cancelled
// task really ends.
void rethrowCancellation() {
    if (qm::gui::isCancellation(std::current_exception())) throw;
}

// Dumps one database through the backup service, on the kit thread.
qm::async<void> dump(std::shared_ptr<QMBackupService> service, QMDatabase database, fs::path target,
                     std::optional<qm::Executor> kit) {
    // Thrown inside the coroutine, so it reaches the caller at its co_await; the export then
    // records it as the reason this database has no data.
    if (!kit) throw std::runtime_error("The database tools aren't available right now.");
    // Captures nothing and takes its values as parameters, which the coroutine's frame keeps until
    // the backup has ended.
    auto work = [](std::shared_ptr<QMBackupService> service, QMDatabase database,
                   fs::path target) -> qm::async<void> {
        // Restored on the other machine by a login of its own.
        auto backup = service->backup(std::move(database), std::move(target), true);
        co_await std::move(backup);
    };
    auto operation = work(std::move(service), std::move(database), std::move(target));
    co_await qm::gui::awaitOn(*kit, std::move(operation));
}

// Copies a SQLite database with SQLite's online backup, so that a file that
// a server writes right now is still copied whole. Blocking: run off the GUI
// thread. The copy is the owner's alone.
void copySQLite(const fs::path& source, const fs::path& dataFolder, const std::string& fileName,
                const std::string& name) {
    // The destination is named relative to the data folder, so no path text
    // ever goes into the command; "-init /dev/null" keeps a ~/.sqliterc out,
    // and nothing of this program's environment (a TMPDIR, SQLITE_TMPDIR)
    // reaches it.
    QMChildProcess::Options options;
    options.executable = sqliteProgram;
    options.arguments = {"-bail", "-readonly", "-init", "/dev/null", source.string(), ".backup main '" + fileName + "'"};
    options.workingDirectory = dataFolder;
    options.standardInput = std::string();
    // Error output joins the normal output, so that the failure message below can quote sqlite3's
    // last meaningful line.
    options.standardError = QMChildProcess::Stream::toOutput;
    qm::client::isolate(options);
    auto result = QMSubprocess::runSynchronously(std::move(options), sqliteCopyTimeout);
    const fs::path copy = dataFolder / fileName;
    std::error_code ec;
    // Success needs both a good exit and a regular file at the destination. Otherwise a partial
    // copy is removed before the error is thrown, so it can't end up in the archive.
    if (!result.succeeded() || !fs::is_regular_file(copy, ec)) {
        fs::remove(copy, ec);
        throw std::runtime_error("Couldn\u2019t copy the SQLite database \u201C" + name + "\u201D: " +
                                 result.lastMeaningfulLine().value_or(result.launchFailed ? "sqlite3 is missing"
                                                                                          : "sqlite3 failed"));
    }
    // Replaces the mode the tool left with read and write for the owner, 0600.
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
}

// The database name wins over the record's display name: a record named Shop with database name
// shop_dev gives shop_dev.sqlite, and without one Shop.sqlite.
fs::path sqliteSource(const QMDatabase& database) {
    const std::string& name = database.databaseName ? *database.databaseName : database.name;
    return qm::dataDirectory(QMDatabaseType::sqlite) / (name + ".sqlite");
}

// Stops a database's engine through the owner of the services; a failure
// shows on the record, not here.
qm::async<void> stopDatabase(QMDatabase database, QMAppViewModel* appVM) {
    // The shared pointer keeps the backend alive across the await. The raw appVM pointer is used
    // only before it, so it needs to be valid just when the coroutine starts.
    auto backend = appVM->daemon();
    if (!backend) co_return;
    try {
        auto command = QMDaemonCommand::stopDatabase(database.id);
        co_await backend->send(std::move(command));
    } catch (...) {
        rethrowCancellation();
    }
}

// Answers a copy, so the result stays usable when the application's list changes during a later
// await.
std::optional<QMDatabase> findDatabase(const QMAppViewModel& appVM, const QMUUID& id) {
    for (const auto& database : appVM.databases())
        if (database.id == id) return database;
    return std::nullopt;
}

// Belongs after an await whenever appVM is used next: the guarded pointer turns null if the state
// was destroyed meanwhile, and this turns that into an error that ends the export.
void requireState(const QPointer<QMAppViewModel>& appVM) {
    if (!appVM) throw std::runtime_error("Quillmere closed before the export finished.");
}

}  // namespace

// One project and two databases, with one dump failed, read: Exported 1 project and 2 databases.
// Data not included for: shop (reason).
std::string ExportSummary::message() const {
    std::string text = "Exported " + std::to_string(projectCount) + " project" + (projectCount == 1 ? "" : "s") +
                       " and " + std::to_string(databaseCount) + " database" + (databaseCount == 1 ? "" : "s") + ".";
    if (!dataNotIncluded.empty()) {
        text += " Data not included for: ";
        for (std::size_t i = 0; i < dataNotIncluded.size(); ++i) text += (i ? "; " : "") + dataNotIncluded[i];
        text += ".";
    }
    return text;
}

std::string suggestedFileName() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // The date takes ten characters and a terminator, as in 2031-04-09, so sixteen bytes suffice.
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    return std::string("Quillmere Migration ") + date + ".zip";
}

fs::path scratchParent() { return QMSupportDirectory::url(); }

// Databases that need a running engine come first, then the others, then the manifest, which must
// be complete before it is written and zipped. The scratch folder belongs to this coroutine's
// frame, so a return, an error or a cancellation removes it.
qm::async<ExportSummary> exportArchive(fs::path destination, QMAppViewModel* state, Progress progress) {
    QPointer<QMAppViewModel> appVM(state);
    requireState(appVM);
    auto announce = [&progress](const std::string& text) {
        if (progress) progress(text);
    };
    ScratchFolder scratch;
    const fs::path dataFolder = scratch.path / QMMigrationManifest::dataDirectoryName;

    QMMigrationManifest manifest;
    manifest.appVersion = QMVersion::marketing;
    manifest.homeDirectory = qm::homeDirectory().string();
    for (const auto& project : appVM->projects()) manifest.projects.push_back({QMMigrationManifest::exportable(project)});

    auto backups = std::make_shared<QMBackupService>();
    ExportSummary summary;

    // PostgreSQL and MySQL: each engine runs for its dumps, and one started
    // only for them is stopped again.
    std::vector<QMDatabase> dumped;
    for (const auto& database : appVM->databases())
        if (QMBackupService::supports(database.type)) dumped.push_back(database);
    // The first database of each type stands for its engine. With PostgreSQL A, MySQL B and
    // PostgreSQL C the representatives are A and B; A's round dumps A and C, B's round dumps B.
    std::vector<QMDatabase> representatives;
    for (const auto& database : dumped) {
        bool seen = false;
        for (const auto& representative : representatives) seen = seen || representative.type == database.type;
        if (!seen) representatives.push_back(database);
    }
    for (const auto& representative : representatives) {
        // Read from the copy taken before any engine was started here, so it tells whether this
        // export is the one that started it.
        const bool wasRunning = representative.status == QMDatabaseStatus::running;
        if (!wasRunning && appVM->databaseViewModel()) {
            auto starting = appVM->databaseViewModel()->ensureDatabaseRunning(representative, appVM.data());
            co_await std::move(starting);
            requireState(appVM);
        }
        for (const auto& database : dumped) {
            if (database.type != representative.type) continue;
            announce("Exporting " + database.name + "\u2026");
            const std::string dataFile = *QMMigrationManifest::dataFileName(database);
            // A failed dump doesn't end the export: the database still enters the manifest,
            // without a data file, and the summary names it with the reason.
            std::optional<std::string> failure;
            makePrivateFolder(dataFolder);
            try {
                // dataFile is relative to the scratch folder, and the manifest stores it in that
                // form, so it still holds once the archive is unpacked elsewhere.
                auto dumping = dump(backups, database, scratch.path / dataFile, appVM->kitExecutor());
                co_await std::move(dumping);
            } catch (const std::exception& error) {
                rethrowCancellation();
                failure = error.what();
            }
            requireState(appVM);
            if (failure) {
                summary.dataNotIncluded.push_back(database.name + " (" + *failure + ")");
                manifest.databases.push_back({QMMigrationManifest::exportable(database), std::nullopt});
            } else {
                manifest.databases.push_back({QMMigrationManifest::exportable(database), dataFile});
            }
        }
        // A project may have become active during the dumps and need the engine now, so it is
        // stopped only when no active project uses this type.
        if (!wasRunning && appVM->activeProjects(representative.type).empty()) {
            // Looked up again because the record may have been removed or changed since the copy
            // was taken.
            auto found = findDatabase(*appVM, representative.id);
            if (found && appVM->databaseViewModel()) {
                auto stopping = stopDatabase(*found, appVM.data());
                co_await std::move(stopping);
                requireState(appVM);
            }
        }
    }

    // SQLite files are copied; Redis is a cache and carries no data.
    const auto others = appVM->databases();
    for (const auto& database : others) {
        if (QMBackupService::supports(database.type)) continue;
        QMMigrationManifest::Database entry{QMMigrationManifest::exportable(database), std::nullopt};
        if (database.type == QMDatabaseType::sqlite) {
            const fs::path source = sqliteSource(database);
            std::error_code ec;
            // A database whose file doesn't exist is still exported, as a record without data.
            if (fs::exists(source, ec)) {
                makePrivateFolder(dataFolder);
                const std::string dataFile = *QMMigrationManifest::dataFileName(database);
                // Only the last path component, since sqlite3 runs inside the data folder and
                // names its destination relative to it.
                const std::string fileName = fs::path(dataFile).filename().string();
                // Captures values only, so the copy off the GUI thread touches neither the
                // application state nor the loop's variables. A failure isn't caught here and ends
                // the export.
                std::function<void()> copy = [source, dataFolder, fileName, name = database.name] {
                    copySQLite(source, dataFolder, fileName, name);
                };
                co_await qm::offThread(std::move(copy));
                entry.dataFile = dataFile;
            }
        }
        manifest.databases.push_back(std::move(entry));
    }

    announce("Writing the archive\u2026");
    // The SQLite loop awaits without using the application state, so this check covers its awaits
    // before the sidebar is read.
    requireState(appVM);
    manifest.exportedAt = qm::date::now();
    manifest.sidebar = appVM->sidebarLayout();
    // The manifest and preferences lie beside the data folder, readable by the owner alone, and
    // must be in place before the folder is zipped.
    qm::file::writeAtomically(scratch.path / QMMigrationManifest::fileName, manifest.encoded(), 0600);
    qm::file::writeAtomically(scratch.path / QMMigrationManifest::preferencesFileName, QMSettingsIO::exportData(),
                              0600);
    auto zipping = QMMigrationArchive::zip(scratch.path, destination);
    co_await std::move(zipping);

    summary.projectCount = static_cast<std::int64_t>(manifest.projects.size());
    // Counts every record in the manifest, including those listed as having no data.
    summary.databaseCount = static_cast<std::int64_t>(manifest.databases.size());
    co_return summary;
}

bool Session::hasPreferences() const {
    std::error_code ec;
    // An error while looking reads as no preferences.
    return fs::exists(directory / QMMigrationManifest::preferencesFileName, ec);
}

fs::path extractionRoot() { return QMSupportDirectory::url() / "Imports"; }

// Extraction and reading the manifest are blocking work, so they run off the GUI thread. The
// session returned refers to a folder on disk that nothing removes when the session value goes
// away.
qm::async<Session> open(fs::path archive) {
    std::function<Session()> work = [archive] {
        const fs::path folder = QMMigrationArchive::extractSynchronously(archive, extractionRoot());
        try {
            return Session{QMUUID::random(), folder, QMMigrationManifest::load(folder)};
        } catch (...) {
            // A manifest that can't be loaded leaves no folder behind. The cleanup has its own
            // error code, so the caller gets the original exception.
            std::error_code ignored;
            fs::remove_all(folder, ignored);
            throw;
        }
    };
    Session session = co_await qm::offThread(std::move(work));
    co_return session;
}

QMMigrationChoices choices(std::map<QMUUID, std::string> pathOverrides, std::set<QMUUID> excludedProjectIDs) {
    QMMigrationChoices result;
    result.pathOverrides = std::move(pathOverrides);
    result.excludedProjectIDs = std::move(excludedProjectIDs);
    // The projects folder is the single fallback offered to the planner.
    result.fallbackFolders = {QMProjectsFolder::url().string()};
    return result;
}

// Copies just the projects and databases; the other fields keep their defaults. With this snapshot
// a plan can be worked out again for changed choices without touching the application state.
QMProjectConfiguration planBasis(const QMAppViewModel& appVM) {
    QMProjectConfiguration existing;
    existing.projects = appVM.projects();
    existing.databases = appVM.databases();
    return existing;
}

QMMigrationPlan plan(const Session& session, const QMMigrationChoices& choices, const QMProjectConfiguration& existing) {
    return QMMigrationPlanner::plan(session.manifest, session.directory, existing, choices, qm::homeDirectory());
}

QMMigrationPlan plan(const Session& session, const QMMigrationChoices& choices, const QMAppViewModel& appVM) {
    return plan(session, choices, planBasis(appVM));
}

// An error from the import itself leaves this coroutine, and neither sidebar nor preferences are
// touched. Once the import is through, a preferences failure only adds a failed line to the
// report.
qm::async<QMMigrationReport> apply(Session session, QMMigrationChoices choices, bool importPreferences,
                                   QMAppViewModel* state) {
    QPointer<QMAppViewModel> appVM(state);
    if (!appVM) throw std::runtime_error("Quillmere closed before the import started.");
    auto importing = appVM->importMigration(session.directory, std::move(choices));
    QMMigrationReport report = co_await std::move(importing);
    // Comes after the import because the report's map tells which project ids the imported
    // projects have here. The state is tested again, as it may have gone during the await.
    if (appVM && session.manifest.sidebar) appVM->mergeSidebarLayout(*session.manifest.sidebar, report.projectIDMap);
    if (importPreferences && session.hasPreferences()) {
        using Outcome = QMMigrationReport::Line::Outcome;
        try {
            std::error_code ec;
            // The read is bounded, so an oversized file in an archive isn't loaded whole.
            auto bytes = qm::file::readBounded(session.directory / QMMigrationManifest::preferencesFileName,
                                               QMSettingsIO::readLimit, ec);
            if (!bytes) throw std::runtime_error("Couldn\u2019t read preferences.json: " + ec.message() + ".");
            int defaults = 0;
            std::vector<std::string> leftOut;
            const int count = QMSettingsIO::importData(*bytes, &defaults, &leftOut);
            auto detail = QMSettingsIO::importedText("Restored", count, defaults, leftOut);
            // Added only when the count exceeds the defaults: 5 restored with 5 defaults leaves
            // the text alone, 5 with 2 appends the sentence.
            if (count > defaults) detail += " Some apply on next launch.";
            report.projects.emplace_back(std::string(preferencesSubject), std::move(detail), Outcome::done);
        } catch (const std::exception& error) {
            report.projects.emplace_back(std::string(preferencesSubject),
                                         std::string("Not restored: ") + error.what(), Outcome::failed);
        }
    }
    co_return report;
}

// Does nothing when the application state is gone. The session is taken by value, so its directory
// stays valid until the awaited call ends.
qm::async<void> cancel(Session session, QMAppViewModel* state) {
    QPointer<QMAppViewModel> appVM(state);
    if (!appVM) co_return;
    co_await appVM->cancelMigrationImport(session.directory);
}

// A second call is harmless, since removing a folder that isn't there is no error; other failures
// are ignored.
void discard(const Session& session) {
    std::error_code ignored;
    fs::remove_all(session.directory, ignored);
}

}  // namespace QMMigrationService
