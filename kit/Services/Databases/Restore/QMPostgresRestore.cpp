// A PostgreSQL restore: the dump loads into a new database owned by a login
// made for the restore alone, and that database takes the old one's place.

#include "Services/Databases/Backups/QMDumpSections.hpp"
#include "Services/Databases/Engines/QMDatabaseSQL.hpp"
#include "Services/Databases/Restore/QMDumpLexers.hpp"
#include "Services/Databases/Restore/QMRestoreSteps.hpp"

#include <cstdio>
#include <fcntl.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <tuple>

namespace fs = std::filesystem;

namespace qm::restore {

namespace {

using qm::sql::postgresIdentifier;
using qm::sql::postgresLiteral;

// Connection settings for psql, in its environment only: a name is never
// read as connection settings there.
std::map<std::string, std::string> connection(const QMRestoreEngine::Login& login, const std::string& database) {
    std::map<std::string, std::string> environment{{"PGHOST", login.host},
                                                   {"PGPORT", std::to_string(login.port)},
                                                   {"PGUSER", login.user},
                                                   {"PGDATABASE", database},
                                                   {"PGCONNECT_TIMEOUT", "10"},
                                                   {"PGAPPNAME", "quillmere-restore"}};
    if (login.password) environment["PGPASSWORD"] = *login.password;
    return environment;
}

// Statements run by psql as a login (restricted where it can be, so that no
// name in them is ever read as a meta-command). Answers what the queries
// print, unaligned and without headers. Every session starts with a fixed
// search path whatever the database's own settings say (a client's options
// come before them): no name the database's objects could take is ever read
// through them.
class Session {
public:
    Session(const QMRestoreEngine& engine, QMRestoreEngine::Login login)
        : engine_(engine), login_(std::move(login)), restricted_(psqlHasRestrictedMode(engine.client)) {
        // Each run ends within its own time limit (a statement that waits
        // for a lock ends sooner), cancel or not: what undoes a cancelled
        // restore runs this way too.
        bounded_.timeLimit = kStatementLimit;
    }
    explicit Session(const QMRestoreEngine& engine) : Session(engine, engine.administrator) {}

    std::string run(const std::string& sql, const std::string& database = "postgres") const {
        RunRequest request{engine_.client, {"-X", "-q", "-A", "-t", "-w", "-v", "ON_ERROR_STOP=1"},
                           connection(login_, database)};
        request.environment["PGOPTIONS"] = std::string(kSessionOptions);
        request.input = (restricted_ ? "\\restrict " + randomHex(32) + "\n" : std::string()) + sql + "\n";
        request.kept = 16 * 1024 * 1024;
        request.keepsStart = true;
        request.watched = &bounded_;
        const auto result = qm::restore::run(request);
        if (result.ending == Run::Ending::timedOut)
            throw failure("The administrator's psql didn't finish within 10 minutes, so it was stopped.");
        if (result.status != 0) throw failure(failureText("psql", result));
        return result.output;
    }

    // Runs the statements, whatever happens; false when they failed.
    bool attempt(const std::string& sql, const std::string& database = "postgres") const noexcept {
        try {
            run(sql, database);
            return true;
        } catch (...) {
            return false;
        }
    }

    bool restricted() const { return restricted_; }

