#pragma once

// The local certificate authority. It makes a CA key and a self-signed CA
// certificate once, in the `ssl` folder of the state folder, and on request a
// server certificate for a list of `.test` names (each with its wildcard),
// signed by that CA and handed over as a PKCS#12 bundle. Keys, requests,
// certificates and bundles are made by the openssl program; the CA can be
// trusted in (and taken out of) the user's trust store.
//
// The CA may only sign names under `.test` (a critical name constraint), is
// not allowed to sign other authorities, and its folder and key files are
// readable by the user alone. Every bundle is protected by a password of its
// own, made at random and handed to openssl through its environment.

#include "Core/Async.hpp"
#include "Platform/QMTrustStore.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class QMCertificateError : public std::exception {
public:
    struct KeychainError { std::int32_t status; bool operator==(const KeychainError&) const = default; };
    struct TrustSettingsError { std::int32_t status; bool operator==(const TrustSettingsError&) const = default; };
    struct OpensslFailed { std::int32_t code; bool operator==(const OpensslFailed&) const = default; };
    struct InvalidCertificate { bool operator==(const InvalidCertificate&) const = default; };
    using Case = std::variant<KeychainError, TrustSettingsError, OpensslFailed, InvalidCertificate>;

    static QMCertificateError keychainError(std::int32_t status) { return QMCertificateError(KeychainError{status}); }
    static QMCertificateError trustSettingsError(std::int32_t status) { return QMCertificateError(TrustSettingsError{status}); }
    static QMCertificateError opensslFailed(std::int32_t code) { return QMCertificateError(OpensslFailed{code}); }
    static QMCertificateError invalidCertificate() { return QMCertificateError(InvalidCertificate{}); }

    const Case& kind() const { return case_; }
    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const QMCertificateError& other) const { return case_ == other.case_; }

private:
    explicit QMCertificateError(Case c);
    Case case_;
    std::string text_;
};

// A server identity: the PKCS#12 bytes and the password that opens them.
struct QMPKCS12Bundle {
    std::string data;
    std::string password;
};

struct QMCertificateServiceOptions {
    std::filesystem::path openssl = "/usr/bin/openssl";
    // The user's trust store; none means every browser's (QMBrowserTrustStores).
    std::shared_ptr<QMTrustStore> trustStore;
    // Where a skipped host name is reported; none means standard error.
    std::function<void(const std::string&)> log;
};

class QMCertificateService {
public:
    using Options = QMCertificateServiceOptions;
    static constexpr const char* defaultOpenSSL = "/usr/bin/openssl";
    static constexpr const char* trustLabel = "Quillmere Local CA";
    // Common name of a certificate asked for without names.
    static constexpr const char* fallbackCommonName = "quillmere-proxy.test";


    QMCertificateService(qm::Executor executor, std::filesystem::path directory, Options options = Options());

    // The `ssl` folder of the state folder.
    static std::filesystem::path defaultDirectory();

    const std::filesystem::path& sslDir() const { return sslDir_; }
    const std::shared_ptr<QMTrustStore>& trustStore() const { return trust_; }
    std::filesystem::path caCertificateURL() const { return sslDir_ / "ca.pem"; }
    bool isCAInstalled() const;
    bool isCATrusted() const;

    // Makes the CA unless ca.pem exists. Throws QMCertificateError or
    // std::filesystem::filesystem_error.
    qm::async<void> ensureCA();
    // A new key and certificate for the names (and their wildcards), signed by
    // the CA, as a bundle with a password of its own. Names that are not
    // valid `.test` host names are left out and logged.
    qm::async<QMPKCS12Bundle> serverCertificatePKCS12(std::vector<std::string> domains);

    void trustCA();
    void untrustCA();

    // The openssl extension file naming the host names, each with its wildcard.
    static std::string sanExtension(const std::vector<std::string>& hostnames);
    // "0x" and 32 upper-case hexadecimal digits of a positive random serial.
    static std::string randomSerial();
    // The base64 body of a PEM text; none when it is not strictly base64.
    static std::optional<std::string> pemToDER(std::string_view pem);
    // Whether DER bytes hold one X.509 certificate.
    static bool isCertificate(std::string_view der);

private:
    qm::async<void> makeCA();
    qm::async<void> runOpenSSL(std::vector<std::string> arguments,
                               std::map<std::string, std::string> environment = {});
    std::optional<std::string> caDER() const;
    std::vector<std::string> certifiableNames(const std::vector<std::string>& domains) const;

    qm::Strand strand_;
    std::filesystem::path sslDir_;
    Options options_;
    std::shared_ptr<QMTrustStore> trust_;
    bool makingCA_ = false;
};
