// The main road through the real application, in both of its modes: with the
// services run in the window (the default) and through the daemon. One walk,
// step by step in order; each step leaves the window in the state the next
// one starts from, and each works in both modes unless it says otherwise.
// Later features add their steps to walk(), before the quit.
//
// Nothing sleeps for a fixed time: each step waits for what it expects.

#include "QMMainRoad.hpp"

#include "Services/Projects/Servers/QMPortScanner.hpp"
#include "Services/Support/QMQuit.hpp"
#include "Views/Databases/QMDatabasesTab.hpp"
#include "Views/Overview/QMOverviewTab.hpp"
#include "Views/Overview/QMServerControls.hpp"
#include "Views/ProjectDetail/QMStatusBar.hpp"
#include "Views/ProjectTabs/QMDomainsTab.hpp"
#include "Views/Sidebar/QMNoProjectsView.hpp"
#include "Views/Window/QMCATrustOffer.hpp"

#include "QMCATrustTestPlaces.hpp"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include "QMMainRoadDatabaseStep.inc"
#include "QMMainRoadDomainStep.inc"
#include "QMMainRoadEngineMovedStep.inc"
#include "QMMainRoadMailStep.inc"
#include "QMMainRoadSettingsStep.inc"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qmroad::Mode;
using qmroad::Road;

// Runs as an unprivileged user: PostgreSQL refuses root.
const bool leftRoot = qmtest::EngineTestUser::leaveRoot();

const QString project = QStringLiteral("hello-vapor");

// What the walk learnt that the checks after the quit need.
struct Walked {
    std::uint16_t serverPort = 0;
    bool quit = false;
    // Where the local certificate authority is trusted: stand-ins, never this
    // machine's stores.
    std::unique_ptr<qmtest::CATrustPlaces> trust;
};

// ---- The window opens in its mode.
// This process's threads that carry `name`.
int threadsNamed(const std::string& name) {
    int count = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
        std::string comm = qmtest::readFile(task.path() / "comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        count += comm == name;
    }
    return count;
}

void theWindowOpensInItsMode(Road& road) {
    ASSERT_TRUE(qmtest::runUntil([&] { return road.state().isStartupComplete(); }, 30s)) << road.log();
    ASSERT_FALSE(road.window().showsGate());
    auto* owner = road.window().findChild<QLabel*>(QStringLiteral("ownerLabel"));
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->text(), road.mode() == Mode::inWindow
                                 ? QStringLiteral("This window runs your projects' services.")
                                 : QStringLiteral("The Quillmere daemon runs your projects' services."));
    EXPECT_EQ(road.state().isDaemonMode(), road.mode() == Mode::daemon);
    EXPECT_TRUE(road.sidebar()->placeholder()->isVisible());
    // Once the window is on screen the volumes are watched, for the projects'
    // reachability and for the eject guard, each on a thread of its own.
    EXPECT_TRUE(qmtest::runUntil([] { return threadsNamed("qm-volume-watch") >= 2; }, 10s))
        << threadsNamed("qm-volume-watch") << " volume watches run";
}

// The trust stores the window uses, set before anything can be trusted.
void trustInStandIns(Road& road, Walked& walked) {
    walked.trust = std::make_unique<qmtest::CATrustPlaces>(QMCertificateService::defaultDirectory());
    road.state().setCATrustPlaces(walked.trust->places);
}

