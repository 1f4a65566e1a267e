#include "Views/Window/QMApplicationRun.hpp"

#include "Models/Env/QMEngineUse.hpp"
#include "Services/Async/QMBackgroundWork.hpp"
#include "Services/Async/QMKitThread.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Backend/QMDaemonClientBackend.hpp"
#include "Services/Backend/QMInProcessBackend.hpp"
#include "Services/Backend/QMServiceOwnership.hpp"
#include "Services/Notifications/QMDBusNotificationServer.hpp"
#include "Services/QMAppNotificationCenter.hpp"
#include "Services/Support/QMChildSweep.hpp"
#include "Services/Support/QMProjectsFolder.hpp"
#include "Services/Support/QMRelaunch.hpp"
#include "Services/Updates/QMFeedUpdater.hpp"
#include "Services/Projects/Packages/QMPackageSnapshots.hpp"
#include "Services/Projects/Packages/QMUpdateCheckStore.hpp"
#include "Services/Support/QMDefaults.hpp"
#include "Services/Support/QMLaunchDefaults.hpp"
#include "Services/Support/QMQuit.hpp"
#include "Services/Support/QMSingleInstance.hpp"
#include "Services/Support/QMStartupWarmup.hpp"
#include "Services/Support/QMTerminationSignals.hpp"
#include "ViewModels/Shell/QMAppDelegate.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/App/QMToolchainDiscoveryGate.hpp"
#include "ViewModels/Schedules/QMBackupScheduler.hpp"
#include "ViewModels/Shell/QMDaemonController.hpp"
#include "ViewModels/Shell/QMEjectGuard.hpp"
#include "ViewModels/Notices/QMNoticeCenter.hpp"
#include "ViewModels/Notices/QMNoticeFeed.hpp"
#include "ViewModels/Shell/QMSystemNotifications.hpp"
#include "ViewModels/Shell/QMUpdaterController.hpp"
#include "ViewModels/Databases/QMDatabaseViewModel.hpp"
#include "ViewModels/Mail/QMMailViewModel.hpp"
#include "Services/Async/QMQtExecutor.hpp"
#include "ViewModels/Databases/QMBackupSchedulerSource.hpp"
#include "ViewModels/Hosting/QMDeviceAuthService.hpp"
#include "ViewModels/Mail/QMMailWiring.hpp"
#include "Views/Databases/QMBackupsView.hpp"
#include "Views/Widgets/QMMenuAccessible.hpp"
#include "Views/Widgets/QMScrollAreaAccessible.hpp"
#include "Views/Widgets/QMTitleFit.hpp"
#include "Views/ProjectTabs/QMRoutingPage.hpp"
#include "Views/Publish/QMNimbrostView.hpp"
#include "Views/Publish/QMPublishSheet.hpp"
#include "Views/Services/QMServicesView.hpp"
#include "Views/Mail/QMMailCountLabel.hpp"
#include "Views/Mail/QMMailboxView.hpp"
#include "Views/Databases/QMEngineStopPrompt.hpp"
#include "Views/MenuBar/QMMenuBarLabel.hpp"
#include "Views/MenuBar/QMMenuBarPanel.hpp"
#include "ViewModels/Shell/QMOpenedFolders.hpp"
#include "ViewModels/Services/QMServiceViewModel.hpp"
#include "ViewModels/Schedules/QMUpdateCheckScheduler.hpp"
#include "Views/Help/QMAboutView.hpp"
#include "Views/Help/QMHelpCommands.hpp"
#include "Views/Help/QMHelpGuideView.hpp"
#include "Views/Notices/QMNoticeShellActions.hpp"
#include "Views/Settings/QMSettingsWindow.hpp"
#include "Views/Window/QMApplicationShortcut.hpp"
#include "Views/Window/QMAppWindows.hpp"
#include "Views/Window/QMEjectAlerts.hpp"
#include "Views/Window/QMProjectCommands.hpp"
#include "Views/Window/QMWindowState.hpp"
#include "Views/Window/QMMainWindow.hpp"
#include "Views/Window/QMServicesQuit.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Engines/QMEngineProcesses.hpp"
#include "KZWhatsNew.hpp"
#include "KZWhatsNewWindow.hpp"
#include "Daemon/QMDaemonClient.hpp"
#include "Models/Help/QMAboutInfo.hpp"
#include "Models/Help/QMEULA.hpp"
#include "Models/Help/QMResources.hpp"
#include "Models/Help/QMWebsite.hpp"
#include "QMVersion.hpp"
#include "Services/Support/QMBrand.hpp"
#include "Services/Support/QMInstance.hpp"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QDir>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace {

using namespace std::chrono_literals;

void logLine(const std::string& message) { std::fprintf(stderr, "Quillmere: %s\n", message.c_str()); }

// What a later start shows while the running copy is too busy to take its
// hand-over: the wait goes on until it does, unless the user stops waiting
// (the running copy still takes it when it answers).
std::unique_ptr<QMessageBox> busyCopyWord(const QStringList& handedOver) {
    bool folders = false, links = false;
    for (const auto& argument : handedOver) (argument.startsWith(QLatin1Char('/')) ? folders : links) = true;
    auto word = std::make_unique<QMessageBox>(QMessageBox::Information, QStringLiteral("Quillmere"),
                                              QStringLiteral("Quillmere is busy"), QMessageBox::NoButton);
    word->setObjectName(QStringLiteral("busyCopyWord"));
    word->setTextFormat(Qt::PlainText);
    word->setInformativeText(
        folders ? QStringLiteral("The folder opens in the Quillmere window as soon as it responds.")
        : links ? QStringLiteral("The link is handed to the Quillmere window as soon as it responds.")
                : QStringLiteral("The Quillmere window comes to the front as soon as it responds."));
    word->addButton(QStringLiteral("Stop Waiting"), QMessageBox::RejectRole);
    return word;
}

QString ownerText(QMAppDelegate::QMServiceOwner owner) {
    switch (owner) {
    case QMAppDelegate::QMServiceOwner::daemon: return QStringLiteral("The Quillmere daemon runs your projects' services.");
    case QMAppDelegate::QMServiceOwner::inProcess: return QStringLiteral("This window runs your projects' services.");
    case QMAppDelegate::QMServiceOwner::observer:
        return QStringLiteral("Another copy of Quillmere runs your projects' services; this window is read-only.");
    }
    return {};
}

// Runs `work` once, after the window's first paint has been put on screen,
// or `latest` after it is made when no paint comes (a window that is never
// exposed).
class AfterFirstPaint : public QObject {
public:
    AfterFirstPaint(QWidget* window, std::function<void()> work, std::chrono::milliseconds latest)
        : QObject(window), work_(std::move(work)) {
        window->installEventFilter(this);
        QTimer::singleShot(latest, this, &AfterFirstPaint::run);
    }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && work_) QTimer::singleShot(0, this, &AfterFirstPaint::run);
        return false;
    }

private:
    void run() {
        if (!work_) return;
        auto work = std::exchange(work_, nullptr);
        deleteLater();
        work();
    }

    std::function<void()> work_;
};

// Shows `window` once the application state knows its projects (the first
// answer of whoever runs the services) or its start-up has settled, or after
// `latest` when neither comes in time: the window's first paint then carries
// the sidebar's project rows instead of an empty sidebar that fills a moment
// later. `shown` runs right after the window is shown.
class ShowWithProjects : public QObject {
public:
    ShowWithProjects(QWidget* window, QMAppViewModel& state, std::chrono::milliseconds latest,
                     std::function<void()> shown)
        : QObject(window), window_(window), shown_(std::move(shown)) {
        connect(&state, &QMAppViewModel::projectsChanged, this, &ShowWithProjects::show);
        connect(&state, &QMAppViewModel::isStartupCompleteChanged, this, &ShowWithProjects::show);
        QTimer::singleShot(latest, this, &ShowWithProjects::show);
    }

private:
    void show() {
        if (done_) return;
        done_ = true;
        window_->show();
        if (shown_) shown_();
        deleteLater();
    }

    QWidget* window_;
    std::function<void()> shown_;
    bool done_ = false;
};

}  // namespace

