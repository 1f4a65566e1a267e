// A PostgreSQL restore: the dump loads into a new database owned by a login
// made for the restore alone, and that database takes the old one's place.

#include "Services/Databases/Engines/QMDatabaseSQL.hpp"
#include "Services/Databases/Restore/QMDumpLexers.hpp"
#include "Services/Databases/Restore/QMRestoreSteps.hpp"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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

// The administrator's statements, run by psql (restricted where it can be,
// so that no name in them is ever read as a meta-command). Answers what the
// queries print, unaligned and without headers.
class Administrator {
public:
    explicit Administrator(const QMRestoreEngine& engine)
        : engine_(engine), restricted_(psqlHasRestrictedMode(engine.client)) {}

    std::string run(const std::string& sql, const std::string& database = "postgres") const {
        RunRequest request{engine_.client, {"-X", "-q", "-A", "-t", "-w", "-v", "ON_ERROR_STOP=1"},
                           connection(engine_.administrator, database)};
        request.environment["PGOPTIONS"] = "-c standard_conforming_strings=on";
        request.input = (restricted_ ? "\\restrict " + randomHex(32) + "\n" : std::string()) + sql + "\n";
        request.kept = 16 * 1024 * 1024;
        request.keepsStart = true;
        const auto result = qm::restore::run(request);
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

private:
    const QMRestoreEngine& engine_;
    bool restricted_;
};

// An ownership statement as pg_dump writes it, whole on its line. The
// restore's login may only own what it makes; the database's owner takes
// everything afterwards.
bool isOwnership(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line.starts_with("ALTER ") && line.ends_with(";") && line.find(" OWNER TO ") != std::string_view::npos;
}

// The script psql reads: "\restrict <key>" first when there is a key, then
// the dump without pg_dump's own \restrict and \unrestrict lines (which
// psql, already restricted, would refuse) and without its ownership lines.
void writeScript(const fs::path& dump, const fs::path& script, const std::optional<std::string>& key) {
    const int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw failure("Couldn't write " + script.string() + ": " + std::generic_category().message(errno));
    std::FILE* out = ::fdopen(fd, "w");
    if (!out) {
        ::close(fd);
        throw failure("Couldn't write " + script.string());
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
    written = written && std::ferror(out) == 0;
    if (std::fclose(out) != 0 || !written) throw failure("Couldn't write " + script.string());
    if (problem) throw QMRestoreError(QMRestoreError::Kind::refused, "The dump " + *problem + ".");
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

    // The script is made before anything else is.
    PrivateFolder folder;
    const fs::path script = folder.path() / "restore.sql";
    writeScript(dump, script, admin.restricted() ? std::optional<std::string>(randomHex(32)) : std::nullopt);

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
    // The old database's own settings come along; a dump that sets its own
    // (as this system's backups do) replaces them.
    create += "INSERT INTO pg_catalog.pg_db_role_setting SELECT d.oid, 0, s.setconfig FROM pg_catalog.pg_db_role_setting s, "
              "pg_catalog.pg_database d WHERE d.datname = " +
              postgresLiteral(name) +
              " AND s.setrole = 0 AND s.setdatabase = (SELECT oid FROM pg_catalog.pg_database WHERE datname = " +
              postgresLiteral(target) + ");";

    const auto endSessions = "SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE usename = " +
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

    // The dump loads as that login.
    QMRestoreEngine::Login login{"127.0.0.1", engine.port, name, password};
    RunRequest request{engine.client, {"-X", "-q", "-w", "-v", "ON_ERROR_STOP=1", "-f", script.string()},
                       connection(login, name)};
    // Settings the old database carries must not end the load early or turn it read-only.
    request.environment["PGOPTIONS"] =
        "-c default_transaction_read_only=off -c statement_timeout=0 -c lock_timeout=0 "
        "-c idle_in_transaction_session_timeout=0";
    InputFile nothing("/dev/null");
    request.inputDescriptor = nothing.descriptor();
    request.watched = &engine;
    request.endServerSide = [&] { admin.attempt(endSessions); };
    throwUnlessSucceeded("psql", run(request), engine);

    // Settings the dump could not make as the restore's login: an
    // application's own (a dotted name that no setting of the server or of
    // an extension it offers has) is made by the administrator; any other
    // is left out.
    const auto pending = admin.run(
        "SELECT CASE WHEN to_regclass('quillmere_restore.settings') IS NULL THEN '' ELSE '?' END;", name);
    if (pending.starts_with("?")) {
        std::string checks;
        const auto rows = admin.run("SELECT encode(convert_to(name, 'UTF8'), 'hex'), encode(convert_to(value, "
                                    "'UTF8'), 'hex') FROM quillmere_restore.settings ORDER BY name LIMIT 200;",
                                    name);
        for (const auto& row : split(rows)) {
            const auto bar = row.find('|');
            if (bar == std::string::npos) continue;
            const auto settingName = hexLines(row.substr(0, bar));
            const auto value = hexLines(row.substr(bar + 1));
            if (settingName.size() != 1 || value.size() > 1) continue;
            const std::string& setting = settingName.front();
            const std::string text = value.empty() ? std::string() : value.front();
            if (setting.find('.') == std::string::npos || setting.size() > 200 || text.size() > 8192) continue;
            checks += "  IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_settings WHERE lower(name) = lower(" +
                      postgresLiteral(setting) +
                      ")) AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_available_extensions WHERE name = "
                      "split_part(" +
                      postgresLiteral(setting) + ", '.', 1)) THEN\n    EXECUTE format('ALTER DATABASE %I SET %I = %L', " +
                      postgresLiteral(name) + ", " + postgresLiteral(setting) + ", " + postgresLiteral(text) +
                      ");\n  END IF;\n";
        }
        if (!checks.empty()) admin.run(codeBlock("BEGIN\n" + checks + "END"));
        admin.run("DROP SCHEMA quillmere_restore CASCADE;", name);
    }

    // Everything goes to the old database's owner, and the new database
    // gets the old one's rights, connection limit and comment.
    const std::string owner = postgresIdentifier(described->owner);
    admin.run("REASSIGN OWNED BY " + role + " TO " + owner + ";\nDROP OWNED BY " + role + ";", name);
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
