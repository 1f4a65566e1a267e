/*
 * Turns a state folder into a socket path and readies the folder that will hold the socket. path()
 * keeps the socket inside the state folder while the name is short enough, and otherwise hashes
 * the folder into a short name under a temporary folder. That fallback also depends on
 * XDG_RUNTIME_DIR, TMPDIR and the effective user id, so two processes meet there only when these
 * agree.
 */
#include "Daemon/Transport/QMSocketPath.hpp"

#include "Core/QMSupportDirectory.hpp"

#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace {

std::string withTrailingSlash(std::string path) {
    if (path.empty() || path.back() != '/') path.push_back('/');
    return path;
}

// Stops at one character, so the root folder "/" stays intact.
std::string stripTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::string QMSocketPath::defaultPath() { return path(QMSupportDirectory::url()); }

std::string QMSocketPath::shipping() { return path(QMSupportDirectory::shippingURL()); }

std::string QMSocketPath::path(const std::filesystem::path& stateDirectory) {
    std::string folder = stripTrailingSlash(stateDirectory.string());
    std::string candidate = (std::filesystem::path(folder) / "daemon.sock").string();
    // A path of 103 bytes is kept; one of 104 takes the fallback.
    if (candidate.size() < maximumLength) return candidate;
    // The hashed text ends in exactly one slash, so "/a/b" and "/a/b/" give the same socket name.
    return fallbackPath(withTrailingSlash(folder));
}

std::string QMSocketPath::fallbackPath(const std::string& statePath) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(statePath.data()), statePath.size(), digest);
    char hex[13];
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands in hex[12].
    for (int i = 0; i < 6; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return temporaryFolder() + "quillmere-" + std::string(hex, 12) + ".sock";
}

std::string QMSocketPath::temporaryFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
        return withTrailingSlash(runtime);
    return privateTemporaryFolder();
}

std::string QMSocketPath::privateTemporaryFolder() {
    std::string base = "/tmp";
    if (const char* tmp = std::getenv("TMPDIR"); tmp && tmp[0] == '/') base = stripTrailingSlash(tmp);
    return withTrailingSlash(base) + "quillmere-" + std::to_string(::geteuid()) + "/";
}

void QMSocketPath::prepareFolder(const std::string& socketPath) {
    auto parent = std::filesystem::path(socketPath).parent_path();
    if (parent.empty()) return;
    try {
        qm::createPrivateDirectories(parent);
    } catch (const std::filesystem::filesystem_error& e) {
        throw std::system_error(e.code(), "cannot create the socket folder " + parent.string());
    }
    // parent_path() drops the final slash, so it is put back before comparing.
    if (withTrailingSlash(parent.string()) != privateTemporaryFolder()) return;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
    // test below.
    if (::lstat(parent.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot inspect the socket folder " + parent.string());
    // Any group or other permission bit is refused: 0700 passes, 0750 throws.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        throw std::system_error(std::make_error_code(std::errc::permission_denied),
                                "the socket folder " + parent.string() + " is not private to this user");
}
