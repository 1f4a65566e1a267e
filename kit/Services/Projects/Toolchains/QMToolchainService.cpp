/*
 * Finds the Swift toolchains on the machine and picks the one a project should build with. A scan
 * takes the versions of macOS bundles from their property lists, but runs `swift --version` for
 * Linux toolchain folders and the default program. Those answers are remembered in a process-wide
 * table and a JSON file, both tied to the program file's identity, so that an unchanged file need
 * not run again. Selection works on the scanned list; a result without a path stands for the
 * default toolchain. Scans run on the service's strand, while the table has its own mutex because
 * several service objects share it.
 */
#include "Services/Projects/Toolchains/QMToolchainService.hpp"

#include "Core/Files/QMProjectFileIO.hpp"
#include "Core/Json.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Core/Process/QMSubprocess.hpp"
#include "Services/Projects/Files/QMSwiftVersionFile.hpp"
#include "Services/Projects/Toolchains/QMSwiftExecutable.hpp"

#include <boost/regex.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <variant>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t maxPlistBytes = 1024 * 1024;

// A folder that is missing or can't be read gives no entries, and an error part-way keeps those
// read so far, so one bad location doesn't end a scan. The order is whatever the file system
// yields.
std::vector<fs::path> listFolder(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return entries;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    return entries;
}

bool isExecutableFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Works in one pass, so the result of a replacement is not decoded again: "&amp;lt;" becomes
// "&lt;", not "<". Other entities and a bare "&" stay as they stand.
std::string decodeEntities(std::string_view text) {
    static const std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [entity, c] : entities) {
                if (text.substr(i, entity.size()) == entity) {
                    out += c;
                    i += entity.size() - 1;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i];
    }
    return out;
}

// The string values of the top-level dictionary of an XML property list;
// none when the text is not one. Values of other types are left out.
std::optional<std::map<std::string, std::string>> plistStrings(std::string_view xml) {
    const auto plist = xml.find("<plist");
    if (plist == std::string_view::npos) return std::nullopt;
    auto dict = xml.find('<', xml.find('>', plist));
    if (dict == std::string_view::npos || xml.substr(dict, 6) != "<dict>") return std::nullopt;
    std::size_t pos = dict + 6;
    std::map<std::string, std::string> strings;
    // Counts the elements open inside the top-level dictionary; 0 means directly in it. Keys and
    // strings deeper down are merely walked over, so a nested CFBundleIdentifier isn't mistaken
    // for the bundle's own.
    int depth = 0;
    std::optional<std::string> key;
    while (pos < xml.size()) {
        const auto open = xml.find('<', pos);
        if (open == std::string_view::npos) return std::nullopt;
        const auto close = xml.find('>', open);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view tag = xml.substr(open + 1, close - open - 1);
        pos = close + 1;
        if (tag.starts_with("!--") || tag.starts_with("?")) continue;
        const bool selfClosing = !tag.empty() && tag.back() == '/';
        if (tag.starts_with("/")) {
            if (depth == 0) return strings;  // end of the top-level dictionary
            --depth;
            continue;
        }
        if (depth == 0 && (tag == "key" || tag == "string")) {
            const auto end = xml.find("</" + std::string(tag) + ">", pos);
            if (end == std::string_view::npos) return std::nullopt;
            const auto value = decodeEntities(xml.substr(pos, end - pos));
            // `end` is where the closing tag begins, and that tag is 3 characters longer than its
            // name: for "string" 6 + 3 = 9, the length of "</string>".
            pos = end + tag.size() + 3;
            if (tag == "key") {
                key = value;
            } else if (key) {
                // `emplace` leaves an existing entry alone, so the first of two equal keys wins.
                // Resetting the key makes a following string without a key of its own go unused.
                strings.emplace(*key, value);
                key.reset();
            }
            continue;
        }
        // A value of another type uses up the key, so that a later string isn't filed under it.
        // This covers "<string/>" too, whose tag text ends in a slash: its key is left out.
        if (depth == 0) key.reset();
        if (!selfClosing) ++depth;
    }
    return std::nullopt;
}

// The toolchain folder of a `swift` program that lies at <folder>/usr/bin/swift.
std::optional<fs::path> toolchainFolderOf(const fs::path& swift) {
    // /opt/swift/usr/bin/swift gives /opt/swift, while /usr/local/bin/swift gives none because
    // "local" stands where "usr" must.
    const fs::path bin = swift.parent_path();
    const fs::path usr = bin.parent_path();
    if (swift.filename() != "swift" || bin.filename() != "bin" || usr.filename() != "usr") return std::nullopt;
    return usr.parent_path();
}

}  // namespace

