/*
 * Pins down where QMBackupService keeps a database's dumps, how it names them, which files a prune
 * may delete and how it refuses work it can't do. The tests that touch folders first create a
 * TempStateDir and keep it for their whole body. Names lead the way through the class: the slug
 * goes into the folder name and the dump name, and the dump name decides whether a prune may
 * delete a file. No dump program is run to completion here, as both kinds of backup call tried end
 * in a QMBackupError.
 */
#include "Services/Databases/Backups/QMBackupService.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "QMTestAsync.hpp"
#include "QMTestSupport.hpp"

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <set>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using T = QMDatabaseType;

// Gives each record a random id, so two calls with the same name differ in that field. FolderNames
// relies on this: the folder must come out the same for a second record, which shows that the id
// plays no part in it.
QMDatabase record(std::string name, T type = T::postgresql, std::optional<std::string> databaseName = std::nullopt) {
    return QMDatabase(QMUUID::random(), std::move(name), type, std::nullopt, QMDatabaseStatus::running, "127.0.0.1",
                      std::nullopt, std::nullopt, std::move(databaseName));
}

// Backdates the file, because the listing is checked by age: a larger `secondsAgo` means an older
// file. The length of `content` becomes the size that the listing reports.
void touch(const fs::path& file, int secondsAgo, const std::string& content = "x") {
    qmtest::writeFile(file, content);
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
}

TEST(QMBackupService, FolderNames) {
    qmtest::TempStateDir state;
    // Letters are lowered, also outside ASCII, while spaces, underscores, dots and slashes each
    // turn into one hyphen. So the six characters of "../../" give six hyphens and no path
    // separator survives. A combining accent is kept as it is and not composed, and a database
    // name wins over the display name: "shown" with "Real.Name" gives "real-name".
    const std::pair<QMDatabase, std::string> cases[] = {
        {record("My Shop_DB"), "my-shop-db"},
        {record("Café"), "café"},
        {record("Cafe\u0301 x"), "cafe\u0301-x"},
        {record("shown", T::postgresql, "Real.Name"), "real-name"},
        {record("../../etc"), "------etc"},
        {record("ÅNGSTRÖM"), "ångström"},
        {record(""), ""},
    };
    for (const auto& [database, slug] : cases) EXPECT_EQ(QMBackupService::slug(database), slug) << database.name;
    QMBackupService service;
    EXPECT_EQ(QMBackupService::rootDirectory(), QMSupportDirectory::url() / "Backups");
    EXPECT_EQ(QMBackupService::legacyFolder(record("My Shop_DB")), QMSupportDirectory::url() / "Backups" / "my-shop-db");

    // Each database has a folder of its own: the engine and the exact name
    // tell apart what the slug alone does not.
    const fs::path folder = service.directory(record("My Shop_DB"));
    EXPECT_EQ(folder.parent_path(), QMSupportDirectory::url() / "Backups");
    EXPECT_TRUE(boost::regex_match(folder.filename().string(), boost::regex("my-shop-db-postgresql-[0-9a-f]{8}")))
        << folder;
    EXPECT_EQ(service.directory(record("My Shop_DB")), folder) << "the same for every call";
    // Pairs that differ only in engine, letter case or one punctuation mark. "shop" and "Shop"
    // share the slug "shop", so something beyond the slug must separate them. The set drops equal
    // paths, so its size falls below six if any two records share a folder.
    const QMDatabase twins[] = {record("shop"), record("shop", T::mysql), record("a\"b"), record("a'b"),
                                record("Shop"), record("a\"b", T::mysql)};
    std::set<fs::path> folders;
    for (const auto& database : twins) folders.insert(service.directory(database));
    EXPECT_EQ(folders.size(), std::size(twins));

    EXPECT_TRUE(QMBackupService::supports(T::postgresql));
    EXPECT_TRUE(QMBackupService::supports(T::mysql));
    EXPECT_FALSE(QMBackupService::supports(T::sqlite));
    EXPECT_FALSE(QMBackupService::supports(T::redis));
}

