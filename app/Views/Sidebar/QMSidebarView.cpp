/*
 * Builds the project sidebar and keeps it in step with the view model. The view model holds the
 * selection, groups and projects: clicks and menu actions write to it, and its signals lead back
 * to syncSelectionFromState, refreshDestinations and refreshPlaceholder, which redraw from it. The
 * tree lists projects and groups, while a fixed set of destination rows sits below. Context menus
 * are built anew for each request, and most dialogs go through present, which keeps one open at a
 * time. Many callbacks run later, so they copy ids or projects and test the view model again.
 */
#include "Views/Sidebar/QMSidebarView.hpp"
#include "Models/Text/QMOutsideText.hpp"

#include "Services/Projects/Files/QMBuildFolder.hpp"
#include "Services/Support/QMProjectsFolder.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Shell/QMEjectGuard.hpp"
#include "ViewModels/Sidebar/QMSidebarModel.hpp"
#include "Views/Common/QMBuildFolderClean.hpp"
#include "Views/Common/QMLocateProject.hpp"
#include "Views/Sidebar/QMNoProjectsView.hpp"
#include "Views/Common/QMServerBatchButtons.hpp"
#include "Views/Binding/QMStateAction.hpp"
#include "Views/ProjectTabs/QMNewProjectSheet.hpp"
#include "Views/Widgets/QMMenuAccessible.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"
#include "Views/Sidebar/QMProjectGroupSheet.hpp"
#include "Views/Sidebar/QMRemoveProjectSheet.hpp"
#include "Views/Sidebar/QMRenameProjectSheet.hpp"
#include "Views/Sidebar/QMSidebarWidgets.hpp"

#include <algorithm>
#include <QAbstractButton>
#include <QEvent>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// The colour is taken from the widget's palette when the icon is made; an icon made earlier does
// not follow a later palette change.
QIcon symbol(const char* name, const QWidget* widget) {
    return QIcon(qm::symbols::pixmap(QString::fromLatin1(name), widget->palette().color(QPalette::Text), 16));
}

}  // namespace

