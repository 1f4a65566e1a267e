// The server model with the kit's services run in this process and the stand-in
// Swift toolchain: a real start, a failed build, a crash, a server that ignores
// SIGTERM, and the project's commands from the executable's help.

#include "Services/Async/QMKitThread.hpp"
#include "Services/Backend/QMInProcessBackend.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"

#include "../../../daemon/QuillmeredTestSupport.hpp"
#include "QMAppTestSupport.hpp"

#include <gtest/gtest.h>

namespace {

using S = QMServerStatus;
using Kind = QMServerFailure::Kind;

// An application state running the services in this process, with one copy of
// the hello-vapor project on a free port.
struct InProcess {
    // Declared first and so destroyed last: the folder stays until the members that use files in
    // it are gone.
    qmtest::TempStateDir stateDir;
    NetworkPorts ports;
    std::unique_ptr<qmtest::ScopedEnv> toolchain = standInToolchainOnPath(stateDir / "toolchain");
    // Comes before the state and the backend, which use its executor, so that it is destroyed
    // after them.
    QMKitThread kit;
    std::unique_ptr<QMAppViewModel> state;
    std::shared_ptr<QMInProcessBackend> backend;
    QMProject project;
    // Borrowed from state, and not deleted here.
    QMServerViewModel* server = nullptr;
    std::vector<QMServerFailure> failures;

    InProcess() {
        auto app = stateDir / "app";
        std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", app, std::filesystem::copy_options::recursive);
        // Written before the project is added, so that its port can be taken from this file. A
        // free port keeps the test clear of other servers on the machine.
        qmtest::writeFile(app / ".env", "PORT=" + std::to_string(qmtest::freeTCPPort()) + "\n");
        state = std::make_unique<QMAppViewModel>(
            std::make_shared<QMPersistenceService>(stateDir / "config.json"),
            std::make_shared<QMSidebarLayoutStore>(stateDir.path()),
            std::make_shared<QMUpdateCheckStore>(stateDir / "package-updates.json"),
            std::make_shared<QMPackageSnapshots>(stateDir / "PackageSnapshots"));
        state->setKitExecutor(kit.executor());
        backend = qmtest::runOnGui(QMInProcessBackend::start(kit.executor(), QMInProcessBackend::optionsFromEnvironment()));
        qmtest::runOnGui(state->connectToDaemon(backend));
        state->addProject(app);
        // addProject does not promise that the project is listed on return, so the list is
        // awaited. GoogleTest's ASSERT macros cannot be used in a constructor; should the project
        // not come, at(0) below throws.
        EXPECT_TRUE(qmtest::runUntil([&] { return state->projects().size() == 1; }));
        project = state->projects().at(0);
        server = state->serverViewModel(project);
        server->onFailure = [this](QMServerFailure failure) { failures.push_back(failure); };
    }
    // The services stop, and the kit thread with them, before anything goes.
    ~InProcess() {
        state->disconnectFromDaemon();
        // Needs the kit thread, so it has to finish before kit.stop(). The state has let go of the
        // backend by then.
        kit.runBlocking(backend->shutdownOnKit(), std::chrono::seconds(10));
        kit.stop();
    }

    bool waitFor(S status, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        return qmtest::runUntil([&] { return server->status() == status; }, timeout);
    }
    std::string console() const {
        std::string text;
        for (const auto& line : server->consoleLines()) text += line + "\n";
        return text;
    }
};

}  // namespace

