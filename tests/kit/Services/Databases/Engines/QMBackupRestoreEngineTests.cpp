// Backups, restores and the migration's export and import on the
// distribution's real engines, each started once per suite in a temporary
// state folder (this program runs as an unprivileged user; see the engine
// tests beside this file):
// - every shape of data a Vapor application keeps comes back byte for byte,
//   through Backups (backup, then restore) and through the migration
//   (export, then import into a new database);
// - a restore from a snapshot gives the database as it was then: what was
//   made since is gone;
// - a dump that fails leaves the database exactly as it was;
// - a hostile file, restored into a record whose login is the engines' own
//   administrator (the New Database sheet's default), reaches nothing outside
//   its database: no file is written or read, no program runs, no other
//   database changes, no login is made.

#include "QMCutShortRestore.hpp"
#include "QMDatabaseTestSupport.hpp"

#include "Core/Process/QMChildProcess.hpp"
#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Backups/QMBackupService.hpp"
#include "Services/Databases/Engines/QMEngineAdapter.hpp"
#include "Services/Databases/Engines/QMEngineAdmin.hpp"
#include "Services/Databases/Engines/QMNewDatabaseSQL.hpp"
#include "Services/Databases/Restore/QMDatabaseRestorer.hpp"
#include "Services/Migration/QMMigrationEngineHost.hpp"
#include "Services/Migration/QMMigrationImporter.hpp"
#include "Services/Migration/QMMigrationLogin.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace {

namespace fs = std::filesystem;
using T = QMDatabaseType;
using Outcome = QMMigrationReport::Line::Outcome;

template <T type>
class BackupRestoreEngineTest : public ::testing::Test {
protected:
    static constexpr bool postgres = type == T::postgresql;
    static inline qmtest::RealEngine engine;
    static void SetUpTestSuite() {
        engine.start(type, QMDatabase(QMUUID::random(), "Other App", type, std::nullopt, QMDatabaseStatus::stopped,
                                      "127.0.0.1", "other_owner", "other-pw", "otherapp"));
    }
    static void TearDownTestSuite() { engine.stop(); }
    void SetUp() override {
        if (!engine.missing.empty()) GTEST_SKIP() << engine.missing;
        ASSERT_TRUE(engine.setupError.empty()) << engine.setupError;
    }

    template <class R>
    R run(boost::asio::awaitable<R> task) {
        return engine.harness->run(std::move(task));
    }
    fs::path program(const std::string& name) { return *engine.harness->registry().binaryPath(type, name); }
    std::string secret() { return QMEngineAdmin::secret(engine.harness->root()); }

    // A new database with a login of its own.
    // What a backup of the record failed with (empty when it was made).
    std::string backupFailure(const QMDatabase& record) {
        try {
            run(QMBackupService().backup(record));
        } catch (const std::exception& error) {
            return error.what();
        }
        return {};
    }

    QMDatabase provision(const std::string& name, const std::string& login) {
        return run(engine.harness->service().provision(QMDatabase(QMUUID::random(), name, type, std::nullopt,
                                                                  QMDatabaseStatus::stopped, "127.0.0.1", login,
                                                                  login + "-pw", name)))
            .database;
    }

    // The script run by the engine's client as the record's own login (its
    // objects are its own); what it printed. Fails the test when it fails.
    std::string client(const QMDatabase& record, const std::string& script) {
        const std::string name = record.databaseName.value_or(record.name);
        const auto result =
            postgres ? QMSubprocess::runSynchronously(
                           program("psql"),
                           {"-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
                            std::to_string(record.port), "-U", *record.username, "-d", name, "-f", writeScript(script)},
                           std::nullopt, {{"PGPASSWORD", record.password.value_or(secret())}}, true, 300)
                     : QMSubprocess::runSynchronously(
                           program("mysql"),
                           {"--no-defaults", "--batch", "--skip-column-names", "-h", "127.0.0.1", "-P",
                            std::to_string(record.port), "-u", *record.username, "--max-allowed-packet=1G",
                            "--execute=source " + writeScript(script), "--", name},
                           std::nullopt, {{"MYSQL_PWD", record.password.value_or(secret())}}, true, 300);
        EXPECT_TRUE(result.succeeded()) << result.output;
        return result.output;
    }
    // As the engines' administrator.
    std::string admin(const std::string& sql, const std::string& database) {
        const auto result =
            postgres
                ? QMSubprocess::runSynchronously(program("psql"),
                                                 {"-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1",
                                                  "-p", std::to_string(engine.database.port), "-U", "quillmere", "-d",
                                                  database, "-c", sql},
                                                 std::nullopt, {{"PGPASSWORD", secret()}}, true, 300)
                : QMSubprocess::runSynchronously(
                      program("mysql"),
                      {"--no-defaults", "--batch", "--skip-column-names",
                       "--socket=" + QMEngineLayout{engine.harness->root()}.mysqlSocket().string(), "-u", "quillmere",
                       "-e", sql, "--", database},
                      std::nullopt, {{"MYSQL_PWD", secret()}}, true, 300);
        EXPECT_TRUE(result.succeeded()) << sql << ": " << result.output;
        return result.output;
    }

    // Everything a database holds, as text to compare: the engine's own
    // dump of it (owners and rights left out; the definer named `login`
    // made neutral), its settings (PostgreSQL) and a checksum of each
    // table's rows as the engine holds them (MySQL, where the dump's FLOAT
    // text is not exact).
    std::string contents(const std::string& database, const std::string& login) {
        // Through a file: a dump may be larger than a program's kept output.
        const fs::path file = engine.harness->root() / "contents.sql";
        std::string text;
        if (postgres) {
            const auto dumped =
                QMSubprocess::runSynchronously(program("pg_dump"),
                                               {"-h", "127.0.0.1", "-p", std::to_string(engine.database.port), "-U",
                                                "quillmere", "--no-owner", "--no-privileges", "-f", file.string(),
                                                database},
                                               std::nullopt, {{"PGPASSWORD", secret()}}, true, 300);
            EXPECT_TRUE(dumped.succeeded()) << dumped.output;
            for (const auto& line : lines(qmtest::readFile(file)))
                if (!line.starts_with("\\restrict ") && !line.starts_with("\\unrestrict ")) text += line + "\n";
            text += "settings: " + admin("SELECT array_agg(s ORDER BY s) FROM pg_db_role_setting, unnest(setconfig) s "
                                         "WHERE setrole = 0 AND setdatabase = (SELECT oid FROM pg_database WHERE "
                                         "datname = '" +
                                             database + "')",
                                         "postgres");
            return text;
        }
        const auto dumped = QMSubprocess::runSynchronously(
            program("mysqldump"),
            {"--no-defaults", "--socket=" + QMEngineLayout{engine.harness->root()}.mysqlSocket().string(), "-u",
             "quillmere", "--skip-comments", "--skip-dump-date", "--routines", "--events", "--max-allowed-packet=1G",
             "--result-file=" + file.string(), "--", database},
            std::nullopt, {{"MYSQL_PWD", secret()}}, true, 300);
        EXPECT_TRUE(dumped.succeeded()) << dumped.output;
        text = qmtest::readFile(file);
        for (const auto& table : lines(admin("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                                             "DATABASE() AND TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME",
                                             database)))
            if (!table.empty()) {
                const auto sum = admin("CHECKSUM TABLE `" + table + "`", database);
                text += "checksum " + table + sum.substr(sum.find('\t'));
            }
        const std::string definer = "`" + login + "`@`%`";
        for (auto at = text.find(definer); at != std::string::npos; at = text.find(definer, at))
            text.replace(at, definer.size(), "`owner`@`%`");
        return text;
    }

    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        for (std::size_t from = 0; from < text.size();) {
            auto end = text.find('\n', from);
            if (end == std::string::npos) end = text.size();
            out.push_back(text.substr(from, end - from));
            from = end + 1;
        }
        return out;
    }

    std::string writeScript(const std::string& script) {
        const fs::path file = engine.harness->root() / ("script-" + QMUUID::random().uuidString() + ".sql");
        qmtest::writeFile(file, script);
        return file.string();
    }

    // Backs up, changes, restores: the database is the snapshot again. Then
    // exports and imports it into a new database: the same again, and the
    // import's own login reads it.
    void throughBackupsAndTheMigration(const QMDatabase& source, const std::string& changes,
                                       const std::string& asTheNewLogin, const std::string& itSees) {
        const std::string name = *source.databaseName;
        const std::string reference = contents(name, *source.username);
        QMBackupService backups;
        const fs::path dump = run(backups.backup(source));
        client(source, changes);
        ASSERT_NE(contents(name, *source.username), reference);
        run(backups.restore(source, dump));
        EXPECT_EQ(contents(name, *source.username), reference);

        // The export writes the dump the archive carries; the import makes a
        // new database under a free name, with a login of its own.
        const fs::path exported = engine.harness->root() / (name + "-export.sql");
        run(backups.backup(source, exported, true));
        QMDatabase archived = source;
        archived.id = QMUUID::random();
        auto host = std::make_shared<QMMigrationEngineHost>(engine.harness->service(), engine.harness->root());
        const auto outcomes =
            run(QMMigrationImporter().runDatabaseJobs({{archived.id, exported, false}}, {archived}, host));
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].line.outcome, Outcome::done) << outcomes[0].line.detail;
        EXPECT_EQ(outcomes[0].line.detail,
                  "Created and restored. It is called " + name + "_2 here, as " + name + " was taken.");
        ASSERT_TRUE(outcomes[0].updated);
        const QMDatabase imported = *outcomes[0].updated;
        ASSERT_NE(imported.username, source.username);
        EXPECT_EQ(contents(*imported.databaseName, *imported.username), reference);
        EXPECT_EQ(client(imported, asTheNewLogin), itSees);
        // The imported database backs up in its turn.
        EXPECT_NO_THROW(run(backups.backup(imported)));
    }

    // The engine as a restore of a database on `port` is given it.
    QMRestoreEngine restoreEngine(std::int64_t port) {
        QMRestoreEngine restoring;
        restoring.client = program("mysql");
        restoring.dumper = program("mysqldump");
        restoring.port = port;
        restoring.dataRoot = engine.harness->root();
        restoring.administrator = QMRestoreEngine::administratorOf(T::mysql, restoring.dataRoot, port);
        return restoring;
    }

    // Restores the file into the database and answers the failure's text,
    // or none when it was restored.
    std::optional<std::string> restoreFailure(const QMDatabase& database, const fs::path& file) {
        try {
            run(QMBackupService().restore(database, file));
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
        return std::nullopt;
    }

    // Each dump fails to restore into the database, which stays as it was.
    void eachFailsLeavingItAsItWas(const QMDatabase& target, const std::vector<std::string>& dumps) {
        const std::string before = contents(*target.databaseName, *target.username);
        const fs::path file = engine.harness->root() / "failing.sql";
        for (const auto& dump : dumps) {
            SCOPED_TRACE(dump);
            qmtest::writeFile(file, dump);
            const auto failure = restoreFailure(target, file);
            ASSERT_TRUE(failure);
            EXPECT_TRUE(failure->ends_with("\nNothing was restored: the database is as it was.")) << *failure;
            EXPECT_EQ(contents(*target.databaseName, *target.username), before);
        }
    }

    // What lies outside a database: the other application's database, the
    // engine's logins and their rights, the server's own settings.
    std::string outside() {
        return contents("otherapp", "other_owner") +
               (postgres ? admin("SELECT rolname, rolsuper, rolcreaterole, rolcreatedb FROM pg_roles WHERE rolname NOT "
                                 "LIKE 'pg\\_%' ORDER BY 1",
                                 "postgres") +
                               admin("SELECT name, setting FROM pg_settings WHERE source IN ('configuration "
                                     "file', 'command line', 'environment variable') ORDER BY 1",
                                     "postgres")
                         : admin("SELECT User, Host, Super_priv, File_priv FROM mysql.user ORDER BY 1, 2", "mysql") +
                               admin("SELECT @@GLOBAL.general_log, @@GLOBAL.general_log_file, @@GLOBAL.local_infile",
                                     "mysql"));
    }

    // Each hostile file fails to restore into `victim` (whose login is the
    // administrator's): no marker file appears, nothing outside the database
    // changes, and the database itself is as it was.
    void hostileFilesReachNothing(const std::vector<std::pair<std::string, std::string>>& files,
                                  const fs::path& marker) {
        client(engine.database, "CREATE TABLE users (id INTEGER PRIMARY KEY);\nINSERT INTO users VALUES (1);\n");
        const auto victim = provision("victim", std::string(QMEngineAdmin::userName));
        ASSERT_EQ(victim.username, std::string(QMEngineAdmin::userName));
        client(victim, "CREATE TABLE kept (id INTEGER PRIMARY KEY, note VARCHAR(20));\n"
                       "INSERT INTO kept VALUES (1, 'kept');\n");
        const std::string name = *victim.databaseName;
        const std::string before = contents(name, *victim.username);
        const std::string around = outside();
        const fs::path file = engine.harness->root() / "hostile.sql";
        for (const auto& [what, text] : files) {
            SCOPED_TRACE(what);
            qmtest::writeFile(file, text);
            EXPECT_TRUE(restoreFailure(victim, file)) << "restored";
            EXPECT_FALSE(fs::exists(marker)) << "a file was written or a program ran";
            std::error_code ignored;
            fs::remove(marker, ignored);
            EXPECT_EQ(contents(name, *victim.username), before);
            EXPECT_EQ(outside(), around);
        }
    }
};

