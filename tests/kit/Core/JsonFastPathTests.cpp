// The fast routes of the socket form give what the JSON library gives: the text
// written straight from records is the library's dump of the encoded value
// (slashes escaped), and the fast parser reads every text as the library's
// parser does, value for value and error for error.

#include "Core/Json.hpp"

#include <gtest/gtest.h>

#include <random>

using qm::json::DecodingError;
using namespace std::string_literals;
namespace json = qm::json;

namespace {

enum class Tone { soft, loud };

struct Leaf {
    std::string text;
    std::optional<double> weight;
    bool operator==(const Leaf&) const = default;
};

struct Event {
    struct Quiet {
        static constexpr std::string_view caseName = "quiet";
        bool operator==(const Quiet&) const = default;
    };
    struct Said {
        static constexpr std::string_view caseName = "said";
        std::string _0;
        std::optional<Tone> tone;
        bool operator==(const Said&) const = default;
    };
    using Variant = std::variant<Quiet, Said>;
    Variant value;
    bool operator==(const Event&) const = default;
};

// Fields listed out of key order, every kind of member the coders know.
struct Everything {
    std::string zeta;
    std::int64_t big = 0;
    std::uint64_t huge = 0;
    std::int8_t tiny = 0;
    std::uint16_t port = 0;
    double ratio = 0;
    float rough = 0;
    bool flag = false;
    std::optional<std::string> maybe;
    std::optional<int> count;
    QMUUID id;
    QMDate when;
    QMData blob;
    std::filesystem::path folder;
    Tone tone = Tone::soft;
    std::vector<Leaf> leaves;
    std::set<std::string> tags;
    std::map<std::string, int> counts;
    std::map<QMUUID, Leaf> byID;
    std::vector<Event> events;
    json::Json extra;
    std::optional<std::vector<std::optional<int>>> holes;
};

// Two fields under one key: the library keeps the later one.
struct Twice {
    int first = 0;
    int second = 0;
};

}  // namespace

QM_JSON_ENUM(Tone, {Tone::soft, "soft"}, {Tone::loud, "loud"})
QM_JSON_FIELDS(Leaf, QM_FIELD(Leaf, text), QM_FIELD(Leaf, weight))
QM_JSON_FIELDS(Event::Said, QM_FIELD(Event::Said, _0), QM_FIELD(Event::Said, tone))
QM_JSON_FIELDS(Everything, QM_FIELD(Everything, zeta), QM_FIELD(Everything, big), QM_FIELD(Everything, huge),
               QM_FIELD(Everything, tiny), QM_FIELD(Everything, port), QM_FIELD(Everything, ratio),
               QM_FIELD(Everything, rough), QM_FIELD(Everything, flag), QM_FIELD(Everything, maybe),
               QM_FIELD(Everything, count), QM_FIELD(Everything, id), QM_FIELD(Everything, when),
               QM_FIELD(Everything, blob), QM_FIELD(Everything, folder), QM_FIELD(Everything, tone),
               QM_FIELD(Everything, leaves), QM_FIELD(Everything, tags), QM_FIELD(Everything, counts),
               QM_FIELD(Everything, byID), QM_FIELD(Everything, events), QM_FIELD(Everything, extra),
               QM_FIELD(Everything, holes))
QM_JSON_FIELDS(Twice, ::qm::json::field("same", &Twice::first), ::qm::json::field("same", &Twice::second))

