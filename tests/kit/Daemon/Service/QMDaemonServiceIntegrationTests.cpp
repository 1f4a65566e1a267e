// The daemon service in this process, with a scripted process manager whose servers
// are pipes the test writes to, and network services on free ports.

#include "Daemon/Service/QMDaemonService.hpp"

#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Models/Env/QMEnvVarMerge.hpp"
#include "Models/Env/QMEnvironmentListBound.hpp"
#include "Platform/QMTrash.hpp"
#include "Protocol/QMDaemonError.hpp"
#include "Services/Migration/QMMigrationManifest.hpp"
#include "Services/Projects/Files/QMEnvFileWriter.hpp"
#include "Services/Projects/Packages/QMUpdateCheckStore.hpp"
#include "Services/Support/QMDefaults.hpp"
#include "Services/Network/QMProxyServer.hpp"
#include "Services/Projects/Servers/QMBuildDatabaseRepair.hpp"
#include "Services/Projects/Servers/QMPortScanner.hpp"
#include "Services/Projects/Toolchains/QMToolchainService.hpp"

#include "../../Services/Network/NetworkTestSupport.hpp"
#include "DaemonServiceTestSupport.hpp"
#include "QMEnvReaders.hpp"
#include "QMGitWorktreeFixture.hpp"
#include "QMTestSupport.hpp"

#include "QMScopedMailSettings.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

bool isServer(const QMEvent& event, QMServerStatus status) {
    auto* changed = std::get_if<QMEvent::ServerChanged>(&event.value);
    return changed && changed->_0.status == status;
}

// Matches the console line `text`.
std::function<bool(const QMEvent&)> isLine(std::string text) {
    return [text](const QMEvent& event) {
        auto* line = std::get_if<QMEvent::LogLine>(&event.value);
        return line && line->line == text;
    };
}

std::vector<std::string> loggedLines(const std::vector<QMEvent>& events) {
    std::vector<std::string> lines;
    for (const auto& event : events)
        if (auto* line = std::get_if<QMEvent::LogLine>(&event.value)) lines.push_back(line->line);
    return lines;
}

}  // namespace

TEST(QMDaemonServiceTests, AConfigFileThatCannotBeReadIsKeptAsideAndTheServiceStartsEmpty) {
    ServiceFixture f;
    auto file = QMPersistenceService::defaultConfigURL();
    qmtest::writeFile(file, "{ not json");
    f.start(f.options());
    EXPECT_TRUE(f.configuration().projects.empty());
    EXPECT_EQ(qmtest::readFile(file), "{ not json");  // untouched until the first save
    ASSERT_EQ(f.logLines.size(), 1u);
    EXPECT_EQ(f.logLines[0].rfind("config.json couldn't be loaded (", 0), 0u) << f.logLines[0];
    auto copyAt = f.logLines[0].find("); preserved a copy at ");
    ASSERT_NE(copyAt, std::string::npos) << f.logLines[0];
    auto copy = f.logLines[0].substr(copyAt + 23, f.logLines[0].find(" and started with empty state.") - copyAt - 23);
    EXPECT_EQ(qmtest::readFile(copy), "{ not json");

    // No file at all: nothing is logged.
    ServiceFixture g;
    g.start(g.options());
    EXPECT_TRUE(g.logLines.empty());
}

TEST(QMDaemonServiceTests, EnvironmentVariableRules) {
    ServiceFixture f;
    auto project = projectAt(f.state / "app");
    project.environmentVariables = {{QMUUID::random(), "A", "1", std::nullopt, true},
                                    {QMUUID::random(), "A", "2", std::nullopt, true},
                                    {QMUUID::random(), "OFF", "kept", std::nullopt, false}};
    qmtest::writeFile(project.path / ".env", "A=1\nA=2\n# OFF=kept\n");
    QMProjectConfiguration configuration;
    configuration.projects.push_back(project);
    f.start(configuration);
    auto set = [&](std::string key, std::string value, std::optional<bool> enable) {
        return f.failureText(QMDaemonCommand{QMDaemonCommand::SetEnvVar{project.id, key, value, enable}});
    };
    auto stored = [&] { return f.configuration().projects[0].environmentVariables; };

    // Refusals leave the list and the file alone.
    const std::string before = qmtest::readFile(project.path / ".env");
    EXPECT_NE(set("1BAD", "x", std::nullopt).find("cannot be written to .env"), std::string::npos);
    EXPECT_NE(set("BAD KEY", "x", std::nullopt).find("cannot be written to .env"), std::string::npos);
    EXPECT_NE(set("LINE", "a\nB=evil", std::nullopt).find("line break"), std::string::npos);
    EXPECT_NE(set("LINE", "a\rb", std::nullopt).find("line break"), std::string::npos);
    EXPECT_EQ(set("OFF", "new", std::nullopt), QMDaemonService::disabledEnvVarRefusal("OFF"));
    EXPECT_EQ(qmtest::readFile(project.path / ".env"), before);
    EXPECT_EQ(stored(), project.environmentVariables);
    EXPECT_EQ(QMDaemonService::disabledEnvVarRefusal("DB_HOST"),
              "DB_HOST is turned off (a commented-out '# DB_HOST=\u2026' line in .env), so the server doesn't get "
              "it, and setting it would replace the value kept there. To replace it and turn it on, add --enable; "
              "to keep that value, turn it on in the project's Environment tab instead.");

    // Of two equal keys both lines readers take (a shell the last, Vapor's
    // reader the first) change, and only those; --enable turns a variable
    // on; new keys are appended.
    EXPECT_EQ(set("A", "9", std::nullopt), "");
    EXPECT_EQ(qmtest::readFile(project.path / ".env"), "A=9\nA=9\n# OFF=kept\n");
    EXPECT_EQ(set("OFF", "on", true), "");
    EXPECT_EQ(set("NEW", "v", std::nullopt), "");
    auto after = stored();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[0].value, "9");
    EXPECT_EQ(after[1].value, "9");
    EXPECT_EQ(after[1].id, project.environmentVariables[1].id);
    EXPECT_TRUE(after[2].isEnabled);
    EXPECT_EQ(after[2].value, "on");
    EXPECT_EQ(after[3].key, "NEW");
    auto text = qmtest::readFile(project.path / ".env");
    EXPECT_NE(text.find("OFF=on\n"), std::string::npos) << text;
    EXPECT_NE(text.find("NEW=v\n"), std::string::npos) << text;

    // Unset removes every variable with the key, and the change was saved.
    EXPECT_EQ(f.failureText(QMDaemonCommand::unsetEnvVar(project.id, "A")), "");
    EXPECT_EQ(stored().size(), 2u);
    EXPECT_EQ(qmtest::readFile(project.path / ".env").find("A="), std::string::npos);
    EXPECT_EQ(QMPersistenceService(f.state / "scratch/config.json").load().projects[0].environmentVariables, stored());

    auto unknown = QMUUID::random();
    EXPECT_EQ(f.failureText(QMDaemonCommand::getEnvVars(unknown)), "No project matching '" + unknown.uuidString() + "'.");
}

TEST(QMDaemonServiceTests, StartingTheNetworkRoutesEveryDomainToItsProjectsPort) {
    ServiceFixture f;
    auto stale = projectAt(f.state / "stale", 8080);
    stale.domain = QMDomain{QMUUID::random(), "Stale.test", 9000, false};
    auto current = projectAt(f.state / "current", 8081);
    current.domain = QMDomain{QMUUID::random(), "current.test", 8081, false};
    QMProjectConfiguration configuration;
    configuration.projects = {stale, current};
    f.start(configuration);
    qm::runBlocking(f.io.get_executor(), f.service->bootstrap());

    EXPECT_EQ(f.service->proxy()->port("stale.test"), 8080);
    EXPECT_EQ(f.service->proxy()->port("current.test"), 8081);
    EXPECT_EQ(f.configuration().projects[0].domain->targetPort, 8080);
    auto events = f.drainEvents();
    int projectsChanged = 0, networkChanged = 0;
    for (const auto& e : events) {
        projectsChanged += std::holds_alternative<QMEvent::ProjectsChanged>(e.value);
        networkChanged += std::holds_alternative<QMEvent::NetworkChanged>(e.value);
    }
    EXPECT_EQ(projectsChanged, 1);
    EXPECT_EQ(networkChanged, 1);
    EXPECT_TRUE(f.service->proxy()->isRunning());
    EXPECT_FALSE(f.service->proxy()->isTLSRunning());  // no domain wants HTTPS
}

TEST(QMDaemonServiceTests, AReplacedOrClearedDomainLeavesNoRouteBehind) {
    ServiceFixture f;
    auto project = projectAt(f.state / "app", 8090);
    QMProjectConfiguration configuration;
    configuration.projects = {project};
    f.start(configuration);

    auto invalid = f.failureText(QMDaemonCommand::addDomain(project.id, "App.test", false));
    EXPECT_EQ(invalid.rfind("Invalid hostname: App.test. ", 0), 0u) << invalid;
    EXPECT_TRUE(f.service->proxy()->registeredRoutes().empty());

    auto first = f.send(QMDaemonCommand::addDomain(project.id, "one.test", false));
    EXPECT_EQ(std::get<QMDaemonResult::Domain>(first.value)._0.targetPort, 8090);
    f.send(QMDaemonCommand::addDomain(project.id, "two.test", false));
    EXPECT_EQ(f.service->proxy()->registeredRoutes(), (std::map<std::string, std::int64_t>{{"two.test", 8090}}));

    // Through an update of the record, with a new port.
    auto record = f.configuration().projects[0];
    record.port = 8095;
    record.domain->hostname = "three.test";
    auto updated = f.send(QMDaemonCommand::updateProject(record));
    EXPECT_EQ(std::get<QMDaemonResult::Project>(updated.value)._0.domain->targetPort, 8095);
    EXPECT_EQ(f.service->proxy()->registeredRoutes(), (std::map<std::string, std::int64_t>{{"three.test", 8095}}));

    f.send(QMDaemonCommand::removeDomain(project.id));
    EXPECT_TRUE(f.service->proxy()->registeredRoutes().empty());
    EXPECT_FALSE(f.configuration().projects[0].domain);
}

TEST(QMDaemonServiceTests, AServerRunsFromBuildingToRunningAndItsExitIsReported) {
    struct Case {
        std::string name;
        std::int32_t status;
        bool removeFolder;
        QMServerStatus expected;
        std::string line;
        std::optional<std::string> message;
    };
    const std::vector<Case> cases = {
        {"clean exit", 0, false, QMServerStatus::stopped, "[Server stopped]", std::nullopt},
        {"failure", 1, false, QMServerStatus::error, "[Process exited with code 1]", "Process exited with code 1"},
        {"folder gone", 1, true, QMServerStatus::stopped, "[Server stopped: the project folder is missing]",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceFixture f;
        auto project = projectAt(f.state / "app", 8123);
        project.environmentVariables = {{QMUUID::random(), "A", "1", std::nullopt, true},
                                        {QMUUID::random(), "A", "2", std::nullopt, true},
                                        {QMUUID::random(), "B", "3", std::nullopt, false},
                                        {QMUUID::random(), "", "4", std::nullopt, true}};
        QMProjectConfiguration configuration;
        configuration.projects = {project};
        f.start(configuration);

        ASSERT_EQ(f.failureText(QMDaemonCommand::startServer(project.id)), "");
        auto run = f.processes->lastRun();
        EXPECT_EQ(run.environment, (std::map<std::string, std::string>{{"A", "2"}}));
        EXPECT_EQ(run.target, "App");  // no Package.swift names one

        writeAll(run.output, "Building for debugging...\r\n\n [ NOTICE ] Server started on http://0.0.0.0:8123\n");
        writeAll(run.error, "warning on stderr\n");
        auto events = f.eventsUntil([](const QMEvent& e) { return isServer(e, QMServerStatus::running); });
        EXPECT_TRUE(isServer(events.front(), QMServerStatus::building));

        if (c.removeFolder) std::filesystem::remove_all(project.path);
        writeAll(run.output, "tail without a line feed  ");
        ::close(run.output);
        ::close(run.error);
        // The unterminated rest becomes a line, trimmed, once the output ends.
        f.eventsUntil(isLine("tail without a line feed"));
        run.termination->yield(c.status);
        auto rest = f.eventsUntil([&](const QMEvent& e) { return isServer(e, c.expected); });
        auto* final = std::get_if<QMEvent::ServerChanged>(&rest.back().value);
        ASSERT_TRUE(final);
        EXPECT_EQ(final->_0.errorMessage, c.message);
        EXPECT_EQ(final->_0.port, 8123);
        auto lines = loggedLines(rest);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.line);

        auto logs = f.send(QMDaemonCommand::logs(QMServiceRef::server(project.id), 100, false));
        auto buffer = std::get<QMDaemonResult::LogLines>(logs.value)._0;
        // The stdout lines keep their order; stderr interleaves by arrival.
        std::vector<std::string> stdoutLines;
        for (const auto& line : buffer)
            if (line != "warning on stderr") stdoutLines.push_back(line);
        EXPECT_EQ(stdoutLines, (std::vector<std::string>{"Building for debugging...",
                                                         " [ NOTICE ] Server started on http://0.0.0.0:8123",
                                                         "tail without a line feed", c.line}));
        auto lastTwo = f.send(QMDaemonCommand::logs(QMServiceRef::server(project.id), 2, false));
        EXPECT_EQ(std::get<QMDaemonResult::LogLines>(lastTwo.value)._0,
                  (std::vector<std::string>{"tail without a line feed", c.line}));
    }
}