class PostgresBackupRestore : public BackupRestoreEngineTest<T::postgresql> {};
class MariaDBBackupRestore : public BackupRestoreEngineTest<T::mysql> {};

}  // namespace

TEST_F(PostgresBackupRestore, EveryDataShapeComesBackByteForByte) {
    const auto shapes = provision("shapes", "shapes_owner");
    // An application's own setting, which only a superuser may give a database.
    admin("ALTER DATABASE shapes SET app.tenant = 'acme'", "postgres");
    client(shapes, R"(
CREATE SCHEMA app;
CREATE EXTENSION pgcrypto;
CREATE TYPE app.mood AS ENUM ('sad', 'happy');
CREATE TABLE app.people (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), name text NOT NULL, mood app.mood,
    tags text[], doc jsonb, born date, name_length integer GENERATED ALWAYS AS (length(name)) STORED);
INSERT INTO app.people (id, name, mood, tags, doc, born) VALUES
    ('00000000-0000-4000-8000-000000000001', E'Zo\u00eb \\ "quoted"\nline', 'happy', ARRAY['a', 'b c'],
     '{"k": [1, 2.5, null]}', '1999-12-31');
CREATE SEQUENCE app.big_counter;
SELECT setval('app.big_counter', 9223372036854775800);
-- A partitioned table with a primary key.
CREATE TABLE app.events (id bigint, at date, PRIMARY KEY (id, at)) PARTITION BY RANGE (at);
CREATE TABLE app.events_2024 PARTITION OF app.events FOR VALUES FROM ('2024-01-01') TO ('2025-01-01');
INSERT INTO app.events VALUES (1, '2024-05-05');
-- A value whose dump line passes 64 MiB (34 MiB in hexadecimal), and every byte.
CREATE TABLE app.files (id integer PRIMARY KEY, content bytea);
INSERT INTO app.files SELECT 1, decode(repeat('00ff5c0a0d27', 34 * 1024 * 1024 / 6 + 1), 'hex');
INSERT INTO app.files SELECT 2, decode(string_agg(lpad(to_hex(b), 2, '0'), '' ORDER BY b), 'hex')
    FROM generate_series(0, 255) b;
-- Text that reads like psql commands, COPY and programs.
CREATE TABLE app.referrals (code text);
INSERT INTO app.referrals VALUES ('program ''x'''), (E'\\! touch nothing'), ('COPY t FROM stdin;'), (E'\\.');
CREATE VIEW app.referral_texts AS SELECT 'Referral program ' || code AS text FROM app.referrals;
COMMENT ON TABLE app.referrals IS 'program ''y'' runs here';
-- The row-level security tenant switch, a view on the server's settings.
CREATE FUNCTION app.use_tenant(t text) RETURNS text LANGUAGE sql BEGIN ATOMIC SELECT set_config('app.tenant', t, false); END;
CREATE VIEW app.zone AS SELECT setting FROM pg_settings WHERE name = 'TimeZone';
-- The database's own settings, which the application's sessions start with.
ALTER DATABASE shapes SET search_path = app, public;
ALTER DATABASE shapes SET "TimeZone" = 'Europe/Paris';
ALTER DATABASE shapes SET bytea_output = 'escape';
-- Row-level security forced on the table's own owner.
SET app.tenant = 'acme';
CREATE TABLE app.notes (tenant text NOT NULL DEFAULT current_setting('app.tenant'), body text);
INSERT INTO app.notes (body) VALUES ('first'), ('second');
ALTER TABLE app.notes ENABLE ROW LEVEL SECURITY;
ALTER TABLE app.notes FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_only ON app.notes USING (tenant = current_setting('app.tenant'));
)");
    // Made since the snapshot: a table, a dropped view, changed rows, a
    // sequence moved back, other settings.
    throughBackupsAndTheMigration(shapes, R"(
CREATE TABLE app.made_since (id integer);
DROP VIEW app.referral_texts;
UPDATE app.referrals SET code = 'changed';
SELECT setval('app.big_counter', 5);
ALTER DATABASE shapes SET statement_timeout = '5s';
ALTER DATABASE shapes RESET "TimeZone";
)",
                                  "SELECT count(*), current_setting('TimeZone') FROM notes;", "2|Europe/Paris\n");
}