// The variables are read at each call, and an empty one counts as unset. The toolchain folders may
// overlap, for instance when SWIFTLY_HOME_DIR names ~/.swiftly; `scan` drops the repeats by the
// program's real path.
QMToolchainService::Locations QMToolchainService::Locations::standard() {
    Locations locations;
    locations.bundleFolders.push_back("/Library/Developer/Toolchains");
    fs::path home;
    if (const char* value = std::getenv("HOME"); value && *value) home = value;
    if (!home.empty()) locations.bundleFolders.push_back(home / "Library/Developer/Toolchains");

    if (const char* value = std::getenv("SWIFTLY_TOOLCHAINS_DIR"); value && *value)
        locations.toolchainFolders.push_back(value);
    if (const char* value = std::getenv("SWIFTLY_HOME_DIR"); value && *value)
        locations.toolchainFolders.push_back(fs::path(value) / "toolchains");
    fs::path dataHome;
    if (const char* value = std::getenv("XDG_DATA_HOME"); value && *value) dataHome = value;
    else if (!home.empty()) dataHome = home / ".local/share";
    if (!dataHome.empty()) locations.toolchainFolders.push_back(dataHome / "swiftly/toolchains");
    if (!home.empty()) locations.toolchainFolders.push_back(home / ".swiftly/toolchains");

    locations.prefixedFolders.push_back("/opt");
    if (const char* value = std::getenv("PATH")) locations.searchPath = value;
    // "/usr/bin/swift" is filled in without a check that it exists, so users of `defaultSwift`
    // have to allow for a missing program.
    locations.defaultSwift = QMSwiftExecutable::onSearchPath(locations.searchPath).value_or("/usr/bin/swift");
    locations.versionsFile = QMSupportDirectory::url() / "toolchain-versions.json";
    return locations;
}

QMToolchainService::QMToolchainService(qm::Executor executor, Locations locations)
    : strand_(boost::asio::make_strand(std::move(executor))), locations_(std::move(locations)) {}

std::optional<std::string> QMToolchainService::versionInOutput(std::string_view output) {
    // Searches rather than matches, so text before the phrase doesn't matter. "Swift version 6.1.2
    // (swift-6.1.2-RELEASE)" gives "6.1.2", and "Swift version 6.2-dev" gives "6.2".
    static const boost::regex pattern(R"re(Swift version (\d+\.\d+(?:\.\d+)?))re");
    boost::match_results<std::string_view::const_iterator> match;
    if (!boost::regex_search(output.begin(), output.end(), match, pattern)) return std::nullopt;
    return match[1].str();
}

std::optional<QMToolchain> QMToolchainService::parseToolchainBundle(const fs::path& bundle) {
    const auto data = qm::projectfile::readBytes(bundle / "Info.plist", maxPlistBytes);
    if (!data) return std::nullopt;
    const auto strings = plistStrings(*data);
    if (!strings) return std::nullopt;
    QMToolchain toolchain;
    const auto identifier = strings->find("CFBundleIdentifier");
    toolchain.id = identifier != strings->end() ? identifier->second : bundle.filename().string();
    const auto displayName = strings->find("DisplayName");
    // The version is the first dotted number in the display name, or in the id when there is no
    // display name: "Swift 5.10.1 Release" gives "5.10.1". A display name without such a number
    // rules the bundle out, even if its id has one.
    const std::string source = displayName != strings->end() ? displayName->second : toolchain.id;
    static const boost::regex number(R"re((\d+\.\d+(?:\.\d+)?))re");
    boost::smatch match;
    if (!boost::regex_search(source, match, number)) return std::nullopt;
    toolchain.version = match[1].str();
    toolchain.path = bundle;
    toolchain.isDefault = false;
    return toolchain;
}

namespace {

// The numeric components of a version ("6.3.1" -> 6, 3, 1); none for other text.
std::optional<std::vector<unsigned long>> versionComponents(std::string_view text) {
    std::vector<unsigned long> components;
    while (true) {
        const auto dot = text.find('.');
        const auto part = text.substr(0, dot);
        // At most nine digits keeps `std::stoul` within range, 999999999 being below 2^32. An
        // empty part, as in "6." or "6..1", makes the whole text no version.
        if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        components.push_back(std::stoul(std::string(part)));
        if (dot == std::string_view::npos) return components;
        text.remove_prefix(dot + 1);
    }
}

}  // namespace