    static constexpr std::string_view kSessionOptions =
        "-c standard_conforming_strings=on -c search_path=pg_catalog,pg_temp -c local_preload_libraries= "
        "-c lock_timeout=60s -c default_transaction_read_only=off";
    static constexpr std::chrono::seconds kStatementLimit{10 * 60};

private:
    const QMRestoreEngine& engine_;
    QMRestoreEngine bounded_;
    QMRestoreEngine::Login login_;
    bool restricted_;
};
using Administrator = Session;

// An ownership statement as pg_dump writes it, whole on its line. The
// restore's login may only own what it makes; the database's owner takes
// everything afterwards.
bool isOwnership(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line.starts_with("ALTER ") && line.ends_with(";") && line.find(" OWNER TO ") != std::string_view::npos;
}

// The script psql reads: "\restrict <key>" first when there is a key, then
// the dump without pg_dump's own \restrict and \unrestrict lines (which
// psql, already restricted, would refuse) and without its ownership lines,
// then `tail`. Written to `fd`, which is left open at its start.
void writeScript(const fs::path& dump, int fd, const std::optional<std::string>& key, const std::string& tail) {
    const int copy = ::dup(fd);
    std::FILE* out = copy < 0 ? nullptr : ::fdopen(copy, "w");
    if (!out) {
        if (copy >= 0) ::close(copy);
        throw failure("Couldn't write the restore's script: " + std::generic_category().message(errno));
    }
    if (key) std::fprintf(out, "\\restrict %s\n", key->c_str());
    QMPostgresDumpReader reader;
    bool begun = false;  // a line other than blanks and comments was read
    std::optional<std::string> dumpKey;
    bool written = true;
    auto problem = qm::dump::forEachLine(dump, [&](std::string_view line) -> std::optional<std::string> {
        bool leftOut = false;
        if (reader.atStatementStart()) {
            if (!begun && !dumpKey && line.starts_with("\\restrict ")) {
                dumpKey = std::string(line.substr(10));
                leftOut = true;
            } else if (dumpKey && line.starts_with("\\unrestrict ") && line.substr(12) == *dumpKey) {
                leftOut = true;
            } else if (isOwnership(line)) {
                leftOut = true;
            }
        }
        const auto content = line.find_first_not_of(" \t\r");
        if (content != std::string_view::npos && !line.substr(content).starts_with("--")) begun = true;
        reader.feed(line);
        if (!leftOut)
            written = std::fwrite(line.data(), 1, line.size(), out) == line.size() && std::fputc('\n', out) != EOF;
        return written ? std::nullopt : std::optional<std::string>("");
    });
    // A last statement without its semicolon ends before ours begin.
    if (written && !reader.atStatementStart()) written = std::fputs("\n;\n", out) != EOF;
    written = written && std::fwrite(tail.data(), 1, tail.size(), out) == tail.size();
    written = written && std::fflush(out) == 0 && std::ferror(out) == 0 && ::fsync(copy) == 0;
    if (std::fclose(out) != 0 || !written) throw failure("Couldn't write the restore's script (is the disk full?).");
    if (problem) throw QMRestoreError(QMRestoreError::Kind::refused, "The dump " + *problem + ".");
    if (::lseek(fd, 0, SEEK_SET) != 0) throw failure("Couldn't read the restore's script back.");
}

// The lines of a query's output.
std::vector<std::string> split(const std::string& output) {
    std::vector<std::string> lines;
    for (std::size_t from = 0; from < output.size();) {
        auto end = output.find('\n', from);
        if (end == std::string::npos) end = output.size();
        if (end > from) lines.push_back(output.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

// A code block run as it stands: its dollar quote is one the body never holds.
std::string codeBlock(const std::string& body) {
    std::string tag = "$qm$";
    while (body.find(tag) != std::string::npos) tag = "$qm_" + randomHex(8) + "$";
    return "DO " + tag + "\n" + body + "\n" + tag + ";";
}

// The most of the load's output kept: enough for every setting the dump may
// leave (at most 200 of each kind, each within the lengths below).
constexpr std::size_t kLeftSettingsOutput = 8 * 1024 * 1024;

// What follows the dump in the load's session, as the restore's own login:
// the settings the dump left for the administrator (a backup of this system
// leaves those only an administrator may make in quillmere_restore) are
// printed, each line beginning with `key`, and their schema goes. Whatever
// the dump made of those names runs with that login's rights alone.
std::string leftSettingsReader(const std::string& key) {
    auto hex = [](const std::string& column) {
        return "pg_catalog.encode(pg_catalog.convert_to(" + column + ", 'UTF8'), 'hex')";
    };
    const std::string sized = "pg_catalog.length(name) <= 200 AND pg_catalog.length(value) <= 8192";
    return "SET client_min_messages = warning;\nSET search_path = pg_catalog, pg_temp;\n"
           "CREATE SCHEMA IF NOT EXISTS quillmere_restore;\n"
           "CREATE TABLE IF NOT EXISTS quillmere_restore.settings (name text PRIMARY KEY, value text NOT NULL);\n"
           "CREATE TABLE IF NOT EXISTS quillmere_restore.role_settings (role text NOT NULL, name text NOT NULL, value "
           "text NOT NULL, PRIMARY KEY (role, name));\n"
           "SELECT '" + key + ":' || " + hex("name") + " || ':' || " + hex("value") +
           " FROM (SELECT name, value FROM quillmere_restore.settings WHERE " + sized +
           " ORDER BY name LIMIT 200) s;\n"
           "SELECT '" + key + "=' || " + hex("role") + " || ':' || " + hex("name") + " || ':' || " + hex("value") +
           " FROM (SELECT role, name, value FROM quillmere_restore.role_settings WHERE " + sized +
           " AND pg_catalog.length(role) <= 64 ORDER BY role, name LIMIT 200) s;\n"
           "DROP SCHEMA quillmere_restore CASCADE;\n";
}

struct LeftSettings {
    std::vector<std::pair<std::string, std::string>> database;            // name, value
    std::vector<std::tuple<std::string, std::string, std::string>> roles;  // login, name, value
};

// A setting's name as the server takes one: letters, digits, `_`, `$` and
// dots. Any other (an `=` above all, where name and value are told apart
// again) would make the statement the administrator runs name another
// setting than the one it judged.
bool isSettingName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
               c == '.';
    });
}

// The settings the reader printed, from the load's output.
LeftSettings leftSettings(const std::string& output, const std::string& key) {
    LeftSettings left;
    for (const auto& line : split(output)) {
        if (line.size() <= key.size() || !line.starts_with(key)) continue;
        const char kind = line[key.size()];
        std::vector<std::string> parts;
        for (std::size_t from = key.size() + 1;;) {
            const auto colon = line.find(':', from);
            const auto decoded = hexLines(line.substr(from, colon == std::string::npos ? colon : colon - from));
            parts.push_back(decoded.empty() ? std::string() : decoded.front());
            if (colon == std::string::npos) break;
            from = colon + 1;
        }
        if (kind == ':' && parts.size() == 2 && isSettingName(parts[0]))
            left.database.emplace_back(parts[0], parts[1]);
        else if (kind == '=' && parts.size() == 3 && !parts[0].empty() && isSettingName(parts[1]))
            left.roles.emplace_back(parts[0], parts[1], parts[2]);
    }
    return left;
}

// "own" when the login has no right outside the database (nor in the
// restore's new one): no superuser, no right to make databases or logins,
// member of no role, owning and granted nothing elsewhere; else "wide".
std::string reach(const Administrator& admin, const std::string& login, const std::string& target,
                  const std::string& fresh) {
    const std::string authid = "'pg_catalog.pg_authid'::pg_catalog.regclass";
    return admin.run(
        "SELECT CASE WHEN r.rolsuper OR r.rolcreaterole OR r.rolcreatedb OR r.rolreplication OR r.rolbypassrls OR "
        "EXISTS (SELECT 1 FROM pg_catalog.pg_auth_members m WHERE m.member = r.oid) OR EXISTS (SELECT 1 FROM "
        "pg_catalog.pg_shdepend s WHERE s.refclassid = " + authid + " AND s.refobjid = r.oid AND CASE WHEN s.dbid = "
        "0 THEN NOT (s.classid = 'pg_catalog.pg_database'::pg_catalog.regclass AND s.objid IN (t.oid, f.oid)) ELSE "
        "s.dbid NOT IN (t.oid, f.oid) END) THEN 'wide' ELSE 'own' END || CASE WHEN r.rolcanlogin THEN ' login' "
        "ELSE '' END FROM pg_catalog.pg_roles r, pg_catalog.pg_database t, pg_catalog.pg_database f WHERE r.rolname "
        "= " + postgresLiteral(login) + " AND t.datname = " + postgresLiteral(target) + " AND f.datname = " +
        postgresLiteral(fresh) + ";");
}

// Who owns what a restore of `target` made: its owner when that login has no
// right outside it, else the database's own role (made when missing; no
// login), of which the owner becomes a member so that it keeps every right
// on them (a superuser has those anyway).
std::string objectsOwner(const Administrator& admin, const std::string& owner, const std::string& target,
                         const std::string& fresh) {
    if (reach(admin, owner, target, fresh).starts_with("own")) return owner;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(target.data()), target.size(), digest);
    std::string role = "qm_objects_";
    static constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 10; ++i) {
        role.push_back(digits[digest[i] >> 4]);
        role.push_back(digits[digest[i] & 15]);
    }
    admin.run(codeBlock("BEGIN\n  IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = " +
                        postgresLiteral(role) + ") THEN\n    CREATE ROLE " + postgresIdentifier(role) +
                        " NOLOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS;\n  END IF;\nEND"));
    if (reach(admin, role, target, fresh) != "own\n")
        throw failure("The database's objects can't be given to " + role +
                      ": that role has rights outside the database or can log in.");
    // The role outlives its database and the logins that owned it: a login
    // that owned an earlier database of this name, or this one before its
    // login changed, keeps no right on what this restore makes.
    admin.run(codeBlock("DECLARE\n  m record;\nBEGIN\n  FOR m IN SELECT pg_catalog.pg_get_userbyid(a.member) AS name "
                        "FROM pg_catalog.pg_auth_members a JOIN pg_catalog.pg_roles r ON r.oid = a.roleid WHERE "
                        "r.rolname = " + postgresLiteral(role) + " AND a.member IS DISTINCT FROM (SELECT oid FROM "
                        "pg_catalog.pg_roles WHERE rolname = " + postgresLiteral(owner) + ") LOOP\n    EXECUTE "
                        "pg_catalog.format('REVOKE %I FROM %I', " + postgresLiteral(role) + ", m.name);\n  END LOOP;\nEND"));
    if (!admin.run("SELECT rolsuper FROM pg_catalog.pg_roles WHERE rolname = " + postgresLiteral(owner) + ";")
             .starts_with("t"))
        admin.run("GRANT " + postgresIdentifier(role) + " TO " + postgresIdentifier(owner) + ";");
    return role;
}

