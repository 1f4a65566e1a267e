// Installs from a test-owned HTTP server on 127.0.0.1.

#include "Services/Databases/Downloads/QMServiceDownloader.hpp"

#include "QMArchiveServerSupport.hpp"
#include "QMTestAsync.hpp"
#include "QMTestSupport.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Downloads/QMArchiveDownload.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using Kind = QMServiceDownloadError::Kind;

// Holds one server, one downloader and one state folder for each test. A test usually makes a
// definition with entry(), spoils at most a field or two of it, and passes it to install() or
// failure().
class DownloaderTest : public ::testing::Test {
protected:
    // Serves the archive and returns a definition that matches it, checksum included, so a test
    // that expects a failure has to bring about its cause itself. A second call with the same id
    // replaces what the server sends for it.
    QMServiceDefinition entry(const std::string& id, const std::string& archive,
                              QMArchiveFormat format = QMArchiveFormat::tarGZ) {
        server.serve("/" + id + ".tar.gz", {200, archive, true});
        QMServiceDefinition definition;
        definition.id = id;
        definition.type = QMDatabaseType::redis;
        definition.version = "7";
        definition.downloadURL = server.url("/" + id + ".tar.gz");
        definition.checksum = qmtest::sha256(archive);
        // No archive in these tests holds "missing", so the successful installs also show that a
        // listed binary which isn't there doesn't fail them.
        definition.binaryNames = {"prog", "missing"};
        definition.archiveFormat = format;
        return definition;
    }

    fs::path install(const QMServiceDefinition& definition) {
        // Values are appended and never cleared, so after several installs in one test the list
        // holds the reports of all of them.
        return qmtest::runAwaitable(downloader.install(definition, [&](double value) { progress.push_back(value); }));
    }

    // The error an install ends with.
    QMServiceDownloadError failure(const QMServiceDefinition& definition) {
        // Only the downloader's own error type is caught; any other exception leaves this method
        // and fails the test.
        try {
            install(definition);
        } catch (const QMServiceDownloadError& error) {
            return error;
        }
        // ADD_FAILURE doesn't return from the method, so the error below is there just to give the
        // caller a value; the test has failed already.
        ADD_FAILURE() << "the install of " << definition.id << " did not fail";
        return QMServiceDownloadError::refused("");
    }

    // Returns the archive's bytes and not a path, so the result doesn't depend on the temporary
    // folder, which ends with this call.
    static std::string programFolder(const std::string& content) {
        qmtest::TempDir folder("qm-engine");
        qmtest::writeFile(folder / "bin" / "prog", content);
        qmtest::writeFile(folder / "share" / "readme", "hi");
        return qmtest::makeArchive(folder.path());
    }

    qmtest::TempStateDir state;
    qmtest::ArchiveServer server;
    QMServiceDownloader downloader;
    std::vector<double> progress;
    // Members are initialised in the order they are declared, so the support directory is asked
    // for only after state has been set up. Moving this above state would break that order.
    fs::path services = QMSupportDirectory::url() / "services";
};

TEST_F(DownloaderTest, InstallsAVerifiedArchiveAndReplacesItOnReinstall) {
    auto definition = entry("redis-7", programFolder("#!/bin/sh\necho one\n"));
    for (auto& c : definition.checksum) c = static_cast<char>(std::toupper(c));  // upper case is accepted
    const fs::path folder = install(definition);
    EXPECT_EQ(folder, QMSupportDirectory::url() / "services" / "redis-7");
    EXPECT_EQ(downloader.installPath("redis-7"), folder);
    EXPECT_EQ(qmtest::readFile(folder / "bin" / "prog"), "#!/bin/sh\necho one\n");
    EXPECT_EQ(qmtest::readFile(folder / "share" / "readme"), "hi");
    struct stat info {};
    ASSERT_EQ(::stat((folder / "bin" / "prog").c_str(), &info), 0);
    // The mask keeps the permission bits alone, as st_mode also carries the file type.
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_FALSE(fs::exists(QMSupportDirectory::url() / "downloads" / "redis-7.tar.gz"));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);

    qmtest::TempDir second("qm-engine");
    qmtest::writeFile(second / "bin" / "prog", "two");
    install(entry("redis-7", qmtest::makeArchive(second.path())));
    EXPECT_EQ(qmtest::readFile(folder / "bin" / "prog"), "two");
    EXPECT_FALSE(fs::exists(folder / "share")) << "the earlier install is replaced, not merged";

    downloader.uninstall("redis-7");
    EXPECT_FALSE(fs::exists(folder));
    // Removing an id that is no longer installed is not an error, so uninstall can be repeated.
    EXPECT_NO_THROW(downloader.uninstall("redis-7"));
    EXPECT_FALSE(downloader.installPath("redis-7"));
}

