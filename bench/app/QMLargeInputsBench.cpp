// The measuring program of bench/app-large-inputs.sh (not a benchmark by
// itself): the application's views with the large inputs real projects and
// builds hand them, while a 5 ms timer on the GUI thread records how late it
// fires (the longest turn of the event loop, and the 99th percentile).
//
//   qm-large-inputs-bench packages N      a project's overview (the real tab,
//                                         with all its sections) whose manifest
//                                         lists N packages: shown until its
//                                         package list holds them all, the list
//                                         scrolled from top to bottom a page
//                                         every 16 ms, then another project's
//                                         overview shown in its place
//   qm-large-inputs-bench packages-bare N the peer: a bare QListView over a
//                                         QStringListModel of the same N names,
//                                         shown and scrolled the same way
//   qm-large-inputs-bench console N       the publish sheet following a build
//                                         whose log comes in pages of N lines of
//                                         about 210 characters, served from a
//                                         thread of its own, until three pages
//                                         are shown
//   qm-large-inputs-bench failure N       a server's run ending in error after
//                                         N console lines of 200 characters
//                                         and a line of 64 KiB: from the exit
//                                         until the failure is told
//   qm-large-inputs-bench env N           the Environment tab of a project
//                                         that lists N variables: shown, then
//                                         its rows scrolled from top to bottom,
//                                         until its .env (as many lines) has
//                                         been read and compared
//   qm-large-inputs-bench env-import N    the Environment tab of a project
//                                         holding one variable whose .env has
//                                         N lines: "Import from .env" clicked,
//                                         until the tab tells what it imported
//                                         ("rows": the variables stored then)
//   qm-large-inputs-bench import N        the import sheet over an archive of
//                                         N projects whose folders are not
//                                         here: shown, then Import, until it
//                                         answers (refused: this state runs
//                                         no services)
//   qm-large-inputs-bench statement N     the table browser of a SQLite
//                                         database: a one-line statement of N
//                                         characters pasted into its statement
//                                         bar, until the browser holds it
//                                         whole, then 10 keys typed a frame
//                                         apart ("rows": 1 when the editor and
//                                         the browser hold exactly the paste)
//   qm-large-inputs-bench statement-bare N the peer: a bare QPlainTextEdit
//                                         given the same paste, then 3 keys
//                                         ("rows": 1 when it held the paste
//                                         exactly)
//   qm-large-inputs-bench statement-lines N  the same statement bar given N
//                                         lines of 10 bytes each (9 characters
//                                         and a line feed) by a paste
//   qm-large-inputs-bench statement-lines-bare N  its peer: the bare
//                                         QPlainTextEdit given the same lines
//
// Each prints "shown-ms X" (until the list or console showed its input),
// "longest-ms Y", "p99-ms Z" and "rows R" (the rows the view holds at the end).

#include "QMAppBenchSupport.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Services/Support/QMDefaults.hpp"
#include "Services/Support/QMPersistenceService.hpp"
#include "Services/Projects/Packages/QMPackageSnapshots.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Hosting/QMNimbrostAccount.hpp"
#include "ViewModels/Servers/QMServerViewModel.hpp"
#include "Views/Databases/QMDatabaseBrowserSheet.hpp"
#include "Views/Databases/QMStatementEditor.hpp"
#include "ViewModels/Databases/QMDatabaseBrowserModel.hpp"
#include "Core/QMPreferenceStore.hpp"
#include "Views/Maintenance/QMMigrationExportSheet.hpp"
#include "Views/Maintenance/QMMigrationImportSheet.hpp"
#include "Views/Overview/QMOverviewTab.hpp"
#include "Views/ProjectTabs/QMEnvVarRow.hpp"
#include "Views/ProjectTabs/QMEnvironmentTab.hpp"
#include "Views/Overview/QMPackageList.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Publish/QMPublishSheet.hpp"

#include <nlohmann/json.hpp>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMimeData>
#include <QListView>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStringListModel>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextBlock>
#include <QTreeWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

