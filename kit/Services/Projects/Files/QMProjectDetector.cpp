/*
 * Answers questions about a project folder from its Package.swift, its resolved packages, its
 * Swift sources and its .env. isVaporProject needs a manifest and then tries four tests in turn,
 * ending at the first that holds. Names come from the manifest: the package's through
 * QMManifestName, the executable target's through a pattern. The port and the variables come from
 * the bytes of .env, with a leading byte order mark taken off for the port rule alone. The class
 * keeps nothing between calls except its compiled patterns.
 */
#include "Services/Projects/Files/QMProjectDetector.hpp"

#include "Services/Projects/Files/QMManifestName.hpp"

#include "Services/Projects/Packages/QMPackageVersions.hpp"
#include "Core/Files/QMProjectFileIO.hpp"
#include "Core/Text/QMText.hpp"

#include <boost/regex.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Project files are small; anything larger than this is not a manifest or .env.
constexpr std::size_t maxProjectFileBytes = 4 * 1024 * 1024;

std::optional<std::string> readText(const fs::path& path) {
    return qm::projectfile::readUTF8(path, maxProjectFileBytes);
}

// Finds the word anywhere, also inside a longer one: `MyVaporKit` and `vapor-tools` both match.
// Folding only ASCII capitals is enough, because the word itself is ASCII.
bool containsVaporIgnoringCase(std::string_view text) {
    constexpr std::string_view word = "vapor";
    if (text.size() < word.size()) return false;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        bool same = true;
        for (std::size_t j = 0; j < word.size() && same; ++j) {
            char c = text[i + j];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == word[j];
        }
        if (same) return true;
    }
    return false;
}

// First code points of the Unicode blocks of ten decimal digits (category Nd).
constexpr std::array<char32_t, 64> decimalDigitZeros{
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,
    0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,
    0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
    0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
    0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50,
    0x16A60, 0x16AC0, 0x16B50, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0, 0x1D7CE};

bool isDecimalDigit(char32_t c) {
    // This range holds 50 code points, five runs of ten digits, while a table entry stands for a
    // single run. The table alone would cover just the first ten of them.
    if (c >= 0x1D7CE && c <= 0x1D7FF) return true;  // mathematical digits
    for (const char32_t zero : decimalDigitZeros)
        if (c >= zero && c < zero + 10) return true;
    return false;
}

// Line feed, vertical tab, form feed and carriage return, then next line, line separator and
// paragraph separator.
bool isLineBreak(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

bool QMProjectDetector::isVaporProject(const fs::path& folder) const {
    const auto manifest = readText(folder / "Package.swift");
    if (!manifest) return false;
    // The order matters for the cost: the walk through the sources runs only when neither the
    // declared dependencies nor the pinned packages matched. The loosest test, a mere mention in
    // the manifest, comes last.
    return manifestDeclaresVapor(*manifest) || resolvedPinsVapor(folder) ||
           sourcesImportVapor(folder, sourceFileLimit) || manifestMentionsVapor(*manifest);
}

// In `.package(name: "Vapor", path: "../web")` the name is matched but not captured, so the path
// decides and this is no match; `.package(path: "../vapor")` is one.
bool QMProjectDetector::manifestDeclaresVapor(std::string_view manifest) {
    static const boost::regex package(
        R"re(\.package\(\s*(?:name:\s*"[^"]*"\s*,\s*)?(?:url|path|id)\s*:\s*"([^"]+)")re");
    static const boost::regex product(R"re(\.product\(\s*name:\s*"([^"]+)"\s*,\s*package:\s*"([^"]+)")re");
    using Iterator = boost::regex_iterator<std::string_view::const_iterator>;
    for (Iterator it(manifest.begin(), manifest.end(), package), end; it != end; ++it)
        if (containsVaporIgnoringCase((*it)[1].str())) return true;
    // For a product, either its own name or that of its package is enough.
    for (Iterator it(manifest.begin(), manifest.end(), product), end; it != end; ++it)
        if (containsVaporIgnoringCase((*it)[1].str()) || containsVaporIgnoringCase((*it)[2].str())) return true;
    return false;
}

