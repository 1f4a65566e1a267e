#pragma once

// The main road's harness: the real application (qmRunApplication, the same
// run the program's main() makes) inside this test program, offscreen, on a
// private state folder, settings suite, home, socket, lock and free ports,
// with the stand-in Swift toolchain on its PATH, in one of its two modes:
//
// - inWindow: the default, "qm.useDaemon" off and no daemon running: the
//   window takes owner.lock and runs the services itself;
// - daemon: "qm.useDaemon" on, and the real quillmered (started here, from
//   the build tree) runs the services; the window adopts it.
//
// The road is walked inside the application's event loop, as people use it:
// QTest on the real widgets, found by their object names. A step never calls
// a view model to make something happen; it may read the state to check what
// the window says. Whatever the road does, the application is quit at its
// end: by the quit the road asks for (from the window's menu, say), which
// must end the program by itself, or by the harness when the road stopped
// early. run() answers once the program would have ended.
//
// Only the machine's `.test` routing stays out of reach: turning it on runs a
// root script, so the state works through QMRoutingGuardBackend, which
// answers those two commands as a session without an administrator prompt.
//
#include "Core/QMSupportDirectory.hpp"
#include "Models/Help/QMEULA.hpp"
#include "Models/Help/QMResources.hpp"
#include "Services/Support/QMDefaults.hpp"
#include "Services/Support/QMQuit.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Sidebar/QMSidebarModel.hpp"
#include "Views/ProjectDetail/QMProjectDetailView.hpp"
#include "Views/Sidebar/QMSidebarView.hpp"
#include "Views/Sidebar/QMSidebarWidgets.hpp"
#include "Views/Window/QMApplicationRun.hpp"
#include "Views/Window/QMMainWindow.hpp"

#include "../../daemon/QuillmeredTestSupport.hpp"
#include "QMAppTestSupport.hpp"
#include "QMEngineTestUser.hpp"
#include "QMRoutingGuardBackend.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qmroad {
// The harness holds the daemon fixture's types, which are local to each
// test program.
namespace {

using namespace std::chrono_literals;

enum class Mode { inWindow, daemon };

struct Options {
    // The welcome sheet was declined on an earlier run.
    bool welcomeDeclined = true;
    // PostgreSQL is linked into the state folder.
    bool postgres = true;
    // The configuration holds one project (the hello-vapor fixture) when the
    // road begins.
    bool storedProject = false;
    // Databases the configuration holds when the road begins.
    std::vector<QMDatabase> storedDatabases;
    // How long the window waits for the projects before it shows without them.
    std::chrono::milliseconds projectsWait = QMApplicationRunHooks().projectsWait;
};

inline const char* name(Mode mode) { return mode == Mode::inWindow ? "services in the window" : "daemon mode"; }

class Road {
public:
    // One road per process: the settings suite of a process is chosen once.
    // The tests of a program each run in a process of their own under ctest;
    // a later one run in the same process answers false and skips.
    static bool firstOfThisProcess() {
        static int roads = 0;
        return roads++ == 0;
    }

    explicit Road(Mode mode, Options options = Options()) : mode_(mode), projectsWait_(options.projectsWait) {
        if (options.storedProject) storeFixtureProject(f_.state / "projects" / "hello");
        if (!options.storedDatabases.empty()) {
            QMPersistenceService persistence(QMPersistenceService::defaultConfigURL());
            QMProjectConfiguration configuration;
            if (options.storedProject) configuration = persistence.load();
            configuration.databases = options.storedDatabases;
            persistence.save(configuration);
        }
        toolchain_ = standInToolchainOnPath(f_.state / "toolchain");
        // Builds take long enough to be seen.
        buildDelay_ = std::make_unique<qmtest::ScopedEnv>("STANDIN_SWIFT_BUILD_DELAY_MS", "150");
        daemonProgram_ = std::make_unique<qmtest::ScopedEnv>("QM_DAEMON_EXECUTABLE", daemonBinary().string());
        // The mail catcher's port comes from QM_MAIL_PORT, as the daemon
        // fixture sets it; no port is chosen in the settings.
        mailPort_ = f_.ports.mail;
        auto& settings = QMDefaults::store();
        QMResources::ensureLoaded();
        // The agreement was accepted and the welcome declined on an earlier run.
        settings.set(QMEULA::currentVersion().toStdString(), QMEULA::acceptedVersionKey);
        settings.set(options.welcomeDeclined, QMMainWindow::onboardingKey);
        settings.set(mode == Mode::daemon, "qm.useDaemon");
        // PostgreSQL from the distribution, linked into the state folder.
        if (options.postgres)
            engine_ = qmtest::EngineTestUser::installLinked(QMDatabaseType::postgresql, postgresMissing_).has_value();
        if (mode == Mode::daemon) {
            daemon_ = f_.startListening();
            EXPECT_TRUE(daemon_->waitForLog("environment ready", 30s)) << daemon_->log();
        }
    }

    ~Road() {
        if (daemon_) shutDownDaemon(f_.socketPath, *daemon_);
    }

    Mode mode() const { return mode_; }
    DaemonFixture& fixture() { return f_; }
    Process* daemon() { return daemon_.get(); }
    std::uint16_t mailPort() const { return mailPort_; }
    // Why PostgreSQL cannot be used here; empty when it can.
    std::string postgresMissing() const { return engine_ ? std::string() : postgresMissing_; }
    std::string log() const { return daemon_ ? daemon_->log() : std::string(); }

