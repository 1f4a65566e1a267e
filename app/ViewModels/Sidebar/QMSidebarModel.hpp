#pragma once

// The sidebar's rows as an item model: the project groups and projects in the
// order of the stored sidebar layout (ungrouped projects first, then each group
// followed by its projects while it is open). Group rows cannot be selected;
// every row can be dragged. A drop goes to the application state's layout
// operation, which files projects into groups, ungroups them, keeps groups at
// group boundaries and saves only when the layout changed; the rows follow the
// state again afterwards.
//
// The model also keeps the sidebar's selection rules: which set of selections
// the list shows, and what a selection written by the list does to the state.

// Qt first: moc reads the standard headers after it.
#include <QAbstractListModel>

#include "Core/QMDate.hpp"
#include "Models/QMProject.hpp"
#include "Models/QMServer.hpp"
#include "Models/QMSidebarSelection.hpp"
#include "Models/Sidebar/QMSidebarItem.hpp"
#include "Services/Projects/Files/QMProjectReachability.hpp"

#include <QAbstractListModel>
#include <QPointer>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QMAppViewModel;
class QTimer;

// What the status line of a project row is made of.
struct QMProjectRowStatus {
    QMServerStatus status = QMServerStatus::stopped;
    std::optional<std::string> errorMessage;
    std::string buildProgress;                   // may be empty
    std::optional<std::string> buildExplanation;  // why the build is slow, when known
    std::optional<QMDate> buildStartedAt;
};

class QMSidebarModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        isGroupRole = Qt::UserRole + 1,
        idRole,            // the group's or the project's id (text)
        groupIDRole,       // the id of the group holding a project (text), empty when ungrouped
        indentRole,        // 18 for a project inside a group, else 0
        statusRole,        // QMServerStatus of a project row (int)
        statusTextRole,    // the status line's text
        expandedRole,      // a group row is open
        countRole,         // a group row's number of existing projects
        hasUpdatesRole,    // this project has package updates
        anyUpdatesRole,    // some project has package updates (the column is reserved)
        favoriteRole,      // this project is a favourite
        anyFavoritesRole,  // some project is a favourite (the column is reserved)
    };
    static constexpr const char* mimeType = "application/x-quillmere-sidebar-rows";
    static constexpr int groupIndent = 18;

    explicit QMSidebarModel(QMAppViewModel* appVM, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction; }
    Qt::DropActions supportedDragActions() const override { return Qt::MoveAction; }
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;

    const std::vector<QMSidebarItem>& items() const { return rows_; }
    const QMSidebarItem* item(int row) const;
    // The row of a project or group; -1 when it has none.
    int row(const QMUUID& id) const;
    // Moves rows as a drag does: `toOffset` counts in the flat rows (the row
    // the dragged rows are put in front of; the row count puts them last).
    void move(const std::set<int>& rows, int toOffset);
    // The drop offset for a drop between rows (`row`) or onto a row (`onto`).
    int dropOffset(int row, const QModelIndex& onto) const;

    // ---- Selection rules
    // What the list shows as selected: the state's selection without destinations.
    static std::set<QMSidebarSelection> listSelection(const std::set<QMSidebarSelection>& stored);
    // The list reports its selection: a non-empty set is stored; an empty set
    // is stored only while no destination is selected.
    static void applyListSelection(QMAppViewModel& appVM, const std::set<QMSidebarSelection>& selection);

    // ---- Row texts
    // ":" + the configured port, then the state's word (Starting…, Building…,
    // Failed, Missing, …); a running server shows the port only.
    static std::string statusText(const QMProject& project, const QMProjectRowStatus& server,
                                  const QMProjectReachability::Status& folder, QMDate now = qm::date::now());
    // The status line's help text (its tooltip and accessible label).
    static std::string statusHelp(const QMProject& project, const QMProjectRowStatus& server,
                                  const QMProjectReachability::Status& folder);
    // "m:ss", or "h:mm:ss" from an hour on.
    static std::string elapsed(QMDate since, QMDate now);

    // The folder status of a project: asked of the file system only for
    // projects marked unreachable.
    QMProjectReachability::Status folderStatus(const QMProject& project) const;
    QMProjectRowStatus rowStatus(const QMProject& project) const;
    // True while some project row builds with a known start (its text counts up).
    bool hasCountingRows() const;
    // Whether the rows are redrawn every second (while some row counts up).
    bool isTicking() const;

public Q_SLOTS:
    void reload();

private:
    void watchServers();
    void refreshRows();
    void refreshProjectRow(const QMUUID& id);
    void countGroups();
    // Starts or stops the one-second redraw of counting rows.
    void followCounting();
    void redrawCountingRows();

    QPointer<QMAppViewModel> appVM_;
    std::vector<QMSidebarItem> rows_;
    std::set<const QObject*> watched_;
    std::map<QMUUID, int> groupCounts_;  // existing projects per group
    QTimer* tick_ = nullptr;
};