bool QMProjectDetector::resolvedPinsVapor(const fs::path& folder) {
    const auto versions = QMPackageVersions::read(folder);
    return std::any_of(versions.packages.begin(), versions.packages.end(),
                       [](const QMResolvedPackage& package) { return containsVaporIgnoringCase(package.identity); });
}

// Walks the Sources folder until a file imports the module. A missing folder, a failed walk and
// more Swift files than `fileLimit` without a match all count as no.
bool QMProjectDetector::sourcesImportVapor(const fs::path& folder, int fileLimit) {
    // Blank lines before the import are covered by matching from the start of
    // the import's own line, so only blanks that end no line are allowed
    // before it: a "\s*" there would rescan every following blank line from
    // each line start and give up on long runs of them.
    static const boost::regex importVapor(R"re(^[ \t\v]*(?:@[A-Za-z]+\s+)?import\s+Vapor\b)re");
    std::error_code ec;
    fs::recursive_directory_iterator it(folder / "Sources", fs::directory_options::skip_permission_denied, ec), end;
    if (ec) return false;
    int considered = 0;
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        const auto name = it->path().filename().string();
        if (!name.empty() && name.front() == '.') {
            // Keeps the whole subtree of a hidden folder out of the search and out of the count. A
            // linked folder needs no such call, since this iterator doesn't follow links to
            // folders.
            if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
            continue;
        }
        if (it->path().extension() != ".swift") continue;
        // Counted before the read, so a file that can't be read uses up a place too. With a limit
        // of 200, the 201st Swift file ends the search.
        if (++considered > fileLimit) return false;
        const auto text = readText(it->path());
        if (!text) continue;
        // `^` matches at each line start here, so the import may stand on a later line. `@testable
        // import Vapor` passes, while the `\b` keeps `import VaporTesting` out.
        if (boost::regex_search(text->begin(), text->end(), importVapor)) return true;
    }
    return false;
}

std::string QMProjectDetector::strippingComments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inBlock = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (inBlock) {
            if (c == '*' && next == '/') {
                inBlock = false;
                // Steps over the slash, which would otherwise be copied out as code.
                ++i;
            }
            continue;
        }
        if (c == '/' && next == '*') {
            inBlock = true;
            ++i;
            continue;
        }
        // Without the test for the colon, the `//` after a URL's scheme would cut off the rest of
        // the line, closing quote included.
        if (c == '/' && next == '/' && (i == 0 || text[i - 1] != ':')) {
            // Drop up to the line end; the line feed itself stays.
            while (i < text.size() && text[i] != '\n') ++i;
            // The inner loop stops on the line feed and the outer `++i` then passes it, so it has
            // to be added here.
            if (i < text.size()) out.push_back('\n');
            continue;
        }
        out.push_back(c);
    }
    return out;
}

