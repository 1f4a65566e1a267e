#include "Json.hpp"

#include <cstring>
#include <memory>

namespace qm::json {

namespace {

// Receives the serialiser's text and writes it with every slash escaped, so that the
// text is produced once, in its final form, in the caller's string.
class SlashEscapingOutput : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit SlashEscapingOutput(std::string& out) : out_(out) {}
    void write_character(char c) override {
        if (c == '/')
            out_.append("\\/", 2);
        else
            out_.push_back(c);
    }
    void write_characters(const char* s, std::size_t length) override {
        const char* end = s + length;
        while (s < end) {
            const auto* slash = static_cast<const char*>(std::memchr(s, '/', static_cast<std::size_t>(end - s)));
            if (!slash) {
                out_.append(s, static_cast<std::size_t>(end - s));
                return;
            }
            out_.append(s, static_cast<std::size_t>(slash - s));
            out_.append("\\/", 2);
            s = slash + 1;
        }
    }

private:
    std::string& out_;
};

// About the length of the compact text: the sizes of the strings (read from their
// lengths only) and a little for everything else.
std::size_t estimatedLength(const Json& j) {
    switch (j.type()) {
    case Json::value_t::string: return j.get_ref<const std::string&>().size() + 2;
    case Json::value_t::object: {
        std::size_t n = 2;
        for (auto it = j.begin(); it != j.end(); ++it) n += it.key().size() + 4 + estimatedLength(it.value());
        return n;
    }
    case Json::value_t::array: {
        std::size_t n = 2;
        for (const auto& element : j) n += 1 + estimatedLength(element);
        return n;
    }
    case Json::value_t::binary: return j.get_binary().size() * 4 + 32;
    default: return 24;
    }
}

// The length of the valid UTF-8 sequence that starts at `s[i]` (a byte of 0x80 or
// more), or 0 when none does.
std::size_t validSequenceLength(const unsigned char* s, std::size_t i, std::size_t size) {
    auto continuation = [&](std::size_t at, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return at < size && s[at] >= low && s[at] <= high;
    };
    const unsigned char c = s[i];
    if (c >= 0xC2 && c <= 0xDF) return continuation(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
        return continuation(i + 1, low, high) && continuation(i + 2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
        return continuation(i + 1, low, high) && continuation(i + 2) && continuation(i + 3) ? 4 : 0;
    }
    return 0;
}

// Writes a string as the serialiser does (quotes, the short escapes, \u00xx for the
// other control characters) and with the slash escaped, in runs rather than byte by
// byte. False, with nothing written, when the text is not valid UTF-8.
bool writeString(std::string& out, const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    const std::size_t start = out.size();
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < size;) {
        const unsigned char c = s[i];
        if (c >= 0x20 && c != '"' && c != '\\' && c != '/' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t length = validSequenceLength(s, i, size);
            if (length == 0) {
                out.resize(start);
                return false;
            }
            i += length;
            continue;
        }
        out.append(text, run, i - run);
        switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '/': out.append("\\/", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\t': out.append("\\t", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\f': out.append("\\f", 2); break;
        case '\r': out.append("\\r", 2); break;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            const char escaped[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out.append(escaped, 6);
        }
        }
        run = ++i;
    }
    out.append(text, run, size - run);
    out.push_back('"');
    return true;
}

// The compact form, written by hand for objects, arrays and strings (most of the
// text) and by the library's serialiser for everything else.
void writeCompact(std::string& out, const Json& j, nlohmann::detail::serializer<Json>& library) {
    switch (j.type()) {
    case Json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (!first) out.push_back(',');
            first = false;
            if (!writeString(out, it.key())) library.dump(Json(it.key()), false, false, 0);
            out.push_back(':');
            writeCompact(out, it.value(), library);
        }
        out.push_back('}');
        return;
    }
    case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& element : j) {
            if (!first) out.push_back(',');
            first = false;
            writeCompact(out, element, library);
        }
        out.push_back(']');
        return;
    }
    case Json::value_t::string:
        if (writeString(out, j.get_ref<const std::string&>())) return;
        break;
    default: break;
    }
    library.dump(j, false, false, 0);
}

// Serialises `j` (indented by `indent` spaces when positive) into `out`.
void serialize(std::string& out, const Json& j, unsigned int indent) {
    nlohmann::detail::output_adapter_t<char> output = std::make_shared<SlashEscapingOutput>(out);
    nlohmann::detail::serializer<Json> serializer(output, ' ', Json::error_handler_t::replace);
    serializer.dump(j, indent > 0, false, indent);
}

}  // namespace

void dumpSocketInto(std::string& out, const Json& j) {
    const std::size_t estimate = estimatedLength(j);
    // A sixteenth more for escapes, so the string is allocated once.
    out.reserve(out.size() + estimate + estimate / 16 + 64);
    nlohmann::detail::output_adapter_t<char> output = std::make_shared<SlashEscapingOutput>(out);
    nlohmann::detail::serializer<Json> library(output, ' ', Json::error_handler_t::replace);
    writeCompact(out, j, library);
}

std::string dumpSocket(const Json& j) {
    std::string out;
    dumpSocketInto(out, j);
    return out;
}

std::string dumpConfig(const Json& j) {
    std::string out;
    serialize(out, j, 2);
    return out;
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
