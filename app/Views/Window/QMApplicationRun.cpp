#include "Views/Window/QMApplicationRun.hpp"

#include "Services/Async/QMKitThread.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Backend/QMDaemonClientBackend.hpp"
#include "Services/Backend/QMInProcessBackend.hpp"
#include "Services/Backend/QMServiceOwnership.hpp"
#include "Services/Projects/Packages/QMPackageSnapshots.hpp"
#include "Services/Projects/Packages/QMUpdateCheckStore.hpp"
#include "Services/Support/QMDefaults.hpp"
#include "Services/Support/QMLaunchDefaults.hpp"
#include "Services/Support/QMQuit.hpp"
#include "Services/Support/QMSingleInstance.hpp"
#include "Services/Support/QMTerminationSignals.hpp"
#include "ViewModels/QMAppViewModel.hpp"
#include "ViewModels/QMDatabaseViewModel.hpp"
#include "ViewModels/QMMailViewModel.hpp"
#include "ViewModels/QMMailWiring.hpp"
#include "ViewModels/QMSystemNotifications.hpp"
#include "Services/Notifications/QMDBusNotificationServer.hpp"
#include "Models/Help/QMEULA.hpp"
#include "Views/Mail/QMMailCountLabel.hpp"
#include "ViewModels/QMOpenedFolders.hpp"
#include "Views/Help/QMAboutView.hpp"
#include "Views/Help/QMHelpCommands.hpp"
#include "Views/Help/QMHelpGuideView.hpp"
#include "Views/Window/QMAppWindows.hpp"
#include "Views/Window/QMProjectsWindow.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "KZWhatsNew.hpp"
#include "KZWhatsNewWindow.hpp"
#include "Models/Help/QMAboutInfo.hpp"
#include "Models/Help/QMResources.hpp"
#include "Models/Help/QMWebsite.hpp"
#include "QMVersion.hpp"
#include "Services/Support/QMBrand.hpp"
#include "Services/Support/QMInstance.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QMenuBar>
#include <QStatusBar>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <QTimer>

#include <csignal>
#include <cstdio>

namespace {

using namespace std::chrono_literals;

// What the application holds while it runs: the backend it uses and the
// ownership that produced it (with the owner lock when it runs the services).
struct Session {
    std::unique_ptr<QMServiceOwnership> ownership;
    std::shared_ptr<QMAppBackend> backend;
    QMTask startUp;
    QMTask recovery;
};

void logLine(const std::string& message) { std::fprintf(stderr, "Quillmere: %s\n", message.c_str()); }

QString ownerText(QMServiceOwnership::Mode mode) {
    switch (mode) {
    case QMServiceOwnership::Mode::daemon: return QStringLiteral("The Quillmere daemon runs your projects' services.");
    case QMServiceOwnership::Mode::inProcess: return QStringLiteral("This window runs your projects' services.");
    case QMServiceOwnership::Mode::observer:
        return QStringLiteral("Another copy of Quillmere runs your projects' services; this window is read-only.");
    }
    return {};
}

// Settles who runs the services and brings the state in line with it.
qm::async<void> settleOwnership(Session* session, QMAppViewModel* state, QMProjectsWindow* window,
                                qm::Executor kit, QMServiceOwnership::Options options) {
    session->ownership = std::make_unique<QMServiceOwnership>(kit, options);
    auto outcome = co_await session->ownership->resolve();
    logLine(outcome.detail);
    session->backend = outcome.backend;
    window->setOwnerText(ownerText(outcome.mode));
    switch (outcome.mode) {
    case QMServiceOwnership::Mode::daemon:
    case QMServiceOwnership::Mode::inProcess:
        state->setOwnsConfiguration(outcome.mode == QMServiceOwnership::Mode::inProcess || state->ownsConfiguration());
        state->setOwnershipRefused(false);
        co_await state->connectToDaemon(outcome.backend);
        state->loadUpdateChecks();
        state->setIsStartupComplete(true);
        break;
    case QMServiceOwnership::Mode::observer:
        logLine("another instance owns the services \u2014 showing projects read-only and not writing config.json.");
        state->setOwnsConfiguration(false);
        state->loadConfiguration();
        state->setIsStartupComplete(true);
        state->setOwnershipRefused(true);
        break;
    }
    co_await state->refreshToolchains();
}

}  // namespace

