// A project's detail, offscreen, over a recording stand-in for the daemon: its
// tabs, each made when first shown, the tab kept across projects, the turn to the Overview on a settings
// request, switches in a row that make one page, the auto-start (with a
// short poll) and its end when the developer leaves the project; the status bar's texts, control, open chip and pills;
// the update-all confirmation of the main window.

#include "Views/Databases/QMDatabasesTab.hpp"
#include "Views/Overview/QMOverviewQuickActionsSection.hpp"
#include "Views/Overview/QMOverviewTab.hpp"
#include "Views/Overview/QMServerControls.hpp"
#include "Views/ProjectDetail/QMDetailTab.hpp"
#include "Views/ProjectDetail/QMProjectDetailView.hpp"
#include "Views/ProjectDetail/QMStatusBar.hpp"
#include "Views/ProjectTabs/QMEnvironmentTab.hpp"
#include "Views/ProjectTabs/QMLogsTab.hpp"
#include "Views/Window/QMMainWindow.hpp"
#include "Views/Window/QMUpdateAllConfirmation.hpp"

#include "QMDetailTestFixture.hpp"
#include "QMAppTestSupport.hpp"

#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>

using namespace std::chrono_literals;
using S = QMServerStatus;

TEST(QMProjectDetailUITests, SixTabsInOrderAndTheirRawValues) {
    const char* raws[] = {"overview", "routes", "logs", "databases", "environment", "domains"};
    const char* labels[] = {"Overview", "Routes", "Logs", "Database", "Environment", "Domain"};
    for (std::size_t i = 0; i < 6; ++i) {
        auto tab = QMDetailTab::fromRawValue(raws[i]);
        ASSERT_TRUE(tab);
        EXPECT_EQ(tab->value, QMDetailTab::allCases[i]);
        EXPECT_EQ(tab->rawValue(), raws[i]);
        EXPECT_EQ(tab->label(), labels[i]);
    }
    for (const char* other : {"", "Overview", "database", "domain", "settings"})
        EXPECT_FALSE(QMDetailTab::fromRawValue(other)) << other;

    qmtest::DetailFixture x;
    auto projects = x.connect({"alpha"});
    QMProjectDetailView view(projects[0], x.state(), &x.settings);
    ASSERT_EQ(view.tabs()->count(), 6);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(view.tabs()->tabText(i), labels[i]);
    EXPECT_EQ(view.selectedTab(), QMDetailTab{QMDetailTab::overview});
    EXPECT_TRUE(view.overview());
}

TEST(QMProjectDetailUITests, TheTabPickedStaysWhenAnotherProjectIsShown) {
    qmtest::DetailFixture x;
    auto projects = x.connect({"alpha", "beta"});
    QMProjectDetailView view(projects[0], x.state(), &x.settings);
    view.show();
    view.setSelectedTab({QMDetailTab::logs});
    view.setProject(projects[1]);
    EXPECT_EQ(view.project().id, projects[1].id);
    EXPECT_EQ(view.selectedTab(), QMDetailTab{QMDetailTab::logs});
    // The tabs and the bar are those of the other project now.
    x.setStatus(projects[1], S::running);
    EXPECT_EQ(view.statusBar()->statusText(), "Running");
    x.setStatus(projects[0], S::error, "boom");
    EXPECT_EQ(view.statusBar()->statusText(), "Running");
}

