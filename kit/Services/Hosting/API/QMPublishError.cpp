/*
 * Builds the messages of the publishing errors and holds the checks on subdomains and credentials.
 * A QMPublishError composes its description once, on construction, from its case, the shortened
 * text and the status. The checks are plain functions over strings; only requireSubdomainLabel
 * turns a refusal into an exception.
 */
#include "Services/Hosting/API/QMPublishError.hpp"

#include "Core/Text/QMText.hpp"

#include <algorithm>

namespace {

std::string describe(QMPublishError::Case c, const std::string& text, int status) {
    using C = QMPublishError::Case;
    switch (c) {
        case C::unreachable: return "Couldn't reach Nimbrost: " + text;
        case C::notFound:
        case C::conflict: return text;
        case C::server: return "Nimbrost returned an error (" + std::to_string(status) + "): " + text;
        case C::notConfigured: return "Connect your Nimbrost account (Nimbrost in the sidebar) before publishing.";
        case C::unauthorized: return "Your Nimbrost API key was rejected. Connect again from Nimbrost in the sidebar.";
        case C::invalidResponse: return "Nimbrost returned an unexpected response.";
    }
    return {};
}

}  // namespace

// The description uses the shortened text_, so text_ must stay declared before description_ in the
// class: members initialise in declaration order, not in the order listed here.
QMPublishError::QMPublishError(Case c, std::string text, int status)
    : case_(c), text_(qm::text::shortened(text, reasonLimit)), status_(status),
      description_(describe(c, text_, status)) {}

QMInvalidSubdomainError::QMInvalidSubdomainError(const std::string& subdomain)
    : std::invalid_argument("\u201C" + subdomain +
                            "\u201D isn't a valid subdomain. Use 1 to 63 lowercase letters, digits and hyphens, "
                            "not starting or ending with a hyphen."),
      subdomain_(subdomain) {}

namespace qm::hosting {

bool isSubdomainLabel(const std::string& text) {
    // The empty test must stay first, since front() and back() are undefined on an empty string.
    if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

void requireSubdomainLabel(const std::string& text) {
    if (!isSubdomainLabel(text)) throw QMInvalidSubdomainError(text);
}

bool isUnauthorized(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined, so no error is answered here.
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const QMPublishError& e) {
        return e.kind() == QMPublishError::Case::unauthorized;
    } catch (...) {
        return false;
    }
}

bool isUsableCredential(const std::string& text) {
    return !text.empty() && text.size() <= maxCredentialBytes && std::none_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as a control
        // character without this cast.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

}  // namespace qm::hosting
