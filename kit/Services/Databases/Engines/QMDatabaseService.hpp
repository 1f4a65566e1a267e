#pragma once

// The local database engines under one data root: PostgreSQL, MySQL (MariaDB)
// and Redis run as servers on 127.0.0.1, one per engine type for all its
// databases; SQLite databases are plain files. Each user of the engines makes
// its own instance over the same data root; instances share only what is on
// disk, which is why whether an engine runs is decided from the child this
// instance launched or from the engine's PID file, never stored.
//
// An actor: every operation runs on the service's strand, and another may run
// while one waits for a program, the registry or a sleep.

#include "Core/Async.hpp"
#include "Core/Process/QMChildProcess.hpp"
#include "Models/Env/QMEnvDatabaseReference.hpp"
#include "Models/Env/QMEnvironmentVariable.hpp"
#include "Models/QMDatabase.hpp"
#include "Services/Databases/Catalogue/QMServiceRegistry.hpp"
#include "Services/Databases/Engines/QMDatabaseError.hpp"
#include "Services/Databases/Engines/QMEngineAccount.hpp"
#include "Services/Databases/Engines/QMEngineAdapter.hpp"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A provisioned database with the variables a project needs to reach it.
struct QMProvisionResult {
    QMDatabase database;
    std::vector<QMEnvironmentVariable> envVars;
};

class QMDatabaseService {
public:
    QMDatabaseService(qm::Executor executor, std::filesystem::path dataRoot);
    ~QMDatabaseService();
    QMDatabaseService(const QMDatabaseService&) = delete;
    QMDatabaseService& operator=(const QMDatabaseService&) = delete;

    const std::filesystem::path& dataRoot() const { return layout_.dataRoot; }
    // The file the SQLite database `name` is kept in; none for a name that
    // would lead out of the data root's sqlite folder. Any thread.
    std::optional<std::filesystem::path> sqliteDatabaseFile(const std::string& name) const;

    // Status, ports and programs.
    qm::async<QMDatabaseStatus> status(QMDatabaseType type);
    qm::async<bool> isInstalled(QMDatabaseType type);
    qm::async<bool> isInitialized(QMDatabaseType type);
    // The port the engine listens on (0 for SQLite). A stopped engine whose
    // port a foreign program holds moves to the next free one, which is saved
    // with the installed engine.
    qm::async<std::int64_t> clusterPort(QMDatabaseType type);
    // The port that this instance last found held by another program when it
    // looked for the engine's port, and moved the engine off; none when it
    // never did. Only such a port is one the engine moved from: records that
    // take the port their engine is set to had no port taken. Any thread.
    std::optional<std::int64_t> takenPort(QMDatabaseType type) const;
    // The port the engine is set to listen on (0 for SQLite), as it is: no
    // look at what else listens there, nothing moved.
    qm::async<std::int64_t> configuredPort(QMDatabaseType type);
    // SIGTERM to leftovers of an earlier run: processes of this user running
    // one of our engines' programs with the services folder in their command.
    qm::async<void> reapOrphanedProcesses();

    // Engine processes.
    qm::async<void> initialize(QMDatabaseType type);
    qm::async<void> start(QMDatabase database);
    // True when this call started the engine (the caller stops it again); a
    // MySQL start returns once the engine takes connections, and throws when
    // it does not within the readiness bound (it may then still be starting).
    qm::async<bool> startEngineIfStopped(QMDatabaseType type);
    // Waits, within the readiness bound, until the engine runs and its port
    // takes connections; false when it does not. An engine still starting is
    // never to be signalled: MariaDB may hang when stopped half way.
    qm::async<bool> waitUntilReady(QMDatabaseType type);
    // Throws, in words, when the engine runs but its server says nothing
    // within answerLimit (hung, or paused): such an engine has not started.
    // Nothing for an engine that doesn't run, or SQLite.
    qm::async<void> ensureAnswering(QMDatabaseType type);
    qm::async<void> stopEngine(QMDatabaseType type);
    // Waits while a stop of the engine is under way in this program (Redis
    // saving its data may take minutes), so that nothing takes the engine
    // that is about to end for one that runs. Every start waits so first.
    qm::async<void> waitWhileStopping(QMDatabaseType type);
    qm::async<void> stop(QMDatabase database);
    qm::async<void> ensureClusterRunning(QMDatabaseType type, std::int64_t port);
    qm::async<void> stopAll();

