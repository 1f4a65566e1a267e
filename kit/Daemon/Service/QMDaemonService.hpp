#pragma once

// The daemon's backend: the one owner of the developer's environment while the
// daemon runs. It keeps the project configuration (config.json), the live state of
// every project's server with its console, the `.env` files, the DNS responder, the
// reverse proxy with its TLS listener and the `.test` domains, executes every socket
// command and publishes every change on its one event stream.
//
// The service is an actor: its state lives on one strand, and every entry point
// (`handle`, `bootstrap`, `shutdown`) hops onto it. An operation that waits on
// another actor (process manager, proxy, certificate authority, toolchains) lets
// other commands run meanwhile, so it finds its project again by id afterwards;
// a project removed in between gives the not-found error and nothing is written.
//
// The database commands keep config.databases in step with the local engines
// (QMDatabaseService): a record's status and port follow its engine, and every
// project linked to a record gets the record's connection variables in its
// `.env`. Names and logins from the socket are checked before they reach an
// engine or a file path.
//
// A migration import merges an unpacked archive into the configuration, then
// creates and restores its databases and registers its domains.

#include "Core/Async.hpp"

#include <boost/asio/thread_pool.hpp>

#include "Core/QMPreferenceStore.hpp"
#include "Core/QMUUID.hpp"
#include "Core/Text/QMLineRing.hpp"
#include "Daemon/Service/QMEnvSnapshot.hpp"
#include "Services/Network/QMRequestLogBacklog.hpp"
#include "Daemon/QMDaemonBackend.hpp"
#include "Daemon/Transport/QMWorkerPool.hpp"
#include "Protocol/QMDaemonError.hpp"
#include "Models/QMConfigurationBound.hpp"
#include "Models/QMServer.hpp"
#include "Protocol/QMFullStatus.hpp"
#include "Protocol/QMHealthReport.hpp"
#include "Services/Mail/QMMailMessageStream.hpp"
#include "Services/Mail/QMMailStore.hpp"
#include "Services/Network/QMPrivilegedHelper.hpp"
#include "Services/Projects/Files/QMProjectDetector.hpp"
#include "Services/Projects/Packages/QMUpdateCheckStore.hpp"
#include "Services/Projects/Watching/QMVolumeEvents.hpp"
#include "Services/Projects/Servers/QMServerProcessManaging.hpp"
#include "Services/Projects/Toolchains/QMToolchainService.hpp"
#include "Services/Support/QMChangeJournal.hpp"
#include "Services/Support/QMPersistenceService.hpp"
#include "Services/Support/QMProjectConfiguration.hpp"

#include <atomic>
#include <mutex>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class QMCertificateService;
class QMDatabaseService;
struct QMProvisionResult;
class QMDNSServer;
class QMMailAnnouncer;
class QMMigrationStop;
class QMDomainService;
class QMProxyServer;
class QMRequestLogOutbox;
class QMSMTPServer;
class QMTrash;

struct QMDaemonServiceProxyPorts {
    std::uint16_t http = 7080;
    std::uint16_t tls = 7443;
};

// Every member left empty takes the shipping default.
struct QMDaemonServiceOptions {
    // When given, it is used unchanged, nothing is loaded, and config.json lives
    // in a scratch folder of its own (unless `persistence` is given too).
    std::optional<QMProjectConfiguration> configuration;
    // The store of config.json; by default over config.json in the state folder.
    std::shared_ptr<QMPersistenceService> persistence;
    // The local certificate authority's folder; by default `ssl` in the state folder.
    std::optional<std::filesystem::path> certificateDirectory;
    // The proxy's listeners; by default 7080 and 7443.
    std::optional<QMDaemonServiceProxyPorts> proxyPorts;
    // The DNS responder's preferred port when no installed resolver names one.
    std::uint16_t dnsPort = 5300;
    // The mail catcher's port when the user has set none (a registered
    // default does not count).
    std::uint16_t mailPort = 1025;
    // Where caught mail is kept; by default `mail` in the state folder.
    std::optional<std::filesystem::path> mailDirectory;
    // Where removed project folders go; by default the user's Trash.
    std::shared_ptr<QMTrash> trash;
    // The time the schedules read; by default the system clock.
    std::function<QMDate()> clock;
    // How often the schedules look whether a run is due; by default 300 s.
    std::optional<std::chrono::milliseconds> schedulePollInterval;
    // Whether the service runs the scheduled backups and update checks; an
    // application that runs the service in process runs its own schedulers.
    bool runsSchedules = true;
    // The pause between two reconciliations of database statuses; by default 5 s.
    std::optional<std::chrono::milliseconds> statusReconciliationInterval;
    // The second look after a volume event; by default 2 s.
    std::optional<std::chrono::milliseconds> volumeRecheckDelay;
    // The platform's volume watch; by default the system's.
    QMVolumeEvents::WatcherFactory volumeWatcher;
    // package-updates.json; by default in the state folder.
    std::optional<std::filesystem::path> updateChecksFile;
    // Launches and stops project servers; by default a QMProcessManager.
    std::shared_ptr<QMServerProcessManaging> processManager;
    // Executors that serve the proxy's client connections; empty: the service's own.
    std::vector<qm::Executor> proxyConnectionExecutors;
    // Where the `.test` routing is installed (the system root by default).
    QMPrivilegedHelper::Configuration routing;
    // Where Swift toolchains are looked for.
    std::optional<QMToolchainService::Locations> toolchainLocations;
    // The data root of the database engines; by default the state folder.
    std::optional<std::filesystem::path> databaseRoot;
    // How long a stop waits for an engine to end (seconds); by default the
    // database service's own.
    std::optional<double> engineExitLimit;
    // The service's own messages; by default the daemon's log on standard error.
    std::function<void(std::string_view)> log;
    // The pause between two tries to save a configuration that couldn't be
    // saved; by default 2 s.
    std::optional<std::chrono::milliseconds> saveRetryInterval;
    // For tests of a crash in the middle of a rename: called once the folder
    // has moved, before the configuration is saved (on the service's strand).
    std::function<void()> afterRenameMove;
    // For tests: runs on the file thread before each piece of file work it
    // was handed (a test holds the thread with it).
    std::function<void()> beforeFileWork;
};


