// Roads through the real window around one project's server, each in the mode
// where it used to go wrong: a save rebuilds and restarts the server (and a
// save that does not compile says why); a running project whose folder was
// renamed and located again runs from its new folder; a database linked from
// the Databases tab is given to the app in its .env.
//
// Nothing sleeps for a fixed time: each step waits for what it expects.

#include "QMMainRoad.hpp"

#include "Services/Projects/Servers/QMServerExit.hpp"
#include "Views/Databases/QMDatabasesTab.hpp"
#include "Views/Overview/QMOverviewTab.hpp"
#include "Views/Overview/QMServerControls.hpp"

#include "QMDetailTabs.hpp"

#include "LazyLibraries/QMLazyLibraries.hpp"

#include <gmock/gmock.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include <link.h>
#include <signal.h>

#include <algorithm>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qmroad::Mode;
using qmroad::Road;

const QString project = QStringLiteral("hello");

qmroad::Options storedHello() {
    qmroad::Options options;
    options.postgres = false;
    options.storedProject = true;
    return options;
}

QMServerViewModel* server(Road& road) { return road.state().serverViewModel(road.detail()->project()); }
QMServerControls* controls(Road& road) { return road.detail()->overview()->serverControls(); }
std::string label(Road& road) { return controls(road)->statusLabel().toStdString(); }

// The server's answer at /hello, or what curl says.
std::string hello(std::int64_t port) {
    return commandOutput("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(port) + "/hello 2>&1");
}

// The project opened, and its server started from the Overview's Start.
void startTheServer(Road& road) {
    ASSERT_TRUE(qmtest::runUntil([&] { return road.state().isStartupComplete(); }, 30s)) << road.log();
    road.selectProject(project);
    if (testing::Test::HasFatalFailure()) return;
    auto* start = controls(road)->findChild<QPushButton*>("serverStart");
    ASSERT_TRUE(qmtest::runUntil([&] { return start->isVisible() && start->isEnabled(); }));
    QTest::mouseClick(start, Qt::LeftButton);
    const auto running = "Running on port " + std::to_string(road.detail()->project().port);
    ASSERT_TRUE(qmtest::runUntil([&] { return label(road) == running && server(road)->server().pid; }, 60s))
        << label(road) << "\n" << road.log();
}

// A source saved as an editor saves it: a new file renamed over the old one.
void save(const fs::path& file, const std::string& text) {
    const auto temporary = file.string() + ".swp~";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::rename(temporary, file);
}

std::string consoleText(Road& road) {
    auto* console = road.detail()->findChild<QPlainTextEdit*>("consoleLines");
    return console ? console->toPlainText().toStdString() : std::string();
}

void rebuildOnSave(Road& road) {
    startTheServer(road);
    if (testing::Test::HasFatalFailure()) return;
    auto* model = server(road);
    // Turned on from the Overview while the server runs.
    auto* toggle = road.detail()->findChild<QAbstractButton*>("rebuildOnSaveToggle");
    ASSERT_TRUE(toggle);
    Road::showTabOf(toggle);
    // On its box, at its left.
    QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(8, toggle->height() / 2));
    const auto id = road.detail()->project().id;
    const auto storedFlag = [&] {
        for (const auto& stored : road.state().projects())
            if (stored.id == id) return stored.rebuildsOnFileChange();
        return false;
    };
    ASSERT_TRUE(qmtest::runUntil([&] { return storedFlag() && model->isWatching(); }))
        << "the toggle did not turn Rebuild on Save on";
    auto* disclosure = road.detail()->findChild<QAbstractButton*>("consoleToggle");
    if (disclosure && !disclosure->isChecked()) QTest::mouseClick(disclosure, Qt::LeftButton);

    const auto routes = road.detail()->project().path / "Sources/App/routes.swift";
    const auto original = qmtest::readFile(routes);
    const auto port = road.detail()->project().port;
    const auto running = "Running on port " + std::to_string(port);

    // A save rebuilds and the server runs again, as another process.
    auto pid = *model->server().pid;
    save(routes, original + "\n// saved once\n");
    ASSERT_TRUE(qmtest::runUntil([&] {
        return model->lastAutoRebuild() && model->lastAutoRebuild()->summary() == "routes.swift" && label(road) == running &&
               model->server().pid && *model->server().pid != pid;
    }, 60s)) << label(road) << "\n" << consoleText(road) << road.log();
    EXPECT_EQ(hello(port), "Hello, world!");
    EXPECT_TRUE(model->isWatching());

    // A save that does not compile shows the compiler's error, not a stop.
    save(routes, original + "\nfunc broken() { undefinedThing() }\n");
    ASSERT_TRUE(qmtest::runUntil([&] { return model->status() == QMServerStatus::error; }, 60s))
        << label(road) << "\n" << consoleText(road);
    EXPECT_NE(label(road), "Stopped");
    EXPECT_TRUE(qmtest::runUntil([&] {
        return consoleText(road).find("error: cannot find 'undefinedThing' in scope") != std::string::npos;
    })) << consoleText(road);

    // The watch goes on: the save that mends it serves again.
    save(routes, original);
    ASSERT_TRUE(qmtest::runUntil([&] { return label(road) == running && model->server().pid; }, 60s))
        << label(road) << "\n" << consoleText(road);
    EXPECT_EQ(hello(port), "Hello, world!");
}

