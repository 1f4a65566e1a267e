#include "Models/Env/QMSQLiteProjectFile.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

QMDatabase sqlite(std::string name, std::optional<std::string> databaseName) {
    return QMDatabase(QMUUID::random(), std::move(name), QMDatabaseType::sqlite, std::nullopt,
                      QMDatabaseStatus::stopped, "127.0.0.1", std::nullopt, std::nullopt, std::move(databaseName));
}

TEST(QMSQLiteProjectFile, AVariableNamesTheFileAsTheAppInItsFolderReadsIt) {
    const fs::path folder = "/home/dev/app";
    const fs::path file = "/home/dev/app/db.sqlite";
    const struct {
        const char* key;
        const char* value;
        bool names;
    } cases[] = {
        {"DATABASE_URL", "sqlite://db.sqlite", true},
        {"DATABASE_URL", "sqlite:db.sqlite", true},
        {"DATABASE_URL", "SQLite://./db.sqlite?mode=rwc", true},
        {"DATABASE_URL", "file:///home/dev/app/db.sqlite", true},
        {"DATABASE_URL", "sqlite:///home/dev/app/db.sqlite", true},
        {"DATABASE_URL", "sqlite://data/db.sqlite", false},
        {"DATABASE_URL", "sqlite:///old/app/db.sqlite", false},
        {"DATABASE_URL", "postgres://localhost/db.sqlite", false},
        {"DATABASE_URL", "sqlite://", false},
        {"SQLITE_PATH", "db.sqlite", true},
        {"SQLITE_PATH", "../app/db.sqlite", true},
        {"SQLITE_PATH", "/home/dev/app/db.sqlite", true},
        {"SQLITE_PATH", "other.sqlite", false},
        {"DB_NAME", "db.sqlite", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QMSQLiteProjectFile::namesFile(c.key, c.value, folder, file), c.names) << c.key << "=" << c.value;
}

TEST(QMSQLiteProjectFile, RecordsOfFilesInsideAFolderFollowItToItsNewPlace) {
    qmtest::TempDir dir;
    const auto from = dir / "app";
    const auto to = dir / "shop";
    fs::create_directories(to / "data");
    qmtest::writeFile(to / "db.sqlite", "rows");
    qmtest::writeFile(to / "data/more.sqlite", "rows");
    const auto own = sqlite("db", (from / "db.sqlite").string());
    const auto nested = sqlite((from / "data/more.sqlite").string(), std::nullopt);
    const auto beside = sqlite("x", (dir / "app-old/x.sqlite").string());
    const auto stateFolder = sqlite("notes", std::string("notes"));
    const auto moved = QMSQLiteProjectFile::following({own, nested, beside, stateFolder}, from, to);
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0].id, own.id);
    EXPECT_EQ(moved[0].databaseName, (to / "db.sqlite").string());
    EXPECT_EQ(moved[0].name, "db");
    EXPECT_EQ(moved[1].id, nested.id);
    EXPECT_EQ(moved[1].name, (to / "data/more.sqlite").string());
    EXPECT_FALSE(moved[1].databaseName);

    // A file still at its old place, and not at the new one, stays named there.
    qmtest::writeFile(from / "db.sqlite", "rows");
    fs::remove(to / "db.sqlite");
    EXPECT_TRUE(QMSQLiteProjectFile::following({own}, from, to).empty());
    EXPECT_TRUE(QMSQLiteProjectFile::following({own}, from, from).empty());
}

}  // namespace
