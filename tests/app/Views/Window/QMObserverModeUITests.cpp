// Every view action that asks the application state for a change, walked in
// observer mode (another process holds owner.lock, so this window's own
// start-up finds the services taken and shows them read-only): none may let
// the state's refusal reach Qt's event loop, which ends the program; each
// shows it where that action shows its failures (a notice, the sheet's or the
// tab's error line, an alert), and config.json keeps what the owner saved.
//
// An exception that escaped a slot would come out of the click here and fail
// the test with it.

#include "Models/Help/QMEULA.hpp"
#include "Models/Help/QMResources.hpp"
#include "Models/QMProjectError.hpp"
#include "Services/Async/QMKitThread.hpp"
#include "Services/Support/QMDefaults.hpp"
#include "ViewModels/Databases/QMDatabaseViewModel.hpp"
#include "ViewModels/Mail/QMMailViewModel.hpp"
#include "ViewModels/Services/QMServiceViewModel.hpp"
#include "Views/Databases/QMDatabaseRow.hpp"
#include "Views/Databases/QMDatabasesTab.hpp"
#include "Views/Databases/QMNewDatabaseSheet.hpp"
#include "Views/MenuBar/QMMenuBarView.hpp"
#include "Views/Overview/QMOverviewTab.hpp"
#include "Views/ProjectDetail/QMProjectDetailView.hpp"
#include "Views/ProjectTabs/QMDomainsTab.hpp"
#include "Views/ProjectTabs/QMEnvironmentTab.hpp"
#include "Views/ProjectTabs/QMRoutingPage.hpp"
#include "Views/Services/QMServicesView.hpp"
#include "Views/Sidebar/QMSidebarView.hpp"
#include "Views/Sidebar/QMSidebarWidgets.hpp"
#include "Views/Window/QMMainWindow.hpp"
#include "ViewModels/Shell/QMAppDelegate.hpp"
#include "ViewModels/Shell/QMDaemonController.hpp"

#include "QMAppTestSupport.hpp"
#include "QMDetailTabs.hpp"
#include "QMMemoryPreferenceStore.hpp"
#include "../../ViewModels/QMAppViewModelTestSupport.hpp"
#include "../../../daemon/QuillmeredTestSupport.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The visible widget of that name below `parent`; a failure (and a stand-in
// that does nothing) when there is none.
template <class W>
W* named(QObject* parent, const char* name) {
    // The search goes through the whole subtree, and pages or tabs that are not in front can hold
    // widgets of the same name, so hidden matches are passed over and the first visible one wins.
    for (auto* found : parent->findChildren<W*>(QString::fromLatin1(name)))
        if (found->isVisible()) return found;
    // The failure is non-fatal: it is recorded and the step goes on with null, which click(),
    // fill() and choose() below ignore. Callers that dereference the result assert on it first.
    ADD_FAILURE() << "no visible " << name;
    return nullptr;
}

// Matches either the shown text or the object name, so a caller can pass "Rename…" as the user
// reads it. The text must be exact, including the ellipsis character.
QAction* actionNamed(QMenu* menu, const QString& text) {
    for (auto* action : menu->actions())
        if (action->text() == text || action->objectName() == text) return action;
    ADD_FAILURE() << "no " << text.toStdString() << " in the menu";
    return nullptr;
}

void click(QAbstractButton* button) {
    if (button) button->click();
}
void trigger(QAction* action) {
    if (action) action->trigger();
}
void fill(QLineEdit* field, const QString& text) {
    if (field) field->setText(text);
}
// An item that is not in the box gives index -1 from findText(), which clears the current choice
// instead of raising an error.
void choose(QComboBox* box, const QString& item) {
    if (box) box->setCurrentIndex(box->findText(item));
}

