/*
 * Turns a layout and the project list into the sidebar's flat rows, and rows back into a layout
 * once a drag has reordered them. Membership is purely positional: a project row belongs to the
 * nearest group row above it, or to no group when there is none. The two static helpers work on
 * row offsets alone, widening a dragged selection to whole groups and keeping a dropped group out
 * of the middle of another.
 */
#include "Models/Sidebar/QMSidebarItem.hpp"

#include "Models/Sidebar/QMSidebarLayout.hpp"

#include <cstdlib>
#include <unordered_map>

QMUUID QMSidebarItem::id() const {
    if (const auto* group = std::get_if<Group>(&value)) return group->_0.id;
    return std::get<Project>(value)._0.id;
}

std::vector<QMSidebarItem> QMSidebarLayout::items(const std::vector<QMProject>& projects) const {
    // Holds pointers into `projects`, which live long enough because the rows pushed below take
    // copies.
    std::unordered_map<QMUUID, const QMProject*> lookup;
    for (const auto& project : projects) lookup.emplace(project.id, &project);  // the first of an id wins

    std::vector<QMSidebarItem> rows;
    for (const auto& id : favoritesFirst(ungroupedIDs))
        if (auto it = lookup.find(id); it != lookup.end()) rows.push_back(QMSidebarItem::project(*it->second));
    for (const auto& group : groups) {
        rows.push_back(QMSidebarItem::group(group));
        // A closed group still carries its full projectIDs inside its own row, which is where
        // `rebuilt` finds them again.
        if (!group.isExpanded) continue;
        for (const auto& id : favoritesFirst(group.projectIDs))
            if (auto it = lookup.find(id); it != lookup.end())
                rows.push_back(QMSidebarItem::project(*it->second, group.id));
    }
    return rows;
}

// Ids that had no row are lost here unless a closed group holds them, and each list takes the row
// order, in which `items` puts favourites first.
QMSidebarLayout QMSidebarLayout::rebuilt(const std::vector<QMSidebarItem>& rows) const {
    QMSidebarLayout result;
    result.version = version;
    result.favoriteIDs = favoriteIDs;
    for (const auto& row : rows) {
        if (const auto* group = std::get_if<QMSidebarItem::Group>(&row.value)) {
            QMProjectGroup next = group->_0;
            // An open group's projects are exactly the rows below it; a closed
            // group keeps its hidden projects and gets any dropped below it.
            if (next.isExpanded) next.projectIDs.clear();
            result.groups.push_back(std::move(next));
        } else {
            const auto& id = std::get<QMSidebarItem::Project>(row.value)._0.id;
            if (result.groups.empty())
                result.ungroupedIDs.push_back(id);
            else
                result.groups.back().projectIDs.push_back(id);
        }
    }
    return result;
}

std::set<int> QMSidebarLayout::expandingGroupSelections(const std::set<int>& selection,
                                                        const std::vector<QMSidebarItem>& rows) {
    const int count = static_cast<int>(rows.size());
    std::set<int> result;
    for (int offset : selection) {
        if (offset < 0 || offset >= count) continue;
        result.insert(offset);
        if (!rows[static_cast<std::size_t>(offset)].isGroup()) continue;
        // The scan stops at the next group row, so with rows [p, G, a, b, H] the selection {1}
        // becomes {1, 2, 3}; a closed group has no rows to add.
        for (int below = offset + 1; below < count && !rows[static_cast<std::size_t>(below)].isGroup(); ++below)
            result.insert(below);
    }
    return result;
}

int QMSidebarLayout::clampingGroupDestination(int destination, const std::set<int>& moving,
                                              const std::vector<QMSidebarItem>& rows) {
    const int count = static_cast<int>(rows.size());
    auto isGroupRow = [&](int offset) {
        return offset >= 0 && offset < count && rows[static_cast<std::size_t>(offset)].isGroup();
    };
    // Project rows may land anywhere, so the destination is left alone unless a group row is
    // moving.
    if (std::none_of(moving.begin(), moving.end(), isGroupRow)) return destination;

    int firstGroup = count;
    for (int offset = 0; offset < count; ++offset)
        if (isGroupRow(offset)) {
            firstGroup = offset;
            break;
        }
    // Boundaries are the first group row, the end of the list and each group that stays put. With
    // groups at 1 and 4 of 6 rows and 4 moving, a drop at 3 goes to 1 and a drop at 5 goes to 6.
    std::vector<int> candidates{firstGroup, count};
    for (int offset = 0; offset < count; ++offset)
        if (isGroupRow(offset) && !moving.contains(offset)) candidates.push_back(offset);

    const long long target = std::max(destination, firstGroup);
    int best = candidates.front();
    long long bestDistance = -1;
    for (int candidate : candidates) {
        long long distance = std::llabs(static_cast<long long>(candidate) - target);
        // The strict comparison lets the earlier candidate win a tie, so the end of the list beats
        // an equally near group that stays put.
        if (bestDistance < 0 || distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}
