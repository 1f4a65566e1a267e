/*
 * Checks how QMServiceRegistry keeps its list of installed engines in services.json and shares it
 * between instances. Tests reach the state from three sides: through the registry, through a
 * second instance on the same folder, and through the raw file. A reading drops entries whose
 * folder is gone, so `entry` creates a real folder for each service before it is used. Where a
 * test depends on a change being noticed, it waits a moment first, so that the file's modification
 * time moves.
 */
#include "Services/Databases/Catalogue/QMServiceRegistry.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace {

namespace fs = std::filesystem;

struct RegistryTest : ::testing::Test {
    qmtest::TempDir dir;
    fs::path file() const { return dir / "services.json"; }

    // Creates the install folder along with the value, because the registry would drop an entry
    // without one. The fixed time 1,740,824,100 is 2025-03-01T10:15:00Z, which the format test
    // looks for in the file.
    QMInstalledService entry(const std::string& id, QMDatabaseType type, std::int64_t port = 5432) {
        const auto folder = dir / "services" / id;
        fs::create_directories(folder / "bin");
        return QMInstalledService{id, type, "17", folder, qm::date::fromSecondsSince1970(1'740'824'100), port};
    }
    // Modification times of two quick writes may share a tick of the clock.
    static void nextTick() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }
    // Includes the nanoseconds, as two writes within the same second would otherwise look like
    // none.
    timespec modified() const {
        struct stat info {};
        ::stat(file().c_str(), &info);
        return info.st_mtim;
    }
};

}  // namespace

TEST_F(RegistryTest, NoFileReadsEmptyAndWritesNothingUntilAChange) {
    QMServiceRegistry registry(dir.path());
    EXPECT_TRUE(registry.installedServices().empty());
    EXPECT_FALSE(registry.isInstalled(QMDatabaseType::postgresql));
    EXPECT_FALSE(fs::exists(file()));
    // Setting a port for an engine that isn't there changes nothing and so creates no file.
    registry.setPort(5433, QMDatabaseType::postgresql);
    EXPECT_FALSE(fs::exists(file()));
    // Unlike `setPort`, this writes even when there is nothing to remove, and leaves an empty
    // array.
    registry.unregister(QMDatabaseType::redis);
    EXPECT_EQ(qm::json::parse(qmtest::readFile(file())), qm::json::Json::array());
}

TEST_F(RegistryTest, FileFormatIsSortedPrettyJSONWithFileURLsAndISODates) {
    QMServiceRegistry registry(dir.path());
    registry.registerService(entry("postgresql-17", QMDatabaseType::postgresql));
    const auto text = qmtest::readFile(file());
    EXPECT_NE(text.find("\n"), std::string::npos);
    const auto json = qm::json::parse(text);
    ASSERT_TRUE(json.is_array());
    const auto& object = json[0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    // The exact list guards the file format: a renamed or added key would fail here.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "installPath", "installedAt", "port", "type", "version"}));
    EXPECT_EQ(object["installedAt"], "2025-03-01T10:15:00Z");
    EXPECT_EQ(object["installPath"].get<std::string>().rfind("file://", 0), 0u);
    // Looks at the raw text, because a parsed object need not keep the order in which the file
    // lists its keys.
    EXPECT_TRUE(text.find(R"(2025-03-01T10:15:00Z)") < text.find(R"("port")"));
}

TEST_F(RegistryTest, RegisterReplacesTheTypeAndSetPortMovesTheFirstEntry) {
    const auto first = entry("pg-a", QMDatabaseType::postgresql);
    const auto second = entry("pg-b", QMDatabaseType::postgresql, 5440);
    const auto redis = entry("redis", QMDatabaseType::redis, 6379);
    // Written by hand: two entries of one type.
    qmtest::writeFile(file(), qm::json::toConfigText(std::vector<QMInstalledService>{first, second, redis}));
    QMServiceRegistry registry(dir.path());
    // With two entries of one type the first one wins, both for lookup and for the port change.
    // The second keeps 5440.
    EXPECT_EQ(registry.service(QMDatabaseType::postgresql)->id, "pg-a");
    registry.setPort(5555, QMDatabaseType::postgresql);
    auto list = registry.installedServices();
    EXPECT_EQ(list[0].port, 5555);
    EXPECT_EQ(list[1].port, 5440);

    const auto replacement = entry("pg-c", QMDatabaseType::postgresql);
    registry.registerService(replacement);
    // Read by a fresh instance, so the result comes from disk. Registering removed both PostgreSQL
    // entries and put the new one at the end: three entries became two, with redis now first.
    list = QMServiceRegistry(dir.path()).installedServices();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "redis");
    EXPECT_EQ(list[1].id, "pg-c");
    EXPECT_TRUE(fs::exists(first.installPath));  // folders stay

    // The explicit string picks removal by id, where the other test removes by type.
    registry.unregister(std::string("redis"));
    EXPECT_FALSE(registry.isInstalled(QMDatabaseType::redis));

    // Nothing written for a type that has no entry.
    const auto before = modified();
    // Without the pause an unwanted write could land on the same clock tick, and the equal times
    // below would prove nothing.
    nextTick();
    registry.setPort(1234, QMDatabaseType::mysql);
    const auto after = modified();
    EXPECT_EQ(before.tv_sec, after.tv_sec);
    EXPECT_EQ(before.tv_nsec, after.tv_nsec);
}