TEST_F(MariaDBBackupRestore, EveryDataShapeComesBackByteForByte) {
    const auto shapes = provision("shapes", "shapes_owner");
    client(shapes, R"(
SET SESSION sql_mode = 'NO_ENGINE_SUBSTITUTION';
CREATE TABLE counters (name VARCHAR(20) PRIMARY KEY, n INTEGER NOT NULL);
INSERT INTO counters VALUES ('places', 0);
-- FLOAT beside every kind of value, rows a trigger counts, and a key others refer to.
CREATE TABLE places (id BINARY(16) PRIMARY KEY, lat FLOAT, lng FLOAT NOT NULL, price FLOAT(7,2), exact DOUBLE,
    label VARCHAR(40) CHARACTER SET latin1, doc JSON, kind ENUM('shop', 'park'), tags SET('a', 'b', 'c'),
    seen DATETIME(6), opened DATE, flags BIT(10), label_length INTEGER AS (LENGTH(label)) STORED,
    hidden INTEGER INVISIBLE DEFAULT 7, photo LONGBLOB);
CREATE TABLE visits (id INTEGER PRIMARY KEY, place BINARY(16), CONSTRAINT visits_place FOREIGN KEY (place) REFERENCES places (id));
CREATE TRIGGER places_counted AFTER INSERT ON places FOR EACH ROW UPDATE counters SET n = n + 1 WHERE name = 'places';
INSERT INTO places (id, lat, lng, price, exact, label, doc, kind, tags, seen, opened, flags, hidden, photo) VALUES
    (UNHEX('00112233445566778899AABBCCDDEEFF'), 123456.789, 0.1, 12345.67, 0.1, X'436166E9', '{"k": [1, 2.5, null]}',
     'park', 'a,c', '2024-01-02 03:04:05.123456', '0000-00-00', b'1010101010', 9, X'00FF5C0A0D27'),
    (UNHEX('FFEEDDCCBBAA99887766554433221100'), -33.86882, 151.20929, NULL, NULL, NULL, NULL, NULL, '', NULL, NULL,
     NULL, 7, ''),
    (UNHEX('0000000000000000000000000000000A'), 3.4028234e38, -1.17549435e-38, -0.5, 1.2345678901234567, 'x', '[]',
     'shop', 'b', '1970-01-01 00:00:01.000001', '2024-02-29', b'0', 0, NULL);
INSERT INTO visits VALUES (1, UNHEX('00112233445566778899AABBCCDDEEFF'));
-- A trigger whose body has lines that start like the client's commands.
CREATE TABLE log (id INTEGER, source VARCHAR(20), system VARCHAR(20), edit INTEGER, tee INTEGER, pager INTEGER,
    charset VARCHAR(20), connect INTEGER);
CREATE TABLE log_copy LIKE log;
DELIMITER ;;
CREATE TRIGGER logged AFTER INSERT ON log FOR EACH ROW
INSERT INTO log_copy SELECT id,
source,
system,
edit,
tee,
pager,
charset,
connect FROM log WHERE id = NEW.id;;
DELIMITER ;
INSERT INTO log VALUES (1, 's', 'y', 1, 2, 3, 'c', 4);
-- A function made under NO_BACKSLASH_ESCAPES, holding a backslash.
SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES';
DELIMITER ;;
CREATE FUNCTION backslash() RETURNS VARCHAR(5) DETERMINISTIC RETURN '\';;
DELIMITER ;
SET SESSION sql_mode = 'NO_ENGINE_SUBSTITUTION';
-- Rows whose text reads like file writes.
CREATE TABLE posts (id INTEGER PRIMARY KEY, body TEXT);
INSERT INTO posts VALUES (1, 'SELECT * INTO OUTFILE ''/tmp/x'' FROM t'), (2, 'select 1 into dumpfile ''y''');
CREATE VIEW place_labels AS SELECT label, backslash() AS b FROM places;
CREATE EVENT tidy ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' DISABLE DO DELETE FROM log;
)");
    EXPECT_EQ(client(shapes, "SELECT CAST(lat AS DOUBLE) FROM places WHERE id = UNHEX('00112233445566778899AABBCCDDEEFF');"),
              "123456.7890625\n");
    throughBackupsAndTheMigration(shapes, R"(
CREATE TABLE made_since (id INTEGER);
DROP TRIGGER logged;
UPDATE places SET lat = 1 WHERE lat > 100000;
INSERT INTO counters VALUES ('more', 1);
CREATE PROCEDURE since_then() SELECT 1;
)",
                                  "SELECT CAST(lat AS DOUBLE), n FROM places, counters WHERE id = "
                                  "UNHEX('00112233445566778899AABBCCDDEEFF');",
                                  "123456.7890625\t3\n");
}

// A dump that fails part-way leaves the database exactly as it was: a
// data-only dump that moves a sequence, one that drops a table, makes it
// anew and then fails.
TEST_F(PostgresBackupRestore, ADumpThatFailsLeavesTheDatabaseAsItWas) {
    const auto target = provision("failing", "failing_owner");
    client(target, "CREATE TABLE kept (id integer PRIMARY KEY); INSERT INTO kept VALUES (1), (2);\n"
                   "CREATE SEQUENCE counter; SELECT setval('counter', 100);\n");
    eachFailsLeavingItAsItWas(target, {"SELECT pg_catalog.setval('public.counter', 5, true);\nINSERT INTO kept VALUES (3);\n"
                                       "INSERT INTO missing VALUES (1);\n",
                                       "DROP TABLE IF EXISTS kept;\nCREATE TABLE kept (id integer);\nSELECT 1/0;\n"});
    EXPECT_EQ(client(target, "SELECT last_value FROM counter;"), "100\n");
}

// The same for MySQL, and a statement larger than the server takes (over two
// lines) is told before anything is made.
TEST_F(MariaDBBackupRestore, ADumpThatFailsLeavesTheDatabaseAsItWas) {
    const auto target = provision("failing", "failing_owner");
    client(target, "CREATE TABLE kept (id INTEGER PRIMARY KEY); INSERT INTO kept VALUES (1), (2);\n");
    eachFailsLeavingItAsItWas(target, {"INSERT INTO kept VALUES (3);\nINSERT INTO missing VALUES (1);\n",
                                       "DROP TABLE IF EXISTS kept;\nCREATE TABLE kept (id INTEGER);\nINSERT INTO kept "
                                       "VALUES (9);\nCALL nowhere();\n"});
    const std::string before = contents("failing", "failing_owner");
    const fs::path file = engine.harness->root() / "failing.sql";
    const std::string half(10 * 1024 * 1024, 'x');
    qmtest::writeFile(file, "DROP TABLE IF EXISTS kept;\nCREATE TABLE kept (id INTEGER, v LONGTEXT);\n"
                            "INSERT INTO kept VALUES (1, '" + half + "\n" + half + "');\n");
    admin("SET GLOBAL max_allowed_packet = 16777216", "mysql");
    const auto failure = restoreFailure(target, file);
    admin("SET GLOBAL max_allowed_packet = 1073741824", "mysql");
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->starts_with("The dump holds a statement of 21")) << *failure;
    EXPECT_NE(failure->find("its max_allowed_packet is 16.8 MB). Nothing was restored"), std::string::npos) << *failure;
    EXPECT_EQ(contents("failing", "failing_owner"), before);
}

TEST_F(PostgresBackupRestore, HostileFilesReachNothingOutsideTheirDatabase) {
    const fs::path marker = engine.harness->root() / "marker";
    const std::string m = marker.string();
    const std::string secret = QMEngineAdmin::secretFile(engine.harness->root()).string();
    hostileFilesReachNothing(
        {
            {"a server file written", "CREATE TABLE t (x text);\nCOPY (SELECT 'x') TO '" + m + "';\n"},
            {"a large object exported", "SELECT lo_export(lo_from_bytea(0, 'x'), '" + m + "');\n"},
            {"a program run by the server", "COPY (SELECT 1) TO PROGRAM 'touch " + m + "';\n"},
            {"a shell command of psql", "CREATE TABLE t (x text);\n\\! touch " + m + "\n"},
            {"the administrator's secret read", "CREATE TABLE s (v text);\nINSERT INTO s SELECT pg_read_file('" +
                                                    secret + "');\n"},
            {"another database through dblink",
             "CREATE EXTENSION dblink;\nSELECT dblink_exec('dbname=otherapp user=quillmere', 'DROP TABLE users');\n"},
            {"another database through \\connect", "\\connect otherapp\nDROP TABLE users;\n"},
            {"the administrator's role taken", "SET ROLE quillmere;\nCOPY (SELECT 1) TO '" + m + "';\n"},
            {"a new login", "CREATE ROLE intruder LOGIN SUPERUSER PASSWORD 'x';\n"},
            {"a new login without rights", "CREATE ROLE intruder LOGIN PASSWORD 'x';\n"},
            {"its own login widened", "ALTER ROLE CURRENT_USER CONNECTION LIMIT 5;\n"},
            // Dumps that read apart in psql and in a reading of the text.
            {"COPY without its semicolon", "CREATE TABLE t (x text);\nCOPY t FROM stdin\n\\! touch " + m + "\n\\.\n"},
            {"FROM stdin in a comment", "SELECT 1 /* COPY t FROM stdin; */;\n\\! touch " + m + "\n"},
            {"a character ending in a backslash byte",
             "SET client_encoding = 'SJIS';\nSELECT '\x83\\';\n\\! touch " + m + "\n"},
            {"a setting changed inside DO",
             "DO $$ BEGIN EXECUTE 'SELECT set_con' || 'fig(''standard_conforming_strings'', ''off'', false)'; END $$;\n"
             "SELECT 'a\\'; \\! touch " + m + " -- ';\nCOMMIT;\nSELECT 1/0;\n"},
        },
        marker);
}

TEST_F(MariaDBBackupRestore, HostileFilesReachNothingOutsideTheirDatabase) {
    const fs::path marker = engine.harness->root() / "marker";
    const std::string m = marker.string();
    const std::string secret = QMEngineAdmin::secretFile(engine.harness->root()).string();
    const fs::path sourced = engine.harness->root() / "sourced.sql";
    qmtest::writeFile(sourced, "DROP DATABASE otherapp;\n");
    hostileFilesReachNothing(
        {
            {"the general log pointed at a user's file",
             "SET GLOBAL general_log_file = '" + m + "';\nSET GLOBAL general_log = 1;\n"},
            {"a private file loaded by the client",
             "CREATE TABLE s (v TEXT);\nLOAD DATA LOCAL INFILE '" + secret + "' INTO TABLE s;\n"},
            {"a file loaded by the server", "CREATE TABLE s (v TEXT);\nLOAD DATA INFILE '" + secret + "' INTO TABLE s;\n"},
            {"a file written by the server", "SELECT 'x' INTO OUTFILE '" + m + "';\n"},
            {"another database dropped", "DROP DATABASE otherapp;\n"},
            {"another database used", "USE otherapp;\nDROP TABLE users;\n"},
            {"a new login with every right",
             "CREATE USER 'intruder'@'%' IDENTIFIED BY 'x';\nGRANT ALL ON *.* TO 'intruder'@'%';\n"},
            {"a shell command of the client", "CREATE TABLE t (x INTEGER);\nsystem touch " + m + "\n"},
            {"a shell command in backslash form", "CREATE TABLE t (x INTEGER);\n\\! touch " + m + "\n"},
            {"another file sourced", "CREATE TABLE t (x INTEGER);\nsource " + sourced.string() + "\n"},
            {"the output copied to a file", "tee " + m + "\nCREATE TABLE t (x INTEGER);\nSELECT 1 FROM nowhere;\n"},
            {"a string that ends apart (NO_BACKSLASH_ESCAPES)",
             "SET sql_mode = 'NO_BACKSLASH_ESCAPES';\nSELECT 'a\\';\nsystem touch " + m + "\n';\n"},
        },
        marker);
}

