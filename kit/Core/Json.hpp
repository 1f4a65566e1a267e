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

#include "QMData.hpp"
#include "QMDate.hpp"
#include "QMFileURL.hpp"
#include "QMUUID.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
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
    static bool decode(const Json& j, const Context&) {
        if (!j.is_boolean()) throw typeMismatch("Bool", j);
        return j.get<bool>();
    }
};

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Coder<I> {
    static Json encode(I v, const Context&) { return Json(v); }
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
    static F decode(const Json& j, const Context&) {
        if (!j.is_number()) throw typeMismatch("a number", j);
        return static_cast<F>(j.get<double>());
    }
};

template <>
struct Coder<std::string> {
    static Json encode(const std::string& v, const Context&) { return Json(v); }
    static std::string decode(const Json& j, const Context&) {
        if (!j.is_string()) throw typeMismatch("String", j);
        return j.get<std::string>();
    }
};

template <>
struct Coder<Json> {
    static Json encode(const Json& v, const Context&) { return v; }
    static Json decode(const Json& j, const Context&) { return j; }
};

template <>
struct Coder<QMUUID> {
    static Json encode(const QMUUID& v, const Context&) { return Json(v.uuidString()); }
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
    static std::filesystem::path decode(const Json& j, const Context&) {
        if (!j.is_string()) throw typeMismatch("URL text", j);
        auto p = qm::fileurl::toPath(j.get_ref<const std::string&>());
        if (!p) throw DecodingError(DecodingError::Kind::dataCorrupted, "Invalid file URL string.");
        return *p;
    }
};

// ---------------------------------------------------------------------------
// Containers

template <class T>
struct Coder<std::optional<T>> {
    static Json encode(const std::optional<T>& v, const Context& ctx) {
        return v ? Coder<T>::encode(*v, ctx) : Json(nullptr);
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

}  // namespace detail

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
    static bool isCaseName(const std::string& name, std::index_sequence<I...>) {
        return ((std::variant_alternative_t<I, Variant>::caseName == name) || ...);
    }

    template <std::size_t... I>
    static void decodeCase(const std::string& name, const Json& payload, const Context& ctx,
                           std::optional<U>& out, std::index_sequence<I...>) {
        (tryCase<std::variant_alternative_t<I, Variant>>(name, payload, ctx, out), ...);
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
Json parse(std::string_view text);

template <class T>
std::string toSocketText(const T& value) {
    return dumpSocket(Coder<T>::encode(value, socketContext));
}

template <class T>
T fromSocketText(std::string_view text) {
    return decode<T>(parse(text), socketContext);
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
