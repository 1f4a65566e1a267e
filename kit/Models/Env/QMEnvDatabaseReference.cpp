/*
 * Builds database references from environment variables. detect() folds the enabled variables into
 * one table, from which the SQL and the Redis detector each take their URL and overrides. Server
 * URLs go through parseURL() and the overrides are laid over the parts; SQLite URLs are taken
 * apart as plain text and leave the overrides aside. Without a usable URL there is no reference,
 * even when the overrides alone would name a server.
 */
#include "Models/Env/QMEnvDatabaseReference.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>
#include <initializer_list>
#include <map>
#include <string_view>

namespace {

using Table = std::map<std::string, std::string>;

// Changes ASCII letters only, so the bytes of UTF-8 text pass through and the result does not
// depend on the locale.
std::string lowercased(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string uppercased(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::optional<std::string> lookup(const Table& table, const std::string& key) {
    auto it = table.find(key);
    return it == table.end() ? std::nullopt : std::optional(it->second);
}

// An optional sign and decimal digits only, within 64 bits.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        // The sign is taken off by hand because from_chars reads none for an unsigned type. A
        // second sign, as in "+-5", then fails the digit test below.
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // Digits beyond the unsigned 64-bit range end here; the checks below narrow the rest to the
    // signed range.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto maxPositive = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > maxPositive + 1) return std::nullopt;
        // The negative range reaches one further than the positive one. 9223372036854775808 has no
        // positive int64 form to negate, so INT64_MIN is returned directly.
        return magnitude == maxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > maxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// An empty candidate counts as absent: with DB_NAME set to nothing, the name still comes from the
// URL's path.
std::optional<std::string> firstNonEmpty(std::initializer_list<std::optional<std::string>> candidates) {
    for (const auto& c : candidates)
        if (c && !c->empty()) return c;
    return std::nullopt;
}

// The URL's parts, percent-decoded.
struct URLParts {
    std::string scheme;
    std::optional<std::string> host;
    std::optional<std::int64_t> port;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string path;
};

// Connection URLs keep letters of every script as they stand (UTF-8), which
// a URI's grammar leaves out: such bytes are read as their percent-encoded
// form, so a name or password written with them reads back byte for byte.
std::string withASCIIOnly(const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte from 0x80 up would be negative and pass for ASCII without
        // this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out.push_back(c);
            continue;
        }
        out.push_back('%');
        // High half first, then low half: "é" is the bytes C3 A9 and becomes "%C3%A9".
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 15]);
    }
    return out;
}

std::optional<URLParts> parseURL(const std::string& text) {
    // The parse is a view of the text it reads, which lives as long as it.
    const std::string ascii = withASCIIOnly(text);
    auto parsed = boost::urls::parse_uri(ascii);
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& url = *parsed;
    URLParts parts;
    parts.scheme = lowercased(url.scheme());
    // host_address() gives an IPv6 address without its brackets, so "[::1]" arrives as "::1", the
    // form localHosts() holds.
    if (url.has_authority()) parts.host = url.host_address();
    // A port that is empty or too large for 64 bits becomes none here, and the caller's default
    // applies.
    if (url.has_port()) parts.port = decimalInteger(url.port());
    if (url.has_userinfo()) parts.user = url.user();
    if (url.has_password()) parts.password = url.password();
    parts.path = url.path();
    return parts;
}