QMSidebarView::QMSidebarView(QMAppViewModel& appVM, QMPreferenceStore& settings, QWidget* parent)
    : QWidget(parent), appVM_(&appVM), settings_(settings), projectsFolder_(QMProjectsFolder::url()) {
    setObjectName(QStringLiteral("sidebar"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The section header with the "Add" menu beside it.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 6, 8, 4);
    auto* title = new QLabel(QStringLiteral("Projects"), this);
    title->setObjectName(QStringLiteral("sectionHeader"));
    auto font = title->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 0.9);
    title->setFont(font);
    header->addWidget(title);
    header->addStretch(1);
    add_ = new QToolButton(this);
    add_->setObjectName(QStringLiteral("addMenuButton"));
    add_->setToolTip(QStringLiteral("Add"));
    add_->setText(QStringLiteral("Add"));
    add_->setIcon(symbol("plus", this));
    add_->setAutoRaise(true);
    add_->setPopupMode(QToolButton::InstantPopup);
    auto* addMenu = new QMenu(add_);
    addMenu->setObjectName(QStringLiteral("addMenu"));
    qm::accessibility::nameMenu(addMenu, QStringLiteral("Add"));
    auto* newProject = addMenu->addAction(symbol("plus.square", this), QStringLiteral("New Vapor Project\u2026"), this,
                                          &QMSidebarView::requestNewProject);
    auto* addExisting = addMenu->addAction(symbol("folder.badge.plus", this),
                                           QStringLiteral("Add Existing Project\u2026"), this,
                                           [this] { chooseExistingProject(); });
    // No project can be added before it is settled who keeps config.json.
    addMenu->setToolTipsVisible(true);
    QMStateAction::enableOnceSettled(appVM, newProject);
    QMStateAction::enableOnceSettled(appVM, addExisting);
    addMenu->addSeparator();
    addMenu->addAction(symbol("folder.badge.plus", this), QStringLiteral("New Group\u2026"), this,
                       [this] { requestNewGroup({}); });
    add_->setMenu(addMenu);
    header->addWidget(add_);
    layout->addLayout(header);

    model_ = new QMSidebarModel(&appVM, this);
    tree_ = new QMSidebarTree(this);
    tree_->setObjectName(QStringLiteral("sidebarList"));
    tree_->setAccessibleName(QStringLiteral("Projects"));
    auto* delegate = new QMSidebarDelegate(tree_);
    // The delegate only reports the click. The opposite of the row's present state is written to
    // the view model, so an expanded group is stored as collapsed; a row whose id cannot be parsed
    // is ignored.
    delegate->onToggleGroup = [this](const QModelIndex& index) {
        if (!appVM_) return;
        if (auto id = QMUUID::parse(index.data(QMSidebarModel::idRole).toString().toStdString()))
            appVM_->setProjectGroup(*id, !index.data(QMSidebarModel::expandedRole).toBool());
    };
    tree_->setItemDelegate(delegate);
    tree_->setModel(model_);
    layout->addWidget(tree_, 1);

    // The placeholder over an empty list is made when the list is first empty.
    tree_->viewport()->installEventFilter(this);

    // The destination rows pinned below the list.
    auto* pinned = new QWidget(this);
    pinned->setObjectName(QStringLiteral("pinnedRows"));
    auto* pinnedLayout = new QVBoxLayout(pinned);
    pinnedLayout->setContentsMargins(0, 0, 0, 6);
    pinnedLayout->setSpacing(0);
    pinnedLayout->addWidget(divider(pinned));
    pinnedLayout->addSpacing(6);
    using Case = QMSidebarSelection::Case;
    struct Spec {
        QMSidebarSelection selection;
        const char* title;
        const char* symbol;
        const char* help;
        const char* name;
    };
    // The order is the order on screen. Nimbrost must stay last, since the code after the loop
    // takes the last row to attach the hide menu.
    const Spec specs[] = {
        {QMSidebarSelection::services(), "Services", "square.stack.3d.up",
         "Database engines, DNS, the proxy and .test routing.", "servicesRow"},
        {QMSidebarSelection::backups(), "Backups", "externaldrive.badge.timemachine",
         "Database backups and when they last ran.", "backupsRow"},
        {QMSidebarSelection::routing(), "Routing", "globe", "DNS, the proxies, and every .test domain being served.",
         "routingRow"},
        {QMSidebarSelection::mail(), "Mail", "envelope", "Mail your projects sent to localhost.", "mailRow"},
        {QMSidebarSelection::nimbrost(), "Nimbrost", "arrow.up.forward.app",
         "Publish projects to Nimbrost and see what\u2019s live.", "nimbrostRow"},
    };
    for (const auto& spec : specs) {
        // The divider has its own container so that refreshDestinations can hide the line together
        // with its margins when the row is hidden.
        if (spec.selection.kind == Case::nimbrost) {
            nimbrostDivider_ = new QWidget(pinned);
            auto* inset = new QVBoxLayout(nimbrostDivider_);
            inset->setContentsMargins(16, 4, 16, 4);
            inset->addWidget(divider(nimbrostDivider_));
            pinnedLayout->addWidget(nimbrostDivider_);
        }
        auto* row = new QMDestinationRow(spec.selection, QString::fromUtf8(spec.title), QString::fromLatin1(spec.symbol),
                                         pinned);
        row->setObjectName(QString::fromLatin1(spec.name));
        row->setToolTip(QString::fromUtf8(spec.help));
        // The selection is copied into the handler, because specs is a local array that is gone
        // when the constructor returns.
        connect(row, &QAbstractButton::clicked, this, [this, selection = spec.selection] {
            if (appVM_) appVM_->setSidebarSelection(selection);
        });
        pinnedLayout->addWidget(row);
        rows_.push_back(row);
    }
    // The hosting row can be hidden from the sidebar.
    auto* nimbrost = rows_.back();
    nimbrost->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(nimbrost, &QWidget::customContextMenuRequested, this, [this, nimbrost](const QPoint& at) {
        QMenu menu(nimbrost);
        // Hiding the row that is currently selected would leave a selection with no visible row,
        // so it is cleared first. The setting is stored before the refresh, which reads it back.
        menu.addAction(QStringLiteral("Hide from Sidebar"), this, [this] {
            if (appVM_ && appVM_->sidebarSelection() == QMSidebarSelection::nimbrost())
                appVM_->setSidebarSelection(std::nullopt);
            settings_.set(false, showsNimbrostKey);
            refreshDestinations();
        });
        menu.exec(nimbrost->mapToGlobal(at));
    });
    layout->addWidget(pinned);

    // The tree gets its selection model from setModel, so this connection must come after that
    // call.
    connect(tree_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &QMSidebarView::listSelectionChanged);
    // A reset of the model empties the tree's selection, which is then put back from the view
    // model. The number of projects may also have changed, so the placeholder is checked too.
    connect(model_, &QAbstractItemModel::modelReset, this, [this] {
        syncSelectionFromState();
        refreshPlaceholder();
    });
    connect(&appVM, &QMAppViewModel::selectedSidebarItemsChanged, this, [this] {
        syncSelectionFromState();
        refreshDestinations();
    });
    // These signals can each change a badge. They share one signature, which is what lets the loop
    // connect them to the same slot.
    for (auto signal : {&QMAppViewModel::databasesChanged, &QMAppViewModel::dnsRunningChanged,
                        &QMAppViewModel::proxyRunningChanged, &QMAppViewModel::projectsChanged})
        connect(&appVM, signal, this, &QMSidebarView::refreshDestinations);
    connect(&appVM, &QMAppViewModel::projectsChanged, this, &QMSidebarView::refreshPlaceholder);
    connect(&appVM, &QMAppViewModel::projectAddFailed, this, &QMSidebarView::showAddError);
    connect(tree_, &QWidget::customContextMenuRequested, this, &QMSidebarView::showContextMenu);

    // The signals report only later changes, so the first state is filled in by hand.
    syncSelectionFromState();
    refreshDestinations();
    refreshPlaceholder();
}

