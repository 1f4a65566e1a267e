// The sidebar, offscreen: its selection rules, drags through its model, its
// menus in single and multiple selection, its destination badges, and the
// "Could Not Add Project" alert with the owner's refusal.

#include "Services/Support/QMProjectsFolder.hpp"
#include "ViewModels/Sidebar/QMSidebarModel.hpp"
#include "Views/ProjectTabs/QMNewProjectSheet.hpp"
#include "Views/Sidebar/QMNoProjectsView.hpp"
#include "Views/Sidebar/QMProjectGroupSheet.hpp"
#include "Views/Sidebar/QMSidebarView.hpp"
#include "Views/Sidebar/QMSidebarWidgets.hpp"

#include "QMAppTestSupport.hpp"
#include "QMFakeBackend.hpp"
#include "QMMemoryPreferenceStore.hpp"
#include "../../ViewModels/QMAppViewModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <QAccessible>

#include <functional>

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QToolButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>

#include <map>

namespace {

namespace fs = std::filesystem;

// Five projects: a and b ungrouped, c in the open group G, d in the closed
// group H, e ungrouped and a favourite.
struct SidebarFixture {
    // The state and the settings are declared before the view, which uses both. Members are
    // destroyed in reverse order, so the view goes first.
    qmtest::AppStateFixture f;
    qmtest::MemoryPreferenceStore settings;
    QMProject a, b, c, d;
    QMUUID g, h;
    std::unique_ptr<QMSidebarView> view;

    // The order matters: the projects must be in the model before they are filed, the groups must
    // exist to supply their ids, and the view comes last so that it opens on the finished layout.
    SidebarFixture() {
        a = made("alpha", 8080);
        b = made("beta", 8081);
        c = made("gamma", 8082);
        d = made("delta", 8083);
        f.model->setProjects({a, b, c, d});
        g = f.model->addProjectGroup("G").id;
        h = f.model->addProjectGroup("H").id;
        f.model->fileProjects({c.id}, g);
        f.model->fileProjects({d.id}, h);
        f.model->setProjectGroup(h, false);
        view = std::make_unique<QMSidebarView>(*f.model, settings);
        // A fixed size and a shown window give the rows real rectangles, which the tests with
        // mouse clicks depend on.
        view->resize(260, 600);
        view->show();
    }
    // Creates the folder as well, so that a project counts as reachable until a test removes it.
    QMProject made(const std::string& name, std::int64_t port) {
        fs::create_directories(f.state / name);
        return qmtest::project(name, port, f.state / name);
    }
    QMSidebarModel& model() { return *view->model(); }
    // The rows as names, group rows in brackets.
    std::vector<std::string> rows() {
        // Lists what the model currently exposes, so the projects of a collapsed group do not
        // appear at all.
        std::vector<std::string> names;
        for (int r = 0; r < model().rowCount(); ++r) {
            auto index = model().index(r);
            auto name = index.data().toString().toStdString();
            names.push_back(index.data(QMSidebarModel::isGroupRole).toBool() ? "[" + name + "]" : name);
        }
        return names;
    }
    // Imitates a drag between top-level rows by passing the model its own mime data. toRow is the
    // gap before that row, counted while the dragged rows are still in place: in alpha, beta, [G],
    // gamma, [H], row 3 is the gap between [G] and gamma.
    void drag(std::set<int> rows, int toRow) {
        QModelIndexList indexes;
        for (int r : rows) indexes << model().index(r);
        // mimeData hands ownership to the caller, and dropMimeData only reads it, so the pointer
        // is released here.
        std::unique_ptr<QMimeData> data(model().mimeData(indexes));
        model().dropMimeData(data.get(), Qt::MoveAction, toRow, 0, {});
    }
    // Flattens a menu into comparable texts: a separator becomes "-", and a disabled entry gets "
    // (off)", so one comparison covers titles, order and enabled state.
    std::vector<std::string> menuTitles(QMenu* menu) {
        std::vector<std::string> titles;
        for (auto* action : menu->actions())
            titles.push_back(action->isSeparator() ? "-" : action->text().toStdString() + (action->isEnabled() ? "" : " (off)"));
        return titles;
    }
    // Returns null when no entry has that title. The submenu belongs to the menu it came from and
    // must not be used after that is gone.
    QMenu* submenu(QMenu* menu, const QString& title) {
        for (auto* action : menu->actions())
            if (action->text() == title) return action->menu();
        return nullptr;
    }
    fs::path sidebarFile() { return f.state / "sidebar.json"; }
};

using Rows = std::vector<std::string>;

}  // namespace

