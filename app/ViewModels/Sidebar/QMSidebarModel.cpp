/*
 * Turns the application state's sidebar items into list rows and keeps the two in step. Changes to
 * projects or layout go through reload(), which resets the model only when the item list differs;
 * server and update changes merely announce a redraw, and data() then reads the values afresh.
 * Each server model is watched once, and its signals redraw one project's row and decide whether
 * the one-second timer runs. A drag carries row numbers as text, and a drop hands them to the
 * application state instead of reordering the rows here. The static functions at the end hold
 * selection rules and row texts and use nothing of the instance.
 */
#include "ViewModels/Sidebar/QMSidebarModel.hpp"
#include "Models/Text/QMOutsideText.hpp"

#include "Models/QMBuildExpectationTexts.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"

#include <QMimeData>
#include <QTimer>

#include <algorithm>

namespace {

// Joins the port and the state's word, with its own spaces on both sides, so callers add none.
const char* const middleDot = " \u00B7 ";

QString text(const std::string& value) { return QString::fromStdString(value); }

}  // namespace

// The application state must exist here, since it is read without a check; later it may go first,
// and the guarded pointer then turns null. The timer has to be made before followCounting() asks
// whether it is active.
QMSidebarModel::QMSidebarModel(QMAppViewModel* appVM, QObject* parent) : QAbstractListModel(parent), appVM_(appVM) {
    rows_ = appVM->sidebarItems();
    countGroups();
    connect(appVM, &QMAppViewModel::projectsChanged, this, &QMSidebarModel::reload);
    connect(appVM, &QMAppViewModel::sidebarLayoutChanged, this, &QMSidebarModel::reload);
    connect(appVM, &QMAppViewModel::updateChecksChanged, this, &QMSidebarModel::refreshRows);
    connect(appVM, &QMAppViewModel::unreachableProjectIDsChanged, this, &QMSidebarModel::refreshRows);
    // A building row's elapsed time counts up once a second.
    tick_ = new QTimer(this);
    tick_->setInterval(1000);
    connect(tick_, &QTimer::timeout, this, &QMSidebarModel::redrawCountingRows);
    watchServers();
    followCounting();
}

// Compares before resetting, because a reset makes attached views drop their selection and current
// row.
void QMSidebarModel::reload() {
    if (!appVM_) return;
    auto next = appVM_->sidebarItems();
    // Equal rows may still show something new: a group's count depends on which projects exist,
    // even when the group is closed and its projects have no rows. So the counts are taken again
    // and every row is redrawn.
    if (next == rows_) {
        countGroups();
        refreshRows();
        return;
    }
    // Rows and counts change together inside the reset, so a view that reads the model at its end
    // sees counts that belong to the new rows.
    beginResetModel();
    rows_ = std::move(next);
    countGroups();
    endResetModel();
    // A project that has just appeared needs its server signals connected, and the reset may have
    // removed the last counting row or brought in the first.
    watchServers();
    followCounting();
}

// The layout may still list projects that are gone, so each id is checked against the existing
// ones: a group listing three ids, one of them gone, counts 2. Reading the layout and not the rows
// gives closed groups their count too.
void QMSidebarModel::countGroups() {
    groupCounts_.clear();
    if (!appVM_) return;
    std::set<QMUUID> existing;
    for (const auto& project : appVM_->projects()) existing.insert(project.id);
    for (const auto& group : appVM_->sidebarLayout().groups) {
        int count = 0;
        for (const auto& id : group.projectIDs) count += existing.count(id) ? 1 : 0;
        groupCounts_[group.id] = count;
    }
}

// An empty model has no first or last index to name, so nothing is sent then. Without a role list
// the signal means that any role may have changed.
void QMSidebarModel::refreshRows() {
    if (!rows_.empty()) Q_EMIT dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
}