class QMDaemonService : public QMDaemonBackend, public std::enable_shared_from_this<QMDaemonService> {
public:
    using ProxyPorts = QMDaemonServiceProxyPorts;
    using Options = QMDaemonServiceOptions;

    static constexpr std::int64_t maxLogLines = 500;

    // Builds the service: loads the configuration (an unreadable config.json is
    // preserved, logged and replaced by an empty configuration), starts nothing
    // and emits nothing. It writes only when a former owner ended in the middle
    // of a change that the configuration must agree with (a rename, a database
    // file made or deleted): the configuration is brought in line with the
    // files and saved.
    static std::shared_ptr<QMDaemonService> make(qm::Executor executor, std::string version, Options options = {});
    ~QMDaemonService() override;

    // --- QMDaemonBackend
    qm::async<QMDaemonResult> handle(QMDaemonCommand command) override;
    std::shared_ptr<QMEventStream> eventStream() override { return events_; }
    std::shared_ptr<QMEventInterest> eventInterest() override { return eventInterest_; }
    qm::async<std::shared_ptr<const QMFullStatus>> statusSnapshot() override;
    std::shared_ptr<const QMFullStatus> publishedStatus() override;

    // Keeps records of databases that nothing provisions (stopped, as given;
    // ids already kept are skipped), saves the configuration and announces
    // the list. Only the application that runs this service in its own
    // process calls it: the protocol has no command for it.
    qm::async<void> addDatabaseRecords(std::vector<QMDatabase> records);

    // Brings up the network services and starts the projects marked to start at login.
    qm::async<void> bootstrap();
    // Asks a bootstrap under way to end at its next step; callable from any
    // thread. From then on no server is launched: `shutdown` follows.
    void stopBootstrap();
    // Stops the network services and every project server, and saves the
    // configuration when a change is still unsaved (one that couldn't be saved
    // when it was made). The bootstrap and server starts still under way end
    // first (a start stops what it launched), so that no server comes up
    // behind the shutdown.
    qm::async<void> shutdown();

    // --- Read-outs for the owner and tests (any thread is fine for the constant ones)
    const std::shared_ptr<QMProxyServer>& proxy() const { return proxy_; }
    const std::shared_ptr<QMDNSServer>& dns() const { return dns_; }
    const std::shared_ptr<QMPersistenceService>& persistence() const { return persistence_; }
    const std::shared_ptr<QMDatabaseService>& database() const { return database_; }
    const std::shared_ptr<QMSMTPServer>& mailCatcher() const { return mailCatcher_; }
    const std::shared_ptr<QMRequestLogBacklog>& requestBacklog() const { return requestBacklog_; }
    qm::Strand strand() const { return strand_; }
    // On the strand.
    const QMProjectConfiguration& configuration() const { return config_; }
    // On the strand: the server starts that have begun and not ended (waiting
    // for an earlier start of their project, or launching).
    int startsUnderWay() const { return startsUnderWay_; }

    // The refusal of setEnvVar for a commented-out variable.
    static std::string disabledEnvVarRefusal(const std::string& key);
    // A project's new name without the blanks (tabs and Unicode space
    // separators) around it; line breaks stay.
    static std::string trimmedProjectName(std::string_view name);
    // The mail catcher's port from the value of its setting: a whole decimal
    // number as text, else an integer, else `fallback`; clamped into 0...65535.
    static std::uint16_t mailPortFromSetting(const std::optional<QMPreferenceStore::Value>& value,
                                             std::uint16_t fallback);
    // The text of a command that this daemon does not carry out yet.
    static std::string unavailableText(std::string_view commandName);

private:
    friend struct QMDaemonServiceTestAccess;
    QMDaemonService(qm::Executor executor, std::string version, Options options);

