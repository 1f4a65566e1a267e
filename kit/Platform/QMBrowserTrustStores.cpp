/*
 * Presents the certificate databases of several browsers as a single store. Each operation lists
 * the places afresh, builds a QMNSSTrustStore for each and folds the separate statuses into one
 * answer. The folding differs by operation: a status such as duplicateItem or itemNotFound can be
 * harmless in one store and still be the right answer when all of them report it. Nothing about
 * the places is cached between calls.
 */
#include "Platform/QMBrowserTrustStores.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/Text/QMText.hpp"

#include <algorithm>
#include <set>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t profilesIniLimit = 256 * 1024;

struct FirefoxFolder {
    fs::path path;        // relative to the home folder
    const char* browser;  // how the profiles in it are named
};

const FirefoxFolder firefoxFolders[] = {
    {".mozilla/firefox", "Firefox"},
    {".mozilla/firefox-esr", "Firefox ESR"},
    {".config/mozilla/firefox", "Firefox"},
};

// For example, "Firefox" and "work" give: Firefox (profile “work”).
std::string profileName(const char* browser, const std::string& name) {
    return std::string(browser) + " (profile \u201c" + name + "\u201d)";
}

// The profiles a profiles.ini lists: each [Profile…] section's Path (relative
// to the folder unless IsRelative=0) and Name.
std::vector<std::pair<fs::path, std::string>> listedProfiles(const fs::path& folder) {
    std::vector<std::pair<fs::path, std::string>> found;
    std::error_code error;
    auto text = qm::file::readBounded(folder / "profiles.ini", profilesIniLimit, error);
    if (!text) return found;
    struct Section {
        bool profile = false;
        std::string path, name;
        bool relative = true;
    } section;
    // Closes the section read so far and resets it. It runs at each new header and once after the
    // last line, since a section has no end mark of its own. A profile with no Name takes the last
    // part of its Path, so "Profiles/ab.default" is called "ab.default".
    auto finish = [&] {
        if (section.profile && !section.path.empty())
            found.emplace_back(section.relative ? folder / section.path : fs::path(section.path),
                               section.name.empty() ? fs::path(section.path).filename().string() : section.name);
        section = Section();
    };
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        auto trimmed = std::string(qm::text::trimBlanks(line));
        // getline splits at the line feed only, so a file with CRLF line ends leaves a carriage
        // return that would otherwise become part of the value.
        if (!trimmed.empty() && trimmed.back() == '\r') trimmed.pop_back();
        if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#') continue;
        if (trimmed.front() == '[') {
            finish();
            // Keys of other sections are still collected, but `finish` drops them because this
            // flag is false.
            section.profile = trimmed.rfind("[Profile", 0) == 0;
            continue;
        }
        // Only the first equals sign splits the line, so a path that contains one stays whole.
        const auto equals = trimmed.find('=');
        if (equals == std::string::npos) continue;
        const auto key = trimmed.substr(0, equals);
        const auto value = trimmed.substr(equals + 1);
        if (key == "Path") section.path = value;
        else if (key == "Name") section.name = value;
        else if (key == "IsRelative") section.relative = value != "0";
    }
    finish();
    return found;
}

// The error_code overload makes a path that cannot be examined count as no directory instead of
// throwing.
bool isDirectory(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

}  // namespace

QMBrowserTrustStores::QMBrowserTrustStores(fs::path home, std::string nickname, fs::path certutil)
    : home_(std::move(home)), nickname_(std::move(nickname)), program_(std::move(certutil)) {}

