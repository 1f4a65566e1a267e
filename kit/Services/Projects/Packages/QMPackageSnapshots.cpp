/*
 * Keeps dated copies of a project's Package.resolved and writes one back on request. The file name
 * is the only record of when a copy was taken: listing parses it, and both the order and the
 * pruning depend on it, so the code that writes names and the code that parses them must change
 * together. Each new copy is followed by a fresh listing, from which those beyond the limit are
 * deleted.
 */
#include "Services/Projects/Packages/QMPackageSnapshots.hpp"

#include "Core/Files/QMProjectFileIO.hpp"
#include "Core/Files/QMAtomicFile.hpp"
#include "Core/QMSupportDirectory.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::optional<QMDate> dateFromFileStem(std::string stem) {
    auto t = stem.find('T');
    if (t == std::string::npos) return std::nullopt;
    // Only the part from "T" on is changed, because the dashes of the date must stay:
    // 2026-01-05T14-03-22Z becomes 2026-01-05T14:03:22Z.
    std::replace(stem.begin() + static_cast<std::ptrdiff_t>(t), stem.end(), '-', ':');
    return qm::date::parseISO8601(stem);
}

}  // namespace

fs::path QMPackageSnapshots::defaultDirectory() { return QMSupportDirectory::url() / "package-snapshots"; }

std::string QMPackageSnapshots::fileName(QMDate date) {
    std::string text = qm::date::iso8601(date);
    std::replace(text.begin(), text.end(), ':', '-');
    return text + ".resolved";
}

int QMPackageSnapshots::pinCount(std::string_view bytes) {
    using nlohmann::json;
    // With exceptions turned off, invalid JSON gives a discarded value, which is no object and so
    // counts as 0.
    json top = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!top.is_object()) return 0;
    // None means "not a list of pins" and lets the search go on to the older layout, while an
    // empty array is a valid count of 0.
    auto countOf = [](const json& pins) -> std::optional<int> {
        if (!pins.is_array()) return std::nullopt;
        for (const auto& p : pins)
            if (!p.is_object()) return std::nullopt;
        return static_cast<int>(pins.size());
    };
    if (auto it = top.find("pins"); it != top.end())
        if (auto n = countOf(*it)) return *n;
    if (auto obj = top.find("object"); obj != top.end() && obj->is_object())
        if (auto it = obj->find("pins"); it != obj->end())
            if (auto n = countOf(*it)) return *n;
    return 0;
}

std::optional<fs::path> QMPackageSnapshots::snapshot(const QMUUID& projectID, const fs::path& projectDirectory,
                                                     QMDate at) const {
    const fs::path source = projectDirectory / "Package.resolved";
    std::error_code ec;
    // Tested before the folder is created, so a project without the file leaves no trace.
    if (!fs::exists(fs::symlink_status(source, ec))) return std::nullopt;

    const fs::path folder = projectFolder(projectID);
    qm::createPrivateDirectories(folder);
    const fs::path target = folder / fileName(at);
    // Times that give the same text share a file name, so the new copy replaces the earlier one.
    fs::remove(target, ec);

    auto bytes = qm::projectfile::readBytes(source, qm::projectfile::maxReadBytes, ec);
    if (!bytes) throw fs::filesystem_error("cannot read Package.resolved", source, ec);
    qm::projectfile::writeAtomically(target, *bytes);

    // Listed after the write, so the new copy counts towards the limit. The list runs newest
    // first: with eleven copies, index 10 is the oldest and is deleted.
    auto all = snapshots(projectID);
    for (std::size_t i = keepCount; i < all.size(); ++i) fs::remove(all[i].url, ec);
    return target;
}

std::vector<QMPackageSnapshot> QMPackageSnapshots::snapshots(const QMUUID& projectID) const {
    std::vector<QMPackageSnapshot> out;
    std::error_code ec;
    fs::directory_iterator it(projectFolder(projectID), ec), end;
    // increment(ec) stops the loop on an error where ++ would throw; a folder that does not exist
    // gives an empty list.
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& file = it->path();
        if (file.extension() != ".resolved") continue;
        auto takenAt = dateFromFileStem(file.stem().string());
        if (!takenAt) continue;
        auto bytes = qm::projectfile::readBytes(file);
        // A copy that cannot be read stays in the list with 0 packages.
        out.push_back({file, *takenAt, bytes ? pinCount(*bytes) : 0});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        // Pruning relies on this order; the path settles ties so that the result does not depend
        // on directory order.
        if (a.takenAt != b.takenAt) return a.takenAt > b.takenAt;
        return a.url < b.url;
    });
    return out;
}

void QMPackageSnapshots::restore(const QMPackageSnapshot& snapshot, const fs::path& projectDirectory) const {
    std::error_code ec;
    auto bytes = qm::projectfile::readBytes(snapshot.url, qm::projectfile::maxReadBytes, ec);
    // The whole copy is read before anything is written, so a failed read leaves the project's
    // file as it was.
    if (!bytes) throw fs::filesystem_error("cannot read the snapshot", snapshot.url, ec);
    qm::projectfile::writeAtomically(projectDirectory / "Package.resolved", *bytes);
}

void QMPackageSnapshots::forget(const QMUUID& projectID) const {
    std::error_code ec;
    fs::remove_all(projectFolder(projectID), ec);
}
