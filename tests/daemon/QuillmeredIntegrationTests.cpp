// The real quillmered program, started with a private state folder, socket and lock.

#include "Models/Env/QMEnvironmentListBound.hpp"
#include "Models/QMConfigurationBound.hpp"
#include "Daemon/Launcher/QMUninstaller.hpp"
#include "Daemon/Process/QMDaemonBuild.hpp"
#include "Daemon/Process/QMOwnerLock.hpp"
#include "Daemon/QMDaemonClient.hpp"
#include "Protocol/QMDaemonError.hpp"
#include "Protocol/QMMailTransfer.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Services/Mail/QMMailStore.hpp"
#include "Services/Projects/Servers/QMPortScanner.hpp"
#include "Services/Support/QMPersistenceService.hpp"

#include "QMTestSupport.hpp"
#include "QuillmeredTestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

using namespace std::chrono_literals;

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

TEST(QuillmeredTests, ASecondDaemonLeavesTheFirstAlone) {
    DaemonFixture f;
    auto first = f.startListening();
    auto second = f.start();
    EXPECT_EQ(second->waitExit(), 0);
    EXPECT_EQ(second->log(), "quillmered: another Quillmere owner is already managing services \u2014 exiting\n");
    EXPECT_TRUE(std::filesystem::exists(f.socketPath));
    EXPECT_EQ(f.ping().version, "1.23.0");
    EXPECT_FALSE(first->waitExit(0ms));  // still running
}

// An owner that holds the lock but no longer answers on the socket: a daemon
// still stopping while its engines save is waited for, and the new daemon
// says why and takes over once the lock is let go; the application running
// the services itself (any other program) is not, and the new daemon leaves
// at once as it always did.
TEST(QuillmeredTests, ARestartWaitsForADaemonThatIsStillStoppingAndForNoOtherOwner) {
    {
        DaemonFixture f;
        std::filesystem::create_directories(std::filesystem::path(f.lockPath).parent_path());
        QMOwnerLock application(f.lockPath);
        ASSERT_TRUE(application.tryAcquire());
        auto daemon = f.start();
        EXPECT_EQ(daemon->waitExit(), 0);
        EXPECT_EQ(daemon->log(), "quillmered: another Quillmere owner is already managing services \u2014 exiting\n");
        application.release();
    }
    DaemonFixture f;
    std::filesystem::create_directories(std::filesystem::path(f.lockPath).parent_path());
    // A stopping daemon, as the lock table shows it: a program of that name
    // holding the lock (util-linux flock, renamed, holding it while a child
    // sleeps; the child does not hold it).
    const auto holder = f.state / "bin/quillmered";
    std::filesystem::create_directories(holder.parent_path());
    std::filesystem::copy_file("/usr/bin/flock", holder);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setpgid(0, 0);
        ::execl(holder.c_str(), "quillmered", "--close", f.lockPath.c_str(), "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(qmtest::eventually([&] {
        const int fd = ::open(f.lockPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return held;
    }, 30s));
    auto daemon = f.start();
    EXPECT_TRUE(daemon->waitForLog("does not answer on the socket", 30s)) << daemon->log();
    EXPECT_FALSE(daemon->waitExit(0ms));
    ::kill(-pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(daemon->waitForLog("listening on " + f.socketPath, 30s)) << daemon->log();
    EXPECT_NE(daemon->log().find("the other owner let go of the services"), std::string::npos);
    shutDownDaemon(f.socketPath, *daemon);
}