// The status is shared while nothing changes, and every change a command or a
// run makes shows in the next status; what changes outside the daemon's sight
// (here the mail setting, written straight to the settings) shows within a
// moment.
TEST(QMDaemonServiceTests, TheStatusIsSharedUntilSomethingItShowsChanges) {
    ServiceFixture f;
    qmtest::ScopedMailSettings settings;
    auto project = projectAt(f.state / "app", 8123);
    QMProjectConfiguration configuration;
    configuration.projects = {project};
    f.start(configuration);
    auto status = [&] { return qm::runBlocking(f.io.get_executor(), f.service->statusSnapshot()); };

    auto first = status();
    ASSERT_TRUE(first);
    EXPECT_EQ(status(), first) << "nothing changed: the same status";
    ASSERT_EQ(first->projects.size(), 1u);
    EXPECT_TRUE(first->servers.empty());

    ASSERT_EQ(f.failureText(QMDaemonCommand::setEnvVar(project.id, "PORT_NAME", "x", true)), "");
    auto withVariable = status();
    ASSERT_EQ(withVariable->projects.size(), 1u);
    ASSERT_EQ(withVariable->projects[0].environmentVariables.size(), 1u);
    EXPECT_EQ(withVariable->projects[0].environmentVariables[0].key, "PORT_NAME");

    ASSERT_EQ(f.failureText(QMDaemonCommand::startServer(project.id)), "");
    auto building = status();
    ASSERT_EQ(building->servers.size(), 1u);
    EXPECT_EQ(building->servers[0].status, QMServerStatus::building);
    auto run = f.processes->lastRun();
    writeAll(run.output, " [ NOTICE ] Server started on http://0.0.0.0:8123\n");
    f.eventsUntil([](const QMEvent& e) { return isServer(e, QMServerStatus::running); });
    auto running = status();
    ASSERT_EQ(running->servers.size(), 1u);
    EXPECT_EQ(running->servers[0].status, QMServerStatus::running);
    // The command's answer is the same status.
    auto answered = std::get<QMDaemonResult::Status>(f.send(QMDaemonCommand::status()).value)._0;
    EXPECT_EQ(answered.servers, running->servers);
    EXPECT_EQ(answered.projects, running->projects);

    ASSERT_EQ(f.failureText(QMDaemonCommand::removeProject(project.id, false, false)), "");
    EXPECT_TRUE(status()->projects.empty());

    ASSERT_TRUE(status()->mail);
    EXPECT_TRUE(status()->mail->isEnabled);
    QMDefaults::store().set(QMPreferenceStore::Value(false), "qm.mailEnabled");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (status()->mail->isEnabled && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(status()->mail->isEnabled);
}

TEST(QMDaemonServiceTests, AStoppedOrRelaunchedRunReportsNoExit) {
    ServiceFixture f;
    auto project = projectAt(f.state / "app", 8124);
    QMProjectConfiguration configuration;
    configuration.projects = {project};
    f.start(configuration);

    ASSERT_EQ(f.failureText(QMDaemonCommand::startServer(project.id)), "");
    auto first = f.processes->lastRun();
    // Relaunched: the first run's end must not touch the second run's record.
    ASSERT_EQ(f.failureText(QMDaemonCommand::startServer(project.id)), "");
    auto second = f.processes->lastRun();
    endRun(first, 1);
    writeAll(second.output, "[ NOTICE ] Server started on http://0.0.0.0:8124\n");
    auto events = f.eventsUntil([](const QMEvent& e) { return isServer(e, QMServerStatus::running); });
    for (const auto& e : events) EXPECT_FALSE(isServer(e, QMServerStatus::error));

    // Stopped by the command: one stopped record, no exit line.
    EXPECT_EQ(f.failureText(QMDaemonCommand::stopServer(project.id)), "");
    endRun(second, 0);
    auto after = f.drainEvents();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(isServer(after[0], QMServerStatus::stopped));
    auto status = f.send(QMDaemonCommand::getServerStatus(project.id));
    EXPECT_EQ(std::get<QMDaemonResult::Server>(status.value)._0.status, QMServerStatus::stopped);

    // A launch that fails publishes the error and answers it.
    f.processes->failure = "Couldn't start /usr/bin/swift: No such file or directory";
    EXPECT_EQ(f.failureText(QMDaemonCommand::startServer(project.id)), *f.processes->failure);
    auto failed = f.drainEvents();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(std::get<QMEvent::ServerChanged>(failed[0].value)._0.errorMessage, *f.processes->failure);

    // Ids that are no project.
    auto stranger = QMUUID::random();
    EXPECT_EQ(f.failureText(QMDaemonCommand::startServer(stranger)),
              "No project matching '" + stranger.uuidString() + "'.");
    auto placeholder = f.send(QMDaemonCommand::getServerStatus(stranger));
    EXPECT_EQ(std::get<QMDaemonResult::Server>(placeholder.value)._0.port, 8080);
    EXPECT_EQ(f.failureText(QMDaemonCommand::logs(QMServiceRef::dns(), 5, false)),
              "Logs are only available for project servers.");
}

TEST(QMDaemonServiceTests, RegisteringAFolderKeepsItsSwiftVersionAndRefusesOtherFolders) {
    ServiceFixture f;
    f.start(QMProjectConfiguration{});
    auto app = f.state / "app";
    std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", app, std::filesystem::copy_options::recursive);
    qmtest::writeFile(app / ".swift-version", "6.0\n");

    auto added = f.send(QMDaemonCommand::addProject(app.string()));
    auto* project = std::get_if<QMDaemonResult::Project>(&added.value);
    ASSERT_TRUE(project);
    EXPECT_EQ(project->_0.swiftVersion, "6.0");
    EXPECT_EQ(qmtest::readFile(app / ".swift-version"), "6.0\n");
    EXPECT_EQ(f.configuration().projects.size(), 1u);

    auto plain = f.state / "plain";
    std::filesystem::copy(qmtest::fixturesDir() / "projects/plain-package", plain,
                          std::filesystem::copy_options::recursive);
    EXPECT_EQ(f.failureText(QMDaemonCommand::addProject(plain.string())),
              "'" + plain.string() + "' is not a valid Vapor project.");
    EXPECT_EQ(f.failureText(QMDaemonCommand::listDatabases()), "");
    auto unknown = QMUUID::random();
    EXPECT_EQ(f.failureText(QMDaemonCommand::startDatabase(unknown)),
              "No database matching '" + unknown.uuidString() + "'.");
}

TEST(QMDaemonServiceTests, TheConsoleKeepsTheLast500LinesAndRepairsADamagedBuildDatabase) {
    ServiceFixture f;
    auto project = projectAt(f.state / "app", 8125);
    QMProjectConfiguration configuration;
    configuration.projects = {project};
    f.start(configuration);
    ASSERT_EQ(f.failureText(QMDaemonCommand::startServer(project.id)), "");
    auto run = f.processes->lastRun();

    std::string many;
    for (int i = 1; i <= 501; ++i) many += "line " + std::to_string(i) + "\n";
    writeAll(run.output, many);
    auto events = f.eventsUntil(isLine("line 501"));
    EXPECT_EQ(loggedLines(events).size(), 501u);
    auto logs = f.send(QMDaemonCommand::logs(QMServiceRef::server(project.id), 1000, false));
    auto buffer = std::get<QMDaemonResult::LogLines>(logs.value)._0;
    ASSERT_EQ(buffer.size(), 500u);
    EXPECT_EQ(buffer.front(), "line 2");

    // A line naming the project's damaged build database is followed by the note of its removal.
    auto database = project.path / ".build/build.db";
    qmtest::writeFile(database, "damaged");
    const std::string report = "error: unable to attach DB: error: accessing build database \"" + database.string() +
                               "\": database disk image is malformed";
    writeAll(run.output, report + "\n");
    auto repaired = f.eventsUntil(isLine(std::string(QMBuildDatabaseRepair::removedLine)));
    auto lines = loggedLines(repaired);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], report);
    EXPECT_FALSE(std::filesystem::exists(database));
}

// --- Mail catcher

namespace {

// Sends one message to the catcher on `port` with curl; true when it was accepted.
bool sendMail(const std::filesystem::path& folder, std::uint16_t port, const std::string& subject) {
    auto message = folder / ("message-" + subject + ".txt");
    qmtest::writeFile(message, "From: a@example.test\r\nTo: b@example.test\r\nSubject: " + subject + "\r\n\r\nHello\r\n");
    auto command = "curl -s --max-time 10 smtp://127.0.0.1:" + std::to_string(port) +
                   " --mail-from a@example.test --mail-rcpt b@example.test --upload-file '" + message.string() + "'";
    return std::system(command.c_str()) == 0;
}

std::function<bool(const QMEvent&)> isMailStatus() {
    return [](const QMEvent& event) { return std::holds_alternative<QMEvent::MailStatusChanged>(event.value); };
}

std::size_t emlFiles(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".eml") ++count;
    return count;
}

using MailSettings = qmtest::ScopedMailSettings;

}  // namespace

// A value kept commented out beside the active line, above or below, is no
// reason to refuse a change and keeps its line; the active line takes the value.
TEST(QMDaemonServiceTests, ACommentedOutTwinKeepsItsLineThroughSetAndSave) {
    for (const std::string& text : {std::string("# DATABASE_URL=postgres://staging/db\nDATABASE_URL=postgres://localhost/dev\n"),
                                    std::string("DATABASE_URL=postgres://localhost/dev\n# DATABASE_URL=postgres://staging/db\n")}) {
        SCOPED_TRACE(text);
        ServiceFixture f;
        auto project = projectAt(f.state / "app");
        project.environmentVariables = QMEnvironmentVariable::parse(text);
        qmtest::writeFile(project.path / ".env", text);
        QMProjectConfiguration configuration;
        configuration.projects.push_back(project);
        f.start(configuration);
        ASSERT_EQ(f.failureText(QMDaemonCommand::setEnvVar(project.id, "DATABASE_URL", "postgres://localhost/new")), "");
        auto expected = text;
        expected.replace(expected.find("postgres://localhost/dev"), 24, "postgres://localhost/new");
        EXPECT_EQ(qmtest::readFile(project.path / ".env"), expected);
        // The window's save of the whole record: the kept line stays too.
        auto record = f.configuration().projects[0];
        const auto active = *QMEnvironmentVariable::effectiveIndex(record.environmentVariables, "DATABASE_URL");
        record.environmentVariables[active].value = "postgres://localhost/window";
        ASSERT_EQ(f.failureText(QMDaemonCommand::updateProject(record)), "");
        expected.replace(expected.find("postgres://localhost/new"), 24, "postgres://localhost/window");
        EXPECT_EQ(qmtest::readFile(project.path / ".env"), expected);
    }
}

// The shapes .env files have, changed through the daemon's commands: a
// variable set, the window's save of the record and a project added whose
// PORT is taken. Only the lines readers take for the key change, every other
// line stays byte for byte, and a shell and Vapor's reader read the value set.
TEST(QMDaemonServiceTests, EnvShapesThroughSetSaveAndAdd) {
    struct Shape {
        const char* name;
        std::string text;
        std::string key;
        std::string value;
        std::string expected;  // with "@" for the value
    };
    const std::vector<Shape> shapes = {
        {"a commented-out twin below", "DATABASE_URL=postgres://localhost/dev\n# DATABASE_URL=postgres://staging/db\n",
         "DATABASE_URL", "postgres://localhost/new", "DATABASE_URL=@\n# DATABASE_URL=postgres://staging/db\n"},
        {"a commented-out twin above", "# DATABASE_URL=postgres://staging/db\nDATABASE_URL=postgres://localhost/dev\n",
         "DATABASE_URL", "postgres://localhost/new", "# DATABASE_URL=postgres://staging/db\nDATABASE_URL=@\n"},
        {"a key appended twice", "K=1\nA=x\nK=2\n", "K", "3", "K=@\nA=x\nK=@\n"},
        {"export, an inline comment moved above", "export SECRET=abc # kept\nB=1\n", "SECRET", "new",
         "# kept\nexport SECRET=@\nB=1\n"},
        {"a JSON value", "# push\nAPNS_JSON=old\n", "APNS_JSON", "{\"team\":\"ABC\"}",
         "# push\nAPNS_JSON='@'\n"},
        {"quotes and $", "NAME=x\n", "NAME", "say \"hi\" $HOME", "NAME='@'\n"},
    };
    enum class Road { setEnvVar, windowSave };
    for (const auto& shape : shapes) {
        for (const auto road : {Road::setEnvVar, Road::windowSave}) {
            SCOPED_TRACE(std::string(shape.name) + (road == Road::setEnvVar ? " / setEnvVar" : " / window"));
            ServiceFixture f;
            auto project = projectAt(f.state / "app");
            project.environmentVariables = QMEnvironmentVariable::parse(shape.text);
            qmtest::writeFile(project.path / ".env", shape.text);
            QMProjectConfiguration configuration;
            configuration.projects.push_back(project);
            f.start(configuration);
            if (road == Road::setEnvVar) {
                ASSERT_EQ(f.failureText(QMDaemonCommand::setEnvVar(project.id, shape.key, shape.value)), "");
            } else {
                auto record = f.configuration().projects[0];
                for (const auto index : qm::env::readIndices(record.environmentVariables, shape.key))
                    record.environmentVariables[index].value = shape.value;
                ASSERT_EQ(f.failureText(QMDaemonCommand::updateProject(record)), "");
            }
            auto expected = shape.expected;
            for (std::size_t at; (at = expected.find('@')) != std::string::npos;)
                expected.replace(at, 1, shape.value);
            const auto written = qmtest::readFile(project.path / ".env");
            EXPECT_EQ(written, expected);
            EXPECT_EQ(qmtest::shellReadsEnv(project.path, shape.key), shape.value);
            if (shape.text.find("export") == std::string::npos) {
                EXPECT_EQ(qmtest::vaporReadsEnv(written)[shape.key], shape.value);
            }
        }
    }

    // A project added whose PORT another project has: the port moves on each
    // line readers take, the commented-out twin and the rest stay.
    ServiceFixture f;
    QMProjectConfiguration configuration;
    configuration.projects.push_back(projectAt(f.state / "first", 8080));
    f.start(configuration);
    const auto app = f.state / "app";
    std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", app, std::filesystem::copy_options::recursive);
    const std::string text = "PORT=8080\n# PORT=9000\nAPNS_JSON='{\"team\":\"ABC\"}'\nexport PORT=8080\n";
    qmtest::writeFile(app / ".env", text);
    auto added = f.send(QMDaemonCommand::addProject(app.string()));
    auto* project = std::get_if<QMDaemonResult::Project>(&added.value);
    ASSERT_TRUE(project);
    const auto port = std::to_string(project->_0.port);
    ASSERT_NE(port, "8080");
    // The answer waits for the file.
    const auto expected = "PORT=" + port + "\n# PORT=9000\nAPNS_JSON='{\"team\":\"ABC\"}'\nexport PORT=" + port + "\n";
    EXPECT_EQ(qmtest::readFile(app / ".env"), expected);
    EXPECT_EQ(qmtest::shellReadsEnv(app, "PORT"), port);
    EXPECT_EQ(qmtest::vaporReadsEnv(qmtest::readFile(app / ".env"))["PORT"], port);
}

// Killed after .env was written for a change and before the configuration
// was saved: at the next start the record takes the file's lines of the keys
// the noted change named, so that the server and the file agree.
TEST(QMDaemonServiceTests, AnEnvWriteThatWasNeverSavedIsReconciledAtStart) {
    ServiceFixture f;
    auto project = projectAt(f.state / "app");
    project.environmentVariables = QMEnvironmentVariable::parse("A=1\nB=2\nGONE=x\n");
    const auto idOfA = project.environmentVariables[0].id;
    qmtest::writeFile(project.path / ".env", "A=changed\nB=2\nNEW=n\n");
    QMProjectConfiguration configuration;
    configuration.projects.push_back(project);
    const auto configFile = f.state / "kept/config.json";
    QMPersistenceService(configFile).save(configuration);
    qmtest::writeFile(configFile.parent_path() / "changes-under-way.json",
                      R"({"changes":[{"kind":"writeEnv","subject":")" + project.id.uuidString() +
                          R"(","name":"A\nGONE\nNEW"}]})");
    auto o = f.options();
    o.persistence = std::make_shared<QMPersistenceService>(configFile);
    f.start(std::move(o));
    const auto variables = f.configuration().projects[0].environmentVariables;
    ASSERT_EQ(variables.size(), 3u);
    EXPECT_EQ(variables[0].key, "A");
    EXPECT_EQ(variables[0].value, "changed");
    EXPECT_EQ(variables[0].id, idOfA);
    EXPECT_EQ(variables[1].key, "B");
    EXPECT_EQ(variables[2].key, "NEW");
    // Saved: a later start reads the same.
    EXPECT_EQ(QMPersistenceService(configFile).load().projects[0].environmentVariables, variables);
    EXPECT_EQ(qmtest::readFile(project.path / ".env"), "A=changed\nB=2\nNEW=n\n");
}

// A database made for a project notes the change of its .env before the
// file is written, so that a kill before the configuration's save is
// reconciled at the next start (see above); saved, the note goes.
TEST(QMDaemonServiceTests, ADatabaseMadeForAProjectNotesItsEnvChangeBeforeWritingIt) {
    ServiceFixture f;
    auto project = projectAt(f.state / "app");
    qmtest::writeFile(project.path / ".env", "A=1\n");
    project.environmentVariables = QMEnvironmentVariable::parse("A=1\n");
    QMProjectConfiguration configuration;
    configuration.projects.push_back(project);
    const auto journal = f.state / "scratch/changes-under-way.json";
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;  // the journal and .env at each file work
    auto o = f.options();
    o.configuration = configuration;
    o.persistence = std::make_shared<QMPersistenceService>(f.state / "scratch/config.json");
    o.beforeFileWork = [&] {
        std::lock_guard lock(mutex);
        seen.emplace_back(qmtest::readFile(journal), qmtest::readFile(project.path / ".env"));
    };
    // The hook above names this test's locals: the service ends before they do.
    const auto endsFirst = f.shutdownOnExit();
    f.start(std::move(o));
    const auto result =
        f.send(QMDaemonCommand::provisionDatabase(project.id, QMDatabaseType::sqlite, false, std::nullopt, std::nullopt));
    ASSERT_TRUE(std::holds_alternative<QMDaemonResult::Project>(result.value)) << qm::json::encode(result).dump();
    ASSERT_NE(qmtest::readFile(project.path / ".env").find("\nDATABASE_URL="), std::string::npos);
    std::lock_guard lock(mutex);
    const bool notedBeforeWritten = std::any_of(seen.begin(), seen.end(), [&](const auto& at) {
        return at.second == "A=1\n" && at.first.find("\"writeEnv\"") != std::string::npos &&
               at.first.find(project.id.uuidString()) != std::string::npos &&
               at.first.find("DATABASE_URL") != std::string::npos;
    });
    EXPECT_TRUE(notedBeforeWritten);
}