// ---- A project folder is added through the sidebar's Add menu.
void addAProjectThroughTheSidebar(Road& road, Walked& walked) {
    const auto folder = road.fixture().state / "projects" / project.toStdString();
    fs::create_directories(folder.parent_path());
    fs::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder, fs::copy_options::recursive);
    qmtest::writeFile(folder / ".swift-version", "5.10.1\n");
    walked.serverPort = qmtest::freeTCPPort();
    // The project's mailer sends to the catcher's port, as a developer sets it.
    qmtest::writeFile(folder / ".env", "PORT=" + std::to_string(walked.serverPort) +
                                           "\nGREETING=Hello\nSMTP_PORT=" + std::to_string(road.mailPort()) + "\n");

    auto* add = road.sidebar()->addButton();
    ASSERT_TRUE(add && add->menu());
    QAction* existing = nullptr;
    for (auto* action : add->menu()->actions())
        if (action->text() == QStringLiteral("Add Existing Project\u2026")) existing = action;
    ASSERT_TRUE(existing);
    ASSERT_TRUE(existing->isEnabled()) << existing->toolTip().toStdString();
    existing->trigger();
    auto* panel = road.window().findChild<QFileDialog*>(QStringLiteral("addExistingPanel"));
    ASSERT_TRUE(panel);
    panel->setDirectory(QString::fromStdString(folder.parent_path().string()));
    panel->selectFile(QString::fromStdString(folder.string()));
    // The panel's own "Add" button.
    QPushButton* confirm = nullptr;
    for (auto* button : panel->findChild<QDialogButtonBox*>()->buttons())
        if (button->text() == QStringLiteral("Add")) confirm = qobject_cast<QPushButton*>(button);
    ASSERT_TRUE(confirm);
    ASSERT_TRUE(qmtest::runUntil([&] { return confirm->isEnabled(); }));
    QTest::mouseClick(confirm, Qt::LeftButton);

    ASSERT_TRUE(qmtest::runUntil([&] { return road.row(project) >= 0; }, 20s)) << road.log();
    auto index = road.sidebarModel().index(road.row(project));
    EXPECT_EQ(index.data(QMSidebarModel::statusTextRole).toString().toStdString(),
              ":" + std::to_string(walked.serverPort));
    EXPECT_EQ(qmtest::shownText(index.data(Qt::ToolTipRole).toString()), "Stopped");
    EXPECT_FALSE(road.sidebar()->placeholder()->isVisible());
    // The new project is selected and shown.
    ASSERT_TRUE(qmtest::runUntil([&] { return road.detail() != nullptr; }));
    EXPECT_EQ(road.detail()->project().name, project.toStdString());
    EXPECT_EQ(road.detail()->selectedTab(), QMDetailTab{QMDetailTab::overview});
}

// ---- Start in the overview builds and runs the server; the overview, the
// console and the sidebar row follow.
void startTheServerFromTheOverview(Road& road, const Walked& walked) {
    road.selectProject(project);
    if (testing::Test::HasFatalFailure()) return;
    auto* controls = road.detail()->overview()->serverControls();
    ASSERT_EQ(controls->statusLabel(), "Stopped");
    auto* start = controls->findChild<QPushButton*>("serverStart");
    ASSERT_TRUE(start && start->isVisible() && start->isEnabled());
    QTest::mouseClick(start, Qt::LeftButton);

    const auto port = std::to_string(walked.serverPort);
    // While it builds, the row offers Stop, and no Start.
    auto* server = road.state().serverViewModel(road.detail()->project());
    ASSERT_TRUE(qmtest::runUntil([&] { return server->status() == QMServerStatus::building; }, 60s)) << road.log();
    EXPECT_TRUE(controls->findChild<QPushButton*>("serverStop")->isVisible());
    EXPECT_FALSE(controls->findChild<QPushButton*>("serverStart")->isVisible());
    ASSERT_TRUE(qmtest::runUntil([&] { return controls->statusLabel().toStdString() == "Running on port " + port; }, 60s))
        << controls->statusLabel().toStdString() << "\n" << road.log();
    EXPECT_EQ(road.detail()->statusBar()->statusText(), "Running");
    // The console, opened, fills with the build and the server's own lines.
    auto* disclosure = road.detail()->findChild<QAbstractButton*>("consoleToggle");
    ASSERT_TRUE(disclosure);
    if (!disclosure->isChecked()) QTest::mouseClick(disclosure, Qt::LeftButton);
    auto* console = road.detail()->findChild<QPlainTextEdit*>("consoleLines");
    ASSERT_TRUE(console);
    ASSERT_TRUE(qmtest::runUntil([&] { return console->isVisible() && console->toPlainText().contains("Server started on"); },
                                 20s))
        << console->toPlainText().toStdString();
    // The sidebar row says so too.
    ASSERT_TRUE(qmtest::runUntil([&] {
        return qmtest::shownText(road.sidebarModel().index(road.row(project)).data(Qt::ToolTipRole).toString()).toStdString() ==
               "Running on port " + port;
    }));
}

// ---- Open hands the project's address to the browser.
void openItsAddress(Road& road, const Walked& walked) {
    auto* controls = road.detail()->overview()->serverControls();
    std::vector<QUrl> opened;
    controls->launchers.openURL = [&opened](const QUrl& url) {
        opened.push_back(url);
        return true;
    };
    auto* open = controls->findChild<QToolButton*>("serverOpen");
    ASSERT_TRUE(open && open->isVisible());
    QTest::mouseClick(open, Qt::LeftButton);
    controls->launchers.openURL = nullptr;
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toString().toStdString(), "http://localhost:" + std::to_string(walked.serverPort));
}