    // Databases and roles.
    qm::async<void> createDatabase(std::string name, QMDatabaseType type, std::int64_t port,
                                   std::optional<std::string> username, std::optional<std::string> password);
    // Gives the engine the record's login and password; when the login was
    // `previousLogin` before (none: the administrator), the new one takes
    // over the database and what the old one owned in it.
    qm::async<void> applyCredentials(QMDatabase database, std::optional<std::string> previousLogin = std::nullopt);
    // Makes a PostgreSQL or MySQL record's database, with its login, when the
    // running engine lacks it (a record kept while its engine was not yet
    // installed); answers whether it made it. Any other record, or an engine
    // that does not run: nothing.
    qm::async<bool> ensureDatabase(QMDatabase database);
    qm::async<void> dropDatabase(std::string name, QMDatabaseType type, std::int64_t port);
    // The passwords of the Redis server, which every Redis record shares:
    // its default login takes exactly these, or needs none when there are
    // none. Kept in its ACL file (as hashes, 0600) that it starts with, and
    // given to the server at once when it runs; answers once it has them.
    qm::async<void> setRedisPasswords(std::vector<std::string> passwords);

    // Provisioning, adoption and connection variables.
    qm::async<QMProvisionResult> provision(QMDatabase database);
    // A database from outside (an import): a new database and a new login of
    // its own, never an existing one. The record's database name is kept when
    // it is free in the engine and not in `namesInUse`, else the first free
    // "<name>_2", "<name>_3", …; its login likewise, else a fresh "qm_…"
    // login with a random password. A system database is refused. Answers
    // the record as made; what it made is removed again when a later step
    // fails.
    qm::async<QMDatabase> provisionNew(QMDatabase database, std::vector<std::string> namesInUse);
    // New records of the databases a project's references name that are
    // this machine's engines' own: a PostgreSQL or MySQL database that exists
    // in our running engine, named with the engine's host and port; an SQLite
    // file that exists (a relative path taken from `projectFolder`, or from the
    // SQLite folder without one), recorded by its name in the SQLite folder
    // when it lies there and by its absolute path elsewhere; the Redis server.
    qm::async<std::vector<QMDatabase>> adoptableDatabases(std::vector<QMEnvDatabaseReference> references,
                                                          std::string projectName,
                                                          std::optional<std::filesystem::path> projectFolder = {});
    // Whether the engine takes two names that differ only in letter case for
    // one database, as the running server says (MySQL's
    // lower_case_table_names); a stopped MySQL is taken to keep them apart,
    // as the server this service starts does. PostgreSQL keeps them apart,
    // SQLite and Redis name no databases that way: false.
    qm::async<bool> foldsNameCase(QMDatabaseType type);
    static std::vector<QMEnvironmentVariable> generateEnvVars(
        const QMDatabase& database, const std::optional<std::filesystem::path>& projectDirectory);

    // The error line of a program's error output: the first line with
    // "ERROR:" or starting with "ERROR " (MariaDB's form), else the first
    // non-empty one; a statement the client echoes between rules of hyphens
    // is skipped.
    static std::optional<std::string> firstErrorLine(const std::optional<std::string>& text);

    // Tests: the process that counts as this program's own (never signalled
    // while reaping), and the engines' wait intervals.
    struct Timing {
        double readinessInterval = 0.5;
        int readinessChecks = 20;
        double mysqlSocketInterval = 0.5;
        int mysqlSocketChecks = 20;
        double redisStartWait = 0.5;
        // How often a stopping engine is looked at.
        double redisStopWait = 0.5;
        // Longest wait for an engine to end after it was asked to stop (Redis
        // saves its whole data set first, PostgreSQL and MariaDB flush what
        // they hold). Past it the engine is left to finish on its own, never
        // killed, which would lose what it saves.
        double engineExitLimit = 180;
        double reapWait = 0.3;
        // Longest wait for an engine's own stop command (pg_ctl stop,
        // mysqladmin shutdown); an engine that does not answer is then left
        // to the signal fallback, so that stopping never hangs.
        double stopCommandLimit = 20;
        // Longest wait, once asked to stop, for an engine to show by its own
        // records that it has begun to (PostgreSQL's PID file, MariaDB's and
        // Redis's logs). One that hasn't by then isn't saving: it doesn't
        // answer (hung, or paused by a signal), and is ended after saying so.
        double shutdownBeginLimit = 20;
        // Longest run of an administrative client (psql, mysql, redis-cli)
        // against a running engine: its connection and statement bounds and
        // some room.
        double clientLimit = qm::engines::clientConnectSeconds + qm::engines::statementSeconds + 10;
        // Longest run of a first set-up program (initdb, mariadb-install-db)
        // and of PostgreSQL's start.
        double setUpLimit = 300;
        // Longest wait for a running engine's server to say anything on a
        // new connection.
        double answerLimit = qm::engines::clientConnectSeconds + 5;
    };
    void setTiming(const Timing& timing) { timing_ = timing; }
    // For tests of the programs: QM_TEST_ENGINE_EXIT_LIMIT, a number of
    // seconds that replaces engineExitLimit; none when it is not set (or is
    // not a positive number).
    static std::optional<double> exitLimitFromEnvironment();
    // The longest `stopAll` may take, in seconds, before every engine has
    // ended or was left to finish: PostgreSQL's stop command and its wait,
    // then MySQL's, then Redis's wait for its save.
    static double longestStopAll(const Timing& timing) {
        return 2 * timing.stopCommandLimit + 3 * timing.engineExitLimit;
    }
    static double longestStopAll() { return longestStopAll(Timing{}); }
    // Whether this program counts as root, which runs the PostgreSQL and
    // MariaDB servers as their own unprivileged login (QMEngineAccount);
    // tests with stand-in engines turn it off.
    void setRunningAsRoot(bool root) { runningAsRoot_ = root; }

private:
    template <class T>
    qm::async<T> enter(qm::async<T> operation) {
        return qm::onStrand(strand_, std::move(operation));
    }

