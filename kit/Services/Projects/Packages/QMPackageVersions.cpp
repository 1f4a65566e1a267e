/*
 * Reads a project's Package.swift as text and its Package.resolved as JSON and joins them into one
 * list of packages. Control runs from read: directIdentities collects the identities the manifest
 * names, pins extracts the raw entries of the resolved file, and makePackage turns each into a
 * record whose isDirect flag comes from a lookup in that set. The lookup depends on both sides
 * spelling an identity alike, so both lower-case it and reduce addresses through identity. The
 * tables and patterns are built once, on first use, and shared by later calls.
 */
#include "Services/Projects/Packages/QMPackageVersions.hpp"

#include "Core/Files/QMProjectFileIO.hpp"

#include <boost/regex.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

namespace {

using nlohmann::json;

// One entry of Package.resolved before it gets a display name; identity is already lower-case
// here.
struct Pin {
    std::string identity;
    std::optional<std::string> version;
    std::optional<std::string> revision;
};

std::string lowered(std::string_view s) {
    std::string out(s);
    // The cast is needed because std::tolower is undefined for negative values, which a plain char
    // can hold in UTF-8 text.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Whole identities, looked up before the word rules of displayName, which would turn "swift-nio"
// into "Swift NIO" instead of "SwiftNIO". Keys must be lower-case, as this lookup does not fold
// case.
const std::map<std::string_view, std::string_view>& knownNames() {
    static const std::map<std::string_view, std::string_view> table{
        {"vapor", "Vapor"},
        {"fluent", "Fluent"},
        {"leaf", "Leaf"},
        {"redis", "Redis"},
        {"queues", "Queues"},
        {"fluent-postgres-driver", "Fluent PostgreSQL Driver"},
        {"fluent-mysql-driver", "Fluent MySQL Driver"},
        {"fluent-sqlite-driver", "Fluent SQLite Driver"},
        {"swift-nio", "SwiftNIO"},
        {"async-http-client", "AsyncHTTPClient"},
        {"postgres-nio", "PostgresNIO"},
        {"mysql-nio", "MySQLNIO"},
        {"sqlite-nio", "SQLiteNIO"},
    };
    return table;
}

// Spellings of single words inside an identity. Keys must be lower-case, since displayName lowers
// each word before looking it up.
const std::map<std::string_view, std::string_view>& knownWords() {
    static const std::map<std::string_view, std::string_view> table{
        {"nio", "NIO"},     {"http", "HTTP"},     {"http2", "HTTP/2"},         {"https", "HTTPS"},
        {"ssl", "SSL"},     {"tls", "TLS"},       {"sql", "SQL"},              {"asn1", "ASN1"},
        {"jwt", "JWT"},     {"api", "API"},       {"url", "URL"},              {"uri", "URI"},
        {"json", "JSON"},   {"xml", "XML"},       {"otel", "OTel"},            {"grpc", "gRPC"},
        {"aws", "AWS"},     {"smtp", "SMTP"},     {"websocket", "WebSocket"}, {"mysql", "MySQL"},
        {"sqlite", "SQLite"}, {"postgres", "Postgres"}, {"postgresql", "PostgreSQL"},
    };
    return table;
}

// A JSON null counts as absent, so a pin with "version": null simply has no version.
std::optional<std::string> stringAt(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// An empty array passes, so a file that pins nothing still counts as resolved.
bool isArrayOfObjects(const json& j) {
    if (!j.is_array()) return false;
    return std::all_of(j.begin(), j.end(), [](const json& e) { return e.is_object(); });
}

// Takes the pin list from the top level or, failing that, from inside "object". Without a list the
// answer is nullopt, but an empty list gives an empty vector; read relies on this difference to
// set isResolved.
std::optional<std::vector<Pin>> pins(std::string_view bytes) {
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // leaves at the next check.
    json top = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (!top.is_object()) return std::nullopt;
    const json* list = nullptr;
    if (auto it = top.find("pins"); it != top.end() && isArrayOfObjects(*it)) {
        list = &*it;
    } else if (auto obj = top.find("object"); obj != top.end() && obj->is_object()) {
        if (auto inner = obj->find("pins"); inner != obj->end() && isArrayOfObjects(*inner)) list = &*inner;
    }
    if (!list) return std::nullopt;

    std::vector<Pin> out;
    for (const auto& p : *list) {
        std::optional<std::string> identity;
        // The first usable source wins: the stated identity, then the package name, both only
        // lower-cased, then an address reduced to its last component. A location that yields no
        // identity falls through to repositoryURL, and an entry with no usable source is dropped.
        if (auto s = stringAt(p, "identity")) identity = lowered(*s);
        else if (auto s2 = stringAt(p, "package")) identity = lowered(*s2);
        else if (auto loc = stringAt(p, "location"); loc && QMPackageVersions::identity(*loc))
            identity = QMPackageVersions::identity(*loc);
        else if (auto url = stringAt(p, "repositoryURL"))
            identity = QMPackageVersions::identity(*url);
        if (!identity) continue;
        Pin pin{*identity, std::nullopt, std::nullopt};
        if (auto st = p.find("state"); st != p.end() && st->is_object()) {
            pin.version = stringAt(*st, "version");
            pin.revision = stringAt(*st, "revision");
        }
        out.push_back(std::move(pin));
    }
    return out;
}

QMResolvedPackage makePackage(const Pin& pin, bool isDirect) {
    return QMResolvedPackage{pin.identity, QMPackageVersions::displayName(pin.identity), pin.version, pin.revision,
                             isDirect};
}

// Case-insensitive ordering of display names.
bool nameLess(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

std::vector<QMResolvedPackage> QMProjectVersions::direct() const {
    std::vector<QMResolvedPackage> out;
    for (const auto& p : packages)
        if (p.isDirect) out.push_back(p);
    return out;
}

std::optional<QMResolvedPackage> QMProjectVersions::package(std::string_view identity) const {
    for (const auto& p : packages)
        if (p.identity == identity) return p;
    return std::nullopt;
}

namespace QMPackageVersions {

// For example, "/srv/Fluent.git/" is trimmed to "srv/Fluent.git", its last component is
// "Fluent.git", and the result is "fluent".
std::optional<std::string> identity(std::string_view location) {
    auto isTrim = [](char c) { return c == '/' || c == ' '; };
    while (!location.empty() && isTrim(location.front())) location.remove_prefix(1);
    while (!location.empty() && isTrim(location.back())) location.remove_suffix(1);
    std::string_view last;
    std::size_t start = 0;
    while (start <= location.size()) {
        auto slash = location.find('/', start);
        auto part = location.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!part.empty()) last = part;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    std::string result(last);
    // The suffix is matched in any case. A component that is nothing but ".git" becomes empty here
    // and gives no identity.
    if (result.size() >= 4 && lowered(result.substr(result.size() - 4)) == ".git") result.resize(result.size() - 4);
    if (result.empty()) return std::nullopt;
    return lowered(result);
}

// Unless the whole identity is in the table, each part between dashes becomes a word:
// "swift-nio-ssl" gives "Swift NIO SSL". Empty parts, as from a double dash, are skipped.
std::string displayName(std::string_view identity) {
    if (auto it = knownNames().find(identity); it != knownNames().end()) return std::string(it->second);
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= identity.size()) {
        auto dash = identity.find('-', start);
        auto part = identity.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
        if (!part.empty()) {
            auto low = lowered(part);
            if (auto w = knownWords().find(low); w != knownWords().end()) {
                words.emplace_back(w->second);
            } else {
                std::string word(part);
                word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
                words.push_back(std::move(word));
            }
        }
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    // A last word "Kit" joins all the words without spaces, so "jwt-kit" becomes "JWTKit".
    std::string separator = (!words.empty() && words.back() == "Kit") ? "" : " ";
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += separator;
        out += words[i];
    }
    return out;
}

std::set<std::string> directIdentities(std::string_view manifest) {
    // An optional name: label before the location is skipped, so its text is not taken for the
    // dependency. Group 1 is the label and group 2 the quoted literal.
    static const boost::regex pattern(
        R"re(\.package\(\s*(?:name:\s*"[^"]*"\s*,\s*)?(url|path|id)\s*:\s*"([^"]+)")re");
    std::set<std::string> out;
    boost::cregex_iterator it(manifest.data(), manifest.data() + manifest.size(), pattern), end;
    for (; it != end; ++it) {
        std::string kind = (*it)[1].str();
        std::string literal = (*it)[2].str();
        // An id is kept whole apart from its case; only addresses and paths are cut to their last
        // component.
        if (kind == "id") {
            out.insert(lowered(literal));
        } else if (auto id = identity(literal)) {
            out.insert(*id);
        }
    }
    return out;
}

std::vector<QMResolvedPackage> packages(std::string_view resolvedBytes) {
    std::vector<QMResolvedPackage> out;
    if (auto list = pins(resolvedBytes))
        for (const auto& pin : *list) out.push_back(makePackage(pin, false));
    return out;
}

QMProjectVersions read(const std::filesystem::path& projectDirectory) {
    QMProjectVersions result;
    auto manifest = qm::projectfile::readUTF8(projectDirectory / "Package.swift");
    std::set<std::string> direct;
    // Without a readable manifest the set stays empty, so the pins are still listed but none is
    // marked direct.
    if (manifest) direct = directIdentities(*manifest);

    if (auto bytes = qm::projectfile::readBytes(projectDirectory / "Package.resolved")) {
        if (auto list = pins(*bytes)) {
            result.isResolved = true;
            for (const auto& pin : *list) result.packages.push_back(makePackage(pin, direct.count(pin.identity) > 0));
        }
    }
    // The stable sort keeps file order for packages whose names differ only in case.
    std::stable_sort(result.packages.begin(), result.packages.end(),
                     [](const QMResolvedPackage& a, const QMResolvedPackage& b) {
                         if (a.isDirect != b.isDirect) return a.isDirect;
                         return nameLess(a.name, b.name);
                     });

    if (manifest) {
        // The first match counts: "// swift-tools-version:5.9" gives "5.9".
        static const boost::regex tools(R"(//\s*swift-tools-version:\s*([0-9]+(?:\.[0-9]+)*))");
        boost::smatch m;
        if (boost::regex_search(*manifest, m, tools)) result.swiftToolsVersion = m[1].str();
    }
    return result;
}

}  // namespace QMPackageVersions
