/*
 * Loads and saves the project configuration as one JSON file and keeps each project's Swift
 * version file in step with its record. A load decodes the file, repairs database records and
 * takes over versions found on disk; a save writes the JSON first and touches version files only
 * after that has succeeded. Two maps keyed by project id carry state between calls: what was last
 * seen of each version, and each project's encoded text. A configuration that cannot be read or
 * decoded is copied or moved aside before the error is thrown.
 */
#include "Services/Support/QMPersistenceService.hpp"

#include "Services/Projects/Files/QMSwiftVersionFile.hpp"
#include "Core/Files/QMAtomicFile.hpp"
#include "Core/QMSupportDirectory.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Whether the project's .swift-version says what its record does (a record
// without a version: there is no file).
bool agreesWithFile(const QMProject& project) {
    // A missing file reads as no value, which differs from the record's version, so it counts as
    // disagreement.
    if (project.swiftVersion && !project.swiftVersion->empty())
        return QMSwiftVersionFile::read(project.path) == project.swiftVersion;
    std::error_code ec;
    return !fs::exists(project.path / std::string(QMSwiftVersionFile::filename), ec);
}

}  // namespace

// ---------------------------------------------------------------------------
// LoadError

QMPersistenceService::LoadError::LoadError(Kind kind, std::optional<fs::path> backupURL,
                                           std::exception_ptr underlying, std::string description)
    : kind_(kind),
      backupURL_(std::move(backupURL)),
      underlying_(std::move(underlying)),
      underlyingDescription_(std::move(description)) {
    if (kind_ == Kind::missing) {
        message_ = "config.json is missing";
    } else {
        message_ = "config.json is unreadable: " + underlyingDescription_;
        message_ += backupURL_ ? " (preserved as " + backupURL_->string() + ")" : " (no copy could be preserved)";
    }
}

QMPersistenceService::LoadError QMPersistenceService::LoadError::missing() {
    return LoadError(Kind::missing, std::nullopt, nullptr, {});
}

QMPersistenceService::LoadError QMPersistenceService::LoadError::unreadable(std::optional<fs::path> backupURL,
                                                                            std::exception_ptr underlying,
                                                                            std::string underlyingDescription) {
    return LoadError(Kind::unreadable, std::move(backupURL), std::move(underlying), std::move(underlyingDescription));
}

// ---------------------------------------------------------------------------

QMPersistenceService::QMPersistenceService(fs::path configURL) : configURL_(std::move(configURL)) {}

fs::path QMPersistenceService::defaultConfigURL() { return QMSupportDirectory::appending("config.json"); }

void QMPersistenceService::save(const QMProjectConfiguration& configuration) {
    qm::createPrivateDirectories(configURL_.parent_path());
    const std::string text = configText(configuration);
    qm::file::writeAtomically(configURL_, text, 0600);

    // Built anew from the current projects, so a project that has left the configuration is
    // forgotten here and its version file is not touched.
    std::unordered_map<QMUUID, SwiftVersionSeen> seen;
    seen.reserve(configuration.projects.size());
    for (const auto& project : configuration.projects) {
        const bool hasVersion = project.swiftVersion && !project.swiftVersion->empty();
        // Agreement is assumed, and checked on disk only when sync() answers true, which keeps a
        // normal save from reading the files back.
        SwiftVersionSeen now{project.path, project.swiftVersion, true};
        const auto last = swiftVersions_.find(project.id);
        // Lets a removed version reach the disk: a record that went from "5.9" to none still calls
        // sync(), while one that held no version before or now does not.
        const bool hadVersion = last != swiftVersions_.end() && last->second.version && !last->second.version->empty();
        // A version whose file did not agree last time never counts as unchanged, so the next save
        // tries it again.
        const bool unchanged = last != swiftVersions_.end() && last->second.agreed &&
                               last->second.folder == project.path && last->second.version == project.swiftVersion;
        if ((hasVersion || hadVersion) && !unchanged && QMSwiftVersionFile::sync(project.swiftVersion, project.path))
            now.agreed = agreesWithFile(project);
        seen.emplace(project.id, std::move(now));
    }
    swiftVersions_ = std::move(seen);
}