// Whether another process holds the lock on `path` (a try that gets it lets
// go at once).
bool lockedElsewhere(const fs::path& path) {
    // The file is opened without O_CREAT, so it must exist already; a missing file counts as not
    // locked. The descriptor is close-on-exec so that no child process inherits it and keeps a
    // lock alive.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // LOCK_NB makes the try return at once. Only EWOULDBLOCK means that someone else holds the
    // lock; another error counts as not held. If the try succeeds, closing the descriptor gives
    // the lock up again.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// A read-only window over the owner's configuration: "blog" with its
// PostgreSQL database linked, "shop" with a `.test` domain, and a SQLite
// database of nobody's.
struct Observer {
    // Members are built in this order and destroyed in reverse. The kit thread comes first because
    // the mail model and the controller take its executor, and the fixture comes before everything
    // that uses its state folder or its model.
    QMKitThread kit;
    qmtest::AppStateFixture f;
    QMAppViewModel& state = *f.model;
    qmtest::MemoryPreferenceStore settings;
    QMDatabaseViewModel databases;
    QMServiceViewModel engines;
    QMMailViewModel mail{QMMailStore(f.state / "mail"), kit.executor()};
    // The owner: another process holding owner.lock, with no daemon socket.
    fs::path lockPath = f.state / "owner.lock";
    std::unique_ptr<Process> owner;
    QMDaemonController controller{kit.executor(),
                                  QMDaemonController::Options{(f.state / "daemon.sock").string(), lockPath.string()}};
    std::unique_ptr<QMAppDelegate> delegate;
    std::unique_ptr<QMMainWindow> window;
    QMProject blog, shop;
    QMDatabase postgres, notes;
    std::string saved;

    Observer() {
        blog = project("blog");
        shop = project("shop");
        postgres = qmtest::database("blog", QMDatabaseType::postgresql);
        postgres.port = 5432;
        postgres.databaseName = "blog";
        notes = qmtest::database("notes", QMDatabaseType::sqlite);
        notes.databaseName = "notes";
        // The link between a project and its database is this id alone. "notes" gets no such link,
        // which leaves it free for the step that links an existing database.
        blog.databaseID = postgres.id;
        // The same key and value stand in the .env file that project() writes, so the record and
        // the file agree before any step runs.
        blog.environmentVariables.push_back(variable("GREETING", "Hello"));
        QMDomain domain;
        domain.id = QMUUID::random();
        domain.hostname = "shop.test";
        domain.targetPort = shop.port;
        shop.domain = domain;
        QMProjectConfiguration configuration;
        configuration.projects = {blog, shop};
        configuration.databases = {postgres, notes};
        f.persistence->save(configuration);
        // The exact bytes on disk are kept before start-up runs, so every later comparison covers
        // what start-up writes as well as what the steps write.
        saved = qmtest::readFile(f.state / "config.json");

        // Another process holds owner.lock; this window's start-up waits for
        // it a moment, finds no daemon, and observes.
        qmtest::writeFile(lockPath, "");
        // With --no-fork the flock program is replaced by sleep, which keeps the inherited lock.
        // The lock is therefore tied to this one process rather than to a parent and a child. The
        // hour of sleep far outlasts the test.
        owner = std::make_unique<Process>("/usr/bin/flock", std::vector<std::string>{"--no-fork", "--exclusive",
                                                                                     lockPath.string(), "sleep", "3600"},
                                          f.state / "owner.log");
        // Start-up must not begin before the lock is really taken: if the child were slow to
        // start, the delegate could get owner.lock itself and the window would be the owner, not
        // an observer.
        EXPECT_TRUE(qmtest::runUntil([&] { return lockedElsewhere(lockPath); })) << owner->log();
        state.setKitExecutor(kit.executor());
        databases.setKitExecutor(kit.executor());
        delegate = std::make_unique<QMAppDelegate>(state, controller, settings, kit.executor(), lockPath.string());
        // The wait for the owner's lock is set before startUp(), which uses it. The lock never
        // comes free here, so a short wait only saves time.
        delegate->timing.ownerLockWait = std::chrono::milliseconds(300);
        delegate->wireModels();
        delegate->startUp();
        // Both conditions are needed: start-up has to be finished, and it has to have ended in
        // refusal. The two checks after it confirm that the delegate agrees and holds no lock.
        EXPECT_TRUE(qmtest::runUntil([&] { return state.isStartupComplete() && state.ownershipRefused(); }));
        EXPECT_EQ(delegate->owner(), QMAppDelegate::QMServiceOwner::observer);
        EXPECT_FALSE(delegate->ownerLock().isHeld());
        state.setDatabaseViewModel(&databases);
        state.setServiceViewModel(&engines);

        QMResources::ensureLoaded();
        // With onboarding marked as done and the current agreement recorded as accepted, the
        // window opens on its main content. Otherwise the gate would stand in place of the
        // sidebar, or a welcome sheet would lie over the widgets the steps click.
        settings.set(true, QMMainWindow::onboardingKey);
        settings.set(QMEULA::currentVersion().toStdString(), QMEULA::acceptedVersionKey);
        window = std::make_unique<QMMainWindow>(state, settings, settings, QMEULA::currentVersion(),
                                                QMMainWindow::NoticeSources{});
        // The window shows placeholder pages for its destinations until real ones are given. The
        // steps for services and routing need the buttons and rows of the real pages.
        window->setDestinationPage(QStringLiteral("servicesPage"), new QMServicesView(state, engines, databases, mail));
        window->setDestinationPage(QStringLiteral("routingPage"), new QMRoutingPage(state));
        window->resize(1100, 760);
        window->show();
    }
    ~Observer() {
        // Sheets and alerts left open go with the window.
        window.reset();
        // The delegate goes after the window and before the models it was wired to, which are
        // members and are destroyed only after this body.
        delegate.reset();
        // The state belongs to the fixture, which is declared before both view models and so
        // outlives them. Clearing the pointers keeps it from holding addresses of destroyed
        // objects.
        state.setDatabaseViewModel(nullptr);
        state.setServiceViewModel(nullptr);
    }

    // Each project gets its own copy of the sample folder below the state directory, so nothing a
    // step does can touch the shared fixtures. The name is also the folder name and must be
    // unique, since it is the copy's target.
    QMProject project(const std::string& name) {
        fs::copy(qmtest::fixturesDir() / "projects/hello-vapor", f.state / name, fs::copy_options::recursive);
        qmtest::writeFile(f.state / name / ".env", "GREETING=Hello\n");
        return qmtest::project(name, qmtest::freeTCPPort(), f.state / name);
    }
    static QMEnvironmentVariable variable(const std::string& key, const std::string& value) {
        QMEnvironmentVariable v;
        v.id = QMUUID::random();
        v.key = key;
        v.value = value;
        return v;
    }

    QMSidebarView* sidebar() const { return window->sidebar(); }
    // The selection is set on the state, not by a click. The detail view is reused from one
    // project to the next and can take the new project a moment later, so the wait compares the
    // project's id and not just the view's type.
    QMProjectDetailView* select(const QMProject& project) {
        state.setSidebarSelection(QMSidebarSelection::project(project.id));
        QMProjectDetailView* detail = nullptr;
        EXPECT_TRUE(qmtest::runUntil([&] {
            detail = qobject_cast<QMProjectDetailView*>(window->detailPage());
            return detail && detail->project().id == project.id;
        }));
        return detail;
    }
    template <class Tab>
    Tab* tab(const QMProject& project) {
        // The project has to be selected first, because the tab is looked up inside its detail
        // view. Null comes back if either is not found, and the steps assert on that.
        auto* detail = select(project);
        if (!detail) return nullptr;
        auto* page = qmtest::detailTab<Tab>(detail);
        if (!page) return nullptr;
        auto* tabs = detail->findChild<QTabWidget*>(QStringLiteral("detailTabs"));
        // The page may be the tab widget's own child or sit deeper, inside a wrapper such as a
        // scroll area. Both cases are checked to find the index to bring to the front.
        for (int i = 0; tabs && i < tabs->count(); ++i)
            if (tabs->widget(i) == page || tabs->widget(i)->isAncestorOf(page)) tabs->setCurrentIndex(i);
        // named() accepts visible widgets only, so the page must be on screen before a step
        // searches it.
        qmtest::runUntil([&] { return page->isVisible(); });
        return page;
    }
    // Clicks a destination row of the sidebar ("services", "routing") and
    // answers its page once it shows.
    QWidget* destination(const char* name) {
        // Both object names come from the one argument: "routing" gives "routingRow" to click and
        // "routingPage" to wait for.
        const QString row = QString::fromLatin1(name) + QStringLiteral("Row");
        const QString page = QString::fromLatin1(name) + QStringLiteral("Page");
        click(sidebar()->findChild<QMDestinationRow*>(row));
        QWidget* shown = nullptr;
        qmtest::runUntil([&] { return (shown = window->detailPage()) && shown->objectName() == page; });
        // After a timeout `shown` may still point at the page that was in front before, so its
        // name is checked again and null is answered for a wrong page.
        return shown && shown->objectName() == page ? shown : nullptr;
    }
    // The name compared is the database's, not the widget's. Rows without an object name and rows
    // on hidden pages are skipped, as the same database can have a row in more than one place.
    QMDatabaseRow* row(QWidget* in, const std::string& name) {
        for (auto* found : in->findChildren<QMDatabaseRow*>())
            if (!found->objectName().isEmpty() && found->database().name == name && found->isVisible()) return found;
        return nullptr;
    }
    // The sheet presented over the window (or over `over`).
    template <class Sheet = QDialog>
    Sheet* sheet(const char* name) {
        // Sheets are windows of their own, so they are looked for among the top-level widgets and
        // not below the main window. Nothing is recorded when none turns up in time; the caller
        // asserts on the null.
        Sheet* found = nullptr;
        qmtest::runUntil([&] {
            for (auto* widget : QApplication::topLevelWidgets())
                if (widget->isVisible() && widget->objectName() == QLatin1String(name))
                    if (auto* typed = qobject_cast<Sheet*>(widget)) found = typed;
            return found != nullptr;
        });
        return found;
    }
    // A message box on screen whose button named `button` (or its accept
    // button) is clicked.
    void answer(const char* button) {
        // Takes whichever message box is visible, so dismiss() must have cleared earlier ones. A
        // failed assertion here leaves only this function; the loop over the steps notices it and
        // ends the test.
        QMessageBox* box = nullptr;
        ASSERT_TRUE(qmtest::runUntil([&] {
            for (auto* widget : QApplication::topLevelWidgets())
                if (auto* candidate = qobject_cast<QMessageBox*>(widget); candidate && candidate->isVisible())
                    box = candidate;
            return box != nullptr;
        }));
        for (auto* candidate : box->buttons())
            if (candidate->objectName() == QLatin1String(button)) {
                // The click may close the box, so neither it nor its buttons are touched
                // afterwards.
                candidate->click();
                return;
            }
        ADD_FAILURE() << "no button " << button << " in " << box->text().toStdString();
    }

    // Whether the refusal shows: as the notice of a failed change, or on
    // screen (an alert, a sheet's or a tab's error line).
    bool showsRefusal(const QString& text) const {
        // The notice must equal the refusal exactly, whereas text on screen need only contain it,
        // since an alert or an error line may put other words around it.
        if (auto failure = state.projectOperationFailure(); failure && QString::fromStdString(failure->message) == text)
            return true;
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (!widget->isVisible()) continue;
            if (auto* box = qobject_cast<QMessageBox*>(widget))
                if (box->text().contains(text) || box->informativeText().contains(text)) return true;
            for (auto* label : widget->findChildren<QLabel*>())
                if (label->isVisible() && label->text().contains(text)) return true;
        }
        return false;
    }
    // Closes what the last action left open and forgets its notice.
    void dismiss() {
        // Closing one dialog can uncover or bring up another, so the sweep repeats until a pass
        // closes nothing. The limit of eight keeps a dialog that keeps returning from hanging the
        // test.
        for (int round = 0; round < 8; ++round) {
            bool closed = false;
            for (auto* widget : QApplication::topLevelWidgets())
                if (widget != window.get() && widget->isVisible() && qobject_cast<QDialog*>(widget)) {
                    // Rejecting ends the dialog as a cancel would, so closing it does not confirm
                    // the change again. The cast is sound because the condition above has already
                    // checked the type.
                    static_cast<QDialog*>(widget)->done(QDialog::Rejected);
                    closed = true;
                }
            if (!closed) break;
            QCoreApplication::processEvents();
        }
        // Most steps expect the same read-only text. A notice left over from one step would let
        // the next one pass without having shown anything.
        state.clearProjectOperationFailure();
        qmtest::spin(20ms);
    }
};