int qmRunApplication(int argc, char* argv[], const QMApplicationRunHooks& hooks) {
    // A daemon that goes away mid-write must not end the application.
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillmere"));
    // SIGTERM and SIGINT take the same road as the Quit command: the event
    // loop ends and the services are let go of below.
    QMTerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &QMTerminationSignals::received, &app, [] { QMQuit::now(); },
                     Qt::QueuedConnection);

    // One copy per state folder: a later start hands its folders and links to
    // the running one and ends.
    QMSingleInstance instance(QMSingleInstance::defaultSocketPath());
    const auto handedOver = QMSingleInstance::forwardableArguments(QApplication::arguments().mid(1), QDir::currentPath());
    if (instance.forwardToRunning(handedOver)) {
        logLine("handed over to the running copy");
        return 0;
    }
    if (!instance.listen()) {
        // Another copy started at the same moment and listens now.
        if (instance.forwardToRunning(handedOver)) {
            logLine("handed over to the running copy");
            return 0;
        }
        logLine("cannot listen for later starts on " + QMSingleInstance::defaultSocketPath().string());
    }
    // The desktop hands quillmere:// links to the program itself (not to
    // test or benchmark programs that run the application).
    if (QFileInfo(QApplication::applicationFilePath()).fileName() == QLatin1String("Quillmere")) {
        if (auto file = QMSingleInstance::installURLHandler(QApplication::applicationFilePath().toStdString()))
            logLine("registered as the handler of quillmere:// links in " + file->string());
    }

    QMLaunchDefaults::registerIn(QMDefaults::store());

    QMKitThread kit;
    Session session;
    {
        QMAppViewModel state(std::make_shared<QMPersistenceService>(QMPersistenceService::defaultConfigURL()),
                             std::make_shared<QMSidebarLayoutStore>(),
                             std::make_shared<QMUpdateCheckStore>(QMUpdateCheckStore::defaultURL()),
                             std::make_shared<QMPackageSnapshots>(QMPackageSnapshots::defaultDirectory()));
        state.setKitExecutor(kit.executor());
        QMDatabaseViewModel databases;
        state.setDatabaseViewModel(&databases);

        // The release notes: this launch is recorded as an update when an
        // earlier launch accepted the licence agreement.
        QMResources::ensureLoaded();
        KZWhatsNew whatsNew(KZReleaseNotes::bundled(QMResources::releaseNotesPath()),
                            QString::fromUtf8(QMVersion::marketing), QMDefaults::store(), QStringLiteral("qm."),
                            KZWhatsNew::Policy::everyRelease);
        whatsNew.recordLaunch(!QMDefaults::store().stringForKey("qm.acceptedEULAVersion").value_or("").empty());

        QMProjectsWindow window(&state);
        window.setWindowTitle(QMSupportDirectory::isScratch()
                                  ? QStringLiteral("Quillmere \u2014 ") + QString::fromStdString(QMInstance::label())
                                  : QStringLiteral("Quillmere"));
        window.resize(1000, 800);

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
        windows.add(QString::fromUtf8(QMAppWindows::settingsID), [] {
            return QMAppWindows::makePlaceholder(QString::fromUtf8(QMAppWindows::settingsID),
                                                 QStringLiteral("Quillmere Settings"));
        });
        windows.add(QString::fromUtf8(QMAppWindows::menuBarID), [] {
            return QMAppWindows::makePlaceholder(QString::fromUtf8(QMAppWindows::menuBarID),
                                                 QStringLiteral("Quillmere Menu Bar"));
        });
        QMHelpCommands helpCommands;
        helpCommands.openWindow = [&windows](const QString& id) { windows.open(id); };
        helpCommands.openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
        window.menuBar()->addMenu(helpCommands.makeMenu(&window));
        window.setOwnerText(QStringLiteral("Looking for the Quillmere daemon\u2026"));
        window.show();
        if (hooks.windowShown) hooks.windowShown(&window, &state);

        QMOpenedFolders openedFolders(&state);
        openedFolders.open(handedOver.filter(QRegularExpression(QStringLiteral("^/"))));
        QObject::connect(&instance, &QMSingleInstance::foldersReceived, &openedFolders, &QMOpenedFolders::open);
        QObject::connect(&instance, &QMSingleInstance::activationRequested, &window,
                         [&windows] { windows.open(QString::fromUtf8(QMAppWindows::mainID)); });
        // The links' own readers (the hosting sign-in) come later; the link's
        // text may hold a one-time code, so only where it points is logged.
        QObject::connect(&instance, &QMSingleInstance::urlReceived, &window, [](const QString& link) {
            logLine("received a quillmere:// link for \"" + QUrl(link).host().toStdString() + "\"");
        });
        // The volume watch begins once the window is up: nothing delays its first paint.
        QTimer::singleShot(0, &state, [&state] { state.observeVolumeChanges(); });

        // Caught mail: the mailbox follows the owner of the services, each new
        // message may become a system notification, and the window's status
        // bar counts the messages.
        QMMailViewModel mail(QMMailStore(), kit.executor());
        QMSystemNotifications notifications(std::make_shared<QMDBusNotificationServer>(), QMDefaults::store(),
                                            [] { return QMEULA::isAccepted(QMDefaults::store()); });
        notifications.activate(state);
        QMMailWiring::connect(mail, notifications.mail(), state, [](const QUrl& url) { QDesktopServices::openUrl(url); });
        mail.attach(state);
        window.statusBar()->addPermanentWidget(new QMMailCountLabel(&mail));

        auto options = QMServiceOwnership::optionsFromEnvironment(
            QCoreApplication::applicationDirPath().toStdString());
        session.startUp = QMTask::spawn(settleOwnership(&session, &state, &window, kit.executor(), options));

        // The owner of the services went away: after a short pause, settle the
        // ownership again without starting a daemon (a daemon that came back is
        // adopted; else this application takes over, or observes).
        state.onDaemonConnectionLost = [&] {
            logLine("the owner of the services went away");
            auto recover = [](Session* session, QMAppViewModel* state, QMProjectsWindow* window, qm::Executor kit,
                              QMServiceOwnership::Options options) -> qm::async<void> {
                co_await qm::gui::sleep(600ms);
                auto previous = session->backend;
                if (previous && !previous->isDaemon()) co_return;  // this process ran them
                options.daemonExecutable.reset();
                co_await settleOwnership(session, state, window, kit, options);
            };
            session.recovery = QMTask::spawn(recover(&session, &state, &window, kit.executor(), options));
        };

        const int status = QApplication::exec();

        // Let go of the services: the daemon keeps running (at most 3 s to say
        // goodbye); services run here are shut down (at most 5 s).
        session.startUp.cancel();
        session.recovery.cancel();
        state.onDaemonConnectionLost = nullptr;
        state.disconnectFromDaemon();
        if (auto backend = session.backend) {
            if (backend->isDaemon()) {
                auto goodbye = [](std::shared_ptr<QMAppBackend> backend) -> qm::async<void> {
                    auto* daemon = static_cast<QMDaemonClientBackend*>(backend.get());
                    co_await daemon->client()->disconnect();
                };
                if (!kit.runBlocking(goodbye(backend), 3s)) logLine("the daemon did not answer the goodbye in time");
            } else {
                auto shutdown = [](std::shared_ptr<QMAppBackend> backend) -> qm::async<void> {
                    co_await static_cast<QMInProcessBackend*>(backend.get())->shutdownOnKit();
                };
                if (!kit.runBlocking(shutdown(backend), 5s)) logLine("the services did not stop within 5 s");
            }
        }
        // Nothing runs on the kit thread from here on; the objects that lived
        // there go with the state below.
        kit.stop();
        session.backend.reset();
        session.ownership.reset();
        return status;
    }
}