TEST(QMServerViewModelInProcessTests, StartsBuildsAndRunsThenStops) {
    InProcess p;
    auto* server = p.server;
    std::vector<QMBuildExpectation> expectations;
    // Collects each change, because firstBuild is already over by the time the server is seen
    // running and could not be read afterwards.
    QObject::connect(server, &QMServerViewModel::buildExpectationChanged,
                     [&] { expectations.push_back(server->buildExpectation()); });
    // The end of start() does not yet mean that the server is up, so the status is awaited
    // separately.
    qmtest::runOnGui(server->start(p.project));
    ASSERT_TRUE(p.waitFor(S::running)) << p.console();
    // The first build of the copy (nothing of it was built), then back to
    // ordinary once the build is done.
    EXPECT_EQ(expectations, (std::vector<QMBuildExpectation>{QMBuildExpectation::firstBuild,
                                                             QMBuildExpectation::incremental}));
    EXPECT_TRUE(server->server().pid.has_value());
    EXPECT_TRUE(server->server().startedAt.has_value());
    EXPECT_EQ(server->buildExpectation(), QMBuildExpectation::incremental);
    EXPECT_TRUE(server->buildProgress().empty());
    EXPECT_TRUE(server->wasActiveThisSession());
    EXPECT_NE(p.console().find("Server started on"), std::string::npos);

    // A request the server logs reaches the request log.
    auto url = "http://127.0.0.1:" + std::to_string(p.project.port) + "/hello";
    EXPECT_EQ(commandOutput("curl -s --max-time 10 " + url), "Hello, world!");
    // curl can have its answer before the logged request has reached the model, so the log is
    // awaited.
    ASSERT_TRUE(qmtest::runUntil([&] { return !server->requestLog().empty(); }));
    EXPECT_EQ(server->requestLog().back().path, "/hello");

    qmtest::runOnGui(server->stop());
    ASSERT_TRUE(p.waitFor(S::stopped));
    EXPECT_FALSE(server->server().pid.has_value());
    EXPECT_FALSE(server->buildStartedAt().has_value());
    // The process ended here too, but a stop that was asked for is not reported as a failure.
    EXPECT_TRUE(p.failures.empty());
}

TEST(QMServerViewModelInProcessTests, ABuildErrorAndACrashAreReportedWithTheirLines) {
    InProcess p;
    auto* server = p.server;
    // fail-late: the compiler's lines reach the pipes only after the build has
    // ended; the exit is still judged with them, and logged after them.
    for (const char* mode : {"fail", "fail-late"}) {
        SCOPED_TRACE(mode);
        // Makes failures[0] belong to this mode. The entry of the second mode is still in the list
        // when the crash is tried, which is why a size of 2 is awaited there.
        p.failures.clear();
        {
            // In force only up to the closing brace, so the crash run further down builds
            // normally.
            qmtest::ScopedEnv fail("STANDIN_SWIFT_BUILD", mode);
            qmtest::runOnGui(server->start(p.project));
            ASSERT_TRUE(p.waitFor(S::error)) << p.console();
            // The error status alone does not show that the failure callback has run, so the
            // failure is awaited as well.
            ASSERT_TRUE(qmtest::runUntil([&] { return !p.failures.empty(); }));
        }
        EXPECT_EQ(p.failures[0].kind, Kind::buildFailed);
        // The compiler's line, named by the file's own name.
        EXPECT_EQ(p.failures[0].detail, "configure.swift:12:9: cannot find 'undefinedThing' in scope");
        const auto console = p.console();
        // Compares the last occurrence of each text, so that lines of the earlier mode, if the
        // console still has them, do not decide the order.
        EXPECT_LT(console.rfind("error: fatalError"), console.rfind("[Process exited with code 1]")) << console;
    }

    {
        qmtest::ScopedEnv crash("STANDIN_SWIFT_SERVE", "crash");
        qmtest::runOnGui(server->start(p.project));
        // The server is seen running before it fails, and the failure is then told as a crash. One
        // that gives up before it runs is told as didNotStart, as in the next test.
        ASSERT_TRUE(p.waitFor(S::running)) << p.console();
        ASSERT_TRUE(p.waitFor(S::error)) << p.console();
        ASSERT_TRUE(qmtest::runUntil([&] { return p.failures.size() == 2; }));
    }
    EXPECT_EQ(p.failures[1].kind, Kind::crashed);
    // With position 0, rfind can match only at the very beginning, so this asks whether the detail
    // starts with the text.
    EXPECT_EQ(p.failures[1].detail.rfind("Fatal error: ", 0), 0u) << p.failures[1].detail;
    EXPECT_FALSE(server->server().pid.has_value());
}