TEST(QMBackupService, TimeStampsAreLocalTime) {
    qmtest::ScopedEnv zone("TZ", "UTC");
    ::tzset();
    EXPECT_EQ(QMBackupService::timeStamp(qm::date::fromSecondsSince1970(1741010709)), "2025-03-03-140509");
    // Berlin is one hour ahead of UTC in early March, so the same instant moves from 14:05:09 to
    // 15:05:09. The second `tzset` matters because changing TZ alone need not reach the C
    // library's time conversion.
    qmtest::ScopedEnv berlin("TZ", "Europe/Berlin");
    ::tzset();
    EXPECT_EQ(QMBackupService::timeStamp(qm::date::fromSecondsSince1970(1741010709)), "2025-03-03-150509");
}

TEST(QMBackupService, ListsEverySQLFileAndPrunesOnlyItsOwnDumps) {
    qmtest::TempStateDir state;
    QMBackupService service;
    const auto shop = record("shop");
    EXPECT_TRUE(service.backups(shop).empty());
    service.prune(shop, 0);  // a missing folder is fine

    const fs::path folder = service.directory(shop);
    // Works for a single digit only: 3 gives the time 000003, while 10 would make seven digits and
    // no longer match a dump name.
    auto own = [](int i) { return "shop-2025-01-01-00000" + std::to_string(i) + ".sql"; };
    // Dump i is 100 - i seconds old and i + 1 bytes long. So dump 9 is the newest at 91 seconds
    // and has 10 bytes, and dump 0 is the oldest.
    for (int i = 0; i < 10; ++i) touch(folder / own(i), 100 - i, std::string(i + 1, 'x'));
    // This file and dump.SQL are newer than every dump, so they would head the list if they were
    // counted. The extension has to be ".sql" in lower case.
    touch(folder / "notes.txt", 0);
    touch(folder / "dump.SQL", 0);
    touch(folder / ".hidden.sql", 200);
    touch(folder / "x.sql", 300);
    // What the migration import filed, and a person's own copy: older than
    // every dump, so a prune that counted them would take them first.
    touch(folder / "shop-imported-2024-12-01-120000.sql", 400);
    touch(folder / "shop-before-upgrade.sql", 500);

    auto listed = service.backups(shop);
    // Ten dumps plus .hidden.sql, x.sql, the imported file and the personal copy. The assertion
    // stops the test here, as `front` and `back` need a list that isn't empty.
    ASSERT_EQ(listed.size(), 14u);
    EXPECT_EQ(listed.front().url, folder / own(9));
    EXPECT_EQ(listed.front().sizeBytes, 10);
    EXPECT_EQ(listed.back().url, folder / "shop-before-upgrade.sql");
    for (std::size_t i = 1; i < listed.size(); ++i) EXPECT_GE(listed[i - 1].createdAt, listed[i].createdAt);

    service.prune(shop, 20);
    EXPECT_EQ(service.backups(shop).size(), 14u);
    // The limit counts the service's own dumps only. Seven of ten stay, so dumps 0, 1 and 2 go and
    // 14 files become 11. Index 6 then holds the seventh newest dump, number 3.
    service.prune(shop, 7);
    listed = service.backups(shop);
    ASSERT_EQ(listed.size(), 11u);
    EXPECT_EQ(listed[6].url, folder / own(3));
    EXPECT_FALSE(fs::exists(folder / own(2)));
    // A negative limit keeps none of the service's own dumps, yet still spares every file with
    // another name.
    service.prune(shop, -1);
    listed = service.backups(shop);
    std::set<std::string> left;
    for (const auto& file : listed) left.insert(file.url.filename().string());
    EXPECT_EQ(left, (std::set<std::string>{".hidden.sql", "x.sql", "shop-imported-2024-12-01-120000.sql",
                                           "shop-before-upgrade.sql"}));
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    EXPECT_TRUE(fs::exists(folder / "dump.SQL"));
}

