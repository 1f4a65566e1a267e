/*
 * Turns plain values about engines, databases, routing and build folders into the order, labels,
 * tones and button states of a page. The functions keep no state between calls, so they can be
 * called in any order. compareNames settles the order of databases and of equally large build
 * folders, while versionIsNewer picks the install label. For build folders isIdle is the shared
 * gate: cleanAllTargets needs it, leftRunning needs its opposite, and canCleanAll is built on
 * cleanAllTargets.
 */
#include "Models/Services/QMServicesPageRules.hpp"

#include "Services/Network/QMLoopbackAlias.hpp"

#include <QString>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

namespace qm::servicesPage {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The numeric runs of a version text as integers; runs that are not plain
// decimal digits, or do not fit, are left out.
std::vector<std::int64_t> versionComponents(std::string_view text) {
    // "17.5-rc2" gives 17, 5, 2: whatever is not a number character ends a run, and letters leave
    // no component behind.
    std::vector<std::int64_t> components;
    const QString version = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    QString run;
    auto flush = [&] {
        if (run.isEmpty()) return;
        // isNumber also accepts non-ASCII numerals, which from_chars cannot read, so a run holding
        // one is dropped whole rather than cut short.
        bool plain = std::all_of(run.begin(), run.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
        if (plain) {
            const auto digits = run.toStdString();
            std::int64_t value = 0;
            auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (error == std::errc() && end == digits.data() + digits.size()) components.push_back(value);
        }
        run.clear();
    };
    for (QChar c : version) {
        if (c.isNumber()) run.append(c);
        else flush();
    }
    // The loop flushes only on a separator, so without this call "17.5" would lose its 5.
    flush();
    return components;
}

bool sameType(const QMServiceDefinition& entry, QMDatabaseType type) { return entry.type == type; }

}  // namespace

// Walks both names with one cursor each, taking a whole digit run at a time where both have one
// and a single byte otherwise. A result of 0 does not mean identical texts: "DB07" and "db7"
// compare equal.
int compareNames(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && isDigit(a[ei])) ++ei;
            while (ej < b.size() && isDigit(b[ej])) ++ej;
            auto left = a.substr(i, ei - i), right = b.substr(j, ej - j);
            while (left.size() > 1 && left.front() == '0') left.remove_prefix(1);
            while (right.size() > 1 && right.front() == '0') right.remove_prefix(1);
            // With leading zeros gone, the longer run is the larger number, and runs of equal
            // length compare correctly as text. For "db9" and "db10" the lengths are 1 and 2, so
            // "db9" comes first. No integer is built, so a run of any length cannot overflow.
            if (left.size() != right.size()) return left.size() < right.size() ? -1 : 1;
            if (int order = left.compare(right); order != 0) return order < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        // tolower is undefined for negative values other than EOF, so the bytes of non-ASCII names
        // have to pass through unsigned char first.
        const auto ca = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(a[i])));
        const auto cb = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(b[j])));
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // One name is used up and all before that point matched, so the name with text left sorts
    // later: "db" before "db2".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

std::int64_t runningCount(const std::vector<QMDatabase>& databases, bool dnsRunning, bool proxyRunning) {
    auto count = static_cast<std::int64_t>(std::count_if(
        databases.begin(), databases.end(), [](const QMDatabase& d) {
            // An engine stopping still runs (it may be saving its data).
            return d.status == QMDatabaseStatus::running || d.status == QMDatabaseStatus::stopping;
        }));
    return count + (dnsRunning ? 1 : 0) + (proxyRunning ? 1 : 0);
}

std::string runningCountText(std::int64_t count) {
    if (count == 0) return "Nothing running";
    return std::to_string(count) + (count == 1 ? " service running" : " services running");
}

