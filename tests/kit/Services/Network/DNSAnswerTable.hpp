/*
 * Supplies DNS queries paired with the exact reply bytes expected for them, plus the converters
 * needed to feed and compare them. Queries are assembled from the support encoders or from raw
 * bytes, while the replies are literal hex that does not pass through those encoders, so an
 * encoding mistake cannot cancel out on both sides. The expected addresses assume that the
 * responder is given tableLookup as its lookup. Functions are inline so that several translation
 * units can include the header, and no mutable state is shared.
 */
#pragma once

// Queries of every shape the responder meets, each with the exact answer it gives
// (hex, empty for no answer) and the name it looks up (empty for none). The
// lookup answers true for "bench.test", "test" and "café.test" only.

#include "DNSTestSupport.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qmtest::dns {

inline bool tableLookup(const std::string& name) {
    return name == "bench.test" || name == "test" || name == "caf\xC3\xA9.test";
}

// One row of the table. The query is a std::string because DNS messages contain zero bytes, which
// a plain C string would end at. An empty lookedUp means the lookup must not be called at all,
// which is a separate check from the reply bytes.
struct AnswerCase {
    const char* name;
    std::string query;
    std::string answerHex;
    // This is the decoded, dotted text given to the lookup, not the wire form: ASCII letters are
    // in lower case and invalid UTF-8 is replaced, while the reply still carries the original
    // bytes.
    std::string lookedUp;
};