std::string QMPersistenceService::configText(const QMProjectConfiguration& configuration) {
    // The document without projects, their list then spliced in where it says
    // "[]": at the top level of keys indented by two spaces, where no text of a
    // database can be (its keys are deeper, its strings' quotes escaped).
    constexpr std::string_view emptyList = "\n  \"projects\": []";
    // Each field except the projects has to be copied here. A field added to
    // QMProjectConfiguration and forgotten in this place would be saved with its default value.
    QMProjectConfiguration shell;
    shell.version = configuration.version;
    shell.databases = configuration.databases;
    std::string text = qm::json::toConfigText(shell);
    const auto at = text.find(emptyList);
    // If the encoder's layout ever differs from the pattern above, everything is encoded in one
    // go: slower, but the same content. The cached texts stay as they were.
    if (at == std::string::npos) return qm::json::toConfigText(configuration);

    std::unordered_map<QMUUID, std::pair<QMProject, std::string>> texts;
    texts.reserve(configuration.projects.size());
    std::string list = "\n  \"projects\": [";
    for (const auto& project : configuration.projects) {
        auto last = projectTexts_.find(project.id);
        std::pair<QMProject, std::string> entry;
        // A path compares equal to another spelling of it ("/a//b", "/a/b"), which
        // is written as it is: its text counts too.
        if (last != projectTexts_.end() && last->second.first == project &&
            last->second.first.path.native() == project.path.native()) {
            // The cached pair can be moved out because the new map replaces projectTexts_ at the
            // end.
            entry = std::move(last->second);
        } else {
            // A record alone is written as in the list, two levels deeper.
            const std::string alone = qm::json::toConfigText(project);
            std::string indented;
            indented.reserve(alone.size() + alone.size() / 8);
            // JSON escapes line breaks inside strings, so each raw newline belongs to the layout
            // and can be indented. A key two spaces deep in the lone record ends up six deep. The
            // first line gets its four spaces from the separator below.
            for (char c : alone) {
                indented += c;
                if (c == '\n') indented += "    ";
            }
            entry = {project, std::move(indented)};
        }
        // The list ends in "[" only before the first record. Two records give "[", a line break,
        // the first, a comma, a line break and the second.
        list += list.back() == '[' ? "\n    " : ",\n    ";
        list += entry.second;
        texts.insert_or_assign(project.id, std::move(entry));
    }
    // With no projects this yields the same "[]" that it replaces.
    list += configuration.projects.empty() ? "]" : "\n  ]";
    text.replace(at, emptyList.size(), list);
    // Replaced before the file is written, which does no harm if the write fails: a cached text
    // depends on its record alone, not on what reached the disk.
    projectTexts_ = std::move(texts);
    return text;
}

QMProjectConfiguration QMPersistenceService::load() {
    std::error_code ec;
    if (!fs::exists(configURL_, ec)) throw LoadError::missing();

    // No bytes means that reading failed or that the file is larger than maxConfigBytes; both are
    // reported as unreadable.
    auto bytes = qm::file::readBounded(configURL_, maxConfigBytes, ec);
    if (!bytes) {
        auto error = fs::filesystem_error("Could not read the configuration", configURL_, ec);
        throw LoadError::unreadable(backUpUnreadableConfig(), std::make_exception_ptr(error), error.what());
    }

    QMProjectConfiguration configuration;
    try {
        configuration = qm::json::fromConfigText<QMProjectConfiguration>(*bytes);
    } catch (const qm::json::DecodingError& error) {
        // The exception pointer keeps the decoding error alive after this handler ends, so the
        // caller can still look into it.
        throw LoadError::unreadable(backUpUnreadableConfig(), std::current_exception(), error.what());
    }

    settleTransientStatuses(configuration);
    screenHosts(configuration);
    const auto written = reconcileSwiftVersions(configuration);
    // Only files that sync() tried to write are read back. The other records either took their
    // version from the file or had nothing written, so they start out as agreed.
    swiftVersions_.clear();
    for (const auto& project : configuration.projects)
        swiftVersions_.emplace(project.id, SwiftVersionSeen{project.path, project.swiftVersion,
                                                            !written.contains(project.id) || agreesWithFile(project)});
    return configuration;
}

void QMPersistenceService::settleTransientStatuses(QMProjectConfiguration& configuration) {
    for (auto& database : configuration.databases)
        if (database.status == QMDatabaseStatus::starting || database.status == QMDatabaseStatus::stopping)
            database.status = QMDatabaseStatus::stopped;
}

void QMPersistenceService::screenHosts(QMProjectConfiguration& configuration) {
    for (auto& database : configuration.databases) {
        // An empty host is the old records' way of saying "this machine".
        if (database.host.empty() || database.hasUsableHost()) continue;
        // Only the loaded record changes. The file keeps the old host until the next save.
        database.host = "127.0.0.1";
        database.status = QMDatabaseStatus::error;
        database.errorMessage = "The stored host wasn\u2019t a host name or IP address, so 127.0.0.1 is used.";
    }
}

// If the record says "5.9" and the file "6.0", the record becomes "6.0". If the file gives no
// version, sync() is called with "5.9" instead. The returned ids tell load() which files to check
// again.
std::set<QMUUID> QMPersistenceService::reconcileSwiftVersions(QMProjectConfiguration& configuration) const {
    std::set<QMUUID> written;
    for (auto& project : configuration.projects) {
        if (auto fromFile = QMSwiftVersionFile::read(project.path)) {
            project.swiftVersion = std::move(fromFile);  // the file wins
        } else if (project.swiftVersion && QMSwiftVersionFile::sync(project.swiftVersion, project.path)) {
            written.insert(project.id);
        }
    }
    return written;
}