namespace {

// A road on which the daemon itself changes a project's .env: a linked
// database's values moving, MAIL_PORT following the catcher, a taken PORT
// moving when a folder is added, an archive's variables coming in with its
// project.
struct DaemonEnvRoad {
    struct Arranged {
        QMProjectConfiguration configuration;
        std::filesystem::path folder;
        QMDaemonCommand command;
    };
    std::string name;
    std::string key;
    // The configuration to keep, with the project's folder and its .env
    // (ending in `tail`) made, and the command that changes the file.
    std::function<Arranged(const qmtest::TempStateDir&, const std::string& tail)> arrange;
    // A failed write is told in the import's report (else in the project's log).
    bool toldInReport = false;
    // The record keeps the lines of the key (not so past the variables it keeps).
    bool recordKeepsKey = true;
    // An import whose folder holds no .env: cut short, it is made again, and
    // the record and .env end as an import that ran through leaves them.
    bool importedAgain = false;
};

// An archive of one project whose folder is here (`folder`), with the
// variables `env`; the project already here at 8080 takes its PORT.
DaemonEnvRoad::Arranged importing(const qmtest::TempStateDir& state, const std::filesystem::path& folder,
                                  const std::string& env, const std::optional<std::string>& comment = std::nullopt) {
    auto archived = projectAt(folder, 8080);
    qmtest::writeFile(archived.path / "Package.swift", "// swift-tools-version:5.9\n");
    archived.environmentVariables = QMEnvironmentVariable::parse(env);
    if (comment) archived.environmentVariables.back().comment = comment;
    QMMigrationManifest manifest;
    manifest.exportedAt = *qm::date::parseISO8601("2025-03-01T10:00:00Z");
    manifest.appVersion = "1.23.0";
    manifest.homeDirectory = "/home/elsewhere";
    manifest.projects.push_back({QMMigrationManifest::exportable(archived)});
    qmtest::writeFile(state / "archive/manifest.json", manifest.encoded());
    DaemonEnvRoad::Arranged arranged{
        {}, archived.path, QMDaemonCommand::importMigration((state / "archive").string(), QMMigrationChoices{})};
    arranged.configuration.projects = {projectAt(state / "first", 8080)};
    return arranged;
}

std::vector<DaemonEnvRoad> daemonEnvRoads() {
    return {
        {"a linked database's values move", "SQLITE_PATH",
         [](const qmtest::TempStateDir& state, const std::string& tail) {
             QMDatabase notes(QMUUID::random(), "notes", QMDatabaseType::sqlite, std::nullopt, QMDatabaseStatus::stopped,
                              "127.0.0.1", std::nullopt, std::nullopt, "notes");
             auto project = projectAt(state / "app");
             project.databaseID = notes.id;
             const std::string env = "A=1\nSQLITE_PATH=old.sqlite\n";
             project.environmentVariables = QMEnvironmentVariable::parse(env);
             qmtest::writeFile(project.path / ".env", env + tail);
             DaemonEnvRoad::Arranged arranged{{}, project.path, QMDaemonCommand::startDatabase(notes.id)};
             arranged.configuration.projects = {project};
             arranged.configuration.databases = {notes};
             return arranged;
         }},
        {"MAIL_PORT follows the catcher", "MAIL_PORT",
         [](const qmtest::TempStateDir& state, const std::string& tail) {
             const auto first = qmtest::freeTCPPort();
             QMDefaults::store().set(QMPreferenceStore::Value(std::to_string(first)), "qm.mailSMTPPort");
             auto project = projectAt(state / "app");
             const std::string env = "MAIL_HOST=127.0.0.1\nMAIL_PORT=" + std::to_string(first) + "\n";
             project.environmentVariables = QMEnvironmentVariable::parse(env);
             qmtest::writeFile(project.path / ".env", env + tail);
             DaemonEnvRoad::Arranged arranged{{}, project.path,
                                              QMDaemonCommand::configureMail(true, qmtest::freeTCPPort())};
             arranged.configuration.projects = {project};
             return arranged;
         }},
        {"a taken PORT moves when the folder is added", "PORT",
         [](const qmtest::TempStateDir& state, const std::string& tail) {
             const auto app = state / "app";
             std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", app,
                                   std::filesystem::copy_options::recursive);
             qmtest::writeFile(app / ".env", "PORT=8080\n" + tail);
             DaemonEnvRoad::Arranged arranged{{}, app, QMDaemonCommand::addProject(app.string())};
             arranged.configuration.projects = {projectAt(state / "first", 8080)};
             return arranged;
         }},
        {"a taken PORT moves when the folder is imported", "PORT",
         [](const qmtest::TempStateDir& state, const std::string& tail) {
             qmtest::writeFile(state / "imported/.env", "PORT=8080\n" + tail);
             return importing(state, state / "imported", "PORT=8080\nGREETING=hello\n");
         },
         true},
        // The file's tail comes as the comment of the archive's last variable.
        {"an archive's variables come in with a folder that has no .env", "PORT",
         [](const qmtest::TempStateDir& state, const std::string& tail) {
             return importing(state, state / "imported", "PORT=8080\nGREETING=hello\n",
                              tail.empty() ? std::nullopt : std::optional(tail));
         },
         true, true, true},
    };
}

// A taken PORT that .env sets past the variables the record keeps.
DaemonEnvRoad portPastTheKeptVariables() {
    return {"a taken PORT past the kept variables moves when the folder is added", "PORT",
            [](const qmtest::TempStateDir& state, const std::string&) {
                const auto app = state / "app";
                std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", app,
                                      std::filesystem::copy_options::recursive);
                std::string env;
                for (int i = 0; i < 12000; ++i) env += "FILLER_" + std::to_string(i) + "=" + std::string(100, 'v') + "\n";
                // PORT's comment makes it larger than the room the kept variables leave.
                qmtest::writeFile(app / ".env", env + "# " + std::string(4000, 'c') + "\nPORT=8080\n");
                DaemonEnvRoad::Arranged arranged{{}, app, QMDaemonCommand::addProject(app.string())};
                arranged.configuration.projects = {projectAt(state / "first", 8080)};
                return arranged;
            },
            false, false};
}

// The value readers take from the record's variables.
std::optional<std::string> recordReads(const QMProject& project, const std::string& key) {
    const auto index = QMEnvironmentVariable::effectiveIndex(project.environmentVariables, key);
    if (!index) return std::nullopt;
    return project.environmentVariables[*index].value;
}

// The value a reader of .env takes; none when it sets none.
std::optional<std::string> fileReads(const std::string& text, const std::string& key) {
    const auto read = qmtest::vaporReadsEnv(text);
    const auto found = read.find(key);
    if (found == read.end()) return std::nullopt;
    return found->second;
}

// Every variable readers take from the record, as a reader of .env lists them.
std::map<std::string, std::string> recordReadsAll(const QMProject& project) {
    std::map<std::string, std::string> read;
    for (const auto& variable : project.environmentVariables)
        if (auto value = recordReads(project, variable.key)) read[variable.key] = *value;
    return read;
}

}  // namespace

// The daemon's own changes of a project's .env write the file before the
// configuration that says so, noted first. Killed at any moment of the file
// work, the next start has a record that reads as the file does.
TEST(QMDaemonServiceTests, TheDaemonsOwnEnvWritesAgreeWithTheRecordAfterAKillAtAnyStep) {
    // What a reader of each file finds at one moment.
    struct Moment {
        std::optional<std::string> config, journal, env;
    };
    const auto readIfThere = [](const std::filesystem::path& file) -> std::optional<std::string> {
        if (!std::filesystem::exists(file)) return std::nullopt;
        return qmtest::readFile(file);
    };
    const auto putBack = [](const std::filesystem::path& file, const std::optional<std::string>& text) {
        if (text)
            qmtest::writeFile(file, *text);
        else
            std::filesystem::remove(file);
    };
    auto roads = daemonEnvRoads();
    roads.push_back(portPastTheKeptVariables());
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        ServiceFixture f;
        MailSettings settings;
        auto arranged = road.arrange(f.state, "");
        const auto configFile = f.state / "kept/config.json";
        const auto journalFile = f.state / "kept/changes-under-way.json";
        const auto envFile = arranged.folder / ".env";
        QMPersistenceService(configFile).save(arranged.configuration);
        const auto envBefore = readIfThere(envFile);

        std::mutex mutex;
        std::vector<Moment> moments;
        auto o = f.options();
        o.persistence = std::make_shared<QMPersistenceService>(configFile);
        o.beforeFileWork = [&] {
            Moment now{readIfThere(configFile), readIfThere(journalFile), readIfThere(envFile)};
            std::lock_guard lock(mutex);
            moments.push_back(std::move(now));
        };
        // The hook above names this test's locals: the service ends before they do.
        const auto endsFirst = f.shutdownOnExit();
        f.start(std::move(o));
        const auto result = f.send(arranged.command);
        ASSERT_FALSE(std::holds_alternative<QMDaemonResult::Failure>(result.value)) << qm::json::encode(result).dump();
        qm::runBlocking(f.io.get_executor(), f.service->shutdown());
        f.service.reset();
        {
            std::lock_guard lock(mutex);
            moments.push_back({readIfThere(configFile), readIfThere(journalFile), readIfThere(envFile)});
        }
        // The command did change the file.
        ASSERT_TRUE(moments.back().env);
        ASSERT_NE(fileReads(*moments.back().env, road.key), fileReads(envBefore.value_or(""), road.key));

        for (std::size_t at = 0; at < moments.size(); ++at) {
            SCOPED_TRACE("killed before file work " + std::to_string(at));
            const auto& moment = moments[at];
            putBack(configFile, moment.config);
            putBack(journalFile, moment.journal);
            putBack(envFile, moment.env);
            auto again = f.options();
            again.persistence = std::make_shared<QMPersistenceService>(configFile);
            f.start(std::move(again));
            auto projects = f.configuration().projects;
            const auto keptIn = [&](const std::vector<QMProject>& list) {
                return std::find_if(list.begin(), list.end(),
                                    [&](const QMProject& p) { return p.path == arranged.folder; });
            };
            // Not saved yet: the file is as it was, with no record to disagree.
            if (keptIn(projects) == projects.end()) {
                EXPECT_TRUE(moment.env == envBefore) << "the .env changed for a project that was never added";
            }
            // The import never answered: it is made again.
            if (road.importedAgain) {
                const auto result = f.send(arranged.command);
                ASSERT_FALSE(std::holds_alternative<QMDaemonResult::Failure>(result.value))
                    << qm::json::encode(result).dump();
                projects = f.configuration().projects;
            }
            qm::runBlocking(f.io.get_executor(), f.service->shutdown());
            f.service.reset();
            const auto kept = keptIn(projects);
            if (kept == projects.end()) continue;
            EXPECT_LE(QMEnvironmentListBound::encodedBytes(kept->environmentVariables), QMEnvironmentListBound::maxBytes);
            const auto env = readIfThere(envFile).value_or("");
            // Every variable the record holds reads as the file has it.
            if (road.recordKeepsKey) {
                EXPECT_EQ(recordReadsAll(*kept), qmtest::vaporReadsEnv(env));
            }
            if (road.importedAgain) {
                EXPECT_EQ(qmtest::vaporReadsEnv(env), qmtest::vaporReadsEnv(*moments.back().env));
            }
        }
    }
}

// A .env the daemon can't write keeps what it holds, and so does the record;
// the daemon's log says so.
TEST(QMDaemonServiceTests, TheDaemonsOwnEnvWriteThatFailsLeavesTheRecordWithWhatTheFileHolds) {
    // A comment that only the file holds makes it larger than a write may be.
    const std::string tail = "\n# " + std::string(6000, 'x') + "\n";
    for (const auto& road : daemonEnvRoads()) {
        SCOPED_TRACE(road.name);
        ServiceFixture f;
        MailSettings settings;
        auto arranged = road.arrange(f.state, tail);
        const auto envFile = arranged.folder / ".env";
        const auto envBefore = qmtest::readFile(envFile);
        const bool envWasThere = std::filesystem::exists(envFile);
        const auto configFile = f.state / "kept/config.json";
        QMPersistenceService(configFile).save(arranged.configuration);
        auto o = f.options();
        o.persistence = std::make_shared<QMPersistenceService>(configFile);
        f.start(std::move(o));
        QMDaemonResult result;
        {
            FileSizeLimit full(4096);
            result = f.send(arranged.command);
        }
        EXPECT_EQ(qmtest::readFile(envFile), envBefore);
        EXPECT_EQ(std::filesystem::exists(envFile), envWasThere);
        const auto projects = f.configuration().projects;
        const auto kept = std::find_if(projects.begin(), projects.end(),
                                       [&](const QMProject& p) { return p.path == arranged.folder; });
        ASSERT_NE(kept, projects.end());
        EXPECT_EQ(recordReadsAll(*kept), qmtest::vaporReadsEnv(envBefore));
        // Saved so: a later start reads the same.
        const auto saved = QMPersistenceService(configFile).load().projects;
        const auto savedKept = std::find_if(saved.begin(), saved.end(),
                                            [&](const QMProject& p) { return p.path == arranged.folder; });
        ASSERT_NE(savedKept, saved.end());
        EXPECT_EQ(recordReadsAll(*savedKept), qmtest::vaporReadsEnv(envBefore));
        // The user is told where they look: the import's report, or the project's own log.
        const auto saysWhy = [](const std::string& text) {
            return text.find(".env") != std::string::npos && text.find("File too large") != std::string::npos;
        };
        if (road.toldInReport) {
            const auto* imported = std::get_if<QMDaemonResult::MigrationImported>(&result.value);
            ASSERT_TRUE(imported) << qm::json::encode(result).dump();
            const auto& lines = imported->_0.projects;
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QMMigrationReport::Line& line) {
                return line.subject == kept->name && line.outcome == QMMigrationReport::Line::Outcome::failed &&
                       saysWhy(line.detail);
            })) << qm::json::encode(result).dump();
        } else {
            const auto logs = f.send(QMDaemonCommand::logs(QMServiceRef::server(kept->id), 100, false));
            const auto buffer = std::get<QMDaemonResult::LogLines>(logs.value)._0;
            EXPECT_TRUE(std::any_of(buffer.begin(), buffer.end(), [&](const std::string& line) {
                return line.rfind("[Quillmere] ", 0) == 0 && saysWhy(line);
            })) << ::testing::PrintToString(buffer);
        }
        std::lock_guard lock(f.logMutex);
        EXPECT_TRUE(std::any_of(f.logLines.begin(), f.logLines.end(), [&](const std::string& line) {
            return line.find(envFile.string() + ": ") != std::string::npos;
        })) << ::testing::PrintToString(f.logLines);
    }
}