TEST(QMSidebarUITests, RowsFollowTheLayoutAndGroupRowsAreNeverSelected) {
    SidebarFixture s;
    // delta is missing because its group H is closed; alpha and beta come before the groups.
    EXPECT_EQ(s.rows(), (Rows{"alpha", "beta", "[G]", "gamma", "[H]"}));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(s.view->tree())->text(QAccessible::Name), "Projects");
    // Row 3 is gamma, inside G and indented by 18; row 0 is alpha, ungrouped and not indented.
    EXPECT_EQ(s.model().index(3).data(QMSidebarModel::indentRole).toInt(), 18);
    EXPECT_EQ(s.model().index(0).data(QMSidebarModel::indentRole).toInt(), 0);
    // Row 2 is [G]: it cannot be selected but can be dragged, since groups are reordered by
    // dragging their row.
    EXPECT_FALSE(s.model().flags(s.model().index(2)) & Qt::ItemIsSelectable);
    EXPECT_TRUE(s.model().flags(s.model().index(2)) & Qt::ItemIsDragEnabled);
    // The count on [H] is 1 although its only project has no row, so it comes from the group and
    // not from the visible rows.
    EXPECT_EQ(s.model().index(4).data(QMSidebarModel::countRole).toInt(), 1);

    // Selecting everything in the list selects the projects only.
    s.view->tree()->selectAll();
    EXPECT_EQ(s.f.model->selectedSidebarItems(),
              (QMSidebarSelectionSet{QMSidebarSelection::project(s.a.id), QMSidebarSelection::project(s.b.id),
                                     QMSidebarSelection::project(s.c.id)}));
    // The single selection is empty as soon as several items are selected; only the set holds
    // them.
    EXPECT_FALSE(s.f.model->sidebarSelection().has_value());
}

// Clicking a group row, or its chevron to collapse the group, keeps the
// selected project: the detail column stays on it.
TEST(QMSidebarUITests, ClicksOnAGroupRowKeepTheSelectedProject) {
    SidebarFixture s;
    s.f.model->setSelectedSidebarItems({QMSidebarSelection::project(s.c.id)});
    auto* tree = s.view->tree();
    // Computed anew on each call, because a row's position can change when the list does.
    const auto groupRow = [&] { return tree->visualRect(s.model().index(s.model().row(s.g))); };
    // An empty rectangle would send the clicks beside the row, and the checks that the selection
    // is unchanged would then pass without testing anything.
    ASSERT_FALSE(groupRow().isEmpty());

    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, groupRow().center());
    EXPECT_EQ(s.f.model->sidebarSelection(), QMSidebarSelection::project(s.c.id));

    // The chevron collapses the group; gamma is hidden but stays selected.
    const QRect chevron = QMSidebarDelegate::chevronRect(groupRow());
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, chevron.center());
    // G was added first and is therefore groups[0].
    ASSERT_TRUE(qmtest::runUntil([&] { return !s.f.model->sidebarLayout().groups[0].isExpanded; }));
    EXPECT_EQ(s.rows(), (Rows{"alpha", "beta", "[G]", "[H]"}));
    // The selection is kept by project id in the state, so it survives the loss of its row in the
    // list.
    EXPECT_EQ(s.f.model->sidebarSelection(), QMSidebarSelection::project(s.c.id));

    // A click on a project row still selects it.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(s.model().index(0)).center());
    EXPECT_EQ(s.f.model->sidebarSelection(), QMSidebarSelection::project(s.a.id));
}

// "New Vapor Project…" opens the new-project sheet itself, with no stand-in.
TEST(QMSidebarUITests, NewVaporProjectOpensTheNewProjectSheet) {
    SidebarFixture s;
    s.view->requestNewProject();
    ASSERT_TRUE(s.view->presented());
    // The cast checks the actual class, so another kind of sheet in the same place would fail.
    EXPECT_TRUE(qobject_cast<QMNewProjectSheet*>(s.view->presented()));
    s.view->presented()->reject();
}

// "Add Existing Project…" starts in the projects folder without being told.
TEST(QMSidebarUITests, TheExistingProjectPanelStartsInTheProjectsFolder) {
    SidebarFixture s;
    EXPECT_EQ(s.view->projectsFolder(), QMProjectsFolder::url());
    qmtest::TempDir folder;
    s.view->setProjectsFolder(folder.path());
    // Held in a QPointer, which turns null if the panel is deleted, so the test never keeps a
    // dangling pointer to it.
    QPointer<QFileDialog> panel = s.view->chooseExistingProject();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->directory().absolutePath().toStdString(), folder.path().string());
    panel->reject();
}