// A page makes the tab shown; another tab is made when it is first shown or
// asked for, from the record the page has then, and a made tab takes the
// updated records. Another project's page makes again only the tab picked
// (the Overview, once made, is kept and bound to the project).
TEST(QMProjectDetailUITests, OnlyTheTabShownIsMadeAndAnotherWhenFirstShownOrAskedFor) {
    qmtest::DetailFixture x;
    auto projects = x.connect({"alpha", "beta"});
    QMProjectDetailView view(projects[0], x.state(), &x.settings);
    view.show();
    // The class of each tab's page, "-" for one not made yet.
    auto made = [&] {
        QStringList pages;
        for (int i = 0; i < view.tabs()->count(); ++i) {
            auto* page = view.tabs()->widget(i);
            pages << (page->objectName() == QLatin1String("detailTabNotYetShown") ? QStringLiteral("-")
                                                                                    : page->metaObject()->className());
        }
        return pages.join(QLatin1Char(' '));
    };
    EXPECT_EQ(made(), "QMOverviewTab - - - - -");

    view.setSelectedTab({QMDetailTab::logs});
    EXPECT_EQ(made(), "QMOverviewTab - QMLogsTab - - -");
    EXPECT_TRUE(qobject_cast<QMLogsTab*>(view.tabs()->currentWidget()));
    EXPECT_TRUE(view.tabs()->currentWidget()->isVisible());
    EXPECT_EQ(view.selectedTab(), QMDetailTab{QMDetailTab::logs});

    auto renamed = projects[0];
    renamed.name = "alpha two";
    view.setProject(renamed);
    EXPECT_EQ(view.overview()->project().name, "alpha two");
    auto* environment = qobject_cast<QMEnvironmentTab*>(view.tab({QMDetailTab::environment}));
    ASSERT_TRUE(environment);
    EXPECT_EQ(environment->project().name, "alpha two");
    EXPECT_FALSE(environment->isVisible()) << "asked for, not shown";
    EXPECT_EQ(made(), "QMOverviewTab - QMLogsTab - QMEnvironmentTab -");

    // Another project's page keeps the Overview made (bound to that project).
    view.setProject(projects[1]);
    QCoreApplication::processEvents();
    EXPECT_EQ(made(), "QMOverviewTab - QMLogsTab - - -");
    EXPECT_EQ(view.overview()->project().id, projects[1].id);
    EXPECT_TRUE(view.tabs()->currentWidget()->isVisible());
    auto* databases = qobject_cast<QMDatabasesTab*>(view.tab({QMDetailTab::databases}));
    ASSERT_TRUE(databases);
    EXPECT_EQ(databases->project().id, projects[1].id);
    EXPECT_EQ(view.selectedTab(), QMDetailTab{QMDetailTab::logs});
}