// An import whose configuration can't be saved once its .env files are
// written answers a failure that says what was done (no database was made
// here) and carries the report's lines of what didn't go as asked.
TEST(QMDaemonServiceTests, AnImportThatCantBeSavedSaysWhatItDidAndWhatItLeftOut) {
    ServiceFixture f;
    auto arranged = importing(f.state, f.state / "imported", "PORT=8080\nGREETING=hello\n");
    auto gone = projectAt(f.state / "gone");
    std::filesystem::remove_all(gone.path);
    gone.path = "/nonexistent/elsewhere/gone";
    auto manifest = QMMigrationManifest::load(f.state / "archive");
    manifest.projects.push_back({QMMigrationManifest::exportable(gone)});
    qmtest::writeFile(f.state / "archive/manifest.json", manifest.encoded());
    const auto envFile = arranged.folder / ".env";
    // Once .env holds the archive's variables, config.json can't be written.
    std::mutex mutex;
    std::optional<FileSizeLimit> full;
    bool filled = false;  // once only
    auto o = f.options();
    o.configuration = arranged.configuration;
    o.persistence = std::make_shared<QMPersistenceService>(f.state / "kept/config.json");
    o.beforeFileWork = [&] {
        std::lock_guard lock(mutex);
        if (!filled && qmtest::readFile(envFile).find("GREETING=hello") != std::string::npos) {
            filled = true;
            full.emplace(200);
        }
    };
    // The hook above names this test's locals: the service ends before they do.
    const auto endsFirst = f.shutdownOnExit();
    f.start(std::move(o));
    const auto failure = f.failureText(arranged.command);
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(full) << failure;
        full.reset();
    }
    EXPECT_TRUE(failure.starts_with("The archive was imported, but the configuration couldn't be saved (")) << failure;
    EXPECT_NE(failure.find("; it is saved with the next change that can be."), std::string::npos) << failure;
    EXPECT_NE(failure.find("gone: Folder not found on this machine"), std::string::npos) << failure;
    // The record says what the file holds, and is saved with the next change.
    const auto projects = f.configuration().projects;
    const auto kept = std::find_if(projects.begin(), projects.end(),
                                   [&](const QMProject& p) { return p.path == arranged.folder; });
    ASSERT_NE(kept, projects.end());
    EXPECT_EQ(recordReadsAll(*kept), qmtest::vaporReadsEnv(qmtest::readFile(envFile)));
}

// A change of several projects' .env files notes every one of them before
// the first file is written: a save another command makes meanwhile may
// carry all their records, and each is reconciled after a kill.
TEST(QMDaemonServiceTests, AnEnvChangeOfSeveralProjectsNotesThemAllBeforeWritingAny) {
    ServiceFixture f;
    MailSettings settings;
    const auto first = qmtest::freeTCPPort();
    QMDefaults::store().set(QMPreferenceStore::Value(std::to_string(first)), "qm.mailSMTPPort");
    const std::string env = "MAIL_HOST=127.0.0.1\nMAIL_PORT=" + std::to_string(first) + "\n";
    QMProjectConfiguration configuration;
    for (const auto& [name, port] : {std::pair{"a", 8080}, {"b", 8081}, {"c", 8082}}) {
        auto project = projectAt(f.state / name, port);
        project.environmentVariables = QMEnvironmentVariable::parse(env);
        qmtest::writeFile(project.path / ".env", env);
        configuration.projects.push_back(project);
    }
    const auto configFile = f.state / "kept/config.json";
    const auto journalFile = f.state / "kept/changes-under-way.json";
    QMPersistenceService(configFile).save(configuration);
    std::mutex mutex;
    std::vector<std::string> journals;  // the journal at each file work
    auto o = f.options();
    o.persistence = std::make_shared<QMPersistenceService>(configFile);
    o.beforeFileWork = [&] {
        auto journal = std::filesystem::exists(journalFile) ? qmtest::readFile(journalFile) : std::string();
        std::lock_guard lock(mutex);
        journals.push_back(std::move(journal));
    };
    // The hook above names this test's locals: the service ends before they do.
    const auto endsFirst = f.shutdownOnExit();
    f.start(std::move(o));
    const auto moved = qmtest::freeTCPPort();
    const auto result = f.send(QMDaemonCommand::configureMail(true, moved));
    ASSERT_FALSE(std::holds_alternative<QMDaemonResult::Failure>(result.value)) << qm::json::encode(result).dump();
    for (const auto& project : configuration.projects)
        ASSERT_EQ(qmtest::vaporReadsEnv(qmtest::readFile(project.path / ".env"))["MAIL_PORT"], std::to_string(moved));
    std::lock_guard lock(mutex);
    std::size_t noted = 0;
    for (const auto& journal : journals) {
        std::size_t named = 0;
        for (const auto& project : configuration.projects)
            if (journal.find(project.id.uuidString()) != std::string::npos) ++named;
        if (named == 0) continue;
        ++noted;
        EXPECT_EQ(named, configuration.projects.size()) << journal;
    }
    // One file work for each .env at least.
    EXPECT_GE(noted, configuration.projects.size());
}

// A .env write of the daemon's that fails takes back in the record only the
// keys it wrote: a variable the user set meanwhile stays, in the record and
// in the file.
TEST(QMDaemonServiceTests, AFailedEnvWriteTakesBackOnlyItsOwnKeys) {
    ServiceFixture f;
    MailSettings settings;
    const auto first = qmtest::freeTCPPort();
    QMDefaults::store().set(QMPreferenceStore::Value(std::to_string(first)), "qm.mailSMTPPort");
    auto project = projectAt(f.state / "app");
    const std::string env = "MAIL_HOST=127.0.0.1\nMAIL_PORT=" + std::to_string(first) + "\n";
    project.environmentVariables = QMEnvironmentVariable::parse(env);
    const auto envFile = project.path / ".env";
    qmtest::writeFile(envFile, env);
    QMProjectConfiguration configuration;
    configuration.projects.push_back(project);
    const auto configFile = f.state / "kept/config.json";
    const auto journalFile = f.state / "kept/changes-under-way.json";
    QMPersistenceService(configFile).save(configuration);
    const auto readJournal = [&] {
        return std::filesystem::exists(journalFile) ? qmtest::readFile(journalFile) : std::string();
    };

    // The MAIL_PORT write is held, just before it replaces .env, until the
    // user's FOO is noted, and then finds .env unreadable (a folder in its
    // place); the next file work, FOO's write, finds the file back.
    std::mutex mutex;
    std::condition_variable changed;
    int stage = 0;
    static std::function<void()> replacing;
    replacing = [&] {
        std::unique_lock lock(mutex);
        if (stage != 0) return;
        stage = 1;
        changed.notify_all();
        changed.wait(lock, [&] { return stage == 2; });
        std::filesystem::rename(envFile, project.path / "held.env");
        std::filesystem::create_directory(envFile);
        stage = 3;
    };
    QMEnvFileWriter::testing::beforeReplace = [](const std::filesystem::path&) { replacing(); };
    struct Unhook {
        ~Unhook() {
            QMEnvFileWriter::testing::beforeReplace = nullptr;
            replacing = nullptr;
        }
    } unhook;
    auto o = f.options();
    o.persistence = std::make_shared<QMPersistenceService>(configFile);
    o.beforeFileWork = [&] {
        std::lock_guard lock(mutex);
        if (stage != 3) return;
        std::filesystem::remove(envFile);
        std::filesystem::rename(project.path / "held.env", envFile);
        stage = 4;
    };
    // The hook above names this test's locals: the service ends before they do.
    const auto endsFirst = f.shutdownOnExit();
    f.start(std::move(o));
    const auto moved = qmtest::freeTCPPort();
    auto configured = boost::asio::co_spawn(
        f.io.get_executor(), f.service->handle(QMDaemonCommand::configureMail(true, moved)), boost::asio::use_future);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return stage == 1; })) << "the MAIL_PORT write never came";
    }
    auto set = boost::asio::co_spawn(f.io.get_executor(),
                                     f.service->handle(QMDaemonCommand::setEnvVar(project.id, "FOO", "1", true)),
                                     boost::asio::use_future);
    while (readJournal().find("FOO") == std::string::npos) std::this_thread::sleep_for(10ms);
    {
        std::lock_guard lock(mutex);
        stage = 2;
        changed.notify_all();
    }
    configured.get();
    const auto setResult = set.get();
    ASSERT_FALSE(std::holds_alternative<QMDaemonResult::Failure>(setResult.value))
        << qm::json::encode(setResult).dump();
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(stage, 4);
    }

    auto file = qmtest::vaporReadsEnv(qmtest::readFile(envFile));
    EXPECT_EQ(file["MAIL_PORT"], std::to_string(first));
    EXPECT_EQ(file["FOO"], "1");
    const auto record = f.configuration().projects.at(0);
    EXPECT_EQ(recordReads(record, "MAIL_PORT"), std::to_string(first));
    EXPECT_EQ(recordReads(record, "FOO"), "1");
    qm::runBlocking(f.io.get_executor(), f.service->shutdown());
    f.service.reset();
    const auto saved = QMPersistenceService(configFile).load().projects.at(0);
    EXPECT_EQ(recordReads(saved, "MAIL_PORT"), std::to_string(first));
    EXPECT_EQ(recordReads(saved, "FOO"), "1");
}

// A taken PORT that .env sets past the variables the record keeps still
// moves in the file: the change is worked out from every line .env holds.
TEST(QMDaemonServiceTests, ATakenPortPastTheKeptVariablesMovesInALargeEnv) {
    ServiceFixture f;
    const auto app = f.state / "app";
    std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", app, std::filesystem::copy_options::recursive);
    std::string env;
    for (int i = 0; i < 12000; ++i) env += "FILLER_" + std::to_string(i) + "=" + std::string(100, 'v') + "\n";
    env += "PORT=8080\n";
    qmtest::writeFile(app / ".env", env);
    QMProjectConfiguration configuration;
    configuration.projects = {projectAt(f.state / "first", 8080)};
    f.start(configuration);
    const auto added = f.send(QMDaemonCommand::addProject(app.string()));
    const auto* project = std::get_if<QMDaemonResult::Project>(&added.value);
    ASSERT_TRUE(project) << qm::json::encode(added).dump().substr(0, 2000);
    ASSERT_NE(project->_0.port, 8080);
    // The record keeps fewer variables than the file holds, PORT not among them.
    ASSERT_FALSE(recordReads(project->_0, "PORT"));
    const auto after = qmtest::readFile(app / ".env");
    EXPECT_EQ(qmtest::vaporReadsEnv(after)["PORT"], std::to_string(project->_0.port));
    EXPECT_EQ(after.substr(0, env.size() - 10), env.substr(0, env.size() - 10));
}

TEST(QMDaemonServiceTests, TheMailPortSettingIsTextOrANumberClampedToAPort) {
    using V = QMPreferenceStore::Value;
    const std::vector<std::pair<std::optional<V>, std::uint16_t>> cases = {
        {std::nullopt, 1025}, {V("2525"), 2525}, {V(2525), 2525},     {V("+2526"), 2526}, {V("25x"), 1025},
        {V(""), 1025},        {V(70000), 65535}, {V("-5"), 0},        {V(true), 1025},    {V("99999999999999999999"), 65535},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(QMDaemonService::mailPortFromSetting(value, 1025), expected) << (value ? value->dump() : "absent");
}

TEST(QMDaemonServiceTests, CaughtMailIsStoredAndAnnouncedAndTheCatcherFollowsItsSettings) {
    ServiceFixture f;  // first: the settings suite is the one of its state folder
    MailSettings settings;
    auto first = qmtest::freeTCPPort();
    QMDefaults::store().set(QMPreferenceStore::Value(std::to_string(first)), "qm.mailSMTPPort");
    // A project made here points its mail at the catcher; another at a host of its own.
    QMProjectConfiguration configuration;
    auto made = projectAt(f.state / "made");
    const std::string madeEnv = "PORT=8080\nMAIL_HOST=127.0.0.1\nMAIL_PORT=" + std::to_string(first) + "\n";
    made.environmentVariables = QMEnvironmentVariable::parse(madeEnv);
    qmtest::writeFile(made.path / ".env", madeEnv);
    auto own = projectAt(f.state / "own", 8081);
    const std::string ownEnv = "MAIL_HOST=smtp.example.com\nMAIL_PORT=" + std::to_string(first) + "\n";
    own.environmentVariables = QMEnvironmentVariable::parse(ownEnv);
    qmtest::writeFile(own.path / ".env", ownEnv);
    configuration.projects = {made, own};
    f.start(configuration);
    qm::runBlocking(f.io.get_executor(), f.service->bootstrap());
    auto started = f.eventsUntil(isMailStatus());
    auto status = std::get<QMEvent::MailStatusChanged>(started.back().value)._0;
    EXPECT_TRUE(status.isRunning);
    EXPECT_TRUE(status.isEnabled);
    EXPECT_EQ(status.port, first);
    EXPECT_FALSE(status.startError);

    ASSERT_TRUE(sendMail(f.state.path(), first, "one"));
    auto received = f.eventsUntil([](const QMEvent& e) { return std::holds_alternative<QMEvent::MailReceived>(e.value); });
    EXPECT_EQ(std::get<QMEvent::MailReceived>(received.back().value)._0.subject, "one");
    EXPECT_EQ(emlFiles(f.state / "mail"), 1u);

    // A new port: the catcher moves, and mail caught there is handled as before.
    auto second = qmtest::freeTCPPort();
    auto moved = f.send(QMDaemonCommand::configureMail(true, second));
    auto movedStatus = std::get<QMDaemonResult::MailStatus>(moved.value)._0;
    EXPECT_TRUE(movedStatus.isRunning);
    EXPECT_EQ(movedStatus.port, second);
    EXPECT_EQ(QMDefaults::store().object("qm.mailSMTPPort"), QMPreferenceStore::Value(second));
    // The project made for the catcher follows it, in its record and its .env.
    EXPECT_EQ(qmtest::readFile(made.path / ".env"),
              "PORT=8080\nMAIL_HOST=127.0.0.1\nMAIL_PORT=" + std::to_string(second) + "\n");
    EXPECT_EQ(f.configuration().projects[0].environmentVariables[2].value, std::to_string(second));
    EXPECT_EQ(qmtest::readFile(own.path / ".env"), ownEnv);
    ASSERT_TRUE(sendMail(f.state.path(), second, "two"));
    f.eventsUntil([](const QMEvent& e) { return std::holds_alternative<QMEvent::MailReceived>(e.value); });
    auto list = std::get<QMDaemonResult::Mail>(f.send(QMDaemonCommand::listMail()).value)._0;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].subject, "two");

    auto afterDelete = std::get<QMDaemonResult::Mail>(f.send(QMDaemonCommand::deleteMail(list[1].id)).value)._0;
    ASSERT_EQ(afterDelete.size(), 1u);
    auto changed = f.eventsUntil([](const QMEvent& e) { return std::holds_alternative<QMEvent::MailChanged>(e.value); });
    EXPECT_EQ(std::get<QMEvent::MailChanged>(changed.back().value)._0.size(), 1u);
    EXPECT_TRUE(std::get<QMDaemonResult::Mail>(f.send(QMDaemonCommand::clearMail()).value)._0.empty());
    EXPECT_EQ(emlFiles(f.state / "mail"), 0u);

    // Switched off: stopped, reported off on the port it last bound, one status event.
    f.drainEvents();
    auto off = std::get<QMDaemonResult::MailStatus>(f.send(QMDaemonCommand::configureMail(false, second)).value)._0;
    EXPECT_FALSE(off.isRunning);
    EXPECT_FALSE(off.isEnabled);
    EXPECT_EQ(off.port, second);
    auto events = f.drainEvents();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), isMailStatus()), 1);
    EXPECT_FALSE(sendMail(f.state.path(), second, "three"));
}

