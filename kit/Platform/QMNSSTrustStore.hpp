#pragma once

// One NSS certificate database (the shared one in ~/.pki/nssdb, or a Firefox
// profile's), edited with `certutil` (libnss3-tools). The certificate is
// kept under one nickname; trust is "C,,", an authority for TLS servers only.
// Each operation runs certutil by absolute path and answers its exit status,
// -1 when it cannot be started.

#include "Platform/QMTrustStore.hpp"

#include <filesystem>
#include <optional>
#include <vector>

class QMNSSTrustStore final : public QMTrustStore {
public:
    static constexpr const char* defaultProgram = "/usr/bin/certutil";
    static constexpr double timeout = 30;  // seconds per run of certutil

    // `database` is the folder of the NSS database; `nickname` the name the
    // certificate is stored under.
    QMNSSTrustStore(std::filesystem::path database, std::string nickname,
                    std::filesystem::path certutil = defaultProgram);

    std::int32_t addCertificate(const std::string& der, const std::string& label) override;
    std::int32_t deleteCertificate(const std::string& der) override;
    std::int32_t copyTrustSettings(const std::string& der) override;
    std::int32_t setTrustSettings(const std::string& der) override;
    std::int32_t removeTrustSettings(const std::string& der) override;

private:
    struct Run {
        std::int32_t status = -1;
        std::string output;
    };
    Run certutil(std::vector<std::string> arguments) const;
    // The DER bytes stored under the nickname; none when nothing is.
    std::optional<std::string> storedCertificate() const;
    // The trust flags ("C,,") listed for the nickname; none when not listed.
    std::optional<std::string> trustFlags() const;
    std::int32_t modifyTrust(const std::string& der, const std::string& flags);

    std::filesystem::path database_;
    std::string nickname_;
    std::filesystem::path program_;
};
