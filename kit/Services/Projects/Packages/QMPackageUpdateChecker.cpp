/*
 * Finds out which packages an update would change and puts such changes into words. The check runs
 * a dry-run update, parses the marked lines of its output and, when the project has resolved
 * versions, corrects them against those pins. A comparison of two sets of pins gives a list of the
 * same type. Such lists then feed the commit messages for an update or a revert, and a check's
 * list gives a short fingerprint that does not depend on its order.
 */
#include "Services/Projects/Packages/QMPackageUpdateChecker.hpp"

#include "Core/Async.hpp"
#include "Services/Projects/Packages/QMPackageVersions.hpp"
#include "Core/Process/QMSubprocess.hpp"
#include "Services/Projects/Toolchains/QMSwiftExecutable.hpp"
#include "Core/Text/QMText.hpp"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <langinfo.h>
#include <locale.h>
#include <map>

namespace {

using Kind = QMAvailableUpdate::Kind;
constexpr const char* kDash = "\u2014";

// Splits at every line break (LF, VT, FF, CR, CR LF, NEL, LS, PS), dropping
// empty lines.
std::vector<std::string_view> lines(std::string_view text) {
    // The pieces are views into text, so the caller's buffer must outlive them.
    std::vector<std::string_view> out;
    std::size_t start = 0, i = 0;
    auto emit = [&](std::size_t end) {
        if (end > start) out.push_back(text.substr(start, end - start));
    };
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Breaks are matched on raw bytes, each look-ahead guarded by a length test, so output
        // that is cut off or not valid UTF-8 is split without being decoded.
        std::size_t breakLength = 0;
        if (c == '\n' || c == '\v' || c == '\f') breakLength = 1;
        else if (c == '\r') breakLength = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) breakLength = 2;
        else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
            breakLength = 3;
        if (breakLength) {
            emit(i);
            i += breakLength;
            start = i;
        } else {
            ++i;
        }
    }
    emit(text.size());
    return out;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes above 0x7F can be.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

struct NameVersion {
    std::string name;
    std::optional<std::string> version;
};

// Takes the first word as the name, in lower case, and the second as the version; further words
// are ignored. "Vapor 4.92.0 x" gives "vapor" and "4.92.0", and "Vapor" alone has no version.
std::optional<NameVersion> nameAndVersion(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ') ++j;
        if (j > i) parts.push_back(text.substr(i, j - i));
        i = j;
    }
    if (parts.empty()) return std::nullopt;
    NameVersion out{lowered(parts[0]), std::nullopt};
    if (parts.size() > 1) out.version = std::string(parts[1]);
    return out;
}

// Keeps empty pieces and returns at least one. The separator must not be empty, or the search
// would find the same place forever.
std::vector<std::string_view> splitOn(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(separator, start);
        if (at == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

std::string kindText(Kind kind) { return std::string(qm::json::toText(kind)); }

std::string changeLine(const QMAvailableUpdate& u) {
    const std::string from = u.from.value_or(kDash), to = u.to.value_or(kDash);
    switch (u.kind) {
        case Kind::update: return "- " + u.identity + " " + from + " -> " + to;
        case Kind::added: return "- " + u.identity + " " + to + " (added)";
        case Kind::removed: return "- " + u.identity + " " + from + " (removed)";
    }
    return {};
}

std::string withBody(const std::string& subject, const std::vector<QMAvailableUpdate>& changes) {
    // A single change gets no body; from two on, each change has its own line below the subject.
    if (changes.size() < 2) return subject;
    std::string out = subject + "\n\n";
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (i) out += "\n";
        out += changeLine(changes[i]);
    }
    return out;
}

}  // namespace

