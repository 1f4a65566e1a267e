/*
 * Makes a local certificate authority and server certificates signed by it, and puts the authority
 * into or takes it out of the trust stores. Keys, requests and signatures come from the openssl
 * command, run one step at a time, with each step reading files the one before it wrote. Every
 * server certificate request first makes sure that the authority exists, builds in a work folder
 * of its own and returns the bundle with a fresh password. Creation of the authority runs on the
 * strand behind makingCA_, so that simultaneous calls share one result. Trust changes work from
 * the DER form of the stored certificate.
 */
#include "Services/Network/QMCertificateService.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMData.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Core/QMUUID.hpp"
#include "Core/Text/QMText.hpp"
#include "Platform/QMBrowserTrustStores.hpp"
#include "Services/Network/QMDomainService.hpp"

#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <set>
#include <system_error>

namespace {

// The most that is read of the CA certificate or of a finished bundle: 1 MiB.
constexpr std::size_t certificateFileLimit = 1024 * 1024;
const char* const caSubject = "/C=US/ST=Local/L=Local/O=Quillmere/OU=Development/CN=Quillmere Local CA";
// openssl takes the bundle's password from this variable in its environment, because command-line
// arguments can be seen in process listings.
const char* const passwordVariable = "QM_PKCS12_PASSWORD";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 may have as plain char.
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string hex(const unsigned char* bytes, std::size_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

// A failure throws, so no caller goes on to use a buffer that was never filled.
void randomBytes(unsigned char* into, int count) {
    if (RAND_bytes(into, count) != 1) throw std::runtime_error("The system's random source failed.");
}

// Removes the work folder of one call, whatever happened.
struct FolderRemoval {
    std::filesystem::path folder;
    // Uses the error-code form because this may run while another exception is unwinding, where a
    // second throw would end the program.
    ~FolderRemoval() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

// Replaces the whole mode, so rights that the umask left to group or others are gone (0600).
void restrictToOwner(const std::filesystem::path& file) {
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
}

}  // namespace

// The text is built once, from case_ after the move; the parameter c must not be read in the body.
QMCertificateError::QMCertificateError(Case c) : case_(std::move(c)) {
    text_ = std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, KeychainError>)
                return "Keychain operation failed with status " + std::to_string(value.status) + ".";
            else if constexpr (std::is_same_v<T, TrustSettingsError>)
                return "Failed to set certificate trust settings (status " + std::to_string(value.status) + ").";
            else if constexpr (std::is_same_v<T, OpensslFailed>)
                return "OpenSSL command failed with exit code " + std::to_string(value.code) + ".";
            else
                return "The certificate data is invalid.";
        },
        case_);
}

// trust_ is built from options_, so options_ has to be declared before it in the class: members
// are initialized in declaration order.
QMCertificateService::QMCertificateService(qm::Executor executor, std::filesystem::path directory, Options options)
    : strand_(boost::asio::make_strand(std::move(executor))),
      sslDir_(std::move(directory)),
      options_(std::move(options)),
      trust_(options_.trustStore ? options_.trustStore
                                 : std::make_shared<QMBrowserTrustStores>(qm::homeDirectory(), trustLabel)) {
    if (!options_.log)
        options_.log = [](const std::string& line) { std::cerr << line << '\n'; };
}

std::filesystem::path QMCertificateService::defaultDirectory() { return QMSupportDirectory::appending("ssl"); }

// The certificate file alone decides; the key is not looked at.
bool QMCertificateService::isCAInstalled() const { return std::filesystem::exists(caCertificateURL()); }

// Throws when the file cannot be read, but returns nothing when it was read and is not one whole
// certificate. Callers treat the two differently.
std::optional<std::string> QMCertificateService::caDER() const {
    std::error_code error;
    auto pem = qm::file::readBounded(caCertificateURL(), certificateFileLimit, error);
    if (!pem) throw std::filesystem::filesystem_error("Could not read the CA certificate", caCertificateURL(), error);
    auto der = pemToDER(*pem);
    if (!der || !isCertificate(*der)) return std::nullopt;
    return der;
}

// A CA file that is unreadable or damaged counts as not trusted, so asking never throws for it.
bool QMCertificateService::isCATrusted() const {
    if (!isCAInstalled()) return false;
    try {
        auto der = caDER();
        return der && trust_->copyTrustSettings(*der) == QMTrustStore::success;
    } catch (const std::exception&) {
        return false;
    }
}

