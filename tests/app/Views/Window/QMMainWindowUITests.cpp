// The main window, offscreen: the licence gate before and after acceptance
// (also with an unversioned agreement and separate settings domains), the
// detail column by selection, the multiple-selection view and its removal
// sheet, the welcome sheet, and the notices it shows.

#include "Views/Window/QMMainWindow.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Platform/QMMountTable.hpp"
#include "Views/Window/QMWindowState.hpp"

#include "Services/QMAppNotificationCenter.hpp"
#include "ViewModels/Notices/QMNoticeCenter.hpp"
#include "Views/Help/QMOnboardingView.hpp"
#include "Views/Notices/QMNoticeBar.hpp"
#include "Views/Overview/QMOverviewTab.hpp"
#include "Views/Overview/QMServerControls.hpp"
#include "Views/ProjectDetail/QMProjectDetailView.hpp"
#include "Views/ProjectDetail/QMStatusBar.hpp"
#include "Views/Sidebar/QMRemoveProjectSheet.hpp"
#include "Views/Sidebar/QMSidebarView.hpp"

#include "QMAppTestSupport.hpp"
#include "QMMemoryPreferenceStore.hpp"
#include "../../ViewModels/QMAppViewModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QTreeView>
#include <QPointer>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>

namespace {

struct WindowFixture {
    qmtest::AppStateFixture f;
    qmtest::MemoryPreferenceStore settings;
    qmtest::MemoryPreferenceStore shared;

    WindowFixture() {
        settings.set(true, QMMainWindow::onboardingKey);
        settings.set("3", QMMainWindow::acceptedVersionKey);
    }
    std::unique_ptr<QMMainWindow> open(QString version = "3", QMMainWindow::NoticeSources sources = {}) {
        auto window = std::make_unique<QMMainWindow>(*f.model, settings, shared, version, sources);
        window->show();
        return window;
    }
};

QString title(QWidget* page) {
    auto* label = page ? page->findChild<QLabel*>("unavailableTitle") : nullptr;
    return label ? label->text() : QString();
}

}  // namespace