void spinUntil(const std::function<bool()>& done, int milliseconds = 120'000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void report(double shownMs, const qmbench::LoopProbe& probe, double from, long rows) {
    const auto delays = probe.delays(from, probe.now());
    const double longest = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
    std::printf("shown-ms %.1f\nlongest-ms %.1f\np99-ms %.1f\nrows %ld\n", shownMs, longest,
                qmbench::percentile(delays, 0.99), rows);
}

std::string number(int i) {
    auto digits = std::to_string(i);
    return std::string(digits.size() < 5 ? 5 - digits.size() : 0, '0') + digits;
}

// A project folder whose manifest lists `count` packages (Vapor among them),
// all pinned by its Package.resolved.
fs::path writeProject(const fs::path& folder, int count) {
    fs::create_directories(folder);
    std::string manifest = "// swift-tools-version:5.9\nimport PackageDescription\nlet package = Package(name: \"big\", "
                           "dependencies: [\n    .package(url: \"https://github.com/vapor/vapor.git\", from: \"4.0.0\"),\n";
    nlohmann::json pins = nlohmann::json::array();
    pins.push_back({{"identity", "vapor"}, {"kind", "remoteSourceControl"},
                    {"location", "https://github.com/vapor/vapor.git"},
                    {"state", {{"revision", std::string(40, 'a')}, {"version", "4.106.0"}}}});
    for (int i = 1; i < count; ++i) {
        const auto identity = "package-" + number(i);
        const auto url = "https://github.com/acme/" + identity + ".git";
        manifest += "    .package(url: \"" + url + "\", from: \"1.0.0\"),\n";
        pins.push_back({{"identity", identity}, {"kind", "remoteSourceControl"}, {"location", url},
                        {"state", {{"revision", std::string(40, 'b')}, {"version", "1.0." + std::to_string(i)}}}});
    }
    std::ofstream(folder / "Package.swift") << manifest << "])\n";
    std::ofstream(folder / "Package.resolved") << nlohmann::json{{"pins", pins}, {"version", 2}}.dump(2);
    return folder;
}

QMProject projectAt(const fs::path& folder, int port) {
    QMProject project;
    project.id = QMUUID::random();
    project.name = folder.filename().string();
    project.path = folder;
    project.port = port;
    project.createdAt = qm::date::now();
    return project;
}

const QMPackageList* packageList(QWidget* tab) {
    return tab ? tab->findChild<QMPackageList*>(QStringLiteral("directPackages")) : nullptr;
}

int packages(int count) {
    const fs::path root = QMSupportDirectory::url();
    const auto big = projectAt(writeProject(root / "big", count), 21000);
    const auto small = projectAt(writeProject(root / "small", 4), 21001);
    QMAppViewModel state(std::make_shared<QMPersistenceService>(root / "config.json"),
                         std::make_shared<QMSidebarLayoutStore>(root),
                         std::make_shared<QMUpdateCheckStore>(root / "package-updates.json"),
                         std::make_shared<QMPackageSnapshots>(root / "PackageSnapshots"));
    state.setProjects({big, small});
    QWidget window;
    window.resize(1000, 800);
    auto* layout = new QVBoxLayout(&window);
    window.show();
    spinUntil([] { return false; }, 200);

    qmbench::LoopProbe probe;
    const double start = probe.now();
    // Selecting the project: its overview comes, and loads its versions.
    QPointer<QMOverviewTab> tab = new QMOverviewTab(big, state, *state.serverViewModel(big), &window);
    layout->addWidget(tab);
    spinUntil([&] { return packageList(tab) && packageList(tab)->rows().rowCount() == count; });
    const double shown = probe.now() - start;
    const long rows = packageList(tab) ? packageList(tab)->rows().rowCount() : 0;
    auto* list = const_cast<QMPackageList*>(packageList(tab));
    if (list) qmbench::scrollThrough(list->verticalScrollBar());
    // Selecting the other project: this overview goes, the other one comes.
    delete tab;
    tab = new QMOverviewTab(small, state, *state.serverViewModel(small), &window);
    layout->addWidget(tab);
    spinUntil([&] { return packageList(tab) && packageList(tab)->rows().rowCount() == 4; });
    spinUntil([] { return false; }, 200);
    report(shown, probe, start, rows);
    return rows == count ? 0 : 1;
}