TEST(QMServerViewModelInProcessTests, AServerThatGivesUpAfterAVeryLongLineIsToldAsNotStarted) {
    // The line reaches the window cut into pieces of the longest line the
    // services pass on; the failure is judged from them all the same.
    InProcess p;
    qmtest::ScopedEnv giveUp("STANDIN_SWIFT_SERVE", "give-up");
    qmtest::ScopedEnv longLine("STANDIN_SWIFT_LONG_LINE", "300000");
    qmtest::runOnGui(p.server->start(p.project));
    // Cut to 2000 characters, since the console holds the very long line.
    ASSERT_TRUE(p.waitFor(S::error)) << p.console().substr(0, 2000);
    ASSERT_TRUE(qmtest::runUntil([&] { return !p.failures.empty(); }));
    EXPECT_EQ(p.failures[0], (QMServerFailure{Kind::didNotStart, "Fatal error: gave up"}));
    // Adds up the lines made of nothing but x, because the long line arrives in pieces and no
    // single one shows its length. The bound is a tenth of the 300000 set above, so the test does
    // not ask that each piece be kept.
    std::size_t xs = 0;
    for (const auto& line : p.server->consoleLines())
        if (!line.empty() && line.find_first_not_of('x') == std::string::npos) xs += line.size();
    EXPECT_GT(xs, 30000u) << "the long line reached the console";
}

TEST(QMServerViewModelInProcessTests, AServerThatIgnoresSIGTERMIsKilledAfterAboutTwoSeconds) {
    InProcess p;
    auto* server = p.server;
    qmtest::ScopedEnv stubborn("STANDIN_SWIFT_SERVE", "ignore-sigterm");
    qmtest::runOnGui(server->start(p.project));
    ASSERT_TRUE(p.waitFor(S::running)) << p.console();
    // Copied before the stop, since the record no longer has a pid once the server has stopped.
    const auto pid = *server->server().pid;

    const auto before = std::chrono::steady_clock::now();
    qmtest::runOnGui(server->stop());
    ASSERT_TRUE(p.waitFor(S::stopped, std::chrono::seconds(10)));
    const auto took = std::chrono::steady_clock::now() - before;
    // An end before 1.8 s would mean that the server was not given its time after SIGTERM. The
    // upper bound of 6 s leaves room for a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(1800));
    EXPECT_LT(took, std::chrono::seconds(6));
    // Signal 0 sends nothing and only asks whether the process exists. A process that has ended
    // but was not yet waited for would still be found, so this also shows that it was collected.
    EXPECT_NE(::kill(pid, 0), 0) << "the server still runs";
}

TEST(QMServerViewModelInProcessTests, CommandsAreReadFromTheExecutablesHelpAndRun) {
    InProcess p;
    auto* server = p.server;
    // The help is printed by the built executable, so this first call includes a build; hence the
    // long time allowed.
    qmtest::runOnGui(server->discoverCommands(p.project, p.state.get()), std::chrono::seconds(120));
    std::vector<std::string> names;
    for (const auto& command : server->vaporCommands()) names.push_back(command.name);
    EXPECT_EQ(names, (std::vector<std::string>{"boot", "migrate", "routes", "serve"}));
    std::vector<std::string> runnable;
    for (const auto& command : server->runnableCommands()) runnable.push_back(command.name);
    // serve and routes are listed among the commands but not offered as runnable. runCommand still
    // takes routes by name, as the next step shows.
    EXPECT_EQ(runnable, (std::vector<std::string>{"boot", "migrate"}));
    EXPECT_TRUE(server->hasMigrateCommand());
    EXPECT_FALSE(server->commandsError());
    EXPECT_FALSE(server->isDiscoveringCommands());
    EXPECT_FALSE(server->discoveryStartedAt());

    qmtest::runOnGui(server->runCommand("routes", {}, p.project, p.state.get()), std::chrono::seconds(120));
    ASSERT_TRUE(server->lastCommandRun());
    EXPECT_EQ(server->lastCommandRun()->name, "routes");
    EXPECT_TRUE(server->lastCommandRun()->succeeded);
    EXPECT_NE(server->lastCommandRun()->output.find("/hello"), std::string::npos);
    EXPECT_FALSE(server->runningCommand());

    // A package that cannot build lists nothing; the failure says why.
    qmtest::ScopedEnv fail("STANDIN_SWIFT_BUILD", "fail");
    // Takes away the earlier build, so that an executable left over from it cannot answer for its
    // help.
    std::filesystem::remove_all(p.project.path / ".build");
    qmtest::runOnGui(server->discoverCommands(p.project, p.state.get()), std::chrono::seconds(120));
    EXPECT_TRUE(server->vaporCommands().empty());
    EXPECT_EQ(server->commandsError(), "error: fatalError");
    ASSERT_TRUE(server->lastCommandRun());
    // The failed attempt to read the help takes the place of the routes run as the last command.
    EXPECT_EQ(server->lastCommandRun()->name, "App --help");
    EXPECT_FALSE(server->lastCommandRun()->succeeded);
}