TEST(QuillmeredTests, PingAnswersTheVersionAndTheFingerprintOfTheFileAsItWasAtStart) {
    DaemonFixture f;
    // A copy of the program reached through a link, so the test can replace it.
    auto copy = f.state / "bin/quillmered";
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(daemonBinary(), copy);
    std::filesystem::create_symlink(copy, f.state / "quillmered-link");
    auto atStart = QMDaemonBuild::fingerprint(copy);

    auto daemon = f.startListening(f.state / "quillmered-link");
    auto pong = f.ping();
    EXPECT_EQ(pong.version, "1.23.0");
    EXPECT_EQ(pong.build, atStart);

    // The socket's new folder was made private, the socket too.
    struct stat st {};
    ASSERT_EQ(::stat(std::filesystem::path(f.socketPath).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(f.socketPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Replaced on disk: the running daemon still reports what it was started from.
    std::filesystem::remove(copy);
    qmtest::writeFile(copy, "a newer build");
    EXPECT_NE(QMDaemonBuild::fingerprint(copy), atStart);
    EXPECT_EQ(f.ping().build, atStart);
}

TEST(QuillmeredTests, ShutdownByCommandOrSignalIsCleanAndRemovesTheSocket) {
    for (std::string how : {"shutdownDaemon", "SIGTERM", "SIGINT"}) {
        SCOPED_TRACE(how);
        DaemonFixture f;
        auto daemon = f.startListening();
        ASSERT_TRUE(daemon->waitForLog("environment ready"));
        if (how == "shutdownDaemon") {
            auto client = QMDaemonClient::create(f.socketPath);
            client->connectBlocking();
            auto events = client->eventsBlocking(QMEventKind::all);
            auto result = client->callBlocking(QMDaemonCommand{QMDaemonCommand::ShutdownDaemon{}});
            EXPECT_TRUE(std::holds_alternative<QMDaemonResult::Ok>(result.value));
            EXPECT_EQ(events->nextBlocking(10s), std::nullopt);  // the stream ends with the connection
        } else {
            ::kill(daemon->pid(), how == "SIGTERM" ? SIGTERM : SIGINT);
        }
        EXPECT_EQ(daemon->waitExit(), 0);
        std::vector<std::string> expected{"quillmered: listening on " + f.socketPath, "quillmered: environment ready"};
        if (how != "shutdownDaemon") expected.push_back("quillmered: stopping on " + how);
        expected.push_back("quillmered: shut down cleanly");
        EXPECT_EQ(lines(daemon->log()), expected);
        EXPECT_FALSE(std::filesystem::exists(f.socketPath));
    }
}

TEST(QuillmeredTests, RestartsAfterBeingKilled) {
    DaemonFixture f;
    auto killed = f.startListening();
    ::kill(killed->pid(), SIGKILL);
    EXPECT_EQ(killed->waitExit(), -SIGKILL);
    EXPECT_TRUE(std::filesystem::exists(f.socketPath));  // left behind

    auto restarted = f.startListening();
    EXPECT_EQ(f.ping().version, "1.23.0");
}

TEST(QuillmeredTests, PeersOfAnotherUserAreRefused) {
    DaemonFixture f;
    auto daemon = f.startListening();
    auto peer = qmtest::binaryDir() / "tests/fixtures/daemon-peer/daemon-peer";
    auto runAsNobody = [&](const std::string& name) {
        Process p("/usr/bin/setpriv",
                  {"--reuid=nobody", "--regid=nogroup", "--clear-groups", peer.string(), f.socketPath},
                  f.state / name);
        EXPECT_EQ(p.waitExit(), 0) << p.log();
        return p.output();
    };

    // As it is, the socket's folder and file keep others out altogether.
    EXPECT_EQ(runAsNobody("peer-1.log").rfind("refused:", 0), 0u);

    // Opened up by somebody: the daemon still closes the connection unanswered.
    // (Only the test's own folders are opened; the temporary folder above them is
    // open to everybody already.)
    for (auto folder = std::filesystem::path(f.socketPath).parent_path();; folder = folder.parent_path()) {
        ::chmod(folder.c_str(), 0755);
        if (folder == f.state.path()) break;
    }
    ::chmod(f.socketPath.c_str(), 0666);
    EXPECT_EQ(runAsNobody("peer-2.log"), "closed\n");
    EXPECT_NE(daemon->log().find("refused a connection from user id 65534"), std::string::npos) << daemon->log();

    // The daemon's own user is served as before.
    EXPECT_EQ(f.ping().version, "1.23.0");
}

TEST(QuillmeredTests, ServesTheStoredConfigurationAndRefusesAFolderThatIsNoArchive) {
    DaemonFixture f;
    QMProjectConfiguration configuration;
    QMProject project;
    project.id = QMUUID::random();
    project.name = "Shop";
    project.path = f.state / "Shop";
    project.port = 8123;
    configuration.projects.push_back(project);
    QMPersistenceService(QMPersistenceService::defaultConfigURL()).save(configuration);

    auto daemon = f.startListening();
    auto client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();
    auto status = client->sendBlocking(QMDaemonCommand::status());
    auto* full = std::get_if<QMDaemonResult::Status>(&status.value);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->_0.daemonVersion, "1.23.0");
    ASSERT_EQ(full->_0.projects.size(), 1u);
    EXPECT_EQ(full->_0.projects[0].name, "Shop");

    auto server = client->sendBlocking(QMDaemonCommand::getServerStatus(project.id));
    EXPECT_EQ(std::get<QMDaemonResult::Server>(server.value)._0.port, 8123);

    auto refused = client->callBlocking(QMDaemonCommand::importMigration("/nonexistent", QMMigrationChoices{}));
    auto* failure = std::get_if<QMDaemonResult::Failure>(&refused.value);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(std::holds_alternative<QMDaemonError::OperationFailed>(failure->_0.value));
    EXPECT_EQ(std::string(failure->_0.what()), "That file isn't a Quillmere migration archive.");
}

// A program forked into many listeners on the proxy's port, under a long
// name: the status names as many of them as it keeps, each name cut, so that
// however many there are it still fits its frame and a window attaches.
TEST(QuillmeredTests, ManyListenersOnTheProxyPortAreNamedWithinTheStatusBound) {
    DaemonFixture f;
    const std::string longName(200, 'x');
    const auto program = f.state / "bin" / longName;
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file("/bin/sleep", program);

    // The port's socket, inherited by every listener started below.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(f.ports.http);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    const std::size_t count = QMNetworkStatus::maxConflictingProcesses * 3;
    std::vector<pid_t> listeners;
    for (std::size_t i = 0; i < count; ++i) {
        std::string path = program.string();
        std::string seconds = "600";
        char* argv[] = {path.data(), seconds.data(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
        listeners.push_back(pid);
    }
    ::close(listener);

    auto daemon = f.startListening();
    auto client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();
    auto status = client->sendBlocking(QMDaemonCommand::status());
    auto* full = std::get_if<QMDaemonResult::Status>(&status.value);
    ASSERT_TRUE(full);
    EXPECT_FALSE(full->_0.network.proxyRunning);
    const auto& named = full->_0.network.conflictingProcesses;
    EXPECT_EQ(named.size(), QMNetworkStatus::maxConflictingProcesses);
    for (const auto& process : named) {
        EXPECT_NE(std::find(listeners.begin(), listeners.end(), process.pid), listeners.end());
        EXPECT_EQ(process.name, std::string(QMNetworkStatus::maxProcessNameCharacters, 'x') + "\u2026");
    }

    for (pid_t pid : listeners) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    shutDownDaemon(f.socketPath, *daemon);
}

TEST(QuillmeredTests, ALockFileThatCannotBeOpenedIsNotAnotherOwner) {
    DaemonFixture f;
    qmtest::writeFile(f.state / "not-a-folder", "");
    qmtest::ScopedEnv lock("QM_DAEMON_LOCK", (f.state / "not-a-folder/owner.lock").string());
    auto daemon = f.start();
    EXPECT_EQ(daemon->waitExit(), 1);
    EXPECT_EQ(daemon->log().rfind("quillmered: cannot take the owner lock: ", 0), 0u) << daemon->log();
    EXPECT_FALSE(std::filesystem::exists(f.socketPath));
}

TEST(QuillmeredTests, WithoutItsVariablesTheDaemonUsesTheStateFolder) {
    qmtest::TempStateDir state;
    NetworkPorts ports;
    qmtest::ScopedEnv socket("QM_DAEMON_SOCKET", std::nullopt);
    qmtest::ScopedEnv lock("QM_DAEMON_LOCK", std::nullopt);
    auto folder = state / "state";
    Process daemon(daemonBinary(), {}, state / "daemon.log");
    ASSERT_TRUE(daemon.waitForLog("listening on " + (folder / "daemon.sock").string())) << daemon.log();
    EXPECT_TRUE(std::filesystem::exists(folder / "owner.lock"));
    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.waitExit(), 0);
}

// Arguments are answered or refused before anything starts: nothing is made in
// the state folder, no lock is taken and no socket listens.
TEST(QuillmeredTests, ArgumentsAreAnsweredOrRefusedWithoutStartingADaemon) {
    qmtest::TempDir logs("qm-arguments");
    DaemonFixture f;
    const auto folder = QMSupportDirectory::url();
    auto entries = [&] {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ignored))
            names.push_back(entry.path().string());
        return names;
    };
    const auto before = entries();
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string output;  // the start of standard output
        std::string error;   // standard error, whole
    };
    const std::string usage = "usage: quillmered [--version | --help]\n";
    const std::vector<Case> cases = {
        {{"--version"}, 0, "quillmered 1.23.0\n", ""},
        {{"--help"}, 0, usage, ""},
        {{"--verbose"}, 2, "", "quillmered: unknown argument: --verbose\n" + usage},
        {{"start"}, 2, "", "quillmered: unknown argument: start\n" + usage},
        {{""}, 2, "", "quillmered: unknown argument: \n" + usage},
        {{"--version", "now"}, 2, "", "quillmered: unknown argument: now\n" + usage},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        Process daemon(daemonBinary(), c.arguments, logs.path() / ("run-" + std::to_string(++run) + ".log"));
        EXPECT_EQ(daemon.waitExit(), c.status);
        EXPECT_EQ(daemon.output().substr(0, c.output.size()), c.output);
        if (c.status != 0) {
            EXPECT_EQ(daemon.output(), "");
        }
        EXPECT_EQ(daemon.log(), c.error);
        EXPECT_FALSE(std::filesystem::exists(f.socketPath));
        EXPECT_FALSE(std::filesystem::exists(f.lockPath));
        EXPECT_EQ(entries(), before);
    }
    // Without arguments it runs.
    auto daemon = f.startListening();
    EXPECT_EQ(f.ping().version, "1.23.0");
    shutDownDaemon(f.socketPath, *daemon);
}

// The state folder a daemon leaves after its first start, before any project,
// database or certificate exists, is known for Quillmere's own and deleted.
TEST(QuillmeredTests, TheUninstallerDeletesAFreshStateFolder) {
    qmtest::TempStateDir state;
    NetworkPorts ports;
    qmtest::ScopedEnv socket("QM_DAEMON_SOCKET", std::nullopt);
    qmtest::ScopedEnv lock("QM_DAEMON_LOCK", std::nullopt);
    const auto folder = QMSupportDirectory::url();
    Process daemon(daemonBinary(), {}, state / "daemon.log");
    ASSERT_TRUE(daemon.waitForLog("listening on " + (folder / "daemon.sock").string())) << daemon.log();
    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.waitExit(), 0);
    EXPECT_NO_THROW(QMUninstaller::deleteDataDirectory(folder, state / "home"));
    EXPECT_FALSE(std::filesystem::exists(folder));
}

namespace {

// Reads events until one satisfies `match`; every event read is kept in `seen`.
template <class Match>
std::optional<QMEvent> awaitEvent(QMEventStream& events, std::vector<QMEvent>& seen, Match match,
                                  std::chrono::seconds timeout = 60s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto event = events.nextBlocking(1s);
        if (!event) continue;
        seen.push_back(*event);
        if (match(*event)) return event;
    }
    return std::nullopt;
}

std::optional<QMServerStatus> serverStatusOf(const QMEvent& event) {
    if (auto* changed = std::get_if<QMEvent::ServerChanged>(&event.value)) return changed->_0.status;
    return std::nullopt;
}

}  // namespace

TEST(QuillmeredTests, ADamagedConfigurationIsKeptAsideAndTheDaemonStartsAnyway) {
    const std::pair<const char*, const char*> damaged[] = {
        {"overflowing number", R"({"version":1e999,"projects":[],"databases":[]})"},
        {"wrong type", R"({"version":1,"projects":"none","databases":[]})"},
        {"truncated", R"({"version":1,"projects":[{"id":"7C9E)"},
    };
    for (const auto& [name, content] : damaged) {
        SCOPED_TRACE(name);
        DaemonFixture f;
        const auto config = QMPersistenceService::defaultConfigURL();
        std::filesystem::create_directories(config.parent_path());
        qmtest::writeFile(config, content);

        auto daemon = f.startListening();
        EXPECT_EQ(f.ping().version, "1.23.0");
        EXPECT_NE(daemon->log().find("config.json couldn't be loaded ("), std::string::npos) << daemon->log();
        EXPECT_NE(daemon->log().find("preserved a copy at "), std::string::npos) << daemon->log();
        std::vector<std::filesystem::path> copies;
        for (const auto& entry : std::filesystem::directory_iterator(config.parent_path()))
            if (entry.path().filename().string().starts_with("config.json.corrupt-")) copies.push_back(entry.path());
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(qmtest::readFile(copies[0]), content);
        ::kill(daemon->pid(), SIGTERM);
        EXPECT_EQ(daemon->waitExit(), 0);
    }
}