// Another project is shown in the same Overview and status bar, bound to that
// project's server model alone: after alpha → beta → alpha the buttons act on
// alpha, the model of beta (no longer shown) changes nothing shown, nothing
// of beta's page stays (sheet, view state), and a removed project's model
// going away, before or after the switch away from it, harms nothing.
TEST(QMProjectDetailUITests, AnotherProjectIsShownInTheSameWidgetsBoundToItsServerAlone) {
    qmtest::DetailFixture x;
    auto projects = x.connect({"alpha", "beta", "gamma", "delta"});
    const auto& alpha = projects[0];
    const auto& beta = projects[1];
    QMProjectDetailView view(alpha, x.state(), &x.settings);
    view.resize(900, 720);
    view.show();
    QPointer<QMOverviewTab> overview = view.overview();
    QPointer<QMStatusBar> bar = view.statusBar();
    auto shown = [&](const char* name) { return overview->findChild<QLabel*>(name)->text(); };

    // On beta: its console opened, its settings sheet up, its server running.
    view.setProject(beta);
    QCoreApplication::processEvents();
    ASSERT_EQ(view.overview(), overview.data()) << "the Overview is kept";
    ASSERT_EQ(view.statusBar(), bar.data()) << "the status bar is kept";
    EXPECT_EQ(overview->project().id, beta.id);
    x.setStatus(beta, S::running);
    EXPECT_TRUE(overview->serverControls()->statusLabel().startsWith("Running"));
    EXPECT_EQ(shown("projectName"), "beta");
    overview->state().setConsoleExpanded(true);
    overview->state().setShowProjectSettings(true);
    ASSERT_TRUE(qmtest::runUntil([&] { return overview->settingsSheet() != nullptr; }));
    QPointer<QDialog> betaSheet = overview->settingsSheet();

    // Back on alpha.
    view.setProject(alpha);
    QCoreApplication::processEvents();
    ASSERT_EQ(view.overview(), overview.data());
    EXPECT_EQ(overview->project().id, alpha.id);
    EXPECT_EQ(shown("projectName"), "alpha");
    EXPECT_EQ(shown("projectPort"), "8080");
    EXPECT_EQ(overview->serverControls()->statusLabel(), "Stopped");
    EXPECT_EQ(bar->statusText(), "Stopped");
    EXPECT_FALSE(overview->section("share")->isVisible()) << "alpha's server is not running";
    EXPECT_FALSE(betaSheet) << "beta's settings sheet went with its page";
    EXPECT_FALSE(overview->state().consoleExpanded()) << "the view state starts afresh";

    // beta's model changes nothing shown, and remakes nothing (a row of the
    // Commands section is made again on each change of the model followed).
    QPointer<QLabel> intro = overview->findChild<QLabel*>("commandsIntroText");
    ASSERT_TRUE(intro);
    x.setStatus(beta, S::error, "boom");
    x.state().serverViewModel(beta)->appendConsole("a line of beta");
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(intro) << "beta's model no longer reaches alpha's page";
    EXPECT_EQ(overview->serverControls()->statusLabel(), "Stopped");
    EXPECT_EQ(bar->statusText(), "Stopped");
    EXPECT_FALSE(overview->findChild<QLabel*>("consoleLineCount")->isVisible());
    // alpha's does.
    x.setStatus(alpha, S::running);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(intro);
    EXPECT_TRUE(overview->serverControls()->statusLabel().startsWith("Running"));
    EXPECT_TRUE(bar->statusText().startsWith("Running"));
    EXPECT_TRUE(overview->section("share")->isVisible());
    x.state().serverViewModel(alpha)->appendConsole("a line of alpha");
    ASSERT_TRUE(qmtest::runUntil([&] { return shown("consoleLineCount") == "1 line"; }));

    // The buttons act on alpha: Stop and Start, in the Overview and the bar,
    // and a quick action.
    overview->findChild<QPushButton*>("serverStop")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return x.backend->sentOf<QMDaemonCommand::StopServer>().size() == 1; }));
    EXPECT_EQ(x.backend->sentOf<QMDaemonCommand::StopServer>()[0].projectID, alpha.id);
    x.setStatus(alpha, S::stopped);
    overview->findChild<QPushButton*>("serverStart")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return x.starts() == 1; }));
    bar->findChild<QPushButton*>("statusBarStart")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return x.starts() == 2; }));
    for (const auto& start : x.backend->sentOf<QMDaemonCommand::StartServer>()) EXPECT_EQ(start.projectID, alpha.id);
    std::vector<std::filesystem::path> edited;
    overview->quickActions()->launchers.openEditor = [&](const std::filesystem::path& folder) {
        edited.push_back(folder);
    };
    overview->quickActions()->action("Open in Editor")->click();
    EXPECT_EQ(edited, std::vector<std::filesystem::path>{alpha.path});

    // A removed project's model goes: once while its page shows (then the
    // switch away), once after the switch away was asked for.
    auto without = [&](const QMProject& removed) {
        QMProjectList kept;
        for (const auto& project : x.state().projects())
            if (project.id != removed.id) kept.push_back(project);
        return kept;
    };
    const auto& gamma = projects[2];
    const auto& delta = projects[3];
    view.setProject(gamma);
    QCoreApplication::processEvents();
    x.setStatus(gamma, S::running);
    QPointer<QMServerViewModel> gammaModel = x.state().serverViewModel(gamma);
    x.state().setProjects(without(gamma));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(gammaModel.isNull());
    Q_EMIT x.state().databasesChanged();
    view.setProject(delta);
    QCoreApplication::processEvents();
    EXPECT_EQ(view.project().id, delta.id);
    EXPECT_EQ(overview->serverControls()->statusLabel(), "Stopped");

    QPointer<QMServerViewModel> deltaModel = x.state().serverViewModel(delta);
    view.setProject(alpha);
    x.state().setProjects(without(delta));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(deltaModel.isNull());
    EXPECT_EQ(view.project().id, alpha.id);
    x.setStatus(alpha, S::running);
    EXPECT_TRUE(overview->serverControls()->statusLabel().startsWith("Running"));
    EXPECT_TRUE(bar->statusText().startsWith("Running"));
}

