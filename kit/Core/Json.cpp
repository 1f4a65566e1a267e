#include "Json.hpp"

#include <simdjson.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The escape of each ASCII byte, padded to eight bytes so that it is stored in one
// go; `length` is 0 for a byte written as it is.
struct Escape {
    char text[8];
    std::size_t length;
};

constexpr std::array<Escape, 128> makeEscapes() {
    std::array<Escape, 128> table{};
    constexpr char hex[] = "0123456789abcdef";
    for (int c = 0; c < 0x20; ++c) table[c] = {{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]}, 6};
    auto twoBytes = [&](char c, char letter) { table[static_cast<unsigned char>(c)] = {{'\\', letter}, 2}; };
    twoBytes('"', '"');
    twoBytes('\\', '\\');
    twoBytes('/', '/');
    twoBytes('\b', 'b');
    twoBytes('\t', 't');
    twoBytes('\n', 'n');
    twoBytes('\f', 'f');
    twoBytes('\r', 'r');
    return table;
}

constexpr std::array<Escape, 128> kEscapes = makeEscapes();

#if defined(__SSE2__)
// The bytes of a block of sixteen that need attention, as a bit mask.
inline unsigned attentionMask(__m128i v) {
    // Signed: bytes of 0x80 and more count as below the space too.
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(v, _mm_set1_epi8('/'))));
    return static_cast<unsigned>(_mm_movemask_epi8(hits));
}

// The sum of the sixteen byte counters in `counts`.
inline std::size_t sumOfBytes(__m128i counts) {
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    return static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
           static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
}
#endif

// The bytes the escapes of `text` add.
std::size_t escapedGrowth(const unsigned char* s, std::size_t size) {
    std::size_t growth = 0, i = 0;
#if defined(__SSE2__)
    // Per byte lane: how many escapes of two bytes (one more) and of six (five more).
    while (i + 16 <= size) {
        __m128i twos = _mm_setzero_si128(), sixes = _mm_setzero_si128();
        // A lane counts at most 255 before it is summed.
        for (int round = 0; round < 255 && i + 16 <= size; ++round, i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            const __m128i controls =
                _mm_andnot_si128(_mm_cmplt_epi8(v, _mm_setzero_si128()), _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
            const __m128i shortControls = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\b')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))),
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\f'))),
                             _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
            const __m128i two = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('/')), shortControls));
            // Each hit is -1 in its lane: subtracting counts it.
            twos = _mm_sub_epi8(twos, two);
            sixes = _mm_sub_epi8(sixes, _mm_andnot_si128(shortControls, controls));
        }
        growth += sumOfBytes(twos) + 5 * sumOfBytes(sixes);
    }
#endif
    for (; i < size; ++i)
        if (s[i] < 0x80) growth += kEscapes[s[i]].length == 0 ? 0 : kEscapes[s[i]].length - 1;
    return growth;
}

// Writes a string as the serialiser does (quotes, the short escapes, \u00xx for the
// other control characters) and with the slash escaped. The exact length is counted
// first, so the text is written in place: clean runs sixteen bytes at a time. False,
// with nothing written, when the text is not valid UTF-8.
bool writeString(std::string& out, std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    const std::size_t start = out.size();
    const std::size_t length = size + 2 + escapedGrowth(s, size);
    // Sixteen bytes of room past the end: a block, or an escape padded to eight
    // bytes, is stored whole wherever it starts.
    constexpr std::size_t slack = 16;
    if (out.capacity() < start + length + slack) out.reserve(std::max(start + length + slack, 2 * out.capacity()));
    out.resize(start + length + slack);
    char* p = out.data() + start;
    *p++ = '"';
    std::size_t i = 0;
    // The multi-byte sequence at `s[i]`, copied; false when it is not valid UTF-8.
    auto sequence = [&]() {
        const std::size_t n = validSequenceLength(s, i, size);
        if (n == 0) return false;
        std::memcpy(p, s + i, n);
        p += n;
        i += n;
        return true;
    };
#if defined(__SSE2__)
    while (i + 16 <= size) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
        unsigned mask = attentionMask(v);
        if (mask == 0) {
            i += 16;
            p += 16;
            continue;
        }
        // The block's escapes in turn. Its clean bytes stand in place until the
        // first escape; after that they are copied behind it. A multi-byte
        // sequence ends the block's turn.
        const unsigned char* block = s + i;
        std::size_t done = 0;
        bool moved = false, sequenceMet = false;
        for (; mask != 0; mask &= mask - 1) {
            const std::size_t k = static_cast<std::size_t>(__builtin_ctz(mask));
            if (moved) std::memcpy(p, block + done, k - done);
            p += k - done;
            const unsigned char c = block[k];
            if (c >= 0x80) {
                i += k;
                if (!sequence()) {
                    out.resize(start);
                    return false;
                }
                sequenceMet = true;
                break;
            }
            std::memcpy(p, kEscapes[c].text, 8);
            p += kEscapes[c].length;
            moved = true;
            done = k + 1;
        }
        if (!sequenceMet) {
            if (moved) std::memcpy(p, block + done, 16 - done);
            p += 16 - done;
            i += 16;
        }
    }
