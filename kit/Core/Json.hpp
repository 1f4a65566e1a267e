#pragma once

// The JSON rules of the whole system, written once.
//
// Every record, enumeration and message is turned into JSON and back through
// `qm::json::Coder<T>`. A new record needs only its field list:
//
//     struct QMDomain { QMUUID id; std::string hostname; bool sslEnabled; ... };
//     QM_JSON_FIELDS(QMDomain,
//         QM_FIELD(QMDomain, id), QM_FIELD(QMDomain, hostname), QM_FIELD(QMDomain, sslEnabled))
//
// A plain enumeration needs its text table:
//
//     QM_JSON_ENUM(QMServerStatus, {QMServerStatus::stopped, "stopped"}, ...)
//
// An enumeration with payloads is a struct holding `using Variant = std::variant<Case...>`
// in a member `value`; every case is a struct with `static constexpr std::string_view caseName`
// and, when it has payloads, a field list whose keys are the labels or `_0`, `_1`, ….
//
// Two styles exist: the socket's (compact, dates as seconds since 2001-01-01) and
// `config.json`'s (pretty-printed, sorted keys, dates as ISO 8601 text). Both escape
// the forward slash as \/ and read either form. Optional fields are left out when
// absent and read as absent when missing or null; unknown members are ignored.
//
// The socket's text has two quicker routes beside `encode`/`decode`, with the same
// rules and the same results: `write` puts the text straight from the values (no
// `Json` in between) and `read` takes the values straight from the fast parser's
// document; a read that fails hands the text to `decode` for the error.

#include "QMData.hpp"
#include "QMDate.hpp"
#include "QMFileURL.hpp"
#include "QMUUID.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qm::json {

using Json = nlohmann::json;

enum class Style { socket, config };

struct Context {
    Style style = Style::socket;
    // Reads a date by another service's rule instead of the style's (for the
    // replies of outside services); none keeps the style's rule.
    QMDate (*readDate)(const Json&) = nullptr;
};

inline constexpr Context socketContext{Style::socket};
inline constexpr Context configContext{Style::config};

// A value that cannot be read as the type asked for. `kind` follows the usual
// four kinds of decoding failure; `codingPath` names where it happened.
class DecodingError : public std::exception {
public:
    enum class Kind { typeMismatch, keyNotFound, valueNotFound, dataCorrupted };

    DecodingError(Kind kind, std::string description, std::string codingPath = {})
        : kind_(kind), description_(std::move(description)), codingPath_(std::move(codingPath)) {
        rebuild();
    }

    Kind kind() const { return kind_; }
    const std::string& description() const { return description_; }
    const std::string& codingPath() const { return codingPath_; }
    const char* what() const noexcept override { return message_.c_str(); }

    // Used while the error travels outwards: puts a key or index in front of the path.
    void prependPath(const std::string& component) {
        codingPath_ = codingPath_.empty() ? component : component + "." + codingPath_;
        rebuild();
    }

private:
    void rebuild() {
        message_ = description_;
        if (!codingPath_.empty()) message_ += " (at " + codingPath_ + ")";
    }
    Kind kind_;
    std::string description_;
    std::string codingPath_;
    std::string message_;
};

// A value that cannot be written (a non-finite number).
class EncodingError : public std::exception {
public:
    explicit EncodingError(std::string description) : description_(std::move(description)) {}
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string description_;
};

// Writes compact JSON text straight from values, without building a `Json` first:
// byte for byte the text `dumpSocket` gives for the value `encode` builds (keys in
// sorted order, the forward slash escaped, doubles in the library's shortest form,
// text that is not valid UTF-8 repaired as the library repairs it). Coders that can
// write themselves have `static void write(TextWriter&, const T&, const Context&)`;
// for the others `writeValue` writes what `encode` returns.
class TextWriter {
public:
    explicit TextWriter(std::string& out) : out_(&out) {}
    // Writes nothing: adds up about how long the text would be (escapes aside).
    explicit TextWriter(std::size_t& length) : length_(&length) {}
    void put(char c) {
        if (length_)
            ++*length_;
        else
            out_->push_back(c);
    }
    void raw(std::string_view text) {
        if (length_)
            *length_ += text.size();
        else
            out_->append(text);
    }
    // True while only adding up the length: a coder may then `count` what it would
    // write instead of making the text.
    bool measuring() const { return length_ != nullptr; }
    void count(std::size_t n) {
        if (length_) *length_ += n;
    }
    // A quoted, escaped string.
    void string(std::string_view text);
    // A UUID's text (upper case), quoted: the same as `string(id.uuidString())`.
    void uuid(const QMUUID& id);
    // Bytes as their Base64 text (standard alphabet, padded), quoted and escaped.
    void base64(std::string_view bytes);
    void integer(std::int64_t n);
    void unsignedInteger(std::uint64_t n);
    // As the library writes a double; a non-finite one as null.
    void number(double d);
    void boolean(bool b) { raw(b ? std::string_view("true") : std::string_view("false")); }
    void null() { raw("null"); }
    // Any value, as `dumpSocketInto` writes it.
    void value(const Json& j);

private:
    std::string* out_ = nullptr;
    std::size_t* length_ = nullptr;
};

