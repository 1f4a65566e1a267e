// The main road through the real main window (offscreen), against the real
// quillmered started from the build tree on a temporary state folder, with the
// stand-in Swift toolchain on its PATH. One test walks the road step by step,
// in order; each step is a method of MainRoad that leaves the window in the
// state the next one starts from. Later features add their steps at the end.
// Nothing sleeps for a fixed time: each step waits for what it expects.

#include "Core/QMSupportDirectory.hpp"
#include "Services/Async/QMKitThread.hpp"
#include "Services/Backend/QMDaemonClientBackend.hpp"
#include "ViewModels/QMAppViewModel.hpp"
#include "ViewModels/QMSidebarModel.hpp"
#include "Views/Overview/QMOverviewTab.hpp"
#include "Views/Overview/QMServerControls.hpp"
#include "Views/ProjectDetail/QMProjectDetailView.hpp"
#include "Views/ProjectDetail/QMStatusBar.hpp"
#include "Views/Shared/QMNoProjectsView.hpp"
#include "Views/Sidebar/QMSidebarView.hpp"
#include "Views/Window/QMMainWindow.hpp"

#include "../../daemon/QuillmeredTestSupport.hpp"
#include "QMAppTestSupport.hpp"
#include "QMMemoryPreferenceStore.hpp"

#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTreeView>

#include "QMCATrustTestPlaces.hpp"
#include "QMRoutingGuardBackend.hpp"
#include "Views/ProjectTabs/QMDomainsTab.hpp"
#include "Views/Window/QMCATrustOffer.hpp"

