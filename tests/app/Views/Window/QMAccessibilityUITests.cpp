// What assistive technology reads, through QAccessible offscreen: the menus
// of the sidebar's Add button and of the rows' Actions buttons found below
// their buttons and named, the rows' context menus named, the table
// browser's cell editor named by its column, and the Settings window gone
// from the tree once it is closed.

#include "Services/Databases/Tools/QMDatabaseQuery.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Databases/QMDatabaseBrowserModel.hpp"
#include "ViewModels/Databases/QMKitWork.hpp"
#include "Views/Databases/QMDatabaseBrowserSheet.hpp"
#include "Views/Databases/QMDatabaseRow.hpp"
#include "Views/Settings/QMSettingsWindow.hpp"
#include "Views/Sidebar/QMSidebarView.hpp"
#include "Views/Widgets/QMMenuAccessible.hpp"
#include "Views/Window/QMAppWindows.hpp"

#include "../../ViewModels/QMAppViewModelTestSupport.hpp"
#include "QMAppTestSupport.hpp"
#include "QMMemoryPreferenceStore.hpp"
#include "QMTestSupport.hpp"

#include <QAccessible>
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QTableView>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>

namespace {

namespace fs = std::filesystem;

QString nameOf(QAccessibleInterface* node) { return node ? node->text(QAccessible::Name) : QString(); }
std::string said(QAccessibleInterface* node) { return nameOf(node).toStdString(); }

// The first node below `root` (depth first) that `match` takes.
QAccessibleInterface* findBelow(QAccessibleInterface* root, const std::function<bool(QAccessibleInterface*)>& match,
                                int depth = 0) {
    if (!root || depth > 24) return nullptr;
    for (int i = 0; i < root->childCount(); ++i) {
        QAccessibleInterface* child = root->child(i);
        if (!child) continue;
        if (match(child)) return child;
        if (auto* found = findBelow(child, match, depth + 1)) return found;
    }
    return nullptr;
}

// The names of a menu's entries, separators left out; an entry without a
// name is told as "<unnamed>".
QStringList entryNames(QAccessibleInterface* menu) {
    QStringList names;
    for (int i = 0; menu && i < menu->childCount(); ++i) {
        QAccessibleInterface* entry = menu->child(i);
        if (!entry || entry->role() == QAccessible::Separator) continue;
        const QString name = nameOf(entry);
        names << (name.isEmpty() ? QStringLiteral("<unnamed>") : name);
    }
    return names;
}

// The menu a reader walking down from `window` finds below the button named
// `button`: its name, and its entries' names.
struct FoundMenu {
    QString name;
    QStringList entries;
};
std::optional<FoundMenu> menuBelowButton(QWidget* window, const QString& button) {
    auto* node = findBelow(QAccessible::queryAccessibleInterface(window), [&](QAccessibleInterface* candidate) {
        return candidate->role() == QAccessible::ButtonMenu && nameOf(candidate) == button;
    });
    if (!node) return std::nullopt;
    EXPECT_TRUE(node->state().hasPopup) << button.toStdString();
    EXPECT_TRUE(node->actionInterface() &&
                node->actionInterface()->actionNames().contains(QAccessibleActionInterface::showMenuAction()))
        << button.toStdString();
    if (node->childCount() != 1 || !node->child(0) || node->child(0)->role() != QAccessible::PopupMenu)
        return std::nullopt;
    return FoundMenu{nameOf(node->child(0)), entryNames(node->child(0))};
}

std::string joined(const QStringList& list) { return list.join(QStringLiteral(" | ")).toStdString(); }

class AccessibilityTest : public ::testing::Test {
protected:
    void SetUp() override { qm::accessibility::installToolButtonInterface(); }

    qmtest::AppStateFixture f;
    qmtest::MemoryPreferenceStore settings;
};

}  // namespace

