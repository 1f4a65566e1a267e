/*
 * Converts between file paths and percent-encoded `file` URL text. fromPath encodes byte by byte
 * and asks keep which bytes may stand as they are. toPath picks a form by its prefix and sends the
 * URL forms through percentDecode, whose refusal of a bad escape makes toPath answer none as well.
 */
#include "QMFileURL.hpp"

namespace qm::fileurl {

// "%" is left out so that a file named "a%41" comes back under its own name and not as "aA"; "?"
// and "#" are left out because they would begin a query or a fragment.
static bool keep(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' ||
           c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@';
}

std::string fromPath(const std::filesystem::path& path) {
    std::string p = path.is_absolute() ? path.string() : std::filesystem::absolute(path).string();
    std::string out = "file://";
    static const char* hex = "0123456789ABCDEF";
    // The byte must be unsigned: as a negative char, c >> 4 would index before the digit table.
    // 0xC3 gives 12 and 3, so "%C3".
    for (unsigned char c : p) {
        if (keep(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Both digits must lie inside the text before they are read: "%4" at the end answers none.
        if (i + 2 >= s.size()) return std::nullopt;
        auto hv = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = hv(s[i + 1]), lo = hv(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::optional<std::filesystem::path> toPath(std::string_view text) {
    std::optional<std::string> decoded;
    // The offsets 16 and 7 are one less than the prefix lengths, so the path keeps its leading
    // "/".
    if (text.starts_with("file://localhost/")) {
        decoded = percentDecode(text.substr(16));
    } else if (text.starts_with("file:///")) {
        decoded = percentDecode(text.substr(7));
    } else if (text.starts_with("/")) {
        // A bare path is not decoded: "/a%20b" keeps its percent sign.
        decoded = std::string(text);
    }
    // The system reads a path only up to its first NUL: "/a/%00b/.build" would name
    // "/a/" wherever it is used. No real path holds one.
    if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(std::move(*decoded));
}

}  // namespace qm::fileurl
