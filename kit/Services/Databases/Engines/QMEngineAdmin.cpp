/*
 * Makes the administrator secret of a data root on first use and reads it back later: secret()
 * tries the file first, stores a value from randomSecret() only where no file exists, and returns
 * what it reads from disk rather than what it generated.
 */
#include "Services/Databases/Engines/QMEngineAdmin.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/QMSupportDirectory.hpp"

#include <openssl/rand.h>

#include <array>

namespace {

constexpr std::size_t kSecretBytes = 24;

}  // namespace

std::string QMEngineAdmin::randomSecret() {
    std::array<unsigned char, kSecretBytes> bytes{};
    // Any result but 1 means the bytes can't be relied on as random, so no secret is made from
    // them.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::filesystem::filesystem_error("Couldn't make a random secret",
                                                std::make_error_code(std::errc::io_error));
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    // High half first: the byte 0xA7 becomes "a7".
    for (const auto byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::string QMEngineAdmin::secret(const std::filesystem::path& dataRoot) {
    const auto file = secretFile(dataRoot);
    // The second round reads what the first left on disk; a file with only line ends is kept, so
    // that case ends in the throw.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::error_code error;
        if (auto text = qm::file::readBounded(file, 4096, error)) {
            while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
            if (!text->empty()) return *text;
        }
        qm::createPrivateDirectories(dataRoot);
        // Another process may make it at the same moment: the first one wins
        // and both read what it wrote.
        qm::file::writeAtomicallyIfAbsent(file, randomSecret(), 0600);
    }
    throw std::filesystem::filesystem_error("The database administrator secret is unreadable", file,
                                            std::make_error_code(std::errc::permission_denied));
}
