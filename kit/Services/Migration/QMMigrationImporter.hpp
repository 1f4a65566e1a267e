#pragma once

// Applies an import plan: `merge` decides which local record every archived
// database and project becomes and answers the new configuration, the report
// lines of the projects and the work still to do outside the configuration;
// `runDatabaseJobs` then creates the databases, restores the dumps through
// QMDatabaseRestorer, copies SQLite files and files every dump under Backups.
//
// The caller (the owner of the services) stores the configuration, runs the
// database jobs, registers the domain jobs and completes the report.

#include "Protocol/Records/QMMigrationReport.hpp"
#include "Services/Migration/QMMigrationDatabaseHost.hpp"
#include "Services/Migration/QMMigrationPlan.hpp"
#include "Services/Migration/QMMigrationStop.hpp"
#include "Services/Projects/Files/QMProjectDetector.hpp"
#include "Services/Support/QMProjectConfiguration.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

class QMMigrationImporter {
public:
    struct DatabaseJob {
        QMUUID databaseID;  // the local record the job is for
        std::optional<std::filesystem::path> dataFile;  // inside the extracted archive
        bool keepsExistingData = false;  // matched a database that was already here
        // An SQLite file of a project's own (named inside the project's folder
        // on the archive's machine): the project's folder here, where it goes.
        std::optional<std::filesystem::path> projectFolder = std::nullopt;
        bool operator==(const DatabaseJob&) const = default;
    };

    struct DomainJob {
        QMUUID projectID;  // the local project
        QMDomain domain;   // the archived domain, aimed at the local project's port
        bool operator==(const DomainJob&) const = default;
    };

    // A project's .env to write once the merge is taken: its variables, as
    // they changed from `previous` (none: the file held none), for the
    // project `project` (added, or here already with no variables at all).
    struct EnvWrite {
        std::filesystem::path folder;
        std::vector<QMEnvironmentVariable> variables;
        std::optional<std::vector<QMEnvironmentVariable>> previous;
        QMUUID project = QMUUID();
        bool operator==(const EnvWrite&) const = default;
    };

    struct Merge {
        QMProjectConfiguration configuration;
        // The .env files of the added projects, and of those here already that
        // take the archive's variables, that the caller writes when it stores
        // the configuration (every variable in them can be written).
        std::vector<EnvWrite> envWrites;
        // Project lines (a project whose .env could not be written gets a
        // failed line after its own) and the id map; database lines only for
        // records refused outright (a system database), whose jobs are not made.
        QMMigrationReport report;
        std::vector<DatabaseJob> databaseJobs;
        std::vector<DomainJob> domainJobs;
    };

    struct DatabaseOutcome {
        std::optional<QMDatabase> updated;  // the record to store now; none when it needs no change
        QMMigrationReport::Line line;
        // The job was never begun (a cancel came first): the record the merge
        // added for it goes again, so that a later import makes it.
        bool discard = false;
    };

    using PortTest = std::function<bool(int)>;

    // What a PostgreSQL or MySQL record the merge adds says until its job has
    // made and restored its database: an import stopped on the way (the
    // program ended) leaves it so, and the next import of the archive imports
    // it again in its place.
    static constexpr std::string_view unfinishedImport =
        "The import stopped before this database was made and its data restored. Import the archive again to bring "
        "it in.";
    static bool isUnfinished(const QMDatabase& record);

    QMMigrationImporter() = default;

    // Never fails. Reads the .env of each imported folder and probes ports;
    // nothing is written (the .env files are left to the caller: `envWrites`). A variable a .env cannot hold leaves that
    // project's .env as it was.
    Merge merge(const QMMigrationPlan& plan, const QMProjectConfiguration& configuration,
                const PortTest& isPortAvailable = defaultPortTest,
                const QMProjectDetector& detector = QMProjectDetector()) const;

    // Runs the jobs one after another; never throws (every failure is a line).
    // `databases` is the configuration's list after the merge. Imported
    // SQLite files go to the state folder's "sqlite" folder. Once `stop` is
    // requested, every job not yet begun gets a skipped line and nothing
    // else (a record whose database was not made keeps no login the import
    // did not make), and a restore that was stopped says so. What a job
    // made stays written down with the host (madeEarlier) until the caller,
    // having saved the outcomes, forgets it (forgetMade).
    boost::asio::awaitable<std::vector<DatabaseOutcome>> runDatabaseJobs(
        std::vector<DatabaseJob> jobs, std::vector<QMDatabase> databases,
        std::shared_ptr<QMMigrationDatabaseHost> host, std::shared_ptr<const QMMigrationStop> stop = nullptr) const;

    // Copies an accepted dump into the database's backup folder as
    // "<slug>-imported-<yyyy-MM-dd-HHmmss>.sql" (local time), with "-2", "-3",
    // … before ".sql" when that name is taken. Answers the copy; none when it
    // could not be made.
    static std::optional<std::filesystem::path> fileUnderBackups(const std::filesystem::path& dump,
                                                                 const QMDatabase& database,
                                                                 const QMMigrationDatabaseHost& host);

    // The SQLite file an imported record goes to: "<name>.sqlite" in the
    // folder, name being the record's databaseName or else its name. None when
    // the name is absolute, holds a NUL or a ".." component, or would lead
    // outside the folder.
    static std::optional<std::filesystem::path> sqliteTarget(const QMDatabase& database,
                                                             const std::filesystem::path& sqliteFolder);
    // The SQLite file of a project's own: the record's absolute name when it
    // lies inside the project's folder; none otherwise.
    static std::optional<std::filesystem::path> projectFileTarget(const QMDatabase& database,
                                                                  const std::filesystem::path& projectFolder);

    // The subject of a database line: "<name> (<engine>)".
    static std::string subject(const QMDatabase& database);

    static bool defaultPortTest(int port);
};