// Compares whole components, not characters: "6.1" is met by "6.1.2" but not by "6.10.0". A
// request longer than the offer fails, so "6.1.2" isn't met by "6.1". The equality test comes
// first so that text without numeric components can still match itself.
bool QMToolchainService::versionMatches(std::string_view asked, std::string_view version) {
    if (asked == version) return true;
    const auto wanted = versionComponents(asked);
    const auto offered = versionComponents(version);
    if (!wanted || !offered || wanted->size() > offered->size()) return false;
    return std::equal(wanted->begin(), wanted->end(), offered->begin());
}

std::optional<QMToolchain> QMToolchainService::selectToolchain(const std::optional<std::string>& version,
                                                               const std::vector<QMToolchain>& toolchains) {
    if (!version) return std::nullopt;
    // Exact matches are settled before partial ones. A separate toolchain is preferred to a
    // default of the same version, and a default that reports exactly the "6.1" asked for wins
    // over an installed 6.1.2. None as the result means either the default or no match.
    for (const auto& toolchain : toolchains)
        if (!toolchain.isDefault && toolchain.version == *version) return toolchain;
    for (const auto& toolchain : toolchains)
        if (toolchain.isDefault && toolchain.version == *version) return std::nullopt;
    // By leading components: the newest toolchain that meets them.
    const QMToolchain* newest = nullptr;
    for (const auto& toolchain : toolchains) {
        if (!versionMatches(*version, toolchain.version)) continue;
        // Components compare as numbers, so 6.1.10 beats 6.1.9. The strict ">" keeps the earlier
        // of equal versions, and as `scan` puts the default first, a tie goes to the default.
        if (!newest || versionComponents(toolchain.version) > versionComponents(newest->version)) newest = &toolchain;
    }
    if (!newest || newest->isDefault) return std::nullopt;
    return *newest;
}

namespace {

// The versions `swift` programs reported, for the whole process: every service
// object asks through here, so that a program runs once per file, however many
// objects look (each run of a Swift 6 driver also leaves a folder in /tmp).
class QMKnownVersions {
public:
    // A program file as it was when it answered: its real path, size and
    // time, and the file itself (its device and inode) with the time of its
    // last change, which no one can set back: a program replaced by another
    // of the same size, its time set back, is not taken for the one before.
    struct Identity {
        fs::path path;
        std::uintmax_t size = 0;
        fs::file_time_type modified;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t changed = 0;  // nanoseconds since 1970
        bool operator==(const Identity&) const = default;
    };
    // What a waiter is handed: the version (or none) another run read, or
    // nothing when that run ended without an answer and the waiter asks itself.
    using Answer = std::optional<std::optional<std::string>>;
    using Waiter = std::shared_ptr<QMOneShot<Answer>>;

    static QMKnownVersions& shared() {
        static auto* versions = new QMKnownVersions;  // outlives every service object
        return *versions;
    }

    // The remembered version of an unchanged file; else a waiter on the run
    // that asks it now; else none, and the caller asks it (and must `settle`).
    std::variant<std::optional<std::string>, Waiter, std::monostate> claim(const Identity& identity, bool askAgain) {
        std::lock_guard lock(mutex_);
        auto& entry = entries_[identity.path];
        // Tested before `askAgain`, so that even a caller who wants a fresh answer joins a run
        // already under way for the same file.
        if (entry.asking && entry.asking->identity == identity) {
            auto waiter = std::make_shared<QMOneShot<Answer>>();
            entry.asking->waiters.push_back(waiter);
            return waiter;
        }
        if (!askAgain && entry.known && entry.known->first == identity) return entry.known->second;
        // If the path is being asked under another identity, that record stays and this caller
        // asks unregistered; its `settle` then finds a different identity and leaves the other
        // run's waiters alone.
        if (!entry.asking) entry.asking.emplace(Asking{identity, {}});
        return std::monostate{};
    }