// The sidebar's Add button and a database row's Actions button: each lists
// its menu as its child, the menu named, every entry named.
TEST_F(AccessibilityTest, MenuButtonsListTheirNamedMenusAndEveryEntryIsNamed) {
    QMSidebarView sidebar(*f.model, settings);
    sidebar.resize(260, 600);
    sidebar.show();
    auto add = menuBelowButton(&sidebar, QStringLiteral("Add"));
    ASSERT_TRUE(add) << "no menu below the Add button";
    EXPECT_EQ(add->name.toStdString(), "Add");
    EXPECT_EQ(joined(add->entries), "New Vapor Project\u2026 | Add Existing Project\u2026 | New Group\u2026");

    auto shop = qmtest::database("R&D shop", QMDatabaseType::postgresql, QMDatabaseStatus::running);
    f.model->setDatabases({shop});
    QMDatabaseRow row(shop, *f.model);
    row.show();
    const QString actions = QStringLiteral("Actions for R&D shop");
    auto found = menuBelowButton(&row, actions);
    ASSERT_TRUE(found) << "no menu below the row's Actions button";
    EXPECT_EQ(found->name.toStdString(), actions.toStdString()) << "the name is plain text: its ampersand stays";
    EXPECT_TRUE(found->entries.contains(QStringLiteral("Copy Connection String"))) << joined(found->entries);
    EXPECT_FALSE(found->entries.contains(QStringLiteral("<unnamed>"))) << joined(found->entries);

    // Renamed, the row's button and menu follow.
    shop.name = "shop";
    f.model->setDatabases({shop});
    found = menuBelowButton(&row, QStringLiteral("Actions for shop"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name.toStdString(), "Actions for shop");

    // A plain tool button keeps what Qt tells of it: no child, its press.
    QToolButton plain;
    plain.setText(QStringLiteral("&Save"));
    plain.setCheckable(true);
    auto* node = QAccessible::queryAccessibleInterface(&plain);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->role(), QAccessible::CheckBox);
    EXPECT_EQ(said(node), "Save");
    EXPECT_EQ(node->childCount(), 0);
    node->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(plain.isChecked());
}

// The menus a row opens on a right click are named for what they act on.
TEST_F(AccessibilityTest, RowContextMenusAreNamedForTheirRow) {
    fs::create_directories(f.state / "alpha");
    auto alpha = qmtest::project("alpha", 8080, f.state / "alpha");
    f.model->setProjects({alpha});
    const auto group = f.model->addProjectGroup("Clients");
    QMSidebarView sidebar(*f.model, settings);
    struct Case {
        const char* what;
        QMenu* menu;
        QString name;
    };
    const Case cases[] = {
        {"project", sidebar.projectMenu(alpha), QStringLiteral("Actions for alpha")},
        {"group", sidebar.groupMenu(group), QStringLiteral("Actions for the group Clients")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.menu);
        auto* node = QAccessible::queryAccessibleInterface(c.menu);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->role(), QAccessible::PopupMenu);
        EXPECT_EQ(said(node), c.name.toStdString());
        const auto entries = entryNames(node);
        EXPECT_FALSE(entries.isEmpty());
        EXPECT_FALSE(entries.contains(QStringLiteral("<unnamed>"))) << joined(entries);
        delete c.menu;
    }
}