namespace {

// The library's compact text with every slash escaped: the socket form as it was
// first defined.
std::string libraryText(const json::Json& j) {
    std::string text = j.dump(-1, ' ', false, json::Json::error_handler_t::replace), out;
    for (char c : text) out += c == '/' ? std::string("\\/") : std::string(1, c);
    return out;
}

template <class T>
void expectLibraryText(const T& value) {
    EXPECT_EQ(json::toSocketText(value), libraryText(json::encode(value)));
}

// Texts whose bytes need every kind of care, some longer than one block of the
// scanner so that the care falls at every offset within a block.
std::vector<std::string> trickyTexts() {
    std::vector<std::string> texts = {
        "", "plain", "a/b//c", "quote \" back \\ slash", "nul \0 and \x01\x1f\x7f"s, "\b\t\n\f\r",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xFF bad", "\xC0\xAF overlong", "\xED\xA0\x80 surrogate",
        "\xF4\x90\x80\x80 too high", "cut \xE2\x82", "\xE2\x82 cut", "\x80",
        "https://shop.test/orders/1?a=b&c=\"d\"\n<a href=\"https://x.test/\">\xC3\xA9t\xC3\xA9</a>"};
    for (std::size_t at = 0; at < 40; ++at)
        for (const char* care : {"/", "\"", "\x01", "\xC3\xA9", "\xE2\x82", "\\"}) {
            std::string text(40, 'x');
            text.insert(at, care);
            texts.push_back(text);
        }
    std::mt19937 random(7);
    for (int n = 0; n < 300; ++n) {
        std::string text(random() % 70, '\0');
        for (auto& c : text) c = static_cast<char>(random() % 4 == 0 ? random() % 256 : 'a' + random() % 26);
        texts.push_back(text);
    }
    return texts;
}

Everything everything(const std::string& text, int n) {
    Everything e;
    e.zeta = text;
    e.big = n % 2 ? INT64_MIN : INT64_MAX;
    e.huge = UINT64_MAX - static_cast<std::uint64_t>(n);
    e.tiny = static_cast<std::int8_t>(-n);
    e.port = static_cast<std::uint16_t>(n * 977);
    static const double doubles[] = {0.1, 1e300, -0.0, 5e-324, 1e21, 1e-7, 123456789.0, 3.141592653589793, 0, -1.5};
    e.ratio = doubles[n % 10];
    e.rough = static_cast<float>(doubles[(n + 3) % 10] == 1e300 ? 3.4e38 : doubles[(n + 3) % 10]);
    e.flag = n % 3 == 0;
    if (n % 2) e.maybe = text;
    if (n % 3) e.count = -n;
    e.id = QMUUID::random();
    e.when = qm::date::fromSecondsSince1970(1.7e9 + n * 0.000123);
    e.blob = QMData{text.substr(0, static_cast<std::size_t>(n) % (text.size() + 1))};
    e.folder = "/home/me/" + std::to_string(n) + " f\xC3\xBCr/";
    e.tone = n % 2 ? Tone::loud : Tone::soft;
    e.leaves = {{text, std::nullopt}, {"b/c", 0.5}};
    e.tags = {text, "z", "/"};
    e.counts = {{text, 1}, {"\xC3\xA9", 2}, {"A", 3}, {"a", 4}, {"", 5}};
    e.byID[QMUUID::random()] = {text, 1e-300};
    e.events = {Event{Event::Quiet{}}, Event{Event::Said{text, std::nullopt}}, Event{Event::Said{"x", Tone::loud}}};
    e.extra = {{"k/" + text, text}, {"list", {text, 1, -2, 0.1, 1e300, -0.0, nullptr, true, json::Json::object()}}};
    if (n % 4) e.holes = std::vector<std::optional<int>>{1, std::nullopt, 3};
    return e;
}

}  // namespace

TEST(JsonFastPath, WrittenTextIsTheLibrarysText) {
    int n = 0;
    for (const auto& text : trickyTexts()) {
        SCOPED_TRACE(json::Json(text).dump(-1, ' ', true, json::Json::error_handler_t::replace));
        expectLibraryText(everything(text, n++));
        expectLibraryText(text);
        expectLibraryText(QMData{text});
        expectLibraryText(json::Json(text));
    }
    expectLibraryText(Twice{1, 2});
    EXPECT_EQ(json::toSocketText(Twice{1, 2}), R"({"same":2})");
    expectLibraryText(std::optional<int>{});
    expectLibraryText(std::vector<Event>{});
}

TEST(JsonFastPath, WrittenTextRefusesWhatEncodingRefuses) {
    auto e = everything("x", 1);
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        e.ratio = bad;
        EXPECT_THROW(json::toSocketText(e), json::EncodingError);
        EXPECT_THROW(json::encode(e), json::EncodingError);
    }
}

namespace {

// The outcome of reading a text: its value's text (with the kind of every number)
// or the error.
std::string outcome(const std::function<json::Json()>& read) {
    try {
        const auto j = read();
        std::string shape;
        std::function<void(const json::Json&)> walk = [&](const json::Json& v) {
            shape += v.type_name();
            // "-0" is the one text the two parsers keep as different integer kinds;
            // both are zero to every reader.
            if (v.is_number_integer() && v != 0) shape += v.is_number_unsigned() ? "u" : "s";
            if (v.is_structured())
                for (const auto& child : v) walk(child);
        };
        walk(j);
        return j.dump(-1, ' ', false, json::Json::error_handler_t::strict) + " " + shape;
    } catch (const DecodingError& e) {
        return "error " + std::to_string(static_cast<int>(e.kind())) + " " + e.what();
    }
}

void expectSameReading(const std::string& text) {
    EXPECT_EQ(outcome([&] { return json::parse(text); }), outcome([&] { return json::parseWithLibrary(text); }))
        << text.substr(0, 200);
}

}  // namespace