// The user leaves the window for another program (the file manager) and
// comes back to it. The offscreen platform keeps no application state of its
// own, so the change a desktop reports on coming back is told here.
void comeBackToTheWindow(Road& road) {
    road.window().activateWindow();
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
}

void locateARunningProject(Road& road) {
    startTheServer(road);
    if (testing::Test::HasFatalFailure()) return;
    auto* model = server(road);
    const auto oldPid = *model->server().pid;
    const auto folder = road.detail()->project().path;
    const auto moved = folder.parent_path() / "hello-renamed";
    const auto port = road.detail()->project().port;
    fs::rename(folder, moved);
    comeBackToTheWindow(road);

    // The Overview offers Locate…; its panel is given the new folder.
    QPushButton* locate = nullptr;
    ASSERT_TRUE(qmtest::runUntil([&] {
        locate = road.detail()->findChild<QPushButton*>("locateButton");
        return locate && locate->isVisible();
    }, 20s)) << "the window never found the folder gone";
    QTest::mouseClick(locate, Qt::LeftButton);
    QFileDialog* panel = nullptr;
    ASSERT_TRUE(qmtest::runUntil([&] {
        panel = road.window().findChild<QFileDialog*>(QStringLiteral("locateProjectPanel"));
        return panel && panel->isVisible();
    }));
    panel->setDirectory(QString::fromStdString(moved.parent_path().string()));
    panel->selectFile(QString::fromStdString(moved.string()));
    QPushButton* confirm = nullptr;
    for (auto* button : panel->findChild<QDialogButtonBox*>()->buttons())
        if (button->text() == QStringLiteral("Locate")) confirm = qobject_cast<QPushButton*>(button);
    ASSERT_TRUE(confirm);
    ASSERT_TRUE(qmtest::runUntil([&] { return confirm->isEnabled(); }));
    QTest::mouseClick(confirm, Qt::LeftButton);

    // The project runs from its new folder: another process, which serves.
    const auto id = road.detail()->project().id;
    ASSERT_TRUE(qmtest::runUntil([&] {
        for (const auto& stored : road.state().projects())
            if (stored.id == id) return stored.path == moved;
        return false;
    }, 20s)) << road.log();
    const auto running = "Running on port " + std::to_string(port);
    ASSERT_TRUE(qmtest::runUntil([&] {
        return label(road) == running && model->server().pid && *model->server().pid != oldPid;
    }, 60s)) << label(road) << "\n" << road.log();
    EXPECT_NE(::kill(static_cast<pid_t>(*model->server().pid), 0), -1);
    EXPECT_EQ(::kill(static_cast<pid_t>(oldPid), 0), -1);
    EXPECT_EQ(hello(port), "Hello, world!");
    // Its first build there met the products made in the old folder: they
    // were cleaned away and the project built afresh, as the console says.
    const auto& console = model->consoleLines();
    EXPECT_NE(std::find(console.begin(), console.end(), std::string(QMServerExit::movedBuildFolderCleanedLine)),
              console.end());
}

// The "Link Existing" menu's entry for `name`.
QAction* linkEntry(QMDatabasesTab* tab, const char* menuName, const QString& name) {
    for (auto* menu : tab->findChildren<QMenu*>(QString::fromLatin1(menuName)))
        for (auto* action : menu->actions())
            if (action->text().startsWith(name + QStringLiteral(" ("))) return action;
    return nullptr;
}

void linkExistingDatabases(Road& road) {
    ASSERT_TRUE(qmtest::runUntil([&] { return road.state().isStartupComplete(); }, 30s)) << road.log();
    road.selectProject(project);
    if (testing::Test::HasFatalFailure()) return;
    auto* tab = qmtest::detailTab<QMDatabasesTab>(road.detail());
    ASSERT_TRUE(tab);
    Road::showTabOf(tab);
    const auto env = road.detail()->project().path / ".env";
    const auto sqlite = QMSupportDirectory::url() / "sqlite";
    const auto givenTo = [&](const char* name) {
        return "DATABASE_URL=sqlite://" + (sqlite / (std::string(name) + ".sqlite")).string() + "\n";
    };

    // No database yet: "Link Existing" gives the app the one chosen.
    QAction* notes = nullptr;
    ASSERT_TRUE(qmtest::runUntil([&] { return (notes = linkEntry(tab, "linkExistingMenu", "notes")) != nullptr; }));
    notes->trigger();
    ASSERT_TRUE(qmtest::runUntil([&] { return qmtest::readFile(env).find(givenTo("notes")) != std::string::npos; }, 20s))
        << qmtest::readFile(env);

    // Another one linked in its place replaces it.
    QAction* orders = nullptr;
    ASSERT_TRUE(qmtest::runUntil([&] {
        tab = qmtest::detailTab<QMDatabasesTab>(road.detail());
        return tab && (orders = linkEntry(tab, "linkAnExistingDatabaseMenu", "orders")) != nullptr;
    }));
    orders->trigger();
    ASSERT_TRUE(qmtest::runUntil([&] { return qmtest::readFile(env).find(givenTo("orders")) != std::string::npos; }, 20s))
        << qmtest::readFile(env);
    EXPECT_EQ(qmtest::readFile(env).find(givenTo("notes")), std::string::npos);
    for (const auto& stored : road.state().projects())
        if (stored.name == project.toStdString()) {
            auto linked = road.state().database(stored);
            ASSERT_TRUE(linked);
            EXPECT_EQ(linked->name, "orders");
        }
}