    // Construction and shared helpers
    static QMProjectConfiguration loadPersistedConfig(QMPersistenceService& persistence,
                                                      const std::function<void(std::string_view)>& log);
    static std::filesystem::path testScratchDirectory(const std::string& name);
    // Saving. A command answers success only once its change is saved; the
    // background loops log a save that fails. A change that couldn't be saved
    // is saved by the next save that succeeds: one tried every retry
    // interval while it waits, or at shutdown.
    //
    // Saves the configuration; the reason when config.json couldn't be written
    // (logged), none when it was. The configuration is copied here, and
    // encoded, written and synced on the file thread, after every file handed
    // to it before (other commands go on meanwhile); a save that finds a later
    // one waiting writes that one for both.
    // `taken` (when given) gets the configuration as it was saved.
    qm::async<std::optional<std::string>> save(std::shared_ptr<const QMProjectConfiguration>* taken = nullptr);
    // The same, at construction, before anything else runs.
    std::optional<std::string> saveNow();
    void retrySavesLater();
    // Runs file work on the file thread, in the order it was handed over,
    // and answers what came of it.
    template <class T>
    qm::async<T> onFiles(std::function<T()> work) {
        if (beforeFileWork_)
            work = [hook = beforeFileWork_, work = std::move(work)] {
                hook();
                return work();
            };
        return qm::onExecutor(files_.get_executor(), std::move(work));
    }
    // A project whose variables changed from `previous` to what its record
    // holds now, for writeEnvFiles.
    struct EnvFileChange {
        QMUUID project;
        std::vector<QMEnvironmentVariable> previous;
        // What .env takes, when the record holds less than the file (its
        // variables kept short of the file's lines); else the record's.
        std::optional<std::vector<QMEnvironmentVariable>> written = std::nullopt;
    };
    // What writeEnvFiles came to: each file as it was before (to put back when
    // the configuration can't be saved), and why the others weren't written.
    struct EnvFilesWritten {
        struct Failure {
            QMUUID project;
            std::filesystem::path file;
            std::string reason;
            bool namesFile = false;  // the reason names the file
            // For the log: the reason, with the file's name once.
            std::string logged() const {
                return namesFile ? reason : "couldn't write " + file.string() + ": " + reason;
            }
        };
        std::vector<QMEnvSnapshot> before;
        std::vector<Failure> failures;
    };
    // Writes each project's .env as its record now says, one after the other
    // on the file thread (after everything handed to it before). All are noted
    // in the journal before the first is written: killed before the
    // configuration that says so is saved, the next start brings the record in
    // line with the file. A .env that can't be noted or written keeps what it
    // holds, and so do its record's lines of the keys the change wrote (those
    // another change set meanwhile stay). The caller saves.
    qm::async<EnvFilesWritten> writeEnvFiles(std::vector<EnvFileChange> changes);
    // Notes a change to files before it is made (see QMChangeJournal); throws
    // the failure of a command when the note can't be written.
    void noteChange(const QMChangeJournal::Entry& entry);
    // The change noted is made or given up.
    void settleChange(const QMChangeJournal::Entry& entry) { journal_.settle(entry); }
    // At construction: the changes a former owner noted and may not have
    // saved are brought in line with the files (QMDaemonServiceRecovery.cpp).
    void recoverNotedChanges();
    // One noted change; true when the configuration changed.
    bool recoverRename(const QMChangeJournal::Entry& entry);
    // A .env written for a change whose configuration was never saved: the
    // record takes what the file holds for the keys the change named.
    bool recoverEnvWrite(const QMChangeJournal::Entry& entry);
    // The noted database changes, together: each is weighed once against
    // what the records name and the room they take (the configuration's
    // bound holds here too); true when the configuration changed.
    bool recoverDatabaseChanges(const std::vector<QMChangeJournal::Entry>& entries);
    // The note of an SQLite database file made or deleted for the record; none
    // for other engines and for files the service does not keep.
    std::optional<QMChangeJournal::Entry> databaseFileChange(QMChangeJournal::Entry::Kind kind,
                                                             const QMDatabase& record) const;
    // The save of a background loop: a failure is logged only.
    void persist();
    // Saves a command's change. When config.json can't be written, the
    // configuration goes back to `before`, `undo` puts back what the command
    // changed elsewhere, and the command fails with the reason; when another
    // change came meanwhile, the configuration keeps both, the command fails
    // saying so, and the next save that succeeds writes them.
    // A change that takes the configuration past its bound (QMConfigurationBound)
    // is refused the same way, before anything is saved.
    qm::async<void> persistOrRestore(QMProjectConfiguration before, std::function<void()> undo = {});
    // Throws the refusal when the configuration passes its bound and is larger than `before`.
    void refuseGrowthPastBound(const QMProjectConfiguration& before) const;
    // The room a change that waits before it stores its records holds
    // meanwhile, so that changes made at the same time pass the bound no more
    // than one alone would. Given back when it goes.
    class RoomHeld {
    public:
        RoomHeld(QMDaemonService& service, std::int64_t bytes) : service_(&service), bytes_(bytes) {
            service.heldRoom_ += bytes;
        }
        RoomHeld(const RoomHeld&) = delete;
        RoomHeld& operator=(const RoomHeld&) = delete;
        ~RoomHeld() { service_->heldRoom_ -= bytes_; }

