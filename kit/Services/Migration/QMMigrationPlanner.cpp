/*
 * Works out, without changing anything, where each archived project and database would go on this
 * machine. plan first collects path rewrites from the moved home folder and from the folders the
 * user located, then takes the projects in manifest order. For each it picks the first candidate
 * folder that passes the folder test and settles on a disposition. Earlier results count: folders
 * already claimed and names already given to new projects block later ones, so manifest order
 * matters. Databases follow, matched first by archived id and then by comparison with the local
 * records.
 */
#include "Services/Migration/QMMigrationPlanner.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Core/Text/QMText.hpp"
#include "Services/Projects/Files/QMProjectRelocation.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Rewrite = std::pair<std::string, std::string>;

// Empty parts are dropped, so "/a//b/" gives "a" and "b", while "" and "/" give nothing. Whether
// the path was absolute is lost; callers that care must look at the first character themselves.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (from <= path.size()) {
        std::size_t slash = path.find('/', from);
        if (slash == std::string::npos) slash = path.size();
        if (slash > from) parts.push_back(path.substr(from, slash - from));
        from = slash + 1;
    }
    return parts;
}

std::string lastComponent(const std::string& path) {
    auto parts = components(path);
    return parts.empty() ? std::string() : parts.back();
}

// An empty name gives the folder itself, and a folder that ends in "/" gets no second one: "/"
// with "shop" is "/shop".
std::string appendingComponent(const std::string& folder, const std::string& name) {
    if (name.empty()) return folder;
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Falls back on the record's own name when it has no database name. Both sides of a comparison
// must go through this, since letter case is removed here.
std::string databaseKey(const QMDatabase& database) {
    return qm::text::lowercased(database.databaseName ? *database.databaseName : database.name);
}

}  // namespace

// The entry itself is not followed, so even a dangling link of that name counts. An error leaves a
// status that does not exist, which reads as false instead of throwing.
bool QMMigrationPlanner::hasPackageManifest(const fs::path& folder) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(folder / "Package.swift", ec));
}