QMDatabase sqliteRecord(const std::string& name) {
    return QMDatabase(QMUUID::random(), name, QMDatabaseType::sqlite, std::nullopt, QMDatabaseStatus::running, "",
                      std::nullopt, std::nullopt, std::nullopt);
}

// The libraries of `names` the process has loaded, by the loader's own list.
std::vector<std::string> loaded(const std::vector<std::string>& names) {
    struct Search {
        const std::vector<std::string>* names;
        std::vector<std::string> found;
    } search{&names, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& search = *static_cast<Search*>(data);
            const std::string path = info->dlpi_name ? info->dlpi_name : "";
            const std::string file = fs::path(path).filename().string();
            for (const auto& name : *search.names)
                if (file == name) search.found.push_back(name);
            return 0;
        },
        &search);
    return search.found;
}

}  // namespace

// The window starts, through the daemon, without the libraries the programs
// open on first use (OpenSSL, libzip, libcurl): a function of theirs the kit
// calls without a definition in app/LazyLibraries would bind them at start.
// (This test program needs OpenSSL itself, for its fake hosting service, so
// OpenSSL is left to the build, which checks the Quillmere program for all of
// them.) Every function defined in their place then resolves in them.
TEST(QMServerRoad, TheWindowStartsWithoutTheLibrariesItOpensOnFirstUse) {
    if (!Road::firstOfThisProcess()) GTEST_SKIP() << "one road per process; run each with --gtest_filter";
    const auto libraries = qm::lazy::libraries();
    Road road(Mode::daemon, storedHello());
    ASSERT_TRUE(road.daemon());
    const int status = road.run([&](Road& r) {
        ASSERT_TRUE(qmtest::runUntil([&] { return r.state().isStartupComplete(); }, 30s)) << r.log();
        ASSERT_TRUE(qmtest::runUntil([&] { return r.row(project) >= 0; }, 20s)) << r.log();
        auto window = loaded(libraries);
        std::erase_if(window, [](const std::string& name) { return name == "libssl.so.3" || name == "libcrypto.so.3"; });
        EXPECT_THAT(window, testing::IsEmpty());
        EXPECT_THAT(qm::lazy::unresolved(), testing::IsEmpty());
        // Resolving opened them.
        EXPECT_THAT(loaded(libraries), testing::UnorderedElementsAreArray(libraries));
    });
    EXPECT_EQ(status, 0);
}

TEST(QMServerRoad, ASaveRebuildsAndRestartsWithTheServicesInTheWindow) {
    if (!Road::firstOfThisProcess()) GTEST_SKIP() << "one road per process; run each with --gtest_filter";
    Road road(Mode::inWindow, storedHello());
    EXPECT_EQ(road.run([](Road& r) { rebuildOnSave(r); }), 0);
}

TEST(QMServerRoad, ASaveRebuildsAndRestartsThroughTheDaemon) {
    if (!Road::firstOfThisProcess()) GTEST_SKIP() << "one road per process; run each with --gtest_filter";
    Road road(Mode::daemon, storedHello());
    ASSERT_TRUE(road.daemon());
    EXPECT_EQ(road.run([](Road& r) { rebuildOnSave(r); }), 0);
}

TEST(QMServerRoad, ARunningProjectLocatedInItsRenamedFolderRunsFromThere) {
    if (!Road::firstOfThisProcess()) GTEST_SKIP() << "one road per process; run each with --gtest_filter";
    Road road(Mode::daemon, storedHello());
    ASSERT_TRUE(road.daemon());
    EXPECT_EQ(road.run([](Road& r) { locateARunningProject(r); }), 0);
}

TEST(QMServerRoad, LinkingAnExistingDatabaseGivesItToTheApp) {
    if (!Road::firstOfThisProcess()) GTEST_SKIP() << "one road per process; run each with --gtest_filter";
    auto options = storedHello();
    options.storedDatabases = {sqliteRecord("notes"), sqliteRecord("orders")};
    Road road(Mode::inWindow, options);
    EXPECT_EQ(road.run([](Road& r) { linkExistingDatabases(r); }), 0);
}