TEST_F(DownloaderTest, ReportsProgressAsPromised) {
    const std::string body(100000, 'x');
    server.serve("/known", {200, body, true});
    server.serve("/unknown", {200, std::string(3 * 65536 + 10, 'y'), false});
    // A report comes with each full 65536 bytes, and a last 1 at the end. 100000 announced bytes
    // pass one mark, giving 0.65536 and then 1. The chunked body of 3 * 65536 + 10 bytes passes
    // three marks, each reported as 0 because the total is unknown, and then 1.
    for (const auto& [path, expected] : std::vector<std::pair<std::string, std::vector<double>>>{
             {"/known", {65536.0 / 100000.0, 1.0}}, {"/unknown", {0, 0, 0, 1}}}) {
        std::vector<double> seen;
        QMDownloadProgress reporter([&](double value) { seen.push_back(value); });
        qmtest::TempDir scratch;
        const auto outcome = QMArchiveDownload::fetch(server.url(path), scratch / "file", reporter, true);
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(seen, expected) << path;
    }
}

TEST(QMDownloadProgress, Sequences) {
    struct Case {
        const char* title;
        std::int64_t announced;
        std::vector<std::int64_t> chunks;
        std::vector<double> reports;
    };
    // Marks lie at multiples of 65536 of the running total, not of a single chunk. With 262144
    // announced, a first chunk of 200000 passes the marks at 65536, 131072 and 196608 (0.25, 0.5,
    // 0.75); the next 62144 reach 262144 and report 1, and finish() adds another 1. In the
    // 100000-byte case 4096 + 61440 reach the first mark exactly, and the remaining 34464 reach no
    // second one.
    const Case cases[] = {
        {"no length", -1, {65536, 65536, 100}, {0, 0, 1}},
        {"a length below 1 counts as none", 0, {131072}, {0, 0, 1}},
        {"several marks in one chunk", 262144, {200000, 62144}, {0.25, 0.5, 0.75, 1, 1}},
        {"an overrun stays at 1", 65536, {65536 * 3}, {1, 1, 1, 1}},
        {"the 100,000-byte body", 100000, {4096, 61440, 34464}, {0.65536, 1}},
        {"nothing at all", 10, {}, {1}},
    };
    for (const auto& c : cases) {
        std::vector<double> seen;
        QMDownloadProgress progress([&](double value) { seen.push_back(value); });
        progress.expect(c.announced);
        for (auto chunk : c.chunks) progress.received(chunk);
        progress.finish();
        EXPECT_EQ(seen, c.reports) << c.title;
    }
}

