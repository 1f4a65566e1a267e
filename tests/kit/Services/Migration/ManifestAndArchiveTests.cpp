/*
 * Checks that a migration manifest survives encoding and decoding, and that an archive zips,
 * unpacks and refuses bad input without leaving files behind. The manifest tests work mostly on
 * JSON text in memory; the archive tests build zips in a temporary directory, run the archive code
 * and compare the resulting file tree, permissions and error text. Manifest and archive are tied
 * together: extraction reads manifest.json first and writes only the data files it names, so an
 * archive test that expects a dump on disk must list that database in its manifest. Limits,
 * creation dates and free space are passed in as arguments where a test needs to control them.
 */
#include "MigrationTestSupport.hpp"

#include "QMTestAsync.hpp"
#include "QMTestSupport.hpp"
#include "Services/Migration/QMMigrationArchive.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <chrono>
#include <map>

using namespace migrationtest;
namespace fs = std::filesystem;

namespace {

// Turns the outcome of an operation into one string that a test can compare. A QMMigrationError
// gives its bare message, another standard exception gets a prefix so it can't pass for the
// expected text, and a normal return gives "no error". The specific handler has to stay first, or
// the general one could take its errors and add the prefix.
std::string errorText(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const QMMigrationError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
    }
    return "no error";
}