// One value of a text read by the fast parser, valid while its `Document` lives.
// Coders that read from it have `static T read(const Value&, const Context&)`, with
// the rules of their `decode`; where a read fails (with any error), the text takes
// the usual route, a `Json` value and `decode`, which gives the error.
class Value {
public:
    enum class Type { null, boolean, signedInteger, unsignedInteger, number, string, array, object };
    Type type() const;
    bool isNull() const { return type() == Type::null; }
    // Each of these for its own type only.
    bool boolean() const;
    std::int64_t signedInteger() const;
    std::uint64_t unsignedInteger() const;
    // Any number as a double, as the library converts one.
    double number() const;
    std::string_view string() const;
    std::vector<Value> elements() const;
    // In the order of the text, repeated keys included.
    std::vector<std::pair<std::string_view, Value>> members() const;
    // The value the library's parser builds from the same text.
    Json toJson() const;

private:
    friend class Document;
    friend struct ValueAccess;
    alignas(8) unsigned char element_[16]{};
};

// The members of an object value one after another, in the order of the text,
// repeated keys included (what `members` lists, without making the list).
class MemberCursor {
public:
    explicit MemberCursor(const Value& object);
    // The next member; false after the last one.
    bool next(std::string_view& key, Value& value);

private:
    friend struct ValueAccess;
    alignas(8) unsigned char at_[16]{};
    alignas(8) unsigned char end_[16]{};
};

// A text parsed by the fast parser.
class Document {
public:
    Document();
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    // False when the fast parser refuses the text (malformed, or one of the few
    // forms only the library takes).
    bool load(std::string_view text);
    Value root() const;

private:
    struct Parser;
    Parser& parser();
    const Parser& parser() const;
    // The parser's state, kept in place: a read allocates nothing of its own.
    alignas(8) unsigned char parser_[48];
};

// Gives up a fast read; the text then takes the usual route.
[[noreturn]] void refuseRead();

inline DecodingError typeMismatch(const char* expected, const Json& j) {
    return DecodingError(DecodingError::Kind::typeMismatch,
                         std::string("Expected to decode ") + expected + " but found " + j.type_name() + " instead.");
}

// ---------------------------------------------------------------------------
// Field lists of records

template <class R, class M>
struct Field {
    std::string_view key;
    M R::*member;
    bool defaulted = false;  // missing or null keeps the member's default instead of failing
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
    return {key, member, false};
}
template <class R, class M>
constexpr Field<R, M> defaultedField(std::string_view key, M R::*member) {
    return {key, member, true};
}

// Specialise with `static constexpr auto list = std::make_tuple(field(...), ...);`
template <class T>
struct Fields;

template <class T>
concept Record = requires { Fields<T>::list; };

// ---------------------------------------------------------------------------
// Text tables of plain enumerations

template <class E>
struct EnumTexts;  // specialise with `static constexpr std::pair<E, std::string_view> table[] = {...};`

template <class E>
concept TextEnum = std::is_enum_v<E> && requires { EnumTexts<E>::table; };

// ---------------------------------------------------------------------------
// Enumerations with payloads

template <class T>
concept TaggedUnion = requires(T t) {
    typename T::Variant;
    t.value;
};

template <class C>
concept CaseType = requires { C::caseName; };

template <class T>
struct Coder;

template <class T>
Json encode(const T& value, const Context& ctx = socketContext) {
    return Coder<T>::encode(value, ctx);
}

template <class T>
concept ReadsValues = requires(const Value& v, const Context& ctx) {
    { Coder<T>::read(v, ctx) } -> std::same_as<T>;
};

// Reads a value: directly where its coder can, else through `decode`.
template <class T>
T readValue(const Value& value, const Context& ctx) {
    if constexpr (ReadsValues<T>)
        return Coder<T>::read(value, ctx);
    else
        return Coder<T>::decode(value.toJson(), ctx);
}

template <class T>
concept WritesText = requires(TextWriter& w, const T& v, const Context& ctx) { Coder<T>::write(w, v, ctx); };

// Writes a value's compact text: directly where its coder can, else through `encode`.
template <class T>
void writeValue(TextWriter& w, const T& value, const Context& ctx) {
    if constexpr (WritesText<T>)
        Coder<T>::write(w, value, ctx);
    else
        w.value(Coder<T>::encode(value, ctx));
}

// A failure inside the JSON library (a type, range or overflow error) as the decoding
// error every reader already handles.
DecodingError fromLibraryError(const Json::exception& e);

template <class T>
T decode(const Json& j, const Context& ctx = socketContext) {
    try {
        return Coder<T>::decode(j, ctx);
    } catch (const Json::exception& e) {
        throw fromLibraryError(e);
    }
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using Inner = T;
};

// ---------------------------------------------------------------------------
// Primitives

