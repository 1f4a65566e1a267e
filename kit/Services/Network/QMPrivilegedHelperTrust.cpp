// The system-wide trust of the local certificate authority: the certificate
// goes into the system bundle's local folder, which update-ca-certificates
// folds into the bundle that command-line programs and libraries read.

#include "Services/Network/QMPrivilegedHelper.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/Async.hpp"

#include <cctype>
#include <stdexcept>

namespace {

constexpr std::size_t certificateLimit = 64 * 1024;
constexpr const char* beginLine = "-----BEGIN CERTIFICATE-----";
constexpr const char* endLine = "-----END CERTIFICATE-----";

// One PEM certificate and nothing else: its armour lines around base64 lines.
bool isOnePEMCertificate(const std::string& pem) {
    const std::string begin = std::string(beginLine) + "\n";
    const std::string end = std::string(endLine) + "\n";
    if (pem.size() > certificateLimit || !pem.starts_with(begin) || !pem.ends_with(end)) return false;
    const auto body = pem.substr(begin.size(), pem.size() - begin.size() - end.size());
    if (body.empty()) return false;
    for (unsigned char c : body)
        if (!(std::isalnum(c) || c == '+' || c == '/' || c == '=' || c == '\n')) return false;
    return true;
}

}  // namespace

std::filesystem::path QMPrivilegedHelper::systemTrustFile() const {
    return underRoot("/usr/local/share/ca-certificates/quillmere-local-ca.crt");
}

bool QMPrivilegedHelper::isTrustedSystemWide(const std::string& pem) const {
    std::error_code error;
    auto installed = qm::file::readBounded(systemTrustFile(), certificateLimit, error);
    return installed && !pem.empty() && *installed == pem;
}

std::string QMPrivilegedHelper::trustScript(const std::string& pem) const {
    if (!isOnePEMCertificate(pem)) throw std::invalid_argument("The local certificate authority is not one PEM certificate.");
    const auto file = sh(systemTrustFile().string());
    const auto fresh = sh(systemTrustFile().string() + ".new");
    // The text holds base64 and armour lines only, so it is one shell word as it is.
    return "#!/bin/bash\n"
           "set -e\n"
           "step='starting'\n"
           "installed=0\n"
           "# A bundle that could not be rebuilt keeps no certificate of ours behind.\n"
           "trap 'status=$?; if [ \"$status\" -ne 0 ]; then echo \"" + std::string(failureMarker) +
           "$step failed (exit status $status)\" >&2; [ \"$installed\" = 1 ] && rm -f " + file + "; fi; rm -f " +
           fresh + "' EXIT\n"
           "step='writing the certificate'\n"
           "mkdir -p " + sh(systemTrustFile().parent_path().string()) + "\n"
           "printf '%s' " + sh(pem) + " > " + fresh + "\n"
           "chmod 644 " + fresh + "\n"
           "mv -f " + fresh + " " + file + "\n"
           "installed=1\n"
           "step='rebuilding the certificate bundle'\n" +
           sh(configuration_.programs.updateCACertificates.string());
}

qm::async<QMPrivilegedOutcome> QMPrivilegedHelper::trustSystemWide(std::string pem) {
    auto script = trustScript(pem);
    std::function<QMPrivilegedOutcome()> work = [this, script] {
        return outcomeOf(runner_->run(script), "the certificate step");
    };
    co_return co_await qm::offThread(std::move(work));
}
