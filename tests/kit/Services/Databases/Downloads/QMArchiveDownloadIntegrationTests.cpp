// The transfer itself, against a test-owned HTTP server on 127.0.0.1: what
// lands in the file and the digest computed on the way, for bodies around the
// block size the body is handled in, and what a failed transfer leaves.

#include "Services/Databases/Downloads/QMArchiveDownload.hpp"

#include "QMArchiveServerSupport.hpp"
#include "QMTestAsync.hpp"
#include "QMTestSupport.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Downloads/QMServiceDownloader.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <random>

namespace {

namespace fs = std::filesystem;
constexpr std::size_t block = QMArchiveDownload::blockSize;

// Bytes that differ from block to block, so a block written or hashed twice,
// out of order or not at all changes the file and the digest.
std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

// A route that sends `bytes` as they are and closes the connection.
qmtest::ArchiveServer::Route raw(std::string bytes) {
    qmtest::ArchiveServer::Route route;
    route.raw = std::move(bytes);
    return route;
}

QMArchiveDownload::Outcome fetch(const std::string& url, const fs::path& file) {
    QMDownloadProgress quiet([](double) {});
    return QMArchiveDownload::fetch(url, file, quiet, true);
}

TEST(QMArchiveDownload, WritesAndHashesBodiesOfEverySizeExactly) {
    qmtest::ArchiveServer server;
    qmtest::TempDir scratch;
    const std::size_t sizes[] = {0, 1, block - 1, block, block + 1, 3 * block + 17,
                                 // more blocks than are ever in flight at once, so they are used again
                                 40 * block + 5};
    for (const std::size_t size : sizes) {
        const std::string body = noise(size, static_cast<unsigned>(size));
        for (const bool announced : {true, false}) {
            const std::string path = "/" + std::to_string(size) + (announced ? "-known" : "-chunked");
            server.serve(path, {200, body, announced});
            const fs::path file = scratch / "archive";
            const auto outcome = fetch(server.url(path), file);
            SCOPED_TRACE(path);
            EXPECT_EQ(outcome.status, 200);
            EXPECT_EQ(outcome.bytes, static_cast<std::int64_t>(size));
            EXPECT_EQ(outcome.sha256, qmtest::sha256(body));
            ASSERT_TRUE(fs::exists(file));
            EXPECT_TRUE(qmtest::readFile(file) == body) << "the file differs from the body";
        }
    }
}

TEST(QMArchiveDownload, KeepsOnlyWhatTheServerAnnouncedOfALongerBody) {
    qmtest::ArchiveServer server;
    qmtest::TempDir scratch;
    const std::string body = noise(2 * block + 3, 7);
    server.serve("/long", raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body + "and then some more"));
    const auto outcome = fetch(server.url("/long"), scratch / "archive");
    EXPECT_EQ(outcome.sha256, qmtest::sha256(body));
    EXPECT_TRUE(qmtest::readFile(scratch / "archive") == body);
}

TEST(QMArchiveDownload, ABodyCutShortFailsAndLeavesNoFile) {
    qmtest::ArchiveServer server;
    qmtest::TempDir scratch;
    const std::string part = noise(block + 5, 3);
    const std::pair<const char*, std::string> cases[] = {
        {"/short", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(3 * block) + "\r\n\r\n" + part},
        {"/short-chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                               [&] {
                                   char size[32];
                                   std::snprintf(size, sizeof size, "%zx\r\n", part.size());
                                   return std::string(size);
                               }() +
                               part + "\r\n"},
    };
    for (const auto& [path, bytes] : cases) {
        server.serve(path, raw(bytes));
        const fs::path file = scratch / "archive";
        EXPECT_THROW(fetch(server.url(path), file), std::runtime_error) << path;
        EXPECT_FALSE(fs::exists(file)) << path;
    }

    // Through an install: the error passes through and no archive stays.
    qmtest::TempStateDir state;
    QMServiceDefinition definition;
    definition.id = "cut-short";
    definition.type = QMDatabaseType::redis;
    definition.version = "7";
    definition.downloadURL = server.url("/short");
    definition.checksum = qmtest::sha256(part);
    QMServiceDownloader downloader;
    try {
        qmtest::runAwaitable(downloader.install(definition, [](double) {}));
        ADD_FAILURE() << "the install of a body cut short succeeded";
    } catch (const QMServiceDownloadError& error) {
        ADD_FAILURE() << "unexpected " << error.what();
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(fs::exists(QMSupportDirectory::url() / "downloads" / "cut-short.tar.gz"));
    EXPECT_FALSE(fs::exists(QMSupportDirectory::url() / "services" / "cut-short"));
}