bool versionIsNewer(std::string_view a, std::string_view b) {
    const auto left = versionComponents(a), right = versionComponents(b);
    const auto length = std::max(left.size(), right.size());
    for (std::size_t i = 0; i < length; ++i) {
        // A missing component counts as zero, so "17" and "17.0" are equal and neither is newer,
        // while "17.0.1" is newer than "17".
        const std::int64_t x = i < left.size() ? left[i] : 0, y = i < right.size() ? right[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

std::vector<QMServiceDefinition> services(const std::vector<QMServiceDefinition>& catalogue, QMDatabaseType type) {
    std::vector<QMServiceDefinition> entries;
    for (const auto& entry : catalogue)
        if (sameType(entry, type)) entries.push_back(entry);
    return entries;
}

bool isRecommended(const QMServiceDefinition& entry, const std::vector<QMServiceDefinition>& catalogue) {
    // The first entry of the type settles the answer either way; later entries of that type are
    // never looked at.
    for (const auto& first : catalogue)
        if (sameType(first, entry.type)) return first.id == entry.id;
    return false;
}

std::optional<std::string> replacedVersion(const QMServiceDefinition& entry, QMServiceStatus status,
                                           const std::vector<QMInstalledService>& installed,
                                           const std::vector<QMServiceDefinition>& catalogue) {
    if (status != QMServiceStatus::notInstalled) return std::nullopt;
    // Looks for an installed engine of the same type under another ID. Only the first such engine
    // is considered, and if the catalogue does not list its ID the result is none.
    auto other = std::find_if(installed.begin(), installed.end(), [&](const QMInstalledService& service) {
        return service.type == entry.type && service.id != entry.id;
    });
    if (other == installed.end()) return std::nullopt;
    bool fromCatalogue = std::any_of(catalogue.begin(), catalogue.end(),
                                     [&](const QMServiceDefinition& d) { return d.id == other->id; });
    if (!fromCatalogue) return std::nullopt;
    return other->version;
}

std::string engineDetail(const QMServiceDefinition& entry) {
    if (entry.archiveFormat != QMArchiveFormat::linked) return entry.formattedSize();
    std::vector<std::string> packages;
    // Splits the package field on whitespace, so repeated spaces yield no blank names. An absent
    // or blank field leaves the list empty and gets the bare wording below.
    std::istringstream words(entry.debianPackage.value_or(""));
    for (std::string word; words >> word;) packages.push_back(word);
    if (packages.empty()) return "Debian packages";
    std::string text = packages.size() == 1 ? "Debian package " : "Debian packages ";
    for (std::size_t i = 0; i < packages.size(); ++i) text += (i ? ", " : "") + packages[i];
    return text;
}

std::string installActionLabel(const QMServiceDefinition& entry, const std::optional<QMInstalledService>& installed) {
    if (!installed) return "Install";
    if (versionIsNewer(entry.version, installed->version)) return "Update to v" + entry.version;
    return "Downgrade to v" + entry.version;
}

std::vector<QMDatabase> sortedDatabases(std::vector<QMDatabase> databases) {
    // Both branches must agree on one order for the sort to be valid: types are compared by
    // display name, and names count only within the same type.
    std::stable_sort(databases.begin(), databases.end(), [](const QMDatabase& a, const QMDatabase& b) {
        if (a.type == b.type) return compareNames(a.name, b.name) < 0;
        return qm::displayName(a.type) < qm::displayName(b.type);
    });
    return databases;
}

bool canStartAll(const std::vector<QMDatabase>& databases) {
    return std::any_of(databases.begin(), databases.end(),
                       [](const QMDatabase& d) { return d.status == QMDatabaseStatus::stopped; });
}

bool canStopAll(const std::vector<QMDatabase>& databases) {
    // A database that is already stopping does not enable the button, although runningCount still
    // includes it.
    return std::any_of(databases.begin(), databases.end(),
                       [](const QMDatabase& d) { return d.status == QMDatabaseStatus::running; });
}

bool networkBlocked(const NetworkState& state) {
    return !state.testRoutingEnabled || state.hasProxyPortConflict || !state.dnsRunning;
}

std::string networkSummaryText(const NetworkState& state) {
    // The order of the tests is the priority of the messages: a port conflict hides a stopped DNS
    // server, which hides a needed update. The update test precedes the enabled test because both
    // flags can be set at once.
    if (state.hasProxyPortConflict) return "Another app holds the proxy ports";
    if (!state.dnsRunning) return "DNS server stopped";
    if (state.testRoutingNeedsUpdate) return "Needs updating";
    if (state.testRoutingEnabled) return "Enabled";
    return "Disabled";
}

std::string mailStatusText(bool isRunning, std::int64_t boundPort) {
    return isRunning ? "Catching on :" + std::to_string(boundPort) : "Stopped";
}

// A server in error counts as idle, so its build folder can still be cleaned after a failure.
bool isIdle(QMServerStatus status) { return status == QMServerStatus::stopped || status == QMServerStatus::error; }

bool serverIsRunning(QMServerStatus status) { return status == QMServerStatus::running; }

std::optional<std::int64_t> totalBuildSize(const std::vector<BuildFolderEntry>& entries) {
    std::optional<std::int64_t> total;
    for (const auto& entry : entries)
        if (entry.usage) total = total.value_or(0) + entry.usage->total;
    return total;
}

std::vector<BuildFolderEntry> byBuildSize(std::vector<BuildFolderEntry> entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const BuildFolderEntry& a, const BuildFolderEntry& b) {
        const std::int64_t ka = a.usage ? a.usage->total : -1, kb = b.usage ? b.usage->total : -1;
        if (ka != kb) return ka > kb;
        return compareNames(a.project.name, b.project.name) < 0;
    });
    return entries;
}

std::vector<QMProject> cleanAllTargets(const std::vector<BuildFolderEntry>& entries, QMBuildFolder::Depth depth) {
    // The usage test has to come first, since the freed amount is read through that optional. The
    // depth is part of the question: a project may have something to free at one depth and nothing
    // at the other.
    std::vector<QMProject> targets;
    for (const auto& entry : entries)
        if (entry.usage && entry.usage->freed(depth) > 0 && !entry.unreachableLabel && isIdle(entry.serverStatus))
            targets.push_back(entry.project);
    return targets;
}

std::int64_t leftRunning(const std::vector<BuildFolderEntry>& entries, QMBuildFolder::Depth depth) {
    return std::count_if(entries.begin(), entries.end(), [depth](const BuildFolderEntry& entry) {
        // The idle test is the reverse of the one in cleanAllTargets, so for a given depth no
        // entry is both a target and counted here.
        return entry.usage && entry.usage->freed(depth) >= 1 && !isIdle(entry.serverStatus);
    });
}

bool canCleanAll(const std::vector<BuildFolderEntry>& entries, bool sweepRunning) {
    if (sweepRunning) return false;
    // One target at either depth is enough. A sweep in progress rules out another whatever the
    // entries hold.
    return !cleanAllTargets(entries, QMBuildFolder::Depth::clean).empty() ||
           !cleanAllTargets(entries, QMBuildFolder::Depth::reset).empty();
}

SecondLine secondLine(const BuildFolderEntry& entry) {
    // Being unreachable outranks any usage measured earlier. A reachable project gets the
    // breakdown only while its server is stopped, in error or running; in any other state it gets
    // no second line.
    if (entry.unreachableLabel) return SecondLine::unreachable;
    if (entry.usage && entry.usage->total > 0 && (isIdle(entry.serverStatus) || serverIsRunning(entry.serverStatus)))
        return SecondLine::breakdown;
    return SecondLine::none;
}

std::string serverStatusKey(const std::vector<BuildFolderEntry>& entries) {
    std::string key;
    for (const auto& entry : entries) {
        if (!key.empty()) key += ',';
        // The entries' order is part of the key, so the same projects in another order give a
        // different text.
        key += entry.project.id.uuidString() + "=" + std::string(qm::json::toText(entry.serverStatus));
    }
    return key;
}

std::string portLabel(const QMPortAvailability& status, bool running, std::int64_t port) {
    const auto number = std::to_string(port);
    // A failed check is reported first, then a port in use, and `running` matters only when
    // neither applies. portTone gives orange for those same two cases, so a change to one function
    // needs the other to follow.
    if (std::holds_alternative<QMPortAvailability::Error>(status.value)) return "Unavailable (port " + number + ")";
    if (status.isInUse()) return "Port " + number + " in use";
    return running ? "Running (port " + number + ")" : "Stopped";
}

Tone portTone(const QMPortAvailability& status, bool running) {
    if (status.isInUse() || std::holds_alternative<QMPortAvailability::Error>(status.value)) return Tone::orange;
    return running ? Tone::green : Tone::secondary;
}

std::string dnsLabel(bool running, std::int64_t port) {
    return running ? "Running (port " + std::to_string(port) + ")" : "Stopped";
}

std::string routingExplanation(bool enabled) {
    const std::string alias(QMLoopbackAlias::address);
    if (enabled)
        return "Your domains resolve to " + alias +
               ", Quillmere's own loopback address, and its ports 80/443 go to Quillmere. Every other .test name "
               "still resolves to 127.0.0.1, so Laravel Herd or Valet keep serving their sites alongside.";
    return "Enable to reach your domains at http(s)://name.test. Needs admin once to add Quillmere's loopback "
           "address (" +
           alias +
           ") and redirect its ports 80/443. Other local servers on 127.0.0.1 \u2014 Laravel Herd, Valet \u2014 are "
           "left alone.";
}

std::string outOfSyncText(const std::optional<std::int64_t>& expectedPort, std::int64_t dnsPort) {
    return "`.test` routing is out of sync. The resolver points at DNS port " +
           (expectedPort ? std::to_string(*expectedPort) : std::string("?")) + ", but Quillmere's DNS server is now on " +
           std::to_string(dnsPort) + " (that port was taken). Re-enable to point the resolver at the current port.";
}

std::string processLabel(const std::string& name, std::int32_t pid, bool isRoot) {
    return name + " (PID " + std::to_string(pid) + ")" + (isRoot ? " \u2014 root" : "");
}

}  // namespace qm::servicesPage