namespace {

// The resident memory of a process, from /proc.
std::size_t residentBytes(pid_t pid) {
    std::istringstream status(qmtest::readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// The hello-vapor fixture copied to `app`, run by the stand-in toolchain's
// version on a port of its own (the fixture's port is shared by every copy).
std::filesystem::path copyFixtureApp(const std::filesystem::path& app) {
    std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", app, std::filesystem::copy_options::recursive);
    qmtest::writeFile(app / ".swift-version", "5.10.1\n");
    qmtest::writeFile(app / ".env", "PORT=" + std::to_string(qmtest::freeTCPPort()) + "\n");
    return app;
}

}  // namespace

// The main road for a developer: add a project, run it, give it a .test name with
// HTTPS, reach it through the proxy, stop it and shut the daemon down.
TEST(QuillmeredTests, RunsAProjectAndServesItThroughTheProxyUnderItsTestName) {
    DaemonFixture f;
    // The stand-in toolchain, found on PATH and chosen by the project's .swift-version.
    auto path = standInToolchainOnPath(f.state / "toolchain");
    auto app = copyFixtureApp(f.state / "app");

    auto daemon = f.startListening();
    auto client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();
    auto events = client->eventsBlocking(QMEventKind::all);
    std::vector<QMEvent> seen;

    auto added = client->sendBlocking(QMDaemonCommand::addProject(app.string()));
    auto* project = std::get_if<QMDaemonResult::Project>(&added.value);
    ASSERT_TRUE(project) << qm::json::encode(added).dump();
    auto id = project->_0.id;
    auto port = project->_0.port;
    EXPECT_EQ(project->_0.swiftVersion, "5.10.1");
    EXPECT_EQ(qmtest::readFile(app / ".swift-version"), "5.10.1\n");  // the save kept the file

    auto started = client->sendBlocking(QMDaemonCommand::startServer(id));
    ASSERT_TRUE(std::holds_alternative<QMDaemonResult::Ok>(started.value)) << qm::json::encode(started).dump();
    auto running = awaitEvent(*events, seen, [](const QMEvent& e) { return serverStatusOf(e) == QMServerStatus::running; });
    ASSERT_TRUE(running) << daemon->log();
    // building first, then the console, then running.
    std::vector<std::string> order;
    for (const auto& e : seen) {
        if (auto status = serverStatusOf(e)) order.push_back(*status == QMServerStatus::building ? "building" : "running");
        else if (std::holds_alternative<QMEvent::LogLine>(e.value) && (order.empty() || order.back() != "line"))
            order.push_back("line");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"building", "line", "running"}));

    // The server's own line can reach the log a moment after it answers, and
    // (standard output and standard error being two pipes) before the build's
    // last lines.
    const std::string startedLine = "Server started on http://0.0.0.0:" + std::to_string(port);
    const auto hasStartedLine = [&](const QMDaemonResult::LogLines* lines) {
        return lines && std::any_of(lines->_0.begin(), lines->_0.end(), [&](const std::string& line) {
                   return line.find(startedLine) != std::string::npos;
               });
    };
    QMDaemonResult logs;
    for (int attempt = 0; attempt < 50; ++attempt) {
        logs = client->sendBlocking(QMDaemonCommand::logs(QMServiceRef::server(id), 50, false));
        if (hasStartedLine(std::get_if<QMDaemonResult::LogLines>(&logs.value))) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(hasStartedLine(std::get_if<QMDaemonResult::LogLines>(&logs.value))) << qm::json::encode(logs).dump();
    // The newest lines, as many as asked for (the build wrote more).
    auto newest = client->sendBlocking(QMDaemonCommand::logs(QMServiceRef::server(id), 5, false));
    auto* lines = std::get_if<QMDaemonResult::LogLines>(&newest.value);
    ASSERT_TRUE(lines) << qm::json::encode(newest).dump();
    EXPECT_EQ(lines->_0.size(), 5u) << qm::json::encode(newest).dump();

    seen.clear();
    auto domain = client->sendBlocking(QMDaemonCommand::addDomain(id, "app.test", true));
    ASSERT_TRUE(std::holds_alternative<QMDaemonResult::Domain>(domain.value)) << qm::json::encode(domain).dump();
    ASSERT_TRUE(awaitEvent(*events, seen, [](const QMEvent& e) {
        return std::holds_alternative<QMEvent::NetworkChanged>(e.value);
    }));
    // Console lines may still trickle in; the first of the other events is the projects' change.
    auto firstOther = std::find_if(seen.begin(), seen.end(),
                                   [](const QMEvent& e) { return !std::holds_alternative<QMEvent::LogLine>(e.value); });
    ASSERT_NE(firstOther, seen.end());
    EXPECT_TRUE(std::holds_alternative<QMEvent::ProjectsChanged>(firstOther->value));

    auto http = std::to_string(f.ports.http), tls = std::to_string(f.ports.tls);
    EXPECT_EQ(commandOutput("curl -s --max-time 10 --resolve app.test:" + http + ":127.0.0.1 http://app.test:" + http +
                            "/hello"),
              "Hello, world!");
    auto ca = QMSupportDirectory::url() / "ssl/ca.pem";
    EXPECT_EQ(commandOutput("curl -s --max-time 10 --cacert " + ca.string() + " --resolve app.test:" + tls +
                            ":127.0.0.1 https://app.test:" + tls + "/hello"),
              "Hello, world!");

    // Each relayed request is reported.
    auto logged = awaitEvent(*events, seen, [](const QMEvent& e) {
        return std::holds_alternative<QMEvent::RequestLogged>(e.value);
    });
    ASSERT_TRUE(logged);
    EXPECT_EQ(std::get<QMEvent::RequestLogged>(logged->value)._0.path, "/hello");

    auto status = client->sendBlocking(QMDaemonCommand::status());
    auto* full = std::get_if<QMDaemonResult::Status>(&status.value);
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->_0.network.dnsRunning);
    EXPECT_EQ(full->_0.network.dnsPort, f.ports.dns);
    EXPECT_TRUE(full->_0.network.proxyRunning);
    EXPECT_TRUE(full->_0.network.proxyTLSRunning);

    seen.clear();
    auto stopped = client->sendBlocking(QMDaemonCommand::stopServer(id));
    EXPECT_TRUE(std::holds_alternative<QMDaemonResult::Ok>(stopped.value));
    EXPECT_TRUE(awaitEvent(*events, seen, [](const QMEvent& e) { return serverStatusOf(e) == QMServerStatus::stopped; }));

    // Running again when the daemon is told to shut down: the server goes with it.
    client->sendBlocking(QMDaemonCommand::startServer(id));
    ASSERT_TRUE(awaitEvent(*events, seen, [](const QMEvent& e) { return serverStatusOf(e) == QMServerStatus::running; }));
    EXPECT_TRUE(QMPortScanner::hasListener(static_cast<int>(port)));
    client->callBlocking(QMDaemonCommand{QMDaemonCommand::ShutdownDaemon{}});
    EXPECT_EQ(daemon->waitExit(30s), 0);
    EXPECT_NE(daemon->log().find("quillmered: shut down cleanly"), std::string::npos) << daemon->log();
    EXPECT_FALSE(QMPortScanner::hasListener(static_cast<int>(port)));
}

