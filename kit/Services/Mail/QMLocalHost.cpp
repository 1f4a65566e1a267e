/*
 * Lowercases the ASCII letters of a copy, then compares whole names and dotted suffixes, so
 * "shop.test" matches and "contest" does not.
 */
#include "Services/Mail/QMLocalHost.hpp"

#include <string>

bool QMLocalHost::isThisMachine(std::string_view host) {
    std::string lower(host);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "localhost" || lower == "127.0.0.1" || lower == "::1" || lower == "test") return true;
    return lower.ends_with(".localhost") || lower.ends_with(".test");
}