#include "QMMainRoadDomainStep.inc"
#include "QMMainRoadMailStep.inc"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MainRoad {
public:
    // ---- Step 1: the daemon runs, the window adopts it.
    void openTheWindowAgainstTheDaemon() {
        toolchain_ = standInToolchainOnPath(f_.state / "toolchain");
        // Builds take long enough to be seen.
        buildDelay_ = std::make_unique<qmtest::ScopedEnv>("STANDIN_SWIFT_BUILD_DELAY_MS", "150");
        daemon_ = f_.startListening();
        ASSERT_TRUE(daemon_->waitForLog("environment ready", 30s)) << daemon_->log();
        state_ = std::make_unique<QMAppViewModel>(
            std::make_shared<QMPersistenceService>(f_.state / "config.json"),
            std::make_shared<QMSidebarLayoutStore>(f_.state.path()),
            std::make_shared<QMUpdateCheckStore>(f_.state / "package-updates.json"),
            std::make_shared<QMPackageSnapshots>(f_.state / "PackageSnapshots"));
        state_->setKitExecutor(kit_.executor());
        // The authority the daemon makes is trusted in stand-ins, never in this
        // machine's stores.
        trust_ = std::make_unique<qmtest::CATrustPlaces>(QMCertificateService::defaultDirectory());
        state_->setCATrustPlaces(trust_->places);
        auto backend = qmtest::runOnGui(QMDaemonClientBackend::connect(f_.socketPath, kit_.executor()));
        // Through the routing guard: the first domain turns `.test` routing on,
        // which must not change this machine's resolver.
        qmtest::runOnGui(state_->connectToDaemon(std::make_shared<QMRoutingGuardBackend>(backend)));
        // The agreement is accepted and the welcome declined on an earlier run.
        settings_.set("1", QMMainWindow::acceptedVersionKey);
        settings_.set(true, QMMainWindow::onboardingKey);
        window_ = std::make_unique<QMMainWindow>(*state_, settings_, settings_, "1", QMMainWindow::NoticeSources{});
        window_->resize(1100, 720);
        window_->show();
        ASSERT_FALSE(window_->showsGate());
        ASSERT_TRUE(sidebar()->placeholder()->isVisible());
    }

    // ---- Step 2: a project folder is added through the sidebar's Add menu.
    void addAProjectThroughTheSidebar() {
        project_ = f_.state / "projects" / "hello-vapor";
        fs::create_directories(project_.parent_path());
        fs::copy(qmtest::fixturesDir() / "projects/hello-vapor", project_, fs::copy_options::recursive);
        qmtest::writeFile(project_ / ".swift-version", "5.10.1\n");
        port_ = qmtest::freeTCPPort();
        qmtest::writeFile(project_ / ".env", "PORT=" + std::to_string(port_) + "\n");

        auto* add = sidebar()->addButton();
        ASSERT_TRUE(add && add->menu());
        QAction* existing = nullptr;
        for (auto* action : add->menu()->actions())
            if (action->text() == QStringLiteral("Add Existing Project\u2026")) existing = action;
        ASSERT_TRUE(existing);
        existing->trigger();
        auto* panel = window_->findChild<QFileDialog*>("addExistingPanel");
        ASSERT_TRUE(panel);
        panel->setDirectory(QString::fromStdString(project_.parent_path().string()));
        panel->selectFile(QString::fromStdString(project_.string()));
        // The panel's own "Add" button.
        auto* buttons = panel->findChild<QDialogButtonBox*>();
        ASSERT_TRUE(buttons);
        QPushButton* confirm = nullptr;
        for (auto* button : buttons->buttons())
            if (button->text() == QStringLiteral("Add")) confirm = qobject_cast<QPushButton*>(button);
        ASSERT_TRUE(confirm);
        ASSERT_TRUE(qmtest::runUntil([&] { return confirm->isEnabled(); }));
        confirm->click();

        ASSERT_TRUE(qmtest::runUntil([&] { return row("hello-vapor") >= 0; }, 20s)) << daemon_->log();
        auto index = model().index(row("hello-vapor"));
        EXPECT_EQ(index.data(QMSidebarModel::statusTextRole).toString().toStdString(), ":" + std::to_string(port_));
        EXPECT_EQ(index.data(Qt::ToolTipRole).toString(), "Stopped");
        EXPECT_FALSE(sidebar()->placeholder()->isVisible());
        // The new project is selected and shown.
        ASSERT_TRUE(qmtest::runUntil([&] { return detail() != nullptr; }));
        EXPECT_EQ(detail()->project().name, "hello-vapor");
        EXPECT_EQ(detail()->selectedTab(), QMDetailTab{QMDetailTab::overview});
        EXPECT_EQ(sidebar()->tree()->selectionModel()->selectedIndexes().size(), 1);
    }

    // ---- Step 3: the project is selected, Start in its overview builds and
    // runs the server; the overview, the console and the sidebar row follow.
    void startTheServerFromTheOverview() {
        auto index = model().index(row("hello-vapor"));
        sidebar()->tree()->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
        ASSERT_TRUE(qmtest::runUntil([&] { return detail() && detail()->project().name == "hello-vapor"; }));
        auto* controls = detail()->overview()->serverControls();
        ASSERT_EQ(controls->statusLabel(), "Stopped");
        auto* server = state_->serverViewModel(detail()->project());
        // Every status the server passes through, in order.
        auto& seen = statuses_;
        QObject::connect(server, &QMServerViewModel::serverChanged, controls, [this, server] {
            if (statuses_.empty() || statuses_.back() != server->status()) statuses_.push_back(server->status());
        });
        auto* start = controls->findChild<QPushButton*>("serverStart");
        ASSERT_TRUE(start && !start->isHidden() && start->isEnabled());
        start->click();

        ASSERT_TRUE(qmtest::runUntil([&] { return server->status() == QMServerStatus::building; }, 60s))
            << daemon_->log();
        // While it builds, the row offers Stop beside the progress, and no Start.
        EXPECT_FALSE(controls->findChild<QPushButton*>("serverStop")->isHidden());
        EXPECT_TRUE(controls->findChild<QPushButton*>("serverStart")->isHidden());
        ASSERT_TRUE(qmtest::runUntil([&] { return server->status() == QMServerStatus::running; }, 60s))
            << daemon_->log();
        EXPECT_NE(std::find(seen.begin(), seen.end(), QMServerStatus::building), seen.end());
        EXPECT_EQ(seen.back(), QMServerStatus::running);
        EXPECT_EQ(controls->statusLabel().toStdString(), "Running on port " + std::to_string(port_));
        EXPECT_EQ(detail()->statusBar()->statusText(), "Running");
        // The console, opened, filled with the build and the server's own lines.
        detail()->overview()->state().setConsoleExpanded(true);
        auto* console = detail()->findChild<QPlainTextEdit*>("consoleLines");
        ASSERT_TRUE(console);
        ASSERT_TRUE(qmtest::runUntil([&] { return console->toPlainText().contains("Server started on"); }, 20s))
            << console->toPlainText().toStdString();
        EXPECT_GT(console->document()->blockCount(), 2);
        // The sidebar row says so too.
        ASSERT_TRUE(qmtest::runUntil([&] {
            return model().index(row("hello-vapor")).data(QMSidebarModel::statusRole).toInt() ==
                   static_cast<int>(QMServerStatus::running);
        }));
        index = model().index(row("hello-vapor"));
        EXPECT_EQ(index.data(QMSidebarModel::statusTextRole).toString().toStdString(), ":" + std::to_string(port_));
        EXPECT_EQ(index.data(Qt::ToolTipRole).toString().toStdString(), "Running on port " + std::to_string(port_));
    }

    // ---- Step 4: Open hands the project's address to the browser.
    void openItsAddress() {
        auto* controls = detail()->overview()->serverControls();
        std::vector<QUrl> opened;
        controls->launchers.openURL = [&opened](const QUrl& url) {
            opened.push_back(url);
            return true;
        };
        auto* open = controls->findChild<QToolButton*>("serverOpen");
        ASSERT_TRUE(open && !open->isHidden());
        EXPECT_EQ(open->toolTip().toStdString(), "Open localhost:" + std::to_string(port_) + " in your browser");
        open->click();
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].toString().toStdString(), "http://localhost:" + std::to_string(port_));
        controls->launchers.openURL = nullptr;
    }

    // ---- Step 5: the running project's mail reaches the mailbox.
    void mailFromTheRunningProjectReachesTheMailbox() {
        qmtest::mainroad::mailReachesTheMailbox(*window_, *state_, kit_.executor(), f_.state.path(), *daemon_);
        if (testing::Test::HasFatalFailure()) return;
        selectTheProject();
    }

    // ---- Step 6: a `.test` domain with SSL from the Domains tab, and the
    // project's page fetched under that name through the proxy's TLS port.
    void addATestDomainWithSSL() {
        EXPECT_EQ(qmroad::addADomainWithSSLAndFetchThroughTheProxy(window_->detailPage(), "hello-vapor.test",
                                                                  f_.ports.tls, QMSupportDirectory::url() / "ssl/ca.pem"),
                  "Hello, world!")
            << daemon_->log();
    }

    // ---- Step 6b: the first HTTPS domain offers to trust the daemon's local
    // certificate authority; "Trust" trusts it, and the Domains tab says so.
    void trustTheLocalCertificateAuthority() {
        auto* offer = window_->caTrustOffer();
        ASSERT_TRUE(qmtest::runUntil([&] { return offer->dialog() && offer->dialog()->isVisible(); }, 20s));
        EXPECT_EQ(offer->dialog()->text(), QMCATrustOffer::title());
        offer->trustButton()->click();
        ASSERT_TRUE(qmtest::runUntil([&] { return state_->isCATrusted(); }, 20s))
            << state_->caTrustFailure().value_or("");
        EXPECT_FALSE(state_->caTrustOfferRequest());
        EXPECT_EQ(qmtest::readFile(trust_->bundleFile()), qmtest::readFile(QMSupportDirectory::url() / "ssl/ca.pem"));
        auto* status = window_->detailPage()->findChild<QLabel*>("caTrustStatus");
        ASSERT_TRUE(status);
        EXPECT_TRUE(qmtest::runUntil([&] { return status->text() == QStringLiteral("Trusted"); }));
        EXPECT_FALSE(window_->detailPage()->findChild<QPushButton*>("trustCA")->isVisibleTo(status->parentWidget()));
    }

    // Back from a destination page to the project's detail.
    void selectTheProject() {
        auto index = model().index(row("hello-vapor"));
        sidebar()->tree()->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
        ASSERT_TRUE(qmtest::runUntil([&] { return detail() && detail()->project().name == "hello-vapor"; }));
    }

    // ---- Step 7: Stop in the overview stops it.
    void stopTheServerFromTheOverview() {
        auto* controls = detail()->overview()->serverControls();
        auto* server = state_->serverViewModel(detail()->project());
        auto* stop = controls->findChild<QPushButton*>("serverStop");
        ASSERT_TRUE(stop && !stop->isHidden());
        stop->click();
        ASSERT_TRUE(qmtest::runUntil([&] { return server->status() == QMServerStatus::stopped; }, 30s))
            << daemon_->log();
        EXPECT_EQ(controls->statusLabel(), "Stopped");
        EXPECT_FALSE(controls->findChild<QPushButton*>("serverStart")->isHidden());
        EXPECT_TRUE(controls->findChild<QToolButton*>("serverOpen")->isHidden());
        ASSERT_TRUE(qmtest::runUntil([&] {
            return model().index(row("hello-vapor")).data(Qt::ToolTipRole).toString() == "Stopped";
        }));
    }

    ~MainRoad() {
        window_.reset();
        if (state_) state_->disconnectFromDaemon();
        kit_.stop();
        state_.reset();
        if (daemon_) shutDownDaemon(f_.socketPath, *daemon_);
    }

