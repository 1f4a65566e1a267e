// Records read straight from the fast parser's document (the socket's route) come
// out as the JSON library's route reads them: the same value for every text the
// library accepts, a refusal for every text it rejects (the reading then gives the
// library's own error), whatever the members' order, repeats, extras or types.

#include "Core/Json.hpp"
#include "Protocol/QMEvent.hpp"
#include "Protocol/QMServiceRef.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace json = qm::json;

namespace {

// Nested inside Sample so that a missing, null or repeated member is also met one level down. The
// changes to "inner" drop name, which is not optional, and give n 2147483648, one above the
// largest 32-bit int.
struct Inner {
    std::string name;
    std::optional<int> n;
};

// Each member brings a different kind of read: narrow and wide integers, a defaulted member, an
// optional, a nested record, a map, a service reference, a list and an identifier. A member added
// here also needs its QM_FIELD entry and a place in the base text below.
struct Sample {
    std::int8_t tiny = 0;
    // Tells an exact integer read from one through double: 9007199254740993 is 2^53 + 1, which a
    // double cannot hold. 18446744073709551615 is the largest value that fits, and the text one
    // above it does not.
    std::uint64_t huge = 0;
    // Neither zero nor the 3 of the base text, so a count the text did not set can be told from
    // one it did.
    int count = 42;
    std::optional<std::string> note;
    Inner inner;
    std::map<std::string, int> counts;
    QMServiceRef ref;
    std::vector<int> list;
    QMUUID id;
};

}  // namespace

QM_JSON_FIELDS(Inner, QM_FIELD(Inner, name), QM_FIELD(Inner, n))
QM_JSON_FIELDS(Sample, QM_FIELD(Sample, tiny), QM_FIELD(Sample, huge), QM_FIELD_DEFAULTED(Sample, count),
               QM_FIELD(Sample, note), QM_FIELD(Sample, inner), QM_FIELD(Sample, counts), QM_FIELD(Sample, ref),
               QM_FIELD(Sample, list), QM_FIELD(Sample, id))

namespace {

// The change table below spells this identifier out again, and `replaced` searches for those exact
// bytes, so both must change together.
constexpr std::string_view kID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

// Turns a reading into one string, so that values and errors compare alike and T needs no equality
// operator. T must be named by the caller, since a lambda does not deduce a std::function
// parameter. Exceptions other than DecodingError pass through and fail the test.
template <class T>
std::string describe(const std::function<T()>& read) {
    try {
        return "value " + json::toSocketText(read());
    } catch (const json::DecodingError& e) {
        // Kind and message are both kept, so two routes that refuse a text for different reasons
        // do not compare equal.
        return "error " + std::to_string(static_cast<int>(e.kind())) + " " + e.what();
    }
}

// The library's route: its parser, then `decode`.
template <class T>
std::string libraryReading(const std::string& text) {
    return describe<T>([&] { return json::decode<T>(json::parseWithLibrary(text)); });
}

// The direct read alone, without the library's route behind it: "refused" where it
// gives up (or the fast parser does).
template <class T>
std::string directReading(const std::string& text) {
    json::Document document;
    if (!document.load(text)) return "refused";
    try {
        return "value " + json::toSocketText(json::readValue<T>(document.root(), json::socketContext));
    } catch (const json::DecodingError&) {
    } catch (const json::Json::exception&) {
    }
    // Reached when the text parsed but did not fit T. The error is dropped here because the one a
    // caller sees is compared through `fromSocketText`.
    return "refused";
}

// Answers whether the direct read took the text itself.
template <class T>
bool expectSameReading(const std::string& text) {
    SCOPED_TRACE(text);
    const auto library = libraryReading<T>(text);
    // The whole socket route must match in value or in error, whether or not the direct read took
    // the text.
    EXPECT_EQ(describe<T>([&] { return json::fromSocketText<T>(text); }), library);
    const auto direct = directReading<T>(text);
    // A refusal is allowed even where the library accepts the text. A direct value is not allowed
    // where the library fails: "value ..." never equals "error ...".
    if (direct != "refused") {
        EXPECT_EQ(direct, library);
    }
    // Lets a caller insist on the direct route. Without that, a direct read that refused
    // everything would still pass the comparison above.
    return direct != "refused";
}

// Changes the first match only, so the searched text carries its quotes: `"id":"` does not match
// inside `"projectID":"`. If nothing matches, the expectation records the failure and `replace`
// then throws std::out_of_range, ending the test.
std::string replaced(std::string text, std::string_view what, std::string_view with) {
    const auto at = text.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    return text.replace(at, what.size(), with);
}

}  // namespace

