/*
 * Checks how records, enumerations, dates, UUIDs, byte blobs and paths turn into JSON and back.
 * The local types get their field lists and enum texts from the macros below them, and sample()
 * builds the one record that several tests encode, alter as a JSON tree and decode again. Two text
 * forms are compared: the socket form is compact with dates as numbers, the config form writes
 * dates as ISO 8601 text. Later tests go below the records to number limits, string escaping, and
 * the date, UUID, Base64 and file URL helpers. Failures are mostly checked by the kind a
 * DecodingError carries, so a changed kind breaks tests even if decoding still fails.
 */
#include "Core/Json.hpp"

#include <gtest/gtest.h>

#include <random>

using qm::json::DecodingError;
using namespace std::string_literals;
using Kind = DecodingError::Kind;
namespace json = qm::json;

namespace {

// Travels as the texts mapped below, matched by case: "Red" is refused although "red" is known.
enum class Colour { red, darkBlue };

struct Inner {
    std::string name;
    // Sample's defaulted comparison compares its items vector, so it needs this operator too.
    bool operator==(const Inner&) const = default;
};

// One field for each kind of value the encoder must handle. The two std::optional fields may be
// absent or null in JSON; title shows that a plain field may be neither. The defaulted comparison
// lets a round trip be checked with a single EXPECT_EQ.
struct Sample {
    QMUUID id;
    std::string title;
    std::optional<int> count;
    QMDate when;
    std::optional<QMData> blob;
    std::filesystem::path folder;
    Colour colour = Colour::red;
    std::vector<Inner> items;
    // A map keyed by UUID is written as a flat array of alternating keys and values, not as an
    // object, so its array must have an even length.
    std::map<QMUUID, std::string> byID;
    bool operator==(const Sample&) const = default;
};

// A choice between cases with payloads, written as an object with one member: the key is the
// case's caseName and the value is an object of its fields. A label "hi" without a size becomes
// {"label":{"_0":"hi"}}.
struct Shape {
    struct Circle {
        static constexpr std::string_view caseName = "circle";
        double radius = 0;
        bool operator==(const Circle&) const = default;
    };
    struct Label {
        static constexpr std::string_view caseName = "label";
        // The field name is also the JSON key, so renaming it changes the text that is written and
        // accepted.
        std::string _0;
        std::optional<int> size;
        bool operator==(const Label&) const = default;
    };
    struct Empty {
        static constexpr std::string_view caseName = "empty";
        bool operator==(const Empty&) const = default;
    };
    using Variant = std::variant<Circle, Label, Empty>;
    // Holds the active case. Shape has no field list of its own, and the word "value" does not
    // appear in the JSON.
    Variant value;
    bool operator==(const Shape&) const = default;
};

}  // namespace

QM_JSON_ENUM(Colour, {Colour::red, "red"}, {Colour::darkBlue, "darkBlue"})
QM_JSON_FIELDS(Inner, QM_FIELD(Inner, name))
QM_JSON_FIELDS(Sample, QM_FIELD(Sample, id), QM_FIELD(Sample, title), QM_FIELD(Sample, count),
               QM_FIELD(Sample, when), QM_FIELD(Sample, blob), QM_FIELD(Sample, folder), QM_FIELD(Sample, colour),
               QM_FIELD(Sample, items), QM_FIELD(Sample, byID))
QM_JSON_FIELDS(Shape::Circle, QM_FIELD(Shape::Circle, radius))
QM_JSON_FIELDS(Shape::Label, QM_FIELD(Shape::Label, _0), QM_FIELD(Shape::Label, size))