template <>
struct Coder<bool> {
    static Json encode(bool v, const Context&) { return Json(v); }
    static void write(TextWriter& w, bool v, const Context&) { w.boolean(v); }
    static bool read(const Value& v, const Context&) {
        if (v.type() != Value::Type::boolean) refuseRead();
        return v.boolean();
    }
    static bool decode(const Json& j, const Context&) {
        if (!j.is_boolean()) throw typeMismatch("Bool", j);
        return j.get<bool>();
    }
};

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Coder<I> {
    static Json encode(I v, const Context&) { return Json(v); }
    static void write(TextWriter& w, I v, const Context&) {
        if constexpr (std::is_signed_v<I>)
            w.integer(v);
        else
            w.unsignedInteger(v);
    }
    static I decode(const Json& j, const Context&) {
        if (j.is_number_unsigned()) {
            auto v = j.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) throw outOfRange(j);
            return static_cast<I>(v);
        }
        if (j.is_number_integer()) {
            auto v = j.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<I>) {
                if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<I>::max()) throw outOfRange(j);
            } else {
                if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) throw outOfRange(j);
            }
            return static_cast<I>(v);
        }
        if (j.is_number_float()) {
            double d = j.get<double>();
            // The upper end is the power of two just past the largest value:
            // the largest 64-bit value itself rounds up to it as a double.
            if (std::floor(d) != d || d < static_cast<double>(std::numeric_limits<I>::min()) ||
                d >= std::ldexp(1.0, std::numeric_limits<I>::digits))
                throw outOfRange(j);
            return static_cast<I>(d);
        }
        throw typeMismatch("an integer", j);
    }
    static I read(const Value& v, const Context&) {
        switch (v.type()) {
        case Value::Type::unsignedInteger: {
            const auto n = v.unsignedInteger();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) refuseRead();
            return static_cast<I>(n);
        }
        case Value::Type::signedInteger: {
            const auto n = v.signedInteger();
            if constexpr (std::is_unsigned_v<I>) {
                if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<I>::max()) refuseRead();
            } else {
                if (n < std::numeric_limits<I>::min() || n > std::numeric_limits<I>::max()) refuseRead();
            }
            return static_cast<I>(n);
        }
        case Value::Type::number: {
            const double d = v.number();
            if (std::floor(d) != d || d < static_cast<double>(std::numeric_limits<I>::min()) ||
                d >= std::ldexp(1.0, std::numeric_limits<I>::digits))
                refuseRead();
            return static_cast<I>(d);
        }
        default: refuseRead();
        }
    }

private:
    static DecodingError outOfRange(const Json& j) {
        return DecodingError(DecodingError::Kind::dataCorrupted,
                             "Parsed JSON number <" + j.dump() + "> does not fit the integer type.");
    }
};

template <class F>
    requires std::is_floating_point_v<F>
struct Coder<F> {
    static Json encode(F v, const Context&) {
        if (!std::isfinite(v)) throw EncodingError("Unable to encode a non-finite number.");
        return Json(static_cast<double>(v));
    }
    static void write(TextWriter& w, F v, const Context&) {
        if (!std::isfinite(v)) throw EncodingError("Unable to encode a non-finite number.");
        w.number(static_cast<double>(v));
    }
    static F decode(const Json& j, const Context&) {
        if (!j.is_number()) throw typeMismatch("a number", j);
        return static_cast<F>(j.get<double>());
    }
    static F read(const Value& v, const Context&) {
        const auto type = v.type();
        if (type != Value::Type::number && type != Value::Type::signedInteger && type != Value::Type::unsignedInteger)
            refuseRead();
        return static_cast<F>(v.number());
    }
};

template <>
struct Coder<std::string> {
    static Json encode(const std::string& v, const Context&) { return Json(v); }
    static void write(TextWriter& w, const std::string& v, const Context&) { w.string(v); }
    static std::string read(const Value& v, const Context&) {
        if (v.type() != Value::Type::string) refuseRead();
        return std::string(v.string());
    }
    static std::string decode(const Json& j, const Context&) {
        if (!j.is_string()) throw typeMismatch("String", j);
        return j.get<std::string>();
    }
};

template <>
struct Coder<Json> {
    static Json encode(const Json& v, const Context&) { return v; }
    static void write(TextWriter& w, const Json& v, const Context&) { w.value(v); }
    static Json read(const Value& v, const Context&) { return v.toJson(); }
    static Json decode(const Json& j, const Context&) { return j; }
};

template <>
struct Coder<QMUUID> {
    static Json encode(const QMUUID& v, const Context&) { return Json(v.uuidString()); }
    static void write(TextWriter& w, const QMUUID& v, const Context&) { w.uuid(v); }
    static QMUUID read(const Value& v, const Context&) {
        if (v.type() != Value::Type::string) refuseRead();
        auto id = QMUUID::parse(v.string());
        if (!id) refuseRead();
        return *id;
    }
    static QMUUID decode(const Json& j, const Context&) {
        if (!j.is_string()) throw typeMismatch("UUID text", j);
        auto id = QMUUID::parse(j.get_ref<const std::string&>());
        if (!id)
            throw DecodingError(DecodingError::Kind::dataCorrupted,
                                "Attempted to decode UUID from invalid UUID string.");
        return *id;
    }
};