// A program that could not be started throws a system_error; one that ran and failed throws
// opensslFailed with its exit status. A normal return thus means the step's command reported
// success.
qm::async<void> QMCertificateService::runOpenSSL(std::vector<std::string> arguments,
                                                 std::map<std::string, std::string> environment) {
    std::optional<std::filesystem::path> noFolder;
    std::optional<double> noLimit;
    auto result = co_await QMSubprocess::run(options_.openssl, arguments, noFolder, environment, false, false, noLimit);
    if (result.launchFailed)
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                "Could not start " + options_.openssl.string());
    if (result.status != 0) throw QMCertificateError::opensslFailed(result.status);
}

// The work is moved to the strand because makingCA_ has no lock; it is read and written only
// there.
qm::async<void> QMCertificateService::ensureCA() {
    auto task = makeCA();
    co_await boost::asio::co_spawn(strand_, std::move(task), boost::asio::use_awaitable);
}

qm::async<void> QMCertificateService::makeCA() {
    // Two calls that both find no CA: the second waits for the first one's CA.
    while (makingCA_) {
        // The wait gives up the strand, which lets the call that is making the CA go on.
        boost::asio::steady_timer pause(strand_, std::chrono::milliseconds(20));
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
    // Looked at again after the wait. If the first call failed, this one makes the CA itself.
    // Nothing suspends between this test and setting the flag, so two calls cannot both pass.
    if (isCAInstalled()) co_return;
    makingCA_ = true;
    try {
        qm::createPrivateDirectories(sslDir_);
        // The folder is closed to other users before the key is written, which covers the moment
        // until restrictToOwner has run.
        std::filesystem::permissions(sslDir_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        auto key = sslDir_ / "ca-key.pem";
        std::vector<std::string> makeKey{"genrsa", "-out", key.string(), "2048"};
        co_await runOpenSSL(makeKey);
        restrictToOwner(key);
        // Comes after the key because this file is what marks the CA as installed. The path length
        // of 0 lets it sign server certificates but no further authorities, and the name
        // constraint limits its DNS names to test and what lies below it.
        std::vector<std::string> makeCertificate{
            "req", "-x509", "-new", "-nodes", "-key", key.string(), "-sha256", "-days", "3650", "-out",
            caCertificateURL().string(), "-subj", caSubject, "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0",
            "-addext", "nameConstraints=critical,permitted;DNS:.test,permitted;DNS:test"};
        co_await runOpenSSL(makeCertificate);
    } catch (...) {
        // Without this reset, one failure would leave every later call waiting in the loop above.
        makingCA_ = false;
        throw;
    }
    makingCA_ = false;
}

// The lowercase form is tested but the name is kept as given; sanExtension lowers it later. A bad
// name is logged and left out, so it does not cost the other domains their certificate.
std::vector<std::string> QMCertificateService::certifiableNames(const std::vector<std::string>& domains) const {
    std::vector<std::string> names;
    for (const auto& name : domains) {
        if (QMDomainService::isValidHostname(lowercased(name)))
            names.push_back(name);
        else
            options_.log("certificate: skipping \"" + name + "\", which is not a valid .test host name");
    }
    return names;
}

qm::async<QMPKCS12Bundle> QMCertificateService::serverCertificatePKCS12(std::vector<std::string> domains) {
    co_await ensureCA();
    auto names = certifiableNames(domains);

    auto serverDir = sslDir_ / "server";
    // The random name keeps simultaneous calls from overwriting each other's files.
    auto work = serverDir / (".build-" + QMUUID::random().uuidString());
    qm::createPrivateDirectories(work);
    FolderRemoval removal{work};

    auto key = work / "server-key.pem";
    auto csr = work / "server.csr";
    auto extensions = work / "server-ext.cnf";
    auto certificate = work / "server-cert.pem";
    auto bundle = work / "server.p12";

    std::vector<std::string> makeKey{"genrsa", "-out", key.string(), "2048"};
    co_await runOpenSSL(makeKey);
    restrictToOwner(key);
    // The first name that passed the check becomes the common name. Unchecked names must not get
    // here, since a "/" in the subject would begin another field.
    std::string commonName = names.empty() ? std::string(fallbackCommonName) : names.front();
    std::vector<std::string> makeRequest{"req", "-new", "-key", key.string(), "-out", csr.string(), "-subj",
                                         "/C=US/ST=Local/L=Local/O=Quillmere/CN=" + commonName};
    co_await runOpenSSL(makeRequest);
    qm::file::writeAtomically(extensions, sanExtension(names), 0600);
    // Each certificate gets a new serial, because clients may reject two different certificates
    // with the same issuer and serial. This one lasts 365 days, the CA 3650.
    std::vector<std::string> sign{"x509", "-req", "-in", csr.string(), "-CA", caCertificateURL().string(), "-CAkey",
                                  (sslDir_ / "ca-key.pem").string(), "-set_serial", randomSerial(), "-out",
                                  certificate.string(), "-days", "365", "-sha256", "-extfile", extensions.string()};
    co_await runOpenSSL(sign);

    unsigned char secret[24];
    randomBytes(secret, sizeof secret);
    QMPKCS12Bundle result;
    // 24 random bytes become 48 hexadecimal digits, which need no quoting in the environment.
    result.password = hex(secret, sizeof secret);
    std::vector<std::string> pack{"pkcs12", "-export", "-inkey", key.string(), "-in", certificate.string(),
                                  "-certfile", caCertificateURL().string(), "-out", bundle.string(), "-passout",
                                  std::string("env:") + passwordVariable, "-name", "Quillmere Proxy"};
    std::map<std::string, std::string> secretEnvironment{{passwordVariable, result.password}};
    co_await runOpenSSL(pack, secretEnvironment);
    std::error_code error;
    // The bundle has to be read before the renames below move it away and before the work folder
    // is removed on return.
    auto data = qm::file::readBounded(bundle, certificateFileLimit, error);
    if (!data) throw std::filesystem::filesystem_error("Could not read the certificate bundle", bundle, error);
    result.data = std::move(*data);

    // The last good copies; nothing reads them back, so failures are ignored.
    for (const char* name : {"server-key.pem", "server-cert.pem", "server.p12"}) {
        std::error_code ignored;
        std::filesystem::rename(work / name, serverDir / name, ignored);
    }
    co_return result;
}

// Does nothing when the CA is absent or already trusted. A certificate that is already in the
// store is no failure: it may be there without trust settings, which the next step adds.
void QMCertificateService::trustCA() {
    if (!isCAInstalled()) return;
    if (isCATrusted()) return;
    auto der = caDER();
    if (!der) throw QMCertificateError::invalidCertificate();
    auto added = trust_->addCertificate(*der, trustLabel);
    if (added != QMTrustStore::success && added != QMTrustStore::duplicateItem)
        throw QMCertificateError::keychainError(added);
    if (auto status = trust_->setTrustSettings(*der); status != QMTrustStore::success)
        throw QMCertificateError::trustSettingsError(status);
}

void QMCertificateService::untrustCA() {
    if (!isCAInstalled()) return;
    // The entries to remove are found by the certificate's bytes, so this has to run while the CA
    // file still exists.
    auto der = caDER();
    if (!der) return;
    trust_->removeTrustSettings(*der);
    trust_->deleteCertificate(*der);
}

// Each name also gets a wildcard, and repeats are dropped after lowering: "Shop.test" and
// "shop.test" together give DNS.1 = shop.test and DNS.2 = *.shop.test. A wildcard stands for one
// label, so api.shop.test is covered but a.b.shop.test is not.
std::string QMCertificateService::sanExtension(const std::vector<std::string>& hostnames) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const auto& given : hostnames) {
        auto name = lowercased(given);
        if (seen.count(name)) continue;
        for (auto entry : {name, "*." + name})
            if (seen.insert(entry).second) names.push_back(entry);
    }
    std::string text =
        "authorityKeyIdentifier=keyid,issuer\n"
        "basicConstraints=CA:FALSE\n"
        "keyUsage=digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment\n"
        "subjectAltName=@alt_names\n"
        "\n"
        "[alt_names]\n";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += '\n';
        text += "DNS." + std::to_string(i + 1) + " = " + names[i];
    }
    return text;
}

std::string QMCertificateService::randomSerial() {
    unsigned char bytes[16];
    randomBytes(bytes, sizeof bytes);
    // Clearing the top bit keeps the number positive, and setting the lowest bit keeps the first
    // byte from being zero: 0x80 becomes 0x01 and 0xFE becomes 0x7F.
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x01);
    return "0x" + hex(bytes, sizeof bytes);
}

// Lines that begin with five dashes are dropped and the rest joined, so the text should hold a
// single block. The result is merely decoded; isCertificate tells whether it is a certificate.
std::optional<std::string> QMCertificateService::pemToDER(std::string_view pem) {
    if (!qm::text::isValidUTF8(pem)) return std::nullopt;
    std::string body;
    std::size_t start = 0;
    while (start <= pem.size()) {
        auto end = pem.find('\n', start);
        auto line = pem.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.rfind("-----", 0) != 0) body += line;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return qm::base64::decode(body);
}

bool QMCertificateService::isCertificate(std::string_view der) {
    if (der.empty()) return false;
    auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (!certificate) return false;
    // The parser moves the cursor past what it read, so bytes left over after the certificate make
    // the answer false. Dates and signature are not checked.
    bool whole = cursor == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
    X509_free(certificate);
    return whole;
}