    // Runs the application with `walk` walked inside it; answers its exit
    // status. The window and the state exist only while `walk` runs.
    int run(const std::function<void(Road&)>& walk) {
        QMApplicationRunHooks hooks;
        hooks.projectsWait = projectsWait_;
        hooks.backendForState = [](std::shared_ptr<QMAppBackend> backend) -> std::shared_ptr<QMAppBackend> {
            return std::make_shared<QMRoutingGuardBackend>(std::move(backend));
        };
        hooks.windowShown = [this, &walk](QMainWindow* window, QMAppViewModel* state) {
            window_ = qobject_cast<QMMainWindow*>(window);
            state_ = state;
            QTimer::singleShot(0, [this, &walk] {
                walk(*this);
                if (!quitAsked_) {
                    // A road that stopped early still ends the program.
                    QMQuit::now();
                } else {
                    // The quit the road asked for ends the event loop (a loop
                    // nested in it unwinds first). Were something to hold it,
                    // the run ends here, failing. The program's own wait for
                    // the services after the loop runs events too, so the
                    // guard goes when the loop ends, not at its next turn.
                    auto* guard = new QTimer(qApp);
                    guard->setSingleShot(true);
                    QObject::connect(guard, &QTimer::timeout, [] {
                        ADD_FAILURE() << "the quit did not end the program";
                        QCoreApplication::exit(1);
                    });
                    QObject::connect(qApp, &QCoreApplication::aboutToQuit, guard, &QTimer::stop);
                    guard->start(std::chrono::seconds(60));
                }
            });
        };
        static char program[] = "Quillmere";
        char* argv[] = {program, nullptr};
        int argc = 1;
        const int status = qmRunApplication(argc, argv, hooks);
        window_ = nullptr;
        state_ = nullptr;
        return status;
    }

    QMMainWindow& window() const { return *window_; }
    QMAppViewModel& state() const { return *state_; }
    QMSidebarView* sidebar() const { return window_->sidebar(); }
    QMSidebarModel& sidebarModel() const { return *sidebar()->model(); }
    QMProjectDetailView* detail() const { return qobject_cast<QMProjectDetailView*>(window_->detailPage()); }

    // The sidebar row of a project; -1 when there is none.
    int row(const QString& project) const {
        for (int r = 0; r < sidebarModel().rowCount(); ++r)
            if (sidebarModel().index(r).data().toString() == project) return r;
        return -1;
    }
    // Clicks a project's row in the sidebar and waits for its detail.
    void selectProject(const QString& project) {
        ASSERT_TRUE(qmtest::runUntil([&] { return row(project) >= 0; }, 20s)) << log();
        auto* tree = sidebar()->tree();
        const auto rect = tree->visualRect(sidebarModel().index(row(project)));
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, rect.center());
        ASSERT_TRUE(qmtest::runUntil([&] { return detail() && detail()->project().name == project.toStdString(); }));
    }
    // Clicks a destination row below the list (servicesRow, mailRow, ...).
    void selectDestination(const char* objectName) {
        auto* destination = sidebar()->findChild<QMDestinationRow*>(QString::fromLatin1(objectName));
        ASSERT_TRUE(destination) << objectName;
        QTest::mouseClick(destination, Qt::LeftButton);
    }
    // Brings the detail's tab that holds `page` to the front, as a click on
    // its tab does.
    static void showTabOf(QWidget* page) {
        for (QWidget* w = page; w; w = w->parentWidget())
            if (auto* tabs = qobject_cast<QTabWidget*>(w->parentWidget() ? w->parentWidget()->parentWidget() : nullptr))
                if (const int index = tabs->indexOf(w); index >= 0) {
                    QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(index).center());
                    tabs->setCurrentIndex(index);
                }
    }
    // The walk asks the application to quit by itself (a click, a signal):
    // the run must end without the road's help.
    void expectQuit() { quitAsked_ = true; }
    // The application menu's command of that object name, clicked in its menu.
    void chooseFromTheApplicationMenu(const char* objectName) {
        auto* menu = window_->menuBar()->findChild<QMenu*>(QStringLiteral("appMenu"));
        ASSERT_TRUE(menu);
        QAction* command = nullptr;
        for (auto* action : menu->actions())
            if (action->objectName() == QLatin1String(objectName)) command = action;
        ASSERT_TRUE(command) << objectName;
        if (command->objectName() == QLatin1String("quitQuillmere")) expectQuit();
        menu->popup(window_->mapToGlobal(QPoint(10, 10)));
        ASSERT_TRUE(qmtest::runUntil([&] { return menu->isVisible(); }));
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(command).center());
    }

private:
    Mode mode_;
    DaemonFixture f_;
    std::unique_ptr<qmtest::ScopedEnv> toolchain_;
    std::unique_ptr<qmtest::ScopedEnv> buildDelay_;
    std::unique_ptr<qmtest::ScopedEnv> daemonProgram_;
    std::unique_ptr<Process> daemon_;
    std::uint16_t mailPort_ = 0;
    bool engine_ = false;
    std::string postgresMissing_;
    QMMainWindow* window_ = nullptr;
    QMAppViewModel* state_ = nullptr;
    bool quitAsked_ = false;
    std::chrono::milliseconds projectsWait_;
};

}  // namespace
}  // namespace qmroad