template <>
struct Coder<QMDate> {
    static Json encode(const QMDate& v, const Context& ctx) {
        if (ctx.style == Style::config) return Json(qm::date::iso8601(v));
        return Json(qm::date::secondsSinceReference(v));
    }
    static void write(TextWriter& w, const QMDate& v, const Context& ctx) {
        if (ctx.style == Style::config)
            w.string(qm::date::iso8601(v));
        else
            w.number(qm::date::secondsSinceReference(v));
    }
    static QMDate read(const Value& v, const Context& ctx) {
        if (ctx.readDate) return ctx.readDate(v.toJson());
        std::optional<QMDate> d;
        if (ctx.style == Style::config) {
            if (v.type() != Value::Type::string) refuseRead();
            d = qm::date::parseISO8601(v.string());
        } else {
            const auto type = v.type();
            if (type != Value::Type::number && type != Value::Type::signedInteger &&
                type != Value::Type::unsignedInteger)
                refuseRead();
            d = qm::date::fromSecondsSinceReference(v.number());
        }
        if (!d) refuseRead();
        return *d;
    }
    static QMDate decode(const Json& j, const Context& ctx) {
        if (ctx.readDate) return ctx.readDate(j);
        if (ctx.style == Style::config) {
            if (!j.is_string()) throw typeMismatch("an ISO 8601 date text", j);
            auto d = qm::date::parseISO8601(j.get_ref<const std::string&>());
            if (!d)
                throw DecodingError(DecodingError::Kind::dataCorrupted,
                                    "Expected date string to be ISO8601-formatted.");
            return *d;
        }
        if (!j.is_number()) throw typeMismatch("a date (Double)", j);
        auto d = qm::date::fromSecondsSinceReference(j.get<double>());
        if (!d) throw DecodingError(DecodingError::Kind::dataCorrupted, "Date out of range.");
        return *d;
    }
};

template <>
struct Coder<QMData> {
    static Json encode(const QMData& v, const Context&) { return Json(qm::base64::encode(v.bytes)); }
    static void write(TextWriter& w, const QMData& v, const Context&) { w.base64(v.bytes); }
    static QMData read(const Value& v, const Context&) {
        if (v.type() != Value::Type::string) refuseRead();
        auto bytes = qm::base64::decode(v.string());
        if (!bytes) refuseRead();
        return QMData{std::move(*bytes)};
    }
    static QMData decode(const Json& j, const Context&) {
        if (!j.is_string()) throw typeMismatch("Base64 text", j);
        auto bytes = qm::base64::decode(j.get_ref<const std::string&>());
        if (!bytes)
            throw DecodingError(DecodingError::Kind::dataCorrupted, "Encountered Data is not valid Base64.");
        return QMData{std::move(*bytes)};
    }
};

template <>
struct Coder<std::filesystem::path> {
    static Json encode(const std::filesystem::path& v, const Context&) { return Json(qm::fileurl::fromPath(v)); }
    static void write(TextWriter& w, const std::filesystem::path& v, const Context&) {
        if (w.measuring())
            w.count(v.native().size() + 16);
        else
            w.string(qm::fileurl::fromPath(v));
    }
    static std::filesystem::path read(const Value& v, const Context&) {
        if (v.type() != Value::Type::string) refuseRead();
        auto p = qm::fileurl::toPath(v.string());
        if (!p) refuseRead();
        return *p;
    }
    static std::filesystem::path decode(const Json& j, const Context&) {
        if (!j.is_string()) throw typeMismatch("URL text", j);
        auto p = qm::fileurl::toPath(j.get_ref<const std::string&>());
        if (!p) throw DecodingError(DecodingError::Kind::dataCorrupted, "Invalid file URL string.");
        return *p;
    }
};

// ---------------------------------------------------------------------------
// Containers

// The elements of a list as an array.
template <class List>
void writeElements(TextWriter& w, const List& list, const Context& ctx) {
    w.put('[');
    bool first = true;
    for (const auto& x : list) {
        if (!first) w.put(',');
        first = false;
        writeValue(w, x, ctx);
    }
    w.put(']');
}

template <class T>
struct Coder<std::optional<T>> {
    static Json encode(const std::optional<T>& v, const Context& ctx) {
        return v ? Coder<T>::encode(*v, ctx) : Json(nullptr);
    }
    static void write(TextWriter& w, const std::optional<T>& v, const Context& ctx) {
        if (v)
            writeValue(w, *v, ctx);
        else
            w.null();
    }
    static std::optional<T> read(const Value& v, const Context& ctx) {
        if (v.isNull()) return std::nullopt;
        return readValue<T>(v, ctx);
    }
    static std::optional<T> decode(const Json& j, const Context& ctx) {
        if (j.is_null()) return std::nullopt;
        return Coder<T>::decode(j, ctx);
    }
};

