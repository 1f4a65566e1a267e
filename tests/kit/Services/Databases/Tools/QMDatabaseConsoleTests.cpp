/*
 * Checks how a database record becomes a command line for its engine's own client, and how that
 * client is found. A password travels apart from the command: the line shown to the user masks it,
 * the line a terminal runs omits it, and the environment map carries it as it is. Words that a
 * shell or a client could misread are quoted or rewritten, which the expected strings spell out in
 * full. The last test changes a private program folder step by step, so its order matters.
 */
#include "Services/Databases/Tools/QMDatabaseConsole.hpp"

#include "QMTestAsync.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

namespace {

// The display name differs from every database name used here, so a command built from the wrong
// field would not match. The default port suits PostgreSQL; cases whose command line shows another
// engine's port pass their own.
QMDatabase record(QMDatabaseType type, std::optional<std::string> user, std::optional<std::string> password,
                  std::optional<std::string> databaseName, std::int64_t port = 5432) {
    return QMDatabase(QMUUID::random(), "display", type, port, QMDatabaseStatus::running, "127.0.0.1", std::move(user),
                      std::move(password), std::move(databaseName));
}

// These bare names are also what a command falls back to when no client is found, as FindsClients
// shows for Redis.
TEST(QMDatabaseConsole, ClientNames) {
    EXPECT_EQ(QMDatabaseConsole::clientName(QMDatabaseType::postgresql), "psql");
    EXPECT_EQ(QMDatabaseConsole::clientName(QMDatabaseType::mysql), "mysql");
    EXPECT_EQ(QMDatabaseConsole::clientName(QMDatabaseType::sqlite), "sqlite3");
    EXPECT_EQ(QMDatabaseConsole::clientName(QMDatabaseType::redis), "redis-cli");
}

TEST(QMDatabaseConsole, QuotesEveryWordThatNeedsIt) {
    struct Case {
        std::string text, word;
    };
    // Plain words stay as they are, accented letters included. An empty text becomes '' because
    // the shell would otherwise drop the argument. Inside single quotes nothing is expanded, so a
    // quote mark has to close them, stand escaped and open them again: it's becomes 'it'\''s'.
    const Case cases[] = {
        {"shop", "shop"},
        {"/opt/x/bin/psql", "/opt/x/bin/psql"},
        {"user@host:5432.db_x-y", "user@host:5432.db_x-y"},
        {"Café42", "Café42"},
        {"", "''"},
        {"my user", "'my user'"},
        {"it's", "'it'\\''s'"},
        {"$(rm -rf ~)", "'$(rm -rf ~)'"},
        {"a;b", "'a;b'"},
        {"/Applications/My App/bin/psql", "'/Applications/My App/bin/psql'"},
        {"line\nbreak", "'line\nbreak'"},
    };
    for (const auto& c : cases) EXPECT_EQ(QMDatabaseConsole::quoted(c.text), c.word) << c.text;
}

TEST(QMDatabaseConsole, CommandLines) {
    using T = QMDatabaseType;
    // The client is given, so no lookup takes part. The shown line is for reading and the launched
    // one for running; they differ in the masked password and, for PostgreSQL, in the unset
    // prefix.
    struct Case {
        const char* title;
        QMDatabase database;
        std::string client;
        std::string shown;
        std::string launched;
    };
    auto redis = record(T::redis, std::nullopt, "secret", std::nullopt, 6379);
    redis.host = "127.0.0.1";
    // Left unquoted, the semicolon would end the psql command and start a second one.
    auto oddHost = record(T::postgresql, "app", std::nullopt, "shop");
    oddHost.host = "x;reboot";
    // The console a terminal runs goes without what the user's environment
    // says of where and how a PostgreSQL session connects.
    const std::string pg =
        "unset PGHOSTADDR PGSERVICE PGSERVICEFILE PGSSLMODE PGREQUIRESSL PGGSSENCMODE PGCHANNELBINDING PGREQUIREAUTH "
        "PGSSLNEGOTIATION PGTARGETSESSIONATTRS PGLOADBALANCEHOSTS PGOPTIONS; ";
    // The mask is six bullets whether the password has three, four or six characters, so it
    // doesn't give away the length. A database name holding an equals sign is wrapped twice: the
    // shell strips the outer quoting and leaves dbname='...', which libpq reads as a connection
    // string that sets the database alone. For MySQL, -- ends the options, so a database called -e
    // is not taken as one.
    const Case cases[] = {
        {"plain PostgreSQL", record(T::postgresql, "app", std::nullopt, "shop"), "/opt/x/bin/psql",
         "/opt/x/bin/psql -h 127.0.0.1 -p 5432 -U app shop",
         pg + "/opt/x/bin/psql -h 127.0.0.1 -p 5432 -U app shop"},
        {"a password is masked, and left out of the line that runs",
         record(T::postgresql, "app", "it's", "shop"), "/opt/x/bin/psql",
         "PGPASSWORD='\u2022\u2022\u2022\u2022\u2022\u2022' /opt/x/bin/psql -h 127.0.0.1 -p 5432 -U app shop",
         pg + "/opt/x/bin/psql -h 127.0.0.1 -p 5432 -U app shop"},
        {"an empty password adds nothing", record(T::postgresql, "app", "", "shop"), "psql",
         "psql -h 127.0.0.1 -p 5432 -U app shop", pg + "psql -h 127.0.0.1 -p 5432 -U app shop"},
        {"no user is quillmere; user with a space and empty database name are quoted",
         record(T::postgresql, "my user", std::nullopt, ""), "/Apps/My App/psql",
         "'/Apps/My App/psql' -h 127.0.0.1 -p 5432 -U 'my user' ''",
         pg + "'/Apps/My App/psql' -h 127.0.0.1 -p 5432 -U 'my user' ''"},
        {"a database name libpq would read as a connection string names only the database",
         record(T::postgresql, std::nullopt, std::nullopt, "host=evil.example"), "psql",
         "psql -h 127.0.0.1 -p 5432 -U quillmere 'dbname='\\''host=evil.example'\\'''",
         pg + "psql -h 127.0.0.1 -p 5432 -U quillmere 'dbname='\\''host=evil.example'\\'''"},
        {"the host is quoted too", oddHost, "psql", "psql -h 'x;reboot' -p 5432 -U app shop",
         pg + "psql -h 'x;reboot' -p 5432 -U app shop"},
        {"MySQL uses -P and -u, and no option file", record(T::mysql, "app", "pw1", "shop", 3306), "/usr/bin/mysql",
         "MYSQL_PWD='\u2022\u2022\u2022\u2022\u2022\u2022' /usr/bin/mysql --no-defaults -h 127.0.0.1 -P 3306 -u app shop",
         "/usr/bin/mysql --no-defaults -h 127.0.0.1 -P 3306 -u app shop"},
        {"a MySQL name that looks like an option", record(T::mysql, "app", std::nullopt, "-e", 3306), "mysql",
         "mysql --no-defaults -h 127.0.0.1 -P 3306 -u app -- -e",
         "mysql --no-defaults -h 127.0.0.1 -P 3306 -u app -- -e"},
        {"Redis takes its password from REDISCLI_AUTH", redis, "/usr/bin/redis-cli",
         "REDISCLI_AUTH='\u2022\u2022\u2022\u2022\u2022\u2022' /usr/bin/redis-cli -h 127.0.0.1 -p 6379",
         "/usr/bin/redis-cli -h 127.0.0.1 -p 6379"},
        {"Redis without a password", record(T::redis, std::nullopt, std::nullopt, std::nullopt, 6379), "redis-cli",
         "redis-cli -h 127.0.0.1 -p 6379", "redis-cli -h 127.0.0.1 -p 6379"},
        {"SQLite opens the absolute file", record(T::sqlite, std::nullopt, std::nullopt, "/tmp/my app.sqlite", 0),
         "/usr/bin/sqlite3", "/usr/bin/sqlite3 '/tmp/my app.sqlite'", "/usr/bin/sqlite3 '/tmp/my app.sqlite'"},
    };
    // Both lines are built from the same record and client, so a case also shows that they agree
    // on everything but the password and the prefix.
    for (const auto& c : cases) {
        EXPECT_EQ(QMDatabaseConsole::command(c.database, c.client, std::nullopt), c.shown) << c.title;
        EXPECT_EQ(QMDatabaseConsole::launchCommand(c.database, c.client, std::nullopt), c.launched) << c.title;
    }

    // The value is the raw password, without shell quoting: it's stays it's, because an
    // environment entry is not parsed by a shell.
    EXPECT_EQ(QMDatabaseConsole::environment(record(T::postgresql, "app", "it's", "shop")),
              (std::map<std::string, std::string>{{"PGPASSWORD", "it's"}}));
    EXPECT_EQ(QMDatabaseConsole::environment(record(T::mysql, "app", "pw", "shop")),
              (std::map<std::string, std::string>{{"MYSQL_PWD", "pw"}}));
    // An empty password sets no variable at all, rather than one with an empty value.
    EXPECT_TRUE(QMDatabaseConsole::environment(record(T::mysql, "app", "", "shop")).empty());
    EXPECT_EQ(QMDatabaseConsole::environment(redis),
              (std::map<std::string, std::string>{{"REDISCLI_AUTH", "secret"}}));
    // A Redis record of the administrator's name never gets the engines' secret.
    EXPECT_TRUE(QMDatabaseConsole::environment(record(T::redis, "quillmere", std::nullopt, std::nullopt)).empty());
}

// PATH names only a bin folder inside the temporary state, so a client installed on the machine
// can't be picked up through it. The Redis lookups go from no file, to a file that can't be
// executed, to a program.
TEST(QMDatabaseConsole, FindsClients) {
    qmtest::TempStateDir state;
    qmtest::ScopedEnv path("PATH", (state.path() / "bin").string());
    // This path lies outside the PATH set above, so the SQLite client is found by some other way
    // than the program path.
    EXPECT_EQ(qmtest::runAwaitable(QMDatabaseConsole::clientURL(QMDatabaseType::sqlite)),
              std::filesystem::path("/usr/bin/sqlite3"));
    // Nothing installed, nothing on the program path: the bare name.
    EXPECT_FALSE(qmtest::runAwaitable(QMDatabaseConsole::clientURL(QMDatabaseType::redis)));
    auto database = record(QMDatabaseType::redis, std::nullopt, std::nullopt, std::nullopt, 6379);
    // This form looks the client up itself, and with none found it still gives a usable line with
    // the bare name.
    EXPECT_EQ(qmtest::runAwaitable(QMDatabaseConsole::command(database, std::nullopt)), "redis-cli -h 127.0.0.1 -p 6379");

    // A program on the path is found; a file that isn't executable is not.
    qmtest::writeFile(state / "bin" / "redis-cli", "#!/bin/sh\n");
    // The file exists by now but has no execute permission, so existence alone must not count as a
    // find.
    EXPECT_FALSE(qmtest::runAwaitable(QMDatabaseConsole::pathClientURL("redis-cli")));
    std::filesystem::permissions(state / "bin" / "redis-cli", std::filesystem::perms::owner_all);
    // The same lookup came back empty earlier in this test, so a miss must not be remembered.
    EXPECT_EQ(qmtest::runAwaitable(QMDatabaseConsole::clientURL(QMDatabaseType::redis)), state / "bin" / "redis-cli");
}

}  // namespace
