/*
 * Follows a database engine from catalogue entry to installed service. Manifest JSON is decoded
 * into QMServiceDefinition values, the linked installer turns such a definition into a folder of
 * symbolic links, and the outcome is a QMInstalledService recorded in a registry. The decoding
 * tests all vary one entry text, while the installer test builds its own small distribution in a
 * temporary folder. The installer and the registry must be given the same state folder, because
 * one places the links there and the other looks programs up there.
 */
#include "Services/Databases/Catalogue/QMInstalledService.hpp"
#include "Services/Databases/Catalogue/QMLinkedEngineInstaller.hpp"
#include "Services/Databases/Catalogue/QMServiceDefinition.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// The closing brace is left off on purpose, so that a test can add more keys before it ends the
// object. The key "extra" shows that unknown keys are ignored.
const std::string kEntry = R"({"id":"postgresql-17","type":"postgresql","version":"17","platform":"arm64",
    "downloadURL":"https://example.com/pg.dmg","checksum":"","compressedSize":120000000,
    "binaryNames":["pg_ctl","initdb"],"archiveFormat":"dmg","extra":true)";

// `entryTail` must close the entry itself: pass "}" for the plain entry, or a comma, further keys
// and then the brace.
std::string manifestWith(const std::string& entryTail) { return R"({"services":[)" + kEntry + entryTail + "]}"; }

}  // namespace

TEST(QMServiceManifest, DecodesEntriesWithOptionalContentPath) {
    auto manifest = QMServiceManifest::decode(manifestWith("}"));
    ASSERT_EQ(manifest.services.size(), 1u);
    const auto& entry = manifest.services[0];
    EXPECT_EQ(entry.id, "postgresql-17");
    EXPECT_EQ(entry.archiveFormat, QMArchiveFormat::dmg);
    EXPECT_EQ(entry.binaryNames, (std::vector<std::string>{"pg_ctl", "initdb"}));
    EXPECT_FALSE(entry.dmgContentPath);
    EXPECT_EQ(entry.displayVersion(), "PostgreSQL 17");
    EXPECT_EQ(entry.formattedSize(), "120 MB");
    // Written back without the absent key.
    EXPECT_EQ(manifest.encoded().find("dmgContentPath"), std::string::npos);

    // An explicit null reads the same as an absent key.
    EXPECT_FALSE(QMServiceManifest::decode(manifestWith(R"(,"dmgContentPath":null})")).services[0].dmgContentPath);
    EXPECT_EQ(QMServiceManifest::decode(manifestWith(R"(,"dmgContentPath":"Postgres.app/Contents/Versions/17"})"))
                  .services[0]
                  .dmgContentPath,
              "Postgres.app/Contents/Versions/17");
}

TEST(QMServiceManifest, OneBadEntryMakesTheWholeCatalogueUnreadable) {
    // Each pair breaks one rule: an unknown archive format, a missing platform, an unknown engine,
    // a size that isn't a number and an address that isn't a URL.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("archiveFormat":"dmg")", R"("archiveFormat":"zip")"},
        {R"("platform":"arm64",)", ""},
        {R"("type":"postgresql")", R"("type":"oracle")"},
        {R"("compressedSize":120000000)", R"("compressedSize":"big")"},
        {R"("downloadURL":"https://example.com/pg.dmg")", R"("downloadURL":"not a url")"},
    };
    for (const auto& [from, to] : cases) {
        std::string text = manifestWith("}") ;
        // The search text must occur in the entry, or `replace` throws `out_of_range` and the case
        // fails for the wrong reason. The good entry is added after this step so that it stays
        // intact. It goes in two characters before the end, just ahead of the closing "]}".
        text.replace(text.find(from), from.size(), to);
        // A good entry beside the bad one changes nothing.
        text.insert(text.size() - 2, "," + kEntry + "}");
        EXPECT_THROW(QMServiceManifest::decode(text), qm::json::DecodingError) << to;
    }
}