template <class T>
struct Coder<std::vector<T>> {
    static Json encode(const std::vector<T>& v, const Context& ctx) {
        Json a = Json::array();
        for (const auto& x : v) a.push_back(Coder<T>::encode(x, ctx));
        return a;
    }
    static void write(TextWriter& w, const std::vector<T>& v, const Context& ctx) { writeElements(w, v, ctx); }
    static std::vector<T> read(const Value& v, const Context& ctx) {
        if (v.type() != Value::Type::array) refuseRead();
        const auto elements = v.elements();
        std::vector<T> out;
        out.reserve(elements.size());
        for (const auto& x : elements) out.push_back(readValue<T>(x, ctx));
        return out;
    }
    static std::vector<T> decode(const Json& j, const Context& ctx) {
        if (!j.is_array()) throw typeMismatch("an array", j);
        std::vector<T> out;
        out.reserve(j.size());
        std::size_t i = 0;
        for (const auto& x : j) {
            try {
                out.push_back(Coder<T>::decode(x, ctx));
            } catch (DecodingError& e) {
                e.prependPath("[" + std::to_string(i) + "]");
                throw;
            }
            ++i;
        }
        return out;
    }
};

template <class T>
struct Coder<std::set<T>> {
    static Json encode(const std::set<T>& v, const Context& ctx) {
        Json a = Json::array();
        for (const auto& x : v) a.push_back(Coder<T>::encode(x, ctx));
        return a;
    }
    static void write(TextWriter& w, const std::set<T>& v, const Context& ctx) { writeElements(w, v, ctx); }
    static std::set<T> read(const Value& v, const Context& ctx) {
        auto list = Coder<std::vector<T>>::read(v, ctx);
        return std::set<T>(list.begin(), list.end());
    }
    static std::set<T> decode(const Json& j, const Context& ctx) {
        auto list = Coder<std::vector<T>>::decode(j, ctx);
        return std::set<T>(list.begin(), list.end());
    }
};

// A map keyed by text is an object.
template <class T>
struct Coder<std::map<std::string, T>> {
    static Json encode(const std::map<std::string, T>& v, const Context& ctx) {
        Json o = Json::object();
        for (const auto& [k, x] : v) o[k] = Coder<T>::encode(x, ctx);
        return o;
    }
    // The library keeps an object's keys in the same order as the map.
    static void write(TextWriter& w, const std::map<std::string, T>& v, const Context& ctx) {
        w.put('{');
        bool first = true;
        for (const auto& [k, x] : v) {
            if (!first) w.put(',');
            first = false;
            w.string(k);
            w.put(':');
            writeValue(w, x, ctx);
        }
        w.put('}');
    }
    // Of a repeated key the last value counts, as in the library's objects.
    static std::map<std::string, T> read(const Value& v, const Context& ctx) {
        if (v.type() != Value::Type::object) refuseRead();
        std::map<std::string, T> out;
        MemberCursor cursor(v);
        std::string_view k;
        Value x;
        while (cursor.next(k, x)) out.insert_or_assign(std::string(k), readValue<T>(x, ctx));
        return out;
    }
    static std::map<std::string, T> decode(const Json& j, const Context& ctx) {
        if (!j.is_object()) throw typeMismatch("a dictionary", j);
        std::map<std::string, T> out;
        for (auto it = j.begin(); it != j.end(); ++it) {
            try {
                out.emplace(it.key(), Coder<T>::decode(it.value(), ctx));
            } catch (DecodingError& e) {
                e.prependPath(it.key());
                throw;
            }
        }
        return out;
    }
};

// A map keyed by UUID is an array alternating key and value.
template <class T>
struct Coder<std::map<QMUUID, T>> {
    static Json encode(const std::map<QMUUID, T>& v, const Context& ctx) {
        Json a = Json::array();
        for (const auto& [k, x] : v) {
            a.push_back(k.uuidString());
            a.push_back(Coder<T>::encode(x, ctx));
        }
        return a;
    }
    static void write(TextWriter& w, const std::map<QMUUID, T>& v, const Context& ctx) {
        w.put('[');
        bool first = true;
        for (const auto& [k, x] : v) {
            if (!first) w.put(',');
            first = false;
            w.string(k.uuidString());
            w.put(',');
            writeValue(w, x, ctx);
        }
        w.put(']');
    }
    static std::map<QMUUID, T> read(const Value& v, const Context& ctx) {
        if (v.type() != Value::Type::array) refuseRead();
        const auto elements = v.elements();
        if (elements.size() % 2 != 0) refuseRead();
        std::map<QMUUID, T> out;
        for (std::size_t i = 0; i < elements.size(); i += 2) {
            auto key = readValue<QMUUID>(elements[i], ctx);
            out.insert_or_assign(key, readValue<T>(elements[i + 1], ctx));
        }
        return out;
    }
    static std::map<QMUUID, T> decode(const Json& j, const Context& ctx) {
        if (!j.is_array()) throw typeMismatch("an array of alternating keys and values", j);
        if (j.size() % 2 != 0)
            throw DecodingError(DecodingError::Kind::dataCorrupted,
                                "Expected collection of key-value pairs; encountered odd-length array instead.");
        std::map<QMUUID, T> out;
        for (std::size_t i = 0; i < j.size(); i += 2) {
            try {
                auto key = Coder<QMUUID>::decode(j[i], ctx);
                out.insert_or_assign(key, Coder<T>::decode(j[i + 1], ctx));
            } catch (DecodingError& e) {
                e.prependPath("[" + std::to_string(i) + "]");
                throw;
            }
        }
        return out;
    }
};