#endif
    while (i < size) {
        const unsigned char c = s[i];
        if (c >= 0x80) {
            if (!sequence()) {
                out.resize(start);
                return false;
            }
        } else if (kEscapes[c].length == 0) {
            *p++ = static_cast<char>(c);
            ++i;
        } else {
            std::memcpy(p, kEscapes[c].text, 8);
            p += kEscapes[c].length;
            ++i;
        }
    }
    *p = '"';
    out.resize(start + length);
    return true;
}

// The library's own compact text of `j`, slashes escaped: for what is rare enough
// not to be written by hand (text that is not valid UTF-8, binary values).
void writeWithLibrary(std::string& out, const Json& j) {
    nlohmann::detail::output_adapter_t<char> output = std::make_shared<SlashEscapingOutput>(out);
    nlohmann::detail::serializer<Json> library(output, ' ', Json::error_handler_t::replace);
    library.dump(j, false, false, 0);
}

}  // namespace

void TextWriter::string(std::string_view text) {
    if (length_) {
        *length_ += text.size() + 2;
        return;
    }
    // A short text with nothing to escape (keys, names, ids, short lines) goes out
    // as it is.
    if (text.size() <= 32) {
        bool plain = true;
        for (const char ch : text) {
            const auto c = static_cast<unsigned char>(ch);
            if (c >= 0x80 || kEscapes[c].length != 0) {
                plain = false;
                break;
            }
        }
        if (plain) {
            std::string& out = *out_;
            out.push_back('"');
            out.append(text);
            out.push_back('"');
            return;
        }
    }
    if (!writeString(*out_, text)) writeWithLibrary(*out_, Json(std::string(text)));
}

void TextWriter::uuid(const QMUUID& id) {
    if (length_) {
        *length_ += 38;
        return;
    }
    static constexpr char digits[] = "0123456789ABCDEF";
    char text[38];
    text[0] = text[37] = '"';
    const auto& bytes = id.bytes();
    char* p = text + 1;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
        *p++ = digits[bytes[i] >> 4];
        *p++ = digits[bytes[i] & 0x0F];
    }
    out_->append(text, sizeof text);
}

void TextWriter::base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    if (length_) {
        *length_ += (size + 2) / 3 * 4 + 2;
        return;
    }
    std::string& out = *out_;
    out.reserve(out.size() + (size + 2) / 3 * 4 + (size + 2) / 3 / 8 + 2);
    out.push_back('"');
    // Written a block at a time; every slash of the alphabet goes out escaped.
    char block[2 * 64];
    std::size_t used = 0;
    auto put = [&](char c) {
        if (c == '/') block[used++] = '\\';
        block[used++] = c;
    };
    std::size_t i = 0;
    while (i + 3 <= size) {
        const unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | unsigned{in[i + 2]};
        put(alphabet[(v >> 18) & 63]);
        put(alphabet[(v >> 12) & 63]);
        put(alphabet[(v >> 6) & 63]);
        put(alphabet[v & 63]);
        i += 3;
        if (used > sizeof block - 8) {
            out.append(block, used);
            used = 0;
        }
    }
    if (size - i == 1) {
        const unsigned v = unsigned{in[i]} << 16;
        put(alphabet[(v >> 18) & 63]);
        put(alphabet[(v >> 12) & 63]);
        put('=');
        put('=');
    } else if (size - i == 2) {
        const unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8);
        put(alphabet[(v >> 18) & 63]);
        put(alphabet[(v >> 12) & 63]);
        put(alphabet[(v >> 6) & 63]);
        put('=');
    }
    out.append(block, used);
    out.push_back('"');
}