TEST(JsonRecordReading, RecordsReadDirectlyAsTheLibraryReadsThem) {
    const std::string base = R"({"tiny":5,"huge":7,"count":3,"note":"n","inner":{"name":"a","n":1},"counts":{"a":1},)"
                             R"("ref":{"server":{"projectID":")" + std::string(kID) + R"("}},"list":[1,2],"id":")" +
                             std::string(kID) + R"("})";
    // Each change of a member (or of the whole) to a form that matters.
    const std::vector<std::pair<std::string_view, std::vector<std::string>>> changes = {
        {R"("tiny":5)",
         {R"("tiny":127)", R"("tiny":128)", R"("tiny":-128)", R"("tiny":-129)", R"("tiny":1.0)", R"("tiny":1.5)",
          R"("tiny":1e2)", R"("tiny":-0)", R"("tiny":-0.0)", R"("tiny":"5")", R"("tiny":null)", R"("tiny":true)",
          R"("tiny":5,"tiny":6)", R"("tiny":5,"tiny":null)", R"("tiny":"x","tiny":6)", R"("t\u0069ny":9)", ""}},
        {R"("huge":7)",
         {R"("huge":18446744073709551615)", R"("huge":18446744073709551616)", R"("huge":-1)", R"("huge":1e19)",
          R"("huge":1.8446744073709552e19)", R"("huge":9007199254740993)", R"("huge":9223372036854775808)",
          R"("huge":1e400)"}},
        {R"("count":3)", {R"("count":null)", R"("count":"3")", R"("zzz":[1,{"a":null}])"}},
        {R"("note":"n")",
         {R"("note":null)", R"("note":5)", R"("note":"a\/b\n\t\u00e9\ud83d\ude00\"\\ \u0000")", R"("note":"\ud800")",
          "\"note\":\"caf\xC3\xA9\"", "\"note\":\"\xFF\"", R"("note":"x","note":"y")", R"("other":"n")"}},
        {R"("inner":{"name":"a","n":1})",
         {R"("inner":{"n":1})", R"("inner":{"name":null})", R"("inner":{"name":"a","n":1,"name":"b"})",
          R"("inner":[])", R"("inner":null)", R"("inner":{"name":"a","n":1,"extra":{"deep":[{}]}})",
          R"("inner":{"n":1,"name":"later"})", R"("inner":{"name":"a","n":2147483648})"}},
        {R"("counts":{"a":1})",
         {R"("counts":{"a":1,"a":2})", R"("counts":{"a":"x"})", R"("counts":[])", R"("counts":{})",
          R"("counts":{"\u00e9":1,"":2,"a\/b":3})", R"("counts":{"a":null})"}},
        {R"("ref":{"server":{"projectID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}})",
         {R"("ref":{"dns":{}})", R"("ref":{"dns":{},"proxy":{}})", R"("ref":{"dns":[]})", R"("ref":{})",
          R"("ref":{"nope":{},"dns":{}})", R"("ref":{"database":{"id":"bad"}})", R"("ref":{"database":{}})",
          R"("ref":{"server":{"projectID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},"server":{"projectID":"00000000-0000-0000-0000-000000000000"}})",
          R"("ref":{"daemon":{"ignored":1}})", R"("ref":"dns")"}},
        {R"("list":[1,2])", {R"("list":[1,null])", R"("list":[])", R"("list":{})", R"("list":[1,2.5])", R"("list":[1,2.0])"}},
        {R"("id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F")",
         {R"("id":"bad")", R"("id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f")", R"("id":5)",
          R"("id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","id":"00000000-0000-0000-0000-000000000001")"}},
    };
    // The unchanged text must be taken directly, or the changes below could all be compared
    // through the library's route alone.
    EXPECT_TRUE(expectSameReading<Sample>(base));
    for (const auto& [what, withs] : changes)
        for (const auto& with : withs) {
            // Starts from the untouched base, so one change is tested at a time. The empty change
            // works for tiny because it comes first: `{"tiny":5,"huge"` becomes `{,"huge"`, then
            // `{"huge"`. A later member taken out would leave no `{,` to find.
            auto text = replaced(base, what, with);
            // A member taken out leaves a comma too many behind it.
            if (with.empty()) text = replaced(text, "{,", "{");
            expectSameReading<Sample>(text);
        }
    // Wrong root types, absent required members and unfinished text: the direct read must refuse
    // each one, and the socket route must still give the library's error.
    for (std::string whole : {"", "[]", "null", "{}", "5", R"({"tiny":5})", "{\"tiny\":5,"})
        EXPECT_FALSE(expectSameReading<Sample>(whole));
    expectSameReading<Sample>(base + " x");
    expectSameReading<Sample>(" \n" + base + "\t");
}