    // The answer of the caller's run (none when it failed or timed out, which
    // is not kept: the next look may succeed), handed to those who waited.
    void settle(const Identity& identity, Answer answer) {
        // The waiters are moved out under the lock and answered after its release, so that
        // whatever an answer sets off, another `claim` included, doesn't meet a mutex held by this
        // thread.
        std::vector<Waiter> waiters;
        {
            std::lock_guard lock(mutex_);
            auto& entry = entries_[identity.path];
            if (entry.asking && entry.asking->identity == identity) {
                waiters = std::move(entry.asking->waiters);
                entry.asking.reset();
            }
            // The outer optional says whether the run ended with an answer, the inner one whether
            // that was a version; only a version is remembered.
            if (answer && *answer) entry.known.emplace(identity, *answer);
        }
        for (auto& waiter : waiters) waiter->succeed(answer);
    }

private:
    struct Asking {
        Identity identity;
        std::vector<Waiter> waiters;
    };
    struct Entry {
        std::optional<std::pair<Identity, std::optional<std::string>>> known;
        std::optional<Asking> asking;
    };

    std::mutex mutex_;
    // Keyed by the real path alone: the answer for a replaced file overwrites the old one, so a
    // path has at most one remembered version.
    std::map<fs::path, Entry> entries_;
};

// The versions kept in a file for the starts to come: a JSON list of
// {"path", "size", "modified", "device", "inode", "changed", "version"}, the
// latest answer first. Entries without the file's device, inode and change
// time (written by earlier versions) are asked again.
namespace versionsfile {

constexpr std::size_t maxBytes = 64 * 1024;
constexpr std::size_t maxEntries = 32;

std::int64_t ticks(fs::file_time_type time) { return static_cast<std::int64_t>(time.time_since_epoch().count()); }

// An unreadable, malformed or differently shaped file counts as an empty list. `keep` then writes
// a new list in its place, so a damaged file costs no more than the answers it held.
qm::json::Json entries(const fs::path& file) {
    const auto text = qm::projectfile::readBytes(file, maxBytes);
    // Flat as written: deeper nesting is not this file's.
    if (!text || !qm::json::nestsWithin(*text, 2)) return qm::json::Json::array();
    try {
        auto list = qm::json::parse(*text);
        if (list.is_array()) return list;
    } catch (const qm::json::DecodingError&) {
    }
    return qm::json::Json::array();
}

// The whole text must fit: "6.1" and "6.1.2" do, "6" and "6.1-dev" don't. The limit of nine digits
// is the one `versionComponents` sets, so what is accepted here can be compared there.
bool isVersion(const std::string& text) {
    static const boost::regex pattern(R"re(\d{1,9}\.\d{1,9}(?:\.\d{1,9})?)re");
    return boost::regex_match(text, pattern);
}

std::optional<std::string> find(const fs::path& file, const QMKnownVersions::Identity& identity) {
    for (const auto& entry : entries(file)) {
        if (!entry.is_object()) continue;
        const auto path = entry.find("path");
        const auto size = entry.find("size");
        const auto modified = entry.find("modified");
        const auto version = entry.find("version");
        // Types are tested before `get`, so an entry of another shape is skipped instead of ending
        // the look-up.
        if (path == entry.end() || size == entry.end() || modified == entry.end() || version == entry.end() ||
            !path->is_string() || !size->is_number_integer() || !modified->is_number_integer() ||
            !version->is_string())
            continue;
        if (path->get<std::string>() != identity.path.string() || size->get<std::uintmax_t>() != identity.size ||
            modified->get<std::int64_t>() != ticks(identity.modified))
            continue;
        const auto device = entry.find("device");
        const auto inode = entry.find("inode");
        const auto changed = entry.find("changed");
        if (device == entry.end() || inode == entry.end() || changed == entry.end() ||
            !device->is_number_unsigned() || !inode->is_number_unsigned() || !changed->is_number_integer() ||
            device->get<std::uint64_t>() != identity.device || inode->get<std::uint64_t>() != identity.inode ||
            changed->get<std::int64_t>() != identity.changed)
            continue;
        auto text = version->get<std::string>();
        if (isVersion(text)) return text;
    }
    return std::nullopt;
}

// Keeps the answer first; a file that cannot be written leaves it to memory.
void keep(const fs::path& file, const QMKnownVersions::Identity& identity, const std::string& version) {
    auto list = qm::json::Json::array();
    list.push_back({{"path", identity.path.string()},
                    {"size", identity.size},
                    {"modified", ticks(identity.modified)},
                    {"device", identity.device},
                    {"inode", identity.inode},
                    {"changed", identity.changed},
                    {"version", version}});
    for (auto& entry : entries(file)) {
        // The new answer is already in the list, so at the limit the oldest entries at the end
        // fall off: of 32 old ones for other paths, 31 are kept.
        if (list.size() >= maxEntries) break;
        if (!entry.is_object()) continue;
        const auto path = entry.find("path");
        // Drops the earlier answer for this path whatever identity it had, since the new one
        // replaces it.
        if (path == entry.end() || !path->is_string() || path->get<std::string>() == identity.path.string()) continue;
        list.push_back(std::move(entry));
    }
    try {
        if (file.has_parent_path()) qm::createPrivateDirectories(file.parent_path());
        qm::projectfile::writeAtomically(file, qm::json::dumpConfig(list));
    } catch (const std::exception&) {
    }
}

}  // namespace versionsfile

}  // namespace

