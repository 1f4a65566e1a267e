/*
 * Starts throwaway PostgreSQL and MariaDB servers under a temporary folder and offers them to the
 * importer through its database host interface. Each constructor picks a port, makes folders the
 * server's account can use, runs the installer program, launches the server and polls it with SQL,
 * so a constructed object already answers queries. Each derived destructor stops its server by
 * signal. Administrative SQL and dumps run the engines' own client programs over the Unix socket,
 * while the databases EngineHost provisions are given the TCP port.
 */
#include "EngineSupport.hpp"

#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMSupportDirectory.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace enginetest {

namespace {

// Both ids are repeated as text in the setpriv arguments below. They must change together, or the
// folders would belong to one user and the server run as another.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

bool isRoot() { return ::geteuid() == 0; }

// The command run as the unprivileged user when this process is root.
std::vector<std::string> asEngineUser(std::vector<std::string> command) {
    if (!isRoot()) return command;
    // --clear-groups drops root's supplementary groups, and the bare -- ends setpriv's own
    // options, so that those of the wrapped command, such as -D, reach that command.
    std::vector<std::string> out{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    out.insert(out.end(), command.begin(), command.end());
    return out;
}

// The command must not be empty, since its first element is the program. A failed run is not
// turned into an exception here; callers check succeeded().
QMSubprocess::Result run(const std::vector<std::string>& command, double timeout = 120) {
    std::vector<std::string> args(command.begin() + 1, command.end());
    return QMSubprocess::runSynchronously(command.front(), args, std::nullopt, {}, true, timeout);
}

// A folder the engine user owns, inside the test's folder.
fs::path engineFolder(const fs::path& path) {
    fs::create_directories(path);
    // Only this last folder changes owner. Parents created on the way stay with the caller, which
    // is why nested folders are each passed through this function.
    if (isRoot() && ::chown(path.c_str(), kNobody, kNogroup) != 0) throw std::runtime_error("chown failed");
    ::chmod(path.c_str(), 0700);
    return path;
}

}  // namespace

std::optional<fs::path> postgresBin() {
    // With an error code, a missing folder gives an empty loop instead of an exception, so a
    // machine without PostgreSQL reaches the nullopt below.
    std::error_code ec;
    // With several versions installed, the first one listed that has both programs is taken.
    // Directory order is unspecified, so no particular version is promised.
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec))
        if (fs::exists(entry.path() / "bin/postgres") && fs::exists(entry.path() / "bin/initdb")) return entry.path() / "bin";
    return std::nullopt;
}

bool mariadbInstalled() {
    return fs::exists("/usr/sbin/mariadbd") && fs::exists("/usr/bin/mariadb-install-db") && fs::exists("/usr/bin/mariadb");
}

// Stopping is left to the derived destructors, which choose the signal. They run before the
// members here are destroyed, so the server is stopped while its folder still exists.
Engine::~Engine() = default;

void Engine::launch(const std::vector<std::string>& command) {
    // The test folder must be passable for the engine user.
    ::chmod(root_.path().c_str(), 0755);
    QMChildProcess::Options options;
    options.executable = command.front();
    options.arguments.assign(command.begin() + 1, command.end());
    // The server's output is discarded, so a server that fails to start shows up only as the
    // timeout in waitUntilAnswering.
    options.standardOutput = QMChildProcess::Stream::null;
    options.standardError = QMChildProcess::Stream::null;
    server_ = std::make_unique<QMChildProcess>(options);
}

