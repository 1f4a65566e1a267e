// What a restore decides before any engine is reached: which clients have
// their restricted modes, which files a client without them may still run
// (this system's own marked dumps), and which dump is the other engine's.

#include "QMTestSupport.hpp"
#include "Services/Databases/Restore/QMDatabaseRestorer.hpp"
#include "Services/Databases/Restore/QMDumpSeal.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;
using T = QMDatabaseType;

TEST(DatabaseRestorer, RestrictedModeAndSandboxAreFoundAtRunTime) {
    struct Case {
        const char* output;
        bool restricted;
    };
    for (const auto& c : std::vector<Case>{{"psql (PostgreSQL) 15.18 (Debian 15.18-0+deb12u1)", true},
                                           {"psql (PostgreSQL) 15.13", false},
                                           {"psql (PostgreSQL) 16.10", true},
                                           {"psql (PostgreSQL) 17.5", false},
                                           {"psql (PostgreSQL) 17.6", true},
                                           {"psql (PostgreSQL) 18.1", true},
                                           {"psql (PostgreSQL) 13.22", true},
                                           {"psql (PostgreSQL) 12.22", false},
                                           {"", false}})
        EXPECT_EQ(QMDatabaseRestorer::psqlSupportsRestrictedMode(c.output), c.restricted) << c.output;
    EXPECT_TRUE(QMDatabaseRestorer::mariadbSupportsSandbox("  --sandbox           Disallow commands that access the file"));
    EXPECT_FALSE(QMDatabaseRestorer::mariadbSupportsSandbox("  --safe-updates"));
}