static Sample sample() {
    // count and blob stay unset, so the base sample also covers optionals that are left out.
    Sample s;
    // Lower case on purpose: the text form is written in upper case, which the socket test
    // expects.
    s.id = *QMUUID::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    s.title = "Shop";
    s.when = *qm::date::parseISO8601("2025-03-01T09:30:00Z");
    // The space must come out as %20 and the final slash must survive the trip through a file URL.
    s.folder = "/home/me/My App/";
    s.colour = Colour::darkBlue;
    // The slash in "b/c" shows that escaping applies to ordinary strings, not just to the folder.
    s.items = {{"a"}, {"b/c"}};
    s.byID[*QMUUID::parse("00000000-0000-0000-0000-000000000001")] = "one";
    return s;
}

TEST(Json, SocketFormIsCompactWithEscapedSlashesAndReferenceDates) {
    // Members come out sorted by key, not in the order of the field list. The date is counted from
    // 2001-01-01 UTC: 1740821400 seconds since 1970 less 978307200 gives 762514200, written with
    // ".0" because it is a floating point number.
    auto text = json::toSocketText(sample());
    EXPECT_EQ(text,
              R"({"byID":["00000000-0000-0000-0000-000000000001","one"],"colour":"darkBlue",)"
              R"("folder":"file:\/\/\/home\/me\/My%20App\/","id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8",)"
              R"("items":[{"name":"a"},{"name":"b\/c"}],"title":"Shop","when":762514200.0})");
    EXPECT_EQ(json::fromSocketText<Sample>(text), sample());
}

TEST(Json, ConfigFormUsesISODatesAndRoundTrips) {
    auto s = sample();
    s.count = 3;
    // These bytes are picked so that the Base64 contains a slash: 01 02 FF splits into the six-bit
    // values 0, 16, 11 and 63, which is "AQL/". The config form must escape that slash as well.
    s.blob = QMData{"\x01\x02\xff"};
    auto text = json::toConfigText(s);
    EXPECT_NE(text.find("\"when\": \"2025-03-01T09:30:00Z\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"blob\": \"AQL\\/\""), std::string::npos) << text;
    EXPECT_EQ(json::fromConfigText<Sample>(text), s);
}

TEST(Json, OptionalsAbsentNullOrMissingAndUnknownMembersIgnored) {
    auto j = json::encode(sample());
    // An explicit null must read as no value. The same decode also has to skip the unknown nested
    // member added next.
    j["count"] = nullptr;
    j["unknown"] = {{"deep", 1}};
    EXPECT_EQ(json::decode<Sample>(j).count, std::nullopt);
    j["count"] = 7;
    EXPECT_EQ(json::decode<Sample>(j).count, 7);
}

TEST(Json, StrictDecodingFailures) {
    // One way to spoil a good record, and the kind of error it must cause.
    struct Case {
        const char* what;
        std::function<void(json::Json&)> change;
        Kind kind;
    };
    // The kinds divide as follows: an absent key is keyNotFound, a null where a value is required
    // is valueNotFound, a JSON value of the wrong type is typeMismatch, and a value of the right
    // type with unusable content is dataCorrupted. So true for an integer is a mismatch, while 1.5
    // is corrupted data. The added UUID leaves byID with three elements, a key without its value.
    std::vector<Case> cases = {
        {"missing required key", [](auto& j) { j.erase("title"); }, Kind::keyNotFound},
        {"null required key", [](auto& j) { j["title"] = nullptr; }, Kind::valueNotFound},
        {"wrong type", [](auto& j) { j["title"] = 3; }, Kind::typeMismatch},
        {"bool for integer", [](auto& j) { j["count"] = true; }, Kind::typeMismatch},
        {"fraction for integer", [](auto& j) { j["count"] = 1.5; }, Kind::dataCorrupted},
        {"unknown enum text", [](auto& j) { j["colour"] = "Red"; }, Kind::dataCorrupted},
        {"bad UUID", [](auto& j) { j["id"] = "not-a-uuid"; }, Kind::dataCorrupted},
        {"bad Base64", [](auto& j) { j["blob"] = "abc"; }, Kind::dataCorrupted},
        {"date as text on socket", [](auto& j) { j["when"] = "2025-03-01T09:30:00Z"; }, Kind::typeMismatch},
        {"odd UUID map", [](auto& j) { j["byID"].push_back("00000000-0000-0000-0000-000000000002"); },
         Kind::dataCorrupted},
        {"UUID map key not a UUID", [](auto& j) { j["byID"][0] = "x"; }, Kind::dataCorrupted},
        {"nested record failure", [](auto& j) { j["items"][1].erase("name"); }, Kind::keyNotFound},
    };
    for (const auto& c : cases) {
        // Encoded anew for each case, so that only one defect is present and the kind can be
        // traced to it.
        auto j = json::encode(sample());
        c.change(j);
        try {
            json::decode<Sample>(j);
            ADD_FAILURE() << c.what << ": decoded";
        } catch (const DecodingError& e) {
            // An exception of another type is not caught here, so it ends the loop and fails the
            // test.
            EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
        }
    }
}

