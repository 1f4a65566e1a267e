#include "Services/Databases/Engines/QMEngineAdapter.hpp"

#include "Services/Databases/Engines/QMDatabaseSQL.hpp"
#include "Services/Databases/Engines/QMEngineAdmin.hpp"
#include "Services/Databases/Tools/QMClientArguments.hpp"

#include <openssl/sha.h>
#include <unistd.h>

#include <set>

namespace {

const std::string kAdmin(QMEngineAdmin::userName);
constexpr const char* kLoopback = "127.0.0.1";

// One word of a POSIX shell command line: pg_ctl hands the server options to
// /bin/sh.
std::string shellWord(const std::string& text) {
    std::string word = "'";
    for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

}  // namespace

namespace qm::engines {

QMDatabaseType typeOfProgram(const std::string& program) {
    static const std::set<std::string> postgres{"pg_ctl", "initdb", "psql", "postgres", "createdb", "createuser"};
    static const std::set<std::string> mysql{"mysqld",   "mysql",       "mysqladmin",         "mysqldump",
                                             "mariadbd", "mariadb",     "mariadb-admin",      "mariadb-dump",
                                             "mariadb-install-db", "mysql_install_db"};
    static const std::set<std::string> redis{"redis-server", "redis-cli"};
    if (postgres.contains(program)) return QMDatabaseType::postgresql;
    if (mysql.contains(program)) return QMDatabaseType::mysql;
    if (redis.contains(program)) return QMDatabaseType::redis;
    return QMDatabaseType::sqlite;
}

QMEngineCommand postgresInitialize(const QMEngineLayout& layout, const std::filesystem::path& passwordFile) {
    return {"initdb",
            {"-D", layout.postgresData().string(), "-U", kAdmin, "--encoding=UTF8", "--locale=C",
             "--auth=scram-sha-256", "--pwfile=" + passwordFile.string()},
            std::nullopt,
            {}};
}

QMEngineCommand postgresStart(const QMEngineLayout& layout, std::int64_t port) {
    // A restore runs a dump as one transaction, which holds a lock on every
    // table, sequence and index it replaces, all in the server's one lock
    // table of max_locks_per_transaction x max_connections slots. The default
    // 64 (6,400 slots) ends a restore of about a thousand tables; 1,024 keeps
    // room for some 20,000, for some tens of megabytes of shared memory.
    // Given on every start, clusters made by earlier versions get it too.
    const std::string options = "-p " + std::to_string(port) + " -c listen_addresses=" + kLoopback + " -c " +
                                "max_locks_per_transaction=" + std::to_string(postgresLocksPerTransaction) + " -k " +
                                shellWord(layout.postgresSocketFolder().string());
    return {"pg_ctl",
            {"start", "-D", layout.postgresData().string(), "-o", options, "-l", layout.postgresLog().string(), "-w"},
            std::nullopt,
            {}};
}

QMEngineCommand postgresStop(const QMEngineLayout& layout) {
    return {"pg_ctl", {"stop", "-D", layout.postgresData().string(), "-m", "fast"}, std::nullopt, {}};
}

namespace {

std::vector<std::string> psqlConnection(std::int64_t port, const std::string& database = "postgres") {
    return {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", kLoopback, "-p", std::to_string(port), "-U", kAdmin, "-d",
            qm::client::postgresDatabase(database)};
}

// The administrator's secret and the session's bounds, through libpq's
// environment: the connection within its limit, and every statement (a lock
// waited for included) ended by the server past its own. The session reads
// names through the catalogue alone, whatever search path the database it
// runs in was given (by a restored dump, say): nothing the database's objects
// define runs with its rights.
std::map<std::string, std::string> psqlEnvironment(const std::string& secret) {
    return {{"PGPASSWORD", secret},
            {"PGCONNECT_TIMEOUT", std::to_string(clientConnectSeconds)},
            {"PGOPTIONS", "-c statement_timeout=" + std::to_string(statementSeconds) +
                              "s -c search_path=pg_catalog,pg_temp"}};
}

// The MariaDB client's bounds: the connection, and every statement of the
// session (max_statement_time), a wait for a table's lock included
// (lock_wait_timeout, which is a day by default).
std::vector<std::string> mysqlBounds() {
    const auto seconds = std::to_string(statementSeconds);
    return {"--connect-timeout=" + std::to_string(clientConnectSeconds),
            "--init-command=SET SESSION max_statement_time=" + seconds + ", SESSION lock_wait_timeout=" + seconds};
}

}  // namespace

QMEngineCommand postgresStatement(std::int64_t port, const std::string& secret, const std::string& statement,
                                  const std::string& database) {
    return {"psql", psqlConnection(port, database), statement + "\n", psqlEnvironment(secret)};
}

QMEngineCommand postgresQuery(std::int64_t port, const std::string& secret, const std::string& query) {
    auto arguments = psqlConnection(port);
    arguments.push_back("-tA");
    return {"psql", arguments, query + "\n", psqlEnvironment(secret)};
}

QMEngineCommand mysqlInitialize(const QMEngineLayout& layout, const std::string& loginName, bool serverIsRoot) {
    // The script passes the options it doesn't know itself (--tmpdir among
    // them) on to the server unquoted, split at every space: the temporary
    // folder reaches the server through its environment (TMPDIR, which it
    // takes when no --tmpdir is given), whatever the path holds.
    std::vector<std::string> arguments{"--no-defaults", "--datadir=" + layout.mysqlData().string(),
                                       "--auth-root-authentication-method=socket",
                                       "--auth-root-socket-user=" + loginName, "--skip-test-db"};
    // The login the server runs as matters only to root; for anyone else the
    // script would try to hand system files to that login.
    if (serverIsRoot) arguments.insert(arguments.begin() + 1, "--user=" + loginName);
    return {"mariadb-install-db", arguments, std::nullopt, {{"TMPDIR", layout.mysqlTemp().string()}}};
}

// The server writes nothing outside its data folder: a table's DATA
// DIRECTORY or INDEX DIRECTORY (MyISAM, Aria, InnoDB, each partition) is
// ignored with a warning, whoever asks and whatever the session's sql_mode.
QMEngineCommand mysqlServer(const QMEngineLayout& layout, std::int64_t port) {
    return {"mariadbd",
            {"--no-defaults", "--datadir=" + layout.mysqlData().string(), "--port=" + std::to_string(port),
             "--socket=" + layout.mysqlSocket().string(), "--pid-file=" + layout.mysqlPIDFile().string(),
             "--log-error=" + layout.mysqlLog().string(), "--tmpdir=" + layout.mysqlTemp().string(),
             std::string("--bind-address=") + kLoopback, "--character-set-server=utf8mb4",
             "--collation-server=utf8mb4_general_ci", "--skip-symbolic-links", qm::client::mysqlPacketOption},
            std::nullopt,
            {}};
}

QMEngineCommand mysqlCreateAdministrator(const QMEngineLayout& layout, const std::string& loginName,
                                         const std::string& secret) {
    const std::string account = qm::sql::mysqlLiteral(kAdmin) + "@'localhost'";
    const std::string script = "CREATE USER IF NOT EXISTS " + account + " IDENTIFIED BY " +
                               qm::sql::mysqlLiteral(secret) + ";\nALTER USER " + account + " IDENTIFIED BY " +
                               qm::sql::mysqlLiteral(secret) + ";\nGRANT ALL PRIVILEGES ON *.* TO " + account +
                               " WITH GRANT OPTION;\nFLUSH PRIVILEGES;\n";
    std::vector<std::string> arguments{"--no-defaults", "-u", loginName, "--socket=" + layout.mysqlSocket().string()};
    for (auto& bound : mysqlBounds()) arguments.push_back(std::move(bound));
    return {"mysql", std::move(arguments), script, {}};
}

QMEngineCommand mysqlStatement(const QMEngineLayout& layout, const std::string& secret, const std::string& statement) {
    std::vector<std::string> arguments{"--no-defaults", "-u", kAdmin, "--socket=" + layout.mysqlSocket().string()};
    for (auto& bound : mysqlBounds()) arguments.push_back(std::move(bound));
    return {"mysql", std::move(arguments), statement + "\n", {{"MYSQL_PWD", secret}}};
}

QMEngineCommand mysqlQuery(std::int64_t port, const std::string& secret, const std::string& query) {
    std::vector<std::string> arguments{"--no-defaults", "-u", kAdmin, "-h", kLoopback, "-P", std::to_string(port),
                                       "-N", "-B"};
    for (auto& bound : mysqlBounds()) arguments.push_back(std::move(bound));
    return {"mysql", std::move(arguments), query + "\n", {{"MYSQL_PWD", secret}}};
}

QMEngineCommand mysqlShutdown(const QMEngineLayout& layout, const std::string& secret) {
    return {"mysqladmin",
            {"--no-defaults", "-u", kAdmin, "--socket=" + layout.mysqlSocket().string(),
             "--connect-timeout=" + std::to_string(clientConnectSeconds), "shutdown"},
            std::nullopt,
            {{"MYSQL_PWD", secret}}};
}

QMEngineCommand redisServer(const QMEngineLayout& layout, std::int64_t port) {
    return {"redis-server",
            {"--port", std::to_string(port), "--bind", kLoopback, "--dir", layout.redisFolder().string(), "--pidfile",
             layout.redisPIDFile().string(), "--logfile", layout.redisLog().string(), "--loglevel", "notice",
             "--aclfile", layout.redisACLFile().string()},
            std::nullopt,
            {}};
}

std::vector<std::string> redisDefaultLogin(const std::vector<std::string>& passwords) {
    std::vector<std::string> words{"on", "resetpass"};
    if (passwords.empty()) words.emplace_back("nopass");
    for (const auto& password : passwords) {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        ::SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
        static constexpr char hex[] = "0123456789abcdef";
        std::string word = "#";
        for (const unsigned char byte : digest) {
            word.push_back(hex[byte >> 4]);
            word.push_back(hex[byte & 15]);
        }
        words.push_back(std::move(word));
    }
    for (const char* word : {"~*", "&*", "+@all"}) words.emplace_back(word);
    return words;
}

std::string redisACL(const std::vector<std::string>& passwords) {
    std::string text = "user default";
    for (const auto& word : redisDefaultLogin(passwords))
        if (word != "resetpass") text += " " + word;
    return text + "\n";
}

QMEngineCommand redisCommands(std::int64_t port, const std::vector<std::vector<std::string>>& commands,
                              const std::optional<std::string>& password) {
    std::string input;
    for (const auto& command : commands) {
        for (std::size_t i = 0; i < command.size(); ++i) input += (i > 0 ? " " : "") + command[i];
        input.push_back('\n');
    }
    std::map<std::string, std::string> environment;
    // An empty one stands for none, and outweighs one this program was given.
    environment["REDISCLI_AUTH"] = password.value_or("");
    return {"redis-cli", {"-h", kLoopback, "-p", std::to_string(port)}, std::move(input), std::move(environment)};
}

}  // namespace qm::engines