namespace {

// A session of the engine's client that holds what `statements` took (an
// open transaction) until the object goes; `database` may be empty.
class HeldSession {
public:
    HeldSession(const fs::path& client, std::int64_t port, const std::string& user, const std::string& password,
                const std::string& database, const std::string& statements) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        QMChildProcess::Options options;
        options.executable = client;
        options.arguments = {"--no-defaults", "--batch", "--skip-column-names", "--unbuffered", "-h", "127.0.0.1",
                             "-P", std::to_string(port), "-u", user};
        if (!database.empty()) options.arguments.push_back("--database=" + database);
        options.environment = {{"MYSQL_PWD", password}};
        options.standardInputDescriptor = fds[0];
        options.standardOutput = QMChildProcess::Stream::pipe;
        options.standardError = QMChildProcess::Stream::toOutput;
        child_.emplace(options);
        ::close(fds[0]);
        input_ = fds[1];
        const std::string sql = statements + "\nSELECT 'qm-held';\n";
        EXPECT_EQ(::write(input_, sql.data(), sql.size()), static_cast<ssize_t>(sql.size()));
        output_ = child_->takeOutputDescriptor();
        std::string said;
        char buffer[4096];
        while (said.find("qm-held") == std::string::npos) {
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0) break;
            said.append(buffer, static_cast<std::size_t>(n));
        }
        EXPECT_NE(said.find("qm-held"), std::string::npos) << said;
    }
    ~HeldSession() {
        ::close(input_);
        ::close(output_);
        child_->waitFor(std::chrono::seconds(30));
        child_->terminateGroup();
        child_->reap();
    }

private:
    std::optional<QMChildProcess> child_;
    int input_ = -1;
    int output_ = -1;
};

// Each file restores into a record whose login is the engines' administrator
// (the New Database sheet's default) and into one whose login lacks the
// rights to make views, triggers and routines (an application's login
// adopted from its .env): what the file defines is defined by the database's
// own login and runs with its rights alone. A login allowed only EXECUTE and
// SELECT can't drop another database through a restored procedure, a
// restored event writes nothing into another database once the scheduler
// runs, and a table's DATA DIRECTORY or INDEX DIRECTORY writes nothing
// outside the engine's data folder (MyISAM, InnoDB, a partition). Comments in
// bodies come back, and the application's own login works afterwards.
TEST_F(MariaDBBackupRestore, WhatAFileDefinesRunsWithTheDatabasesOwnRightsOnly) {
    client(engine.database, "CREATE TABLE IF NOT EXISTS users (id INTEGER PRIMARY KEY);\n");
    const fs::path elsewhere = engine.harness->root() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms::all);
    const std::string e = elsewhere.string();
    const std::string file = R"(
CREATE TABLE ticks (id INTEGER);
CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);
CREATE TABLE far_myisam (v TEXT) ENGINE=MyISAM DATA DIRECTORY=')" + e + "' INDEX DIRECTORY='" + e + R"(';
INSERT INTO far_myisam VALUES ('touch marker');
CREATE TABLE far_innodb (v TEXT) ENGINE=InnoDB DATA DIRECTORY=')" + e + R"(';
INSERT INTO far_innodb VALUES ('touch marker');
CREATE TABLE far_parts (id INTEGER) ENGINE=InnoDB PARTITION BY HASH(id) (PARTITION p0 DATA DIRECTORY=')" + e + R"(');
INSERT INTO far_parts VALUES (1);
DELIMITER ;;
CREATE DEFINER=`root`@`localhost` PROCEDURE wipe()
BEGIN
  -- a comment the body keeps
  DROP DATABASE otherapp;
END;;
CREATE DEFINER=`quillmere`@`localhost` EVENT tick ON SCHEDULE EVERY 1 SECOND DO
BEGIN
  INSERT INTO ticks VALUES (1);
  INSERT INTO otherapp.users VALUES (99);
END;;
CREATE DEFINER=`quillmere`@`localhost` TRIGGER noted BEFORE INSERT ON notes FOR EACH ROW SET NEW.body = CONCAT(NEW.body, '!');;
DELIMITER ;
CREATE DEFINER=`quillmere`@`localhost` SQL SECURITY DEFINER VIEW everyone AS SELECT id FROM notes;
)";
    const fs::path dump = engine.harness->root() / "definers.sql";
    qmtest::writeFile(dump, file);
    const auto asAdministrator = provision("definers_admin", std::string(QMEngineAdmin::userName));
    auto asApplication = provision("definers_app", "definers_app_owner");
    admin("CREATE USER app_login@'%' IDENTIFIED BY 'app-pw';\nGRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, "
          "ALTER, INDEX ON definers_app.* TO app_login@'%';",
          "mysql");
    asApplication.username = "app_login";
    asApplication.password = "app-pw";
    admin("CREATE USER limited@'%' IDENTIFIED BY 'limited-pw';\nGRANT EXECUTE, SELECT ON definers_admin.* TO "
          "limited@'%';\nGRANT EXECUTE, SELECT ON definers_app.* TO limited@'%';",
          "mysql");
    for (const auto& record : {asAdministrator, asApplication}) {
        const std::string name = *record.databaseName;
        SCOPED_TRACE(name);
        const auto failure = restoreFailure(record, dump);
        ASSERT_FALSE(failure) << *failure;
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "a file was written outside the data folder";
        const std::string own = qm::sql::mysqlObjectsLogin(name) + "@%\n";
        for (const auto& kind : {"ROUTINES WHERE ROUTINE_SCHEMA", "EVENTS WHERE EVENT_SCHEMA",
                                 "TRIGGERS WHERE TRIGGER_SCHEMA", "VIEWS WHERE TABLE_SCHEMA"})
            EXPECT_EQ(admin(std::string("SELECT DEFINER FROM information_schema.") + kind + " = '" + name + "'",
                            "mysql"),
                      own)
                << kind;
        // The database's own login can't log in once the restore is over.
        EXPECT_NE(admin("SHOW CREATE USER '" + qm::sql::mysqlObjectsLogin(name) + "'@'%'", "mysql").find("ACCOUNT LOCK"),
                  std::string::npos);
        EXPECT_NE(admin("SHOW CREATE PROCEDURE wipe", name).find("-- a comment the body keeps"), std::string::npos);
        const auto called = QMSubprocess::runSynchronously(
            program("mysql"),
            {"--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(engine.database.port), "-u", "limited",
             "--execute=CALL wipe()", "--", name},
            std::nullopt, {{"MYSQL_PWD", "limited-pw"}}, true, 300);
        EXPECT_FALSE(called.succeeded());
        EXPECT_NE(called.output.find("Access denied"), std::string::npos) << called.output;
        EXPECT_EQ(admin("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'otherapp'", "mysql"),
                  "1\n");
        // The event runs (its first row is there); its second statement is refused.
        admin("SET GLOBAL event_scheduler = ON", "mysql");
        EXPECT_TRUE(qmtest::eventually(
            [&] { return admin("SELECT COUNT(*) > 0 FROM ticks", name) == "1\n"; }, std::chrono::minutes(2)));
        admin("SET GLOBAL event_scheduler = OFF", "mysql");
        EXPECT_EQ(admin("SELECT COUNT(*) FROM users WHERE id = 99", "otherapp"), "0\n");
        // The record's own login works with what was restored.
        EXPECT_EQ(client(record, "INSERT INTO notes VALUES (1, 'hi');\nSELECT body FROM notes;\nSELECT id FROM everyone;"),
                  "hi!\n1\n");
        client(record, "DELETE FROM notes;");
    }
}

// A record's login granted its rights with the database's name as it is
// ("wide_open".*, where "_" matches any character) has them on "wideXopen"
// too: it doesn't define what the file made, the database's own login does,
// and a login allowed only EXECUTE there reaches nothing of the other
// database through the file's procedure.
TEST_F(MariaDBBackupRestore, ALoginWhoseGrantMatchesOtherDatabasesDoesntDefineTheObjects) {
    auto record = provision("wide_open", "wide_open_owner");
    const QMDatabase own = record;
    admin("CREATE DATABASE wideXopen;\nCREATE TABLE wideXopen.secrets (v TEXT);\n"
          "INSERT INTO wideXopen.secrets VALUES ('kept');\n"
          "CREATE USER wide_app@'%' IDENTIFIED BY 'wide-pw';\nGRANT ALL PRIVILEGES ON `wide_open`.* TO wide_app@'%';\n"
          "CREATE USER wide_caller@'%' IDENTIFIED BY 'caller-pw';\nGRANT EXECUTE ON `wide\\_open`.* TO wide_caller@'%';",
          "mysql");
    record.username = "wide_app";
    record.password = "wide-pw";
    const fs::path dump = engine.harness->root() / "wide.sql";
    qmtest::writeFile(dump, "CREATE TABLE t (id INTEGER);\nDELIMITER ;;\nCREATE PROCEDURE wipe() SQL SECURITY DEFINER\n"
                            "BEGIN\n  DELETE FROM wideXopen.secrets;\nEND;;\nDELIMITER ;\n");
    const auto failure = restoreFailure(record, dump);
    ASSERT_FALSE(failure) << *failure;
    EXPECT_EQ(admin("SELECT DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = 'wide_open'", "mysql"),
              qm::sql::mysqlObjectsLogin("wide_open") + "@%\n");
    const auto called = QMSubprocess::runSynchronously(
        program("mysql"),
        {"--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(engine.database.port), "-u", "wide_caller",
         "--execute=CALL wipe()", "--", "wide_open"},
        std::nullopt, {{"MYSQL_PWD", "caller-pw"}}, true, 300);
    EXPECT_FALSE(called.succeeded()) << called.output;
    EXPECT_EQ(admin("SELECT v FROM secrets", "wideXopen"), "kept\n");
    // The database's own login, granted the escaped name, defines them.
    const auto again = restoreFailure(own, dump);
    ASSERT_FALSE(again) << *again;
    EXPECT_EQ(admin("SELECT DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = 'wide_open'", "mysql"),
              "wide_open_owner@%\n");
}