    private:
        QMDaemonService* service_;
        std::int64_t bytes_;
    };
    // Throws the refusal when the configuration would pass its bound and grow
    // with these records added (or put in place of the stored ones of their
    // ids), counting the room other changes hold; else holds the growth until
    // the result goes.
    std::unique_ptr<RoomHeld> holdRoomFor(const std::vector<QMProject>& projects,
                                          const std::vector<QMDatabase>& databases);
    // The failure of a command whose change could not be undone (`done` says
    // what happened) and could not be saved (`reason`): the configuration keeps
    // saying what is true, and the next save that succeeds writes it.
    static QMDaemonError unsavedChange(std::string_view done, const std::string& reason);
    // unsavedChange for an import: it says what was done (the databases made,
    // when some were), and the report's lines of what didn't go as asked,
    // which a failure carries no other way.
    static QMDaemonError unsavedImport(const QMMigrationReport& report, bool databasesMade, const std::string& reason);
    // persistOrRestore for a change that wrote .env files (as `envBefore`
    // held them): not saved, they are put back, then `undo` runs, before it throws.
    qm::async<void> persistOrRestoreEnvFiles(QMProjectConfiguration before, std::vector<QMEnvSnapshot> envBefore,
                                             std::function<void()> undo = {});
    // Writes the project's .env (its variables changed from `previous`) and
    // saves the configuration, or leaves both files and the configuration as
    // they were and fails.
    qm::async<void> saveVariables(QMUUID projectID, QMProjectConfiguration before,
                                  std::vector<QMEnvironmentVariable> previous);
    // Starts the project's server again in the background (its errors are
    // published on its record).
    void restartServerLater(const QMUUID& projectID);
    void emit(QMEvent event);
    void log(std::string_view message) const;
    QMProject* project(const QMUUID& id);
    QMServer placeholderServer(const QMUUID& projectID);

    // Command routing
    qm::async<QMDaemonResult> route(QMDaemonCommand command);

    // Network services
    qm::async<void> startNetworkServices();
    // Brings the proxy's HTTP listener up unless it runs. A failure is logged,
    // kept for the health report and thrown; `probeFirst` tests the port before.
    qm::async<void> startProxy(bool probeFirst);
    qm::async<void> stopNetworkServices();
    qm::async<void> refreshTLS();
    qm::async<void> emitNetworkChanged();

    // Status reports
    //
    // The status as it was last made, shared with whoever encodes it, made again
    // when something it shows changed since (`statusChanged`), and at least once
    // a second for what changes outside the daemon's sight (the routing files,
    // the ports of a listener that is down, the mail setting).
    qm::async<std::shared_ptr<const QMFullStatus>> currentStatus();
    // A change withdraws the published status at once: a command that changed
    // something has done so before it answers.
    void statusChanged() {
        ++statusChanges_;
        if (statusPublished_.load(std::memory_order_relaxed)) publishStatus(nullptr);
    }
    void publishStatus(std::shared_ptr<const QMFullStatus> status);
    qm::async<QMFullStatus> fullStatus();
    qm::async<QMNetworkStatus> networkStatus();
    qm::async<QMHealthReport> healthReport();

    // Domains and routing
    qm::async<QMDaemonResult> addDomain(QMUUID projectID, std::string hostname, bool ssl);
    qm::async<QMDaemonResult> removeDomain(QMUUID projectID);
    // A `.test` name belongs to one project: the refusal when another project
    // than `projectID` holds `hostname` (in any case), before anything changes.
    void refuseTakenHostname(const std::string& hostname, const QMUUID& projectID) const;
    // The project leaves the route of `hostname`: a route of another project
    // stays, and a name another project also holds (a configuration written
    // before names had one owner) is routed to that project again.
    void releaseRoute(const std::string& hostname, const QMUUID& projectID);
    qm::async<QMDaemonResult> enableTestRouting();
    qm::async<QMDaemonResult> disableTestRouting();

    // Project registration
    // `undo` runs when the project was not added because its save failed.
    qm::async<QMDaemonResult> addProject(std::string path, std::function<void()> undo = {});
    // Throws the refusal when a project other than `except` has that folder
    // (compared by what it is: device and inode). The projects `lookedAt`
    // names with the folder their record still names were looked at already.
    using FoldersLookedAt = std::unordered_map<QMUUID, std::filesystem::path>;
    void refuseFolderOfAnotherProject(const std::filesystem::path& folder,
                                      const std::optional<QMUUID>& except = std::nullopt,
                                      const FoldersLookedAt* lookedAt = nullptr) const;
    qm::async<QMDaemonResult> createProject(QMProjectScaffoldOptions options);
    qm::async<QMDaemonResult> updateProject(QMProject project);