int packagesBare(int count) {
    QListView view;
    view.resize(1000, 800);
    view.setUniformItemSizes(true);
    view.show();
    spinUntil([] { return false; }, 200);
    qmbench::LoopProbe probe;
    const double start = probe.now();
    QStringList names;
    for (int i = 0; i < count; ++i) names << QStringLiteral("Package %1    1.0.%2").arg(i).arg(i);
    QStringListModel model(names);
    view.setModel(&model);
    spinUntil([] { return false; }, 20);
    const double shown = probe.now() - start;
    qmbench::scrollThrough(view.verticalScrollBar());
    report(shown, probe, start, model.rowCount());
    return 0;
}

// ---------------------------------------------------------------------------
// The publish sheet and a hosting service that serves a chatty build's log

constexpr const char* kDeployment = "8F0E6A52-3C1D-4E44-9B7A-0C2B1F3D4E5A";

// Answers the hosting API's requests on its own thread; every log page holds
// `lines` new lines.
class Hosting : public QObject {
public:
    explicit Hosting(int lines) : lines_(lines) {}

    // On the hosting thread.
    void listen() {
        server_ = new QTcpServer(this);
        server_->listen(QHostAddress::LocalHost, 0);
        port_ = server_->serverPort();
        connect(server_, &QTcpServer::newConnection, this, [this] {
            while (auto* socket = server_->nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
        });
    }
    void close() {
        delete server_;
        server_ = nullptr;
    }
    int port() const { return port_; }
    int pagesServed() const { return served_; }

private:
    void read(QTcpSocket* socket) {
        auto& buffer = buffers_[socket];
        buffer += socket->readAll().toStdString();
        const auto end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) return;
        const auto lengthAt = buffer.find("Content-Length: ");
        const std::size_t length = lengthAt < end ? std::stoul(buffer.substr(lengthAt + 16)) : 0;
        if (buffer.size() < end + 4 + length) return;
        const auto line = buffer.substr(0, buffer.find("\r\n"));
        buffer.erase(0, end + 4 + length);
        const auto rest = line.substr(line.find(' ') + 1);
        const auto path = rest.substr(0, rest.find(' '));
        const auto body = answer(path);
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body;
        socket->write(response.data(), static_cast<qint64>(response.size()));
    }

    std::string answer(const std::string& path) {
        if (path.find("/logs") != std::string::npos) {
            std::vector<std::string> lines;
            lines.reserve(static_cast<std::size_t>(lines_));
            for (int i = 0; i < lines_; ++i) {
                const long n = static_cast<long>(served_) * lines_ + i + 1;
                lines.push_back((n % 500 == 0 ? "==> Compiling module " : "[ " + std::to_string(n) + " ] Compiling ") +
                                std::string(180, 'x') + " " + std::to_string(n));
            }
            ++served_;
            return nlohmann::json{{"deploymentID", kDeployment}, {"status", "building"}, {"lines", lines},
                                  {"nextCursor", served_ * lines_}, {"finished", false}}
                .dump();
        }
        if (path.ends_with("/git/deploy")) return nlohmann::json{{"deploymentID", kDeployment}, {"status", "queued"}}.dump();
        if (path.ends_with("/git")) return R"({"connected":true,"repoFullName":"me/shop","branch":"main"})";
        return R"({"id":"x","subdomain":"shop","hostingTier":"vapor","url":"https://shop.example","isDomainVerified":false})";
    }

    int lines_;
    QTcpServer* server_ = nullptr;
    std::atomic<int> port_ = 0;
    std::atomic<int> served_ = 0;
    std::map<QTcpSocket*, std::string> buffers_;
};

