#pragma once

// How the developer has arranged the projects in the sidebar: projects filed
// into named groups, the ungrouped ones above every group, which groups are
// open and which projects are favourites. Only project ids are kept, so the
// layout survives renames and moves of project folders; it is cleaned against
// the project list with `reconciled`.
//
// The application alone keeps the layout, as `sidebar.json` in the state
// folder; the daemon never reads it and the socket never carries it.

#include "Core/Json.hpp"
#include "Models/Sidebar/QMProjectGroup.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <vector>

struct QMProject;
struct QMSidebarItem;

struct QMSidebarLayout {
    std::int64_t version = 1;               // stored format; carried unchanged
    std::vector<QMProjectGroup> groups;     // in sidebar order, below every ungrouped project
    std::vector<QMUUID> ungroupedIDs;       // projects in no group, in sidebar order
    std::vector<QMUUID> favoriteIDs;        // in the order they were marked; independent of placement

    QMSidebarLayout() = default;
    QMSidebarLayout(std::int64_t version, std::vector<QMProjectGroup> groups, std::vector<QMUUID> ungroupedIDs,
                    std::vector<QMUUID> favoriteIDs)
        : version(version),
          groups(std::move(groups)),
          ungroupedIDs(std::move(ungroupedIDs)),
          favoriteIDs(std::move(favoriteIDs)) {}

    bool operator==(const QMSidebarLayout&) const = default;

    // How many projects the menu-bar menu lists at least.
    static constexpr int menubarBaseline = 5;

    bool isFavorite(const QMUUID& projectID) const;
    // Marks (appending those not yet marked, in the given order) or unmarks the ids.
    void setFavorite(const std::vector<QMUUID>& ids, bool flag);

    // Projects as the sidebar presents them: the ungrouped ones, then each
    // group's (closed groups too), favourites first within each section.
    std::vector<QMUUID> displayOrderIDs() const;
    // The ungrouped ids followed by each group's ids, as stored.
    std::vector<QMUUID> placedIDs() const;
    // Stable partition of `ids`: favourites first, order otherwise kept.
    std::vector<QMUUID> favoritesFirst(const std::vector<QMUUID>& ids) const;

    // The layout cleaned against the project list: unknown ids and duplicates
    // go, the first placement of an id wins, groups stay (also empty ones), and
    // projects placed nowhere come first among the ungrouped ones.
    QMSidebarLayout reconciled(const std::vector<QMProject>& projects) const;

    // The projects of the menu-bar menu: favourites, then the active or touched
    // ones, then others in sidebar order up to `baseline` entries.
    std::vector<QMUUID> menubarProjectIDs(const std::vector<QMProject>& projects, const std::set<QMUUID>& active,
                                          const std::set<QMUUID>& touched, int baseline = menubarBaseline) const;
    // The projects left out of `shown`, in menu-bar order.
    std::vector<QMUUID> menubarOverflowIDs(const std::vector<QMProject>& projects,
                                           const std::vector<QMUUID>& shown) const;

    // The layout with an imported layout merged in (after a migration
    // import): archive ids become local ids through `projectIDMap` (unknown
    // ones go); imported projects join the group of the same name (ignoring
    // case, created when missing) unless the user already filed them in a
    // group here; imported favourites are added after the existing ones.
    QMSidebarLayout merging(const QMSidebarLayout& imported, const std::map<QMUUID, QMUUID>& projectIDMap) const;

    // ---- The sidebar's rows and drag reordering

    // The flat rows: ungrouped projects, then each group's row followed, while
    // it is open, by its projects. Ids without a project give no row.
    std::vector<QMSidebarItem> items(const std::vector<QMProject>& projects) const;
    // The layout the rows stand for, by position; version and favourites are
    // this layout's.
    QMSidebarLayout rebuilt(const std::vector<QMSidebarItem>& rows) const;

    // The dragged offsets, with the project rows of every dragged open group.
    static std::set<int> expandingGroupSelections(const std::set<int>& selection,
                                                  const std::vector<QMSidebarItem>& rows);
    // The drop offset moved to the nearest group boundary when groups are dragged.
    static int clampingGroupDestination(int destination, const std::set<int>& moving,
                                        const std::vector<QMSidebarItem>& rows);
    // The list with the elements at `offsets` moved as one block so that they
    // land just before the element that was at `destination`.
    template <class T>
    static std::vector<T> moving(std::vector<T> list, const std::set<int>& offsets, int destination);

    // ---- sidebar.json

    static constexpr std::string_view fileName = "sidebar.json";

    // The layout stored at `path`; the empty layout when the file is missing or
    // does not decode. An undecodable file is first moved aside (same folder,
    // "sidebar.unreadable-<UUID>.json") so that a later save does not destroy it.
    static QMSidebarLayout load(const std::filesystem::path& path);
    // Writes the layout to `path` atomically, creating its folder. Throws
    // std::filesystem::filesystem_error.
    void save(const std::filesystem::path& path) const;
};

QM_JSON_FIELDS(QMSidebarLayout, QM_FIELD(QMSidebarLayout, version), QM_FIELD(QMSidebarLayout, groups),
               QM_FIELD(QMSidebarLayout, ungroupedIDs), QM_FIELD_DEFAULTED(QMSidebarLayout, favoriteIDs))

template <class T>
std::vector<T> QMSidebarLayout::moving(std::vector<T> list, const std::set<int>& offsets, int destination) {
    std::vector<int> valid;
    for (int offset : offsets)
        if (offset >= 0 && static_cast<std::size_t>(offset) < list.size()) valid.push_back(offset);
    if (valid.empty()) return list;

    std::vector<T> block;
    block.reserve(valid.size());
    for (int offset : valid) block.push_back(std::move(list[static_cast<std::size_t>(offset)]));
    for (auto it = valid.rbegin(); it != valid.rend(); ++it) list.erase(list.begin() + *it);

    auto below = std::count_if(valid.begin(), valid.end(), [&](int offset) { return offset < destination; });
    long long at = std::max<long long>(0, static_cast<long long>(destination) - below);
    at = std::min<long long>(at, static_cast<long long>(list.size()));
    list.insert(list.begin() + at, std::make_move_iterator(block.begin()), std::make_move_iterator(block.end()));
    return list;
}