TEST(QMDaemonServiceTests, TheCatcherTakesThePortItWasGivenWhenTheUserChoseNone) {
    ServiceFixture f;  // first: the settings suite is the one of its state folder
    MailSettings settings;
    // The application registers a default for its settings window; it is no
    // choice of the user's and must not hide the port this service was given.
    struct RegisteredDefault {
        RegisteredDefault() { QMDefaults::store().registerDefaults({{"qm.mailSMTPPort", "1025"}}); }
        ~RegisteredDefault() { QMDefaults::store().registerDefaults({{"qm.mailSMTPPort", nullptr}}); }
    } registered;
    auto options = f.options();
    options.mailPort = qmtest::freeTCPPort();
    options.persistence = std::make_shared<QMPersistenceService>(f.state / "scratch/config.json");
    const auto given = options.mailPort;
    f.start(std::move(options));
    qm::runBlocking(f.io.get_executor(), f.service->bootstrap());
    auto started = f.eventsUntil(isMailStatus());
    auto status = std::get<QMEvent::MailStatusChanged>(started.back().value)._0;
    EXPECT_TRUE(status.isRunning);
    EXPECT_EQ(status.port, given);
    EXPECT_EQ(status.requestedPort, given);

    // Off and on again without a port of the user's (port 0) stores none, and
    // the catcher comes back on the port it was given.
    f.send(QMDaemonCommand::configureMail(false, 0));
    auto on = std::get<QMDaemonResult::MailStatus>(f.send(QMDaemonCommand::configureMail(true, 0)).value)._0;
    EXPECT_FALSE(QMDefaults::store().storedObject("qm.mailSMTPPort"));
    EXPECT_TRUE(on.isRunning);
    EXPECT_EQ(on.port, given);

    // A new project's mail goes to the catcher's port.
    QMProjectScaffoldOptions scaffold;
    scaffold.name = "Mailer";
    scaffold.parentDirectory = f.state / "projects";
    scaffold.port = 8080;
    auto created = f.send(QMDaemonCommand::createProject(scaffold));
    ASSERT_TRUE(std::get_if<QMDaemonResult::Project>(&created.value));
    EXPECT_NE(qmtest::readFile(f.state / "projects/Mailer/.env").find("\nMAIL_PORT=" + std::to_string(given) + "\n"),
              std::string::npos);
}

// A port held by another program: the catcher takes a later one, and its status
// says which port it was asked for, so that the move can be told.
TEST(QMDaemonServiceTests, TheCatcherTellsThePortItWasAskedForWhenItTookAnother) {
    ServiceFixture f;  // first: the settings suite is the one of its state folder
    MailSettings settings;
    boost::asio::io_context holderContext;
    boost::asio::ip::tcp::acceptor holder(holderContext,
                                          boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const auto held = holder.local_endpoint().port();
    auto options = f.options();
    options.mailPort = held;
    f.start(std::move(options));
    qm::runBlocking(f.io.get_executor(), f.service->bootstrap());
    auto started = f.eventsUntil(isMailStatus());
    auto status = std::get<QMEvent::MailStatusChanged>(started.back().value)._0;
    EXPECT_TRUE(status.isRunning);
    EXPECT_NE(status.port, held);
    EXPECT_EQ(status.requestedPort, held);
}

TEST(QMDaemonServiceTests, TheCatcherKeepsTheNewest500Messages) {
    ServiceFixture f;  // first: the settings suite is the one of its state folder
    MailSettings settings;
    f.start(QMProjectConfiguration{});
    // 500 stored messages, the oldest first by their names.
    for (int i = 0; i < 500; ++i) {
        auto name = std::to_string(1000000 + i) + "-" + QMUUID::random().uuidString() + ".eml";
        qmtest::writeFile(f.state / "mail" / name, "Subject: old " + std::to_string(i) + "\r\n\r\nx\r\n");
    }
    auto oldest = f.state / "mail";
    auto port = qmtest::freeTCPPort();
    // Sent to the port the catcher took, should another test hold the one asked for.
    auto status = std::get<QMDaemonResult::MailStatus>(f.send(QMDaemonCommand::configureMail(true, port)).value)._0;
    ASSERT_TRUE(status.isRunning);
    ASSERT_TRUE(sendMail(f.state.path(), status.port, "newest"));
    f.eventsUntil([](const QMEvent& e) { return std::holds_alternative<QMEvent::MailReceived>(e.value); });
    EXPECT_EQ(emlFiles(f.state / "mail"), 500u);
    EXPECT_FALSE(std::filesystem::exists(f.state / "mail" / "1000000-x.eml"));
    bool oldestGone = true;
    for (const auto& entry : std::filesystem::directory_iterator(oldest))
        if (entry.path().filename().string().rfind("1000000-", 0) == 0) oldestGone = false;
    EXPECT_TRUE(oldestGone);
}

TEST(QMDaemonServiceTests, CaughtMailThatCannotBeSavedIsRefusedForNowLoggedAndNotAnnounced) {
    ServiceFixture f;  // first: the settings suite is the one of its state folder
    MailSettings settings;
    auto port = qmtest::freeTCPPort();
    QMDefaults::store().set(QMPreferenceStore::Value(std::to_string(port)), "qm.mailSMTPPort");
    auto o = f.options();
    // A mail folder that can't be made (root writes anywhere, but not into a file).
    o.mailDirectory = f.state / "mail-is-a-file";
    qmtest::writeFile(*o.mailDirectory, "not a folder");
    o.configuration = QMProjectConfiguration{};
    o.persistence = std::make_shared<QMPersistenceService>(f.state / "scratch/config.json");
    f.start(std::move(o));
    qm::runBlocking(f.io.get_executor(), f.service->bootstrap());
    auto started = f.eventsUntil(isMailStatus());
    // The port the catcher really took: another test may have taken the one
    // asked for in the meantime.
    const auto status = std::get<QMEvent::MailStatusChanged>(started.back().value)._0;
    ASSERT_TRUE(status.isRunning);

    qmtest::writeFile(f.state / "message.txt", "From: a@example.test\r\nSubject: lost\r\n\r\nHello\r\n");
    const auto transcript = f.state / "curl.log";
    const auto command = "curl -v -s --max-time 10 smtp://127.0.0.1:" + std::to_string(status.port) +
                         " --mail-from a@example.test --mail-rcpt b@example.test --upload-file '" +
                         (f.state / "message.txt").string() + "' 2> '" + transcript.string() + "'";
    EXPECT_NE(std::system(command.c_str()), 0);
    EXPECT_NE(qmtest::readFile(transcript).find("< 452 4.3.1"), std::string::npos) << qmtest::readFile(transcript);

    for (const auto& event : f.drainEvents())
        EXPECT_FALSE(std::holds_alternative<QMEvent::MailReceived>(event.value)) << "announced a message that is gone";
    std::lock_guard lock(f.logMutex);
    EXPECT_TRUE(std::any_of(f.logLines.begin(), f.logLines.end(), [](const std::string& line) {
        return line.starts_with("caught mail couldn't be saved and was refused for now \u2014 ");
    })) << ::testing::PrintToString(f.logLines);
}

TEST(QMDaemonServiceTests, ACommandWhoseFileCannotBeWrittenFailsAndChangesNothing) {
    ServiceFixture f;
    auto project = projectAt(f.state / "app");
    project.environmentVariables = {{QMUUID::random(), "A", "1", std::nullopt, true}};
    qmtest::writeFile(project.path / ".env", "A=1\n");
    QMProjectConfiguration configuration;
    configuration.projects.push_back(project);
    f.start(configuration);
    const auto saved = [&] { return QMPersistenceService(f.state / "scratch/config.json").load(); };
    const auto stored = [&] { return f.configuration().projects; };
    // The configuration on disk before the failures below.
    ASSERT_EQ(f.failureText(QMDaemonCommand::setEnvVar(project.id, "A", "1")), "");
    const auto onDisk = saved().projects;
    const auto inMemory = stored();

    // .env can't take the variable: nothing changes anywhere.
    {
        FileSizeLimit full(4096);
        const auto failure = f.failureText(QMDaemonCommand::setEnvVar(project.id, "BIG", std::string(8192, 'x')));
        EXPECT_TRUE(failure.starts_with("Couldn't write " + (project.path / ".env").string() + ": ")) << failure;
    }
    EXPECT_EQ(stored(), inMemory);
    EXPECT_EQ(qmtest::readFile(project.path / ".env"), "A=1\n");

    // .env is written, config.json is not: .env goes back, and memory stays.
    {
        FileSizeLimit full(200);
        for (const auto& command : {QMDaemonCommand::setEnvVar(project.id, "B", "2"),
                                    QMDaemonCommand::unsetEnvVar(project.id, "A")}) {
            const auto failure = f.failureText(command);
            EXPECT_TRUE(failure.starts_with("Couldn't save the configuration: ")) << failure;
        }
    }
    EXPECT_EQ(stored(), inMemory);
    EXPECT_EQ(saved().projects, onDisk);
    EXPECT_EQ(qmtest::readFile(project.path / ".env"), "A=1\n");

    // A project that can't be saved is not registered.
    auto app = f.state / "hello";
    std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", app, std::filesystem::copy_options::recursive);
    {
        FileSizeLimit full(200);
        const auto failure = f.failureText(QMDaemonCommand::addProject(app.string()));
        EXPECT_TRUE(failure.starts_with("Couldn't save the configuration: ")) << failure;
    }
    EXPECT_EQ(stored(), inMemory);
    EXPECT_EQ(f.failureText(QMDaemonCommand::addProject(app.string())), "");
    EXPECT_EQ(stored().size(), 2u);
    EXPECT_EQ(saved().projects.size(), 2u);
}

// --- Removal, rename, relocation and build-folder cleaning

namespace {

// A running server for `project` in the fixture's scripted process manager.
ScriptedProcessManager::Run runServer(ServiceFixture& f, const QMUUID& id) {
    EXPECT_EQ(f.failureText(QMDaemonCommand::startServer(id)), "");
    auto run = f.processes->lastRun();
    writeAll(run.output, "[ NOTICE ] Server started on http://127.0.0.1:8080\n");
    f.eventsUntil([](const QMEvent& e) { return isServer(e, QMServerStatus::running); });
    return run;
}

}  // namespace

// With config.json unwritable (a full disk), every command that changes the
// configuration answers the failure, and what it changed elsewhere goes back:
// the renamed folder and its manifest, the moved project, the routes, the
// project that was to be removed with its folder, the stopped server.
TEST(QMDaemonServiceTests, ChangesThatCannotBeSavedAreTakenBackAndAnsweredAsFailures) {
    ServiceFixture f;
    auto blog = projectAt(f.state / "projects/Blog");
    const std::string manifest = "let package = Package(\n    name: \"Blog\",\n)\n";
    qmtest::writeFile(blog.path / "Package.swift", manifest);
    auto shop = projectAt(f.state / "projects/Shop", 8081);
    auto copy = f.state / "moved/Blog";
    qmtest::writeFile(copy / "Package.swift", manifest);
    QMProjectConfiguration configuration;
    configuration.projects = {blog, shop};
    f.start(configuration);
    const auto saved = [&] { return QMPersistenceService(f.state / "scratch/config.json").load(); };
    ASSERT_EQ(f.failureText(QMDaemonCommand::addDomain(shop.id, "shop.test", false)), "");
    ASSERT_EQ(f.failureText(QMDaemonCommand::setEnvVar(blog.id, "A", "1")), "");
    runServer(f, blog.id);
    f.drainEvents();
    const auto onDisk = saved().projects;
    const auto inMemory = f.configuration().projects;
    const auto runs = f.processes->runCount();

    auto changedBlog = inMemory[0];
    changedBlog.port = 9090;
    {
        FileSizeLimit full(200);
        const std::vector<std::pair<std::string, QMDaemonCommand>> commands = {
            {"rename", QMDaemonCommand::renameProject(blog.id, "Journal")},
            {"relocate", QMDaemonCommand::relocateProject(blog.id, copy.string())},
            {"add a domain", QMDaemonCommand::addDomain(blog.id, "blog.test", false)},
            {"remove a domain", QMDaemonCommand::removeDomain(shop.id)},
            {"update", QMDaemonCommand::updateProject(changedBlog)},
            {"remove", QMDaemonCommand::removeProject(blog.id, true, true)},
        };
        for (const auto& [name, command] : commands) {
            SCOPED_TRACE(name);
            const auto failure = f.failureText(command);
            EXPECT_TRUE(failure.starts_with("Couldn't save the configuration: ")) << failure;
            EXPECT_EQ(f.configuration().projects, inMemory);
        }
    }
    EXPECT_EQ(saved().projects, onDisk);
    EXPECT_EQ(qmtest::readFile(blog.path / "Package.swift"), manifest);
    EXPECT_FALSE(std::filesystem::exists(f.state / "projects/Journal"));
    EXPECT_FALSE(std::filesystem::exists(f.state / "Trash/files/Blog"));
    EXPECT_EQ(f.service->proxy()->port("shop.test"), std::optional<std::int64_t>(8081));
    EXPECT_FALSE(f.service->proxy()->port("blog.test"));
    // The server that rename, relocation and removal stopped was started again.
    f.eventsUntil([](const QMEvent& e) { return isServer(e, QMServerStatus::building); });
    EXPECT_GT(f.processes->runCount(), runs);

    // Once the disk has room, the same commands succeed and are saved.
    EXPECT_EQ(f.failureText(QMDaemonCommand::renameProject(blog.id, "Journal")), "");
    EXPECT_EQ(saved().projects[0].path, f.state / "projects/Journal");
}

TEST(QMDaemonServiceTests, RenamingMovesTheFolderRewritesThePackageAndRestartsARunningServer) {
    ServiceFixture f;
    auto project = projectAt(f.state / "projects/Blog");
    qmtest::writeFile(project.path / "Package.swift", "let package = Package(\n    name: \"Blog\",\n)\n");
    auto other = projectAt(f.state / "projects/Shop");
    QMProjectConfiguration configuration;
    configuration.projects = {project, other};
    f.start(configuration);
    runServer(f, project.id);
    f.drainEvents();

    auto renamed = f.send(QMDaemonCommand::renameProject(project.id, " \tJournal\u00A0 "));
    auto record = std::get<QMDaemonResult::Project>(renamed.value)._0;
    EXPECT_EQ(record.name, "Journal");
    EXPECT_EQ(record.path, f.state / "projects/Journal");
    EXPECT_FALSE(std::filesystem::exists(project.path));
    EXPECT_NE(qmtest::readFile(record.path / "Package.swift").find("name: \"Journal\""), std::string::npos);
    EXPECT_EQ(f.configuration().projects[0].path, record.path);
    // Started again from the new folder.
    f.eventsUntil([](const QMEvent& e) { return isServer(e, QMServerStatus::building); });
    EXPECT_EQ(f.processes->lastRun().projectID, project.id);

    struct Case {
        std::string name;
        std::string failure;
    };
    std::filesystem::create_directories(f.state / "projects/Taken");
    const std::vector<Case> cases = {
        {"Shop", "A project named \u201CShop\u201D already exists."},
        {"Taken", "A folder named \u201CTaken\u201D already exists there."},
        {"../Elsewhere", "\u201C../Elsewhere\u201D isn't a valid project name."},
        {"   ", ""},
        {"Journal", ""},
        {"shop", ""},  // differs from the other project only in case: allowed
    };
    for (const auto& c : cases) {
        auto text = f.failureText(QMDaemonCommand::renameProject(project.id, c.name));
        if (c.failure.find("valid project name") != std::string::npos)
            EXPECT_NE(text, "") << c.name;
        else
            EXPECT_EQ(text, c.failure) << c.name;
    }
    EXPECT_EQ(f.configuration().projects[0].name, "shop");
    EXPECT_TRUE(std::filesystem::exists(f.state / "projects/Taken"));
    EXPECT_FALSE(std::filesystem::exists(f.state / "Elsewhere"));
    EXPECT_EQ(f.failureText(QMDaemonCommand::renameProject(QMUUID::random(), "X")).rfind("No project matching", 0), 0u);
}

namespace {

using qmtest::expectLinked;
using qmtest::git;

// A checkout at projects/app with a linked work tree at projects/feature
// holding a staged change; their records.
std::pair<QMProject, QMProject> checkoutWithWorkTree(const std::filesystem::path& projects) {
    qmtest::makeCheckoutWithWorkTree(projects / "app", projects / "feature");
    auto main = projectAt(projects / "app");
    auto tree = projectAt(projects / "feature");
    return {main, tree};
}

}  // namespace

// A checkout with a linked work tree: renaming either keeps git's links both
// ways (git's own repair), so the work tree is still a repository and a
// prune keeps it with its staged change.
TEST(QMDaemonServiceTests, RenamingACheckoutOrItsWorkTreeKeepsGitsLinks) {
    if (!std::filesystem::exists("/usr/bin/git")) GTEST_SKIP() << "git isn't installed";
    ServiceFixture f;
    const auto projects = f.state / "projects";
    const auto [main, tree] = checkoutWithWorkTree(projects);
    QMProjectConfiguration configuration;
    configuration.projects = {main, tree};
    f.start(configuration);

    auto renamed = f.send(QMDaemonCommand::renameProject(main.id, "shop"));
    ASSERT_TRUE(std::get_if<QMDaemonResult::Project>(&renamed.value));
    expectLinked(projects / "shop", tree.path);

    renamed = f.send(QMDaemonCommand::renameProject(tree.id, "feature-2"));
    ASSERT_TRUE(std::get_if<QMDaemonResult::Project>(&renamed.value));
    expectLinked(projects / "shop", projects / "feature-2");
}

// A daemon killed after a rename moved the checkout's folder and before git
// repaired the links: the next daemon finishes the rename, links and all.
TEST(QMDaemonServiceTests, ARenameFinishedAfterAKillKeepsGitsLinks) {
    if (!std::filesystem::exists("/usr/bin/git")) GTEST_SKIP() << "git isn't installed";
    ServiceFixture f;
    const auto projects = f.state / "projects";
    const auto [main, tree] = checkoutWithWorkTree(projects);
    // What the killed daemon left: the folder moved, the rename noted, not saved.
    std::filesystem::rename(main.path, projects / "shop");
    qmtest::writeFile(f.state / "scratch/changes-under-way.json",
                      "{\"changes\":[{\"kind\":\"renameProject\",\"subject\":\"" + main.id.uuidString() +
                          "\",\"name\":\"shop\"}]}");
    ASSERT_FALSE(git(tree.path, {"status", "--porcelain"}).first) << "the move alone keeps git's links";
    QMProjectConfiguration configuration;
    configuration.projects = {main, tree};
    f.start(configuration);

    EXPECT_EQ(f.configuration().projects[0].path, projects / "shop");
    EXPECT_TRUE(qmtest::eventually([&] { return git(tree.path, {"status", "--porcelain"}).first; }));
    expectLinked(projects / "shop", tree.path);
}

TEST(QMDaemonServiceTests, RemovingAProjectPutsItsFolderInTheTrashUnlessTheFolderIsGone) {
    ServiceFixture f;
    auto project = projectAt(f.state / "projects/Old Blog");
    qmtest::writeFile(project.path / "Package.swift", "// manifest");
    auto missing = projectAt(f.state / "projects/Gone");
    std::filesystem::remove_all(missing.path);
    QMProjectConfiguration configuration;
    configuration.projects = {project, missing};
    f.start(configuration);
    runServer(f, project.id);
    auto stopsBefore = f.processes->stopCount();

    EXPECT_EQ(f.failureText(QMDaemonCommand::removeProject(project.id, true, true)), "");
    EXPECT_GT(f.processes->stopCount(), stopsBefore);
    EXPECT_FALSE(std::filesystem::exists(project.path));
    EXPECT_EQ(qmtest::readFile(f.state / "Trash/files/Old Blog/Package.swift"), "// manifest");
    auto info = qmtest::readFile(f.state / "Trash/info/Old Blog.trashinfo");
    EXPECT_NE(info.find("Path=" + (f.state / "projects/Old%20Blog").string() + "\n"), std::string::npos) << info;
    auto projects = f.configuration().projects;
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0].id, missing.id);
    auto server = std::get<QMDaemonResult::Server>(f.send(QMDaemonCommand::getServerStatus(project.id)).value)._0;
    EXPECT_EQ(server.status, QMServerStatus::stopped);
    EXPECT_TRUE(std::get<QMDaemonResult::LogLines>(
                    f.send(QMDaemonCommand::logs(QMServiceRef::server(project.id), 10, false)).value)
                    ._0.empty());

    // A missing folder: the record goes, the disk is left alone.
    EXPECT_EQ(f.failureText(QMDaemonCommand::removeProject(missing.id, false, true)), "");
    EXPECT_TRUE(f.configuration().projects.empty());
    EXPECT_FALSE(std::filesystem::exists(f.state / "Trash/files/Gone"));
}