    // Status, ports and programs (Status.cpp).
    QMDatabaseStatus statusNow(QMDatabaseType type);
    bool isInitializedNow(QMDatabaseType type) const;
    std::int64_t clusterPortNow(QMDatabaseType type);
    std::filesystem::path binaryURL(QMDatabaseType type, const std::string& name);
    // The child set-up of an engine program; none when the program is missing.
    std::optional<QMChildProcess::Options> childOptions(QMDatabaseType type, QMEngineCommand command,
                                                        QMChildProcess::Stream output, QMChildProcess::Stream error);
    // Launches a server into the process map.
    std::shared_ptr<QMChildProcess> launchServer(QMDatabaseType type, QMEngineCommand command);
    // Runs a program to its end, or to the time limit, which fails it in
    // words (none given: the client's or the set-up's limit of the timing).
    qm::async<void> runBinary(std::string name, QMDatabaseType type, QMEngineCommand command,
                              std::optional<double> limit = std::nullopt);
    // A client's error line that says the engine has no connection left,
    // with what holds them and what to do; any other line as it is.
    std::string withConnectionsTaken(QMDatabaseType type, const std::string& detail);
    // The failure of a program of the engine that ran past its limit.
    QMDatabaseError noAnswer(QMDatabaseType type, const std::string& program, double limit) const;
    qm::async<void> runBundled(QMEngineCommand command, std::optional<double> limit = std::nullopt);
    // Standard output of a client query; empty for any failure but one: a
    // server that doesn't answer within the client's limit, which throws.
    qm::async<std::string> queryOutput(QMDatabaseType type, QMEngineCommand command);
    QMDatabaseStatus checkPIDFile(const std::filesystem::path& file);
    // The engine whose PID file this is; none for any other file.
    std::optional<QMDatabaseType> pidFileEngine(const std::filesystem::path& file) const;
    // Notes, in words, that the engine whose PID file this was ended without
    // being asked; nothing while a stop of it is under way.
    void noteEndedByItself(const std::filesystem::path& pidFile) const;
    // Whether the server of the engine last found on its way out (its end
    // begun, see checkPIDFile) still is: it may hold its port and its lock
    // files until it is over.
    bool serverStillEnding(QMDatabaseType type);
    // The last line of a log (cut when long); none for an empty one.
    static std::optional<std::string> lastLogLine(const std::filesystem::path& log);
    std::optional<pid_t> recordedPID(const std::filesystem::path& file);
    bool isOwnEngineProcess(pid_t pid);
    std::optional<std::string> pgClusterVersion() const;
    std::optional<std::string> installedPostgresMajorVersion();
    std::optional<std::string> lastPostgresLogError() const;
    // The last warning line ("#") of a log, from byte `from` on.
    static std::optional<std::string> lastLogError(const std::filesystem::path& log, std::uintmax_t from = 0);
    // What MariaDB's log says first of an error ("[ERROR] …"), from byte
    // `from` on.
    static std::optional<std::string> firstMySQLLogError(const std::filesystem::path& log, std::uintmax_t from);
    // Whether the log, from byte `from` on, holds `text`.
    static bool logSays(const std::filesystem::path& log, std::uintmax_t from, std::string_view text);
    // The log an engine's server writes, and its size now (0 when absent).
    std::filesystem::path engineLog(QMDatabaseType type) const;
    std::uintmax_t engineLogSize(QMDatabaseType type) const;
    // Why a start of the engine failed: its port taken by another program
    // when its log, from byte `from` on, says so, else `otherwise`.
    std::string startFailure(QMDatabaseType type, std::int64_t port, std::uintmax_t from,
                             std::string otherwise) const;
    // Waits until the engine's process (the child, else `pid`), asked to
    // stop, has ended, looking every redisStopWait, at most engineExitLimit,
    // and no longer once `givenUp` says so. One whose records show no sign of
    // its shutdown past shutdownBeginLimit isn't saving: it is ended, which
    // throws in words (endUnanswering). One that saves is never ended.
    enum class StopEnd { ended, givenUp, saving };
    qm::async<StopEnd> awaitExit(QMDatabaseType type, std::shared_ptr<QMChildProcess> child, std::optional<pid_t> pid,
                                 std::function<bool()> givenUp = {});
    // Whether the engine's server has begun its shutdown, as its own records
    // say (or was left to finish one).
    bool shutdownBegun(QMDatabaseType type, pid_t server);
    // Whether the engine's server says anything on a new connection within
    // answerLimit (off this thread).
    qm::async<bool> stillAnswers(QMDatabaseType type);
    // Ends (SIGKILL) a server that was asked to stop and neither began to nor
    // saves, waits for its end, and throws the words that say so.
    qm::async<void> endUnanswering(QMDatabaseType type, std::shared_ptr<QMChildProcess> child, pid_t server);
    // Processes of the given users (decimal ids joined by commas).
    static qm::async<std::vector<pid_t>> pidsForCommands(std::string pattern, std::string users);
    std::string adminSecret() const;
    bool childRuns(QMDatabaseType type);
    // The engine's server: the one this instance launched, else the one its
    // PID file names (a live process of ours); none for SQLite.
    std::optional<pid_t> serverPID(QMDatabaseType type);
    // Whether that server is saving its data on its way out: left to finish
    // by a stop in this program, or asked to stop by anyone (an earlier run,
    // another window), as the engine's own records say. Such a server is no
    // server to use, nor one to signal again.
    bool engineLeaving(QMDatabaseType type);
    // Whether the Redis server of the pid has begun to shut down, as its log
    // says.
    bool redisShuttingDown(pid_t pid) const;
    // Whether the PostgreSQL server is shutting down, as its PID file says.
    bool postgresShuttingDown() const;
    // Whether the MySQL server has begun to shut down and not yet ended, as
    // its log says.
    bool mysqlShuttingDown() const;
    // The failure of a stop that gave up waiting for the engine's server
    // `pid`, which still saves: it is noted as left to finish on its own,
    // never killed.
    QMDatabaseError leftToFinish(QMDatabaseType type, pid_t pid) const;
    void terminateChild(QMDatabaseType type);
    qm::async<void> sleep(double seconds);
    std::optional<QMEngineAccount> account(QMDatabaseType type) const;
    // As root: the engine's folder made, handed to its account, and the way
    // to it and to the engine's programs opened; fails naming a folder above
    // that still bars the account.
    void prepareEngineFolder(QMDatabaseType type);