// Switches in a row (a held arrow key in the sidebar) make one page, of the
// last project, once the events at hand are handled; coming back to the
// project shown before its page is made makes none. Asking the view anything
// shows the project set last at once.
TEST(QMProjectDetailUITests, SwitchesInARowMakeOnePageOfTheLastProject) {
    qmtest::DetailFixture x;
    auto projects = x.connect({"alpha", "beta", "gamma", "delta"});
    QMProjectDetailView view(projects[0], x.state(), &x.settings);
    view.show();
    view.setSelectedTab({QMDetailTab::environment});
    ASSERT_EQ(view.pagesMade(), 1);

    for (int i : {1, 2, 3, 2}) view.setProject(projects[static_cast<std::size_t>(i)]);
    EXPECT_EQ(view.pagesMade(), 1) << "nothing is made while the switches come";
    QCoreApplication::processEvents();
    EXPECT_EQ(view.pagesMade(), 2);
    EXPECT_EQ(view.project().id, projects[2].id);
    EXPECT_EQ(view.selectedTab(), QMDetailTab{QMDetailTab::environment});
    x.setStatus(projects[2], S::running);
    EXPECT_EQ(view.statusBar()->statusText(), "Running");

    // Away and back before the page is made: the page stays, with the record given.
    auto renamed = projects[2];
    renamed.name = "gamma two";
    view.setProject(projects[3]);
    view.setProject(renamed);
    QCoreApplication::processEvents();
    EXPECT_EQ(view.pagesMade(), 2);
    EXPECT_EQ(view.project().name, "gamma two");

    // A reader gets the project set last without waiting.
    view.setProject(projects[1]);
    ASSERT_TRUE(view.statusBar());
    EXPECT_EQ(view.pagesMade(), 3);
    EXPECT_EQ(view.project().id, projects[1].id);
    QCoreApplication::processEvents();
    EXPECT_EQ(view.pagesMade(), 3);
}

TEST(QMProjectDetailUITests, ASettingsRequestForThisProjectTurnsToTheOverviewWhichOpensTheSheetOnce) {
    qmtest::DetailFixture x;
    auto projects = x.connect({"alpha", "beta"});
    QMProjectDetailView view(projects[0], x.state(), &x.settings);
    view.show();
    view.setSelectedTab({QMDetailTab::environment});

    // Another project's request leaves the tab alone and stays pending.
    x.state().setProjectSettingsRequest(projects[1].id);
    EXPECT_EQ(view.selectedTab(), QMDetailTab{QMDetailTab::environment});
    EXPECT_EQ(x.state().projectSettingsRequest(), projects[1].id);
    EXPECT_FALSE(view.overview()->settingsSheet());

    // This project's: the Overview, its settings sheet, the request consumed.
    x.state().setProjectSettingsRequest(projects[0].id);
    EXPECT_EQ(view.selectedTab(), QMDetailTab{QMDetailTab::overview});
    EXPECT_FALSE(x.state().projectSettingsRequest());
    auto* sheet = view.overview()->settingsSheet();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(view.overview()->state().showProjectSettings());
    // Closing the sheet clears the flag.
    sheet->reject();
    ASSERT_TRUE(qmtest::runUntil([&] { return !view.overview()->state().showProjectSettings(); }));

    // A request pending when a project's overview appears opens its sheet then.
    x.state().setProjectSettingsRequest(projects[1].id);
    view.setProject(projects[1]);
    ASSERT_TRUE(qmtest::runUntil([&] { return view.overview()->settingsSheet() != nullptr; }));
    EXPECT_FALSE(x.state().projectSettingsRequest());
}

TEST(QMProjectDetailUITests, AutoStartWaitsForTheEndOfStartupAndStartsOnlyStoppedServers) {
    // Off (the default): nothing starts.
    {
        qmtest::DetailFixture x;
        auto projects = x.connect({"alpha"});
        x.state().setIsStartupComplete(true);
        QMProjectDetailView view(projects[0], x.state(), &x.settings, 5ms);
        qmtest::spin(100ms);
        EXPECT_EQ(x.starts(), 0u);
    }
    // On, shown during start-up: the start comes once start-up completes.
    {
        qmtest::DetailFixture x;
        x.settings.set(true, QMProjectDetailView::autoStartServersKey);
        auto projects = x.connect({"alpha"});
        x.state().setIsStartupComplete(false);
        QMProjectDetailView view(projects[0], x.state(), &x.settings, 5ms);
        qmtest::spin(60ms);
        EXPECT_EQ(x.starts(), 0u);
        x.state().setIsStartupComplete(true);
        ASSERT_TRUE(qmtest::runUntil([&] { return x.starts() == 1; }, 5s));
        EXPECT_EQ(x.backend->sentOf<QMDaemonCommand::StartServer>()[0].projectID, projects[0].id);
    }
    // On: servers starting, building, running, stopping or failed are left alone,
    // also when their project is shown again.
    for (auto status : {S::starting, S::building, S::running, S::stopping, S::error}) {
        qmtest::DetailFixture x;
        x.settings.set(true, QMProjectDetailView::autoStartServersKey);
        auto projects = x.connect({"alpha", "beta"});
        x.state().setIsStartupComplete(true);
        x.setStatus(projects[0], status);
        QMProjectDetailView view(projects[0], x.state(), &x.settings, 5ms);
        view.setProject(projects[1]);
        ASSERT_TRUE(qmtest::runUntil([&] { return x.starts() == 1; }, 5s));
        view.setProject(projects[0]);
        qmtest::spin(100ms);
        EXPECT_EQ(x.backend->sentOf<QMDaemonCommand::StartServer>().size(), 1u) << static_cast<int>(status);
        for (const auto& start : x.backend->sentOf<QMDaemonCommand::StartServer>())
            EXPECT_EQ(start.projectID, projects[1].id);
    }
}