TEST(JsonFastPath, ParserReadsAsTheLibraryReads) {
    std::vector<std::string> texts = {
        // values
        R"({"a":"x\/y","b":"x/y","c":[1,-2,0.5,1e2,1E+2,-0,-0.0,0.1e1,true,false,null]})", R"("\u00e9\ud83d\ude00")",
        R"({"\ud83d\ude00":1})", "18446744073709551615", "9223372036854775807", "-9223372036854775808",
        "[1.7976931348623157e308,4.9e-324,2.4e-324,1e-400,-1e-400]", " \t\r\n[1] \n", R"(["\u0000","\u001f"])",
        "\"\x7f\"",
        // what only the library takes: a byte order mark, integers beyond 64 bits
        "\xEF\xBB\xBF[1]", "18446744073709551616", "-9223372036854775809", "123456789012345678901234567890",
        // repeated keys: the last counts
        R"({"a":1,"a":2})", R"({"a":{"b":1},"a":[2],"c":{"d":1,"d":{"e":null}}})",
        // malformed
        "", " ", "{", "[1,]", R"({"a":1,})", R"({"a" 1})", "[1] x", "[1]\f", "nul", "[true false]", "[01]", "[1.]",
        "[.5]", "[1e]", "[-]", "[0x1]", "[Infinity]", "[NaN]", "1e999", "-1e999", R"({"a":[1,2,1e400]})",
        R"(["\x"])", R"(["\u12"])", R"(["\ud800"])", R"(["\udc00"])", R"(["\ud800\u0041"])", R"(["\ud800\udbff"])",
        R"(["\ud800\ue000"])", "[\"\x01\"]", "[\"\xff\"]", "[\"\xC0\xAF\"]", "[\"\xED\xA0\x80\"]", "[\"a",
        std::string("[1]\0", 4), std::string("[\"a\0\"]", 6), "{\"a\":1}}", "[[]]]", "'a'", "{a:1}"};
    for (std::size_t depth : {1000, 1030, 3000}) {
        texts.push_back(std::string(depth, '[') + std::string(depth, ']'));
        texts.push_back(std::string(depth, '[') + std::string(depth - 1, ']'));
    }
    for (const auto& text : texts) expectSameReading(text);
}

TEST(JsonFastPath, ParserReadsMutatedMessagesAsTheLibraryReads) {
    // Random damage to a realistic text: every cut, flip and insertion reads the same
    // way through both parsers.
    auto e = everything("caf\xC3\xA9 https://shop.test/a \"q\" \\ \x01", 3);
    const std::string text = json::toSocketText(e);
    std::mt19937 random(11);
    static const char pieces[] = "{}[]\",:\\/u0123456789abcdefEe+-.tfn \x80\xC3\xA9\xFF";
    for (int n = 0; n < 1500; ++n) {
        std::string damaged = text;
        const int changes = 1 + static_cast<int>(random() % 3);
        for (int c = 0; c < changes && !damaged.empty(); ++c) {
            const std::size_t at = random() % damaged.size();
            switch (random() % 3) {
            case 0: damaged.resize(at); break;
            case 1: damaged[at] = pieces[random() % (sizeof pieces - 1)]; break;
            default: damaged.insert(at, 1, pieces[random() % (sizeof pieces - 1)]); break;
            }
        }
        expectSameReading(damaged);
    }
}

TEST(JsonFastPath, RecordsReadFromTheFastParserEqualTheLibrarysAndRoundTrip) {
    int n = 0;
    for (const auto& text : trickyTexts()) {
        const auto e = everything(text, n++);
        const auto written = json::toSocketText(e);
        // Invalid UTF-8 is written repaired (and repaired keys may sort anew), so the
        // reading is compared with the library's reading of the same text, and
        // only valid text must come back as it was written.
        const auto ours = json::fromSocketText<Everything>(written);
        const auto library = json::decode<Everything>(json::parseWithLibrary(written));
        ASSERT_EQ(json::toSocketText(ours), json::toSocketText(library));
        bool valid = true;
        try {
            (void)json::Json(text).dump();
        } catch (const json::Json::exception&) {
            valid = false;
        }
        if (valid) ASSERT_EQ(json::toSocketText(ours), written);
    }
}
