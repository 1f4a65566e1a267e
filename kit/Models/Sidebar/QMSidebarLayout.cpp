/*
 * Answers questions about the stored arrangement and keeps it consistent with the project list.
 * Ordering is built in layers: favoritesFirst sorts one section, displayOrderIDs joins the
 * sections, and the menu-bar lists filter that order by the projects given. The query methods and
 * `reconciled` leave the layout untouched and return new values; only setFavorite changes it in
 * place. `load` and `save` carry it to and from disk.
 */
#include "Models/Sidebar/QMSidebarLayout.hpp"
#include "Core/QMSupportDirectory.hpp"

#include "Models/QMProject.hpp"
#include "Core/Files/QMProjectFileIO.hpp"

#include <unordered_set>

namespace {

bool contains(const std::vector<QMUUID>& list, const QMUUID& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

// sidebar.json is small; anything beyond this is not a layout.
constexpr std::size_t maxFileBytes = 16 * 1024 * 1024;

}  // namespace

// Mixes in the same four fields that equality compares, so equal groups hash alike. Each step
// depends on the seed so far, which makes the order of projectIDs count.
std::size_t std::hash<QMProjectGroup>::operator()(const QMProjectGroup& group) const noexcept {
    std::size_t seed = std::hash<QMUUID>{}(group.id);
    auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(std::hash<std::string>{}(group.name));
    mix(group.isExpanded ? 1 : 0);
    for (const auto& id : group.projectIDs) mix(std::hash<QMUUID>{}(id));
    return seed;
}

bool QMSidebarLayout::isFavorite(const QMUUID& projectID) const { return contains(favoriteIDs, projectID); }

void QMSidebarLayout::setFavorite(const std::vector<QMUUID>& ids, bool flag) {
    if (flag) {
        // The check runs against the growing list, so an id repeated in `ids` is still added once.
        for (const auto& id : ids)
            if (!contains(favoriteIDs, id)) favoriteIDs.push_back(id);
    } else {
        std::erase_if(favoriteIDs, [&](const QMUUID& id) { return contains(ids, id); });
    }
}

// The order comes from `ids`, not from favoriteIDs: [a, b, c] with favourites [c, a] gives [a, c,
// b].
std::vector<QMUUID> QMSidebarLayout::favoritesFirst(const std::vector<QMUUID>& ids) const {
    std::vector<QMUUID> result;
    result.reserve(ids.size());
    for (const auto& id : ids)
        if (isFavorite(id)) result.push_back(id);
    for (const auto& id : ids)
        if (!isFavorite(id)) result.push_back(id);
    return result;
}

std::vector<QMUUID> QMSidebarLayout::displayOrderIDs() const {
    std::vector<QMUUID> result = favoritesFirst(ungroupedIDs);
    for (const auto& group : groups) {
        auto section = favoritesFirst(group.projectIDs);
        result.insert(result.end(), section.begin(), section.end());
    }
    return result;
}

std::vector<QMUUID> QMSidebarLayout::placedIDs() const {
    std::vector<QMUUID> result = ungroupedIDs;
    for (const auto& group : groups) result.insert(result.end(), group.projectIDs.begin(), group.projectIDs.end());
    return result;
}

QMSidebarLayout QMSidebarLayout::reconciled(const std::vector<QMProject>& projects) const {
    std::unordered_set<QMUUID> valid;
    for (const auto& project : projects) valid.insert(project.id);

    QMSidebarLayout result;
    result.version = version;

    std::unordered_set<QMUUID> seenFavorites;
    for (const auto& id : favoriteIDs)
        if (valid.contains(id) && seenFavorites.insert(id).second) result.favoriteIDs.push_back(id);

    // The first claim of an id wins: the ungrouped list, then the groups in order.
    std::unordered_set<QMUUID> placed;
    // Shares `placed` across calls, so the order of the calls decides who keeps a contested id.
    // With projects [a, b, c], ungrouped [b, x] and a group [b, c], the result is ungrouped [a, b]
    // and group [c].
    auto claim = [&](const std::vector<QMUUID>& ids) {
        std::vector<QMUUID> kept;
        for (const auto& id : ids)
            if (valid.contains(id) && placed.insert(id).second) kept.push_back(id);
        return kept;
    };
    // Claimed before the groups but held back, because the projects placed nowhere are known only
    // after every group has claimed and must come first.
    std::vector<QMUUID> ungrouped = claim(ungroupedIDs);
    for (const auto& group : groups) {
        QMProjectGroup cleaned = group;
        cleaned.projectIDs = claim(group.projectIDs);
        result.groups.push_back(std::move(cleaned));
    }

    // Projects placed nowhere go to the top of the ungrouped section, in the
    // order of the project list (each once, even when the list repeats an id).
    for (const auto& project : projects)
        if (placed.insert(project.id).second) result.ungroupedIDs.push_back(project.id);
    result.ungroupedIDs.insert(result.ungroupedIDs.end(), ungrouped.begin(), ungrouped.end());
    return result;
}

namespace {

// Sidebar order of the given projects, then those the layout does not place.
std::vector<QMUUID> menubarOrder(const QMSidebarLayout& layout, const std::vector<QMProject>& projects) {
    std::unordered_set<QMUUID> given;
    for (const auto& project : projects) given.insert(project.id);
    std::vector<QMUUID> order;
    auto display = layout.displayOrderIDs();
    for (const auto& id : display)
        if (given.contains(id)) order.push_back(id);
    // Built from the whole display order, so the second loop adds only projects that the layout
    // does not mention.
    std::unordered_set<QMUUID> displayed(display.begin(), display.end());
    for (const auto& project : projects)
        if (!displayed.contains(project.id)) order.push_back(project.id);
    return order;
}

}  // namespace

std::vector<QMUUID> QMSidebarLayout::menubarProjectIDs(const std::vector<QMProject>& projects,
                                                       const std::set<QMUUID>& active,
                                                       const std::set<QMUUID>& touched, int baseline) const {
    auto order = menubarOrder(*this, projects);
    // Pinned projects are listed whatever the baseline, as favourites are.
    auto pinned = [&](const QMUUID& id) { return active.contains(id) || touched.contains(id); };

    std::vector<QMUUID> shown;
    for (const auto& id : order)
        if (isFavorite(id)) shown.push_back(id);
    for (const auto& id : order)
        if (!isFavorite(id) && pinned(id)) shown.push_back(id);

    // Signed arithmetic keeps a full list from wrapping to a huge number. With a baseline of 5 and
    // three entries shown, two more fit; with six shown, 5 - 6 is raised to 0 and all six stay.
    long long room = std::max<long long>(0, static_cast<long long>(baseline) - static_cast<long long>(shown.size()));
    std::vector<QMUUID> rest;
    for (const auto& id : order)
        if (!contains(shown, id)) rest.push_back(id);
    for (std::size_t i = 0; i < rest.size() && static_cast<long long>(i) < room; ++i) shown.push_back(rest[i]);
    return shown;
}

// Uses the same order as menubarProjectIDs, so given that method's result and the same projects,
// the two lists together cover the whole menu order.
std::vector<QMUUID> QMSidebarLayout::menubarOverflowIDs(const std::vector<QMProject>& projects,
                                                        const std::vector<QMUUID>& shown) const {
    std::vector<QMUUID> result;
    for (const auto& id : menubarOrder(*this, projects))
        if (!contains(shown, id)) result.push_back(id);
    return result;
}

QMSidebarLayout QMSidebarLayout::load(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone counts as present and
    // is moved aside below, not taken for a missing file.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return QMSidebarLayout{};
    auto bytes = qm::projectfile::readBytes(path, maxFileBytes);
    if (bytes) {
        // A decoding exception is swallowed on purpose: control falls through to the same path as
        // a failed read.
        try {
            return qm::json::fromConfigText<QMSidebarLayout>(*bytes);
        } catch (const std::exception&) {
        }
    }
    // Keep what cannot be read instead of letting the next save replace it.
    auto aside = path.parent_path() / ("sidebar.unreadable-" + QMUUID::random().uuidString() + ".json");
    std::filesystem::rename(path, aside, ec);
    return QMSidebarLayout{};
}

void QMSidebarLayout::save(const std::filesystem::path& path) const {
    // A bare file name has no parent, and there is then no folder to create.
    if (path.has_parent_path()) qm::createPrivateDirectories(path.parent_path());
    qm::projectfile::writeAtomically(path, qm::json::toConfigText(*this));
}