// 500 requests whose paths are long runs of control characters (each one
// written as "\u00XX" in an answer): the request log and the console backlog
// still come in one frame each. The request log keeps every entry, its paths
// cut; the console keeps its newest lines, with the time each was read, and
// counts those left out.
TEST(QuillmeredTests, TheRequestLogAndTheConsoleOfHostilePathsEachFitOneFrame) {
    const auto began = qm::date::now();
    DaemonFixture f;
    auto path = standInToolchainOnPath(f.state / "toolchain");
    auto app = copyFixtureApp(f.state / "app");
    auto daemon = f.startListening();
    auto client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();
    auto events = client->eventsBlocking(QMEventKind::servers);
    std::vector<QMEvent> seen;
    auto added = client->sendBlocking(QMDaemonCommand::addProject(app.string()));
    auto* project = std::get_if<QMDaemonResult::Project>(&added.value);
    ASSERT_TRUE(project) << qm::json::encode(added).dump();
    const auto id = project->_0.id;
    client->sendBlocking(QMDaemonCommand::startServer(id));
    ASSERT_TRUE(awaitEvent(*events, seen, [](const QMEvent& e) { return serverStatusOf(e) == QMServerStatus::running; }))
        << daemon->log();
    auto domain = client->sendBlocking(QMDaemonCommand::addDomain(id, "big.test", false));
    ASSERT_TRUE(std::holds_alternative<QMDaemonResult::Domain>(domain.value)) << qm::json::encode(domain).dump();

    constexpr int requests = 500;
    const std::string hostile(1'900, '\x01');
    for (int i = 0; i < requests; ++i) {
        const int fd = qmtest::connectLoopbackTCP(f.ports.http, 10);
        ASSERT_GE(fd, 0);
        const std::string request =
            "GET /" + hostile + std::to_string(i) + " HTTP/1.1\r\nHost: big.test\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        char buffer[4096];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(fd);
    }

    const std::string newest = std::to_string(requests - 1);
    QMDaemonResult log;
    const QMDaemonResult::RequestLog* entries = nullptr;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
        log = client->sendBlocking(QMDaemonCommand::requestLog(id));
        entries = std::get_if<QMDaemonResult::RequestLog>(&log.value);
        if (!entries) break;
        if (entries->_0.size() == static_cast<std::size_t>(requests)) break;
    }
    ASSERT_TRUE(entries) << qm::json::encode(log).dump().substr(0, 300);
    ASSERT_EQ(entries->_0.size(), static_cast<std::size_t>(requests));
    for (const auto& entry : entries->_0) {
        EXPECT_TRUE(entry.path.starts_with("/\x01\x01")) << entry.path.substr(0, 20);
        EXPECT_LT(entry.path.size(), hostile.size()) << "not cut";
    }

    auto console = client->sendBlocking(QMDaemonCommand::logs(QMServiceRef::server(id), 500, false));
    auto* lines = std::get_if<QMDaemonResult::LogLines>(&console.value);
    ASSERT_TRUE(lines) << qm::json::encode(console).dump().substr(0, 300);
    ASSERT_GT(lines->_0.size(), 1u);
    EXPECT_NE(lines->_0.front().find("earlier lines left out"), std::string::npos) << lines->_0.front();
    EXPECT_TRUE(std::any_of(lines->_0.end() - 3, lines->_0.end(), [&](const std::string& line) {
        return line.find(hostile.substr(0, 100)) != std::string::npos && line.find(newest + " ") != std::string::npos;
    })) << "the newest request's line is not among the last";
    ASSERT_TRUE(lines->times.has_value());
    ASSERT_EQ(lines->times->size(), lines->_0.size());
    EXPECT_TRUE(std::is_sorted(lines->times->begin(), lines->times->end()));
    EXPECT_GE(lines->times->front(), began);
    EXPECT_LE(lines->times->back(), qm::date::now());
    shutDownDaemon(f.socketPath, *daemon);
}

// A project added with a .env of 90,000 lines (3.9 MB): its record takes the
// variables, in file order, as far as they fit the bound a project's list is
// held to, so that it travels in one frame (the answer, the projects' list and
// the event); the console says how many were taken, and .env keeps every line.
TEST(QuillmeredTests, AProjectAddedWithAHugeEnvTakesTheVariablesThatFitAndLeavesTheFileWhole) {
    DaemonFixture f;
    auto app = copyFixtureApp(f.state / "app");
    std::string env = qmtest::readFile(app / ".env");
    constexpr int lines = 90'000;
    for (int i = 0; i < lines; ++i) env += "KEY_" + std::to_string(i) + "=value-" + std::to_string(i) + "-xxxxxxxxxxxxxxxxxxxx\n";
    qmtest::writeFile(app / ".env", env);
    const auto fileVariables = QMEnvironmentVariable::parse(env);
    ASSERT_EQ(fileVariables.size(), static_cast<std::size_t>(lines + 1));

    auto daemon = f.startListening();
    auto client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();
    auto added = client->sendBlocking(QMDaemonCommand::addProject(app.string()));
    auto* project = std::get_if<QMDaemonResult::Project>(&added.value);
    ASSERT_TRUE(project) << qm::json::encode(added).dump().substr(0, 300) << daemon->log();
    const auto& kept = project->_0.environmentVariables;
    ASSERT_GT(kept.size(), 1000u);
    ASSERT_LT(kept.size(), fileVariables.size());
    EXPECT_LE(QMEnvironmentListBound::encodedBytes(kept), QMEnvironmentListBound::maxBytes);
    // The file's first variables, in its order, with nothing between them left out.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        ASSERT_EQ(kept[i].key, fileVariables[i].key) << i;
        ASSERT_EQ(kept[i].value, fileVariables[i].value) << i;
    }
    EXPECT_EQ(qmtest::readFile(app / ".env"), env);

    // Stored as answered: the list of projects, asked on a connection of its own.
    auto other = QMDaemonClient::create(f.socketPath);
    other->connectBlocking();
    auto listed = other->sendBlocking(QMDaemonCommand::listProjects());
    auto* projects = std::get_if<QMDaemonResult::Projects>(&listed.value);
    ASSERT_TRUE(projects) << qm::json::encode(listed).dump().substr(0, 300);
    ASSERT_EQ(projects->_0.size(), 1u);
    EXPECT_EQ(projects->_0[0].environmentVariables.size(), kept.size());

    auto console = client->sendBlocking(QMDaemonCommand::logs(QMServiceRef::server(project->_0.id), 50, false));
    auto* said = std::get_if<QMDaemonResult::LogLines>(&console.value);
    ASSERT_TRUE(said) << qm::json::encode(console).dump().substr(0, 300);
    const auto expected = "[Quillmere] Took " + std::to_string(kept.size()) + " of " + std::to_string(lines + 1) +
                          " variables from .env: " + QMEnvironmentListBound::inWords() + ". .env keeps all of them.";
    EXPECT_NE(std::find(said->_0.begin(), said->_0.end(), expected), said->_0.end())
        << (said->_0.empty() ? std::string("no lines") : said->_0.back());
    shutDownDaemon(f.socketPath, *daemon);
}

namespace {

// A stored configuration of `projects` projects (folders made) of `variables`
// variables of about 1 KB each, and `databases` SQLite records.
QMProjectConfiguration largeConfiguration(const std::filesystem::path& folder, int projects, int variables,
                                          int databases) {
    QMProjectConfiguration configuration;
    for (int i = 0; i < projects; ++i) {
        QMProject project;
        project.id = QMUUID::random();
        project.name = "p" + std::to_string(i);
        project.path = folder / project.name;
        std::filesystem::create_directories(project.path);
        project.port = 9000 + i;
        for (int v = 0; v < variables; ++v) {
            QMEnvironmentVariable variable;
            variable.id = QMUUID::random();
            variable.key = "KEY_" + std::to_string(v);
            variable.value = std::string(1000, 'v');
            project.environmentVariables.push_back(variable);
        }
        configuration.projects.push_back(project);
    }
    for (int i = 0; i < databases; ++i) {
        const auto name = "db" + std::to_string(i);
        configuration.databases.emplace_back(QMUUID::random(), name, QMDatabaseType::sqlite, 0,
                                             QMDatabaseStatus::stopped, "127.0.0.1", std::nullopt, std::nullopt, name);
    }
    QMPersistenceService(QMPersistenceService::defaultConfigURL()).save(configuration);
    return configuration;
}

template <class Case>
const Case* answerAs(const QMDaemonResult& result) {
    auto* answer = std::get_if<Case>(&result.value);
    EXPECT_TRUE(answer) << qm::json::encode(result).dump().substr(0, 300);
    return answer;
}

}  // namespace