    // Database records, engines and their variables (QMDaemonServiceDatabases.cpp)
    // The database commands; none for any other command.
    qm::async<std::optional<QMDaemonResult>> routeDatabaseCommand(const QMDaemonCommand& command);
    QMDatabase* storedDatabase(const QMUUID& id);
    // Points the SQLite records that name a file inside a project's folder
    // by its path at the folder's new place (the caller saves); answers the
    // changed records. `unfollowFolder` takes them back to `before`.
    std::vector<QMDatabase> followFolder(const std::filesystem::path& from, const std::filesystem::path& to);
    void unfollowFolder(const std::vector<QMDatabase>& followed, const std::vector<QMDatabase>& before);
    // Links the project to the candidates, adding those not stored yet; true when it added one.
    bool adoptDatabases(QMProject& project, const std::vector<QMDatabase>& candidates);
    qm::async<QMDaemonResult> provisionDatabase(QMUUID projectID, QMDatabaseType type, bool isRedis,
                                                const std::optional<std::string>& username,
                                                const std::optional<std::string>& password);
    qm::async<QMProvisionResult> provisionChecked(const QMDatabase& record);
    std::string uniqueDatabaseName(const std::string& base, QMDatabaseType type) const;
    // The SQLite file a record names: `<name>.sqlite` inside the SQLite folder,
    // or the file its absolute name gives; none for other records.
    std::optional<std::filesystem::path> sqliteFileOf(const QMDatabase& record) const;
    // Whether a record names the database `record` names: the same engine and
    // the engine's name for it as the engine compares names (foldsNameCase_),
    // or the same SQLite file (device and inode, or the resolved path while
    // the file does not exist). Redis keeps no named databases: never.
    std::function<bool(const QMDatabase&)> namesSameDatabase(const QMDatabase& record) const;
    // The same test, from what it rests on; any thread.
    static std::function<bool(const QMDatabase&)> sameDatabaseTest(const QMDatabase& record, bool mysqlFoldsCase,
                                                                   std::shared_ptr<const QMDatabaseService> engines);
    // Another stored record that names the same database, if any.
    const QMDatabase* recordNaming(const QMDatabase& record) const;
    // Asks the engine's running server how it compares names (MySQL only),
    // for the comparisons of namesSameDatabase.
    qm::async<void> learnNameCase(QMDatabaseType type);
    // Throws when another stored record, or a database being made, names the
    // record's database; `holdsReservation`: the caller holds the record's own
    // name among those being made.
    void checkDatabaseUnnamed(const QMDatabase& record, bool holdsReservation = false) const;
    // Redis is one server that every Redis record shares: its password
    // protects all of them or none. Refuses records (new or changed) that
    // would leave some Redis records with a password and some without.
    void checkRedisPasswords(const std::vector<QMDatabase>& changed) const {
        checkRedisPasswords(config_.databases, changed);
    }
    static void checkRedisPasswords(std::vector<QMDatabase> stored, const std::vector<QMDatabase>& changed);
    // Redis records a road brings in from outside (an adopted .env, an
    // imported archive) join those in `stored` as a new record does: each
    // one without a password takes the password the others have (those
    // stored first, else the first one brought in with one); one that still
    // doesn't agree with the others is left out, with the words that say
    // why. Answers, by id, the records left out and their words, and the
    // records that took a password.
    struct RedisAdmission {
        std::vector<std::pair<QMUUID, std::string>> leftOut;
        std::vector<QMUUID> tookPassword;
    };
    static RedisAdmission admitRedisRecords(const std::vector<QMDatabase>& stored, std::vector<QMDatabase>& records,
                                            const std::set<QMUUID>& broughtIn);
    // The same, later on the strand (for callers that can't wait).
    void enforceRedisPasswordsLater();
    // Gives the Redis server the passwords of the Redis records (none while
    // the stored records are mixed, which their records and the log then
    // say); answers why it couldn't.
    qm::async<std::optional<std::string>> enforceRedisPasswords();
    // Refuses, in words, an edit of a record that would name another database
    // (another engine, or another name in the engine) than the stored one.
    static void checkSameDatabase(const QMDatabase& stored, const QMDatabase& incoming);
    // Replaces the stored record of the same id (the caller saves).
    void updateDatabase(const QMDatabase& database);
    qm::async<bool> dropAndForget(std::optional<QMUUID> databaseID, QMUUID excludingProject);
    // Clears the links of every project to the database; true when one had it.
    bool unlinkDatabaseFromProjects(const QMUUID& databaseID);
    qm::async<std::optional<std::string>> dropInEngine(const QMDatabase& record);
    // What imports cut short wrote down that they made is kept only for the
    // records still waiting for their import; the rest is forgotten (a
    // database no record names any more is left and said in the log).
    void settleImportsCutShort();
    void noteDatabaseError(const QMUUID& id, const std::string& message);
    qm::async<QMDaemonResult> createDatabase(QMDaemonCommand::CreateDatabase command);
    qm::async<QMDaemonResult> updateDatabaseRecord(QMDatabase database);
    qm::async<QMDaemonResult> removeDatabase(QMUUID id);
    qm::async<QMDaemonResult> forgetDatabases(std::vector<QMUUID> ids);
    qm::async<QMDaemonResult> stopEngine(QMDatabaseType type);
    qm::async<QMDaemonResult> startDatabase(QMUUID id);
    qm::async<QMDaemonResult> stopDatabase(QMUUID id);
    // Stores a started or stopped record and brings its engine's others along;
    // answers the records that changed (the caller saves and tells).
    std::vector<QMDatabase> settleEngine(const QMDatabase& record);
    qm::async<void> recordEnginePort(QMUUID id, std::int64_t port);
    // Keeps the move of an engine whose databases had `from` and now have
    // `to`, for the status of windows that attach later, when the engine
    // found the port it was set to taken: a move from that port.
    void keepEnginePortMove(QMDatabaseType type, std::int64_t from, std::int64_t to);
    qm::async<void> ensureEngineDatabases(QMUUID id, bool allOfEngine);
    qm::async<void> reconcileDatabasePorts();
    qm::async<void> reconcileLinkedDatabases(QMUUID projectID);
    qm::async<void> ensureLinkedDatabasesRunning(QMProject project);
    qm::async<void> ensureDatabaseRunning(QMDatabase database);
    qm::async<void> autoStartDatabases();
    // What syncEnvVars came to: whether a project's variables changed (the
    // caller saves), and the .env files that couldn't be written, in words
    // (logged too, and said in each such project's own log unless the caller
    // says it there itself; their records keep what the files hold).
    struct EnvSync {
        bool changed = false;
        std::optional<std::string> failure;
    };
    // Gives the projects linked to the database its variables (their .env files
    // too) and tells. The .env files are written on the file thread (see
    // writeEnvFiles) before the answer; values a .env can't hold throw before
    // anything changes.
    qm::async<EnvSync> syncEnvVars(QMDatabase database, bool tellsProjectLogs = true);
    // The same for several databases, told in one event.
    qm::async<EnvSync> syncEnvVars(std::vector<QMDatabase> databases, bool tellsProjectLogs = true);
    // An engine keeps one password per login. A new record of a known login
    // without a password of its own takes the login's; a record that gave its
    // login another password brings every other record of that login, and
    // their projects' variables, along (the administrator's login excepted:
    // its password is the state folder's secret).
    std::optional<std::string> loginPassword(QMDatabaseType type, const std::optional<std::string>& login) const;
    // True when another record changed (the caller saves).
    qm::async<bool> shareLoginPassword(QMDatabase record);