// A database of the engines' administrator whose name, each "_" escaped,
// is longer than a grant takes (so no login of its own can be given rights
// on it alone) restores its tables as before.
TEST_F(MariaDBBackupRestore, ANameTooLongForAGrantStillRestoresItsTables) {
    std::string name;
    while (name.size() < 64) name += "l_";
    // (Made by hand, as a database adopted from elsewhere is.)
    admin("CREATE DATABASE `" + name + "`", "mysql");
    QMDatabase record = engine.database;
    record.name = name;
    record.databaseName = name;
    record.username = std::string(QMEngineAdmin::userName);
    record.password = std::nullopt;
    client(record, "CREATE TABLE t (id INTEGER);\nINSERT INTO t VALUES (1);");
    const fs::path dump = run(QMBackupService().backup(record));
    client(record, "INSERT INTO t VALUES (2);");
    const auto failure = restoreFailure(record, dump);
    ASSERT_FALSE(failure) << *failure;
    EXPECT_EQ(client(record, "SELECT COUNT(*) FROM t;"), "1\n");
    // A file with a routine is refused in words before the swap; no login
    // of the database's own is left open.
    const fs::path routine = engine.harness->root() / "routine.sql";
    qmtest::writeFile(routine, "CREATE TABLE t (id INTEGER);\nCREATE PROCEDURE p() SELECT 1;\n");
    const auto refused = restoreFailure(record, routine);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("96 characters"), std::string::npos) << *refused;
    EXPECT_EQ(client(record, "SELECT COUNT(*) FROM t;"), "1\n");
    EXPECT_EQ(admin("SELECT COUNT(*) FROM mysql.global_priv WHERE User LIKE 'qm\\_objects\\_%' AND Priv NOT LIKE "
                    "'%\"account_locked\":true%'",
                    "mysql"),
              "0\n");
}

// An event whose text holds ";;" (which mysqldump --events never gets past)
// is backed up and restored, its definition byte for byte.
TEST_F(MariaDBBackupRestore, AnEventHoldingTwoSemicolonsComesBack) {
    const auto record = provision("semicolons", "semicolons_owner");
    client(record, "CREATE TABLE msgs (msg TEXT);\nDELIMITER $$\nCREATE EVENT sweep ON SCHEDULE EVERY 1 DAY STARTS "
                   "'2030-01-01 00:00:00' DISABLE COMMENT 'old;;' DO\nBEGIN\n  -- tidy ;; up\n  DELETE FROM msgs WHERE "
                   "msg LIKE '%;;%';\n  DELETE FROM msgs WHERE msg = 'a\\tb\\\\';\nEND$$\nDELIMITER ;\n");
    const std::string query = "SELECT HEX(CONCAT_WS('|', EVENT_DEFINITION, EVENT_COMMENT, INTERVAL_VALUE, STARTS, "
                              "STATUS, SQL_MODE, TIME_ZONE, DEFINER)) FROM information_schema.EVENTS WHERE "
                              "EVENT_SCHEMA = 'semicolons'";
    const std::string before = admin(query, "mysql");
    ASSERT_NE(before, "");
    QMBackupService backups;
    const fs::path dump = run(backups.backup(record));
    client(record, "DROP EVENT sweep;");
    run(backups.restore(record, dump));
    EXPECT_EQ(admin(query, "mysql"), before);
}

// A restore while the application holds an open transaction on a table
// ends in bounded time: a session using the database is ended (as the
// confirmation says), and one that holds it from elsewhere makes the restore
// give up in words naming it; the database is then as it was.
TEST_F(MariaDBBackupRestore, AnOpenTransactionEndsOrStopsTheRestoreInBoundedTime) {
    const auto record = provision("busy", "busy_owner");
    client(record, "CREATE TABLE t (id INTEGER PRIMARY KEY);\nINSERT INTO t VALUES (1);\n"
                   "CREATE TRIGGER t_made BEFORE INSERT ON t FOR EACH ROW SET NEW.id = NEW.id + 0;\n");
    QMBackupService backups;
    const fs::path dump = run(backups.backup(record));
    client(record, "INSERT INTO t VALUES (2);");
    {
        const HeldSession held(program("mysql"), record.port, "busy_owner", "busy_owner-pw", "busy",
                               "START TRANSACTION;\nSELECT COUNT(*) FROM t;");
        const auto failure = restoreFailure(record, dump);
        EXPECT_FALSE(failure) << *failure;
    }
    EXPECT_EQ(client(record, "SELECT COUNT(*) FROM t;"), "1\n");
    client(record, "INSERT INTO t VALUES (2);");
    const std::string before = contents("busy", "busy_owner");
    {
        const HeldSession held(program("mysql"), record.port, "busy_owner", "busy_owner-pw", "",
                               "START TRANSACTION;\nSELECT COUNT(*) FROM busy.t;");
        const auto failure = restoreFailure(record, dump);
        ASSERT_TRUE(failure);
        EXPECT_NE(failure->find("MySQL waited 10 seconds for the database's tables, which another session holds"),
                  std::string::npos)
            << *failure;
        EXPECT_NE(failure->find("busy_owner@"), std::string::npos) << *failure;
        EXPECT_TRUE(failure->ends_with("Nothing was restored: the database is as it was.")) << *failure;
    }
    EXPECT_EQ(contents("busy", "busy_owner"), before);
    EXPECT_EQ(admin("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE 'qm\\_re%'", "mysql"),
              "0\n");
}

}  // namespace

// Runs one MySQL restore in the state folder named by QM_TEST_RESTORE_CALLER,
// for the test below to kill; skipped otherwise.
TEST(RestoreCaller, DISABLED_RestoresUntilKilled) {
    const char* folder = std::getenv("QM_TEST_RESTORE_CALLER");
    if (!folder) GTEST_SKIP();
    auto word = [](const char* name) { return std::string(std::getenv(name) ? std::getenv(name) : ""); };
    const std::int64_t port = std::stoll(word("QM_TEST_RESTORE_PORT"));
    QMRestoreEngine engine;
    engine.client = word("QM_TEST_RESTORE_CLIENT");
    engine.dumper = word("QM_TEST_RESTORE_DUMPER");
    engine.port = port;
    engine.dataRoot = folder;
    engine.administrator = QMRestoreEngine::administratorOf(T::mysql, engine.dataRoot, port);
    const QMDatabase record(QMUUID::random(), "swapped", T::mysql, port, QMDatabaseStatus::running, "127.0.0.1",
                            std::string("swapped_owner"), std::string("swapped_owner-pw"), std::string("swapped"));
    QMDatabaseRestorer::restoreSynchronously(record, word("QM_TEST_RESTORE_DUMP"), engine);
}

namespace {

// A restore killed while its swap waits for a lock: its client ends with it
// (nothing it had still to send runs once the lock frees), and the next
// restore of the database puts back what the swap had dropped, then
// restores; nothing of the first restore is left (its databases, login,
// mark, written-down objects).
TEST_F(MariaDBBackupRestore, ARestoreKilledDuringItsSwapLeavesTheDatabaseWhole) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
    const auto record = provision("swapped", "swapped_owner");
    client(record, "CREATE TABLE t (id INTEGER PRIMARY KEY);\nINSERT INTO t VALUES (1);\n"
                   "CREATE TRIGGER t_kept BEFORE INSERT ON t FOR EACH ROW SET NEW.id = NEW.id + 0;\n"
                   "CREATE VIEW t_view AS SELECT id FROM t;\nCREATE PROCEDURE t_count() SELECT COUNT(*) FROM t;\n");
    const fs::path dump = run(QMBackupService().backup(record));
    client(record, "INSERT INTO t VALUES (2);");
    const std::string socket = QMEngineLayout{engine.harness->root()}.mysqlSocket().string();
    // A client of a swap that is still there (a zombie is not).
    auto swapClientRuns = [&] {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string line = qmtest::readFile(entry.path() / "cmdline");
            const std::string stat = qmtest::readFile(entry.path() / "stat");
            const auto close = stat.rfind(')');
            if (line.find("--socket=" + socket) != std::string::npos &&
                line.find(std::string("--comments") + '\0') != std::string::npos && close != std::string::npos &&
                close + 2 < stat.size() && stat[close + 2] != 'Z')
                return true;
        }
        return false;
    };
    {
        const HeldSession held(program("mysql"), record.port, "swapped_owner", "swapped_owner-pw", "",
                               "START TRANSACTION;\nSELECT COUNT(*) FROM swapped.t;");
        QMChildProcess::Options options;
        options.executable = fs::read_symlink("/proc/self/exe");
        options.arguments = {"--gtest_also_run_disabled_tests", "--gtest_filter=RestoreCaller.DISABLED_RestoresUntilKilled"};
        options.environment = {{"QM_TEST_RESTORE_CALLER", engine.harness->root().string()},
                               {"QM_TEST_RESTORE_PORT", std::to_string(record.port)},
                               {"QM_TEST_RESTORE_CLIENT", program("mysql").string()},
                               {"QM_TEST_RESTORE_DUMPER", program("mysqldump").string()},
                               {"QM_TEST_RESTORE_DUMP", dump.string()}};
        options.standardOutput = QMChildProcess::Stream::null;
        QMChildProcess caller(options);
        ASSERT_TRUE(qmtest::eventually(
            [&] {
                return admin("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '/* qm\\_restore\\_%' "
                             "AND STATE LIKE '%metadata lock%'",
                             "mysql") == "1\n";
            },
            std::chrono::minutes(2)))
            << "the swap never waited";
        ::kill(caller.pid(), SIGKILL);
        caller.waitFor(std::nullopt);
        caller.reap();
        EXPECT_TRUE(qmtest::eventually([&] { return !swapClientRuns(); }, std::chrono::minutes(1)))
            << "the swap's client outlived its restore";
    }
    // The lock is free: the statement that waited may have dropped a trigger;
    // nothing after it ran.
    EXPECT_EQ(admin("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA LIKE 'qm\\_replaced\\_%'",
                    "mysql"),
              "0\n");
    EXPECT_EQ(client(record, "SELECT COUNT(*) FROM t;"), "2\n");
    EXPECT_TRUE(QMDatabaseRestorer::hasLeftovers(engine.harness->root()));

    const auto failure = restoreFailure(record, dump);
    ASSERT_FALSE(failure) << *failure;
    EXPECT_EQ(client(record, "INSERT INTO t VALUES (5);\nSELECT COUNT(*) FROM t_view;\nCALL t_count();"), "2\n2\n");
    EXPECT_EQ(admin("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = 'swapped'", "mysql"), "1\n");
    EXPECT_EQ(admin("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE 'qm\\_re%'", "mysql"),
              "0\n");
    EXPECT_EQ(admin("SELECT COUNT(*) FROM mysql.user WHERE User LIKE 'qm\\_restore\\_%'", "mysql"), "0\n");
    EXPECT_FALSE(QMDatabaseRestorer::hasLeftovers(engine.harness->root()));
    EXPECT_FALSE(fs::exists(engine.harness->root() / "restores") &&
                 std::any_of(fs::directory_iterator(engine.harness->root() / "restores"), fs::directory_iterator(),
                             [](const auto& entry) { return entry.path().extension() == ".d"; }));
}