// Runs after every reset, so it has to cope with models it already follows. The connections
// capture the project's id and not its row, because rows move.
void QMSidebarModel::watchServers() {
    if (!appVM_) return;
    for (const auto& project : appVM_->projects()) {
        // Showing a row makes the project's server model.
        auto* model = appVM_->serverViewModel(project);
        // Without this check each reset would connect the same model again, and one change would
        // redraw its row several times.
        if (watched_.count(model)) continue;
        watched_.insert(model);
        // A later model could be allocated at the same address; if the old pointer stayed in the
        // set, the new model would count as watched and never be connected.
        connect(model, &QObject::destroyed, this, [this, model] { watched_.erase(model); });
        // The status line reads the status, the build's progress, its
        // expectation and its start.
        for (auto signal : {&QMServerViewModel::serverChanged, &QMServerViewModel::buildProgressChanged,
                            &QMServerViewModel::buildExpectationChanged, &QMServerViewModel::buildStartedAtChanged})
            connect(model, signal, this, [this, id = project.id] { refreshProjectRow(id); });
    }
}

// A project in a closed group has no row, so nothing is redrawn for it. The timer is checked
// either way, since the change may have started or ended a build.
void QMSidebarModel::refreshProjectRow(const QMUUID& id) {
    if (auto r = row(id); r >= 0) Q_EMIT dataChanged(index(r), index(r));
    followCounting();
}

bool QMSidebarModel::isTicking() const { return tick_->isActive(); }

// Acts only when the timer's state has to change. Calling start() on a running QTimer begins its
// interval anew, so frequent progress signals would keep putting off the next tick.
void QMSidebarModel::followCounting() {
    const bool counting = hasCountingRows();
    if (counting && !tick_->isActive())
        tick_->start();
    else if (!counting && tick_->isActive())
        tick_->stop();
}

void QMSidebarModel::redrawCountingRows() {
    bool any = false;
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        const auto* p = std::get_if<QMSidebarItem::Project>(&rows_[r].value);
        if (!p) continue;
        const auto status = rowStatus(p->_0);
        // The same condition as in hasCountingRows(); if the two differed, the timer could run
        // without redrawing anything or stop while a row still counts.
        if (status.status != QMServerStatus::building || !status.buildStartedAt) continue;
        any = true;
        const auto at = index(static_cast<int>(r));
        // Only the elapsed time moves between ticks, so only the text role is announced.
        Q_EMIT dataChanged(at, at, {statusTextRole});
    }
    if (!any) tick_->stop();
}

// The list is flat: a valid parent is a row, and rows have no children.
int QMSidebarModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

const QMSidebarItem* QMSidebarModel::item(int r) const {
    if (r < 0 || r >= static_cast<int>(rows_.size())) return nullptr;
    return &rows_[static_cast<std::size_t>(r)];
}

int QMSidebarModel::row(const QMUUID& id) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].id() == id) return static_cast<int>(i);
    return -1;
}

// data() comes here for status texts and tooltips, so the lookup in the marked set keeps ordinary
// redraws away from the file system.
QMProjectReachability::Status QMSidebarModel::folderStatus(const QMProject& project) const {
    if (!appVM_ || !appVM_->unreachableProjectIDs().count(project.id)) return QMProjectReachability::Status::reachable();
    return QMProjectReachability::status(project.path);
}

// Asks only for a server model that already exists, so reading a row creates none. Without one the
// defaults stand, and the project shows as stopped.
QMProjectRowStatus QMSidebarModel::rowStatus(const QMProject& project) const {
    QMProjectRowStatus status;
    if (!appVM_) return status;
    if (auto* model = appVM_->existingServerViewModel(project.id)) {
        status.status = model->status();
        status.errorMessage = model->server().errorMessage;
        status.buildProgress = model->buildProgress();
        status.buildExplanation = QMBuildExpectationTexts::shortExplanation(model->buildExpectation());
        status.buildStartedAt = model->buildStartedAt();
    }
    return status;
}

bool QMSidebarModel::hasCountingRows() const {
    for (const auto& row : rows_)
        if (auto* p = std::get_if<QMSidebarItem::Project>(&row.value)) {
            auto status = rowStatus(p->_0);
            if (status.status == QMServerStatus::building && status.buildStartedAt) return true;
        }
    return false;
}