namespace {

// Clients that answer --version and --help as an old or a new one does,
// and record that they were asked nothing else.
struct Clients {
    qmtest::TempDir folder;
    fs::path psql(bool restricted) {
        const fs::path path = folder / (restricted ? "psql-new" : "psql-old");
        qmtest::writeFile(path, std::string("#!/bin/sh\necho 'psql (PostgreSQL) ") + (restricted ? "15.18" : "15.13") +
                                    "'\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    fs::path mariadb(bool sandbox) {
        const fs::path path = folder / (sandbox ? "mariadb-new" : "mariadb-old");
        qmtest::writeFile(path, std::string("#!/bin/sh\necho '  --safe-updates'\n") +
                                    (sandbox ? "echo '  --sandbox           Disallow commands'\n" : ""));
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
};

}  // namespace

// A client without its restricted mode runs only a dump this system wrote
// and marked, and only as it was marked; one with it is trusted to refuse
// commands itself. The other engine's dump is refused either way.
TEST(DatabaseRestorer, AClientWithoutItsRestrictedModeRunsOnlyThisSystemsOwnDumps) {
    qmtest::TempDir state;
    Clients clients;
    const fs::path dump = state / "dump.sql";
    const std::string text = "--\n-- PostgreSQL database dump\n--\nCREATE TABLE t (id int);\n";
    qmtest::writeFile(dump, text);
    const fs::path mysqlDump = state / "my.sql";
    qmtest::writeFile(mysqlDump, "-- MariaDB dump 10.19  Distrib 10.11.6-MariaDB\nCREATE TABLE t (id int);\n");

    auto engine = [&](const fs::path& client) {
        QMRestoreEngine e;
        e.client = client;
        e.dataRoot = state.path();
        return e;
    };
    const auto oldPsql = engine(clients.psql(false));
    const auto newPsql = engine(clients.psql(true));
    const auto oldMariaDB = engine(clients.mariadb(false));
    const auto newMariaDB = engine(clients.mariadb(true));

    EXPECT_EQ(QMDatabaseRestorer::refusal(T::postgresql, dump, newPsql), std::nullopt);
    EXPECT_EQ(QMDatabaseRestorer::refusal(T::mysql, mysqlDump, newMariaDB), std::nullopt);
    const auto refusedPostgres = QMDatabaseRestorer::refusal(T::postgresql, dump, oldPsql);
    ASSERT_TRUE(refusedPostgres);
    EXPECT_TRUE(refusedPostgres->starts_with("This psql has no restricted mode")) << *refusedPostgres;
    const auto refusedMySQL = QMDatabaseRestorer::refusal(T::mysql, mysqlDump, oldMariaDB);
    ASSERT_TRUE(refusedMySQL);
    EXPECT_TRUE(refusedMySQL->starts_with("This MariaDB client has no sandbox")) << *refusedMySQL;

    // Marked here: the old clients take them, as they stand.
    QMDumpSeal::append(dump, state.path());
    QMDumpSeal::append(mysqlDump, state.path());
    EXPECT_EQ(QMDatabaseRestorer::refusal(T::postgresql, dump, oldPsql), std::nullopt);
    EXPECT_EQ(QMDatabaseRestorer::refusal(T::mysql, mysqlDump, oldMariaDB), std::nullopt);
    std::string changed = qmtest::readFile(dump);
    changed.replace(changed.find("id int"), 6, "id INT");
    qmtest::writeFile(dump, changed);
    EXPECT_TRUE(QMDatabaseRestorer::refusal(T::postgresql, dump, oldPsql)) << "a dump changed after its mark";

    // The other engine's dump, whatever the client.
    EXPECT_EQ(QMDatabaseRestorer::refusal(T::mysql, dump, newMariaDB),
              "This is a PostgreSQL dump; it can only be restored into a PostgreSQL database.");
    EXPECT_EQ(QMDatabaseRestorer::refusal(T::postgresql, mysqlDump, newPsql),
              "This is a MySQL dump; it can only be restored into a MySQL database.");
    EXPECT_TRUE(QMDatabaseRestorer::refusal(T::sqlite, dump, newPsql));

    // A file that isn't there is refused before anything is made.
    try {
        QMDatabaseRestorer::restoreSynchronously(
            QMDatabase(QMUUID::random(), "x", T::postgresql, std::nullopt, QMDatabaseStatus::running, "127.0.0.1"),
            state / "gone.sql", newPsql);
        ADD_FAILURE() << "restored";
    } catch (const QMRestoreError& error) {
        EXPECT_EQ(error.kind(), QMRestoreError::Kind::refused);
        EXPECT_TRUE(error.leftAsItWas());
    }
}

// The mark covers every byte before it and needs the data root's key.
TEST(DatabaseRestorer, AMarkMatchesOnlyTheBytesItWasMadeOver) {
    qmtest::TempDir state, other;
    struct Case {
        std::string name;
        std::string text;
    };
    const Case cases[] = {{"lines", "CREATE TABLE t (id int);\n"},
                          {"no final line feed", "SELECT 1;"},
                          {"empty", ""},
                          {"binary", std::string("\0\xff\r\n", 4)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = state / (c.name + ".sql");
        qmtest::writeFile(file, c.text);
        EXPECT_FALSE(QMDumpSeal::verify(file, state.path()));
        QMDumpSeal::append(file, state.path());
        const std::string marked = qmtest::readFile(file);
        EXPECT_TRUE(marked.starts_with(c.text));
        EXPECT_TRUE(QMDumpSeal::verify(file, state.path()));
        EXPECT_FALSE(QMDumpSeal::verify(file, other.path())) << "another data root's key";
        // One byte more, one byte changed.
        qmtest::writeFile(file, "\n" + marked);
        EXPECT_FALSE(QMDumpSeal::verify(file, state.path()));
        std::string flipped = marked;
        flipped[flipped.size() - 2] = flipped[flipped.size() - 2] == '0' ? '1' : '0';
        qmtest::writeFile(file, flipped);
        EXPECT_FALSE(QMDumpSeal::verify(file, state.path()));
    }
    struct stat info {};
    ASSERT_EQ(::stat((state.path() / QMDumpSeal::keyFileName).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}
