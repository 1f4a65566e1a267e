/*
 * Manages one certificate in an NSS database by running certutil and reading its status and text
 * output. Deleting, trusting and checking trust first fetch the bytes stored under the nickname
 * and go on only if they equal the caller's, so another certificate under that name is left alone.
 * Adding stores the certificate without trust, so setTrustSettings has to follow it. No state is
 * cached: each operation asks the database again.
 */
#include "Platform/QMNSSTrustStore.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMData.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Core/Text/QMText.hpp"

#include <cstdlib>
#include <sstream>
#include <system_error>

namespace {

// The first PEM block of certutil's ASCII output, as DER bytes.
std::optional<std::string> firstBlockDER(const std::string& pem) {
    std::istringstream lines(pem);
    std::string line, body;
    bool inside = false;
    // Line ends are dropped, so the decoder gets the base64 as one string. Without a BEGIN line
    // nothing is collected and the answer is none.
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("-----BEGIN", 0) == 0) {
            inside = true;
            continue;
        }
        if (line.rfind("-----END", 0) == 0) break;
        if (inside) body += line;
    }
    if (body.empty()) return std::nullopt;
    return qm::base64::decode(body);
}

// A private scratch folder for the certificate handed to certutil, removed
// with its content at the end of scope.
class ScratchFolder {
public:
    ScratchFolder() {
        // mkdtemp rewrites the X's in place, hence the writable string. On failure path_ stays
        // empty, which callers must check before use.
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-nss-XXXXXX").string();
        if (char* made = mkdtemp(pattern.data())) path_ = made;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace

QMNSSTrustStore::QMNSSTrustStore(std::filesystem::path database, std::string nickname, std::filesystem::path certutil)
    : database_(std::move(database)), nickname_(std::move(nickname)), program_(std::move(certutil)) {}

QMNSSTrustStore::Run QMNSSTrustStore::certutil(std::vector<std::string> arguments) const {
    // The "sql:" prefix selects the SQLite database format, whose certificate file is the cert9.db
    // that addCertificate looks for.
    std::vector<std::string> all{"-d", "sql:" + database_.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    auto result = QMSubprocess::runSynchronously(program_, all, std::nullopt, {}, true, timeout);
    if (result.launchFailed) return {-1, {}};
    // A run that timed out must not pass for a success, so its status 0 becomes -1.
    return {result.timedOut && result.status == 0 ? -1 : result.status, std::move(result.output)};
}

std::optional<std::string> QMNSSTrustStore::storedCertificate() const {
    auto run = certutil({"-L", "-n", nickname_, "-a"});
    // A failed run reads the same as an absent certificate.
    if (run.status != 0) return std::nullopt;
    return firstBlockDER(run.output);
}

std::optional<std::string> QMNSSTrustStore::trustFlags() const {
    auto run = certutil({"-L"});
    if (run.status != 0) return std::nullopt;
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        // With nickname "Test CA", the line "Test CA   C,," leaves "C,,". "Test CA 2   C,," leaves
        // "2   C,,", whose inner blank shows that it belongs to a longer nickname.
        if (line.size() <= nickname_.size() || line.compare(0, nickname_.size(), nickname_) != 0) continue;
        if (line[nickname_.size()] != ' ') continue;
        auto rest = std::string(qm::text::trimBlanks(std::string_view(line).substr(nickname_.size())));
        if (!rest.empty() && rest.find(' ') == std::string::npos) return rest;
    }
    return std::nullopt;
}

std::int32_t QMNSSTrustStore::addCertificate(const std::string& der, const std::string& label) {
    if (auto stored = storedCertificate()) {
        if (*stored == der) return duplicateItem;
        // An authority made earlier under the same name: this one replaces it.
        certutil({"-D", "-n", nickname_});
    }
    // The test is for the database file, not the folder, so an existing folder without one is
    // still initialised before the import. The empty password keeps certutil from asking for one.
    if (!std::filesystem::exists(database_ / "cert9.db")) {
        qm::createPrivateDirectories(database_);
        if (auto made = certutil({"-N", "--empty-password"}); made.status != 0) return made.status;
    }
    ScratchFolder scratch;
    if (scratch.path().empty()) return -1;
    auto file = scratch.path() / "certificate.der";
    try {
        qm::file::writeAtomically(file, der, 0600);
    } catch (const std::exception&) {
        return -1;
    }
    return certutil({"-A", "-n", label.empty() ? nickname_ : label, "-t", ",,", "-i", file.string()}).status;
}

std::int32_t QMNSSTrustStore::deleteCertificate(const std::string& der) {
    auto stored = storedCertificate();
    if (!stored || *stored != der) return itemNotFound;
    return certutil({"-D", "-n", nickname_}).status;
}

std::int32_t QMNSSTrustStore::copyTrustSettings(const std::string& der) {
    auto stored = storedCertificate();
    if (!stored || *stored != der) return itemNotFound;
    auto flags = trustFlags();
    // Flags of nothing but commas mean the certificate is stored but carries no trust.
    if (!flags || *flags == ",," || flags->find_first_not_of(",") == std::string::npos) return itemNotFound;
    return success;
}

std::int32_t QMNSSTrustStore::modifyTrust(const std::string& der, const std::string& flags) {
    auto stored = storedCertificate();
    if (!stored || *stored != der) return itemNotFound;
    return certutil({"-M", "-n", nickname_, "-t", flags}).status;
}

std::int32_t QMNSSTrustStore::setTrustSettings(const std::string& der) { return modifyTrust(der, "C,,"); }

// Clears the trust but keeps the certificate, so copyTrustSettings then answers itemNotFound
// although the certificate is still stored.
std::int32_t QMNSSTrustStore::removeTrustSettings(const std::string& der) { return modifyTrust(der, ",,"); }
