/*
 * Reads settings leniently as Booleans, numbers or text, whatever JSON type they were stored with.
 * Each getter fetches the value once through object(), so registered defaults are converted by the
 * same rules as stored values. The numeric getters share numberOf, which leaves texts to
 * numberFromText; a value that can't be converted becomes false, 0 or none and doesn't throw.
 */
#include "Core/QMPreferenceStore.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

// Accepts a text only when the number fills it, apart from surrounding whitespace: " 12 " gives
// 12, while "12px" and "abc" give none. strtod also reads "inf" and "nan", which the isfinite test
// turns away.
static std::optional<double> numberFromText(const std::string& text) {
    if (text.empty()) return std::nullopt;
    const char* begin = text.c_str();
    char* end = nullptr;
    double v = std::strtod(begin, &end);
    while (end && *end && std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (end == begin || (end && *end) || !std::isfinite(v)) return std::nullopt;
    return v;
}

static std::optional<double> numberOf(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return numberFromText(v.get_ref<const std::string&>());
    return std::nullopt;
}

bool QMPreferenceStore::boolForKey(const std::string& key) const {
    auto v = object(key);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0;
    // The words are compared in lower case, so "YES" is true. Other texts count by their number:
    // "0.5" is true, "0" and "on" are false.
    if (v->is_string()) {
        std::string t = v->get<std::string>();
        for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (t == "true" || t == "yes") return true;
        auto n = numberFromText(t);
        return n && *n != 0;
    }
    return false;
}

double QMPreferenceStore::doubleForKey(const std::string& key) const {
    auto v = object(key);
    if (!v) return 0;
    return numberOf(*v).value_or(0);
}

std::int64_t QMPreferenceStore::integerForKey(const std::string& key) const {
    auto v = object(key);
    if (!v) return 0;
    // Integers are taken directly, since a double holds whole numbers exactly only up to 2^53.
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    double d = numberOf(*v).value_or(0);
    // Converting a double outside the 64-bit range is undefined, so large magnitudes are answered
    // with the nearest limit first: the text "1e19" gives 9223372036854775807. The cast below cuts
    // toward zero, so -2.7 gives -2.
    if (d >= 9.2e18 || d <= -9.2e18) return d > 0 ? std::numeric_limits<std::int64_t>::max()
                                                   : std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

std::optional<std::string> QMPreferenceStore::stringForKey(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    if (v->is_string()) return v->get<std::string>();
    // dump() writes the number as JSON text, so 5 becomes "5". Booleans fall through to none.
    if (v->is_number()) return v->dump();
    return std::nullopt;
}