TEST(Json, NonFiniteNumbersDoNotEncode) {
    // JSON has no notation for infinity, so encoding must throw instead of writing a substitute.
    Shape s{Shape::Circle{std::numeric_limits<double>::infinity()}};
    EXPECT_THROW(json::toSocketText(s), qm::json::EncodingError);
}

TEST(Json, EnumerationWithPayloads) {
    EXPECT_EQ(json::toSocketText(Shape{Shape::Empty{}}), R"({"empty":{}})");
    EXPECT_EQ(json::toSocketText(Shape{Shape::Label{"hi", std::nullopt}}), R"({"label":{"_0":"hi"}})");
    EXPECT_EQ(json::toSocketText(Shape{Shape::Label{"hi", 4}}), R"({"label":{"_0":"hi","size":4}})");
    // A key that names no case is ignored as long as exactly one known case is present, and a null
    // size reads as an absent one.
    EXPECT_EQ(json::fromSocketText<Shape>(R"({"label":{"_0":"hi","size":null},"other":1})"),
              (Shape{Shape::Label{"hi", std::nullopt}}));

    struct Bad {
        const char* text;
        Kind kind;
        const char* description;
    };
    // Only keys that name a known case are counted. {"other":{}} therefore counts as none and gets
    // the same message as {} and as an object with two cases. Once the case is chosen, its payload
    // must be an object, and its fields fail with the same kinds as those of any record.
    std::vector<Bad> bad = {
        {R"({})", Kind::typeMismatch, "Invalid number of keys found, expected one."},
        {R"({"other":{}})", Kind::typeMismatch, "Invalid number of keys found, expected one."},
        {R"({"empty":{},"circle":{"radius":1}})", Kind::typeMismatch, "Invalid number of keys found, expected one."},
        {R"({"empty":null})", Kind::typeMismatch, nullptr},
        {R"({"empty":[]})", Kind::typeMismatch, nullptr},
        {R"({"label":{}})", Kind::keyNotFound, nullptr},
        {R"({"label":{"_0":null}})", Kind::valueNotFound, nullptr},
        {R"({"circle":{"radius":"1"}})", Kind::typeMismatch, nullptr},
        {R"("empty")", Kind::typeMismatch, nullptr},
    };
    for (const auto& b : bad) {
        try {
            json::fromSocketText<Shape>(b.text);
            ADD_FAILURE() << b.text << " decoded";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), b.kind) << b.text;
            // A null description means that only the kind is fixed for that text, not the wording.
            if (b.description) {
                EXPECT_EQ(e.description(), b.description) << b.text;
            }
        }
    }
}

TEST(Json, ReadersTakeBothSlashFormsAndRejectMalformedText) {
    // "\/" and "/" are two spellings of the same character in JSON, so both members must hold x/y.
    auto j = json::parse(R"({"a":"x\/y","b":"x/y"})");
    EXPECT_EQ(j["a"], j["b"]);
    EXPECT_THROW(json::parse("{"), DecodingError);
    EXPECT_THROW(json::parse(""), DecodingError);
}

