#pragma once

// Errors of the reverse proxy's HTTPS listener.

#include <cstdint>
#include <exception>
#include <string>

class QMProxyError : public std::exception {
public:
    enum class Kind { tlsIdentityImportFailed };

    // The bundle could not be read: `status` says why (see importIdentity).
    static QMProxyError tlsIdentityImportFailed(std::int32_t status) { return QMProxyError(status); }

    Kind kind() const { return Kind::tlsIdentityImportFailed; }
    std::int32_t status() const { return status_; }
    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const QMProxyError& other) const { return status_ == other.status_; }

private:
    explicit QMProxyError(std::int32_t status)
        : status_(status),
          text_("Failed to load the TLS certificate for HTTPS (status " + std::to_string(status) + ").") {}
    std::int32_t status_;
    std::string text_;
};