// The file an SQLite URL names: what follows the scheme's ":" (and "//"),
// without a query or fragment; none when nothing does.
std::optional<std::string> sqliteFilePath(std::string_view rest) {
    if (rest.starts_with("//")) rest.remove_prefix(2);
    // Without "?" or "#" the search gives npos and the whole text stays.
    // "///data/app.sqlite?mode=ro" has become "/data/app.sqlite?mode=ro" above and ends as
    // "/data/app.sqlite".
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

std::optional<QMEnvDatabaseReference> parseSQLURL(const std::string& url, const Table& overrides) {
    std::string scheme;
    std::string_view afterScheme;
    // Finds the first non-empty part between colons as the scheme, passing over leading colons. A
    // text without a colon is taken whole as the scheme and leaves afterScheme empty.
    for (std::size_t start = 0; start <= url.size();) {
        auto colon = url.find(':', start);
        auto part = std::string_view(url).substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!part.empty()) {
            scheme = lowercased(part);
            if (colon != std::string::npos) afterScheme = std::string_view(url).substr(colon + 1);
            break;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }

    QMDatabaseType type;
    std::int64_t defaultPort;
    if (scheme == "postgres" || scheme == "postgresql") {
        type = QMDatabaseType::postgresql, defaultPort = 5432;
    } else if (scheme == "mysql") {
        type = QMDatabaseType::mysql, defaultPort = 3306;
    } else if (scheme == "sqlite" || scheme == "file") {
        // The last non-empty part between slashes, without ".sqlite".
        std::string_view last;
        std::string_view rest = url;
        while (!rest.empty()) {
            auto slash = rest.find('/');
            auto part = rest.substr(0, slash);
            if (!part.empty()) last = part;
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        std::string name(last);
        // The search resumes where it erased, since the text behind has moved up:
        // "app.sqlite.sqlite" also ends as "app".
        for (auto at = name.find(".sqlite"); at != std::string::npos; at = name.find(".sqlite", at))
            name.erase(at, 7);
        if (name.empty()) return std::nullopt;
        return QMEnvDatabaseReference{QMDatabaseType::sqlite, name, "", 0, std::nullopt, std::nullopt,
                                      sqliteFilePath(afterScheme)};
    } else {
        return std::nullopt;
    }

    // Parsed only after the SQLite branch has returned, so a file's URL need not satisfy the URI
    // grammar.
    auto parts = parseURL(url);
    if (!parts) return std::nullopt;

    QMEnvDatabaseReference ref;
    ref.type = type;
    // Presence decides here, not content: an empty DB_HOST still replaces the URL's host, and
    // isLocalHost() counts "" as local.
    ref.host = lookup(overrides, "DB_HOST").value_or(parts->host.value_or("localhost"));
    std::optional<std::int64_t> port;
    // An override that is no number is passed over: DB_PORT=abc beside a URL with port 5433 gives
    // 5433.
    if (auto text = lookup(overrides, "DB_PORT")) port = decimalInteger(*text);
    ref.port = port.value_or(parts->port.value_or(defaultPort));
    std::string path = parts->path;
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    auto name = firstNonEmpty({lookup(overrides, "DB_NAME"), path});
    if (!name) return std::nullopt;
    ref.name = *name;
    // DB_USERNAME goes before DB_USER, and both before the URL's user.
    ref.username = firstNonEmpty({lookup(overrides, "DB_USERNAME"), lookup(overrides, "DB_USER"), parts->user});
    ref.password = firstNonEmpty({lookup(overrides, "DB_PASSWORD"), parts->password});
    return ref;
}

std::optional<QMEnvDatabaseReference> detectSQL(const Table& table) {
    auto url = lookup(table, "DATABASE_URL");
    if (!url || url->empty()) return std::nullopt;
    // The same table serves as the overrides, since DB_HOST and the others stand beside
    // DATABASE_URL.
    return parseSQLURL(*url, table);
}

std::optional<QMEnvDatabaseReference> detectRedis(const Table& table) {
    auto url = lookup(table, "REDIS_URL");
    if (!url || url->empty()) return std::nullopt;
    auto parts = parseURL(*url);
    if (!parts || (parts->scheme != "redis" && parts->scheme != "rediss")) return std::nullopt;

    // The name and username keep their empty defaults; the URL's path and user are not read.
    QMEnvDatabaseReference ref;
    ref.type = QMDatabaseType::redis;
    ref.host = lookup(table, "REDIS_HOST").value_or(parts->host.value_or("localhost"));
    std::optional<std::int64_t> port;
    if (auto text = lookup(table, "REDIS_PORT")) port = decimalInteger(*text);
    ref.port = port.value_or(parts->port.value_or(6379));
    ref.password = firstNonEmpty({lookup(table, "REDIS_PASSWORD"), parts->password});
    return ref;
}

}  // namespace

const std::set<std::string>& QMEnvDatabaseReference::localHosts() {
    static const std::set<std::string> hosts{"", "localhost", "127.0.0.1", "::1", "0.0.0.0"};
    return hosts;
}

// Lower-cased first, because the set holds lower-case names: "LocalHost" counts as local too.
bool QMEnvDatabaseReference::isLocalHost() const { return localHosts().contains(lowercased(host)); }

std::vector<QMEnvDatabaseReference> QMEnvDatabaseReference::detect(const std::vector<QMEnvironmentVariable>& variables) {
    Table table;
    for (const auto& v : variables)
        if (v.isEnabled) table[uppercased(v.key)] = v.value;
    std::vector<QMEnvDatabaseReference> found;
    if (auto sql = detectSQL(table)) found.push_back(std::move(*sql));
    if (auto redis = detectRedis(table)) found.push_back(std::move(*redis));
    return found;
}
