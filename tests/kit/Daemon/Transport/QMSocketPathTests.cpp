/*
 * Checks where the daemon's socket is placed and how a program file is fingerprinted. A state
 * folder whose socket path comes to 103 bytes keeps the socket inside it, while one byte more
 * moves it to a name hashed from the folder. The environment is set through scoped helpers, so the
 * expected paths follow from values the tests choose.
 */
#include "Daemon/Process/QMDaemonBuild.hpp"
#include "Daemon/Transport/QMSocketPath.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace {

// Six digest bytes give 12 hex digits. Each snprintf call also writes a terminating null that the
// next call overwrites; the last one lands in hex[12], hence 13 bytes.
std::string hexPrefix(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    char hex[13];
    for (int i = 0; i < 6; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return std::string(hex, 12);
}

}  // namespace

TEST(QMSocketPathTests, LongStateFoldersFallBackToAHashedNameInTheRuntimeFolder) {
    qmtest::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4242");
    // "/" + folder + "/daemon.sock": pick folder lengths giving 103 and 104 bytes.
    const std::string suffix = "/daemon.sock";
    // The suffix has 12 characters, so the slash and 90 letters make a folder of 91, and 91 + 12 =
    // 103.
    std::string folder103 = "/" + std::string(103 - 1 - suffix.size(), 'a');
    std::string folder104 = folder103 + "b";
    EXPECT_EQ(QMSocketPath::path(folder103), folder103 + suffix);
    EXPECT_EQ((folder103 + suffix).size(), 103u);

    auto fallback = QMSocketPath::path(folder104);
    // The hash covers the folder with its trailing slash, so both spellings of a folder share one
    // name.
    EXPECT_EQ(fallback, "/run/user/4242/quillmere-" + hexPrefix(folder104 + "/") + ".sock");
    // A trailing slash on the folder changes nothing.
    EXPECT_EQ(QMSocketPath::path(folder104 + "/"), fallback);
    EXPECT_EQ(QMSocketPath::fallbackPath(folder104 + "/"), fallback);
}

TEST(QMSocketPathTests, WithoutARuntimeFolderTheFallbackIsAPrivateFolderOfThisUser) {
    qmtest::TempDir tmp;
    qmtest::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    qmtest::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    auto folder = tmp.path().string() + "/quillmere-" + std::to_string(::geteuid()) + "/";
    EXPECT_EQ(QMSocketPath::temporaryFolder(), folder);
    auto socket = QMSocketPath::fallbackPath("/some/state/");
    EXPECT_EQ(socket, folder + "quillmere-" + hexPrefix("/some/state/") + ".sock");

    QMSocketPath::prepareFolder(socket);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Opened up to others, or a link planted by somebody: refused.
    ::chmod(folder.c_str(), 0777);
    EXPECT_THROW(QMSocketPath::prepareFolder(socket), std::system_error);
    std::filesystem::remove(folder);
    // The trailing slash is cut off because a link cannot be created under a name ending in one.
    std::filesystem::create_directory_symlink(tmp.path(), folder.substr(0, folder.size() - 1));
    EXPECT_THROW(QMSocketPath::prepareFolder(socket), std::system_error);
}

TEST(QMSocketPathTests, StateFolderOverrideMovesTheDefaultPath) {
    qmtest::TempStateDir state;
    EXPECT_EQ(QMSocketPath::defaultPath(), (state.path() / "state" / "daemon.sock").string());
}

TEST(QMDaemonBuildTests, FingerprintIsModificationTimeAndSizeOfTheFileALinkNames) {
    qmtest::TempDir dir;
    auto file = dir / "quillmered";
    qmtest::writeFile(file, std::string(1234, 'x'));
    // The extra 0.9 seconds must be dropped, not rounded up to 1700000001.
    struct timespec times[2] = {{1700000000, 900000000}, {1700000000, 900000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(QMDaemonBuild::fingerprint(file), "1700000000-1234");

    // A link's own size is the length of its target path, so 1234 shows the link was followed.
    std::filesystem::create_symlink(file, dir / "link");
    EXPECT_EQ(QMDaemonBuild::fingerprint(dir / "link"), "1700000000-1234");
    EXPECT_EQ(QMDaemonBuild::fingerprint(dir / "missing"), "0-0");

    // The running program: the file behind /proc/self/exe.
    auto exe = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(QMDaemonBuild::current(), QMDaemonBuild::fingerprint(exe));
    EXPECT_NE(QMDaemonBuild::current(), "0-0");
}