// A configuration stored before folders were compared by identity may hold
// two records on one folder (spelled apart), or one inside another's: the
// Trash never takes a folder another project still has.
TEST(QMDaemonServiceTests, AFolderAnotherProjectStillHasIsNeverTrashed) {
    ServiceFixture f;
    auto shared = projectAt(f.state / "projects/Shared");
    qmtest::writeFile(shared.path / "Package.swift", "// manifest");
    auto twin = projectAt(f.state / "projects/Shared");
    twin.name = "Twin";
    twin.path = f.state.path().string() + "/projects//./Shared/";
    auto outer = projectAt(f.state / "projects/Outer");
    qmtest::writeFile(outer.path / "Package.swift", "// manifest");
    auto inner = projectAt(f.state / "projects/Outer/Packages/Inner");
    inner.name = "Inner";
    qmtest::writeFile(inner.path / "Package.swift", "// manifest");
    QMProjectConfiguration configuration;
    configuration.projects = {shared, twin, outer, inner};
    f.start(configuration);

    struct Case {
        QMProject removed;
        std::string said;
    };
    for (const auto& c : std::vector<Case>{{shared, "is also the folder of the project Twin"},
                                           {outer, "holds the folder of the project Inner"}}) {
        const auto failure = f.failureText(QMDaemonCommand::removeProject(c.removed.id, false, true));
        EXPECT_NE(failure.find(c.said), std::string::npos) << failure;
        EXPECT_NE(failure.find("Nothing was removed"), std::string::npos) << failure;
        EXPECT_EQ(f.configuration().projects.size(), 4u);
        EXPECT_TRUE(std::filesystem::exists(c.removed.path / "Package.swift"));
    }
    EXPECT_FALSE(std::filesystem::exists(f.state / "Trash/files"));

    // Without the Trash the record goes and the folder stays; once no other
    // project has it, the folder goes to the Trash too.
    EXPECT_EQ(f.failureText(QMDaemonCommand::removeProject(shared.id, false, false)), "");
    EXPECT_EQ(f.failureText(QMDaemonCommand::removeProject(twin.id, false, true)), "");
    EXPECT_EQ(qmtest::readFile(f.state / "Trash/files/Shared/Package.swift"), "// manifest");
    EXPECT_TRUE(std::filesystem::exists(inner.path / "Package.swift"));
}

TEST(QMDaemonServiceTests, RelocatingStopsTheServerAndCleaningReturnsTheBytesFreed) {
    ServiceFixture f;
    auto project = projectAt(f.state / "projects/Blog");
    qmtest::writeFile(project.path / "Package.swift", "// manifest");
    auto copy = f.state / "moved/Blog2";
    qmtest::writeFile(copy / "Package.swift", "// manifest");
    QMProjectConfiguration configuration;
    configuration.projects = {project};
    f.start(configuration);

    // Cleaning: a running server is stopped only when asked.
    runServer(f, project.id);
    EXPECT_EQ(f.failureText(QMDaemonCommand::cleanBuildFolder(project.id, QMBuildFolderDepth::clean, false)),
              "The server is running. Stop it before cleaning its build folder.");
    qmtest::writeFile(project.path / ".build/debug/App", std::string(64 * 1024, 'x'));
    qmtest::writeFile(project.path / ".build/checkouts/vapor/Package.swift", "// dependency");
    auto cleaned = f.send(QMDaemonCommand::cleanBuildFolder(project.id, QMBuildFolderDepth::clean, true));
    EXPECT_GE(std::get<QMDaemonResult::BuildFolderCleaned>(cleaned.value).freedBytes, 64 * 1024);
    EXPECT_FALSE(std::filesystem::exists(project.path / ".build/debug"));
    EXPECT_TRUE(std::filesystem::exists(project.path / ".build/checkouts/vapor/Package.swift"));
    auto server = std::get<QMDaemonResult::Server>(f.send(QMDaemonCommand::getServerStatus(project.id)).value)._0;
    EXPECT_EQ(server.status, QMServerStatus::stopped);
    EXPECT_EQ(server.port, project.port);
    auto again = f.send(QMDaemonCommand::cleanBuildFolder(project.id, QMBuildFolderDepth::reset, false));
    EXPECT_GT(std::get<QMDaemonResult::BuildFolderCleaned>(again.value).freedBytes, 0);
    auto empty = f.send(QMDaemonCommand::cleanBuildFolder(project.id, QMBuildFolderDepth::reset, false));
    EXPECT_EQ(std::get<QMDaemonResult::BuildFolderCleaned>(empty.value).freedBytes, 0);

    // Relocating a running project stops what ran from the old folder, says
    // so (no process id or start time of that run is left), and runs it again
    // from the new folder.
    runServer(f, project.id);
    auto stopsBefore = f.processes->stopCount();
    auto runsBefore = f.processes->runCount();
    auto relocated = f.send(QMDaemonCommand::relocateProject(project.id, copy.string()));
    auto record = std::get<QMDaemonResult::Project>(relocated.value)._0;
    EXPECT_EQ(record.path, copy);
    EXPECT_EQ(record.name, "Blog2");
    EXPECT_GT(f.processes->stopCount(), stopsBefore);
    EXPECT_EQ(f.configuration().projects[0].path, copy);
    auto told = f.eventsUntil([](const QMEvent& e) { return isServer(e, QMServerStatus::stopped); });
    const auto& stopped = std::get<QMEvent::ServerChanged>(told.back().value)._0;
    EXPECT_FALSE(stopped.pid);
    EXPECT_FALSE(stopped.startedAt);
    f.eventsUntil([](const QMEvent& e) { return isServer(e, QMServerStatus::building); });
    ASSERT_EQ(f.processes->runCount(), runsBefore + 1);
    EXPECT_EQ(f.processes->lastRun().folder, copy);
    writeAll(f.processes->lastRun().output, "[ NOTICE ] Server started on http://127.0.0.1:8080\n");
    f.eventsUntil([](const QMEvent& e) { return isServer(e, QMServerStatus::running); });
    EXPECT_NE(f.failureText(QMDaemonCommand::relocateProject(project.id, (f.state / "nowhere").string())), "");
}

// --- Background loops

namespace {

// A volume watch that fires when the test says so.
struct ManualVolumeWatcher : QMVolumeWatcher {
    std::shared_ptr<std::function<void()>> slot;
    explicit ManualVolumeWatcher(std::shared_ptr<std::function<void()>> slot) : slot(std::move(slot)) {}
    bool start(Handler handler) override {
        *slot = std::move(handler);
        return true;
    }
    void stop() override {}
};

}  // namespace

TEST(QMDaemonServiceTests, AVolumeEventStopsOnlyTheServersWhoseFolderIsGone) {
    ServiceFixture f;  // first: the settings suite is the one of its state folder
    MailSettings settings;
    QMDefaults::store().set(QMPreferenceStore::Value(false), "qm.mailEnabled");
    QMDefaults::store().set(QMPreferenceStore::Value(false), "qm.updateCheckEnabled");
    auto gone = projectAt(f.state / "projects/Gone", 8201);
    auto kept = projectAt(f.state / "projects/Kept", 8202);
    QMProjectConfiguration configuration;
    configuration.projects = {gone, kept};
    auto o = f.options();
    auto fire = std::make_shared<std::function<void()>>();
    o.volumeWatcher = [fire] { return std::make_unique<ManualVolumeWatcher>(fire); };
    o.volumeRecheckDelay = std::chrono::milliseconds(50);
    o.configuration = configuration;
    o.persistence = std::make_shared<QMPersistenceService>(f.state / "scratch/config.json");
    f.start(std::move(o));
    qm::runBlocking(f.io.get_executor(), f.service->bootstrap());
    runServer(f, gone.id);
    runServer(f, kept.id);
    ASSERT_TRUE(*fire);

    // Deleting a folder alone changes nothing: only volume events start a look.
    std::filesystem::remove_all(gone.path);
    f.drainEvents();
    (*fire)();
    auto events = f.eventsUntil([](const QMEvent& e) { return isServer(e, QMServerStatus::stopped); });
    EXPECT_EQ(loggedLines(events), std::vector<std::string>{"[Server stopped: the project folder is missing]"});
    auto stopped = std::get<QMEvent::ServerChanged>(events.back().value)._0;
    EXPECT_EQ(stopped.id, gone.id);
    EXPECT_EQ(stopped.port, 8201);
    EXPECT_FALSE(stopped.pid);
    EXPECT_FALSE(stopped.errorMessage);
    // The second look and later events find nothing more to stop.
    (*fire)();
    auto later = f.drainEvents();
    EXPECT_TRUE(later.empty()) << later.size();
    auto keptServer = std::get<QMDaemonResult::Server>(f.send(QMDaemonCommand::getServerStatus(kept.id)).value)._0;
    EXPECT_EQ(keptServer.status, QMServerStatus::running);
}