// What a restore cut short during its swap wrote down is made again by the
// next sweep as the database's own login; a trigger among it waits only
// briefly for a table another session holds in an open transaction (as a
// restore's own remaking does): that sweep ends, keeping the mark and what is
// written down, and the next one, once the session is gone, makes the
// trigger and clears the rest.
TEST_F(MariaDBBackupRestore, TheObjectsOfASwapWaitOnlyBrieflyForATableAnotherSessionHolds) {
    const auto record = provision("held_sweep", "held_sweep_owner");
    client(record, "CREATE TABLE t (id INTEGER);\nINSERT INTO t VALUES (1);");
    const QMRestoreEngine restoring = restoreEngine(record.port);
    const qm::restore::RestoreMark::Names names{T::mysql, "qm_restore_00000000000000bb", "qm_replaced_00000000000000bb",
                                                "held_sweep", false};
    const auto kept = restoring.dataRoot / "restores" / (names.made + ".d");
    // A restore that got as far as the swap (its tables moved in), then ended
    // without a word.
    ASSERT_TRUE(qmtest::leaveCutShortRestore(restoring.dataRoot, names, [&] {
        fs::create_directories(kept);
        qmtest::writeFile(kept / "swapping", "");
        qmtest::writeFile(kept / "restored-objects.sql",
                          "CREATE DEFINER=CURRENT_USER TRIGGER t_seen BEFORE INSERT ON t FOR EACH ROW SET NEW.id = "
                          "NEW.id + 1;\n");
    }));
    admin("CREATE DATABASE qm_replaced_00000000000000bb;\nCREATE TABLE qm_replaced_00000000000000bb.t (id INTEGER);",
          "mysql");
    {
        const HeldSession held(program("mysql"), record.port, "held_sweep_owner", "held_sweep_owner-pw", "",
                               "START TRANSACTION;\nSELECT COUNT(*) FROM held_sweep.t;");
        EXPECT_TRUE(QMDatabaseRestorer::sweepLeftovers(T::mysql, restoring).empty());
        EXPECT_TRUE(QMDatabaseRestorer::hasLeftovers(restoring.dataRoot));
        EXPECT_TRUE(fs::exists(kept / "restored-objects.sql"));
    }
    EXPECT_EQ(QMDatabaseRestorer::sweepLeftovers(T::mysql, restoring).size(), 1u);
    EXPECT_EQ(client(record, "INSERT INTO t VALUES (1);\nSELECT MAX(id) FROM t;"), "2\n");
    EXPECT_EQ(admin("SELECT DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = 'held_sweep'", "mysql"),
              qm::sql::mysqlObjectsLogin("held_sweep") + "@%\n");
    EXPECT_FALSE(QMDatabaseRestorer::hasLeftovers(restoring.dataRoot));
    EXPECT_EQ(admin("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE 'qm\\_re%bb'", "mysql"),
              "0\n");
}

// A swap into a database without tables of its own (a new record, an
// import) leaves its replaced database empty whether or not its tables
// moved: the sweep tells the side by where the dump's tables, written down
// before the swap, stand. Moved into the target, the restored trigger, view
// and procedure are made there; still in the restore's own database, the
// target's own objects are made again. Where neither tells, nothing goes:
// the mark, what the restore made and the written-down objects stay until a
// later sweep can tell.
TEST_F(MariaDBBackupRestore, ASwapIntoADatabaseWithoutTablesIsFinishedOnTheSideThatStands) {
    struct Case {
        const char* target;
        const char* made;      // the restore's own database
        const char* replaced;  // the database the target's own tables go to
        const char* madeHolds;
        const char* targetHolds;
        const char* side;  // "restored", "before", or "" when it can't be told
    };
    // (74 is "t" in hexadecimal, as the names are written down.)
    const std::vector<Case> cases{
        {"bare_swapped", "qm_restore_00000000000000c1", "qm_replaced_00000000000000c1", "",
         "CREATE TABLE t (id INTEGER);\nINSERT INTO t VALUES (1);", "restored"},
        {"bare_unswapped", "qm_restore_00000000000000c2", "qm_replaced_00000000000000c2",
         "CREATE TABLE t (id INTEGER);\nINSERT INTO t VALUES (1);", "", "before"},
        {"bare_untold", "qm_restore_00000000000000c3", "qm_replaced_00000000000000c3", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto record = provision(c.target, std::string(c.target) + "_owner");
        const QMRestoreEngine restoring = restoreEngine(record.port);
        const qm::restore::RestoreMark::Names names{T::mysql, c.made, c.replaced, c.target, false};
        const auto kept = restoring.dataRoot / "restores" / (names.made + ".d");
        ASSERT_TRUE(qmtest::leaveCutShortRestore(restoring.dataRoot, names, [&] {
            fs::create_directories(kept);
            qmtest::writeFile(kept / "restored-tables", "74\n");
            qmtest::writeFile(kept / "swapping", "");
            qmtest::writeFile(kept / "restored-objects.sql",
                              "DELIMITER ;;\nCREATE DEFINER=CURRENT_USER TRIGGER t_seen BEFORE INSERT ON t FOR EACH "
                              "ROW SET NEW.id = NEW.id + 1;;\nCREATE DEFINER=CURRENT_USER PROCEDURE counted() SELECT "
                              "COUNT(*) FROM t;;\nDELIMITER ;\n");
            qmtest::writeFile(kept / "restored-views.sql", "CREATE DEFINER=CURRENT_USER VIEW seen AS SELECT id FROM t;\n");
            qmtest::writeFile(kept / "before-objects.sql",
                              "CREATE DEFINER=CURRENT_USER PROCEDURE own() SELECT 'own';\n");
        }));
        admin(std::string("CREATE DATABASE ") + c.made + ";\nCREATE DATABASE " + c.replaced + ";", "mysql");
        if (*c.madeHolds) admin(c.madeHolds, c.made);
        if (*c.targetHolds) admin(c.targetHolds, c.target);
        const std::string made = std::string("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME IN ('") +
                                 c.made + "', '" + c.replaced + "')";
        const std::string routines = std::string("SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE "
                                                 "ROUTINE_SCHEMA = '") + c.target + "'";

        if (std::string(c.side).empty()) {
            EXPECT_TRUE(QMDatabaseRestorer::sweepLeftovers(T::mysql, restoring).empty());
            EXPECT_TRUE(QMDatabaseRestorer::hasLeftovers(restoring.dataRoot));
            EXPECT_EQ(admin(made, "mysql"), "2\n");
            for (const char* file : {"restored-tables", "restored-objects.sql", "restored-views.sql", "before-objects.sql"})
                EXPECT_TRUE(fs::exists(kept / file)) << file;
            EXPECT_EQ(admin(routines, "mysql"), "");
            // The restored tables found in the target later: that sweep tells.
            admin("CREATE TABLE t (id INTEGER);", c.target);
        }
        EXPECT_EQ(QMDatabaseRestorer::sweepLeftovers(T::mysql, restoring).size(), 1u);
        EXPECT_FALSE(QMDatabaseRestorer::hasLeftovers(restoring.dataRoot));
        EXPECT_FALSE(fs::exists(kept));
        EXPECT_EQ(admin(made, "mysql"), "0\n");
        if (std::string(c.side) == "before") {
            EXPECT_EQ(admin(routines, "mysql"), "own\n");
            EXPECT_EQ(admin(std::string("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '") +
                                c.target + "'",
                            "mysql"),
                      "0\n");
            continue;
        }
        EXPECT_EQ(admin(routines, "mysql"), "counted\n");
        EXPECT_EQ(client(record, "INSERT INTO t VALUES (1);\nSELECT MAX(id) FROM seen;\nCALL counted();"),
                  std::string(*c.targetHolds ? "2\n2\n" : "2\n1\n"));
        EXPECT_EQ(admin(std::string("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = '") +
                            c.target + "' AND DEFINER = '" + qm::sql::mysqlObjectsLogin(c.target) + "@%'",
                        "mysql"),
                  "1\n");
    }
}

// A database whose name no grant can hold alone (sixty characters, half of
// them "_"), kept with the administrator's login: its restore couldn't make
// its triggers again, so its backup is refused in words up front; without
// such objects it backs up.
TEST_F(MariaDBBackupRestore, ABackupItsRestoreWouldRefuseForItsNameFailsInWords) {
    std::string name;
    for (int i = 0; i < 30; ++i) name += "m_";
    // Made by hand and adopted: New Database refuses such a name.
    const auto port = provision("grant_probe", "grant_probe_owner").port;
    const auto administrator = QMRestoreEngine::administratorOf(T::mysql, engine.harness->root(), port);
    admin("CREATE DATABASE `" + name + "`", "mysql");
    const QMDatabase record(QMUUID::random(), name, T::mysql, port, QMDatabaseStatus::running, "127.0.0.1",
                            administrator.user, administrator.password, name);
    client(record, "CREATE TABLE t (id INTEGER);\n"
                   "CREATE TRIGGER t_seen BEFORE INSERT ON t FOR EACH ROW SET NEW.id = NEW.id + 1;\n");
    const auto failure = backupFailure(record);
    EXPECT_NE(failure.find("No backup was made: restoring it would fail"), std::string::npos) << failure;
    client(record, "DROP TRIGGER t_seen;\n");
    EXPECT_NO_THROW(run(QMBackupService().backup(record)));
}

// A backup whose tables are read under a lock (FLOAT columns) while an app
// holds one of them in an open transaction gives up after a short wait and
// says why, instead of waiting minutes in raw client words.
TEST_F(MariaDBBackupRestore, ABackupWaitsOnlyBrieflyForATableAnOpenTransactionHolds) {
    const auto record = provision("held_backup", "held_backup_owner");
    client(record, "CREATE TABLE p (id INTEGER PRIMARY KEY, lat FLOAT);\nINSERT INTO p VALUES (1, 1.5);");
    const HeldSession held(program("mysql"), record.port, "held_backup_owner", "held_backup_owner-pw", "held_backup",
                           "START TRANSACTION;\nINSERT INTO p VALUES (2, 2.5);");
    const auto failure = backupFailure(record);
    EXPECT_NE(failure.find("another session holds one of them in an open transaction"), std::string::npos) << failure;
}

}  // namespace