// Purely textual: "/a/./b/../c/" becomes "/a/c" without asking the disk, so links are not
// resolved. In a relative path ".." stays, as "./a//../b" becomes "a/../b".
std::string QMMigrationPlanner::normalized(const std::string& path) {
    std::string expanded = qm::expandTilde(path);
    std::string out;
    if (!expanded.empty() && expanded.front() == '/') {
        out = fs::path(expanded).lexically_normal().string();
    } else {
        // Relative: only empty and "." components go.
        std::string joined;
        for (const auto& part : components(expanded)) {
            if (part == ".") continue;
            if (!joined.empty()) joined += "/";
            joined += part;
        }
        // A path made only of "." parts stays ".", so that it is not confused with an empty one.
        out = joined.empty() && !expanded.empty() ? "." : joined;
        if (!expanded.empty() && expanded.back() == '/' && !joined.empty()) out += "/";
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// From /home/al/code/shop to /data/code/shop, "shop" and then "code" are dropped, which leaves
// /home/al and /data. A folder that was also renamed shares no ending, so the pair then covers
// just that project and what lies under it.
std::optional<std::pair<std::string, std::string>> QMMigrationPlanner::impliedRoot(const fs::path& from,
                                                                                   const fs::path& to) {
    auto a = components(normalized(from.string()));
    auto b = components(normalized(to.string()));
    while (a.size() > 1 && b.size() > 1 && a.back() == b.back()) {
        a.pop_back();
        b.pop_back();
    }
    auto join = [](const std::vector<std::string>& parts) {
        std::string out;
        for (const auto& p : parts) out += "/" + p;
        return out.empty() ? std::string("/") : out;
    };
    std::string f = join(a), t = join(b);
    if (f == t) return std::nullopt;
    return std::make_pair(f, t);
}

// A missing result does not drop the database from the plan; its item merely carries no data file.
std::optional<fs::path> QMMigrationPlanner::acceptedDataFile(const QMMigrationManifest::Database& entry,
                                                             const fs::path& archiveDirectory) {
    if (!entry.dataFile) return std::nullopt;
    auto expected = QMMigrationManifest::dataFileName(entry.record);
    if (!expected || *entry.dataFile != *expected) return std::nullopt;
    const fs::path file = archiveDirectory / *entry.dataFile;
    struct stat st {};
    // lstat looks at the entry itself, so a link is refused even when it leads to a regular file.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::error_code ec;
    // Both sides are made canonical before they are compared; otherwise an archive folder that is
    // itself reached through a link would seem not to contain its own file.
    const fs::path root = fs::canonical(archiveDirectory, ec);
    if (ec) return std::nullopt;
    const fs::path resolved = fs::canonical(file, ec);
    if (ec) return std::nullopt;
    auto rel = resolved.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    return file;
}

QMMigrationPlan QMMigrationPlanner::plan(const QMMigrationManifest& manifest, const fs::path& archiveDirectory,
                                         const QMProjectConfiguration& existing, const QMMigrationChoices& choices,
                                         const fs::path& homeDirectory, const FolderTest& isProjectFolder,
                                         const SameDatabase& sameDatabase) {
    using Disposition = QMMigrationPlan::ProjectDisposition;

    // Rewrites: the moved home folder first, then the roots implied by the
    // folders the user located.
    std::vector<Rewrite> rewrites;
    const std::string oldHome = normalized(manifest.homeDirectory);
    const std::string newHome = normalized(homeDirectory.string());
    if (oldHome != newHome) rewrites.emplace_back(oldHome, newHome);
    for (const auto& project : manifest.projects) {
        auto override = choices.pathOverrides.find(project.record.id);
        if (override == choices.pathOverrides.end()) continue;
        if (auto root = impliedRoot(project.record.path, fs::path(override->second))) rewrites.push_back(*root);
    }

    QMMigrationPlan plan;
    // The folders given to a project item of this run, compared by what they
    // are as well as by their normalized paths.
    std::vector<std::pair<std::string, fs::path>> claimed;
    // The text comparison comes first and often settles it; the second test catches one folder
    // reached by two different paths.
    auto sameFolder = [](const std::string& normalizedPath, const fs::path& path, const std::string& r,
                         const fs::path& resolved) {
        return normalizedPath == r || QMProjectRelocation::sameFolder(path, resolved);
    };
    for (const auto& project : manifest.projects) {
        const QMProject& record = project.record;

        std::optional<fs::path> resolved;
        auto override = choices.pathOverrides.find(record.id);
        // A folder the user located is the sole candidate. If it fails the test the project is
        // missing; neither the archived path nor a fallback folder is tried.
        if (override != choices.pathOverrides.end()) {
            fs::path candidate(override->second);
            if (isProjectFolder(candidate)) resolved = candidate;
        } else {
            const std::string p = normalized(record.path.string());
            std::vector<std::string> candidates{p};
            // The added "/" keeps /home/al from matching /home/alice. With /home/al moved to
            // /data, /home/al/code/shop becomes /data/code/shop. Each rewrite starts from the
            // archived path, so rewrites do not build on one another.
            for (const auto& [from, to] : rewrites)
                if (p == from || p.starts_with(from + "/")) candidates.push_back(to + p.substr(from.size()));
            const std::string folderName = lastComponent(p);
            for (const auto& fallback : choices.fallbackFolders)
                candidates.push_back(appendingComponent(normalized(fallback), folderName));
            // The first hit wins: the archived path, then the rewrites with the home folder's
            // first, then the fallback folders in the user's order.
            for (const auto& candidate : candidates) {
                if (isProjectFolder(fs::path(candidate))) {
                    resolved = fs::path(candidate);
                    break;
                }
            }
        }

        Disposition disposition = Disposition::missing();
        // Exclusion is decided before anything else and claims neither folder nor name, so a later
        // project may still take them.
        if (choices.excludedProjectIDs.contains(record.id)) {
            disposition = Disposition::excluded();
        } else if (resolved) {
            const std::string r = normalized(resolved->string());
            std::optional<Disposition> found;
            for (const auto& local : existing.projects) {
                // Either an equal id or the same folder is enough. This comes before the name
                // checks, because a project that is already here would otherwise collide with its
                // own name.
                if (local.id == record.id || sameFolder(normalized(local.path.string()), local.path, r, *resolved)) {
                    found = Disposition::merge(local.id);
                    break;
                }
            }
            if (!found && std::any_of(claimed.begin(), claimed.end(), [&](const auto& c) {
                    return sameFolder(c.first, c.second, r, *resolved);
                }))
                found = Disposition::nameTaken();
            const std::string name = qm::text::lowercased(record.name);
            if (!found)
                for (const auto& local : existing.projects)
                    if (qm::text::lowercased(local.name) == name) {
                        found = Disposition::nameTaken();
                        break;
                    }
            if (!found)
                for (const auto& earlier : plan.projects)
                    if (earlier.disposition.kind == Disposition::Kind::newProject &&
                        qm::text::lowercased(earlier.exported.record.name) == name) {
                        found = Disposition::nameTaken();
                        break;
                    }
            disposition = found ? *found : Disposition::newProject();
            // The folder is claimed whatever the outcome, even for a refused project, so a later
            // entry with that folder is not added as new.
            claimed.emplace_back(r, *resolved);
        }
        plan.projects.push_back({project, resolved, disposition});
    }

    for (const auto& entry : manifest.databases) {
        const std::string key = databaseKey(entry.record);
        auto disposition = QMMigrationPlan::DatabaseDisposition::newDatabase();
        // The record an earlier import of this archive added keeps the
        // archived id, whatever name its database had to take here (Shop_2
        // where Shop was taken): it is the same database.
        const auto imported = std::find_if(existing.databases.begin(), existing.databases.end(), [&](const QMDatabase& l) {
            return l.type == entry.record.type && l.id == entry.record.id;
        });
        if (imported != existing.databases.end()) disposition = QMMigrationPlan::DatabaseDisposition::existing(imported->id);
        // The first local match in stored order wins. When the id search has already found a
        // record, the loop ends at once and keeps that answer.
        for (const auto& local : existing.databases) {
            if (imported != existing.databases.end()) break;
            const bool same = sameDatabase && entry.record.type != QMDatabaseType::redis
                                  ? sameDatabase(entry.record, local)
                                           : local.type == entry.record.type && databaseKey(local) == key;
            if (same) {
                disposition = QMMigrationPlan::DatabaseDisposition::existing(local.id);
                break;
            }
        }
        plan.databases.push_back({entry, acceptedDataFile(entry, archiveDirectory), disposition});
    }
    return plan;
}