TEST(Json, DatesKeepMicrosecondsOnTheSocket) {
    // Covers the reference date itself, a fraction before it and single microseconds. Near 1e9
    // neighbouring doubles are about 0.00000012 apart, so a microsecond still fits into the
    // number.
    for (double secs : {0.0, 762514200.123456, -86400.5, 1e9 + 0.000001}) {
        auto d = qm::date::fromSecondsSinceReference(secs);
        ASSERT_TRUE(d);
        EXPECT_DOUBLE_EQ(qm::date::secondsSinceReference(*d), secs);
        EXPECT_EQ(qm::date::fromSecondsSinceReference(qm::date::secondsSinceReference(*d)), d);
    }
    auto now = qm::date::now();
    // Exact equality holds only while now() carries no finer fraction than the encoded number
    // keeps.
    EXPECT_EQ(json::decode<QMDate>(json::encode(now)), now);
}

TEST(Json, NumbersBeyondTheTargetTypeAreRefused) {
    // Whole numbers written as floating point, just past the largest value.
    EXPECT_THROW(json::decode<std::int64_t>(json::Json(9223372036854775808.0)), DecodingError);
    // This is 2 to the 64th, one more than UINT64_MAX. The largest 64-bit integers round up to
    // such a power when turned into a double, so a plain "not greater than the maximum" test would
    // let it through, and the cast that follows would be undefined.
    EXPECT_THROW(json::decode<std::uint64_t>(json::Json(18446744073709551616.0)), DecodingError);
    EXPECT_THROW(json::decode<std::int32_t>(json::Json(2147483648.0)), DecodingError);
    // The lowest value is a power of two and exact as a double, so the lower bound belongs to the
    // range while the upper power of two does not.
    EXPECT_EQ(json::decode<std::int64_t>(json::Json(-9223372036854775808.0)), INT64_MIN);
    EXPECT_EQ(json::decode<std::int32_t>(json::Json(2147483647.0)), INT32_MAX);

    // Dates beyond what the clock holds are refused instead of wrapping around.
    for (double secs : {1e13, -1e13, 9.3e12}) {
        // A signed 64-bit count of microseconds ends near 9.22e12 seconds. 9.3e12 lies just past
        // that, whereas 5e12 and -9.1e12 in the table below still fit.
        EXPECT_EQ(qm::date::fromSecondsSinceReference(secs), std::nullopt) << secs;
        try {
            json::decode<QMDate>(json::Json(secs));
            ADD_FAILURE() << secs << ": decoded";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), Kind::dataCorrupted) << secs;
        }
    }
    // Every date the socket accepts has an ISO 8601 text that config.json reads back.
    const std::pair<double, const char*> dates[] = {
        {-63113904000.0, "0001-01-01T00:00:00Z"},
        {252423993600.0, "10000-01-01T00:00:00Z"},
        {-63113904001.0, "0000-12-31T23:59:59Z"},
        {-126290966400.0, "-2001-01-01T00:00:00Z"},
        {5e12, nullptr},
        {-9.1e12, nullptr},
    };
    for (const auto& [secs, text] : dates) {
        auto d = qm::date::fromSecondsSinceReference(secs);
        ASSERT_TRUE(d) << secs;
        // Without a text only the round trip is checked. The others fix the notation: year 0 is
        // 0000, years before it take a minus sign, and year 10000 gets five digits without a plus
        // sign.
        if (text) {
            EXPECT_EQ(qm::date::iso8601(*d), text);
        }
        EXPECT_EQ(json::fromConfigText<QMDate>(json::toConfigText(*d)), d) << json::toConfigText(*d);
    }
    auto far = qm::date::fromSecondsSince1970(1e13);
    // The ISO text holds whole seconds only, so the date that is read back equals the original
    // rounded down to the second.
    EXPECT_EQ(qm::date::parseISO8601(qm::date::iso8601(far)), floor<std::chrono::seconds>(far));
}