QVariant QMSidebarModel::data(const QModelIndex& index, int role) const {
    const auto* row = item(index.row());
    if (!row || !appVM_ || index.column() != 0) return {};
    if (auto* g = std::get_if<QMSidebarItem::Group>(&row->value)) {
        const auto& group = g->_0;
        switch (role) {
        case Qt::DisplayRole: return text(group.name);
        case isGroupRole: return true;
        case idRole: return text(group.id.uuidString());
        case expandedRole: return group.isExpanded;
        case countRole: {
            auto it = groupCounts_.find(group.id);
            return it == groupCounts_.end() ? 0 : it->second;
        }
        case indentRole: return 0;
        default: return {};
        }
    }
    // Groups have returned above. What is left must hold a project, or std::get throws.
    const auto& p = std::get<QMSidebarItem::Project>(row->value);
    const auto& project = p._0;
    const auto& checks = appVM_->updateChecks();
    switch (role) {
    case Qt::DisplayRole: return text(project.name);
    case isGroupRole: return false;
    case idRole: return text(project.id.uuidString());
    case groupIDRole: return p.groupID ? text(p.groupID->uuidString()) : QString();
    case indentRole: return p.groupID ? groupIndent : 0;
    case statusRole: return static_cast<int>(rowStatus(project).status);
    case statusTextRole: return text(statusText(project, rowStatus(project), folderStatus(project)));
    // The help quotes the server's error: a tooltip shows it escaped.
    case Qt::ToolTipRole: return qm::outside::rich(statusHelp(project, rowStatus(project), folderStatus(project)));
    case Qt::AccessibleDescriptionRole: return text(statusHelp(project, rowStatus(project), folderStatus(project)));
    case hasUpdatesRole: {
        auto it = checks.find(project.id);
        return it != checks.end() && !it->second.updates.empty();
    }
    // The answer is the same for every project row: one project with updates makes all rows
    // reserve the column.
    case anyUpdatesRole:
        return std::any_of(checks.begin(), checks.end(), [](const auto& entry) { return !entry.second.updates.empty(); });
    case favoriteRole: return appVM_->sidebarLayout().isFavorite(project.id);
    case anyFavoritesRole: return !appVM_->sidebarLayout().favoriteIDs.empty();
    default: return {};
    }
}

Qt::ItemFlags QMSidebarModel::flags(const QModelIndex& index) const {
    // The invalid index stands for the list itself. Allowing drops on it is what lets a view offer
    // the gaps between rows and the space below them.
    if (!index.isValid()) return Qt::ItemIsDropEnabled;
    const auto* row = item(index.row());
    if (!row) return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
    // Group rows carry no selection.
    if (!row->isGroup()) flags |= Qt::ItemIsSelectable;
    return flags;
}

QStringList QMSidebarModel::mimeTypes() const { return {QString::fromLatin1(mimeType)}; }

// The set sorts the rows and removes duplicates, so rows 4 and 1 travel as "1" and "4" on separate
// lines. The caller takes ownership of the returned object.
QMimeData* QMSidebarModel::mimeData(const QModelIndexList& indexes) const {
    std::set<int> rows;
    for (const auto& index : indexes)
        if (index.isValid() && item(index.row())) rows.insert(index.row());
    QStringList lines;
    for (int r : rows) lines << QString::number(r);
    auto* data = new QMimeData;
    data->setData(QString::fromLatin1(mimeType), lines.join(QLatin1Char('\n')).toLatin1());
    return data;
}

bool QMSidebarModel::canDropMimeData(const QMimeData* data, Qt::DropAction action, int, int, const QModelIndex&) const {
    return data && data->hasFormat(QString::fromLatin1(mimeType)) && action == Qt::MoveAction;
}

// Dropping onto an open or closed group in row 3 gives 4, onto a project in row 5 gives 5. Qt
// passes row -1 for a drop on empty space, which becomes the row count and so means the end.
int QMSidebarModel::dropOffset(int r, const QModelIndex& onto) const {
    if (onto.isValid()) {
        // Onto a group: first in that group; onto a project: in front of it.
        const auto* target = item(onto.row());
        if (target && target->isGroup()) return onto.row() + 1;
        return onto.row();
    }
    if (r < 0 || r > static_cast<int>(rows_.size())) return static_cast<int>(rows_.size());
    return r;
}

bool QMSidebarModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int r, int column,
                                  const QModelIndex& parent) {
    if (!canDropMimeData(data, action, r, column, parent)) return false;
    std::set<int> rows;
    const auto lines = QString::fromLatin1(data->data(QString::fromLatin1(mimeType))).split(QLatin1Char('\n'));
    // Entries that are no number or name no row are skipped: with ten rows, "1", "99" and "x"
    // leave only row 1.
    for (const auto& line : lines) {
        bool ok = false;
        int value = line.toInt(&ok);
        if (ok && item(value)) rows.insert(value);
    }
    if (rows.empty()) return false;
    move(rows, dropOffset(r, parent));
    // The rows are rebuilt from the state: the view removes nothing itself.
    return false;
}