// Runs inside the derived constructors, where the virtual admin() call reaches that class's own
// override. The port and socket members it uses must therefore be set before this is called.
void Engine::waitUntilAnswering(const char* what) const {
    // 300 tries with pauses of 100 ms make about 30 s, plus the time the client calls take.
    for (int i = 0; i < 300; ++i) {
        try {
            admin("SELECT 1");
            return;
        } catch (...) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    throw std::runtime_error(std::string(what) + " did not become ready");
}

void Engine::stop(int signal) {
    // Without a launched server, or after an earlier stop, there is nothing to do; the reset at
    // the end makes a second call harmless.
    if (!server_) return;
    server_->signalGroup(signal);
    // An orderly shutdown gets 20 s; after that the group is killed and given 5 s more.
    if (!server_->waitFor(std::chrono::milliseconds(20000))) {
        server_->signalGroup(SIGKILL);
        server_->waitFor(std::chrono::milliseconds(5000));
    }
    server_->reap();
    server_.reset();
}

Postgres::Postgres() {
    // PostgreSQL must be installed: dereferencing an empty optional is undefined, so check
    // postgresBin() before constructing.
    bin_ = *postgresBin();
    port_ = qmtest::freeTCPPort();
    ::chmod(root_.path().c_str(), 0755);
    const fs::path home = engineFolder(root_ / "pg");
    socketDir_ = engineFolder(home / "sock");
    // Socket connections are trusted, so admin() needs no password, while TCP connections must
    // pass SCRAM, so the logins made by tests really prove theirs. Encoding and locale are fixed
    // to keep the machine's settings out.
    auto init = run(asEngineUser({(bin_ / "initdb").string(), "-D", (home / "data").string(), "-U", "quillmere", "-A",
                                  "trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"}));
    if (!init.succeeded()) throw std::runtime_error("initdb failed: " + init.output);
    launch(asEngineUser({(bin_ / "postgres").string(), "-D", (home / "data").string(), "-p", std::to_string(port_), "-k",
                         socketDir_.string(), "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off"}));
    waitUntilAnswering("PostgreSQL");
}

// SIGINT asks PostgreSQL for a fast shutdown, which ends open sessions; SIGTERM would wait for
// clients to disconnect.
Postgres::~Postgres() { stop(SIGINT); }

std::string Postgres::admin(const std::string& sql) const { return admin(sql, "postgres"); }

std::string Postgres::admin(const std::string& sql, const std::string& database) const {
    // -X skips the user's psqlrc, and -q, -A and -t leave bare values, so output can be compared
    // directly.
    auto r = QMSubprocess::runSynchronously(psql(),
                                            {"-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", socketDir_.string(),
                                             "-p", std::to_string(port_), "-U", "quillmere", "-d", database, "-c", sql},
                                            std::nullopt, {}, true, 60);
    if (!r.succeeded()) throw std::runtime_error("psql: " + r.output);
    return r.output;
}

std::string Postgres::dump(const std::string& database) const {
    auto r = QMSubprocess::runSynchronously(bin_ / "pg_dump",
                                            {"-h", socketDir_.string(), "-p", std::to_string(port_), "-U", "quillmere",
                                             "--no-owner", "--no-privileges", database},
                                            std::nullopt, {}, false, 60);
    if (!r.succeeded()) throw std::runtime_error("pg_dump failed");
    return r.output;
}

std::string MariaDB::dump(const std::string& database) const {
    // Stored routines are left out of a dump unless --routines asks for them.
    auto r = QMSubprocess::runSynchronously("/usr/bin/mariadb-dump",
                                            {"--no-defaults", "--socket=" + socket_.string(), "-u", "root",
                                             "--routines", "--triggers", database},
                                            std::nullopt, {}, false, 60);
    if (!r.succeeded()) throw std::runtime_error("mariadb-dump failed");
    return r.output;
}

MariaDB::MariaDB() {
    port_ = qmtest::freeTCPPort();
    ::chmod(root_.path().c_str(), 0755);
    const fs::path home = engineFolder(root_ / "my");
    socket_ = home / "mysqld.sock";
    // Temporary tables of their own: engines set up at the same time would
    // otherwise meet in /tmp.
    const std::string tmpdir = "--tmpdir=" + engineFolder(home / "tmp").string();
    // --no-defaults keeps the machine's option files out and is accepted only as the first
    // argument.
    auto init = run(asEngineUser({"/usr/bin/mariadb-install-db", "--no-defaults", "--datadir=" + (home / "data").string(),
                                  "--skip-test-db", "--auth-root-authentication-method=socket", tmpdir}));
    if (!init.succeeded()) throw std::runtime_error("mariadb-install-db failed: " + init.output);
    launch(asEngineUser({"/usr/sbin/mariadbd", "--no-defaults", "--datadir=" + (home / "data").string(),
                         "--socket=" + socket_.string(), "--port=" + std::to_string(port_), "--bind-address=127.0.0.1",
                         "--pid-file=" + (home / "mysqld.pid").string(), "--log-error=" + (home / "error.log").string(),
                         "--innodb-buffer-pool-size=16M", "--skip-name-resolve", "--skip-symbolic-links", tmpdir}));
    waitUntilAnswering("MariaDB");
}

MariaDB::~MariaDB() { stop(SIGTERM); }

std::string MariaDB::admin(const std::string& sql) const {
    // The client isn't wrapped in asEngineUser: socket authentication goes by the client's
    // operating-system account.
    auto r = QMSubprocess::runSynchronously("/usr/bin/mariadb",
                                            {"--no-defaults", "--batch", "--skip-column-names",
                                             "--socket=" + socket_.string(), "-u", "root", "-e", sql},
                                            std::nullopt, {}, true, 60);
    if (!r.succeeded()) throw std::runtime_error("mariadb: " + r.output);
    return r.output;
}

boost::asio::awaitable<bool> EngineHost::isInstalled(QMDatabaseType type) {
    // An engine passed as null counts as not installed, as does a type other than these two.
    co_return (type == QMDatabaseType::postgresql && postgres_) || (type == QMDatabaseType::mysql && mariadb_);
}

// Test-only provisioning: names are simple identifiers chosen by the tests,
// and the statements fail when the login or database exists already.
boost::asio::awaitable<QMDatabase> EngineHost::provision(QMDatabase database, std::vector<std::string>) {
    const std::string name = database.databaseName.value_or(database.name);
    const std::string user = *database.username;
    const std::string password = *database.password;
    if (database.type == QMDatabaseType::postgresql) {
        postgres_->admin("CREATE ROLE \"" + user + "\" LOGIN PASSWORD '" + password + "'");
        // CREATE DATABASE can't run in a transaction, and psql sends one -c string as a single
        // request, so this needs its own call. The role comes first because it is named as owner.
        postgres_->admin("CREATE DATABASE \"" + name + "\" OWNER \"" + user + "\"");
        database.port = postgres_->port();
    } else {
        mariadb_->admin("CREATE DATABASE `" + name + "`; CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY '" +
                        password + "'; GRANT ALL ON `" + name + "`.* TO '" + user + "'@'127.0.0.1';");
        database.port = mariadb_->port();
    }
    co_return database;
}

boost::asio::awaitable<void> EngineHost::restore(QMDatabase database, fs::path dump) {
    // The settings are built anew for each restore, so a changed stop or timeLimit applies from
    // the next one.
    auto restoring = QMDatabaseRestorer::restore(database, std::move(dump), engine(database.type));
    co_await std::move(restoring);
}

QMRestoreEngine EngineHost::engine(QMDatabaseType type) const {
    QMRestoreEngine engine;
    engine.dataRoot = QMSupportDirectory::url();
    if (type == QMDatabaseType::postgresql) {
        engine.client = postgres_ ? postgres_->psql() : fs::path("/usr/bin/psql");
        engine.port = postgres_ ? postgres_->port() : 0;
        if (postgres_) engine.administrator = {postgres_->socketFolder().string(), postgres_->port(), "quillmere", {}};
    } else {
        engine.client = "/usr/bin/mariadb";
        engine.dumper = "/usr/bin/mariadb-dump";
        engine.port = mariadb_ ? mariadb_->port() : 0;
        if (mariadb_) engine.administrator = {mariadb_->socket().string(), mariadb_->port(), "root", {}};
    }
    // The lambda holds its own shared pointer, so the stop object outlives a later change of the
    // member. A null pointer means the restore is not cancelled.
    engine.cancelled = [stop = stop] { return stop && stop->requested(); };
    engine.timeLimit = timeLimit;
    return engine;
}

}  // namespace enginetest