// An event is an object keyed by its case name, with the payload inside and `_0` for the unnamed
// value. The texts vary both levels.
TEST(JsonRecordReading, EventsReadDirectlyAsTheLibraryReadsThem) {
    const std::string id(kID);
    const std::string line = R"({"logLine":{"_0":{"server":{"projectID":")" + id + R"("}},"line":"x"}})";
    // Texts the direct read takes itself.
    const std::vector<std::string> taken = {
        line,
        R"({"logLine":{"line":"a\/b \u00e9\ud83d\ude00 \"q\" \\","_0":{"dns":{}}}})",
        R"({"logLine":{"_0":{"daemon":{}},"line":"a","line":"b"}})",
        R"({"logLine":{"extra":[1,{"x":null}],"_0":{"proxy":{}},"line":""}})",
        R"({"unknown":{},"logLine":{"_0":{"database":{"id":")" + id + R"("}},"line":"x"}})",
        R"({"projectsChanged":{"_0":[]}})",
    };
    // Reordered, repeated and extra members, or an unknown key before the case, must not send the
    // reading back to the library, even though the result would be the same.
    for (const auto& text : taken) EXPECT_TRUE(expectSameReading<QMEvent>(text)) << text;
    const std::vector<std::string> others = {
        R"({"logLine":{"_0":{"dns":{}}}})",
        R"({"logLine":{"_0":{"dns":{}},"line":null}})",
        R"({"logLine":{"_0":{"dns":{}},"line":5}})",
        R"({"logLine":{"_0":"dns","line":"x"}})",
        R"({"logLine":{"_0":{"server":{"projectID":"not-a-uuid"}},"line":"x"}})",
        R"({"logLine":{"_0":{"dns":{},"proxy":{}},"line":"x"}})",
        R"({"logLine":[]})",
        R"({"logLine":{"_0":{"dns":{}},"line":"x"},"logLine":{"_0":{"proxy":{}},"line":"y"}})",
        R"({"logLine":{"_0":{"dns":{}},"line":"x"},"projectsChanged":{"_0":[]}})",
        R"({"nope":{}})",
        "{}",
        "[]",
        R"({"logLine":{"_0":{"dns":{}},"line":"\ud800"}})",
        R"({"logLine":{"_0":{"dns":{}},"line":"x"})",
    };
    // The answer is ignored: either route may settle these, such as two cases in one object or a
    // missing last brace, as long as the outcome is the library's.
    for (const auto& text : others) expectSameReading<QMEvent>(text);
}