TEST(QMProjectDetailUITests, LeavingAProjectEndsItsAutoStartWait) {
    qmtest::DetailFixture x;
    x.settings.set(true, QMProjectDetailView::autoStartServersKey);
    auto projects = x.connect({"alpha", "beta", "gamma"});
    x.state().setIsStartupComplete(false);
    QMProjectDetailView view(projects[0], x.state(), &x.settings, 5ms);
    qmtest::spin(30ms);
    // Another project: alpha's wait ends, beta's begins.
    view.setProject(projects[1]);
    qmtest::spin(30ms);
    // The developer leaves the project altogether.
    view.endAutoStart();
    EXPECT_TRUE(view.autoStartTask().isCancelled());
    x.state().setIsStartupComplete(true);
    qmtest::spin(150ms);
    EXPECT_EQ(x.starts(), 0u);

    // Shown again, a project starts at once.
    view.setProject(projects[2]);
    ASSERT_TRUE(qmtest::runUntil([&] { return x.starts() == 1; }, 5s));
    EXPECT_EQ(x.backend->sentOf<QMDaemonCommand::StartServer>()[0].projectID, projects[2].id);
}

TEST(QMProjectDetailUITests, TheMainWindowEndsTheWaitWhenTheSelectionLeavesTheProject) {
    qmtest::DetailFixture x;
    x.settings.set(true, QMProjectDetailView::autoStartServersKey);
    x.settings.set(true, QMMainWindow::onboardingKey);
    x.settings.set("1", QMMainWindow::acceptedVersionKey);
    auto projects = x.connect({"alpha"});
    x.state().setIsStartupComplete(false);
    QMMainWindow window(x.state(), x.settings, x.settings, "1", {});
    x.state().setSelectedProjectID(projects[0].id);
    ASSERT_TRUE(qobject_cast<QMProjectDetailView*>(window.detailPage()));
    x.state().setSidebarSelection(QMSidebarSelection::services());
    EXPECT_EQ(window.detailPage()->objectName(), "servicesPage");
    x.state().setIsStartupComplete(true);
    qmtest::spin(200ms);
    EXPECT_EQ(x.starts(), 0u);
}