namespace QMPackageUpdateChecker {

std::vector<QMAvailableUpdate> parse(std::string_view output) {
    std::vector<QMAvailableUpdate> out;
    for (auto raw : lines(output)) {
        auto line = qm::text::trimBlanks(raw);
        if (line.empty()) continue;
        char marker = line.front();
        // Lines without one of the three markers are not about a change and are skipped.
        if (marker != '~' && marker != '+' && marker != '-') continue;
        auto rest = qm::text::trimBlanks(line.substr(1));
        if (rest.empty()) continue;
        if (marker == '~') {
            // "~ vapor 4.92.0 -> vapor 4.93.1" splits into two sides and becomes an update from
            // 4.92.0 to 4.93.1. The name comes from the left side, and a line without exactly one
            // arrow is dropped.
            auto sides = splitOn(rest, " -> ");
            if (sides.size() != 2) continue;
            auto left = nameAndVersion(sides[0]), right = nameAndVersion(sides[1]);
            if (!left || !right) continue;
            out.push_back({left->name, left->version, right->version, Kind::update});
        } else if (auto nv = nameAndVersion(rest)) {
            if (marker == '+') out.push_back({nv->name, std::nullopt, nv->version, Kind::added});
            else out.push_back({nv->name, nv->version, std::nullopt, Kind::removed});
        }
    }
    return out;
}

// Takes the starting versions from the pins instead of the parsed output, so the kind of a change
// can differ from its marker: with vapor pinned at 4.92.0, "+ vapor 4.93.1" becomes an update from
// 4.92.0.
std::vector<QMAvailableUpdate> reconciled(const std::vector<QMAvailableUpdate>& updates,
                                          const std::vector<QMResolvedPackage>& pinned) {
    std::map<std::string, std::string> labels;
    for (const auto& p : pinned) labels.emplace(p.identity, p.label());  // the first of an identity wins
    std::vector<QMAvailableUpdate> out;
    for (const auto& u : updates) {
        auto pin = labels.find(u.identity);
        if (u.kind == Kind::removed) {
            // Removing a package that is not pinned changes nothing, so it is left out.
            if (pin != labels.end()) out.push_back({u.identity, pin->second, std::nullopt, Kind::removed});
            continue;
        }
        // Without a pin the package is new, even if the output called it an update. If the pin
        // already equals the target, the entry is dropped; a missing target still counts as an
        // update.
        if (pin == labels.end()) {
            out.push_back({u.identity, std::nullopt, u.to, Kind::added});
        } else if (u.to && *u.to == pin->second) {
            continue;
        } else {
            out.push_back({u.identity, pin->second, u.to, Kind::update});
        }
    }
    return out;
}

// The parameters are taken by value because the coroutine then holds its own copies across the
// wait; the folder is used again after it.
boost::asio::awaitable<std::vector<QMAvailableUpdate>> check(std::filesystem::path projectDirectory,
                                                             std::optional<std::filesystem::path> toolchainPath,
                                                             double timeout) {
    const std::vector<std::string> arguments{"package", "update", "--dry-run"};
    const std::map<std::string, std::string> noEnvironment;
    const std::optional<std::filesystem::path> folder = projectDirectory;
    const std::optional<double> limit = timeout;
    const auto swift = QMSwiftExecutable::url(toolchainPath);
    auto result = co_await QMSubprocess::run(swift, arguments, folder, noEnvironment,
                                             /*capturesErrorOutput=*/true, /*separatesErrorOutput=*/false, limit);
    // Tested before the status, so a run that hit the limit is reported as a timeout even if it
    // also failed.
    if (result.timedOut) throw QMTimeoutError{};
    if (result.status != 0 || result.launchFailed)
        throw QMPackageUpdateError::checkFailed(result.lastMeaningfulLine().value_or(std::string(defaultFailureText)));
    auto parsed = parse(result.output);
    auto versions = QMPackageVersions::read(projectDirectory);
    // Without resolved versions there is nothing to compare with, and the parsed list is returned
    // as it is.
    if (versions.isResolved) co_return reconciled(parsed, versions.packages);
    co_return parsed;
}

}  // namespace QMPackageUpdateChecker

namespace qm::packageupdates {

std::vector<QMAvailableUpdate> diff(const std::vector<QMResolvedPackage>& from,
                                    const std::vector<QMResolvedPackage>& to) {
    // The tables point into the two arguments, and emplace keeps the first entry of a repeated
    // identity.
    std::map<std::string, const QMResolvedPackage*> oldTable, newTable;
    for (const auto& p : from) oldTable.emplace(p.identity, &p);
    for (const auto& p : to) newTable.emplace(p.identity, &p);
    std::vector<QMAvailableUpdate> out;
    for (const auto& [identity, p] : newTable) {
        auto old = oldTable.find(identity);
        if (old == oldTable.end()) out.push_back({identity, std::nullopt, p->label(), Kind::added});
        else if (old->second->label() != p->label())
            out.push_back({identity, old->second->label(), p->label(), Kind::update});
    }
    // Removed packages are appended after the others, so the sort below is what puts them in their
    // place. From a 1.0, b 2.0 to a 1.1, c 3.0, the list is built as a, c, b and returned as a, b,
    // c.
    for (const auto& [identity, p] : oldTable)
        if (!newTable.count(identity)) out.push_back({identity, p->label(), std::nullopt, Kind::removed});
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.identity < b.identity; });
    return out;
}

std::string name(const QMAvailableUpdate& update) { return QMPackageVersions::displayName(update.identity); }

bool hasUpdates(const QMUpdateCheck& check) { return !check.updates.empty(); }