// Destinations and list rows share one selection in the state but live in separate widgets, so a
// change on one side must update the other without echoing back.
TEST(QMSidebarUITests, ADestinationSurvivesAnEmptyListSelectionAndAProjectClickReplacesIt) {
    SidebarFixture s;
    auto* mail = s.view->destinationRow(QMSidebarSelection::Case::mail);
    mail->click();
    EXPECT_EQ(s.f.model->sidebarSelection(), QMSidebarSelection::mail());
    EXPECT_TRUE(mail->isHighlighted());
    // The list has nothing selected while Mail is open. Clearing it once more must not be taken as
    // a wish to leave Mail.
    s.view->tree()->clearSelection();
    EXPECT_EQ(s.f.model->sidebarSelection(), QMSidebarSelection::mail());

    // Selecting row 1 in the tree's own selection model goes from view to state; beta replaces
    // Mail there, and Mail loses its highlight.
    s.view->tree()->selectionModel()->select(s.model().index(1), QItemSelectionModel::ClearAndSelect);
    EXPECT_EQ(s.f.model->sidebarSelection(), QMSidebarSelection::project(s.b.id));
    EXPECT_FALSE(mail->isHighlighted());
    // Without a destination, an empty list selection empties the state's.
    s.view->tree()->clearSelection();
    EXPECT_TRUE(s.f.model->selectedSidebarItems().empty());

    // Two projects, then Mail: Mail alone.
    s.f.model->setSelectedSidebarItems({QMSidebarSelection::project(s.a.id), QMSidebarSelection::project(s.b.id)});
    // The opposite direction: the set was written to the state, and the tree has to select the two
    // matching rows.
    EXPECT_EQ(s.view->tree()->selectionModel()->selectedIndexes().size(), 2);
    mail->click();
    EXPECT_EQ(s.f.model->selectedSidebarItems(), QMSidebarSelectionSet{QMSidebarSelection::mail()});
    EXPECT_TRUE(s.view->tree()->selectionModel()->selectedIndexes().isEmpty());
}