// ---- A `.test` domain with SSL from the Domains tab, and the project's page
// fetched under that name through the proxy's TLS port.
void addATestDomainAndReachItThroughTheProxy(Road& road) {
    EXPECT_EQ(qmroad::addADomainWithSSLAndFetchThroughTheProxy(road.window().detailPage(), "hello-vapor.test",
                                                              road.fixture().ports.tls,
                                                              QMSupportDirectory::url() / "ssl/ca.pem"),
              "Hello, world!")
        << road.log();
}

// ---- The first HTTPS domain offers to trust the local certificate
// authority; "Trust" trusts it, and the Domains tab says so.
void trustTheLocalCertificateAuthority(Road& road, const Walked& walked) {
    auto* offer = road.window().caTrustOffer();
    ASSERT_TRUE(qmtest::runUntil([&] { return offer->dialog() && offer->dialog()->isVisible(); }, 20s));
    EXPECT_EQ(offer->dialog()->text(), QMCATrustOffer::title());
    QTest::mouseClick(offer->trustButton(), Qt::LeftButton);
    ASSERT_TRUE(qmtest::runUntil([&] { return road.state().isCATrusted(); }, 20s))
        << road.state().caTrustFailure().value_or("");
    EXPECT_FALSE(road.state().caTrustOfferRequest());
    EXPECT_EQ(qmtest::readFile(walked.trust->bundleFile()), qmtest::readFile(QMSupportDirectory::url() / "ssl/ca.pem"));
    auto* status = road.window().detailPage()->findChild<QLabel*>("caTrustStatus");
    ASSERT_TRUE(status);
    EXPECT_TRUE(qmtest::runUntil([&] { return status->text() == QStringLiteral("Trusted"); }));
}

// ---- A PostgreSQL database for the project, linked, from its Databases tab;
// then a SQLite one beside it from the same tab.
void createASQLiteAndAPostgreSQLDatabase(Road& road) {
    road.selectProject(project);
    if (testing::Test::HasFatalFailure()) return;
    const auto projectID = road.detail()->project().id;
    const bool postgres = road.postgresMissing().empty();
    if (postgres) {
        qmtest::mainroad::provisionAPostgreSQLDatabaseFromTheDatabasesTab(road.detail(), road.state(), projectID);
        if (testing::Test::HasFatalFailure()) return;
    }

    auto* tab = qmtest::detailTab<QMDatabasesTab>(road.detail());
    ASSERT_TRUE(tab);
    Road::showTabOf(tab);
    // With a database linked already the new one stays on its own.
    QPushButton* create = nullptr;
    ASSERT_TRUE(qmtest::runUntil([&] {
        create = tab->findChild<QPushButton*>(postgres ? QStringLiteral("newDatabase") : QStringLiteral("provisionDatabase"));
        return create && create->isVisible();
    }));
    QTest::mouseClick(create, Qt::LeftButton);
    QPointer<QMNewDatabaseSheet> sheet = tab->newDatabaseSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->linksToProject(), !postgres);
    auto* type = sheet->findChild<QComboBox*>(QStringLiteral("databaseType"));
    type->setCurrentIndex(type->findText(QStringLiteral("SQLite")));
    if (postgres) {
        auto* name = sheet->findChild<QLineEdit*>(QStringLiteral("databaseNameField"));
        name->selectAll();
        QTest::keyClicks(name, QStringLiteral("hello notes"));
    }
    QTest::mouseClick(sheet->findChild<QPushButton*>(QStringLiteral("add")), Qt::LeftButton);
    ASSERT_TRUE(qmtest::runUntil([&] { return !sheet || !sheet->isAdding(); }, 60s)) << road.log();
    ASSERT_FALSE(sheet && sheet->addError()) << *sheet->addError();
    ASSERT_TRUE(qmtest::runUntil([&] { return !sheet; }));
    const std::string wanted = postgres ? "hello_notes" : "hello_vapor";
    // Linked, it is the project's row; on its own, the tab counts it among
    // the other databases.
    ASSERT_TRUE(qmtest::runUntil([&] {
        if (!postgres) {
            for (auto* row : tab->findChildren<QMDatabaseRow*>())
                if (row->database().type == QMDatabaseType::sqlite && row->database().name == wanted) return true;
            return false;
        }
        auto* others = tab->findChild<QGroupBox*>(QStringLiteral("otherDatabasesSection"));
        return others && others->isVisible() && others->title() == QStringLiteral("1 other database");
    }, 20s)) << [&] {
        std::string known;
        for (const auto& database : road.state().databases())
            known += " " + database.name + "(" + std::string(qm::displayName(database.type)) + ")";
        return "the tab does not show " + wanted + "; the state has" + known + "\n" + road.log();
    }();
    EXPECT_TRUE(fs::exists(QMSupportDirectory::url() / "sqlite" / (wanted + ".sqlite")));
}