// The `name:` strings are taken out so that a package or target merely called `VaporDemo` doesn't
// count. A bare `"Vapor"` in a target's dependency list still does.
bool QMProjectDetector::manifestMentionsVapor(std::string_view manifest) {
    static const boost::regex nameValue(R"re(name:\s*"[^"]*")re");
    const std::string stripped = strippingComments(manifest);
    const std::string withoutNames = boost::regex_replace(stripped, nameValue, "name:",
                                                          boost::regex_constants::format_literal);
    return containsVaporIgnoringCase(withoutNames);
}

std::optional<std::string> QMProjectDetector::projectName(const fs::path& folder) const {
    const auto manifest = readText(folder / "Package.swift");
    if (!manifest) return std::nullopt;
    // The package's own name, as a rename writes it.
    auto found = QMManifestName::find(*manifest);
    if (!found || found->value.empty()) return std::nullopt;
    return std::move(found->value);
}

std::optional<std::string> QMProjectDetector::executableTargetName(const fs::path& folder) const {
    const auto manifest = readText(folder / "Package.swift");
    if (!manifest) return std::nullopt;
    static const boost::regex target(R"re(\.executableTarget\(\s*name:\s*"([^"]+)")re");
    boost::smatch match;
    // The name has to be the first argument and not empty: a target with `name: ""` doesn't fit
    // the pattern, and the search goes on to the next one.
    if (!boost::regex_search(*manifest, match, target)) return std::nullopt;
    // match only points into manifest, so the name is copied out while manifest still exists.
    return match[1].str();
}

// The first line that starts with the key and has a digit right after it decides. `PORT=` and
// `PORT="8080"` have no digit there and are passed over, as is `export PORT=8080`, which doesn't
// start with the key. `PORT=8081abc` gives 8081.
std::int64_t QMProjectDetector::port(std::string_view dotenv) {
    constexpr std::string_view key = "PORT=";
    std::size_t pos = 0;
    while (pos <= dotenv.size()) {
        // One line: up to the next line break of any kind.
        std::size_t end = pos;
        while (end < dotenv.size()) {
            const auto scalar = qm::text::decodeScalar(dotenv, end);
            // Bytes that don't decode are stepped over as part of the line and never taken for a
            // break.
            if (scalar.valid && isLineBreak(scalar.value)) break;
            end += scalar.length;
        }
        const std::string_view line = dotenv.substr(pos, end - pos);
        if (line.substr(0, key.size()) == key) {
            // The run of decimal digits (of any script) right after the key.
            std::size_t digitsEnd = key.size();
            bool asciiOnly = true;
            while (digitsEnd < line.size()) {
                const auto scalar = qm::text::decodeScalar(line, digitsEnd);
                if (!scalar.valid || !isDecimalDigit(scalar.value)) break;
                if (scalar.value > 0x7F) asciiOnly = false;
                digitsEnd += scalar.length;
            }
            if (digitsEnd > key.size()) {
                // std::from_chars reads only ASCII digits. A run that mixes scripts gives the
                // default port as a whole, not the number formed by its ASCII part.
                if (!asciiOnly) return defaultPort;
                std::int64_t value = 0;
                const char* first = line.data() + key.size();
                const char* last = line.data() + digitsEnd;
                const auto [ptr, error] = std::from_chars(first, last, value);
                // Reached with an error when the number doesn't fit in 64 bits.
                if (error != std::errc() || ptr != last) return defaultPort;
                return value;
            }
        }
        if (end >= dotenv.size()) break;
        // Breaks differ in length: a line feed takes 1 byte, U+2028 takes 3. A CR LF pair counts
        // as two breaks with an empty line between them, which can't hold the key.
        pos = end + qm::text::decodeScalar(dotenv, end).length;
    }
    return defaultPort;
}

// A .env is read as the bytes it holds: one saved in another encoding than
// UTF-8 is still read (its other bytes as a UTF-8 reader sees them).
static std::optional<std::string> readDotenv(const fs::path& folder) {
    return qm::projectfile::readBytes(folder / ".env", maxProjectFileBytes);
}

std::int64_t QMProjectDetector::detectPort(const fs::path& folder) const {
    const auto dotenv = readDotenv(folder);
    if (!dotenv) return defaultPort;
    std::string_view text = *dotenv;
    // The UTF-8 byte order mark would keep a `PORT=` on the first line from being found at the
    // start of its line.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return port(text);
}

// One read serves both answers, so they describe the same state of the file. Without a .env the
// result is the default port and no variables.
QMProjectDetector::Environment QMProjectDetector::environment(const fs::path& folder) {
    Environment result;
    const auto dotenv = readDotenv(folder);
    if (!dotenv) return result;
    std::string_view text = *dotenv;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    result.port = port(text);
    // Gets the bytes with any byte order mark still in place, just as environmentVariables passes
    // them, so both methods hand the parser the same input.
    result.variables = QMEnvironmentVariable::parse(*dotenv);
    return result;
}

std::vector<QMEnvironmentVariable> QMProjectDetector::environmentVariables(const fs::path& folder) const {
    const auto dotenv = readDotenv(folder);
    if (!dotenv) return {};
    return QMEnvironmentVariable::parse(*dotenv);
}