TEST(QMSidebarUITests, DragsFileUngroupAndClampGroupsAndSaveOnlyChanges) {
    struct Case {
        const char* what;
        std::set<int> rows;
        int to;
        Rows expected;
        bool hExpanded;
    };
    // Rows before each drag are 0 alpha, 1 beta, 2 [G], 3 gamma, 4 [H]. Dropping 0 at 3 puts alpha
    // directly under [G], so it becomes G's first project. Dropping 3 at 0 takes gamma out of G.
    // Dropping 4 at 3 would split G, so H moves to the boundary before [G] instead. Dropping 1 at
    // 5 lands under the closed H, where beta joins without getting a row.
    const Case cases[] = {
        {"a project dropped under a group row joins that group", {0}, 3, {"beta", "[G]", "alpha", "gamma", "[H]"}, false},
        {"a grouped project dropped above the first group leaves it", {3}, 0, {"gamma", "alpha", "beta", "[G]", "[H]"},
         false},
        {"a group dropped inside another group lands on a group boundary", {4}, 3,
         {"alpha", "beta", "[H]", "[G]", "gamma"}, false},
        {"a project dropped under a closed group joins it hidden", {1}, 5, {"alpha", "[G]", "gamma", "[H]"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each case, because the row numbers in the table only hold for the
        // initial layout.
        SidebarFixture s;
        s.drag(c.rows, c.to);
        EXPECT_EQ(s.rows(), c.expected);
        // H is looked up by id, since the third case moves it in front of G.
        auto h = std::find_if(s.f.model->sidebarLayout().groups.begin(), s.f.model->sidebarLayout().groups.end(),
                              [&](const auto& group) { return group.id == s.h; });
        ASSERT_NE(h, s.f.model->sidebarLayout().groups.end());
        EXPECT_EQ(h->isExpanded, c.hExpanded);
        // What was dragged is stored.
        QMSidebarLayoutStore store(s.f.state.path());
        // Reads the layout back through a second store on the same folder, so the comparison is
        // with the file and not with anything held in memory.
        EXPECT_EQ(store.load(), s.f.model->sidebarLayout());
    }
    // The hidden project of the closed group is still in it.
    SidebarFixture s;
    s.drag({1}, 5);
    EXPECT_EQ(s.f.model->group(s.b.id)->id, s.h);

    // A drag that changes nothing writes nothing.
    fs::remove(s.sidebarFile());
    // Gaps 0 and 1 are the ones directly before and after alpha, so both drops leave it where it
    // was.
    s.drag({0}, 0);
    s.drag({0}, 1);
    EXPECT_FALSE(fs::exists(s.sidebarFile()));
}

TEST(QMSidebarUITests, ProjectMenuActsOnTheProjectOrOnTheWholeSelection) {
    SidebarFixture s;
    // alpha becomes a favourite so that the later selection of three is mixed; a mixed selection
    // still offers "Add to Favorites".
    s.f.model->setFavorite({s.a.id}, true);
    // Right-clicking a project outside a multiple selection acts on it alone.
    s.f.model->setSelectedSidebarItems({QMSidebarSelection::project(s.a.id), QMSidebarSelection::project(s.c.id)});
    // beta is not in the selection of alpha and gamma, so the menu must be in its singular form
    // and apply to beta alone.
    std::unique_ptr<QMenu> single(s.view->projectMenu(s.b));
    EXPECT_EQ(s.menuTitles(single.get()),
              (Rows{"Rename\u2026", "Add to Favorites", "Move to Group", "-", "Start", "-", "Clean Build Folder\u2026",
                    "-", "Remove Project\u2026"}));
    // "None" is disabled because beta is already ungrouped; the entry for the current place is
    // switched off.
    EXPECT_EQ(s.menuTitles(s.submenu(single.get(), "Move to Group")),
              (Rows{"None (off)", "-", "G", "H", "-", "New Group\u2026"}));

    // Inside the selection: the counted forms and no Rename.
    s.f.model->setSelectedSidebarItems({QMSidebarSelection::project(s.a.id), QMSidebarSelection::project(s.b.id),
                                        QMSidebarSelection::project(s.c.id)});
    // The same project, now part of the selection, so the menu covers all three. The disabled
    // first line states the count, which moves the favourites entry to index 1.
    std::unique_ptr<QMenu> multiple(s.view->projectMenu(s.b));
    EXPECT_EQ(s.menuTitles(multiple.get()),
              (Rows{"3 projects selected (off)", "Add to Favorites", "Move to Group", "-", "Start 3 Projects", "-",
                    "Clean 3 Build Folders\u2026", "-", "Remove 3 Projects\u2026"}));
    // A mixed selection enables every target.
    EXPECT_EQ(s.menuTitles(s.submenu(multiple.get(), "Move to Group")),
              (Rows{"None", "-", "G", "H", "-", "New Group\u2026"}));
    // "Add to Favorites" marks them all; then the menu offers the opposite.
    multiple->actions()[1]->trigger();
    // Built anew because a menu's titles describe the state at the time it was made. With all
    // three projects marked, the entry turns into its opposite.
    std::unique_ptr<QMenu> again(s.view->projectMenu(s.a));
    EXPECT_EQ(again->actions()[1]->text(), "Remove from Favorites");

    // A sweep disables cleaning; an unreachable folder offers Locate.
    s.f.model->setBuildFolderSweepProgress(QMSweepProgress{0, 1, ""});
    // The folder is removed and the id is reported as unreachable. The menu then adds "Locate
    // Folder…", while the running sweep disables only the cleaning entry.
    fs::remove_all(s.d.path);
    s.f.model->setUnreachableProjectIDs({s.d.id});
    s.f.model->setSelectedSidebarItems({});
    std::unique_ptr<QMenu> lost(s.view->projectMenu(s.d));
    EXPECT_EQ(s.menuTitles(lost.get()),
              (Rows{"Rename\u2026", "Locate Folder\u2026", "Add to Favorites", "Move to Group", "-", "Start", "-",
                    "Clean Build Folder\u2026 (off)", "-", "Remove Project\u2026"}));
    // delta is in H, so this time H is disabled and "None" is available.
    EXPECT_EQ(s.menuTitles(s.submenu(lost.get(), "Move to Group")),
              (Rows{"None", "-", "G", "H (off)", "-", "New Group\u2026"}));
}

TEST(QMSidebarUITests, GroupMenuAndNewGroupFromMoveToGroup) {
    SidebarFixture s;
    const auto& groups = s.f.model->sidebarLayout().groups;
    // groups[1] is H, which is closed and holds one project: hence "Expand Group" and "Start 1
    // Project in Group".
    std::unique_ptr<QMenu> menu(s.view->groupMenu(groups[1]));
    EXPECT_EQ(s.menuTitles(menu.get()),
              (Rows{"Rename Group\u2026", "Expand Group", "-", "Start 1 Project in Group", "-",
                    "Delete Group, Keep Projects"}));
    auto empty = s.f.model->addProjectGroup("Empty");
    std::unique_ptr<QMenu> none(s.view->groupMenu(empty));
    // An empty group has nothing to start, so two separators follow each other in the action list;
    // QMenu collapses adjacent ones by default when it draws them. The delete entry also drops
    // "Keep Projects".
    EXPECT_EQ(s.menuTitles(none.get()), (Rows{"Rename Group\u2026", "Collapse Group", "-", "-", "Delete Group"}));

    // "New Group…" from Move to Group files the targets into the new group.
    std::unique_ptr<QMenu> project(s.view->projectMenu(s.a));
    auto* move = s.submenu(project.get(), "Move to Group");
    // "New Group…" is the last entry of the submenu. It only opens the sheet; alpha is filed when
    // the sheet is confirmed.
    move->actions().back()->trigger();
    auto* sheet = qobject_cast<QMSheet*>(s.view->presented());
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->headline()->text(), "New Group");
    auto* field = sheet->findChild<QLineEdit*>("groupNameField");
    field->setText("  Clients  ");
    sheet->confirmButton()->click();
    // alpha is now in a group named "Clients", without the spaces typed around it, which shows
    // that both steps ran: creating the group and filing the target.
    auto group = s.f.model->group(s.a.id);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->name, "Clients");
    EXPECT_TRUE(group->isExpanded);

    // Deleting a group keeps its projects, at the end of the ungrouped ones.
    std::unique_ptr<QMenu> clients(s.view->groupMenu(*group));
    // Deleting is the last entry and takes effect at once, without a question.
    clients->actions().back()->trigger();
    EXPECT_FALSE(s.f.model->group(s.a.id).has_value());
    // alpha used to be the first row. Returned to the end of the ungrouped projects, it leaves
    // beta in front.
    EXPECT_EQ(s.rows().front(), "beta");
}

