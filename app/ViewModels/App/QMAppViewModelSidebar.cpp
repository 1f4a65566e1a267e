// The sidebar's arrangement (groups, favourites, order) and its selection.
// sidebar.json belongs to the application: it is saved the same way in every mode.

#include "ViewModels/App/QMAppViewModel.hpp"

#include "ViewModels/QMProperty.hpp"

#include <algorithm>

namespace {

// Spaces, tabs and line breaks around the text go.
std::string trimmedWhitespace(const std::string& text) {
    auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    // end is one past the last character kept. For text that is all blanks start reaches end, and
    // the result is the empty string that the callers test for.
    std::size_t start = 0, end = text.size();
    while (start < end && blank(text[start])) ++start;
    while (end > start && blank(text[end - 1])) --end;
    return text.substr(start, end - start);
}

// The result follows the order of ids, not of projects, and ids without a project are skipped: {C,
// X, A} looked up in {A, B, C} gives {C, A}. The map points into the caller's list, which outlives
// it.
QMProjectList projectsWithIDs(const QMProjectList& projects, const std::vector<QMUUID>& ids) {
    std::map<QMUUID, const QMProject*> byID;
    for (const auto& project : projects) byID.emplace(project.id, &project);
    QMProjectList result;
    for (const auto& id : ids)
        if (auto it = byID.find(id); it != byID.end()) result.push_back(*it->second);
    return result;
}

}  // namespace

void QMAppViewModel::saveSidebarLayout() { sidebarLayoutStore_->save(sidebarLayout_); }

void QMAppViewModel::reconcileSidebarLayout() {
    auto candidate = sidebarLayout_.reconciled(projects_);
    // An unchanged layout is neither set nor written, so this can be called freely after changes
    // to the project list.
    if (candidate == sidebarLayout_) return;
    setSidebarLayout(std::move(candidate));
    saveSidebarLayout();
}

std::vector<QMSidebarItem> QMAppViewModel::sidebarItems() const { return sidebarLayout_.items(projects_); }

QMProjectList QMAppViewModel::projects(const QMProjectGroup& group) const {
    return projectsWithIDs(projects_, group.projectIDs);
}

bool QMAppViewModel::isFavorite(const QMUUID& projectID) const { return sidebarLayout_.isFavorite(projectID); }

std::optional<QMProjectGroup> QMAppViewModel::group(const QMUUID& containingProject) const {
    // Returns a copy of the first group that lists the project; nullopt means that no group does.
    for (const auto& group : sidebarLayout_.groups)
        if (std::find(group.projectIDs.begin(), group.projectIDs.end(), containingProject) != group.projectIDs.end())
            return group;
    return std::nullopt;
}

std::optional<QMSidebarSelection> QMAppViewModel::sidebarSelection() const {
    // There is a single selection only when exactly one row is selected. With none or several,
    // this and the project lookups built on it are empty.
    if (selectedSidebarItems_.size() == 1) return *selectedSidebarItems_.begin();
    return std::nullopt;
}

void QMAppViewModel::setSidebarSelection(std::optional<QMSidebarSelection> selection) {
    if (selection)
        setSelectedSidebarItems({*selection});
    else
        setSelectedSidebarItems({});
}

std::optional<QMUUID> QMAppViewModel::selectedProjectID() const {
    if (auto selection = sidebarSelection()) return selection->projectIDIfProject();
    return std::nullopt;
}

void QMAppViewModel::setSelectedProjectID(std::optional<QMUUID> id) {
    if (id)
        setSidebarSelection(QMSidebarSelection::project(*id));
    else
        setSidebarSelection(std::nullopt);
}

std::optional<QMProject> QMAppViewModel::selectedProject() const {
    auto id = selectedProjectID();
    if (!id) return std::nullopt;
    // The selection holds just an id, so it can outlast its project; the result is then nullopt.
    for (const auto& project : projects_)
        if (project.id == *id) return project;
    return std::nullopt;
}

QMProjectList QMAppViewModel::selectedProjects() const {
    QMProjectList selected;
    // Walks the rows rather than the selection set, so the projects come out in the order the
    // sidebar shows them. Rows that aren't projects are passed over.
    for (const auto& item : sidebarItems())
        if (auto* row = std::get_if<QMSidebarItem::Project>(&item.value))
            if (selectedSidebarItems_.count(QMSidebarSelection::project(row->_0.id))) selected.push_back(row->_0);
    return selected;
}

QMProjectList QMAppViewModel::menubarProjects() const {
    // An id can be in both sets: active goes by the status now, touched by activity at some time
    // in this session. Projects without a server model are in neither. The layout makes the choice
    // and sets the order.
    std::set<QMUUID> active, touched;
    for (const auto& [id, model] : serverViewModels_) {
        auto status = model->status();
        if (status == QMServerStatus::starting || status == QMServerStatus::building ||
            status == QMServerStatus::running || status == QMServerStatus::stopping)
            active.insert(id);
        if (model->wasActiveThisSession()) touched.insert(id);
    }
    return projectsWithIDs(projects_, sidebarLayout_.menubarProjectIDs(projects_, active, touched, 5));
}

QMProjectList QMAppViewModel::menubarOverflowProjects() const {
    // The overflow is worked out from what menubarProjects returns at this moment, so the two
    // lists are based on the same choice.
    std::vector<QMUUID> shown;
    for (const auto& project : menubarProjects()) shown.push_back(project.id);
    return projectsWithIDs(projects_, sidebarLayout_.menubarOverflowIDs(projects_, shown));
}