TEST_F(RegistryTest, EntriesWhoseFolderVanishedAreDroppedAndTheFileRewritten) {
    const auto kept = entry("redis", QMDatabaseType::redis);
    const auto gone = entry("pg", QMDatabaseType::postgresql);
    qmtest::writeFile(file(), qm::json::toConfigText(std::vector<QMInstalledService>{gone, kept}));
    // The folder goes after the file is written and before the registry reads it, so the file
    // still names a service that is no longer there.
    fs::remove_all(gone.installPath);
    QMServiceRegistry registry(dir.path());
    EXPECT_EQ(registry.installedServices(), std::vector<QMInstalledService>{kept});
    // Reading the list was enough to rewrite the file; no change was asked for.
    EXPECT_EQ(qm::json::fromConfigText<std::vector<QMInstalledService>>(qmtest::readFile(file())),
              std::vector<QMInstalledService>{kept});
}

TEST_F(RegistryTest, CorruptFileReadsEmptyUntilAChangeReplacesIt) {
    // Valid JSON, but the id is a number and the other fields are absent, so it can't be decoded
    // as a service.
    qmtest::writeFile(file(), "[{\"id\": 3}]");
    QMServiceRegistry registry(dir.path());
    EXPECT_TRUE(registry.installedServices().empty());
    // Merely reading leaves the damaged text as it was, so it can still be looked at until
    // something is registered.
    EXPECT_EQ(qmtest::readFile(file()), "[{\"id\": 3}]");
    registry.registerService(entry("redis", QMDatabaseType::redis));
    EXPECT_EQ(QMServiceRegistry(dir.path()).installedServices().size(), 1u);
    // Besides the file itself only the folder made by `entry` may remain, so saving must not leave
    // temporary files behind.
    for (const auto& item : fs::directory_iterator(dir.path()))
        EXPECT_TRUE(item.path().filename() == "services.json" || item.path().filename() == "services")
            << item.path();
}

TEST_F(RegistryTest, AnotherInstancesChangeIsSeenWithoutRestart) {
    QMServiceRegistry daemon(dir.path());
    QMServiceRegistry application(dir.path());
    // Makes the first instance read before the other one writes. Its later answer then has to come
    // from a new look at the file and not from what it already knew.
    EXPECT_FALSE(daemon.isInstalled(QMDatabaseType::mysql));
    nextTick();
    application.registerService(entry("mysql", QMDatabaseType::mysql, 3306));
    EXPECT_EQ(daemon.service(QMDatabaseType::mysql)->port, 3306);
    nextTick();
    daemon.setPort(3307, QMDatabaseType::mysql);
    EXPECT_EQ(application.service(QMDatabaseType::mysql)->port, 3307);
    nextTick();
    // Removing the file counts as a change too: the instance must forget the engine and not answer
    // from memory.
    fs::remove(file());
    EXPECT_FALSE(application.isInstalled(QMDatabaseType::mysql));
}

TEST_F(RegistryTest, BinaryPathNeedsTheProgramFile) {
    QMServiceRegistry registry(dir.path());
    const auto pg = entry("pg", QMDatabaseType::postgresql);
    registry.registerService(pg);
    // Being registered isn't enough, since the program has to exist in the service's bin folder.
    // Only the file is added before the next check, with no change to the registry.
    EXPECT_FALSE(registry.binaryPath(QMDatabaseType::postgresql, "psql"));
    qmtest::writeFile(pg.installPath / "bin/psql", "");
    EXPECT_EQ(registry.binaryPath(QMDatabaseType::postgresql, "psql"), pg.installPath / "bin/psql");
    // Without an entry for the engine there is no folder to search, so the result is empty even
    // though psql exists elsewhere.
    EXPECT_FALSE(registry.binaryPath(QMDatabaseType::redis, "psql"));
}
