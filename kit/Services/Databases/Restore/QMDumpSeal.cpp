/*
 * Marks a finished dump with a keyed digest of its bytes and later checks that mark. Both append
 * and verify get the secret from key and the digest from mac, and must agree on the covered
 * length: everything before the mark's line, including the line feed that ends the dump. append
 * may create the key, while verify only reads it, so a data root without a key verifies nothing.
 * The dump must be completely written before append, which takes its size once.
 */
#include "Services/Databases/Restore/QMDumpSeal.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Engines/QMEngineAdmin.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// SHA-256 gives 32 bytes, each written as two hexadecimal digits.
constexpr std::size_t kDigits = 64;

std::filesystem::filesystem_error failure(const std::string& what, const fs::path& path, int code) {
    return fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

// The data root's key, made when there is none yet; none when it can be
// neither read nor made.
std::optional<std::string> key(const fs::path& dataRoot, bool make) {
    const fs::path file = dataRoot / QMDumpSeal::keyFileName;
    // The first pass may find no key and make one; the second reads it back, so the secret
    // returned is the one that stands in the file. Fewer than 32 characters, after trimming line
    // ends, count as no key.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::error_code error;
        if (auto text = qm::file::readBounded(file, 4096, error)) {
            while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
            if (text->size() >= 32) return text;
        }
        if (!make) return std::nullopt;
        try {
            qm::createPrivateDirectories(dataRoot);
            qm::file::writeAtomicallyIfAbsent(file, QMEngineAdmin::randomSecret(), 0600);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The HMAC of the first `length` bytes of the open file, in hexadecimal.
std::optional<std::string> mac(int fd, std::uint64_t length, const std::string& secret) {
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> algorithm(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
    if (!algorithm) return std::nullopt;
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context(EVP_MAC_CTX_new(algorithm.get()),
                                                                      EVP_MAC_CTX_free);
    // A writable array, because OpenSSL's parameter takes a non-const char pointer; the length 0
    // below lets it measure the string itself.
    char digestName[] = "SHA256";
    OSSL_PARAM parameters[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                               OSSL_PARAM_construct_end()};
    if (!context || EVP_MAC_init(context.get(), reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                                 parameters) != 1)
        return std::nullopt;
    std::vector<unsigned char> buffer(256 * 1024);
    std::uint64_t left = length;
    off_t at = 0;
    while (left > 0) {
        // Reads by offset, so the descriptor's own position plays no part.
        const ssize_t n = ::pread(fd, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())), at);
        if (n < 0 && errno == EINTR) continue;
        // An end of file before `length` bytes is a failure: a digest of fewer bytes than asked
        // for must not pass as the whole.
        if (n <= 0) return std::nullopt;
        if (EVP_MAC_update(context.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
        left -= static_cast<std::uint64_t>(n);
        at += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    std::size_t size = 0;
    if (EVP_MAC_final(context.get(), digest, &size, sizeof digest) != 1) return std::nullopt;
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        // The high half of the byte comes first: 0xAF becomes "af".
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 15]);
    }
    return text;
}

}  // namespace

// Marking a file twice is harmless to verify: the second mark covers the first one as ordinary
// bytes, and only the last line is checked.
void QMDumpSeal::append(const fs::path& file, const fs::path& dataRoot) {
    const auto secret = key(dataRoot, true);
    if (!secret) throw failure("Couldn't read or make the key that marks dumps", dataRoot / keyFileName, EACCES);
    // Opened for reading and writing, so the digest is taken from the very file that gets the
    // mark, even if the path is renamed meanwhile. O_NOFOLLOW refuses a path whose last part is a
    // symbolic link.
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw failure("Couldn't mark the dump", file, errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw failure("Couldn't mark the dump", file, errno);
    // A dump that doesn't end its last line gets a line feed first, which
    // the mark then covers.
    std::string tail;
    if (info.st_size > 0) {
        char last = 0;
        if (::pread(fd, &last, 1, info.st_size - 1) != 1) throw failure("Couldn't mark the dump", file, errno ? errno : EIO);
        if (last != '\n') tail = "\n";
    }
    if (!tail.empty() && ::pwrite(fd, tail.data(), tail.size(), info.st_size) != 1)
        throw failure("Couldn't mark the dump", file, errno ? errno : EIO);
    // With 1000 bytes and no final line feed, the feed goes to offset 1000, the digest covers 1001
    // bytes and the mark starts at offset 1001.
    const auto length = static_cast<std::uint64_t>(info.st_size) + tail.size();
    const auto digest = mac(fd, length, *secret);
    if (!digest) throw failure("Couldn't mark the dump", file, EIO);
    const std::string line = std::string(linePrefix) + *digest + "\n";
    if (::pwrite(fd, line.data(), line.size(), static_cast<off_t>(length)) != static_cast<ssize_t>(line.size()))
        throw failure("Couldn't mark the dump", file, errno ? errno : EIO);
    // The mark counts as made only once the system has flushed it, so a late write error is still
    // reported.
    if (::fsync(fd) != 0) throw failure("Couldn't mark the dump", file, errno);
}

bool QMDumpSeal::verify(const fs::path& file, const fs::path& dataRoot) {
    const auto secret = key(dataRoot, false);
    if (!secret) return false;
    // O_NONBLOCK keeps a FIFO from holding up the open; the regular-file test below then turns it
    // down.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // 18 characters of prefix, 64 digits and a line feed make 83 bytes. A shorter file is refused
    // before the subtraction below, which would otherwise wrap around.
    const std::size_t lineLength = linePrefix.size() + kDigits + 1;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) < lineLength)
        return false;
    const auto length = static_cast<std::uint64_t>(info.st_size) - lineLength;
    std::string line(lineLength, '\0');
    // The mark is looked for at the very end only, so bytes added after it shift this window and
    // the check fails.
    if (::pread(fd, line.data(), lineLength, static_cast<off_t>(length)) != static_cast<ssize_t>(lineLength)) return false;
    if (!line.starts_with(linePrefix) || line.back() != '\n') return false;
    // The mark must stand on a line of its own; a file holding nothing but the mark has no byte
    // before it to look at.
    if (length > 0) {
        char before = 0;
        if (::pread(fd, &before, 1, static_cast<off_t>(length - 1)) != 1 || before != '\n') return false;
    }
    const auto digest = mac(fd, length, *secret);
    if (!digest) return false;
    const std::string_view written(line.data() + linePrefix.size(), kDigits);
    // The sizes are compared first so that the comparison stays within the digest; CRYPTO_memcmp
    // takes the same time wherever the digits differ.
    return digest->size() == kDigits && CRYPTO_memcmp(digest->data(), written.data(), kDigits) == 0;
}