// ---------------------------------------------------------------------------
// Preserving an unreadable file

namespace {

// Copies are named "<file>.corrupt-yyyyMMdd-HHmmss", and "-2", "-3", … when
// more than one is made in the same second. Newest first: by stamp, then by
// that counter.
struct CopyName {
    std::string stamp;
    long counter = 1;
    std::string name;
};

// Splits what follows the prefix. The stamp "yyyyMMdd-HHmmss" is 15 characters long, so a
// counter's dash sits at index 15 and its digits start at 16. Searching from 15 skips the dash
// inside the stamp.
CopyName parseCopyName(const std::string& name, std::size_t prefixLength) {
    CopyName c;
    c.name = name;
    std::string rest = name.substr(prefixLength);
    auto dash = rest.size() > 15 ? rest.find('-', 15) : std::string::npos;
    if (dash == 15) {
        long n = 0;
        const char* begin = rest.data() + 16;
        const char* end = rest.data() + rest.size();
        auto [ptr, err] = std::from_chars(begin, end, n);
        // The whole tail must be a number above 1. Endings such as "-1" or "-2x" stay part of the
        // stamp, with counter 1.
        if (err == std::errc() && ptr == end && n > 1) {
            c.stamp = rest.substr(0, 15);
            c.counter = n;
            return c;
        }
    }
    c.stamp = rest;
    return c;
}

// Stamps have a fixed width with the largest unit first, so text order is time order. Counters
// compare as numbers, which puts 10 after 9. The name settles ties such as "-2" and "-02", which
// both parse as 2.
bool newerThan(const CopyName& a, const CopyName& b) {
    if (a.stamp != b.stamp) return a.stamp > b.stamp;
    if (a.counter != b.counter) return a.counter > b.counter;
    return a.name > b.name;
}

// Renames without replacing an existing entry; false when the name is taken.
bool renameNoReplace(const fs::path& from, const fs::path& to, std::error_code& ec) {
    // Callers tell the two false results apart by ec: clear means the name is taken and another
    // may be tried, set means the rename itself failed.
    ec.clear();
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
    // A file system without no-replace renames.
    if (fs::exists(to, ec)) return false;
    if (::rename(from.c_str(), to.c_str()) != 0) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
    return true;
}

}  // namespace

// Returns where the damaged content now is, or none. Content that can be read is copied and
// config.json stays in place; content that cannot be read, or is too large, is moved, so
// config.json is then gone.
std::optional<fs::path> QMPersistenceService::backUpUnreadableConfig() const {
    const fs::path folder = configURL_.parent_path();
    const std::string prefix = configURL_.filename().string() + ".corrupt-";
    std::error_code ec;
    auto bytes = qm::file::readBounded(configURL_, maxConfigBytes, ec);

    if (bytes) {
        // The same damaged content is preserved only once.
        std::vector<CopyName> copies;
        // An error while listing only ends the search early. At worst one more copy is made.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (name.starts_with(prefix)) copies.push_back(parseCopyName(name, prefix.size()));
        }
        if (!copies.empty()) {
            // The order puts newer names first, so the smallest element is the newest copy. Only
            // that one is compared, which is enough for repeated loads of the same damaged file to
            // return the same path.
            auto newest = std::min_element(copies.begin(), copies.end(), newerThan);
            std::error_code readError;
            auto existing = qm::file::readBounded(folder / newest->name, maxConfigBytes, readError);
            if (existing && *existing == *bytes) return folder / newest->name;
        }
    }

    // Taken once, so all tries share one stamp and differ only in the counter: no suffix first,
    // then "-2", "-3" and so on.
    const std::string stamp = qm::date::formatUTC(qm::date::now(), "%Y%m%d-%H%M%S");
    for (int counter = 1; counter <= 1000; ++counter) {
        fs::path target = folder / (prefix + stamp + (counter == 1 ? "" : "-" + std::to_string(counter)));
        if (bytes) {
            try {
                if (qm::file::writeAtomicallyIfAbsent(target, *bytes, 0600)) return target;
                continue;  // that name is taken: try the next one
            } catch (const fs::filesystem_error&) {
                // The copy cannot be written: move the damaged file itself
                // aside instead, so that the next save cannot destroy it.
            }
        }
        // Reached when there are no bytes to copy or the copy could not be written.
        std::error_code renameError;
        if (renameNoReplace(configURL_, target, renameError)) {
            struct stat st {};
            // A rename keeps the old mode, so a moved regular file is narrowed to the mode that
            // copies get.
            if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(target.c_str(), 0600);
            return target;
        }
        // Without an error the name was merely taken, and the loop goes on to the next counter.
        if (renameError) return std::nullopt;
    }
    return std::nullopt;
}