TEST(QMProjectDetailUITests, TheStatusBarTellsTheStateAndOffersOneControl) {
    qmtest::DetailFixture x;
    auto projects = x.connect({"alpha"});
    auto& p = projects[0];
    QMStatusBar bar(p, x.state(), *x.state().serverViewModel(p));
    struct Case {
        S status;
        std::optional<std::string> error;
        const char* text;
        bool spinner, start, stop;
    };
    const Case cases[] = {
        {S::stopped, {}, "Stopped", false, true, false},
        {S::starting, {}, "Starting\u2026", true, false, false},
        {S::building, {}, "Building\u2026", true, false, false},
        {S::running, {}, "Running", false, false, true},
        {S::stopping, {}, "Stopping\u2026", true, false, false},
        {S::error, {}, "Error", false, true, false},
        {S::error, "error: fatalError", "error: fatalError", false, true, false},
        {S::error, "", "", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        x.setStatus(p, c.status, c.error);
        EXPECT_EQ(bar.statusText(), QString::fromUtf8(c.text));
        EXPECT_EQ(!bar.findChild<QWidget*>("statusBarProgress")->isHidden(), c.spinner);
        EXPECT_EQ(!bar.findChild<QPushButton*>("statusBarStart")->isHidden(), c.start);
        EXPECT_EQ(!bar.findChild<QPushButton*>("statusBarStop")->isHidden(), c.stop);
        EXPECT_EQ(bar.findChild<QToolButton*>("statusBarOpen")->isEnabled(), c.status == S::running);
    }
    // Progress text of a build when there is one.
    x.setStatus(p, S::building);
    x.state().serverViewModel(p)->appendConsole("[12/48] Compiling App routes.swift");
    if (!x.state().serverViewModel(p)->buildProgress().empty())
        EXPECT_EQ(bar.statusText().toStdString(), x.state().serverViewModel(p)->buildProgress());

    // A failed server whose folder is missing says so, and Start is disabled.
    x.setStatus(p, S::error, "boom");
    auto gone = p;
    gone.path = p.path.parent_path() / "gone";
    bar.setProject(gone);
    x.state().setUnreachableProjectIDs({p.id});
    EXPECT_EQ(bar.statusText(), "Stopped \u2014 the project folder is missing");
    EXPECT_FALSE(bar.findChild<QPushButton*>("statusBarStart")->isEnabled());
    // Start and Stop reach the daemon.
    bar.setProject(p);
    x.state().setUnreachableProjectIDs({});
    x.setStatus(p, S::stopped);
    bar.findChild<QPushButton*>("statusBarStart")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return x.starts() == 1; }));
    x.setStatus(p, S::running);
    bar.findChild<QPushButton*>("statusBarStop")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return x.backend->sentOf<QMDaemonCommand::StopServer>().size() == 1; }));
}