QMProjectGroup QMAppViewModel::addProjectGroup(const std::string& name) {
    auto trimmed = trimmedWhitespace(name);
    QMProjectGroup group;
    group.id = QMUUID::random();
    group.name = trimmed.empty() ? "New Group" : trimmed;
    group.isExpanded = true;
    // The edit is made on a copy that replaces the layout as a whole. The setter has to come
    // before the save, because saveSidebarLayout writes the member; the other way round, the old
    // layout would reach the disk.
    auto layout = sidebarLayout_;
    layout.groups.push_back(group);
    setSidebarLayout(std::move(layout));
    saveSidebarLayout();
    return group;
}

void QMAppViewModel::renameProjectGroup(const QMUUID& id, const std::string& name) {
    auto trimmed = trimmedWhitespace(name);
    // A blank name leaves the group as it was, whereas addProjectGroup falls back to a default
    // name.
    if (trimmed.empty()) return;
    auto layout = sidebarLayout_;
    for (auto& group : layout.groups)
        if (group.id == id) {
            group.name = trimmed;
            // The layout is moved out while the loop still refers to its groups, so the method has
            // to return without another pass.
            setSidebarLayout(std::move(layout));
            saveSidebarLayout();
            return;
        }
}

void QMAppViewModel::removeProjectGroup(const QMUUID& id) {
    auto layout = sidebarLayout_;
    auto it = std::find_if(layout.groups.begin(), layout.groups.end(), [&](const auto& g) { return g.id == id; });
    if (it == layout.groups.end()) return;
    // The group's projects are kept and join the end of the ungrouped list: {A} and a group of {B,
    // C} become {A, B, C}. This has to precede the erase, which destroys the group that the
    // iterator points to.
    layout.ungroupedIDs.insert(layout.ungroupedIDs.end(), it->projectIDs.begin(), it->projectIDs.end());
    layout.groups.erase(it);
    setSidebarLayout(std::move(layout));
    saveSidebarLayout();
}

void QMAppViewModel::setProjectGroup(const QMUUID& id, bool expanded) {
    auto layout = sidebarLayout_;
    for (auto& group : layout.groups)
        if (group.id == id) {
            // A group already in the wanted state causes no change and no write.
            if (group.isExpanded == expanded) return;
            group.isExpanded = expanded;
            setSidebarLayout(std::move(layout));
            saveSidebarLayout();
            return;
        }
}

// An empty intoGroup means out of any group. The result tells whether something moved: it is false
// when none of the ids is a stored project or when all of them are already in place.
bool QMAppViewModel::fileProjects(const std::vector<QMUUID>& ids, const std::optional<QMUUID>& intoGroup) {
    std::vector<QMUUID> kept;
    for (const auto& id : ids)
        if (storedProject(id)) kept.push_back(id);
    if (kept.empty()) return false;
    // Both sides are optional, so a project in no group matches an empty intoGroup. A single
    // project that is elsewhere is enough to move the whole batch.
    bool allThere = std::all_of(kept.begin(), kept.end(), [&](const QMUUID& id) {
        auto g = group(id);
        return (g ? std::optional<QMUUID>(g->id) : std::nullopt) == intoGroup;
    });
    if (allThere) return false;
    auto layout = sidebarLayout_;
    auto removeKept = [&](std::vector<QMUUID>& list) {
        std::erase_if(list, [&](const QMUUID& id) { return std::find(kept.begin(), kept.end(), id) != kept.end(); });
    };
    // Taking the projects out of every list first keeps them from being listed twice, and puts
    // those already in the target at its end too. Filing {A, D} into a group of {A, B, C} gives
    // {B, C, A, D}.
    removeKept(layout.ungroupedIDs);
    for (auto& g : layout.groups) removeKept(g.projectIDs);
    if (!intoGroup) {
        layout.ungroupedIDs.insert(layout.ungroupedIDs.end(), kept.begin(), kept.end());
    } else {
        for (auto& g : layout.groups)
            if (g.id == *intoGroup) {
                g.projectIDs.insert(g.projectIDs.end(), kept.begin(), kept.end());
                g.isExpanded = true;
                break;
            }
    }
    setSidebarLayout(std::move(layout));
    saveSidebarLayout();
    return true;
}

void QMAppViewModel::moveSidebarItems(const std::set<int>& fromOffsets, int toOffset) {
    // The offsets are positions in this list of rows, so each step below works on the same copy.
    // The selection is widened first, because both the clamping and the move need the full set of
    // moving rows.
    auto rows = sidebarItems();
    auto moving = QMSidebarLayout::expandingGroupSelections(fromOffsets, rows);
    auto target = QMSidebarLayout::clampingGroupDestination(toOffset, moving, rows);
    auto moved = QMSidebarLayout::moving(rows, moving, target);
    auto candidate = sidebarLayout_.rebuilt(moved);
    if (candidate == sidebarLayout_) return;
    setSidebarLayout(std::move(candidate));
    saveSidebarLayout();
}

void QMAppViewModel::setFavorite(const std::vector<QMUUID>& ids, bool isFavorite) {
    std::vector<QMUUID> kept;
    for (const auto& id : ids)
        if (storedProject(id)) kept.push_back(id);
    // The change is tried on a copy, so a call that alters nothing ends without a write.
    auto candidate = sidebarLayout_;
    candidate.setFavorite(kept, isFavorite);
    if (candidate == sidebarLayout_) return;
    setSidebarLayout(std::move(candidate));
    saveSidebarLayout();
}

void QMAppViewModel::mergeSidebarLayout(const QMSidebarLayout& imported, const std::map<QMUUID, QMUUID>& projectIDMap) {
    // Reconciled before the merge, so that it starts from a layout matching the current projects,
    // and again afterwards, because the imported layout can bring in entries that don't.
    reconcileSidebarLayout();
    auto merged = sidebarLayout_.merging(imported, projectIDMap);
    setSidebarLayout(merged.reconciled(projects_));
    saveSidebarLayout();
}