TEST(QMSidebarUITests, DestinationBadgesCountRunningServicesDomainsAndMail) {
    SidebarFixture s;
    auto* services = s.view->destinationRow(QMSidebarSelection::Case::services);
    auto* routing = s.view->destinationRow(QMSidebarSelection::Case::routing);
    auto* mail = s.view->destinationRow(QMSidebarSelection::Case::mail);
    EXPECT_EQ(services->badge(), 0);
    EXPECT_EQ(routing->badge(), 0);
    s.f.model->setDatabases({qmtest::database("shop", QMDatabaseType::postgresql, QMDatabaseStatus::running),
                             qmtest::database("next", QMDatabaseType::postgresql, QMDatabaseStatus::starting)});
    s.f.model->setDnsRunning(true);
    s.f.model->setProxyRunning(false);
    // The running database and the DNS service make 2; the database that is still starting and the
    // stopped proxy add nothing.
    EXPECT_EQ(services->badge(), 2);
    auto list = s.f.model->projects();
    list[0].domain = QMDomain{QMUUID::random(), "alpha.test", 8080, false};
    list[1].domain = QMDomain{QMUUID::random(), "beta.test", 8081, true};
    s.f.model->setProjects(list);
    // The two domains differ in their last field, false and true, and both are counted, so the
    // badge follows the number of domains and not that flag.
    EXPECT_EQ(routing->badge(), 2);
    list[1].domain.reset();
    s.f.model->setProjects(list);
    EXPECT_EQ(routing->badge(), 1);
    // The unread count is given to the view from outside, unlike the other two badges, which
    // follow the state.
    s.view->setUnreadMailCount(3);
    EXPECT_EQ(mail->badge(), 3);
    s.view->setUnreadMailCount(0);
    EXPECT_EQ(mail->badge(), 0);

    // Hiding the hosting row clears its selection and is remembered.
    auto* nimbrost = s.view->destinationRow(QMSidebarSelection::Case::nimbrost);
    EXPECT_TRUE(nimbrost->isVisible());
    s.settings.set(false, QMSidebarView::showsNimbrostKey);
    // A second view on the same settings has to start with the row hidden, which shows that the
    // choice is read from the store. The backups row must not be affected.
    QMSidebarView again(*s.f.model, s.settings);
    again.show();
    EXPECT_FALSE(again.destinationRow(QMSidebarSelection::Case::nimbrost)->isVisible());
    EXPECT_TRUE(again.destinationRow(QMSidebarSelection::Case::backups)->isVisible());
}