struct Target {
    std::string owner;
    std::string encoding, collate, ctype, provider, icuLocale;
};

// The properties of the database a new one must share; none when it is not there.
std::optional<Target> describe(const Administrator& admin, const std::string& name) {
    const std::string output = admin.run(
        "SELECT concat_ws(',', encode(convert_to(pg_get_userbyid(datdba), 'UTF8'), 'hex'), "
        "encode(convert_to(pg_encoding_to_char(encoding), 'UTF8'), 'hex'), encode(convert_to(datcollate, 'UTF8'), 'hex'), "
        "encode(convert_to(datctype, 'UTF8'), 'hex'), encode(convert_to(datlocprovider::text, 'UTF8'), 'hex'), "
        "encode(convert_to(coalesce(daticulocale, ''), 'UTF8'), 'hex')) FROM pg_database WHERE datname = " +
        postgresLiteral(name) + ";");
    std::vector<std::string> fields;
    std::string line = output.substr(0, output.find('\n'));
    std::size_t from = 0;
    for (;;) {
        const auto comma = line.find(',', from);
        const auto decoded = hexLines(line.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        fields.push_back(decoded.empty() ? std::string() : decoded.front());
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    if (fields.size() != 6 || fields[0].empty()) return std::nullopt;
    return Target{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
}

}  // namespace

void restorePostgres(const QMDatabase& database, const fs::path& dump, const QMRestoreEngine& engine) {
    const std::string target = engineName(database);
    const Administrator admin(engine);
    const auto described = describe(admin, target);
    if (!described) throw failure("The database " + target + " doesn't exist in PostgreSQL.");

    // The script is made before anything else is, in a file that goes with
    // this restore however it ends.
    const int scriptFile = scratchFile();
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closeScript{scriptFile};
    const std::string key = randomHex(32);
    writeScript(dump, scriptFile, admin.restricted() ? std::optional<std::string>(randomHex(32)) : std::nullopt,
                leftSettingsReader(key));

    // A login and a database for this restore alone: the login may log in
    // once at a time, owns nothing but the new database, and may make no
    // database or login.
    const std::string name = "qm_restore_" + randomHex(16);
    const std::string password = randomHex(32);
    const std::string role = postgresIdentifier(name);
    const std::string fresh = postgresIdentifier(name);
    std::string create = "CREATE DATABASE " + fresh + " OWNER " + role + " TEMPLATE template0 ENCODING " +
                         postgresLiteral(described->encoding) + " LC_COLLATE " + postgresLiteral(described->collate) +
                         " LC_CTYPE " + postgresLiteral(described->ctype);
    if (described->provider == "i")
        create += " LOCALE_PROVIDER icu ICU_LOCALE " + postgresLiteral(described->icuLocale);
    create += ";\n";
    // The old database's own settings and its logins' settings in it come
    // along; a dump that sets its own (as this system's backups do)
    // replaces them.
    create += "INSERT INTO pg_catalog.pg_db_role_setting SELECT d.oid, s.setrole, s.setconfig FROM "
              "pg_catalog.pg_db_role_setting s, pg_catalog.pg_database d WHERE d.datname = " +
              postgresLiteral(name) +
              " AND s.setdatabase = (SELECT oid FROM pg_catalog.pg_database WHERE datname = " +
              postgresLiteral(target) + ");";

    const auto endSessions = "SELECT pg_catalog.pg_terminate_backend(pid, 10000) FROM pg_catalog.pg_stat_activity "
                             "WHERE usename = " +
                             postgresLiteral(name) + ";";
    const std::string old = "qm_replaced_" + randomHex(16);
    // Marked before anything is made: a restore cut short here on is swept
    // away later, the target opened again to new sessions.
    const bool open = admin.run("SELECT datallowconn FROM pg_catalog.pg_database WHERE datname = " +
                                postgresLiteral(target) + ";")
                          .starts_with("t");
    RestoreMark mark(engine.dataRoot, {QMDatabaseType::postgresql, name, old, target, open});
    bool swapped = false;
    bool targetClosed = false;  // to new sessions, and not yet opened again
    struct Cleanup {
        const Administrator& admin;
        const std::string& name;
        const std::string& endSessions;
        const bool& swapped;
        const bool& targetClosed;
        RestoreMark& mark;
        ~Cleanup() {
            if (swapped) return;
            admin.attempt(endSessions);
            if (admin.attempt("DROP DATABASE IF EXISTS " + postgresIdentifier(name) + " WITH (FORCE);") &&
                admin.attempt("DROP ROLE IF EXISTS " + postgresIdentifier(name) + ";") && !targetClosed)
                mark.settle();
        }
    } cleanup{admin, name, endSessions, swapped, targetClosed, mark};

    admin.run("CREATE ROLE " + role + " LOGIN PASSWORD " + postgresLiteral(password) +
              " NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS CONNECTION LIMIT 1;");
    admin.run(create);

    // The dump loads as that login, which then reads (in the same session,
    // with its rights alone) what the dump left for the administrator.
    QMRestoreEngine::Login login{"127.0.0.1", engine.port, name, password};
    RunRequest request{engine.client, {"-X", "-q", "-A", "-t", "-w", "-v", "ON_ERROR_STOP=1", "-f", "-"},
                       connection(login, name)};
    // Settings the old database carries must not end the load early or turn it read-only.
    request.environment["PGOPTIONS"] =
        "-c default_transaction_read_only=off -c statement_timeout=0 -c lock_timeout=0 "
        "-c idle_in_transaction_session_timeout=0";
    request.inputDescriptor = scriptFile;
    request.kept = kLeftSettingsOutput;
    // The load ends within a time that fits the dump: ten minutes, and a
    // minute more for each 10 MB, never later than the caller allows.
    QMRestoreEngine loading = engine;
    struct stat script {};
    const auto megabytes = ::fstat(scriptFile, &script) == 0 ? script.st_size / (1024 * 1024) : 0;
    loading.timeLimit = std::min(engine.timeLimit, std::chrono::seconds(600 + 60 * (megabytes / 10)));
    request.watched = &loading;
    request.endServerSide = [&] { admin.attempt(endSessions); };
    const auto loaded = run(request);
    throwUnlessSucceeded("psql", loaded, loading);
    const auto left = leftSettings(loaded.output, key);

    // Settings the dump could not make as the restore's login: an
    // application's own (a dotted name that no setting of the server or of
    // an extension it offers has) is made by the administrator; any other
    // is left out. A login's settings in the database are made for a login
    // that is here and no superuser, when they are ones any login may make
    // for itself or an application's own.
    std::string checks;
    const std::string applicationOwn =
        "NOT EXISTS (SELECT 1 FROM pg_catalog.pg_settings WHERE pg_catalog.lower(name) = pg_catalog.lower(%1$s)) "
        "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_available_extensions WHERE name = pg_catalog.split_part(%1$s, "
        "'.', 1)) AND pg_catalog.strpos(%1$s, '.') > 0";
    auto judged = [&](const std::string& setting) {
        std::string text = applicationOwn;
        for (auto at = text.find("%1$s"); at != std::string::npos; at = text.find("%1$s"))
            text.replace(at, 4, postgresLiteral(setting));
        return text;
    };
    for (const auto& [setting, value] : left.database) {
        const auto clause = qm::backup::postgresSettingClause(setting + "=" + value);
        if (!clause) continue;
        checks += "  IF " + judged(setting) + " THEN\n    EXECUTE " +
                  postgresLiteral("ALTER DATABASE " + fresh + " SET " + *clause) + ";\n  END IF;\n";
    }
    for (const auto& [roleName, setting, value] : left.roles) {
        const auto clause = qm::backup::postgresSettingClause(setting + "=" + value);
        if (!clause) continue;
        checks += "  IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = " + postgresLiteral(roleName) +
                  " AND NOT rolsuper AND rolname <> " + postgresLiteral(name) +
                  " AND pg_catalog.left(rolname, 3) <> 'pg_') AND (EXISTS (SELECT 1 FROM pg_catalog.pg_settings "
                  "WHERE pg_catalog.lower(name) = pg_catalog.lower(" +
                  postgresLiteral(setting) + ") AND context = 'user') OR " + judged(setting) +
                  ") THEN\n    EXECUTE " +
                  postgresLiteral("ALTER ROLE " + postgresIdentifier(roleName) + " IN DATABASE " + fresh + " SET " +
                                  *clause) +
                  ";\n  END IF;\n";
    }
    if (!checks.empty()) admin.run(codeBlock("BEGIN\n" + checks + "END"));

    // Everything goes to the old database's owner when that login has no
    // right outside the database; else (the engine's administrator, a login
    // that may make databases or logins or reaches other databases) to a
    // role of the database's own, which the owner is made a member of. What
    // the dump defined (a SECURITY DEFINER function) never runs with more
    // rights than the database's own.
    const std::string owner = postgresIdentifier(described->owner);
    const std::string objects = objectsOwner(admin, described->owner, target, name);
    admin.run("ALTER DATABASE " + fresh + " OWNER TO " + owner + ";");
    admin.run("REASSIGN OWNED BY " + role + " TO " + postgresIdentifier(objects) + ";\nDROP OWNED BY " + role + ";",
              name);
    admin.run(codeBlock("DECLARE\n  old pg_catalog.pg_database;\n  a record;\nBEGIN\n"
              "  SELECT * INTO old FROM pg_catalog.pg_database WHERE datname = " +
              postgresLiteral(target) +
              ";\n"
              "  IF old.datacl IS NOT NULL THEN\n"
              "    EXECUTE format('REVOKE ALL ON DATABASE %I FROM PUBLIC, %I', " +
              postgresLiteral(name) + ", pg_catalog.pg_get_userbyid(old.datdba));\n" +
              "    FOR a IN SELECT * FROM pg_catalog.aclexplode(old.datacl) LOOP\n"
              "      EXECUTE format('GRANT %s ON DATABASE %I TO %s%s', a.privilege_type, " +
              postgresLiteral(name) +
              ", CASE WHEN a.grantee = 0 THEN 'PUBLIC' ELSE quote_ident(pg_catalog.pg_get_userbyid(a.grantee)) END, "
              "CASE WHEN a.is_grantable THEN ' WITH GRANT OPTION' ELSE '' END);\n"
              "    END LOOP;\n  END IF;\n"
              "  EXECUTE format('ALTER DATABASE %I CONNECTION LIMIT %s', " +
              postgresLiteral(name) +
              ", old.datconnlimit);\n"
              "  EXECUTE format('COMMENT ON DATABASE %I IS %L', " +
              postgresLiteral(name) +
              ", pg_catalog.shobj_description(old.oid, 'pg_database'));\n"
              "END"));

    // The swap: no new session may begin on the old database, those it has
    // end, and the two names change in one transaction.
    std::string lastError;
    for (int attempt = 0; attempt < 3 && !swapped; ++attempt) {
        try {
            targetClosed = true;
            admin.run("ALTER DATABASE " + postgresIdentifier(target) + " WITH ALLOW_CONNECTIONS false;\n"
                      "SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE datname = " +
                      postgresLiteral(target) + " AND pid <> pg_backend_pid();\nBEGIN;\nALTER DATABASE " +
                      postgresIdentifier(target) + " RENAME TO " + postgresIdentifier(old) + ";\nALTER DATABASE " +
                      fresh + " RENAME TO " + postgresIdentifier(target) + ";\nCOMMIT;");
            swapped = true;
        } catch (const QMRestoreError& error) {
            lastError = error.what();
            // The names may have changed though psql didn't say so (its
            // connection went as the commit's answer came).
            try {
                if (admin.run("SELECT count(*) FROM pg_catalog.pg_database WHERE datname = " + postgresLiteral(old) +
                              ";")
                        .starts_with("1")) {
                    swapped = true;
                    break;
                }
            } catch (const QMRestoreError&) {
            }
            // Opened again only when it took new sessions before.
            if (!open || admin.attempt("ALTER DATABASE " + postgresIdentifier(target) + " WITH ALLOW_CONNECTIONS true;"))
                targetClosed = false;
        }
    }
    if (!swapped) throw failure("The restored database couldn't take the old one's place: " + lastError);
    if (admin.attempt("DROP DATABASE IF EXISTS " + postgresIdentifier(old) + " WITH (FORCE);") &&
        admin.attempt("DROP ROLE IF EXISTS " + role + ";"))
        mark.settle();
}

bool clearPostgres(const RestoreMark::Names& names, const QMRestoreEngine& engine) {
    const Administrator admin(engine);
    // A lock held elsewhere ends a statement of the sweep, not the sweep's
    // wait: what isn't cleared now stays marked for the next time.
    const std::string bounded = "SET lock_timeout = '10s';\n";
    // The names change in one transaction: the replaced database is there
    // only once the restored one has taken its place, so it is the old one.
    admin.attempt("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE usename = " +
                  postgresLiteral(names.made) + ";");
    bool cleared =
        admin.attempt(bounded + "DROP DATABASE IF EXISTS " + postgresIdentifier(names.made) + " WITH (FORCE);") &&
        admin.attempt(bounded + "DROP DATABASE IF EXISTS " + postgresIdentifier(names.replaced) + " WITH (FORCE);") &&
        admin.attempt(bounded + "DROP ROLE IF EXISTS " + postgresIdentifier(names.made) + ";");
    // A restore cut short between closing the target to new sessions and
    // the swap left it closed.
    if (names.reopen) {
        try {
            if (admin.run("SELECT datallowconn FROM pg_catalog.pg_database WHERE datname = " +
                          postgresLiteral(names.target) + ";")
                    .starts_with("f"))
                admin.run(bounded + "ALTER DATABASE " + postgresIdentifier(names.target) + " WITH ALLOW_CONNECTIONS true;");
        } catch (const QMRestoreError&) {
            cleared = false;
        }
    }
    return cleared;
}

}  // namespace qm::restore