std::vector<QMBrowserTrustStores::Place> QMBrowserTrustStores::places(const fs::path& home) {
    // The shared database is listed without checking that it exists, so the result is never empty
    // and each operation reaches at least one store.
    std::vector<Place> found{{"Chromium and the other browsers that share ~/.pki/nssdb", home / ".pki" / "nssdb"}};
    std::set<fs::path> seen;
    for (const auto& folder : firefoxFolders) {
        const auto root = home / folder.path;
        if (!isDirectory(root)) continue;
        // Counts across both passes over this folder, so listed and unlisted profiles share one
        // limit.
        std::size_t taken = 0;
        auto take = [&](const fs::path& profile, const std::string& name) {
            if (taken >= profileLimit || !isDirectory(profile)) return;
            std::error_code error;
            auto identity = fs::weakly_canonical(profile, error);
            // Comparing resolved paths keeps a profile from being returned twice, whether it is
            // both listed and found by the scan, or reached through a link from another Firefox
            // folder.
            if (error || !seen.insert(identity).second) return;
            ++taken;
            found.push_back({profileName(folder.browser, name), profile});
        };
        // The listed profiles go first so that they keep their Name from profiles.ini; the scan
        // below would name them by folder.
        for (const auto& [profile, name] : listedProfiles(root)) take(profile, name);
        // Profiles that no profiles.ini lists (or none is there): the folders
        // that hold a profile's files.
        std::error_code error;
        std::vector<fs::path> folders;
        // A failure to open or advance the iterator ends the walk quietly, and the entries
        // gathered so far are still used.
        for (fs::directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error))
            if (folders.size() < profileLimit) folders.push_back(entry->path());
        // Directory iteration has no defined order, so the entries are sorted by path.
        std::sort(folders.begin(), folders.end());
        for (const auto& profile : folders)
            if (present(profile / "cert9.db") || present(profile / "prefs.js"))
                take(profile, profile.filename().string());
    }
    return found;
}

QMNSSTrustStore QMBrowserTrustStores::storeOf(const Place& place) const {
    return QMNSSTrustStore(place.database, nickname_, program_);
}

std::vector<QMBrowserTrustStores::Place> QMBrowserTrustStores::lacking(const std::string& der) const {
    std::vector<Place> missing;
    // Any status but success counts as lacking, including a store that could not be queried.
    for (auto& place : places(home_))
        if (storeOf(place).copyTrustSettings(der) != success) missing.push_back(std::move(place));
    return missing;
}

std::int32_t QMBrowserTrustStores::addCertificate(const std::string& der, const std::string& label) {
    // Starts at duplicateItem, which survives only if every store already has the certificate. One
    // success raises it to success, and the first real failure replaces either and then stays:
    // duplicate, success, failure A, failure B gives failure A.
    std::int32_t outcome = duplicateItem;
    for (const auto& place : places(home_)) {
        const auto status = storeOf(place).addCertificate(der, label);
        if (status == success && outcome == duplicateItem) outcome = success;
        else if (status != success && status != duplicateItem && (outcome == success || outcome == duplicateItem))
            outcome = status;
    }
    return outcome;
}

std::int32_t QMBrowserTrustStores::deleteCertificate(const std::string& der) {
    // Folds like addCertificate, with itemNotFound as the neutral status: it is the answer only
    // when no store held the certificate.
    std::int32_t outcome = itemNotFound;
    for (const auto& place : places(home_)) {
        const auto status = storeOf(place).deleteCertificate(der);
        if (status == success && outcome == itemNotFound) outcome = success;
        else if (status != success && status != itemNotFound && (outcome == success || outcome == itemNotFound))
            outcome = status;
    }
    return outcome;
}

std::int32_t QMBrowserTrustStores::copyTrustSettings(const std::string& der) {
    for (const auto& place : places(home_))
        if (const auto status = storeOf(place).copyTrustSettings(der); status != success) return status;
    return success;
}

std::int32_t QMBrowserTrustStores::setTrustSettings(const std::string& der) {
    std::int32_t outcome = success;
    // The call sits in the initializer, so it runs for every store even after a failure; only the
    // recording of the status depends on `outcome`.
    for (const auto& place : places(home_))
        if (const auto status = storeOf(place).setTrustSettings(der); status != success && outcome == success)
            outcome = status;
    return outcome;
}

std::int32_t QMBrowserTrustStores::removeTrustSettings(const std::string& der) {
    std::int32_t outcome = success;
    for (const auto& place : places(home_)) {
        const auto status = storeOf(place).removeTrustSettings(der);
        // A store without the certificate has no trust to remove, so if all stores answer
        // itemNotFound the result is success, unlike in deleteCertificate.
        if (status != success && status != itemNotFound && outcome == success) outcome = status;
    }
    return outcome;
}