TEST(QMSidebarUITests, PlaceholderWhileEmptyAndTheOwnersRefusalInTheAlert) {
    qmtest::AppStateFixture f;
    qmtest::MemoryPreferenceStore settings;
    auto backend = std::make_shared<QMFakeBackend>();
    // Only adding a project is refused, so connecting succeeds and the list stays empty.
    backend->answer = [](const QMDaemonCommand& command) {
        if (std::holds_alternative<QMDaemonCommand::AddProject>(command.value))
            return QMDaemonResult::failure(QMDaemonError::operationFailed("The folder is on a volume the daemon cannot read."));
        return QMDaemonResult::ok();
    };
    qmtest::runOnGui(f.model->connectToDaemon(backend));
    QMSidebarView view(*f.model, settings);
    view.resize(260, 600);
    view.show();
    EXPECT_TRUE(view.placeholder()->isVisible());
    // Its buttons are in the accessibility tree, below the sidebar.
    QStringList reachable;
    // Walks the accessibility tree and collects the names of its buttons. It is a std::function
    // because the lambda calls itself. The depth limit of 12 bounds the recursion, and a null
    // child ends its branch.
    std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* node, int depth) {
        if (!node || depth > 12) return;
        if (node->role() == QAccessible::Button) reachable << node->text(QAccessible::Name);
        for (int i = 0; i < node->childCount(); ++i) walk(node->child(i), depth + 1);
    };
    walk(QAccessible::queryAccessibleInterface(&view), 0);
    EXPECT_TRUE(reachable.contains(QStringLiteral("New Project\u2026"))) << reachable.join(", ").toStdString();
    EXPECT_TRUE(reachable.contains(QStringLiteral("Add Existing\u2026"))) << reachable.join(", ").toStdString();

    // The panel chooses a real Vapor package; the owner refuses it.
    auto folder = f.state / "hello";
    // A real package is needed here: a folder without one is refused before the daemon is asked,
    // and the daemon's own message would never appear.
    fs::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder, fs::copy_options::recursive);
    auto* panel = view.chooseExistingProject();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->labelText(QFileDialog::Accept), "Add");
    // Emits the panel's signal directly, as if the user had chosen the folder, then closes the
    // panel without a choice of its own.
    panel->fileSelected(QString::fromStdString(folder.string()));
    panel->close();
    // The refusal comes back later, so the wait lasts until the presented window is a message box;
    // the null check covers the time in between.
    ASSERT_TRUE(qmtest::runUntil([&] { return qobject_cast<QMessageBox*>(view.presented()) != nullptr; }));
    auto* alert = qobject_cast<QMessageBox*>(view.presented());
    EXPECT_EQ(alert->text(), "Could Not Add Project");
    EXPECT_EQ(qmtest::shownText(alert->informativeText()), "The folder is on a volume the daemon cannot read.");
    // A refused project must not remain in the list.
    EXPECT_TRUE(f.model->projects().empty());

    // A folder that is not a package is refused here, with the same alert.
    alert->close();
    fs::create_directories(f.state / "empty");
    view.chooseExistingProject()->fileSelected(QString::fromStdString((f.state / "empty").string()));
    // The comparison with the first alert makes sure that a new one is awaited and that the one
    // just closed does not end the wait.
    ASSERT_TRUE(qmtest::runUntil([&] {
        auto* shown = qobject_cast<QMessageBox*>(view.presented());
        return shown && shown != alert;
    }));
}