std::string fingerprint(const QMUpdateCheck& check) {
    std::vector<std::string> texts;
    // The starting version is left out, so the same targets give the same fingerprint whatever is
    // installed now.
    for (const auto& u : check.updates) texts.push_back(kindText(u.kind) + ":" + u.identity + "@" + u.to.value_or("-"));
    // Sorted so that the order of the updates has no influence.
    std::sort(texts.begin(), texts.end());
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) joined += ",";
        joined += texts[i];
    }
    // This is the 64-bit FNV-1a hash: XOR comes before the multiplication, which wraps around by
    // design. An empty list gives the starting value itself, cbf29ce484222325.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char byte : joined) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    char buf[32];
    // Leading zeros are not written, so the text has at most 16 digits but may have fewer.
    std::snprintf(buf, sizeof buf, "%" PRIx64, hash);
    return buf;
}

}  // namespace qm::packageupdates

namespace QMPackageCommitMessage {

std::string update(const std::vector<QMAvailableUpdate>& changes) {
    const auto n = changes.size();
    std::string subject;
    // all_of is also true for an empty list, which is why the count is tested as well.
    bool allUpdates = std::all_of(changes.begin(), changes.end(), [](const auto& c) { return c.kind == Kind::update; });
    if ((n == 1 || n == 2) && allUpdates) {
        subject = "Update ";
        for (std::size_t i = 0; i < n; ++i) {
            if (i) subject += " and ";
            // Two updates read "Update vapor to 4.93.1 and fluent to 4.9.0".
            subject += changes[i].identity + " to " + changes[i].to.value_or(kDash);
        }
    } else if (n == 0) {
        subject = "Update package dependencies";
    } else {
        // Also covers one or two changes when one of them is an addition or a removal: a single
        // added package gives "Update 1 package dependency".
        subject = "Update " + std::to_string(n) + " package " + (n == 1 ? "dependency" : "dependencies");
    }
    return withBody(subject, changes);
}

namespace {

// The locale's time format without its seconds ("%I:%M:%S %p" gives "%I:%M %p").
std::string shortTimeFormat(locale_t locale) {
    std::string format = ::nl_langinfo_l(T_FMT, locale);
    // %r and %T contain seconds without showing a %S, so they are expanded before %S is looked
    // for.
    for (std::size_t at; (at = format.find("%r")) != std::string::npos;)
        format.replace(at, 2, ::nl_langinfo_l(T_FMT_AMPM, locale));
    for (std::size_t at; (at = format.find("%T")) != std::string::npos;) format.replace(at, 2, "%H:%M:%S");
    for (std::size_t at; (at = format.find("%S")) != std::string::npos;) {
        // The separator before the seconds goes too: in "%H:%M:%S" the %S is at 6 and the colon at
        // 5, so three characters are erased and "%H:%M" is left.
        std::size_t from = at;
        if (from > 0 && (format[from - 1] == ':' || format[from - 1] == '.')) --from;
        format.erase(from, at + 2 - from);
    }
    return format.empty() ? "%H:%M" : format;
}

std::string formatted(const char* format, const std::tm& tm, locale_t locale) {
    char buf[256];
    // Without a locale, plain strftime uses the process-wide one. A result that does not fit in
    // the buffer gives a length of 0 and so an empty text.
    std::size_t n = locale ? ::strftime_l(buf, sizeof buf, format, &tm, locale) : std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

}  // namespace

std::string localDateTime(QMDate date) {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(date));
    std::tm tm{};
    // localtime_r fills the caller's struct, unlike localtime, whose shared buffer another thread
    // could overwrite.
    localtime_r(&t, &tm);
    // The user's time locale (LC_ALL, LC_TIME, LANG); the C locale, or one that
    // cannot be loaded, writes the English form.
    locale_t locale = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
    // Copied into a string because the returned text belongs to the locale, which is freed below.
    std::string name = locale ? ::nl_langinfo_l(_NL_LOCALE_NAME(LC_TIME), locale) : "C";
    std::string text;
    if (name == "C" || name == "POSIX" || name.starts_with("C.")) {
        // The "-" flags drop the leading zero, giving for example "Jan 5, 2026 at 2:03 PM".
        text = formatted("%b %-d, %Y at %-I:%M %p", tm, nullptr);
    } else {
        // The locale's own date form and its time without seconds.
        const std::string format = std::string(::nl_langinfo_l(D_FMT, locale)) + ", " + shortTimeFormat(locale);
        text = formatted(format.c_str(), tm, locale);
    }
    if (locale) ::freelocale(locale);
    return text;
}

std::string revert(const std::vector<QMAvailableUpdate>& changes, QMDate date,
                   const std::function<std::string(QMDate)>& formatDate) {
    // An empty formatDate selects the local form; passing a function makes the text independent of
    // the machine's locale and time zone if the function is.
    std::string when = formatDate ? formatDate(date) : localDateTime(date);
    return withBody("Revert package dependencies to " + when, changes);
}

}  // namespace QMPackageCommitMessage
