// The daemon service in this process, with a scripted process manager whose servers
// are pipes the test writes to, and network services on free ports.

#include "Daemon/Service/QMDaemonService.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Protocol/QMDaemonError.hpp"
#include "Services/Network/QMProxyServer.hpp"
#include "Services/Projects/Servers/QMBuildDatabaseRepair.hpp"

#include "DaemonServiceTestSupport.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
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

    // The first of two equal keys changes; --enable turns a variable on; new keys are appended.
    EXPECT_EQ(set("A", "9", std::nullopt), "");
    EXPECT_EQ(set("OFF", "on", true), "");
    EXPECT_EQ(set("NEW", "v", std::nullopt), "");
    auto after = stored();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[0].value, "9");
    EXPECT_EQ(after[0].id, project.environmentVariables[0].id);
    EXPECT_EQ(after[1].value, "2");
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