TEST(QMServiceDefinition, DisplayTextsAndSizes) {
    QMServiceDefinition mysql;
    mysql.type = QMDatabaseType::mysql;
    mysql.version = "8.4 LTS";
    EXPECT_EQ(mysql.displayVersion(), "MySQL 8.4 LTS");
    // Units are powers of 1000, with at most one decimal and no ".0". Rounding can move a size up
    // a unit: 999,999 bytes reads "1 MB", not "1000 KB".
    const std::vector<std::pair<std::int64_t, std::string>> sizes = {
        {5'000'000, "5 MB"}, {999, "999 bytes"}, {1'500, "1.5 KB"}, {2'340'000'000, "2.3 GB"}, {999'999, "1 MB"}};
    for (const auto& [bytes, text] : sizes) {
        mysql.compressedSize = bytes;
        EXPECT_EQ(mysql.formattedSize(), text) << bytes;
    }
}

TEST(QMInstalledService, EqualityAndProgramPaths) {
    QMInstalledService a{"postgresql-18", QMDatabaseType::postgresql, "18", "/state/services/postgresql-18",
                         qm::date::fromSecondsSince1970(1'700'000'000), 5432};
    auto b = a;
    EXPECT_EQ(a, b);
    // One second's difference in the install time is enough to make two otherwise equal services
    // differ.
    b.installedAt = qm::date::fromSecondsSince1970(1'700'000'001);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.binaryURL("pg_ctl"), std::filesystem::path("/state/services/postgresql-18/bin/pg_ctl"));
}

TEST(QMServiceManifest, TheSystemCatalogueNamesTheDistributionsEngines) {
    // Reads the catalogue in the source tree and not a fixture, so an edit to that JSON is checked
    // here too.
    const auto file = qmtest::fixturesDir() / "../../kit/Services/Databases/Catalogue/service-manifest.json";
    const auto manifest = QMServiceManifest::load(file);
    // Has to be an assertion, because the loop below dereferences the manifest.
    ASSERT_TRUE(manifest);
    std::set<QMDatabaseType> types;
    // A linked entry has to name its Debian package, since the installer's error tells the user
    // which one to install.
    for (const auto& entry : manifest->services) {
        EXPECT_EQ(entry.archiveFormat, QMArchiveFormat::linked) << entry.id;
        EXPECT_TRUE(entry.debianPackage) << entry.id;
        types.insert(entry.type);
    }
    EXPECT_EQ(types, (std::set<QMDatabaseType>{QMDatabaseType::postgresql, QMDatabaseType::mysql,
                                               QMDatabaseType::redis}));
    qmtest::TempDir dir;
    qmtest::writeFile(dir / "empty.json", R"({"services":[]})");
    // A catalogue without services counts as no catalogue, the same as a missing file. `load`
    // reports both by an empty result, whereas `decode` throws on a bad entry.
    EXPECT_FALSE(QMServiceManifest::load(dir / "empty.json"));
    EXPECT_FALSE(QMServiceManifest::load(dir / "missing.json"));
}

TEST(QMLinkedEngineInstaller, LinksTheProgramsAndRegistersTheEngine) {
    qmtest::TempDir dir;
    // The two programs lie in different folders, so the installer has to search every link folder
    // for each name.
    qmtest::writeFile(dir / "dist/sbin/serverd", "#!/bin/sh\n");
    qmtest::writeFile(dir / "dist/bin/client", "#!/bin/sh\n");
    ::chmod((dir / "dist/sbin/serverd").c_str(), 0755);
    ::chmod((dir / "dist/bin/client").c_str(), 0755);
    QMServiceDefinition entry;
    entry.id = "mariadb-debian";
    entry.type = QMDatabaseType::mysql;
    entry.version = "10.11";
    entry.binaryNames = {"serverd", "client"};
    entry.archiveFormat = QMArchiveFormat::linked;
    entry.linkFolders = std::vector<std::string>{(dir / "dist/sbin").string(), (dir / "dist/bin").string()};
    entry.debianPackage = "mariadb-server";
    const auto state = dir / "state";
    QMServiceRegistry registry(state);

    const auto installed = QMLinkedEngineInstaller::install(entry, state, registry);
    EXPECT_EQ(installed.installPath, state / "services/mariadb-debian");
    // The definition sets no port, so 3306 comes from the engine type.
    EXPECT_EQ(installed.port, 3306);
    EXPECT_EQ(std::filesystem::read_symlink(installed.binaryURL("serverd")), dir / "dist/sbin/serverd");
    EXPECT_EQ(std::filesystem::read_symlink(installed.binaryURL("client")), dir / "dist/bin/client");
    // A second registry on the same folder can only know the engine from the file on disk, which
    // proves that the install was saved.
    QMServiceRegistry other(state);
    EXPECT_EQ(other.service(QMDatabaseType::mysql), installed);
    EXPECT_EQ(other.binaryPath(QMDatabaseType::mysql, "client"), installed.binaryURL("client"));

    // A missing program names the package and changes nothing.
    entry.binaryNames.push_back("mariadb-dump");
    // The new id gives this attempt a folder of its own, so a half-finished install would show up
    // as services/another. Two of the three programs can still be found, which means that the
    // installer must not leave links behind for those.
    entry.id = "another";
    try {
        QMLinkedEngineInstaller::install(entry, state, registry);
        FAIL() << "installed without its programs";
    } catch (const QMLinkedEngineError& error) {
        EXPECT_NE(std::string(error.what()).find("mariadb-dump"), std::string::npos);
        EXPECT_NE(std::string(error.what()).find("Debian package mariadb-server"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(state / "services/another"));
    // Registering replaces the entry of the same type, so an early registration would have pushed
    // out the working engine.
    EXPECT_EQ(other.service(QMDatabaseType::mysql)->id, "mariadb-debian");
}