    // Migration import (QMDaemonServiceMigration.cpp)
    qm::async<QMDaemonResult> importMigration(std::string directory, QMMigrationChoices choices);
    // Asks the imports of that folder that are running to stop.
    QMDaemonResult cancelMigrationImport(const std::string& directory);

    // Environment variables
    qm::async<QMDaemonResult> setEnvVar(QMUUID projectID, std::string key, std::string value, bool enable);
    qm::async<QMDaemonResult> unsetEnvVar(QMUUID projectID, std::string key);

    // Server start, output and exit
    qm::async<void> autoStartProjects();
    // Starts of one project run one after another; a start that a later start or
    // a stop of that project superseded (its run generation is no longer the
    // newest) launches nothing, or stops what it launched.
    qm::async<QMDaemonResult> startServer(QMUUID projectID);
    qm::async<QMDaemonResult> launchProjectServer(QMUUID projectID, std::uint64_t generation);
    // Ends the current run generation of a project: a start still under way
    // leaves no server running.
    void supersedeStarts(const QMUUID& projectID) { ++runGenerations_[projectID]; }
    // The bootstrap and every start under way are counted, so that a shutdown
    // can wait until none is left.
    void startBegan() { ++startsUnderWay_; }
    void startEnded();
    qm::async<void> waitForStartsToEnd();
    qm::async<void> stopServerProcess(QMUUID projectID);
    // The output pipes of one run still being read; its exit is handled once
    // they are drained, so the run's last lines come before its exit line.
    struct OutputDrain;
    std::shared_ptr<OutputDrain> streamServerLogs(QMPipeEnd standardOutput, QMPipeEnd standardError,
                                                  const QMUUID& projectID);
    void streamServerPipe(QMPipeEnd pipe, const QMUUID& projectID, std::shared_ptr<OutputDrain> drain);
    void appendLog(const QMUUID& projectID, const std::string& line);
    void handleServerExit(const QMUUID& projectID, std::int32_t status);
    void cancelServerExitMonitor(const QMUUID& projectID);
    void updateServer(const QMServer& server);