QMSidebarView::~QMSidebarView() = default;

QTreeView* QMSidebarView::tree() const { return tree_; }

// Gives null for a kind that has no row. refreshDestinations uses the result unchecked, which
// holds as long as the kinds it asks for are in the constructor's table.
QMDestinationRow* QMSidebarView::destinationRow(QMSidebarSelection::Case which) const {
    for (auto* row : rows_)
        if (row->selection().kind == which) return row;
    return nullptr;
}

// A setting that was never stored counts as shown; once there is a value, that value decides.
bool QMSidebarView::showsNimbrost() const {
    auto value = settings_.object(showsNimbrostKey);
    return !value || settings_.boolForKey(showsNimbrostKey);
}

// Counts running databases and adds one each for DNS and the proxy: two running databases with DNS
// up and the proxy down give 3.
int QMSidebarView::runningServiceCount() const {
    if (!appVM_) return 0;
    int count = 0;
    for (const auto& database : appVM_->databases())
        if (database.status == QMDatabaseStatus::running) ++count;
    if (appVM_->dnsRunning()) ++count;
    if (appVM_->proxyRunning()) ++count;
    return count;
}

int QMSidebarView::domainCount() const {
    if (!appVM_) return 0;
    int count = 0;
    for (const auto& project : appVM_->projects())
        if (project.domain) ++count;
    return count;
}

// The count is kept because refreshes set off by other signals write the mail badge again.
void QMSidebarView::setUnreadMailCount(int count) {
    unreadMail_ = count;
    refreshDestinations();
}

// Recomputes highlights, badges and visibility from scratch, so any signal may call it in any
// order. With no selection every row loses its highlight.
void QMSidebarView::refreshDestinations() {
    if (!appVM_) return;
    const auto selection = appVM_->sidebarSelection();
    for (auto* row : rows_) row->setHighlighted(selection && *selection == row->selection());
    destinationRow(QMSidebarSelection::Case::services)->setBadge(runningServiceCount());
    destinationRow(QMSidebarSelection::Case::routing)->setBadge(domainCount());
    destinationRow(QMSidebarSelection::Case::mail)->setBadge(unreadMail_);
    const bool nimbrost = showsNimbrost();
    destinationRow(QMSidebarSelection::Case::nimbrost)->setVisible(nimbrost);
    nimbrostDivider_->setVisible(nimbrost);
}