TEST_F(DownloaderTest, DownloadAndChecksumFailures) {
    auto definition = entry("pg-missing", "irrelevant");
    // The server has no route for this path and answers 404, so the transfer itself completes and
    // the status is what makes the install fail.
    definition.downloadURL = server.url("/nowhere.tar.gz");
    auto error = failure(definition);
    EXPECT_EQ(error.kind(), Kind::downloadFailed);
    EXPECT_EQ(std::string(error.what()), "Failed to download service: pg-missing");
    EXPECT_FALSE(fs::exists(services / "pg-missing"));
    EXPECT_FALSE(fs::exists(QMSupportDirectory::url() / "downloads" / "pg-missing.tar.gz"));

    auto tampered = entry("pg-tampered", "the real bytes");
    // 16 + 48 characters make 64 hex digits, so the value passes as a well-formed checksum and the
    // failure comes from comparing it with the digest. The message shows its first eight
    // characters in the case they were given in.
    tampered.checksum = "ABCDEF0123456789" + std::string(48, '0');
    error = failure(tampered);
    EXPECT_EQ(error.kind(), Kind::checksumMismatch);
    EXPECT_EQ(std::string(error.what()), "Checksum verification failed. Expected ABCDEF01..., got " +
                                             qmtest::sha256("the real bytes").substr(0, 8) + "...");
    EXPECT_FALSE(fs::exists(services / "pg-tampered"));
    // A download that failed its check is not kept.
    EXPECT_FALSE(fs::exists(QMSupportDirectory::url() / "downloads" / "pg-tampered.tar.gz"));

    // The checksum made by entry() matches these bytes, so they pass verification and fail only
    // when tar reads them; 2 is tar's exit status for a fatal error.
    auto notAnArchive = entry("pg-garbage", "not a tar file");
    error = failure(notAnArchive);
    EXPECT_EQ(error.kind(), Kind::extractionFailed);
    EXPECT_EQ(std::string(error.what()), "Failed to extract archive (exit code 2)");
    EXPECT_FALSE(fs::exists(QMSupportDirectory::url() / "downloads" / "pg-garbage.tar.gz"));
}

TEST_F(DownloaderTest, RefusesUnsafeEntriesBeforeFetchingAnything) {
    auto noChecksum = entry("x1", "a");
    noChecksum.checksum = "";
    auto shortChecksum = entry("x2", "a");
    shortChecksum.checksum = "abc";
    auto plainHTTP = entry("x3", "a");
    plainHTTP.downloadURL = "http://downloads.example.com/x3.tar.gz";
    auto dotdot = entry("..", "a");
    auto slash = entry("a/b", "a");
    auto image = entry("x4", "a", QMArchiveFormat::dmg);
    // Each definition differs from an installable one in a single respect. Plain HTTP is refused
    // in x3 because of its host: the other tests install over plain HTTP from 127.0.0.1.
    const std::pair<QMServiceDefinition, Kind> cases[] = {
        {noChecksum, Kind::refused}, {shortChecksum, Kind::refused}, {plainHTTP, Kind::refused},
        {dotdot, Kind::refused},     {slash, Kind::refused},         {image, Kind::unavailable},
    };
    for (const auto& [definition, kind] : cases) {
        const auto error = failure(definition);
        EXPECT_EQ(error.kind(), kind) << definition.id;
        EXPECT_FALSE(std::string(error.what()).empty());
    }
    EXPECT_EQ(server.requests(), 0);
    EXPECT_FALSE(fs::exists(services));

    // Joined to the services folder, ".." would name its parent, and "." or an empty id the folder
    // itself, so removing them would take far more than one install. The state folder is checked
    // below for that reason.
    EXPECT_THROW(downloader.uninstall(".."), QMServiceDownloadError);
    EXPECT_THROW(downloader.uninstall("."), QMServiceDownloadError);
    EXPECT_THROW(downloader.uninstall(""), QMServiceDownloadError);
    EXPECT_FALSE(downloader.installPath(".."));
    EXPECT_TRUE(fs::exists(state.path()));

    for (const char* url : {"http://127.0.0.1:1/a", "http://[::1]:1/a", "http://LOCALHOST/a", "http://127.9.9.9/a"})
        EXPECT_TRUE(QMArchiveDownload::isLoopbackURL(url)) << url;
    for (const char* url : {"http://example.com/a", "http://127.0.0.1.example.com/a", "ftp://127.0.0.1/a", "nonsense"})
        EXPECT_FALSE(QMArchiveDownload::isLoopbackURL(url)) << url;
}