int console(int lines) {
    QThread thread;
    Hosting hosting(lines);
    hosting.moveToThread(&thread);
    thread.start();
    QMetaObject::invokeMethod(&hosting, [&hosting] { hosting.listen(); }, Qt::BlockingQueuedConnection);

    QMNimbrostAccount::Dependencies dependencies;
    dependencies.loadKey = [] { return std::optional<std::string>("bench-key"); };
    dependencies.token = [](std::string) -> qm::async<std::string> { co_return "h.e30.s"; };
    dependencies.connect = []() -> qm::async<std::string> { co_return "bench-key"; };
    dependencies.revoke = [](std::string) -> qm::async<void> { co_return; };
    dependencies.saveKey = [](std::string) { return true; };
    dependencies.removeKey = [] { return true; };
    auto& preferences = QMDefaults::store();
    QMNimbrostAccount account(std::move(dependencies), preferences);
    spinUntil([&] { return !account.isCheckingKeyring(); }, 5000);
    auto& environment = QMHostingViewEnvironment::current();
    environment.account = &account;
    environment.apiBaseURL = boost::urls::url("http://127.0.0.1:" + std::to_string(hosting.port()));
    environment.tokenProvider = [](std::string) -> qm::async<std::string> { co_return "token"; };
    environment.statusCheckPause = std::chrono::milliseconds(1);

    const fs::path root = QMSupportDirectory::url();
    const auto folder = root / "shop";
    fs::create_directories(folder);
    std::ofstream(folder / "Package.swift") << "// swift-tools-version:5.9\n";
    QMAppViewModel state(std::make_shared<QMPersistenceService>(root / "config.json"),
                         std::make_shared<QMSidebarLayoutStore>(root),
                         std::make_shared<QMUpdateCheckStore>(root / "package-updates.json"),
                         std::make_shared<QMPackageSnapshots>(root / "PackageSnapshots"));
    auto project = projectAt(folder, 21002);
    project.publishedSubdomain = "shop";
    state.setProjects({project});
    QMPublishSheet sheet(&state, project, QMPublishSheet::Mode::deployLatestCommit({"me/shop", "main", true}));
    sheet.show();
    spinUntil([] { return false; }, 300);

    qmbench::LoopProbe probe;
    const double start = probe.now();
    sheet.startDeployLatestCommit();
    auto* service = sheet.service();
    auto shownLines = [&] {
        auto* view = sheet.findChild<QPlainTextEdit*>(QStringLiteral("publishConsole"));
        return view ? view->document()->blockCount() : 0;
    };
    // The first page shown, then two more.
    spinUntil([&] { return service && service->consoleAppendedCount() >= static_cast<std::uint64_t>(lines); });
    spinUntil([&] { return shownLines() > 1; });
    const double shown = probe.now() - start;
    spinUntil([&] { return service && service->consoleAppendedCount() >= 3u * static_cast<std::uint64_t>(lines); });
    spinUntil([] { return false; }, 100);
    report(shown, probe, start, shownLines());
    std::printf("pages %d\n", hosting.pagesServed());
    QMetaObject::invokeMethod(&hosting, [&hosting] { hosting.close(); }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
    QMHostingViewEnvironment::current() = QMHostingViewEnvironment{};
    return service && service->consoleAppendedCount() >= 3u * static_cast<std::uint64_t>(lines) ? 0 : 1;
}

// ---------------------------------------------------------------------------
// A failed run, a long variable list, a large archive

std::unique_ptr<QMAppViewModel> stateAt(const fs::path& root) {
    return std::make_unique<QMAppViewModel>(std::make_shared<QMPersistenceService>(root / "config.json"),
                                            std::make_shared<QMSidebarLayoutStore>(root),
                                            std::make_shared<QMUpdateCheckStore>(root / "package-updates.json"),
                                            std::make_shared<QMPackageSnapshots>(root / "PackageSnapshots"));
}

int failure(int lines) {
    const fs::path root = QMSupportDirectory::url();
    const auto folder = root / "gives-up";
    fs::create_directories(folder);
    auto state = stateAt(root);
    const auto project = projectAt(folder, 21003);
    state->setProjects({project});
    auto* server = state->serverViewModel(project);
    bool told = false;
    server->onFailure = [&](const QMServerFailure&) { told = true; };
    auto record = server->server();
    record.status = QMServerStatus::running;
    server->setServer(record);
    const std::string line(200, 'y');
    for (int i = 0; i < lines; ++i) server->appendConsole(line);
    server->appendConsole(std::string(64 * 1024, 'x'));
    server->appendConsole("Fatal error: gave up");
    spinUntil([] { return false; }, 200);

    qmbench::LoopProbe probe;
    const double start = probe.now();
    record.status = QMServerStatus::error;
    server->setServer(record);
    spinUntil([&] { return told; });
    const double shown = probe.now() - start;
    spinUntil([] { return false; }, 100);
    report(shown, probe, start, static_cast<long>(server->consoleLines().size()));
    return told ? 0 : 1;
}

// `count` variables KEY_n=value-n-xxx…, also written as the lines of the
// folder's .env.
std::vector<QMEnvironmentVariable> writeEnv(const fs::path& folder, int count) {
    fs::create_directories(folder);
    std::vector<QMEnvironmentVariable> variables;
    std::ofstream out(folder / ".env");
    for (int i = 0; i < count; ++i) {
        QMEnvironmentVariable variable;
        variable.id = QMUUID::random();
        variable.key = "KEY_" + std::to_string(i);
        variable.value = "value-" + std::to_string(i) + "-xxxxxxxxxxxxxxxxxxxx";
        out << variable.key << '=' << variable.value << '\n';
        variables.push_back(std::move(variable));
    }
    return variables;
}

int env(int count) {
    const fs::path root = QMSupportDirectory::url();
    const auto folder = root / "long-env";
    auto project = projectAt(folder, 21004);
    project.environmentVariables = writeEnv(folder, count);
    auto state = stateAt(root);
    state->setProjects({project});
    // The tab fills a window of the overview's size, shown and settled first.
    QWidget window;
    window.setMinimumSize(1000, 800);
    window.setLayout(new QVBoxLayout);
    window.show();
    spinUntil([] { return false; }, 200);

    qmbench::LoopProbe probe;
    const double start = probe.now();
    auto* tab = new QMEnvironmentTab(project, *state, *state->serverViewModel(project), &window);
    window.layout()->addWidget(tab);
    spinUntil([] { return false; }, 50);
    const double shown = probe.now() - start;
    auto* list = tab->findChild<QWidget*>(QStringLiteral("envVarList"));
    auto* scroll = list ? qobject_cast<QAbstractScrollArea*>(list->parentWidget()->parentWidget()) : nullptr;
    long most = 0;
    // Rows let go of are nameless until deleted; deletions are handed out as
    // the application's own event loop does (processEvents keeps them back).
    auto countRows = [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        long held = 0;
        for (auto* row : tab->findChildren<QMEnvVarRow*>())
            if (!row->objectName().isEmpty()) ++held;
        most = std::max(most, held);
    };
    countRows();
    if (scroll) qmbench::scrollThrough(scroll->verticalScrollBar(), countRows);
    // The file read and compared (off the GUI thread) is part of the work.
    spinUntil([&] { return !tab->isReadingEnvFile(); });
    report(shown, probe, start, most);
    const bool last = tab->findChild<QWidget*>(QString::fromStdString("envVar-KEY_" + std::to_string(count - 1)));
    const bool compared = tab->drift() && tab->drift()->isEmpty();
    return last && compared ? 0 : 1;
}

int envImport(int count) {
    const fs::path root = QMSupportDirectory::url();
    const auto folder = root / "env-import";
    auto project = projectAt(folder, 21005);
    project.environmentVariables = writeEnv(folder, count);
    project.environmentVariables.resize(1);
    auto state = stateAt(root);
    state->setProjects({project});
    QWidget window;
    window.setMinimumSize(1000, 800);
    window.setLayout(new QVBoxLayout);
    auto* tab = new QMEnvironmentTab(project, *state, *state->serverViewModel(project), &window);
    window.layout()->addWidget(tab);
    window.show();
    spinUntil([&] { return !tab->isReadingEnvFile(); });
    spinUntil([] { return false; }, 200);
    auto* import = tab->findChild<QAbstractButton*>(QStringLiteral("envImport"));
    if (!import) return 1;

    qmbench::LoopProbe probe;
    const double start = probe.now();
    // Clicked as the pointer does: the click is one turn of the event loop.
    QTimer::singleShot(0, import, [import] { import->click(); });
    spinUntil([&] { return tab->importNote().has_value(); });
    const double shown = probe.now() - start;
    spinUntil([&] { return !tab->isReadingEnvFile(); });
    spinUntil([] { return false; }, 100);
    const auto stored = static_cast<long>(state->projects().front().environmentVariables.size());
    report(shown, probe, start, stored);
    const auto note = tab->importNote().value_or("");
    const bool imported = note.rfind("Imported ", 0) == 0 && stored > 1 &&
                          std::filesystem::file_size(folder / ".env") > 0;
    if (!imported) std::fprintf(stderr, "the import was not done: \"%s\", %ld variables stored\n", note.c_str(), stored);
    return imported ? 0 : 1;
}

int import(int count) {
    const fs::path root = QMSupportDirectory::url();
    auto state = stateAt(root);
    std::vector<QMProject> projects;
    for (int i = 0; i < count; ++i) projects.push_back(projectAt("/nowhere/p" + std::to_string(i), 22000 + i));
    state->setProjects(projects);
    const auto archive = root / "archive.zip";
    QMMigrationExportSheet exporting(state.get(), [&](const QString&) { return QString::fromStdString(archive.string()); });
    exporting.chooseAndExport();
    spinUntil([&] { return exporting.phase() != QMMigrationExportSheet::Phase::running; });
    std::optional<QMMigrationService::Session> session;
    QMTask opening = QMTask::spawn([](fs::path archive, std::optional<QMMigrationService::Session>& session) -> qm::async<void> {
        session = co_await QMMigrationService::open(archive);
    }(archive, session));
    spinUntil([&] { return session.has_value(); });
    if (!session) return 1;
    state->setProjects({});
    state->setOwnsConfiguration(false);
    state->setOwnershipRefused(true);
    spinUntil([] { return false; }, 200);

    qmbench::LoopProbe probe;
    const double start = probe.now();
    QMMigrationImportSheet sheet(*session, state.get());
    sheet.show();
    spinUntil([&] { return !sheet.isPlanning(); });
    const double shown = probe.now() - start;
    // A row left out, as a click on its box does: the plan is worked out again.
    auto* first = sheet.list()->topLevelItem(0) ? sheet.list()->topLevelItem(0)->child(0) : nullptr;
    if (!first) return 1;
    first->setCheckState(0, Qt::Unchecked);
    spinUntil([&] { return !sheet.isPlanning(); });
    const bool leftOut = sheet.list()->topLevelItem(0)->child(0)->text(1) == QStringLiteral("Left out");
    if (!leftOut) std::fprintf(stderr, "the row left out was not planned as left out\n");
    sheet.startImport();
    spinUntil([&] { return sheet.phase() != QMMigrationImportSheet::Phase::running; });
    spinUntil([] { return false; }, 100);
    long rows = 0;
    for (QTreeWidgetItemIterator it(sheet.list()); *it; ++it) ++rows;
    report(shown, probe, start, rows);
    const bool answered = sheet.phase() == QMMigrationImportSheet::Phase::failed;
    sheet.reject();
    return answered && leftOut ? 0 : 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// The statement bar of the table browser

class NoPreferences final : public QMPreferenceStore {
public:
    std::optional<Value> object(const std::string&) const override { return std::nullopt; }
    void set(const std::optional<Value>&, const std::string&) override {}
    void registerDefaults(const std::map<std::string, Value>&) override {}
};

// A statement of `length` characters on one line.
QString oneLineStatement(int length) {
    QString values;
    for (int i = 0; values.size() < length; ++i) values += QStringLiteral("(%1, 'name %1 \u00e9'), ").arg(i);
    return QStringLiteral("INSERT INTO users VALUES ") + values.left(length) + QStringLiteral("(0, 'last');");
}

void typeKeys(QWidget* editor, int keys) {
    for (int i = 0; i < keys; ++i) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
        QCoreApplication::sendEvent(editor, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
        QCoreApplication::sendEvent(editor, &release);
        spinUntil([] { return false; }, 16);
    }
}

void pasteInto(QPlainTextEdit* editor, const QString& text) {
    auto* data = new QMimeData;
    data->setText(text);
    QApplication::clipboard()->setMimeData(data);
    editor->setFocus();
    editor->paste();
}

// `count` lines of 10 bytes each, the line feed included.
QString shortLines(int count) {
    QString text;
    text.reserve(count * 10);
    for (int i = 0; i < count; ++i) text += QStringLiteral("v%1\n").arg(i % 100000000, 8, 10, QLatin1Char('0'));
    return text;
}

// Pastes `pasted` into the browser's statement bar, until the browser holds
// it whole, then types `keys` keys a frame apart; "rows" 1 when the editor and
// the browser held exactly the paste.
int statementPaste(const QString& pasted, int keys) {
    const auto file = QMSupportDirectory::url() / "statement-bench.sqlite";
    fs::create_directories(file.parent_path());
    const QMDatabase database(QMUUID::random(), "Bench", QMDatabaseType::sqlite, std::nullopt,
                              QMDatabaseStatus::running, "", std::nullopt, std::nullopt, file.string());
    NoPreferences settings;
    QMDatabaseBrowserSheet sheet(database, std::nullopt, nullptr, nullptr, settings);
    auto& model = *sheet.model();
    sheet.show();
    model.open();
    spinUntil([&] { return !model.isLoading(); });
    auto* editor = sheet.findChild<QMStatementEditor*>(QStringLiteral("statement"));
    if (!editor) return 1;
    const std::string expected = pasted.toStdString();
    spinUntil([] { return false; }, 200);

    qmbench::LoopProbe probe;
    const double start = probe.now();
    pasteInto(editor, pasted);
    spinUntil([&] { return model.statement().size() == expected.size(); });
    const double shown = probe.now() - start;
    const bool held = editor->statement() == pasted && model.statement() == expected;
    typeKeys(editor, keys);
    spinUntil([] { return false; }, 100);
    // The keys leave the paste where it was, and the browser holds what the bar shows.
    const bool exact = held && editor->statement().startsWith(pasted) &&
                       model.statement() == editor->statement().toStdString();
    report(shown, probe, start, exact ? 1 : 0);
    return exact ? 0 : 1;
}

int statement(int length) { return statementPaste(oneLineStatement(length), 10); }

// The peer: a bare QPlainTextEdit given the same paste, until it holds it
// whole, then 3 keys; "rows" 1 when it holds exactly the paste.
int statementBarePaste(const QString& pasted) {
    QPlainTextEdit editor;
    editor.resize(700, 60);
    editor.show();
    spinUntil([] { return false; }, 200);
    qmbench::LoopProbe probe;
    const double start = probe.now();
    pasteInto(&editor, pasted);
    spinUntil([&] { return editor.document()->characterCount() > pasted.size(); });
    const double shown = probe.now() - start;
    const bool pastedWhole = editor.toPlainText() == pasted;
    typeKeys(&editor, 3);
    spinUntil([] { return false; }, 100);
    report(shown, probe, start, pastedWhole ? 1 : 0);
    return pastedWhole ? 0 : 1;
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    const std::string kind = argc > 1 ? argv[1] : "";
    const int count = argc > 2 ? std::stoi(argv[2]) : 0;
    if (kind == "packages" && count > 0) return packages(count);
    if (kind == "packages-bare" && count > 0) return packagesBare(count);
    if (kind == "console" && count > 0) return console(count);
    if (kind == "failure" && count > 0) return failure(count);
    if (kind == "env" && count > 0) return env(count);
    if (kind == "env-import" && count > 0) return envImport(count);
    if (kind == "import" && count > 0) return import(count);
    if (kind == "statement" && count > 0) return statement(count);
    if (kind == "statement-bare" && count > 0) return statementBarePaste(oneLineStatement(count));
    if (kind == "statement-lines" && count > 0) return statementPaste(shortLines(count), 10);
    if (kind == "statement-lines-bare" && count > 0) return statementBarePaste(shortLines(count));
    std::fprintf(stderr, "usage: qm-large-inputs-bench packages|packages-bare|console|failure|env|env-import|import|statement|statement-bare|statement-lines|statement-lines-bare N\n");
    return 2;
}