    // Mail catcher
    qm::async<void> startMailCatcher();
    qm::async<void> reconfigureMail(bool enabled, std::int64_t port);
    QMMailStatus mailStatus() const;
    std::uint16_t configuredMailPort() const;
    // Projects whose MAIL_PORT names the catcher's old port (on this machine) take its new one.
    qm::async<void> followMailPort(std::uint16_t from, std::uint16_t to);
    // Announces `first` and the messages that wait behind it, up to a batch,
    // on `worker` (the mail thread); it takes no more once `cancelled` is set
    // (none: never). The events wait in the announcer.
    static qm::async<void> announceBatch(QMMailMessageStream::Pending first,
                                         std::shared_ptr<QMMailMessageStream> messages,
                                         std::shared_ptr<QMMailAnnouncer> announcer,
                                         std::shared_ptr<std::atomic<bool>> cancelled, qm::Executor worker);
    // Emits the events the announcer holds, in their order.
    void emitMailEvents();
    // Runs `operation` once the catcher's changes before it have ended: a
    // start, a reconfiguration and the stop of the shutdown take turns.
    qm::async<void> inMailTurn(qm::async<void> operation);
    void cancelMailTask();
    // Ends the reader, stops the catcher and announces what it acknowledged
    // and the reader had not taken yet; returns once every reader has ended.
    qm::async<void> stopMailCatcher();
    // Returns once every reader of caught mail has ended.
    qm::async<void> waitForMailReadersToEnd();
    qm::async<QMDaemonResult> routeMail(const QMDaemonCommand& command);

    // Removal, rename, relocation and build-folder cleaning
    qm::async<QMDaemonResult> removeProject(QMUUID id, bool dropDatabase, bool trashFolder);
    qm::async<QMDaemonResult> renameProject(QMUUID id, std::string newName);
    qm::async<QMDaemonResult> relocateProject(QMUUID id, std::string path);
    qm::async<QMDaemonResult> cleanBuildFolder(QMUUID projectID, QMBuildFolderDepth depth, bool stoppingServer);
    qm::async<QMDaemonResult> routeLifecycle(const QMDaemonCommand& command);
    qm::async<void> stopServerForChange(QMUUID projectID);
    // Drops the engine database of a removed project and forgets its record
    // unless another project links it; true when a record was forgotten.
    qm::async<bool> dropDatabaseOfRemovedProject(std::optional<QMUUID> databaseID, QMUUID projectID);

    // Background loops
    struct BackgroundTask;
    void cancelBackgroundTask(std::shared_ptr<BackgroundTask>& task);
    void cancelBackgroundTasks();
    void watchProjectVolumes();
    void startStatusReconciliation();
    qm::async<void> reconcileDatabaseStatuses();
    // The engines as the background loops see them.
    std::shared_ptr<QMDatabaseService> databaseEngines();
    // Replaces the stored record of the same id and saves; false when there is none.
    bool storeReconciledDatabase(const QMDatabase& database);
    qm::async<void> stopServersWithUnreachableFolders();
    using ScheduledRun = qm::async<void> (QMDaemonService::*)(std::shared_ptr<BackgroundTask>);
    void startScheduleLoop(std::shared_ptr<BackgroundTask>& field, ScheduledRun run);
    void startBackupSchedule();
    qm::async<void> runScheduledBackupIfDue(std::shared_ptr<BackgroundTask> task);
    void startUpdateCheckSchedule();
    qm::async<void> runScheduledUpdateCheckIfDue(std::shared_ptr<BackgroundTask> task);

    struct ExitMonitor {
        std::shared_ptr<std::atomic<bool>> cancelled;
        std::shared_ptr<QMAsyncStream<std::int32_t>> termination;
    };

    qm::Executor executor_;
    qm::Strand strand_;
    std::string version_;
    std::function<void(std::string_view)> log_;
    std::uint16_t dnsPreferredPort_;

    std::shared_ptr<QMPersistenceService> persistence_;
    // Beside config.json.
    QMChangeJournal journal_{{}};
    // Set while the configuration holds a change that config.json lacks.
    bool savePending_ = false;
    // The saves handed to the file thread, counted; the last that failed.
    std::uint64_t saveGeneration_ = 0;
    std::uint64_t failedGeneration_ = 0;
    // The configuration waiting to be written, shared with the file thread.
    struct SaveQueue;
    std::shared_ptr<SaveQueue> saves_;
    // Bytes the changes that wait before they store their records hold.
    std::int64_t heldRoom_ = 0;
    // The bound's measure of the records, kept from change to change (strand only).
    mutable QMConfigurationBound::Measure boundMeasure_;
    // The Redis passwords last asked of the engine (none asked yet: unknown),
    // how many asks are under way, whether the log has said that they aren't
    // enforced, and the failure to give them that it said last.
    std::optional<std::vector<std::string>> redisPasswordsAsked_;
    int redisAsksUnderWay_ = 0;
    bool redisOpenLogged_ = false;
    std::optional<std::string> redisFailureLogged_;
    std::shared_ptr<QMServerProcessManaging> processManager_;
    QMProjectDetector detector_;
    std::shared_ptr<QMToolchainService> toolchains_;
    std::shared_ptr<QMPrivilegedHelper> privileged_;
    std::shared_ptr<QMCertificateService> certificates_;
    std::shared_ptr<QMProxyServer> proxy_;
    std::shared_ptr<QMDNSServer> dns_;
    std::shared_ptr<QMDomainService> domains_;
    std::shared_ptr<QMDatabaseService> database_;
    // Names of the databases being made now (those provisioning chose lower-cased), by engine type.
    std::set<std::pair<QMDatabaseType, std::string>> provisioningNames_;
    // Whether an engine takes names differing in case for one database, as
    // its server last said (none said yet: it keeps them apart).
    std::map<QMDatabaseType, bool> foldsNameCase_;
    std::shared_ptr<QMSMTPServer> mailCatcher_;
    QMMailStore mailStore_;
    // Changes the mail folder for the mail commands and the catcher's reader,
    // and keeps their events in order until they are emitted.
    std::shared_ptr<QMMailAnnouncer> mailAnnouncer_;
    // The newest change of the catcher; the next one waits for it.
    std::shared_ptr<QMOneShot<void>> mailTurn_;
    std::shared_ptr<QMTrash> trash_;