TEST(Json, NumbersBeyondADoubleAreADecodingErrorWhereverTheyStand) {
    // The JSON library reports these as its own range error; every reader must see
    // the decoding error it already handles instead.
    for (const char* text : {"1e999", "-1e999", R"({"a":[1,2,1e400]})", R"({"version":1e999})"}) {
        // Names the text in each failure below, since the three checks share one loop.
        SCOPED_TRACE(text);
        EXPECT_THROW(json::parse(text), DecodingError);
        // The extra parentheses keep the comma between the template arguments from splitting the
        // macro's argument.
        EXPECT_THROW((json::fromConfigText<std::map<std::string, json::Json>>(text)), DecodingError);
        EXPECT_THROW(json::fromSocketText<json::Json>(text), DecodingError);
    }
    try {
        json::fromConfigText<Inner>(R"({"name":1e999})");
        ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
        // A number in place of a string would normally be a typeMismatch. dataCorrupted shows that
        // the text is refused while it is parsed, before any field is looked at.
        EXPECT_EQ(e.kind(), Kind::dataCorrupted);
    }
}

TEST(Json, SocketTextIsTheLibrarysCompactTextWithSlashesEscaped) {
    // The socket form is written by hand for speed; it must stay the library's text.
    auto reference = [](const json::Json& j) {
        // An indent of -1 gives compact text, false keeps UTF-8 unescaped, and the replace handler
        // puts U+FFFD in place of invalid bytes instead of throwing.
        std::string text = j.dump(-1, ' ', false, json::Json::error_handler_t::replace), out;
        // Escaping slashes in the finished text is sound because JSON allows a slash only inside
        // strings.
        for (char c : text) out += c == '/' ? std::string("\\/") : std::string(1, c);
        return out;
    };
    // Control characters, valid sequences of two to four bytes, and broken UTF-8: a stray byte, an
    // overlong form, a surrogate, a code point above U+10FFFF, and sequences cut off at the end or
    // before a space. The s suffix keeps the bytes after the NUL, which a plain literal would
    // drop.
    std::vector<std::string> texts = {
        "", "plain", "a/b//c", "quote \" back \\ slash", "nul \0 and \x01\x1f\x7f"s,
        "\b\t\n\f\r", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xFF bad", "\xC0\xAF overlong",
        "\xED\xA0\x80 surrogate", "\xF4\x90\x80\x80 too high", "cut \xE2\x82", "\xE2\x82 cut", "\x80"};
    // The fixed seed makes the sequence the same on every run, so a failure can be repeated.
    std::mt19937 random(42);
    for (int n = 0; n < 300; ++n) {
        std::string text(random() % 24, '\0');
        for (auto& c : text) c = static_cast<char>(random() % 256);
        texts.push_back(text);
    }
    for (const auto& text : texts) {
        // The text serves as key and as value, since both need escaping. The "k/" prefix puts a
        // slash into the key and keeps it distinct from "list" whatever the text is.
        json::Json j = {{"k/" + text, text}, {"list", {text, 1, -2, 0.1, 1e300, -0.0, nullptr, true}}};
        // The message is dumped as pure ASCII, so a text with broken bytes can still be read in
        // the test log.
        ASSERT_EQ(json::dumpSocket(j), reference(j)) << json::Json(text).dump(-1, ' ', true, json::Json::error_handler_t::replace);
        ASSERT_EQ(json::dumpSocket(json::Json(text)), reference(json::Json(text)));
    }
    // The ends of the integer ranges, the smallest positive double, a whole number held as a
    // double, and empty containers, each a place where hand-written output could differ.
    const json::Json numbers = {UINT64_MAX, INT64_MIN, 3.141592653589793, 1e-7, 5e-324, 123456789.0, json::Json::object(),
                                json::Json::array()};
    EXPECT_EQ(json::dumpSocket(numbers), reference(numbers));
}