TEST(QMProjectDetailUITests, TheOpenChipShowsAndOpensTheProjectsAddress) {
    qmtest::DetailFixture x;
    auto projects = x.connect({"alpha"});
    auto p = projects[0];
    x.setStatus(p, S::running);
    QMStatusBar bar(p, x.state(), *x.state().serverViewModel(p));
    std::vector<QString> opened;
    bar.launchers.openURL = [&](const QUrl& url) {
        opened.push_back(url.toString());
        return true;
    };
    auto* chip = bar.findChild<QToolButton*>("statusBarOpen");
    struct Case {
        bool routing;
        std::optional<QMDomain> domain;
        const char* label;
        const char* url;
    };
    const Case cases[] = {
        {false, std::nullopt, "localhost:8080", "http://localhost:8080"},
        {false, QMDomain{QMUUID::random(), "shop.test", 8080, true}, "localhost:8080", "http://localhost:8080"},
        {true, QMDomain{QMUUID::random(), "shop.test", 8080, true}, "shop.test", "https://shop.test"},
        {true, QMDomain{QMUUID::random(), "shop.test", 8080, false}, "shop.test", "http://shop.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        x.state().setTestRoutingEnabled(c.routing);
        p.domain = c.domain;
        bar.setProject(p);
        EXPECT_EQ(chip->text(), c.label);
        EXPECT_EQ(qmtest::shownText(chip->toolTip()), QStringLiteral("Open ") + c.label + QStringLiteral(" in your browser"));
        opened.clear();
        chip->click();
        EXPECT_EQ(opened, std::vector<QString>{QString::fromLatin1(c.url)});
    }
}

TEST(QMProjectDetailUITests, ThePillsComeInOrderAndTellWhatRuns) {
    qmtest::DetailFixture x;
    auto projects = x.connect({"alpha"});
    auto p = projects[0];
    x.state().setDnsRunning(true);
    x.state().setProxyRunning(false);
    using Pill = QMStatusBar::Pill;
    EXPECT_EQ(QMStatusBar::pills(p, x.state()),
              (std::vector<Pill>{{"DNS", "network", true}, {"Proxy", "arrow.triangle.branch", false},
                                 {"SSL", "lock.shield", false}}));

    auto mysql = qmtest::database("shop", QMDatabaseType::mysql, QMDatabaseStatus::running);
    auto redis = qmtest::database("cache", QMDatabaseType::redis, QMDatabaseStatus::stopped);
    x.state().setDatabases({mysql, redis});
    p.databaseID = mysql.id;
    p.redisID = redis.id;
    p.domain = QMDomain{QMUUID::random(), "shop.test", 8080, true};
    EXPECT_EQ(QMStatusBar::pills(p, x.state()),
              (std::vector<Pill>{{"DNS", "network", true},
                                 {"Proxy", "arrow.triangle.branch", false},
                                 {"MySQL", "cylinder", true},
                                 {"Redis", "bolt.horizontal", false},
                                 {"SSL", "lock.shield", true}}));
    // Shown with tooltips; a linked id without a record shows no pill.
    QMStatusBar bar(p, x.state(), *x.state().serverViewModel(p));
    EXPECT_EQ(qmtest::shownText(bar.findChild<QWidget*>("pill-MySQL")->toolTip()), "MySQL: running");
    EXPECT_EQ(qmtest::shownText(bar.findChild<QWidget*>("pill-Redis")->toolTip()), "Redis: stopped");
    x.state().setDatabases({redis});
    EXPECT_FALSE(bar.findChild<QWidget*>("pill-MySQL"));
    EXPECT_TRUE(bar.findChild<QWidget*>("pill-Redis"));
}

TEST(QMProjectDetailUITests, UpdateAllConfirmationNamesTheUpdatableProjects) {
    EXPECT_EQ(QMUpdateAllConfirmation::title(1), "Update packages in 1 project?");
    EXPECT_EQ(QMUpdateAllConfirmation::title(3), "Update packages in 3 projects?");
    EXPECT_EQ(QMUpdateAllConfirmation::list({"a"}), "a");
    EXPECT_EQ(QMUpdateAllConfirmation::list({"a", "b"}), "a and b");
    EXPECT_EQ(QMUpdateAllConfirmation::list({"a", "b", "c"}), "a, b, and c");

    qmtest::DetailFixture x;
    x.settings.set(true, QMMainWindow::onboardingKey);
    x.settings.set("1", QMMainWindow::acceptedVersionKey);
    auto projects = x.connect({"shop", "blog", "docs"});
    QMUpdateCheck check;
    check.updates.push_back(QMAvailableUpdate{"vapor", "4.89.0", "4.92.1", QMAvailableUpdate::Kind::update});
    x.state().setUpdateChecks({{projects[0].id, check}, {projects[1].id, check}, {projects[2].id, check}});
    QMMainWindow window(x.state(), x.settings, x.settings, "1", {});
    auto* confirmation = window.updateAllConfirmation();
    ASSERT_TRUE(confirmation);
    EXPECT_FALSE(confirmation->dialog());

    x.state().setUpdateAllRequest(true);
    auto* dialog = confirmation->dialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->text(), "Update packages in 3 projects?");
    EXPECT_EQ(qmtest::shownText(dialog->informativeText()),
              "shop, blog, and docs.\n\nEach project\u2019s Package.resolved is saved first, so any of them can be "
              "reverted individually from its Overview. Updated projects rebuild on their next run.");
    // One that starts building drops out at once.
    x.setStatus(projects[1], S::building);
    EXPECT_EQ(dialog->text(), "Update packages in 2 projects?");
    EXPECT_TRUE(qmtest::shownText(dialog->informativeText()).startsWith("shop and docs.\n\n"));
    x.setStatus(projects[2], S::starting);
    EXPECT_EQ(dialog->text(), "Update packages in 1 project?");
    EXPECT_TRUE(qmtest::shownText(dialog->informativeText()).startsWith("shop.\n\n"));

    // Cancel closes it and clears the request.
    confirmation->cancelButton()->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return !x.state().updateAllRequest(); }));
    EXPECT_FALSE(confirmation->dialog());

    // Update All starts the update of every updatable project, once.
    x.setStatus(projects[1], S::stopped);
    x.setStatus(projects[2], S::stopped);
    std::vector<std::string> updated;
    for (const auto& p : projects)
        x.state().serverViewModel(p)->packageUpdater = [&updated](QMProject project, QMAppViewModel*) -> qm::async<void> {
            updated.push_back(project.name);
            co_return;
        };
    x.state().setUpdateAllRequest(true);
    confirmation->updateAllButton()->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return updated.size() == 3 && !x.state().isUpdatingAllProjects(); }));
    EXPECT_EQ(updated, (std::vector<std::string>{"shop", "blog", "docs"}));
    EXPECT_FALSE(x.state().updateAllRequest());
}