// Creates, shows, hides and places the panel for an empty list. It can be called at any time: once
// the panel exists, later calls only change its visibility and geometry. A missing view model
// counts as an empty list.
void QMSidebarView::refreshPlaceholder() {
    const bool empty = !appVM_ || appVM_->projects().empty();
    if (!placeholder_) {
        // Made when the sidebar shows an empty list: a window that starts with
        // its projects never makes it (see showEvent).
        if (!empty || !isVisible()) return;
        // A child of the sidebar, not of the list: a list's own children are
        // missing from the accessibility tree, which shows its rows only.
        placeholder_ = new QMNoProjectsView([this] { requestNewProject(); }, [this] { chooseExistingProject(); }, this);
        placeholder_->setObjectName(QStringLiteral("noProjectsView"));
        // The panel's buttons add projects too, so they wait for the same settled state as the
        // entries of the Add menu. Doing this at creation covers each button once.
        if (appVM_)
            for (auto* button : placeholder_->findChildren<QAbstractButton*>())
                QMStateAction::enableOnceSettled(*appVM_, button);
    }
    placeholder_->setVisible(empty);
    if (empty) {
        // The panel takes the list's width and its preferred height, limited to the list, and is
        // centred. If it wants 180 and the list is 400 high, it starts at 110; if the list is only
        // 120 high, it is cut to 120 and starts at 0.
        const int width = tree_->viewport()->width();
        const int height = placeholder_->hasHeightForWidth() ? placeholder_->heightForWidth(width)
                                                             : placeholder_->sizeHint().height();
        // Within the list's area, as when it was the list's child.
        placeholder_->resize(width, std::min(std::max(height, placeholder_->minimumSizeHint().height()),
                                             std::max(tree_->viewport()->height(), 1)));
        // The panel is a child of the sidebar, so the position inside the list's viewport has to
        // be translated into the sidebar's coordinates.
        placeholder_->move(tree_->viewport()->mapTo(
            this, QPoint(0, std::max(0, (tree_->viewport()->height() - placeholder_->height()) / 2))));
        // The tree is a sibling of the panel and would otherwise be able to cover it.
        placeholder_->raise();
    }
}

// refreshPlaceholder makes no panel while the sidebar is hidden, so an empty list gets its panel
// here, at the first show.
void QMSidebarView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refreshPlaceholder();
}

void QMSidebarView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    refreshPlaceholder();
}

bool QMSidebarView::eventFilter(QObject* watched, QEvent* event) {
    // The placeholder lies over the list and follows its size.
    if (watched == tree_->viewport() && event->type() == QEvent::Resize) refreshPlaceholder();
    // The resize is only observed; passing the event on lets the viewport handle it as usual.
    return QWidget::eventFilter(watched, event);
}

// Copies the view model's selection into the tree. Entries that are not projects, and projects for
// which the model gives a negative row, are left out, so the tree may show fewer rows than are
// selected.
void QMSidebarView::syncSelectionFromState() {
    if (!appVM_) return;
    // Changing the tree's selection emits selectionChanged. The flag makes listSelectionChanged
    // ignore it; without it a partly shown selection would be written back to the view model as
    // the whole one.
    syncing_ = true;
    const auto shown = QMSidebarModel::listSelection(appVM_->selectedSidebarItems());
    QItemSelection selection;
    for (const auto& entry : shown)
        if (auto id = entry.projectIDIfProject())
            if (int row = model_->row(*id); row >= 0) selection.select(model_->index(row), model_->index(row));
    // The collected rows replace the old ones in one step; an empty selection clears the tree.
    tree_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    syncing_ = false;
    tree_->viewport()->update();
}

// Sends the user's selection to the view model and then compares what the view model holds with
// what was asked for. If they differ, for example because a group row was clicked and dropped from
// the set, the tree is put back to match.
void QMSidebarView::listSelectionChanged() {
    if (syncing_ || !appVM_) return;
    std::set<QMSidebarSelection> selection;
    for (const auto& index : tree_->selectionModel()->selectedIndexes()) {
        // Groups are never part of the stored selection; only project rows are passed on.
        if (index.data(QMSidebarModel::isGroupRole).toBool()) continue;
        if (auto id = QMUUID::parse(index.data(QMSidebarModel::idRole).toString().toStdString()))
            selection.insert(QMSidebarSelection::project(*id));
    }
    QMSidebarModel::applyListSelection(*appVM_, selection);
    // The list shows what the state holds (a destination keeps it empty).
    if (QMSidebarModel::listSelection(appVM_->selectedSidebarItems()) != selection) syncSelectionFromState();
}