TEST(Json, ISO8601ReadsZoneOffsetsAndRejectsJunk) {
    auto z = qm::date::parseISO8601("2025-03-01T09:30:00Z");
    ASSERT_TRUE(z);
    // An offset is subtracted to reach UTC, so 10:30 at +01:00 is 09:30Z. The colon in the offset
    // may be left out.
    EXPECT_EQ(qm::date::parseISO8601("2025-03-01T10:30:00+01:00"), z);
    EXPECT_EQ(qm::date::parseISO8601("2025-03-01T10:30:00+0100"), z);
    EXPECT_EQ(qm::date::iso8601(*z), "2025-03-01T09:30:00Z");
    EXPECT_TRUE(qm::date::parseISO8601("2024-02-29T00:00:00Z"));
    // The date must exist in the calendar, the time and zone are required, and fractions of a
    // second are refused. Month and year need their full digits, a leading plus is not taken, and
    // a year of seven digits is too long.
    for (auto bad : {"2025-03-01", "2025-02-30T00:00:00Z", "2025-03-01T09:30:00", "2025-03-01T09:30:00.5Z", "x",
                     "2023-02-29T00:00:00Z", "025-03-01T09:30:00Z", "1000000-01-01T00:00:00Z",
                     "+2025-03-01T09:30:00Z", "2025-3-01T09:30:00Z"})
        EXPECT_FALSE(qm::date::parseISO8601(bad)) << bad;
}

TEST(Json, UUIDTextAndBase64) {
    auto id = QMUUID::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->uuidString(), "6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
    // The hyphens are required, and the next line ends in g, which is no hexadecimal digit.
    EXPECT_FALSE(QMUUID::parse("6ba7b8109dad11d180b400c04fd430c8"));
    EXPECT_FALSE(QMUUID::parse("6ba7b810-9dad-11d1-80b4-00c04fd430cg"));
    EXPECT_NE(QMUUID::random(), QMUUID::random());
    // Lengths 0 to 6 pass twice through each remainder modulo 3, and so through each amount of
    // padding.
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"})
        EXPECT_EQ(qm::base64::decode(qm::base64::encode(s)), s);
    // "foo" fills one group of four characters. The single byte left over needs two more
    // characters and two padding signs; with one of them missing the text is refused.
    EXPECT_EQ(qm::base64::encode("foob"), "Zm9vYg==");
    EXPECT_FALSE(qm::base64::decode("Zm9vYg="));
}

TEST(Json, FileURLs) {
    // Each UTF-8 byte outside ASCII is escaped by itself, so é becomes %C3%A9, while the slashes
    // between folders stay as they are.
    EXPECT_EQ(qm::fileurl::fromPath("/tmp/a b/é"), "file:///tmp/a%20b/%C3%A9");
    EXPECT_EQ(qm::fileurl::toPath("file:///tmp/a%20b/%C3%A9"), std::filesystem::path("/tmp/a b/é"));
    // The host localhost means this machine, the same as an empty host.
    EXPECT_EQ(qm::fileurl::toPath("file://localhost/tmp/x"), std::filesystem::path("/tmp/x"));
    EXPECT_FALSE(qm::fileurl::toPath("http://example.com/"));
    EXPECT_FALSE(qm::fileurl::toPath("file:///tmp/%zz"));
    // A NUL would cut the path short wherever the system reads it.
    for (const std::string& text : std::vector<std::string>{"file:///tmp/a%00/b", "file:///tmp/%00", "file://localhost/%00x",
                                                           std::string("/tmp/a\0b", 8)}) {
        // The list covers an escaped NUL and a raw one. The raw text is built with its length of
        // 8, as the string would otherwise end at the NUL.
        EXPECT_FALSE(qm::fileurl::toPath(text)) << text;
        EXPECT_THROW(json::decode<std::filesystem::path>(json::Json(text)), DecodingError) << text;
    }
}