void TextWriter::integer(std::int64_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void TextWriter::unsignedInteger(std::uint64_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void TextWriter::number(double d) {
    if (!std::isfinite(d)) {
        null();
        return;
    }
    // The library's own shortest form ("1.0", "1e-07", "1e+300").
    if (length_) {
        *length_ += 24;
        return;
    }
    char digits[64];
    const char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, d);
    out_->append(digits, static_cast<std::size_t>(end - digits));
}

void TextWriter::value(const Json& j) {
    if (length_) {
        *length_ += estimatedLength(j);
        return;
    }
    switch (j.type()) {
    case Json::value_t::object: {
        put('{');
        bool first = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (!first) put(',');
            first = false;
            string(it.key());
            put(':');
            value(it.value());
        }
        put('}');
        return;
    }
    case Json::value_t::array: {
        put('[');
        bool first = true;
        for (const auto& element : j) {
            if (!first) put(',');
            first = false;
            value(element);
        }
        put(']');
        return;
    }
    case Json::value_t::string: string(j.get_ref<const std::string&>()); return;
    case Json::value_t::number_integer: integer(j.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: unsignedInteger(j.get<std::uint64_t>()); return;
    case Json::value_t::number_float: number(j.get<double>()); return;
    case Json::value_t::boolean: boolean(j.get<bool>()); return;
    case Json::value_t::null: null(); return;
    default: writeWithLibrary(*out_, j); return;
    }
}

namespace {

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
    TextWriter(out).value(j);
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

namespace {

// The value the JSON library's own parser builds from the same text: positive
// integers are unsigned, and of repeated keys the last one counts.
Json fromDocument(simdjson::dom::element element) {
    using Type = simdjson::dom::element_type;
    switch (element.type()) {
    case Type::ARRAY: {
        Json array = Json::array();
        auto& items = array.get_ref<Json::array_t&>();
        const auto list = simdjson::dom::array(element);
        items.reserve(list.size());
        for (simdjson::dom::element item : list) items.push_back(fromDocument(item));
        return array;
    }
    case Type::OBJECT: {
        Json object = Json::object();
        auto& members = object.get_ref<Json::object_t&>();
        for (simdjson::dom::key_value_pair member : simdjson::dom::object(element)) {
            // The socket's own text lists keys in order, so each goes at the end;
            // of a repeated key the last value counts.
            auto at = members.emplace_hint(members.end(), std::string(member.key), Json());
            at->second = fromDocument(member.value);
        }
        return object;
    }
    case Type::INT64: {
        const std::int64_t n = std::int64_t(element);
        if (n >= 0) return Json(static_cast<std::uint64_t>(n));
        return Json(n);
    }
    case Type::UINT64: return Json(std::uint64_t(element));
    case Type::DOUBLE: return Json(double(element));
    case Type::STRING: return Json(std::string(std::string_view(element)));
    case Type::BOOL: return Json(bool(element));
    case Type::NULL_VALUE: break;
    }
    return Json(nullptr);
}

// Texts up to this size are parsed by a parser kept by each thread; larger ones by
// a parser of their own, whose buffers are given back at once.
constexpr std::size_t kKeptParserCapacity = 16 * 1024;

}  // namespace

// The fast parser of one text: the thread's kept one when it is free and the text
// small, else one of its own.
struct Document::Parser {
    simdjson::dom::parser* parser = nullptr;
    std::unique_ptr<simdjson::dom::parser> own;
    bool* keptInUse = nullptr;
    simdjson::dom::element root;

    ~Parser() {
        if (keptInUse) *keptInUse = false;
    }
};

Document::Document() {
    static_assert(sizeof(Parser) <= sizeof parser_ && alignof(Parser) <= 8);
    new (parser_) Parser();
}
Document::~Document() { parser().~Parser(); }

Document::Parser& Document::parser() { return *std::launder(reinterpret_cast<Parser*>(parser_)); }
const Document::Parser& Document::parser() const { return *std::launder(reinterpret_cast<const Parser*>(parser_)); }

bool Document::load(std::string_view text) {
    auto& state = parser();
    state.~Parser();
    new (parser_) Parser();
    thread_local simdjson::dom::parser kept(kKeptParserCapacity);
    thread_local bool keptInUse = false;
    if (text.size() <= kKeptParserCapacity && !keptInUse) {
        keptInUse = true;
        state.keptInUse = &keptInUse;
        state.parser = &kept;
    } else {
        state.own = std::make_unique<simdjson::dom::parser>(std::max<std::size_t>(text.size(), 64));
        state.parser = state.own.get();
    }
    // The parser reads a little past the end: it works on a padded copy.
    auto result = state.parser->parse(text.data(), text.size(), true);
    if (result.error()) return false;
    state.root = result.value_unsafe();
    return true;
}

struct ValueAccess {
    static_assert(sizeof(simdjson::dom::element) <= sizeof(Value::element_));
    static_assert(std::is_trivially_copyable_v<simdjson::dom::element>);
    static simdjson::dom::element element(const Value& v) {
        simdjson::dom::element e;
        std::memcpy(static_cast<void*>(&e), v.element_, sizeof e);
        return e;
    }
    static Value value(simdjson::dom::element e) {
        Value v;
        std::memcpy(v.element_, static_cast<const void*>(&e), sizeof e);
        return v;
    }

    using MemberIterator = simdjson::dom::object::iterator;
    static_assert(sizeof(MemberIterator) <= sizeof(MemberCursor::at_));
    static_assert(std::is_trivially_copyable_v<MemberIterator>);
    static MemberIterator load(const unsigned char* bytes) {
        std::array<unsigned char, sizeof(MemberIterator)> raw;
        std::memcpy(raw.data(), bytes, raw.size());
        return std::bit_cast<MemberIterator>(raw);
    }
    static void store(unsigned char* bytes, const MemberIterator& it) {
        std::memcpy(bytes, static_cast<const void*>(&it), sizeof it);
    }
};

Value Document::root() const { return ValueAccess::value(parser().root); }

MemberCursor::MemberCursor(const Value& object) {
    const auto members = ValueAccess::element(object).get_object().value_unsafe();
    ValueAccess::store(at_, members.begin());
    ValueAccess::store(end_, members.end());
}

bool MemberCursor::next(std::string_view& key, Value& value) {
    auto at = ValueAccess::load(at_);
    if (!(at != ValueAccess::load(end_))) return false;
    key = at.key();
    value = ValueAccess::value(at.value());
    ++at;
    ValueAccess::store(at_, at);
    return true;
}

void refuseRead() { throw DecodingError(DecodingError::Kind::dataCorrupted, "The value is read the usual way."); }

Value::Type Value::type() const {
    using T = simdjson::dom::element_type;
    switch (ValueAccess::element(*this).type()) {
    case T::ARRAY: return Type::array;
    case T::OBJECT: return Type::object;
    case T::INT64: return Type::signedInteger;
    case T::UINT64: return Type::unsignedInteger;
    case T::DOUBLE: return Type::number;
    case T::STRING: return Type::string;
    case T::BOOL: return Type::boolean;
    case T::NULL_VALUE: break;
    }
    return Type::null;
}

bool Value::boolean() const { return ValueAccess::element(*this).get_bool().value_unsafe(); }
std::int64_t Value::signedInteger() const { return ValueAccess::element(*this).get_int64().value_unsafe(); }
std::uint64_t Value::unsignedInteger() const { return ValueAccess::element(*this).get_uint64().value_unsafe(); }

double Value::number() const {
    const auto e = ValueAccess::element(*this);
    switch (e.type()) {
    case simdjson::dom::element_type::INT64: {
        // The library keeps a positive integer unsigned; the double is the same.
        const std::int64_t n = e.get_int64().value_unsafe();
        return n >= 0 ? static_cast<double>(static_cast<std::uint64_t>(n)) : static_cast<double>(n);
    }
    case simdjson::dom::element_type::UINT64: return static_cast<double>(e.get_uint64().value_unsafe());
    default: return e.get_double().value_unsafe();
    }
}

std::string_view Value::string() const { return ValueAccess::element(*this).get_string().value_unsafe(); }

std::vector<Value> Value::elements() const {
    const auto list = ValueAccess::element(*this).get_array().value_unsafe();
    std::vector<Value> out;
    out.reserve(list.size());
    for (simdjson::dom::element item : list) out.push_back(ValueAccess::value(item));
    return out;
}

std::vector<std::pair<std::string_view, Value>> Value::members() const {
    const auto object = ValueAccess::element(*this).get_object().value_unsafe();
    std::vector<std::pair<std::string_view, Value>> out;
    out.reserve(object.size());
    for (simdjson::dom::key_value_pair member : object) out.emplace_back(member.key, ValueAccess::value(member.value));
    return out;
}

Json Value::toJson() const { return fromDocument(ValueAccess::element(*this)); }

namespace {

// The fast parser's reading, or none where it refuses the text. It accepts no text
// that the JSON library refuses, but refuses some that the library takes (a byte
// order mark, integers beyond 64 bits, nesting deeper than 1,024 levels): those
// and all malformed text go to the library, which gives the value or its own error.
std::optional<Json> parseFast(std::string_view text) {
    Document document;
    if (!document.load(text)) return std::nullopt;
    return document.root().toJson();
}

}  // namespace

Json parseWithLibrary(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        // Malformed text, and also a number too large for a double ("1e999").
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            std::string("The given data was not valid JSON. ") + e.what());
    }
}

Json parse(std::string_view text) {
    if (auto fast = parseFast(text)) return std::move(*fast);
    return parseWithLibrary(text);
}

bool nestsWithin(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

DecodingError fromLibraryError(const Json::exception& e) {
    auto kind = dynamic_cast<const Json::type_error*>(&e) ? DecodingError::Kind::typeMismatch
                                                          : DecodingError::Kind::dataCorrupted;
    return DecodingError(kind, e.what());
}

}  // namespace qm::json