TEST(QMMainWindowUITests, TheGateShowsUntilTheCurrentAgreementIsAccepted) {
    struct Case {
        const char* what;
        std::optional<std::string> accepted;
        QString current;
        bool gate;
    };
    const Case cases[] = {
        {"nothing accepted", std::nullopt, "3", true},
        {"an empty acceptance", "", "3", true},
        {"an older version", "2", "3", true},
        {"the current version", "3", "3", false},
        {"unversioned, accepted as such", "unversioned", "unversioned", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WindowFixture w;
        w.settings.set(c.accepted ? std::optional<QMPreferenceStore::Value>(*c.accepted) : std::nullopt,
                       QMMainWindow::acceptedVersionKey);
        auto window = w.open(c.current);
        EXPECT_EQ(window->showsGate(), c.gate);
        EXPECT_EQ(window->findChild<QWidget*>("licenceGate") != nullptr, c.gate);
        EXPECT_EQ(window->sidebar() != nullptr, !c.gate);
    }

    // Accepting shows the main content at once; the acceptance lands in the
    // shared store and is copied into the window's own settings.
    WindowFixture w;
    w.settings.removeObject(QMMainWindow::acceptedVersionKey);
    auto window = w.open("unversioned");
    auto* agree = window->findChild<QPushButton*>("eulaAgree");
    ASSERT_TRUE(agree);
    agree->click();
    EXPECT_FALSE(window->showsGate());
    EXPECT_TRUE(window->sidebar());
    EXPECT_EQ(w.shared.stringForKey(QMMainWindow::acceptedVersionKey), "unversioned");
    EXPECT_EQ(w.settings.stringForKey(QMMainWindow::acceptedVersionKey), "unversioned");
    // The next launch goes straight to the main content.
    auto next = w.open("unversioned");
    EXPECT_FALSE(next->showsGate());
}

TEST(QMMainWindowUITests, TheDetailColumnFollowsTheSelection) {
    WindowFixture w;
    auto a = qmtest::project("alpha", 8080, w.f.state / "a");
    auto b = qmtest::project("beta", 8081, w.f.state / "b");
    std::filesystem::create_directories(a.path);
    std::filesystem::create_directories(b.path);
    w.f.model->setProjects({a, b});
    auto window = w.open();
    using S = QMSidebarSelection;
    struct Case {
        const char* what;
        QMSidebarSelectionSet selection;
        QString page;
        QString title;
    };
    const Case cases[] = {
        {"nothing", {}, "noProjectSelected", "No Project Selected"},
        {"one project", {S::project(a.id)}, "projectDetail", ""},
        {"two projects", {S::project(a.id), S::project(b.id)}, "multipleProjectsSelected", "2 Projects Selected"},
        {"a project and a destination", {S::project(a.id), S::mail()}, "noProjectSelected", "No Project Selected"},
        {"two destinations", {S::mail(), S::routing()}, "noProjectSelected", "No Project Selected"},
        {"a project that is gone", {S::project(QMUUID::random())}, "noProjectSelected", "No Project Selected"},
        {"services", {S::services()}, "servicesPage", ""},
        {"backups", {S::backups()}, "backupsPage", ""},
        {"routing", {S::routing()}, "routingPage", ""},
        {"mail", {S::mail()}, "mailPage", ""},
        {"nimbrost", {S::nimbrost()}, "nimbrostPage", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        w.f.model->setSelectedSidebarItems(c.selection);
        ASSERT_TRUE(window->detailPage());
        EXPECT_EQ(window->detailPage()->objectName(), c.page);
        if (!c.title.isEmpty()) EXPECT_EQ(title(window->detailPage()), c.title);
    }
    // The project's detail follows the selected project: the same view takes
    // the updated record and another project, on the tab picked.
    w.f.model->setSelectedSidebarItems({S::project(a.id)});
    auto* detail = qobject_cast<QMProjectDetailView*>(window->detailPage());
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->project().name, "alpha");
    EXPECT_EQ(detail->overview()->serverControls()->statusLabel(), "Stopped");
    detail->setSelectedTab({QMDetailTab::logs});
    auto renamed = a;
    renamed.name = "alpha two";
    w.f.model->setProjects({renamed, b});
    EXPECT_EQ(window->detailPage(), detail);
    EXPECT_EQ(detail->project().name, "alpha two");
    w.f.model->setSelectedSidebarItems({S::project(b.id)});
    EXPECT_EQ(window->detailPage(), detail);
    EXPECT_EQ(detail->project().id, b.id);
    EXPECT_EQ(detail->selectedTab(), QMDetailTab{QMDetailTab::logs});
    // Its console, opened, shows the run's lines and follows new ones.
    detail->setSelectedTab({QMDetailTab::overview});
    detail->overview()->state().setConsoleExpanded(true);
    auto* server = w.f.model->serverViewModel(b);
    server->appendConsole("Server starting on http://127.0.0.1:8081");
    auto* console = detail->findChild<QPlainTextEdit*>("consoleLines");
    ASSERT_TRUE(console);
    EXPECT_TRUE(qmtest::runUntil([&] { return console->toPlainText().contains("Server starting on http://127.0.0.1:8081"); }));
    // Removing the selected project falls back to the placeholder.
    w.f.model->setProjects({renamed});
    EXPECT_EQ(window->detailPage()->objectName(), "noProjectSelected");
}

// An arrow key held in the sidebar: the selection follows every key at once,
// the window answers between the keys (a call queued behind them runs before
// any page is made), the switches make one page, and the detail ends on the
// page of the project the selection ended on.
TEST(QMMainWindowUITests, AHeldArrowKeyEndsOnTheLastProjectsPageAndTheWindowAnswers) {
    WindowFixture w;
    QMProjectList projects;
    for (int i = 0; i < 30; ++i) {
        auto project = qmtest::project(QStringLiteral("project-%1").arg(i, 2, 10, QLatin1Char('0')).toStdString(),
                                       8080 + i, w.f.state / std::to_string(i));
        std::filesystem::create_directories(project.path);
        projects.push_back(project);
    }
    w.f.model->setProjects(projects);
    auto window = w.open();
    w.f.model->setSelectedSidebarItems({QMSidebarSelection::project(projects[0].id)});
    auto* detail = qobject_cast<QMProjectDetailView*>(window->detailPage());
    ASSERT_TRUE(detail);
    ASSERT_EQ(detail->project().id, projects[0].id);
    auto* tree = window->sidebar()->tree();
    tree->setFocus();
    tree->setCurrentIndex(tree->selectionModel()->selectedIndexes().value(0));
    QCoreApplication::processEvents();
    const int pagesBefore = detail->pagesMade();

    // Twenty key presses queued as a held key queues them, then the probe.
    constexpr int keys = 20;
    for (int i = 0; i < keys; ++i)
        QCoreApplication::postEvent(tree, new QKeyEvent(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier, QString(), true));
    std::optional<QMSidebarSelectionSet> selectedAtProbe;
    int pagesAtProbe = -1;
    QMetaObject::invokeMethod(
        tree,
        [&] {
            selectedAtProbe = w.f.model->selectedSidebarItems();
            pagesAtProbe = detail->pagesMade();
        },
        Qt::QueuedConnection);
    ASSERT_TRUE(qmtest::runUntil([&] { return selectedAtProbe.has_value(); }));
    // The sidebar followed every key; no page was made meanwhile.
    const QMUUID last = projects[keys].id;
    EXPECT_EQ(*selectedAtProbe, QMSidebarSelectionSet{QMSidebarSelection::project(last)});
    EXPECT_EQ(pagesAtProbe, pagesBefore);
    // Then one page, of that project.
    ASSERT_TRUE(qmtest::runUntil([&] { return detail->pagesMade() > pagesBefore; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(window->detailPage(), detail);
    EXPECT_EQ(detail->pagesMade(), pagesBefore + 1);
    EXPECT_EQ(detail->project().id, last);
    EXPECT_EQ(detail->overview()->project().id, last);
    EXPECT_EQ(detail->statusBar()->statusText(), "Stopped");
    w.f.model->serverViewModel(projects[keys])->setServer(qmtest::server(projects[keys], QMServerStatus::running));
    EXPECT_TRUE(detail->overview()->serverControls()->statusLabel().startsWith("Running"));
}

TEST(QMMainWindowUITests, SeveralProjectsCanBeRemovedTogetherFromTheDetailColumn) {
    WindowFixture w;
    auto a = qmtest::project("alpha", 8080, w.f.state / "a");
    auto b = qmtest::project("beta", 8081, w.f.state / "b");
    auto c = qmtest::project("gamma", 8082, w.f.state / "c");
    w.f.model->setProjects({a, b, c});
    auto window = w.open();
    w.f.model->setSelectedSidebarItems({QMSidebarSelection::project(a.id), QMSidebarSelection::project(c.id)});
    auto* page = window->detailPage();
    ASSERT_EQ(page->objectName(), "multipleProjectsSelected");
    EXPECT_EQ(page->findChild<QLabel*>("unavailableDescription")->text(),
              "Start, stop or restart them together here. Right-click the selection to move it to a group or remove it.");
    EXPECT_EQ(page->findChild<QPushButton*>("batch-start")->text(), "Start 2 Projects");
    auto* remove = page->findChild<QPushButton*>("removeSelection");
    ASSERT_TRUE(remove);
    EXPECT_EQ(remove->text(), "Remove\u2026");
    for (int round = 0; round < 2; ++round) {
        remove->click();
        auto sheets = window->findChildren<QMRemoveProjectSheet*>();
        ASSERT_EQ(sheets.size(), 1);
        EXPECT_EQ(sheets[0]->confirmButton()->text(), "Remove 2 Projects");
        EXPECT_FALSE(sheets[0]->trashToggle()->isChecked());
        sheets[0]->cancelButton()->click();
        qmtest::spin(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(w.f.model->projects().size(), 3u);
    remove->click();
    window->findChild<QMRemoveProjectSheet*>()->confirmButton()->click();
    ASSERT_EQ(w.f.model->projects().size(), 1u);
    EXPECT_EQ(w.f.model->projects()[0].name, "beta");
}

TEST(QMMainWindowUITests, TheWelcomeSheetComesBackUntilTheDeveloperDeclinesIt) {
    WindowFixture w;
    w.settings.removeObject(QMMainWindow::onboardingKey);
    auto window = w.open();
    ASSERT_TRUE(qmtest::runUntil([&] { return window->welcomeSheet() != nullptr; }));
    // Getting started without ticking the box: it comes again next time.
    window->welcomeSheet()->findChild<QPushButton*>("onboardingGetStarted")->click();
    qmtest::spin(std::chrono::milliseconds(50));
    EXPECT_FALSE(w.settings.boolForKey(QMMainWindow::onboardingKey));
    auto next = w.open();
    ASSERT_TRUE(qmtest::runUntil([&] { return next->welcomeSheet() != nullptr; }));
    next->welcomeSheet()->findChild<QCheckBox*>("onboardingDontShowAgain")->setChecked(true);
    next->welcomeSheet()->findChild<QPushButton*>("onboardingGetStarted")->click();
    EXPECT_TRUE(w.settings.boolForKey(QMMainWindow::onboardingKey));
    next.reset();
    window.reset();

    // Once declined, only the Help menu's notification brings it up.
    auto third = w.open();
    qmtest::spin(std::chrono::milliseconds(50));
    EXPECT_EQ(third->welcomeSheet(), nullptr);
    QMAppNotificationCenter::shared().post(QMMainWindow::showWelcomeName);
    EXPECT_NE(third->welcomeSheet(), nullptr);
    int opened = 0;
    third->openSettings = [&opened] { ++opened; };
    QMAppNotificationCenter::shared().post(QMMainWindow::openSettingsName);
    EXPECT_EQ(opened, 1);
}

TEST(QMMainWindowUITests, TheNoticeBarShowsTheNoticesAndDismissesThem) {
    WindowFixture w;
    QMNoticeCenter center(w.shared);
    auto window = w.open("3", QMMainWindow::NoticeSources{&center, nullptr, nullptr, nullptr, nullptr});
    EXPECT_TRUE(window->noticeBar()->notices().empty());
    w.f.model->reportProjectOperationFailure("Couldn\u2019t rename shop.", "The folder is busy.");
    ASSERT_TRUE(qmtest::runUntil([&] { return !window->noticeBar()->notices().empty(); }));
    EXPECT_EQ(window->noticeBar()->notices()[0].title, "Couldn\u2019t rename shop.");
    window->noticeBar()->onDismiss(window->noticeBar()->notices()[0]);
    EXPECT_TRUE(window->noticeBar()->notices().empty());
}

TEST(QMMainWindowUITests, DestinationPagesGivenBehindTheGateAppearOnceItIsPassed) {
    WindowFixture w;
    w.settings.removeObject(QMMainWindow::acceptedVersionKey);
    auto window = w.open("3");
    ASSERT_TRUE(window->showsGate());
    QPointer<QLabel> backups = new QLabel("real backups page");
    window->setDestinationPage("backupsPage", backups);
    window->setUnreadMailCount(4);
    window->findChild<QPushButton*>("eulaAgree")->click();
    ASSERT_TRUE(window->sidebar());

    w.f.model->setSelectedSidebarItems({QMSidebarSelection::backups()});
    EXPECT_EQ(window->detailPage(), backups.data());
    EXPECT_EQ(backups->objectName(), "backupsPage");
    // A page given later replaces the one in front, and the old one goes.
    QPointer<QLabel> replacement = new QLabel("newer backups page");
    window->setDestinationPage("backupsPage", replacement);
    EXPECT_EQ(window->detailPage(), replacement.data());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(backups.isNull());
    // Other destinations keep their pages until theirs are given.
    w.f.model->setSelectedSidebarItems({QMSidebarSelection::routing()});
    EXPECT_EQ(window->detailPage()->objectName(), "routingPage");
}

// A page given as a maker is made the first time its destination is shown, once,
// and not at all for a destination never opened; one given while its placeholder
// is in front is made at once.
TEST(QMMainWindowUITests, APageGivenAsAMakerIsMadeWhenItsDestinationIsFirstShown) {
    WindowFixture w;
    auto window = w.open("3");
    int mailMade = 0, routingMade = 0;
    window->setDestinationPage("mailPage", [&mailMade] {
        ++mailMade;
        return new QLabel("mailbox");
    });
    window->setDestinationPage("routingPage", [&routingMade] {
        ++routingMade;
        return new QLabel("routing");
    });
    EXPECT_EQ(mailMade, 0);
    w.f.model->setSelectedSidebarItems({QMSidebarSelection::mail()});
    ASSERT_EQ(mailMade, 1);
    auto* mailbox = qobject_cast<QLabel*>(window->detailPage());
    ASSERT_TRUE(mailbox);
    EXPECT_EQ(mailbox->text(), "mailbox");
    EXPECT_EQ(mailbox->objectName(), "mailPage");
    w.f.model->setSelectedSidebarItems({QMSidebarSelection::backups()});
    w.f.model->setSelectedSidebarItems({QMSidebarSelection::mail()});
    EXPECT_EQ(mailMade, 1);
    EXPECT_EQ(window->detailPage(), mailbox);
    EXPECT_EQ(routingMade, 0);

    w.f.model->setSelectedSidebarItems({QMSidebarSelection::services()});
    ASSERT_EQ(window->detailPage()->objectName(), "servicesPage");
    window->setDestinationPage("servicesPage", [] { return new QLabel("services"); });
    auto* services = qobject_cast<QLabel*>(window->detailPage());
    ASSERT_TRUE(services);
    EXPECT_EQ(services->text(), "services");
}

// The window's state survives a restart: its size, the sidebar's width, the
// selected project and the tab it showed; a selection whose projects are not
// loaded yet waits for them.
TEST(QMMainWindowUITests, TheWindowStateIsRestoredAtTheNextLaunch) {
    WindowFixture w;
    qmtest::TempDir folder;
    const auto file = QString::fromStdString((folder / "window.conf").string());
    auto a = qmtest::project("alpha", 8080, w.f.state / "alpha");
    auto b = qmtest::project("beta", 8081, w.f.state / "beta");
    w.f.model->setProjects({a, b});
    {
        auto window = w.open();
        window->restoreWindowState(QMWindowState(file));  // nothing kept yet
        window->resize(1180, 760);
        window->split()->setSizes({300, 880});
        w.f.model->setSelectedSidebarItems({QMSidebarSelection::project(b.id)});
        auto* detail = qobject_cast<QMProjectDetailView*>(window->detailPage());
        ASSERT_TRUE(detail);
        detail->setSelectedTab({QMDetailTab::logs});
        window->close();
    }
    // The next launch: the projects come from the owner after the window.
    w.f.model->setSelectedSidebarItems({});
    w.f.model->setProjects({});
    auto window = w.open();
    window->restoreWindowState(QMWindowState(file));
    EXPECT_EQ(window->size(), QSize(1180, 760));
    EXPECT_EQ(window->split()->sizes().value(0), 300);
    EXPECT_TRUE(w.f.model->selectedSidebarItems().empty());
    w.f.model->setProjects({a, b});
    EXPECT_EQ(w.f.model->sidebarSelection(), QMSidebarSelection::project(b.id));
    auto* detail = qobject_cast<QMProjectDetailView*>(window->detailPage());
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->project().id, b.id);
    EXPECT_EQ(detail->selectedTab(), QMDetailTab{QMDetailTab::logs});

    // A destination is kept as well.
    w.f.model->setSelectedSidebarItems({QMSidebarSelection::routing()});
    window->saveWindowState();
    EXPECT_EQ(QMWindowState(file).load().selection, std::set{QMSidebarSelection::routing()});
    EXPECT_EQ(QMWindowState::decode({"project:not-an-id", "elsewhere", "mail"}), std::set{QMSidebarSelection::mail()});
}

// The sidebar keeps its width whichever page the detail column shows, and
// the development-state banner gives the state folder the width it has.
TEST(QMMainWindowUITests, TheSidebarKeepsItsWidthAndTheBannerItsPath) {
    WindowFixture w;
    auto a = qmtest::project("alpha", 8080, w.f.state / "alpha");
    w.f.model->setProjects({a});
    auto window = w.open();
    window->resize(1100, 720);
    w.f.model->setSelectedSidebarItems({QMSidebarSelection::mail()});
    qmtest::spin(std::chrono::milliseconds(50));
    const int sidebar = window->split()->sizes().value(0);
    // A page that needs more room comes and goes (a project's detail is made
    // when shown and dropped when left).
    auto* wide = new QWidget;
    wide->setMinimumWidth(900);
    window->setDestinationPage("servicesPage", wide);
    for (auto selection : {QMSidebarSelection::services(), QMSidebarSelection::project(a.id),
                           QMSidebarSelection::mail(), QMSidebarSelection::services()}) {
        w.f.model->setSelectedSidebarItems({selection});
        qmtest::spin(std::chrono::milliseconds(30));
        EXPECT_EQ(window->split()->sizes().value(0), sidebar);
    }

    auto* path = window->findChild<QLabel*>("stateFolder");
    ASSERT_TRUE(path);
    const QString folder = QString::fromStdString(QMSupportDirectory::url().string());
    EXPECT_EQ(path->text(), folder) << "a short path shows whole";
    path->resize(path->fontMetrics().horizontalAdvance(folder) / 2, path->height());
    EXPECT_TRUE(path->text().startsWith(QStringLiteral("\u2026"))) << path->text().toStdString();
    EXPECT_TRUE(folder.endsWith(path->text().mid(1)));
}

// A project on a removable disk offers to eject it from its menu; the
// window hands the volume to the shell's eject.
TEST(QMMainWindowUITests, AProjectOnARemovableDiskOffersToEjectIt) {
    QMMountTable::ScopedOverride mounts(std::make_shared<QMFixedMountTable>(
        std::vector<std::string>{"/", "/media/me/Work"}, std::vector<std::string>{"/media/me"}));
    WindowFixture w;
    auto onDisk = qmtest::project("shop", 8080, "/media/me/Work/shop");
    auto local = qmtest::project("blog", 8081, w.f.state / "blog");
    w.f.model->setProjects({onDisk, local});
    auto window = w.open();
    std::vector<std::pair<std::filesystem::path, std::string>> ejected;
    window->ejectVolume = [&](const std::filesystem::path& volume, const std::string& name) {
        ejected.emplace_back(volume, name);
    };
    auto find = [](QMenu* menu, const QString& text) -> QAction* {
        for (auto* action : menu->actions())
            if (action->text() == text) return action;
        return nullptr;
    };
    std::unique_ptr<QMenu> menu(window->sidebar()->projectMenu(onDisk));
    auto* eject = find(menu.get(), QStringLiteral("Eject \u201CWork\u201D\u2026"));
    ASSERT_TRUE(eject);
    eject->trigger();
    ASSERT_EQ(ejected.size(), 1u);
    EXPECT_EQ(ejected[0].first, "/media/me/Work");
    EXPECT_EQ(ejected[0].second, "Work");
    std::unique_ptr<QMenu> other(window->sidebar()->projectMenu(local));
    for (auto* action : other->actions()) EXPECT_FALSE(action->text().startsWith("Eject")) << "not on a removable disk";
}