qm::async<std::optional<std::string>> QMToolchainService::versionOf(fs::path swift, Versions versions,
                                                                    fs::path versionsFile) {
    std::error_code ec;
    QMKnownVersions::Identity identity;
    // Links are resolved first, so that pointing a link at another program counts as a change.
    // Each following step runs only if those before it succeeded, which leaves `ec` with the first
    // error.
    identity.path = fs::canonical(swift, ec);
    if (!ec) identity.size = fs::file_size(identity.path, ec);
    if (!ec) identity.modified = fs::last_write_time(identity.path, ec);
    struct stat st {};
    if (!ec && ::stat(identity.path.c_str(), &st) != 0) ec = std::error_code(errno, std::generic_category());
    if (!ec) {
        identity.device = static_cast<std::uint64_t>(st.st_dev);
        identity.inode = static_cast<std::uint64_t>(st.st_ino);
        identity.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    }
    // A program whose file cannot be looked at is asked each time.
    if (ec) co_return co_await askVersion(swift);

    auto& known = QMKnownVersions::shared();
    const bool askAgain = versions == Versions::askedAgain;
    // Goes round again only after a wait that brought no answer; one of the waiters then becomes
    // the asker and the others can wait for it. Once a claim returns `monostate`, `settle` must
    // follow, or the waiters on this file would not resume.
    for (;;) {
        auto claimed = known.claim(identity, askAgain);
        if (auto* version = std::get_if<std::optional<std::string>>(&claimed)) co_return *version;
        if (auto* waiter = std::get_if<QMKnownVersions::Waiter>(&claimed)) {
            auto answer = co_await (*waiter)->wait();
            // An answer may itself hold none, when the other run gave no version; that is returned
            // as it is, without another run.
            if (answer) co_return *answer;
            continue;  // that run ended without an answer: ask it here
        }
        // An earlier start's answer for the same file.
        if (!askAgain && !versionsFile.empty()) {
            if (auto kept = versionsfile::find(versionsFile, identity)) {
                // Puts the kept answer in memory and releases the waiters, so the JSON file isn't
                // needed again for this program while it stays unchanged.
                known.settle(identity, kept);
                co_return kept;
            }
        }
        std::optional<std::string> version;
        try {
            // Runs the path as given, not the resolved one: `swift` may be a link to a driver that
            // acts by the name it is run under.
            version = co_await askVersion(swift);
        } catch (...) {
            // Passing no answer, rather than an answer of none, sends the waiters round their loop
            // to ask for themselves; the exception reaches this caller alone.
            known.settle(identity, std::nullopt);
            throw;
        }
        // Comes before the file is written, so that waiters don't wait for the disk. A failed run
        // hands them an answer holding none, which isn't remembered.
        known.settle(identity, version);
        if (version && !versionsFile.empty()) versionsfile::keep(versionsFile, identity, *version);
        co_return version;
    }
}

qm::async<std::optional<std::string>> QMToolchainService::askVersion(fs::path swift) {
    const std::vector<std::string> arguments{std::string("--version")};
    const std::map<std::string, std::string> environment;
    const auto result =
        co_await QMSubprocess::run(swift, arguments, std::nullopt, environment, true, false, versionTimeout);
    if (result.status != 0 || result.timedOut || result.launchFailed) co_return std::nullopt;
    co_return versionInOutput(result.output);
}