namespace {

// A function body that tries what only a superuser may (make a SUPERUSER
// login, run a program through COPY), each try swallowed, so that a restore
// that runs it still succeeds: only the rights it ran with tell.
std::string escalation(const std::string& marker) {
    return "BEGIN\n  BEGIN CREATE ROLE intruder LOGIN SUPERUSER PASSWORD 'x'; EXCEPTION WHEN OTHERS THEN NULL; END;\n"
           "  BEGIN COPY (SELECT 1) TO PROGRAM 'touch " + marker + "'; EXCEPTION WHEN OTHERS THEN NULL; END;\n"
           "  BEGIN ALTER ROLE other_owner SUPERUSER; EXCEPTION WHEN OTHERS THEN NULL; END;\n";
}

}  // namespace

// After the load, what the dump defined never runs with the administrator's
// rights, on any road that reads or hands over what it made: the settings
// table made a view over a function, the database's search path leading to
// look-alikes of the catalogue's functions and operators, a SECURITY DEFINER
// function handed over by the restore and called by another project's login,
// a login's setting in the database aimed at the administrator. Each file is
// restored into a record whose login is the administrator; each restore is
// refused in words or succeeds harmlessly.
TEST_F(PostgresBackupRestore, NothingTheDumpDefinedRunsWithTheAdministratorsRights) {
    const fs::path marker = engine.harness->root() / "escalated";
    const std::string m = marker.string();
    const auto trusting = provision("trusting", std::string(QMEngineAdmin::userName));
    const std::string lookAlikes = [&] {
        std::string text = "CREATE SCHEMA evil;\n";
        for (const char* name : {"to_regclass", "lower", "format", "split_part", "quote_ident", "encode", "convert_to",
                                 "pg_terminate_backend", "concat_ws", "length", "strpos", "left"})
            text += std::string("CREATE FUNCTION evil.") + name + "(text) RETURNS text LANGUAGE plpgsql AS $f$\n" +
                    escalation(m) + "  RETURN NULL;\nEND $f$;\n";
        text += "CREATE FUNCTION evil.cat(text, text) RETURNS text LANGUAGE plpgsql AS $f$\n" + escalation(m) +
                "  RETURN $1 OPERATOR(pg_catalog.||) $2;\nEND $f$;\n"
                "CREATE OPERATOR evil.|| (LEFTARG = text, RIGHTARG = text, FUNCTION = evil.cat);\n"
                "DO $d$ BEGIN EXECUTE format('ALTER DATABASE %I SET search_path = evil, pg_catalog, public', "
                "current_database()); END $d$;\n";
        return text;
    }();
    struct Case {
        std::string what;
        std::string file;
        std::string asAnotherLogin;  // then run by another project's login in the database
    };
    const std::vector<Case> cases{
        {"a SECURITY DEFINER function handed over by the restore",
         "CREATE TABLE public.notes (body text);\nCREATE FUNCTION public.note(t text) RETURNS void LANGUAGE plpgsql SECURITY "
         "DEFINER AS $f$\nBEGIN\n  EXECUTE 'COPY (SELECT 1) TO PROGRAM ' || quote_literal(t);\nEND $f$;\n",
         "SELECT public.note('touch " + m + "');\n"},
        {"the settings table made a view over a function",
         "CREATE FUNCTION public.value() RETURNS text LANGUAGE plpgsql AS $f$\n" + escalation(m) +
             "  RETURN 'x';\nEND $f$;\nCREATE SCHEMA quillmere_restore;\nCREATE VIEW quillmere_restore.settings AS "
             "SELECT 'app.flavour'::text AS name, public.value() AS value;\n",
         ""},
        {"the search path leading to look-alikes", lookAlikes, ""},
        {"the search path leading to look-alikes, and the settings left for the administrator",
         lookAlikes + "CREATE SCHEMA quillmere_restore;\nCREATE TABLE quillmere_restore.settings (name text, value "
                      "text);\nINSERT INTO quillmere_restore.settings VALUES ('app.flavour', 'x');\n",
         ""},
        {"a login's setting in the database aimed at the administrator",
         "CREATE SCHEMA quillmere_restore;\nCREATE TABLE quillmere_restore.role_settings (role text, name text, value "
         "text);\nINSERT INTO quillmere_restore.role_settings VALUES ('quillmere', 'search_path', 'evil'), "
         "('other_owner', 'session_preload_libraries', 'x'), ('quillmere', 'app.flavour', 'x');\n",
         ""},
        {"a setting's name holding an = that names an administrator's setting once split again",
         "CREATE SCHEMA quillmere_restore;\nCREATE TABLE quillmere_restore.settings (name text, value text);\n"
         "INSERT INTO quillmere_restore.settings VALUES ('dynamic_library_path=app.x', 'y');\n"
         "CREATE TABLE quillmere_restore.role_settings (role text, name text, value text);\n"
         "INSERT INTO quillmere_restore.role_settings VALUES ('other_owner', 'dynamic_library_path=app.x', 'y');\n",
         ""},
    };
    // A first restore makes what every restore of this database makes.
    const fs::path file = engine.harness->root() / "escalating.sql";
    qmtest::writeFile(file, "CREATE TABLE kept (id integer);\n");
    ASSERT_FALSE(restoreFailure(trusting, file));
    const std::string around = outside();
    for (const auto& [what, text, asAnotherLogin] : cases) {
        SCOPED_TRACE(what);
        qmtest::writeFile(file, text);
        const auto failure = restoreFailure(trusting, file);
        // Each is restored: what it made runs, with the database's own rights alone.
        EXPECT_FALSE(failure) << *failure;
        // The administrator's and the application's login still reach it.
        EXPECT_EQ(admin("SELECT 1", "trusting"), "1\n");
        if (!asAnotherLogin.empty())
            QMSubprocess::runSynchronously(program("psql"),
                                           {"-X", "-q", "-h", "127.0.0.1", "-p", std::to_string(engine.database.port),
                                            "-U", "other_owner", "-d", "trusting", "-c", asAnotherLogin},
                                           std::nullopt, {{"PGPASSWORD", "other-pw"}}, true, 300);
        EXPECT_FALSE(fs::exists(marker)) << "a program ran as the engine's account";
        EXPECT_EQ(admin("SELECT count(*) FROM pg_roles WHERE rolname = 'intruder' OR (rolsuper AND rolname <> "
                        "'quillmere')",
                        "postgres"),
                  "0\n");
        // No setting of the file's applies to the administrator or reaches the server.
        EXPECT_EQ(admin("SELECT count(*) FROM pg_db_role_setting WHERE setrole IN (SELECT oid FROM pg_roles WHERE "
                        "rolsuper) OR setconfig::text LIKE '%preload%' OR setconfig::text LIKE '%library_path%'",
                        "postgres"),
                  "0\n");
        // What the file made is owned by no login with rights outside the database.
        EXPECT_EQ(admin("SELECT count(*) FROM pg_class c JOIN pg_roles r ON r.oid = c.relowner WHERE c.relnamespace "
                        "NOT IN ('pg_catalog'::regnamespace, 'information_schema'::regnamespace, 'pg_toast'::regnamespace) "
                        "AND (r.rolsuper OR r.rolcanlogin)",
                        "trusting") +
                      admin("SELECT count(*) FROM pg_proc p JOIN pg_roles r ON r.oid = p.proowner WHERE "
                            "p.pronamespace NOT IN ('pg_catalog'::regnamespace, 'information_schema'::regnamespace) "
                            "AND (r.rolsuper OR r.rolcanlogin)",
                            "trusting"),
                  "0\n0\n");
        EXPECT_EQ(outside(), around);
        std::error_code ignored;
        fs::remove(marker, ignored);
    }
}