    // Engine processes (Processes.cpp).
    qm::async<void> initializeImpl(QMDatabaseType type);
    qm::async<void> startImpl(QMDatabaseType type);
    qm::async<void> waitWhileStoppingImpl(QMDatabaseType type);
    qm::async<void> stopImpl(QMDatabaseType type);
    qm::async<void> ensureClusterRunningImpl(QMDatabaseType type);
    // Waits, as long as a stop waits, until no program of an earlier set-up
    // of the engine still works in its data folder (one whose caller was
    // killed runs on by itself, and would write into the folder made next);
    // fails naming them when they don't end.
    qm::async<void> waitForEarlierSetUp(QMDatabaseType type, std::filesystem::path data);
    qm::async<void> initializePostgres();
    qm::async<void> startPostgres(std::int64_t port);
    qm::async<void> stopPostgres();
    // Removes the lock files (the PID file, the socket's lock) of a
    // PostgreSQL server on the port that has ended, so that the next start
    // doesn't take it for one that runs.
    void clearEndedPostgresLocks(std::int64_t port);
    // Why the PostgreSQL server on the port fails a session of the
    // administrator, asked within the readiness bound; none once it answers.
    qm::async<std::optional<std::string>> postgresAnswerFailure(std::int64_t port);
    qm::async<void> initializeMySQL();
    qm::async<void> startMySQL(std::int64_t port);
    qm::async<void> stopMySQL();
    qm::async<void> initializeRedis();
    qm::async<void> startRedis(std::int64_t port);
    qm::async<void> stopRedis();
    qm::async<void> startOnPort(QMDatabaseType type, std::int64_t port);
    // Sweeps what restores of the engine cut short left, once it has started.
    qm::async<void> sweepCutShortRestores(QMDatabaseType type, std::int64_t port);
    // Polls `readinessChecks` times, `readinessInterval` apart, until the
    // engine runs and `port` answers.
    qm::async<bool> waitUntilReadyImpl(QMDatabaseType type, std::int64_t port);
    // Runs the operation of the type's engine; nothing for SQLite.
    qm::async<void> byType(QMDatabaseType type, qm::async<void> (QMDatabaseService::*postgres)(),
                           qm::async<void> (QMDatabaseService::*mysql)(), qm::async<void> (QMDatabaseService::*redis)());