// Lists folders as well as files, as paths relative to the root. Directory iteration has no
// guaranteed order, so the names are sorted and expected lists must be written in sorted order.
std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.push_back(fs::relative(entry.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(MigrationManifest, DataFileNamesAndExportableCopies) {
    auto pg = database("6F9619FF-8B86-4011-B42D-00C04FC964FF", "shop", QMDatabaseType::postgresql);
    // This id is given in lower case while its file name is expected in upper case, so the name
    // follows the normalized id and not the text it was parsed from.
    auto my = database("6f9619ff-8b86-4011-b42d-00c04fc964f0", "blog", QMDatabaseType::mysql);
    auto lite = database("6F9619FF-8B86-4011-B42D-00C04FC964F1", "notes", QMDatabaseType::sqlite);
    auto cache = database("6F9619FF-8B86-4011-B42D-00C04FC964F2", "cache", QMDatabaseType::redis);
    EXPECT_EQ(QMMigrationManifest::dataFileName(pg), "data/6F9619FF-8B86-4011-B42D-00C04FC964FF.sql");
    EXPECT_EQ(QMMigrationManifest::dataFileName(my), "data/6F9619FF-8B86-4011-B42D-00C04FC964F0.sql");
    EXPECT_EQ(QMMigrationManifest::dataFileName(lite), "data/6F9619FF-8B86-4011-B42D-00C04FC964F1.sqlite");
    // A Redis database has no dump in the archive, and nullopt is how the manifest says so.
    EXPECT_EQ(QMMigrationManifest::dataFileName(cache), std::nullopt);

    auto p = project("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "Shop", "/home/old/Code/shop");
    p.bookmarkData = QMData{"mark"};
    p.swiftVersion = "6.0";
    auto exported = QMMigrationManifest::exportable(p);
    EXPECT_FALSE(exported.bookmarkData);
    // Putting back the one cleared field and comparing whole records shows that the copy changed
    // nothing else. A field that exportable() starts to drop later would fail here without an
    // assertion of its own.
    exported.bookmarkData = p.bookmarkData;
    EXPECT_EQ(exported, p);

    pg.status = QMDatabaseStatus::error;
    pg.errorMessage = "boom";
    auto db = QMMigrationManifest::exportable(pg);
    EXPECT_EQ(db.status, QMDatabaseStatus::stopped);
    EXPECT_FALSE(db.errorMessage);
    // The same restore and compare as for the project: the status is reset to stopped and the
    // error message cleared, and after both are put back the copy must equal the source.
    db.status = pg.status;
    db.errorMessage = pg.errorMessage;
    EXPECT_EQ(db, pg);
}

TEST(MigrationManifest, EncodesSortedPrettyJSONWithWholeSecondDatesAndReadsItBack) {
    auto m = manifest();
    auto p = project("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "Shop", "/home/old/Code/shop");
    p.lastOpenedAt = date("2025-03-02T18:05:09Z");
    m.projects.push_back({p});
    auto db = database("6F9619FF-8B86-4011-B42D-00C04FC964FF", "shop", QMDatabaseType::postgresql);
    m.databases.push_back({db, QMMigrationManifest::dataFileName(db)});
    // The empty second member stands for a database without a data file, which the JSON checks
    // below tell apart from the first one.
    m.databases.push_back({database("6F9619FF-8B86-4011-B42D-00C04FC964F2", "cache", QMDatabaseType::redis), {}});

    const std::string text = m.encoded();
    // Top-level keys in sorted order, one member per line, no sidebar.
    auto at = [&](const char* key) { return text.find(std::string("\"") + key + "\""); };
    // Each lookup takes the first occurrence of the quoted key. The opening quote matters: it
    // keeps "version" from being looked for inside a longer key.
    EXPECT_LT(at("appVersion"), at("databases"));
    EXPECT_LT(at("databases"), at("exportedAt"));
    EXPECT_LT(at("homeDirectory"), at("projects"));
    EXPECT_LT(at("projects"), at("version"));
    EXPECT_EQ(text.find("\"sidebar\""), std::string::npos);
    EXPECT_NE(text.find("\"exportedAt\": \"2025-03-01T10:00:00Z\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"lastOpenedAt\": \"2025-03-02T18:05:09Z\""), std::string::npos);
    EXPECT_NE(text.find("\n  \"appVersion\""), std::string::npos);
    auto json = qm::json::parse(text);
    // A missing data file leaves the key out altogether; it isn't written as null.
    EXPECT_TRUE(json["databases"][0].contains("dataFile"));
    EXPECT_FALSE(json["databases"][1].contains("dataFile"));

    EXPECT_EQ(QMMigrationManifest::decode(text), m);

    // The sidebar gets its own round trip because the first half needs a manifest without one, to
    // show that the key is then absent from the text.
    m.sidebar = QMSidebarLayout(1, {{uuid("0A0A0A0A-0000-4000-8000-000000000001"), "Work", true, {p.id}}}, {}, {p.id});
    EXPECT_EQ(QMMigrationManifest::decode(m.encoded()), m);
}

TEST(MigrationManifest, DecodingFailures) {
    auto m = manifest();
    // A valid manifest is parsed once, and the cases below change a copy of it, so each failure
    // comes from a single alteration.
    auto json = qm::json::parse(m.encoded());

    auto withVersion = [&](int version) {
        auto j = json;
        j["version"] = version;
        j["appVersion"] = "9.1";
        return j.dump();
    };
    EXPECT_EQ(errorText([&] { QMMigrationManifest::decode(withVersion(2)); }),
              "This archive was made by a newer Quillmere (9.1). Update Quillmere, then import it.");
    // Only a version above the supported one is refused as newer. Version 0 decodes, and the
    // number is kept as read.
    EXPECT_EQ(QMMigrationManifest::decode(withVersion(0)).version, 0);
    // The archive's own version is quoted short and plain.
    for (const auto& [version, quoted] : std::vector<std::pair<std::string, std::string>>{
             {"9.1\u202e elbaliava", "9.1 elbaliava"},
             {"9.1\n\x07\x1b[31m", "9.1 [31m"},
             {std::string(100'000, '9'), std::string(40, '9') + "\u2026"}}) {
        // The app version comes from the archive, so it is cleaned before it goes into a message.
        // In the first case the direction override vanishes and one space remains; in the second
        // the newline, bell and escape together come out as one space, leaving "[31m" as plain
        // text; in the third 100,000 nines are cut to 40 and an ellipsis.
        auto j = json;
        j["version"] = 2;
        j["appVersion"] = version;
        EXPECT_EQ(errorText([&] { QMMigrationManifest::decode(j.dump()); }),
                  "This archive was made by a newer Quillmere (" + quoted + "). Update Quillmere, then import it.");
    }

    const std::string notAnArchive = "That file isn't a Quillmere migration archive.";
    for (const char* key : {"homeDirectory", "appVersion", "exportedAt", "projects", "databases", "version"}) {
        auto j = json;
        // Each of these keys is required. A manifest without "version" is not taken for an old one
        // but rejected like any other malformed file.
        j.erase(key);
        EXPECT_EQ(errorText([&] { QMMigrationManifest::decode(j.dump()); }), notAnArchive) << key;
    }
    EXPECT_EQ(errorText([&] { QMMigrationManifest::decode("{not json"); }), notAnArchive);
    auto j = json;
    j["projects"] = qm::json::Json::array({qm::json::Json::object()});  // an element without its record
    EXPECT_EQ(errorText([&] { QMMigrationManifest::decode(j.dump()); }), notAnArchive);

    qmtest::TempDir dir;
    // The folder is still empty here, so a missing manifest.json gives the same message as a
    // malformed one.
    EXPECT_EQ(errorText([&] { QMMigrationManifest::load(dir.path()); }), notAnArchive);
    qmtest::writeFile(dir / "manifest.json", m.encoded());
    EXPECT_EQ(QMMigrationManifest::load(dir.path()), m);
}

TEST(MigrationArchive, ZipAndExtractRoundTripPrivately) {
    qmtest::TempDir dir;
    const fs::path exportFolder = dir / "export";
    auto named = manifest();
    // The dump has to be named in the manifest, because extraction skips data files that it
    // doesn't list and the SQL file would then be absent from the opened folder.
    named.databases.push_back({database("6F9619FF-8B86-4011-B42D-00C04FC964FF", "shop", QMDatabaseType::postgresql),
                               "data/6F9619FF-8B86-4011-B42D-00C04FC964FF.sql"});
    qmtest::writeFile(exportFolder / "manifest.json", named.encoded());
    qmtest::writeFile(exportFolder / "preferences.json", "{}");
    qmtest::writeFile(exportFolder / "data/6F9619FF-8B86-4011-B42D-00C04FC964FF.sql", "SELECT 1;\n");
    fs::create_symlink("/etc/passwd", exportFolder / "data/stray-link");  // never stored
    const fs::path archive = dir / "out/move.zip";
    fs::create_directories(archive.parent_path());
    qmtest::writeFile(archive, "an older file in the way");

    qmtest::runAwaitable(QMMigrationArchive::zip(exportFolder, archive));
    EXPECT_EQ(permissions(archive), 0600);
    EXPECT_EQ(entriesOf(archive.parent_path()), std::vector<std::string>{"move.zip"});  // nothing left over

    const fs::path imports = dir / "state/Imports";
    fs::path opened = qmtest::runAwaitable(QMMigrationArchive::extract(archive, imports));
    // The imports folder and its parent don't exist beforehand, so extraction has to create them.
    // What it returns is a new folder directly inside, named with a UUID.
    EXPECT_EQ(opened.parent_path(), imports);
    EXPECT_TRUE(QMUUID::parse(opened.filename().string()));
    // The exact list also shows that the symbolic link put into the export folder didn't travel
    // with the archive.
    EXPECT_EQ(entriesOf(opened), (std::vector<std::string>{"data", "data/6F9619FF-8B86-4011-B42D-00C04FC964FF.sql",
                                                          "manifest.json", "preferences.json"}));
    EXPECT_EQ(QMMigrationManifest::load(opened), named);
    EXPECT_EQ(qmtest::readFile(opened / "data/6F9619FF-8B86-4011-B42D-00C04FC964FF.sql"), "SELECT 1;\n");
    // Folders are open to their owner only and files are 0600, whatever the export folder's own
    // permissions were.
    EXPECT_EQ(permissions(imports), 0700);
    EXPECT_EQ(permissions(opened), 0700);
    EXPECT_EQ(permissions(opened / "data"), 0700);
    EXPECT_EQ(permissions(opened / "manifest.json"), 0600);
}

TEST(MigrationArchive, FailedZipLeavesNoFile) {
    qmtest::TempDir dir;
    const fs::path archive = dir / "move.zip";
    qmtest::writeFile(archive, "old");
    auto text = errorText([&] { qmtest::runAwaitable(QMMigrationArchive::zip(dir / "no-such-folder", archive)); });
    // Only the prefix is compared, which leaves the wording of the underlying cause free to
    // change.
    EXPECT_TRUE(text.starts_with("Couldn't read or write the archive: ")) << text;
    // The older file at the destination doesn't survive the failure either: the directory ends up
    // empty, with neither the old archive nor a partial one.
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_EQ(entriesOf(dir.path()).size(), 0u);
}

TEST(MigrationArchive, HostileOrBrokenArchivesLeaveNothingBehind) {
    qmtest::TempDir dir;
    const fs::path imports = dir / "Imports";
    const std::string manifestText = manifest().encoded();
    struct Case {
        const char* label;
        std::vector<ZipEntry> entries;
    };
    // The optional third member of an entry is its Unix mode, which is how the cases make folders,
    // links and a fifo. For a link the content is its target, so "escape" points to the parent
    // folder and the next entry tries to write through it.
    const std::vector<Case> cases{
        {"absolute name", {{"manifest.json", manifestText}, {"/tmp/qm-zip-slip-absolute", "x"}}},
        {"parent component", {{"manifest.json", manifestText}, {"data/../../qm-zip-slip", "x"}}},
        {"parent at the start", {{"../qm-zip-slip", "x"}}},
        {"symbolic link entry", {{"data", "", S_IFDIR | 0755}, {"data/link.sql", "/etc/passwd", S_IFLNK | 0777}}},
        {"link then write through it", {{"escape", "..", S_IFLNK | 0777}, {"escape/qm-zip-slip", "x"}}},
        {"fifo entry", {{"pipe", "", S_IFIFO | 0644}}},
        {"file then same name as folder", {{"data", "x"}, {"data/a.sql", "y"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path archive = dir / "hostile.zip";
        writeZip(archive, c.entries);
        auto text = errorText([&] { QMMigrationArchive::extractSynchronously(archive, imports); });
        EXPECT_EQ(text, "That file isn't a Quillmere migration archive.");
        // Extraction works in a folder below imports, so "../qm-zip-slip", or a write through the
        // "escape" link, would land directly in imports and show up here. is_empty throws when the
        // path doesn't exist, so this also relies on imports being created even for a refused
        // archive.
        EXPECT_TRUE(fs::is_empty(imports));
        EXPECT_FALSE(fs::exists(dir / "qm-zip-slip"));
        EXPECT_FALSE(fs::exists("/tmp/qm-zip-slip-absolute"));
    }

    qmtest::writeFile(dir / "plain.txt", "not a zip at all");
    EXPECT_EQ(errorText([&] { QMMigrationArchive::extractSynchronously(dir / "plain.txt", imports); }),
              "That file isn't a Quillmere migration archive.");
    // A file that can't be opened is reported just like one that isn't a zip.
    EXPECT_EQ(errorText([&] { QMMigrationArchive::extractSynchronously(dir / "missing.zip", imports); }),
              "That file isn't a Quillmere migration archive.");
    EXPECT_TRUE(fs::is_empty(imports));
}

// A manifest naming a PostgreSQL dump for each of the ids.
QMMigrationManifest naming(const std::vector<std::string>& ids) {
    auto m = manifest();
    for (const auto& id : ids) {
        auto record = database(id.c_str(), "db", QMDatabaseType::postgresql);
        // The name is derived by the manifest code itself, so a test that wants its entry unpacked
        // must store it under exactly this name.
        m.databases.push_back({record, QMMigrationManifest::dataFileName(record)});
    }
    return m;
}

// Matches QMMigrationManifest::dataFileName only for upper-case ids. A lower-case id would produce
// an entry that the manifest doesn't name, and extraction would skip it.
std::string dataFile(const std::string& id) { return "data/" + id + ".sql"; }

const std::string idA = "6F9619FF-8B86-4011-B42D-00C04FC96401";
const std::string idB = "6F9619FF-8B86-4011-B42D-00C04FC96402";

TEST(MigrationArchive, ArchivesPastTheLimitsAreRefusedBeforeAnythingIsWritten) {
    qmtest::TempDir dir;
    const fs::path imports = dir / "Imports";
    fs::create_directories(imports);
    // Small limits keep the test quick: 4 * 1024 * 1024 is the 4194304 bytes quoted in the message
    // below, and 20 is the highest number of entries accepted.
    const QMMigrationArchive::Limits limits{4 * 1024 * 1024, 20};
    // Reports no creation date for anything, and pruning keeps what has no date.
    auto noDates = [](const fs::path&) -> std::optional<std::chrono::system_clock::time_point> { return std::nullopt; };

    // A few kilobytes whose named dumps unpack to 16 MB.
    const fs::path bomb = dir / "bomb.zip";
    writeZip(bomb, {{"manifest.json", naming({idA, idB}).encoded()}, {dataFile(idA), std::string(8 * 1024 * 1024, '\0')},
                    {dataFile(idB), std::string(8 * 1024 * 1024, '\0')}});
    // Two runs of 8 MB of zeros compress to almost nothing, so the size of the zip file gives no
    // hint of what it unpacks to.
    EXPECT_LT(fs::file_size(bomb), 100u * 1024);
    EXPECT_EQ(errorText([&] { QMMigrationArchive::extractSynchronously(bomb, imports, noDates, limits); }),
              "Couldn't read or write the archive: it unpacks to more than 4194304 bytes, more than an import takes");
    EXPECT_TRUE(fs::is_empty(imports));

    // The same bytes under names the manifest doesn't give are never written.
    const fs::path unnamed = dir / "unnamed.zip";
    writeZip(unnamed, {{"manifest.json", naming({idA}).encoded()}, {dataFile(idA), "SELECT 1;\n"},
                       {"data/a.sql", std::string(8 * 1024 * 1024, '\0')},
                       {dataFile(idB), std::string(8 * 1024 * 1024, '\0')},
                       {"junk/deep/b.bin", std::string(8 * 1024 * 1024, '\0')}});
    // Some 24 MB sit under unlisted names, yet the 4 MB limit isn't hit: skipped entries don't
    // count towards the total. idB's name has the right form but this manifest lists only idA.
    auto opened = QMMigrationArchive::extractSynchronously(unnamed, imports, noDates, limits);
    EXPECT_EQ(entriesOf(opened), (std::vector<std::string>{"data", dataFile(idA), "manifest.json"}));
    // Removed so that the later checks for an empty imports folder still mean something.
    fs::remove_all(opened);

    std::vector<ZipEntry> many{{"manifest.json", manifest().encoded()}};
    // The manifest plus 20 files makes 21 entries. None of the 20 is named by the manifest, so
    // unlike the byte total, the entry count includes files that would be skipped.
    for (int i = 0; i < 20; ++i) many.push_back({"data/" + std::to_string(i), "x"});
    const fs::path crowded = dir / "crowded.zip";
    writeZip(crowded, many);
    EXPECT_EQ(errorText([&] { QMMigrationArchive::extractSynchronously(crowded, imports, noDates, limits); }),
              "Couldn't read or write the archive: it holds 21 entries, more than the 20 an import takes");
    EXPECT_TRUE(fs::is_empty(imports));

    // Within the limits, the same kind of archive opens.
    many.pop_back();
    writeZip(crowded, many);
    opened = QMMigrationArchive::extractSynchronously(crowded, imports, noDates, limits);
    // Exactly 20 entries are accepted, so the limit is inclusive. Only the manifest is written,
    // since it names no database.
    EXPECT_EQ(entriesOf(opened), std::vector<std::string>{"manifest.json"});
    fs::remove_all(opened);

    // An archive of a few kilobytes whose directory declares 73 GB: refused
    // with the standing limits, before anything is written.
    std::vector<std::string> ids;
    // The suffix runs from 10 to 26, always two digits, which keeps the last group of the UUID at
    // twelve.
    for (int i = 0; i < 17; ++i) ids.push_back("6F9619FF-8B86-4011-B42D-00C04FC965" + std::to_string(10 + i));
    std::vector<ZipEntry> huge{{"manifest.json", naming(ids).encoded()}};
    for (const auto& id : ids) huge.push_back({dataFile(id), std::string(1 << 20, '\0')});
    const fs::path declared = dir / "declared.zip";
    writeZip(declared, huge);
    std::string bytes = qmtest::readFile(declared);
    // Overwrites the uncompressed size in the headers of the dump entries. The entry name starts
    // 30 bytes into a local header and 46 bytes into a central directory record, so testing both
    // places for "data/" serves both signatures and leaves the manifest entry alone.
    auto patch = [&](const std::string& signature, std::size_t offset) {
        for (auto at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1)) {
            if (bytes.compare(at + 30, 5, "data/") != 0 && bytes.compare(at + 46, 5, "data/") != 0) continue;
            // Sizes are stored low byte first, so this writes 0xFFFFFFF0, or 4,294,967,280. Four
            // 0xFF bytes would instead mark a ZIP64 entry whose size stands elsewhere. Seventeen
            // such entries declare about 73 GB, past the 68 GB in the expected message.
            for (int b = 0; b < 4; ++b) bytes[at + offset + b] = static_cast<char>(b == 0 ? 0xF0 : 0xFF);
        }
    };
    patch(std::string("PK\x03\x04", 4), 22);  // local headers
    patch(std::string("PK\x01\x02", 4), 24);  // the central directory
    qmtest::writeFile(declared, bytes);
    EXPECT_EQ(errorText([&] { QMMigrationArchive::extractSynchronously(declared, imports); }),
              "Couldn't read or write the archive: it unpacks to more than 68 GB, more than an import takes");
    EXPECT_TRUE(fs::is_empty(imports));

    // The standing limits are generous but finite.
    EXPECT_GE(QMMigrationArchive::Limits{}.totalBytes, 16ULL * 1024 * 1024 * 1024);
    EXPECT_GE(QMMigrationArchive::Limits{}.entries, 10'000u);
}

TEST(MigrationArchive, TheManifestIsReadBeforeAnythingIsWritten) {
    qmtest::TempDir dir;
    const fs::path imports = dir / "Imports";
    auto newer = manifest();
    newer.version = 2;
    newer.appVersion = "9.0";
    const std::string notAnArchive = "That file isn't a Quillmere migration archive.";
    // In turn: no manifest at all, a manifest without its required keys, a manifest that isn't at
    // the top level of the archive, and a well-formed one from a newer version, which keeps its
    // own message.
    const std::vector<std::pair<std::vector<ZipEntry>, std::string>> cases{
        {{{"data/" + idA + ".sql", std::string(1 << 20, 'x')}}, notAnArchive},
        {{{"manifest.json", "{}"}, {"data/" + idA + ".sql", "x"}}, notAnArchive},
        {{{"sub/manifest.json", manifest().encoded()}}, notAnArchive},
        {{{"manifest.json", newer.encoded()}, {"data/" + idA + ".sql", "x"}},
         "This archive was made by a newer Quillmere (9.0). Update Quillmere, then import it."},
    };
    for (const auto& [entries, expected] : cases) {
        const fs::path archive = dir / "a.zip";
        writeZip(archive, entries);
        EXPECT_EQ(errorText([&] { QMMigrationArchive::extractSynchronously(archive, imports); }), expected);
        // Either state is accepted, because a refusal may come before the imports folder has been
        // created.
        EXPECT_TRUE(!fs::exists(imports) || fs::is_empty(imports));
    }
}

TEST(MigrationArchive, ADiskWithoutRoomIsSaidAsSuch) {
    qmtest::TempDir dir;
    auto noDates = [](const fs::path&) -> std::optional<std::chrono::system_clock::time_point> { return std::nullopt; };
    const fs::path archive = dir / "a.zip";
    writeZip(archive, {{"manifest.json", naming({idA}).encoded()}, {dataFile(idA), std::string(3'000'000, 'x')}});

    // What the entries declare is weighed against the free space before anything is written.
    const fs::path imports = dir / "Imports";
    // Stands in for the free space lookup. The message counts in decimal units, so 1'000'000 bytes
    // read as "1 MB".
    auto oneMegabyte = [](const fs::path&) -> std::optional<std::uint64_t> { return 1'000'000; };
    const std::string text =
        errorText([&] { QMMigrationArchive::extractSynchronously(archive, imports, noDates, {}, oneMegabyte); });
    // The dump alone is 3,000,000 bytes and the manifest adds a little, so only the leading digit
    // of the need is compared.
    EXPECT_TRUE(text.starts_with("Couldn't read or write the archive: not enough space to unpack it: it needs 3")) << text;
    EXPECT_NE(text.find("and 1 MB is free."), std::string::npos) << text;
    EXPECT_TRUE(fs::is_empty(imports));

    // A disk that fills up while unpacking: a small file system of its own.
    const fs::path small = dir / "small";
    fs::create_directories(small);
    // Mounting usually needs elevated rights. Without them the rest of the test is skipped, but
    // the checks above have already run.
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "a small file system needs the right to mount one";
    // Declared after the temporary directory, so it is destroyed first and the mount is gone
    // before the directory is cleaned up. MNT_DETACH lets the unmount go through even if something
    // still holds the file system open.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    // Claims 1 TB free so that the check up front passes and the 3 MB dump really runs into the
    // end of the 1 MB file system.
    auto plenty = [](const fs::path&) -> std::optional<std::uint64_t> { return 1ULL << 40; };
    const std::string full =
        errorText([&] { QMMigrationArchive::extractSynchronously(archive, small / "Imports", noDates, {}, plenty); });
    // A write that fails halfway is reported with the same opening words as the check up front,
    // and the partly unpacked folder is removed again.
    EXPECT_TRUE(full.starts_with("Couldn't read or write the archive: not enough space to unpack it: it needs 3")) << full;
    EXPECT_TRUE(fs::is_empty(small / "Imports"));
    // Without the stand-in, the real free space refuses it before writing.
    const std::string told = errorText([&] { QMMigrationArchive::extractSynchronously(archive, small / "Imports"); });
    EXPECT_NE(told.find("is free."), std::string::npos) << told;
    EXPECT_TRUE(fs::is_empty(small / "Imports"));
}

TEST(MigrationArchive, ExtractionPrunesFoldersOlderThanADay) {
    qmtest::TempDir dir;
    const fs::path imports = dir / "Imports";
    fs::create_directories(imports / "old/data");
    fs::create_directories(imports / "young");
    qmtest::writeFile(imports / "old-file", "x");
    qmtest::writeFile(imports / "undated", "x");
    const auto now = std::chrono::system_clock::now();
    // The two ages of 25 and 23 hours sit on either side of the one-day cutoff. "undated" is left
    // out on purpose.
    std::map<std::string, std::chrono::system_clock::time_point> created{
        {"old", now - std::chrono::hours(25)},
        {"old-file", now - std::chrono::hours(48)},
        {"young", now - std::chrono::hours(23)},
    };
    // Looks dates up by file name alone. The freshly extracted folder isn't in the map either, so
    // it counts as undated and stays.
    auto creationDate = [&](const fs::path& p) -> std::optional<std::chrono::system_clock::time_point> {
        auto it = created.find(p.filename().string());
        if (it == created.end()) return std::nullopt;
        return it->second;
    };
    const fs::path archive = dir / "a.zip";
    writeZip(archive, {{"manifest.json", manifest().encoded()}});
    auto opened = QMMigrationArchive::extractSynchronously(archive, imports, creationDate);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(imports)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // "old" had a subfolder, so pruning removes whole trees, and "old-file" shows that plain files
    // go as well. An entry without a known date is kept rather than guessed to be old.
    std::vector<std::string> expected{opened.filename().string(), "undated", "young"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}
