#pragma once

// The sidebar column of the main window: the "Projects" list of groups and
// projects in the stored order (multiple selection, drag to reorder or to file
// into groups), the "Add" menu, the placeholder while there is no project, and
// the destination rows pinned below the list (Services, Backups, Routing, Mail
// and Nimbrost). It presents the sheets of its commands: remove and rename a
// project, create and rename a group, and the "Could Not Add Project" alert.

#include "Core/QMPreferenceStore.hpp"
#include "Models/QMProject.hpp"
#include "Models/QMSidebarSelection.hpp"
#include "Models/Sidebar/QMProjectGroup.hpp"
#include "Services/Async/QMTask.hpp"

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

class QAbstractButton;
class QFileDialog;
class QLabel;
class QMenu;
class QToolButton;
class QTreeView;
class QMAppViewModel;
class QMDestinationRow;
class QMNoProjectsView;
class QMSidebarModel;
class QMSidebarTree;

class QMSidebarView : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* showsNimbrostKey = "qm.showsNimbrostInSidebar";

    QMSidebarView(QMAppViewModel& appVM, QMPreferenceStore& settings, QWidget* parent = nullptr);
    ~QMSidebarView() override;

    QMSidebarModel* model() const { return model_; }
    QTreeView* tree() const;
    QToolButton* addButton() const { return add_; }
    // Null until the list is first empty.
    QMNoProjectsView* placeholder() const { return placeholder_; }
    QMDestinationRow* destinationRow(QMSidebarSelection::Case which) const;

    // The context menus, as they are when opened now (the caller owns them).
    QMenu* projectMenu(const QMProject& project, QWidget* parent = nullptr);
    QMenu* groupMenu(const QMProjectGroup& group, QWidget* parent = nullptr);
    // True when every project of `ids` already sits under `target` (none: ungrouped).
    bool allFiled(const std::vector<QMUUID>& ids, const std::optional<QMUUID>& target) const;

    // The badge counts of the destination rows.
    int runningServiceCount() const;
    int domainCount() const;
    void setUnreadMailCount(int count);
    bool showsNimbrost() const;

    // The folder panel for an existing project (window-modal; returns it).
    QFileDialog* chooseExistingProject();
    // Where the folder panels start when the folder exists: the projects
    // folder unless another is set.
    void setProjectsFolder(std::filesystem::path folder) { projectsFolder_ = std::move(folder); }
    const std::filesystem::path& projectsFolder() const { return projectsFolder_; }

    // Ejects the removable volume a project lies on (its mount point and name);
    // the project menu offers it only when this is set.
    std::function<void(const std::filesystem::path&, const std::string&)> ejectVolume;

    // Sheet requests, as the menus set them.
    void requestRemoval(std::vector<QMProject> projects);
    void requestRename(const QMProject& project);
    void requestNewGroup(std::vector<QMUUID> members);
    void requestGroupRename(const QMProjectGroup& group);
    void requestNewProject();
    void showAddError(const QString& message);
    // The sheet or alert on screen now, if any.
    QDialog* presented() const { return presented_.data(); }

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void syncSelectionFromState();
    void listSelectionChanged();
    void refreshDestinations();
    void refreshPlaceholder();
    void showContextMenu(const QPoint& at);
    void present(QDialog* dialog);
    void addMoveToGroupMenu(QMenu* menu, const std::vector<QMProject>& targets);
    void confirmClean(std::vector<QMProject> projects);

    QPointer<QMAppViewModel> appVM_;
    QMPreferenceStore& settings_;
    QMSidebarModel* model_ = nullptr;
    QMSidebarTree* tree_ = nullptr;
    QToolButton* add_ = nullptr;
    QMNoProjectsView* placeholder_ = nullptr;
    QWidget* nimbrostDivider_ = nullptr;
    std::vector<QMDestinationRow*> rows_;
    QPointer<QDialog> presented_;
    std::vector<QMUUID> pendingGroupMembers_;
    std::filesystem::path projectsFolder_;
    std::vector<QMTask> tasks_;
    int unreadMail_ = 0;
    bool syncing_ = false;
};