    // Databases and roles (Databases.cpp).
    qm::async<void> createDatabaseImpl(std::string name, QMDatabaseType type, std::int64_t port,
                                       std::optional<std::string> username, std::optional<std::string> password);
    qm::async<void> applyCredentialsImpl(QMDatabase database, std::optional<std::string> previousLogin);
    qm::async<void> dropDatabaseImpl(std::string name, QMDatabaseType type);
    // Writes the Redis ACL file: the passwords set last, else (when none were
    // ever set) an open one where there is no file yet.
    void writeRedisACL();
    // Gives the running Redis server the passwords set last.
    qm::async<void> applyRedisPasswords();
    qm::async<bool> postgresDatabaseExists(std::string name, std::int64_t port);
    qm::async<bool> mysqlDatabaseExists(std::string name, std::int64_t port);
    qm::async<void> postgresStatement(std::int64_t port, std::string statement, std::string database = "postgres");
    qm::async<void> mysqlStatement(std::string statement);
    // Ends every MySQL session whose database is `name`, but this one.
    qm::async<void> endMySQLSessions(std::string name);
    // The MySQL database with its login and grant (mysqlCreateDatabaseSQL);
    // refused when the login can't be given rights on it, and what it made
    // removed again when a statement fails.
    qm::async<void> mysqlCreateDatabase(std::string name, std::int64_t port, std::optional<std::string> username,
                                        std::optional<std::string> password);
    std::filesystem::path sqliteFile(const std::string& name) const;

    // Provisioning (Provisioning.cpp).
    qm::async<QMProvisionResult> provisionImpl(QMDatabase database);
    // Initialises and starts the engine when needed and waits until it takes
    // connections; answers its port.
    qm::async<std::int64_t> readyEngineImpl(QMDatabaseType type);
    // New databases from outside (Import.cpp).
    qm::async<QMDatabase> provisionNewImpl(QMDatabase database, std::vector<std::string> namesInUse);
    qm::async<bool> isTaken(QMDatabaseType type, std::int64_t port, std::string query);
    qm::async<void> adminStatement(QMDatabaseType type, std::int64_t port, std::string statement);
    qm::async<std::vector<QMDatabase>> adoptableDatabasesImpl(std::vector<QMEnvDatabaseReference> references,
                                                              std::string projectName,
                                                              std::optional<std::filesystem::path> projectFolder);
    qm::async<bool> foldsNameCaseImpl(QMDatabaseType type);

    qm::Executor executor_;
    qm::Strand strand_;
    QMEngineLayout layout_;
    std::map<QMDatabaseType, std::shared_ptr<QMChildProcess>> runningProcesses_;
    // The servers found on their way out, by their pid and start time.
    struct EndingServer {
        pid_t pid;
        unsigned long long startTime;
    };
    std::map<QMDatabaseType, EndingServer> endingServers_;
    // Where this run of Redis began writing its log.
    std::uintmax_t redisLogStart_ = 0;
    // The Redis passwords set last (none set yet: unknown), how many times
    // they were set, and the ones the running server took last (its
    // administration logs in with one of them).
    std::optional<std::vector<std::string>> redisPasswords_;
    std::uint64_t redisPasswordsSet_ = 0;
    std::vector<std::string> redisServerPasswords_;
    QMServiceRegistry registry_;
    mutable std::mutex takenPortsMutex_;
    std::map<QMDatabaseType, std::int64_t> takenPorts_;
    Timing timing_;
    bool runningAsRoot_;
};
