// The databases tab, database rows, the new-database sheet and the engine
// stop prompt in the states people should look at, over a scratch state
// folder (no engines run: the records say what their engines do).

#include "QMGallery.hpp"

#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Databases/QMDatabaseViewModel.hpp"
#include "Views/Databases/QMDatabaseRow.hpp"
#include "Views/Databases/QMDatabasesTab.hpp"
#include "Views/Databases/QMEngineStopPrompt.hpp"
#include "Views/Databases/QMNewDatabaseSheet.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QVBoxLayout>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using T = QMDatabaseType;
using S = QMDatabaseStatus;

// A scratch state folder and an application state that lives with `owner`.
QMAppViewModel* scratchState(const std::string& name, QObject*& holder) {
    const fs::path folder = fs::path(QDir::tempPath().toStdString()) / "qm-gallery-dbtab" / name;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder / "projects");
    // project() reads this variable to place its folders, so scratchState() has to come first.
    qputenv("QM_STATE_DIR", QByteArray::fromStdString(folder.string()));
    // The holder has no parent yet. The caller must hand it to adopt(), or the state is never
    // freed.
    holder = new QObject;
    return new QMAppViewModel(std::make_shared<QMPersistenceService>(folder / "config.json"),
                              std::make_shared<QMSidebarLayoutStore>(folder),
                              std::make_shared<QMUpdateCheckStore>(folder / "package-updates.json"),
                              std::make_shared<QMPackageSnapshots>(folder / "PackageSnapshots"), holder);
}

// Gives a record only what its type uses: SQLite has no host, only PostgreSQL and MySQL have a
// user name and password, and Redis has no database name. The port is left unset for all of them.
QMDatabase record(const std::string& ordinary, T type, S status) {
    const auto name = qm::gallery::outside(ordinary);
    QMDatabase d(QMUUID::random(), name, type, std::nullopt, status, type == T::sqlite ? "" : "127.0.0.1");
    if (type == T::postgresql || type == T::mysql) {
        d.username = "quillmere";
        d.password = "secret";
    }
    if (type != T::redis) d.databaseName = name;
    return d;
}

// Creates the project's folder as well, inside the state folder that scratchState() chose last.
QMProject project(const std::string& ordinary) {
    const auto name = qm::gallery::outside(ordinary);
    QMProject p;
    p.id = QMUUID::random();
    p.name = name;
    p.path = fs::path(qgetenv("QM_STATE_DIR").toStdString()) / "projects" / name;
    fs::create_directories(p.path);
    p.port = 8080;
    return p;
}

// Makes the holder a child of the widget, so that the state lives as long as the view that refers
// to it. Children are deleted after the widget's own destructor has run, which may therefore still
// use the state. The widget comes back with its own type.
template <class W>
W* adopt(W* widget, QObject* holder) {
    holder->setParent(widget);
    return widget;
}

enum class TabState { empty, linked, onlyRedis };

// The linked and onlyRedis cases have the same four records; they differ only in whether the
// project points at the PostgreSQL one. In the empty case there are no records and no links.
QWidget* tab(TabState which) {
    QObject* holder = nullptr;
    auto* state = scratchState(which == TabState::empty ? "tab-empty" : which == TabState::linked ? "tab-linked" : "tab-redis",
                               holder);
    auto blog = project("Blog");
    if (which != TabState::empty) {
        auto shop = record("blog", T::postgresql, S::running);
        auto cache = record("blog_redis", T::redis, S::running);
        auto orders = record("orders", T::mysql, S::stopped);
        auto notes = record("notes", T::sqlite, S::running);
        // The links are set on `blog` before the state and the tab are given it.
        if (which == TabState::linked) blog.databaseID = shop.id;
        blog.redisID = cache.id;
        state->setDatabases({shop, cache, orders, notes});
    }
    state->setProjects({blog});
    auto* view = new QMDatabasesTab(blog, *state, *state->serverViewModel(blog));
    view->resize(680, which == TabState::empty ? 260 : 470);
    return adopt(view, holder);
}

// Shows one row for each record in the state, covering running, starting, stopped, stopping and
// error, and then a row with a link action.
QWidget* rows() {
    QObject* holder = nullptr;
    auto* state = scratchState("rows", holder);
    auto running = record("shop-api", T::postgresql, S::running);
    auto starting = record("orders", T::mysql, S::starting);
    auto stopped = record("notes", T::sqlite, S::stopped);
    auto bare = record("scratch", T::sqlite, S::stopped);
    // A record without a database name, to compare with the stopped one above that has it.
    bare.databaseName.reset();
    auto stopping = record("cache", T::redis, S::stopping);
    auto failed = record("analytics-warehouse-with-a-long-name", T::postgresql, S::error);
    failed.errorMessage = qm::gallery::outside("PostgreSQL couldn\u2019t start: port 5432 is already used by another "
                                               "program, and the second attempt on 5433 failed too.");
    state->setDatabases({running, starting, stopped, bare, stopping, failed});
    auto* panel = new QWidget;
    auto* column = new QVBoxLayout(panel);
    column->setSpacing(10);
    for (const auto& d : state->databases()) column->addWidget(new QMDatabaseRow(d, *state, panel));
    // This record is not in the state; the row gets it directly. Its link action has an empty
    // callback, so pressing it does nothing.
    column->addWidget(new QMDatabaseRow(record("inventory", T::mysql, S::running), *state, panel, false,
                                        QMDatabaseRow::LinkAction{qm::gallery::outside(QStringLiteral("Blog")), [] {}}));
    // Takes up the spare height, so the rows stay together at the top.
    column->addStretch(1);
    panel->resize(640, 600);
    return adopt(panel, holder);
}

enum class SheetState { linked, standaloneDuplicate, adding, failed, noProject };