TEST(QMSidebarUITests, RowTextsFollowTheServerAndTheFolder) {
    QMProject p;
    p.port = 8080;
    p.name = "shop";
    using S = QMServerStatus;
    using Folder = QMProjectReachability::Status;
    // The time is taken once and passed in, so elapsed times are exact: a build started 75 seconds
    // earlier reads 1:15 however slowly the test runs.
    const auto now = qm::date::now();
    struct Case {
        S status;
        Folder folder;
        std::optional<std::string> error;
        std::optional<QMDate> buildStartedAt;
        std::string text, help;
    };
    // The order of precedence: a folder problem shows only while the server is stopped or failed,
    // and there it hides even the error "boom". While the server is starting or running, a missing
    // folder is not mentioned. A failure without a message falls back to "Failed", and a build
    // without a start time shows an ellipsis in place of the clock.
    const Case cases[] = {
        {S::stopped, Folder::reachable(), {}, {}, ":8080", "Stopped"},
        {S::stopped, Folder::missing(), {}, {}, ":8080 \u00B7 Missing", "Stopped \u2014 the project folder is missing"},
        {S::error, Folder::volumeUnmounted("Work"), "boom", {}, ":8080 \u00B7 Disconnected",
         "Stopped \u2014 \u201CWork\u201D isn\u2019t connected"},
        {S::error, Folder::reachable(), "fatalError", {}, ":8080 \u00B7 Failed", "fatalError"},
        {S::error, Folder::reachable(), {}, {}, ":8080 \u00B7 Failed", "Failed"},
        {S::starting, Folder::missing(), {}, {}, ":8080 \u00B7 Starting\u2026", "Starting\u2026"},
        {S::building, Folder::reachable(), {}, {}, ":8080 \u00B7 Building\u2026", "Building\u2026"},
        {S::building, Folder::reachable(), {}, now - std::chrono::seconds(75), ":8080 \u00B7 Building 1:15",
         "Building\u2026"},
        {S::running, Folder::missing(), {}, {}, ":8080", "Running on port 8080"},
        {S::stopping, Folder::reachable(), {}, {}, ":8080 \u00B7 Stopping\u2026", "Stopping\u2026"},
    };
    for (const auto& c : cases) {
        QMProjectRowStatus status;
        status.status = c.status;
        status.errorMessage = c.error;
        status.buildStartedAt = c.buildStartedAt;
        EXPECT_EQ(QMSidebarModel::statusText(p, status, c.folder, now), c.text);
        EXPECT_EQ(QMSidebarModel::statusHelp(p, status, c.folder), c.help);
    }
    QMProjectRowStatus building;
    building.status = S::building;
    building.buildExplanation = "First build \u2014 this can take a few minutes";
    // The help has two lines: a headline and the explanation. Once progress is known, "Compiling
    // 12/40" replaces "Building…" as the headline and the explanation stays below.
    EXPECT_EQ(QMSidebarModel::statusHelp(p, building, Folder::reachable()),
              "Building\u2026\nFirst build \u2014 this can take a few minutes");
    building.buildProgress = "Compiling 12/40";
    building.buildExplanation = "The first build fetches every dependency.";
    EXPECT_EQ(QMSidebarModel::statusHelp(p, building, Folder::reachable()),
              "Compiling 12/40\nThe first build fetches every dependency.");
}

TEST(QMSidebarUITests, NothingCanBeAddedBeforeItIsSettledWhoRunsTheServices) {
    qmtest::AppStateFixture f;
    qmtest::MemoryPreferenceStore settings;
    // Start-up has not settled the owner yet: the state owns nothing and
    // observes nobody.
    f.model->setOwnsConfiguration(false);
    QMSidebarView view(*f.model, settings);
    view.resize(260, 600);
    view.show();
    std::map<QString, QAction*> actions;
    // Looking up a title that does not exist yields a null pointer, which the assertion below
    // catches before the actions are used.
    for (auto* action : view.addButton()->menu()->actions()) actions[action->text()] = action;
    auto* addExisting = actions[QStringLiteral("Add Existing Project\u2026")];
    auto* newProject = actions[QStringLiteral("New Vapor Project\u2026")];
    ASSERT_TRUE(addExisting && newProject);
    const auto buttons = view.placeholder()->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 2);
    // Checks both ways: while adding is off, each entry is disabled and its tooltip gives the
    // reason; once it is on, the tooltip must no longer be that reason.
    auto offWithReason = [&](bool off) {
        const QString reason = QString::fromUtf8(QMProjectError::notSettledText);
        for (QAction* action : {addExisting, newProject}) {
            EXPECT_EQ(action->isEnabled(), !off) << action->text().toStdString();
            EXPECT_EQ(action->toolTip() == reason, off) << action->text().toStdString();
        }
        for (auto* button : buttons) {
            EXPECT_EQ(button->isEnabled(), !off) << button->text().toStdString();
            EXPECT_EQ(button->toolTip() == reason, off) << button->text().toStdString();
        }
    };
    offWithReason(true);
    // QMenu does not show the tooltips of its actions unless this is switched on, so without it
    // the reason would be set but never seen.
    EXPECT_TRUE(view.addButton()->menu()->toolTipsVisible());
    // Groups live in the sidebar's own file: they stay available.
    EXPECT_TRUE(actions[QStringLiteral("New Group\u2026")]->isEnabled());

    // Settled: this process runs the services.
    f.model->setOwnsConfiguration(true);
    // The same action and button objects are checked again, so the view has to update them in
    // place when the owner is settled.
    offWithReason(false);
}