private:
    QMSidebarView* sidebar() const { return window_->sidebar(); }
    QMSidebarModel& model() const { return *sidebar()->model(); }
    QMProjectDetailView* detail() const { return qobject_cast<QMProjectDetailView*>(window_->detailPage()); }
    int row(const QString& name) const {
        for (int r = 0; r < model().rowCount(); ++r)
            if (model().index(r).data().toString() == name) return r;
        return -1;
    }

    DaemonFixture f_;
    std::unique_ptr<qmtest::ScopedEnv> toolchain_;
    std::unique_ptr<qmtest::ScopedEnv> buildDelay_;
    std::unique_ptr<Process> daemon_;
    QMKitThread kit_;
    std::unique_ptr<QMAppViewModel> state_;
    std::unique_ptr<qmtest::CATrustPlaces> trust_;
    qmtest::MemoryPreferenceStore settings_;
    std::unique_ptr<QMMainWindow> window_;
    fs::path project_;
    int port_ = 0;
    std::vector<QMServerStatus> statuses_;
};

}  // namespace

TEST(QMMainRoadUITests, TheMainRoadThroughTheWindow) {
    MainRoad road;
    road.openTheWindowAgainstTheDaemon();
    if (testing::Test::HasFatalFailure()) return;
    road.addAProjectThroughTheSidebar();
    if (testing::Test::HasFatalFailure()) return;
    road.startTheServerFromTheOverview();
    if (testing::Test::HasFatalFailure()) return;
    road.openItsAddress();
    if (testing::Test::HasFatalFailure()) return;
    road.mailFromTheRunningProjectReachesTheMailbox();
    if (testing::Test::HasFatalFailure()) return;
    road.addATestDomainWithSSL();
    if (testing::Test::HasFatalFailure()) return;
    road.trustTheLocalCertificateAuthority();
    if (testing::Test::HasFatalFailure()) return;
    road.stopTheServerFromTheOverview();
    // Later steps of the road go here, in order.
}