// ---------------------------------------------------------------------------
// Plain enumerations

template <TextEnum E>
std::string_view toText(E value) {
    for (const auto& [v, text] : EnumTexts<E>::table)
        if (v == value) return text;
    return {};
}

template <TextEnum E>
std::optional<E> fromText(std::string_view text) {
    for (const auto& [v, t] : EnumTexts<E>::table)
        if (t == text) return v;
    return std::nullopt;
}

template <TextEnum E>
struct Coder<E> {
    static Json encode(E v, const Context&) { return Json(std::string(toText(v))); }
    static void write(TextWriter& w, E v, const Context&) { w.string(toText(v)); }
    static E read(const Value& v, const Context&) {
        if (v.type() != Value::Type::string) refuseRead();
        auto e = fromText<E>(v.string());
        if (!e) refuseRead();
        return *e;
    }
    static E decode(const Json& j, const Context&) {
        if (!j.is_string()) throw typeMismatch("String", j);
        auto v = fromText<E>(j.get_ref<const std::string&>());
        if (!v)
            throw DecodingError(DecodingError::Kind::dataCorrupted,
                                "Cannot initialize enumeration from invalid value " + j.dump());
        return *v;
    }
};

// ---------------------------------------------------------------------------
// Records

namespace detail {

template <class R, class M>
void encodeField(Json& o, const R& r, const Field<R, M>& f, const Context& ctx) {
    const M& v = r.*(f.member);
    if constexpr (IsOptional<M>::value) {
        if (!v) return;
        o[std::string(f.key)] = Coder<typename IsOptional<M>::Inner>::encode(*v, ctx);
    } else {
        o[std::string(f.key)] = Coder<M>::encode(v, ctx);
    }
}

template <class R, class M>
void decodeField(const Json& o, R& r, const Field<R, M>& f, const Context& ctx) {
    M& v = r.*(f.member);
    auto it = o.find(f.key);
    bool missing = it == o.end();
    if (missing || it->is_null()) {
        if constexpr (IsOptional<M>::value) {
            v.reset();
            return;
        } else {
            if (f.defaulted) return;
            if (missing)
                throw DecodingError(DecodingError::Kind::keyNotFound,
                                    "No value associated with key \"" + std::string(f.key) + "\".");
            throw DecodingError(DecodingError::Kind::valueNotFound,
                                "Expected a value for key \"" + std::string(f.key) + "\" but found null instead.");
        }
    }
    try {
        v = Coder<M>::decode(*it, ctx);
    } catch (DecodingError& e) {
        e.prependPath(std::string(f.key));
        throw;
    }
}

template <class R, class M>
void readField(const Value* found, R& r, const Field<R, M>& f, const Context& ctx) {
    M& v = r.*(f.member);
    if (!found || found->isNull()) {
        if constexpr (IsOptional<M>::value) {
            v.reset();
            return;
        } else {
            if (f.defaulted) return;
            refuseRead();
        }
    }
    v = readValue<M>(*found, ctx);
}

// Writes the field at `I` of `R`'s list, unless it is an absent optional.
template <class R, std::size_t I>
void writeFieldAt(TextWriter& w, const R& r, const Context& ctx, bool& first) {
    const auto& f = std::get<I>(Fields<R>::list);
    const auto& v = r.*(f.member);
    using M = std::decay_t<decltype(v)>;
    if constexpr (IsOptional<M>::value) {
        if (!v) return;
    }
    if (!first) w.put(',');
    first = false;
    w.string(f.key);
    w.put(':');
    if constexpr (IsOptional<M>::value)
        writeValue(w, *v, ctx);
    else
        writeValue(w, v, ctx);
}

// The field writers of `R` in the order of their keys (the order of the library's
// objects); `unique` is false when two fields share a key.
template <class R>
struct SortedFields {
    using Writer = void (*)(TextWriter&, const R&, const Context&, bool&);
    static constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(Fields<R>::list)>>;
    std::array<Writer, count> writers{};
    bool unique = true;
};

template <class R, std::size_t... I>
constexpr SortedFields<R> sortFields(std::index_sequence<I...>) {
    using Writer = typename SortedFields<R>::Writer;
    std::array<std::pair<std::string_view, Writer>, sizeof...(I)> all{
        {std::pair<std::string_view, Writer>{std::get<I>(Fields<R>::list).key, &writeFieldAt<R, I>}...}};
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    SortedFields<R> sorted;
    for (std::size_t i = 0; i < all.size(); ++i) {
        sorted.writers[i] = all[i].second;
        if (i > 0 && all[i - 1].first == all[i].first) sorted.unique = false;
    }
    return sorted;
}

template <class R>
inline constexpr SortedFields<R> sortedFields =
    sortFields<R>(std::make_index_sequence<SortedFields<R>::count>{});

// The value of each field of `R` in an object: of a key that repeats, the last
// member counts, as in the library's objects. One pass over the members, nothing
// allocated.
template <class R>
struct FoundFields {
    static constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(Fields<R>::list)>>;
    std::array<Value, count> values{};
    std::array<bool, count> found{};

    const Value* at(std::size_t i) const { return found[i] ? &values[i] : nullptr; }