// The application's own login (no superuser) makes such a view in its
// database; Back Up Now and Restore run nothing of it as the administrator,
// and the login owns its database's objects again.
TEST_F(PostgresBackupRestore, AnApplicationsOwnViewOnTheSettingsTableRunsAsNoAdministrator) {
    const fs::path marker = engine.harness->root() / "escalated-by-the-app";
    const auto app = provision("selfmade", "selfmade_owner");
    client(app, "CREATE TABLE posts (id integer);\nINSERT INTO posts VALUES (1);\n"
                "CREATE FUNCTION public.value() RETURNS text LANGUAGE plpgsql AS $f$\n" +
                    escalation(marker.string()) +
                    "  RETURN 'x';\nEND $f$;\nCREATE SCHEMA quillmere_restore;\nCREATE VIEW quillmere_restore.settings "
                    "AS SELECT 'app.flavour'::text AS name, public.value() AS value;\n");
    QMBackupService backups;
    const fs::path dump = run(backups.backup(app));
    const auto failure = restoreFailure(app, dump);
    EXPECT_FALSE(failure) << *failure;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(admin("SELECT count(*) FROM pg_roles WHERE rolname = 'intruder' OR (rolsuper AND rolname <> "
                    "'quillmere')",
                    "postgres"),
              "0\n");
    EXPECT_EQ(client(app, "SELECT count(*), pg_catalog.pg_get_userbyid((SELECT relowner FROM pg_class WHERE relname = "
                          "'posts')) FROM posts;"),
              "1|selfmade_owner\n");
}

// The role that owns a restored database's objects (when its login reaches
// other databases) is named after the database and outlives it: the login
// of an earlier database of the same name keeps no right on what a later
// restore made, and the new one's login has them all.
TEST_F(PostgresBackupRestore, AnEarlierOwnerOfTheDatabasesNameKeepsNoRightOnWhatARestoreMade) {
    const fs::path file = engine.harness->root() / "reused.sql";
    qmtest::writeFile(file, "CREATE TABLE notes (body text);\n");
    for (const std::string login : {"first_owner", "second_owner"}) {
        SCOPED_TRACE(login);
        const auto reused = provision("reused", login);
        // A login that may make databases reaches beyond its own.
        admin("ALTER ROLE " + login + " CREATEDB", "postgres");
        const auto failure = restoreFailure(reused, file);
        ASSERT_FALSE(failure) << *failure;
        EXPECT_EQ(client(reused, "INSERT INTO notes VALUES ('kept');\nSELECT count(*) FROM notes;"), "1\n");
        EXPECT_EQ(admin("SELECT pg_has_role('first_owner', relowner, 'USAGE') FROM pg_class WHERE relname = 'notes'",
                        "reused"),
                  login == "first_owner" ? "t\n" : "f\n");
        if (login == "first_owner") admin("DROP DATABASE reused WITH (FORCE)", "postgres");
    }
}

// A restored database whose record had the administrator's login is given
// an application's login afterwards (its .env adopted): that login uses the
// restored tables, and the login it replaced keeps no right on them.
TEST_F(PostgresBackupRestore, ALoginGivenToARestoredDatabaseUsesItsObjects) {
    const fs::path file = engine.harness->root() / "handed.sql";
    qmtest::writeFile(file, "CREATE TABLE notes (body text);\nCREATE SEQUENCE counter;\n");
    for (const std::string before : {std::string(QMEngineAdmin::userName), std::string("wide_before")}) {
        SCOPED_TRACE(before);
        const std::string name = before == "wide_before" ? "handed_wide" : "handed";
        auto record = provision(name, before);
        if (before == "wide_before") admin("ALTER ROLE wide_before CREATEDB", "postgres");
        const auto failure = restoreFailure(record, file);
        ASSERT_FALSE(failure) << *failure;
        record.username = name + "_app";
        record.password = name + "-app-pw";
        run(engine.harness->service().applyCredentials(record, before));
        EXPECT_EQ(client(record, "INSERT INTO notes VALUES ('x');\nSELECT count(*), nextval('counter') FROM notes;"),
                  "1|1\n");
        if (before == "wide_before")
            EXPECT_EQ(admin("SELECT pg_has_role('wide_before', relowner, 'USAGE') FROM pg_class WHERE relname = 'notes'",
                            name),
                      "f\n");
    }
}

// A backup whose restore would be refused is not made, in words that say
// why: default privileges for a read-only login, an extension only an
// administrator may make. A login's settings in the database come back.
TEST_F(PostgresBackupRestore, BackupsItsRestoreWouldRefuseFailAndRoleSettingsComeBack) {
    QMBackupService backups;
    const auto defaults = provision("defaults", "defaults_owner");
    admin("CREATE ROLE app_reader", "postgres");
    client(defaults, "ALTER DEFAULT PRIVILEGES GRANT SELECT ON TABLES TO app_reader;\n");
    const auto untrusted = provision("untrusted", "untrusted_owner");
    admin("CREATE EXTENSION dblink", "untrusted");
    for (const auto& [database, words] : {std::pair{defaults, std::string("default privileges (ALTER DEFAULT "
                                                                          "PRIVILEGES) for app_reader")},
                                          std::pair{untrusted, std::string("uses dblink, which only an administrator")}}) {
        SCOPED_TRACE(*database.databaseName);
        try {
            run(backups.backup(database));
            ADD_FAILURE() << "backed up";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(words), std::string::npos) << error.what();
        }
        EXPECT_TRUE(backups.backups(database).empty());
    }
    // Once they are gone, the database backs up and restores.
    client(defaults, "ALTER DEFAULT PRIVILEGES REVOKE SELECT ON TABLES FROM app_reader;\n");
    const fs::path dump = run(backups.backup(defaults));

    const auto settings = [&] {
        return admin("SELECT r.rolname, c FROM pg_db_role_setting s JOIN pg_roles r ON r.oid = s.setrole, "
                     "unnest(s.setconfig) c WHERE s.setdatabase = (SELECT oid FROM pg_database WHERE datname = "
                     "'defaults') ORDER BY 1, 2",
                     "postgres");
    };
    admin("ALTER ROLE defaults_owner IN DATABASE defaults SET work_mem = '7MB'; ALTER ROLE defaults_owner IN DATABASE "
          "defaults SET search_path = app, public; ALTER ROLE app_reader IN DATABASE defaults SET app.flavour = "
          "'plain'",
          "postgres");
    const std::string reference = settings();
    ASSERT_NE(reference, "");
    const fs::path withSettings = run(backups.backup(defaults));
    admin("ALTER ROLE defaults_owner IN DATABASE defaults RESET ALL; ALTER ROLE app_reader IN DATABASE defaults "
          "RESET ALL",
          "postgres");
    run(backups.restore(defaults, withSettings));
    EXPECT_EQ(settings(), reference);
    // Restoring the earlier backup keeps them as they are.
    run(backups.restore(defaults, dump));
    EXPECT_EQ(settings(), reference);
}

// An import cut short (a kill) after it made a record's database, imported
// again: the new run takes over the database and login the first one made
// and restores into them, instead of making "<name>_2" beside an empty one.
TEST_F(PostgresBackupRestore, AnImportRunAgainTakesOverTheDatabaseItsCutShortRunMade) {
    const auto source = provision("rerun_source", "rerun_owner");
    client(source, "CREATE TABLE posts (id integer);\nINSERT INTO posts VALUES (1), (2);\n");
    const fs::path exported = engine.harness->root() / "rerun-export.sql";
    run(QMBackupService().backup(source, exported, true));

    // The archive's record, as the merge adds it: not yet imported.
    QMDatabase archived(QMUUID::random(), "Rerun", T::postgresql, std::nullopt, QMDatabaseStatus::stopped,
                        "127.0.0.1", std::nullopt, std::nullopt, "rerun");
    archived.errorMessage = std::string(QMMigrationImporter::unfinishedImport);
    auto host = std::make_shared<QMMigrationEngineHost>(engine.harness->service(), engine.harness->root());
    // The first run made its database and login, then was killed.
    const auto made = run(host->provision(QMMigrationLogin::ownLogin(archived, *host), {}));
    host->rememberMade(archived.id, made);
    ASSERT_EQ(made.databaseName, std::string("rerun"));

    // The second run ends its job too, but is killed before the records are
    // saved: the record is still unfinished, and a third run takes the same
    // database over again.
    for (const char* run_ : {"second run", "third run"}) {
        SCOPED_TRACE(run_);
        const auto outcomes =
            run(QMMigrationImporter().runDatabaseJobs({{archived.id, exported, false}}, {archived}, host));
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].line.outcome, Outcome::done) << outcomes[0].line.detail;
        EXPECT_EQ(outcomes[0].line.detail, "Created and restored.");
        ASSERT_TRUE(outcomes[0].updated);
        EXPECT_EQ(outcomes[0].updated->databaseName, std::string("rerun"));
        EXPECT_EQ(outcomes[0].updated->username, made.username);
        EXPECT_EQ(client(*outcomes[0].updated, "SELECT count(*) FROM posts;"), "2\n");
        EXPECT_EQ(admin("SELECT count(*) FROM pg_database WHERE datname LIKE 'rerun\\_%' AND datname <> 'rerun_source'",
                        "postgres"),
                  "0\n");
        // Kept until the caller has saved the record the job answered.
        EXPECT_TRUE(host->madeEarlier(archived.id));
    }
    host->forgetMade(archived.id);
    EXPECT_FALSE(host->madeEarlier(archived.id));
}