int qmRunApplication(int argc, char* argv[], const QMApplicationRunHooks& hooks) {
    // A daemon that goes away mid-write must not end the application.
    std::signal(SIGPIPE, SIG_IGN);
    // Tests run the application inside the QApplication of their program.
    std::optional<QApplication> ownApplication;
    // Fonts and image readers load beside the set-up below (and end before
    // the application object does).
    QMStartupWarmup warmup;
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) ownApplication.emplace(argc, argv);
    auto& app = *qApp;
    QApplication::setApplicationName(QStringLiteral("Quillmere"));
    QMTitleFit::install();
    // Before any reader can ask about a scroll area.
    qm::accessibility::installScrollAreaInterface();
    qm::accessibility::installToolButtonInterface();
    qm::background::settleQtPool();
    // SIGTERM and SIGINT take the same road as the Quit command: the event
    // loop ends and the services are let go of below. A GUI thread too busy
    // to take it in time does not hold the process: it ends, with the process
    // groups the services started.
    QMTerminationSignals terminationSignals;
    terminationSignals.ending = [] { QMChildSweep::killChildGroups(); };
    QObject::connect(&terminationSignals, &QMTerminationSignals::received, &app, [] { QMQuit::now(); },
                     Qt::QueuedConnection);

    // One copy per state folder: a later start hands its folders and links to
    // the running one, once, and ends when it took them; while that copy is
    // busy, a word says so. A copy that ended meanwhile leaves its place.
    QMSingleInstance instance(QMSingleInstance::defaultSocketPath());
    const auto handedOver = QMSingleInstance::forwardableArguments(QApplication::arguments().mid(1), QDir::currentPath());
    bool listening = instance.listen();
    if (!listening && instance.anotherCopyRuns()) {
        std::unique_ptr<QMessageBox> word;
        const auto how = instance.handOver(handedOver, std::chrono::seconds(1), [&] {
            logLine("the running copy is busy; waiting for it to take the hand-over");
            word = busyCopyWord(handedOver);
            QObject::connect(word.get(), &QMessageBox::buttonClicked, &instance, &QMSingleInstance::stopWaiting);
            word->show();
        });
        word.reset();
        switch (how) {
        case QMSingleInstance::HandOver::taken: logLine("handed over to the running copy"); return 0;
        case QMSingleInstance::HandOver::gaveUp:
            logLine("stopped waiting for the running copy; it takes the hand-over when it answers");
            return 0;
        case QMSingleInstance::HandOver::noCopy:
        case QMSingleInstance::HandOver::failed: listening = instance.listen(); break;
        }
    }
    if (!listening) logLine("cannot listen for later starts on " + QMSingleInstance::defaultSocketPath().string());
    warmup.applicationReady();
    // The desktop hands quillmere:// links to the program itself (not to
    // test or benchmark programs that run the application).
    if (QFileInfo(QApplication::applicationFilePath()).fileName() == QLatin1String("Quillmere")) {
        if (auto file = QMSingleInstance::installURLHandler(QApplication::applicationFilePath().toStdString()))
            logLine("registered as the handler of quillmere:// links in " + file->string());
    }

    // A relocated copy's pending eject (none on Linux, which never relocates).
    QMAppRelocator::handlePendingEject([&] {
        std::vector<std::string> arguments;
        for (const auto& argument : QApplication::arguments()) arguments.push_back(argument.toStdString());
        return arguments;
    }());
    auto& store = QMDefaults::store();
    QMLaunchDefaults::registerIn(store);

    QMKitThread kit;
    {
        QMAppViewModel state(std::make_shared<QMPersistenceService>(QMPersistenceService::defaultConfigURL()),
                             std::make_shared<QMSidebarLayoutStore>(),
                             std::make_shared<QMUpdateCheckStore>(QMUpdateCheckStore::defaultURL()),
                             std::make_shared<QMPackageSnapshots>(QMPackageSnapshots::defaultDirectory()));
        state.setKitExecutor(kit.executor());
        // The toolchains are looked for once the window is on screen.
        qm::toolchains::holdDiscovery(kit.executor());
        QMDatabaseViewModel databases;
        state.setDatabaseViewModel(&databases);
        databases.setKitExecutor(kit.executor());
        // The engine catalogue (installs run here whoever owns the services), and
        // the backup and update-check schedules, which run while this process
        // runs the services.
        QMServiceViewModel engines;
        engines.setKitExecutor(kit.executor());
        engines.stopEngine = [&state](QMDatabaseType type) { return state.stopEngine(type); };
        engines.recordedPort = [&state](QMDatabaseType type) -> std::optional<std::int64_t> {
            for (const auto& engine : QMEngineUse::engines(state.databases()))
                if (engine.type == type) return engine.port();
            return std::nullopt;
        };
        engines.loadManifest();
        state.setServiceViewModel(&engines);
        QMBackupScheduler backups(store);
        QMUpdateCheckScheduler updateChecks(store);
        backups.setKitExecutor(kit.executor());
        updateChecks.setKitExecutor(kit.executor());

        // The release notes: this launch is recorded as an update when an
        // earlier launch accepted the licence agreement.
        QMResources::ensureLoaded();
        KZWhatsNew whatsNew(KZReleaseNotes::bundled(QMResources::releaseNotesPath()),
                            QString::fromUtf8(QMVersion::marketing), store, QStringLiteral("qm."),
                            KZWhatsNew::Policy::everyRelease);
        whatsNew.recordLaunch(!store.stringForKey(QMEULA::acceptedVersionKey).value_or("").empty());

        QMDaemonController daemonController(kit.executor());
        const auto environment = QMServiceOwnership::optionsFromEnvironment({});
        QMAppDelegate delegate(state, daemonController, store, kit.executor(), environment.lockPath);
        delegate.backendForState = hooks.backendForState;
        delegate.wireModels();
        delegate.syncSchedulers = [&](QMAppDelegate::QMServiceOwner owner) {
            for (QMSweepScheduler* scheduler : {static_cast<QMSweepScheduler*>(&backups),
                                                static_cast<QMSweepScheduler*>(&updateChecks)}) {
                if (!QMAppDelegate::runsBackgroundSchedules(owner)) scheduler->stop();
                else if (!scheduler->isScheduled()) scheduler->start(&state);
            }
        };
        // Who runs the services is settled from here on: the daemon is asked on
        // the kit thread while the window is made, and its answers are taken in
        // once the event loop runs (by then everything below listens).
        delegate.startUp();
        QMUpdaterController updater(std::make_unique<QMFeedUpdater>(
            kit.executor(), store, QMFeedUpdater::defaultFeedURL(), std::string(QMVersion::marketing)));

        // Read while the fonts load (neither measures text): where the window
        // was, how wide its sidebar, what it showed (as the last run left
        // them), and the session bus the notifications use (below).
        QMWindowState windowState;
        auto savedWindowState = windowState.load();
        (void)QDBusConnection::sessionBus();

        // The main window; its notice bar shows the notice feed's list (below).
        warmup.waitForFonts();
        QMMainWindow window(state, store, store, QMEULA::currentVersion(), QMMainWindow::NoticeSources{});
        window.setWindowTitle(QMSupportDirectory::isScratch()
                                  ? QStringLiteral("Quillmere \u2014 ") + QString::fromStdString(QMInstance::label())
                                  : QStringLiteral("Quillmere"));
        window.restoreWindowState(std::move(windowState), std::move(savedWindowState));

        // The other windows, made when first opened.
        QMAppWindows windows;
        windows.adopt(QString::fromUtf8(QMAppWindows::mainID), &window);
        windows.add(QString::fromUtf8(QMAppWindows::aboutID), [] {
            auto* about = new QMAboutView(QMAboutInfo::versionText());
            about->setWindowFlag(Qt::MSWindowsFixedSizeDialogHint);
            about->setFixedSize(about->sizeHint());
            return about;
        });
        windows.add(QString::fromUtf8(QMAppWindows::helpID), [] {
            auto* help = new QMHelpGuideView;
            help->setURLOpener([](const QUrl& url) { QDesktopServices::openUrl(url); });
            return help;
        });
        windows.add(QString::fromUtf8(KZWhatsNewWindow::defaultID), [&whatsNew] {
            return new KZWhatsNewWindow(whatsNew, QStringLiteral("Quillmere"), QMBrand::ember(),
                                        QMWebsite::changelogURL());
        });
        auto isMainWindowKey = [&windows] {
            auto* main = windows.window(QString::fromUtf8(QMAppWindows::mainID));
            return main && QApplication::applicationState() == Qt::ApplicationActive &&
                   QApplication::activeWindow() == main;
        };

        // Menus: the project commands, then Help (its update check follows
        // whether the updater can check now).
        QMProjectCommands projectCommands;
        projectCommands.appVM = &state;
        projectCommands.openWindow = [&windows](const QString& id) { windows.open(id); };
        auto* settingsAction = new QAction(QStringLiteral("Settings\u2026"), &window);
        settingsAction->setObjectName(QStringLiteral("openSettings"));
        settingsAction->setShortcut(QKeySequence(QStringLiteral("Ctrl+,")));
        QObject::connect(settingsAction, &QAction::triggered, &window,
                         [&windows] { windows.open(QString::fromUtf8(QMAppWindows::settingsID)); });
        // The platform gives the application no menu of its own: the
        // window's menu bar carries its standard commands.
        auto* appMenu = window.menuBar()->addMenu(QStringLiteral("&Quillmere"));
        appMenu->setObjectName(QStringLiteral("appMenu"));
        appMenu->addAction(settingsAction);
        auto* windowCommands = appMenu->addSeparator();
        auto* closeAction = appMenu->addAction(QStringLiteral("Close Window"), &window, [&window] { window.close(); });
        closeAction->setObjectName(QStringLiteral("closeWindow"));
        closeAction->setShortcut(QKeySequence(QStringLiteral("Ctrl+W")));
        auto* quitAction = appMenu->addAction(QStringLiteral("Quit Quillmere"), &window, [] { QMQuit::now(); });
        quitAction->setObjectName(QStringLiteral("quitQuillmere"));
        quitAction->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
        // Quitting works from every window and over every sheet, which it ends.
        new QMApplicationShortcut(quitAction);
        auto* projectMenu = window.menuBar()->addMenu(QStringLiteral("&Projects"));
        projectMenu->setObjectName(QStringLiteral("projectsMenu"));
        projectCommands.addTo(projectMenu);
        QMHelpCommands helpCommands;
        helpCommands.openWindow = [&windows](const QString& id) { windows.open(id); };
        helpCommands.openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
        helpCommands.showWelcome = [] {
            QMAppNotificationCenter::shared().post(QString::fromLatin1(QMMainWindow::showWelcomeName));
        };
        window.openSettings = [&windows] { windows.open(QString::fromUtf8(QMAppWindows::settingsID)); };
        window.openWhatsNew = [&windows] { windows.open(QString::fromUtf8(KZWhatsNewWindow::defaultID)); };
        helpCommands.checkForUpdates = [&updater] { updater.checkForUpdates(); };
        auto* helpMenu = helpCommands.makeMenu(&window);
        window.menuBar()->addMenu(helpMenu);
        if (auto* check = helpMenu->findChild<QAction*>(QStringLiteral("helpCheckForUpdates"))) {
            auto follow = [check, &updater] { check->setEnabled(updater.canCheckForUpdates()); };
            follow();
            QObject::connect(&updater, &QMUpdaterController::canCheckForUpdatesChanged, check, follow);
        }

        // System notifications: notices that last, server failures and
        // (once the mail model exists) caught mail. The server and mail
        // notifiers wait for the licence agreement; without a notification
        // server every notification is dropped without a word.
        QMSystemNotifications notifications(std::make_shared<QMDBusNotificationServer>(), store,
                                            [&store] { return QMEULA::isAccepted(store); });
        notifications.activate(state);
        notifications.notices().isWindowShowingNotices = isMainWindowKey;
        notifications.notices().openMainWindow = [] {
            QMAppNotificationCenter::shared().post(QMAppNotificationCenter::openMainWindow);
        };
        notifications.notices().openSettings = [] {
            QMAppNotificationCenter::shared().post(QMAppNotificationCenter::openSettingsWindow);
        };
        notifications.servers().isProjectVisible = [&state, isMainWindowKey](const QMUUID& id) {
            return isMainWindowKey() && state.selectedProjectID() == id;
        };
        notifications.servers().openProject = [&state](const QMUUID& id) {
            state.setSidebarSelection(QMSidebarSelection::project(id));
            QMAppNotificationCenter::shared().post(QMAppNotificationCenter::openMainWindow);
        };
        // Mail notifications: none while the mailbox is in front. The mail
        // model starts with each owner of the services, hands its new and
        // removed messages to the notifier, and the window's status bar
        // counts them.
        notifications.mail().isInboxVisible = [&state, isMainWindowKey] {
            return isMainWindowKey() && state.sidebarSelection() == QMSidebarSelection::mail();
        };
        QMMailViewModel mail(QMMailStore(), kit.executor());
        QMMailWiring::connect(mail, notifications.mail(), state, [](const QUrl& url) { QDesktopServices::openUrl(url); });
        mail.attach(state);
        window.statusBar()->addPermanentWidget(new QMMailCountLabel(&mail));
        auto showUnreadMail = [&window, &mail] {
            window.setUnreadMailCount(static_cast<int>(mail.unreadIDs().size()));
        };
        QObject::connect(&mail, &QMMailViewModel::unreadIDsChanged, &window, showUnreadMail);
        showUnreadMail();

        // The notices: the notice notifier hears every change of the list.
        QMWhatsNewNoticeSource whatsNewSource(whatsNew);
        QMNoticeCenter noticeCenter(store, &whatsNewSource);
        QMSettingsWindow::addTo(windows, [&state, &store, &noticeCenter, &daemonController, &delegate] {
            QMSettingsWindow::Context context;
            context.store = &store;
            context.appVM = &state;
            context.notices = &noticeCenter;
            context.daemon = &daemonController;
            context.stopServices = [&delegate](std::function<void()> done) {
                auto stop = [](QMAppDelegate* delegate, std::function<void()> done) -> qm::async<void> {
                    try {
                        co_await delegate->stopServices();
                    } catch (...) {
                        if (qm::gui::isCancellation(std::current_exception())) throw;
                        // Services that are already gone are what uninstalling wants.
                    }
                    done();
                };
                QMTask::spawn(stop(&delegate, std::move(done))).detach();
            };
            return new QMSettingsWindow(context);
        });
        // The destination pages, each made when it is first shown.
        window.setDestinationPage(QStringLiteral("backupsPage"), [&] {
            return new QMBackupsView(&state, &databases, new QMBackupSchedulerSource(backups, &window), &noticeCenter,
                                     store);
        });
        window.setDestinationPage(QStringLiteral("nimbrostPage"), [&state] { return new QMNimbrostView(&state); });
        window.setDestinationPage(QStringLiteral("routingPage"), [&state] { return new QMRoutingPage(state); });
        window.setDestinationPage(QStringLiteral("servicesPage"),
                                  [&] { return new QMServicesView(state, engines, databases, mail); });
        window.setDestinationPage(QStringLiteral("mailPage"), [&] {
            auto* mailbox = new QMMailboxView(&mail, store);
            mailbox->setFileExecutor(kit.executor());
            return mailbox;
        });
        QMNoticeFeed notices(state, noticeCenter, &daemonController, &mail, &updater, &whatsNew);
        QMNoticeShellActions noticeShell(state, &window, QMProjectsFolder::url());
        notices.setShell(&noticeShell);
        notices.daemonSource()->onRelaunch = [&delegate, &daemonController] {
            const bool stoppingDaemon = delegate.useDaemon();
            QMTask::spawn(QMRelaunch::relaunch(stoppingDaemon ? std::function<qm::async<void>()>(
                                                                   [&daemonController] {
                                                                       return daemonController.shutdownDaemon();
                                                                   })
                                                             : std::function<qm::async<void>()>{}))
                .detach();
        };
        // The tray item and its panel. The item keeps the notice notifier told
        // and opens the windows other parts ask for; where the desktop has no
        // tray, the panel opens from the main window's menu instead, and
        // closing the last window quits.
        const bool useTray = QMMenuBarLabel::trayAvailable();
        QMMenuBarLabel::Inputs labelInputs;
        labelInputs.notices = [&notices] { return notices.notices(); };
        labelInputs.accepted = [&store] { return QMEULA::isAccepted(store); };
        labelInputs.unreadMail = [&mail] { return static_cast<std::int64_t>(mail.unreadIDs().size()); };
        labelInputs.notify = [&notifications](const std::vector<QMNotice>& list) {
            notifications.notices().update(list);
        };
        labelInputs.openMainWindow = [&windows] { windows.open(QString::fromUtf8(QMAppWindows::mainID)); };
        labelInputs.openSettingsWindow = [&windows] { windows.open(QString::fromUtf8(QMAppWindows::settingsID)); };
        QMMenuBarLabel menuBarLabel(std::move(labelInputs), useTray);
        QObject::connect(&notices, &QMNoticeFeed::noticesChanged, &menuBarLabel, &QMMenuBarLabel::refresh);
        QObject::connect(&mail, &QMMailViewModel::unreadIDsChanged, &menuBarLabel, &QMMenuBarLabel::refresh);
        QObject::connect(&window, &QMMainWindow::agreementAccepted, &menuBarLabel, &QMMenuBarLabel::refresh);
        auto panelContext = [&]() {
            QMMenuBarView::Context context;
            context.appVM = &state;
            context.dbVM = &databases;
            context.mail = &mail;
            context.store = &store;
            context.notices = [&notices] { return notices.notices(); };
            context.dismiss = [&noticeCenter](const QMNotice& notice) { noticeCenter.dismiss(notice); };
            context.openMainWindow = [&windows] { windows.open(QString::fromUtf8(QMAppWindows::mainID)); };
            context.openSettingsWindow = [&windows] { windows.open(QString::fromUtf8(QMAppWindows::settingsID)); };
            context.openWhatsNew = [&windows] { windows.open(QString::fromUtf8(KZWhatsNewWindow::defaultID)); };
            context.checkForUpdates = [&updater] { updater.checkForUpdates(); };
            context.quit = [] { QMQuit::now(); };
            context.confirmEngineStop = [&state](const QMDatabase& database) {
                return QMEngineStopPrompt::confirm(database, state);
            };
            context.openURL = [](const QUrl& url) {
                if (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
                    QDesktopServices::openUrl(url);
            };
            return context;
        };
        windows.add(QString::fromUtf8(QMAppWindows::menuBarID),
                    [panelContext] { return new QMMenuBarPanel(panelContext(), false); });
        // The tray's panel is made when the item is first activated.
        std::unique_ptr<QMMenuBarPanel> trayPanel;
        if (useTray) {
            QObject::connect(&menuBarLabel, &QMMenuBarLabel::activated, &menuBarLabel,
                             [&trayPanel, panelContext](QRect anchor) {
                                 if (!trayPanel) trayPanel = std::make_unique<QMMenuBarPanel>(panelContext(), true);
                                 if (trayPanel->isVisible()) {
                                     trayPanel->hide();
                                 } else {
                                     trayPanel->showNear(anchor);
                                 }
                             });
            QApplication::setQuitOnLastWindowClosed(false);
        }
        auto* panelAction = new QAction(QStringLiteral("Menu Bar Panel"), &window);
        panelAction->setObjectName(QStringLiteral("openMenuBarPanel"));
        panelAction->setVisible(!useTray);
        QObject::connect(panelAction, &QAction::triggered, &window,
                         [&windows] { windows.open(QString::fromUtf8(QMAppWindows::menuBarID)); });
        appMenu->insertAction(windowCommands, panelAction);
        QObject::connect(&notices, &QMNoticeFeed::noticesChanged, &window,
                         [&] { window.showNotices(notices.notices()); });
        window.showNotices(notices.notices());
        window.onDismissNotice = [&noticeCenter](const QMNotice& notice) { noticeCenter.dismiss(notice); };

        QMProjectsFolder::createOnFirstLaunch();

        window.setOwnerText(QStringLiteral("Looking for the Quillmere daemon\u2026"));
        QObject::connect(&delegate, &QMAppDelegate::ownerResolved, &window,
                         [&window](QMAppDelegate::QMServiceOwner owner, const QString&) {
                             window.setOwnerText(ownerText(owner));
                         });
        // The volume watch and the eject guard begin once the window is on
        // screen: nothing of theirs delays its first paint.
        QMEjectGuard ejectGuard(state);
        ejectGuard.presenter = QMEjectAlerts::presenter(&window);
        // "Eject" of a project on a removable disk: refused with the offer to
        // stop its servers while they run, ejected with udisksctl otherwise.
        window.ejectVolume = [&ejectGuard](const std::filesystem::path& volume, const std::string& name) {
            ejectGuard.requestEject(volume, name);
        };
        new AfterFirstPaint(
            &window,
            [&state, &ejectGuard] {
                qm::toolchains::releaseDiscovery();
                state.observeVolumeChanges();
                ejectGuard.start();
            },
            2s);

        new ShowWithProjects(&window, state, hooks.projectsWait, [&] {
            if (hooks.windowShown) hooks.windowShown(&window, &state);
        });

        QMOpenedFolders openedFolders(&state);
        openedFolders.open(handedOver.filter(QRegularExpression(QStringLiteral("^/"))));
        QObject::connect(&instance, &QMSingleInstance::foldersReceived, &openedFolders, [&openedFolders](const QStringList& folders) {
            for (const auto& folder : folders) logLine("a later start handed over " + folder.toStdString());
            openedFolders.open(folders);
        });
        QObject::connect(&instance, &QMSingleInstance::activationRequested, &window,
                         [&windows] { windows.open(QString::fromUtf8(QMAppWindows::mainID)); });
        // A link's text may hold a one-time code, so only where it points is
        // logged; the hosting sign-in reads its own links.
        QObject::connect(&instance, &QMSingleInstance::urlReceived, &window, [](const QString& link) {
            logLine("received a quillmere:// link for \"" + QUrl(link).host().toStdString() + "\"");
            QMDeviceAuthService::shared().handleCallbackURL(link);
        });

        // Each time the application becomes active: the daemon's outdated
        // notice, the command-line link, the toolchains and the project folders.
        QMTask toolchainRefresh;
        QObject::connect(qApp, &QGuiApplication::applicationStateChanged, &state,
                         [&](Qt::ApplicationState applicationState) {
                             if (applicationState != Qt::ApplicationActive) return;
                             daemonController.refreshOutdatedNotice();
                             daemonController.refreshCLILink();
                             toolchainRefresh = QMTask::spawn(state.refreshToolchains());
                             state.refreshProjectReachability();
                         });


        const int status = QApplication::exec();

        // Let go of the services: the daemon keeps running (at most 3 s to say
        // goodbye); services run here are shut down (within 5 s, besides the
        // time a database engine takes to save its data), and whatever they
        // started that is still there then is killed with its group, but for
        // the engines, which are left to save and end on their own.
        const bool inProcess = delegate.owner() == QMAppDelegate::QMServiceOwner::inProcess;
        // A quit during start-up may cut a start of the services short.
        const bool settled = delegate.startUpTask().isFinished();
        const auto services = std::dynamic_pointer_cast<QMInProcessBackend>(delegate.inProcessBackend());
        const auto client = daemonController.client();
        state.onDaemonConnectionLost = nullptr;
        daemonController.willDisconnect = nullptr;
        if (state.mailModelDidDisconnect) state.mailModelDidDisconnect();
        // Services this process runs are stopping from here, an engine may
        // be saving meanwhile: the window says so.
        state.disconnectFromDaemon(inProcess && services);
        if (inProcess && services) {
            auto shutdown = [](std::shared_ptr<QMInProcessBackend> services) -> qm::async<void> {
                co_await services->shutdownOnKit();
            };
            QMServicesQuit quit;
            quit.holdQuit = [&terminationSignals](bool held) { terminationSignals.holdQuit(held); };
            quit.onSaving = [](const std::vector<QMDatabaseType>& engines) {
                logLine("waiting for " + QMSavingOnQuitWindow::engineNames(engines).toStdString() +
                        " to save before quitting");
            };
            const auto outcome = quit.run([&](std::function<void()> stopped) {
                boost::asio::co_spawn(kit.executor(), shutdown(services),
                                      [stopped = std::move(stopped)](std::exception_ptr) { stopped(); });
            });
            if (outcome != QMServicesQuit::Outcome::stopped) {
                auto saving = QMEngineProcesses::stopping();
                for (const auto engine : QMEngineProcesses::leftToFinish())
                    if (std::find(saving.begin(), saving.end(), engine) == saving.end()) saving.push_back(engine);
                const int groups = QMChildSweep::killChildGroups();
                if (outcome == QMServicesQuit::Outcome::overTime)
                    logLine("the services did not stop within 5 s; stopped " + std::to_string(groups) +
                            " process group(s) they left");
                if (!saving.empty())
                    logLine("quit while " + QMSavingOnQuitWindow::engineNames(saving).toStdString() +
                            " still saved; left to finish on " + (saving.size() == 1 ? "its" : "their") + " own");
            }
        } else if (client) {
            auto goodbye = [](std::shared_ptr<QMDaemonClient> client) -> qm::async<void> {
                co_await client->disconnect();
            };
            if (!kit.runBlocking(goodbye(client), 3s)) logLine("the daemon did not answer the goodbye in time");
        }
        // What the window itself started and still runs (a statement of the
        // table browser in its client, a tool) ends with it, whoever runs the
        // services; the engines are never killed, nor anything the window
        // did not start.
        if (const int groups = QMChildSweep::killStartedGroups(); groups > 0)
            logLine("stopped " + std::to_string(groups) + " process group(s) the window had started");
        if (!settled && !client) {
            // The services were still starting: the engines they launched are
            // asked to stop (an engine's orderly stop saves its data) and are
            // left to finish on their own; nothing else they started stays.
            std::vector<QMDatabaseType> engines;
            for (const auto& engine : QMEngineProcesses::running()) engines.push_back(engine.type);
            QMChildSweep::killChildGroups();
            if (!engines.empty())
                logLine("quit while the services started; asked " +
                        QMSavingOnQuitWindow::engineNames(engines).toStdString() + " to stop and left " +
                        (engines.size() == 1 ? "it" : "them") + " to finish on " + (engines.size() == 1 ? "its" : "their") +
                        " own");
        }
        // Nothing runs on the kit thread from here on; the objects that lived
        // there go with the state below.
        qm::toolchains::releaseDiscovery();
        kit.stop();
        // GUI work still queued (coroutines cut short by the quit) goes now,
        // while the kit thread's context, which their objects use, still exists.
        QMQtExecutor::dropPendingWork();
        return status;
    }
}