// ---- A variable edited in the Environment tab lands in the project's .env.
void editAVariableAndFindItInTheEnvFile(Road& road) {
    road.selectProject(project);
    if (testing::Test::HasFatalFailure()) return;
    auto* environment = qmtest::detailTab<QMEnvironmentTab>(road.detail());
    ASSERT_TRUE(environment);
    Road::showTabOf(environment);
    QLineEdit* value = nullptr;
    ASSERT_TRUE(qmtest::runUntil([&] {
        auto* row = environment->findChild<QWidget*>(QStringLiteral("envVar-GREETING"));
        value = row ? row->findChild<QLineEdit*>(QStringLiteral("envVarValue")) : nullptr;
        return value && value->isVisible();
    })) << "no GREETING row";
    EXPECT_EQ(value->text(), "Hello");
    QTest::mouseClick(value, Qt::LeftButton);
    value->selectAll();
    QTest::keyClicks(value, QStringLiteral("Howdy"));
    QTest::keyClick(value, Qt::Key_Return);
    const auto env = road.detail()->project().path / ".env";
    ASSERT_TRUE(qmtest::runUntil([&] { return qmtest::readFile(env).find("GREETING=Howdy\n") != std::string::npos; }, 20s))
        << qmtest::readFile(env);
    EXPECT_NE(qmtest::readFile(env).find("PORT="), std::string::npos);
}

// ---- Quit Quillmere from the window's menu.
void quitFromTheWindowsMenu(Road& road, Walked& walked) {
    road.chooseFromTheApplicationMenu("quitQuillmere");
    walked.quit = true;
}

// The road, in order. A step that failed fatally ends the walk (the
// application is quit all the same).
void walk(Road& road, Walked& walked) {
    const std::vector<std::function<void()>> steps{
        [&] { theWindowOpensInItsMode(road); },
        [&] { trustInStandIns(road, walked); },
        [&] { addAProjectThroughTheSidebar(road, walked); },
        [&] { startTheServerFromTheOverview(road, walked); },
        [&] { openItsAddress(road, walked); },
        [&] { addATestDomainAndReachItThroughTheProxy(road); },
        [&] { trustTheLocalCertificateAuthority(road, walked); },
        [&] { createASQLiteAndAPostgreSQLDatabase(road); },
        [&] {
            if (road.postgresMissing().empty()) qmroad::theEngineMovesPortAndTheProjectFollows(road, project);
        },
        [&] {
            if (road.postgresMissing().empty() && road.mode() == Mode::daemon)
                qmroad::theFirstStartAfterAnEngineMoveServes(road, project, walked.serverPort);
        },
        [&] { qmroad::mailFromTheProjectReachesTheMailbox(road, walked.serverPort); },
        [&] { editAVariableAndFindItInTheEnvFile(road); },
        [&] { qmroad::exportAndImportTheSettingsChangesNothing(road); },
        // Later steps of the road go here, before the quit.
        [&] { quitFromTheWindowsMenu(road, walked); },
    };
    for (const auto& step : steps) {
        step();
        if (testing::Test::HasFatalFailure()) return;
    }
}

bool listening(std::uint16_t port) { return !QMPortScanner::listeningPIDs(port).empty(); }

}  // namespace

TEST(QMMainRoad, WithTheServicesInTheWindow) {
    if (!Road::firstOfThisProcess()) GTEST_SKIP() << "one road per process; run each with --gtest_filter";
    Road road(Mode::inWindow);
    Walked walked;
    const int status = road.run([&](Road& r) { walk(r, walked); });
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(walked.quit);
    // Quitting stopped what the window ran: the server and the proxy.
    EXPECT_FALSE(listening(walked.serverPort));
    EXPECT_FALSE(listening(road.fixture().ports.http));
    EXPECT_FALSE(listening(road.fixture().ports.tls));
    if (!road.postgresMissing().empty()) GTEST_SKIP() << "PostgreSQL: " << road.postgresMissing();
}

TEST(QMMainRoad, ThroughTheDaemon) {
    if (!Road::firstOfThisProcess()) GTEST_SKIP() << "one road per process; run each with --gtest_filter";
    Road road(Mode::daemon);
    ASSERT_TRUE(road.daemon());
    Walked walked;
    const int status = road.run([&](Road& r) { walk(r, walked); });
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(walked.quit);
    // The daemon keeps running the project's server after the window quit.
    EXPECT_FALSE(road.daemon()->waitExit(100ms).has_value()) << road.log();
    EXPECT_TRUE(listening(walked.serverPort));
    if (!road.postgresMissing().empty()) GTEST_SKIP() << "PostgreSQL: " << road.postgresMissing();
}