TEST(QMDaemonServiceTests, TheUpdateCheckLoopRecordsEligibleProjectsAndAnnouncesTheMapOnce) {
    ServiceFixture f;  // first: the settings suite is the one of its state folder
    MailSettings settings;
    QMDefaults::store().set(QMPreferenceStore::Value(false), "qm.mailEnabled");
    std::filesystem::create_directories(f.state / "toolchains/standin/usr/bin");
    std::filesystem::create_symlink(qmtest::binaryDir() / "tests/fixtures/swift-toolchain/swift",
                                    f.state / "toolchains/standin/usr/bin/swift");
    qmtest::ScopedEnv changes("STANDIN_SWIFT_PACKAGE_CHANGES", "~ vapor 4.89.0 -> vapor 4.99.3");

    auto built = projectAt(f.state / "projects/Built");
    built.swiftVersion = "5.10.1";
    qmtest::writeFile(built.path / "Package.swift",
                      "// swift-tools-version:5.9\n.package(url: \"https://github.com/vapor/vapor.git\", from: \"4.89.0\")\n");
    qmtest::writeFile(built.path / "Package.resolved",
                      R"({"pins":[{"identity":"vapor","state":{"version":"4.89.0"}}],"version":3})");
    qmtest::writeFile(built.path / ".build/workspace-state.json", "{}");
    auto neverBuilt = projectAt(f.state / "projects/Fresh");
    qmtest::writeFile(neverBuilt.path / "Package.resolved", R"({"pins":[],"version":3})");
    QMUpdateCheck earlier;
    earlier.checkedAt = QMDate(std::chrono::seconds(1000));
    QMUpdateCheckStore(f.state / "package-updates.json").record(earlier, neverBuilt.id);

    auto o = f.options();
    QMProjectConfiguration configuration;
    configuration.projects = {built, neverBuilt};
    o.configuration = configuration;
    o.persistence = std::make_shared<QMPersistenceService>(f.state / "scratch/config.json");
    o.updateChecksFile = f.state / "package-updates.json";
    QMToolchainService::Locations locations;
    locations.defaultSwift = f.state / "no-default/swift";
    locations.toolchainFolders = {f.state / "toolchains"};
    o.toolchainLocations = locations;
    const QMDate fixed = QMDate(std::chrono::seconds(1'800'000'000));
    o.clock = [fixed] { return fixed; };
    o.schedulePollInterval = std::chrono::milliseconds(100);
    f.start(std::move(o));
    qm::runBlocking(f.io.get_executor(), f.service->bootstrap());

    auto events = f.eventsUntil(
        [](const QMEvent& e) { return std::holds_alternative<QMEvent::UpdateChecksChanged>(e.value); });
    auto map = std::get<QMEvent::UpdateChecksChanged>(events.back().value)._0;
    ASSERT_EQ(map.size(), 2u);  // the whole stored map, the earlier result included
    ASSERT_EQ(map.at(built.id).updates.size(), 1u);
    EXPECT_EQ(map.at(built.id).updates[0].to, "4.99.3");
    EXPECT_EQ(map.at(neverBuilt.id), earlier);
    EXPECT_EQ(QMUpdateCheckStore(f.state / "package-updates.json").load(), map);
    auto lastRun = QMDefaults::store().object("qm.updateCheckLastRun");
    ASSERT_TRUE(lastRun && lastRun->is_number());
    EXPECT_DOUBLE_EQ(lastRun->get<double>(), 1'800'000'000.0);

    // Later looks find the schedule not due: one event only.
    std::this_thread::sleep_for(400ms);
    auto later = f.drainEvents();
    EXPECT_EQ(std::count_if(later.begin(), later.end(),
                            [](const QMEvent& e) { return std::holds_alternative<QMEvent::UpdateChecksChanged>(e.value); }),
              0);
}

TEST(QMDaemonServiceTests, AScheduledBackupRunIsStampedWhenItEndsAndLogsItsCountsOnce) {
    ServiceFixture f;  // first: the settings suite is the one of its state folder
    MailSettings settings;
    auto& defaults = QMDefaults::store();
    defaults.set(QMPreferenceStore::Value(false), "qm.mailEnabled");
    defaults.set(QMPreferenceStore::Value(false), "qm.updateCheckEnabled");
    defaults.set(QMPreferenceStore::Value(true), "qm.backupEnabled");
    // Two PostgreSQL databases of an engine that is not installed here: both dumps fail.
    QMProjectConfiguration configuration;
    for (auto name : {"blog", "shop"}) {
        QMDatabase database;
        database.id = QMUUID::random();
        database.name = name;
        database.type = QMDatabaseType::postgresql;
        database.port = 5432;
        configuration.databases.push_back(database);
    }
    QMDatabase file;
    file.id = QMUUID::random();
    file.name = "notes";
    file.type = QMDatabaseType::sqlite;
    configuration.databases.push_back(file);
    auto o = f.options();
    o.configuration = configuration;
    o.persistence = std::make_shared<QMPersistenceService>(f.state / "scratch/config.json");
    const QMDate fixed = QMDate(std::chrono::seconds(1'800'000'000));
    o.clock = [fixed] { return fixed; };
    o.schedulePollInterval = std::chrono::milliseconds(100);
    // A last run stamped by a clock 400 days ahead: due all the same.
    defaults.set(QMPreferenceStore::Value(1'800'000'000.0 + 400 * 86400.0), "qm.backupLastRun");
    // What the stamp says while the run is under way (as a kill would leave it).
    std::optional<nlohmann::json> stampDuringRun;
    o.log = [&f, &stampDuringRun, &defaults](std::string_view line) {
        std::lock_guard lock(f.logMutex);
        if (f.logLines.empty()) stampDuringRun = defaults.object("qm.backupLastRun").value_or(nullptr);
        f.logLines.emplace_back(line);
    };
    f.start(std::move(o));
    qm::runBlocking(f.io.get_executor(), f.service->bootstrap());

    auto backupLines = [&] {
        std::lock_guard lock(f.logMutex);
        std::vector<std::string> lines;
        for (const auto& line : f.logLines)
            if (line.find("scheduled backup") != std::string::npos) lines.push_back(line);
        return lines;
    };
    const auto counted = [&] {
        auto lines = backupLines();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.find("succeeded") != std::string::npos; });
    };
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         counted() == 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    // Later looks within the interval run nothing.
    std::this_thread::sleep_for(500ms);
    // Each failure says why; the counts come once, last.
    const auto lines = backupLines();
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("scheduled backup couldn't start PostgreSQL \u2014 ")) << lines[0];
    const std::string missing =
        " failed \u2014 The pg_dump tool isn't available yet. Start the database once so Quillmere installs its engine.";
    EXPECT_EQ(lines[1], "scheduled backup of blog (PostgreSQL)" + missing);
    EXPECT_EQ(lines[2], "scheduled backup of shop (PostgreSQL)" + missing);
    EXPECT_EQ(lines[3], "scheduled backup \u2014 0 succeeded, 2 failed");
    auto lastRun = defaults.object("qm.backupLastRun");
    ASSERT_TRUE(lastRun && lastRun->is_number());
    EXPECT_DOUBLE_EQ(lastRun->get<double>(), 1'800'000'000.0);
    // Until the run ended, the last run was the one before it: a run cut short is no run.
    std::lock_guard lock(f.logMutex);
    ASSERT_TRUE(stampDuringRun);
    EXPECT_DOUBLE_EQ(stampDuringRun->get<double>(), 1'800'000'000.0 + 400 * 86400.0);
}

TEST(QMDaemonServiceTests, AServiceWithoutSchedulesLeavesDueBackupsAndChecksAlone) {
    ServiceFixture f;  // first: the settings suite is the one of its state folder
    MailSettings settings;
    auto& defaults = QMDefaults::store();
    defaults.set(QMPreferenceStore::Value(false), "qm.mailEnabled");
    defaults.set(QMPreferenceStore::Value(true), "qm.backupEnabled");
    QMProjectConfiguration configuration;
    QMDatabase database;
    database.id = QMUUID::random();
    database.name = "blog";
    database.type = QMDatabaseType::postgresql;
    configuration.databases.push_back(database);
    auto o = f.options();
    o.configuration = configuration;
    o.persistence = std::make_shared<QMPersistenceService>(f.state / "scratch/config.json");
    o.schedulePollInterval = std::chrono::milliseconds(50);
    o.runsSchedules = false;
    f.start(std::move(o));
    qm::runBlocking(f.io.get_executor(), f.service->bootstrap());
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(defaults.object("qm.backupLastRun"));
    EXPECT_FALSE(defaults.object("qm.updateCheckLastRun"));
    std::lock_guard lock(f.logMutex);
    for (const auto& line : f.logLines) EXPECT_EQ(line.find("scheduled"), std::string::npos) << line;
}

TEST(QMDaemonServiceTests, StoredDatabaseStatusesFollowTheEnginesExceptErrorsAndSQLite) {
    ServiceFixture f;  // first: the settings suite is the one of its state folder
    MailSettings settings;
    QMDefaults::store().set(QMPreferenceStore::Value(false), "qm.mailEnabled");
    QMDefaults::store().set(QMPreferenceStore::Value(false), "qm.updateCheckEnabled");
    // No engine runs here: every engine reads stopped.
    auto record = [](std::string name, QMDatabaseType type, QMDatabaseStatus status) {
        QMDatabase database;
        database.id = QMUUID::random();
        database.name = std::move(name);
        database.type = type;
        database.status = status;
        return database;
    };
    auto starting = record("blog", QMDatabaseType::postgresql, QMDatabaseStatus::starting);
    auto failed = record("shop", QMDatabaseType::mysql, QMDatabaseStatus::error);
    failed.errorMessage = "The engine could not start.";
    auto file = record("notes", QMDatabaseType::sqlite, QMDatabaseStatus::running);
    QMProjectConfiguration configuration;
    configuration.databases = {starting, failed, file};
    auto o = f.options();
    o.configuration = configuration;
    o.persistence = std::make_shared<QMPersistenceService>(f.state / "scratch/config.json");
    o.statusReconciliationInterval = std::chrono::milliseconds(100);
    f.start(std::move(o));
    qm::runBlocking(f.io.get_executor(), f.service->bootstrap());

    auto events = f.eventsUntil([](const QMEvent& e) { return std::holds_alternative<QMEvent::DatabaseChanged>(e.value); });
    auto changed = std::get<QMEvent::DatabaseChanged>(events.back().value)._0;
    EXPECT_EQ(changed.id, starting.id);
    EXPECT_EQ(changed.status, QMDatabaseStatus::stopped);
    // Later passes find nothing to change.
    std::this_thread::sleep_for(400ms);
    auto later = f.drainEvents();
    EXPECT_EQ(std::count_if(later.begin(), later.end(),
                            [](const QMEvent& e) { return std::holds_alternative<QMEvent::DatabaseChanged>(e.value); }),
              0);
    auto stored = f.configuration().databases;
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].status, QMDatabaseStatus::stopped);
    EXPECT_EQ(stored[1], failed);
    EXPECT_EQ(stored[2], file);
    EXPECT_EQ(QMPersistenceService(f.state / "scratch/config.json").load().databases, stored);
}

namespace {

// Sends a command from a thread of its own; the answer's failure text once joined.
class CommandInFlight {
public:
    CommandInFlight(ServiceFixture& f, QMDaemonCommand command)
        : thread_([&f, command, this] { failure_ = f.failureText(command); }) {}
    std::string failureText() {
        if (thread_.joinable()) thread_.join();
        return failure_;
    }
    ~CommandInFlight() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::string failure_;
    std::thread thread_;
};

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace

TEST(QMDaemonServiceTests, AProjectRemovedWhileItsServerLaunchesLeavesNoServerRunning) {
    ServiceFixture f;
    auto project = projectAt(f.state / "app", 8131);
    QMProjectConfiguration configuration;
    configuration.projects = {project};
    f.start(configuration);

    f.processes->holdLaunches = true;
    CommandInFlight start(f, QMDaemonCommand::startServer(project.id));
    ASSERT_TRUE(eventually([&] { return f.processes->launching == 1; }));
    EXPECT_EQ(f.failureText(QMDaemonCommand::removeProject(project.id, false, false)), "");
    f.processes->holdLaunches = false;

    EXPECT_EQ(start.failureText(), QMDaemonError::projectNotFound(project.id.uuidString()).what());
    EXPECT_EQ(f.processes->runCount(), 1u);
    EXPECT_TRUE(f.processes->stoppedAfterLastLaunch(project.id));
}

// A removal while the server restarts: the restart's stop ends first and its
// new server comes up while the removal still waits for its own stop, which
// ended only the old one. The removal ends the new one too.
TEST(QMDaemonServiceTests, AProjectRemovedWhileItsServerRestartsLeavesNoServerRunning) {
    ServiceFixture f;
    auto project = projectAt(f.state / "app", 8137);
    QMProjectConfiguration configuration;
    configuration.projects = {project};
    f.start(configuration);
    runServer(f, project.id);
    ASSERT_EQ(f.processes->runCount(), 1u);

    auto& processes = *f.processes;
    processes.stopsAllowed = processes.stopsBegun.load();
    CommandInFlight restart(f, QMDaemonCommand::restartServer(project.id));
    ASSERT_TRUE(eventually([&] { return processes.stopsWaiting == 1; }));
    CommandInFlight removal(f, QMDaemonCommand::removeProject(project.id, false, false));
    ASSERT_TRUE(eventually([&] { return processes.stopsWaiting == 2; }));

    // The restart's stop ends, and its server is launched.
    ++processes.stopsAllowed;
    EXPECT_EQ(restart.failureText(), "");
    ASSERT_EQ(processes.runCount(), 2u);
    EXPECT_FALSE(processes.stoppedAfterLastLaunch(project.id));

    processes.stopsAllowed = std::numeric_limits<int>::max();
    EXPECT_EQ(removal.failureText(), "");
    EXPECT_TRUE(processes.stoppedAfterLastLaunch(project.id));
    EXPECT_TRUE(f.configuration().projects.empty());
}

namespace {

// The processes whose working folder lies in `folder`: what a project's
// server leaves running there.
std::vector<pid_t> processesWorkingIn(const std::filesystem::path& folder) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code unreadable;
        const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", unreadable);
        if (unreadable) continue;
        const auto relative = cwd.lexically_relative(folder);
        if (!relative.empty() && *relative.begin() != "..") found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return found;
}

}  // namespace

// The real process manager and the stand-in toolchain: a project removed
// while its server restarts (asked for, or after a rename) leaves nothing
// running in its folder or on its port once both commands have answered.
TEST(QMDaemonServiceTests, AProjectRemovedWhileItsRealServerRestartsLeavesNothingRunning) {
    ServiceFixture f;
    std::filesystem::create_directories(f.state / "toolchains/standin/usr/bin");
    std::filesystem::create_symlink(qmtest::binaryDir() / "tests/fixtures/swift-toolchain/swift",
                                    f.state / "toolchains/standin/usr/bin/swift");
    // Builds last a while: a removal may find the new server building.
    qmtest::ScopedEnv slowBuilds("STANDIN_SWIFT_BUILD_DELAY_MS", "30");

    enum class Trigger { restartThenRemoveAtOnce, removeOnceTheRestartLaunched, renameThenRemoveAtOnce };
    struct Case {
        const char* title;
        Trigger trigger;
        QMProject project;
    };
    std::vector<Case> cases = {
        {"removed as the restart is asked for", Trigger::restartThenRemoveAtOnce, {}},
        {"removed once the restart launched its new server", Trigger::removeOnceTheRestartLaunched, {}},
        {"removed as a rename restarts the server", Trigger::renameThenRemoveAtOnce, {}},
    };
    QMProjectConfiguration configuration;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto folder = f.state / "projects" / ("app" + std::to_string(i));
        std::filesystem::create_directories(folder.parent_path());
        std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder,
                              std::filesystem::copy_options::recursive);
        cases[i].project = projectAt(folder, qmtest::freeTCPPort());
        cases[i].project.swiftVersion = "5.10.1";
        configuration.projects.push_back(cases[i].project);
    }
    auto o = f.options();
    o.processManager = nullptr;  // the daemon's own, with its ledger in the state folder
    o.configuration = configuration;
    o.persistence = std::make_shared<QMPersistenceService>(f.state / "scratch/config.json");
    QMToolchainService::Locations locations;
    locations.defaultSwift = f.state / "no-default/swift";
    locations.toolchainFolders = {f.state / "toolchains"};
    o.toolchainLocations = locations;
    f.start(std::move(o));

    const auto status = [&](const QMUUID& id) {
        auto result = f.send(QMDaemonCommand::getServerStatus(id));
        return std::get<QMDaemonResult::Server>(result.value)._0;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const auto& project = c.project;
        ASSERT_EQ(f.failureText(QMDaemonCommand::startServer(project.id)), "");
        ASSERT_TRUE(eventually([&] { return status(project.id).status == QMServerStatus::running; }));
        const auto firstRun = status(project.id).pid;
        ASSERT_TRUE(firstRun);

        std::unique_ptr<CommandInFlight> restart;
        if (c.trigger == Trigger::renameThenRemoveAtOnce) {
            ASSERT_EQ(f.failureText(QMDaemonCommand::renameProject(project.id, std::string("renamed-") + project.name)),
                      "");
        } else {
            restart = std::make_unique<CommandInFlight>(f, QMDaemonCommand::restartServer(project.id));
        }
        if (c.trigger == Trigger::removeOnceTheRestartLaunched) {
            ASSERT_TRUE(eventually([&] {
                const auto now = status(project.id);
                return now.pid && now.pid != firstRun;
            }));
        }
        EXPECT_EQ(f.failureText(QMDaemonCommand::removeProject(project.id, false, false)), "");
        if (restart) restart->failureText();  // answered, whatever it says
        // A start that was under way when the removal answered ends what it
        // launched before it ends.
        ASSERT_TRUE(eventually([&] { return f.startsUnderWay() == 0; }));

        EXPECT_TRUE(processesWorkingIn(project.path).empty());
        EXPECT_TRUE(processesWorkingIn(project.path.parent_path() / ("renamed-" + project.name)).empty());
        EXPECT_FALSE(QMPortScanner::hasListener(static_cast<int>(project.port)));
    }
    EXPECT_TRUE(f.configuration().projects.empty());
}

TEST(QMDaemonServiceTests, StartsOfOneProjectRunOneAfterAnotherAndAStopEndsAStartUnderWay) {
    ServiceFixture f;
    auto project = projectAt(f.state / "app", 8132);
    QMProjectConfiguration configuration;
    configuration.projects = {project};
    f.start(configuration);

    f.processes->holdLaunches = true;
    {
        std::vector<std::unique_ptr<CommandInFlight>> starts;
        for (int i = 0; i < 3; ++i)
            starts.push_back(std::make_unique<CommandInFlight>(f, QMDaemonCommand::startServer(project.id)));
        ASSERT_TRUE(eventually([&] { return f.processes->launching >= 1; }));
        // The others have begun: they wait for the first one.
        ASSERT_TRUE(eventually([&] { return f.startsUnderWay() == 3; }));
        f.processes->holdLaunches = false;
        for (auto& start : starts) EXPECT_EQ(start->failureText(), "");
    }
    EXPECT_EQ(f.processes->mostLaunchingAtOnce, 1);
    // The first start, and the newest one that superseded the start between them.
    EXPECT_EQ(f.processes->runCount(), 2u);

    // A stop while a start launches: the server it launched is stopped again.
    f.processes->holdLaunches = true;
    CommandInFlight start(f, QMDaemonCommand::startServer(project.id));
    ASSERT_TRUE(eventually([&] { return f.processes->launching == 1; }));
    EXPECT_EQ(f.failureText(QMDaemonCommand::stopServer(project.id)), "");
    f.processes->holdLaunches = false;
    EXPECT_EQ(start.failureText(), "");
    EXPECT_TRUE(f.processes->stoppedAfterLastLaunch(project.id));
}

// A shutdown while a start launches (asked for as the daemon asks once it is
// told to shut down): it ends only after the launch has ended and what it
// launched is stopped; starts asked for afterwards are refused.
TEST(QMDaemonServiceTests, AShutdownWaitsForALaunchUnderWayAndStopsWhatItLaunched) {
    ServiceFixture f;
    auto project = projectAt(f.state / "app", 8136);
    QMProjectConfiguration configuration;
    configuration.projects = {project};
    f.start(configuration);

    f.processes->holdLaunches = true;
    CommandInFlight start(f, QMDaemonCommand::startServer(project.id));
    ASSERT_TRUE(eventually([&] { return f.processes->launching == 1; }));
    f.service->stopBootstrap();
    std::size_t launchedWhenDone = 0;
    bool stoppedWhenDone = false;
    std::thread shutdown([&] {
        qm::runBlocking(f.io.get_executor(), f.service->shutdown());
        launchedWhenDone = f.processes->runCount();
        stoppedWhenDone = f.processes->stoppedAfterLastLaunch(project.id);
    });
    f.processes->holdLaunches = false;
    shutdown.join();
    EXPECT_EQ(launchedWhenDone, 1u);
    EXPECT_TRUE(stoppedWhenDone);
    EXPECT_EQ(start.failureText(), "The daemon is shutting down.");
    EXPECT_EQ(f.failureText(QMDaemonCommand::startServer(project.id)), "The daemon is shutting down.");
    EXPECT_EQ(f.processes->runCount(), 1u);
}

TEST(QMDaemonServiceTests, ARemovedProjectsNameIsNeitherRoutedNorInTheCertificate) {
    ServiceFixture f;
    auto gone = projectAt(f.state / "gone", 8133);
    gone.domain = QMDomain{QMUUID::random(), "gone.test", 8133, true};
    auto kept = projectAt(f.state / "kept", 8134);
    kept.domain = QMDomain{QMUUID::random(), "kept.test", 8134, true};
    QMProjectConfiguration configuration;
    configuration.projects = {gone, kept};
    f.start(configuration);
    qm::runBlocking(f.io.get_executor(), f.service->bootstrap());
    ASSERT_TRUE(f.service->proxy()->isTLSRunning());

    // curl's exit status: 0 once the certificate is good for the name (the page
    // itself may be the proxy's own), 60 when the certificate does not name it.
    auto curl = [&](const std::string& host) {
        auto port = std::to_string(f.service->proxy()->tlsPort());
        return QMSubprocess::runSynchronously(
                   "/usr/bin/curl",
                   {"-sS", "-o", "/dev/null", "--max-time", "10", "--cacert", (QMSupportDirectory::url() / "ssl/ca.pem").string(),
                    "--resolve", host + ":" + port + ":127.0.0.1", "https://" + host + ":" + port + "/"},
                   std::nullopt, {}, true, 20)
            .status;
    };
    ASSERT_EQ(curl("gone.test"), 0);

    EXPECT_EQ(f.failureText(QMDaemonCommand::removeProject(gone.id, false, false)), "");
    EXPECT_FALSE(f.service->proxy()->route("gone.test"));
    EXPECT_TRUE(f.service->proxy()->route("kept.test"));
    EXPECT_EQ(curl("kept.test"), 0);
    EXPECT_EQ(curl("gone.test"), 60);

}

// Stopping the proxy takes its HTTPS listener down too; starting it brings
// both back, with the certificate of the current domains.
TEST(QMDaemonServiceTests, HTTPSComesBackWhenTheProxyIsStartedAgain) {
    ServiceFixture f;
    auto project = projectAt(f.state / "secure", 8135);
    project.domain = QMDomain{QMUUID::random(), "secure.test", 8135, true};
    QMProjectConfiguration configuration;
    configuration.projects = {project};
    f.start(configuration);
    qm::runBlocking(f.io.get_executor(), f.service->bootstrap());
    ASSERT_TRUE(f.service->proxy()->isTLSRunning());

    EXPECT_EQ(f.failureText(QMDaemonCommand::stopProxy()), "");
    EXPECT_FALSE(f.service->proxy()->isTLSRunning());
    EXPECT_EQ(f.failureText(QMDaemonCommand::startProxy()), "");
    EXPECT_TRUE(f.service->proxy()->isRunning());
    EXPECT_TRUE(f.service->proxy()->isTLSRunning());
    auto health = std::get<QMDaemonResult::Health>(f.send(QMDaemonCommand::health()).value)._0;
    EXPECT_TRUE(health.proxyRunning);
}

TEST(QMDaemonServiceTests, AProxyThatCannotStartIsLoggedAndShownInTheHealthReport) {
    ServiceFixture f;
    auto options = f.options();
    const auto port = options.proxyPorts->http;
    // Another socket listens on the proxy's port.
    boost::asio::ip::tcp::acceptor holder(f.io, {boost::asio::ip::address_v4::loopback(), port});
    f.start(std::move(options));
    qm::runBlocking(f.io.get_executor(), f.service->bootstrap());
    ASSERT_FALSE(f.service->proxy()->isRunning());

    const std::string cause = "the proxy couldn\u2019t start on port " + std::to_string(port) + ": Address already in use";
    {
        std::lock_guard lock(f.logMutex);
        EXPECT_NE(std::find(f.logLines.begin(), f.logLines.end(),
                            "proxy couldn't start on port " + std::to_string(port) + " \u2014 Address already in use"),
                  f.logLines.end());
    }
    auto health = std::get<QMDaemonResult::Health>(f.send(QMDaemonCommand::health()).value)._0;
    EXPECT_FALSE(health.proxyRunning);
    EXPECT_EQ(health.warnings, std::vector<std::string>{cause});
    // The command names the cause too, in the error's own words.
    EXPECT_EQ(f.failureText(QMDaemonCommand::startProxy()), cause);

    holder.close();
    EXPECT_EQ(f.failureText(QMDaemonCommand::startProxy()), "");
    health = std::get<QMDaemonResult::Health>(f.send(QMDaemonCommand::health()).value)._0;
    EXPECT_TRUE(health.proxyRunning);
    EXPECT_TRUE(health.warnings.empty());
}

namespace {

// Runs no script: answers as a script that failed at one step would, run
// after the prompt or, as root, without one.
class FailingRoutingRunner : public QMPrivilegedRunner {
public:
    explicit FailingRoutingRunner(bool prompted = true) : prompted_(prompted) {}
    QMPrivilegedRun run(const std::string&) override {
        QMPrivilegedRun run;
        run.prompted = prompted_;
        run.status = 1;
        run.output = "Failed to restart systemd-resolved.service: Unit not found.\n"
                     "quillmere-routing: restarting systemd-resolved failed (exit status 1)\n";
        return run;
    }

private:
    bool prompted_;
};

}  // namespace

TEST(QMDaemonServiceTests, RoutingThatFailsPartWayIsLoggedAndAnsweredWithItsCause) {
    ServiceFixture f;
    auto options = f.options();
    options.routing.runner = std::make_shared<FailingRoutingRunner>();
    f.start(std::move(options));

    const std::string cause = "restarting systemd-resolved failed (exit status 1): Failed to restart "
                              "systemd-resolved.service: Unit not found.";
    // One full stop between the program's message and the sentence after it.
    EXPECT_EQ(f.failureText(QMDaemonCommand::enableTestRouting()),
              ".test routing couldn't be enabled: restarting systemd-resolved failed (exit status 1): Failed to "
              "restart systemd-resolved.service: Unit not found. Nothing was left changed.");
    std::lock_guard lock(f.logMutex);
    EXPECT_NE(std::find(f.logLines.begin(), f.logLines.end(),
                        ".test routing couldn't be enabled: " + cause + " \u2014 the changes were undone"),
              f.logLines.end());
}

// Run as root, the script asked nobody: the answer says so.
TEST(QMDaemonServiceTests, RoutingThatFailedWithoutAPromptSaysItRanAsRoot) {
    ServiceFixture f;
    auto options = f.options();
    options.routing.runner = std::make_shared<FailingRoutingRunner>(false);
    f.start(std::move(options));
    EXPECT_EQ(f.failureText(QMDaemonCommand::enableTestRouting()),
              ".test routing couldn't be enabled (it ran as root, without a prompt): restarting systemd-resolved "
              "failed (exit status 1): Failed to restart systemd-resolved.service: Unit not found. Nothing was left "
              "changed.");
}

namespace {

// Runs no script: answers as a prompt that was dismissed, refused, or couldn't
// be shown.
class PromptRunner : public QMPrivilegedRunner {
public:
    PromptRunner(QMPrivilegedRun::Outcome outcome, std::string problem)
        : outcome_(outcome), problem_(std::move(problem)) {}
    QMPrivilegedRun run(const std::string&) override {
        QMPrivilegedRun run;
        run.outcome = outcome_;
        run.status = 127;
        run.problem = problem_;
        return run;
    }

private:
    QMPrivilegedRun::Outcome outcome_;
    std::string problem_;
};

}  // namespace

// A dismissed prompt is refused permission; a refusal and a prompt that couldn't
// be shown each say what happened, never taken for a cancel.
TEST(QMDaemonServiceTests, ACancelledRoutingPromptIsToldApartFromARefusalAndAMissingPrompt) {
    using Outcome = QMPrivilegedRun::Outcome;
    const std::string missing = "pkexec couldn't be started (/usr/bin/pkexec: No such file or directory). Install "
                                "polkit's pkexec (the Debian package pkexec), then try again.";
    const struct {
        Outcome outcome;
        std::string problem;
        QMDaemonError error;
    } cases[] = {
        {Outcome::cancelled, "", QMDaemonError::insufficientPermissions()},
        {Outcome::noPrompt, missing,
         QMDaemonError::requiresInteractiveSession(
             "Enabling .test routing needs an administrator prompt, which couldn't be shown: " + missing)},
        {Outcome::refused, "Error executing command as another user: Not authorized",
         QMDaemonError::operationFailed(".test routing wasn't enabled: your account wasn't given administrator rights "
                                        "(Error executing command as another user: Not authorized). Nothing was "
                                        "changed.")},
    };
    for (const auto& c : cases) {
        ServiceFixture f;
        auto options = f.options();
        options.routing.runner = std::make_shared<PromptRunner>(c.outcome, c.problem);
        f.start(std::move(options));
        EXPECT_EQ(f.failureText(QMDaemonCommand::enableTestRouting()), std::string(c.error.what()));
    }
}

namespace {
// Starts the service with its proxy, and routes app.test to `backend` as the
// project `projectID`'s server; the events until then are taken.
void routeAppThroughTheProxy(ServiceFixture& f, const qmtest::TestBackend& backend, const QMUUID& projectID) {
    f.start(QMProjectConfiguration{});
    qm::runBlocking(f.io.get_executor(), f.service->bootstrap());
    ASSERT_TRUE(f.service->proxy()->isRunning());
    f.service->proxy()->register_("app.test", backend.port(), projectID);
    f.drainEvents();
}
}  // namespace

// Proxied requests become `requestLogged` events only while someone subscribed to
// the logs; a keep-alive connection opened before the subscription is logged from
// then on.
TEST(QMDaemonServiceTests, RequestsAreLoggedOnlyWhileSomeoneSubscribedToTheLogs) {
    ServiceFixture f;
    qmtest::RunningContext backendContext(1);
    qmtest::TestBackend backend(backendContext.context(), "app");
    const auto projectID = QMUUID::random();
    ASSERT_NO_FATAL_FAILURE(routeAppThroughTheProxy(f, backend, projectID));

    // As the socket server reports it: nobody subscribed.
    auto interest = f.service->eventInterest();
    interest->set(std::vector<QMEventKind>{QMEventKind::servers});
    qmtest::PlainClient client(f.service->proxy()->httpPort());
    auto expected = qmtest::TestBackend::responseFor("app");
    client.send("GET /unseen HTTP/1.1\r\nHost: app.test\r\n\r\n");
    ASSERT_EQ(client.read(expected.size()), expected);
    for (const auto& event : f.drainEvents())
        EXPECT_FALSE(std::holds_alternative<QMEvent::RequestLogged>(event.value));

    interest->set(std::vector<QMEventKind>{QMEventKind::logs});
    client.send("GET /seen HTTP/1.1\r\nHost: app.test\r\n\r\n");
    ASSERT_EQ(client.read(expected.size()), expected);
    auto events = f.eventsUntil([](const QMEvent& e) { return std::holds_alternative<QMEvent::RequestLogged>(e.value); });
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::get<QMEvent::RequestLogged>(events.back().value)._0.path, "/seen");

    // Both are kept for a window that attaches later, with their own status,
    // duration and time.
    auto kept = std::get<QMDaemonResult::RequestLog>(f.send(QMDaemonCommand::requestLog(projectID)).value)._0;
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].path, "/unseen");
    EXPECT_EQ(kept[1], std::get<QMEvent::RequestLogged>(events.back().value)._0);
    for (const auto& entry : kept) {
        EXPECT_EQ(entry.statusCode, 200);
        EXPECT_GE(entry.duration, 0.0);
        EXPECT_EQ(entry.projectID, projectID);
    }
    EXPECT_LE(kept[0].timestamp, kept[1].timestamp);
    EXPECT_TRUE(std::get<QMDaemonResult::RequestLog>(f.send(QMDaemonCommand::requestLog(QMUUID::random())).value)
                    ._0.empty());
}