// Takes ints so that values such as 0xC0 can be listed beside character literals without narrowing
// errors. Each value becomes one byte, zeros included, so raw({0, 1}) is two bytes long; values
// are expected to lie in 0 to 255.
inline std::string raw(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

inline std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: with a signed char, 0xC3 would be negative and index outside
    // digits. Here it gives 12 and 3, hence "c3". Digits are lower case, as in the table, so the
    // strings compare directly.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Inverse of toHex for well-formed input; upper-case digits are accepted too. A pair that does not
// start with a hex digit makes std::stoi throw.
inline std::string fromHex(const std::string& hex) {
    std::string out;
    // Testing i + 1 rather than size() - 1 avoids unsigned wraparound on empty input, which yields
    // an empty string. A lone last digit is dropped: "c3a" gives only the byte 0xC3.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// An OPT record as resolvers add it (EDNS, 4096-byte payload, DO bit set).
inline std::string optRecord() { return raw({0, 0, 41, 0x10, 0, 0, 0, 0x80, 0, 0, 0}); }

// Replies start with the query id, then flags. 8180 is success, with or without an address; 8183
// says the name does not exist, used outside .test; 8181 is a format error and 8184 an unsupported
// opcode, both sent as a bare 12-byte header. The opcode is merged in, so 0x0900 yields 8184 |
// 0800 = 8984; other query flags are not copied. AAAA, ANY or a foreign class under .test gets
// 8180 with no records, since 8183 would deny the name for A as well. Messages already marked as
// responses get no reply, which prevents reply loops.
inline std::vector<AnswerCase> answerCases() {
    // Builds a question without a header, so a row can choose flags and counts itself. The EDNS
    // rows overwrite bytes 10 and 11, the additional-record count, to announce the OPT record; the
    // reply sets that count back to zero and carries no OPT.
    const auto question = [](const std::vector<std::string>& labels, std::uint16_t type = 1, std::uint16_t klass = 1) {
        return encodeName(labels) + typeAndClass(type, klass);
    };
    // Type A, class IN, as four bytes to follow handwritten names. A compression pointer ends the
    // name and is not followed: C00C points at offset 12, where the question name starts, so
    // following it would loop. The bytes are echoed, and "x", "test" plus a pointer still reads as
    // x.test. Length bytes below 0xC0 count as plain lengths: 0x80 takes 128 bytes and succeeds,
    // while 0x41 asks for 65 with only 11 left and is a format error.
    const auto A = typeAndClass(1, 1);
    // The .test rule applies to the joined text, not to labels: a single label "bench.test"
    // matches, while "test." and "attest" do not. Only ASCII is lowered, so CAFÉ keeps its É,
    // misses the lookup and gets 127.0.0.1. The answer record repeats the query's name bytes in
    // full, with their case, followed by a TTL of 3c (60 seconds). Some literals are split, as in
    // "\xFF\xFE" "ab", because a hex escape would swallow the letters after it, and names holding
    // a NUL need an explicit length.
    return {
        {"served A", query(0x1234, {"bench", "test"}),
         "1234818000010001000000000562656e6368047465737400000100010562656e6368047465737400000100010000003c"
         "00047f000056",
         "bench.test"},
        {"unserved .test A", query(0x0001, {"unserved", "test"}),
         "00018180000100010000000008756e7365727665640474657374000001000108756e7365727665640474657374000001"
         "00010000003c00047f000001",
         "unserved.test"},
        {"AAAA of a served name", query(0x0002, {"bench", "test"}, 28),
         "0002818000010000000000000562656e6368047465737400001c0001",
         ""},
        {"outside name", query(0x0003, {"example", "com"}),
         "000381830001000000000000076578616d706c6503636f6d0000010001",
         ""},
        {"outside name, AAAA", query(0x0004, {"example", "com"}, 28),
         "000481830001000000000000076578616d706c6503636f6d00001c0001",
         ""},
        {"upper-case served name", query(0x0005, {"BENCH", "TEST"}),
         "0005818000010001000000000542454e4348045445535400000100010542454e4348045445535400000100010000003c"
         "00047f000056",
         "bench.test"},
        {"mixed-case unserved name", query(0x0006, {"UnServed", "Test"}),
         "00068180000100010000000008556e5365727665640454657374000001000108556e5365727665640454657374000001"
         "00010000003c00047f000001",
         "unserved.test"},
        {"the bare test name", query(0x0007, {"test"}),
         "00078180000100010000000004746573740000010001047465737400000100010000003c00047f000056",
         "test"},
        {"the bare TEST name", query(0x0008, {"TEST"}),
         "00088180000100010000000004544553540000010001045445535400000100010000003c00047f000056",
         "test"},
        {"ends in testing", query(0x0009, {"a", "testing"}),
         "00098183000100000000000001610774657374696e670000010001",
         ""},
        {"ends in attest", query(0x000A, {"attest"}),
         "000a81830001000000000000066174746573740000010001",
         ""},
        {"root name", query(0x000B, {}),
         "000b818300010000000000000000010001",
         ""},
        {"dot inside one label", query(0x000C, {"bench.test"}),
         "000c818000010001000000000a62656e63682e7465737400000100010a62656e63682e7465737400000100010000003c"
         "00047f000056",
         "bench.test"},
        {"label ending in a dot", query(0x000D, {"bench", "test."}),
         "000d818300010000000000000562656e636805746573742e0000010001",
         ""},
        {"label .test", query(0x000E, {"x", ".test"}),
         "000e818000010001000000000178052e7465737400000100010178052e7465737400000100010000003c00047f000001",
         "x..test"},
        {"EDNS OPT record", header(0x000F, 0x0120, 1).replace(10, 2, raw({0, 1})) + question({"bench", "test"}) + optRecord(),
         "000f818000010001000000000562656e6368047465737400000100010562656e6368047465737400000100010000003c"
         "00047f000056",
         "bench.test"},
        {"EDNS OPT, AAAA", header(0x0010, 0x0100, 1).replace(10, 2, raw({0, 1})) + question({"bench", "test"}, 28) +
                               optRecord(),
         "0010818000010000000000000562656e6368047465737400001c0001",
         ""},
        {"bytes after the question", query(0x0011, {"bench", "test"}) + "trailing",
         "0011818000010001000000000562656e6368047465737400000100010562656e6368047465737400000100010000003c"
         "00047f000056",
         "bench.test"},
        {"two questions", header(0x0012, 0x0100, 2) + question({"bench", "test"}) + question({"other", "test"}),
         "001281810000000000000000",
         ""},
        {"no question", header(0x0013, 0x0100, 0),
         "001381810000000000000000",
         ""},
        {"65535 questions", header(0x0014, 0x0100, 0xFFFF) + question({"bench", "test"}),
         "001481810000000000000000",
         ""},
        {"header only", header(0x0015),
         "001581810000000000000000",
         ""},
        {"eleven bytes", header(0x0016).substr(0, 11),
         "001681810000000000000000",
         ""},
        {"one byte", raw({0x17}),
         "000081810000000000000000",
         ""},
        {"empty", "",
         "000081810000000000000000",
         ""},
        {"no terminator", header(0x0018) + raw({5, 'b', 'e', 'n', 'c', 'h'}),
         "001881810000000000000000",
         ""},
        {"label past the end", header(0x0019) + raw({9, 'a', 'b'}),
         "001981810000000000000000",
         ""},
        {"type cut short", header(0x001A) + encodeName({"bench", "test"}) + raw({0, 1, 0}),
         "001a81810000000000000000",
         ""},
        {"class missing", header(0x001B) + encodeName({"bench", "test"}) + raw({0, 1}),
         "001b81810000000000000000",
         ""},
        {"garbage", raw({0x5A, 0x17, 0x03, 0x7E, 0x00, 0x01, 0xFF, 0xEE, 0x10, 0x20, 0x30, 0x40, 0x3F, 0x01, 0x02}),
         "5a1781810000000000000000",
         ""},
        {"pointer as the whole name", header(0x001C) + raw({0xC0, 0x0C}) + A,
         "001c81830001000000000000c00c00010001",
         ""},
        {"pointer after a label", header(0x001D) + raw({5, 'b', 'e', 'n', 'c', 'h', 0xC0, 0x0C}) + A,
         "001d818300010000000000000562656e6368c00c00010001",
         ""},
        {"pointer after .test", header(0x001E) + raw({1, 'x', 4, 't', 'e', 's', 't', 0xC0, 0x0C}) + A,
         "001e8180000100010000000001780474657374c00c0001000101780474657374c00c000100010000003c00047f000001",
         "x.test"},
        {"pointer as the last byte", header(0x001F) + raw({1, 'a', 0xC0}),
         "001f81810000000000000000",
         ""},
        {"extended label type 0x40", header(0x0020) + raw({0x41}) + std::string(1, 'a') + encodeName({"test"}) + A,
         "002081810000000000000000",
         ""},
        {"label length 0x80", header(0x0021) + raw({0x80}) + std::string(0x80, 'b') + encodeName({"test"}) + A,
         "002181800001000100000000806262626262626262626262626262626262626262626262626262626262626262626262"
         "626262626262626262626262626262626262626262626262626262626262626262626262626262626262626262626262"
         "626262626262626262626262626262626262626262626262626262626262626262626262626262626262626262047465"
         "737400000100018062626262626262626262626262626262626262626262626262626262626262626262626262626262"
         "626262626262626262626262626262626262626262626262626262626262626262626262626262626262626262626262"
         "626262626262626262626262626262626262626262626262626262626262626262626262626262620474657374000001"
         "00010000003c00047f000001",
         "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.test"},
        {"response", header(0x0022, 0x8180, 1) + question({"bench", "test"}),
         "",
         ""},
        {"response, short", header(0x0023, 0x8000, 1),
         "",
         ""},
        {"opcode 1 (inverse)", header(0x0024, 0x0900, 1) + question({"bench", "test"}),
         "002489840000000000000000",
         ""},
        {"opcode 2 (status), all other bits", header(0x0025, 0x17FF, 1) + question({"bench", "test"}),
         "002591840000000000000000",
         ""},
        {"opcode 15", header(0x0026, 0x7800, 1) + question({"bench", "test"}),
         "0026f9840000000000000000",
         ""},
        {"query flags not echoed", header(0x0027, 0x07FF, 1) + question({"bench", "test"}),
         "0027818000010001000000000562656e6368047465737400000100010562656e6368047465737400000100010000003c"
         "00047f000056",
         "bench.test"},
        {"class CH", query(0x0028, {"bench", "test"}, 1, 3),
         "0028818000010000000000000562656e636804746573740000010003",
         ""},
        {"type ANY", query(0x0029, {"bench", "test"}, 255, 1),
         "0029818000010000000000000562656e636804746573740000ff0001",
         ""},
        {"class ANY", query(0x002A, {"bench", "test"}, 1, 255),
         "002a818000010000000000000562656e6368047465737400000100ff",
         ""},
        {"unicast-response class bit", query(0x002B, {"bench", "test"}, 1, 0x8001),
         "002b818000010000000000000562656e636804746573740000018001",
         ""},
        {"id 0", query(0x0000, {"bench", "test"}),
         "0000818000010001000000000562656e6368047465737400000100010562656e6368047465737400000100010000003c"
         "00047f000056",
         "bench.test"},
        {"id ffff", query(0xFFFF, {"bench", "test"}),
         "ffff818000010001000000000562656e6368047465737400000100010562656e6368047465737400000100010000003c"
         "00047f000056",
         "bench.test"},
        {"valid UTF-8 label", query(0x002C, {"caf\xC3\xA9", "test"}),
         "002c8180000100010000000005636166c3a90474657374000001000105636166c3a9047465737400000100010000003c"
         "00047f000056",
         "caf\xC3\xA9.test"},
        {"upper-case UTF-8 label", query(0x002D, {"CAF\xC3\x89", "TEST"}),
         "002d8180000100010000000005434146c3890454455354000001000105434146c389045445535400000100010000003c"
         "00047f000001",
         "caf\xC3\x89.test"},
        {"invalid UTF-8 label", query(0x002E, {"\xFF\xFE" "ab", "test"}),
         "002e8180000100010000000004fffe61620474657374000001000104fffe6162047465737400000100010000003c0004"
         "7f000001",
         "\xEF\xBF\xBD\xEF\xBF\xBD" "ab.test"},
        {"invalid UTF-8 before .test in one label", query(0x002F, {"a\xE2.test"}),
         "002f818000010001000000000761e22e7465737400000100010761e22e7465737400000100010000003c00047f000001",
         "a\xEF\xBF\xBD.test"},
        {"invalid UTF-8 in the last label", query(0x0030, {"a", "te\xC3st"}),
         "0030818300010000000000000161057465c373740000010001",
         ""},
        {"NUL inside a label", query(0x0031, {std::string("a\0b", 3), "test"}),
         "003181800001000100000000036100620474657374000001000103610062047465737400000100010000003c00047f00"
         "0001",
         std::string("a\x00" "b.test", 8)},
        {"longest labels", query(0x0032, {std::string(63, 'a'), std::string(63, 'B'), std::string(63, 'c'), "test"}),
         "0032818000010001000000003f6161616161616161616161616161616161616161616161616161616161616161616161"
         "616161616161616161616161616161616161616161616161616161613f42424242424242424242424242424242424242"
         "42424242424242424242424242424242424242424242424242424242424242424242424242424242424242423f636363"
         "636363636363636363636363636363636363636363636363636363636363636363636363636363636363636363636363"
         "636363636363636363636363047465737400000100013f61616161616161616161616161616161616161616161616161"
         "61616161616161616161616161616161616161616161616161616161616161616161616161613f424242424242424242"
         "424242424242424242424242424242424242424242424242424242424242424242424242424242424242424242424242"
         "4242424242423f6363636363636363636363636363636363636363636363636363636363636363636363636363636363"
         "63636363636363636363636363636363636363636363047465737400000100010000003c00047f000001",
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.ccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc.test"},
    };
}

}  // namespace qmtest::dns