// Tells whether moving these projects to the target would change nothing; an empty target means no
// group. With A in a group and B in none, the answer is false for that group and for no group, so
// both menu entries stay enabled. Without a view model it is true, which disables them.
bool QMSidebarView::allFiled(const std::vector<QMUUID>& ids, const std::optional<QMUUID>& target) const {
    if (!appVM_) return true;
    for (const auto& id : ids) {
        auto group = appVM_->group(id);
        std::optional<QMUUID> current = group ? std::optional<QMUUID>(group->id) : std::nullopt;
        if (current != target) return false;
    }
    return true;
}

void QMSidebarView::addMoveToGroupMenu(QMenu* menu, const std::vector<QMProject>& targets) {
    auto* move = menu->addMenu(QStringLiteral("Move to Group"));
    move->setObjectName(QStringLiteral("moveToGroupMenu"));
    // The actions run after this function has returned, so they hold copies of the ids and not
    // references to the projects.
    std::vector<QMUUID> ids;
    for (const auto& project : targets) ids.push_back(project.id);
    auto* none = move->addAction(QStringLiteral("None"), this, [this, ids] {
        if (appVM_) appVM_->fileProjects(ids, std::nullopt);
    });
    none->setEnabled(!allFiled(ids, std::nullopt));
    const auto& groups = appVM_->sidebarLayout().groups;
    if (!groups.empty()) {
        move->addSeparator();
        for (const auto& group : groups) {
            auto* item = move->addAction(qm::outside::menuText(group.name), this, [this, ids, id = group.id] {
                if (appVM_) appVM_->fileProjects(ids, id);
            });
            item->setEnabled(!allFiled(ids, group.id));
        }
    }
    move->addSeparator();
    // The same ids travel with the request and are filed once the new group has been named.
    move->addAction(QStringLiteral("New Group\u2026"), this, [this, ids] { requestNewGroup(ids); });
}

// Returns a menu owned by the given parent, or by the sidebar without one; showing it is up to the
// caller. Without a view model the menu is empty.
QMenu* QMSidebarView::projectMenu(const QMProject& project, QWidget* parent) {
    auto* menu = new QMenu(parent ? parent : this);
    menu->setObjectName(QStringLiteral("projectMenu"));
    qm::accessibility::nameMenu(menu, QStringLiteral("Actions for ") + QString::fromStdString(project.name));
    if (!appVM_) return menu;
    auto selected = appVM_->selectedProjects();
    // The menu covers the whole selection only if the clicked project belongs to it. With A and B
    // selected, a click on A acts on both, while a click on C acts on C alone and leaves the
    // selection as it is.
    const bool multiple = selected.size() > 1 && std::any_of(selected.begin(), selected.end(),
                                                             [&](const QMProject& p) { return p.id == project.id; });
    std::vector<QMProject> targets = multiple ? selected : std::vector<QMProject>{project};
    const auto count = static_cast<int>(targets.size());
    if (multiple) qm::accessibility::nameMenu(menu, QStringLiteral("Actions for %1 projects").arg(count));
    if (multiple) {
        auto* line = menu->addAction(QStringLiteral("%1 projects selected").arg(count));
        line->setEnabled(false);
    } else {
        // Renaming, locating and ejecting concern one folder, so they are offered for a single
        // project only. The project is copied into each action, since the row it came from may
        // change while the menu is open.
        menu->addAction(QStringLiteral("Rename\u2026"), this, [this, project] { requestRename(project); });
        if (appVM_->unreachableProjectIDs().count(project.id))
            menu->addAction(QStringLiteral("Locate Folder\u2026"), this, [this, project] {
                if (appVM_) QMLocateProject::run(project, *appVM_, {}, projectsFolder_, window());
            });
        // A project on a removable disk: its servers stop before the disk goes.
        if (auto volume = QMEjectGuard::removableVolume(project.path); volume && ejectVolume)
            menu->addAction(QStringLiteral("Eject \u201C") + qm::outside::menuText(volume->name) + QStringLiteral("\u201D\u2026"), this,
                            [this, volume = *volume] {
                                // The callback is tested when the menu is built, to decide whether
                                // the entry appears, and again here, because it is a member that
                                // may have changed by the time of the click.
                                if (ejectVolume) ejectVolume(volume.mountPoint, volume.name);
                            });
    }
    // One project that is not a favourite is enough to offer adding: with two favourites out of
    // three, the action sets the flag on all three. Removing is offered only when all are
    // favourites.
    bool allFavorites = true;
    for (const auto& p : targets)
        if (!appVM_->sidebarLayout().isFavorite(p.id)) {
            allFavorites = false;
            break;
        }
    std::vector<QMUUID> ids;
    for (const auto& p : targets) ids.push_back(p.id);
    menu->addAction(allFavorites ? QStringLiteral("Remove from Favorites") : QStringLiteral("Add to Favorites"), this,
                    [this, ids, flag = !allFavorites] {
                        if (appVM_) appVM_->setFavorite(ids, flag);
                    });
    addMoveToGroupMenu(menu, targets);
    menu->addSeparator();
    QMServerBatchButtons::addTo(menu, *appVM_, targets, QString());
    menu->addSeparator();
    auto* clean = menu->addAction(multiple ? QStringLiteral("Clean %1 Build Folder%2\u2026")
                                                 .arg(count)
                                                 .arg(count == 1 ? QString() : QStringLiteral("s"))
                                           : QStringLiteral("Clean Build Folder\u2026"),
                                  this, [this, targets] { confirmClean(targets); });
    // A build folder sweep reports progress while it runs, and no second one can be started from
    // this menu during that time.
    clean->setEnabled(!appVM_->buildFolderSweepProgress().has_value());
    menu->addSeparator();
    menu->addAction(multiple ? QStringLiteral("Remove %1 Project%2\u2026")
                                   .arg(count)
                                   .arg(count == 1 ? QString() : QStringLiteral("s"))
                             : QStringLiteral("Remove Project\u2026"),
                    this, [this, targets] { requestRemoval(targets); });
    return menu;
}