// Builds the sheet over two existing PostgreSQL records and then fills in its fields the way a
// user would. Only adding and failed go on to call add().
QWidget* sheet(SheetState which) {
    QObject* holder = nullptr;
    auto* state = scratchState("sheet", holder);
    state->setDatabases({record("blog", T::postgresql, S::running), record("orders_db", T::postgresql, S::running)});
    auto blog = project("Blog");
    state->setProjects({blog});
    const bool withProject = which != SheetState::noProject;
    auto* view = new QMNewDatabaseSheet(*state, withProject ? std::optional(blog) : std::nullopt,
                                        which == SheetState::linked || which == SheetState::adding);
    // The text differs from the existing orders_db only in case and separator. Fields are found by
    // object name here and below, so a rename in the sheet must be repeated here, or findChild()
    // returns null.
    if (which == SheetState::standaloneDuplicate) view->findChild<QLineEdit*>("databaseNameField")->setText("Orders DB");
    if (which == SheetState::noProject) {
        // The index follows the order of the sheet's type list, as does the 1 further down; a
        // change of that order changes what these entries show.
        view->findChild<QComboBox*>("databaseType")->setCurrentIndex(2);
        view->findChild<QLineEdit*>("databaseNameField")->setText("Scratch Notes");
    }
    if (which == SheetState::adding || which == SheetState::failed) {
        // No engine is installed here and the catalogue is not loaded: the
        // add stops at the installation check, which runs on a thread of
        // the database model's own.
        auto* databases = new QMDatabaseViewModel(holder);
        // Has to be in place before add() is called. The model is a child of the holder, so it
        // goes away with the state.
        state->setDatabaseViewModel(databases);
        view->findChild<QComboBox*>("databaseType")->setCurrentIndex(1);
        view->findChild<QLineEdit*>("usernameField")->setText("shop");
        view->findChild<QLineEdit*>("passwordField")->setText("secret");
        if (which == SheetState::failed) {
            // Adds the database without a link to the project, under a name that neither record
            // has.
            view->findChild<QCheckBox*>("linkToProject")->setChecked(false);
            view->findChild<QLineEdit*>("databaseNameField")->setText("Shop");
            view->add();
            // Lets the result arrive while the sheet is still being built. It gives up after 200
            // turns of up to 20 ms, about 4 seconds at most, and then returns the sheet as it is.
            for (int i = 0; i < 200 && view->isAdding(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        } else {
            // No events are handled after this, so the sheet is returned while the add is still
            // under way.
            view->add();
        }
    }
    return adopt(view, holder);
}

// With `bothParagraphs` the PostgreSQL message names three databases and two projects; otherwise
// the Redis one names a single database and a single project. The alert must be made for the same
// type as its text, which is why the flag is tested again below.
QWidget* prompt(bool bothParagraphs) {
    const auto text = bothParagraphs
                          ? QMEngineStopPrompt::message(T::postgresql,
                                                        {qm::gallery::outside("shop-api"), qm::gallery::outside("blog"),
                                                         qm::gallery::outside("auth-service")},
                                                        {qm::gallery::outside("Storefront"), qm::gallery::outside("Blog")})
                          : QMEngineStopPrompt::message(T::redis, {qm::gallery::outside("cache")},
                                                        {qm::gallery::outside("Storefront")});
    // message() may have nothing to say; the alert then gets an empty text.
    return QMEngineStopPrompt::makeAlert(bothParagraphs ? T::postgresql : T::redis,
                                         QString::fromStdString(text.value_or("")));
}

}  // namespace

QM_GALLERY_ENTRY("databases-tab-empty", [] { return tab(TabState::empty); });
QM_GALLERY_ENTRY("databases-tab-linked", [] { return tab(TabState::linked); });
QM_GALLERY_ENTRY("databases-tab-only-redis", [] { return tab(TabState::onlyRedis); });
QM_GALLERY_ENTRY("database-rows", [] { return rows(); });
QM_GALLERY_ENTRY("new-database-sheet-linked", [] { return sheet(SheetState::linked); });
QM_GALLERY_ENTRY("new-database-sheet-duplicate", [] { return sheet(SheetState::standaloneDuplicate); });
QM_GALLERY_ENTRY("new-database-sheet-adding", [] { return sheet(SheetState::adding); });
QM_GALLERY_ENTRY("new-database-sheet-failed", [] { return sheet(SheetState::failed); });
QM_GALLERY_ENTRY("new-database-sheet-no-project", [] { return sheet(SheetState::noProject); });
QM_GALLERY_ENTRY("engine-stop-prompt", [] { return prompt(true); });
QM_GALLERY_ENTRY("engine-stop-prompt-project", [] { return prompt(false); });
// A narrow tab whose database failed with a long message: two lines, cut.
QM_GALLERY_ENTRY("databases-tab-error", [] {
    QObject* holder = nullptr;
    auto* state = scratchState("tab-error", holder);
    auto blog = project("Blog");
    auto shop = record("blog", T::postgresql, S::error);
    shop.errorMessage = "PostgreSQL couldn\u2019t start: port 5432 is already used by another program, and the "
                        "second attempt on 5433 failed too, so the database stays stopped until the port is free again.";
    auto cache = record("blog_redis", T::redis, S::running);
    // The failed database is linked to the project, so the tab shows it as the project's own, next
    // to a Redis one that runs.
    blog.databaseID = shop.id;
    blog.redisID = cache.id;
    state->setDatabases({shop, cache});
    state->setProjects({blog});
    auto* view = new QMDatabasesTab(blog, *state, *state->serverViewModel(blog));
    // 460 wide, against 680 in tab(), so that the long message runs out of room.
    view->resize(460, 470);
    return adopt(view, holder);
});