// The largest configuration the daemon takes: its projects and databases
// together take exactly their bound. The status and both lists carry all of
// it, and a window attaching gets everything; every change that would take it
// further is refused in words and leaves nothing behind, and one that takes
// some away is made.
TEST(QuillmeredTests, TheLargestConfigurationIsAnsweredWholeAndOneChangeMoreIsRefusedInWords) {
    DaemonFixture f;
    auto stored = largeConfiguration(f.state / "projects", 3, 600, 200);
    QMProject last = stored.projects.front();
    last.id = QMUUID::random();
    last.name = "last";
    last.path = f.state / "projects/last";
    last.port = 9100;
    last.environmentVariables.clear();
    std::filesystem::create_directories(last.path);
    stored.projects.push_back(last);
    QMPersistenceService(QMPersistenceService::defaultConfigURL()).save(stored);
    ASSERT_LT(QMConfigurationBound::bytes(stored.projects, stored.databases), QMConfigurationBound::maxBytes - 256 * 1024);
    auto daemon = f.startListening();
    auto client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();

    // The last variable brings the configuration to its bound exactly.
    auto measured = [&] {
        auto projects = client->callBlocking(QMDaemonCommand::listProjects());
        auto databases = client->callBlocking(QMDaemonCommand::listDatabases());
        auto* p = answerAs<QMDaemonResult::Projects>(projects);
        auto* d = answerAs<QMDaemonResult::Databases>(databases);
        return std::pair{p ? p->_0 : std::vector<QMProject>{}, d ? d->_0 : std::vector<QMDatabase>{}};
    };
    auto [projects, databases] = measured();
    ASSERT_EQ(projects.size(), 4u);
    ASSERT_EQ(databases.size(), 200u);
    QMEnvironmentVariable empty;
    empty.id = QMUUID::random();
    empty.key = "FILL";
    const auto room = QMConfigurationBound::maxBytes - QMConfigurationBound::bytes(projects, databases);
    // The one record of the list, without a comma after it.
    const auto fill = std::string(room - (QMEnvironmentListBound::encodedBytes({empty}) - 1), 'f');
    ASSERT_TRUE(std::holds_alternative<QMDaemonResult::Ok>(
        client->callBlocking(QMDaemonCommand::setEnvVar(last.id, "FILL", fill)).value));
    std::tie(projects, databases) = measured();
    ASSERT_EQ(QMConfigurationBound::bytes(projects, databases), QMConfigurationBound::maxBytes);

    // A window attaching: the status carries everything, as do the events.
    auto window = QMDaemonClient::create(f.socketPath);
    window->connectBlocking();
    auto answered = window->callBlocking(QMDaemonCommand::status());
    auto* status = answerAs<QMDaemonResult::Status>(answered);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->_0.projects, projects);
    EXPECT_EQ(status->_0.databases, databases);
    auto events = window->eventsBlocking(QMEventKind::all);

    // One change more, of any kind, is refused in words, and nothing is kept.
    const std::string refusal = "That change wasn't made: " + QMConfigurationBound::inWords() +
                                " (as they are sent to the window), and it would take them past that.";
    auto refused = [&](QMDaemonCommand command) {
        auto result = client->callBlocking(std::move(command));
        auto* failure = std::get_if<QMDaemonResult::Failure>(&result.value);
        return failure ? std::string(failure->_0.what()) : std::string("not refused");
    };
    const auto env = qmtest::readFile(last.path / ".env");
    EXPECT_EQ(refused(QMDaemonCommand::setEnvVar(last.id, "ONE", "1")), refusal);
    EXPECT_EQ(refused(QMDaemonCommand::createDatabase("one", QMDatabaseType::sqlite)), refusal);
    const auto another = copyFixtureApp(f.state / "another");
    EXPECT_EQ(refused(QMDaemonCommand::addProject(another.string())), refusal);
    auto renamed = databases.front();
    renamed.name = renamed.name + "-renamed";
    EXPECT_EQ(refused(QMDaemonCommand::updateDatabase(renamed)), refusal);
    EXPECT_EQ(qmtest::readFile(last.path / ".env"), env);
    EXPECT_FALSE(std::filesystem::exists(QMSupportDirectory::url() / "sqlite/one.sqlite"));
    auto saved = QMPersistenceService(QMPersistenceService::defaultConfigURL()).load();
    EXPECT_EQ(saved.projects, projects);
    EXPECT_EQ(saved.databases, databases);
    EXPECT_EQ(measured(), std::pair(projects, databases));

    // Taking away is always made, and announced whole.
    ASSERT_TRUE(std::holds_alternative<QMDaemonResult::Ok>(
        client->callBlocking(QMDaemonCommand::removeDatabase(databases.back().id)).value));
    std::vector<QMEvent> seen;
    auto changed = awaitEvent(*events, seen, [](const QMEvent& e) {
        return std::holds_alternative<QMEvent::DatabasesChanged>(e.value);
    });
    ASSERT_TRUE(changed) << daemon->log();
    EXPECT_EQ(std::get<QMEvent::DatabasesChanged>(changed->value)._0.size(), 199u);
    ASSERT_TRUE(std::holds_alternative<QMDaemonResult::Ok>(
        client->callBlocking(QMDaemonCommand::unsetEnvVar(last.id, "FILL")).value));
    shutDownDaemon(f.socketPath, *daemon);
}

// A configuration stored larger than one answer can carry (before it had a
// bound): the daemon starts and a window attaches; the status, the lists and
// their events carry what fits, in order, and the log says what was left out.
// A change that would make it larger is refused, one that makes it smaller made.
TEST(QuillmeredTests, AConfigurationStoredLargerThanAnAnswerCanCarryIsAnsweredInPart) {
    DaemonFixture f;
    auto stored = largeConfiguration(f.state / "projects", 6, 900, 30'000);
    auto daemon = f.startListening();
    auto window = QMDaemonClient::create(f.socketPath);
    window->connectBlocking();
    auto answered = window->callBlocking(QMDaemonCommand::status());
    auto* status = answerAs<QMDaemonResult::Status>(answered);
    ASSERT_TRUE(status) << daemon->log();
    ASSERT_GT(status->_0.projects.size(), 0u);
    EXPECT_LT(status->_0.projects.size() + status->_0.databases.size(), 6u + 30'000u);
    for (const auto& server : status->_0.servers)
        EXPECT_TRUE(std::any_of(status->_0.projects.begin(), status->_0.projects.end(),
                                [&](const QMProject& p) { return p.id == server.id; }));
    // What it carries is what is stored, in order.
    for (std::size_t i = 0, at = 0; i < status->_0.projects.size(); ++i) {
        while (at < stored.projects.size() && stored.projects[at].id != status->_0.projects[i].id) ++at;
        ASSERT_LT(at, stored.projects.size());
        EXPECT_EQ(status->_0.projects[i], stored.projects[at]);
    }
    EXPECT_TRUE(daemon->waitForLog("answers list the configuration without ")) << daemon->log();

    auto listed = window->callBlocking(QMDaemonCommand::listDatabases());
    auto* databases = answerAs<QMDaemonResult::Databases>(listed);
    ASSERT_TRUE(databases);
    EXPECT_GT(databases->_0.size(), 10'000u);
    EXPECT_LT(databases->_0.size(), 30'000u);
    EXPECT_EQ(databases->_0.front(), stored.databases.front());
    auto projects = window->callBlocking(QMDaemonCommand::listProjects());
    ASSERT_TRUE(answerAs<QMDaemonResult::Projects>(projects));

    auto events = window->eventsBlocking(QMEventKind::all);
    auto refused = window->callBlocking(QMDaemonCommand::setEnvVar(stored.projects[0].id, "ONE", "1"));
    EXPECT_TRUE(std::holds_alternative<QMDaemonResult::Failure>(refused.value));
    EXPECT_TRUE(std::holds_alternative<QMDaemonResult::Ok>(
        window->callBlocking(QMDaemonCommand::removeProject(stored.projects[0].id, false, false)).value));
    std::vector<QMEvent> seen;
    auto changed = awaitEvent(*events, seen, [](const QMEvent& e) {
        return std::holds_alternative<QMEvent::ProjectsChanged>(e.value);
    });
    ASSERT_TRUE(changed) << daemon->log();
    EXPECT_GT(std::get<QMEvent::ProjectsChanged>(changed->value)._0.size(), 0u);
    shutDownDaemon(f.socketPath, *daemon);
}

TEST(QuillmeredTests, AThousandHeadersAnnouncingFourMiBLeaveTheDaemonSmall) {
    constexpr int connections = 1000;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < static_cast<rlim_t>(connections + 200)) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, connections + 200);
        ::setrlimit(RLIMIT_NOFILE, &files);  // the daemon inherits it
    }
    if (files.rlim_cur < static_cast<rlim_t>(connections + 200)) GTEST_SKIP() << "too few file descriptors allowed here";

    DaemonFixture f;
    auto daemon = f.startListening();
    f.ping();
    const auto before = residentBytes(daemon->pid());
    ASSERT_GT(before, 0u);

    // A header announcing the largest frame, and a few bytes of its body.
    const std::string start = std::string("\x00\x40\x00\x00", 4) + std::string(100, ' ');
    std::vector<int> sockets;
    for (int i = 0; i < connections; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, f.socketPath.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
        ASSERT_EQ(::write(fd, start.data(), start.size()), static_cast<ssize_t>(start.size()));
        sockets.push_back(fd);
    }
    // The daemon has read them all once it answers a ping that came after them.
    EXPECT_EQ(f.ping().version, "1.23.0");
    std::this_thread::sleep_for(200ms);
    const auto after = residentBytes(daemon->pid());
    std::printf("daemon resident memory: %zu KiB before, %zu KiB with %d connections\n", before / 1024, after / 1024,
                connections);
    // 4 MiB each would be 4 GB; what arrived is 100 KB.
    EXPECT_LT(after, before + 128u * 1024 * 1024) << "before " << before << ", after " << after;
    for (int fd : sockets) ::close(fd);
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(daemon->waitExit(), 0);
}

TEST(QuillmeredTests, AtStartTheDaemonRemovesTemporaryFilesThatKilledWritersLeft) {
    DaemonFixture f;
    const auto folder = QMPersistenceService::defaultConfigURL().parent_path();
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    std::vector<std::filesystem::path> leftovers;
    for (const auto& path : {folder / (".config.json.tmp-" + QMUUID::random().uuidString()),
                             folder / "package-snapshots" / QMUUID::random().uuidString() /
                                 (".2026-01-05T14-03-22Z.resolved.tmp-" + QMUUID::random().uuidString())}) {
        qmtest::writeFile(path, std::string(1000, 'x'));
        std::filesystem::last_write_time(path, old);
        leftovers.push_back(path);
    }
    const auto unrelated = folder / "notes.tmp-keep";
    qmtest::writeFile(unrelated, "mine");

    auto daemon = f.startListening();
    for (const auto& path : leftovers) EXPECT_FALSE(std::filesystem::exists(path)) << path;
    EXPECT_TRUE(std::filesystem::exists(unrelated));
    EXPECT_NE(daemon->log().find("removed 2 temporary files left by interrupted writes"), std::string::npos)
        << daemon->log();
}

namespace {

// Sends one message with curl to the catcher on `port`; true when it was accepted.
bool sendMailWithCurl(const std::filesystem::path& folder, std::uint16_t port, const std::string& subject) {
    auto message = folder / ("mail-" + subject + ".txt");
    qmtest::writeFile(message, "From: a@example.test\r\nTo: b@example.test\r\nSubject: " + subject + "\r\n\r\nHi\r\n");
    return std::system(("curl -s --max-time 10 smtp://127.0.0.1:" + std::to_string(port) +
                        " --mail-from a@example.test --mail-rcpt b@example.test --upload-file '" + message.string() +
                        "'")
                           .c_str()) == 0;
}

// True once the daemon's catcher listens on `port` (it starts at the end of
// the daemon's start); false after 30 s without.
bool catcherListens(QMDaemonClient& client, std::uint16_t port) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
        auto status = client.sendBlocking(QMDaemonCommand::status());
        auto mail = std::get<QMDaemonResult::Status>(status.value)._0.mail;
        if (mail && mail->isRunning && mail->port == port) return true;
    }
    return false;
}

}  // namespace