// The upper bound is the row count itself and not the last row, because an offset equal to the
// count puts the rows last.
void QMSidebarModel::move(const std::set<int>& rows, int toOffset) {
    if (!appVM_ || rows.empty()) return;
    appVM_->moveSidebarItems(rows, std::clamp(toOffset, 0, static_cast<int>(rows_.size())));
}

std::set<QMSidebarSelection> QMSidebarModel::listSelection(const std::set<QMSidebarSelection>& stored) {
    std::set<QMSidebarSelection> shown;
    for (const auto& s : stored)
        if (!s.isDestination()) shown.insert(s);
    return shown;
}

void QMSidebarModel::applyListSelection(QMAppViewModel& appVM, const std::set<QMSidebarSelection>& selection) {
    // While a destination is selected the list shows nothing selected and may report an empty set.
    // Storing that would wipe out the destination the user is looking at.
    if (selection.empty()) {
        const auto& stored = appVM.selectedSidebarItems();
        if (std::any_of(stored.begin(), stored.end(), [](const auto& s) { return s.isDestination(); })) return;
    }
    appVM.setSelectedSidebarItems(selection);
}

// A start later than now counts as zero. 75 seconds give "1:15" and 3725 give "1:02:05"; the
// leading part is never padded.
std::string QMSidebarModel::elapsed(QMDate since, QMDate now) {
    auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
    auto two = [](std::int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
    if (seconds >= 3600) return std::to_string(seconds / 3600) + ":" + two(seconds / 60 % 60) + ":" + two(seconds % 60);
    return std::to_string(seconds / 60) + ":" + two(seconds % 60);
}

std::string QMSidebarModel::statusText(const QMProject& project, const QMProjectRowStatus& server,
                                       const QMProjectReachability::Status& folder, QMDate now) {
    const std::string port = ":" + std::to_string(project.port);
    switch (server.status) {
    case QMServerStatus::stopped:
    case QMServerStatus::error:
        // The folder's state is mentioned only while no server is at work, and it takes the place
        // of "Failed" too. In the other states the server's own word is shown.
        if (auto label = folder.shortLabel()) return port + middleDot + *label;
        return server.status == QMServerStatus::stopped ? port : port + middleDot + "Failed";
    case QMServerStatus::starting: return port + middleDot + "Starting\u2026";
    case QMServerStatus::building:
        // With port 3000 and a start 75 seconds ago this reads ":3000 · Building 1:15". Without a
        // known start there is nothing to count, and the fixed text below is used.
        if (server.buildStartedAt) return port + middleDot + "Building " + elapsed(*server.buildStartedAt, now);
        return port + middleDot + "Building\u2026";
    case QMServerStatus::running: return port;
    case QMServerStatus::stopping: return port + middleDot + "Stopping\u2026";
    }
    return port;
}

std::string QMSidebarModel::statusHelp(const QMProject& project, const QMProjectRowStatus& server,
                                       const QMProjectReachability::Status& folder) {
    switch (server.status) {
    case QMServerStatus::running: return "Running on port " + std::to_string(project.port);
    case QMServerStatus::starting: return "Starting\u2026";
    case QMServerStatus::building: {
        // The progress text replaces the general word when there is one; the explanation of a slow
        // build follows on a line of its own.
        std::string help = server.buildProgress.empty() ? std::string("Building\u2026") : server.buildProgress;
        if (server.buildExplanation) help += "\n" + *server.buildExplanation;
        return help;
    }
    case QMServerStatus::stopping: return "Stopping\u2026";
    case QMServerStatus::stopped:
        if (auto label = folder.stoppedLabel()) return *label;
        return "Stopped";
    case QMServerStatus::error:
        // A folder problem goes before the server's own message, and the plain word is used only
        // when neither is known.
        if (auto label = folder.stoppedLabel()) return *label;
        if (server.errorMessage) return *server.errorMessage;
        return "Failed";
    }
    return {};
}
