/*
 * Finds the client program for a database record and writes the shell command line that opens the
 * database with it. One private builder makes both forms of the line: one with a mask where the
 * password would stand, and one to launch, without any password. The launched client gets its
 * password through the separate environment map, so a caller needs both. Every value from the
 * record is quoted before the words are joined.
 */
#include "Services/Databases/Tools/QMDatabaseConsole.hpp"

#include "Core/Process/QMSubprocess.hpp"
#include "Core/Text/QMText.hpp"
#include "Services/Databases/Catalogue/QMServiceDefinition.hpp"
#include "Services/Databases/Catalogue/QMServiceRegistry.hpp"
#include "Services/Databases/Tools/QMClientArguments.hpp"

#include <unistd.h>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// One registry for the life of the process; it re-reads services.json by
// itself when the file changes.
QMServiceRegistry& registry() {
    // Built on the first call, and C++ makes that happen once even when threads race for it.
    static QMServiceRegistry shared;
    return shared;
}

bool isExecutableFile(const fs::path& path) {
    // stat follows symbolic links, so a link to a program passes. The regular file test is needed
    // because directories carry execute permission too.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Anything else, such as a space, $, ~ or =, makes quoted() wrap the whole word.
bool isShellSafe(char32_t c) {
    return qm::text::isLetterOrNumber(c) || c == '.' || c == '_' || c == '-' || c == '/' || c == ':' || c == '@';
}

// Adds spaces only, so each word must already be quoted, or be meant as shell syntax.
std::string join(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words) {
        if (!line.empty()) line.push_back(' ');
        line += word;
    }
    return line;
}

// Masked writes the password variable with the mask as its value; omitted writes no such variable
// and, for PostgreSQL, clears the connection variables first.
enum class PasswordWord { masked, omitted };

// What libpq reads from the environment that decides where, or whether, a
// session connects (a login shell set up for a database elsewhere sets
// them): the terminal keeps the user's environment, but the console of a
// local database goes without these.
constexpr const char* kPostgresConnectionVariables[] = {
    "PGHOSTADDR",           "PGSERVICE",        "PGSERVICEFILE",    "PGSSLMODE",       "PGREQUIRESSL",
    "PGGSSENCMODE",         "PGCHANNELBINDING", "PGREQUIREAUTH",    "PGSSLNEGOTIATION", "PGTARGETSESSIONATTRS",
    "PGLOADBALANCEHOSTS",   "PGOPTIONS"};

std::string commandLine(const QMDatabase& database, const std::string& clientPath,
                        const std::optional<fs::path>& projectDirectory, PasswordWord passwordWord) {
    const auto q = [](const std::string& text) { return QMDatabaseConsole::quoted(text); };
    const std::string port = std::to_string(database.port);
    const bool hasPassword = database.password && !database.password->empty();
    std::vector<std::string> words;
    switch (database.type) {
        case QMDatabaseType::postgresql:
        case QMDatabaseType::mysql: {
            const bool postgres = database.type == QMDatabaseType::postgresql;
            if (postgres && passwordWord == PasswordWord::omitted) {
                // Gives "unset PGHOSTADDR PGSERVICE ...;" as one unquoted word, since the shell
                // has to see the semicolon that ends this command before the client's begins.
                std::string unset = "unset";
                for (const char* variable : kPostgresConnectionVariables) unset.append(" ").append(variable);
                words.push_back(unset + ";");
            }
            // An assignment in front of a command holds for that command alone, so it has to stand
            // directly before the client. Only the value is quoted: a quoted name or equals sign
            // would no longer be read as an assignment.
            if (hasPassword && passwordWord == PasswordWord::masked)
                words.push_back((postgres ? "PGPASSWORD=" : "MYSQL_PWD=") + q(std::string(QMDatabaseConsole::passwordMask)));
            // mysql accepts --no-defaults only as its first argument, so nothing may come between
            // the client and that option.
            words.push_back(q(clientPath));
            // No option file (a [client] password there outweighs MYSQL_PWD,
            // a certificate check refuses the local server) changes the login.
            if (!postgres) words.emplace_back("--no-defaults");
            // The port letter differs because mysql reads a small -p as its password option.
            words.insert(words.end(), {"-h", q(database.host), postgres ? "-p" : "-P", q(port),
                                       postgres ? "-U" : "-u", q(qm::client::user(database))});
            // The name is first put in the client's own form and then quoted for the shell. For
            // PostgreSQL, a=b becomes dbname='a=b', and the shell quoting then goes around that
            // whole text.
            const auto name = qm::client::databaseName(database);
            if (postgres) {
                words.push_back(q(qm::client::postgresDatabase(name)));
            } else {
                for (const auto& word : qm::client::mysqlDatabase(name)) words.push_back(q(word));
            }
            break;
        }
        case QMDatabaseType::sqlite:
            words = {q(clientPath), q(qm::client::sqlitePath(database, projectDirectory))};
            break;
        case QMDatabaseType::redis:
            // redis-cli takes the password from REDISCLI_AUTH.
            if (hasPassword && passwordWord == PasswordWord::masked)
                words.push_back("REDISCLI_AUTH=" + q(std::string(QMDatabaseConsole::passwordMask)));
            words.insert(words.end(), {q(clientPath), "-h", q(database.host), "-p", q(port)});
            break;
    }
    return join(words);
}

}  // namespace