TEST(QuillmeredTests, CatchesMailSentWithCurlAndMovesTheCatcherWhenConfigured) {
    DaemonFixture f;
    auto daemon = f.startListening();
    auto client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();
    auto events = client->eventsBlocking(QMEventKind::all);
    std::vector<QMEvent> seen;
    ASSERT_TRUE(catcherListens(*client, f.ports.mail)) << daemon->log();

    ASSERT_TRUE(sendMailWithCurl(f.state.path(), f.ports.mail, "Welcome"));
    auto received = awaitEvent(*events, seen, [](const QMEvent& e) {
        return std::holds_alternative<QMEvent::MailReceived>(e.value);
    });
    ASSERT_TRUE(received);
    auto message = std::get<QMEvent::MailReceived>(received->value)._0;
    EXPECT_EQ(message.subject, "Welcome");
    auto eml = QMSupportDirectory::url() / "mail" / QMMailStore::filename(message);
    EXPECT_NE(qmtest::readFile(eml).find("Subject: Welcome"), std::string::npos);

    auto port = qmtest::freeTCPPort();
    auto configured = client->sendBlocking(QMDaemonCommand::configureMail(true, port));
    auto* status = std::get_if<QMDaemonResult::MailStatus>(&configured.value);
    ASSERT_TRUE(status) << qm::json::encode(configured).dump();
    EXPECT_TRUE(status->_0.isRunning);
    EXPECT_EQ(status->_0.port, port);
    EXPECT_FALSE(sendMailWithCurl(f.state.path(), f.ports.mail, "Old port"));
    ASSERT_TRUE(sendMailWithCurl(f.state.path(), port, "New port"));
    ASSERT_TRUE(awaitEvent(*events, seen, [](const QMEvent& e) {
        auto* mail = std::get_if<QMEvent::MailReceived>(&e.value);
        return mail && mail->_0.subject == "New port";
    }));
    auto list = client->sendBlocking(QMDaemonCommand::listMail());
    EXPECT_EQ(std::get<QMDaemonResult::Mail>(list.value)._0.size(), 2u);
}