struct Step {
    const char* action;
    // The step gets the observer passed in, so most of the lambdas capture nothing. They return
    // void, which gtest's ASSERT macros require.
    std::function<void(Observer&)> perform;
    // The refusal's text; the read-only window's unless given.
    std::string refusal = QMProjectError::readOnly().what();
};

}  // namespace

// The steps share one observer and run in order. Later ones rely on earlier ones having been
// refused: "blog" must still be linked when its database is started after the unlink and delete
// steps.
TEST(QMObserverModeUITests, EveryActionThatChangesTheStateShowsTheRefusalAndWritesNothing) {
    Observer o;
    ASSERT_FALSE(o.window->showsGate());
    const auto folder = o.f.state / "another";
    // A project folder that is not in the configuration, so adding it would be a real change.
    fs::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder, fs::copy_options::recursive);

    const Step steps[] = {
        // ---- Sidebar
        {"Add Existing Project\u2026",
         [&](Observer& o) {
             // The panel's signal is emitted directly with the chosen folder, which skips working
             // through the file dialog itself. The panel is then closed by hand, as emitting the
             // signal does not close it.
             auto* panel = o.sidebar()->chooseExistingProject();
             panel->fileSelected(QString::fromStdString(folder.string()));
             panel->close();
         }},
        {"New Vapor Project\u2026",
         [](Observer& o) {
             trigger(actionNamed(o.sidebar()->addButton()->menu(), QStringLiteral("New Vapor Project\u2026")));
             auto* sheet = o.sheet("newProjectSheet");
             ASSERT_TRUE(sheet);
             fill(named<QLineEdit>(sheet, "projectNameField"), QStringLiteral("fresh"));
             click(named<QPushButton>(sheet, "createProjectButton"));
         }},
        {"Rename\u2026",
         [](Observer& o) {
             // projectMenu() hands over a new menu that the caller owns. It has to live until its
             // action has been triggered, and it goes at the end of the step.
             std::unique_ptr<QMenu> menu(o.sidebar()->projectMenu(o.shop));
             trigger(actionNamed(menu.get(), QStringLiteral("Rename\u2026")));
             auto* sheet = o.sheet("renameProjectSheet");
             ASSERT_TRUE(sheet);
             fill(named<QLineEdit>(sheet, "projectNameField"), QStringLiteral("market"));
             click(named<QPushButton>(sheet, "confirmButton"));
         }},
        {"Remove Project\u2026",
         [](Observer& o) {
             std::unique_ptr<QMenu> menu(o.sidebar()->projectMenu(o.shop));
             trigger(actionNamed(menu.get(), QStringLiteral("Remove Project\u2026")));
             auto* sheet = o.sheet("removeProjectSheet");
             ASSERT_TRUE(sheet);
             click(named<QPushButton>(sheet, "confirmButton"));
         }},
        {"Clean Build Folder\u2026",
         [](Observer& o) {
             std::unique_ptr<QMenu> menu(o.sidebar()->projectMenu(o.shop));
             // The label is matched by its beginning only. If no action matched, no alert would
             // open and answer() would fail the step.
             for (auto* action : menu->actions())
                 if (action->text().startsWith(QStringLiteral("Clean"))) action->trigger();
             // This action reports its own error instead of the read-only one, so the step carries
             // a third value with that text.
             o.answer("buildFolderCleanAction");
         },
         QMBuildFolderCleanError().what()},
        // ---- Overview
        {"Rebuild on Save",
         [](Observer& o) {
             auto* detail = o.select(o.blog);
             ASSERT_TRUE(detail);
             auto* toggle = named<QCheckBox>(detail, "rebuildOnSaveToggle");
             ASSERT_TRUE(toggle);
             toggle->click();
         }},
        {"Project Settings: Save",
         [](Observer& o) {
             auto* detail = o.select(o.blog);
             ASSERT_TRUE(detail);
             click(named<QToolButton>(detail, "projectSettingsButton"));
             auto* sheet = o.sheet("projectSettingsSheet");
             ASSERT_TRUE(sheet);
             // A newly found free port gives the sheet an edit to save.
             fill(named<QLineEdit>(sheet, "portField"), QString::number(qmtest::freeTCPPort()));
             click(named<QPushButton>(sheet, "saveButton"));
         }},
        // ---- Databases tab
        {"Link an Existing Database",
         [](Observer& o) {
             auto* tab = o.tab<QMDatabasesTab>(o.blog);
             ASSERT_TRUE(tab);
             auto* button = named<QPushButton>(tab, "linkAnExistingDatabase");
             ASSERT_TRUE(button && button->menu());
             // The entry's text is the database's name followed by its type in brackets. "notes"
             // is the database that no project links.
             auto* notes = actionNamed(button->menu(), QStringLiteral("notes (SQLite)"));
             ASSERT_TRUE(notes);
             notes->trigger();
         }},
        {"Unlink from blog",
         [](Observer& o) {
             auto* row = o.row(o.tab<QMDatabasesTab>(o.blog), "blog");
             ASSERT_TRUE(row);
             // findChild() answers null quietly and trigger() ignores it, so a missing action
             // shows up as a refusal that never appears, not as an error at this line.
             trigger(row->actionsMenu()->findChild<QAction*>(QStringLiteral("unlink")));
         }},
        {"Delete Database",
         [](Observer& o) {
             auto* row = o.row(o.tab<QMDatabasesTab>(o.blog), "blog");
             ASSERT_TRUE(row);
             trigger(row->actionsMenu()->findChild<QAction*>(QStringLiteral("deleteDatabase")));
             o.answer("confirmDelete");
         }},
        {"Start (database)",
         [](Observer& o) {
             auto* row = o.row(o.tab<QMDatabasesTab>(o.blog), "blog");
             ASSERT_TRUE(row);
             click(named<QToolButton>(row, "startStop"));
         }},
        {"Edit Credentials\u2026",
         [](Observer& o) {
             auto* row = o.row(o.tab<QMDatabasesTab>(o.blog), "blog");
             ASSERT_TRUE(row);
             trigger(row->actionsMenu()->findChild<QAction*>(QStringLiteral("editCredentials")));
             ASSERT_TRUE(row->credentialsSheet());
             // The credentials are saved unedited: pressing the button is enough to ask the state
             // for a change.
             click(named<QPushButton>(row->credentialsSheet(), "saveCredentials"));
         }},
        {"New Database\u2026 (project)",
         [](Observer& o) {
             auto* tab = o.tab<QMDatabasesTab>(o.blog);
             ASSERT_TRUE(tab);
             click(named<QPushButton>(tab, "newDatabase"));
             // The sheet is read straight after the click without waiting, because a button's
             // click() runs directly connected slots before it returns.
             auto* sheet = tab->newDatabaseSheet();
             ASSERT_TRUE(sheet);
             choose(named<QComboBox>(sheet, "databaseType"), QStringLiteral("SQLite"));
             fill(named<QLineEdit>(sheet, "databaseNameField"), QStringLiteral("extra"));
             click(named<QPushButton>(sheet, "add"));
         }},
        // ---- Domains tab
        {"Add Domain",
         [](Observer& o) {
             auto* tab = o.tab<QMDomainsTab>(o.blog);
             ASSERT_TRUE(tab);
             click(named<QPushButton>(tab, "addDomain"));
             auto* sheet = tab->addDomainSheet();
             ASSERT_TRUE(sheet);
             fill(named<QLineEdit>(sheet, "hostnameField"), QStringLiteral("blog.test"));
             click(named<QPushButton>(sheet, "addDomainConfirm"));
         }},
        {"Remove Domain",
         [](Observer& o) {
             // "shop" is used here because it is the project with a domain; "blog" has none to
             // remove.
             auto* tab = o.tab<QMDomainsTab>(o.shop);
             ASSERT_TRUE(tab);
             click(named<QAbstractButton>(tab, "removeDomain"));
         }},
        // ---- Environment tab
        {"Add Variable",
         [](Observer& o) {
             auto* tab = o.tab<QMEnvironmentTab>(o.blog);
             ASSERT_TRUE(tab);
             click(named<QAbstractButton>(tab, "envAdd"));
         }},
        {"Edit a variable's value",
         [](Observer& o) {
             auto* tab = o.tab<QMEnvironmentTab>(o.blog);
             ASSERT_TRUE(tab);
             auto* value = named<QLineEdit>(tab, "envVarValue");
             ASSERT_TRUE(value);
             value->selectAll();
             // Real key events are sent because setText() emits neither textEdited nor
             // returnPressed. Selecting everything first makes the typing replace the old value,
             // and Return commits it.
             QTest::keyClicks(value, QStringLiteral("Howdy"));
             QTest::keyClick(value, Qt::Key_Return);
         }},
        {"Remove a variable",
         [](Observer& o) {
             auto* tab = o.tab<QMEnvironmentTab>(o.blog);
             ASSERT_TRUE(tab);
             // The variable is the GREETING that the observer gave "blog". It is still there
             // because the edit before this step was refused.
             click(named<QAbstractButton>(tab, "envVarRemove"));
         }},
        // ---- Routing page
        {"Routing: Remove",
         [](Observer& o) {
             auto* page = o.destination("routing");
             ASSERT_TRUE(page);
             auto* row = named<QWidget>(page, "domainRow");
             ASSERT_TRUE(row);
             // The signal a right-click would cause is emitted directly, with a position in the
             // row's own coordinates. The menu it opens is then found by name below the page.
             Q_EMIT row->customContextMenuRequested(QPoint(4, 4));
             auto* menu = page->findChild<QMenu*>(QStringLiteral("domainMenu"));
             ASSERT_TRUE(menu);
             trigger(actionNamed(menu, QStringLiteral("Remove Domain\u2026")));
             // Triggering an action from code does not close its menu, so the popup is closed
             // before the confirmation is answered.
             menu->close();
             o.answer("confirmRemoveDomain");
         }},
        // ---- Services page
        {"Services: New Database\u2026",
         [](Observer& o) {
             auto* page = o.destination("services");
             ASSERT_TRUE(page);
             click(named<QPushButton>(page, "newDatabase"));
             QMNewDatabaseSheet* sheet = nullptr;
             // The assignment inside the condition keeps the pointer that ended the wait. The
             // sheet is found by its type below the page.
             ASSERT_TRUE(qmtest::runUntil([&] { return (sheet = page->findChild<QMNewDatabaseSheet*>()) != nullptr; }));
             choose(named<QComboBox>(sheet, "databaseType"), QStringLiteral("SQLite"));
             fill(named<QLineEdit>(sheet, "databaseNameField"), QStringLiteral("standalone"));
             click(named<QPushButton>(sheet, "add"));
         }},
        {"Services: Start All",
         [](Observer& o) {
             auto* page = o.destination("services");
             ASSERT_TRUE(page);
             click(named<QPushButton>(page, "startAll"));
         }},
        // ---- The menu-bar panel
        {"Menu bar: Start (an engine)",
         [](Observer& o) {
             QMMenuBarView::Context context;
             context.appVM = &o.state;
             context.dbVM = &o.databases;
             context.mail = &o.mail;
             context.store = &o.settings;
             auto* panel = new QMMenuBarView(context, o.window.get());
             // The window flag turns the child into a top-level window, and it hides the widget,
             // so show() has to follow. With delete-on-close set, the close() at the end also
             // disposes of the panel.
             panel->setWindowFlag(Qt::Window);
             panel->setAttribute(Qt::WA_DeleteOnClose);
             panel->show();
             QToolButton* start = nullptr;
             ASSERT_TRUE(qmtest::runUntil([&] {
                 start = panel->findChild<QToolButton*>(QStringLiteral("startGlyph"));
                 return start != nullptr;
             })) << "no engine to start in the panel";
             // Makes sure the button found belongs to PostgreSQL, the type of the "blog" database,
             // before it is clicked.
             EXPECT_EQ(start->toolTip(), QStringLiteral("Start PostgreSQL"));
             start->click();
             panel->close();
         }},
        // ---- The development state's banner
        {"Add Test Projects",
         [](Observer& o) {
             auto* add = named<QPushButton>(o.window.get(), "addTestProjects");
             ASSERT_TRUE(add);
             add->click();
         }},
    };

    for (const auto& step : steps) {
        SCOPED_TRACE(step.action);
        const QString refusal = QString::fromStdString(step.refusal);
        step.perform(o);
        // An ASSERT that fails inside a step returns from that lambda only. Without this check the
        // loop would go on to the next step with the window in an unknown state.
        if (testing::Test::HasFatalFailure()) return;
        // The refusal may arrive after the click has returned, so it is waited for with the event
        // loop running. An exception thrown out of a slot would surface in perform() instead.
        EXPECT_TRUE(qmtest::runUntil([&] { return o.showsRefusal(refusal); }, 5s))
            << "the refusal is not shown"
            << (o.state.projectOperationFailure() ? "; the notice says " + o.state.projectOperationFailure()->message
                                                  : std::string());
        // Dismissing comes before the file is read, and it lets the event loop run for a moment,
        // so a write that comes slightly late is still caught.
        o.dismiss();
        // The comparison is byte for byte: even saving the same content again in another layout
        // would fail it.
        EXPECT_EQ(qmtest::readFile(o.f.state / "config.json"), o.saved);
    }
    // The window still shows the owner's configuration.
    EXPECT_EQ(o.state.projects().size(), 2u);
    // Still "blog" and "notes": the refused steps neither added "extra" or "standalone" to the
    // state in memory nor took the deleted one out of it.
    EXPECT_EQ(o.state.databases().size(), 2u);
}
