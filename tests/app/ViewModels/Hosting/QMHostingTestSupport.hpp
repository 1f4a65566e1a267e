#pragma once

// Tokens of the kind the account host issues, for the hosting tests.

#include "Core/QMData.hpp"

#include <string>

namespace qmtest {

inline std::string base64url(const std::string& bytes) {
    std::string text = qm::base64::encode(bytes);
    for (auto& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// A JSON Web Token with this payload (its header and signature are not read).
inline std::string tokenWith(const std::string& payloadJSON) {
    return base64url(R"({"alg":"HS256"})") + "." + base64url(payloadJSON) + ".signature";
}

}  // namespace qmtest