// Works like projectMenu for a group. The expansion state and the members are read once, when the
// menu is built, and decide its wording.
QMenu* QMSidebarView::groupMenu(const QMProjectGroup& group, QWidget* parent) {
    auto* menu = new QMenu(parent ? parent : this);
    menu->setObjectName(QStringLiteral("groupMenu"));
    qm::accessibility::nameMenu(menu, QStringLiteral("Actions for the group ") + QString::fromStdString(group.name));
    if (!appVM_) return menu;
    menu->addAction(QStringLiteral("Rename Group\u2026"), this, [this, group] { requestGroupRename(group); });
    menu->addAction(group.isExpanded ? QStringLiteral("Collapse Group") : QStringLiteral("Expand Group"), this,
                    [this, id = group.id, expanded = !group.isExpanded] {
                        if (appVM_) appVM_->setProjectGroup(id, expanded);
                    });
    menu->addSeparator();
    auto members = appVM_->projects(group);
    QMServerBatchButtons::addTo(menu, *appVM_, members, QStringLiteral(" in Group"));
    menu->addSeparator();
    // The label promises that projects stay only if the group has some. The action passes just the
    // group's id and asks for no project to be removed.
    menu->addAction(members.empty() ? QStringLiteral("Delete Group") : QStringLiteral("Delete Group, Keep Projects"),
                    this, [this, id = group.id] {
                        if (appVM_) appVM_->removeProjectGroup(id);
                    });
    return menu;
}

// The position is relative to the tree's viewport, for the row lookup as well as for placing the
// menu. Empty space below the rows opens no menu.
void QMSidebarView::showContextMenu(const QPoint& at) {
    auto index = tree_->indexAt(at);
    const auto* row = index.isValid() ? model_->item(index.row()) : nullptr;
    if (!row) return;
    QMenu* menu = nullptr;
    // A row holds either a group or a project. Whatever is not a group is read with std::get as a
    // project, which throws for any other kind, so a new kind of row needs its own branch here.
    if (auto* g = std::get_if<QMSidebarItem::Group>(&row->value))
        menu = groupMenu(g->_0, tree_);
    else
        menu = projectMenu(std::get<QMSidebarItem::Project>(row->value)._0, tree_);
    // popup returns at once, so the menu has to live on after this function and delete itself when
    // it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(tree_->viewport()->mapToGlobal(at));
}