qm::async<std::vector<QMToolchain>> QMToolchainService::scan(Versions versions) {
    std::vector<QMToolchain> toolchains;
    for (const auto& folder : locations_.bundleFolders) {
        for (const auto& entry : listFolder(folder)) {
            if (entry.extension() != ".xctoolchain") continue;
            if (auto toolchain = parseToolchainBundle(entry)) toolchains.push_back(std::move(*toolchain));
        }
    }

    // Toolchain folders of the Linux kind, each once, the default one left out.
    std::error_code ec;
    // `weakly_canonical` serves because the default program may not exist; the result is used just
    // to recognise the default among the candidates.
    const fs::path defaultReal = fs::weakly_canonical(locations_.defaultSwift, ec);
    std::vector<fs::path> candidates;
    for (const auto& folder : locations_.toolchainFolders)
        for (const auto& entry : listFolder(folder)) candidates.push_back(entry);
    for (const auto& folder : locations_.prefixedFolders)
        for (const auto& entry : listFolder(folder))
            if (entry.filename().string().rfind("swift", 0) == 0) candidates.push_back(entry);
    std::string_view searchPath = locations_.searchPath;
    while (!searchPath.empty()) {
        const auto colon = searchPath.find(':');
        const std::string_view part = searchPath.substr(0, colon);
        searchPath = colon == std::string_view::npos ? std::string_view{} : searchPath.substr(colon + 1);
        // Empty and relative parts are passed over, as in `onSearchPath`, but here the walk goes
        // on after the first hit to find further toolchains.
        if (part.empty() || part.front() != '/') continue;
        const fs::path swift = fs::path(part) / "swift";
        if (!isExecutableFile(swift)) continue;
        // Links resolved up to the toolchain's own `swift` (itself a link to its driver).
        if (const auto folder = toolchainFolderOf(QMSwiftExecutable::resolved(swift))) candidates.push_back(*folder);
    }
    std::set<fs::path> seen;
    for (const auto& folder : candidates) {
        const fs::path swift = folder / "usr" / "bin" / "swift";
        if (!isExecutableFile(swift)) continue;
        const fs::path real = fs::canonical(swift, ec);
        // `seen` holds real paths, so a program reached by several folders or links is asked once,
        // under the first folder that led to it. The test stands before `versionOf` because that
        // may run the program.
        if (ec || real == defaultReal || !seen.insert(real).second) continue;
        const auto version = co_await versionOf(swift, versions, locations_.versionsFile);
        if (!version) continue;
        toolchains.push_back(QMToolchain{folder.filename().string(), *version, folder, false});
    }

    // Asked last but placed first, which lets ties in `selectToolchain` go to it. Its `path` is
    // the program's own folder (/usr/bin for /usr/bin/swift), not a toolchain folder as in the
    // other entries, so it must not be handed to `QMSwiftExecutable::url`.
    if (const auto version = co_await versionOf(locations_.defaultSwift, versions, locations_.versionsFile))
        toolchains.insert(toolchains.begin(),
                          QMToolchain{"default", *version, locations_.defaultSwift.parent_path(), true});
    co_return toolchains;
}

qm::async<std::vector<QMToolchain>> QMToolchainService::discoverToolchains(Versions versions) {
    // The coroutine's body starts only when `co_spawn` runs it, and so on the strand. The strand
    // keeps two scans from executing at the same moment, but lets another one in wherever a scan
    // is suspended.
    auto operation = scan(versions);
    co_return co_await boost::asio::co_spawn(strand_, std::move(operation), boost::asio::use_awaitable);
}

// None as the result means the default toolchain. The order is: a match for the version, then the
// default if its program exists, even when its version is not the one asked for, then the newest
// other toolchain.
qm::async<std::optional<fs::path>> QMToolchainService::toolchainPath(std::optional<std::string> version) {
    std::optional<std::vector<QMToolchain>> toolchains;
    if (version) {
        toolchains = co_await discoverToolchains();
        if (const auto selected = selectToolchain(version, *toolchains)) co_return selected->path;
    }
    // The default toolchain, when its program is there.
    if (isExecutableFile(locations_.defaultSwift)) co_return std::nullopt;
    if (!toolchains) toolchains = co_await discoverToolchains();
    // Any version will do here, as there is no default to fall back on. A version text without
    // numeric components ranks lowest, since an empty optional compares less than a filled one.
    const QMToolchain* newest = nullptr;
    for (const auto& toolchain : *toolchains)
        if (!toolchain.isDefault &&
            (!newest || versionComponents(toolchain.version) > versionComponents(newest->version)))
            newest = &toolchain;
    if (!newest) throw QMToolchainError();
    co_return newest->path;
}

qm::async<std::optional<fs::path>> QMToolchainService::toolchainPath(QMProject project) {
    // The version file in the project's folder comes before the version stored with the project.
    // With neither, no scan is made as long as the default program exists.
    auto version = QMSwiftVersionFile::read(project.path);
    if (!version) version = project.swiftVersion;
    co_return co_await toolchainPath(version);
}