    template <std::size_t... I>
    void note(std::string_view key, const Value& value, std::index_sequence<I...>) {
        ((key == std::get<I>(Fields<R>::list).key ? (values[I] = value, found[I] = true) : false), ...);
    }

    explicit FoundFields(const Value& object) {
        MemberCursor cursor(object);
        std::string_view key;
        Value value;
        while (cursor.next(key, value)) note(key, value, std::make_index_sequence<count>{});
    }
};

template <class R, std::size_t... I>
void readFoundFields(const FoundFields<R>& found, R& r, const Context& ctx, std::index_sequence<I...>) {
    (readField(found.at(I), r, std::get<I>(Fields<R>::list), ctx), ...);
}

}  // namespace detail

template <class R>
Json encodeFields(const R& r, const Context& ctx);

// Reads the fields of `R` as `decodeFields` does.
template <class R>
void readFields(const Value& v, R& r, const Context& ctx) {
    if (v.type() != Value::Type::object) refuseRead();
    const detail::FoundFields<R> found(v);
    detail::readFoundFields(found, r, ctx, std::make_index_sequence<detail::FoundFields<R>::count>{});
}

// Writes the fields of `R` as `encodeFields` would build them.
template <class R>
void writeFields(TextWriter& w, const R& r, const Context& ctx) {
    constexpr const auto& sorted = detail::sortedFields<R>;
    if constexpr (!sorted.unique) {
        w.value(encodeFields(r, ctx));
    } else {
        w.put('{');
        bool first = true;
        for (auto writer : sorted.writers) writer(w, r, ctx, first);
        w.put('}');
    }
}

template <class R>
Json encodeFields(const R& r, const Context& ctx) {
    Json o = Json::object();
    std::apply([&](const auto&... f) { (detail::encodeField(o, r, f, ctx), ...); }, Fields<R>::list);
    return o;
}

// Reads the fields of `R` from an object into `r` (whose other members keep their values).
template <class R>
void decodeFields(const Json& j, R& r, const Context& ctx) {
    if (!j.is_object()) throw typeMismatch("a keyed object", j);
    std::apply([&](const auto&... f) { (detail::decodeField(j, r, f, ctx), ...); }, Fields<R>::list);
}

template <Record R>
    requires(!TaggedUnion<R>)
struct Coder<R> {
    static Json encode(const R& r, const Context& ctx) { return encodeFields(r, ctx); }
    static void write(TextWriter& w, const R& r, const Context& ctx) { writeFields(w, r, ctx); }
    static R read(const Value& v, const Context& ctx) {
        R r{};
        readFields(v, r, ctx);
        return r;
    }
    static R decode(const Json& j, const Context& ctx) {
        R r{};
        decodeFields(j, r, ctx);
        return r;
    }
};

// ---------------------------------------------------------------------------
// Enumerations with payloads

inline constexpr const char* kInvalidNumberOfKeys = "Invalid number of keys found, expected one.";

template <class C>
Json encodeCasePayload(const C& c, const Context& ctx) {
    if constexpr (Record<C>)
        return encodeFields(c, ctx);
    else
        return Json::object();
}

template <TaggedUnion U>
struct Coder<U> {
    using Variant = typename U::Variant;

    static Json encode(const U& u, const Context& ctx) {
        return std::visit(
            [&](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                Json o = Json::object();
                o[std::string(C::caseName)] = encodeCasePayload(c, ctx);
                return o;
            },
            u.value);
    }

    static void write(TextWriter& w, const U& u, const Context& ctx) {
        std::visit(
            [&](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                w.put('{');
                w.string(C::caseName);
                w.put(':');
                if constexpr (Record<C>)
                    writeFields(w, c, ctx);
                else
                    w.raw("{}");
                w.put('}');
            },
            u.value);
    }

    static U read(const Value& v, const Context& ctx) {
        if (v.type() != Value::Type::object) refuseRead();
        std::size_t found = 0;
        Value payload;
        std::string_view name;
        MemberCursor cursor(v);
        std::string_view key;
        Value x;
        while (cursor.next(key, x))
            if (isCaseName(key, std::make_index_sequence<std::variant_size_v<Variant>>{})) {
                ++found;
                payload = x;
                name = key;
            }
        if (found != 1 || payload.type() != Value::Type::object) refuseRead();
        std::optional<U> result;
        readCase(name, payload, ctx, result, std::make_index_sequence<std::variant_size_v<Variant>>{});
        return std::move(*result);
    }

    static U decode(const Json& j, const Context& ctx) {
        if (!j.is_object()) throw typeMismatch("a keyed object", j);
        std::optional<U> result;
        std::size_t found = 0;
        const Json* payload = nullptr;
        std::string foundName;
        // Count the members that name a case; others are ignored.
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (isCaseName(it.key(), std::make_index_sequence<std::variant_size_v<Variant>>{})) {
                ++found;
                payload = &it.value();
                foundName = it.key();
            }
        }
        if (found != 1) throw DecodingError(DecodingError::Kind::typeMismatch, kInvalidNumberOfKeys);
        if (!payload->is_object()) {
            DecodingError e = typeMismatch("a keyed object", *payload);
            e.prependPath(foundName);
            throw e;
        }
        try {
            decodeCase(foundName, *payload, ctx, result, std::make_index_sequence<std::variant_size_v<Variant>>{});
        } catch (DecodingError& e) {
            e.prependPath(foundName);
            throw;
        }
        return std::move(*result);
    }

