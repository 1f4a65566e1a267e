#include "Json.hpp"

namespace qm::json {

static std::string escapeSlashes(std::string text) {
    // Outside strings JSON text has no slash, so every slash belongs to a string.
    std::size_t count = 0;
    for (char c : text)
        if (c == '/') ++count;
    if (count == 0) return text;
    std::string out;
    out.reserve(text.size() + count);
    for (char c : text) {
        if (c == '/') out.push_back('\\');
        out.push_back(c);
    }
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
    } catch (const Json::parse_error& e) {
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            std::string("The given data was not valid JSON. ") + e.what());
    }
}

}  // namespace qm::json