// A realistic mailbox is far larger than one frame: lists carry summaries,
// one message comes whole on request, and a large caught message is still
// announced.
TEST(QuillmeredTests, AMailboxOf500LargeMessagesListsAndEachMessageComesWholeOnRequest) {
    DaemonFixture f;
    const auto folder = QMSupportDirectory::url() / "mail";
    std::string html;
    while (html.size() < 100 * 1024) html += "<p>Your order has shipped and will arrive on Tuesday. Thank you!</p>\r\n";
    // One of them has a subject of 200,000 characters and 40,000 attachments,
    // more than a frame holds of their names alone.
    std::string hostile = "From: Shop <shop@app.test>\r\nTo: buyer@example.test\r\nSubject: " + std::string(200'000, 's') +
                          "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                          "--b\r\nContent-Type: text/html\r\n\r\n<p>Many parts</p>\r\n";
    for (int i = 0; i < 40'000; ++i)
        hostile += "--b\r\nContent-Type: application/x-a; name=part-" + std::to_string(i) + ".bin\r\n\r\nx\r\n";
    hostile += "--b--\r\n";
    std::vector<QMUUID> ids;
    for (int i = 0; i < 500; ++i) {
        ids.push_back(QMUUID::random());
        qmtest::writeFile(folder / (std::to_string(1'700'000'000'000 + i) + "-" + ids.back().uuidString() + ".eml"),
                          i == 250 ? hostile
                                   : "From: Shop <shop@app.test>\r\nTo: buyer@example.test\r\nSubject: Order " +
                                         std::to_string(i) + "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html);
    }
    auto daemon = f.startListening();
    auto client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();

    auto listed = client->sendBlocking(QMDaemonCommand::listMail());
    auto* mail = std::get_if<QMDaemonResult::Mail>(&listed.value);
    ASSERT_TRUE(mail) << qm::json::encode(listed).dump().substr(0, 300);
    ASSERT_EQ(mail->_0.size(), 500u);
    const auto& newest = mail->_0.front();
    EXPECT_EQ(newest.id, ids.back());
    EXPECT_EQ(newest.subject, "Order 499");
    EXPECT_EQ(newest.from, "Shop <shop@app.test>");
    EXPECT_GT(newest.sizeBytes, 100 * 1024);
    EXPECT_TRUE(qm::mail::isPartial(newest));
    // The one with too much is listed with as much as its share of the list
    // holds: the start of its subject and its first attachments.
    const auto& many = mail->_0[249];
    ASSERT_EQ(many.id, ids[250]);
    EXPECT_GT(many.subject.size(), 100u);
    EXPECT_LT(many.subject.size(), 200'000u);
    EXPECT_EQ(many.subject.find_first_not_of('s'), std::string::npos);
    ASSERT_FALSE(many.attachments.empty());
    EXPECT_EQ(many.attachments.front().filename, "part-0.bin");
    // Asked for alone, it brings as much as a frame holds.
    auto manyAlone = client->sendBlocking(QMDaemonCommand::getMail(many.id));
    auto* manyOne = std::get_if<QMDaemonResult::Mail>(&manyAlone.value);
    ASSERT_TRUE(manyOne) << qm::json::encode(manyAlone).dump().substr(0, 300);
    ASSERT_EQ(manyOne->_0.size(), 1u);
    EXPECT_GT(manyOne->_0[0].attachments.size(), many.attachments.size());
    EXPECT_EQ(manyOne->_0[0].attachments[1].filename, "part-1.bin");

    auto fetched = client->sendBlocking(QMDaemonCommand::getMail(newest.id));
    auto* one = std::get_if<QMDaemonResult::Mail>(&fetched.value);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->_0.size(), 1u);
    EXPECT_FALSE(qm::mail::isPartial(one->_0[0]));
    EXPECT_EQ(one->_0[0].raw, qmtest::readFile(folder / (std::to_string(1'700'000'000'499) + "-" +
                                                        ids.back().uuidString() + ".eml")));
    EXPECT_EQ(one->_0[0].htmlBody, html);
    auto none = client->sendBlocking(QMDaemonCommand::getMail(QMUUID::random()));
    EXPECT_TRUE(std::get<QMDaemonResult::Mail>(none.value)._0.empty());

    // A message with a 2.5 MiB attachment is announced without its source.
    auto events = client->eventsBlocking(QMEventKind::mail);
    ASSERT_TRUE(catcherListens(*client, f.ports.mail)) << daemon->log();
    std::string bytes(2'621'440, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
    const std::string encoded = qm::base64::encode(bytes);
    std::string large =
        "From: a@example.test\r\nTo: b@example.test\r\nSubject: Report\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\nAttached.\r\n"
        "--b1\r\nContent-Type: application/octet-stream\r\n"
        "Content-Disposition: attachment; filename=\"report.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    for (std::size_t at = 0; at < encoded.size(); at += 76) large += encoded.substr(at, 76) + "\r\n";
    large += "--b1--\r\n";
    qmtest::writeFile(f.state / "large.eml", large);
    ASSERT_EQ(std::system(("curl -s --max-time 30 smtp://127.0.0.1:" + std::to_string(f.ports.mail) +
                           " --mail-from a@example.test --mail-rcpt b@example.test --upload-file '" +
                           (f.state / "large.eml").string() + "'")
                              .c_str()),
              0);
    std::vector<QMEvent> seen;
    auto received = awaitEvent(*events, seen, [](const QMEvent& e) {
        auto* caught = std::get_if<QMEvent::MailReceived>(&e.value);
        return caught && caught->_0.subject == "Report";
    });
    ASSERT_TRUE(received) << daemon->log();
    const auto& announced = std::get<QMEvent::MailReceived>(received->value)._0;
    EXPECT_TRUE(qm::mail::isPartial(announced));
    ASSERT_TRUE(announced.textBody);
    EXPECT_TRUE(announced.textBody->starts_with("Attached.")) << *announced.textBody;
    ASSERT_EQ(announced.attachments.size(), 1u);
    EXPECT_EQ(announced.attachments[0].data.bytes, bytes);
    EXPECT_EQ(daemon->log().find("dropped"), std::string::npos) << daemon->log();
}

// A 43 MB message (three 10 MiB attachments) is parsed and fitted to its
// announcement away from the commands: pings on another connection are
// answered all along, from its first byte until it is announced.
TEST(QuillmeredTests, ALargeMailArrivingHoldsNoCommand) {
    DaemonFixture f;
    auto daemon = f.startListening();
    auto client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();
    auto events = client->eventsBlocking(QMEventKind::mail);
    ASSERT_TRUE(catcherListens(*client, f.ports.mail)) << daemon->log();
    std::string bytes(10 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
    const std::string encoded = qm::base64::encode(bytes);
    bytes.clear();
    std::string large = "From: a@example.test\r\nTo: b@example.test\r\nSubject: Exports\r\nMIME-Version: 1.0\r\n"
                        "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n"
                        "Attached.\r\n";
    for (int part = 0; part < 3; ++part) {
        large += "--b1\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"export-" +
                 std::to_string(part) + ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
        for (std::size_t at = 0; at < encoded.size(); at += 76) large += encoded.substr(at, 76) + "\r\n";
    }
    large += "--b1--\r\n";
    ASSERT_GT(large.size(), 40u * 1000 * 1000);
    qmtest::writeFile(f.state / "large.eml", large);
    large.clear();

    auto pinger = QMDaemonClient::create(f.socketPath);
    pinger->connectBlocking();
    pinger->pingBlocking();
    std::atomic<bool> arriving = true;
    std::chrono::steady_clock::duration took{};
    int sent = -1;
    std::optional<QMEvent> announced;
    std::thread mail([&] {
        const auto began = std::chrono::steady_clock::now();
        sent = std::system(("curl -s --max-time 60 smtp://127.0.0.1:" + std::to_string(f.ports.mail) +
                            " --mail-from a@example.test --mail-rcpt b@example.test --upload-file '" +
                            (f.state / "large.eml").string() + "'")
                               .c_str());
        std::vector<QMEvent> seen;
        announced = awaitEvent(*events, seen, [](const QMEvent& e) {
            auto* caught = std::get_if<QMEvent::MailReceived>(&e.value);
            return caught && caught->_0.subject == "Exports";
        });
        took = std::chrono::steady_clock::now() - began;
        arriving = false;
    });
    int answered = 0;
    std::chrono::steady_clock::duration slowest{};
    while (arriving) {
        const auto began = std::chrono::steady_clock::now();
        pinger->pingBlocking();
        slowest = std::max(slowest, std::chrono::steady_clock::now() - began);
        if (arriving) ++answered;
    }
    mail.join();
    EXPECT_EQ(sent, 0);
    ASSERT_TRUE(announced) << daemon->log();
    EXPECT_EQ(std::get<QMEvent::MailReceived>(announced->value)._0.attachments.size(), 3u);
    auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    std::printf("a 43 MB mail took %lld ms from its first byte to its announcement; %d pings answered meanwhile, "
                "the slowest in %lld ms\n", ms(took), answered, ms(slowest));
    EXPECT_GE(answered, 3) << "pings waited for the mail";
    EXPECT_LT(slowest, took / 2) << "a ping waited for the mail";
    shutDownDaemon(f.socketPath, *daemon);
}

// Configured again and again with the port it listens on, the catcher stays
// on that port: each new listener waits for the old one to be closed.
TEST(QuillmeredTests, TheCatcherStaysOnItsPortThroughRepeatedReconfigures) {
    DaemonFixture f;
    auto daemon = f.startListening();
    auto client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();
    ASSERT_TRUE(catcherListens(*client, f.ports.mail)) << daemon->log();
    std::vector<std::string> moved;
    for (int round = 0; round < 60; ++round) {
        auto configured = client->sendBlocking(QMDaemonCommand::configureMail(true, f.ports.mail));
        auto* status = std::get_if<QMDaemonResult::MailStatus>(&configured.value);
        ASSERT_TRUE(status) << qm::json::encode(configured).dump();
        if (!status->_0.isRunning || status->_0.port != f.ports.mail)
            moved.push_back(std::to_string(round) + ": " + qm::json::encode(configured).dump());
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(moved, std::vector<std::string>{});
    EXPECT_TRUE(sendMailWithCurl(f.state.path(), f.ports.mail, "Still here"));
    shutDownDaemon(f.socketPath, *daemon);
}

// A mail folder holding far more messages than the catcher keeps (put there
// from outside, or restored) is listed in one frame: the newest it keeps.
TEST(QuillmeredTests, AMailFolderOfMoreMessagesThanKeptIsListedNewestFirstInOneFrame) {
    DaemonFixture f;
    const auto folder = QMSupportDirectory::url() / "mail";
    constexpr int messages = 2'500;
    const std::string subject(2'000, 'x');
    for (int i = 0; i < messages; ++i)
        qmtest::writeFile(folder / (std::to_string(1'700'000'000'000 + i) + "-" + QMUUID::random().uuidString() + ".eml"),
                          "From: a@example.test\r\nTo: b@example.test\r\nSubject: " + std::to_string(i) + " " + subject +
                              "\r\n\r\nHi\r\n");
    auto daemon = f.startListening();
    auto client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();
    auto result = client->sendBlocking(QMDaemonCommand::listMail());
    auto* mail = std::get_if<QMDaemonResult::Mail>(&result.value);
    ASSERT_TRUE(mail) << qm::json::encode(result).dump().substr(0, 300);
    ASSERT_EQ(mail->_0.size(), static_cast<std::size_t>(QMMailStore::messageCap));
    EXPECT_TRUE(mail->_0.front().subject.starts_with(std::to_string(messages - 1) + " "));
    EXPECT_TRUE(mail->_0.back().subject.starts_with(std::to_string(messages - QMMailStore::messageCap) + " "));
    shutDownDaemon(f.socketPath, *daemon);
}

// Checks a project's packages at start, renames it while it runs, cleans its
// build folder and removes it into the Trash.
TEST(QuillmeredTests, ChecksRenamesCleansAndRemovesAProject) {
    DaemonFixture f;
    auto path = standInToolchainOnPath(f.state / "toolchain");
    qmtest::ScopedEnv changes("STANDIN_SWIFT_PACKAGE_CHANGES", "~ vapor 4.99.3 -> vapor 4.115.0");
    qmtest::ScopedEnv dataHome("XDG_DATA_HOME", (f.state / "data").string());

    auto app = f.state / "projects/app";
    auto project = storeFixtureProject(app, "5.10.1");
    qmtest::writeFile(app / ".build/workspace-state.json", "{}");

    auto daemon = f.startListening();
    auto client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();
    auto events = client->eventsBlocking(QMEventKind::all);
    std::vector<QMEvent> seen;

    // The update check of the start: one event with the stored map.
    auto checked = awaitEvent(*events, seen, [](const QMEvent& e) {
        return std::holds_alternative<QMEvent::UpdateChecksChanged>(e.value);
    });
    ASSERT_TRUE(checked) << daemon->log();
    auto map = std::get<QMEvent::UpdateChecksChanged>(checked->value)._0;
    ASSERT_EQ(map.count(project.id), 1u);
    EXPECT_EQ(map.at(project.id).updates.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(QMSupportDirectory::url() / "package-updates.json"));

    client->sendBlocking(QMDaemonCommand::startServer(project.id));
    ASSERT_TRUE(awaitEvent(*events, seen, [](const QMEvent& e) { return serverStatusOf(e) == QMServerStatus::running; }))
        << daemon->log();

    // Renamed while running: the folder moves, the manifest follows, the server comes back.
    seen.clear();
    auto renamed = client->sendBlocking(QMDaemonCommand::renameProject(project.id, "Renamed App"));
    auto* record = std::get_if<QMDaemonResult::Project>(&renamed.value);
    ASSERT_TRUE(record) << qm::json::encode(renamed).dump();
    auto moved = f.state / "projects/Renamed App";
    EXPECT_EQ(record->_0.path, moved);
    EXPECT_FALSE(std::filesystem::exists(app));
    EXPECT_NE(qmtest::readFile(moved / "Package.swift").find("name: \"Renamed App\""), std::string::npos);
    ASSERT_TRUE(awaitEvent(*events, seen, [](const QMEvent& e) { return serverStatusOf(e) == QMServerStatus::running; }))
        << daemon->log();
    EXPECT_TRUE(QMPortScanner::hasListener(static_cast<int>(project.port)));

    // Cleaned while running, stopping it: the bytes freed come back.
    auto cleaned = client->sendBlocking(QMDaemonCommand::cleanBuildFolder(project.id, QMBuildFolderDepth::clean, true));
    auto* freed = std::get_if<QMDaemonResult::BuildFolderCleaned>(&cleaned.value);
    ASSERT_TRUE(freed) << qm::json::encode(cleaned).dump();
    EXPECT_GT(freed->freedBytes, 0);
    EXPECT_TRUE(std::filesystem::exists(moved / ".build/workspace-state.json"));

    // Removed with its folder: into the user's Trash with its record.
    auto removed = client->sendBlocking(QMDaemonCommand::removeProject(project.id, true, true));
    ASSERT_TRUE(std::holds_alternative<QMDaemonResult::Ok>(removed.value)) << qm::json::encode(removed).dump();
    EXPECT_FALSE(std::filesystem::exists(moved));
    EXPECT_TRUE(std::filesystem::exists(f.state / "data/Trash/files/Renamed App/Package.swift"));
    auto info = qmtest::readFile(f.state / "data/Trash/info/Renamed App.trashinfo");
    EXPECT_NE(info.find("Path=" + (f.state / "projects/Renamed%20App").string()), std::string::npos) << info;
    auto listed = client->sendBlocking(QMDaemonCommand::listProjects());
    EXPECT_TRUE(std::get<QMDaemonResult::Projects>(listed.value)._0.empty());
    client->callBlocking(QMDaemonCommand{QMDaemonCommand::ShutdownDaemon{}});
    EXPECT_EQ(daemon->waitExit(30s), 0);
}

// Stopping and starting the proxy used to free it while the daemon still held it:
// the third start crashed, and one cycle was enough to abort the shutdown.
TEST(QuillmeredTests, TheProxyStopsAndStartsAgainAndTheDaemonShutsDownCleanly) {
    DaemonFixture f;
    auto daemon = f.startListening();
    // The cycles begin once the daemon has started its own proxy.
    ASSERT_TRUE(daemon->waitForLog("environment ready", 30s)) << daemon->log();
    auto client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();
    for (int cycle = 0; cycle < 4; ++cycle) {
        SCOPED_TRACE(cycle);
        auto stopped = client->sendBlocking(QMDaemonCommand::stopProxy());
        ASSERT_TRUE(std::holds_alternative<QMDaemonResult::Ok>(stopped.value)) << daemon->log();
        auto started = client->sendBlocking(QMDaemonCommand::startProxy());
        ASSERT_TRUE(std::holds_alternative<QMDaemonResult::Ok>(started.value))
            << qm::json::encode(started).dump() << daemon->log();
        EXPECT_TRUE(QMPortScanner::hasListener(f.ports.http)) << daemon->log();
    }
    client->callBlocking(QMDaemonCommand{QMDaemonCommand::ShutdownDaemon{}});
    EXPECT_EQ(daemon->waitExit(30s), 0) << daemon->log();
    EXPECT_NE(daemon->log().find("quillmered: shut down cleanly"), std::string::npos) << daemon->log();
}

// The common soft limit of 1,024 descriptors is raised to the hard one at start.
TEST(QuillmeredTests, TheDaemonTakesTheHardLimitOfOpenFiles) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max <= 1024) GTEST_SKIP() << "the hard limit leaves nothing to raise";
    rlimit lowered = before;
    lowered.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    DaemonFixture f;
    auto daemon = f.startListening();
    ::setrlimit(RLIMIT_NOFILE, &before);
    std::string soft;
    for (const auto& line : lines(qmtest::readFile("/proc/" + std::to_string(daemon->pid()) + "/limits")))
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(std::string("Max open files").size()));
            fields >> soft;
        }
    EXPECT_EQ(soft, before.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(before.rlim_max));
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(daemon->waitExit(30s), 0);
}

namespace {

// The process runs (a zombie waiting to be collected does not).
bool runs(pid_t pid) {
    auto stat = qmtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    auto end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

}  // namespace

// A daemon killed with its project's server running: the next daemon stops that
// server before anything else, so the project starts again on its port.
TEST(QuillmeredTests, ServersOfAKilledDaemonAreStoppedByTheNextOne) {
    DaemonFixture f;
    auto path = standInToolchainOnPath(f.state / "toolchain");
    auto project = storeFixtureProject(f.state / "app");

    auto daemon = f.startListening();
    {
        auto client = QMDaemonClient::create(f.socketPath);
        client->connectBlocking();
        auto events = client->eventsBlocking(QMEventKind::servers);
        std::vector<QMEvent> seen;
        auto started = client->sendBlocking(QMDaemonCommand::startServer(project.id));
        ASSERT_TRUE(std::holds_alternative<QMDaemonResult::Ok>(started.value)) << qm::json::encode(started).dump();
        ASSERT_TRUE(awaitEvent(*events, seen, [](const QMEvent& e) {
            return serverStatusOf(e) == QMServerStatus::running;
        })) << daemon->log();
    }
    std::vector<pid_t> servers;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         servers.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms))
        servers = QMPortScanner::listeningPIDs(static_cast<int>(project.port));
    ASSERT_EQ(servers.size(), 1u) << daemon->log();
    ::kill(daemon->pid(), SIGKILL);
    daemon->waitExit();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(runs(servers[0]));  // left behind, for now

    auto next = f.startListening();
    auto client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();
    ASSERT_TRUE(next->waitForLog("environment ready", 30s)) << next->log();
    EXPECT_FALSE(runs(servers[0])) << "the server of the killed daemon still runs";
    EXPECT_FALSE(QMPortScanner::hasListener(static_cast<int>(project.port)));
    client->callBlocking(QMDaemonCommand{QMDaemonCommand::ShutdownDaemon{}});
    EXPECT_EQ(next->waitExit(30s), 0) << next->log();
}