TEST(QMBackupService, OwnDumpNamesAreTheSlugAndATimeStamp) {
    const auto shop = record("My Shop");
    // An own name is the slug, a hyphen, the full time stamp, optionally a hyphen with digits,
    // then ".sql" at the very end. "imported" fails because it stands between slug and stamp, and
    // "14050" because it is one digit short. A looser match would let a prune delete files that
    // people put there.
    const std::pair<const char*, bool> cases[] = {
        {"my-shop-2025-03-03-140509.sql", true},
        {"my-shop-2025-03-03-140509-2.sql", true},
        {"my-shop-2025-03-03-140509-17.sql", true},
        {"my-shop-imported-2025-03-03-140509.sql", false},
        {"my-shop-2025-03-03-140509-.sql", false},
        {"my-shop-2025-03-03-140509-x.sql", false},
        {"my-shop-2025-03-03-14050.sql", false},
        {"my-shop-2025-03-03-140509.sql.bak", false},
        {"other-2025-03-03-140509.sql", false},
        {"my-shop-2025-03-03-140509copy.sql", false},
        {"my-shop.sql", false},
    };
    for (const auto& [name, own] : cases) EXPECT_EQ(QMBackupService::isOwnDumpName(shop, name), own) << name;
    // What `backup` names its dumps is its own.
    EXPECT_TRUE(QMBackupService::isOwnDumpName(
        shop, QMBackupService::slug(shop) + "-" + QMBackupService::timeStamp(qm::date::now()) + ".sql"));
}

TEST(QMBackupService, RefusesBeforeTouchingAnything) {
    qmtest::TempStateDir state;
    QMBackupService service;
    for (auto type : {T::sqlite, T::redis}) {
        try {
            // The exception surfaces here because the helper runs the awaitable. If none comes,
            // `FAIL` records the failure and returns from the test, so the catch block can't hide
            // it.
            qmtest::runAwaitable(service.backup(record("app", type)));
            FAIL() << "no error";
        } catch (const QMBackupError& error) {
            EXPECT_EQ(error.kind(), QMBackupError::Kind::unsupported);
            EXPECT_EQ(std::string(error.what()), "Backups aren't supported for " + std::string(qm::displayName(type)) +
                                                     " \u2014 only PostgreSQL and MySQL can be dumped.");
        }
        // The file to restore was not created by this test, and the engine alone is reason enough
        // to refuse.
        EXPECT_THROW(qmtest::runAwaitable(service.restore(record("app", type), state / "x.sql")), QMBackupError);
    }
    // The refusal comes before any folder is made, so not even the root exists at this point.
    EXPECT_FALSE(fs::exists(QMBackupService::rootDirectory()));

    // No engine installed: the dump program is missing and nothing is left behind.
    try {
        qmtest::runAwaitable(service.backup(record("shop", T::mysql)));
        FAIL() << "no error";
    } catch (const QMBackupError& error) {
        EXPECT_EQ(error.kind(), QMBackupError::Kind::toolMissing);
        EXPECT_EQ(std::string(error.what()),
                  "The mysqldump tool isn't available yet. Start the database once so Quillmere installs its engine.");
    }
    // `is_empty` throws for a path that doesn't exist, so the folder has to be there as well as
    // hold nothing.
    EXPECT_TRUE(fs::is_empty(service.directory(record("shop", T::mysql))));
    struct stat info {};
    ASSERT_EQ(::stat(service.directory(record("shop", T::mysql)).c_str(), &info), 0);
    // The mask strips the file type bits from the mode. What remains must be access for the owner
    // alone, since dumps hold the database's contents.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(std::string(QMBackupError::commandFailed("exit code 2").what()), "The database tool failed: exit code 2");
}

}  // namespace