// A transfer that fails is told in this program's words; what curl said of it
// (addresses, ports, its own terms) goes to the log alone.
TEST(QMArchiveDownload, TransferFailuresAreToldInOwnWords) {
    qmtest::ArchiveServer server;
    qmtest::TempDir scratch;
    server.serve("/short", raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"));
    server.serve("/garbage", raw("no reply of HTTP\r\n\r\n"));
    const std::string refused = "http://127.0.0.1:" + std::to_string(qmtest::freeTCPPort()) + "/engine.tar.gz";
    struct Case {
        const char* name;
        std::string url;
        std::string words;
        std::string curlSays;  // in the log only
    };
    const Case cases[] = {
        {"nothing listening", refused, "it couldn't be connected to.", "127.0.0.1"},
        {"body cut short", server.url("/short"), "the connection ended before its whole reply came.", "bytes"},
        {"a reply that is no HTTP", server.url("/garbage"), "its reply couldn't be read.", "HTTP/0.9"},
        {"another scheme", "ftp://127.0.0.1/engine.tar.gz", "its address isn't a web address that can be reached.",
         "ftp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string failure;
        testing::internal::CaptureStderr();
        try {
            fetch(c.url, scratch / "archive");
        } catch (const std::runtime_error& error) {
            failure = error.what();
        }
        const std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_EQ(failure, "Couldn't download the engine from its server: " + c.words);
        EXPECT_NE(logged.find("engine download: "), std::string::npos) << logged;
        EXPECT_NE(logged.find(c.curlSays), std::string::npos) << logged;
        EXPECT_FALSE(fs::exists(scratch / "archive"));
    }
}

// A write that fails in the middle of the body (the file may grow no larger
// than the limit set here) ends the transfer there and removes what was
// written.
TEST(QMArchiveDownload, AWriteFailingMidStreamEndsTheTransferAndLeavesNoFile) {
    qmtest::ArchiveServer server;
    qmtest::TempDir scratch;
    server.serve("/big", {200, noise(20 * block, 11), true});

    struct FileSizeLimit {
        rlimit before{};
        void (*handler)(int);
        explicit FileSizeLimit(rlim_t bytes) : handler(std::signal(SIGXFSZ, SIG_IGN)) {
            ::getrlimit(RLIMIT_FSIZE, &before);
            rlimit limited = before;
            limited.rlim_cur = bytes;
            ::setrlimit(RLIMIT_FSIZE, &limited);
        }
        ~FileSizeLimit() {
            ::setrlimit(RLIMIT_FSIZE, &before);
            std::signal(SIGXFSZ, handler);
        }
    };
    const fs::path file = scratch / "archive";
    std::string failure;
    {
        FileSizeLimit limit(3 * block + 100);
        try {
            fetch(server.url("/big"), file);
        } catch (const std::system_error& error) {
            failure = error.what();
        }
    }
    EXPECT_NE(failure.find("Couldn't write " + file.string()), std::string::npos) << failure;
    EXPECT_FALSE(fs::exists(file));

    // The next transfer of the same file is unaffected.
    const auto outcome = fetch(server.url("/big"), file);
    EXPECT_EQ(outcome.sha256, qmtest::sha256(noise(20 * block, 11)));
}

// The digest decides the install for bodies on either side of a block's end:
// the right one lets the body through to unpacking (where these bytes, no
// archive, fail), any other is refused before anything is unpacked.
TEST(QMArchiveDownload, TheDigestIsCheckedBeforeUnpackingAtBlockBoundaries) {
    qmtest::ArchiveServer server;
    qmtest::TempStateDir state;
    QMServiceDownloader downloader;
    for (const std::size_t size : {block, block + 1, 5 * block - 1}) {
        const std::string body = noise(size, static_cast<unsigned>(size) + 1);
        const std::string path = "/" + std::to_string(size) + ".tar.gz";
        server.serve(path, {200, body, true});
        QMServiceDefinition definition;
        definition.id = "engine-" + std::to_string(size);
        definition.type = QMDatabaseType::redis;
        definition.version = "7";
        definition.downloadURL = server.url(path);
        for (const bool right : {true, false}) {
            std::string flipped = body;
            flipped[size / 2] ^= 1;
            definition.checksum = qmtest::sha256(right ? body : flipped);
            try {
                qmtest::runAwaitable(downloader.install(definition, [](double) {}));
                ADD_FAILURE() << size << " bytes were installed";
            } catch (const QMServiceDownloadError& error) {
                using Kind = QMServiceDownloadError::Kind;
                EXPECT_EQ(error.kind(), right ? Kind::extractionFailed : Kind::checksumMismatch)
                    << size << ": " << error.what();
                if (!right) {
                    EXPECT_EQ(std::string(error.what()), "Checksum verification failed. Expected " +
                                                             definition.checksum.substr(0, 8) + "..., got " +
                                                             qmtest::sha256(body).substr(0, 8) + "...");
                }
            }
            EXPECT_FALSE(fs::exists(QMSupportDirectory::url() / "services" / definition.id));
        }
    }
}

}  // namespace