std::string QMDatabaseConsole::clientName(QMDatabaseType type) {
    switch (type) {
        case QMDatabaseType::postgresql: return "psql";
        case QMDatabaseType::mysql: return "mysql";
        case QMDatabaseType::sqlite: return "sqlite3";
        case QMDatabaseType::redis: return "redis-cli";
    }
    // Reached only with a value outside the enumeration.
    return "";
}

fs::path QMDatabaseConsole::resourceDirectory() { return QMServiceManifest::resourceURL().parent_path(); }

qm::async<std::optional<fs::path>> QMDatabaseConsole::clientURL(QMDatabaseType type) {
    // A fixed path, returned without checking that the file is there.
    if (type == QMDatabaseType::sqlite) co_return fs::path("/usr/bin/sqlite3");
    const std::string name = clientName(type);
    // The first match wins: the registry's program, then the one in the resource folder's bin,
    // then whatever the search path offers.
    if (auto installed = registry().binaryPath(type, name)) co_return installed;
    const fs::path bundled = resourceDirectory() / "bin" / name;
    std::error_code error;
    if (fs::exists(bundled, error)) co_return bundled;
    co_return co_await pathClientURL(name);
}

// The name is taken by value because a coroutine keeps its own copy of it, while a reference could
// outlive the caller's string across the wait.
qm::async<std::optional<fs::path>> QMDatabaseConsole::pathClientURL(std::string name) {
    fs::path which = "/usr/bin/which";
    std::vector<std::string> arguments{name};
    std::map<std::string, std::string> noAdditions;
    const auto result = co_await QMSubprocess::run(std::move(which), std::move(arguments), std::nullopt,
                                                   std::move(noAdditions), false, false, 5.0);
    if (!result.succeeded()) co_return std::nullopt;
    // which ends its answer with a newline, which would otherwise become part of the path.
    const std::string path(qm::text::trimWhitespace(result.output));
    // The answer is checked again before use, so an empty or unusable path counts as no client
    // found.
    if (path.empty() || !isExecutableFile(path)) co_return std::nullopt;
    co_return fs::path(path);
}

qm::async<std::string> QMDatabaseConsole::command(QMDatabase database, std::optional<fs::path> projectDirectory) {
    const auto client = co_await clientURL(database.type);
    // Without a client found, the bare name such as psql is used, leaving the shell to look for
    // it.
    co_return command(database, client ? client->string() : clientName(database.type), projectDirectory);
}

std::string QMDatabaseConsole::command(const QMDatabase& database, const std::string& clientPath,
                                       const std::optional<fs::path>& projectDirectory) {
    return commandLine(database, clientPath, projectDirectory, PasswordWord::masked);
}

std::string QMDatabaseConsole::launchCommand(const QMDatabase& database, const std::string& clientPath,
                                             const std::optional<fs::path>& projectDirectory) {
    return commandLine(database, clientPath, projectDirectory, PasswordWord::omitted);
}

std::map<std::string, std::string> QMDatabaseConsole::environment(const QMDatabase& database) {
    return qm::client::passwordEnvironment(database);
}

std::string QMDatabaseConsole::quoted(std::string_view text) {
    // Empty text must be quoted: it becomes '' and stays an argument, where nothing at all would
    // shift the words after it.
    bool safe = !text.empty();
    for (std::size_t i = 0; safe && i < text.size();) {
        const auto scalar = qm::text::decodeScalar(text, i);
        // Bytes that don't decode end the scan, and the text is then quoted with its bytes
        // unchanged.
        safe = scalar.valid && isShellSafe(scalar.value);
        i += scalar.length;
    }
    if (safe) return std::string(text);
    std::string word = "'";
    // A single quote can't stand inside single quotes, so the word is closed, an escaped quote
    // added and the word opened again: it's becomes 'it'\''s'.
    for (char c : text) {
        if (c == '\'')
            word += "'\\''";
        else
            word.push_back(c);
    }
    word.push_back('\'');
    return word;
}
