// libFuzzer target over the socket's JSON reading and writing.
//
// The input is any text. Beyond "no crash", it checks:
//   - the fast parser reads it as the JSON library's parser does: the same value
//     (numbers of the same kinds) or the same error;
//   - a value read is written as the library writes it (compact, the slash
//     escaped), and that text reads back to the same value;
//   - records read straight from the fast parser's document are those read
//     from the library's value, and a text that fails fails with the same error.

#include "Core/Json.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using qm::json::Json;

enum class Kind { plain, fancy };

struct Shape {
    struct Dot {
        static constexpr std::string_view caseName = "dot";
    };
    struct Box {
        static constexpr std::string_view caseName = "box";
        double _0 = 0;
        std::optional<std::int16_t> depth;
    };
    using Variant = std::variant<Dot, Box>;
    Variant value;
};

struct Record {
    QMUUID id;
    QMDate when;
    std::string name;
    std::optional<int> count;
    std::uint8_t small = 0;
    std::vector<std::string> tags;
    std::map<std::string, double> weights;
    std::map<QMUUID, bool> flags;
    Kind kind = Kind::plain;
    std::vector<Shape> shapes;
    std::optional<QMData> data;
    Json extra;
    bool on = false;
};

}  // namespace

QM_JSON_ENUM(Kind, {Kind::plain, "plain"}, {Kind::fancy, "fancy"})
QM_JSON_FIELDS(Shape::Box, QM_FIELD(Shape::Box, _0), QM_FIELD(Shape::Box, depth))
QM_JSON_FIELDS(Record, QM_FIELD(Record, id), QM_FIELD(Record, when), QM_FIELD(Record, name), QM_FIELD(Record, count),
               QM_FIELD(Record, small), QM_FIELD(Record, tags), QM_FIELD(Record, weights), QM_FIELD(Record, flags),
               QM_FIELD(Record, kind), QM_FIELD(Record, shapes), QM_FIELD(Record, data),
               QM_FIELD_DEFAULTED(Record, extra), QM_FIELD_DEFAULTED(Record, on))

namespace {

// A record's text, or the decoding error.
template <class Read>
std::string recordOutcome(Read read) {
    try {
        return qm::json::toSocketText(read());
    } catch (const qm::json::DecodingError& e) {
        return "error " + std::to_string(static_cast<int>(e.kind())) + " " + e.what();
    }
}

std::optional<Json> read(Json (*parser)(std::string_view), std::string_view text, std::string& error) {
    try {
        return parser(text);
    } catch (const qm::json::DecodingError& e) {
        error = e.what();
        return std::nullopt;
    }
}

// The kinds of the numbers, in order: the values alone compare 1 and 1.0 equal.
std::string kinds(const Json& j) {
    std::string out(1, static_cast<char>('a' + static_cast<int>(j.type())));
    // "-0" is kept as a signed zero by one parser and an unsigned one by the other.
    if (j.is_number_integer() && j == 0) out = "0";
    if (j.is_structured())
        for (const auto& child : j) out += kinds(child);
    return out;
}

std::string libraryText(const Json& j) {
    std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace), out;
    for (char c : text) out += c == '/' ? std::string("\\/") : std::string(1, c);
    return out;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (recordOutcome([&] { return qm::json::fromSocketText<Record>(text); }) !=
        recordOutcome([&] { return qm::json::decode<Record>(qm::json::parseWithLibrary(text)); }))
        fail("the record read directly differs from the one read from the library's value");
    std::string fastError, libraryError;
    const auto fast = read(qm::json::parse, text, fastError);
    const auto library = read(qm::json::parseWithLibrary, text, libraryError);
    if (fast.has_value() != library.has_value()) fail("one parser took the text, the other refused it");
    if (!fast) {
        if (fastError != libraryError) fail("the parsers refused the text with different errors");
        return 0;
    }
    if (*fast != *library || kinds(*fast) != kinds(*library)) fail("the parsers read different values");
    const std::string written = qm::json::dumpSocket(*fast);
    if (written != libraryText(*fast)) fail("the written text is not the library's");
    if (qm::json::parse(written) != *fast) fail("the written text does not read back");
    return 0;
}