// Takes a dialog made with new, which deletes itself on closing, so callers must not keep or
// delete it. A dialog still open from an earlier request is closed first. open does not block;
// results arrive through the dialog's own callbacks.
void QMSidebarView::present(QDialog* dialog) {
    if (presented_) presented_->close();
    presented_ = dialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

void QMSidebarView::requestRemoval(std::vector<QMProject> projects) {
    if (!appVM_ || projects.empty()) return;
    present(new QMRemoveProjectSheet(std::move(projects), *appVM_, this));
}

void QMSidebarView::requestRename(const QMProject& project) {
    if (!appVM_) return;
    auto* sheet = new QMRenameProjectSheet(project, *appVM_, this);
    // The rename outlives its sheet.
    sheet->setTaskKeeper([this](QMTask task) {
        // Finished tasks are dropped whenever a new one is kept, so the list does not grow with
        // every rename. Running ones stay, even after their sheet has closed.
        std::erase_if(tasks_, [](const QMTask& t) { return t.isFinished(); });
        tasks_.push_back(std::move(task));
    });
    present(sheet);
}

void QMSidebarView::requestNewGroup(std::vector<QMUUID> members) {
    // Replaced on every request, even by an empty list. Otherwise projects from a cancelled "Move
    // to Group" request would end up in the next group created.
    pendingGroupMembers_ = std::move(members);
    present(new QMProjectGroupSheet(std::nullopt, [this](const std::string& name) {
        if (!appVM_) return;
        // The group must exist before projects can be filed, since its id comes from the call that
        // adds it.
        auto group = appVM_->addProjectGroup(name);
        if (!pendingGroupMembers_.empty()) {
            appVM_->fileProjects(pendingGroupMembers_, group.id);
            pendingGroupMembers_.clear();
        }
    }, this));
}

void QMSidebarView::requestGroupRename(const QMProjectGroup& group) {
    // Only the id is kept for the callback, so the new name goes to the group with that id however
    // it has changed since the sheet opened.
    present(new QMProjectGroupSheet(group, [this, id = group.id](const std::string& name) {
        if (appVM_) appVM_->renameProjectGroup(id, name);
    }, this));
}

void QMSidebarView::requestNewProject() {
    // The sheet may be null, in which case there is nothing to show and a dialog that is already
    // open stays.
    if (appVM_)
        if (auto* sheet = QMNewProjectSheet::present(this, *appVM_)) present(sheet);
}

void QMSidebarView::showAddError(const QString& message) {
    auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Could Not Add Project"),
                                  QStringLiteral("Could Not Add Project"), QMessageBox::Ok, this);
    alert->setObjectName(QStringLiteral("addProjectAlert"));
    // A message box can read its text as markup, so the outside message is passed through rich
    // first.
    alert->setInformativeText(qm::outside::rich(message));
    present(alert);
}

// Opens the folder chooser without blocking and returns it; it deletes itself on closing, so the
// pointer is good only while it is open. It does not go through present, so it leaves an open
// sheet alone.
QFileDialog* QMSidebarView::chooseExistingProject() {
    auto* panel = new QFileDialog(this);
    panel->setObjectName(QStringLiteral("addExistingPanel"));
    panel->setOption(QFileDialog::DontUseNativeDialog, true);
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly, true);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setLabelText(QFileDialog::Accept, QStringLiteral("Add"));
    panel->setWindowTitle(QStringLiteral("Choose a Vapor project directory"));
    std::error_code error;
    auto start = projectsFolder_;
    // The error code form keeps a folder that cannot be checked from throwing; the chooser then
    // starts in its default place.
    if (!start.empty() && std::filesystem::exists(start, error)) panel->setDirectory(QString::fromStdString(start.string()));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(Qt::WindowModal);
    connect(panel, &QFileDialog::fileSelected, this, [this](const QString& folder) {
        if (!appVM_ || folder.isEmpty()) return;
        // A refusal is shown once the panel has gone.
        auto report = [self = QPointer<QMSidebarView>(this)](const std::string& message) {
            QMetaObject::invokeMethod(
                self, [self, message = QString::fromStdString(message)] { if (self) self->showAddError(message); },
                Qt::QueuedConnection);
        };
        QMStateAction::run(report, [&] { appVM_->addProject(folder.toStdString()); });
    });
    panel->open();
    return panel;
}

// Fills in the request with the settings the sidebar uses: the clean depth, servers stopped and
// success announced. An empty list asks for nothing.
void QMSidebarView::confirmClean(std::vector<QMProject> projects) {
    if (!appVM_ || projects.empty()) return;
    QMBuildFolderCleanRequest request;
    request.projects = std::move(projects);
    request.depth = QMBuildFolder::Depth::clean;
    request.stoppingServers = true;
    request.announcesSuccess = true;
    QMBuildFolderClean::confirm(this, *appVM_, std::move(request));
}