TEST_F(DownloaderTest, RefusesArchivesThatReachOutsideTheirFolder) {
    qmtest::TempDir work("qm-evil");
    qmtest::writeFile(work / "inner" / "x", "x");
    qmtest::writeFile(work / "evil", "evil");
    const auto climbing = work / "climb.tar.gz";
    // makeArchive() packs only what is inside a folder, so tar is run here directly. Without P it
    // would strip the leading "../" from the member name, and the archive would no longer climb
    // out.
    ASSERT_EQ(std::system(("cd '" + (work / "inner").string() + "' && /usr/bin/tar -czPf '" + climbing.string() +
                           "' x ../evil 2>/dev/null")
                              .c_str()),
              0);
    auto error = failure(entry("climb", qmtest::readFile(climbing)));
    EXPECT_EQ(error.kind(), Kind::refused);
    EXPECT_NE(std::string(error.what()).find("../evil"), std::string::npos) << error.what();

    qmtest::TempDir linked("qm-evil");
    qmtest::writeFile(linked / "bin" / "ok", "ok");
    // One link leads out of the install and the other, "inside", stays within bin. The error has
    // to name bin/prog, the entry's path without the top-level "pkg" folder.
    fs::create_symlink("/etc", linked / "bin" / "prog");
    fs::create_symlink("ok", linked / "bin" / "inside");
    error = failure(entry("linked", qmtest::makeArchive(linked.path())));
    EXPECT_EQ(error.kind(), Kind::refused);
    // The error names the link's entry, not the place it points at.
    EXPECT_NE(std::string(error.what()).find("(bin/prog)"), std::string::npos) << error.what();
    EXPECT_EQ(std::string(error.what()).find("etc"), std::string::npos) << error.what();
    EXPECT_FALSE(fs::exists(QMSupportDirectory::url() / "downloads" / "linked.tar.gz"));
    // The loop below also needs the services folder to exist, since directory_iterator throws on a
    // missing one.
    EXPECT_FALSE(fs::exists(services / "linked"));
    // Nothing of either archive was left behind.
    for (const auto& item : fs::directory_iterator(services)) ADD_FAILURE() << item.path();
}

TEST_F(DownloaderTest, BuildsFromSourceAndKeepsTheOldInstallWhenTheBuildFails) {
    qmtest::TempDir source("qm-src");
    // The build leaves its program in src/prog, and the install is expected to have it in
    // bin/prog.
    qmtest::writeFile(source / "Makefile", "all:\n\tmkdir -p src && printf built > src/prog\n");
    const fs::path folder = install(entry("redis-src", qmtest::makeArchive(source.path()), QMArchiveFormat::sourceTarGZ));
    EXPECT_EQ(qmtest::readFile(folder / "bin" / "prog"), "built");
    EXPECT_FALSE(fs::exists(folder / "bin" / "missing"));

    qmtest::TempDir broken("qm-src");
    qmtest::writeFile(broken / "Makefile", "all:\n\texit 2\n");
    // The id is that of the install above, so a build that failed after the old folder was removed
    // would show in the read of bin/prog below. The status 2 is the one make itself exits with
    // when a recipe fails.
    const auto error = failure(entry("redis-src", qmtest::makeArchive(broken.path()), QMArchiveFormat::sourceTarGZ));
    EXPECT_EQ(error.kind(), Kind::extractionFailed);
    EXPECT_EQ(error.status(), 2);
    EXPECT_EQ(qmtest::readFile(folder / "bin" / "prog"), "built");
    for (const auto& item : fs::directory_iterator(QMSupportDirectory::url() / "downloads"))
        EXPECT_FALSE(item.path().filename().string().starts_with("build-")) << item.path();
}

}  // namespace

namespace {

TEST_F(DownloaderTest, LinksEntriesOfThisSystemsPackagesWithoutDownloading) {
    // No checksum is set and nothing is served: for a linked entry the binary is looked up in
    // linkFolders and a symlink to it is put in bin. The machine running the test therefore needs
    // /usr/bin/tar. Progress is the single value 1, as there are no bytes to count.
    QMServiceDefinition definition;
    definition.id = "tools-linked";
    definition.type = QMDatabaseType::redis;
    definition.downloadURL = "https://packages.debian.org/bookworm/tar";
    definition.binaryNames = {"tar"};
    definition.archiveFormat = QMArchiveFormat::linked;
    definition.linkFolders = std::vector<std::string>{"/usr/bin"};
    const auto folder = install(definition);
    EXPECT_EQ(fs::read_symlink(folder / "bin" / "tar"), "/usr/bin/tar");
    EXPECT_EQ(progress, std::vector<double>{1.0});
    EXPECT_EQ(server.requests(), 0);
}

}  // namespace