    QMProjectConfiguration config_;
    std::map<QMUUID, QMServer> servers_;
    // The imports running now, by the folder they import.
    std::multimap<std::string, std::shared_ptr<QMMigrationStop>> migrationStops_;
    std::map<QMUUID, QMLineRing> logBuffers_;
    // The projects whose run printed that the package manager couldn't fetch.
    std::set<QMUUID> unfetchedPackages_;
    // Projects whose build found products made in their old folder, and those
    // started again once they were cleaned away.
    std::set<QMUUID> movedBuildFolders_;
    std::set<QMUUID> rebuiltAfterMove_;
    // The proxy's entries of each run, filled from its connection threads.
    std::shared_ptr<QMRequestLogBacklog> requestBacklog_ = std::make_shared<QMRequestLogBacklog>();
    std::map<QMUUID, ExitMonitor> serverExitTasks_;
    std::map<QMUUID, std::uint64_t> runGenerations_;
    // The newest start of each project; the next one waits for it to finish.
    std::map<QMUUID, std::shared_ptr<QMOneShot<void>>> startChains_;
    // Present while the task that stores caught mail runs; set to cancel it.
    std::shared_ptr<std::atomic<bool>> mailTask_;
    // The readers of caught mail that have not ended yet (a cancelled one ends
    // at its next wake-up); `mailReadersEnded_` wakes whoever waits for them.
    int mailReaders_ = 0;
    boost::asio::steady_timer mailReadersEnded_{strand_, boost::asio::steady_timer::time_point::max()};
    std::optional<std::string> mailStartError_;
    // The engines that moved port since this service started, one per engine.
    std::vector<QMEnginePortMove> enginePortMoves_;
    // The status made last, the count of changes it shows and when it was made.
    std::shared_ptr<const QMFullStatus> statusSnapshot_;
    std::uint64_t statusChanges_ = 0;
    std::uint64_t statusSnapshotChanges_ = 0;
    std::chrono::steady_clock::time_point statusSnapshotTime_;
    // The snapshot while it is current, for publishedStatus() on other threads.
    mutable std::mutex publishedMutex_;
    std::shared_ptr<const QMFullStatus> publishedStatus_;
    std::chrono::steady_clock::time_point publishedTime_;
    std::atomic<bool> statusPublished_ = false;
    // Why the proxy's last start failed; none once it runs or was stopped.
    std::optional<std::string> proxyStartError_;

    std::function<QMDate()> clock_;
    std::chrono::steady_clock::duration schedulePollInterval_;
    std::chrono::steady_clock::duration volumeRecheckDelay_;
    std::chrono::steady_clock::duration statusReconciliationInterval_;
    std::chrono::steady_clock::duration saveRetryInterval_;
    std::function<void()> afterRenameMove_;
    std::function<void()> beforeFileWork_;
    QMVolumeEvents::WatcherFactory volumeWatcherFactory_;
    QMUpdateCheckStore updateChecks_;
    std::shared_ptr<BackgroundTask> volumeWatchTask_;
    std::shared_ptr<BackgroundTask> statusReconciliationTask_;
    std::shared_ptr<BackgroundTask> backupTask_;
    std::shared_ptr<BackgroundTask> updateCheckTask_;
    std::shared_ptr<BackgroundTask> saveRetryTask_;
    bool runsSchedules_ = true;

    // Set by stopBootstrap and shutdown: the bootstrap ends at its next step and
    // no server is launched any more.
    std::atomic<bool> stopping_ = false;
    // The bootstrap and the server starts still under way; `startsEnded_` wakes
    // the shutdown waiting for them when the last one ends.
    int startsUnderWay_ = 0;
    boost::asio::steady_timer startsEnded_{strand_, boost::asio::steady_timer::time_point::max()};

    std::shared_ptr<QMEventStream> events_ = std::make_shared<QMEventStream>();
    // Events of a kind nobody subscribed to are not emitted.
    std::shared_ptr<QMEventInterest> eventInterest_ = std::make_shared<QMEventInterest>();
    // The proxy's entries on their way to the windows watching the logs.
    std::shared_ptr<QMRequestLogOutbox> requestOutbox_;

    // The thread that parses, prunes and announces caught mail, batch after
    // batch: a burst of mail keeps one thread busy instead of starting one
    // per batch, and the thread ends once the mail has been quiet a moment.
    QMWorkerPool mailWork_{1};

    // The thread that writes the service's files (config.json, .env files),
    // one after another in the order they were handed over. Declared last: it
    // is joined first, once what it was handed is written.
    boost::asio::thread_pool files_{1};
};
