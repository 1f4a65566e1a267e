// The application state against a real owner of the services: the quillmered
// daemon through its socket, and the kit's services run in this process, both
// with the stand-in Swift toolchain.

#include "Core/QMSupportDirectory.hpp"
#include "Services/Async/QMKitThread.hpp"
#include "Services/Backend/QMDaemonClientBackend.hpp"
#include "Services/Backend/QMInProcessBackend.hpp"
#include "Services/Projects/Servers/QMPortScanner.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/ProjectTabs/QMProjectSettingsSheet.hpp"

#include "QMAppTestSupport.hpp"
#include "QMConnectedStateSupport.hpp"
#include "QMGitWorktreeFixture.hpp"
#include "../QMAppViewModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace {

std::filesystem::path copyHelloProject(const std::filesystem::path& to) {
    std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", to, std::filesystem::copy_options::recursive);
    qmtest::writeFile(to / ".swift-version", "5.10.1\n");
    // A port nobody else takes while the test runs.
    qmtest::writeFile(to / ".env", "PORT=" + std::to_string(qmtest::freeTCPPort()) + "\n");
    return to;
}

bool consoleHas(const QMServerViewModel& model, const std::string& text) {
    for (const auto& line : model.consoleLines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// A project server left behind by a daemon that was killed.
void killListener(std::int64_t port) {
    for (auto pid : QMPortScanner::listeningPIDs(static_cast<int>(port))) ::kill(pid, SIGKILL);
}

// The fixture's daemon with the hello-vapor project, added by a client of
// its own, and the stand-in toolchain first on PATH.
struct DaemonWithProject {
    DaemonFixture f;
    std::unique_ptr<qmtest::ScopedEnv> toolchain = standInToolchainOnPath(f.state / "toolchain");
    std::filesystem::path app = copyHelloProject(f.state / "app");
    std::unique_ptr<Process> daemon = f.startListening();
    std::shared_ptr<QMDaemonClient> setup = QMDaemonClient::create(f.socketPath);
    QMProject project = add();

    QMProject add() {
        setup->connectBlocking();
        auto added = setup->sendBlocking(QMDaemonCommand::addProject(app.string()));
        return std::get<QMDaemonResult::Project>(added.value)._0;
    }
};

}  // namespace

TEST(QMAppViewModelDaemonTests, FollowsTheDaemonAndFallsBackOnceWhenItDies) {
    DaemonWithProject d;
    auto& f = d.f;
    auto& daemon = d.daemon;
    auto& setup = d.setup;

    ConnectedState connected(f);
    auto& state = connected.state;
    auto& lost = connected.lost;

    // The full status is applied: the project, with a server model.
    ASSERT_EQ(state->projects().size(), 1u);
    auto project = state->projects()[0];
    EXPECT_EQ(project.name, "hello-vapor");
    EXPECT_TRUE(state->isDaemonMode());
    auto* server = state->existingServerViewModel(project.id);
    ASSERT_TRUE(server);

    // Start through the model: serverChanged and the console lines arrive.
    state->perform(QMAppViewModel::ServerBatchAction::start, state->projects());
    ASSERT_TRUE(qmtest::runUntil([&] { return server->status() == QMServerStatus::running; }, std::chrono::seconds(30)))
        << daemon->log();
    EXPECT_TRUE(qmtest::runUntil([&] { return consoleHas(*server, "Server started on"); }));

    // A request through the proxy reaches the model's request log.
    auto domain = setup->sendBlocking(QMDaemonCommand::addDomain(project.id, "hello.test", false));
    ASSERT_TRUE(std::holds_alternative<QMDaemonResult::Domain>(domain.value));
    ASSERT_TRUE(qmtest::runUntil([&] { return state->projects()[0].domain.has_value(); }));
    auto http = std::to_string(f.ports.http);
    EXPECT_EQ(commandOutput("curl -s --max-time 10 --resolve hello.test:" + http + ":127.0.0.1 http://hello.test:" +
                            http + "/hello"),
              "Hello, world!");
    ASSERT_TRUE(qmtest::runUntil([&] { return !server->requestLog().empty(); }));
    EXPECT_EQ(server->requestLog().back().path, "/hello");
    EXPECT_TRUE(state->proxyRunning());

    // The daemon dies: the loss is handled once.
    auto running = qmtest::database("shop", QMDatabaseType::postgresql, QMDatabaseStatus::running);
    auto broken = qmtest::database("old", QMDatabaseType::mysql, QMDatabaseStatus::error);
    state->addDatabase(running);
    state->addDatabase(broken);
    ::kill(daemon->pid(), SIGKILL);
    ASSERT_TRUE(qmtest::runUntil([&] { return lost > 0; }));
    qmtest::spin(std::chrono::milliseconds(300));
    EXPECT_EQ(lost, 1);
    EXPECT_FALSE(state->daemon());
    EXPECT_EQ(server->status(), QMServerStatus::stopped);
    EXPECT_TRUE(consoleHas(*server, "[Quillmere daemon stopped \u2014 server is no longer running]"));
    ASSERT_EQ(state->databases().size(), 2u);
    EXPECT_EQ(state->databases()[0].status, QMDatabaseStatus::stopped);
    EXPECT_EQ(state->databases()[1].status, QMDatabaseStatus::error);
    EXPECT_FALSE(state->proxyRunning());
    EXPECT_FALSE(std::filesystem::exists(f.state / "config.json.tmp"));
    killListener(project.port);
}

// Requests made before the window looks, straight to the server and through
// the proxy in turns: once adopted, each is listed at its own time, in order.
TEST(QMAppViewModelDaemonTests, AdoptingADaemonShowsTheConsoleAndRequestsItKept) {
    DaemonWithProject d;
    auto& f = d.f;
    auto& daemon = d.daemon;
    auto& setup = d.setup;
    const auto project = d.project;

    // The server runs and answers requests before any window looks.
    setup->sendBlocking(QMDaemonCommand::startServer(project.id));
    auto logged = [&](const std::string& text) {
        auto reply = setup->sendBlocking(QMDaemonCommand::logs(QMServiceRef::server(project.id), 500, false));
        for (const auto& line : std::get<QMDaemonResult::LogLines>(reply.value)._0)
            if (line.find(text) != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(qmtest::runUntil([&] { return logged("Server started on"); }, std::chrono::seconds(30))) << daemon->log();
    setup->sendBlocking(QMDaemonCommand::addDomain(project.id, "hello.test", false));
    const auto http = std::to_string(f.ports.http);
    const auto direct = std::to_string(project.port);
    // Each request's path, the curl that makes it, and the times before it was
    // made and after the daemon had its line.
    struct Made {
        std::string path;
        QMLogSource source;
        QMDate before{}, after{};
    };
    std::vector<Made> made{{"/straight-1", QMLogSource::console},
                           {"/hello", QMLogSource::proxy},
                           {"/straight-2", QMLogSource::console},
                           {"/proxied-2", QMLogSource::proxy}};
    for (auto& request : made) {
        request.before = qm::date::now();
        const bool proxied = request.source == QMLogSource::proxy;
        commandOutput(proxied ? "curl -s --max-time 10 --resolve hello.test:" + http + ":127.0.0.1 http://hello.test:" +
                                    http + request.path
                              : "curl -s --max-time 10 http://127.0.0.1:" + direct + request.path);
        ASSERT_TRUE(qmtest::runUntil([&] { return logged("GET " + request.path + " "); })) << request.path;
        request.after = qm::date::now();
    }
    // The proxy's entries (with status and duration) are kept too.
    ASSERT_TRUE(qmtest::runUntil([&] {
        auto reply = setup->sendBlocking(QMDaemonCommand::requestLog(project.id));
        return std::get<QMDaemonResult::RequestLog>(reply.value)._0.size() == 2;
    }));

    // The window adopts the daemon: what the daemon kept is there at once, the
    // proxied requests with their own time, status and duration, the direct
    // ones at the time the daemon read their lines, not at the attach's.
    ConnectedState connected(f);
    auto* server = connected.state->existingServerViewModel(project.id);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->status(), QMServerStatus::running);
    EXPECT_TRUE(consoleHas(*server, "Server started on"));
    ASSERT_EQ(server->requestLog().size(), made.size());
    for (std::size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(made[i].path);
        const auto& request = server->requestLog()[i];
        EXPECT_EQ(request.path, made[i].path);
        EXPECT_EQ(request.source, made[i].source);
        EXPECT_GE(request.timestamp, made[i].before - std::chrono::milliseconds(1));
        EXPECT_LE(request.timestamp, made[i].after);
        if (request.source == QMLogSource::proxy) {
            EXPECT_EQ(request.statusCode, made[i].path == "/hello" ? 200 : 404);
            EXPECT_GT(request.duration, 0.0);
        }
    }

    // New lines follow, each once.
    EXPECT_EQ(commandOutput("curl -s --max-time 10 http://127.0.0.1:" + direct + "/"), "It works!");
    ASSERT_TRUE(qmtest::runUntil([&] { return server->requestLog().size() == made.size() + 1; }));
    qmtest::spin(std::chrono::milliseconds(200));
    EXPECT_EQ(server->requestLog().size(), made.size() + 1);
    std::size_t started = 0;
    for (const auto& line : server->consoleLines()) started += line.find("Server started on") != std::string::npos;
    EXPECT_EQ(started, 1u);
    connected.state->disconnectFromDaemon();
    shutDownDaemon(f.socketPath, *daemon);
}

TEST(QMAppViewModelDaemonTests, LettingGoOfTheDaemonIsNoLoss) {
    DaemonFixture f;
    auto daemon = f.startListening();
    ConnectedState connected(f);
    auto& state = connected.state;
    auto& lost = connected.lost;
    auto& backend = connected.backend;
    ASSERT_TRUE(state->daemon());

    // A second client is ignored while one is set.
    auto other = qmtest::runOnGui(QMDaemonClientBackend::connect(f.socketPath, connected.kit.executor()));
    qmtest::runOnGui(state->connectToDaemon(other));
    EXPECT_EQ(state->daemon(), backend);
    qmtest::runOnGui(other->disconnect());

    state->disconnectFromDaemon();
    auto setup = QMDaemonClient::create(f.socketPath);
    setup->connectBlocking();
    setup->callBlocking(QMDaemonCommand::shutdownDaemon());
    EXPECT_TRUE(daemon->waitExit().has_value());
    qmtest::spin(std::chrono::milliseconds(300));
    EXPECT_EQ(lost, 0);
}

TEST(QMAppViewModelInProcessTests, AddsStartsAndStopsAProjectAndStopsItWhenItsFolderGoes) {
    qmtest::TempStateDir stateDir;
    NetworkPorts ports;
    auto toolchain = standInToolchainOnPath(stateDir / "toolchain");
    auto app = copyHelloProject(stateDir / "app");

    InProcessSession session;
    session.state = makeState(stateDir.path(), session.kit.executor());
    session.backend = qmtest::runOnGui(
        QMInProcessBackend::start(session.kit.executor(), QMInProcessBackend::optionsFromEnvironment()));
    auto& state = session.state;
    auto& backend = session.backend;
    qmtest::runOnGui(state->connectToDaemon(backend));
    EXPECT_FALSE(state->isDaemonMode());
    EXPECT_TRUE(state->proxyRunning());

    state->addProject(app);
    ASSERT_TRUE(qmtest::runUntil([&] { return state->projects().size() == 1 && state->selectedProject(); }));
    auto project = state->projects()[0];
    EXPECT_EQ(project.name, "hello-vapor");
    EXPECT_GT(project.port, 0);
    // The port is the project's own, and its .env says so.
    EXPECT_NE(qmtest::readFile(app / ".env").find("PORT=" + std::to_string(project.port)), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(QMSupportDirectory::appending("config.json")));

    auto* server = state->serverViewModel(project);
    state->perform(QMAppViewModel::ServerBatchAction::start, {project});
    ASSERT_TRUE(qmtest::runUntil([&] { return server->status() == QMServerStatus::running; }, std::chrono::seconds(30)))
        << server->server().errorMessage.value_or("");
    state->perform(QMAppViewModel::ServerBatchAction::stop, {project});
    ASSERT_TRUE(qmtest::runUntil([&] { return server->status() == QMServerStatus::stopped; }));

    // Its folder goes while the server runs: unreachable, and the server stops.
    state->perform(QMAppViewModel::ServerBatchAction::start, {project});
    ASSERT_TRUE(qmtest::runUntil([&] { return server->status() == QMServerStatus::running; }, std::chrono::seconds(30)));
    std::filesystem::rename(app, stateDir / "moved-away");
    state->refreshProjectReachability();
    EXPECT_EQ(state->unreachableProjectIDs(), (QMUUIDSet{project.id}));
    ASSERT_TRUE(qmtest::runUntil([&] { return server->status() == QMServerStatus::stopped; }));
    EXPECT_TRUE(qmtest::runUntil([&] { return consoleHas(*server, "[Server stopped: the project folder is missing]"); }));

    state->disconnectFromDaemon();
    qmtest::runOnGui(backend->disconnect());
}

// The window looks for toolchains at start, at each activation and for each
// overview: the swift program is asked its version once while its file stays
// the same, again when it is replaced, and again when the user opens the
// project settings to choose a toolchain.
TEST(QMAppViewModelToolchainTests, AsksEachSwiftProgramItsVersionOnceWhileItsFileStaysTheSame) {
    qmtest::TempStateDir stateDir;
    auto toolchain = standInToolchainOnPath(stateDir / "toolchain");
    const auto swift = stateDir / "toolchain/usr/bin/swift";
    const auto calls = stateDir / "swift-calls.log";
    qmtest::ScopedEnv callLog{"STANDIN_SWIFT_LOG", calls.string()};
    auto versionRuns = [&] {
        const auto text = qmtest::readFile(calls);
        std::size_t count = 0;
        for (auto at = text.find("\t--version\n"); at != std::string::npos; at = text.find("\t--version\n", at + 1))
            ++count;
        return count;
    };
    QMKitThread kit;
    auto state = makeState(stateDir.path(), kit.executor());
    auto defaultVersion = [&] { return state->defaultToolchainVersion().value_or("none"); };

    for (int i = 0; i < 4; ++i) qmtest::runOnGui(state->refreshToolchains());
    EXPECT_EQ(defaultVersion(), "5.10.1");
    EXPECT_EQ(versionRuns(), 1u) << qmtest::readFile(calls);

    // Installed again: the same size, another modification time.
    std::filesystem::remove(swift);
    std::filesystem::copy_file(qmtest::binaryDir() / "tests/fixtures/swift-toolchain/swift", swift);
    std::filesystem::last_write_time(swift, std::filesystem::last_write_time(swift) + std::chrono::minutes(1));
    qmtest::ScopedEnv newer{"STANDIN_SWIFT_VERSION", "6.2.1"};
    for (int i = 0; i < 2; ++i) qmtest::runOnGui(state->refreshToolchains());
    EXPECT_EQ(defaultVersion(), "6.2.1");
    EXPECT_EQ(versionRuns(), 2u) << qmtest::readFile(calls);

    // The project settings, where a toolchain is chosen, ask every one afresh.
    QPointer<QDialog> sheet =
        QMProjectSettingsSheet::present(nullptr, *state, qmtest::project("Shop", 8080, stateDir / "Shop"));
    EXPECT_TRUE(qmtest::runUntil([&] { return versionRuns() == 3u; }, std::chrono::seconds(30)))
        << qmtest::readFile(calls);
    qmtest::runOnGui(state->refreshToolchains());
    EXPECT_EQ(versionRuns(), 3u);
    if (sheet) sheet->close();
    EXPECT_TRUE(qmtest::runUntil([&] { return sheet.isNull(); }));
    kit.stop();
}

// Without an owner of the services (they couldn't start) the window renames
// projects itself, and keeps git's links as the owner does: renaming a
// checkout or its linked work tree leaves the work tree a repository with its
// staged change, which a prune keeps.
TEST(QMAppViewModelIntegrationTests, RenamingACheckoutOrItsWorkTreeWithoutAnOwnerKeepsGitsLinks) {
    if (!qmtest::hasGit()) GTEST_SKIP() << "git isn't installed";
    qmtest::AppStateFixture f;
    QMKitThread kit;
    auto& m = *f.model;
    m.setKitExecutor(kit.executor());
    const auto projects = f.state / "projects";
    qmtest::makeCheckoutWithWorkTree(projects / "app", projects / "feature");
    m.setProjects(
        {qmtest::project("app", 8080, projects / "app"), qmtest::project("feature", 8081, projects / "feature")});

    qmtest::runOnGui(m.renameProject(m.projects()[0], "shop"));
    EXPECT_EQ(m.projects()[0].path, projects / "shop");
    EXPECT_EQ(qmtest::readFile(projects / "shop/Package.swift"), "let package = Package(name: \"shop\")\n");
    qmtest::expectLinked(projects / "shop", projects / "feature");

    qmtest::runOnGui(m.renameProject(m.projects()[1], "feature-2"));
    EXPECT_EQ(m.projects()[1].path, projects / "feature-2");
    qmtest::expectLinked(projects / "shop", projects / "feature-2");
}
