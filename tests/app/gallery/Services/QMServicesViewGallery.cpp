// The Services page and the network services section in the states people
// should look at, over a scratch state folder of their own for each entry.

#include "QMGallery.hpp"

#include "Services/Async/QMKitThread.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Databases/Catalogue/QMServiceRegistry.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Databases/QMDatabaseViewModel.hpp"
#include "ViewModels/Mail/QMMailViewModel.hpp"
#include "ViewModels/Services/QMServiceViewModel.hpp"
#include "Views/Services/QMNetworkServicesSection.hpp"
#include "Views/Services/QMServicesView.hpp"

#include "Platform/QMPkexecRunner.hpp"
#include "Services/Network/QMCertificateService.hpp"

#include "../../../kit/Services/Network/NetworkFakes.hpp"
#include "../../support/QMStalledDownloadServer.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLayout>
#include <QPushButton>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

fs::path scratch(const std::string& name) {
    const fs::path folder = fs::path(QDir::tempPath().toStdString()) / "qm-gallery-services" / name;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
    qputenv("QM_STATE_DIR", QByteArray::fromStdString(folder.string()));
    return folder;
}

void settle(const std::function<bool()>& done, int milliseconds = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

qm::Executor kitExecutor() {
    // Lives as long as the program: the mail models of every entry use it.
    static auto* kit = new QMKitThread;
    return kit->executor();
}

QMAppViewModel* appState(const fs::path& state, QObject* parent) {
    return new QMAppViewModel(std::make_shared<QMPersistenceService>(state / "config.json"),
                              std::make_shared<QMSidebarLayoutStore>(state),
                              std::make_shared<QMUpdateCheckStore>(state / "package-updates.json"),
                              std::make_shared<QMPackageSnapshots>(state / "PackageSnapshots"), parent);
}

QMServiceDefinition entry(std::string id, QMDatabaseType type, std::string version, std::int64_t size,
                          std::string url = {}, bool checked = true) {
    QMServiceDefinition d;
    d.id = std::move(id);
    d.type = type;
    d.version = qm::gallery::outside(version);
    d.compressedSize = size;
    d.downloadURL = url.empty() ? "https://downloads.example/" + d.id + ".tar.gz" : std::move(url);
    if (checked) d.checksum = std::string(64, 'a');
    return d;
}

void writeCatalogue(const fs::path& state, QMServiceViewModel& engines, std::vector<QMServiceDefinition> services) {
    QMServiceManifest catalogue;
    catalogue.services = std::move(services);
    std::ofstream(state / "service-manifest.json") << catalogue.encoded();
    engines.setManifestURL(state / "service-manifest.json");
}

QMDatabase database(const std::string& name, QMDatabaseType type, QMDatabaseStatus status, std::int64_t port) {
    QMDatabase d(QMUUID::random(), qm::gallery::outside(name), type, port, status, "127.0.0.1");
    if (status == QMDatabaseStatus::error)
        d.errorMessage = qm::gallery::outside("The PostgreSQL server did not start: port 5432 is in use.");
    return d;
}

QMProject project(const fs::path& state, const std::string& name, std::int64_t port, std::int64_t compiled,
                  std::int64_t dependencies, bool exists = true) {
    QMProject p;
    p.id = QMUUID::random();
    p.name = qm::gallery::outside(name);
    p.port = port;
    p.path = state / "projects" / p.name;
    if (!exists) return p;
    fs::create_directories(p.path);
    if (compiled + dependencies > 0) {
        fs::create_directories(p.path / ".build/debug");
        fs::create_directories(p.path / ".build/checkouts");
        std::ofstream(p.path / ".build/debug/App") << std::string(static_cast<std::size_t>(compiled), 'x');
        std::ofstream(p.path / ".build/checkouts/vapor") << std::string(static_cast<std::size_t>(dependencies), 'y');
    }
    return p;
}

struct Page {
    QWidget* frame;
    qmtest::StalledDownloadServer* downloads = nullptr;
    fs::path state;
    QMAppViewModel* app;
    QMServiceViewModel* engines;
    QMMailViewModel* mail;
    QMServicesView* view = nullptr;
};

// `stalling`: with a download server that never finishes. The server and the
// engine model then live as long as the program, so that no model goes while
// its install still runs.
Page page(const std::string& name, bool stalling = false) {
    Page p;
    p.frame = new QWidget;
    if (stalling) p.downloads = new qmtest::StalledDownloadServer(40'000'000);
    p.state = scratch(name);
    p.app = appState(p.state, p.frame);
    p.engines = new QMServiceViewModel(stalling ? nullptr : p.frame);
    p.mail = new QMMailViewModel(QMMailStore(p.state / "mail"), kitExecutor(), p.frame);
    return p;
}

// Builds the page over the prepared models, shows it and lets it measure.
QWidget* show(Page& p, int height) {
    auto* databases = new QMDatabaseViewModel(p.frame);
    p.view = new QMServicesView(*p.app, *p.engines, *databases, *p.mail, p.frame);
    p.frame->setAttribute(Qt::WA_DontShowOnScreen, true);
    p.frame->resize(760, height);
    p.view->resize(760, height);
    p.frame->show();
    settle([&] { return p.app->buildFolderUsage().size() == p.app->projects().size(); });
    return p.frame;
}

QWidget* freshPage() {
    auto p = page("fresh");
    writeCatalogue(p.state, *p.engines,
                   {entry("postgresql-18.1", QMDatabaseType::postgresql, "18.1", 12'400'000),
                    entry("postgresql-17.5", QMDatabaseType::postgresql, "17.5", 11'900'000),
                    entry("mysql-8.4.5", QMDatabaseType::mysql, "8.4.5", 61'200'000),
                    entry("redis-7.2", QMDatabaseType::redis, "7.2", 1'800'000)});
    return show(p, 900);
}

QWidget* busyPage() {
    // MySQL's download stays a quarter done.
    auto p = page("busy", true);
    writeCatalogue(p.state, *p.engines,
                   {entry("postgresql-18.1", QMDatabaseType::postgresql, "18.1", 12'400'000),
                    entry("postgresql-17.5", QMDatabaseType::postgresql, "17.5", 11'900'000),
                    entry("mysql-8.4.5", QMDatabaseType::mysql, "8.4.5", 61'200'000, p.downloads->url("mysql.tar.gz")),
                    entry("redis-7.2", QMDatabaseType::redis, "7.2", 1'800'000, {}, false)});
    QMInstalledService pg;
    pg.id = "postgresql-17.5";
    pg.type = QMDatabaseType::postgresql;
    pg.version = "17.5";
    pg.installPath = p.state / "services" / pg.id;
    fs::create_directories(pg.installPath / "bin");
    QMServiceRegistry().registerService(pg);

    p.app->setDatabases({database("shop-api", QMDatabaseType::postgresql, QMDatabaseStatus::running, 5432),
                         database("blog", QMDatabaseType::postgresql, QMDatabaseStatus::running, 5432),
                         database("cache", QMDatabaseType::redis, QMDatabaseStatus::stopped, 6379),
                         database("notes", QMDatabaseType::sqlite, QMDatabaseStatus::stopped, 0)});
    p.app->setDnsRunning(true);
    p.app->setProxyRunning(true);
    p.app->setTestRoutingEnabled(true);
    QMMailStatus mail;
    mail.isRunning = true;
    mail.port = 2525;
    p.mail->applyDaemonMailStatus(mail);

    auto shop = project(p.state, "shop-api", 8101, 2'600'000, 900'000);
    auto blog = project(p.state, "blog", 8102, 0, 1'400'000);
    auto fresh = project(p.state, "hello-vapor", 8103, 0, 0);
    auto gone = project(p.state, "old-site", 8104, 0, 0, false);
    p.app->setProjects({fresh, blog, shop, gone});
    QMServer running;
    running.id = shop.id;
    running.port = shop.port;
    running.status = QMServerStatus::running;
    p.app->serverViewModel(shop)->setServer(running);
    p.app->setUnreachableProjectIDs({gone.id});

    auto* frame = show(p, 1160);
    p.view->findChild<QPushButton*>(QStringLiteral("install_mysql-8.4.5"))->click();
    p.view->findChild<QPushButton*>(QStringLiteral("install_redis-7.2"))->click();
    settle([&] { return p.engines->errors().count("redis-7.2") && p.engines->downloadProgress().count("mysql-8.4.5") &&
                        p.engines->downloadProgress().at("mysql-8.4.5") >= 0.24; });
    return frame;
}

QWidget* troubledPage() {
    auto p = page("troubled");
    writeCatalogue(p.state, *p.engines, {entry("postgresql-18.1", QMDatabaseType::postgresql, "18.1", 12'400'000)});
    p.app->setDnsRunning(true);
    p.app->setTestRoutingEnabled(true);
    p.app->setHttpPortStatus(QMPortAvailability::inUse());
    QMMailStatus mail;
    mail.port = 1025;
    mail.startError = qm::gallery::outside("Couldn't listen on port 1025: the address is already in use.");
    p.mail->applyDaemonMailStatus(mail);
    auto shop = project(p.state, "shop-api", 8101, 2'600'000, 900'000);
    auto blog = project(p.state, "blog", 8102, 1'200'000, 400'000);
    p.app->setProjects({shop, blog});
    auto* frame = show(p, 760);
    p.app->setBuildFolderSweepProgress(QMSweepProgress{1, 2, qm::gallery::outside("blog")});
    p.app->setBuildFolderSweepStartedAt(qm::date::now() - std::chrono::seconds(14));
    p.app->setCleaningBuildFolderIDs({blog.id});
    settle([] { return false; }, 100);
    return frame;
}

// The network services section over a state the entry sets.
QWidget* network(const std::string& name, const std::function<void(QMAppViewModel&)>& prepare) {
    auto* frame = new QWidget;
    auto state = scratch(name);
    auto* app = appState(state, frame);
    app->setDnsPort(5300);
    prepare(*app);
    auto* section = new QMNetworkServicesSection(*app, frame);
    section->move(16, 12);
    section->resize(600, section->sizeHint().height());
    frame->resize(632, section->sizeHint().height() + 24);
    return frame;
}

// The administrator prompt of the system bundle, dismissed.
class DismissedPrompt final : public QMPrivilegedRunner {
public:
    QMPrivilegedRun run(const std::string&) override { return {QMPrivilegedRun::Outcome::cancelled, 0, {}}; }
};

// The administrator prompt of the system bundle, waiting for its answer
// until the picture is taken.
class WaitingPrompt final : public QMPrivilegedRunner {
public:
    explicit WaitingPrompt(std::shared_ptr<std::atomic<bool>> answered) : answered_(std::move(answered)) {}
    QMPrivilegedRun run(const std::string&) override {
        for (int i = 0; i < 3000 && !answered_->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return {QMPrivilegedRun::Outcome::cancelled, 0, {}};
    }

private:
    std::shared_ptr<std::atomic<bool>> answered_;
};

// pkexec would ask in the terminal this program was started from while the
// widget lives (put back once the picture is taken).
void asksInTerminalWhileAlive(QObject* widget) {
    QMPkexecRunner::terminalCheck() = [] { return true; };
    QObject::connect(widget, &QObject::destroyed, [] { QMPkexecRunner::terminalCheck() = nullptr; });
}

// The section with a local certificate authority whose trust the browsers
// take, asked for with `runner` as the system bundle's prompt; pictured once
// `shown` holds.
QWidget* trusting(QWidget* frame, const std::string& name, std::shared_ptr<QMPrivilegedRunner> runner,
                  const std::function<bool(const QMAppViewModel&)>& shown) {
    auto state = scratch(name);
    auto* app = appState(state, frame);
    app->setDnsRunning(true);
    app->setDnsPort(5300);
    app->setProxyRunning(true);
    app->setProxyTLSRunning(true);
    app->setTestRoutingEnabled(true);
    app->setKitExecutor(kitExecutor());
    QMCATrustPlaces places;
    places.sslFolder = state / "ssl";
    places.browsers = std::make_shared<nettest::FakeTrustStore>();
    places.system.root = state / "root";
    places.system.runner = std::move(runner);
    app->setCATrustPlaces(places);
    auto service = std::make_shared<QMCertificateService>(kitExecutor(), places.sslFolder);
    auto made = std::make_shared<bool>(false);
    auto making = [](std::shared_ptr<QMCertificateService> service, std::shared_ptr<bool> made) -> qm::async<void> {
        co_await service->ensureCA();
        *made = true;
    };
    boost::asio::co_spawn(kitExecutor(), making(service, made), boost::asio::detached);
    settle([made] { return *made; });
    auto* section = new QMNetworkServicesSection(*app, frame);
    section->move(16, 12);
    section->show();
    // The row shows once the authority is found (its own look waits until it
    // is shown, which a hidden row never is).
    QMTask::spawn(app->refreshCATrust()).detach();
    settle([app] { return app->caInstalled(); });
    QMTask::spawn([](QMAppViewModel* app) -> qm::async<void> {
        co_await app->trustLocalCertificateAuthority();
    }(app)).detach();
    settle([app, &shown] { return shown(*app); });
    // The wrapped texts are as tall as the width makes them.
    const int height = std::max(section->sizeHint().height(), section->layout()->totalHeightForWidth(600));
    section->resize(600, height);
    frame->resize(632, height + 24);
    return frame;
}

// The browsers took the authority and the system bundle's prompt was dismissed.
QWidget* trustFellShort() {
    return trusting(new QWidget, "net-ca", std::make_shared<DismissedPrompt>(),
                    [](const QMAppViewModel& app) { return app.caTrustFailure().has_value(); });
}

// While the authority is being trusted, the system bundle's prompt may be
// waiting in the terminal.
QWidget* trustAskingInTerminal() {
    auto* frame = new QWidget;
    auto answered = std::make_shared<std::atomic<bool>>(false);
    QObject::connect(frame, &QObject::destroyed, [answered] { *answered = true; });
    asksInTerminalWhileAlive(frame);
    return trusting(frame, "net-ca-terminal", std::make_shared<WaitingPrompt>(answered),
                    [](const QMAppViewModel& app) { return app.isTrustingCA(); });
}

}  // namespace

QM_GALLERY_ENTRY("network-services-ca-trust-fell-short", [] { return trustFellShort(); });
QM_GALLERY_ENTRY("network-services-ca-trust-asking-in-terminal", [] { return trustAskingInTerminal(); });
QM_GALLERY_ENTRY("network-services-routing-asking-in-terminal", [] {
    auto* frame = network("net-routing-terminal", [](QMAppViewModel& app) {
        QMPkexecRunner::terminalCheck() = [] { return true; };
        app.setDnsRunning(true);
        app.setProxyRunning(true);
        app.setProxyTLSRunning(true);
        app.setIsUpdatingTestRouting(true);
    });
    asksInTerminalWhileAlive(frame);
    return frame;
});
QM_GALLERY_ENTRY("services-page-nothing-installed", [] { return freshPage(); });
QM_GALLERY_ENTRY("services-page-running", [] { return busyPage(); });
QM_GALLERY_ENTRY("services-page-conflict-and-cleaning", [] { return troubledPage(); });

QM_GALLERY_ENTRY("network-services-running", [] {
    return network("net-running", [](QMAppViewModel& app) {
        app.setDnsRunning(true);
        app.setProxyRunning(true);
        app.setProxyTLSRunning(true);
        app.setTestRoutingEnabled(true);
        app.setTestRoutingExpectedPort(5300);
    });
});
QM_GALLERY_ENTRY("network-services-disabled", [] {
    return network("net-disabled", [](QMAppViewModel& app) {
        app.setDnsRunning(true);
        app.setProxyRunning(true);
        app.setHttpsPortStatus(QMPortAvailability::error(99));
    });
});
QM_GALLERY_ENTRY("network-services-port-conflict", [] {
    return network("net-conflict", [](QMAppViewModel& app) {
        app.setDnsRunning(true);
        app.setTestRoutingEnabled(true);
        app.setHttpPortStatus(QMPortAvailability::inUse());
        app.setHttpsPortStatus(QMPortAvailability::inUse());
        app.setConflictingProcesses({{412, qm::gallery::outside("httpd"), true}, {8812, qm::gallery::outside("nginx"), false}});
        app.setStoppingPID(8812);
        app.setStopProcessMessage(qm::gallery::outside("httpd") +
                                  " (PID 412) is still running \u2014 it didn't respond to a graceful stop. Stop it "
                                  "manually, then Retry.");
    });
});
QM_GALLERY_ENTRY("network-services-needs-repair", [] {
    return network("net-repair", [](QMAppViewModel& app) {
        app.setDnsRunning(true);
        app.setDnsPort(5301);
        app.setProxyRunning(true);
        app.setProxyTLSRunning(true);
        app.setTestRoutingNeedsUpdate(true);
        app.setTestRoutingPortConflict(true);
    });
});
QM_GALLERY_ENTRY("network-services-updating", [] {
    return network("net-updating", [](QMAppViewModel& app) {
        app.setDnsRunning(true);
        app.setProxyRunning(true);
        app.setProxyTLSRunning(true);
        app.setTestRoutingNeedsUpdate(true);
        app.setTestRoutingPortConflict(true);
        app.setTestRoutingExpectedPort(5300);
        app.setIsUpdatingTestRouting(true);
    });
});
