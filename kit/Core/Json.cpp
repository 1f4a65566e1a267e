#include "Json.hpp"

namespace qm::json {

static std::string escapeSlashes(std::string text) {
    // Outside strings JSON text has no slash, so every slash belongs to a string.
    std::size_t first = text.find('/');
    if (first == std::string::npos) return text;
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    std::size_t from = 0;
    for (std::size_t at = first; at != std::string::npos; at = text.find('/', from)) {
        out.append(text, from, at - from);
        out.append("\\/", 2);
        from = at + 1;
    }
    out.append(text, from, std::string::npos);
    return out;
}

std::string dumpSocket(const Json& j) {
    return escapeSlashes(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string dumpConfig(const Json& j) {
    return escapeSlashes(j.dump(2, ' ', false, Json::error_handler_t::replace));
}

Json parse(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        // Malformed text, and also a number too large for a double ("1e999").
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            std::string("The given data was not valid JSON. ") + e.what());
    }
}

DecodingError fromLibraryError(const Json::exception& e) {
    auto kind = dynamic_cast<const Json::type_error*>(&e) ? DecodingError::Kind::typeMismatch
                                                          : DecodingError::Kind::dataCorrupted;
    return DecodingError(kind, e.what());
}

}  // namespace qm::json