// The browser's cell editor is named by its column, and its menu by the
// cell it acts on; both are reached through the sheet's tree.
TEST_F(AccessibilityTest, TheCellEditorIsNamedByItsColumn) {
    qmtest::TempStateDir state;
    const auto file = state.path() / "notes.sqlite";
    const QMDatabase database(QMUUID::random(), "Notes", QMDatabaseType::sqlite, std::nullopt,
                              QMDatabaseStatus::running, "", std::nullopt, std::nullopt, file.string());
    auto query = QMDatabaseQuery::run("CREATE TABLE users (id INTEGER PRIMARY KEY, \"e-mail & name\" TEXT); "
                                      "INSERT INTO users VALUES (1, 'ada');",
                                      database, std::nullopt);
    ASSERT_NE(qmtest::runOnGui(qm::gui::onKit(nullptr, std::move(query))).kind, QMQueryOutcome::Kind::failed);
    QMDatabaseBrowserSheet sheet(database, std::nullopt, nullptr, nullptr, settings);
    sheet.show();
    auto& model = *sheet.model();
    model.open();
    ASSERT_TRUE(qmtest::runUntil([&] {
        return !model.isLoading() && !model.isRefreshing() && model.result().rows.size() == 1;
    }));

    auto* grid = sheet.findChild<QTableView*>(QStringLiteral("grid"));
    ASSERT_TRUE(grid);
    QMenu* menu = sheet.cellMenu(grid->model()->index(0, 1));
    ASSERT_TRUE(menu);
    EXPECT_EQ(said(QAccessible::queryAccessibleInterface(menu)), "Actions for the e-mail & name value of row 1");
    EXPECT_FALSE(entryNames(QAccessible::queryAccessibleInterface(menu)).contains(QStringLiteral("<unnamed>")));
    delete menu;

    model.beginEditing(0, 1);
    ASSERT_TRUE(qmtest::runUntil([&] { return sheet.findChild<QLineEdit*>(QStringLiteral("cellEditor")) != nullptr; }));
    auto* editor = sheet.findChild<QLineEdit*>(QStringLiteral("cellEditor"));
    auto* node = QAccessible::queryAccessibleInterface(editor);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->role(), QAccessible::EditableText);
    EXPECT_EQ(said(node), "e-mail & name");
    EXPECT_EQ(node->text(QAccessible::Value).toStdString(), "ada");
    EXPECT_FALSE(node->state().invisible);
    // Its way up ends at the sheet.
    bool reachesSheet = false;
    for (auto* up = node->parent(); up && !reachesSheet; up = up->parent()) reachesSheet = up->object() == &sheet;
    EXPECT_TRUE(reachesSheet);
}

// Opened as the application opens it, the Settings window is in the tree and
// shown; closed, it says so at once and then leaves the tree; opened again,
// a new window shows the settings as stored.
TEST_F(AccessibilityTest, TheSettingsWindowLeavesTheTreeWhenClosed) {
    QMAppWindows windows;
    QMSettingsWindow::addTo(windows, [&] {
        QMSettingsWindow::Context context;
        context.store = &settings;
        return new QMSettingsWindow(context);
    });
    auto* application = QAccessible::queryAccessibleInterface(qApp);
    ASSERT_TRUE(application);
    auto listed = [&]() -> QAccessibleInterface* {
        for (int i = 0; i < application->childCount(); ++i)
            if (auto* window = application->child(i); window && nameOf(window) == "Quillmere Settings") return window;
        return nullptr;
    };

    QPointer<QWidget> first = windows.open(QString::fromUtf8(QMAppWindows::settingsID));
    ASSERT_TRUE(first);
    auto* shown = listed();
    ASSERT_TRUE(shown) << "the open window is in the tree";
    EXPECT_FALSE(shown->state().invisible);

    first->close();
    if (first) EXPECT_TRUE(QAccessible::queryAccessibleInterface(first)->state().invisible);
    ASSERT_TRUE(qmtest::runUntil([&] { return first.isNull(); })) << "the closed window stays";
    EXPECT_EQ(listed(), nullptr) << "the closed window is still in the tree";

    settings.set(QMPreferenceStore::Value(true), "qm.autoStartServers");
    QPointer<QWidget> second = windows.open(QString::fromUtf8(QMAppWindows::settingsID));
    ASSERT_TRUE(second);
    ASSERT_TRUE(listed());
    EXPECT_FALSE(listed()->state().invisible);
    auto* box = second->findChild<QCheckBox*>(QStringLiteral("qm.autoStartServers"));
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->isChecked());
    second->close();
    ASSERT_TRUE(qmtest::runUntil([&] { return second.isNull(); }));
}
