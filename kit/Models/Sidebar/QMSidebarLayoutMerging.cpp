/*
 * Merges an imported layout into a copy of this one, leaving both inputs unchanged. Each imported
 * group is translated to local ids, reduced to the projects it may take, then matched by name or
 * created. Imported ungrouped ids are not read; `reconciled` places any project still without a
 * place.
 */
#include "Models/Sidebar/QMSidebarLayout.hpp"

#include "Core/Text/QMText.hpp"

#include <algorithm>
#include <set>

namespace {

std::vector<QMUUID> mapped(const std::vector<QMUUID>& ids, const std::map<QMUUID, QMUUID>& projectIDMap) {
    std::vector<QMUUID> out;
    for (const auto& id : ids)
        if (auto it = projectIDMap.find(id); it != projectIDMap.end()) out.push_back(it->second);
    return out;
}

void removeAll(std::vector<QMUUID>& list, const QMUUID& id) { std::erase(list, id); }

}  // namespace

QMSidebarLayout QMSidebarLayout::merging(const QMSidebarLayout& imported,
                                         const std::map<QMUUID, QMUUID>& projectIDMap) const {
    QMSidebarLayout layout = *this;
    // A snapshot of this layout's placements, not updated during the merge. An id in it can still
    // be taken while it is ungrouped, but not once it sits in a group.
    std::set<QMUUID> placed(ungroupedIDs.begin(), ungroupedIDs.end());
    for (const auto& group : groups) placed.insert(group.projectIDs.begin(), group.projectIDs.end());

    for (const auto& importedGroup : imported.groups) {
        std::vector<QMUUID> kept;
        for (const auto& id : mapped(importedGroup.projectIDs, projectIDMap)) {
            bool ungroupedNow =
                std::find(layout.ungroupedIDs.begin(), layout.ungroupedIDs.end(), id) != layout.ungroupedIDs.end();
            if (!placed.contains(id) || ungroupedNow) kept.push_back(id);
        }
        // An imported group with nothing to contribute creates no empty group here.
        if (kept.empty()) continue;

        const std::string name = qm::text::lowercased(importedGroup.name);
        auto target = std::find_if(layout.groups.begin(), layout.groups.end(), [&](const QMProjectGroup& g) {
            return qm::text::lowercased(g.name) == name;
        });
        // An index serves both branches, since push_back may invalidate `target`.
        std::size_t targetIndex;
        if (target == layout.groups.end()) {
            layout.groups.push_back({QMUUID::random(), importedGroup.name, importedGroup.isExpanded, {}});
            targetIndex = layout.groups.size() - 1;
        } else {
            targetIndex = static_cast<std::size_t>(target - layout.groups.begin());
        }
        for (const auto& id : kept) {
            // Removing the id everywhere first leaves it in exactly one group, even when two
            // archive ids map to the same project.
            removeAll(layout.ungroupedIDs, id);
            for (auto& group : layout.groups) removeAll(group.projectIDs, id);
            layout.groups[targetIndex].projectIDs.push_back(id);
        }
    }
    layout.setFavorite(mapped(imported.favoriteIDs, projectIDMap), true);
    return layout;
}
