#pragma once

// Where the user's programs look up which certificate authorities they trust.
// The local certificate authority puts its certificate there so that browsers
// accept the proxy's HTTPS certificates. Every operation answers a status: 0
// for success, `duplicateItem` when the certificate is already stored,
// `itemNotFound` when it is not there; other values are the store's own.
// On Linux the store is the user's NSS database (QMNSSTrustStore); tests use
// an in-memory store.

#include <cstdint>
#include <string>

class QMTrustStore {
public:
    static constexpr std::int32_t success = 0;
    static constexpr std::int32_t duplicateItem = -25299;
    static constexpr std::int32_t itemNotFound = -25300;

    virtual ~QMTrustStore() = default;

    // Stores the certificate (DER bytes) under `label`, without trust.
    virtual std::int32_t addCertificate(const std::string& der, const std::string& label) = 0;
    // Removes the stored certificate.
    virtual std::int32_t deleteCertificate(const std::string& der) = 0;
    // 0 when trust settings of any kind exist for the certificate.
    virtual std::int32_t copyTrustSettings(const std::string& der) = 0;
    // Trusts the certificate as an authority for TLS servers.
    virtual std::int32_t setTrustSettings(const std::string& der) = 0;
    // Takes away every trust setting of the certificate.
    virtual std::int32_t removeTrustSettings(const std::string& der) = 0;
};
