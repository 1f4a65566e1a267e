#pragma once

// The error of every hosting operation and of the token exchange. Its text
// names the hosting service and is shown to the user as it stands.

#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>

class QMPublishError : public std::exception {
public:
    enum class Case { unreachable, notFound, conflict, server, notConfigured, unauthorized, invalidResponse };

    static QMPublishError unreachable(std::string message) { return {Case::unreachable, std::move(message), 0}; }
    static QMPublishError notFound(std::string reason) { return {Case::notFound, std::move(reason), 0}; }
    static QMPublishError conflict(std::string reason) { return {Case::conflict, std::move(reason), 0}; }
    static QMPublishError server(int status, std::string reason) { return {Case::server, std::move(reason), status}; }
    static QMPublishError notConfigured() { return {Case::notConfigured, {}, 0}; }
    static QMPublishError unauthorized() { return {Case::unauthorized, {}, 0}; }
    static QMPublishError invalidResponse() { return {Case::invalidResponse, {}, 0}; }

    // The longest reason kept, in characters: a reason is the service's text
    // and is shown as it stands, so a longer one is cut (with "\u2026").
    static constexpr std::size_t reasonLimit = 300;

    Case kind() const { return case_; }
    // The message of unreachable, the reason of notFound, conflict and server.
    const std::string& text() const { return text_; }
    int status() const { return status_; }  // server

    const char* what() const noexcept override { return description_.c_str(); }
    bool operator==(const QMPublishError& o) const {
        return case_ == o.case_ && text_ == o.text_ && status_ == o.status_;
    }

private:
    QMPublishError(Case c, std::string text, int status);
    Case case_;
    std::string text_;
    int status_;
    std::string description_;
};

// A subdomain that is not one DNS label (lower-case letters, digits and inner
// hyphens, 1 to 63 characters). Raised before any request is made.
class QMInvalidSubdomainError : public std::invalid_argument {
public:
    explicit QMInvalidSubdomainError(const std::string& subdomain);
    const std::string& subdomain() const { return subdomain_; }

private:
    std::string subdomain_;
};

namespace qm::hosting {
// True when the text is one DNS label: [a-z0-9-], 1 to 63 characters, no
// hyphen first or last.
bool isSubdomainLabel(const std::string& text);
// Throws QMInvalidSubdomainError unless isSubdomainLabel holds.
void requireSubdomainLabel(const std::string& text);
// The longest key or token taken from the service. Real ones are a few hundred
// bytes; one far larger would go into the headers of every request (where
// servers refuse it) and its claims would be read and shown.
inline constexpr std::size_t maxCredentialBytes = 8 * 1024;
// True when a key or token from the service can go into a header as it
// stands: not empty, at most `maxCredentialBytes`, and no control character
// (a line break would end the header and start another).
bool isUsableCredential(const std::string& text);
// Whether the error is QMPublishError::unauthorized (the key or its token refused).
bool isUnauthorized(const std::exception_ptr& error);
}  // namespace qm::hosting