// A list that starts with projects has no placeholder until it first empties;
// the placeholder then made is shown and follows who runs the services.
TEST(QMSidebarUITests, ThePlaceholderMadeWhenTheListEmptiesKeepsTheAddRules) {
    SidebarFixture s;
    // The fixture starts with projects, so no placeholder has been made yet.
    EXPECT_EQ(s.view->placeholder(), nullptr);
    // Ownership is withdrawn before the list empties, so the placeholder is created while adding
    // is off and must start disabled, without a change of owner to tell it so.
    s.f.model->setOwnsConfiguration(false);
    s.f.model->setProjects({});
    ASSERT_NE(s.view->placeholder(), nullptr);
    EXPECT_TRUE(s.view->placeholder()->isVisible());
    const auto buttons = s.view->placeholder()->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 2);
    for (auto* button : buttons) EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
    // The later change must also reach buttons that were made after the view itself.
    s.f.model->setOwnsConfiguration(true);
    for (auto* button : buttons) EXPECT_TRUE(button->isEnabled()) << button->text().toStdString();

    s.f.model->setProjects({s.a});
    // With a project back in the list the placeholder is hidden but still exists, as the call
    // through its pointer requires.
    EXPECT_FALSE(s.view->placeholder()->isVisible());
}

// A building project's row reads its server model's build: the elapsed time
// from the build's start, the progress and the slow-build note in its help,
// and it is redrawn every second while it counts.
TEST(QMSidebarUITests, ABuildingRowCountsUpAndExplainsTheBuild) {
    SidebarFixture s;
    auto backend = std::make_shared<QMFakeBackend>(QMAppBackend::Form::daemon);
    // The daemon reports the same projects the fixture made, so alpha keeps its id and row after
    // connecting.
    backend->status.projects = s.f.model->projects();
    qmtest::runOnGui(s.f.model->connectToDaemon(backend));
    auto* server = s.f.model->serverViewModel(s.a);
    EXPECT_FALSE(s.model().isTicking());
    qmtest::runOnGui(server->start(s.a));
    ASSERT_TRUE(server->buildStartedAt().has_value());
    // The server model reads its stage from the console: this compile line makes it report
    // building and gives it the progress shown in the row's help.
    server->appendConsole("[1/12] Compiling App routes.swift");
    ASSERT_EQ(server->status(), QMServerStatus::building);

    auto index = s.model().index(s.model().row(s.a.id));
    const auto text = index.data(QMSidebarModel::statusTextRole).toString().toStdString();
    // Matches only the beginning, "Building 0:0", which holds for the first ten seconds of a
    // build, so a slow start does not break the check.
    EXPECT_EQ(text.rfind(":8080 \u00B7 Building 0:0", 0), 0u) << text;
    // A folder without a build record is a first build.
    EXPECT_EQ(qmtest::shownText(index.data(Qt::ToolTipRole).toString()).toStdString(),
              server->buildProgress() + "\nFirst build \u2014 this can take a few minutes");
    EXPECT_FALSE(server->buildProgress().empty());
    EXPECT_TRUE(s.model().isTicking());

    // The spy is attached once the build is already counting, so what it records comes from the
    // redraws and not from the start of the build.
    QSignalSpy redrawn(&s.model(), &QAbstractItemModel::dataChanged);
    // Three seconds leave room for at least one redraw at the interval of a second.
    ASSERT_TRUE(qmtest::runUntil([&] { return redrawn.count() > 0; }, std::chrono::milliseconds(3000)));
    // The first argument of dataChanged is the top-left index: the redraw has to begin at the
    // building project's row.
    EXPECT_EQ(redrawn.first().at(0).value<QModelIndex>().row(), index.row());

    // Running: the port alone, and the redraw stops.
    server->appendConsole("[ NOTICE ] Server started on http://127.0.0.1:8080");
    ASSERT_EQ(server->status(), QMServerStatus::running);
    EXPECT_EQ(index.data(QMSidebarModel::statusTextRole).toString(), QStringLiteral(":8080"));
    // The ticking must end with the build, or the list would go on redrawing with nothing left to
    // count.
    EXPECT_FALSE(s.model().isTicking());
}