private:
    template <std::size_t... I>
    static bool isCaseName(std::string_view name, std::index_sequence<I...>) {
        return ((std::variant_alternative_t<I, Variant>::caseName == name) || ...);
    }

    template <std::size_t... I>
    static void decodeCase(const std::string& name, const Json& payload, const Context& ctx,
                           std::optional<U>& out, std::index_sequence<I...>) {
        (tryCase<std::variant_alternative_t<I, Variant>>(name, payload, ctx, out), ...);
    }

    template <std::size_t... I>
    static void readCase(std::string_view name, const Value& payload, const Context& ctx, std::optional<U>& out,
                         std::index_sequence<I...>) {
        (tryReadCase<std::variant_alternative_t<I, Variant>>(name, payload, ctx, out), ...);
    }

    template <class C>
    static void tryReadCase(std::string_view name, const Value& payload, const Context& ctx, std::optional<U>& out) {
        if (out || C::caseName != name) return;
        C c{};
        if constexpr (Record<C>) readFields(payload, c, ctx);
        out.emplace(U{Variant(std::in_place_type<C>, std::move(c))});
    }

    template <class C>
    static void tryCase(const std::string& name, const Json& payload, const Context& ctx, std::optional<U>& out) {
        if (out || C::caseName != name) return;
        C c{};
        if constexpr (Record<C>) decodeFields(payload, c, ctx);
        out.emplace(U{Variant(std::in_place_type<C>, std::move(c))});
    }
};

// The case name of a value of an enumeration with payloads.
template <TaggedUnion U>
std::string_view caseName(const U& u) {
    return std::visit([](const auto& c) { return std::string_view(std::decay_t<decltype(c)>::caseName); }, u.value);
}

// ---------------------------------------------------------------------------
// Whole documents

// Serialises compactly, with the forward slash escaped.
std::string dumpSocket(const Json& j);
// The same, appended to `out` (which is grown once, to about the final size).
void dumpSocketInto(std::string& out, const Json& j);
// Serialises pretty-printed with sorted keys, with the forward slash escaped.
std::string dumpConfig(const Json& j);
// Parses any JSON text; malformed text (also a number beyond a double's range)
// throws a dataCorrupted DecodingError, never an exception of the JSON library.
// A fast parser reads the text; whatever it refuses is read by the JSON library's
// own parser, which gives the value or the error.
Json parse(std::string_view text);
// The same with the JSON library's parser alone.
Json parseWithLibrary(std::string_view text);
// Whether the text nests arrays and objects no deeper than `limit` levels (a
// scalar is level 0). A scan of the text alone, for text from outside before a
// value is built from it: the library's values copy and destroy themselves
// recursively, so deep enough nesting would overflow the stack.
bool nestsWithin(std::string_view text, std::size_t limit);

// Appends a value's socket text to `out`, as `dumpSocket(encode(value))` writes it.
template <class T>
void writeSocketText(std::string& out, const T& value) {
    // A first pass adds up the length, so that `out` is allocated once.
    std::size_t length = 0;
    TextWriter measure(length);
    writeValue(measure, value, socketContext);
    out.reserve(out.size() + length + length / 8 + 16);
    TextWriter w(out);
    writeValue(w, value, socketContext);
}

template <class T>
std::string toSocketText(const T& value) {
    std::string out;
    writeSocketText(out, value);
    return out;
}

// Reads the records straight from the fast parser's document; text it refuses, and
// any value the direct read fails on, go the usual route for the value or the error.
template <class T>
T fromSocketText(std::string_view text) {
    Document document;
    if (!document.load(text)) return decode<T>(parseWithLibrary(text), socketContext);
    try {
        return readValue<T>(document.root(), socketContext);
    } catch (const DecodingError&) {
    } catch (const Json::exception&) {
    }
    return decode<T>(document.root().toJson(), socketContext);
}

template <class T>
std::string toConfigText(const T& value) {
    return dumpConfig(Coder<T>::encode(value, configContext));
}

template <class T>
T fromConfigText(std::string_view text) {
    return decode<T>(parse(text), configContext);
}

}  // namespace qm::json

#define QM_JSON_FIELDS(Type, ...)                                       \
    template <>                                                         \
    struct qm::json::Fields<Type> {                                     \
        static constexpr auto list = std::make_tuple(__VA_ARGS__);      \
    };

#define QM_FIELD(Type, name) ::qm::json::field(#name, &Type::name)
#define QM_FIELD_DEFAULTED(Type, name) ::qm::json::defaultedField(#name, &Type::name)

#define QM_JSON_ENUM(Type, ...)                                                     \
    template <>                                                                     \
    struct qm::json::EnumTexts<Type> {                                              \
        static constexpr std::pair<Type, std::string_view> table[] = {__VA_ARGS__}; \
    };