// A burst of proxied requests reaches a watcher as a few events that hold every
// request once, in the order they were answered, each with the id the
// daemon's backlog gives it. While the watcher has not taken an event, the
// requests after it wait for the next one.
TEST(QMDaemonServiceTests, ABurstOfRequestsReachesTheWatcherInFewEventsHoldingEveryRequestInOrder) {
    ServiceFixture f;
    qmtest::RunningContext backendContext(1);
    qmtest::TestBackend backend(backendContext.context(), "app");
    const auto projectID = QMUUID::random();
    ASSERT_NO_FATAL_FAILURE(routeAppThroughTheProxy(f, backend, projectID));

    constexpr int burst = 300;
    qmtest::PlainClient client(f.service->proxy()->httpPort());
    const auto expected = qmtest::TestBackend::responseFor("app");
    for (int i = 0; i < burst; ++i) {
        client.send("GET /r/" + std::to_string(i) + " HTTP/1.1\r\nHost: app.test\r\n\r\n");
        ASSERT_EQ(client.read(expected.size()), expected) << i;
    }
    std::vector<QMLogEntry> received;
    int events = 0;
    f.eventsUntil([&](const QMEvent& event) {
        if (const auto* logged = std::get_if<QMEvent::RequestLogged>(&event.value)) {
            ++events;
            EXPECT_FALSE(logged->cut);
            logged->forEachEntry([&](const QMLogEntry& entry) { received.push_back(entry); });
        }
        return received.size() >= burst;
    });
    ASSERT_EQ(received.size(), static_cast<std::size_t>(burst));
    for (int i = 0; i < burst; ++i) EXPECT_EQ(received[static_cast<std::size_t>(i)].path, "/r/" + std::to_string(i));
    // The first event, one that waited until it was taken, and at most one
    // request that was still being logged then.
    EXPECT_LE(events, 3);
    const auto kept = std::get<QMDaemonResult::RequestLog>(f.send(QMDaemonCommand::requestLog(projectID)).value)._0;
    ASSERT_EQ(kept.size(), static_cast<std::size_t>(burst));
    EXPECT_EQ(kept, received);
}
